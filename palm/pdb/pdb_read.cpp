// Reading database files: the header and entries checked and their blocks
// found (ParseLayout), the images parsed, the files read whole or record by
// record (PdbFileReader).
#include "palm/pdb/pdb_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "palm/pdb/pdb_internal.h"
#include "platform/os/os.h"

namespace sormel {

using pdb_internal::CheckKeys;
using pdb_internal::Fail;
using pdb_internal::FailAt;
using pdb_internal::Format;
using pdb_internal::Get16;
using pdb_internal::Get24;
using pdb_internal::Get32;
using pdb_internal::Hex;
using pdb_internal::kMaxFileSize;
using pdb_internal::TypeText;

namespace {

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

// The header fields both kinds share, from a checked header.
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

std::string FileSizeText(size_t size) {
  return "(" + std::to_string(size) + " bytes)";
}

// The header's checks, for a file of `size` bytes: its size, the kind of
// database, no chained record list, and room for the entries it counts;
// *count gets their number and *entriesEnd where they end.
template <class Db>
PdbError CheckHeader(std::span<const uint8_t> bytes, size_t size, size_t* count, size_t* entriesEnd,
                     std::string* message) {
  using F = Format<Db>;
  const std::string noun = F::kNoun;
  if (size > kMaxFileSize) {
    return Fail(
        message, PdbError::kTooLarge,
        "the file " + FileSizeText(size) + " is larger than 4 GiB, which offsets cannot address");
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
  *count = Get16(bytes, kPdbRecordCountOffset);
  *entriesEnd = kPdbHeaderSize + *count * F::kEntrySize;
  if (*entriesEnd > size) {
    return Fail(message, PdbError::kRecordListTruncated,
                "bad header: " + noun + " count " + std::to_string(*count) + " needs " + noun +
                    " entries up to byte " + std::to_string(*entriesEnd) +
                    ", past the end of the file " + FileSizeText(size));
  }
  return PdbError::kNone;
}

// The database a checked header and its `count` entries give, without the
// bytes of its blocks.
template <class Db>
Db HeaderAndEntries(std::span<const uint8_t> bytes, size_t count) {
  using F = Format<Db>;
  Db out;
  GetHeaderFields(bytes, &out);
  auto& entries = F::Entries(out);
  entries.resize(count);
  for (size_t i = 0; i < count; ++i)
    GetEntry(bytes, kPdbHeaderSize + i * F::kEntrySize, &entries[i]);
  return out;
}

// The blocks in the order the format lays them out: the app info and the
// sort info where the header gives them, then the `count` entries'.
template <class Db>
std::vector<Block> BlocksOf(std::span<const uint8_t> bytes, size_t count) {
  using F = Format<Db>;
  std::vector<Block> blocks;
  blocks.reserve(count + 2);
  const uint32_t appInfoOffset = Get32(bytes, kPdbAppInfoOffsetOffset);
  const uint32_t sortInfoOffset = Get32(bytes, kPdbSortInfoOffsetOffset);
  if (appInfoOffset != 0) blocks.push_back({appInfoOffset, kAppInfoBlock});
  if (sortInfoOffset != 0) blocks.push_back({sortInfoOffset, kSortInfoBlock});
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = kPdbHeaderSize + i * F::kEntrySize;
    blocks.push_back({Get32(bytes, entry + F::kEntryDataOffset), static_cast<uint32_t>(i)});
  }
  return blocks;
}

// Each block must start after the entries (they end at entriesEnd), inside
// the file of `size` bytes, and not before the one named before it.
template <class Entries>
PdbError CheckBlocks(const std::vector<Block>& blocks, const Entries& entries, size_t entriesEnd,
                     size_t size, const std::string& noun, std::string* message) {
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
                      " is past the end of the file " + FileSizeText(size));
    }
    if (i > 0 && block.offset < blocks[i - 1].offset) {
      return Fail(message, PdbError::kOffsetsOutOfOrder,
                  BlockName(block, entries) + " offset " + std::to_string(block.offset) +
                      " is before " + BlockName(blocks[i - 1], entries) + " offset " +
                      std::to_string(blocks[i - 1].offset) + ": offsets out of order");
    }
  }
  return PdbError::kNone;
}

template <class Db>
PdbError ParseLayout(std::span<const uint8_t> bytes, size_t size, Layout<Db>* layout,
                     std::string* message) {
  using F = Format<Db>;
  size_t count = 0;
  size_t entriesEnd = 0;
  const PdbError header = CheckHeader<Db>(bytes, size, &count, &entriesEnd, message);
  if (header != PdbError::kNone) return header;
  Db out = HeaderAndEntries<Db>(bytes, count);
  const auto& entries = F::Entries(out);
  std::vector<Block> blocks = BlocksOf<Db>(bytes, count);
  const PdbError placed = CheckBlocks(blocks, entries, entriesEnd, size, F::kNoun, message);
  if (placed != PdbError::kNone) return placed;
  const PdbError keys = CheckKeys(entries, message);
  if (keys != PdbError::kNone) return keys;

  layout->db = std::move(out);
  layout->blocks = std::move(blocks);
  layout->firstRecordBlock = layout->blocks.size() - count;
  layout->hasAppInfo = Get32(bytes, kPdbAppInfoOffsetOffset) != 0;
  layout->hasSortInfo = Get32(bytes, kPdbSortInfoOffsetOffset) != 0;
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

}  // namespace sormel
