/*
 * Gathers the small pieces that reading, writing and syncing database files lean on. Error names
 * and the duplicate-key checks turn a failure into a code plus a message. Clock helpers count in
 * Palm seconds, and two attribute converters translate between a file's record flags and those of
 * the Desktop Link Protocol. The folder listings filter names through the extension tests and sort
 * what they find, while the name reader looks at a file's header alone. Nothing here keeps state
 * between calls.
 */
#include "palm/pdb/pdb_file.h"

#include <algorithm>
#include <compare>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <utility>

#include "base/coding.h"
#include "palm/pdb/pdb_internal.h"
#include "platform/os/os.h"

namespace sormel {

// The switch has no default, so a value outside the enumerators falls through to "unknown error".
const char* PdbErrorName(PdbError error) {
  switch (error) {
    case PdbError::kNone:
      return "no error";
    case PdbError::kTruncatedHeader:
      return "truncated header";
    case PdbError::kNotRecordDatabase:
      return "not a record database";
    case PdbError::kChainedRecordList:
      return "chained record list";
    case PdbError::kRecordListTruncated:
      return "record list truncated";
    case PdbError::kOffsetOutsideFile:
      return "offset outside the file";
    case PdbError::kOffsetsOutOfOrder:
      return "offsets out of order";
    case PdbError::kDuplicateUniqueId:
      return "duplicate unique id";
    case PdbError::kTooLarge:
      return "too large";
    case PdbError::kFieldOutOfRange:
      return "field out of range";
    case PdbError::kFileMissing:
      return "no such file";
    case PdbError::kFileIo:
      return "file input/output failed";
    case PdbError::kNotResourceDatabase:
      return "not a resource database";
    case PdbError::kDuplicateResource:
      return "duplicate resource";
  }
  return "unknown error";
}

namespace pdb_internal {

// One byte outside 0x20..0x7E turns the whole type to hexadecimal: bytes 00 00 00 01 give
// 0x00000001, without quotes.
std::string TypeText(const std::array<char, 4>& type) {
  const bool printable = std::all_of(type.begin(), type.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
  });
  if (printable) return "'" + std::string(type.begin(), type.end()) + "'";
  uint8_t bytes[4];
  for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(type[i]);
  return Hex(ReadBe32(bytes), 8);
}

// Sorting pairs of id and index brings equal ids side by side, so one pass over neighbours finds a
// duplicate. Ids 5, 0, 5 become (5,0) and (5,2), and the message names records 0 and 2. Zero ids
// are left out, since many records may have none.
PdbError CheckKeys(const std::vector<PdbRecord>& records, std::string* message) {
  std::vector<std::pair<uint32_t, uint32_t>> ids;
  ids.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].uniqueId != 0) ids.emplace_back(records[i].uniqueId, static_cast<uint32_t>(i));
  }
  std::sort(ids.begin(), ids.end());
  for (size_t i = 1; i < ids.size(); ++i) {
    if (ids[i].first == ids[i - 1].first) {
      return Fail(message, PdbError::kDuplicateUniqueId,
                  "records " + std::to_string(ids[i - 1].second) + " and " +
                      std::to_string(ids[i].second) + " share unique id " + Hex(ids[i].first, 6));
    }
  }
  return PdbError::kNone;
}

PdbError CheckKeys(const std::vector<PrcResource>& resources, std::string* message) {
  // The defaulted comparison goes by declaration order, so type and id must stay ahead of index:
  // equal keys then end up adjacent, with the lower index first.
  struct Key {
    uint32_t type;
    uint16_t id;
    uint32_t index;
    auto operator<=>(const Key&) const = default;
  };
  std::vector<Key> keys;
  keys.reserve(resources.size());
  for (size_t i = 0; i < resources.size(); ++i) {
    uint8_t type[4];
    for (size_t k = 0; k < 4; ++k) type[k] = static_cast<uint8_t>(resources[i].type[k]);
    keys.push_back({ReadBe32(type), resources[i].id, static_cast<uint32_t>(i)});
  }
  std::sort(keys.begin(), keys.end());
  for (size_t i = 1; i < keys.size(); ++i) {
    if (keys[i].type == keys[i - 1].type && keys[i].id == keys[i - 1].id) {
      const PrcResource& resource = resources[keys[i].index];
      return Fail(message, PdbError::kDuplicateResource,
                  "resources " + std::to_string(keys[i - 1].index) + " and " +
                      std::to_string(keys[i].index) + " share type " + TypeText(resource.type) +
                      " and id " + std::to_string(resource.id));
    }
  }
  return PdbError::kNone;
}

}  // namespace pdb_internal

// The offset is looked up for a Unix time, hence the subtraction. Signed 64-bit arithmetic lets a
// negative offset or an early clock work without wrapping.
int64_t LocalPalmNow() {
  const uint32_t now = PalmNow();
  return int64_t{now} + os::LocalUtcOffsetSeconds(int64_t{now} - int64_t{kPdbEpochToUnixSeconds});
}

uint8_t DlpAttributesOfRecord(const PdbRecord& record) {
  // Masking also drops the low nibble, so a stray 0x08 there cannot pass for the archived bit.
  uint8_t flags = record.attributes & kPdbRecordFlagMask & static_cast<uint8_t>(~kPdbRecordBusy);
  // Archived replaces the delete bit instead of joining it: 0xC0 with data becomes 0x48, while
  // 0xC0 without data stays 0xC0.
  if ((flags & kPdbRecordDelete) != 0 && !record.data.empty()) {
    flags = static_cast<uint8_t>((flags & ~kPdbRecordDelete) | kDlpRecordArchived);
  }
  return flags;
}

// The archived bit lies outside the flag mask, so it is tested on the argument itself: 0x48 gives
// 0x40, then 0xC0. Only the record's kept data still tells it from a plain deletion.
uint8_t PdbFlagsOfDlpAttributes(uint8_t dlpAttributes) {
  uint8_t flags = dlpAttributes & kPdbRecordFlagMask & static_cast<uint8_t>(~kPdbRecordBusy);
  if ((dlpAttributes & kDlpRecordArchived) != 0) flags |= kPdbRecordDelete;
  return flags;
}

uint32_t PalmNow() {
  const auto now = static_cast<uint64_t>(std::time(nullptr));
  return static_cast<uint32_t>(now + kPdbEpochToUnixSeconds);
}

// The sizes are compared first because std::equal reads as many characters of b as a has.
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  const auto same = [&](char x, char y) { return lower(x) == lower(y); };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same);
}

namespace {

// The length test keeps the subtraction from wrapping for names shorter than the extension.
bool HasExtension(std::string_view fileName, std::string_view extension) {
  return fileName.size() >= extension.size() &&
         EqualIgnoringCase(fileName.substr(fileName.size() - extension.size()), extension);
}

bool HasDatabaseExtension(const std::string& fileName) {
  return HasPdbExtension(fileName) || HasPrcExtension(fileName);
}

}  // namespace

bool HasPdbExtension(const std::string& fileName) {
  return HasExtension(fileName, ".pdb");
}

bool HasPrcExtension(const std::string& fileName) {
  return HasExtension(fileName, ".prc");
}

// Collects into a local vector, so *paths keeps its old contents on failure. The sort is bytewise:
// "B.PDB" comes before "a.pdb".
bool ListPdbFiles(const std::string& folder, std::vector<std::string>* paths,
                  std::string* message) {
  std::vector<std::string> found;
  if (!os::ListRegularFiles(folder, HasPdbExtension, &found, message)) return false;
  std::sort(found.begin(), found.end());
  *paths = std::move(found);
  return true;
}

bool ListPalmDatabaseFiles(const std::string& folder, std::vector<std::string>* paths,
                           std::string* message) {
  std::vector<std::string> found;
  if (!os::ListRegularFiles(folder, HasDatabaseExtension, &found, message)) return false;
  std::sort(found.begin(), found.end());
  *paths = std::move(found);
  return true;
}

// *name changes only on success.
bool ReadPdbName(const std::string& path, std::string* name) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  uint8_t head[kPdbHeaderSize];
  const size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  if (got != sizeof head) return false;
  // A name that fills all 32 bytes has no zero byte, so the field's size must end the scan too.
  size_t length = 0;
  while (length < kPdbNameSize && head[kPdbNameOffset + length] != 0) ++length;
  name->assign(reinterpret_cast<const char*>(head + kPdbNameOffset), length);
  return true;
}

}  // namespace sormel
