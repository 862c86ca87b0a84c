#include "palm/pdb/pdb_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/os/os.h"
#include "platform/os/replace_file.h"

namespace sormel {
namespace {

constexpr uint64_t kMaxFileSize = std::numeric_limits<uint32_t>::max();

uint16_t Get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
uint32_t Get24(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 16) | (uint32_t{b[at + 1]} << 8) | b[at + 2];
}
uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void Put24(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 16);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
  b[at + 2] = static_cast<uint8_t>(v);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 24);
  b[at + 1] = static_cast<uint8_t>(v >> 16);
  b[at + 2] = static_cast<uint8_t>(v >> 8);
  b[at + 3] = static_cast<uint8_t>(v);
}

std::string Hex(uint32_t v, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(v));
  return text;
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

// A block of the file as its header or entry names it: the app info, the
// sort info or a record. Kept small, since a database may have 65535 of
// them; its name is only made for a message.
struct Block {
  uint32_t offset;
  uint32_t record;  // the record's index, or one of the two below
};
constexpr uint32_t kAppInfoBlock = UINT32_MAX;
constexpr uint32_t kSortInfoBlock = UINT32_MAX - 1;

std::string BlockName(const Block& block) {
  if (block.record == kAppInfoBlock) return "app info";
  if (block.record == kSortInfoBlock) return "sort info";
  return "record " + std::to_string(block.record);
}

// What the header and the record entries say: the database without the
// bytes of its blocks, and where the blocks lie. Each block runs up to the
// next one's offset, the last one to the end of the file.
struct Layout {
  PdbDatabase db;             // header fields and the records' entries; no block bytes
  std::vector<Block> blocks;  // app info and sort info when present, then the records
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

// Checks the header and the record entries of a file of `size` bytes whose
// first bytes are `head` (at least the header and the entries, or the whole
// file when it is shorter), every check that ParsePdb makes, and describes
// the file in *layout.
PdbError ParseLayout(std::span<const uint8_t> head, size_t size, Layout* layout,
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
  }
  return "unknown error";
}

namespace {

PdbError ParseLayout(std::span<const uint8_t> bytes, size_t size, Layout* layout,
                     std::string* message) {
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
  if ((attributes & kPdbResourceDatabase) != 0) {
    return Fail(message, PdbError::kNotRecordDatabase,
                "bad header: attributes " + Hex(attributes, 4) +
                    " mark a resource database, not a record database");
  }
  const uint32_t nextList = Get32(bytes, kPdbNextRecordListOffset);
  if (nextList != 0) {
    return Fail(message, PdbError::kChainedRecordList,
                "bad header: next record list id " + Hex(nextList, 8) +
                    " names a chained record list, which is not supported");
  }
  const size_t count = Get16(bytes, kPdbRecordCountOffset);
  const size_t entriesEnd = kPdbHeaderSize + count * kPdbEntrySize;
  if (entriesEnd > size) {
    return Fail(message, PdbError::kRecordListTruncated,
                "bad header: record count " + std::to_string(count) +
                    " needs record entries up to byte " + std::to_string(entriesEnd) +
                    ", past the end of the file " + fileSize);
  }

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
    const size_t entry = kPdbHeaderSize + i * kPdbEntrySize;
    blocks.push_back({Get32(bytes, entry + kPdbEntryDataOffset), static_cast<uint32_t>(i)});
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& block = blocks[i];
    if (block.offset < entriesEnd) {
      return Fail(message, PdbError::kOffsetOutsideFile,
                  BlockName(block) + " offset " + std::to_string(block.offset) +
                      " lies inside the header and record entries (they end at byte " +
                      std::to_string(entriesEnd) + ")");
    }
    if (block.offset > size) {
      return Fail(message, PdbError::kOffsetOutsideFile,
                  BlockName(block) + " offset " + std::to_string(block.offset) +
                      " is past the end of the file " + fileSize);
    }
    if (i > 0 && block.offset < blocks[i - 1].offset) {
      return Fail(message, PdbError::kOffsetsOutOfOrder,
                  BlockName(block) + " offset " + std::to_string(block.offset) + " is before " +
                      BlockName(blocks[i - 1]) + " offset " + std::to_string(blocks[i - 1].offset) +
                      ": offsets out of order");
    }
  }

  // Records are written back and replaced by their unique id, so two records
  // with one id would make the database ambiguous. Id 0 means "none given".
  std::vector<std::pair<uint32_t, uint32_t>> ids;
  ids.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t id = Get24(bytes, kPdbHeaderSize + i * kPdbEntrySize + kPdbEntryUniqueIdOffset);
    if (id != 0) ids.emplace_back(id, static_cast<uint32_t>(i));
  }
  std::sort(ids.begin(), ids.end());
  for (size_t i = 1; i < ids.size(); ++i) {
    if (ids[i].first == ids[i - 1].first) {
      return Fail(message, PdbError::kDuplicateUniqueId,
                  "records " + std::to_string(ids[i - 1].second) + " and " +
                      std::to_string(ids[i].second) + " share unique id " + Hex(ids[i].first, 6));
    }
  }

  PdbDatabase out;
  size_t nameLength = 0;
  while (nameLength < kPdbNameSize && bytes[kPdbNameOffset + nameLength] != 0) ++nameLength;
  out.name.assign(reinterpret_cast<const char*>(bytes.data() + kPdbNameOffset), nameLength);
  out.attributes = attributes;
  out.version = Get16(bytes, kPdbVersionOffset);
  out.creationDate = Get32(bytes, kPdbCreationDateOffset);
  out.modificationDate = Get32(bytes, kPdbModificationDateOffset);
  out.backupDate = Get32(bytes, kPdbBackupDateOffset);
  out.modificationNumber = Get32(bytes, kPdbModificationNumberOffset);
  for (size_t i = 0; i < 4; ++i) {
    out.type[i] = static_cast<char>(bytes[kPdbTypeOffset + i]);
    out.creator[i] = static_cast<char>(bytes[kPdbCreatorOffset + i]);
  }
  out.uniqueIdSeed = Get32(bytes, kPdbUniqueIdSeedOffset);

  out.records.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = kPdbHeaderSize + i * kPdbEntrySize;
    PdbRecord& record = out.records[i];
    const uint8_t attributeByte = bytes[entry + kPdbEntryAttributesOffset];
    record.attributes = attributeByte & kPdbRecordFlagMask;
    record.category = attributeByte & kPdbCategoryMask;
    record.uniqueId = Get24(bytes, entry + kPdbEntryUniqueIdOffset);
  }
  layout->db = std::move(out);
  layout->blocks = std::move(blocks);
  layout->firstRecordBlock = firstRecordBlock;
  layout->hasAppInfo = appInfoOffset != 0;
  layout->hasSortInfo = sortInfoOffset != 0;
  layout->fileSize = size;
  return PdbError::kNone;
}

}  // namespace

PdbError ParsePdb(std::span<const uint8_t> bytes, PdbDatabase* db, std::string* message) {
  Layout layout;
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
  for (size_t i = 0; i < layout.db.records.size(); ++i) {
    layout.db.records[i].data = blockBytes(layout.firstRecordBlock + i);
  }
  *db = std::move(layout.db);
  return PdbError::kNone;
}

namespace {

// The checks of building an image; *total receives its size.
PdbError CheckImage(const PdbDatabase& db, uint64_t* total, std::string* message) {
  if (db.records.size() > kPdbMaxRecords) {
    return Fail(message, PdbError::kTooLarge,
                std::to_string(db.records.size()) + " records; a database holds at most " +
                    std::to_string(kPdbMaxRecords));
  }
  if (db.name.size() > kPdbNameSize) {
    return Fail(message, PdbError::kFieldOutOfRange,
                "name of " + std::to_string(db.name.size()) + " bytes; the header holds " +
                    std::to_string(kPdbNameSize));
  }
  if ((db.attributes & kPdbResourceDatabase) != 0) {
    return Fail(message, PdbError::kFieldOutOfRange,
                "attributes " + Hex(db.attributes, 4) + " mark a resource database");
  }
  const size_t count = db.records.size();
  const size_t entriesEnd = kPdbHeaderSize + count * kPdbEntrySize;
  uint64_t size = entriesEnd + kPdbPaddingSize + db.appInfo.size() + db.sortInfo.size();
  for (size_t i = 0; i < count; ++i) {
    const PdbRecord& record = db.records[i];
    if (record.category > kPdbCategoryMask || (record.attributes & ~kPdbRecordFlagMask) != 0 ||
        record.uniqueId > kPdbMaxUniqueId) {
      return Fail(message, PdbError::kFieldOutOfRange,
                  "record " + std::to_string(i) + ": attributes " + Hex(record.attributes, 2) +
                      ", category " + std::to_string(record.category) + ", unique id " +
                      Hex(record.uniqueId, 6) +
                      " (flags take the high nibble, categories 0..15, ids 24 bits)");
    }
    size += record.data.size();
  }
  if (size > kMaxFileSize) {
    return Fail(message, PdbError::kTooLarge,
                "the image would take " + std::to_string(size) +
                    " bytes, more than the 4 GiB that offsets can address");
  }
  *total = size;
  return PdbError::kNone;
}

// The start of the image of a checked database: header, record entries and
// padding. The blocks follow it in the order app info, sort info, records.
std::vector<uint8_t> ImageHead(const PdbDatabase& db) {
  const size_t count = db.records.size();
  const size_t entriesEnd = kPdbHeaderSize + count * kPdbEntrySize;
  std::vector<uint8_t> out(entriesEnd + kPdbPaddingSize, 0);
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
    const PdbRecord& record = db.records[i];
    const size_t entry = kPdbHeaderSize + i * kPdbEntrySize;
    Put32(out, entry + kPdbEntryDataOffset, place(record.data));
    out[entry + kPdbEntryAttributesOffset] =
        static_cast<uint8_t>(record.attributes | record.category);
    Put24(out, entry + kPdbEntryUniqueIdOffset, record.uniqueId);
  }
  return out;
}

// Hands the image of a checked database to write, piece by piece in file
// order, without building it whole; false as soon as write fails.
template <class Write>
bool EmitImage(const PdbDatabase& db, Write&& write) {
  const std::vector<uint8_t> head = ImageHead(db);
  if (!write(head.data(), head.size())) return false;
  if (!write(db.appInfo.data(), db.appInfo.size())) return false;
  if (!write(db.sortInfo.data(), db.sortInfo.size())) return false;
  for (const PdbRecord& record : db.records) {
    if (!write(record.data.data(), record.data.size())) return false;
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

PdbError SerializePdb(const PdbDatabase& db, std::vector<uint8_t>* bytes, std::string* message) {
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

PdbError ReadPdbFile(const std::string& path, PdbDatabase* db, std::string* message) {
  PdbFileReader reader;
  PdbDatabase read;
  const PdbError opened = reader.Open(path, &read, message);
  if (opened != PdbError::kNone) return opened;
  for (size_t i = 0; i < read.records.size(); ++i) {
    read.records[i].data.resize(reader.records()[i].size);
    const PdbError error = reader.ReadRecord(i, read.records[i].data.data(), message);
    if (error != PdbError::kNone) return error;
  }
  *db = std::move(read);
  return PdbError::kNone;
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

bool HasPdbExtension(const std::string& fileName) {
  constexpr std::string_view kExtension = ".pdb";
  return fileName.size() >= kExtension.size() &&
         EqualIgnoringCase(std::string_view(fileName).substr(fileName.size() - kExtension.size()),
                           kExtension);
}

bool ListPdbFiles(const std::string& folder, std::vector<std::string>* paths,
                  std::string* message) {
  std::vector<std::string> found;
  if (!os::ListRegularFiles(folder, HasPdbExtension, &found, message)) return false;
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

  // Then as many record entries as the header counts (or the rest of the
  // file when that is shorter): all that the checks look at.
  if (head.size() == kPdbHeaderSize) {
    const size_t count = Get16(head, kPdbRecordCountOffset);
    const uint64_t headSize = std::min<uint64_t>(size, kPdbHeaderSize + count * kPdbEntrySize);
    head.resize(static_cast<size_t>(headSize));
    if (!ReadAt(kPdbHeaderSize, head.data() + kPdbHeaderSize, head.size() - kPdbHeaderSize)) {
      return readFailed();
    }
  }
  Layout layout;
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
  records_.resize(layout.db.records.size());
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
struct ImageToWrite {
  const PdbDatabase* db;
  uint64_t total;
};

// The image goes to the file in pieces gathered into writes of up to
// 64 KiB; it is never built whole in memory.
bool EmitImageTo(FileWriter& writer, void* context) {
  const auto& image = *static_cast<const ImageToWrite*>(context);
  auto writeAll = [&writer](const uint8_t* data, size_t size) { return writer.Write(data, size); };
  StagedWriter<decltype(writeAll)> staged(writeAll, image.total);
  return EmitImage(*image.db, staged) && staged.Flush();
}

}  // namespace

PdbError WritePdbFileAtomically(const std::string& path, const PdbDatabase& db,
                                std::string* message) {
  uint64_t total = 0;
  std::string what;
  const PdbError checked = CheckImage(db, &total, &what);
  if (checked != PdbError::kNone) return FailAt(message, checked, path, what);
  ImageToWrite image{&db, total};
  FileFailure failure;
  if (!ReplaceFileAtomically(path, EmitImageTo, &image, &failure)) {
    return FailAt(message, PdbError::kFileIo, failure.path, failure.text);
  }
  return PdbError::kNone;
}

}  // namespace sormel
