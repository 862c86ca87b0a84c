// The proleptic Gregorian calendar as day counts, and Palm dates on top of
// it: one place for the arithmetic that turns dates into numbers and back.
//
// Palm dates (database headers, a handheld's clock) count seconds since
// 1 January 1904 00:00, in the handheld's local time, in an unsigned 32-bit
// word: 1904 to early 2040.
#pragma once

#include <cstdint>

namespace sormel {

// Days from 1 January 1970 to the given proleptic Gregorian date.
//
// The year is shifted to start on 1 March, so that the leap day is the last
// day of the shifted year and the month lengths from March on follow a fixed
// pattern. The shifted years are grouped into eras of 400 years (146097
// days each, the Gregorian cycle); inside an era everything is non-negative.
constexpr int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;                               // January and February: previous year
  const int64_t era = (y >= 0 ? y : y - 399) / 400;  // floor division by 400
  const int64_t yoe = y - era * 400;                 // year of era, [0, 399]
  const int64_t mp = m > 2 ? m - 3 : m + 9;          // March = 0 ... February = 11
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;    // day of the shifted year, [0, 365]
  // (153 mp + 2) / 5 gives the days before month mp: the month lengths
  // 31 30 31 30 31 | 31 30 31 30 31 | 31 28/29 repeat 153 days per 5 months.
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;  // day of era, [0, 146096]
  return era * 146097 + doe - 719468;  // 719468: days from 1 March 0000 to 1 January 1970
}

// The inverse of DaysFromCivil.
struct CivilDate {
  int64_t year;
  int month;
  int day;
};

constexpr CivilDate CivilFromDays(int64_t z) {
  z += 719468;                                             // days since 1 March 0000
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;  // floor division by 146097
  const int64_t doe = z - era * 146097;                    // [0, 146096]
  // Year of era: take out one day per 4 years, put back one per 100 years and
  // take out the extra day of the 400th, so that each year is 365 days long.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;  // inverse of (153 mp + 2) / 5, [0, 11]
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The days of a month (1..12) of a year.
constexpr int DaysInMonth(int64_t year, int month) {
  const int64_t next = month == 12 ? DaysFromCivil(year + 1, 1, 1) : DaysFromCivil(year, month + 1, 1);
  return static_cast<int>(next - DaysFromCivil(year, month, 1));
}

inline constexpr int64_t kSecondsPerCivilDay = 86400;
// From 1 January 1904, where Palm dates count from, to 1 January 1970.
inline constexpr uint32_t kPalmEpochToUnixSeconds = 2082844800u;
static_assert(-DaysFromCivil(1904, 1, 1) * kSecondsPerCivilDay == kPalmEpochToUnixSeconds);

struct PalmDateTime {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int hour;
  int minute;
  int second;
};

// The calendar date and time of a Palm date.
constexpr PalmDateTime PalmSecondsToDateTime(uint32_t seconds) {
  const int64_t days = int64_t{seconds / kSecondsPerCivilDay} -
                       int64_t{kPalmEpochToUnixSeconds} / kSecondsPerCivilDay;
  const CivilDate date = CivilFromDays(days);
  const auto inDay = static_cast<int>(seconds % kSecondsPerCivilDay);
  return PalmDateTime{date.year, date.month, date.day, inDay / 3600, inDay / 60 % 60, inDay % 60};
}

// The seconds since 1 January 1904 of a date and time; outside the 32-bit
// range for dates before 1904 or after early 2040 (the caller checks).
constexpr int64_t DateTimeToPalmSeconds(int64_t year, int month, int day, int hour, int minute,
                                        int second) {
  return (DaysFromCivil(year, month, day) + int64_t{kPalmEpochToUnixSeconds} / kSecondsPerCivilDay) *
             kSecondsPerCivilDay +
         hour * 3600 + minute * 60 + second;
}

}  // namespace sormel
