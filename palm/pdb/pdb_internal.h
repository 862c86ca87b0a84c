// What reading and writing database files share (pdb_read.cpp,
// pdb_write.cpp, pdb_file.cpp): the big-endian words of the format, the
// texts of messages, what differs between record and resource databases,
// and the check that no two entries share their key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/coding.h"
#include "palm/pdb/pdb_file.h"

namespace sormel::pdb_internal {

constexpr uint64_t kMaxFileSize = std::numeric_limits<uint32_t>::max();

// The words of the format are big-endian; base/coding.h reads and writes
// them. Only the 24-bit unique ids of record entries need helpers here.
inline uint16_t Get16(std::span<const uint8_t> b, size_t at) {
  return ReadBe16(b.data() + at);
}
inline uint32_t Get24(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 16) | (uint32_t{b[at + 1]} << 8) | b[at + 2];
}
inline uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return ReadBe32(b.data() + at);
}
inline void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  WriteBe16(b.data() + at, v);
}
inline void Put24(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 16);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
  b[at + 2] = static_cast<uint8_t>(v);
}
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  WriteBe32(b.data() + at, v);
}

inline std::string Hex(uint32_t v, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(v));
  return text;
}

// A resource type for a message: 'tAIB' when its four bytes are printable
// ASCII, else their value in hexadecimal.
std::string TypeText(const std::array<char, 4>& type);

inline PdbError Fail(std::string* message, PdbError error, std::string text) {
  if (message != nullptr) *message = std::move(text);
  return error;
}

// Puts "path: " before a message that ParsePdb or a step of writing made.
inline PdbError FailAt(std::string* message, PdbError error, const std::string& path,
                       const std::string& text) {
  return Fail(message, error, path + ": " + text);
}

// What differs between the two kinds of database file: the entries' size
// and contents, the header's resource attribute and the words of messages.
template <class Db>
struct Format;

template <>
struct Format<PdbDatabase> {
  using Entry = PdbRecord;
  static constexpr bool kResources = false;
  static constexpr size_t kEntrySize = kPdbEntrySize;
  static constexpr size_t kEntryDataOffset = kPdbEntryDataOffset;
  static constexpr size_t kMaxEntries = kPdbMaxRecords;
  static constexpr const char* kNoun = "record";
  static std::vector<PdbRecord>& Entries(PdbDatabase& db) { return db.records; }
  static const std::vector<PdbRecord>& Entries(const PdbDatabase& db) { return db.records; }
};

template <>
struct Format<PrcDatabase> {
  using Entry = PrcResource;
  static constexpr bool kResources = true;
  static constexpr size_t kEntrySize = kPrcEntrySize;
  static constexpr size_t kEntryDataOffset = kPrcEntryDataOffset;
  static constexpr size_t kMaxEntries = kPrcMaxResources;
  static constexpr const char* kNoun = "resource";
  static std::vector<PrcResource>& Entries(PrcDatabase& db) { return db.resources; }
  static const std::vector<PrcResource>& Entries(const PrcDatabase& db) { return db.resources; }
};

// Records are written back and replaced by their unique id, so two records
// with one id would make the database ambiguous (id 0 means "none given");
// a resource is found and replaced by its type and id together, so two
// resources with both the same would too. kDuplicateUniqueId or
// kDuplicateResource, with *message naming the two, when two share theirs.
PdbError CheckKeys(const std::vector<PdbRecord>& records, std::string* message);
PdbError CheckKeys(const std::vector<PrcResource>& resources, std::string* message);

}  // namespace sormel::pdb_internal
