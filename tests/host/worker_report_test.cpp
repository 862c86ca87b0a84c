// The report a served worker gives the service: whatever it holds comes back
// as it went, and a line of any other shape is no report.
#include "host/worker_report.h"

#include <gtest/gtest.h>

#include <string>

namespace sormel::host {
namespace {

// Each report is written as a line, parsed back and compared as a whole struct; then one line is
// pinned byte for byte, because a round trip alone would still pass if writer and parser changed
// their format together.
TEST(WorkerReportTest, RoundTripsAndRefusesOtherLines) {
  // The last row goes to the limits: a negative result, UINT64_MAX counts, and an error text with
  // a line feed, quotes, spaces, an equals sign and the byte 0xFF.
  const WorkerReport reports[] = {
      {},
      {true, 0, 5078, 2, 1, 9, ""},
      {true, 0x4111, 0, 0, 0, 0, "the sync could not be ended on the handheld: cut"},
      {true, -3, UINT64_MAX, 7, 0, UINT64_MAX,
       "a line\nwith \"quotes\", spaces= and \x01 bytes \xFF"},
  };
  for (const WorkerReport& report : reports) {
    const std::string line = FormatWorkerReport(report);
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    WorkerReport back;
    // A stale count is planted so that a parser returning true without setting events fails the
    // comparison below.
    back.events = 99;
    ASSERT_TRUE(ParseWorkerReport(line, &back));
    EXPECT_EQ(back, report);
  }
  // The error text travels as two hex digits a byte, so "x" (0x78) becomes 78; that keeps line
  // feeds and spaces out of the line.
  EXPECT_EQ(FormatWorkerReport({true, 0, 12, 3, 4, 5, "x"}),
            "worker-report: result=0 events=12 backed_up=3 installed=4 config_problems=5 error=78");

  // Near misses: fields left out or swapped, half a byte of hex ("7"), a minus sign on events,
  // though result may be negative, and text before or after the report.
  for (const char* other : {
           "result: 0 (no error)",
           "events: 12 appended to Events.TXT",
           "worker-report: result=0 events=12 backed_up=3 installed=4 config_problems=0",
           "worker-report: result=0 events=12 backed_up=3 installed=4 error=",
           "worker-report: result=0 events=12 backed_up=3 installed=4 config_problems=0 error=7",
           "worker-report: result=x events=12 backed_up=3 installed=4 config_problems=0 error=",
           "worker-report: events=12 result=0 backed_up=3 installed=4 config_problems=0 error=",
           "worker-report: result=0 events=-1 backed_up=3 installed=4 config_problems=0 error=",
           "worker-report: result=0 events=1 backed_up=3 installed=4 config_problems=x error=",
           "worker-report: result=0 events=1 backed_up=3 installed=4 config_problems=0 error= "
           "extra",
           "Jane: worker-report: result=0 events=12 backed_up=3 installed=4 config_problems=0 "
           "error=",
       }) {
    WorkerReport untouched{true, 1, 2, 3, 4, 5, "kept"};
    EXPECT_FALSE(ParseWorkerReport(other, &untouched)) << other;
    // A refused line leaves the caller's struct as it was, so the parser may not store fields
    // before the whole line has passed.
    EXPECT_EQ(untouched, (WorkerReport{true, 1, 2, 3, 4, 5, "kept"}));
  }
}

// Where a worker is comes back as it went, a database's name whatever its
// bytes; a line of any other shape is no progress.
TEST(WorkerReportTest, ProgressRoundTripsAndRefusesOtherLines) {
  // The third row has done far above a total of 0: the parser does not hold one against the other.
  const WorkerProgress progresses[] = {
      {"connect", "", 0, 0},
      {"backup", "Memo DB", 120, 400},
      {"conduit", "a \"name\"\nwith= bytes \x01\xFF", UINT64_MAX, 0},
  };
  for (const WorkerProgress& progress : progresses) {
    const std::string line = FormatWorkerProgress(progress);
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    WorkerProgress back{"x", "y", 1, 2};
    ASSERT_TRUE(ParseWorkerProgress(line, &back));
    EXPECT_EQ(back, progress);
    WorkerReport report;
    // Both parsers must refuse the other's lines, which differ in their prefix; the first entry of
    // the list below tries the opposite direction.
    EXPECT_FALSE(ParseWorkerReport(line, &report));
  }
  // The name goes as hex too: M is 4D, e 65, m 6D, o 6F, D 44, B 42.
  EXPECT_EQ(FormatWorkerProgress({"backup", "MemoDB", 3, 12}),
            "worker-progress: phase=backup done=3 total=12 database=4D656D6F4442");

  // A phase must be there and "Backup" with a capital is refused; 4d6 has an odd digit left over.
  for (const char* other : {
           "worker-report: result=0 events=12 backed_up=3 installed=4 error=",
           "worker-progress: phase=backup done=3 total=12",
           "worker-progress: phase= done=3 total=12 database=",
           "worker-progress: phase=Backup done=3 total=12 database=",
           "worker-progress: phase=backup total=12 done=3 database=",
           "worker-progress: phase=backup done=-3 total=12 database=",
           "worker-progress: phase=backup done=3 total=12 database=4d6",
           "worker-progress: phase=backup done=3 total=12 database=4d extra",
           "Jane: worker-progress: phase=backup done=3 total=12 database=",
       }) {
    WorkerProgress untouched{"end", "kept", 1, 2};
    EXPECT_FALSE(ParseWorkerProgress(other, &untouched)) << other;
    EXPECT_EQ(untouched, (WorkerProgress{"end", "kept", 1, 2}));
  }
}

}  // namespace
}  // namespace sormel::host
