// Integer calendar arithmetic of the handheld's seconds count.
//
// The count works on year indexes (calendar year - 1900) and on day numbers
// in which day 1 is 1 January 1901. Two scales meet here:
//
//   * the leap-year count of YearIndexDays applies the 4/100/400 rule to the
//     year *index*, so index 100 (2000) is a common year there and index 400
//     (2300) a leap year;
//   * the month arithmetic of DateToDayNumber and DayNumberToDate asks
//     IsLeapYear about the *calendar* year, so 2000 has a 29 February there.
//
// The two disagree about 2000 only (within the years the handheld can show),
// and the device-seconds scale is built on exactly that disagreement: from
// 2001 on the day numbers run one day behind a Gregorian count, which the
// constant 94608000 (1095 days, the day number of 31 December 1903) turns into
// the seconds since 1 January 1904; from 1996 to 2000 they run one day ahead
// of it. 31 December 2000 and 1 January 2001 share one day number. The
// formulas are kept exactly as they are so that values written to and read
// back from handhelds stay what they have always been.
//
// All arithmetic is 32-bit; the unsigned operations wrap modulo 2^32 on
// purpose, so no input, however wild, is undefined behaviour.

#include "timecal/calendar.h"

namespace sormel {

namespace {

// The device-seconds origin: day number 1095 (31 December 1903) times 86400.
constexpr uint32_t kDeviceSecondsOrigin = 94608000u;
constexpr uint32_t kSecondsPerDay = 86400u;

// Two-digit-year window: year indexes 0 to 95 are 2000 to 2095.
constexpr uint32_t kWindowLimit = 96u;
constexpr uint32_t kCentury = 100u;
constexpr uint32_t kYearIndexBase = 1900u;

// Layout of a time text: hh:mm:ss mm/dd/yy or hh:mm:ss mm/dd/yyyy.
constexpr int kHourPos = 0;
constexpr int kMinutePos = 3;
constexpr int kSecondPos = 6;
constexpr int kMonthPos = 9;
constexpr int kDayPos = 12;
constexpr int kYearPos = 15;
constexpr int kShortTextLength = 17;  // two-digit year
constexpr int kLongTextLength = 19;   // four-digit year

// A digit's value from its character, the character taken as a signed 8-bit
// code (so a byte above 127 gives a negative value, as the handheld's tools
// always did). Nothing is validated.
int32_t DigitAt(const char* text, int pos) {
  return static_cast<int32_t>(static_cast<int8_t>(text[pos])) - '0';
}

int32_t TwoDigitsAt(const char* text, int pos) {
  return 10 * DigitAt(text, pos) + DigitAt(text, pos + 1);
}

// strnlen without the platform dependence: the length of the text, but never
// looking further than `limit` characters. Returns `limit` when the text is at
// least that long.
int BoundedLength(const char* text, int limit) {
  int length = 0;
  while (length < limit && text[length] != '\0') ++length;
  return length;
}

}  // namespace

int IsLeapYear(uint32_t year) {
  // Gregorian rule on the calendar year.
  return (year % 400u == 0u || (year % 4u == 0u && year % 100u != 0u)) ? 1 : 0;
}

int DaysInMonth(int32_t month, uint32_t yearIndex) {
  switch (month) {
    case 1:
    case 3:
    case 5:
    case 7:
    case 8:
    case 10:
    case 12:
      return 31;
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    case 2:
      return IsLeapYear(yearIndex + kYearIndexBase) == 1 ? 29 : 28;
    default:
      // Not a month. The callers only use this for day roll-over and never
      // pass such a month from a valid date; 11 is the long-standing answer.
      return 11;
  }
}

uint32_t MonthStartOffset(uint32_t month) {
  // Days before the first of `month` in a year whose February has 30 days:
  //
  //   month:  1   2   3   4    5    6    7    8    9   10   11   12
  //   offset: 0  31  61  92  122  153  183  214  245  275  306  336
  //
  // With February stretched to 30 days the month lengths are
  // 31 30 31 30 31 30 31 31 30 31 30 31, which grow on average by 30.57 days
  // per month once the first month is taken out: the straight line
  // 30.57 * m - 30.07 runs, for m = 1..12, just above each true offset and
  // less than one day above it, so its floor is the offset. Scaled by 100 to
  // stay in integers. No table is needed.
  //
  // Month 0 or anything above 12 wraps in unsigned arithmetic and gives a
  // meaningless but defined number.
  return (month * 3057u - 3007u) / 100u;
}

uint32_t YearIndexDays(uint32_t k) {
  // Days in the years with index 1 through k: 365 each, plus one for every
  // index divisible by 4, minus one for every index divisible by 100, plus
  // one back for every index divisible by 400. Note that the rule is applied
  // to the index, not to the calendar year (index 100 counts 365 days).
  return 365u * k + k / 4u - k / 100u + k / 400u;
}

uint32_t DateToDayNumber(uint32_t yearIndex, uint32_t month, uint32_t day) {
  uint32_t k = yearIndex;
  // Two-digit years 00 to 95 mean 2000 to 2095. Applied on every call, so a
  // full year index below 96 (1901 to 1995) also lands in 2001 to 2095.
  if (k < kWindowLimit) k += kCentury;

  // Day of the year on the 30-day-February scale ...
  uint32_t c = day + MonthStartOffset(month);
  // ... pulled back onto the real calendar: after February a common year is
  // two days behind the 30-day scale, a leap year one day.
  if (month > 2u) c -= IsLeapYear(k + kYearIndexBase) == 1 ? 1u : 2u;

  // Days of all earlier years (index rule), plus the day of the year.
  return YearIndexDays(k - 1u) + c;
}

void DayNumberToDate(int32_t dayNumber, uint32_t* yearIndex, uint32_t* month, uint32_t* day) {
  if (dayNumber < 1) {
    // Day number 0 and below have no date on this count. Day 0 is the day
    // before 1 January 1901, so every such number gives 31 December 1900
    // (year index 0): a real, printable date, which keeps the formatters
    // that feed on this inside their fields whatever seconds count they get.
    *yearIndex = 0u;
    *month = 12u;
    *day = 31u;
    return;
  }
  const uint32_t n = static_cast<uint32_t>(dayNumber);

  // First guess of the year index: 146097 days make 400 years. The days of
  // the first k years never exceed 365.2425 k by a whole day, so the year
  // before the guess always ends before day n (the guess is never too high);
  // and they never fall short of it by two days, so the guess is at most two
  // years short. The product is taken in 64 bits so that no day number overflows
  // it; for day numbers up to 5368709 the result is the 32-bit one.
  uint32_t k = static_cast<uint32_t>((static_cast<uint64_t>(n) * 400u) / 146097u);

  // Step up to the first index whose cumulative day count reaches n. For
  // positive n the counts stay below 2^31, so the unsigned comparison is the
  // signed one, and the loop ends (YearIndexDays grows by 365 or 366 per
  // step and does not wrap below k = 11 million).
  while (YearIndexDays(k) < n) ++k;
  *yearIndex = k;

  // Day of the year, counted from 1.
  uint32_t r = n - YearIndexDays(k - 1u);

  // Move it onto the 30-day-February scale of MonthStartOffset: in a common
  // year day 60 (1 March) and every later day move up by 2; in a leap year
  // day 60 (29 February) keeps its number and every later day moves by 1.
  if (r > 59u) {
    r += 2u;
    if (IsLeapYear(k + kYearIndexBase) == 1) r -= (r > 62u) ? 1u : 2u;
  }

  // Inverse of MonthStartOffset: the month is the largest m whose offset lies
  // below r. The line (r + 30.07) / 30.57 crosses each integer m between the
  // last day of month m - 1 and the first day of month m.
  const uint32_t m = (r * 100u + 3007u) / 3057u;
  *month = m;
  *day = r - MonthStartOffset(m);
}

int32_t SecondsOfDay(int32_t hour, int32_t minute, int32_t second) {
  // 3600 h + 60 m + s in 32-bit two's complement. Worked in unsigned so that
  // wild inputs wrap instead of overflowing.
  const uint32_t total = 3600u * static_cast<uint32_t>(hour) + 60u * static_cast<uint32_t>(minute) +
                         static_cast<uint32_t>(second);
  return static_cast<int32_t>(total);
}

uint32_t TextToDeviceSeconds(const char* text) {
  // Texts shorter than the two-digit-year form, and texts of 18 characters
  // (one year digit short of the four-digit form), do not hold a time: their
  // fixed positions would lie past the text's end. Such a text, and a null
  // pointer, give 0, the seconds count of no time at all. The length is found
  // without ever looking past the 19th character, and the fixed positions
  // are only read once the text is known to cover them.
  if (text == nullptr) return 0u;
  const int length = BoundedLength(text, kLongTextLength);
  if (length < kShortTextLength || length == kShortTextLength + 1) return 0u;

  const int32_t hours = TwoDigitsAt(text, kHourPos);
  const int32_t minutes = TwoDigitsAt(text, kMinutePos);
  const int32_t seconds = TwoDigitsAt(text, kSecondPos);
  const int32_t month = TwoDigitsAt(text, kMonthPos);
  const int32_t day = TwoDigitsAt(text, kDayPos);

  uint32_t year;
  if (length == kShortTextLength) {
    year = static_cast<uint32_t>(TwoDigitsAt(text, kYearPos));
  } else {
    year =
        static_cast<uint32_t>(1000 * DigitAt(text, kYearPos) + 100 * DigitAt(text, kYearPos + 1) +
                              10 * DigitAt(text, kYearPos + 2) + DigitAt(text, kYearPos + 3));
  }
  // A full year becomes a year index; a year of 1900 or less (two-digit
  // years among them) is taken as an index already. DateToDayNumber then
  // applies the two-digit window, so 1901 to 1995 read as 2001 to 2095.
  if (year > kYearIndexBase) year -= kYearIndexBase;

  const uint32_t dayNumber =
      DateToDayNumber(year, static_cast<uint32_t>(month), static_cast<uint32_t>(day));
  return dayNumber * kSecondsPerDay + static_cast<uint32_t>(SecondsOfDay(hours, minutes, seconds)) -
         kDeviceSecondsOrigin;
}

}  // namespace sormel
