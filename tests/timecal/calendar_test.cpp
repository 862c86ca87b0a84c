// Calendar arithmetic and the text-to-seconds conversion.

#include "timecal/calendar.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/timecal/reference_calendar.h"

namespace sormel {
namespace {

using test::Date;

TEST(CalendarRules, LeapYearsMonthLengthsAndOffsets) {
  struct LeapCase {
    uint32_t year;
    int leap;
  };
  for (const LeapCase& c : std::vector<LeapCase>{
           {1996, 1}, {2000, 1}, {2004, 1}, {2400, 1}, {1900, 0}, {2002, 0}, {2100, 0}}) {
    EXPECT_EQ(IsLeapYear(c.year), c.leap) << c.year;
  }

  struct MonthCase {
    int32_t month;
    uint32_t yearIndex;
    int days;
  };
  for (const MonthCase& c : std::vector<MonthCase>{{2, 100, 29},
                                                   {2, 102, 28},
                                                   {2, 104, 29},
                                                   {2, 200, 28},
                                                   {1, 102, 31},
                                                   {4, 102, 30},
                                                   {7, 102, 31},
                                                   {8, 102, 31},
                                                   {11, 102, 30},
                                                   {12, 102, 31},
                                                   {0, 102, 11},
                                                   {13, 100, 11},
                                                   {-1, 100, 11}}) {
    EXPECT_EQ(DaysInMonth(c.month, c.yearIndex), c.days) << c.month << " of " << c.yearIndex;
  }

  const uint32_t offsets[12] = {0, 31, 61, 92, 122, 153, 183, 214, 245, 275, 306, 336};
  for (uint32_t month = 1; month <= 12; ++month) {
    EXPECT_EQ(MonthStartOffset(month), offsets[month - 1]) << month;
  }
}

TEST(CalendarRules, YearIndexDaysCountsLeapYearsByIndex) {
  struct Case {
    uint32_t k;
    uint32_t days;
  };
  // Index 100 (2000) counts 365 days; index 400 (2300) counts 366.
  for (const Case& c : std::vector<Case>{{0, 0},
                                         {1, 365},
                                         {4, 1461},
                                         {99, 36159},
                                         {100, 36524},
                                         {101, 36889},
                                         {399, 145731},
                                         {400, 146097}}) {
    EXPECT_EQ(YearIndexDays(c.k), c.days) << c.k;
  }
}

TEST(CalendarRules, SecondsOfDay) {
  EXPECT_EQ(SecondsOfDay(0, 0, 0), 0);
  EXPECT_EQ(SecondsOfDay(12, 34, 56), 45296);
  EXPECT_EQ(SecondsOfDay(23, 59, 59), 86399);
  EXPECT_EQ(SecondsOfDay(-1, 0, 0), -3600);
}

TEST(DayNumbers, DateToDayNumberAppliesTheWindowAndTheYear2000Quirk) {
  struct Case {
    uint32_t yearIndex, month, day;
    uint32_t dayNumber;
  };
  for (const Case& c : std::vector<Case>{{96, 1, 1, 34699},
                                         {95, 1, 1, 70858},  // 2095
                                         {4, 1, 1, 37620},   // two-digit 04 is 2004
                                         {104, 1, 1, 37620},
                                         {100, 2, 29, 36219},
                                         {100, 12, 31, 36525},  // shares its number ...
                                         {101, 1, 1, 36525},    // ... with 1 January 2001
                                         {102, 10, 8, 37170},
                                         {137, 2, 6, 49710}}) {
    EXPECT_EQ(DateToDayNumber(c.yearIndex, c.month, c.day), c.dayNumber)
        << c.yearIndex << "-" << c.month << "-" << c.day;
  }
}

TEST(DayNumbers, DayNumberToDateWorkedValues) {
  struct Case {
    int32_t dayNumber;
    uint32_t yearIndex, month, day;
  };
  for (const Case& c : std::vector<Case>{
           {1, 1, 1, 1},
           {1095, 3, 12, 31},
           {1096, 4, 1, 1},
           {34699, 96, 1, 1},
           {36159, 99, 12, 31},
           {36160, 100, 1, 1},
           {36219, 100, 2, 29},
           {36220, 100, 3, 1},
           {36524, 100, 12, 30},
           {36525, 101, 1, 1},
           {37170, 102, 10, 8},
           {49710, 137, 2, 6},
           // No date below day 1: the day before 1 January 1901 stands for all.
           {0, 0, 12, 31},
           {-1, 0, 12, 31},
           {INT32_MIN, 0, 12, 31},
       }) {
    uint32_t yearIndex = 999, month = 999, day = 999;
    DayNumberToDate(c.dayNumber, &yearIndex, &month, &day);
    EXPECT_EQ(yearIndex, c.yearIndex) << c.dayNumber;
    EXPECT_EQ(month, c.month) << c.dayNumber;
    EXPECT_EQ(day, c.day) << c.dayNumber;
  }
}

// Every day number from 1 to the last one a seconds count can reach names
// the next Gregorian day after the one before it; 31 December 2000 is the one
// day the count never names.
TEST(DayNumbers, ConsecutiveDayNumbersWalkTheCalendar) {
  Date expected{1901, 1, 1};
  for (int32_t n = 1; n <= 49710; ++n) {
    if (expected == Date{2000, 12, 31}) expected = test::NextDate(expected);
    uint32_t yearIndex = 0, month = 0, day = 0;
    DayNumberToDate(n, &yearIndex, &month, &day);
    const Date got{static_cast<int>(yearIndex) + 1900, static_cast<int>(month),
                   static_cast<int>(day)};
    ASSERT_EQ(got, expected) << "day number " << n;
    expected = test::NextDate(expected);
  }
  EXPECT_EQ(expected, (Date{2037, 2, 7}));
}

// For every date from 1996 to 2136, DateToDayNumber equals a Gregorian count
// of days from 31 December 1900 up to the end of 2000 and runs one day behind
// it from 2001 on; DayNumberToDate turns the number back into the date
// (31 December 2000 into 1 January 2001).
TEST(DayNumbers, DateToDayNumberAgainstAGregorianCountAndBack) {
  const int64_t dayZero = test::OleDays(1900, 12, 31);
  for (Date d{1996, 1, 1}; d.year <= 2136; d = test::NextDate(d)) {
    int64_t expected = test::OleDays(d.year, d.month, d.day) - dayZero;
    if (d.year >= 2001) expected -= 1;
    const uint32_t n =
        DateToDayNumber(static_cast<uint32_t>(d.year - 1900), static_cast<uint32_t>(d.month),
                        static_cast<uint32_t>(d.day));
    ASSERT_EQ(n, static_cast<uint32_t>(expected)) << d.year << "-" << d.month << "-" << d.day;

    uint32_t yearIndex = 0, month = 0, day = 0;
    DayNumberToDate(static_cast<int32_t>(n), &yearIndex, &month, &day);
    const Date back{static_cast<int>(yearIndex) + 1900, static_cast<int>(month),
                    static_cast<int>(day)};
    const Date want = d == Date{2000, 12, 31} ? Date{2001, 1, 1} : d;
    ASSERT_EQ(back, want) << d.year << "-" << d.month << "-" << d.day;
  }
}

TEST(TextToDeviceSeconds, WorkedValues) {
  struct Case {
    const char* text;
    uint32_t seconds;
  };
  for (const Case& c : std::vector<Case>{
           {"00:00:00 01/01/96", 2903385600u},
           {"00:00:00 01/01/1996", 2903385600u},
           {"00:00:00 02/29/96", 2908483200u},
           {"23:59:59 12/31/1999", 3029615999u},
           {"00:00:00 01/01/00", 3029616000u},
           {"00:00:00 02/29/2000", 3034713600u},
           {"00:00:00 12/31/2000", 3061152000u},
           {"00:00:00 01/01/2001", 3061152000u},
           {"12:34:56 10/08/02", 3116925296u},
           {"12:34:56 10/08/2002", 3116925296u},
           {"00:00:00 02/29/2004", 3160857600u},
           {"00:00:00 01/01/1904", 3155760000u},  // read as 2004
           {"06:28:15 02/06/2037", 4200359295u},
           // Four-digit years 1901 to 1995 land a century later.
           {"00:00:00 01/01/1930", 3976300800u},  // as 1 January 2030
           // Two-digit 95 is 2095 (past 2040, so wrapped around); a four-digit
           // 1900 is taken as year index 1900 itself.
           {"00:00:00 01/01/95", 1732555904u},
           {"00:00:00 01/01/1900", 3997511552u},
           // The characters between the fields are never looked at.
           {"12x34y56z10-08-2002", 3116925296u},
           // Longer texts read the year from positions 15 to 18 only.
           {"12:34:56 10/08/2002 and more", 3116925296u},
           // Out-of-range fields go through the same formulas: month 13 of
           // 2001 is January 2002, day 0 is the last day of the month before.
           {"00:00:00 13/01/01", 3092688000u},
           {"00:00:00 01/01/2002", 3092688000u},
           {"00:00:00 03/00/2004", 3160857600u},
           // Characters are signed 8-bit codes: 0xFF counts as -1 - 48.
           {"\xFF"
            "0:00:00 01/01/2001",
            3061152000u - 490u * 3600u},
           // The count goes on past 6 February 2037 06:28:15 (values that no
           // longer turn back into texts) and wraps around in 2040.
           {"06:28:16 02/06/2037", 4200359296u},
           {"06:28:15 02/06/2040", 4294967295u},
           {"06:28:16 02/06/2040", 0u},
       }) {
    EXPECT_EQ(TextToDeviceSeconds(c.text), c.seconds) << c.text;
  }
}

// Texts that do not hold a full time give 0, and none is read past its end:
// each text sits in a heap block of exactly its own size, so the address
// sanitizer reports any read beyond the terminator.
TEST(TextToDeviceSeconds, ShortTextsGiveZeroAndAreNotOverread) {
  EXPECT_EQ(TextToDeviceSeconds(nullptr), 0u);
  // A fixed array, so that the compiler sees the copies' bounds.
  static constexpr char kFull[] = "12:34:56 10/08/2002";
  for (size_t length = 0; length < sizeof kFull; ++length) {
    auto block = std::make_unique<char[]>(length + 1);
    std::memcpy(block.get(), kFull, length);
    block[length] = '\0';
    uint32_t expected = 0u;                    // shorter than 17, or 18 characters
    if (length == 17) expected = 3685005296u;  // "12:34:56 10/08/20": 8 October 2020
    if (length == 19) expected = 3116925296u;  // 8 October 2002
    EXPECT_EQ(TextToDeviceSeconds(block.get()), expected) << "length " << length;
  }
}

}  // namespace
}  // namespace sormel
