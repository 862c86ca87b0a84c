// Moving an OLE date by an offset of at most one day, carrying into the day
// before or after: the arithmetic of OleDateAddOffset, given the date's
// parts however they were taken.
#pragma once

#include <cstdint>

#include "standins/oledate/ole_date_time.h"

namespace sormel {

// The most an offset may move a time, in seconds, either way.
inline constexpr int32_t kMaxOffsetSeconds = 86400;

// Moves the date that local holds, whose parts are p, by hours, minutes and
// seconds, and returns local's value. An offset of more than kMaxOffsetSeconds
// either way sets FaultCode to 7 and gives 0.0 (local unchanged). A date
// without parts (not a number, or outside the years 100 to 9999) does not
// make a valid date, and local keeps the value it came with.
double AddOffsetToParts(COleDateTime& local, COleDateTime::Parts p, int32_t hours, int32_t minutes,
                        int32_t seconds);

// The day after year-month-day, with DaysInMonth's month lengths.
void StepForwardOneDay(int& year, int& month, int& day);

}  // namespace sormel
