#include "standins/oledate/ole_date_time.h"

#include <cmath>

#include "base/civil_date.h"

namespace {

using sormel::CivilDate;
using sormel::CivilFromDays;
using sormel::DaysFromCivil;

constexpr int64_t kSecondsPerDay = 86400;
constexpr int kMinYear = 100;
constexpr int kMaxYear = 9999;

// Days from 1 January 1970 to 30 December 1899, the OLE day 0.
constexpr int64_t kOleEpochFromUnix = -25569;

// Day numbers (OLE days) of the first and last dates an OLE date covers:
// 1 January 100 and 31 December 9999.
constexpr int64_t kFirstOleDay = -657434;
constexpr int64_t kLastOleDay = 2958465;

bool IsGregorianLeap(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int GregorianMonthLength(int64_t year, int month) {
  static constexpr int kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsGregorianLeap(year)) return 29;
  return kLengths[month - 1];
}

static_assert(DaysFromCivil(1899, 12, 30) == kOleEpochFromUnix);
static_assert(DaysFromCivil(100, 1, 1) - kOleEpochFromUnix == kFirstOleDay);
static_assert(DaysFromCivil(9999, 12, 31) - kOleEpochFromUnix == kLastOleDay);

bool IsValidDateTime(int year, int month, int day, int hour, int minute, int second) {
  if (year < kMinYear || year > kMaxYear) return false;
  if (month < 1 || month > 12) return false;
  if (day < 1 || day > GregorianMonthLength(year, month)) return false;
  return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

// --- Text reading ----------------------------------------------------------

// Reads a run of digits at *p of at least minDigits and at most maxDigits
// characters (a longer run fails). Advances *p past it on success.
bool ReadNumber(const char** p, int minDigits, int maxDigits, int* out) {
  const char* s = *p;
  int value = 0;
  int count = 0;
  while (*s >= '0' && *s <= '9') {
    if (count == maxDigits) return false;
    value = value * 10 + (*s - '0');
    ++count;
    ++s;
  }
  if (count < minDigits) return false;
  *out = value;
  *p = s;
  return true;
}

bool ReadChar(const char** p, char c) {
  if (**p != c) return false;
  ++*p;
  return true;
}

int SkipBlanks(const char** p) {
  int count = 0;
  while (**p == ' ') {
    ++*p;
    ++count;
  }
  return count;
}

// mm/dd/yyyy
bool ReadDate(const char** p, int* month, int* day, int* year) {
  return ReadNumber(p, 1, 2, month) && ReadChar(p, '/') && ReadNumber(p, 1, 2, day) &&
         ReadChar(p, '/') && ReadNumber(p, 4, 4, year);
}

// hh:mm:ss, 24-hour
bool ReadTime(const char** p, int* hour, int* minute, int* second) {
  return ReadNumber(p, 1, 2, hour) && ReadChar(p, ':') && ReadNumber(p, 1, 2, minute) &&
         ReadChar(p, ':') && ReadNumber(p, 1, 2, second);
}

}  // namespace

bool COleDateTime::SetDateTime(int year, int month, int day, int hour, int minute, int second) {
  if (!IsValidDateTime(year, month, day, hour, minute, second)) {
    status_ = Status::kInvalid;
    return false;
  }
  const int64_t oleDay = DaysFromCivil(year, month, day) - kOleEpochFromUnix;
  const double fraction =
      static_cast<double>(hour * 3600 + minute * 60 + second) / static_cast<double>(kSecondsPerDay);
  // Before day 0 the time of day still counts forward in magnitude.
  value_ =
      oleDay >= 0 ? static_cast<double>(oleDay) + fraction : static_cast<double>(oleDay) - fraction;
  status_ = Status::kValid;
  return true;
}

bool COleDateTime::ParseDateTime(const char* text, uint32_t /*flags*/, uint32_t /*locale*/) {
  // Every locale reads month, day, year in this order: the texts the
  // conduit builds are always written that way.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool ok = text != nullptr;
  if (ok) {
    const char* p = text;
    SkipBlanks(&p);
    const bool dateFirst = [p] {
      // The first number of the text is followed by '/' in a date, ':' in a
      // time.
      const char* q = p;
      while (*q >= '0' && *q <= '9') ++q;
      return *q == '/';
    }();
    if (dateFirst) {
      ok = ReadDate(&p, &month, &day, &year) && SkipBlanks(&p) > 0 &&
           ReadTime(&p, &hour, &minute, &second);
    } else {
      ok = ReadTime(&p, &hour, &minute, &second) && SkipBlanks(&p) > 0 &&
           ReadDate(&p, &month, &day, &year);
    }
    if (ok) {
      SkipBlanks(&p);
      ok = *p == '\0';
    }
  }
  if (!ok) {
    status_ = Status::kInvalid;
    return false;
  }
  return SetDateTime(year, month, day, hour, minute, second);
}

COleDateTime::Parts COleDateTime::GetParts() const {
  // Outside these bounds (NaN included) the value has no date; checked before
  // any conversion to an integer.
  if (!(value_ > static_cast<double>(kFirstOleDay - 1) &&
        value_ < static_cast<double>(kLastOleDay + 1))) {
    return Parts{};
  }
  // Integer day and time of day in magnitude (see the class comment on
  // values before day 0), the time rounded to the nearest second.
  const double wholeDays = std::trunc(value_);
  int64_t oleDay = static_cast<int64_t>(wholeDays);
  int64_t seconds = std::llround(std::fabs(value_ - wholeDays) * kSecondsPerDay);
  if (seconds >= kSecondsPerDay) {
    // Rounded up to midnight: the next calendar day, whatever the sign.
    seconds -= kSecondsPerDay;
    ++oleDay;
  }
  if (oleDay < kFirstOleDay || oleDay > kLastOleDay) return Parts{};

  const CivilDate date = CivilFromDays(oleDay + kOleEpochFromUnix);
  Parts parts;
  parts.year = static_cast<int>(date.year);
  parts.month = date.month;
  parts.day = date.day;
  parts.hour = static_cast<int>(seconds / 3600);
  parts.minute = static_cast<int>(seconds % 3600 / 60);
  parts.second = static_cast<int>(seconds % 60);
  return parts;
}

int COleDateTime::GetYear() const {
  return GetParts().year;
}
int COleDateTime::GetMonth() const {
  return GetParts().month;
}
int COleDateTime::GetDay() const {
  return GetParts().day;
}
int COleDateTime::GetHour() const {
  return GetParts().hour;
}
int COleDateTime::GetMinute() const {
  return GetParts().minute;
}
int COleDateTime::GetSecond() const {
  return GetParts().second;
}
