// The desktop's backup and install over DLP, against the folder handheld
// answering in-process: what a backup holds of each database, that an
// unchanged database is not written again, what an install puts on the
// handheld and where its files go, and how failures are reported.
#include "palm/desktop/backup_install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "palm/device/folder_handheld.h"
#include "palm/dlp/dlp_calls.h"
#include "palm/pdb/pdb_file.h"
#include "tests/support/pdb_checks.h"
#include "tests/support/temp_dir.h"

namespace sormel::palm::desktop {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Kind = TransferNote::Kind;

constexpr uint32_t kCreated = 3138257700u;  // 12 June 2003 10:15:00, since 1904

// The folder handheld as the desktop's code reaches it; after `breakAfter`
// calls the link fails.
class FolderExchange final : public HandheldExchange {
 public:
  explicit FolderExchange(device::FolderHandheld& handheld, size_t breakAfter = SIZE_MAX,
                          DlpVersion version = kDlp12)
      : handheld_(handheld), breakAfter_(breakAfter), version_(version) {}
  DlpVersion dlpVersion() const override { return version_; }
  bool Call(const DlpRequest& request, DlpResponse* answer, std::string* why) override {
    if (calls_ >= breakAfter_) {
      *why = "the handheld closed the connection";
      return false;
    }
    ++calls_;
    functions_.push_back(request.function);
    if (request.function == uint8_t(DlpFunction::kReadDbList)) {
      ReadDbListRequest list;
      std::string error;
      EXPECT_TRUE(DecodeRequest(request, &list, &error)) << error;
      listFlags_ |= list.flags;
    }
    *answer = handheld_.Answer(request);
    return true;
  }
  const std::vector<uint8_t>& functions() const { return functions_; }
  // The flags of every ReadDBList request, or-ed.
  uint8_t listFlags() const { return listFlags_; }

 private:
  device::FolderHandheld& handheld_;
  size_t breakAfter_;
  DlpVersion version_;
  uint8_t listFlags_ = 0;
  size_t calls_ = 0;
  std::vector<uint8_t> functions_;
};

PdbDatabase Db(const std::string& name, uint32_t modificationNumber,
               std::vector<PdbRecord> records) {
  PdbDatabase db;
  db.name = name;
  db.attributes = kDlpDbBackup | kDlpDbAppInfoDirty;
  db.version = 7;
  db.creationDate = kCreated;
  db.modificationDate = kCreated + 3600;
  db.backupDate = kCreated + 1800;
  db.modificationNumber = modificationNumber;
  db.type = {'D', 'A', 'T', 'A'};
  db.creator = {'t', 'e', 's', 't'};
  db.uniqueIdSeed = 0x00300000;
  db.records = std::move(records);
  return db;
}

// Three databases with what DLP carries: record flags (dirty, secret,
// deleted with and without data), categories, ids, blocks, header fields.
std::vector<PdbDatabase> Originals() {
  PdbDatabase memo = Db("MemoDB", 41,
                        {{0, 0, 0x00F001, {'a', 'b', 'c'}},
                         {kPdbRecordDirty, 3, 0x00F002, {1, 2, 3, 4, 5}},
                         {kPdbRecordSecret, 15, 0x000010, {}},
                         {kPdbRecordDelete, 2, 0x00F004, {9, 9}},
                         {kPdbRecordDelete | kPdbRecordDirty, 0, 0x00F005, {}}});
  memo.appInfo = {0x10, 0x20, 0x30};
  memo.sortInfo = {0x01, 0x02};
  PdbDatabase todo = Db("ToDo DB", 2, {{kPdbRecordDirty, 1, 0x123456, Bytes(300, 0x5A)}});
  todo.appInfo = Bytes(500, 0x11);
  todo.version = 0;
  PdbDatabase empty = Db("Empty", 0, {});
  empty.attributes = 0;
  empty.backupDate = 0;
  return {memo, todo, empty};
}

// A resource database: code and strings of a small application.
PrcDatabase Tools() {
  PrcDatabase db;
  db.name = "Tools";
  db.attributes = kDlpDbResource | kDlpDbBackup;
  db.version = 3;
  db.creationDate = kCreated - 86400;
  db.modificationDate = kCreated + 7200;
  db.backupDate = 0;
  db.modificationNumber = 9;
  db.type = {'a', 'p', 'p', 'l'};
  db.creator = {'T', 'o', 'o', 'l'};
  db.uniqueIdSeed = 77;
  db.appInfo = {0xAA, 0xBB};
  db.resources = {{{'c', 'o', 'd', 'e'}, 0, Bytes(1000, 0x4E)},
                  {{'c', 'o', 'd', 'e'}, 1, {0x01, 0x02, 0x03}},
                  {{'t', 'S', 'T', 'R'}, 1000, {'h', 'i', 0}},
                  {{'t', 'A', 'I', 'N'}, 1000, {}}};
  return db;
}

void Write(const fs::path& path, const PrcDatabase& db) {
  std::string message;
  ASSERT_EQ(WritePrcFileAtomically(path.string(), db, &message), PdbError::kNone) << message;
}

PrcDatabase ReadPrc(const fs::path& path) {
  PrcDatabase db;
  std::string message;
  EXPECT_EQ(ReadPrcFile(path.string(), &db, &message), PdbError::kNone) << message;
  return db;
}

void Write(const fs::path& path, const PdbDatabase& db) {
  std::string message;
  ASSERT_EQ(WritePdbFileAtomically(path.string(), db, &message), PdbError::kNone) << message;
}

PdbDatabase ReadPdb(const fs::path& path) {
  PdbDatabase db;
  std::string message;
  EXPECT_EQ(ReadPdbFile(path.string(), &db, &message), PdbError::kNone) << message;
  return db;
}

// Every header field and both blocks of two databases, but for the ones a
// test sets aside by making them equal first.
void ExpectSame(const PdbDatabase& got, const PdbDatabase& want) {
  SCOPED_TRACE(want.name);
  test::ExpectSameHeader(got, want);
  test::ExpectSameRecords(got.records, want.records);
}

void ExpectSame(const PrcDatabase& got, const PrcDatabase& want) {
  SCOPED_TRACE(want.name);
  test::ExpectSameHeader(got, want);
  test::ExpectSameResources(got.resources, want.resources);
}

// The seed a backup gives: the one after the highest record id.
uint32_t SeedAfter(const PdbDatabase& db) {
  uint32_t highest = 0;
  for (const PdbRecord& r : db.records) highest = std::max(highest, r.uniqueId);
  return highest + 1;
}

struct Outcome {
  TransferSummary summary;
  std::vector<TransferNote> notes;
  std::vector<std::string> installed;
  // The notes of one kind, by database name (backup) or file name (install).
  std::map<std::string, TransferNote> Of(Kind kind) const {
    std::map<std::string, TransferNote> out;
    for (const TransferNote& n : notes) {
      if (n.kind == kind) out[n.name.empty() ? fs::path(n.path).filename().string() : n.name] = n;
    }
    return out;
  }
};

Outcome Backup(const fs::path& handheldFolder, const fs::path& backupFolder,
               device::FolderHandheld* handheld = nullptr, size_t breakAfter = SIZE_MAX) {
  device::FolderHandheld own(handheldFolder.string(), "");
  FolderExchange exchange(handheld != nullptr ? *handheld : own, breakAfter);
  Outcome run;
  run.summary = BackUpHandheld(exchange, backupFolder.string(),
                               [&](const TransferNote& n) { run.notes.push_back(n); });
  return run;
}

// Installs the folder's files onto the handheld folder, ends the handheld's
// sync (its write-back) and moves the installed files.
Outcome Install(const fs::path& handheldFolder, const fs::path& installFolder) {
  device::FolderHandheld handheld(handheldFolder.string(), "");
  FolderExchange exchange(handheld);
  Outcome run;
  const auto sink = [&](const TransferNote& n) { run.notes.push_back(n); };
  run.summary = InstallFolder(exchange, installFolder.string(), sink, &run.installed);
  const DlpResponse end = handheld.Answer(Encode(EndOfSyncRequest{}));
  EXPECT_EQ(end.error, kDlpErrNone) << handheld.writeBackError();
  const TransferSummary moved = MoveInstalledFiles(installFolder.string(), run.installed, sink);
  EXPECT_TRUE(moved.complete());
  return run;
}

std::map<std::string, std::pair<std::string, fs::file_time_type>> Snapshot(const fs::path& folder) {
  std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] = {std::string(std::istreambuf_iterator<char>(in), {}),
                                               fs::last_write_time(entry.path())};
  }
  return files;
}

class BackupInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"handheld", "backup", "install", "empty", "again"}) {
      fs::create_directories(Dir(sub));
    }
  }
  fs::path Dir(const std::string& sub) const { return tmp_.path() / sub; }
  // The originals in the handheld folder, under file names of their own: a
  // copy is found by its header's name, not by its file's.
  void FillHandheld() {
    for (const PdbDatabase& db : Originals())
      Write(Dir("handheld") / ("hh_" + db.name + ".pdb"), db);
    Write(Dir("handheld") / "hh_Tools.prc", Tools());
  }

  test::TempDir tmp_;
};

// A backup holds every field DLP gives: equal to the originals but for the
// unique id seed, which no answer carries (the backup's is the one after the
// highest record id; 0 for a resource database, which gives none out). Installed onto an empty
// handheld and backed up again, the same but for the modification number, which the handheld counts
// itself. A second backup with nothing changed writes nothing.
TEST_F(BackupInstallTest, BackupHoldsEveryFieldAndRoundTripsThroughAnInstall) {
  FillHandheld();
  const auto handheldBefore = Snapshot(Dir("handheld"));
  const Outcome first = Backup(Dir("handheld"), Dir("backup"));
  EXPECT_TRUE(first.summary.complete()) << first.summary.stopped;
  EXPECT_EQ(first.summary.done, 4u);
  EXPECT_EQ(Snapshot(Dir("handheld")), handheldBefore) << "a backup changed the handheld";

  const auto written = first.Of(Kind::kBackedUp);
  ASSERT_EQ(written.size(), 4u);
  ASSERT_EQ(written.count("Tools"), 1u);
  EXPECT_EQ(written.at("Tools").path, Dir("backup") / "Tools.prc");
  PrcDatabase tools = Tools();
  tools.uniqueIdSeed = 0;
  ExpectSame(ReadPrc(Dir("backup") / "Tools.prc"), tools);
  for (PdbDatabase want : Originals()) {
    ASSERT_EQ(written.count(want.name), 1u) << want.name;
    const fs::path path = written.at(want.name).path;
    EXPECT_EQ(path, Dir("backup") / (want.name + ".pdb"));
    want.uniqueIdSeed = SeedAfter(want);
    ExpectSame(ReadPdb(path), want);
  }

  // Nothing changed: every copy is left as it is.
  const auto backupBefore = Snapshot(Dir("backup"));
  const Outcome second = Backup(Dir("handheld"), Dir("backup"));
  EXPECT_EQ(second.summary.done, 0u);
  EXPECT_EQ(second.summary.unchanged, 4u);
  EXPECT_EQ(second.Of(Kind::kUnchanged).size(), 4u);
  EXPECT_EQ(Snapshot(Dir("backup")), backupBefore);

  // Installed onto an empty handheld, then backed up from it.
  for (const auto& entry : fs::directory_iterator(Dir("backup"))) {
    fs::copy_file(entry.path(), Dir("install") / entry.path().filename());
  }
  const Outcome install = Install(Dir("empty"), Dir("install"));
  EXPECT_TRUE(install.summary.complete()) << install.summary.stopped;
  EXPECT_EQ(install.Of(Kind::kInstalled).size(), 4u);
  const Outcome again = Backup(Dir("empty"), Dir("again"));
  EXPECT_EQ(again.summary.done, 4u);
  PrcDatabase toolsAgain = ReadPrc(Dir("again") / "Tools.prc");
  EXPECT_GE(toolsAgain.modificationNumber, 1u);
  toolsAgain.modificationNumber = tools.modificationNumber;
  ExpectSame(toolsAgain, tools);
  for (PdbDatabase want : Originals()) {
    PdbDatabase got = ReadPdb(Dir("again") / (want.name + ".pdb"));
    EXPECT_GE(got.modificationNumber, 1u) << want.name;
    got.modificationNumber = want.modificationNumber;
    want.uniqueIdSeed = SeedAfter(want);
    ExpectSame(got, want);
  }
}

// A database changed since its copy is backed up again into the copy's own
// file, whatever it is called; one whose number or date alone differ counts
// as changed.
TEST_F(BackupInstallTest, ChangedNumberOrDateAloneRewritesTheCopyInItsOwnFile) {
  struct Case {
    const char* what;
    uint32_t numberDelta;
    uint32_t dateDelta;
    bool rewritten;
  };
  const Case cases[] = {
      {"same number and date", 0, 0, false},
      {"number differs", 1, 0, true},
      {"date differs", 0, 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Dir("handheld"));
    fs::remove_all(Dir("backup"));
    fs::create_directories(Dir("handheld"));
    fs::create_directories(Dir("backup"));
    PdbDatabase db = Originals()[0];
    Write(Dir("handheld") / "memo.pdb", db);
    PdbDatabase copy = db;
    copy.records.clear();  // a copy that holds less: seen when rewritten
    copy.modificationNumber += c.numberDelta;
    copy.modificationDate += c.dateDelta;
    Write(Dir("backup") / "Old copy of memo.PDB", copy);
    const Outcome run = Backup(Dir("handheld"), Dir("backup"));
    EXPECT_TRUE(run.summary.complete());
    EXPECT_EQ(run.summary.done, c.rewritten ? 1u : 0u);
    EXPECT_EQ(run.summary.unchanged, c.rewritten ? 0u : 1u);
    EXPECT_EQ(fs::directory_iterator(Dir("backup"))->path().filename(), "Old copy of memo.PDB");
    EXPECT_EQ(std::distance(fs::directory_iterator(Dir("backup")), fs::directory_iterator()), 1);
    EXPECT_EQ(ReadPdb(Dir("backup") / "Old copy of memo.PDB").records.size(),
              c.rewritten ? db.records.size() : 0u);
  }
}

// A database the handheld fails to give is reported by name, and the others
// are backed up; nothing is written for it. Each kind of request in turn.
TEST_F(BackupInstallTest, DatabaseTheHandheldFailsToGiveIsReportedAndTheRestBackedUp) {
  struct Case {
    DlpFunction function;
    uint32_t nth;  // which request of the function the handheld refuses
    uint16_t error;
    const char* failing;  // the database it belongs to
  };
  // Listed in file order: "Empty" (no blocks, no records), "MemoDB",
  // "ToDo DB", "Tools" (resources).
  const Case cases[] = {
      {DlpFunction::kOpenDb, 2, kDlpErrCantOpen, "MemoDB"},
      {DlpFunction::kReadOpenDbInfo, 2, kDlpErrSystem, "MemoDB"},
      {DlpFunction::kReadAppBlock, 2, kDlpErrMemory, "MemoDB"},
      {DlpFunction::kReadSortBlock, 2, kDlpErrSystem, "MemoDB"},
      {DlpFunction::kReadRecord, 1, kDlpErrSystem, "MemoDB"},
      {DlpFunction::kCloseDb, 2, kDlpErrSystem, "MemoDB"},
      {DlpFunction::kReadResource, 3, kDlpErrSystem, "Tools"},
  };
  const std::vector<PdbDatabase> dbs = Originals();
  for (const Case& c : cases) {
    SCOPED_TRACE(DlpFunctionName(static_cast<uint8_t>(c.function)));
    fs::remove_all(Dir("backup"));
    fs::remove_all(Dir("handheld"));
    fs::create_directories(Dir("handheld"));
    Write(Dir("handheld") / "a.pdb", dbs[2]);
    Write(Dir("handheld") / "b.pdb", dbs[0]);
    Write(Dir("handheld") / "c.pdb", dbs[1]);
    Write(Dir("handheld") / "d.prc", Tools());
    device::FolderHandheld handheld(Dir("handheld").string(), "");
    handheld.InjectError(c.function, c.nth, c.error);
    const Outcome run = Backup(Dir("handheld"), Dir("backup"), &handheld);
    EXPECT_FALSE(run.summary.complete());
    EXPECT_TRUE(run.summary.stopped.empty()) << run.summary.stopped;
    EXPECT_EQ(run.summary.failed, 1u);
    EXPECT_EQ(run.summary.done, 3u);
    const auto failed = run.Of(Kind::kFailed);
    ASSERT_EQ(failed.count(c.failing), 1u);
    EXPECT_NE(failed.at(c.failing).why.find(DlpFunctionName(static_cast<uint8_t>(c.function))),
              std::string::npos)
        << failed.at(c.failing).why;
    for (const char* file : {"Empty.pdb", "MemoDB.pdb", "ToDo DB.pdb", "Tools.prc"}) {
      EXPECT_EQ(fs::exists(Dir("backup") / file), std::string(file).rfind(c.failing, 0) != 0)
          << file;
    }
  }
}

// The link failing stops the backup: what was backed up before stays, the
// database being read is not written, and the summary says why.
TEST_F(BackupInstallTest, LinkFailureStopsTheBackupWithoutAHalfCopy) {
  FillHandheld();
  // ReadDBList; "Empty": OpenDB, ReadOpenDBInfo, the two blocks, CloseDB;
  // "MemoDB": OpenDB, ReadOpenDBInfo, the two blocks, two of its records.
  const Outcome run = Backup(Dir("handheld"), Dir("backup"), nullptr, 1 + 5 + 4 + 2);
  EXPECT_FALSE(run.summary.complete());
  EXPECT_NE(run.summary.stopped.find("closed the connection"), std::string::npos)
      << run.summary.stopped;
  EXPECT_EQ(run.summary.done, 1u);
  EXPECT_EQ(run.summary.failed, 1u);
  EXPECT_EQ(run.Of(Kind::kFailed).count("MemoDB"), 1u);
  EXPECT_TRUE(fs::exists(Dir("backup") / "Empty.pdb"));
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir("backup")), fs::directory_iterator()), 1);
}

// A database whose name can be no file name is reported and the backup goes
// on; so is one whose new file name is taken by a file that is no copy of it.
TEST_F(BackupInstallTest, NameThatCanBeNoFileAndAFileInTheWayAreReported) {
  Write(Dir("handheld") / "1.pdb", Db("CON", 1, {}));
  Write(Dir("handheld") / "2.pdb", Db("a/b", 1, {}));
  Write(Dir("handheld") / "3.pdb", Db("Taken", 1, {}));
  Write(Dir("handheld") / "4.pdb", Db("Fine", 1, {}));
  std::ofstream(Dir("backup") / "Taken.pdb") << "not a database";
  const Outcome run = Backup(Dir("handheld"), Dir("backup"));
  EXPECT_EQ(run.summary.failed, 3u);
  EXPECT_EQ(run.summary.done, 1u);
  const auto failed = run.Of(Kind::kFailed);
  EXPECT_NE(failed.at("CON").why.find("no file name"), std::string::npos);
  EXPECT_NE(failed.at("a/b").why.find("no file name"), std::string::npos);
  EXPECT_NE(failed.at("Taken").why.find("in the way"), std::string::npos);
  EXPECT_TRUE(fs::exists(Dir("backup") / "Fine.pdb"));
}

// Install: each file goes onto the handheld, replacing a database of that
// name, and into installed/ (replacing a file of that name there); a file
// that is no database stays, named in the report, and is never sent.
TEST_F(BackupInstallTest, InstallReplacesTheDatabaseMovesTheFileAndKeepsAnUnreadableOne) {
  const std::vector<PdbDatabase> dbs = Originals();
  PdbDatabase older = dbs[0];
  older.records.resize(1);
  older.appInfo.clear();
  Write(Dir("handheld") / "Memo.pdb", older);
  Write(Dir("install") / "b_memo.pdb", dbs[0]);
  Write(Dir("install") / "c_todo.PDB", dbs[1]);
  std::ofstream(Dir("install") / "a_broken.pdb") << "no database";
  std::ofstream(Dir("install") / "notes.txt") << "not a database file name";
  fs::create_directories(Dir("install") / "installed");
  std::ofstream(Dir("install") / "installed" / "b_memo.pdb") << "an earlier install";
  fs::create_directories(Dir("install") / "sub");
  Write(Dir("install") / "sub" / "deeper.pdb", dbs[2]);

  const Outcome run = Install(Dir("handheld"), Dir("install"));
  EXPECT_FALSE(run.summary.complete());
  EXPECT_EQ(run.summary.done, 2u);
  EXPECT_EQ(run.summary.failed, 1u);
  const auto failed = run.Of(Kind::kFailed);
  ASSERT_EQ(failed.count("a_broken.pdb"), 1u);
  EXPECT_NE(failed.at("a_broken.pdb").why.find("no database file"), std::string::npos);
  // In file-name order; the broken one first.
  ASSERT_EQ(run.installed.size(), 2u);
  EXPECT_EQ(fs::path(run.installed[0]).filename(), "b_memo.pdb");
  EXPECT_EQ(fs::path(run.installed[1]).filename(), "c_todo.PDB");

  EXPECT_TRUE(fs::exists(Dir("install") / "a_broken.pdb"));
  EXPECT_TRUE(fs::exists(Dir("install") / "notes.txt"));
  EXPECT_TRUE(fs::exists(Dir("install") / "sub" / "deeper.pdb"));
  EXPECT_FALSE(fs::exists(Dir("install") / "b_memo.pdb"));
  EXPECT_FALSE(fs::exists(Dir("install") / "c_todo.PDB"));
  EXPECT_EQ(ReadPdb(Dir("install") / "installed" / "b_memo.pdb").records.size(),
            dbs[0].records.size());
  EXPECT_TRUE(fs::exists(Dir("install") / "installed" / "c_todo.PDB"));

  // The handheld holds the files' databases, the old MemoDB replaced, and
  // nothing of the subfolder.
  const Outcome backup = Backup(Dir("handheld"), Dir("backup"));
  EXPECT_EQ(backup.summary.done, 2u);
  PdbDatabase memo = ReadPdb(Dir("backup") / "MemoDB.pdb");
  EXPECT_EQ(memo.records.size(), dbs[0].records.size());
  EXPECT_EQ(memo.appInfo, dbs[0].appInfo);
  EXPECT_FALSE(fs::exists(Dir("backup") / "Empty.pdb"));
}

// A file the handheld refuses at any step stays in the folder, named with
// the request refused; no half-written database is left on the handheld;
// the other files are installed and moved.
TEST_F(BackupInstallTest, FileTheHandheldRefusesStaysAndLeavesNoHalfDatabase) {
  struct Case {
    DlpFunction function;
    uint32_t nth;
    const char* file;  // the file of the refused request
    const char* name;
    // A refused CloseDB comes after every write: the database is whole,
    // and still open it cannot be deleted; it stays, and so does its file.
    bool keptWhole = false;
  };
  // In file order: "Empty" (no blocks, no records), "MemoDB", "Tools".
  const Case cases[] = {
      {DlpFunction::kDeleteDb, 2, "2.pdb", "MemoDB"},
      {DlpFunction::kCreateDb, 2, "2.pdb", "MemoDB"},
      {DlpFunction::kWriteAppBlock, 1, "2.pdb", "MemoDB"},
      {DlpFunction::kWriteSortBlock, 1, "2.pdb", "MemoDB"},
      {DlpFunction::kWriteRecord, 3, "2.pdb", "MemoDB"},
      {DlpFunction::kSetDbInfo, 1, "1.pdb", "Empty"},
      {DlpFunction::kCloseDb, 3, "3.prc", "Tools", true},
      {DlpFunction::kWriteResource, 2, "3.prc", "Tools"},
  };
  const std::vector<PdbDatabase> dbs = Originals();
  for (const Case& c : cases) {
    SCOPED_TRACE(DlpFunctionName(static_cast<uint8_t>(c.function)));
    fs::remove_all(Dir("install"));
    fs::remove_all(Dir("handheld"));
    fs::remove_all(Dir("backup"));
    fs::create_directories(Dir("install"));
    fs::create_directories(Dir("handheld"));
    Write(Dir("install") / "1.pdb", dbs[2]);
    Write(Dir("install") / "2.pdb", dbs[0]);
    Write(Dir("install") / "3.prc", Tools());
    device::FolderHandheld handheld(Dir("handheld").string(), "");
    handheld.InjectError(c.function, c.nth, kDlpErrSystem);
    FolderExchange exchange(handheld);
    std::vector<std::string> installed;
    std::vector<TransferNote> notes;
    const auto sink = [&](const TransferNote& n) { notes.push_back(n); };
    const TransferSummary summary =
        InstallFolder(exchange, Dir("install").string(), sink, &installed);
    EXPECT_TRUE(summary.stopped.empty()) << summary.stopped;
    EXPECT_EQ(summary.done, 2u);
    EXPECT_EQ(summary.failed, 1u);
    const auto failed = std::find_if(notes.begin(), notes.end(),
                                     [](const TransferNote& n) { return n.kind == Kind::kFailed; });
    ASSERT_NE(failed, notes.end());
    EXPECT_EQ(fs::path(failed->path).filename(), c.file);
    EXPECT_NE(failed->why.find(DlpFunctionName(static_cast<uint8_t>(c.function))),
              std::string::npos)
        << failed->why;
    EXPECT_EQ(handheld.Answer(Encode(EndOfSyncRequest{})).error, kDlpErrNone);
    EXPECT_TRUE(MoveInstalledFiles(Dir("install").string(), installed, sink).complete());
    for (const char* file : {"1.pdb", "2.pdb", "3.prc"}) {
      const bool refused = std::string(file) == c.file;
      EXPECT_EQ(fs::exists(Dir("install") / file), refused) << file;
      EXPECT_EQ(fs::exists(Dir("install") / "installed" / file), !refused) << file;
    }
    // The handheld holds the two others whole, and nothing of the refused
    // one unless it is whole.
    const Outcome backup = Backup(Dir("handheld"), Dir("backup"));
    EXPECT_EQ(backup.summary.done, c.keptWhole ? 3u : 2u);
    EXPECT_EQ(backup.Of(Kind::kBackedUp).count(c.name), c.keptWhole ? 1u : 0u);
    if (c.keptWhole) {
      EXPECT_EQ(ReadPrc(Dir("backup") / "Tools.prc").resources.size(), Tools().resources.size());
    }
  }
}

// The link failing during an install: the file being sent and those after
// it stay in the folder, each reported; nothing is moved.
TEST_F(BackupInstallTest, LinkFailureDuringAnInstallKeepsEveryFileNotInstalled) {
  const std::vector<PdbDatabase> dbs = Originals();
  Write(Dir("install") / "1.pdb", dbs[2]);
  Write(Dir("install") / "2.pdb", dbs[0]);
  Write(Dir("install") / "3.pdb", dbs[1]);
  device::FolderHandheld handheld(Dir("handheld").string(), "");
  // "Empty": DeleteDB, CreateDB, SetDBInfo, CloseDB; then "MemoDB" breaks
  // after its DeleteDB and CreateDB.
  FolderExchange exchange(handheld, 4 + 2);
  std::vector<std::string> installed;
  std::vector<TransferNote> notes;
  const TransferSummary summary = InstallFolder(
      exchange, Dir("install").string(), [&](const TransferNote& n) { notes.push_back(n); },
      &installed);
  EXPECT_FALSE(summary.stopped.empty());
  EXPECT_EQ(summary.done, 1u);
  EXPECT_EQ(summary.failed, 2u);
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(fs::path(installed[0]).filename(), "1.pdb");
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[1].kind, Kind::kFailed);
  EXPECT_EQ(notes[2].kind, Kind::kFailed);
  EXPECT_NE(notes[2].why.find("not sent"), std::string::npos) << notes[2].why;
  for (const char* file : {"1.pdb", "2.pdb", "3.pdb"}) {
    EXPECT_TRUE(fs::exists(Dir("install") / file)) << file;
  }
}

}  // namespace
}  // namespace sormel::palm::desktop

namespace sormel::palm::desktop {
namespace {

// An older handheld is asked nothing its DLP version lacks: below 1.2 no
// SetDBInfo (the installed databases keep the handheld's dates, and say so)
// and no "multiple" database list; a handheld that answers SetDBInfo, or
// the list of several, "not supported" or "illegal request" (as one that
// lacks the function does) loses no install and no backup either.
// Whatever the version, every record and resource arrives.
TEST_F(BackupInstallTest, OlderHandheldsAreAskedNothingTheirVersionLacksAndLoseNoInstall) {
  struct Case {
    DlpVersion version;
    uint16_t refusal;  // the handheld's answer to SetDBInfo and the first list
    bool datesKept;    // the installed databases have the files' dates
  };
  const Case cases[] = {{kDlp11, kDlpErrNone, false},
                        {kDlp12, kDlpErrNotSupported, false},
                        {kDlp12, kDlpErrIllegalRequest, false},
                        {kDlp12, kDlpErrNone, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(DlpVersionText(c.version) + ", refusal " + std::to_string(c.refusal));
    test::TempDir tmp;
    fs::create_directories(tmp.path() / "handheld");
    fs::create_directories(tmp.path() / "install");
    const std::vector<PdbDatabase> dbs = Originals();
    for (const PdbDatabase& db : dbs) Write(tmp.path() / "install" / (db.name + ".pdb"), db);
    Write(tmp.path() / "install" / "Tools.prc", Tools());

    device::FolderHandheld handheld((tmp.path() / "handheld").string(), "");
    for (uint32_t nth = 1; c.refusal != kDlpErrNone && nth <= 4; ++nth)
      handheld.InjectError(DlpFunction::kSetDbInfo, nth, c.refusal);
    FolderExchange exchange(handheld, SIZE_MAX, c.version);
    Outcome run;
    run.summary = InstallFolder(
        exchange, (tmp.path() / "install").string(),
        [&](const TransferNote& n) { run.notes.push_back(n); }, &run.installed);
    ASSERT_EQ(handheld.Answer(Encode(EndOfSyncRequest{})).error, kDlpErrNone);
    EXPECT_TRUE(run.summary.complete()) << run.summary.stopped;
    EXPECT_EQ(run.installed.size(), 4u);
    const bool setInfoSent = std::count(exchange.functions().begin(), exchange.functions().end(),
                                        uint8_t(DlpFunction::kSetDbInfo)) > 0;
    EXPECT_EQ(setInfoSent, c.version >= kDlp12);
    // The note of MemoDB, whose file has dates, says whether it kept them.
    const TransferNote memo = run.Of(Kind::kInstalled).at("MemoDB");
    EXPECT_EQ(memo.why.empty(), c.datesKept) << memo.why;

    device::FolderHandheld again((tmp.path() / "handheld").string(), "");
    if (c.refusal != kDlpErrNone) again.InjectError(DlpFunction::kReadDbList, 1, c.refusal);
    FolderExchange backupExchange(again, SIZE_MAX, c.version);
    const TransferSummary backup =
        BackUpHandheld(backupExchange, (tmp.path() / "backup").string(), nullptr);
    EXPECT_TRUE(backup.complete()) << backup.stopped;
    EXPECT_EQ(backup.done, 4u);
    EXPECT_EQ((backupExchange.listFlags() & kDlpListMultiple) != 0, c.version >= kDlp12);
    for (const PdbDatabase& want : dbs) {
      const PdbDatabase got = ReadPdb(tmp.path() / "backup" / (want.name + ".pdb"));
      SCOPED_TRACE(want.name);
      test::ExpectSameRecords(got.records, want.records);
      EXPECT_EQ(got.appInfo, want.appInfo);
      EXPECT_EQ(got.modificationDate == want.modificationDate,
                c.datesKept || want.modificationDate == 0);
    }
    test::ExpectSameResources(ReadPrc(tmp.path() / "backup" / "Tools.prc").resources,
                              Tools().resources);
  }
}

// A record over 65535 bytes goes only to a handheld of DLP 1.4 and later;
// an older one is not sent the file, which stays with the reason. A
// database with the reset-after-install attribute, and a system patch, ask
// for the handheld's reset; others do not.
TEST_F(BackupInstallTest, LargeRecordsNeedDlp14AndResetDatabasesAskForAReset) {
  PdbDatabase big = Db("Big", 1, {{0, 0, 0x001001, Bytes(70000, 0x42)}});
  PdbDatabase reset = Db("Resets", 1, {{0, 0, 0x001002, {1}}});
  reset.attributes |= kDlpDbResetAfterInstall;
  PrcDatabase patch = Tools();
  patch.name = "Patch";
  patch.creator = kPatchCreator;
  Write(Dir("install") / "big.pdb", big);
  Write(Dir("install") / "patch.prc", patch);
  Write(Dir("install") / "resets.pdb", reset);
  Write(Dir("install") / "tools.prc", Tools());
  for (const DlpVersion version : {kDlp13, kDlp14}) {
    SCOPED_TRACE(DlpVersionText(version));
    device::FolderHandheld handheld(Dir("handheld").string(), "");
    FolderExchange exchange(handheld, SIZE_MAX, version);
    Outcome run;
    run.summary = InstallFolder(
        exchange, Dir("install").string(), [&](const TransferNote& n) { run.notes.push_back(n); },
        &run.installed);
    EXPECT_EQ(run.summary.done, 3u);
    EXPECT_EQ(run.summary.resetAfter, (std::vector<std::string>{"Patch", "Resets"}));
    const auto failed = run.Of(Kind::kFailed);
    ASSERT_EQ(failed.count("Big"), 1u);
    const std::string& why = failed.at("Big").why;
    // Below 1.4 the file is never sent; 1.4 sends it (the folder handheld,
    // like any handheld whose records stop at 65535 bytes, refuses it).
    const bool sent = std::count(exchange.functions().begin(), exchange.functions().end(),
                                 uint8_t(DlpFunction::kWriteRecord)) > 1;
    EXPECT_EQ(sent, version >= kDlp14);
    EXPECT_NE(why.find(version >= kDlp14 ? "WriteRecord" : "DLP 1.4"), std::string::npos) << why;
  }
}

}  // namespace
}  // namespace sormel::palm::desktop

namespace sormel::palm::desktop {
namespace {

// What a run told its observer and its sink, in the order it told them.
struct Told final : TransferObserver {
  struct Event {
    bool note = false;  // a note (kind, name), else progress
    Kind kind = Kind::kFailed;
    TransferProgress progress;
  };
  void Transfer(const TransferProgress& progress) override {
    events.push_back({false, Kind::kFailed, progress});
  }
  TransferSink Sink() {
    return [this](const TransferNote& note) {
      TransferProgress named;
      named.name = note.name;
      events.push_back({true, note.kind, named});
    };
  }
  std::vector<Event> events;
};

// The records or resources and the bytes a database moves: its records'
// or resources' data and its info blocks.
std::pair<uint32_t, uint64_t> SizeOf(const PalmDatabase& db) {
  return std::visit(
      [](const auto& d) {
        uint64_t bytes = d.appInfo.size() + d.sortInfo.size();
        uint32_t count = 0;
        if constexpr (std::is_same_v<std::decay_t<decltype(d)>, PdbDatabase>) {
          for (const PdbRecord& r : d.records) bytes += r.data.size(), ++count;
        } else {
          for (const PrcResource& r : d.resources) bytes += r.data.size(), ++count;
        }
        return std::pair<uint32_t, uint64_t>{count, bytes};
      },
      db);
}

// The backup and the install tell their observer where they are within
// each database, from its start to its last record, and each database's
// note comes as soon as it is done: after its last progress, before the
// next database's first.
TEST_F(BackupInstallTest, ProgressOfEachDatabaseEndsWithItsNote) {
  FillHandheld();
  std::map<std::string, std::pair<uint32_t, uint64_t>> sizes;
  for (const PdbDatabase& db : Originals()) sizes[db.name] = SizeOf(db);
  sizes["Tools"] = SizeOf(Tools());
  for (const PdbDatabase& db : Originals()) Write(Dir("install") / (db.name + ".pdb"), db);
  Write(Dir("install") / "tools.prc", Tools());

  for (const bool backup : {true, false}) {
    SCOPED_TRACE(backup ? "backup" : "install");
    Told told;
    device::FolderHandheld handheld(Dir(backup ? "handheld" : "empty").string(), "");
    FolderExchange exchange(handheld);
    std::vector<std::string> installed;
    const TransferSummary summary =
        backup ? BackUpHandheld(exchange, Dir("backup").string(), told.Sink(), &told)
               : InstallFolder(exchange, Dir("install").string(), told.Sink(), &installed, &told);
    ASSERT_TRUE(summary.complete()) << summary.stopped;
    ASSERT_EQ(summary.done, sizes.size());

    std::set<std::string> noted;
    const TransferProgress* last = nullptr;  // the last progress told
    size_t index = 0;
    for (const Told::Event& event : told.events) {
      if (event.note) {
        const std::string& name = event.progress.name;
        SCOPED_TRACE(name);
        EXPECT_EQ(event.kind, backup ? Kind::kBackedUp : Kind::kInstalled);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->name, name);
        EXPECT_EQ(last->done, sizes.at(name).first);
        EXPECT_EQ(last->total, sizes.at(name).first);
        EXPECT_EQ(last->resources, name == "Tools");
        EXPECT_EQ(last->bytes, sizes.at(name).second);
        EXPECT_TRUE(noted.insert(name).second);
        continue;
      }
      const TransferProgress& at = event.progress;
      EXPECT_EQ(at.count, sizes.size());
      EXPECT_EQ(noted.count(at.name), 0u) << at.name << " went on after its note";
      if (last == nullptr || last->name != at.name) {
        // A database begins: the one after the last, nothing done yet.
        EXPECT_EQ(at.index, last == nullptr ? 0 : index + 1) << at.name;
        EXPECT_EQ(at.done, 0u) << at.name;
        index = at.index;
      } else {
        EXPECT_EQ(at.index, index);
        EXPECT_LE(at.done, last->done + 1);
        EXPECT_GE(at.bytes, last->bytes);
      }
      last = &event.progress;
    }
    EXPECT_EQ(noted.size(), sizes.size());
  }
}

}  // namespace
}  // namespace sormel::palm::desktop
