// The handheld side of a Network HotSync, without the link: a folder of .pdb
// and .prc files (record and resource databases) that answers Desktop Link
// Protocol requests as a Palm OS 4.1 handheld would. The NetSync link hands each request it reads to Answer
// and sends back what Answer gives.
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
// What each request does, and where a real device's answer was a choice:
//   ReadUserInfo    the handheld's state (handheld_state.h), kept in the
//                   folder's Handheld.txt: without that file the user name
//                   given to the constructor (at most 40 bytes), the values
//                   of kUserId and the others below, no password. A user
//                   name given to the constructor overrides the file's for
//                   the sync (until WriteUserInfo sets one); an empty one
//                   means the file's.
//   WriteUserInfo   the fields its modify flags name (the sync date flag
//                   sets the last sync's date; the last good sync's stays,
//                   as recorded devices keep it); a name of more than 40
//                   bytes, or holding a line break (the state file keeps one
//                   field a line), is kDlpErrParam.
//   GetSysDateTime  the machine's clock (as PalmNow gives it) plus the
//                   state's clock offset.
//   SetSysDateTime  keeps the offset of the date given from the machine's
//                   clock; a date that is none, or outside 1904 to 2040, is
//                   kDlpErrParam.
//   ReadSysInfo     the kRom*/kDlp* values below: a Palm OS 4.1 ROM, DLP 1.2,
//                   and both arguments, as a Palm OS 4.1 handheld answers.
//                   Set to another DLP version (SetDlpVersion), that version
//                   and the ROM of a handheld that speaks it (RomVersionFor).
//   ReadDBList      RAM databases of card 0 only (a ROM-only or other-card
//                   listing is kDlpErrNotFound). A database's index is its
//                   place in the list, which is the folder's files sorted by
//                   path, then the databases created this sync; a file
//                   that holds no database is left out, and one that
//                   cannot be read fails the list (kDlpErrSystem). A
//                   database file long enough for a header whose name cannot be read,
//                   or two files holding one database, fail every request
//                   that needs the folder (kDlpErrSystem). With the
//                   "multiple" flag up to kDbListBatch entries an answer, as
//                   recorded devices give, else one (always one below DLP
//                   1.2, which brought the flag); the "more" flag says
//                   whether databases follow. A start past the last is
//                   kDlpErrNotFound.
//   OpenDB          card 0; read without the write mode bit is read-only,
//                   and so is any open of a database with the read-only
//                   attribute. Up to kMaxOpenDatabases at once
//                   (kDlpErrTooManyOpen past that); one open per database
//                   (kDlpErrAlreadyOpen). Handles count up from 1 through
//                   the sync, skipping those in use, as recorded devices
//                   give them. A file that cannot be read is kDlpErrCantOpen.
//   CreateDB        a record database, or with the resource attribute a
//                   resource database, with the attributes given and the
//                   backup flag (recorded devices set it), opened read/write, its file NAME.pdb
//                   or NAME.prc with the bytes no file name may hold escaped
//                   (DatabaseFileNameFor); a name that can be no file of the
//                   folder (a path separator, "..", a drive, a device name,
//                   over 31 bytes) is kDlpErrParam, and nothing is made. A
//                   name in use, or a file of that name holding another
//                   database, is kDlpErrAlreadyExists.
//   CloseDB         one handle, or all; nothing is written.
//   DeleteDB        an open database is kDlpErrAlreadyOpen.
//   ReadOpenDBInfo  the record count, deleted records included (the resource
//                   count of a resource database).
//   ReadRecord      by index or id; kDlpErrNotFound past the last or for an
//                   unknown id. The offset and byte count cut the data; the
//                   size is the whole record's. A record longer than 0xFFFF
//                   bytes (a .pdb can hold one, a handheld cannot) cannot be
//                   described by the answer: kDlpErrLimitExceeded.
//   ReadNextModifiedRec  the next record with the dirty bit, or deleted or
//                   archived (recorded devices give an archived record
//                   written without the dirty bit), from the start of the
//                   database for each open; kDlpErrNotFound at the end.
//   ReadNextRecInCategory, ReadNextModifiedRecInCategory  the next record
//                   of the category (0..15, else kDlpErrParam), and for the
//                   second one modified as ReadNextModifiedRec takes it;
//                   kDlpErrNotFound at the
//                   end. The category walk skips deleted and archived
//                   records, as a handheld's does; the walk of modified ones
//                   gives them, as ReadNextModifiedRec does.
//                   These two and ReadNextModifiedRec share one record index
//                   per open, as they share the open database's one index
//                   on a handheld: each goes on after the record the last
//                   of them gave.
//   ResetRecordIndex sets that record index back to the first record.
//   ReadRecordIDList the ids of the records from the start index on (deleted
//                   ones too), at most the count asked and at most
//                   (0xFFFF - 2) / 4, so that the answer's argument stays
//                   within 0xFFFF bytes; an empty list from the end on. The
//                   "sort first" flag is taken as a no-op: sorting is the
//                   application's, and the folder has none.
//   WriteRecord     id 0: a fresh id (from the database's unique-id seed, at
//                   least kFirstFreshId, 24 bits, not in use); an id in use:
//                   that record is replaced in its place; another id: a new
//                   record with it, appended. The attributes are kept as
//                   given but for the busy bit (a handheld keeps no dirty bit
//                   of its own for a desktop's write: recorded devices read
//                   back what was written); "archived" (0x08) is kept as a
//                   deleted record whose data stays, which is how the file
//                   format (and Palm OS) holds it. Data above 0xFFFF bytes,
//                   a category above 15 or an id above 24 bits is
//                   kDlpErrParam; a 65536th record kDlpErrNotEnoughSpace.
//                   A new record goes before the deleted and archived
//                   records at the end of the database, which a handheld
//                   keeps last (as a recorded device placed one).
//   DeleteRecord    removes the record (by id; or every record; or every
//                   record of the category in the id's low byte).
//   ResetSyncFlags  clears every record's dirty bit and sets the database's
//                   backup date to now (its last sync).
//   CleanUpDatabase removes the records marked deleted (archived ones too).
//   MoveCategory    every record of category `from` gets category `to` (both
//                   0..15, else kDlpErrParam); the database is written back
//                   only when a record moved.
//   FindDB          by name (card 0; another card is kDlpErrNotFound), by
//                   open handle, or by type and creator (zero: any): a new
//                   search starts at the first database of the list, a
//                   search without the flag goes on after the database the
//                   last one found; "only latest" skips a database when
//                   another of the same type and creator has a higher
//                   version (or the same, listed earlier). The attributes
//                   part is the database's ReadDBList entry (its index
//                   0xFFFF, as recorded devices give it), its local id its
//                   place in the list counted from 1 (the folder has no
//                   memory addresses), its open reference the handle it is
//                   open under (else 0). The sizes part: the record (or
//                   resource) count, the data bytes (of the records or
//                   resources alone, as recorded devices count them) and the total bytes as its file
//                   lays them out (a 78-byte header, 8 bytes a record entry
//                   or 10 a resource entry, a 2-byte gap and the data);
//                   found by handle, the block sizes too, and the largest
//                   record's size when kDlpFindGetMaxRecordSize asks for it
//                   (else 0). kDlpErrNotFound when none is found.
//   SetDBInfo       on an open with the write bit: clears then sets the
//                   attributes given (but for "open" and "resource", which
//                   stay), sets the version (unless kDlpKeepVersion), the
//                   dates whose year is not 0 (a date outside 1904 to 2040,
//                   or no real date, is kDlpErrParam), a non-zero type and
//                   creator and, when given, the name (1..31 bytes, else
//                   kDlpErrParam; another database's name is
//                   kDlpErrAlreadyExists). The file keeps its path; a
//                   modification date given stands in place of the time of
//                   the close.
//   Read/WriteAppBlock, Read/WriteSortBlock  the blocks of the file; reading
//                   one the database does not have is kDlpErrNotFound.
//   AddSyncLogEntry the text is kept (syncLog()), up to kMaxSyncLogBytes in
//                   all; later text is dropped.
//   OpenConduit     nothing to do.
//   ResetSystem     nothing to do (a handheld resets once the sync ends; a
//                   folder has nothing to reset).
//   ReadStorageInfo card 0 only, one entry: kCardName by kCardManufacturer,
//                   version 1, created kCardCreated, kRomSize of ROM, the RAM
//                   size set (kDefaultRamSize unless SetRamSize), and as free
//                   RAM that size less what the databases take as a
//                   handheld counts them (FindDB's total bytes; the file's
//                   size for one whose records were not read); the second argument
//                   gives no ROM databases and the RAM databases listed.
//                   Another card, or a start past card 0, is kDlpErrNotFound.
//   ReadFeature     the ROM version feature ('psys' number 1) is the ROM
//                   version ReadSysInfo gives; any other is kDlpErrNotFound.
//   ReadNetSyncInfo, WriteNetSyncInfo  the state's LAN sync flag, host name,
//                   address and subnet mask; the write takes the fields its
//                   modify flags name (a text with a line break is
//                   kDlpErrParam).
//   ReadResource    by index, or by type and id, of a resource database;
//                   kDlpErrNotFound past the last or for none of that type
//                   and id. The offset and byte count cut the data; the size
//                   is the whole resource's.
//   WriteResource   replaces the resource of that type and id, or appends a
//                   new one; data above 0xFFFF bytes is kDlpErrParam.
//   DeleteResource  the one of that type and id (kDlpErrNotFound when there
//                   is none), or with kDlpDeleteAllResources every one.
//                   Record requests on a resource database, and resource
//                   requests on a record database, are kDlpErrNotSupported.
//   ReadAppPreference, WriteAppPreference  kept as a handheld keeps them:
//                   in the resource database "Saved Preferences" (backed up;
//                   type 'sprf') or "Unsaved Preferences" ('pref'), creator
//                   'psys', made at the first write, as the resource whose
//                   type is the application's creator and whose id is the
//                   preference's, its data the version (2 bytes, big-endian)
//                   and then the preference. A preference not there is
//                   kDlpErrNotFound; the read's byte count cuts the data, the
//                   size is the whole preference's.
//   EndOfSync       the write-back above, and of the state file when a
//                   request changed the state (never before EndOfSync),
//                   whatever the status word says (a handheld keeps what was
//                   done before a cancelled sync). kDlpErrSystem when a
//                   database or the state file could not be written or a
//                   file not removed; writeBackError() says which and why.
//                   Every other database is still written. After EndOfSync
//                   the sync is over and every request is kDlpErrSystem.
// Every change to a database needs an open with the write bit
// (kDlpErrReadOnly otherwise). A handle that is not open is
// kDlpErrNoneOpen. A write that needs more room (a record, resource, block,
// preference or database, new or grown) when the databases would then take
// more than the RAM size (ReadStorageInfo's count) is kDlpErrNotEnoughSpace
// and changes nothing; one that needs no more room always goes. Any other
// function is kDlpErrNotSupported, DLP's "not supported", as a handheld
// without them answers: expansion cards and their file systems, starting an
// application (a folder runs none), remote procedure calls, the loop-back
// test of later DLP versions.
// An older handheld: SetDlpVersion makes the folder speak DLP 1.1, 1.2, 1.3
// or 1.4 in place of the default 1.2 of a Palm OS 4.1 ROM. Every request
// whose function came with a later version (DlpVersionOf) is then
// kDlpErrNotSupported and does nothing, as such a handheld answers a
// function it does not know: a DLP 1.1 handheld (Palm OS 2) has no FindDB
// or SetDBInfo, a 1.2 one no loop-back test. Such a request still counts
// (requestCount) and an error injected for it still comes first.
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

#include "palm/dlp/dlp.h"
#include "palm/dlp/dlp_calls.h"
#include "palm/device/folder_store.h"
#include "palm/device/handheld_state.h"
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

  palm::DlpResponse ReadUserInfo(const palm::DlpRequest& request);
  palm::DlpResponse ReadSysInfo(const palm::DlpRequest& request);
  palm::DlpResponse ReadDbList(const palm::DlpRequest& request);
  palm::DlpResponse OpenDb(const palm::DlpRequest& request);
  palm::DlpResponse CreateDb(const palm::DlpRequest& request);
  palm::DlpResponse CloseDb(const palm::DlpRequest& request);
  palm::DlpResponse DeleteDb(const palm::DlpRequest& request);
  palm::DlpResponse ReadBlock(const palm::DlpRequest& request);
  palm::DlpResponse WriteBlock(const palm::DlpRequest& request);
  palm::DlpResponse ReadRecord(const palm::DlpRequest& request);
  palm::DlpResponse ReadNextModified(const palm::DlpRequest& request);
  palm::DlpResponse WriteRecord(const palm::DlpRequest& request);
  palm::DlpResponse DeleteRecord(const palm::DlpRequest& request);
  palm::DlpResponse ReadOpenDbInfo(const palm::DlpRequest& request);
  palm::DlpResponse CleanUpDatabase(const palm::DlpRequest& request);
  palm::DlpResponse ResetSyncFlags(const palm::DlpRequest& request);
  palm::DlpResponse AddSyncLogEntry(const palm::DlpRequest& request);
  palm::DlpResponse OpenConduit(const palm::DlpRequest& request);
  palm::DlpResponse ResetSystem(const palm::DlpRequest& request);
  palm::DlpResponse EndOfSync(const palm::DlpRequest& request);
  palm::DlpResponse ReadRecordIdList(const palm::DlpRequest& request);
  palm::DlpResponse ResetRecordIndex(const palm::DlpRequest& request);
  palm::DlpResponse ReadNextInCategory(const palm::DlpRequest& request);
  palm::DlpResponse MoveCategory(const palm::DlpRequest& request);
  palm::DlpResponse FindDb(const palm::DlpRequest& request);
  palm::DlpResponse SetDbInfo(const palm::DlpRequest& request);
  palm::DlpResponse WriteUserInfo(const palm::DlpRequest& request);
  palm::DlpResponse GetSysDateTime(const palm::DlpRequest& request);
  palm::DlpResponse SetSysDateTime(const palm::DlpRequest& request);
  palm::DlpResponse ReadStorageInfo(const palm::DlpRequest& request);
  palm::DlpResponse ReadFeature(const palm::DlpRequest& request);
  palm::DlpResponse ReadNetSyncInfo(const palm::DlpRequest& request);
  palm::DlpResponse WriteNetSyncInfo(const palm::DlpRequest& request);
  palm::DlpResponse ReadResource(const palm::DlpRequest& request);
  palm::DlpResponse WriteResource(const palm::DlpRequest& request);
  palm::DlpResponse DeleteResource(const palm::DlpRequest& request);
  palm::DlpResponse ReadAppPreference(const palm::DlpRequest& request);
  palm::DlpResponse WriteAppPreference(const palm::DlpRequest& request);
  // Writes a resource of a resource database (replacing the one of that
  // type and id): kDlpErrNotEnoughSpace, with nothing changed, past the RAM
  // size or the most resources a database holds.
  uint16_t PutResource(Database& db, const FourCc& type, uint16_t id, std::vector<uint8_t>* data);
  // The open database of a record request (kDlpErrNotSupported for a
  // resource database), or of a resource request (for a record database);
  // kDlpErrNoneOpen for a handle not open.
  uint16_t RecordsOf(uint8_t handle, OpenDatabase** open);
  uint16_t ResourcesOf(uint8_t handle, OpenDatabase** open);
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
  // Where FindDB by type and creator goes on without the "new search" flag:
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
