// Whole HotSyncs of one generated handheld, failing in every place a
// HotSync can fail: each call of each Sync Manager operation in turn, the
// event file breaking off part-way (a file-size limit, in a child process),
// and configuration files that cannot be read. After each run: nothing lost,
// nothing the event file held changed, each database in a state the road
// of the session explains, and the trace file and HotSync log showing where
// the session stopped or went on.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "handheld/record_list.h"
#include "tests/reliability/reliability_fixture.h"

namespace sormel::test::reliability {
namespace {

namespace fs = std::filesystem;

using FaultMatrixTest = ReliabilityFixture;

// --- Every Sync Manager call failing in turn ---------------------------------

class SyncManagerFaultTest : public ReliabilityFixture,
                             public ::testing::WithParamInterface<const char*> {};

// The N-th call of the operation fails, for N = 1, 2, ... until N passes the
// number of calls a HotSync makes, which the run shows by succeeding.
TEST_P(SyncManagerFaultTest, EachCallFailingInTurnLosesNothing) {
  const std::string op = GetParam();
  const int32_t status = 0x4A5A;  // a status no call gives by itself
  const uint32_t callsOfACleanRun = ExpectedOutcome(hh_, {}).calls[op];
  uint32_t nth = 1;
  for (;; ++nth) {
    SCOPED_TRACE(op + " call " + std::to_string(nth) + " fails");
    Stage();
    ASSERT_EQ(SyncHostInjectFault(op.c_str(), nth, status), 0);
    const int32_t result = Sync();
    ExpectOutcome(ExpectedOutcome(hh_, {op, nth, status}), result, LogEntries());
    if (result == 0) {
      EXPECT_TRUE(messages_.empty());
      break;
    }
    // The Sync Manager says which call it failed, and nothing else went wrong.
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_NE(messages_[0].find("injected failure of call " + std::to_string(nth) + " "),
              std::string::npos)
        << messages_[0];
    ASSERT_LT(nth, 500u) << "a fault staged far past any call still made the HotSync fail";
  }
  EXPECT_EQ(nth - 1, callsOfACleanRun) << "fault points of " << op;
  std::printf("fault matrix: %u fault points of \"%s\"\n", nth - 1, op.c_str());
  RecordProperty("fault_points", static_cast<int>(nth - 1));
}

INSTANTIATE_TEST_SUITE_P(AllOperations, SyncManagerFaultTest,
                         ::testing::Values("register", "open", "count", "read", "write", "purge"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           return std::string(param.param);
                         });

// --- Memory running out -------------------------------------------------------

// Each allocation of a record node or record buffer in turn finds no
// memory: the step reports it, the HotSync fails, and nothing is lost.
TEST_F(FaultMatrixTest, EachAllocationFailingInTurnLosesNothing) {
  int points = 0;
  for (int64_t nth = 1;; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth) + " fails");
    Stage();
    env_.FailAllocationAt(nth);
    const int32_t result = Sync();
    env_.FailAllocationAt(0);
    EXPECT_EQ(env_.LiveBlocks(), 0);
    EXPECT_EQ(env_.LiveBulkBlocks(), 0);
    const auto now = ReadHandheld(handheld_);
    ExpectNothingLost(hh_, oldEvents_, Events(), now);
    if (result == 0) {
      EXPECT_EQ(now, ExpectedOutcome(hh_, {}).handheld);
      break;
    }
    ++points;
    EXPECT_EQ(LogEntries().back(), (std::pair<int32_t, std::string>{21, "Sormel"}));
    ASSERT_LT(nth, 500) << "an allocation far past the last one still made the HotSync fail";
  }
  std::printf("fault matrix: %d allocation failure points\n", points);
  EXPECT_GT(points, 20);
}

// --- The event file breaking off part-way ------------------------------------

// The event file takes `room` more bytes and then fails. The session keeps
// the events on the handheld and goes on; the next HotSync brings them all.
TEST_F(FaultMatrixTest, EventFileBreakingOffKeepsTheEventsOnTheHandheld) {
  const std::string all = hh_.AllEventLines();
  const size_t firstLine = all.find('\n') + 1;
  const struct {
    const char* name;
    size_t room;
  } cases[] = {
      {"no room at all", 0},
      {"one byte", 1},
      {"half a line", firstLine / 2},
      {"exactly one line", firstLine},
      {"all but the last byte", all.size() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stage();
    const auto [result, log] =
        SyncInChildWithFileSizeLimit(static_cast<rlim_t>(oldEvents_.size() + c.room));
    Conditions conditions;
    conditions.eventFileRoom = c.room;
    ExpectOutcome(ExpectedOutcome(hh_, conditions), result, log);

    // The next HotSync, with room enough, appends every event again after
    // what the broken one left, closing a cut line first.
    ResetProcessState();
    HsLogClear();
    EXPECT_EQ(Sync(), 0);
    const std::string left = all.substr(0, c.room);
    const bool cut = !left.empty() && left.back() != '\n';
    EXPECT_EQ(Events(), oldEvents_ + left + (cut ? "\n" : "") + all);
    const auto now = ReadHandheld(handheld_);
    EXPECT_TRUE(now[kEvent].empty());
    ExpectNothingLost(hh_, oldEvents_, Events(), now);
  }
}

// The file-size limit stops a database from being written back at its
// close: the Preferences upload (ten records, the largest file) never
// reaches the handheld's file, which stays whole and empty after the
// download pass's purge, and no temporary file is left. The failed close is
// recorded, so the HotSync does not report success; the text file is the
// master copy and the next HotSync uploads it.
TEST_F(FaultMatrixTest, DatabaseNotWrittenBackAtItsCloseStaysWhole) {
  Shape shape;
  shape.textLines[kPrefs] = 10;
  hh_ = HandheldMaker(kHandheldSeed).Make(shape);
  oldEvents_.clear();
  Stage();
  const auto [result, log] = SyncInChildWithFileSizeLimit(3000);
  Conditions conditions;
  conditions.closeFailsFor = kPrefs;
  conditions.closeStatus = kSyncErrWriteBack;
  ExpectOutcome(ExpectedOutcome(hh_, conditions), result, log);
  EXPECT_FALSE(fs::exists(handheld_ / "KRZ7pref.pdb.tmp"));

  ResetProcessState();
  HsLogClear();
  EXPECT_EQ(Sync(), 0);
  EXPECT_EQ(RecordsOf("KRZ7pref"), hh_.uploaded[kPrefs]);
}

// --- Configuration files that cannot be read ---------------------------------

// A folder where a configuration file should be: the file opens but nothing
// can be read from it. The reader reports it (2) instead of passing it off
// as an empty file; the database stays empty after its purge, and the next
// HotSync fills it again from the text file, the master copy.
TEST_F(FaultMatrixTest, UnreadableConfigurationFileLeavesItsDatabaseEmpty) {
  for (int kind : {kClock, kButton, kUpdate, kPrefs}) {
    SCOPED_TRACE(kDatabaseNames[kind]);
    Stage();
    const fs::path file = data_ / (std::string(kDatabaseNames[kind]) + ".TXT");
    fs::remove(file);
    fs::create_directory(file);
    const int32_t result = Sync();
    Conditions conditions;
    conditions.readError[kind] = true;
    ExpectOutcome(ExpectedOutcome(hh_, conditions), result, LogEntries());
  }
}

}  // namespace
}  // namespace sormel::test::reliability
