// A desktop that keeps its users: the handheld's user information written
// at the end of every HotSync over a link (read back from the state file of
// `hotsync handheld`), a handheld after a hard reset cancelled or restored
// from a backup, and the desktop's own state file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "host/desktop_state.h"
#include "palm/device/handheld_state.h"
#include "palm/dlp/dlp.h"
#include "palm/pdb/pdb_file.h"
#include "tests/host/hotsync_fixture.h"
#include "tests/support/pdb_checks.h"
#include "tests/support/pseudo_cable.h"

namespace {

using sormel::test::Child;
using sormel::test::Outcome;
using sormel::test::ReadWhole;
namespace fs = std::filesystem;
using sormel::palm::device::HandheldState;

class UserInfoTest : public sormel::test::HotsyncSidesTest {
 protected:
  UserInfoTest() : HotsyncSidesTest("users_") {}

  static HandheldState StateOf(const fs::path& handheld) {
    return sormel::palm::device::ReadHandheldState(handheld.string());
  }
  static void SetState(const fs::path& handheld, const HandheldState& state) {
    std::string why;
    ASSERT_TRUE(sormel::palm::device::WriteHandheldState(handheld.string(), state, &why)) << why;
  }
  // The desktop's state in a side's data folder.
  static sormel::host::DesktopState DesktopOf(const fs::path& side) {
    sormel::host::DesktopState state;
    std::string why;
    EXPECT_TRUE(sormel::host::ReadDesktopState(
        (side / "data" / sormel::host::kDesktopStateFileName).string(), &state, &why))
        << why;
    return state;
  }
  // A network HotSync of the side's handheld, which reports the user its
  // state file names.
  static NetworkRun Sync(const fs::path& side, std::vector<std::string> desktopArgs = {},
                         std::vector<std::string> handheldArgs = {}) {
    return NetworkSync(side, std::move(handheldArgs), std::move(desktopArgs), nullptr);
  }
  // Every file of a folder, by name, with its bytes.
  static std::map<std::string, std::string> Files(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.is_regular_file())
        files[entry.path().filename().string()] = ReadWhole(entry.path());
    return files;
  }
  // What `hotsync pdb dump` shows of a database file, but for its dates and
  // its modification number (the handheld's own count).
  std::string Dump(const fs::path& file) {
    const Outcome dump = Child(dir_, SORMEL_HOTSYNC, {"pdb", "dump", file.string()}).Wait();
    EXPECT_EQ(dump.status, 0) << dump.err;
    std::string kept;
    size_t start = 0;
    while (start < dump.out.size()) {
      size_t end = dump.out.find('\n', start);
      if (end == std::string::npos) end = dump.out.size();
      const std::string line = dump.out.substr(start, end - start);
      start = end + 1;
      if (line.rfind("file: ", 0) == 0 || line.find("date") != std::string::npos ||
          line.find("modification") != std::string::npos)
        continue;
      kept += line + "\n";
    }
    return kept;
  }
};

bool Recent(const sormel::palm::DlpDateTime& date) {
  return date.year >= 2026;
}

// Every HotSync over a link ends with the handheld's user information: the
// last sync date always, and after one that went well this desktop's PC id
// (made once and kept in the data folder) and, for a handheld that has a
// name but user id 0, a new user id, which the desktop keeps for the user.
TEST_F(UserInfoTest, LinkedHotSyncsWriteTheUserInformation) {
  const struct {
    const char* what;
    uint32_t userId;
    bool fail;
  } cases[] = {{"a known handheld", 4242, false},
               {"a handheld without a user id", 0, false},
               {"a failed HotSync", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path side = Side(std::string("side_") + std::to_string(&c - cases));
    HandheldState before = StateOf(side / "handheld");
    before.userName = "Jane Doe";
    before.userId = c.userId;
    before.lastSyncPc = 7;
    SetState(side / "handheld", before);

    std::vector<std::string> fail;
    if (c.fail) fail = {"--fail", "read:2:0x4102"};
    const NetworkRun run = Sync(side, fail);
    EXPECT_EQ(run.desktop.status, c.fail ? 1 : 0) << run.desktop.err;
    EXPECT_EQ(run.handheld.status, 0) << run.handheld.err;
    const HandheldState after = StateOf(side / "handheld");
    const sormel::host::DesktopState desktop = DesktopOf(side);
    EXPECT_NE(desktop.pcId, 0u);
    EXPECT_TRUE(Recent(after.lastSync));
    EXPECT_EQ(after.lastGoodSync, before.lastGoodSync);
    EXPECT_EQ(after.userName, "Jane Doe");
    if (c.fail) {
      EXPECT_EQ(after.lastSyncPc, 7u);
      EXPECT_EQ(after.userId, 0u);
      EXPECT_TRUE(desktop.userIds.empty());
      continue;
    }
    EXPECT_EQ(after.lastSyncPc, desktop.pcId);
    EXPECT_NE(after.userId, 0u);
    if (c.userId != 0) {
      EXPECT_EQ(after.userId, c.userId);
    }
    EXPECT_EQ(desktop.userIds, (std::map<std::string, uint32_t>{{"Jane Doe", after.userId}}));
    // The PC id is kept: a second HotSync tells the same one.
    before = after;
    before.lastSyncPc = 7;
    SetState(side / "handheld", before);
    EXPECT_EQ(Sync(side).desktop.status, 0);
    EXPECT_EQ(StateOf(side / "handheld").lastSyncPc, desktop.pcId);
    EXPECT_EQ(DesktopOf(side).pcId, desktop.pcId);
  }
}

// The same at the end of a cradle HotSync.
TEST_F(UserInfoTest, CradleHotSyncWritesTheUserInformation) {
  const fs::path side = Side("cradle");
  HandheldState before = StateOf(side / "handheld");
  before.lastSyncPc = 7;
  SetState(side / "handheld", before);
  sormel::test::PseudoCable cable;
  std::string why;
  if (!cable.Open(&why)) GTEST_SKIP() << why;
  Child desktop(side / "run", SORMEL_HOTSYNC,
                {"sync", "--port", cable.desktopEnd(), "--timeout", "20", "--profile",
                 (side / "win.ini").string()});
  ASSERT_TRUE(desktop.WaitForOutput("waiting: ")) << ReadWhole(side / "run" / "stderr.txt");
  const Outcome hh = Child(side / "hh", SORMEL_HOTSYNC,
                           {"handheld", "--port", cable.handheldEnd(), "--handheld",
                            (side / "handheld").string(), "--timeout", "20"})
                         .Wait();
  const Outcome net = desktop.Wait();
  EXPECT_EQ(net.status, 0) << net.out << net.err;
  EXPECT_EQ(hh.status, 0) << hh.out << hh.err;
  const HandheldState after = StateOf(side / "handheld");
  EXPECT_EQ(after.lastSyncPc, DesktopOf(side).pcId);
  EXPECT_TRUE(Recent(after.lastSync));
}

// A handheld after a hard reset (no user name, user id 0) is told its
// HotSync is cancelled, and nothing of it is touched, unless the desktop
// restores it: then every database of the backup is on it as the backup
// holds it (the conduit's own as a folder HotSync of a copy of the backup
// leaves them), its user name and a new user id are set, and the backup is
// unchanged. The same on a handheld of DLP 1.1.
TEST_F(UserInfoTest, BlankHandheldIsCancelledOrRestored) {
  const fs::path source = Side("source");
  // The backup: the example handheld with a database and an application of
  // the user's own.
  const fs::path backup = dir_ / "backup";
  fs::copy(source / "handheld", backup);
  fs::remove(backup / sormel::palm::device::kStateFileName);
  sormel::PdbDatabase memo;
  memo.name = "MemoDB";
  memo.attributes = 0x0008;  // backed up
  memo.version = 3;
  memo.type = {'D', 'A', 'T', 'A'};
  memo.creator = {'m', 'e', 'm', 'o'};
  memo.appInfo = {1, 2, 3, 4};
  memo.records = {{0, 1, 0x00A001, {'m', 'i', 'l', 'k'}}, {0x40, 2, 0x00A002, {'e', 'g', 'g'}}};
  std::string message;
  ASSERT_EQ(sormel::WritePdbFileAtomically((backup / "MemoDB.pdb").string(), memo, &message),
            sormel::PdbError::kNone)
      << message;
  sormel::PrcDatabase app;
  app.name = "Tool";
  app.attributes = 0x0001 | 0x0008;
  app.type = {'a', 'p', 'p', 'l'};
  app.creator = {'T', 'o', 'o', 'l'};
  app.resources = {{{'c', 'o', 'd', 'e'}, 1, {0x4E, 0x75}}, {{'t', 'S', 'T', 'R'}, 1000, {'h', 0}}};
  ASSERT_EQ(sormel::WritePrcFileAtomically((backup / "Tool.prc").string(), app, &message),
            sormel::PdbError::kNone)
      << message;
  const auto backupFiles = Files(backup);

  // What a folder HotSync of a copy of the backup leaves.
  const fs::path folderSide = Side("folder");
  fs::remove_all(folderSide / "handheld");
  fs::copy(backup, folderSide / "handheld");
  ASSERT_EQ(FolderSync(folderSide).status, 0);

  for (const char* dlp : {"1.2", "1.1"}) {
    SCOPED_TRACE(std::string("DLP ") + dlp);
    const fs::path side = Side(std::string("blank_") + dlp);
    fs::remove_all(side / "handheld");
    fs::create_directories(side / "handheld");
    HandheldState blank;  // no user, no id, never synced
    SetState(side / "handheld", blank);
    const auto blankFiles = Files(side / "handheld");
    const std::string events = ReadWhole(side / "data" / "Events.TXT");
    const std::vector<std::string> older = {"--dlp", dlp};

    const NetworkRun cancelled = Sync(side, {}, older);
    EXPECT_EQ(cancelled.desktop.status, 2) << cancelled.desktop.err;
    EXPECT_NE(cancelled.desktop.err.find("restore it with --restore"), std::string::npos)
        << cancelled.desktop.err;
    EXPECT_NE(cancelled.handheld.out.find("This handheld has no user"), std::string::npos)
        << cancelled.handheld.out;
    EXPECT_EQ(Files(side / "handheld"), blankFiles);
    EXPECT_EQ(ReadWhole(side / "data" / "Events.TXT"), events);

    const NetworkRun restored =
        Sync(side, {"--restore", backup.string(), "--user", "Jane Doe"}, older);
    EXPECT_EQ(restored.desktop.status, 0) << restored.desktop.out << restored.desktop.err;
    EXPECT_EQ(restored.handheld.status, 0) << restored.handheld.err;
    EXPECT_EQ(Files(backup), backupFiles);
    const HandheldState user = StateOf(side / "handheld");
    EXPECT_EQ(user.userName, "Jane Doe");
    EXPECT_NE(user.userId, 0u);
    EXPECT_EQ(user.lastSyncPc, DesktopOf(side).pcId);
    for (const char* name : {"MemoDB.pdb", "Tool.prc"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(Dump(side / "handheld" / name), Dump(backup / name));
    }
    for (const char* name : {"KRZ7clok", "KRZ7ibut", "KRZ7evnt", "KRZ7updt", "KRZ7pref"}) {
      SCOPED_TRACE(name);
      sormel::PdbDatabase got, want;
      ASSERT_EQ(sormel::ReadPdbFile((side / "handheld" / (std::string(name) + ".pdb")).string(),
                                    &got, &message),
                sormel::PdbError::kNone)
          << message;
      ASSERT_EQ(
          sormel::ReadPdbFile((folderSide / "handheld" / (std::string(name) + ".pdb")).string(),
                              &want, &message),
          sormel::PdbError::kNone)
          << message;
      // A handheld marks a database made over the link for backup; below
      // DLP 1.2 no SetDBInfo can take the mark off again.
      const uint16_t backupMark = std::string(dlp) == "1.1" ? 0x0008 : 0;
      EXPECT_EQ(got.attributes & ~backupMark, want.attributes & ~backupMark);
      EXPECT_EQ(got.version, want.version);
      EXPECT_EQ(got.appInfo, want.appInfo);
      sormel::test::ExpectSameRecords(got.records, want.records);
    }
    EXPECT_EQ(ReadWhole(side / "data" / "Events.TXT"),
              ReadWhole(folderSide / "data" / "Events.TXT"));
  }
}

// A handheld of an older DLP version is asked nothing of a later one (the
// handheld counts the requests by function): an install and a backup
// complete all the same, every database whole on both sides.
TEST_F(UserInfoTest, OlderHandheldIsAskedNothingOfALaterVersion) {
  for (const char* dlp : {"1.1", "1.2"}) {
    SCOPED_TRACE(std::string("DLP ") + dlp);
    const fs::path side = Side(std::string("older_") + dlp);
    fs::create_directories(side / "install");
    sormel::PdbDatabase memo;
    memo.name = "MemoDB";
    memo.attributes = 0x0008;
    memo.creationDate = 3138257700u;  // 2003
    memo.modificationDate = 3138257700u;
    memo.type = {'D', 'A', 'T', 'A'};
    memo.creator = {'m', 'e', 'm', 'o'};
    memo.records = {{0, 1, 0x00A001, {'m', 'i', 'l', 'k'}}};
    std::string message;
    ASSERT_EQ(
        sormel::WritePdbFileAtomically((side / "install" / "memo.pdb").string(), memo, &message),
        sormel::PdbError::kNone)
        << message;
    const NetworkRun run = Sync(
        side, {"--install", (side / "install").string(), "--backup", (side / "backup").string()},
        {"--dlp", dlp});
    EXPECT_EQ(run.desktop.status, 0) << run.desktop.out << run.desktop.err;
    EXPECT_EQ(run.handheld.status, 0) << run.handheld.err;
    EXPECT_TRUE(fs::exists(side / "install" / "installed" / "memo.pdb"));
    EXPECT_NE(run.desktop.out.find("backup: 6 backed up, 0 unchanged, 0 not backed up"),
              std::string::npos)
        << run.desktop.out;
    EXPECT_NE(Dump(side / "backup" / "MemoDB.pdb").find("|milk|"), std::string::npos);
    // The requests line: "requests: Name N, Name N, ...".
    const size_t at = run.handheld.out.find("requests: ");
    ASSERT_NE(at, std::string::npos) << run.handheld.out;
    const std::string line =
        run.handheld.out.substr(at + 10, run.handheld.out.find('\n', at) - at - 10);
    const sormel::palm::DlpVersion version{1, uint16_t(dlp[2] - '0')};
    size_t counted = 0;
    for (unsigned f = 0x10; f < 0x80; ++f) {
      const std::string name = sormel::palm::DlpFunctionName(uint8_t(f));
      if (line.find(name + " ") != 0 && line.find(", " + name + " ") == std::string::npos) continue;
      ++counted;
      EXPECT_LE(sormel::palm::DlpVersionOf(uint8_t(f)), version) << name << " in " << line;
    }
    EXPECT_GT(counted, 10u) << line;
    // DLP 1.2 sets the installed database's dates; 1.1 keeps the handheld's.
    EXPECT_EQ(line.find("SetDBInfo ") != std::string::npos, std::string(dlp) == "1.2") << line;
  }
}

// The desktop's state file: names of any bytes but NUL come back as they
// went; a line that is none of the file's is refused with its number, never
// guessed at.
TEST(DesktopStateTest, RoundTripsAnyNameAndRefusesWhatItCannotRead) {
  sormel::host::DesktopState state;
  state.pcId = 0xDEADBEEF;
  state.userIds = {{"Jane Doe", 1}, {"  spaced  ", 0xFFFFFFFF}, {"50% = \x01\n\r\x7F", 77}};
  sormel::host::DesktopState back;
  std::string why;
  ASSERT_TRUE(sormel::host::ParseDesktopState(sormel::host::FormatDesktopState(state), &back, &why))
      << why;
  EXPECT_EQ(back, state);

  const struct {
    const char* text;
    const char* problem;
  } bad[] = {{"pc_id = 12\nfoo = 1\n", "line 2: unknown key foo"},
             {"pc_id = -1\n", "line 1: pc_id"},
             {"user = 0 Jane\n", "line 1: expected user = ID NAME"},
             {"user = 5\n", "line 1: expected user = ID NAME"},
             {"user = 5 a%2\n", "line 1: expected user = ID NAME"},
             {"user = 5 a%00b\n", "line 1: expected user = ID NAME"},
             {"# c\n\nuser = 5 Jane\nuser = 6 Jane\n", "line 4: user Jane twice"},
             {"pc_id\n", "line 1: expected KEY = VALUE"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    EXPECT_FALSE(sormel::host::ParseDesktopState(b.text, &back, &why));
    EXPECT_EQ(why.rfind(b.problem, 0), 0u) << why;
  }
}

}  // namespace
