// The events file as the office reads it: each line taken apart and checked,
// the file read as a stream that never shows a half line, each event joined
// with its button's name, and the listing in its three forms.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "office/events_file.h"
#include "office/events_format.h"
#include "office/events_list.h"
#include "office/events_names.h"
#include "tests/support/temp_dir.h"

namespace sormel::office {
namespace {

// Check bytes worked out by hand with the 1-Wire CRC-8 over c0, c6..c1:
// 0200000001B81C takes A2, 01A35F0C120000 9B, 017E219B040000 38,
// 01C48831170000 04, 0152E96D020000 2F.
constexpr char kGoodLine[] = "08:25:02 10/08/02,0A1B2C3D,0200000001B81CA2";

// Takes the good line apart into its three fields. The button code is kept as text with its check
// byte, and once more as bytes without it.
TEST(EventLineTest, AnEventLineGivesItsTimeIdsAndCode) {
  Event event;
  std::string problem;
  ASSERT_TRUE(ParseEventLine(kGoodLine, &event, &problem)) << problem;
  EXPECT_STREQ(FormatIsoTime(event.time).data(), "2002-10-08T08:25:02");
  EXPECT_STREQ(event.source, "0A1B2C3D");
  EXPECT_STREQ(event.button, "0200000001B81CA2");
  // Seven bytes in the order the digits are written, 02 first and 1C last. The check byte A2 is
  // left out, so this id can be looked up among the button names, whose codes may be written
  // without one.
  const uint8_t id[] = {0x02, 0x00, 0x00, 0x00, 0x01, 0xB8, 0x1C};
  EXPECT_EQ(std::vector<uint8_t>(event.id, event.id + 7), std::vector<uint8_t>(id, id + 7));
}

// Two-digit years as the conduit reads them: 00 to 95 are 2000 to 2095,
// 96 to 99 the 1990s (a button entry before any date entry is dated 04).
TEST(EventLineTest, TwoDigitYearsAsTheConduitReadsThem) {
  // The pairs sit on both sides of the turn: 95 gives 2095 and 96 gives 1996. February 29 is taken
  // in 96 and in 00, both leap years.
  const struct {
    const char* time;
    const char* iso;
  } cases[] = {
      {"00:00:00 01/01/00", "2000-01-01T00:00:00"}, {"23:59:59 12/31/95", "2095-12-31T23:59:59"},
      {"12:00:00 02/29/96", "1996-02-29T12:00:00"}, {"00:00:00 12/30/99", "1999-12-30T00:00:00"},
      {"06:01:10 01/01/04", "2004-01-01T06:01:10"}, {"00:00:00 02/29/00", "2000-02-29T00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    Event event;
    std::string problem;
    // The time can change without a new check byte, because A2 covers the button's code alone.
    ASSERT_TRUE(
        ParseEventLine(std::string(c.time) + ",0A1B2C3D,0200000001B81CA2", &event, &problem))
        << problem;
    EXPECT_STREQ(FormatIsoTime(event.time).data(), c.iso);
  }
}

TEST(EventLineTest, DamagedLinesSayWhatIsWrong) {
  // The lines are std::string because some fields hold control bytes. The escape sequence's row
  // gives its length, 45: 27 up to the second comma, 4 for the sequence and 14 digits. In the row
  // ending in CR the CR counts as part of the code: dropping line ends is the file reader's work,
  // not this function's.
  const struct {
    std::string line;
    const char* said;
  } cases[] = {
      {"08:25:02 10/08/02,0A1B2C3D,0200000001B81CA3",
       "check byte A3, which does not fit its first 14 digits (they take A2)"},
      {"08:25:02 10/08/02,0A1B2C3D", "2 fields where an event has 3"},
      {"08:25:02 10/08/02,0A1B2C3D,0200000001B81CA2,x", "4 fields"},
      {"", "an empty line"},
      {"08:25:02 10/08/2002,0A1B2C3D,0200000001B81CA2", "not of the form hh:mm:ss mm/dd/yy"},
      {"08-25-02 10/08/02,0A1B2C3D,0200000001B81CA2", "not of the form"},
      {"24:00:00 10/08/02,0A1B2C3D,0200000001B81CA2", "no real date and time"},
      {"08:60:00 10/08/02,0A1B2C3D,0200000001B81CA2", "no real date and time"},
      {"08:25:02 02/29/03,0A1B2C3D,0200000001B81CA2", "no real date and time"},
      {"08:25:02 13/01/03,0A1B2C3D,0200000001B81CA2", "no real date and time"},
      {"08:25:02 10/08/02,0A1B2C3G,0200000001B81CA2", "source \"0A1B2C3G\" is not 8 hex"},
      {"08:25:02 10/08/02,0A1B2C,0200000001B81CA2", "source \"0A1B2C\""},
      {"08:25:02 10/08/02,0A1B2C3D,0200000001B81C", "button code \"0200000001B81C\" is not 16"},
      {"08:25:02 10/08/02,0A1B2C3D,0200000001B81CA2\r", "button code \"0200000001B81CA2\\x0D\""},
      {std::string("08:25:02 10/08/02,0A1B2C3D,\x1B[2J00000001B81CA2", 45), "\"\\x1B[2J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Event event;
    std::string problem;
    EXPECT_FALSE(ParseEventLine(c.line, &event, &problem));
    // The message shows control bytes as text, such as \x0D and \x1B, so a damaged line can be
    // printed without acting on the terminal.
    EXPECT_NE(problem.find(c.said), std::string::npos) << problem;
  }
}

class EventsFileTest : public ::testing::Test {
 protected:
  // Reads the file whole: "event <time> <source> <button>" or
  // "line <n>: <problem>" a line.
  std::vector<std::string> ReadAll(const std::string& bytes) {
    const std::string path = (dir_.path() / "Events.TXT").string();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    // Closing writes out what is still buffered; the reader opens the same path next and must find
    // all the bytes.
    std::fclose(file);
    EventsFileReader reader;
    std::string why;
    EXPECT_TRUE(reader.Open(path, &why)) << why;
    std::vector<std::string> seen;
    Event event;
    std::string problem;
    // A damaged line comes back as a result like an event does, and reading goes on after it; kEnd
    // is what leaves the loop.
    for (;;) {
      const EventsFileReader::Result result = reader.Next(&event, &problem);
      if (result == EventsFileReader::Result::kEnd) break;
      // The line number is asked for before the next call to Next, as it belongs to the line just
      // returned.
      seen.push_back(result == EventsFileReader::Result::kEvent
                         ? std::string("event ") + FormatIsoTime(event.time).data() + " " +
                               event.source + " " + event.button
                         : "line " + std::to_string(reader.lineNumber()) + ": " + problem);
    }
    // Reaching kEnd is not taken as proof that the file was read whole: a failed read has a flag
    // of its own, looked at once the loop is over.
    EXPECT_FALSE(reader.readFailed());
    return seen;
  }

  test::TempDir dir_;
};

TEST_F(EventsFileTest, DamagedLinesAreNamedAndTheOthersStillRead) {
  const std::string longLine(100, 'x');
  // The length 25 is given because a string made from the bare literal would stop at the zero
  // byte: 7 for "garbage", 1 for the zero, 16 for the words after it and 1 for the line feed.
  const std::vector<std::string> seen = ReadAll(
      "06:01:10 03/01/24,0A1B2C3D,01A35F0C1200009B\r\n"
      "06:08:52 03/01/24,0A1B2C3D,017E219B04000039\r\n" +
      longLine + "\n" + std::string("garbage\0with a zero byte\n", 25) +
      "06:16:20 03/01/24,0A1B2C3D,01C4883117000004\n");
  const std::vector<std::string> expected = {
      "event 2024-03-01T06:01:10 0A1B2C3D 01A35F0C1200009B",
      "line 2: the button code 017E219B04000039 ends in the check byte 39, which does not fit its "
      "first 14 digits (they take 38): a damaged line",
      "line 3: a line of 100 characters, too long for an event: \"" + std::string(48, 'x') +
          "\"...",
      "line 4: not an event: 1 field where an event has 3 (time,source,button): "
      "\"garbage\\x00with a zero byte\"",
      "event 2024-03-01T06:16:20 0A1B2C3D 01C4883117000004",
  };
  EXPECT_EQ(seen, expected);
}

// A HotSync appends while the file is read: its last line has no line end
// yet, and is not shown until it has one.
TEST_F(EventsFileTest, AHalfLastLineIsNotShown) {
  const std::string whole = "06:01:10 03/01/24,0A1B2C3D,01A35F0C1200009B\n";
  // The code stops after 12 of its 16 digits; the last check below appends 0038 and a line feed,
  // which makes it the valid 017E219B04000038.
  const std::string half = "06:08:52 03/01/24,0A1B2C3D,017E219B0400";
  const std::vector<std::string> one = {"event 2024-03-01T06:01:10 0A1B2C3D 01A35F0C1200009B"};
  EXPECT_EQ(ReadAll(whole + half), one);
  // All fields are there, but a CR alone does not end a line: the line feed may still be on its
  // way.
  EXPECT_EQ(ReadAll(whole + "06:08:52 03/01/24,0A1B2C3D,017E219B04000038\r"), one);
  // Length alone does not make it a damaged line either; it is reported once its line end has
  // come.
  EXPECT_EQ(ReadAll(whole + std::string(150, 'x')), one);  // a long line, cut short
  EXPECT_EQ(ReadAll(whole + half + "0038\n").size(), 2u);
}

TEST_F(EventsFileTest, ButtonNamesAreTheConduitReadersAsUtf8) {
  // As the office writes them: a name with a comma (quoted), one with é
  // (0xE9) and the euro sign (0x80), a code named twice, a 16-digit code,
  // a name longer than the handheld's 32 characters.
  test::WriteFile(dir_.path() / "KRZ7ibut.TXT",
                  "08:00:00 03/01/2024,01A35F0C120000,Main entrance\r\n"
                  "08:00:00 03/01/2024,017E219B040000,\"Gate 3, north\"\r\n"
                  "08:00:00 03/01/2024,01C48831170000,Caf\xE9 \x80 till\r\n"
                  "08:00:00 03/01/2024,01A35F0C120000,Main entrance again\r\n"
                  "08:00:00 03/01/2024,0152E96D0200002F,Car park gate\r\n"
                  "08:00:00 03/01/2024,0200000001B81C,A name longer than the handheld holds\r\n"
                  "too,short\r\n");
  ButtonNames names;
  std::string why;
  // As with the configuration check, the folder is handed over with its slash at the end.
  ASSERT_TRUE(names.Load(dir_.path().string() + "/", &why)) << why;
  EXPECT_TRUE(names.found());
  // Ids are looked up without a check byte, so the 16-digit 0152E96D0200002F is found by its first
  // 14 digits. Of two names for one code the first stays. The long name is cut to 32 characters,
  // the last of them a space, and an unknown id gives an empty name.
  const struct {
    uint8_t id[7];
    const char* name;
  } cases[] = {
      {{0x01, 0xA3, 0x5F, 0x0C, 0x12, 0x00, 0x00}, "Main entrance"},
      {{0x01, 0x7E, 0x21, 0x9B, 0x04, 0x00, 0x00}, "Gate 3, north"},
      {{0x01, 0xC4, 0x88, 0x31, 0x17, 0x00, 0x00}, "Caf\xC3\xA9 \xE2\x82\xAC till"},
      {{0x01, 0x52, 0xE9, 0x6D, 0x02, 0x00, 0x00}, "Car park gate"},
      {{0x02, 0x00, 0x00, 0x00, 0x01, 0xB8, 0x1C}, "A name longer than the handheld "},
      {{0x01, 0x0F, 0xB7, 0x44, 0x1D, 0x00, 0x00}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(names.NameOf(c.id), c.name);
  // Seven lines make five names: the second name for 01A35F0C120000 and the line with too few
  // fields add none.
  EXPECT_EQ(names.size(), 5u);

  ButtonNames none;
  // A missing names file is no failure: Load still returns true, and found() tells the difference,
  // so events can be listed without names.
  ASSERT_TRUE(none.Load((dir_.path() / "missing").string() + "/", &why)) << why;
  EXPECT_FALSE(none.found());
}

TEST(EventsFormatTest, EachFormEscapesWhatCameFromTheFiles) {
  Event event;
  std::string problem;
  ASSERT_TRUE(ParseEventLine(kGoodLine, &event, &problem)) << problem;
  // CSV quotes a name just when it holds a comma or a quote, and doubles the quotes inside. JSON
  // starts its row with the line break instead of ending with it. With no name, CSV keeps the last
  // comma so that the columns stay four, while the text form drops the two spaces as well.
  const struct {
    EventsFormat format;
    const char* name;
    const char* row;
  } cases[] = {
      {EventsFormat::kCsv, "Gate 3, north",
       "2002-10-08T08:25:02,0A1B2C3D,0200000001B81CA2,\"Gate 3, north\"\n"},
      {EventsFormat::kCsv, "The \"old\" gate",
       "2002-10-08T08:25:02,0A1B2C3D,0200000001B81CA2,\"The \"\"old\"\" gate\"\n"},
      {EventsFormat::kCsv, "Caf\xC3\xA9",
       "2002-10-08T08:25:02,0A1B2C3D,0200000001B81CA2,Caf\xC3\xA9\n"},
      {EventsFormat::kCsv, "", "2002-10-08T08:25:02,0A1B2C3D,0200000001B81CA2,\n"},
      {EventsFormat::kJson, "A \"b\" \\ c\x1B\r",
       "\n  {\"time\": \"2002-10-08T08:25:02\", \"source\": \"0A1B2C3D\", \"button\": "
       "\"0200000001B81CA2\", \"name\": \"A \\\"b\\\" \\\\ c\\u001B\\r\"}"},
      {EventsFormat::kText, "Caf\xC3\xA9 \x1B[2J",
       "2002-10-08T08:25:02  0A1B2C3D  0200000001B81CA2  Caf\xC3\xA9 \\x1B[2J\n"},
      {EventsFormat::kText, "", "2002-10-08T08:25:02  0A1B2C3D  0200000001B81CA2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendEventRow(c.format, event, c.name, true, &out);
    EXPECT_EQ(out, c.row);
  }
}

TEST(EventDaysTest, DaysAreRealDaysAndBothEndsAreKept) {
  // Month and day need two digits and the year four. February 29 is refused for 2023 and taken for
  // 2024.
  const struct {
    const char* text;
    bool ok;
    int32_t day;
  } cases[] = {
      {"2024-03-01", true, 20240301}, {"2024-02-29", true, 20240229}, {"2023-02-29", false, 0},
      {"2024-13-01", false, 0},       {"2024-3-1", false, 0},         {"2024-03-01x", false, 0},
      {"24-03-01", false, 0},         {"2024/03/01", false, 0},       {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int32_t day = 0;
    EXPECT_EQ(ParseIsoDay(c.text, &day), c.ok);
    // The day is compared for accepted texts alone; what a refused text leaves in it is not laid
    // down here.
    if (c.ok) {
      EXPECT_EQ(day, c.day);
    }
  }
  // A day is the number yyyymmdd, so days compare as plain integers. March 2 at 23:59:59 is
  // 20240302, equal to the span's end and still inside, while one second before March 1 is
  // 20240229 and outside.
  const DaySpan march1to2{20240301, 20240302};
  EXPECT_FALSE(march1to2.Holds({2024, 2, 29, 23, 59, 59}));
  EXPECT_TRUE(march1to2.Holds({2024, 3, 1, 0, 0, 0}));
  EXPECT_TRUE(march1to2.Holds({2024, 3, 2, 23, 59, 59}));
  EXPECT_FALSE(march1to2.Holds({2024, 3, 3, 0, 0, 0}));
}

}  // namespace
}  // namespace sormel::office
