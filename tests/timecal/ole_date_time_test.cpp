// The OLE date class: building, breaking down and parsing dates.

#include "standins/oledate/ole_date_time.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "tests/timecal/reference_calendar.h"

namespace {

using sormel::test::OleValue;

// Checks COleDateTime, which holds a date as a count of days from 30 December 1899, with the time
// of day as the fraction, together with a status. Values go in through the constructor,
// SetDateTime or ParseDateTime, and come back through GetValue, GetStatus and the six part
// getters, which are compared against this struct. Several tests start from an arbitrary value, so
// that they can tell a stored result from one left untouched. Failed calls must mark the object
// invalid but keep its old value, which the conversion of date fields relies on.
struct Parts {
  int year, month, day, hour, minute, second;
};

// The checks do not stop at the first mismatch, so a failure lists all the wrong parts, each with
// the raw value to identify the row.
void ExpectParts(const COleDateTime& date, const Parts& p) {
  EXPECT_EQ(date.GetYear(), p.year) << date.GetValue();
  EXPECT_EQ(date.GetMonth(), p.month) << date.GetValue();
  EXPECT_EQ(date.GetDay(), p.day) << date.GetValue();
  EXPECT_EQ(date.GetHour(), p.hour) << date.GetValue();
  EXPECT_EQ(date.GetMinute(), p.minute) << date.GetValue();
  EXPECT_EQ(date.GetSecond(), p.second) << date.GetValue();
}

TEST(OleDateTime, ConstructedValuesAreValid) {
  const COleDateTime zero;
  EXPECT_EQ(zero.GetValue(), 0.0);
  EXPECT_EQ(zero.GetStatus(), COleDateTime::Status::kValid);
  const COleDateTime given(1462.5);
  EXPECT_EQ(given.GetValue(), 1462.5);
  EXPECT_EQ(given.GetStatus(), COleDateTime::Status::kValid);
  // Day 1462 is 1 January 1904, and the half day is noon.
  ExpectParts(given, {1904, 1, 1, 12, 0, 0});
}

TEST(OleDateTime, SetDateTimeKnownValues) {
  struct Case {
    Parts parts;
    double value;
  };
  // The first and last days of the supported range, in years 100 and 9999, are the final two rows.
  // For -1.25 the day is one before day 0 and the 0.25 is still 06:00.
  for (const Case& c : std::vector<Case>{
           {{1899, 12, 30, 0, 0, 0}, 0.0},
           {{1899, 12, 31, 6, 0, 0}, 1.25},
           {{1899, 12, 29, 6, 0, 0}, -1.25},  // time of day still counts up
           {{1904, 1, 1, 0, 0, 0}, 1462.0},
           {{1970, 1, 1, 0, 0, 0}, 25569.0},
           {{1996, 1, 1, 0, 0, 0}, 35065.0},
           {{2002, 10, 8, 0, 0, 0}, 37537.0},
           {{2002, 10, 8, 12, 34, 56}, 37537.0 + 45296.0 / 86400},
           {{100, 1, 1, 0, 0, 0}, -657434.0},
           {{9999, 12, 31, 23, 59, 59}, 2958465.0 + 86399.0 / 86400},
       }) {
    // Starting from 123.0 shows that a successful call really replaces the value.
    COleDateTime date(123.0);
    const Parts& p = c.parts;
    EXPECT_TRUE(date.SetDateTime(p.year, p.month, p.day, p.hour, p.minute, p.second));
    EXPECT_EQ(date.GetStatus(), COleDateTime::Status::kValid);
    // Fractions such as 45296/86400 have no exact binary form, so the comparison allows for
    // rounding in the last places.
    EXPECT_DOUBLE_EQ(date.GetValue(), c.value) << p.year << "-" << p.month << "-" << p.day;
    ExpectParts(date, p);
  }
}

// Pseudo-random dates over the whole range: the value is the independently
// computed OLE date, and the parts come back exactly.
TEST(OleDateTime, SetAndGetRoundTripOverTheRange) {
  std::mt19937 random(9999);
  std::uniform_int_distribution<int> yearOf(100, 9999), monthOf(1, 12), dayOf(1, 31), hourOf(0, 23),
      sixty(0, 59);
  for (int i = 0; i < 100000; ++i) {
    const int year = yearOf(random), month = monthOf(random);
    // Folds a day of 1 to 31 into the length of the month, so that each generated date exists: 31
    // in April gives 1 + 30 % 30 = 1, and 31 in a February of 28 days gives 1 + 30 % 28 = 3.
    const int day = 1 + (dayOf(random) - 1) % sormel::test::ReferenceMonthLength(year, month);
    // Braces evaluate their items from left to right, so the draws for hour, minute and second
    // happen in a fixed order.
    const Parts p{year, month, day, hourOf(random), sixty(random), sixty(random)};
    COleDateTime date;
    ASSERT_TRUE(date.SetDateTime(p.year, p.month, p.day, p.hour, p.minute, p.second));
    ASSERT_DOUBLE_EQ(date.GetValue(), OleValue(p.year, p.month, p.day, p.hour, p.minute, p.second))
        << year << "-" << month << "-" << day;
    ASSERT_EQ(date.GetYear(), p.year);
    ASSERT_EQ(date.GetMonth(), p.month);
    ASSERT_EQ(date.GetDay(), p.day);
    ASSERT_EQ(date.GetHour(), p.hour);
    ASSERT_EQ(date.GetMinute(), p.minute);
    ASSERT_EQ(date.GetSecond(), p.second);
  }
}

TEST(OleDateTime, InvalidSetsLeaveTheValue) {
  // The rows step just outside each limit. 1900 and 2100 are divisible by 100 but not by 400, so
  // they have no 29 February, and hour 24 is not taken as the next midnight.
  for (const Parts& p : std::vector<Parts>{
           {2001, 2, 29, 0, 0, 0},
           {1900, 2, 29, 0, 0, 0},
           {2100, 2, 29, 0, 0, 0},
           {2002, 4, 31, 0, 0, 0},
           {2002, 0, 1, 0, 0, 0},
           {2002, 13, 1, 0, 0, 0},
           {2002, 1, 0, 0, 0, 0},
           {2002, 1, 32, 0, 0, 0},
           {99, 12, 31, 0, 0, 0},
           {10000, 1, 1, 0, 0, 0},
           {-1, 12, 31, 0, 0, 0},
           {2002, 1, 1, 24, 0, 0},
           {2002, 1, 1, -1, 0, 0},
           {2002, 1, 1, 0, 60, 0},
           {2002, 1, 1, 0, 0, 60},
           {2002, 1, 1, 0, 0, -1},
       }) {
    COleDateTime date(1234.5);
    EXPECT_FALSE(date.SetDateTime(p.year, p.month, p.day, p.hour, p.minute, p.second))
        << p.year << "-" << p.month << "-" << p.day << " " << p.hour << ":" << p.minute << ":"
        << p.second;
    EXPECT_EQ(date.GetStatus(), COleDateTime::Status::kInvalid);
    // Exact equality is right here, because the old value must not have been touched at all.
    EXPECT_EQ(date.GetValue(), 1234.5);
  }
}

TEST(OleDateTime, GettersRoundToTheSecond) {
  const double second = 1.0 / 86400;
  struct Case {
    double value;
    Parts parts;
  };
  // Rounding can carry into the day, and before day 0 it must still carry forwards in time: -1.0
  // less 86399.6 seconds is 29 December at 23:59:59.6, which becomes midnight on the 30th. In -0.5
  // the whole part is 0, so it is noon on 30 December, as 0.5 would be.
  for (const Case& c : std::vector<Case>{
           {37537.0 + (45296 + 0.4) * second, {2002, 10, 8, 12, 34, 56}},
           {37537.0 + (45296 + 0.6) * second, {2002, 10, 8, 12, 34, 57}},
           {37537.0 - 0.4 * second, {2002, 10, 8, 0, 0, 0}},  // up to the next midnight
           {-0.5, {1899, 12, 30, 12, 0, 0}},
           {-1.0 - 86399.6 * second, {1899, 12, 30, 0, 0, 0}},
           {-657434.0, {100, 1, 1, 0, 0, 0}},
       }) {
    ExpectParts(COleDateTime(c.value), c.parts);
  }
}

TEST(OleDateTime, ValuesWithoutADateHaveZeroParts) {
  // The finite edges lie one day before year 100 and at the start of year 10000. The value 0.4
  // seconds below that end is still in 9999, but rounding to the second carries it out of range.
  // Zero cannot be mistaken for a real month or day.
  for (double value :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), -657435.0, 2958466.0, 2958466.0 - 0.4 / 86400,
        1e300, -1e300}) {
    ExpectParts(COleDateTime(value), {0, 0, 0, 0, 0, 0});
  }
}

TEST(OleDateTime, ParsesBothFormsInEveryLocale) {
  struct Case {
    const char* text;
    double value;
  };
  // Date and time may come in either order, with extra blanks around them and with single digits,
  // but the year has four digits, as in 0100.
  for (const Case& c : std::vector<Case>{
           {"00:00:00 01/01/1904", 1462.0},
           {"01/01/1904 00:00:00", 1462.0},
           {"10/08/2002 12:34:56", OleValue(2002, 10, 8, 12, 34, 56)},
           {"12:34:56 10/08/2002", OleValue(2002, 10, 8, 12, 34, 56)},
           {"  10/08/2002   12:34:56  ", OleValue(2002, 10, 8, 12, 34, 56)},
           {"1/2/2003 0:0:5", OleValue(2003, 1, 2, 0, 0, 5)},
           {"02/29/2000 23:59:59", OleValue(2000, 2, 29, 23, 59, 59)},
           {"12/31/0100 00:00:00", OleValue(100, 12, 31, 0, 0, 0)},
       }) {
    // The month comes first whatever the locale: 10/08/2002 has to be 8 October under the UK and
    // German identifiers too, where the day is normally written first.
    for (uint32_t locale : {0x400u, 0x409u, 0x809u, 0x407u}) {  // user, US, UK, German
      // A fresh object for each locale keeps an earlier success from hiding a failure.
      COleDateTime date;
      EXPECT_TRUE(date.ParseDateTime(c.text, COleDateTime::kNoUserOverride, locale)) << c.text;
      EXPECT_EQ(date.GetStatus(), COleDateTime::Status::kValid);
      EXPECT_DOUBLE_EQ(date.GetValue(), c.value) << c.text << " locale " << locale;
    }
  }
}

TEST(OleDateTime, FailedParseLeavesTheValueAndMarksItInvalid) {
  for (const char* text : {
           // The cast gives the list one element type; a bare nullptr next to string literals
           // would leave the type undeducible.
           static_cast<const char*>(nullptr),
           "",
           "   ",
           "10/08/2002",             // no time
           "12:34:56",               // no date
           "10/08/02 12:34:56",      // two-digit year
           "10/08/200 12:34:56",     // three-digit year
           "10/08/20022 12:34:56",   // five-digit year
           "13/01/2002 00:00:00",    // month 13
           "00/01/2002 00:00:00",    // month 0
           "02/30/2002 00:00:00",    // no such day
           "01/100/1996 00:00:0",    // three-digit day
           "255/255/225 00:00:0",    // cut three-digit fields
           "10/08/2002 24:00:00",    // hour 24
           "10/08/2002 12:60:00",    // minute 60
           "10/08/2002 123:00:00",   // three-digit hour
           "10/08/200212:34:56",     // no blank between
           "10/08/2002 12:34:56 x",  // trailing text
           "10-08-2002 12:34:56",    // other separators
           "10/08/2002 12:34",       // no seconds
           "x10/08/2002 12:34:56",   // leading text
           "10/08/2002 12:34:56 10/08/2002",
       }) {
    COleDateTime date(1234.5);
    EXPECT_FALSE(date.ParseDateTime(text, COleDateTime::kNoUserOverride, 0x400))
        << (text ? text : "(null)");
    EXPECT_EQ(date.GetStatus(), COleDateTime::Status::kInvalid);
    // DateFieldToOleDate returns the last good date after a bad field, which depends on this value
    // staying as it was.
    EXPECT_EQ(date.GetValue(), 1234.5);
  }
}

TEST(OleDateTime, ParseAfterAFailureIsValidAgain) {
  COleDateTime date;
  // Month 13 is refused and not reread as 13 January with the day first.
  EXPECT_FALSE(date.ParseDateTime("13/01/2002 00:00:00", 0, 0x400));
  EXPECT_TRUE(date.ParseDateTime("12/01/2002 00:00:00", 0, 0x400));
  EXPECT_EQ(date.GetStatus(), COleDateTime::Status::kValid);
  // The status recovers without a reset, and 12/01 is read as 1 December, month first.
  ExpectParts(date, {2002, 12, 1, 0, 0, 0});
}

}  // namespace
