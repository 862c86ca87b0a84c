#include "palm/pdb/pdb_file.h"

#include <algorithm>
#include <cerrno>
#include <compare>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string_view>
#include <utility>

#include "base/coding.h"
#include "platform/os/os.h"
#include "platform/os/replace_file.h"

namespace sormel {
namespace {

constexpr uint64_t kMaxFileSize = std::numeric_limits<uint32_t>::max();

// The words of the format are big-endian; base/coding.h reads and writes
// them. Only the 24-bit unique ids of record entries need helpers here.
uint16_t Get16(std::span<const uint8_t> b, size_t at) {
  return ReadBe16(b.data() + at);
}
uint32_t Get24(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 16) | (uint32_t{b[at + 1]} << 8) | b[at + 2];
}
uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return ReadBe32(b.data() + at);
}
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  WriteBe16(b.data() + at, v);
}
void Put24(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 16);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
  b[at + 2] = static_cast<uint8_t>(v);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  WriteBe32(b.data() + at, v);
}

std::string Hex(uint32_t v, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(v));
  return text;
}

// A resource type for a message: 'tAIB' when its four bytes are printable
// ASCII, else their value in hexadecimal.
std::string TypeText(const std::array<char, 4>& type) {
  const bool printable = std::all_of(type.begin(), type.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
  });
  if (printable) return "'" + std::string(type.begin(), type.end()) + "'";
  uint8_t bytes[4];
  for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(type[i]);
  return Hex(ReadBe32(bytes), 8);
}

PdbError Fail(std::string* message, PdbError error, std::string text) {
  if (message != nullptr) *message = std::move(text);
  return error;
}

// Puts "path: " before a message that ParsePdb or a step of writing made.
PdbError FailAt(std::string* message, PdbError error, const std::string& path,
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

// A block of the file as its header or entry names it: the app info, the
// sort info or a record or resource. Kept small, since a database may have
// 65535 of them; its name is only made for a message.
struct Block {
  uint32_t offset;
  uint32_t record;  // the record's or resource's index, or one of the two below
};
constexpr uint32_t kAppInfoBlock = UINT32_MAX;
constexpr uint32_t kSortInfoBlock = UINT32_MAX - 1;

// "app info", "record 3", or "resource 3 ('code' 1)" for a resource of
// those entries.
std::string BlockName(const Block& block, const std::vector<PdbRecord>&) {
  if (block.record == kAppInfoBlock) return "app info";
  if (block.record == kSortInfoBlock) return "sort info";
  return "record " + std::to_string(block.record);
}
std::string BlockName(const Block& block, const std::vector<PrcResource>& resources) {
  if (block.record == kAppInfoBlock) return "app info";
  if (block.record == kSortInfoBlock) return "sort info";
  const PrcResource& resource = resources[block.record];
  return "resource " + std::to_string(block.record) + " (" + TypeText(resource.type) + " " +
         std::to_string(resource.id) + ")";
}

// What the header and the entries say: the database without the bytes of
// its blocks, and where the blocks lie. Each block runs up to the next one's
// offset, the last one to the end of the file.
template <class Db>
struct Layout {
  Db db;                      // header fields and the entries; no block bytes
  std::vector<Block> blocks;  // app info and sort info when present, then the entries
  size_t firstRecordBlock = 0;
  bool hasAppInfo = false;
  bool hasSortInfo = false;
  size_t fileSize = 0;

  size_t BlockEnd(size_t i) const {
    return i + 1 < blocks.size() ? blocks[i + 1].offset : fileSize;
  }
  PdbExtent Extent(size_t i) const {
    return PdbExtent{blocks[i].offset, static_cast<uint32_t>(BlockEnd(i) - blocks[i].offset)};
  }
};

// Checks the header and the entries of a file of `size` bytes whose first
// bytes are `head` (at least the header and the entries, or the whole file
// when it is shorter), every check that ParsePdb or ParsePrc makes, and
// describes the file in *layout.
template <class Db>
PdbError ParseLayout(std::span<const uint8_t> head, size_t size, Layout<Db>* layout,
                     std::string* message);

}  // namespace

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

namespace {

// The header fields both kinds share, from a checked header and into one.
template <class Db>
void GetHeaderFields(std::span<const uint8_t> bytes, Db* out) {
  size_t nameLength = 0;
  while (nameLength < kPdbNameSize && bytes[kPdbNameOffset + nameLength] != 0) ++nameLength;
  out->name.assign(reinterpret_cast<const char*>(bytes.data() + kPdbNameOffset), nameLength);
  out->attributes = Get16(bytes, kPdbAttributesOffset);
  out->version = Get16(bytes, kPdbVersionOffset);
  out->creationDate = Get32(bytes, kPdbCreationDateOffset);
  out->modificationDate = Get32(bytes, kPdbModificationDateOffset);
  out->backupDate = Get32(bytes, kPdbBackupDateOffset);
  out->modificationNumber = Get32(bytes, kPdbModificationNumberOffset);
  for (size_t i = 0; i < 4; ++i) {
    out->type[i] = static_cast<char>(bytes[kPdbTypeOffset + i]);
    out->creator[i] = static_cast<char>(bytes[kPdbCreatorOffset + i]);
  }
  out->uniqueIdSeed = Get32(bytes, kPdbUniqueIdSeedOffset);
}

template <class Db>
void PutHeaderFields(const Db& db, std::vector<uint8_t>& out) {
  std::copy(db.name.begin(), db.name.end(), out.begin() + kPdbNameOffset);
  Put16(out, kPdbAttributesOffset, db.attributes);
  Put16(out, kPdbVersionOffset, db.version);
  Put32(out, kPdbCreationDateOffset, db.creationDate);
  Put32(out, kPdbModificationDateOffset, db.modificationDate);
  Put32(out, kPdbBackupDateOffset, db.backupDate);
  Put32(out, kPdbModificationNumberOffset, db.modificationNumber);
  for (size_t i = 0; i < 4; ++i) {
    out[kPdbTypeOffset + i] = static_cast<uint8_t>(db.type[i]);
    out[kPdbCreatorOffset + i] = static_cast<uint8_t>(db.creator[i]);
  }
  Put32(out, kPdbUniqueIdSeedOffset, db.uniqueIdSeed);
  Put32(out, kPdbNextRecordListOffset, 0);
}

// The entry at `entry`, without its data.
void GetEntry(std::span<const uint8_t> bytes, size_t entry, PdbRecord* record) {
  const uint8_t attributeByte = bytes[entry + kPdbEntryAttributesOffset];
  record->attributes = attributeByte & kPdbRecordFlagMask;
  record->category = attributeByte & kPdbCategoryMask;
  record->uniqueId = Get24(bytes, entry + kPdbEntryUniqueIdOffset);
}
void GetEntry(std::span<const uint8_t> bytes, size_t entry, PrcResource* resource) {
  for (size_t i = 0; i < 4; ++i) {
    resource->type[i] = static_cast<char>(bytes[entry + kPrcEntryTypeOffset + i]);
  }
  resource->id = Get16(bytes, entry + kPrcEntryIdOffset);
}

// Records are written back and replaced by their unique id, so two records
// with one id would make the database ambiguous. Id 0 means "none given".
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

// A resource is found and replaced by its type and id together, so two
// resources with both the same would make the database ambiguous.
PdbError CheckKeys(const std::vector<PrcResource>& resources, std::string* message) {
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

template <class Db>
PdbError ParseLayout(std::span<const uint8_t> bytes, size_t size, Layout<Db>* layout,
                     std::string* message) {
  using F = Format<Db>;
  const std::string noun = F::kNoun;
  const std::string fileSize = "(" + std::to_string(size) + " bytes)";
  if (size > kMaxFileSize) {
    return Fail(message, PdbError::kTooLarge,
                "the file " + fileSize + " is larger than 4 GiB, which offsets cannot address");
  }
  if (size < kPdbHeaderSize) {
    return Fail(message, PdbError::kTruncatedHeader,
                "bad header: the file has " + std::to_string(size) +
                    " bytes, a database header needs " + std::to_string(kPdbHeaderSize));
  }
  const uint16_t attributes = Get16(bytes, kPdbAttributesOffset);
  if (!F::kResources && (attributes & kPdbResourceDatabase) != 0) {
    return Fail(message, PdbError::kNotRecordDatabase,
                "bad header: attributes " + Hex(attributes, 4) +
                    " mark a resource database, not a record database");
  }
  if (F::kResources && (attributes & kPdbResourceDatabase) == 0) {
    return Fail(message, PdbError::kNotResourceDatabase,
                "bad header: attributes " + Hex(attributes, 4) +
                    " mark a record database, not a resource database");
  }
  const uint32_t nextList = Get32(bytes, kPdbNextRecordListOffset);
  if (nextList != 0) {
    return Fail(message, PdbError::kChainedRecordList,
                "bad header: next record list id " + Hex(nextList, 8) +
                    " names a chained record list, which is not supported");
  }
  const size_t count = Get16(bytes, kPdbRecordCountOffset);
  const size_t entriesEnd = kPdbHeaderSize + count * F::kEntrySize;
  if (entriesEnd > size) {
    return Fail(message, PdbError::kRecordListTruncated,
                "bad header: " + noun + " count " + std::to_string(count) + " needs " + noun +
                    " entries up to byte " + std::to_string(entriesEnd) +
                    ", past the end of the file " + fileSize);
  }

  Db out;
  GetHeaderFields(bytes, &out);
  auto& entries = F::Entries(out);
  entries.resize(count);
  for (size_t i = 0; i < count; ++i)
    GetEntry(bytes, kPdbHeaderSize + i * F::kEntrySize, &entries[i]);

  // The blocks in the order the format lays them out; each must start after
  // the entries, inside the file, and not before the one named before it.
  std::vector<Block> blocks;
  blocks.reserve(count + 2);
  const uint32_t appInfoOffset = Get32(bytes, kPdbAppInfoOffsetOffset);
  const uint32_t sortInfoOffset = Get32(bytes, kPdbSortInfoOffsetOffset);
  if (appInfoOffset != 0) blocks.push_back({appInfoOffset, kAppInfoBlock});
  if (sortInfoOffset != 0) blocks.push_back({sortInfoOffset, kSortInfoBlock});
  const size_t firstRecordBlock = blocks.size();
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = kPdbHeaderSize + i * F::kEntrySize;
    blocks.push_back({Get32(bytes, entry + F::kEntryDataOffset), static_cast<uint32_t>(i)});
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& block = blocks[i];
    if (block.offset < entriesEnd) {
      return Fail(message, PdbError::kOffsetOutsideFile,
                  BlockName(block, entries) + " offset " + std::to_string(block.offset) +
                      " lies inside the header and " + noun + " entries (they end at byte " +
                      std::to_string(entriesEnd) + ")");
    }
    if (block.offset > size) {
      return Fail(message, PdbError::kOffsetOutsideFile,
                  BlockName(block, entries) + " offset " + std::to_string(block.offset) +
                      " is past the end of the file " + fileSize);
    }
    if (i > 0 && block.offset < blocks[i - 1].offset) {
      return Fail(message, PdbError::kOffsetsOutOfOrder,
                  BlockName(block, entries) + " offset " + std::to_string(block.offset) +
                      " is before " + BlockName(blocks[i - 1], entries) + " offset " +
                      std::to_string(blocks[i - 1].offset) + ": offsets out of order");
    }
  }
  const PdbError keys = CheckKeys(entries, message);
  if (keys != PdbError::kNone) return keys;

  layout->db = std::move(out);
  layout->blocks = std::move(blocks);
  layout->firstRecordBlock = firstRecordBlock;
  layout->hasAppInfo = appInfoOffset != 0;
  layout->hasSortInfo = sortInfoOffset != 0;
  layout->fileSize = size;
  return PdbError::kNone;
}

template <class Db>
PdbError ParseImage(std::span<const uint8_t> bytes, Db* db, std::string* message) {
  Layout<Db> layout;
  const PdbError error = ParseLayout(bytes, bytes.size(), &layout, message);
  if (error != PdbError::kNone) return error;
  auto blockBytes = [&](size_t i) {
    const PdbExtent extent = layout.Extent(i);
    const auto start = bytes.begin() + extent.offset;
    return std::vector<uint8_t>(start, start + extent.size);
  };
  size_t b = 0;
  if (layout.hasAppInfo) layout.db.appInfo = blockBytes(b++);
  if (layout.hasSortInfo) layout.db.sortInfo = blockBytes(b++);
  auto& entries = Format<Db>::Entries(layout.db);
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].data = blockBytes(layout.firstRecordBlock + i);
  }
  *db = std::move(layout.db);
  return PdbError::kNone;
}

}  // namespace

PdbError ParsePdb(std::span<const uint8_t> bytes, PdbDatabase* db, std::string* message) {
  return ParseImage(bytes, db, message);
}

PdbError ParsePrc(std::span<const uint8_t> bytes, PrcDatabase* db, std::string* message) {
  return ParseImage(bytes, db, message);
}

PdbError ParsePalmDatabase(std::span<const uint8_t> bytes, PalmDatabase* db, std::string* message) {
  // An image too short to hold the attributes is refused by the record
  // reader, as any short file is.
  const bool resources = bytes.size() >= kPdbAttributesOffset + 2 &&
                         (Get16(bytes, kPdbAttributesOffset) & kPdbResourceDatabase) != 0;
  if (resources) {
    PrcDatabase prc;
    const PdbError error = ParsePrc(bytes, &prc, message);
    if (error == PdbError::kNone) *db = std::move(prc);
    return error;
  }
  PdbDatabase pdb;
  const PdbError error = ParsePdb(bytes, &pdb, message);
  if (error == PdbError::kNone) *db = std::move(pdb);
  return error;
}

namespace {

// The checks of a record's or a resource's fields when building an image.
PdbError CheckEntryFields(const PdbRecord& record, size_t i, std::string* message) {
  if (record.category > kPdbCategoryMask || (record.attributes & ~kPdbRecordFlagMask) != 0 ||
      record.uniqueId > kPdbMaxUniqueId) {
    return Fail(message, PdbError::kFieldOutOfRange,
                "record " + std::to_string(i) + ": attributes " + Hex(record.attributes, 2) +
                    ", category " + std::to_string(record.category) + ", unique id " +
                    Hex(record.uniqueId, 6) +
                    " (flags take the high nibble, categories 0..15, ids 24 bits)");
  }
  return PdbError::kNone;
}
PdbError CheckEntryFields(const PrcResource&, size_t, std::string*) {
  return PdbError::kNone;  // any four bytes of type and any 16-bit id
}

// The checks of building an image; *total receives its size.
template <class Db>
PdbError CheckImage(const Db& db, uint64_t* total, std::string* message) {
  using F = Format<Db>;
  const auto& entries = F::Entries(db);
  if (entries.size() > F::kMaxEntries) {
    return Fail(message, PdbError::kTooLarge,
                std::to_string(entries.size()) + " " + F::kNoun + "s; a database holds at most " +
                    std::to_string(F::kMaxEntries));
  }
  if (db.name.size() > kPdbNameSize) {
    return Fail(message, PdbError::kFieldOutOfRange,
                "name of " + std::to_string(db.name.size()) + " bytes; the header holds " +
                    std::to_string(kPdbNameSize));
  }
  if (!F::kResources && (db.attributes & kPdbResourceDatabase) != 0) {
    return Fail(message, PdbError::kFieldOutOfRange,
                "attributes " + Hex(db.attributes, 4) + " mark a resource database");
  }
  if (F::kResources && (db.attributes & kPdbResourceDatabase) == 0) {
    return Fail(message, PdbError::kFieldOutOfRange,
                "attributes " + Hex(db.attributes, 4) + " do not mark a resource database");
  }
  const size_t count = entries.size();
  const size_t entriesEnd = kPdbHeaderSize + count * F::kEntrySize;
  uint64_t size = entriesEnd + kPdbPaddingSize + db.appInfo.size() + db.sortInfo.size();
  for (size_t i = 0; i < count; ++i) {
    const PdbError error = CheckEntryFields(entries[i], i, message);
    if (error != PdbError::kNone) return error;
    size += entries[i].data.size();
  }
  // Repeated unique ids of records are left to the reader to refuse; a
  // repeated type and id of resources is refused here already, so that no
  // resource database is written that could not be read back.
  if constexpr (F::kResources) {
    const PdbError error = CheckKeys(entries, message);
    if (error != PdbError::kNone) return error;
  }
  if (size > kMaxFileSize) {
    return Fail(message, PdbError::kTooLarge,
                "the image would take " + std::to_string(size) +
                    " bytes, more than the 4 GiB that offsets can address");
  }
  *total = size;
  return PdbError::kNone;
}

// An entry of the image, its data at `offset`.
void PutEntry(std::vector<uint8_t>& out, size_t entry, const PdbRecord& record, uint32_t offset) {
  Put32(out, entry + kPdbEntryDataOffset, offset);
  out[entry + kPdbEntryAttributesOffset] =
      static_cast<uint8_t>(record.attributes | record.category);
  Put24(out, entry + kPdbEntryUniqueIdOffset, record.uniqueId);
}
void PutEntry(std::vector<uint8_t>& out, size_t entry, const PrcResource& resource,
              uint32_t offset) {
  for (size_t i = 0; i < 4; ++i) {
    out[entry + kPrcEntryTypeOffset + i] = static_cast<uint8_t>(resource.type[i]);
  }
  Put16(out, entry + kPrcEntryIdOffset, resource.id);
  Put32(out, entry + kPrcEntryDataOffset, offset);
}

// The start of the image of a checked database: header, entries and
// padding. The blocks follow it in the order app info, sort info, entries.
template <class Db>
std::vector<uint8_t> ImageHead(const Db& db) {
  using F = Format<Db>;
  const auto& entries = F::Entries(db);
  const size_t count = entries.size();
  const size_t entriesEnd = kPdbHeaderSize + count * F::kEntrySize;
  std::vector<uint8_t> out(entriesEnd + kPdbPaddingSize, 0);
  PutHeaderFields(db, out);
  Put16(out, kPdbRecordCountOffset, static_cast<uint16_t>(count));

  size_t at = out.size();
  auto place = [&](const std::vector<uint8_t>& block) {
    const size_t start = at;
    at += block.size();
    return static_cast<uint32_t>(start);
  };
  Put32(out, kPdbAppInfoOffsetOffset, db.appInfo.empty() ? 0 : place(db.appInfo));
  Put32(out, kPdbSortInfoOffsetOffset, db.sortInfo.empty() ? 0 : place(db.sortInfo));
  for (size_t i = 0; i < count; ++i) {
    PutEntry(out, kPdbHeaderSize + i * F::kEntrySize, entries[i], place(entries[i].data));
  }
  return out;
}

// Hands the image of a checked database to write, piece by piece in file
// order, without building it whole; false as soon as write fails.
template <class Db, class Write>
bool EmitImage(const Db& db, Write&& write) {
  const std::vector<uint8_t> head = ImageHead(db);
  if (!write(head.data(), head.size())) return false;
  if (!write(db.appInfo.data(), db.appInfo.size())) return false;
  if (!write(db.sortInfo.data(), db.sortInfo.size())) return false;
  for (const auto& entry : Format<Db>::Entries(db)) {
    if (!write(entry.data.data(), entry.data.size())) return false;
  }
  return true;
}
// Gathers small pieces into writes of up to kStagingSize bytes for
// writeAll(data, size), which writes a whole piece or fails.
constexpr size_t kStagingSize = 65536;

template <class WriteAll>
class StagedWriter {
 public:
  explicit StagedWriter(WriteAll& writeAll, uint64_t total)
      : writeAll_(writeAll),
        capacity_(static_cast<size_t>(std::min<uint64_t>(total, kStagingSize))) {
    staging_.reserve(capacity_);
  }
  bool operator()(const uint8_t* data, size_t size) {
    while (size > 0) {
      if (staging_.size() == capacity_ && !Flush()) return false;
      const size_t take = std::min(size, capacity_ - staging_.size());
      staging_.insert(staging_.end(), data, data + take);
      data += take;
      size -= take;
    }
    return true;
  }
  bool Flush() {
    if (staging_.empty()) return true;
    const bool written = writeAll_(staging_.data(), staging_.size());
    staging_.clear();
    return written;
  }

 private:
  WriteAll& writeAll_;
  size_t capacity_;
  std::vector<uint8_t> staging_;
};

}  // namespace

namespace {

template <class Db>
PdbError SerializeImage(const Db& db, std::vector<uint8_t>* bytes, std::string* message) {
  uint64_t total = 0;
  const PdbError checked = CheckImage(db, &total, message);
  if (checked != PdbError::kNone) return checked;
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(total));
  EmitImage(db, [&](const uint8_t* data, size_t size) {
    out.insert(out.end(), data, data + size);
    return true;
  });
  *bytes = std::move(out);
  return PdbError::kNone;
}

template <class Db>
PdbError ReadWholeFile(const std::string& path, Db* db, std::string* message) {
  PdbFileReader reader;
  Db read;
  const PdbError opened = reader.Open(path, &read, message);
  if (opened != PdbError::kNone) return opened;
  auto& entries = Format<Db>::Entries(read);
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].data.resize(reader.records()[i].size);
    const PdbError error = reader.ReadRecord(i, entries[i].data.data(), message);
    if (error != PdbError::kNone) return error;
  }
  *db = std::move(read);
  return PdbError::kNone;
}

}  // namespace

PdbError SerializePdb(const PdbDatabase& db, std::vector<uint8_t>* bytes, std::string* message) {
  return SerializeImage(db, bytes, message);
}

PdbError SerializePrc(const PrcDatabase& db, std::vector<uint8_t>* bytes, std::string* message) {
  return SerializeImage(db, bytes, message);
}

PdbError ReadPdbFile(const std::string& path, PdbDatabase* db, std::string* message) {
  return ReadWholeFile(path, db, message);
}

PdbError ReadPrcFile(const std::string& path, PrcDatabase* db, std::string* message) {
  return ReadWholeFile(path, db, message);
}

PdbError ReadPalmDatabaseFile(const std::string& path, PalmDatabase* db, std::string* message) {
  // The record reader refuses a resource database having read no more than
  // its header and entries; the file is then read again as what it is.
  PdbDatabase pdb;
  std::string why;
  const PdbError error = ReadPdbFile(path, &pdb, &why);
  if (error == PdbError::kNone) {
    *db = std::move(pdb);
    return error;
  }
  if (error != PdbError::kNotRecordDatabase) {
    if (message != nullptr) *message = std::move(why);
    return error;
  }
  PrcDatabase prc;
  const PdbError prcError = ReadPrcFile(path, &prc, message);
  if (prcError == PdbError::kNone) *db = std::move(prc);
  return prcError;
}

int64_t LocalPalmNow() {
  const uint32_t now = PalmNow();
  return int64_t{now} + os::LocalUtcOffsetSeconds(int64_t{now} - int64_t{kPdbEpochToUnixSeconds});
}

uint8_t DlpAttributesOfRecord(const PdbRecord& record) {
  uint8_t flags = record.attributes & kPdbRecordFlagMask & static_cast<uint8_t>(~kPdbRecordBusy);
  if ((flags & kPdbRecordDelete) != 0 && !record.data.empty()) {
    flags = static_cast<uint8_t>((flags & ~kPdbRecordDelete) | kDlpRecordArchived);
  }
  return flags;
}

uint8_t PdbFlagsOfDlpAttributes(uint8_t dlpAttributes) {
  uint8_t flags = dlpAttributes & kPdbRecordFlagMask & static_cast<uint8_t>(~kPdbRecordBusy);
  if ((dlpAttributes & kDlpRecordArchived) != 0) flags |= kPdbRecordDelete;
  return flags;
}

uint32_t PalmNow() {
  const auto now = static_cast<uint64_t>(std::time(nullptr));
  return static_cast<uint32_t>(now + kPdbEpochToUnixSeconds);
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  const auto same = [&](char x, char y) { return lower(x) == lower(y); };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same);
}

namespace {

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

bool ReadPdbName(const std::string& path, std::string* name) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  uint8_t head[kPdbHeaderSize];
  const size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  if (got != sizeof head) return false;
  size_t length = 0;
  while (length < kPdbNameSize && head[kPdbNameOffset + length] != 0) ++length;
  name->assign(reinterpret_cast<const char*>(head + kPdbNameOffset), length);
  return true;
}

PdbFileReader::~PdbFileReader() {
  Close();
}

void PdbFileReader::Close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  records_.clear();
}

bool PdbFileReader::ReadAt(uint64_t offset, uint8_t* into, size_t size) {
  if (offset != position_) {
    if (!os::SeekFile(file_, offset)) return false;
    position_ = offset;
  }
  const size_t got = size == 0 ? 0 : std::fread(into, 1, size, file_);
  position_ += got;
  return got == size;
}

PdbError PdbFileReader::Open(const std::string& path, PdbDatabase* db, std::string* message) {
  return OpenAs(path, db, message);
}

PdbError PdbFileReader::Open(const std::string& path, PrcDatabase* db, std::string* message) {
  return OpenAs(path, db, message);
}

template <class Db>
PdbError PdbFileReader::OpenAs(const std::string& path, Db* db, std::string* message) {
  using F = Format<Db>;
  Close();
  path_ = path;
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) {
    const int error = errno;
    if (error == ENOENT) return FailAt(message, PdbError::kFileMissing, path, "no such file");
    return FailAt(message, PdbError::kFileIo, path,
                  std::string("cannot open: ") + std::strerror(error));
  }
  auto fail = [&](PdbError error, const std::string& text) {
    Close();
    return FailAt(message, error, path, text);
  };
  auto readFailed = [&]() {
    const int error = errno;
    return fail(PdbError::kFileIo,
                std::string("cannot read: ") +
                    (std::ferror(file_) != 0 ? std::strerror(error) : "the file ended early"));
  };

  // The header first: a file that cannot be read at all (a folder in its
  // place, say) fails here, before its size means anything.
  std::vector<uint8_t> head(kPdbHeaderSize);
  position_ = 0;
  const size_t got = std::fread(head.data(), 1, head.size(), file_);
  if (std::ferror(file_) != 0) return readFailed();
  uint64_t size = 0;
  if (!os::OpenFileSize(file_, &size)) return readFailed();
  position_ = size;  // FileSize left the file at its end
  if (size > kMaxFileSize) {
    return fail(PdbError::kTooLarge, "larger than 4 GiB, which offsets cannot address");
  }
  if (got < std::min<uint64_t>(size, kPdbHeaderSize)) return readFailed();
  head.resize(static_cast<size_t>(std::min<uint64_t>(size, kPdbHeaderSize)));

  // Then as many entries as the header counts (or the rest of the file when
  // that is shorter): all that the checks look at.
  if (head.size() == kPdbHeaderSize) {
    const size_t count = Get16(head, kPdbRecordCountOffset);
    const uint64_t headSize = std::min<uint64_t>(size, kPdbHeaderSize + count * F::kEntrySize);
    head.resize(static_cast<size_t>(headSize));
    if (!ReadAt(kPdbHeaderSize, head.data() + kPdbHeaderSize, head.size() - kPdbHeaderSize)) {
      return readFailed();
    }
  }
  Layout<Db> layout;
  std::string what;
  const PdbError parsed = ParseLayout(head, static_cast<size_t>(size), &layout, &what);
  if (parsed != PdbError::kNone) return fail(parsed, what);

  auto readBlock = [&](size_t i, std::vector<uint8_t>* bytes) {
    const PdbExtent extent = layout.Extent(i);
    bytes->resize(extent.size);
    return ReadAt(extent.offset, bytes->data(), bytes->size());
  };
  size_t b = 0;
  if (layout.hasAppInfo && !readBlock(b++, &layout.db.appInfo)) return readFailed();
  if (layout.hasSortInfo && !readBlock(b++, &layout.db.sortInfo)) return readFailed();
  records_.resize(F::Entries(layout.db).size());
  for (size_t i = 0; i < records_.size(); ++i)
    records_[i] = layout.Extent(layout.firstRecordBlock + i);
  *db = std::move(layout.db);
  return PdbError::kNone;
}

PdbError PdbFileReader::ReadRecord(size_t index, uint8_t* into, std::string* message) {
  if (file_ == nullptr || index >= records_.size()) {
    return FailAt(message, PdbError::kFileIo, path_,
                  "record " + std::to_string(index) + " cannot be read: no such record");
  }
  const PdbExtent extent = records_[index];
  if (!ReadAt(extent.offset, into, extent.size)) {
    const int error = errno;
    return FailAt(message, PdbError::kFileIo, path_,
                  "record " + std::to_string(index) + " cannot be read: " +
                      (std::ferror(file_) != 0 ? std::strerror(error) : "the file ended early"));
  }
  return PdbError::kNone;
}

namespace {

// The database to write and its image's size, for ReplaceFileAtomically.
template <class Db>
struct ImageToWrite {
  const Db* db;
  uint64_t total;
};

// The image goes to the file in pieces gathered into writes of up to
// 64 KiB; it is never built whole in memory.
template <class Db>
bool EmitImageTo(FileWriter& writer, void* context) {
  const auto& image = *static_cast<const ImageToWrite<Db>*>(context);
  auto writeAll = [&writer](const uint8_t* data, size_t size) { return writer.Write(data, size); };
  StagedWriter<decltype(writeAll)> staged(writeAll, image.total);
  return EmitImage(*image.db, staged) && staged.Flush();
}

template <class Db>
PdbError WriteImageAtomically(const std::string& path, const Db& db, std::string* message) {
  uint64_t total = 0;
  std::string what;
  const PdbError checked = CheckImage(db, &total, &what);
  if (checked != PdbError::kNone) return FailAt(message, checked, path, what);
  ImageToWrite<Db> image{&db, total};
  FileFailure failure;
  if (!ReplaceFileAtomically(path, EmitImageTo<Db>, &image, &failure)) {
    return FailAt(message, PdbError::kFileIo, failure.path, failure.text);
  }
  return PdbError::kNone;
}

}  // namespace

PdbError WritePdbFileAtomically(const std::string& path, const PdbDatabase& db,
                                std::string* message) {
  return WriteImageAtomically(path, db, message);
}

PdbError WritePrcFileAtomically(const std::string& path, const PrcDatabase& db,
                                std::string* message) {
  return WriteImageAtomically(path, db, message);
}

}  // namespace sormel
