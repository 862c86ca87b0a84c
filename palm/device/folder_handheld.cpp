// A folder of .pdb files answering DLP requests as a Palm handheld: the
// requests' way to the member that answers each, and the folder's
// databases as the answers find them. What each request does is said above
// the member that answers it (folder_handheld_system.cpp,
// folder_handheld_databases.cpp, folder_handheld_records.cpp and
// folder_handheld_resources.cpp).
#include "palm/device/folder_handheld.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include "palm/device/folder_handheld_internal.h"
#include "palm/dlp/dlp_dates.h"

namespace sormel::palm::device {

using palm::BareResponse;
using palm::DlpFunction;
using palm::DlpRequest;
using palm::DlpResponse;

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
        return BareResponse(function, injection.error);
      }
    }
    if (ended_) {
      lastProblem_ = "the sync has ended";
      return BareResponse(function, palm::kDlpErrSystem);
    }
    return Dispatch(request);
  } catch (const std::bad_alloc&) {
    lastProblem_.clear();  // no memory to say more
    return BareResponse(function, palm::kDlpErrMemory);
  } catch (const std::exception& e) {
    try {
      lastProblem_ = e.what();
    } catch (...) {
      lastProblem_.clear();
    }
    return BareResponse(function, palm::kDlpErrSystem);
  }
}

// ---- The requests' way ----

namespace {

// A function and what answers it.
struct Route {
  DlpFunction function;
  DlpResponse (*answer)(FolderHandheld& handheld, const DlpRequest& request);
};

// Reads the request as a Request and hands it to the member; a request that
// its function cannot read is kDlpErrParam (what is wrong with it is not
// kept).
template <class Request, DlpResponse (FolderHandheld::*Member)(Request&)>
DlpResponse Decoded(FolderHandheld& handheld, const DlpRequest& request) {
  Request in;
  std::string ignored;
  if (!palm::DecodeRequest(request, &in, &ignored)) {
    return BareResponse(static_cast<DlpFunction>(request.function), palm::kDlpErrParam);
  }
  return (handheld.*Member)(in);
}

// The route of a function (the request's own, unless the request serves
// several) to the member that answers it, reading it as a Request.
template <class Request, DlpResponse (FolderHandheld::*Member)(Request&)>
constexpr Route To(DlpFunction function = Request::kFunction) {
  return {function, &Decoded<Request, Member>};
}

}  // namespace

DlpResponse FolderHandheld::Dispatch(const DlpRequest& request) {
  using F = DlpFunction;
  using H = FolderHandheld;
  static constexpr Route kRoutes[] = {
      // The handheld's own state, its storage and features, the sync.
      To<palm::ReadUserInfoRequest, &H::ReadUserInfo>(),
      To<palm::WriteUserInfoRequest, &H::WriteUserInfo>(),
      To<palm::GetSysDateTimeRequest, &H::GetSysDateTime>(),
      To<palm::SetSysDateTimeRequest, &H::SetSysDateTime>(),
      To<palm::ReadSysInfoRequest, &H::ReadSysInfo>(),
      To<palm::ReadStorageInfoRequest, &H::ReadStorageInfo>(),
      To<palm::ReadFeatureRequest, &H::ReadFeature>(),
      To<palm::ReadNetSyncInfoRequest, &H::ReadNetSyncInfo>(),
      To<palm::WriteNetSyncInfoRequest, &H::WriteNetSyncInfo>(),
      To<palm::AddSyncLogEntryRequest, &H::AddSyncLogEntry>(),
      To<palm::OpenConduitRequest, &H::OpenConduit>(),
      To<palm::ResetSystemRequest, &H::ResetSystem>(),
      // The databases.
      To<palm::ReadDbListRequest, &H::ReadDbList>(),
      To<palm::OpenDbRequest, &H::OpenDb>(),
      To<palm::CreateDbRequest, &H::CreateDb>(),
      To<palm::CloseDbRequest, &H::CloseDb>(),
      To<palm::DeleteDbRequest, &H::DeleteDb>(),
      To<palm::ReadOpenDbInfoRequest, &H::ReadOpenDbInfo>(),
      To<palm::FindDbRequest, &H::FindDb>(),
      To<palm::SetDbInfoRequest, &H::SetDbInfo>(),
      To<palm::ReadBlockRequest, &H::ReadBlock>(F::kReadAppBlock),
      To<palm::ReadBlockRequest, &H::ReadBlock>(F::kReadSortBlock),
      To<palm::WriteBlockRequest, &H::WriteBlock>(F::kWriteAppBlock),
      To<palm::WriteBlockRequest, &H::WriteBlock>(F::kWriteSortBlock),
      To<palm::EndOfSyncRequest, &H::EndOfSync>(),
      // The records.
      To<palm::ReadRecordRequest, &H::ReadRecord>(),
      To<palm::ReadNextModifiedRecordRequest, &H::ReadNextModifiedRecord>(),
      To<palm::ReadNextRecordInCategoryRequest, &H::ReadNextRecordInCategory>(),
      To<palm::ReadNextModifiedRecordInCategoryRequest, &H::ReadNextModifiedRecordInCategory>(),
      To<palm::ResetRecordIndexRequest, &H::ResetRecordIndex>(),
      To<palm::ReadRecordIdListRequest, &H::ReadRecordIdList>(),
      To<palm::WriteRecordRequest, &H::WriteRecord>(),
      To<palm::DeleteRecordRequest, &H::DeleteRecord>(),
      To<palm::ResetSyncFlagsRequest, &H::ResetSyncFlags>(),
      To<palm::CleanUpDatabaseRequest, &H::CleanUpDatabase>(),
      To<palm::MoveCategoryRequest, &H::MoveCategory>(),
      // The resources and the applications' preferences.
      To<palm::ReadResourceRequest, &H::ReadResource>(),
      To<palm::WriteResourceRequest, &H::WriteResource>(),
      To<palm::DeleteResourceRequest, &H::DeleteResource>(),
      To<palm::ReadAppPreferenceRequest, &H::ReadAppPreference>(),
      To<palm::WriteAppPreferenceRequest, &H::WriteAppPreference>(),
  };
  const auto function = static_cast<F>(request.function);
  const auto route = std::find_if(std::begin(kRoutes), std::end(kRoutes),
                                  [&](const Route& r) { return r.function == function; });
  // A function of a later DLP version, or of none, is one this handheld
  // does not know: Palm OS says "illegal request", by which a desktop tells
  // an older handheld and falls back to what it has.
  if (!palm::DlpIsFunction(request.function) || !palm::DlpHas(dlpVersion_, function)) {
    return BareResponse(function, palm::kDlpErrIllegalRequest);
  }
  // One of its version without a route is one it knows but cannot carry
  // out (no card slot, no application to start, ...): "not supported".
  if (route == std::end(kRoutes)) return BareResponse(function, palm::kDlpErrNotSupported);
  return route->answer(*this, request);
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
    db->unknown = !file.named;  // kept so that CreateDb does not take its file name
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

uint16_t FolderHandheld::OpenFor(uint8_t handle, Holds holds, Use use, OpenDatabase** open) {
  *open = Opened(handle);
  if (*open == nullptr) return palm::kDlpErrNoneOpen;
  // Records of a resource database, or resources of a record database, are
  // nothing a handheld holds: "not supported", as Palm OS answers what the
  // database's kind does not allow (the function itself it knows).
  if (holds != kEither && (*open)->db->resource != (holds == kResources)) {
    return palm::kDlpErrNotSupported;
  }
  if (use == kChange && !(*open)->writable) return palm::kDlpErrReadOnly;
  return palm::kDlpErrNone;
}

uint16_t FolderHandheld::Unopened(uint8_t card, const std::string& name, Database** db) {
  if (card != 0) return palm::kDlpErrNotFound;
  if (const uint16_t error = IndexFolder()) return error;
  *db = Find(name);
  if (*db == nullptr) return palm::kDlpErrNotFound;
  if (IsOpen(*db)) return palm::kDlpErrAlreadyOpen;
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

// The entry of a listed database as ReadDbList and FindDb give it; index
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

// ---- Pieces of an answer ----

std::vector<uint8_t> Cut(std::span<const uint8_t> data, size_t offset, size_t count) {
  const size_t from = std::min(offset, data.size());
  const auto part = data.subspan(from, std::min(count, data.size() - from));
  return {part.begin(), part.end()};
}

}  // namespace sormel::palm::device
