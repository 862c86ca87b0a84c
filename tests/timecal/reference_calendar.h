// An independent Gregorian calendar for checking the time code: Julian day
// numbers by the Fliegel-Van Flandern formula and a plain day-by-day
// successor. Nothing here shares a formula with the code under test.
#pragma once

#include <cstdint>

namespace sormel::test {

struct Date {
  int year;
  int month;
  int day;
  friend bool operator==(const Date&, const Date&) = default;
};

inline bool ReferenceLeap(int year) {
  if (year % 400 == 0) return true;
  if (year % 100 == 0) return false;
  return year % 4 == 0;
}

inline int ReferenceMonthLength(int year, int month) {
  static constexpr int kLengths[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && ReferenceLeap(year) ? 29 : kLengths[month];
}

inline Date NextDate(Date d) {
  if (++d.day > ReferenceMonthLength(d.year, d.month)) {
    d.day = 1;
    if (++d.month > 12) {
      d.month = 1;
      ++d.year;
    }
  }
  return d;
}

// Julian day number (the day starting at noon of that date), Fliegel and
// Van Flandern 1968, integer division truncating toward zero.
inline int64_t JulianDayNumber(int64_t y, int64_t m, int64_t d) {
  const int64_t a = (m - 14) / 12;  // -1 for January and February, else 0
  return (1461 * (y + 4800 + a)) / 4 + (367 * (m - 2 - 12 * a)) / 12 -
         (3 * ((y + 4900 + a) / 100)) / 4 + d - 32075;
}

// Days from 30 December 1899 (JDN 2415019) to the date.
inline int64_t OleDays(int y, int m, int d) {
  return JulianDayNumber(y, m, d) - 2415019;
}

// OLE date of a date and time; before 30 December 1899 the time of day
// counts away from zero.
inline double OleValue(int y, int m, int d, int hh, int mm, int ss) {
  const int64_t days = OleDays(y, m, d);
  const double fraction = (hh * 3600 + mm * 60 + ss) / 86400.0;
  return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

// The handheld's seconds count of a time from 1996 to 2037: seconds since
// 1 January 1904 00:00:00, plus one day for times before 2001.
inline uint32_t ReferenceDeviceSeconds(int y, int m, int d, int hh, int mm, int ss) {
  int64_t seconds = (OleDays(y, m, d) - OleDays(1904, 1, 1)) * 86400 + hh * 3600 + mm * 60 + ss;
  if (y < 2001) seconds += 86400;
  return static_cast<uint32_t>(seconds);
}

}  // namespace sormel::test
