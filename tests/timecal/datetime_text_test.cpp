// Date-time texts and OLE dates: the formatters, the swap, the conversions
// into OLE dates and the offset addition.

#include "timecal/datetime_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "session/process_state.h"
#include "tests/timecal/reference_calendar.h"
#include "timecal/calendar.h"

namespace sormel {
namespace {

using test::Date;
using test::OleValue;

// Checks the conversions between device seconds, four-byte date fields, texts and OLE dates, first
// on tables of fixed values, then on several hundred thousand generated ones. Device seconds count
// from 1904, with one extra day in the counts for dates before 2001, so 86400 stands for 1 January
// 1904, and 0 has a text of its own. The two device formatters write into one shared area, and the
// conversions into OLE dates leave their result in SharedOleDate as well as returning it. Because
// that object and FaultCode outlive a call, the fixture resets the process state around each test.
class DateTimeTextTest : public ::testing::Test {
 protected:
  // Resetting on both sides keeps a SharedOleDate or FaultCode left by one test from reaching the
  // next one or another suite in the same process.
  void SetUp() override { ResetProcessState(); }
  void TearDown() override { ResetProcessState(); }
};

// --- Formatters ------------------------------------------------------------

TEST_F(DateTimeTextTest, DeviceSecondsToTextValues) {
  struct Case {
    uint32_t seconds;
    const char* text;
  };
  // The rows after the first follow from adding 94608000, the seconds of the 1095 days of 1901 to
  // 1903, in 32 bits. For 1 the sum falls in day 1095, 31 December 1903; for 4200359295 it is
  // 4294967295, the largest value that fits; for 4200359296 it wraps to 0.
  for (const Case& c : std::vector<Case>{
           {0u, "00:00:00 01/01/1970"},
           {1u, "00:00:01 12/31/1903"},
           {86399u, "23:59:59 12/31/1903"},
           {86400u, "00:00:00 01/01/1904"},
           {3029529600u, "00:00:00 12/31/1999"},
           {3061152000u, "00:00:00 01/01/2001"},
           {3116925296u, "12:34:56 10/08/2002"},
           {3124310405u, "00:00:05 01/02/2003"},
           {4200359295u, "06:28:15 02/06/2037"},
           // Past the last time the sum wraps: day number 0 shows as the day
           // before 1 January 1901, larger values as dates of 1901 to 1903.
           {4200359296u, "00:00:00 12/31/1900"},
           {4200445695u, "23:59:59 12/31/1900"},
           {4200445696u, "00:00:00 01/01/1901"},
           {4294967295u, "23:59:59 12/30/1903"},
       }) {
    const char* text = DeviceSecondsToText(c.seconds);
    EXPECT_STREQ(text, c.text) << c.seconds;
    // Strictly less, because the area must also hold the terminating zero.
    EXPECT_LT(std::strlen(text), kDeviceTextAreaSize);
  }
}

TEST_F(DateTimeTextTest, ZeroSecondsTextIsAConstantNotTheArea) {
  const char* zero = DeviceSecondsToText(0);
  const char* other = DeviceSecondsToText(86400);
  // This compares the two addresses, not the characters, so it would fail if the text for 0 were
  // written into the shared area too.
  EXPECT_NE(zero, other);
  EXPECT_STREQ(zero, "00:00:00 01/01/1970");
  // The shared area: a date-field text overwrites a seconds text.
  DateFieldToText(std::vector<uint8_t>{8, 10, 0, 6}.data());
  // The pointer from the earlier call now shows the new text, so a caller that needs a text beyond
  // the next formatter call has to copy it.
  EXPECT_STREQ(other, "00:00:00 10/08/2002");
}

TEST_F(DateTimeTextTest, DateFieldToTextValues) {
  struct Case {
    uint8_t field[4];  // day, month, unused, year - 1996
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {{8, 10, 0, 6}, "00:00:00 10/08/2002"},
           {{8, 10, 0xFF, 6}, "00:00:00 10/08/2002"},  // byte 2 is not read
           {{1, 1, 0, 0}, "00:00:00 01/01/1996"},
           {{2, 1, 0, 7}, "00:00:00 01/02/2003"},
           // Fields are printed as they come.
           {{0, 0, 0, 0}, "00:00:00 00/00/1996"},
           {{32, 13, 0, 255}, "00:00:00 13/32/2251"},
           {{100, 1, 0, 0}, "00:00:00 01/100/1996"},
           {{1, 100, 0, 0}, "00:00:00 100/01/1996"},
           {{255, 255, 0, 255}, "00:00:00 255/255/2251"},
       }) {
    const char* text = DateFieldToText(c.field);
    EXPECT_STREQ(text, c.text);
    // The longest possible result comes from the row of 255s: 21 characters, three-digit month and
    // day included, plus the terminator.
    EXPECT_LT(std::strlen(text), kDeviceTextAreaSize);
  }
  // A null field gives the first day of 1904, the same day that DateFieldToOleDate returns for
  // null as 1462.0.
  EXPECT_STREQ(DateFieldToText(nullptr), "00:00:00 01/01/1904");
}

TEST_F(DateTimeTextTest, SwapTextHalves) {
  struct Case {
    const char* text;
    const char* swapped;
  };
  // Both limits show in the last row: the date half is cut from 12 to 11 characters, losing the
  // final year digit, and with the blank and the 8 characters of time that makes 20, so the last
  // second digit goes too.
  for (const Case& c : std::vector<Case>{
           {"00:00:00 10/08/2002", "10/08/2002 00:00:00"},
           {"00:00:00    10/08/2002", "10/08/2002 00:00:00"},  // one blank between
           {"a b c", "b c a"},  // only the first run of blanks divides
           {"abc", " abc"},
           {" abc", "abc "},
           {"", " "},
           // Each half keeps at most 11 characters, the result 19.
           {"123456789012345 x", "x 12345678901"},
           {"x 123456789012345", "12345678901 x"},
           {"00:00:00 01/100/1996", "01/100/1996 00:00:0"},
           {"00:00:00 255/255/2251", "255/255/225 00:00:0"},
       }) {
    const char* swapped = SwapTextHalves(c.text);
    EXPECT_STREQ(swapped, c.swapped) << '"' << c.text << '"';
    EXPECT_LT(std::strlen(swapped), kSwappedTextAreaSize);
  }
  // Null gives the same result as an empty text: two empty halves with the blank between them.
  EXPECT_STREQ(SwapTextHalves(nullptr), " ");
}

TEST_F(DateTimeTextTest, OleDateToTextValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double date;
    const char* text;
  };
  // Only two year digits are printed, so day 0 of 1899 and a date in 1999 both end in 99. In -1.25
  // the whole part counts days backwards while the fraction still counts forwards, which gives
  // 06:00 on 29 December.
  for (const Case& c : std::vector<Case>{
           {OleValue(2002, 10, 8, 12, 34, 56), "12:34:56 10/08/02"},
           {OleValue(2000, 1, 1, 0, 0, 0), "00:00:00 01/01/00"},
           {0.0, "00:00:00 12/30/99"},
           {OleValue(2003, 1, 2, 0, 0, 5), "00:00:05 01/02/03"},
           {OleValue(2005, 6, 7, 8, 9, 10), "08:09:10 06/07/05"},
           {OleValue(1999, 12, 31, 23, 59, 59), "23:59:59 12/31/99"},
           {-1.25, "06:00:00 12/29/99"},                  // before day 0
           {37537.0 - 0.4 / 86400, "00:00:00 10/08/02"},  // rounded to the second
           // Values without a date print every field as 0.
           {nan, "00:00:00 00/00/00"},
           {inf, "00:00:00 00/00/00"},
           {-1e300, "00:00:00 00/00/00"},
           {2958466.0, "00:00:00 00/00/00"},  // 1 January 10000
       }) {
    const char* text = OleDateToText(c.date);
    EXPECT_STREQ(text, c.text) << c.date;
    EXPECT_LT(std::strlen(text), kOleDateTextAreaSize);
  }
}

// --- Conversions into OLE dates -------------------------------------------

TEST_F(DateTimeTextTest, DeviceSecondsToOleDateValues) {
  struct Case {
    uint32_t seconds;
    double date;
  };
  // These are the dates the formatter shows for the same counts, including its special case for 0
  // and the wrap: 86400 gives 1462.0, 1 January 1904, and 4200359296 drops back to 366.0.
  for (const Case& c : std::vector<Case>{
           {0u, 25569.0},  // 1 January 1970
           {86400u, 1462.0},
           {3116925296u, 37537.0 + 45296.0 / 86400},
           {4200359295u, OleValue(2037, 2, 6, 6, 28, 15)},
           {4200359296u, 366.0},  // 31 December 1900
           {4294967295u, 1460.0 + 86399.0 / 86400},
       }) {
    EXPECT_DOUBLE_EQ(DeviceSecondsToOleDate(c.seconds), c.date) << c.seconds;
    EXPECT_EQ(SharedOleDate.GetStatus(), COleDateTime::Status::kValid);
    // The returned value and the shared object must agree, since code may read either one after
    // the call.
    EXPECT_DOUBLE_EQ(SharedOleDate.GetValue(), c.date);
  }
}

TEST_F(DateTimeTextTest, DateFieldToOleDateValues) {
  EXPECT_DOUBLE_EQ(DateFieldToOleDate(nullptr), 1462.0);
  struct Case {
    uint8_t field[4];
    double date;
  };
  // The year byte is an offset from 1996, so 0 gives 1996, 4 gives 2000 with its 29 February, and
  // 255 gives 2251. The 0x55 in the unused byte must make no difference.
  for (const Case& c : std::vector<Case>{
           {{1, 1, 0, 0}, 35065.0},
           {{8, 10, 0x55, 6}, 37537.0},
           {{29, 2, 0, 4}, OleValue(2000, 2, 29, 0, 0, 0)},
           {{31, 12, 0, 255}, OleValue(2251, 12, 31, 0, 0, 0)},
       }) {
    EXPECT_DOUBLE_EQ(DateFieldToOleDate(c.field), c.date);
    EXPECT_EQ(SharedOleDate.GetStatus(), COleDateTime::Status::kValid);
  }
}

// Date fields that do not name a date, including those whose three-digit
// fields are cut by the swap, leave SharedOleDate invalid and holding the
// last date parsed; no text area is overrun (checked by the sanitizers).
TEST_F(DateTimeTextTest, BadDateFieldsLeaveTheLastDate) {
  // None of these values is a valid month, so every pair is rejected, even though 13 would do as a
  // day.
  const uint8_t values[] = {0, 13, 32, 99, 100, 255};
  for (uint8_t day : values) {
    for (uint8_t month : values) {
      for (uint8_t year : {uint8_t{0}, uint8_t{255}}) {
        const uint8_t field[4] = {day, month, 0, year};
        // The null field parses well and puts 1462.0 and a valid status back, so the invalid
        // status checked below must come from the bad field and not from the round before.
        EXPECT_DOUBLE_EQ(DateFieldToOleDate(nullptr), 1462.0);
        // The return value alone does not show the failure, as it is still the 1462.0 of the
        // previous call; callers have to look at the status. The unary plus prints the bytes as
        // numbers instead of characters.
        EXPECT_DOUBLE_EQ(DateFieldToOleDate(field), 1462.0) << +day << "/" << +month;
        EXPECT_EQ(SharedOleDate.GetStatus(), COleDateTime::Status::kInvalid);
      }
    }
  }
  // A good date after a bad one is valid again.
  EXPECT_DOUBLE_EQ(DateFieldToOleDate(std::vector<uint8_t>{1, 1, 0, 0}.data()), 35065.0);
  EXPECT_EQ(SharedOleDate.GetStatus(), COleDateTime::Status::kValid);
}

TEST_F(DateTimeTextTest, ResetPutsSharedOleDateBack) {
  DateFieldToOleDate(std::vector<uint8_t>{0, 0, 0, 0}.data());  // invalid
  ResetProcessState();
  // The bad field left the object invalid, so both the value and the status have to be restored
  // here.
  EXPECT_EQ(SharedOleDate.GetValue(), 0.0);
  EXPECT_EQ(SharedOleDate.GetStatus(), COleDateTime::Status::kValid);
}

// --- Offsets ----------------------------------------------------------------

TEST_F(DateTimeTextTest, OleDateAddOffsetRollsOverOneDay) {
  struct Case {
    double date;
    int32_t h, m, s;
    double expected;
  };
  // Hours, minutes and seconds are summed with their signs before being applied, so 1 hour and -30
  // minutes move the time by 1800 seconds. A full 86400 seconds either way is still accepted. The
  // last row needs care below day 0: plainly subtracting a second from 0.0 would give a tiny
  // negative fraction, which reads as 00:00:01 on 30 December, not 23:59:59 on the 29th.
  for (const Case& c : std::vector<Case>{
           {OleValue(2002, 10, 8, 0, 0, 0), 0, 0, 86400, OleValue(2002, 10, 9, 0, 0, 0)},
           {OleValue(2002, 10, 8, 0, 0, 0), 0, 0, -1, OleValue(2002, 10, 7, 23, 59, 59)},
           {OleValue(2002, 10, 8, 0, 0, 0), 0, 0, -86400, OleValue(2002, 10, 7, 0, 0, 0)},
           {OleValue(2002, 10, 8, 0, 0, 0), 0, 0, 45296, OleValue(2002, 10, 8, 12, 34, 56)},
           {OleValue(2002, 10, 8, 0, 0, 0), 1, -30, 0, OleValue(2002, 10, 8, 0, 30, 0)},
           {OleValue(2004, 3, 1, 0, 0, 0), 0, 0, -1, OleValue(2004, 2, 29, 23, 59, 59)},
           {OleValue(2000, 3, 1, 0, 0, 0), 0, 0, -1, OleValue(2000, 2, 29, 23, 59, 59)},
           {OleValue(2002, 1, 1, 0, 0, 0), 0, 0, -1, OleValue(2001, 12, 31, 23, 59, 59)},
           {OleValue(2002, 12, 31, 23, 0, 0), 2, 0, 0, OleValue(2003, 1, 1, 1, 0, 0)},
           {OleValue(2003, 2, 28, 12, 0, 0), 12, 0, 0, OleValue(2003, 3, 1, 0, 0, 0)},
           {OleValue(2004, 2, 28, 12, 0, 0), 12, 0, 0, OleValue(2004, 2, 29, 0, 0, 0)},
           {OleValue(2002, 4, 30, 23, 59, 59), 0, 0, 1, OleValue(2002, 5, 1, 0, 0, 0)},
           {0.0, 0, 0, -1, OleValue(1899, 12, 29, 23, 59, 59)},
       }) {
    EXPECT_DOUBLE_EQ(OleDateAddOffset(c.date, c.h, c.m, c.s), c.expected)
        << c.date << " + " << c.h << ":" << c.m << ":" << c.s;
  }
  EXPECT_EQ(FaultCode, kFaultNone);
}

TEST_F(DateTimeTextTest, OleDateAddOffsetRejectsMoreThanADay) {
  struct Case {
    int32_t h, m, s;
  };
  // The first two rows are one second past the limit on either side. The wrapping row would pass
  // as a small offset of 1904 seconds if the total were formed in 32 bits, so the sum needs a
  // wider type.
  for (const Case& c : std::vector<Case>{{0, 0, 86401},
                                         {0, 0, -86401},
                                         {24, 0, 1},
                                         {0, 1441, 0},
                                         {-25, 0, 0},
                                         // 3600 * 1193047 wraps to 1904 in 32 bits.
                                         {1193047, 0, 0},
                                         {INT32_MIN, INT32_MIN, INT32_MIN}}) {
    // Clearing FaultCode for each row proves that this very call raised the fault.
    ResetProcessState();
    EXPECT_EQ(OleDateAddOffset(37537.0, c.h, c.m, c.s), 0.0) << c.h << ":" << c.m << ":" << c.s;
    EXPECT_EQ(FaultCode, kFaultBadTimeOffset);
  }
}

TEST_F(DateTimeTextTest, OleDateAddOffsetKeepsAValueWithoutADate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(OleDateAddOffset(nan, 0, 0, 1)));
  // The offset is within a day, so this is not a fault: the date comes back unchanged, unlike the
  // 0.0 returned for a rejected offset.
  EXPECT_EQ(OleDateAddOffset(1e300, 0, 0, -1), 1e300);
  EXPECT_EQ(FaultCode, kFaultNone);
}

// --- Properties over many values ----------------------------------------

std::string FourDigitText(int y, int mo, int d, int h, int mi, int s) {
  char text[80];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d %02d/%02d/%04d", h, mi, s, mo, d, y);
  return text;
}

// Every time from 1 January 1996 to 6 February 2037 06:28:15, written in
// either year form, turns into the seconds since 1904 (one day more before
// 2001) and back into its own four-digit text, 31 December 2000 into
// 1 January 2001. Every day is visited at its first and last second and at
// pseudo-random times in between.
TEST_F(DateTimeTextTest, DeviceSecondsToTextUndoesTextToDeviceSeconds) {
  // A fixed seed repeats the same times on every run, so a failure can be reproduced.
  std::mt19937 random(20020810);
  std::uniform_int_distribution<int> hourOf(0, 23), sixty(0, 59);
  const Date last{2037, 2, 6};
  // This is 23295 seconds into the day, the time of count 4200359295, after which the formatter's
  // sum wraps.
  const int lastSecondOfLastDay = 6 * 3600 + 28 * 60 + 15;
  int checked = 0;
  // The loop has no condition of its own; it ends at the break once the last day has been checked.
  for (Date d{1996, 1, 1};; d = test::NextDate(d)) {
    const bool lastDay = d == last;
    std::vector<int> times = {0, lastDay ? lastSecondOfLastDay : 86399};
    for (int i = 0; i < 20; ++i)
      times.push_back(hourOf(random) * 3600 + sixty(random) * 60 + sixty(random));
    for (int t : times) {
      if (lastDay && t > lastSecondOfLastDay) continue;
      const int h = t / 3600, mi = t / 60 % 60, s = t % 60;
      const std::string longText = FourDigitText(d.year, d.month, d.day, h, mi, s);
      // Drops the century: characters 0 to 14 run up to the second slash, and 17 and 18 are the
      // last two year digits, so 12:34:56 10/08/2002 becomes 12:34:56 10/08/02.
      const std::string shortText = longText.substr(0, 15) + longText.substr(17, 2);
      const uint32_t expected = test::ReferenceDeviceSeconds(d.year, d.month, d.day, h, mi, s);
      ASSERT_EQ(TextToDeviceSeconds(longText.c_str()), expected) << longText;
      ASSERT_EQ(TextToDeviceSeconds(shortText.c_str()), expected) << shortText;
      // The extra day ends with 2000, so 31 December 2000 and 1 January 2001 share the same
      // counts, and the formatter can show only one of them.
      const std::string back =
          d == Date{2000, 12, 31} ? FourDigitText(2001, 1, 1, h, mi, s) : longText;
      ASSERT_STREQ(DeviceSecondsToText(expected), back.c_str()) << expected;
      ++checked;
    }
    if (lastDay) break;
  }
  // Guards against a loop that ends early: 15012 full days with 22 times each already make 330264
  // checks.
  EXPECT_GT(checked, 300000);
}

// For every seconds count, the OLE date is the one of the date and time that
// its text shows: pseudo-random counts over the whole 32-bit range and the
// edges of the wrap-around.
TEST_F(DateTimeTextTest, DeviceSecondsToOleDateMatchesItsText) {
  // The fixed values sit on the edges: the start of 1904, the start of 1996, both sides of the
  // change at 2001, the last count before the wrap, and the step from 1900 to 1901.
  std::vector<uint32_t> values = {1u,          86399u,      86400u,      2903385600u,
                                  3061151999u, 3061152000u, 4200359295u, 4200359296u,
                                  4200445695u, 4200445696u, 4294967295u};
  std::mt19937 random(19040101);
  std::uniform_int_distribution<uint32_t> any(1u, UINT32_MAX);
  for (int i = 0; i < 200000; ++i) values.push_back(any(random));

  for (uint32_t x : values) {
    int h = -1, mi = -1, s = -1, mo = -1, d = -1, y = -1;
    // The copy keeps the text whatever later calls write into the shared area.
    const std::string text = DeviceSecondsToText(x);
    ASSERT_EQ(std::sscanf(text.c_str(), "%2d:%2d:%2d %2d/%2d/%4d", &h, &mi, &s, &mo, &d, &y), 6)
        << text;
    ASSERT_DOUBLE_EQ(DeviceSecondsToOleDate(x), OleValue(y, mo, d, h, mi, s)) << x << " " << text;
    ASSERT_EQ(SharedOleDate.GetStatus(), COleDateTime::Status::kValid) << text;
  }
}

}  // namespace
}  // namespace sormel
