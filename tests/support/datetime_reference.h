// The date-time conversions of timecal/datetime_text.h as they are defined,
// step by step: seconds counts and date fields printed, their halves
// swapped and the text parsed into SharedOleDate; an OLE date's parts taken
// one getter at a time and printed with printf. The conduit's conversions
// reach exactly the same results (values, texts, SharedOleDate's value and
// status, FaultCode) without the detour through text; the tests and the
// benchmarks hold them to these. Compiled into test programs and benchmarks
// only.
#pragma once

#include <cstdint>

namespace sormel::reference {

double DeviceSecondsToOleDate(uint32_t deviceSeconds);
double DateFieldToOleDate(const uint8_t* dateField);  // nullptr: 1 January 1904
double OleDateAddOffset(double date, int32_t hours, int32_t minutes, int32_t seconds);

// The text hh:mm:ss mm/dd/yy, in an area of this file's own that the next
// call overwrites.
const char* OleDateToText(double date);

}  // namespace sormel::reference
