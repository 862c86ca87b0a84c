#include "timecal/date_offset.h"

#include "base/faults.h"
#include "timecal/calendar.h"

namespace sormel {

namespace {

constexpr int32_t kSecondsPerDay = 86400;
constexpr int kYearIndexBase = 1900;

void StepBackOneDay(int& year, int& month, int& day) {
  if (--day < 1) {
    if (--month < 1) {
      month = 12;
      --year;
    }
    day = DaysInMonth(month, static_cast<uint32_t>(year - kYearIndexBase));
  }
}

// The offset in 64 bits: a 32-bit sum of wild hours could wrap into the
// accepted range and move the time by a wrong amount. False, with FaultCode
// set, when it is more than a day either way.
bool TakeOffset(int32_t hours, int32_t minutes, int32_t seconds, int32_t* offset) {
  const int64_t sum = 3600 * static_cast<int64_t>(hours) + 60 * static_cast<int64_t>(minutes) +
                      static_cast<int64_t>(seconds);
  if (sum > kMaxOffsetSeconds || sum < -kMaxOffsetSeconds) {
    FaultCode = kFaultBadTimeOffset;
    return false;
  }
  *offset = static_cast<int32_t>(sum);
  return true;
}

}  // namespace

void StepForwardOneDay(int& year, int& month, int& day) {
  if (++day > DaysInMonth(month, static_cast<uint32_t>(year - kYearIndexBase))) {
    day = 1;
    if (++month > 12) {
      month = 1;
      ++year;
    }
  }
}

double AddOffsetToParts(COleDateTime& local, COleDateTime::Parts p, int32_t hours, int32_t minutes,
                        int32_t seconds) {
  int32_t offset = 0;
  if (!TakeOffset(hours, minutes, seconds, &offset)) return 0.0;
  // Offset and time of day each lie within one day, so at most one day is
  // borrowed or carried: total is in -86400 .. 172799.
  int32_t total = offset + 3600 * p.hour + 60 * p.minute + p.second;
  if (total < 0) {
    total += kSecondsPerDay;
    StepBackOneDay(p.year, p.month, p.day);
  } else if (total >= kSecondsPerDay) {
    total -= kSecondsPerDay;
    StepForwardOneDay(p.year, p.month, p.day);
  }
  // A date without parts does not make a valid date here, and the set
  // leaves it as it came.
  local.SetDateTime(p.year, p.month, p.day, total / 3600, total % 3600 / 60, total % 60);
  return local.GetValue();
}

}  // namespace sormel
