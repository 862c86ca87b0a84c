// Whole HotSyncs through the hotsync program and the built conduit library,
// on the example handheld and data folder: what the user sees (exit status,
// HotSync log, result line) and what lands on the PC and the handheld, for a
// clean run and for each kind of failing step.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "palm/pdb/pdb_file.h"
#include "tests/host/hotsync_fixture.h"

namespace {

using sormel::test::HotsyncCliTest;
using sormel::test::Outcome;
using sormel::test::ReadWhole;
namespace fs = std::filesystem;

class HotsyncSyncTest : public HotsyncCliTest {
 protected:
  void SetUp() override {
    HotsyncCliTest::SetUp();
    fs::remove_all(dir_ / "handheld");
    fs::copy(SORMEL_EXAMPLE_DATA, dir_ / "data", fs::copy_options::recursive);
    ASSERT_EQ(Run(SORMEL_MAKE_EXAMPLE, {(dir_ / "handheld").string()}).status, 0);
    UseDataFolder(dir_ / "data");
    eventsBefore_ = ReadWhole(dir_ / "data" / "Events.TXT");
    eventRecordsBefore_ = Records("KRZ7evnt").size();
    ASSERT_GT(eventRecordsBefore_, 0u);
  }

  void UseDataFolder(const fs::path& folder) {
    std::ofstream(dir_ / "win.ini")
        << "[Sormel]\nDatabasePath=" << (folder / "sormel.mdb").string() << "\n";
  }

  Outcome Sync(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"sync", "--handheld", (dir_ / "handheld").string(),
                                     "--profile", (dir_ / "win.ini").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Hotsync(args);
  }

  std::vector<sormel::PdbRecord> Records(const std::string& db) {
    sormel::PdbDatabase parsed;
    std::string message;
    EXPECT_EQ(sormel::ReadPdbFile((dir_ / "handheld" / (db + ".pdb")).string(), &parsed, &message),
              sormel::PdbError::kNone)
        << message;
    return parsed.records;
  }

  std::string Events() { return ReadWhole(dir_ / "data" / "Events.TXT"); }
  std::string Trace() { return ReadWhole(dir_ / "Sormel.log"); }

  std::string eventsBefore_;
  size_t eventRecordsBefore_ = 0;
};

// Number of lines of a text.
size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(HotsyncSyncTest, CleanRunMovesTheEventsAndFillsTheConfigurationDatabases) {
  const Outcome outcome = Sync();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("log: [19] \nlog: [20] Sormel\n"), std::string::npos) << outcome.out;
  EXPECT_TRUE(Records("KRZ7evnt").empty());
  const std::string events = Events();
  ASSERT_EQ(events.compare(0, eventsBefore_.size(), eventsBefore_), 0);
  EXPECT_GT(Lines(events), Lines(eventsBefore_));
  // One record per well-formed line of each text file.
  for (const char* db : {"KRZ7clok", "KRZ7ibut", "KRZ7updt", "KRZ7pref"}) {
    EXPECT_EQ(Records(db).size(), Lines(ReadWhole(dir_ / "data" / (std::string(db) + ".TXT"))))
        << db;
  }
  EXPECT_EQ(Trace().rfind("OpenConduit starting\n SyncRegisterConduit ..OK\nYornsOpenConduit\n", 0),
            0u);
}

TEST_F(HotsyncSyncTest, FailedOpenOfUpdateInTheDownloadPassEndsTheSession) {
  const std::string updateBefore = ReadWhole(dir_ / "handheld" / "KRZ7updt.pdb");
  const std::string prefBefore = ReadWhole(dir_ / "handheld" / "KRZ7pref.pdb");
  const Outcome outcome = Sync({"--fail", "open:4:0x4321"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.out.find("log: [19] \nlog: [8] Sormel\nlog: [21] Sormel\n"), std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find("0x4321"), std::string::npos);
  for (const char* db : {"KRZ7clok", "KRZ7ibut", "KRZ7evnt"})
    EXPECT_TRUE(Records(db).empty()) << db;
  EXPECT_EQ(ReadWhole(dir_ / "handheld" / "KRZ7updt.pdb"), updateBefore);
  EXPECT_EQ(ReadWhole(dir_ / "handheld" / "KRZ7pref.pdb"), prefBefore);
  EXPECT_GT(Lines(Events()), Lines(eventsBefore_));
  EXPECT_EQ(Trace().find("Upload"), std::string::npos);
}

TEST_F(HotsyncSyncTest, UnwritableDataFolderKeepsTheEventsOnTheHandheld) {
  UseDataFolder(dir_ / "no-such-folder");
  const Outcome outcome = Sync();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.out.find("result: 2"), std::string::npos) << outcome.out;
  EXPECT_NE(
      outcome.err.find(
          "hotsync: the HotSync failed: result 2 (a file could not be opened, read or written)\n"),
      std::string::npos)
      << outcome.err;
  EXPECT_EQ(Records("KRZ7evnt").size(), eventRecordsBefore_);
  EXPECT_NE(Trace().find("Starting Synch operation: Upload\n"), std::string::npos);
}

// A failed Sync Manager call is named on standard error with its database
// and status, and the HotSync's result follows with what it means.
TEST_F(HotsyncSyncTest, SaysOnStandardErrorWhichCallFailed) {
  const Outcome outcome = Sync({"--fail", "read:2:0x4005"});  // the second Clock record
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("syncmgr: SyncReadRecordByIndex: injected failure of call 2 on "
                             "\"KRZ7clok\" (status 0x4005)\n"),
            std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("hotsync: the HotSync failed: result 16389 (0x4005)\n"),
            std::string::npos)
      << outcome.err;
  // The trace holds only its own texts: the failed step shows by the purge
  // that does not follow it.
  EXPECT_EQ(Trace().find("failed for"), std::string::npos) << Trace();
  EXPECT_NE(Trace().find("Download\nOpenRemoteDatabase... CopyHHtoPC.\nOpenRemoteDatabase... "),
            std::string::npos)
      << Trace();
}

// A --fail whose call never came tried nothing out: the host says so, with
// the number of calls the HotSync made, and nothing else changes.
TEST_F(HotsyncSyncTest, AFaultThatNeverFiresIsReported) {
  const Outcome failedEarly = Sync({"--fail", "read:1:0x4005", "--fail", "register:1:0x4321"});
  EXPECT_EQ(failedEarly.status, 1);
  EXPECT_NE(failedEarly.err.find(
                "hotsync: --fail read:1:0x4005 never fired: the HotSync made 0 read calls\n"),
            std::string::npos)
      << failedEarly.err;

  const Outcome far = Sync({"--fail", "read:100000:0x4005"});
  EXPECT_EQ(far.status, 0);
  const std::string said = "hotsync: --fail read:100000:0x4005 never fired: the HotSync made ";
  const size_t at = far.err.find(said);
  ASSERT_NE(at, std::string::npos) << far.err;
  const unsigned long made = std::stoul(far.err.substr(at + said.size()));
  EXPECT_EQ(far.err.substr(at + said.size()), std::to_string(made) + " read calls\n");

  // That is the number of calls indeed: the made-th fires, the next does not.
  SetUp();
  const std::string last = "read:" + std::to_string(made) + ":0x4005";
  const Outcome fired = Sync({"--fail", last});
  EXPECT_EQ(fired.status, 1);
  EXPECT_EQ(fired.err.find("never fired"), std::string::npos) << fired.err;
  SetUp();
  const std::string next = "read:" + std::to_string(made + 1) + ":0x4005";
  const Outcome notFired = Sync({"--fail", next});
  EXPECT_EQ(notFired.status, 0);
  EXPECT_NE(notFired.err.find("hotsync: --fail " + next + " never fired: the HotSync made " +
                              std::to_string(made) + " read calls\n"),
            std::string::npos)
      << notFired.err;
}

TEST_F(HotsyncSyncTest, TwoFailingStepsReportTheLater) {
  const Outcome outcome = Sync({"--fail", "purge:1:0x4501", "--fail", "write:2:0x4502"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.out.find("0x4502"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find("0x4501)"), std::string::npos) << outcome.out;
}

TEST_F(HotsyncSyncTest, FailedRegistrationWritesNoLogEntry) {
  const Outcome outcome = Sync({"--fail", "register:1:5"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out.find("log:"), std::string::npos) << outcome.out;
  EXPECT_EQ(Trace(), "OpenConduit starting\n SyncRegisterConduit ..Failed. return value 5\n");
  EXPECT_EQ(Records("KRZ7evnt").size(), eventRecordsBefore_);
}

}  // namespace
