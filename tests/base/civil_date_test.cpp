// The one calendar: day counts of the proleptic Gregorian calendar and Palm
// dates (seconds since 1904), held to dates worked out independently (by
// Python's datetime).
#include "base/civil_date.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace sormel {
namespace {

TEST(CivilDateTest, DayCountsBothWays) {
  struct Case {
    int64_t year;
    int month;
    int day;
    int64_t days;  // since 1 January 1970
  };
  const Case cases[] = {
      {1970, 1, 1, 0},          {2000, 3, 1, 11017},     {1899, 12, 30, -25569},
      {1600, 2, 29, -135081},   {9999, 12, 31, 2932896}, {1, 1, 1, -719162},
      {1904, 1, 1, -24107},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), c.days);
    const CivilDate back = CivilFromDays(c.days);
    EXPECT_EQ(back.year, c.year);
    EXPECT_EQ(back.month, c.month);
    EXPECT_EQ(back.day, c.day);
  }
}

TEST(CivilDateTest, MonthLengths) {
  EXPECT_EQ(DaysInMonth(1900, 2), 28);  // a century that is no leap year
  EXPECT_EQ(DaysInMonth(2000, 2), 29);  // ... and one that is
  EXPECT_EQ(DaysInMonth(2004, 2), 29);
  EXPECT_EQ(DaysInMonth(2003, 2), 28);
  EXPECT_EQ(DaysInMonth(2003, 4), 30);
  EXPECT_EQ(DaysInMonth(2003, 12), 31);
}

TEST(CivilDateTest, PalmDatesBothWays) {
  struct Case {
    uint32_t seconds;  // since 1 January 1904 00:00
    PalmDateTime at;
  };
  const Case cases[] = {
      {0, {1904, 1, 1, 0, 0, 0}},
      {5184001, {1904, 3, 1, 0, 0, 1}},  // 1904 is a leap year
      {kPalmEpochToUnixSeconds, {1970, 1, 1, 0, 0, 0}},
      {3029529599u, {1999, 12, 31, 23, 59, 59}},
      {3034672496u, {2000, 2, 29, 12, 34, 56}},
      {3138257700u, {2003, 6, 12, 10, 15, 0}},
      {0xFFFFFFFFu, {2040, 2, 6, 6, 28, 15}},  // the last a Palm date holds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    const PalmDateTime at = PalmSecondsToDateTime(c.seconds);
    EXPECT_EQ(at.year, c.at.year);
    EXPECT_EQ(at.month, c.at.month);
    EXPECT_EQ(at.day, c.at.day);
    EXPECT_EQ(at.hour, c.at.hour);
    EXPECT_EQ(at.minute, c.at.minute);
    EXPECT_EQ(at.second, c.at.second);
    EXPECT_EQ(DateTimeToPalmSeconds(c.at.year, c.at.month, c.at.day, c.at.hour, c.at.minute,
                                    c.at.second),
              int64_t{c.seconds});
  }
  // Outside the 32-bit count, for the caller to refuse.
  EXPECT_EQ(DateTimeToPalmSeconds(1903, 12, 31, 23, 59, 59), -1);
  EXPECT_EQ(DateTimeToPalmSeconds(2040, 2, 6, 6, 28, 16), int64_t{0x100000000});
}

}  // namespace
}  // namespace sormel
