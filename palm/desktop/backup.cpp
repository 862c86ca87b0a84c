#include "palm/desktop/backup_install.h"

#include <algorithm>
#include <map>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "palm/desktop/backup_install_internal.h"
#include "palm/device/folder_store.h"
#include "palm/dlp/dlp_calls.h"
#include "palm/dlp/dlp_dates.h"
#include "palm/pdb/pdb_file.h"

namespace sormel::palm::desktop {

namespace {

using namespace backup_install_internal;

// More entries than any handheld lists: a list that runs on past this is
// not followed further.
constexpr size_t kMaxListedDatabases = 0x10000;

// The copies in the backup folder, by the database name in their headers.
using Copies = std::map<std::string, std::vector<std::string>>;

// Every database the handheld lists: RAM databases of card 0, a page at a
// time from the last index given + 1, until "not found". False, with *why,
// when the list could not be read to its end.
bool ListDatabases(Caller& caller, std::vector<DbInfo>* databases, std::string* why) {
  uint32_t start = 0;
  // Before DLP 1.2 a handheld lists one database an answer.
  bool several = DlpHas(caller.version(), DlpFunction::kFindDb);
  for (;;) {
    ReadDbListRequest request;
    request.flags = several ? uint8_t(kDlpListRam | kDlpListMultiple) : kDlpListRam;
    request.card = 0;
    request.startIndex = static_cast<uint16_t>(start);
    DbList list;
    const Answer answer = caller.Ask(request, &list);
    if (answer == Answer::kRefused && caller.error() == kDlpErrNotFound) return true;
    // One that does not take a list of several (it calls itself newer than
    // it is) is asked again for one at a time.
    if (several && answer == Answer::kRefused && DlpErrorIsLacking(caller.error())) {
      several = false;
      continue;
    }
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
  caller.Block(result.data.size());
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
    const size_t bytes = result.data.size();
    std::string problem;
    if (!take(result, &problem)) {
      *why = which + ": " + problem;
      return Answer::kRefused;
    }
    caller.Step(bytes);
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
  caller.Total(openInfo.recordCount, resource);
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

}  // namespace

TransferSummary BackUpHandheld(HandheldExchange& handheld, const std::string& folder,
                               const TransferSink& sink, TransferObserver* observer) {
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
    Caller caller(handheld, observer);
    std::vector<DbInfo> databases;
    if (!ListDatabases(caller, &databases, &why)) {
      summary.stopped = why;
      return summary;
    }
    for (size_t i = 0; i < databases.size(); ++i) {
      const DbInfo& info = databases[i];
      caller.Begin(info.name, i, databases.size());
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

}  // namespace sormel::palm::desktop
