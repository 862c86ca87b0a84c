// The handheld side of a Network HotSync, without the link: a folder of .pdb
// and .prc files (record and resource databases) that answers Desktop Link
// Protocol requests as a Palm OS 4.1 handheld would. The NetSync link hands
// each request it reads to Answer and sends back what Answer gives.
//
// The databases are those of the folder's .pdb and .prc files (any case),
// each known by the name
// in its file's header (whatever the file is called), as the Sync Manager
// stand-in finds them (folder_store.h): a folder where two files hold one
// database is refused as the Sync Manager refuses it, every request that
// needs the folder failing with lastProblem() naming the database and both
// files. Everything a sync changes stays in memory until
// EndOfSync, which writes each changed database back to the file it came
// from (a created one to NAME.pdb or NAME.prc, its name made safe:
// DatabaseFileNameFor) and removes the files of deleted ones. A
// sync that never reaches EndOfSync (the link broke, the object went away)
// leaves the folder as it was: the handheld keeps its old state. Closing a
// database writes nothing; its changes wait for EndOfSync with the rest.
// But as on a handheld, the close of an open during which a database
// changed grows its modification number by one and makes the time of the
// close its modification date, at once, so that the list a desktop reads
// later in the sync (a backup's) shows them; a database still open at
// EndOfSync, or changed outside any open (a preference), counts its changes
// there, once. (The Sync Manager's folder handheld, which writes a changed
// database at each close, counts them the same way.)
//
// What each request does, and where a real device's answer was a choice, is
// said above the member that answers it: in folder_handheld_system.cpp the
// user, the clock, the system, storage, features, network sync settings and
// the sync's log; in folder_handheld_databases.cpp the list, opening,
// creating, closing, deleting and finding databases, their headers and
// blocks, and the end of the sync; in folder_handheld_records.cpp the
// records; in folder_handheld_resources.cpp the resources and the
// applications' preferences.
// Every change to a database needs an open with the write bit
// (kDlpErrReadOnly otherwise). A handle that is not open is
// kDlpErrNoneOpen. A write that needs more room (a record, resource, block,
// preference or database, new or grown) when the databases would then take
// more than the RAM size (ReadStorageInfo's count) is kDlpErrNotEnoughSpace
// and changes nothing; one that needs no more room always goes. Record
// requests on a resource database, and resource requests on a record
// database, are kDlpErrNotSupported ("not supported": Palm OS's answer to
// what the kind of database does not allow). Any other function of the
// DLP version spoken is kDlpErrNotSupported too, as a handheld answers one
// it knows but lacks the means for: expansion cards and their file systems
// (it has no slot), starting an application (a folder runs none), remote
// procedure calls, the loop-back test, the record and resource streams.
// A function no DLP version has is kDlpErrIllegalRequest ("illegal
// request"), Palm OS's answer to a function it does not know.
// An older handheld: SetDlpVersion makes the folder speak DLP 1.1, 1.2, 1.3
// or 1.4 in place of the default 1.2 of a Palm OS 4.1 ROM. Every request
// whose function came with a later version (DlpVersionOf) is then
// kDlpErrIllegalRequest and does nothing, as such a handheld answers a
// function it does not know: a DLP 1.1 handheld (Palm OS 2) has no FindDb
// or SetDbInfo, a 1.2 one no loop-back test. Desktops tell an older
// handheld by that answer. Such a request still counts (requestCount) and
// an error injected for it still comes first.
// A request that
// its function cannot read (missing or short arguments, ...) is
// kDlpErrParam. Memory running out is kDlpErrMemory; the request then
// changed nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "palm/device/folder_store.h"
#include "palm/device/handheld_state.h"
#include "palm/dlp/dlp.h"
#include "palm/dlp/dlp_calls.h"
#include "palm/pdb/pdb_file.h"

namespace sormel::palm::device {

// ReadUserInfo: a handheld that has synced before, with this desktop.
inline constexpr uint32_t kUserId = 0x00003039;
inline constexpr uint32_t kViewerId = 0;
inline constexpr uint32_t kLastSyncPc = 0x2A5E10C3;
// Both the last sync and the last good one: 12 June 2003, 10:15:00.
inline constexpr palm::DlpDateTime kLastSyncDate{2003, 6, 12, 10, 15, 0, 0};

// ReadSysInfo: Palm OS 4.1.0 release (0xMMmmfsbb), the US English locale,
// the 4-byte product id a Palm OS 4.1 handheld gives, DLP 1.2 and the
// compatible version 3.0 recorded devices report, and records of up to
// 0xFFFF bytes (what WriteRecord takes).
inline constexpr uint32_t kRomVersion = 0x04103000;
inline constexpr uint32_t kLocale = 0x00010000;
inline constexpr uint8_t kProductId[4] = {0x00, 0x02, 0x00, 0x00};
inline constexpr uint16_t kDlpMajor = 1;
inline constexpr uint16_t kDlpMinor = 2;
inline constexpr uint16_t kDlpCompatibleMajor = 3;
inline constexpr uint16_t kDlpCompatibleMinor = 0;
inline constexpr uint32_t kMaxRecordSize = 0xFFFF;
// The ROM versions of handhelds set to other DLP versions: Palm OS 2.0,
// which brought DLP 1.1, and 5.2, which brought 1.4 (0xMMmmfsbb as above).
inline constexpr uint32_t kRomVersionPalmOs20 = 0x02003000;
inline constexpr uint32_t kRomVersionPalmOs52 = 0x05203000;
// The ROM version a handheld that speaks `version` reports, kept simple:
// Palm OS 2.0 below DLP 1.2, kRomVersion (4.1) for 1.2 and 1.3 (1.2 given
// explicitly answers exactly as the default; a real DLP 1.2 handheld runs
// Palm OS 3, but the default's answers are those of recorded devices and
// stay), Palm OS 5.2 from 1.4 on.
uint32_t RomVersionFor(palm::DlpVersion version);

// ReadStorageInfo: the one card of a Palm OS 4 handheld.
inline constexpr char kCardName[] = "PalmCard";
inline constexpr char kCardManufacturer[] = "Palm Computing";
inline constexpr uint16_t kCardVersion = 1;
inline constexpr palm::DlpDateTime kCardCreated{2002, 1, 1, 0, 0, 0, 0};
inline constexpr uint32_t kRomSize = 4u * 1024 * 1024;
inline constexpr uint32_t kDefaultRamSize = 16u * 1024 * 1024;
// ReadFeature: the system's ROM version feature.
inline constexpr FourCc kSystemFeatureCreator{'p', 's', 'y', 's'};
inline constexpr uint16_t kRomVersionFeature = 1;

inline constexpr size_t kMaxOpenDatabases = 8;
inline constexpr size_t kDbListBatch = 20;
inline constexpr size_t kMaxSyncLogBytes = 0x10000;

class FolderHandheld {
 public:
  // The folder of .pdb files plays the handheld; userName, when not empty,
  // is the user name ReadUserInfo gives for this sync, over the state
  // file's (empty: the file's). The folder and the state file are read at
  // the first request that needs them.
  FolderHandheld(std::string folder, std::string userName);
  ~FolderHandheld();
  FolderHandheld(const FolderHandheld&) = delete;
  FolderHandheld& operator=(const FolderHandheld&) = delete;

  // Answers one request as a Palm handheld would. Never throws.
  palm::DlpResponse Answer(const palm::DlpRequest& request);

  // EndOfSync was answered (after the write-back).
  bool ended() const { return ended_; }
  // Why the write-back at EndOfSync failed, if it did (empty otherwise):
  // one line per database not written or file not removed.
  const std::string& writeBackError() const { return writeBackError_; }
  // Why the last answer was kDlpErrSystem or kDlpErrCantOpen, for the log;
  // empty after any other answer and after kDlpErrMemory.
  const std::string& lastProblem() const { return lastProblem_; }
  // The texts of AddSyncLogEntry, in order.
  const std::vector<std::string>& syncLog() const { return syncLog_; }

  // The nth request of `function` (counted from construction, 1 = the
  // first, whatever it holds) is answered with dlpError and does nothing
  // else. Several may be set.
  void InjectError(palm::DlpFunction function, uint32_t nth, uint16_t dlpError);

  // The RAM size ReadStorageInfo gives and writes are held to
  // (kDefaultRamSize unless set).
  void SetRamSize(uint32_t bytes) { ramSize_ = bytes; }

  // The DLP version the handheld speaks (DLP 1.2 unless set): ReadSysInfo
  // names it, and the functions of later versions are not supported.
  void SetDlpVersion(palm::DlpVersion version) { dlpVersion_ = version; }
  palm::DlpVersion dlpVersion() const { return dlpVersion_; }

  // How many requests of `function` came, counted from construction,
  // however they were answered (an injected error, "not supported", after
  // the end of the sync).
  uint32_t requestCount(palm::DlpFunction function) const;

 private:
  struct Database;
  struct OpenDatabase;
  struct Injection {
    uint8_t function;
    uint32_t nth;
    uint16_t error;
  };

  // Answers a request through the table of routes: the function's member,
  // given the request read as its type; kDlpErrIllegalRequest for a
  // function unknown to the DLP version spoken (of a later one, or of none),
  // kDlpErrNotSupported for one of that version without a route.
  palm::DlpResponse Dispatch(const palm::DlpRequest& request);
  // Counts the changes of a database's open that is closing.
  void Closing(OpenDatabase& open);
  uint16_t IndexFolder();
  Database* Find(const std::string& name);
  OpenDatabase* Opened(uint8_t handle);
  bool IsOpen(const Database* db) const;
  uint8_t NextHandle();
  PdbError ReadHeader(Database& db);
  uint16_t Load(Database& db);
  uint16_t Listed(std::vector<Database*>* listed);
  palm::DbInfo InfoOf(const Database& db, size_t index) const;
  // What a request on an open database needs: its records (a record
  // database), its resources (a resource database) or either; and whether
  // it changes the database (an open with the write bit).
  enum Holds { kEither, kRecords, kResources };
  enum Use { kRead, kChange };
  // The open database under `handle` for a request that needs `holds` and
  // `use`: kDlpErrNoneOpen for a handle not open, else kDlpErrNotSupported
  // for records of a resource database or resources of a record database,
  // else kDlpErrReadOnly for a change on an open without the write bit.
  uint16_t OpenFor(uint8_t handle, Holds holds, Use use, OpenDatabase** open);
  // The database of card `card` named `name`, not open, for OpenDb and
  // DeleteDb: kDlpErrNotFound for another card than 0 or no such database,
  // kDlpErrAlreadyOpen for an open one; the folder's errors.
  uint16_t Unopened(uint8_t card, const std::string& name, Database** db);

  // The members answering the requests, reached through Dispatch's table,
  // each named as the DLP function it answers (ReadBlock and WriteBlock
  // answer the app and the sort block's, as their requests are named).
  // folder_handheld_system.cpp: the handheld's own state and system.
  palm::DlpResponse ReadUserInfo(palm::ReadUserInfoRequest& in);
  palm::DlpResponse WriteUserInfo(palm::WriteUserInfoRequest& in);
  palm::DlpResponse GetSysDateTime(palm::GetSysDateTimeRequest& in);
  palm::DlpResponse SetSysDateTime(palm::SetSysDateTimeRequest& in);
  palm::DlpResponse ReadSysInfo(palm::ReadSysInfoRequest& in);
  palm::DlpResponse ReadStorageInfo(palm::ReadStorageInfoRequest& in);
  palm::DlpResponse ReadFeature(palm::ReadFeatureRequest& in);
  palm::DlpResponse ReadNetSyncInfo(palm::ReadNetSyncInfoRequest& in);
  palm::DlpResponse WriteNetSyncInfo(palm::WriteNetSyncInfoRequest& in);
  palm::DlpResponse AddSyncLogEntry(palm::AddSyncLogEntryRequest& in);
  palm::DlpResponse OpenConduit(palm::OpenConduitRequest& in);
  palm::DlpResponse ResetSystem(palm::ResetSystemRequest& in);
  // folder_handheld_databases.cpp: the databases.
  palm::DlpResponse ReadDbList(palm::ReadDbListRequest& in);
  palm::DlpResponse OpenDb(palm::OpenDbRequest& in);
  palm::DlpResponse CreateDb(palm::CreateDbRequest& in);
  palm::DlpResponse CloseDb(palm::CloseDbRequest& in);
  palm::DlpResponse DeleteDb(palm::DeleteDbRequest& in);
  palm::DlpResponse ReadOpenDbInfo(palm::ReadOpenDbInfoRequest& in);
  palm::DlpResponse ReadBlock(palm::ReadBlockRequest& in);
  palm::DlpResponse WriteBlock(palm::WriteBlockRequest& in);
  palm::DlpResponse FindDb(palm::FindDbRequest& in);
  palm::DlpResponse SetDbInfo(palm::SetDbInfoRequest& in);
  palm::DlpResponse EndOfSync(palm::EndOfSyncRequest& in);
  // folder_handheld_records.cpp: the records.
  palm::DlpResponse ReadRecord(palm::ReadRecordRequest& in);
  palm::DlpResponse ReadNextModifiedRecord(palm::ReadNextModifiedRecordRequest& in);
  palm::DlpResponse ReadNextRecordInCategory(palm::ReadNextRecordInCategoryRequest& in);
  palm::DlpResponse ReadNextModifiedRecordInCategory(
      palm::ReadNextModifiedRecordInCategoryRequest& in);
  palm::DlpResponse ResetRecordIndex(palm::ResetRecordIndexRequest& in);
  palm::DlpResponse ReadRecordIdList(palm::ReadRecordIdListRequest& in);
  palm::DlpResponse WriteRecord(palm::WriteRecordRequest& in);
  palm::DlpResponse DeleteRecord(palm::DeleteRecordRequest& in);
  palm::DlpResponse ResetSyncFlags(palm::ResetSyncFlagsRequest& in);
  palm::DlpResponse CleanUpDatabase(palm::CleanUpDatabaseRequest& in);
  palm::DlpResponse MoveCategory(palm::MoveCategoryRequest& in);
  // folder_handheld_resources.cpp: the resources and preferences.
  palm::DlpResponse ReadResource(palm::ReadResourceRequest& in);
  palm::DlpResponse WriteResource(palm::WriteResourceRequest& in);
  palm::DlpResponse DeleteResource(palm::DeleteResourceRequest& in);
  palm::DlpResponse ReadAppPreference(palm::ReadAppPreferenceRequest& in);
  palm::DlpResponse WriteAppPreference(palm::WriteAppPreferenceRequest& in);

  // FindDb's steps: the database found (and by handle the open named), the
  // place of the next of a type and creator from `from` on, the sizes.
  uint16_t FoundBy(const palm::FindDbRequest& in, const std::vector<Database*>& listed,
                   Database** found, OpenDatabase** open);
  static size_t OfTypeAndCreator(const palm::FindDbRequest& in,
                                 const std::vector<Database*>& listed, size_t from);
  static void SizesOf(const Database& found, const palm::FindDbRequest& in,
                      palm::FindDbResult* out);
  // The answer of the walk of a record request through the open's records
  // to the next one `wanted` takes.
  template <class Request, class Wanted>
  palm::DlpResponse NextRecord(const Request& in, Wanted wanted);
  // Makes the preferences' database of the flags with its first resource.
  uint16_t MakePreferences(uint8_t flags, PrcResource first);
  // Writes a resource of a resource database (replacing the one of that
  // type and id): kDlpErrNotEnoughSpace, with nothing changed, past the RAM
  // size or the most resources a database holds.
  uint16_t PutResource(Database& db, const FourCc& type, uint16_t id, std::vector<uint8_t>* data);
  // RAM: what a database takes, what all take, and whether `growth` more
  // bytes fit in the RAM size.
  uint64_t BytesOf(Database& db);
  uint64_t UsedBytes();
  bool Fits(uint64_t growth);
  // The state, read from the folder at the first call.
  HandheldState& State();

  std::string folder_;
  std::string userName_;
  bool indexed_ = false;
  std::vector<std::unique_ptr<Database>> databases_;  // files by path, then created ones
  std::vector<std::unique_ptr<OpenDatabase>> open_;
  uint8_t lastHandle_ = 0;
  // Where FindDb by type and creator goes on without the "new search" flag:
  // the place in the database list after the last one it found.
  size_t nextFound_ = 0;
  std::unordered_map<uint8_t, uint32_t> requestCounts_;
  std::vector<Injection> injections_;
  std::vector<std::string> syncLog_;
  size_t syncLogBytes_ = 0;
  bool ended_ = false;
  std::string writeBackError_;
  std::string lastProblem_;
  bool stateRead_ = false;
  bool stateChanged_ = false;  // to be written at EndOfSync
  // The constructor's user name is what ReadUserInfo gives, over the file's.
  bool nameOverridden_ = false;
  HandheldState state_;
  uint32_t ramSize_ = kDefaultRamSize;
  palm::DlpVersion dlpVersion_{kDlpMajor, kDlpMinor};
};

}  // namespace sormel::palm::device
