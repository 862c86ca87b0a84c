// hotsync events as a person runs it: the events of the profile's data
// folder with their buttons' names, in each form, the days asked for, and
// the lines that are no event named on the standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/host/hotsync_fixture.h"

namespace {

using sormel::test::Child;
using sormel::test::HotsyncCliTest;
using sormel::test::HotsyncSidesTest;
using sormel::test::Outcome;
namespace fs = std::filesystem;

// The office's Button file, as it writes it (Windows-1252, CR LF): a name
// with a comma, one with é and the euro sign.
constexpr char kButtons[] =
    "08:00:00 03/01/2024,01A35F0C120000,Main entrance\r\n"
    "08:00:00 03/01/2024,017E219B040000,\"Gate 3, north\"\r\n"
    "08:00:00 03/01/2024,01C48831170000,Caf\xE9 \x80 till\r\n";

// Check bytes worked out by hand (1-Wire CRC-8): 9B, 38, 04, and 1A for
// 010FB7441D0000, a button the Button file does not name.
constexpr char kEvents[] =
    "06:01:10 03/01/24,0A1B2C3D,01A35F0C1200009B\r\n"
    "06:08:52 03/01/24,0A1B2C3D,017E219B04000038\r\n"
    "18:30:00 03/02/24,0A1B2C3E,01C4883117000004\r\n"
    "07:00:00 03/03/24,0A1B2C3D,010FB7441D00001A\r\n";

class EventsCommandTest : public HotsyncCliTest {
 protected:
  void SetUp() override {
    HotsyncCliTest::SetUp();
    fs::create_directories(dir_ / "data");
    std::ofstream(dir_ / "win.ini") << "[Sormel]\nDatabasePath=data/sormel.mdb\n";
    Put("KRZ7ibut.TXT", kButtons);
    Put("Events.TXT", kEvents);
  }
  void Put(const char* name, const std::string& text) {
    std::ofstream(dir_ / "data" / name, std::ios::binary) << text;
  }
};

TEST_F(EventsCommandTest, ListsTheEventsWithTheirNamesInEachForm) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"events"},
       "time                 source    button            name\n"
       "2024-03-01T06:01:10  0A1B2C3D  01A35F0C1200009B  Main entrance\n"
       "2024-03-01T06:08:52  0A1B2C3D  017E219B04000038  Gate 3, north\n"
       "2024-03-02T18:30:00  0A1B2C3E  01C4883117000004  Caf\xC3\xA9 \xE2\x82\xAC till\n"
       "2024-03-03T07:00:00  0A1B2C3D  010FB7441D00001A\n"},
      {{"events", "--format", "csv", "--until", "2024-03-02"},
       "time,source,button,name\n"
       "2024-03-01T06:01:10,0A1B2C3D,01A35F0C1200009B,Main entrance\n"
       "2024-03-01T06:08:52,0A1B2C3D,017E219B04000038,\"Gate 3, north\"\n"
       "2024-03-02T18:30:00,0A1B2C3E,01C4883117000004,Caf\xC3\xA9 \xE2\x82\xAC till\n"},
      {{"events", "--format", "json", "--since", "2024-03-02", "--profile", "win.ini"},
       "[\n"
       "  {\"time\": \"2024-03-02T18:30:00\", \"source\": \"0A1B2C3E\", \"button\": "
       "\"01C4883117000004\", \"name\": \"Caf\xC3\xA9 \xE2\x82\xAC till\"},\n"
       "  {\"time\": \"2024-03-03T07:00:00\", \"source\": \"0A1B2C3D\", \"button\": "
       "\"010FB7441D00001A\", \"name\": \"\"}\n"
       "]\n"},
      {{"events", "--format", "csv", "--since", "2024-03-02", "--until", "2024-03-02"},
       "time,source,button,name\n"
       "2024-03-02T18:30:00,0A1B2C3E,01C4883117000004,Caf\xC3\xA9 \xE2\x82\xAC till\n"},
      {{"events", "--format", "json", "--until", "2024-02-29"}, "[]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome outcome = Hotsync(c.args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, "");
  }
}

// Damaged lines are named and the rest still listed (exit 1); a line a
// HotSync is still writing is not shown at all; the file is not changed.
TEST_F(EventsCommandTest, NamesTheLinesThatAreNoEvent) {
  const std::string events =
      "06:01:10 03/01/24,0A1B2C3D,01A35F0C1200009B\r\n"
      "06:08:52 03/01/24,0A1B2C3D,017E219B04000039\r\n"
      "06:08:52 03/01/24,0A1B2C3D\r\n"
      "18:30:00 03/02/24,0A1B2C3E,01C4883117000004\r\n"
      "07:00:00 03/03/24,0A1B2C3D,010FB74";
  Put("Events.TXT", events);
  const Outcome outcome = Hotsync({"events", "--format", "csv"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            "time,source,button,name\n"
            "2024-03-01T06:01:10,0A1B2C3D,01A35F0C1200009B,Main entrance\n"
            "2024-03-02T18:30:00,0A1B2C3E,01C4883117000004,Caf\xC3\xA9 \xE2\x82\xAC till\n");
  EXPECT_EQ(outcome.err,
            "Events.TXT:2: the button code 017E219B04000039 ends in the check byte 39, which does "
            "not fit its first 14 digits (they take 38): a damaged line\n"
            "Events.TXT:3: not an event: 2 fields where an event has 3 (time,source,button): "
            "\"06:08:52 03/01/24,0A1B2C3D\"\n");
  EXPECT_EQ(sormel::test::ReadWhole(dir_ / "data" / "Events.TXT"), events);
}

TEST_F(EventsCommandTest, UsageErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string inMessage;
  };
  const Case cases[] = {
      {{"events", "--since", "2024-02-30"}, "--since 2024-02-30: not a day; give YYYY-MM-DD"},
      {{"events", "--until", "3/1/2024"}, "--until 3/1/2024: not a day"},
      {{"events", "--since", "2024-03-02", "--until", "2024-03-01"}, "is after --until"},
      {{"events", "--format", "xml"}, "--format xml: expected text, csv or json"},
      {{"events", "--profile", "missing.ini"}, "missing.ini does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome outcome = Hotsync(c.args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find(c.inMessage), std::string::npos) << outcome.err;
  }
}

// Before the first HotSync and without a Button file: nothing to list,
// and a word on why.
TEST_F(EventsCommandTest, SaysWhatIsMissing) {
  fs::remove(dir_ / "data" / "Events.TXT");
  fs::remove(dir_ / "data" / "KRZ7ibut.TXT");
  const Outcome outcome = Hotsync({"events", "--format", "csv"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "time,source,button,name\n");
  EXPECT_EQ(outcome.err,
            "hotsync: no KRZ7ibut.TXT in data/: the events are listed without names\n"
            "hotsync: no Events.TXT in data/ yet: a HotSync brings the handheld's events there\n");
}

class EventsAfterSyncTest : public HotsyncSidesTest {
 protected:
  EventsAfterSyncTest() : HotsyncSidesTest("events_") {}
};

// The example as a new user meets it: a HotSync, then one day's events by
// button name. On 5 March 2024 the example's readers logged the evening
// round of 0A1B2C3D and the night round of 0A1B2C3E (examples/make_example.cpp),
// each button named in the example's KRZ7ibut.TXT.
TEST_F(EventsAfterSyncTest, TheExamplesDayByButtonName) {
  const fs::path side = Side("example");
  ASSERT_EQ(FolderSync(side).status, 0);
  const Outcome outcome = Child(side / "run", SORMEL_HOTSYNC,
                                {"events", "--profile", (side / "win.ini").string(), "--since",
                                 "2024-03-05", "--until", "2024-03-05"})
                              .Wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out,
            "time                 source    button            name\n"
            "2024-03-05T18:00:04  0A1B2C3D  01A35F0C1200009B  Main entrance\n"
            "2024-03-05T18:11:36  0A1B2C3D  01C4883117000004  Server room\n"
            "2024-03-05T18:20:58  0A1B2C3D  017E219B04000038  Loading dock\n"
            "2024-03-05T18:34:12  0A1B2C3D  010FB7441D00001A  Boiler house\n"
            "2024-03-05T18:45:00  0A1B2C3D  0152E96D0200002F  Car park gate\n"
            "2024-03-05T02:00:00  0A1B2C3E  01A35F0C1200009B  Main entrance\n"
            "2024-03-05T02:09:22  0A1B2C3E  01C4883117000004  Server room\n"
            "2024-03-05T02:18:40  0A1B2C3E  010FB7441D00001A  Boiler house\n");
}

}  // namespace
