// A folder of .pdb files answering DLP requests as a Palm handheld; see
// folder_handheld.h for what each request does.
#include "palm/device/folder_handheld.h"

#include <algorithm>
#include <array>
#include <exception>
#include <new>
#include <utility>

#include "palm/dlp/dlp_dates.h"
#include "platform/os/os.h"

namespace sormel::palm::device {

using palm::BareResponse;
using palm::DlpFunction;
using palm::DlpRequest;
using palm::DlpResponse;

namespace {

// Whether the walks through modified records give the record: changed
// (dirty), or deleted or archived, which a desktop must learn of whether or
// not the dirty bit came with it (recorded devices give an archived record
// written without it).
bool Modified(const PdbRecord& record) {
  return (record.attributes & (kPdbRecordDirty | kPdbRecordDelete)) != 0;
}

// Reads a request as its own type; what is wrong with a malformed one is
// not kept (the handheld answers kDlpErrParam).
template <class Request>
bool Read(const DlpRequest& request, Request* out) {
  std::string ignored;
  return palm::DecodeRequest(request, out, &ignored);
}

DlpResponse Fail(DlpFunction function, uint16_t error) {
  return BareResponse(function, error);
}

}  // namespace

// A database of the handheld: a file of the folder, or one created this
// sync, with what this sync has done to it.
struct FolderHandheld::Database : StoredDatabase {
  bool onDisk = false;      // its file was there when the folder was read
  bool unknown = false;     // a file whose header names no database
  bool headerRead = false;  // db holds the header (records without data)
  bool loaded = false;      // db holds every record's data
  // Changed: to be written at EndOfSync. While the database is open, only
  // what changed since it was opened (OpenDatabase::changedBefore keeps the
  // rest).
  bool changed = false;
  // Opens during which it changed, closed since its last write: each counted
  // at its close in the modification number and date (Counted), as a
  // handheld counts them, so that a desktop reading the list in the same
  // sync sees them.
  uint32_t changedOpens = 0;
  bool deleted = false;  // DeleteDB: its file is removed at EndOfSync
  // SetDBInfo gave the modification date: a close keeps it rather than
  // taking the time of the close.
  bool modificationDateGiven = false;

  // One more change counted: the modification number grows by one and the
  // date is now (unless SetDBInfo gave one).
  void Counted(uint32_t now) {
    ++db.modificationNumber;
    if (!modificationDateGiven) db.modificationDate = now;
    ++changedOpens;
  }

  // The index of the record with `id`, or kNone. Id 0 is no unique id, but a
  // file may hold records with it: the first of them is the one.
  size_t IndexOf(uint32_t id) {
    if (id != 0) return Find(id);
    const auto found = std::find_if(db.records.begin(), db.records.end(),
                                    [](const PdbRecord& r) { return r.uniqueId == 0; });
    return found == db.records.end() ? kNone : static_cast<size_t>(found - db.records.begin());
  }
  // After records were removed or moved.
  void Removed() {
    Moved();
    Changed();
  }
  // After any change but a record's or resource's write, which keeps the
  // size known by adding what it grew by (Grew).
  void Changed() {
    changed = true;
    bytesKnown = false;
  }
  void Grew(int64_t delta) {
    changed = true;
    if (bytesKnown) bytes = static_cast<uint64_t>(static_cast<int64_t>(bytes) + delta);
  }

  // What the database takes on the handheld (HandheldBytes; the file's size
  // while its records are not read), kept until a change makes it unknown.
  uint64_t bytes = 0;
  bool bytesKnown = false;
};

struct FolderHandheld::OpenDatabase {
  uint8_t handle = 0;
  Database* db = nullptr;
  bool writable = false;
  bool changedBefore = false;  // the database's changed flag when it was opened
  // The open's record index: where ReadNextModifiedRec,
  // ReadNextRecInCategory and ReadNextModifiedRecInCategory go on. The
  // three share it, as they share the one index of an open database on a
  // handheld; ResetRecordIndex sets it back to the first record.
  size_t nextRecord = 0;
};

FolderHandheld::FolderHandheld(std::string folder, std::string userName)
    : folder_(std::move(folder)), userName_(std::move(userName)) {
  if (userName_.size() > palm::kDlpMaxUserName) userName_.resize(palm::kDlpMaxUserName);
  // Opening a database then never needs memory for the list of handles.
  open_.reserve(kMaxOpenDatabases);
}

FolderHandheld::~FolderHandheld() = default;

uint32_t RomVersionFor(palm::DlpVersion version) {
  if (version < palm::kDlp12) return kRomVersionPalmOs20;
  if (version < palm::kDlp14) return kRomVersion;
  return kRomVersionPalmOs52;
}

uint32_t FolderHandheld::requestCount(DlpFunction function) const {
  const auto found = requestCounts_.find(static_cast<uint8_t>(function));
  return found == requestCounts_.end() ? 0 : found->second;
}

void FolderHandheld::InjectError(DlpFunction function, uint32_t nth, uint16_t dlpError) {
  injections_.push_back(Injection{static_cast<uint8_t>(function), nth, dlpError});
}

DlpResponse FolderHandheld::Answer(const DlpRequest& request) {
  const auto function = static_cast<DlpFunction>(request.function);
  lastProblem_.clear();
  try {
    const uint32_t nth = ++requestCounts_[request.function];
    for (const Injection& injection : injections_) {
      if (injection.function == request.function && injection.nth == nth) {
        return Fail(function, injection.error);
      }
    }
    if (ended_) {
      lastProblem_ = "the sync has ended";
      return Fail(function, palm::kDlpErrSystem);
    }
    return Dispatch(request);
  } catch (const std::bad_alloc&) {
    lastProblem_.clear();  // no memory to say more
    return Fail(function, palm::kDlpErrMemory);
  } catch (const std::exception& e) {
    try {
      lastProblem_ = e.what();
    } catch (...) {
      lastProblem_.clear();
    }
    return Fail(function, palm::kDlpErrSystem);
  }
}

DlpResponse FolderHandheld::Dispatch(const DlpRequest& request) {
  using F = DlpFunction;
  // A function of a later DLP version is one this handheld does not know.
  if (!palm::DlpHas(dlpVersion_, static_cast<F>(request.function))) {
    return Fail(static_cast<F>(request.function), palm::kDlpErrNotSupported);
  }
  switch (static_cast<F>(request.function)) {
    case F::kReadUserInfo:
      return ReadUserInfo(request);
    case F::kReadSysInfo:
      return ReadSysInfo(request);
    case F::kReadDbList:
      return ReadDbList(request);
    case F::kOpenDb:
      return OpenDb(request);
    case F::kCreateDb:
      return CreateDb(request);
    case F::kCloseDb:
      return CloseDb(request);
    case F::kDeleteDb:
      return DeleteDb(request);
    case F::kReadAppBlock:
    case F::kReadSortBlock:
      return ReadBlock(request);
    case F::kWriteAppBlock:
    case F::kWriteSortBlock:
      return WriteBlock(request);
    case F::kReadRecord:
      return ReadRecord(request);
    case F::kReadNextModifiedRecord:
      return ReadNextModified(request);
    case F::kWriteRecord:
      return WriteRecord(request);
    case F::kDeleteRecord:
      return DeleteRecord(request);
    case F::kCleanUpDatabase:
      return CleanUpDatabase(request);
    case F::kResetSyncFlags:
      return ResetSyncFlags(request);
    case F::kReadOpenDbInfo:
      return ReadOpenDbInfo(request);
    case F::kAddSyncLogEntry:
      return AddSyncLogEntry(request);
    case F::kOpenConduit:
      return OpenConduit(request);
    case F::kEndOfSync:
      return EndOfSync(request);
    case F::kReadRecordIdList:
      return ReadRecordIdList(request);
    case F::kResetRecordIndex:
      return ResetRecordIndex(request);
    case F::kReadNextRecordInCategory:
    case F::kReadNextModifiedRecordInCategory:
      return ReadNextInCategory(request);
    case F::kMoveCategory:
      return MoveCategory(request);
    case F::kFindDb:
      return FindDb(request);
    case F::kSetDbInfo:
      return SetDbInfo(request);
    case F::kWriteUserInfo:
      return WriteUserInfo(request);
    case F::kGetSysDateTime:
      return GetSysDateTime(request);
    case F::kSetSysDateTime:
      return SetSysDateTime(request);
    case F::kReadStorageInfo:
      return ReadStorageInfo(request);
    case F::kReadFeature:
      return ReadFeature(request);
    case F::kReadNetSyncInfo:
      return ReadNetSyncInfo(request);
    case F::kWriteNetSyncInfo:
      return WriteNetSyncInfo(request);
    case F::kReadResource:
      return ReadResource(request);
    case F::kWriteResource:
      return WriteResource(request);
    case F::kDeleteResource:
      return DeleteResource(request);
    case F::kReadAppPreference:
      return ReadAppPreference(request);
    case F::kResetSystem:
      return ResetSystem(request);
    case F::kWriteAppPreference:
      return WriteAppPreference(request);
    default:
      return Fail(static_cast<F>(request.function), palm::kDlpErrNotSupported);
  }
}

// ---- The folder ----

// Reads the folder once: every .pdb file whose header names a database,
// and those too short for a header. Two files holding one database, or a
// file long enough for a header whose name cannot be read, leave the folder
// unknown: every request that needs it fails.
uint16_t FolderHandheld::IndexFolder() {
  if (indexed_) return palm::kDlpErrNone;
  FolderIndex index;
  std::string message;
  if (index.Read(folder_, &message, true) != FolderIndex::Result::kOk) {
    lastProblem_ = std::move(message);
    return palm::kDlpErrSystem;
  }
  std::vector<std::unique_ptr<Database>> databases;
  for (const FolderFile& file : index.files()) {
    if (!file.named && !file.shortFile) {
      // The file could not be read (memory running out in the C library
      // looks the same): the folder cannot be known now.
      lastProblem_ = file.path + ": cannot read the database name";
      return palm::kDlpErrSystem;
    }
    auto db = std::make_unique<Database>();
    db->path = file.path;
    db->name = file.name;
    db->onDisk = true;
    db->unknown = !file.named;  // kept so that CreateDB does not take its file name
    databases.push_back(std::move(db));
  }
  databases_ = std::move(databases);
  indexed_ = true;
  return palm::kDlpErrNone;
}

FolderHandheld::Database* FolderHandheld::Find(const std::string& name) {
  for (const auto& db : databases_) {
    if (!db->deleted && !db->unknown && db->name == name) return db.get();
  }
  return nullptr;
}

bool FolderHandheld::IsOpen(const Database* db) const {
  return std::any_of(open_.begin(), open_.end(), [db](const auto& open) { return open->db == db; });
}

// The handle after the last one given that is not in use (the caller makes
// it the last one given).
uint8_t FolderHandheld::NextHandle() {
  uint8_t handle = lastHandle_;
  do {
    handle = handle == 0xFF ? 1 : static_cast<uint8_t>(handle + 1);
  } while (Opened(handle) != nullptr);
  return handle;
}

// Reads the header of a database file for the list, once. A file that does
// not parse is not listed; one that cannot be read (memory running out in
// the C library looks the same) fails the list, so that a database never
// goes missing from it by chance.
PdbError FolderHandheld::ReadHeader(Database& db) {
  if (db.headerRead || db.loaded) return PdbError::kNone;
  std::string message;
  const PdbError error = db.ReadHeader(&message, true);
  if (error == PdbError::kFileIo) lastProblem_ = message;
  if (error != PdbError::kNone) return error;
  db.headerRead = true;
  return PdbError::kNone;
}

uint16_t FolderHandheld::Load(Database& db) {
  if (db.loaded) return palm::kDlpErrNone;
  std::string message;
  const PdbError error = db.Load(&message, true);
  if (error == PdbError::kFileMissing) return palm::kDlpErrNotFound;
  if (error != PdbError::kNone) {
    lastProblem_ = message;
    return palm::kDlpErrCantOpen;
  }
  db.loaded = true;
  db.headerRead = true;
  db.bytesKnown = false;
  return palm::kDlpErrNone;
}

FolderHandheld::OpenDatabase* FolderHandheld::Opened(uint8_t handle) {
  for (const auto& open : open_) {
    if (open->handle == handle) return open.get();
  }
  return nullptr;
}

uint16_t FolderHandheld::RecordsOf(uint8_t handle, OpenDatabase** open) {
  *open = Opened(handle);
  if (*open == nullptr) return palm::kDlpErrNoneOpen;
  // Records of a resource database, or resources of a record database, are
  // nothing a handheld holds.
  if ((*open)->db->resource) return palm::kDlpErrNotSupported;
  return palm::kDlpErrNone;
}

uint16_t FolderHandheld::ResourcesOf(uint8_t handle, OpenDatabase** open) {
  *open = Opened(handle);
  if (*open == nullptr) return palm::kDlpErrNoneOpen;
  if (!(*open)->db->resource) return palm::kDlpErrNotSupported;
  return palm::kDlpErrNone;
}

uint64_t FolderHandheld::BytesOf(Database& db) {
  if (!db.bytesKnown) {
    db.bytes = db.loaded ? db.HandheldBytes() : FileSizeOf(db.path);
    db.bytesKnown = true;
  }
  return db.bytes;
}

uint64_t FolderHandheld::UsedBytes() {
  uint64_t used = 0;
  for (const auto& db : databases_) {
    if (!db->deleted && !db->unknown) used += BytesOf(*db);
  }
  return used;
}

bool FolderHandheld::Fits(uint64_t growth) {
  return growth == 0 || UsedBytes() + growth <= ramSize_;
}

uint16_t FolderHandheld::Listed(std::vector<Database*>* listed) {
  for (const auto& db : databases_) {
    if (db->deleted || db->unknown) continue;
    const PdbError error = ReadHeader(*db);
    if (error == PdbError::kFileIo) return palm::kDlpErrSystem;
    if (error == PdbError::kNone) listed->push_back(db.get());
  }
  return palm::kDlpErrNone;
}

// The entry of a listed database as ReadDBList and FindDB give it; index
// is its place in the list.
palm::DbInfo FolderHandheld::InfoOf(const Database& db, size_t index) const {
  palm::DbInfo info;
  info.miscFlags = palm::kDlpDbRamBased;
  info.attributes = db.db.attributes;
  if (IsOpen(&db)) info.attributes |= palm::kDlpDbOpen;
  info.type = db.db.type;
  info.creator = db.db.creator;
  info.version = db.db.version;
  info.modificationNumber = db.db.modificationNumber;
  info.created = palm::DlpDateOfPalmSeconds(db.db.creationDate);
  info.modified = palm::DlpDateOfPalmSeconds(db.db.modificationDate);
  info.backedUp = palm::DlpDateOfPalmSeconds(db.db.backupDate);
  info.index = static_cast<uint16_t>(index);
  info.name = db.name;
  return info;
}

// ---- The requests ----

DlpResponse FolderHandheld::ReadUserInfo(const DlpRequest& request) {
  palm::ReadUserInfoRequest in;
  if (!Read(request, &in)) return Fail(in.kFunction, palm::kDlpErrParam);
  const HandheldState& state = State();
  palm::UserInfo out;
  out.userId = state.userId;
  out.viewerId = state.viewerId;
  out.lastSyncPc = state.lastSyncPc;
  out.lastGoodSync = state.lastGoodSync;
  out.lastSync = state.lastSync;
  out.userName = nameOverridden_ ? userName_ : state.userName;
  out.password = state.password;
  return palm::EncodeAnswer(in, out);
}

DlpResponse FolderHandheld::ReadSysInfo(const DlpRequest& request) {
  palm::ReadSysInfoRequest in;
  if (!Read(request, &in)) return Fail(DlpFunction::kReadSysInfo, palm::kDlpErrParam);
  palm::SysInfo out;
  out.romVersion = RomVersionFor(dlpVersion_);
  out.locale = kLocale;
  out.productId.assign(std::begin(kProductId), std::end(kProductId));
  out.versionsGiven = true;
  out.dlpMajor = dlpVersion_.major;
  out.dlpMinor = dlpVersion_.minor;
  out.compatibleMajor = kDlpCompatibleMajor;
  out.compatibleMinor = kDlpCompatibleMinor;
  out.maxRecordSize = kMaxRecordSize;
  return palm::EncodeAnswer(in, out);
}

DlpResponse FolderHandheld::ReadDbList(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kReadDbList;
  palm::ReadDbListRequest in;
  if (!Read(request, &in)) return Fail(kFunction, palm::kDlpErrParam);
  if (in.card != 0 || (in.flags & palm::kDlpListRam) == 0) {
    return Fail(kFunction, palm::kDlpErrNotFound);
  }
  if (const uint16_t error = IndexFolder()) return Fail(kFunction, error);
  std::vector<Database*> listed;
  if (const uint16_t error = Listed(&listed)) return Fail(kFunction, error);
  if (in.startIndex >= listed.size()) return Fail(kFunction, palm::kDlpErrNotFound);
  // The "multiple" flag came with DLP 1.2: an older handheld does not see it.
  const bool multiple = (in.flags & palm::kDlpListMultiple) != 0 && dlpVersion_ >= palm::kDlp12;
  const size_t batch = multiple ? kDbListBatch : 1;
  const size_t end = std::min(listed.size(), in.startIndex + batch);
  palm::DbList out;
  for (size_t i = in.startIndex; i < end; ++i) {
    out.databases.push_back(InfoOf(*listed[i], i));
  }
  out.lastIndex = static_cast<uint16_t>(end - 1);
  out.flags = end < listed.size() ? palm::kDlpListMore : 0;
  return palm::EncodeAnswer(in, out);
}

DlpResponse FolderHandheld::OpenDb(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kOpenDb;
  palm::OpenDbRequest in;
  if (!Read(request, &in)) return Fail(kFunction, palm::kDlpErrParam);
  if (in.card != 0) return Fail(kFunction, palm::kDlpErrNotFound);
  if (const uint16_t error = IndexFolder()) return Fail(kFunction, error);
  Database* db = Find(in.name);
  if (db == nullptr) return Fail(kFunction, palm::kDlpErrNotFound);
  if (IsOpen(db)) return Fail(kFunction, palm::kDlpErrAlreadyOpen);
  if (open_.size() >= kMaxOpenDatabases) return Fail(kFunction, palm::kDlpErrTooManyOpen);
  if (const uint16_t error = Load(*db)) return Fail(kFunction, error);
  // The answer and the open made before anything changes: memory running out
  // then leaves the database closed.
  auto open = std::make_unique<OpenDatabase>();
  open->db = db;
  open->writable =
      (in.mode & palm::kDlpOpenWrite) != 0 && (db->db.attributes & palm::kDlpDbReadOnly) == 0;
  open->handle = NextHandle();
  DlpResponse answer = palm::EncodeAnswer(in, palm::DbHandleResult{kFunction, open->handle});
  lastHandle_ = open->handle;
  open->changedBefore = db->changed;
  db->changed = false;
  open_.push_back(std::move(open));  // within the reserved room: cannot throw
  return answer;
}

DlpResponse FolderHandheld::CreateDb(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kCreateDb;
  palm::CreateDbRequest in;
  if (!Read(request, &in) || in.name.empty()) return Fail(kFunction, palm::kDlpErrParam);
  if (in.card != 0) return Fail(kFunction, palm::kDlpErrNotFound);
  const bool resource = (in.attributes & palm::kDlpDbResource) != 0;
  if (const uint16_t error = IndexFolder()) return Fail(kFunction, error);
  if (Find(in.name) != nullptr) return Fail(kFunction, palm::kDlpErrAlreadyExists);
  if (open_.size() >= kMaxOpenDatabases) return Fail(kFunction, palm::kDlpErrTooManyOpen);

  // The file: NAME.pdb (NAME.prc) made safe, or the file of a database deleted this
  // sync that had that name (the new one replaces it). Another database's
  // file, or a file of the folder we do not know, is not taken. A name that
  // can be no file of the folder is refused before anything is done.
  const std::string fileName = DatabaseFileNameFor(in.name, resource);
  if (fileName.empty()) return Fail(kFunction, palm::kDlpErrParam);
  if (!Fits(kPdbHeaderSize + kPdbPaddingSize)) return Fail(kFunction, palm::kDlpErrNotEnoughSpace);
  std::string path;
  for (const auto& db : databases_) {
    if (!EqualIgnoringCase(FileNameOf(db->path), fileName)) continue;
    if (!db->deleted || db->unknown) return Fail(kFunction, palm::kDlpErrAlreadyExists);
    path = db->path;
  }
  if (path.empty()) {
    path = PathIn(folder_, fileName);
    if (PathExists(path)) return Fail(kFunction, palm::kDlpErrAlreadyExists);
  }

  auto db = std::make_unique<Database>();
  db->name = in.name;
  db->path = std::move(path);
  db->loaded = true;
  db->headerRead = true;
  db->changed = true;
  db->resource = resource;
  db->db.name = in.name;
  // A database made over the link is backed up, as recorded devices mark
  // one created without the flag.
  db->db.attributes =
      static_cast<uint16_t>((in.attributes & ~palm::kDlpDbOpen) | palm::kDlpDbBackup);
  db->db.version = in.version;
  db->db.type = in.type;
  db->db.creator = in.creator;
  db->db.creationDate = PalmNow();
  db->db.modificationDate = db->db.creationDate;
  auto open = std::make_unique<OpenDatabase>();
  open->db = db.get();
  open->writable = true;
  open->handle = NextHandle();
  DlpResponse answer = palm::EncodeAnswer(in, palm::DbHandleResult{kFunction, open->handle});
  databases_.push_back(std::move(db));  // the one step that may fail; it changes nothing then
  lastHandle_ = open->handle;
  open_.push_back(std::move(open));  // within the reserved room: cannot throw
  return answer;
}

DlpResponse FolderHandheld::CloseDb(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kCloseDb;
  palm::CloseDbRequest in;
  if (!Read(request, &in)) return Fail(kFunction, palm::kDlpErrParam);
  if (in.all) {
    for (const auto& open : open_) Closing(*open);
    open_.clear();
    return palm::EncodeAnswer(in, palm::NoResult{});
  }
  const auto found = std::find_if(open_.begin(), open_.end(),
                                  [&](const auto& open) { return open->handle == in.handle; });
  if (found == open_.end()) return Fail(kFunction, palm::kDlpErrNoneOpen);
  Closing(**found);
  open_.erase(found);
  return palm::EncodeAnswer(in, palm::NoResult{});
}

void FolderHandheld::Closing(OpenDatabase& open) {
  Database& db = *open.db;
  if (db.changed) db.Counted(PalmNow());
  db.changed = db.changed || open.changedBefore;
}

DlpResponse FolderHandheld::DeleteDb(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kDeleteDb;
  palm::DeleteDbRequest in;
  if (!Read(request, &in)) return Fail(kFunction, palm::kDlpErrParam);
  if (in.card != 0) return Fail(kFunction, palm::kDlpErrNotFound);
  if (const uint16_t error = IndexFolder()) return Fail(kFunction, error);
  Database* db = Find(in.name);
  if (db == nullptr) return Fail(kFunction, palm::kDlpErrNotFound);
  if (IsOpen(db)) return Fail(kFunction, palm::kDlpErrAlreadyOpen);
  db->deleted = true;
  db->changed = false;
  return palm::EncodeAnswer(in, palm::NoResult{});
}

DlpResponse FolderHandheld::ReadBlock(const DlpRequest& request) {
  palm::ReadBlockRequest in;
  in.function = static_cast<DlpFunction>(request.function);
  if (!Read(request, &in)) return Fail(in.function, palm::kDlpErrParam);
  OpenDatabase* open = Opened(in.handle);
  if (open == nullptr) return Fail(in.function, palm::kDlpErrNoneOpen);
  const std::vector<uint8_t>& block =
      in.function == DlpFunction::kReadAppBlock ? open->db->db.appInfo : open->db->db.sortInfo;
  if (block.empty()) return Fail(in.function, palm::kDlpErrNotFound);
  if (block.size() > 0xFFFF) return Fail(in.function, palm::kDlpErrLimitExceeded);
  palm::BlockResult out;
  out.size = static_cast<uint16_t>(block.size());
  const size_t from = std::min<size_t>(in.offset, block.size());
  const size_t count = std::min<size_t>(in.maxBytes, block.size() - from);
  out.data.assign(block.begin() + static_cast<std::ptrdiff_t>(from),
                  block.begin() + static_cast<std::ptrdiff_t>(from + count));
  return palm::EncodeAnswer(in, out);
}

DlpResponse FolderHandheld::WriteBlock(const DlpRequest& request) {
  palm::WriteBlockRequest in;
  in.function = static_cast<DlpFunction>(request.function);
  if (!Read(request, &in) || in.data.size() > 0xFFFF) {
    return Fail(in.function, palm::kDlpErrParam);
  }
  OpenDatabase* open = Opened(in.handle);
  if (open == nullptr) return Fail(in.function, palm::kDlpErrNoneOpen);
  if (!open->writable) return Fail(in.function, palm::kDlpErrReadOnly);
  std::vector<uint8_t>& block =
      in.function == DlpFunction::kWriteAppBlock ? open->db->db.appInfo : open->db->db.sortInfo;
  if (in.data.size() > block.size() && !Fits(in.data.size() - block.size())) {
    return Fail(in.function, palm::kDlpErrNotEnoughSpace);
  }
  DlpResponse answer = palm::EncodeAnswer(in, palm::NoResult{});
  block = std::move(in.data);
  open->db->Changed();
  return answer;
}

namespace {

// The answer of a ReadRecord or ReadNextModifiedRec request for the record
// at index.
template <class Request>
DlpResponse RecordAnswer(const Request& in, const PdbRecord& record, size_t index, uint16_t offset,
                         uint16_t maxBytes) {
  if (record.data.size() > 0xFFFF) return Fail(Request::kFunction, palm::kDlpErrLimitExceeded);
  palm::RecordResult out;
  out.recordId = record.uniqueId;
  out.index = static_cast<uint16_t>(index);
  out.size = static_cast<uint16_t>(record.data.size());
  out.attributes = DlpAttributesOfRecord(record);
  out.category = record.category;
  const size_t from = std::min<size_t>(offset, record.data.size());
  const size_t count = std::min<size_t>(maxBytes, record.data.size() - from);
  out.data.assign(record.data.begin() + static_cast<std::ptrdiff_t>(from),
                  record.data.begin() + static_cast<std::ptrdiff_t>(from + count));
  return palm::EncodeAnswer(in, out);
}

}  // namespace

DlpResponse FolderHandheld::ReadRecord(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kReadRecord;
  palm::ReadRecordRequest in;
  if (!Read(request, &in)) return Fail(kFunction, palm::kDlpErrParam);
  OpenDatabase* open = nullptr;
  if (const uint16_t error = RecordsOf(in.handle, &open)) return Fail(kFunction, error);
  Database& db = *open->db;
  const size_t index = in.byIndex ? in.index : db.IndexOf(in.recordId);
  if (index >= db.db.records.size()) return Fail(kFunction, palm::kDlpErrNotFound);
  return RecordAnswer(in, db.db.records[index], index, in.offset, in.maxBytes);
}

DlpResponse FolderHandheld::ReadNextModified(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kReadNextModifiedRecord;
  palm::ReadNextModifiedRecordRequest in;
  if (!Read(request, &in)) return Fail(kFunction, palm::kDlpErrParam);
  OpenDatabase* open = nullptr;
  if (const uint16_t error = RecordsOf(in.handle, &open)) return Fail(kFunction, error);
  const std::vector<PdbRecord>& records = open->db->db.records;
  size_t index = open->nextRecord;
  while (index < records.size() && !Modified(records[index])) ++index;
  if (index >= records.size()) {
    open->nextRecord = records.size();
    return Fail(kFunction, palm::kDlpErrNotFound);
  }
  DlpResponse answer = RecordAnswer(in, records[index], index, 0, palm::kDlpReadToEnd);
  open->nextRecord = index + 1;
  return answer;
}

DlpResponse FolderHandheld::WriteRecord(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kWriteRecord;
  palm::WriteRecordRequest in;
  if (!Read(request, &in) || in.data.size() > 0xFFFF || in.category > kPdbMaxCategory ||
      in.recordId > kPdbMaxUniqueId) {
    return Fail(kFunction, palm::kDlpErrParam);
  }
  OpenDatabase* open = nullptr;
  if (const uint16_t error = RecordsOf(in.handle, &open)) return Fail(kFunction, error);
  if (!open->writable) return Fail(kFunction, palm::kDlpErrReadOnly);
  Database& db = *open->db;
  const size_t existing = in.recordId == 0 ? Database::kNone : db.IndexOf(in.recordId);
  if (existing == Database::kNone && db.db.records.size() >= kPdbMaxRecords) {
    return Fail(kFunction, palm::kDlpErrNotEnoughSpace);
  }
  const bool append = existing == Database::kNone;
  const int64_t growth = append ? int64_t{kPdbEntrySize} + static_cast<int64_t>(in.data.size())
                                : static_cast<int64_t>(in.data.size()) -
                                      static_cast<int64_t>(db.db.records[existing].data.size());
  if (growth > 0 && !Fits(static_cast<uint64_t>(growth))) {
    return Fail(kFunction, palm::kDlpErrNotEnoughSpace);
  }
  const uint32_t id = !append ? in.recordId : in.recordId != 0 ? in.recordId : db.FreshId();
  // The answer first: memory running out then leaves the database as it was.
  DlpResponse answer = palm::EncodeAnswer(in, palm::WriteRecordResult{id});
  PdbRecord record;
  record.attributes = PdbFlagsOfDlpAttributes(in.attributes);
  record.category = in.category;
  record.uniqueId = id;
  record.data = std::move(in.data);
  // A new record goes before the deleted and archived records at the end,
  // which a handheld keeps last (a recorded device put a record written
  // after an archived one before it); a deleted or archived one after them.
  std::vector<PdbRecord>& records = db.db.records;
  size_t place = records.size();
  if ((record.attributes & kPdbRecordDelete) == 0) {
    while (place > 0 && (records[place - 1].attributes & kPdbRecordDelete) != 0) --place;
  }
  if (!append) {
    records[existing] = std::move(record);
  } else if (place < records.size()) {
    // Changes nothing when it fails: records move without allocating.
    records.insert(records.begin() + static_cast<std::ptrdiff_t>(place), std::move(record));
    if (in.recordId == 0) db.TookFreshId(id);
    db.Moved();
  } else {
    records.push_back(std::move(record));  // changes nothing when it fails
    if (in.recordId == 0) db.TookFreshId(id);
    try {
      db.Appended();
    } catch (const std::bad_alloc&) {
      // The index is made again at its next use; the write stands.
    }
  }
  db.Grew(growth);
  return answer;
}

DlpResponse FolderHandheld::DeleteRecord(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kDeleteRecord;
  palm::DeleteRecordRequest in;
  if (!Read(request, &in)) return Fail(kFunction, palm::kDlpErrParam);
  OpenDatabase* open = nullptr;
  if (const uint16_t error = RecordsOf(in.handle, &open)) return Fail(kFunction, error);
  if (!open->writable) return Fail(kFunction, palm::kDlpErrReadOnly);
  Database& db = *open->db;
  std::vector<PdbRecord>& records = db.db.records;
  const bool all = (in.flags & palm::kDlpDeleteAll) != 0;
  const bool byCategory = !all && (in.flags & palm::kDlpDeleteByCategory) != 0;
  const uint32_t category = in.recordId & 0xFF;
  if (byCategory && category > kPdbMaxCategory) return Fail(kFunction, palm::kDlpErrParam);
  const size_t index = all || byCategory ? Database::kNone : db.IndexOf(in.recordId);
  if (!all && !byCategory && index == Database::kNone) {
    return Fail(kFunction, palm::kDlpErrNotFound);
  }
  // The answer first: memory running out then changes nothing.
  DlpResponse answer = palm::EncodeAnswer(in, palm::NoResult{});
  if (all) {
    records.clear();
  } else if (byCategory) {
    std::erase_if(records, [&](const PdbRecord& r) { return r.category == category; });
  } else {
    const int64_t freed = int64_t{kPdbEntrySize} + static_cast<int64_t>(records[index].data.size());
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(index));
    db.Moved();
    db.Grew(-freed);
    return answer;
  }
  db.Removed();
  return answer;
}

DlpResponse FolderHandheld::ReadOpenDbInfo(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kReadOpenDbInfo;
  palm::ReadOpenDbInfoRequest in;
  if (!Read(request, &in)) return Fail(kFunction, palm::kDlpErrParam);
  OpenDatabase* open = Opened(in.handle);
  if (open == nullptr) return Fail(kFunction, palm::kDlpErrNoneOpen);
  const Database& db = *open->db;
  return palm::EncodeAnswer(in, palm::OpenDbInfo{static_cast<uint16_t>(
                                    db.resource ? db.resources.size() : db.db.records.size())});
}

DlpResponse FolderHandheld::CleanUpDatabase(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kCleanUpDatabase;
  palm::CleanUpDatabaseRequest in;
  if (!Read(request, &in)) return Fail(kFunction, palm::kDlpErrParam);
  OpenDatabase* open = Opened(in.handle);
  if (open == nullptr) return Fail(kFunction, palm::kDlpErrNoneOpen);
  if (!open->writable) return Fail(kFunction, palm::kDlpErrReadOnly);
  Database& db = *open->db;
  const size_t removed = std::erase_if(
      db.db.records, [](const PdbRecord& r) { return (r.attributes & kPdbRecordDelete) != 0; });
  if (removed != 0) db.Removed();
  return palm::EncodeAnswer(in, palm::NoResult{});
}

DlpResponse FolderHandheld::ResetSyncFlags(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kResetSyncFlags;
  palm::ResetSyncFlagsRequest in;
  if (!Read(request, &in)) return Fail(kFunction, palm::kDlpErrParam);
  OpenDatabase* open = Opened(in.handle);
  if (open == nullptr) return Fail(kFunction, palm::kDlpErrNoneOpen);
  if (!open->writable) return Fail(kFunction, palm::kDlpErrReadOnly);
  Database& db = *open->db;
  for (PdbRecord& record : db.db.records) {
    record.attributes = static_cast<uint8_t>(record.attributes & ~kPdbRecordDirty);
  }
  db.db.backupDate = PalmNow();
  db.changed = true;
  open->nextRecord = 0;
  return palm::EncodeAnswer(in, palm::NoResult{});
}

DlpResponse FolderHandheld::AddSyncLogEntry(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kAddSyncLogEntry;
  palm::AddSyncLogEntryRequest in;
  if (!Read(request, &in)) return Fail(kFunction, palm::kDlpErrParam);
  if (syncLogBytes_ + in.text.size() <= kMaxSyncLogBytes) {
    syncLog_.push_back(std::move(in.text));
    syncLogBytes_ += syncLog_.back().size();
  }
  return palm::EncodeAnswer(in, palm::NoResult{});
}

DlpResponse FolderHandheld::ResetSystem(const DlpRequest& request) {
  // A handheld resets once the sync ends; a folder has nothing to reset.
  palm::ResetSystemRequest in;
  if (!Read(request, &in)) return Fail(in.kFunction, palm::kDlpErrParam);
  return palm::EncodeAnswer(in, palm::NoResult{});
}

DlpResponse FolderHandheld::OpenConduit(const DlpRequest& request) {
  palm::OpenConduitRequest in;
  if (!Read(request, &in)) return Fail(in.kFunction, palm::kDlpErrParam);
  return palm::EncodeAnswer(in, palm::NoResult{});
}

DlpResponse FolderHandheld::EndOfSync(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kEndOfSync;
  palm::EndOfSyncRequest in;
  if (!Read(request, &in)) return Fail(kFunction, palm::kDlpErrParam);
  std::string failures;
  const uint32_t now = PalmNow();
  for (const auto& db : databases_) {
    // A database still open counts its open as closed here.
    const auto open =
        std::find_if(open_.begin(), open_.end(), [&](const auto& o) { return o->db == db.get(); });
    const bool openNow = open != open_.end();
    const bool changed = db->changed || (openNow && (*open)->changedBefore);
    if (db->deleted || !changed) continue;
    // A database still open with changes counts them as its close would; one
    // changed outside any open (a preference) counts them once. The write
    // counts them, so that a write that fails (or runs out of memory) leaves
    // the number and date as they were.
    const bool count = (openNow && db->changed) || (!openNow && db->changedOpens == 0);
    const uint32_t date = count && !db->modificationDateGiven ? now : db->db.modificationDate;
    std::string message;
    if (db->WriteBack(date, count ? 1 : 0, &message) != PdbError::kNone) {
      failures += "database \"" + db->name + "\" not written: " + message + "\n";
      continue;
    }
    db->changed = false;
    db->changedOpens = 0;
    if (openNow) (*open)->changedBefore = false;
    db->onDisk = true;
  }
  for (const auto& db : databases_) {
    if (!db->deleted || !db->onDisk) continue;
    const bool replaced = std::any_of(databases_.begin(), databases_.end(), [&](const auto& other) {
      return !other->deleted && !other->unknown && other->path == db->path;
    });
    if (replaced) continue;
    std::string message;
    if (!RemoveFile(db->path, &message)) {
      failures += "database \"" + db->name + "\" not deleted: " + message + "\n";
      continue;
    }
    db->onDisk = false;
  }
  if (stateChanged_) {
    std::string message;
    if (WriteHandheldState(folder_, state_, &message)) {
      stateChanged_ = false;
    } else {
      failures += "handheld state not written: " + message + "\n";
    }
  }
  open_.clear();
  ended_ = true;
  if (!failures.empty()) {
    failures.pop_back();
    writeBackError_ = failures;
    lastProblem_ = failures;
    return Fail(kFunction, palm::kDlpErrSystem);
  }
  return palm::EncodeAnswer(in, palm::NoResult{});
}

// ---- Record index walks, categories, database info ----

namespace {

// The most ids one ReadRecordIDList answer carries: its argument (a u16
// count and the ids) stays within 0xFFFF bytes, so that it fits one packet.
constexpr size_t kMaxIdsPerAnswer = (0xFFFF - 2) / 4;

// The attributes SetDBInfo may change: not "open" (the handheld's own
// state) nor "resource" (what the file holds cannot change kind).
constexpr uint16_t kFixedDbAttributes = palm::kDlpDbOpen | palm::kDlpDbResource;

bool IsZero(const FourCc& code) {
  return code == FourCc{};
}

}  // namespace

DlpResponse FolderHandheld::ReadRecordIdList(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kReadRecordIdList;
  palm::ReadRecordIdListRequest in;
  if (!Read(request, &in)) return Fail(kFunction, palm::kDlpErrParam);
  OpenDatabase* open = nullptr;
  if (const uint16_t error = RecordsOf(in.handle, &open)) return Fail(kFunction, error);
  const std::vector<PdbRecord>& records = open->db->db.records;
  palm::RecordIdList out;
  const size_t from = std::min<size_t>(in.startIndex, records.size());
  const size_t count = std::min({records.size() - from, size_t{in.maxCount}, kMaxIdsPerAnswer});
  out.ids.reserve(count);
  for (size_t i = from; i < from + count; ++i) out.ids.push_back(records[i].uniqueId);
  return palm::EncodeAnswer(in, out);
}

DlpResponse FolderHandheld::ResetRecordIndex(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kResetRecordIndex;
  palm::ResetRecordIndexRequest in;
  if (!Read(request, &in)) return Fail(kFunction, palm::kDlpErrParam);
  OpenDatabase* open = Opened(in.handle);
  if (open == nullptr) return Fail(kFunction, palm::kDlpErrNoneOpen);
  DlpResponse answer = palm::EncodeAnswer(in, palm::NoResult{});
  open->nextRecord = 0;
  return answer;
}

DlpResponse FolderHandheld::ReadNextInCategory(const DlpRequest& request) {
  const auto function = static_cast<DlpFunction>(request.function);
  const bool modifiedOnly = function == DlpFunction::kReadNextModifiedRecordInCategory;
  // Both calls have one layout; the answer is built for the call asked.
  palm::ReadNextRecordInCategoryRequest in;
  palm::ReadNextModifiedRecordInCategoryRequest modifiedIn;
  const bool read = modifiedOnly ? Read(request, &modifiedIn) : Read(request, &in);
  if (modifiedOnly) {
    in.handle = modifiedIn.handle;
    in.category = modifiedIn.category;
  }
  if (!read || in.category > kPdbMaxCategory) return Fail(function, palm::kDlpErrParam);
  OpenDatabase* open = nullptr;
  if (const uint16_t error = RecordsOf(in.handle, &open)) return Fail(function, error);
  const std::vector<PdbRecord>& records = open->db->db.records;
  // The category walk skips deleted (and archived) records, as a handheld's
  // does; the walk of modified records gives them, as ReadNextModifiedRec
  // does, since a desktop must learn of them.
  const auto wanted = [&](const PdbRecord& r) {
    if (r.category != in.category) return false;
    if (modifiedOnly) return Modified(r);
    return (r.attributes & kPdbRecordDelete) == 0;
  };
  size_t index = open->nextRecord;
  while (index < records.size() && !wanted(records[index])) ++index;
  if (index >= records.size()) {
    open->nextRecord = records.size();
    return Fail(function, palm::kDlpErrNotFound);
  }
  DlpResponse answer = modifiedOnly
                           ? RecordAnswer(modifiedIn, records[index], index, 0, palm::kDlpReadToEnd)
                           : RecordAnswer(in, records[index], index, 0, palm::kDlpReadToEnd);
  open->nextRecord = index + 1;
  return answer;
}

DlpResponse FolderHandheld::MoveCategory(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kMoveCategory;
  palm::MoveCategoryRequest in;
  if (!Read(request, &in) || in.from > kPdbMaxCategory || in.to > kPdbMaxCategory) {
    return Fail(kFunction, palm::kDlpErrParam);
  }
  OpenDatabase* open = nullptr;
  if (const uint16_t error = RecordsOf(in.handle, &open)) return Fail(kFunction, error);
  if (!open->writable) return Fail(kFunction, palm::kDlpErrReadOnly);
  DlpResponse answer = palm::EncodeAnswer(in, palm::NoResult{});
  if (in.from == in.to) return answer;
  Database& db = *open->db;
  for (PdbRecord& record : db.db.records) {
    if (record.category != in.from) continue;
    record.category = in.to;
    db.changed = true;
  }
  return answer;
}

DlpResponse FolderHandheld::FindDb(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kFindDb;
  palm::FindDbRequest in;
  if (!Read(request, &in)) return Fail(kFunction, palm::kDlpErrParam);
  if (in.by == palm::kDlpFindByName && in.card != 0) {
    return Fail(kFunction, palm::kDlpErrNotFound);
  }
  if (const uint16_t error = IndexFolder()) return Fail(kFunction, error);
  std::vector<Database*> listed;
  if (const uint16_t error = Listed(&listed)) return Fail(kFunction, error);

  Database* found = nullptr;
  OpenDatabase* open = nullptr;
  size_t place = listed.size();
  if (in.by == palm::kDlpFindByHandle) {
    open = Opened(in.handle);
    if (open == nullptr) return Fail(kFunction, palm::kDlpErrNoneOpen);
    found = open->db;
  } else if (in.by == palm::kDlpFindByName) {
    found = Find(in.name);
  } else {
    const auto matches = [&](const Database& db) {
      return (IsZero(in.type) || db.db.type == in.type) &&
             (IsZero(in.creator) || db.db.creator == in.creator);
    };
    // "Only latest": of the databases of one type and creator, the one of
    // the highest version (the first listed of equal versions).
    const auto latest = [&](size_t at) {
      const Database& db = *listed[at];
      for (size_t i = 0; i < listed.size(); ++i) {
        const Database& other = *listed[i];
        if (i == at || !matches(other) || other.db.type != db.db.type ||
            other.db.creator != db.db.creator) {
          continue;
        }
        if (other.db.version > db.db.version || (other.db.version == db.db.version && i < at)) {
          return false;
        }
      }
      return true;
    };
    const bool onlyLatest = (in.searchFlags & palm::kDlpFindOnlyLatest) != 0;
    size_t i = (in.searchFlags & palm::kDlpFindNewSearch) != 0 ? 0 : nextFound_;
    for (; i < listed.size(); ++i) {
      if (matches(*listed[i]) && (!onlyLatest || latest(i))) break;
    }
    if (i >= listed.size()) {
      nextFound_ = listed.size();
      return Fail(kFunction, palm::kDlpErrNotFound);
    }
    found = listed[i];
  }
  if (found == nullptr) return Fail(kFunction, palm::kDlpErrNotFound);
  for (size_t i = 0; i < listed.size(); ++i) {
    if (listed[i] == found) place = i;
  }
  // A database named that is no record database is not listed: not found.
  if (place >= listed.size()) return Fail(kFunction, palm::kDlpErrNotFound);
  if (open == nullptr) {
    for (const auto& o : open_) {
      if (o->db == found) open = o.get();
    }
  }

  palm::FindDbResult out;
  if ((in.options & palm::kDlpFindGetAttributes) != 0) {
    out.infoGiven = true;
    out.card = 0;
    out.localId = static_cast<uint32_t>(place + 1);
    out.openRef = open != nullptr ? open->handle : 0;
    out.info = InfoOf(*found, place);
    out.info.index = 0xFFFF;  // as recorded devices give it: no place in a list
  }
  if ((in.options & palm::kDlpFindGetSize) != 0) {
    // The sizes need the records' bytes.
    if (const uint16_t error = Load(*found)) return Fail(kFunction, error);
    // The data bytes are the records' (or resources') alone, as recorded
    // devices count them; the blocks have sizes of their own.
    const PdbDatabase& db = found->db;
    uint64_t data = 0;
    size_t largest = 0;
    const auto count = [&](const auto& entries) {
      for (const auto& entry : entries) {
        data += entry.data.size();
        largest = std::max(largest, entry.data.size());
      }
      return entries.size();
    };
    const size_t entries = found->resource ? count(found->resources) : count(db.records);
    out.sizesGiven = true;
    out.recordCount = static_cast<uint32_t>(entries);
    out.dataBytes = static_cast<uint32_t>(std::min<uint64_t>(data, 0xFFFFFFFF));
    out.totalBytes = static_cast<uint32_t>(std::min<uint64_t>(found->HandheldBytes(), 0xFFFFFFFF));
    if (in.by == palm::kDlpFindByHandle) {
      out.blockSizesGiven = true;
      out.appBlockSize = static_cast<uint32_t>(db.appInfo.size());
      out.sortBlockSize = static_cast<uint32_t>(db.sortInfo.size());
      if ((in.options & palm::kDlpFindGetMaxRecordSize) != 0) {
        out.maxRecordSize = static_cast<uint32_t>(std::min<size_t>(largest, 0xFFFFFFFF));
      }
    }
  }
  DlpResponse answer = palm::EncodeAnswer(in, out);
  if (in.by == palm::kDlpFindByTypeCreator) nextFound_ = place + 1;
  return answer;
}

DlpResponse FolderHandheld::SetDbInfo(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kSetDbInfo;
  palm::SetDbInfoRequest in;
  if (!Read(request, &in) || (in.nameGiven && in.name.empty())) {
    return Fail(kFunction, palm::kDlpErrParam);
  }
  OpenDatabase* open = Opened(in.handle);
  if (open == nullptr) return Fail(kFunction, palm::kDlpErrNoneOpen);
  // The dates: year 0 leaves one as it is.
  const palm::DlpDateTime* const given[3] = {&in.created, &in.modified, &in.backedUp};
  std::array<uint32_t, 3> seconds{};
  for (size_t i = 0; i < 3; ++i) {
    if (given[i]->year != 0 && !palm::PalmSecondsOfDlpDate(*given[i], &seconds[i])) {
      return Fail(kFunction, palm::kDlpErrParam);
    }
  }
  if (!open->writable) return Fail(kFunction, palm::kDlpErrReadOnly);
  Database& db = *open->db;
  if (in.nameGiven && in.name != db.name && Find(in.name) != nullptr) {
    return Fail(kFunction, palm::kDlpErrAlreadyExists);
  }
  // The answer and the new name's copies first: memory running out then
  // changes nothing.
  DlpResponse answer = palm::EncodeAnswer(in, palm::NoResult{});
  std::string storedName = in.nameGiven ? in.name : db.db.name;
  std::string name = in.nameGiven ? std::move(in.name) : db.name;

  uint16_t attributes = static_cast<uint16_t>(db.db.attributes & ~in.clearAttributes);
  attributes = static_cast<uint16_t>(attributes | in.setAttributes);
  db.db.attributes = static_cast<uint16_t>((attributes & ~kFixedDbAttributes) |
                                           (db.db.attributes & kFixedDbAttributes));
  if (in.version != palm::kDlpKeepVersion) db.db.version = in.version;
  if (in.created.year != 0) db.db.creationDate = seconds[0];
  if (in.modified.year != 0) {
    db.db.modificationDate = seconds[1];
    db.modificationDateGiven = true;
  }
  if (in.backedUp.year != 0) db.db.backupDate = seconds[2];
  if (!IsZero(in.type)) db.db.type = in.type;
  if (!IsZero(in.creator)) db.db.creator = in.creator;
  db.db.name.swap(storedName);
  db.name.swap(name);
  db.changed = true;
  return answer;
}

// ---- The handheld's own state: user, clock ----

HandheldState& FolderHandheld::State() {
  if (!stateRead_) {
    bool found = false;
    HandheldState state = ReadHandheldState(folder_, &found);
    // Without a file the handheld is the constructor's user's.
    if (!found) state.userName = userName_;
    state_ = std::move(state);
    nameOverridden_ = !userName_.empty();
    stateRead_ = true;
  }
  return state_;
}

namespace {

bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

DlpResponse FolderHandheld::WriteUserInfo(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kWriteUserInfo;
  palm::WriteUserInfoRequest in;
  if (!Read(request, &in)) return Fail(kFunction, palm::kDlpErrParam);
  const bool setsName = (in.modFlags & palm::kDlpUserModName) != 0;
  if (setsName && (in.userName.size() > palm::kDlpMaxUserName || HasLineBreak(in.userName))) {
    return Fail(kFunction, palm::kDlpErrParam);
  }
  HandheldState state = State();
  if ((in.modFlags & palm::kDlpUserModUserId) != 0) state.userId = in.userId;
  if ((in.modFlags & palm::kDlpUserModViewerId) != 0) state.viewerId = in.viewerId;
  if ((in.modFlags & palm::kDlpUserModSyncPc) != 0) state.lastSyncPc = in.lastSyncPc;
  // The date of the last sync only: a handheld keeps the date of its last
  // good sync as it was (recorded devices do).
  if ((in.modFlags & palm::kDlpUserModSyncDate) != 0) state.lastSync = in.lastSync;
  if (setsName) state.userName = in.userName;
  DlpResponse answer = palm::EncodeAnswer(in, palm::NoResult{});
  state_ = std::move(state);
  if (setsName) nameOverridden_ = false;
  stateChanged_ = true;
  return answer;
}

DlpResponse FolderHandheld::GetSysDateTime(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kGetSysDateTime;
  palm::GetSysDateTimeRequest in;
  if (!Read(request, &in)) return Fail(kFunction, palm::kDlpErrParam);
  const int64_t seconds =
      std::clamp<int64_t>(LocalPalmNow() + State().clockOffset, 0, int64_t{0xFFFFFFFF});
  palm::SysDateTime out;
  out.dateTime = palm::DlpDateOfPalmSeconds(static_cast<uint32_t>(seconds));
  return palm::EncodeAnswer(in, out);
}

DlpResponse FolderHandheld::SetSysDateTime(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kSetSysDateTime;
  palm::SetSysDateTimeRequest in;
  uint32_t seconds = 0;
  // Year 0 is a header's "never", no time of day.
  if (!Read(request, &in) || in.dateTime.year == 0 ||
      !palm::PalmSecondsOfDlpDate(in.dateTime, &seconds)) {
    return Fail(kFunction, palm::kDlpErrParam);
  }
  State();
  DlpResponse answer = palm::EncodeAnswer(in, palm::NoResult{});
  state_.clockOffset = int64_t{seconds} - LocalPalmNow();
  stateChanged_ = true;
  return answer;
}

// ---- Storage, features, network sync settings ----

DlpResponse FolderHandheld::ReadStorageInfo(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kReadStorageInfo;
  palm::ReadStorageInfoRequest in;
  if (!Read(request, &in)) return Fail(kFunction, palm::kDlpErrParam);
  if (in.card != 0) return Fail(kFunction, palm::kDlpErrNotFound);
  if (const uint16_t error = IndexFolder()) return Fail(kFunction, error);
  std::vector<Database*> listed;
  if (const uint16_t error = Listed(&listed)) return Fail(kFunction, error);
  const uint64_t used = UsedBytes();
  palm::CardInfo card;
  card.card = 0;
  card.version = kCardVersion;
  card.created = kCardCreated;
  card.romSize = kRomSize;
  card.ramSize = ramSize_;
  card.freeRam = used >= ramSize_ ? 0 : static_cast<uint32_t>(ramSize_ - used);
  card.name = kCardName;
  card.manufacturer = kCardManufacturer;
  palm::StorageInfo out;
  out.lastCard = 0;
  out.more = 0;
  out.cards.push_back(std::move(card));
  out.dbCountsGiven = true;
  out.romDbCount = 0;
  out.ramDbCount = static_cast<uint16_t>(std::min<size_t>(listed.size(), 0xFFFF));
  return palm::EncodeAnswer(in, out);
}

DlpResponse FolderHandheld::ReadFeature(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kReadFeature;
  palm::ReadFeatureRequest in;
  if (!Read(request, &in)) return Fail(kFunction, palm::kDlpErrParam);
  if (in.creator != kSystemFeatureCreator || in.number != kRomVersionFeature) {
    return Fail(kFunction, palm::kDlpErrNotFound);
  }
  return palm::EncodeAnswer(in, palm::FeatureResult{RomVersionFor(dlpVersion_)});
}

DlpResponse FolderHandheld::ReadNetSyncInfo(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kReadNetSyncInfo;
  palm::ReadNetSyncInfoRequest in;
  if (!Read(request, &in)) return Fail(kFunction, palm::kDlpErrParam);
  const HandheldState& state = State();
  palm::NetSyncInfo out;
  out.lanSync = state.lanSync;
  out.hostName = state.hostName;
  out.hostAddress = state.hostAddress;
  out.subnetMask = state.subnetMask;
  return palm::EncodeAnswer(in, out);
}

DlpResponse FolderHandheld::WriteNetSyncInfo(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kWriteNetSyncInfo;
  palm::WriteNetSyncInfoRequest in;
  if (!Read(request, &in) || HasLineBreak(in.hostName) || HasLineBreak(in.hostAddress) ||
      HasLineBreak(in.subnetMask)) {
    return Fail(kFunction, palm::kDlpErrParam);
  }
  HandheldState state = State();
  if ((in.modFlags & palm::kDlpNetSyncModLanSync) != 0) state.lanSync = in.lanSync != 0 ? 1 : 0;
  if ((in.modFlags & palm::kDlpNetSyncModHostName) != 0) state.hostName = in.hostName;
  if ((in.modFlags & palm::kDlpNetSyncModHostAddress) != 0) state.hostAddress = in.hostAddress;
  if ((in.modFlags & palm::kDlpNetSyncModSubnetMask) != 0) state.subnetMask = in.subnetMask;
  DlpResponse answer = palm::EncodeAnswer(in, palm::NoResult{});
  state_ = std::move(state);
  stateChanged_ = true;
  return answer;
}

// ---- Resources and application preferences ----

namespace {

size_t ResourceIndex(const std::vector<PrcResource>& resources, const FourCc& type, uint16_t id) {
  for (size_t i = 0; i < resources.size(); ++i) {
    if (resources[i].type == type && resources[i].id == id) return i;
  }
  return resources.size();
}

// Where a handheld keeps applications' preferences: the ones backed up at a
// HotSync and the ones that are not, each a resource database of the
// system whose resources are named by the application's creator and the
// preference's id, their data the preference's version (2 bytes) and then
// its bytes.
struct PreferenceStore {
  const char* name;
  FourCc type;
  uint16_t attributes;
};
constexpr PreferenceStore kSavedPreferences{
    "Saved Preferences", {'s', 'p', 'r', 'f'}, palm::kDlpDbResource | palm::kDlpDbBackup};
constexpr PreferenceStore kUnsavedPreferences{
    "Unsaved Preferences", {'p', 'r', 'e', 'f'}, palm::kDlpDbResource};
constexpr FourCc kSystemCreator{'p', 's', 'y', 's'};
constexpr size_t kPreferenceVersionSize = 2;

const PreferenceStore& PreferenceStoreFor(uint8_t flags) {
  return (flags & palm::kDlpPreferenceBackedUp) != 0 ? kSavedPreferences : kUnsavedPreferences;
}

}  // namespace

DlpResponse FolderHandheld::ReadResource(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kReadResource;
  palm::ReadResourceRequest in;
  if (!Read(request, &in)) return Fail(kFunction, palm::kDlpErrParam);
  OpenDatabase* open = nullptr;
  if (const uint16_t error = ResourcesOf(in.handle, &open)) return Fail(kFunction, error);
  const std::vector<PrcResource>& resources = open->db->resources;
  const size_t index = in.byType ? ResourceIndex(resources, in.type, in.id) : in.index;
  if (index >= resources.size()) return Fail(kFunction, palm::kDlpErrNotFound);
  const PrcResource& resource = resources[index];
  if (resource.data.size() > 0xFFFF) return Fail(kFunction, palm::kDlpErrLimitExceeded);
  palm::ResourceResult out;
  out.type = resource.type;
  out.id = resource.id;
  out.index = static_cast<uint16_t>(index);
  out.size = static_cast<uint16_t>(resource.data.size());
  const size_t from = std::min<size_t>(in.offset, resource.data.size());
  const size_t count = std::min<size_t>(in.maxBytes, resource.data.size() - from);
  out.data.assign(resource.data.begin() + static_cast<std::ptrdiff_t>(from),
                  resource.data.begin() + static_cast<std::ptrdiff_t>(from + count));
  return palm::EncodeAnswer(in, out);
}

uint16_t FolderHandheld::PutResource(Database& db, const FourCc& type, uint16_t id,
                                     std::vector<uint8_t>* data) {
  std::vector<PrcResource>& resources = db.resources;
  const size_t existing = ResourceIndex(resources, type, id);
  const bool append = existing == resources.size();
  if (append && resources.size() >= kPrcMaxResources) return palm::kDlpErrNotEnoughSpace;
  const int64_t growth = append ? int64_t{kPrcEntrySize} + static_cast<int64_t>(data->size())
                                : static_cast<int64_t>(data->size()) -
                                      static_cast<int64_t>(resources[existing].data.size());
  if (growth > 0 && !Fits(static_cast<uint64_t>(growth))) return palm::kDlpErrNotEnoughSpace;
  if (append) {
    PrcResource resource;
    resource.type = type;
    resource.id = id;
    resource.data = std::move(*data);
    resources.push_back(std::move(resource));  // changes nothing when it fails
  } else {
    resources[existing].data = std::move(*data);
  }
  db.Grew(growth);
  return palm::kDlpErrNone;
}

DlpResponse FolderHandheld::WriteResource(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kWriteResource;
  palm::WriteResourceRequest in;
  if (!Read(request, &in) || in.data.size() > 0xFFFF) return Fail(kFunction, palm::kDlpErrParam);
  OpenDatabase* open = nullptr;
  if (const uint16_t error = ResourcesOf(in.handle, &open)) return Fail(kFunction, error);
  if (!open->writable) return Fail(kFunction, palm::kDlpErrReadOnly);
  // The answer first: memory running out then leaves the database as it was.
  DlpResponse answer = palm::EncodeAnswer(in, palm::NoResult{});
  if (const uint16_t error = PutResource(*open->db, in.type, in.id, &in.data)) {
    return Fail(kFunction, error);
  }
  return answer;
}

DlpResponse FolderHandheld::DeleteResource(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kDeleteResource;
  palm::DeleteResourceRequest in;
  if (!Read(request, &in)) return Fail(kFunction, palm::kDlpErrParam);
  OpenDatabase* open = nullptr;
  if (const uint16_t error = ResourcesOf(in.handle, &open)) return Fail(kFunction, error);
  if (!open->writable) return Fail(kFunction, palm::kDlpErrReadOnly);
  Database& db = *open->db;
  const bool all = (in.flags & palm::kDlpDeleteAllResources) != 0;
  const size_t index = all ? 0 : ResourceIndex(db.resources, in.type, in.id);
  if (!all && index >= db.resources.size()) return Fail(kFunction, palm::kDlpErrNotFound);
  DlpResponse answer = palm::EncodeAnswer(in, palm::NoResult{});
  if (all) {
    db.resources.clear();
  } else {
    db.resources.erase(db.resources.begin() + static_cast<std::ptrdiff_t>(index));
  }
  db.Changed();
  return answer;
}

DlpResponse FolderHandheld::ReadAppPreference(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kReadAppPreference;
  palm::ReadAppPreferenceRequest in;
  if (!Read(request, &in)) return Fail(kFunction, palm::kDlpErrParam);
  if (const uint16_t error = IndexFolder()) return Fail(kFunction, error);
  Database* db = Find(PreferenceStoreFor(in.flags).name);
  if (db == nullptr) return Fail(kFunction, palm::kDlpErrNotFound);
  if (const uint16_t error = Load(*db)) return Fail(kFunction, error);
  if (!db->resource) return Fail(kFunction, palm::kDlpErrNotFound);
  const size_t index = ResourceIndex(db->resources, in.creator, in.id);
  if (index >= db->resources.size()) return Fail(kFunction, palm::kDlpErrNotFound);
  const std::vector<uint8_t>& stored = db->resources[index].data;
  // A resource too short for the version holds no preference.
  if (stored.size() < kPreferenceVersionSize || stored.size() - kPreferenceVersionSize > 0xFFFF) {
    return Fail(kFunction, palm::kDlpErrNotFound);
  }
  palm::AppPreference out;
  out.version = static_cast<uint16_t>(stored[0] << 8 | stored[1]);
  out.size = static_cast<uint16_t>(stored.size() - kPreferenceVersionSize);
  const size_t count = std::min<size_t>(in.maxBytes, out.size);
  out.data.assign(stored.begin() + kPreferenceVersionSize,
                  stored.begin() + static_cast<std::ptrdiff_t>(kPreferenceVersionSize + count));
  return palm::EncodeAnswer(in, out);
}

DlpResponse FolderHandheld::WriteAppPreference(const DlpRequest& request) {
  constexpr auto kFunction = DlpFunction::kWriteAppPreference;
  palm::WriteAppPreferenceRequest in;
  if (!Read(request, &in) || in.data.size() > 0xFFFF - kPreferenceVersionSize) {
    return Fail(kFunction, palm::kDlpErrParam);
  }
  if (const uint16_t error = IndexFolder()) return Fail(kFunction, error);
  const PreferenceStore& store = PreferenceStoreFor(in.flags);
  Database* db = Find(store.name);
  if (db != nullptr) {
    if (const uint16_t error = Load(*db)) return Fail(kFunction, error);
    // A record database of that name is none of the system's.
    if (!db->resource) return Fail(kFunction, palm::kDlpErrSystem);
  }
  std::vector<uint8_t> data;
  data.reserve(kPreferenceVersionSize + in.data.size());
  data.push_back(static_cast<uint8_t>(in.version >> 8));
  data.push_back(static_cast<uint8_t>(in.version & 0xFF));
  data.insert(data.end(), in.data.begin(), in.data.end());
  DlpResponse answer = palm::EncodeAnswer(in, palm::NoResult{});
  if (db == nullptr) {
    // The store is made as a handheld has it, in a file of its own.
    const std::string fileName = DatabaseFileNameFor(store.name, true);
    std::string path = PathIn(folder_, fileName);
    for (const auto& other : databases_) {
      if (EqualIgnoringCase(FileNameOf(other->path), fileName) &&
          (!other->deleted || other->unknown)) {
        lastProblem_ = path + ": the file holds another database";
        return Fail(kFunction, palm::kDlpErrSystem);
      }
    }
    if (PathExists(path) && std::none_of(databases_.begin(), databases_.end(),
                                         [&](const auto& other) { return other->path == path; })) {
      lastProblem_ = path + ": a file of that name is in the folder";
      return Fail(kFunction, palm::kDlpErrSystem);
    }
    const uint64_t growth = kPdbHeaderSize + kPdbPaddingSize + kPrcEntrySize + data.size();
    if (!Fits(growth)) return Fail(kFunction, palm::kDlpErrNotEnoughSpace);
    auto made = std::make_unique<Database>();
    made->name = store.name;
    made->path = std::move(path);
    made->loaded = true;
    made->headerRead = true;
    made->resource = true;
    made->db.name = store.name;
    made->db.attributes = store.attributes;
    made->db.type = store.type;
    made->db.creator = kSystemCreator;
    made->db.creationDate = PalmNow();
    made->db.modificationDate = made->db.creationDate;
    PrcResource resource;
    resource.type = in.creator;
    resource.id = in.id;
    resource.data = std::move(data);
    made->resources.push_back(std::move(resource));
    made->Changed();
    databases_.push_back(std::move(made));  // the one step that may fail; it changes nothing then
    return answer;
  }
  if (const uint16_t error = PutResource(*db, in.creator, in.id, &data)) {
    return Fail(kFunction, error);
  }
  return answer;
}

}  // namespace sormel::palm::device
