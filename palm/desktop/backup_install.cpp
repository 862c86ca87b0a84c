#include "palm/desktop/backup_install.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <new>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "palm/desktop/dlp_call.h"
#include "palm/device/folder_store.h"
#include "palm/dlp/dlp_calls.h"
#include "palm/dlp/dlp_dates.h"
#include "palm/pdb/pdb_file.h"
#include "platform/os/os.h"
#include "platform/os/replace_file.h"

namespace sormel::palm::desktop {

namespace {

using Kind = TransferNote::Kind;

constexpr size_t kMaxDlpData = 0xFFFF;
// More entries than any handheld lists: a list that runs on past this is
// not followed further.
constexpr size_t kMaxListedDatabases = 0x10000;

// How a call went: kRefused is a DLP error (why() says which), kBroken a
// failed link or an answer that is no answer (nothing more can be asked).
using Answer = CallOutcome;

// Makes the calls of one backup or install and keeps why the last failed.
class Caller {
 public:
  explicit Caller(HandheldExchange& handheld) : handheld_(handheld) {}

  template <class Request>
  Answer Ask(const Request& request, typename Request::Result* result) {
    const Answer answer =
        CallHandheld([this](const DlpRequest& message, DlpResponse* response,
                            std::string* why) { return handheld_.Call(message, response, why); },
                     request, result, &error_, &why_);
    if (answer == Answer::kBroken) broken_ = true;
    return answer;
  }

  uint16_t error() const { return error_; }
  DlpVersion version() const { return handheld_.dlpVersion(); }
  const std::string& why() const { return why_; }
  bool broken() const { return broken_; }

 private:
  HandheldExchange& handheld_;
  uint16_t error_ = kDlpErrNone;
  std::string why_;
  bool broken_ = false;
};

PalmDatabaseHeader& HeaderOf(PalmDatabase& db) {
  return std::visit([](auto& d) -> PalmDatabaseHeader& { return d; }, db);
}

bool IsResource(const PalmDatabase& db) {
  return std::holds_alternative<PrcDatabase>(db);
}

void Note(const TransferSink& sink, Kind kind, std::string name, std::string path,
          std::string why = {}, std::string to = {}) {
  if (!sink) return;
  TransferNote note;
  note.kind = kind;
  note.name = std::move(name);
  note.path = std::move(path);
  note.why = std::move(why);
  note.to = std::move(to);
  sink(note);
}

bool MakeFolder(const std::string& folder, std::string* why) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    *why = folder + ": " + error.message();
    return false;
  }
  return true;
}

// ---- Backup ----

// The copies in the backup folder, by the database name in their headers.
using Copies = std::map<std::string, std::vector<std::string>>;

// Every database the handheld lists: RAM databases of card 0, a page at a
// time from the last index given + 1, until "not found". False, with *why,
// when the list could not be read to its end.
bool ListDatabases(Caller& caller, std::vector<DbInfo>* databases, std::string* why) {
  uint32_t start = 0;
  for (;;) {
    ReadDbListRequest request;
    // Before DLP 1.2 a handheld lists one database an answer.
    request.flags = DlpHas(caller.version(), DlpFunction::kFindDb)
                        ? uint8_t(kDlpListRam | kDlpListMultiple)
                        : kDlpListRam;
    request.card = 0;
    request.startIndex = static_cast<uint16_t>(start);
    DbList list;
    const Answer answer = caller.Ask(request, &list);
    if (answer == Answer::kRefused && caller.error() == kDlpErrNotFound) return true;
    if (answer != Answer::kOk) {
      *why = caller.why();
      return false;
    }
    if (list.databases.empty()) return true;  // nothing more, said another way
    if (list.lastIndex < start) {
      *why = "ReadDBList: the list from index " + std::to_string(start) + " ends at index " +
             std::to_string(list.lastIndex);
      return false;
    }
    for (DbInfo& info : list.databases) databases->push_back(std::move(info));
    if (databases->size() >= kMaxListedDatabases) {
      *why = "ReadDBList: the handheld lists more than " + std::to_string(kMaxListedDatabases) +
             " databases";
      return false;
    }
    start = uint32_t{list.lastIndex} + 1;
    if (start > 0xFFFF) return true;
  }
}

// Reads an app or sort info block of the open database into *block (left
// empty when the database has none). Answer::kRefused with *why otherwise.
Answer ReadBlock(Caller& caller, uint8_t handle, DlpFunction function, std::vector<uint8_t>* block,
                 std::string* why) {
  ReadBlockRequest request;
  request.function = function;
  request.handle = handle;
  request.offset = 0;
  request.maxBytes = kDlpReadToEnd;
  BlockResult result;
  const Answer answer = caller.Ask(request, &result);
  if (answer == Answer::kRefused && caller.error() == kDlpErrNotFound) return Answer::kOk;
  if (answer != Answer::kOk) {
    *why = caller.why();
    return answer;
  }
  if (result.data.size() != result.size) {
    *why = std::string(DlpFunctionName(static_cast<uint8_t>(function))) + ": the block of " +
           std::to_string(result.size) + " bytes came with " + std::to_string(result.data.size());
    return Answer::kRefused;
  }
  *block = std::move(result.data);
  return Answer::kOk;
}

// Reads the `count` records or resources (`noun`) of the open database, by
// index: `request(index)` is each one's request; an answer that came whole
// goes to `take`, which keeps it or says with *problem what is wrong with
// it.
template <class MakeRequest, class Take>
Answer ReadEachByIndex(Caller& caller, uint16_t count, const char* noun, MakeRequest request,
                       Take take, std::string* why) {
  for (uint32_t index = 0; index < count; ++index) {
    typename std::invoke_result_t<MakeRequest, uint16_t>::Result result;
    const Answer answer = caller.Ask(request(static_cast<uint16_t>(index)), &result);
    const std::string which = noun + (" " + std::to_string(index));
    if (answer != Answer::kOk) {
      *why = which + ": " + caller.why();
      return answer;
    }
    if (result.data.size() != result.size) {
      *why = which + ": " + std::to_string(result.data.size()) + " of its " +
             std::to_string(result.size) + " bytes came";
      return Answer::kRefused;
    }
    std::string problem;
    if (!take(result, &problem)) {
      *why = which + ": " + problem;
      return Answer::kRefused;
    }
  }
  return Answer::kOk;
}

// Reads the records of the open database, by index: ReadOpenDBInfo's count
// takes in every record, deleted ones too, and reading by index needs one
// request a record and keeps the handheld's order, where reading by id would
// first need the id list (ReadRecordIDList, a few hundred ids an answer).
Answer ReadRecords(Caller& caller, uint8_t handle, uint16_t count, PdbDatabase* db,
                   std::string* why) {
  db->records.reserve(count);
  const auto byIndex = [handle](uint16_t index) {
    ReadRecordRequest request;
    request.byIndex = true;
    request.handle = handle;
    request.index = index;
    return request;
  };
  const auto take = [db](RecordResult& result, std::string* problem) {
    if (result.category > kPdbMaxCategory || result.recordId > kPdbMaxUniqueId) {
      *problem = "category " + std::to_string(result.category) + " or id " +
                 std::to_string(result.recordId) + " out of range";
      return false;
    }
    PdbRecord record;
    record.attributes = PdbFlagsOfDlpAttributes(result.attributes);
    record.category = result.category;
    record.uniqueId = result.recordId;
    record.data = std::move(result.data);
    db->records.push_back(std::move(record));
    return true;
  };
  const Answer answer = ReadEachByIndex(caller, count, "record", byIndex, take, why);
  if (answer != Answer::kOk) return answer;
  // No DLP answer gives the database's unique id seed. The one after the
  // highest id in use is safe: a database restored from the copy never gives
  // a new record the id of one it holds (none above 24 bits: 0, which a
  // handheld takes as "choose one").
  uint32_t highest = 0;
  for (const PdbRecord& record : db->records) highest = std::max(highest, record.uniqueId);
  db->uniqueIdSeed = highest < kPdbMaxUniqueId ? highest + 1 : 0;
  return Answer::kOk;
}

// Reads the resources of the open resource database, by index.
Answer ReadResources(Caller& caller, uint8_t handle, uint16_t count, PrcDatabase* db,
                     std::string* why) {
  db->resources.reserve(count);
  const auto byIndex = [handle](uint16_t index) {
    ReadResourceRequest request;
    request.byType = false;
    request.handle = handle;
    request.index = index;
    return request;
  };
  const auto take = [db](ResourceResult& result, std::string*) {
    PrcResource resource;
    resource.type = result.type;
    resource.id = result.id;
    resource.data = std::move(result.data);
    db->resources.push_back(std::move(resource));
    return true;
  };
  return ReadEachByIndex(caller, count, "resource", byIndex, take, why);
}

// The header of a copy from the handheld's list entry. A date the handheld
// gives that is no date (emulators have sent month 173) cannot be held by
// the file: it is kept as 0, and such a copy never counts as unchanged.
void FillHeader(const DbInfo& info, PalmDatabaseHeader* header) {
  header->name = info.name;
  header->attributes = static_cast<uint16_t>(info.attributes & ~kDlpDbOpen);
  header->version = info.version;
  header->type = info.type;
  header->creator = info.creator;
  header->modificationNumber = info.modificationNumber;
  const DlpDateTime* dates[3] = {&info.created, &info.modified, &info.backedUp};
  uint32_t* fields[3] = {&header->creationDate, &header->modificationDate, &header->backupDate};
  for (size_t i = 0; i < 3; ++i) {
    if (!PalmSecondsOfDlpDate(*dates[i], fields[i])) *fields[i] = 0;
  }
}

// Reads the whole open database. Answer::kRefused (or kBroken) with *why
// when it could not be read.
Answer ReadDatabase(Caller& caller, uint8_t handle, const DbInfo& info, PalmDatabase* out,
                    std::string* why) {
  OpenDbInfo openInfo;
  const Answer counted = caller.Ask(ReadOpenDbInfoRequest{handle}, &openInfo);
  if (counted != Answer::kOk) {
    *why = caller.why();
    return counted;
  }
  const bool resource = (info.attributes & kDlpDbResource) != 0;
  if (resource) {
    *out = PrcDatabase{};
  } else {
    *out = PdbDatabase{};
  }
  PalmDatabaseHeader& header = HeaderOf(*out);
  FillHeader(info, &header);
  Answer answer = ReadBlock(caller, handle, DlpFunction::kReadAppBlock, &header.appInfo, why);
  if (answer == Answer::kOk) {
    answer = ReadBlock(caller, handle, DlpFunction::kReadSortBlock, &header.sortInfo, why);
  }
  if (answer != Answer::kOk) return answer;
  if (resource)
    return ReadResources(caller, handle, openInfo.recordCount, &std::get<PrcDatabase>(*out), why);
  return ReadRecords(caller, handle, openInfo.recordCount, &std::get<PdbDatabase>(*out), why);
}

// Whether the copy at path is the handheld's database still: the same kind,
// modification number and modification date.
bool CopyIsCurrent(const std::string& path, const DbInfo& info) {
  PalmDatabase copy;
  std::string ignored;
  if (ReadPalmDatabaseFile(path, &copy, &ignored) != PdbError::kNone) return false;
  uint32_t modified = 0;
  if (!PalmSecondsOfDlpDate(info.modified, &modified)) return false;
  const PalmDatabaseHeader& header = HeaderOf(copy);
  return IsResource(copy) == ((info.attributes & kDlpDbResource) != 0) &&
         header.modificationNumber == info.modificationNumber &&
         header.modificationDate == modified;
}

PdbError WriteCopy(const std::string& path, const PalmDatabase& db, std::string* message) {
  if (const auto* prc = std::get_if<PrcDatabase>(&db)) {
    return WritePrcFileAtomically(path, *prc, message);
  }
  return WritePdbFileAtomically(path, std::get<PdbDatabase>(db), message);
}

// Backs up one database. False when the link broke (the backup stops).
bool BackUpOne(Caller& caller, const DbInfo& info, const Copies& copies, const std::string& folder,
               const TransferSink& sink, TransferSummary* summary) {
  const auto fail = [&](const std::string& path, const std::string& why) {
    ++summary->failed;
    Note(sink, Kind::kFailed, info.name, path, why);
  };
  const bool resource = (info.attributes & kDlpDbResource) != 0;
  // Where the copy goes: the file of the old copy, else a new file.
  std::string path;
  const auto found = copies.find(info.name);
  if (found != copies.end()) {
    if (found->second.size() > 1) {
      fail(found->second[0], "its copy is in two files, " + found->second[0] + " and " +
                                 found->second[1] + ": move one of them out of " + folder);
      return true;
    }
    path = found->second[0];
    if (CopyIsCurrent(path, info)) {
      ++summary->unchanged;
      Note(sink, Kind::kUnchanged, info.name, path);
      return true;
    }
  } else {
    const std::string fileName = device::DatabaseFileNameFor(info.name, resource);
    if (fileName.empty()) {
      fail("", "its name can be no file name");
      return true;
    }
    path = device::PathIn(folder, fileName);
    if (device::PathExists(path)) {
      fail(path, path + " is in the way: it holds no copy of this database");
      return true;
    }
  }

  OpenDbRequest open;
  open.card = 0;
  open.mode = kDlpOpenRead;
  open.name = info.name;
  DbHandleResult handle;
  const Answer opened = caller.Ask(open, &handle);
  if (opened != Answer::kOk) {
    fail(path, caller.why());
    return !caller.broken();
  }
  PalmDatabase db;
  std::string why;
  const Answer read = ReadDatabase(caller, handle.handle, info, &db, &why);
  if (read == Answer::kBroken) {
    fail(path, why);
    return false;
  }
  CloseDbRequest close;
  close.handle = handle.handle;
  NoResult none;
  const Answer closed = caller.Ask(close, &none);
  if (read != Answer::kOk) {
    fail(path, why);
    return closed != Answer::kBroken;
  }
  if (closed != Answer::kOk) {
    fail(path, caller.why());
    return closed != Answer::kBroken;
  }
  std::string message;
  if (WriteCopy(path, db, &message) != PdbError::kNone) {
    fail(path, message);
    return true;
  }
  ++summary->done;
  Note(sink, Kind::kBackedUp, info.name, path);
  return true;
}

// ---- Install ----

// The bytes of the file at path, at most kMaxInstallFileBytes. False, with
// *why, when it cannot be read or is larger.
bool ReadFileBytes(const std::string& path, std::vector<uint8_t>* bytes, std::string* why) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *why = "cannot be opened";
    return false;
  }
  uint64_t size = 0;
  bool ok = os::OpenFileSize(file, &size) && os::SeekFile(file, 0);
  if (ok && size > kMaxInstallFileBytes) {
    std::fclose(file);
    *why = "larger than " + std::to_string(kMaxInstallFileBytes) +
           " bytes, more than a handheld holds";
    return false;
  }
  if (ok) {
    bytes->resize(static_cast<size_t>(size));
    ok = std::fread(bytes->data(), 1, bytes->size(), file) == bytes->size();
  }
  std::fclose(file);
  if (!ok) *why = "cannot be read";
  return ok;
}

// Why a parsed database cannot be sent as it is to a handheld of `version`,
// or empty. Records and resources over 65535 bytes came with DLP 1.4.
std::string Unsendable(const PalmDatabase& db, DlpVersion version) {
  const PalmDatabaseHeader& header =
      std::visit([](const auto& d) -> const PalmDatabaseHeader& { return d; }, db);
  if (header.name.empty() || header.name.size() > kDlpMaxDbName) {
    return "its database name is empty or longer than " + std::to_string(kDlpMaxDbName) + " bytes";
  }
  if (header.appInfo.size() > kMaxDlpData || header.sortInfo.size() > kMaxDlpData) {
    return "an info block is larger than a handheld takes (65535 bytes)";
  }
  if (version >= kDlp14) return {};
  const std::string limit = " is larger than a handheld of DLP " + DlpVersionText(version) +
                            " takes (65535 bytes; DLP 1.4 and later take more)";
  if (const auto* pdb = std::get_if<PdbDatabase>(&db)) {
    for (size_t i = 0; i < pdb->records.size(); ++i) {
      if (pdb->records[i].data.size() > kMaxDlpData) return "record " + std::to_string(i) + limit;
    }
  } else {
    const auto& prc = std::get<PrcDatabase>(db);
    for (size_t i = 0; i < prc.resources.size(); ++i) {
      if (prc.resources[i].data.size() > kMaxDlpData) {
        return "resource " + std::to_string(i) + limit;
      }
    }
  }
  return {};
}

// Fills the created database: blocks, records or resources, dates. *remark
// says what of the file the handheld did not take, if anything.
Answer FillDatabase(Caller& caller, uint8_t handle, const PalmDatabase& db, std::string* remark) {
  const PalmDatabaseHeader& header =
      std::visit([](const auto& d) -> const PalmDatabaseHeader& { return d; }, db);
  NoResult none;
  const std::pair<DlpFunction, const std::vector<uint8_t>*> blocks[] = {
      {DlpFunction::kWriteAppBlock, &header.appInfo},
      {DlpFunction::kWriteSortBlock, &header.sortInfo}};
  for (const auto& [function, data] : blocks) {
    if (data->empty()) continue;
    WriteBlockRequest request;
    request.function = function;
    request.handle = handle;
    request.data = *data;
    if (const Answer a = caller.Ask(request, &none); a != Answer::kOk) return a;
  }
  if (const auto* pdb = std::get_if<PdbDatabase>(&db)) {
    for (const PdbRecord& record : pdb->records) {
      WriteRecordRequest request;
      request.handle = handle;
      request.flags = kDlpWriteRecordData;
      request.recordId = record.uniqueId;  // 0: the handheld gives it one
      request.attributes = DlpAttributesOfRecord(record);
      request.category = record.category;
      request.data = record.data;
      WriteRecordResult written;
      if (const Answer a = caller.Ask(request, &written); a != Answer::kOk) return a;
    }
  } else {
    for (const PrcResource& resource : std::get<PrcDatabase>(db).resources) {
      WriteResourceRequest request;
      request.handle = handle;
      request.type = resource.type;
      request.id = resource.id;
      request.data = resource.data;
      if (const Answer a = caller.Ask(request, &none); a != Answer::kOk) return a;
    }
  }
  // The dates the file holds; CreateDB gave the database the handheld's
  // time of day, which a 0 (never) leaves. Type, creator and version came
  // with CreateDB; the modification number is the handheld's own count.
  // A handheld marks a database made over the link for backup: a file
  // without the flag has it taken off again.
  const uint16_t clear = (header.attributes & kDlpDbBackup) != 0 ? 0 : kDlpDbBackup;
  if (clear == 0 && header.creationDate == 0 && header.modificationDate == 0 &&
      header.backupDate == 0) {
    return Answer::kOk;
  }
  // SetDBInfo came with DLP 1.2: an older handheld keeps the dates it gave
  // the database, and so does one that answers that it does not take it.
  const std::string kept = "its dates are the handheld's: ";
  if (!DlpHas(caller.version(), DlpFunction::kSetDbInfo)) {
    *remark =
        kept + "a handheld of DLP " + DlpVersionText(caller.version()) + " does not take SetDBInfo";
    return Answer::kOk;
  }
  SetDbInfoRequest dates;
  dates.handle = handle;
  dates.clearAttributes = clear;
  dates.version = kDlpKeepVersion;
  dates.created = DlpDateOfPalmSeconds(header.creationDate);
  dates.modified = DlpDateOfPalmSeconds(header.modificationDate);
  dates.backedUp = DlpDateOfPalmSeconds(header.backupDate);
  const Answer set = caller.Ask(dates, &none);
  if (set == Answer::kRefused && caller.error() == kDlpErrNotSupported) {
    *remark = kept + caller.why();
    return Answer::kOk;
  }
  return set;
}

// Installs one parsed database. False when the link broke; otherwise *why
// is empty when it was installed (*remark then says what of it the
// handheld did not take, if anything).
bool InstallOne(Caller& caller, const PalmDatabase& db, std::string* why, std::string* remark) {
  const PalmDatabaseHeader& header =
      std::visit([](const auto& d) -> const PalmDatabaseHeader& { return d; }, db);
  NoResult none;
  DeleteDbRequest remove;
  remove.card = 0;
  remove.name = header.name;
  // The old database goes first: a handheld creates no second database of
  // a name. Should the create then fail, the handheld has neither; the file
  // stays in the folder for the next HotSync, as a desktop keeps it.
  const Answer removed = caller.Ask(remove, &none);
  if (removed != Answer::kOk &&
      !(removed == Answer::kRefused && caller.error() == kDlpErrNotFound)) {
    *why = caller.why();
    return !caller.broken();
  }
  CreateDbRequest create;
  create.creator = header.creator;
  create.type = header.type;
  create.card = 0;
  create.attributes = static_cast<uint16_t>(header.attributes & ~kDlpDbOpen);
  if (IsResource(db)) create.attributes |= kDlpDbResource;
  create.version = header.version;
  create.name = header.name;
  DbHandleResult handle;
  if (caller.Ask(create, &handle) != Answer::kOk) {
    *why = caller.why();
    return !caller.broken();
  }
  const Answer filled = FillDatabase(caller, handle.handle, db, remark);
  if (filled == Answer::kBroken) {
    *why = caller.why();
    return false;
  }
  CloseDbRequest close;
  close.handle = handle.handle;
  const Answer closed = caller.Ask(close, &none);
  if (filled == Answer::kOk && closed == Answer::kOk) return true;
  *why = caller.why();
  if (closed == Answer::kBroken) return false;
  // A database half written is no database of the file's: it goes (the one
  // of that name it replaced is gone already; the file stays in the folder
  // for the next HotSync). After a refused CloseDB every write went through:
  // the database is whole, and the handheld, which still has it open,
  // refuses to delete it; it stays as it is.
  if (caller.Ask(remove, &none) == Answer::kBroken) return false;
  return true;
}

}  // namespace

std::string InstalledFolderOf(const std::string& folder) {
  return device::PathIn(folder, "installed");
}

TransferSummary BackUpHandheld(HandheldExchange& handheld, const std::string& folder,
                               const TransferSink& sink) {
  TransferSummary summary;
  try {
    std::string why;
    if (!MakeFolder(folder, &why)) {
      summary.stopped = "the backup folder cannot be made: " + why;
      return summary;
    }
    std::vector<std::string> paths;
    if (!ListPalmDatabaseFiles(folder, &paths, &why)) {
      summary.stopped = why;
      return summary;
    }
    Copies copies;
    for (const std::string& path : paths) {
      std::string name;
      if (ReadPdbName(path, &name)) copies[name].push_back(path);
    }
    Caller caller(handheld);
    std::vector<DbInfo> databases;
    if (!ListDatabases(caller, &databases, &why)) {
      summary.stopped = why;
      return summary;
    }
    for (const DbInfo& info : databases) {
      if (!BackUpOne(caller, info, copies, folder, sink, &summary)) {
        summary.stopped = caller.why();
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    summary.stopped = "memory ran out";
  }
  return summary;
}

TransferSummary InstallFolder(HandheldExchange& handheld, const std::string& folder,
                              const TransferSink& sink, std::vector<std::string>* installed) {
  TransferSummary summary;
  try {
    std::vector<std::string> paths;
    std::string why;
    if (!ListPalmDatabaseFiles(folder, &paths, &why)) {
      summary.stopped = why;
      return summary;
    }
    Caller caller(handheld);
    for (const std::string& path : paths) {
      if (!summary.stopped.empty()) {
        // The link is gone: the rest stay for the next HotSync.
        ++summary.failed;
        Note(sink, Kind::kFailed, "", path, "not sent: " + summary.stopped);
        continue;
      }
      std::vector<uint8_t> bytes;
      PalmDatabase db;
      why.clear();
      if (!ReadFileBytes(path, &bytes, &why)) {
        ++summary.failed;
        Note(sink, Kind::kFailed, "", path, why);
        continue;
      }
      if (ParsePalmDatabase(bytes, &db, &why) != PdbError::kNone) {
        ++summary.failed;
        Note(sink, Kind::kFailed, "", path, "no database file: " + why);
        continue;
      }
      const PalmDatabaseHeader& header = HeaderOf(db);
      const std::string& name = header.name;
      std::string remark;
      why = Unsendable(db, caller.version());
      if (why.empty() && !InstallOne(caller, db, &why, &remark)) summary.stopped = why;
      if (!why.empty()) {
        ++summary.failed;
        Note(sink, Kind::kFailed, name, path, why);
        continue;
      }
      ++summary.done;
      installed->push_back(path);
      if ((header.attributes & kDlpDbResetAfterInstall) != 0 || header.creator == kPatchCreator)
        summary.resetAfter.push_back(name);
      Note(sink, Kind::kInstalled, name, path, remark);
    }
  } catch (const std::bad_alloc&) {
    summary.stopped = "memory ran out";
  }
  return summary;
}

namespace {

bool EmitBytes(FileWriter& writer, void* context) {
  const auto* bytes = static_cast<const std::vector<uint8_t>*>(context);
  return writer.Write(bytes->data(), bytes->size());
}

}  // namespace

TransferSummary MoveInstalledFiles(const std::string& folder, const std::vector<std::string>& paths,
                                   const TransferSink& sink) {
  TransferSummary summary;
  if (paths.empty()) return summary;
  const std::string target = InstalledFolderOf(folder);
  std::string why;
  if (!MakeFolder(target, &why)) {
    summary.failed = paths.size();
    for (const std::string& path : paths) Note(sink, Kind::kFailed, "", path, "not moved: " + why);
    return summary;
  }
  for (const std::string& path : paths) {
    // A copy put in place atomically, then the file removed: a failure
    // between the two leaves the file in both folders, never in none.
    const std::string to = device::PathIn(target, device::FileNameOf(path));
    std::vector<uint8_t> bytes;
    FileFailure failure;
    if (!ReadFileBytes(path, &bytes, &why)) {
      why = "not moved: it " + why;
    } else if (!ReplaceFileAtomically(to, EmitBytes, &bytes, &failure)) {
      why = "not moved: " + failure.path + ": " + failure.text;
    } else if (!device::RemoveFile(path, &why)) {
      why = "copied to " + to + " but not removed: " + why;
    } else {
      ++summary.done;
      Note(sink, Kind::kMoved, "", path, "", to);
      continue;
    }
    ++summary.failed;
    Note(sink, Kind::kFailed, "", path, why);
  }
  return summary;
}

}  // namespace sormel::palm::desktop
