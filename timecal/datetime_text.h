// Date-time texts and OLE dates: DeviceSeconds and event date fields turned
// into OLE dates (through text, as the platform's date class parses it),
// offsets added with day roll-over, and the texts printed in the event file.
//
// The formatters return a pointer into a process-wide text area of their own
// that the next call writing the same area overwrites; copy the text before
// that. DeviceSecondsToText and DateFieldToText share one area. Nothing is
// ever written outside an area, whatever the input. Not reentrant, not
// thread-safe (everything runs on the sync host's one calling thread).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/oledate/ole_date_time.h"

namespace sormel {

// Sizes of the three text areas, terminator included.
// Device and date-field text: hh:mm:ss mm/dd/yyyy, 19 characters, 21 when a
// date field's day and month both have three digits.
inline constexpr size_t kDeviceTextAreaSize = 22;
// Swapped text: mm/dd/yyyy hh:mm:ss, cut to 19 characters.
inline constexpr size_t kSwappedTextAreaSize = 20;
// OLE date text: hh:mm:ss mm/dd/yy.
inline constexpr size_t kOleDateTextAreaSize = 18;

// The process-wide OLE date object that DeviceSecondsToOleDate and
// DateFieldToOleDate parse into. 0.0, valid, from load time on. A text the
// class cannot read (a date field with month 0 or day 32, say) marks it
// invalid and keeps its value, the last date parsed; that value is returned.
extern COleDateTime SharedOleDate;

const char* DeviceSecondsToText(uint32_t deviceSeconds);
const char* DateFieldToText(const uint8_t* dateField);  // nullptr: 1 January 1904
const char* SwapTextHalves(const char* text);
double DeviceSecondsToOleDate(uint32_t deviceSeconds);
double DateFieldToOleDate(const uint8_t* dateField);  // nullptr: 1 January 1904
double OleDateAddOffset(double date, int32_t hours, int32_t minutes, int32_t seconds);
const char* OleDateToText(double date);

// SharedOleDate back to 0.0, status valid (part of ResetProcessState).
void ResetSharedOleDate();

}  // namespace sormel
