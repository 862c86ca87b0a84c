/*
 * Runs WriteEvtToTextFile on files in a temporary folder and compares text and result with
 * expected values. Records are described as RecordShape values, MakeList turns them into a linked
 * list of Event nodes, and the file read back must equal what Lines joins. Result 7 reports a step
 * count above 43200 with the lines still written, and 2 a file that could not be used or written.
 * The writer appends, so tables that reuse the file remove or rewrite it between cases.
 */
#include "textfiles/event_writer.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "handheld/record_list.h"
#include "platform/os/stable_storage.h"
#include "session/process_state.h"
#include "tests/support/temp_dir.h"
#include "tests/support/fault_env.h"

namespace sormel {
namespace {

#if defined(_WIN32)
const std::string kEol = "\r\n";
#else
const std::string kEol = "\n";
#endif

// Event record layout.
constexpr size_t kCountOffset = 4;  // 16-bit, PC order
constexpr size_t kIdOffset = 6;
constexpr size_t kAreaOffset = 20;
constexpr size_t kEntrySize = 9;
// Entry k starts at 20 + 9 * k, so the last one, 5439, starts at 48971 and the area ends at 48980.
constexpr size_t kCapacity = 5440;

using Entry = std::array<uint8_t, 9>;
using Id = std::array<uint8_t, 4>;

const Id kRecordId = {0x0A, 0x1B, 0x2C, 0x3D};
// A date entry starts with four zero bytes. Day 0x08 and month 0x0A follow, and 0x06 in byte 7
// gives 2002, as 0x05 gives 2001 in a case below.
const Entry kDate8Oct2002 = {0x00, 0x00, 0x00, 0x00, 0x08, 0x0A, 0x00, 0x06, 0x00};
// The last two bytes count two-second steps, high byte first: 0x3B2F is 15151, or 30302 seconds
// after midnight. The seven bytes before them are the printed code.
const Entry kButton = {0x02, 0x00, 0x00, 0x00, 0x01, 0xB8, 0x1C, 0x3B, 0x2F};  // 08:25:02
const Entry kSkip = {0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// A zero first byte with a nonzero byte among the next three makes a group header; byte 1 is the
// member count.
const Entry kGroupOfTwo = {0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const Entry kGroupOfOne = {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// DeviceSeconds 3116930602 (0xB9C8962A) is 14:03:22 on 8 October 2002.
const Entry kMember1 = {0x11, 0x22, 0x33, 0x44, 0x00, 0x2A, 0x96, 0xC8, 0xB9};
// A member's first four bytes are printed as the id, and its time is in bytes 5 to 8, lowest byte
// first, so a date entry does not affect it.
const Entry kMember2 = {0x55, 0x66, 0x77, 0x88, 0x00, 0x2A, 0x96, 0xC8, 0xB9};

const std::string kButtonLine = "08:25:02 10/08/02,0A1B2C3D,0200000001B81CA2";
const std::string kMember1Line = "14:03:22 10/08/02,11223344,0200000001B81CA2";
const std::string kMember2Line = "14:03:22 10/08/02,55667788,0200000001B81CA2";
const std::string kUndatedButtonLine = "08:25:02 01/01/04,0A1B2C3D,0200000001B81CA2";

struct Placed {
  size_t index;
  Entry entry;
};

// The count is kept apart from the entries, so that a case can end the walk before the last entry
// or claim more than the area holds.
struct RecordShape {
  Id id = kRecordId;
  uint32_t count = 0;               // stored as 16 bits
  std::vector<Entry> entries = {};  // from entry 0 on
  std::vector<Placed> placed = {};  // at given indexes, after filling
  bool fillWithSkips = false;       // every entry 0xFF first
};

// Builds one Event node byte by byte.
RecordNode* MakeEventNode(const RecordShape& shape) {
  RecordNode* node = AllocRecordNode(RecordKind::Event);
  if (node == nullptr) return nullptr;
  uint8_t* p = node->payload();
  p[kCountOffset] = static_cast<uint8_t>(shape.count & 0xFF);
  p[kCountOffset + 1] = static_cast<uint8_t>(shape.count >> 8);
  for (size_t i = 0; i < 4; ++i) p[kIdOffset + i] = shape.id[i];
  // Does not check the index, which must stay below kCapacity: entry 5440 would be written behind
  // the area.
  auto put = [p](size_t index, const Entry& e) {
    for (size_t b = 0; b < kEntrySize; ++b) p[kAreaOffset + kEntrySize * index + b] = e[b];
  };
  // The order decides what remains: the skips come first, or they would wipe out the entries put
  // in below.
  if (shape.fillWithSkips) {
    for (size_t i = 0; i < kCapacity; ++i) put(i, kSkip);
  }
  for (size_t i = 0; i < shape.entries.size(); ++i) put(i, shape.entries[i]);
  for (const Placed& e : shape.placed) put(e.index, e.entry);
  return node;
}

RecordListPtr MakeList(const std::vector<RecordShape>& shapes) {
  RecordListBuilder list;
  for (const RecordShape& shape : shapes) {
    RecordNode* node = MakeEventNode(shape);
    // ASSERT_NE cannot be used in a function that returns a value, so a failed allocation is
    // recorded here and the list ends early.
    EXPECT_NE(node, nullptr);
    if (node == nullptr) break;
    list.Append(node);
  }
  return list.Release();
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + kEol;
  return out;
}

class EventWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetProcessState(); }

  std::string Stem() const { return (dir_.path() / "Events").string(); }
  std::filesystem::path File() const { return dir_.path() / "Events.TXT"; }
  std::string Written() const { return test::ReadFile(File()); }

  test::TempDir dir_;
};

struct WriteCase {
  const char* name;
  std::vector<RecordShape> records;
  std::vector<std::string> lines;
  int32_t result;
};

// Button step count 0xA8C0 is 43200, or 86400 seconds, and still gives the next midnight; 0xA8C1
// gives 12/30/99 and result 7. A group header has the same limit in bytes 6 and 7, but there only
// the result changes, as members carry their own times. In "members past the count are written"
// the header at index 1 is within count 2, so members 2 and 3 are written with the code of entry
// 4, which gets no line itself.
TEST_F(EventWriterTest, DecodesEntries) {
  const WriteCase cases[] = {
      {"single button", {{.count = 2, .entries = {kDate8Oct2002, kButton}}}, {kButtonLine}, 0},
      {"group of two members",
       {{.count = 5, .entries = {kDate8Oct2002, kGroupOfTwo, kMember1, kMember2, kButton}}},
       {kMember1Line, kMember2Line, kButtonLine},
       0},
      {"step count 43200 is the next midnight",
       {{.count = 2, .entries = {kDate8Oct2002, {2, 0, 0, 0, 1, 0xB8, 0x1C, 0xA8, 0xC0}}}},
       {"00:00:00 10/09/02,0A1B2C3D,0200000001B81CA2"},
       0},
      {"step count 43201 is out of range",
       {{.count = 2, .entries = {kDate8Oct2002, {2, 0, 0, 0, 1, 0xB8, 0x1C, 0xA8, 0xC1}}}},
       {"00:00:00 12/30/99,0A1B2C3D,0200000001B81CA2"},
       7},
      {"skip entry changes nothing",
       {{.count = 4, .entries = {kDate8Oct2002, kButton, kSkip, kButton}}},
       {kButtonLine, kButtonLine},
       0},
      {"button before any date", {{.count = 1, .entries = {kButton}}}, {kUndatedButtonLine}, 0},
      {"group of none",
       {{.count = 2, .entries = {{0, 0, 1, 0, 0, 0, 0, 0, 0}, kButton}}},
       {kUndatedButtonLine},
       0},
      {"member dated zero",
       {{.count = 3, .entries = {kGroupOfOne, {0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0}, kButton}}},
       {"00:00:00 01/01/70,11223344,0200000001B81CA2", kUndatedButtonLine},
       0},
      {"date entry bytes e6 and e8 unread",
       {{.count = 2,
         .entries = {{0, 0, 0, 0, 0x1F, 0x0C, 0xFF, 0x05, 0xFF},
                     {2, 0, 0, 0, 1, 0xB8, 0x1C, 0, 0}}}},
       {"00:00:00 12/31/01,0A1B2C3D,0200000001B81CA2"},
       0},
      {"group header offset 43200 accepted",
       {{.count = 4,
         .entries = {kDate8Oct2002, {0, 1, 0, 0, 0, 0, 0xA8, 0xC0, 0}, kMember1, kButton}}},
       {kMember1Line, kButtonLine},
       0},
      {"group header offset above one day",
       {{.count = 4,
         .entries = {kDate8Oct2002, {0, 1, 0, 0, 0, 0, 0xA8, 0xC1, 0}, kMember1, kButton}}},
       {kMember1Line, kButtonLine},
       7},
      {"another check byte",
       {{.count = 1, .entries = {{0x10, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0, 1}}}},
       {"00:00:02 01/01/04,0A1B2C3D,10ABCDEF01234576"},
       0},
      {"count zero", {{.count = 0, .entries = {kDate8Oct2002, kButton}}}, {}, 0},
      {"count ends the walk",
       {{.count = 2, .entries = {kDate8Oct2002, kButton, kButton}}},
       {kButtonLine},
       0},
      {"members past the count are written",
       {{.count = 2, .entries = {kDate8Oct2002, kGroupOfTwo, kMember1, kMember2, kButton}}},
       {kMember1Line, kMember2Line},
       0},
      {"second record starts over",
       {{.count = 2, .entries = {kDate8Oct2002, kButton}},
        {.id = {1, 2, 3, 4}, .count = 1, .entries = {kButton}}},
       {kButtonLine, "08:25:02 01/01/04,01020304,0200000001B81CA2"},
       0},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One test body runs the whole table, so SetUp does not run between rows and a fault code of 7
    // has to be cleared here.
    ResetProcessState();
    std::filesystem::remove(File());
    RecordListPtr list = MakeList(c.records);
    EXPECT_EQ(WriteEvtToTextFile(Stem().c_str(), list.get()), c.result);
    ASSERT_TRUE(std::filesystem::exists(File()));
    EXPECT_EQ(Written(), Lines(c.lines));
  }
}

// New lines go after what the file holds, which stays as it is; a cut last
// line is closed with a line end first, so no new line is glued to it.
TEST_F(EventWriterTest, AppendsAfterWhatTheFileHolds) {
  const struct {
    std::string before;
    std::string lead;  // written before the first new line
  } cases[] = {
      {"earlier line" + kEol, ""},
      {"", ""},
      {"cut line", kEol},
      {"cut after a comma,", kEol},
#if defined(_WIN32)
      {"cut inside its line end\r", "\n"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    test::WriteFile(File(), c.before);
    RecordListPtr list = MakeList({{.count = 2, .entries = {kDate8Oct2002, kButton}}});
    EXPECT_EQ(WriteEvtToTextFile(Stem().c_str(), list.get()), 0);
    // For "cut line" the file becomes that text, a line end, then the button line. After a
    // complete line or in an empty file the lead is empty.
    EXPECT_EQ(Written(), c.before + c.lead + Lines({kButtonLine}));

    // With no line to add, not even the line end is written.
    test::WriteFile(File(), c.before);
    RecordListPtr none = MakeList({{.count = 0}});
    EXPECT_EQ(WriteEvtToTextFile(Stem().c_str(), none.get()), 0);
    EXPECT_EQ(Written(), c.before);
    EXPECT_EQ(WriteEvtToTextFile(Stem().c_str(), nullptr), 0);
    EXPECT_EQ(Written(), c.before);
  }
}

TEST_F(EventWriterTest, EmptyListStillCreatesTheFile) {
  EXPECT_EQ(WriteEvtToTextFile(Stem().c_str(), nullptr), 0);
  EXPECT_TRUE(std::filesystem::exists(File()));
  EXPECT_EQ(Written(), "");
}

TEST_F(EventWriterTest, OnlyEventNodesAreRead) {
  RecordListPtr list(AllocRecordNode(RecordKind::Clock));
  ASSERT_NE(list, nullptr);
  // Read as an Event record, this node would claim at least 255 entries.
  list->payload()[kCountOffset] = 0xFF;
  RecordNode* event = MakeEventNode({.count = 2, .entries = {kDate8Oct2002, kButton}});
  ASSERT_NE(event, nullptr);
  list->next = event;
  event->previous = list.get();
  EXPECT_EQ(WriteEvtToTextFile(Stem().c_str(), list.get()), 0);
  EXPECT_EQ(Written(), Lines({kButtonLine}));
}

TEST_F(EventWriterTest, EntryCountIsLimitedToTheEntryArea) {
  // Every entry a button entry with step count 0: one line per decoded entry.
  const Entry midnight = {0x02, 0x00, 0x00, 0x00, 0x01, 0xB8, 0x1C, 0x00, 0x00};
  const std::string line = "00:00:00 01/01/04,0A1B2C3D,0200000001B81CA2" + kEol;
  // The count is 16 bits wide and can claim more entries than the area holds; 5441 and 0xFFFF must
  // both stop at 5440 lines.
  const struct {
    uint32_t count;
    size_t lines;
  } cases[] = {{5439, 5439}, {5440, 5440}, {5441, 5440}, {0xFFFF, 5440}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    std::filesystem::remove(File());
    RecordListPtr list =
        MakeList({{.count = c.count, .entries = std::vector<Entry>(kCapacity, midnight)}});
    EXPECT_EQ(WriteEvtToTextFile(Stem().c_str(), list.get()), 0);
    const std::string written = Written();
    EXPECT_EQ(written.size(), c.lines * line.size());
    EXPECT_EQ(written.substr(0, line.size()), line);
    EXPECT_EQ(written.substr(written.size() - line.size()), line);
  }
}

// Each entry kind as the last entries of a full entry area. A group whose
// members or code-lending entry would lie past entry 5439 writes the members
// that exist, with an empty button code field when the lending entry does
// not exist.
TEST_F(EventWriterTest, EntriesAtTheEndOfTheArea) {
  // The lending entry follows the members: a header at 5437 with three members needs 5438 to 5440
  // and the code from 5441, so two lines appear with an empty code. In "lending entry last" the
  // button at 5439 lends its code and then gets its own line, still dated 01/01/04, since a
  // member's time does not set the current date.
  const struct {
    const char* name;
    std::vector<Placed> placed;
    std::vector<std::string> lines;
  } cases[] = {
      {"button last", {{5439, kButton}}, {kUndatedButtonLine}},
      {"date last", {{5439, kDate8Oct2002}}, {}},
      {"skip last", {{5439, kSkip}}, {}},
      {"group of none last", {{5439, {0, 0, 0, 1, 0, 0, 0, 0, 0}}}, {}},
      {"group header last, members past the area", {{5439, {0, 3, 0, 0, 0, 0, 0, 0, 0}}}, {}},
      {"one member last, no lending entry",
       {{5438, kGroupOfOne}, {5439, kMember1}},
       {"14:03:22 10/08/02,11223344,"}},
      {"two members last, no lending entry",
       {{5437, kGroupOfTwo}, {5438, kMember1}, {5439, kMember2}},
       {"14:03:22 10/08/02,11223344,", "14:03:22 10/08/02,55667788,"}},
      {"two members of three inside the area",
       {{5437, {0, 3, 0, 0, 0, 0, 0, 0, 0}}, {5438, kMember1}, {5439, kMember2}},
       {"14:03:22 10/08/02,11223344,", "14:03:22 10/08/02,55667788,"}},
      {"lending entry last",
       {{5437, kGroupOfOne}, {5438, kMember1}, {5439, kButton}},
       {kMember1Line, kUndatedButtonLine}},
  };
  // Count 5440 ends exactly at the last entry, while 0xFFFF would lead the walk past it; the lines
  // must be the same.
  for (const uint32_t count : {5440u, 0xFFFFu}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", count " + std::to_string(count));
      std::filesystem::remove(File());
      RecordListPtr list = MakeList({{.count = count, .placed = c.placed, .fillWithSkips = true}});
      EXPECT_EQ(WriteEvtToTextFile(Stem().c_str(), list.get()), 0);
      EXPECT_EQ(Written(), Lines(c.lines));
    }
  }
}

TEST_F(EventWriterTest, PathThatCannotBeUsedGivesTwo) {
  RecordListPtr list = MakeList({{.count = 2, .entries = {kDate8Oct2002, kButton}}});
  // Base of 255 characters: 259 with ".TXT", the longest path taken.
  std::filesystem::path folder = dir_.path();
  while (folder.string().size() < 200) folder /= std::string(40, 'd');
  std::filesystem::create_directories(folder);
  // One character goes to the separator. A folder that starts below 200 characters grows by 41 at
  // a time and ends at 200 to 240, which leaves 14 to 54 for the name.
  const size_t room = 255 - folder.string().size() - 1;
  const std::string fits = (folder / std::string(room, 'e')).string();
  const std::string tooLong = (folder / std::string(room + 1, 'e')).string();
  ASSERT_EQ(fits.size(), 255u);

  EXPECT_EQ(WriteEvtToTextFile(fits.c_str(), list.get()), 0);
  EXPECT_EQ(test::ReadFile(fits + ".TXT"), Lines({kButtonLine}));
  EXPECT_EQ(WriteEvtToTextFile(tooLong.c_str(), list.get()), 2);
  EXPECT_FALSE(std::filesystem::exists(tooLong + ".TXT"));
  EXPECT_EQ(WriteEvtToTextFile(std::string(5000, 'x').c_str(), list.get()), 2);
  EXPECT_EQ(WriteEvtToTextFile(nullptr, list.get()), 2);
  // The writer does not create a missing folder; it reports 2.
  const std::string noFolder = (dir_.path() / "missing" / "Events").string();
  EXPECT_EQ(WriteEvtToTextFile(noFolder.c_str(), list.get()), 2);
}

// A file of some 10 MB is flushed to the disk while it is written, and a
// flush that fails then fails the whole file, like a failed closing flush:
// the system may report a failed write to one flush only, so the closing
// one could pass.
TEST_F(EventWriterTest, FailedEarlyFlushGivesTwo) {
  constexpr size_t kRecords = 45;  // 244,800 lines of 44 characters or more
  std::vector<RecordShape> shapes(
      kRecords, {.count = kCapacity, .entries = std::vector<Entry>(kCapacity, kButton)});
  RecordListPtr list = MakeList(shapes);
  const std::string line = kUndatedButtonLine + kEol;

  test::FaultEnv env;
  EXPECT_EQ(WriteEvtToTextFile(Stem().c_str(), list.get()), 0);
  EXPECT_GT(env.FlushWrittenDataCalls(), 0) << "flushed while writing";
  EXPECT_EQ(std::filesystem::file_size(File()), kRecords * kCapacity * line.size());

  std::filesystem::remove(File());
  // The same list was written with result 0 just before, so the 2 comes from the failing flush.
  env.FailFlushWrittenData(true);
  EXPECT_EQ(WriteEvtToTextFile(Stem().c_str(), list.get()), 2);
}

#if !defined(_WIN32)
// The file may grow only to a limit: the writes past it fail, and the writer
// must report 2 so that the handheld's events are kept.
TEST_F(EventWriterTest, FailedWritesGiveTwo) {
  const Entry midnight = {0x02, 0x00, 0x00, 0x00, 0x01, 0xB8, 0x1C, 0x00, 0x00};
  const std::string line = "00:00:00 01/01/04,0A1B2C3D,0200000001B81CA2" + kEol;
  constexpr rlim_t kLimit = 1000;
  // 30 lines fail only when the buffer is flushed at the end; 5440 lines
  // fail while the walk is still writing.
  for (const size_t entries : {30u, 5440u}) {
    SCOPED_TRACE(entries);
    std::filesystem::remove(File());
    RecordListPtr list = MakeList({{.count = static_cast<uint32_t>(entries),
                                    .entries = std::vector<Entry>(entries, midnight)}});
    // The limit applies to the whole process, and a lowered hard limit cannot be raised again
    // without privilege, so it is set in a child.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      // By default the signal sent at the limit would end the child; ignored, it lets the write
      // fail with an error that the writer can report.
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{kLimit, kLimit};
      // 100 differs from the expected 2, so a limit that could not be set is not taken for a
      // failed write.
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
      // _exit passes the result on as the exit status and skips destructors and exit handlers, so
      // the child does not clean up what the parent still checks.
      _exit(WriteEvtToTextFile(Stem().c_str(), list.get()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    // What reached the file before the limit is the start of the lines.
    const std::string written = Written();
    EXPECT_EQ(written.size(), kLimit);
    std::string all;
    for (size_t i = 0; i < entries; ++i) all += line;
    EXPECT_EQ(written, all.substr(0, written.size()));
  }
}
#endif

}  // namespace
}  // namespace sormel
