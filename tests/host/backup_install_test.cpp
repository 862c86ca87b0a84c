// `hotsync sync --install DIR --backup DIR` on the example handheld, with a
// folder handheld and over the network against `hotsync handheld`: what the
// user sees, where the files go, what the backup holds, and that the
// conduit's own HotSync is the same as without them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "palm/pdb/pdb_file.h"
#include "tests/host/hotsync_fixture.h"
#include "tests/support/pdb_checks.h"

namespace {

using sormel::test::Child;
using sormel::test::Outcome;
using sormel::test::ReadWhole;
namespace fs = std::filesystem;

class BackupInstallCliTest : public sormel::test::HotsyncSidesTest {
 protected:
  BackupInstallCliTest() : HotsyncSidesTest("bi_") {}

  // A database that is none of the conduit's, with records and a block.
  static sormel::PdbDatabase Extra(uint8_t fill) {
    sormel::PdbDatabase db;
    db.name = "Extra Notes";
    db.attributes = 0x0008;
    db.version = 2;
    db.creationDate = 3138257700u;
    db.modificationDate = 3138257700u + 600;
    db.modificationNumber = 12;
    db.type = {'D', 'A', 'T', 'A'};
    db.creator = {'x', 't', 'r', 'a'};
    db.appInfo = {fill, fill};
    db.records = {{0x40, 1, 0x00A001, {fill, 1}}, {0x10, 2, 0x00A002, {fill, 2, 3}}};
    return db;
  }
  static void Write(const fs::path& path, const sormel::PdbDatabase& db) {
    std::string message;
    ASSERT_EQ(sormel::WritePdbFileAtomically(path.string(), db, &message), sormel::PdbError::kNone)
        << message;
  }

  // Every database file of a folder, parsed, by the name in its header.
  static std::map<std::string, sormel::PdbDatabase> Databases(const fs::path& folder) {
    std::map<std::string, sormel::PdbDatabase> dbs;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() != ".pdb") continue;
      sormel::PdbDatabase db;
      std::string message;
      EXPECT_EQ(sormel::ReadPdbFile(entry.path().string(), &db, &message), sormel::PdbError::kNone)
          << message;
      dbs[db.name] = db;
    }
    return dbs;
  }

  // The backup holds the handheld's databases: every record and block, and
  // the header fields but the seed (no DLP answer gives it).
  static void ExpectBackupOf(const fs::path& handheld, const fs::path& backup) {
    const auto want = Databases(handheld);
    const auto got = Databases(backup);
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [name, w] : want) {
      SCOPED_TRACE(name);
      ASSERT_EQ(got.count(name), 1u);
      const sormel::PdbDatabase& g = got.at(name);
      EXPECT_EQ(g.attributes, w.attributes);
      EXPECT_EQ(g.version, w.version);
      EXPECT_EQ(g.type, w.type);
      EXPECT_EQ(g.creator, w.creator);
      EXPECT_EQ(g.creationDate, w.creationDate);
      EXPECT_EQ(g.backupDate, w.backupDate);
      EXPECT_EQ(g.modificationNumber, w.modificationNumber);
      EXPECT_EQ(g.modificationDate, w.modificationDate);
      EXPECT_EQ(g.appInfo, w.appInfo);
      EXPECT_EQ(g.sortInfo, w.sortInfo);
      sormel::test::ExpectSameRecords(g.records, w.records);
    }
  }
};

// With a folder handheld: the install replaces "Extra Notes" before the
// conduit and moves its file; a file that is no database stays and is
// named; the conduit's HotSync is that of a plain one; the backup after it
// holds every database as the folder has it; a second backup says which
// copies are unchanged and leaves their files alone. An incomplete install
// gives exit status 3 and the conduit's own result.
TEST_F(BackupInstallCliTest, FolderHotSyncInstallsBeforeAndBacksUpAfterTheConduit) {
  const fs::path plain = Side("plain");
  const fs::path side = Side("side");
  Write(side / "handheld" / "Extra.pdb", Extra(1));
  fs::create_directories(side / "install");
  Write(side / "install" / "b_extra.pdb", Extra(2));
  std::ofstream(side / "install" / "a_broken.pdb") << "no database";

  const Outcome reference = FolderSync(plain);
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string install = (side / "install").string();
  const std::string backup = (side / "backup").string();
  const Outcome run = FolderSync(side, {"--install", install, "--backup", backup});
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  EXPECT_NE(run.out.find("install: " + install + "/b_extra.pdb -> \"Extra Notes\"\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("install: " + install + "/b_extra.pdb moved to " + install +
                         "/installed/b_extra.pdb\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("backup: \"KRZ7evnt\" -> " + backup + "/KRZ7evnt.pdb\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("result: 0 (no error)"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("hotsync: install: " + install + "/a_broken.pdb not installed: "),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("hotsync: the install is incomplete"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("hotsync: backup"), std::string::npos) << run.err;

  // The conduit's HotSync is the plain one's.
  EXPECT_EQ(ReadWhole(side / "data" / "Events.TXT"), ReadWhole(plain / "data" / "Events.TXT"));
  EXPECT_EQ(ReadWhole(side / "run" / "Sormel.log"), ReadWhole(plain / "run" / "Sormel.log"));
  // The install: the file moved, the broken one kept, the database replaced.
  EXPECT_TRUE(fs::exists(side / "install" / "installed" / "b_extra.pdb"));
  EXPECT_FALSE(fs::exists(side / "install" / "b_extra.pdb"));
  EXPECT_TRUE(fs::exists(side / "install" / "a_broken.pdb"));
  const auto handheld = Databases(side / "handheld");
  ASSERT_EQ(handheld.count("Extra Notes"), 1u);
  EXPECT_EQ(handheld.at("Extra Notes").appInfo, Extra(2).appInfo);
  EXPECT_EQ(handheld.at("Extra Notes").records[0].data, Extra(2).records[0].data);
  ExpectBackupOf(side / "handheld", side / "backup");

  // Nothing changed since: a backup alone writes nothing for Extra Notes.
  const fs::path copy = side / "backup" / "Extra Notes.pdb";
  const std::string bytes = ReadWhole(copy);
  const auto time = fs::last_write_time(copy);
  const Outcome second = FolderSync(side, {"--backup", backup});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("backup: \"Extra Notes\" unchanged\n"), std::string::npos)
      << second.out;
  EXPECT_EQ(ReadWhole(copy), bytes);
  EXPECT_EQ(fs::last_write_time(copy), time);
  ExpectBackupOf(side / "handheld", side / "backup");
}

// Over the network: the install and the backup go over the link to `hotsync
// handheld`, which keeps the installed database; the file is moved once the
// sync has ended.
TEST_F(BackupInstallCliTest, NetworkHotSyncInstallsAndBacksUpOverTheLink) {
  const fs::path side = Side("net");
  fs::create_directories(side / "install");
  Write(side / "install" / "Extra.pdb", Extra(3));
  const std::string install = (side / "install").string();
  const std::string backup = (side / "backup").string();
  const NetworkRun run = NetworkSync(side, {}, {"--install", install, "--backup", backup});
  EXPECT_EQ(run.desktop.status, 0) << run.desktop.out << run.desktop.err;
  EXPECT_EQ(run.handheld.status, 0) << run.handheld.err;
  EXPECT_NE(run.desktop.out.find("install: 1 installed, 0 not installed\n"), std::string::npos)
      << run.desktop.out;
  EXPECT_NE(run.desktop.out.find("backup: 6 backed up, 0 unchanged, 0 not backed up\n"),
            std::string::npos)
      << run.desktop.out;
  EXPECT_TRUE(fs::exists(side / "install" / "installed" / "Extra.pdb"));
  EXPECT_FALSE(fs::exists(side / "install" / "Extra.pdb"));
  const auto handheld = Databases(side / "handheld");
  ASSERT_EQ(handheld.count("Extra Notes"), 1u);
  EXPECT_EQ(handheld.at("Extra Notes").records.size(), Extra(3).records.size());
  EXPECT_EQ(handheld.at("Extra Notes").creationDate, Extra(3).creationDate);
  // The handheld counts the conduit's changes at each close, as a device
  // does, so the backup holds the numbers and dates it ends with.
  ExpectBackupOf(side / "handheld", side / "backup");
}

// Over the network, a resource database with its resources and blocks is
// backed up whole, and a second HotSync's backup leaves the copies of the
// databases nothing changed alone, byte for byte.
TEST_F(BackupInstallCliTest, NetworkBackupKeepsResourcesAndSkipsWhatDidNotChange) {
  const fs::path side = Side("net");
  sormel::PrcDatabase app;
  app.name = "Tester App";
  app.attributes = sormel::kPdbResourceDatabase | 0x0008;
  app.version = 3;
  app.creationDate = 3138257700u;
  app.modificationDate = 3138257700u + 60;
  app.modificationNumber = 4;
  app.type = {'a', 'p', 'p', 'l'};
  app.creator = {'T', 's', 't', 'r'};
  app.appInfo = {1, 2, 3};
  app.sortInfo = {4, 5};
  app.resources = {{{'c', 'o', 'd', 'e'}, 0, {0xC0, 0xDE}},
                   {{'t', 'S', 'T', 'R'}, 1000, std::vector<uint8_t>(300, 's')},
                   {{'c', 'o', 'd', 'e'}, 1, {}}};
  std::string message;
  ASSERT_EQ(sormel::WritePrcFileAtomically((side / "handheld" / "app.prc").string(), app, &message),
            sormel::PdbError::kNone)
      << message;
  Write(side / "handheld" / "extra.pdb", Extra(5));
  const std::string backup = (side / "backup").string();
  const NetworkRun first = NetworkSync(side, {}, {"--backup", backup});
  ASSERT_EQ(first.desktop.status, 0) << first.desktop.out << first.desktop.err;
  ExpectBackupOf(side / "handheld", side / "backup");
  sormel::PrcDatabase copy;
  ASSERT_EQ(sormel::ReadPrcFile((side / "backup" / "Tester App.prc").string(), &copy, &message),
            sormel::PdbError::kNone)
      << message;
  EXPECT_EQ(copy.attributes, app.attributes);
  EXPECT_EQ(copy.version, app.version);
  EXPECT_EQ(copy.creationDate, app.creationDate);
  EXPECT_EQ(copy.modificationDate, app.modificationDate);
  EXPECT_EQ(copy.modificationNumber, app.modificationNumber);
  EXPECT_EQ(copy.type, app.type);
  EXPECT_EQ(copy.creator, app.creator);
  EXPECT_EQ(copy.appInfo, app.appInfo);
  EXPECT_EQ(copy.sortInfo, app.sortInfo);
  sormel::test::ExpectSameResources(copy.resources, app.resources);

  // Nothing changes the app or "Extra Notes" in the second HotSync.
  const std::string appCopy = ReadWhole(side / "backup" / "Tester App.prc");
  const std::string extraCopy = ReadWhole(side / "backup" / "Extra Notes.pdb");
  const auto appTime = fs::last_write_time(side / "backup" / "Tester App.prc");
  const NetworkRun second = NetworkSync(side, {}, {"--backup", backup});
  ASSERT_EQ(second.desktop.status, 0) << second.desktop.out << second.desktop.err;
  EXPECT_NE(second.desktop.out.find("backup: \"Tester App\" unchanged\n"), std::string::npos)
      << second.desktop.out;
  EXPECT_NE(second.desktop.out.find("backup: \"Extra Notes\" unchanged\n"), std::string::npos)
      << second.desktop.out;
  EXPECT_EQ(ReadWhole(side / "backup" / "Tester App.prc"), appCopy);
  EXPECT_EQ(ReadWhole(side / "backup" / "Extra Notes.pdb"), extraCopy);
  EXPECT_EQ(fs::last_write_time(side / "backup" / "Tester App.prc"), appTime);
  ExpectBackupOf(side / "handheld", side / "backup");
}

// Over the network, a database the handheld fails to give (its app info
// block refused, a request the conduit never makes) is named with the
// handheld's answer, the others are backed up, the HotSync's result stands
// and the exit status says the backup is incomplete.
TEST_F(BackupInstallCliTest, NetworkBackupNamesTheDatabaseTheHandheldFailsToGive) {
  const fs::path side = Side("net");
  const std::string backup = (side / "backup").string();
  // The second database listed: KRZ7evnt.
  const NetworkRun net =
      NetworkSync(side, {"--dlp-error", "ReadAppBlock:2:1"}, {"--backup", backup}, nullptr);
  const Outcome& hh = net.handheld;
  const Outcome& run = net.desktop;
  EXPECT_EQ(hh.status, 0) << hh.err;
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  EXPECT_NE(run.out.find("result: 0 (no error)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("backup: 4 backed up, 0 unchanged, 1 not backed up\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.err.find("hotsync: backup: \"KRZ7evnt\" not backed up: ReadAppBlock: the "
                         "handheld answered DLP error 1"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("hotsync: the backup is incomplete"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(side / "backup" / "KRZ7evnt.pdb"));
  for (const char* name : {"KRZ7clok", "KRZ7ibut", "KRZ7pref", "KRZ7updt"}) {
    EXPECT_TRUE(fs::exists(side / "backup" / (std::string(name) + ".pdb"))) << name;
  }
}

#if defined(SORMEL_MAKE_WORKLOAD)
// The live line is for a terminal: a HotSync long enough to show it (a
// generated handheld over the network) leaves none of it in a pipe, and
// --progress shows it in a file, where it clears itself before the lines
// (which --no-progress contradicts).
TEST_F(BackupInstallCliTest, LiveLineOnlyOnATerminalUnlessAsked) {
  const fs::path piped = Side("piped", 20000);
  const fs::path forced = Side("forced", 20000);
  // To a pipe: hotsync's output goes through tee into stdout.txt.
  Child desktop(piped / "run", "/bin/sh",
                {"-c", std::string("exec \"$0\" \"$@\" | tee piped.txt"), SORMEL_HOTSYNC, "sync",
                 "--listen", "127.0.0.1:0", "--timeout", "20", "--profile",
                 (piped / "win.ini").string(), "--backup", (piped / "backup").string()});
  const int port = desktop.ListeningPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(Child(piped / "hh", SORMEL_HOTSYNC,
                  {"handheld", "--connect", "127.0.0.1:" + std::to_string(port), "--handheld",
                   (piped / "handheld").string(), "--user", "Test User", "--timeout", "20"})
                .Wait()
                .status,
            0);
  const Outcome plain = desktop.Wait();
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("backup: 5 backed up"), std::string::npos) << plain.out;
  for (const std::string* text : {&plain.out, &plain.err}) {
    EXPECT_EQ(text->find_first_of("\r\033"), std::string::npos) << *text;
    EXPECT_EQ(text->find("worker-progress"), std::string::npos) << *text;
  }

  const NetworkRun asked =
      NetworkSync(forced, {}, {"--progress", "--backup", (forced / "backup").string()});
  EXPECT_EQ(asked.desktop.status, 0) << asked.desktop.err;
  const std::string& out = asked.desktop.out;
  EXPECT_NE(out.find("\rconduit: \""), std::string::npos) << out;
  // Each line it printed over the live line came after the line was cleared.
  for (size_t at = out.find("\033[K"); at != std::string::npos; at = out.find("\033[K", at + 1)) {
    const char next = at + 3 < out.size() ? out[at + 3] : '\r';
    EXPECT_TRUE(next == '\r' || out[at - 1] == '\r') << out.substr(at > 40 ? at - 40 : 0, 60);
  }
  std::string cleaned;
  for (size_t at = 0; at < out.size();) {
    if (out[at] != '\r') {
      cleaned += out[at++];
      continue;
    }
    const size_t end = out.find("\033[K", at);
    ASSERT_NE(end, std::string::npos) << out.substr(at);
    at = end + 3;
  }
  EXPECT_NE(cleaned.find("backup: \"KRZ7ibut\" -> "), std::string::npos) << cleaned;
  EXPECT_EQ(cleaned.find_first_of("\r\033"), std::string::npos);

  const Outcome both = FolderSync(forced, {"--progress", "--no-progress"});
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.err.find("excludes"), std::string::npos) << both.err;
}
#endif

}  // namespace
