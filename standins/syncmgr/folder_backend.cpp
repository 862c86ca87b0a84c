// The Sync Manager's folder of .pdb files; see folder_backend.h.
#include "standins/syncmgr/folder_backend.h"

#include <cstring>
#include <utility>
#include <vector>

#include "standins/syncmgr/syncmgr.h"

namespace sormel {

using palm::device::FolderIndex;
using palm::device::StoredDatabase;

struct FolderBackend::OpenFile {
  StoredDatabase stored;
  // While set, the records' bytes are still in the file (the records in
  // memory hold none) and are read from it when asked for.
  std::unique_ptr<PdbFileReader> reader;
  bool changed = false;
  uint64_t imageSize = 0;  // bytes the file would take now

  size_t RecordSize(size_t index) const {
    return reader ? reader->records()[index].size : stored.db.records[index].data.size();
  }

  uint64_t ImageSize() const {
    const PdbDatabase& db = stored.db;
    uint64_t size = kPdbHeaderSize + db.records.size() * kPdbEntrySize + kPdbPaddingSize +
                    db.appInfo.size() + db.sortInfo.size();
    for (size_t i = 0; i < db.records.size(); ++i) size += RecordSize(i);
    return size;
  }

  // Brings the bytes of every record still in the file into memory, before
  // the database changes; then the file is let go.
  int32_t LoadRecords(std::string* why) {
    if (!reader) return kSyncOk;
    std::vector<PdbRecord>& records = stored.db.records;
    for (size_t i = 0; i < records.size(); ++i) {
      std::vector<uint8_t>& data = records[i].data;
      data.resize(reader->records()[i].size);
      if (reader->ReadRecord(i, data.data(), why) != PdbError::kNone) return kSyncErrReadFailed;
    }
    reader.reset();
    return kSyncOk;
  }
};

FolderBackend::FolderBackend() = default;
FolderBackend::~FolderBackend() = default;

int32_t FolderBackend::Index(std::string* why) {
  index_.Clear();
  if (folder_.empty()) return kSyncOk;  // an open will say no folder was chosen
  switch (index_.Read(folder_, why)) {
    case FolderIndex::Result::kOk:
      return kSyncOk;
    case FolderIndex::Result::kTwoFiles:
      return kSyncErrDuplicateDatabase;
    case FolderIndex::Result::kFolderUnreadable:
      break;
  }
  return kSyncErrReadFailed;
}

// The file whose header holds the name; else a file without a readable
// header whose file name is name + ".pdb" in any case (opening it says what
// is wrong with it); else NAME.pdb, which does not exist.
std::string FolderBackend::FileOf(const std::string& name) const {
  if (const std::string* path = index_.PathOf(name)) return *path;
  const std::string fileName = name + ".pdb";
  if (const std::string* path = index_.UnnamedFile(fileName)) return *path;
  return palm::device::PathIn(folder_, fileName);
}

int32_t FolderBackend::Open(const std::string& name, uint8_t, std::string* why) {
  auto open = std::make_unique<OpenFile>();
  open->stored.name = name;
  open->stored.path = FileOf(name);
  open->reader = std::make_unique<PdbFileReader>();
  switch (open->reader->Open(open->stored.path, &open->stored.db, why)) {
    case PdbError::kNone:
      break;
    case PdbError::kFileMissing:
      return kSyncErrNoSuchDatabase;
    case PdbError::kFileIo:
      return kSyncErrReadFailed;
    default:
      return kSyncErrBadDatabase;
  }
  open->imageSize = open->ImageSize();
  open_ = std::move(open);
  return kSyncOk;
}

int32_t FolderBackend::Count(uint16_t* count, std::string*) {
  *count = static_cast<uint16_t>(open_->stored.db.records.size());
  return kSyncOk;
}

int32_t FolderBackend::Read(uint16_t index, uint8_t* buffer, uint16_t bufferSize,
                            BackendRecord* record, std::string* why) {
  OpenFile& open = *open_;
  if (index >= open.stored.db.records.size()) return kSyncErrNotFound;
  const PdbRecord& entry = open.stored.db.records[index];
  const size_t size = open.RecordSize(index);
  record->size = size;
  if (size > bufferSize) return kSyncErrRecordTooBig;
  if (open.reader) {
    // Straight from the file into the caller's buffer.
    if (size != 0 && open.reader->ReadRecord(index, buffer, why) != PdbError::kNone) {
      return kSyncErrReadFailed;
    }
  } else if (size != 0) {
    std::memcpy(buffer, entry.data.data(), size);
  }
  record->id = entry.uniqueId;
  record->attributes = entry.attributes;
  record->category = entry.category;
  return kSyncOk;
}

int32_t FolderBackend::Write(uint32_t* id, uint8_t attributes, uint8_t category,
                             const uint8_t* bytes, size_t size, std::string* why) {
  OpenFile& open = *open_;
  if (const int32_t loaded = open.LoadRecords(why)) return loaded;
  StoredDatabase& stored = open.stored;
  std::vector<PdbRecord>& records = stored.db.records;
  // Made only for a message: a write that succeeds builds no text.
  auto where = [&stored] { return "\"" + stored.name + "\": "; };

  PdbRecord record;
  record.attributes = attributes;
  record.category = category;
  record.data.assign(bytes, bytes + size);

  const size_t existing = *id == 0 ? StoredDatabase::kNone : stored.Find(*id);
  if (existing != StoredDatabase::kNone) {
    PdbRecord& old = records[existing];
    const uint64_t imageSize = open.imageSize - old.data.size() + record.data.size();
    if (imageSize > UINT32_MAX) {
      *why = where() + "the file would pass 4 GiB";
      return kSyncErrDatabaseFull;
    }
    record.uniqueId = old.uniqueId;
    old = std::move(record);
    open.imageSize = imageSize;
  } else {
    const uint64_t imageSize = open.imageSize + kPdbEntrySize + record.data.size();
    if (records.size() >= kPdbMaxRecords || imageSize > UINT32_MAX) {
      *why = where() + "holds " + std::to_string(records.size()) +
             " records and cannot take one more";
      return kSyncErrDatabaseFull;
    }
    if (*id == 0) {
      *id = stored.FreshId();
      stored.TookFreshId(*id);
    }
    record.uniqueId = *id;
    records.push_back(std::move(record));
    stored.Appended();
    open.imageSize = imageSize;
  }
  open.changed = true;
  return kSyncOk;
}

int32_t FolderBackend::PurgeAll(std::string*) {
  OpenFile& open = *open_;
  if (!open.stored.db.records.empty()) {
    open.stored.Emptied();
    open.reader.reset();  // nothing is left to read from the file
    open.imageSize = open.ImageSize();
    open.changed = true;
  }
  return kSyncOk;
}

int32_t FolderBackend::Close(bool keep, std::string* why) {
  std::unique_ptr<OpenFile> open = std::move(open_);
  if (open == nullptr || !keep || !open->changed) return kSyncOk;
  // Only a write or a purge changes a database, and both leave every record
  // in memory; the file is closed before it is replaced.
  if (const int32_t loaded = open->LoadRecords(why)) return loaded;
  std::string message;
  if (open->stored.WriteBack(PalmNow(), 1, &message) != PdbError::kNone) {
    *why = "database \"" + open->stored.name + "\" not written back: " + message;
    return kSyncErrWriteBack;
  }
  return kSyncOk;
}

}  // namespace sormel
