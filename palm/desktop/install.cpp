#include "palm/desktop/backup_install.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "palm/desktop/backup_install_internal.h"
#include "palm/device/folder_store.h"
#include "palm/dlp/dlp_calls.h"
#include "palm/dlp/dlp_dates.h"
#include "palm/pdb/pdb_file.h"
#include "platform/os/os.h"
#include "platform/os/replace_file.h"

namespace sormel::palm::desktop {

namespace {

using namespace backup_install_internal;

constexpr size_t kMaxDlpData = 0xFFFF;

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
  const PalmDatabaseHeader& header = HeaderOf(db);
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
  const PalmDatabaseHeader& header = HeaderOf(db);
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
    caller.Block(data->size());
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
      caller.Step(record.data.size());
    }
  } else {
    for (const PrcResource& resource : std::get<PrcDatabase>(db).resources) {
      WriteResourceRequest request;
      request.handle = handle;
      request.type = resource.type;
      request.id = resource.id;
      request.data = resource.data;
      if (const Answer a = caller.Ask(request, &none); a != Answer::kOk) return a;
      caller.Step(resource.data.size());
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
  // the database, and so does one that answers that it does not know the
  // function or does not take it (a handheld that calls itself newer than
  // it is, or one that lacks it).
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
  if (set == Answer::kRefused && DlpErrorIsLacking(caller.error())) {
    *remark = kept + caller.why();
    return Answer::kOk;
  }
  return set;
}

// Installs one parsed database. False when the link broke; otherwise *why
// is empty when it was installed (*remark then says what of it the
// handheld did not take, if anything).
bool InstallOne(Caller& caller, const PalmDatabase& db, std::string* why, std::string* remark) {
  const PalmDatabaseHeader& header = HeaderOf(db);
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

TransferSummary InstallFolder(HandheldExchange& handheld, const std::string& folder,
                              const TransferSink& sink, std::vector<std::string>* installed,
                              TransferObserver* observer) {
  TransferSummary summary;
  try {
    std::vector<std::string> paths;
    std::string why;
    if (!ListPalmDatabaseFiles(folder, &paths, &why)) {
      summary.stopped = why;
      return summary;
    }
    Caller caller(handheld, observer);
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string& path = paths[i];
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
      caller.Begin(name, i, paths.size());
      if (const auto* pdb = std::get_if<PdbDatabase>(&db)) {
        caller.Total(static_cast<uint32_t>(pdb->records.size()), false);
      } else {
        caller.Total(static_cast<uint32_t>(std::get<PrcDatabase>(db).resources.size()), true);
      }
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
