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

#include "standins/oledate/ole_date_time.h"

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

// An OLE date text, hh:mm:ss mm/dd/yy, is always this long: every part that
// it shows lies between 0 and 99.
inline constexpr size_t kOleDateTextLength = 17;

// The time texts of the event file's lines, for one walk over event records.
// Each call has exactly the effect of the operations it names, on its text,
// on SharedOleDate and on FaultCode; what stays the same from one event to
// the next (the parts of the current date, the texts of its day and the
// next, the date of the last seconds count's day) is worked out once. The
// text areas of the formatters are not written.
class EventTimePrinter {
 public:
  // The current date becomes DateFieldToOleDate(dateField); nullptr gives
  // the base date, 1 January 1904.
  void SetCurrentDate(const uint8_t* dateField);
  double currentDate() const { return current_; }

  // Writes the kOleDateTextLength characters (no terminator) of
  // OleDateToText(OleDateAddOffset(current date, 0, 0, seconds)).
  void PrintOffsetTime(int32_t seconds, char* text);

  // Writes the kOleDateTextLength characters (no terminator) of
  // OleDateToText(DeviceSecondsToOleDate(deviceSeconds)).
  void PrintDeviceTime(uint32_t deviceSeconds, char* text);

 private:
  // A calendar day and its text mm/dd/yy.
  struct DayText {
    int year = 0;
    int month = 0;
    int day = 0;
    char text[8] = {};
  };

  double current_ = 0.0;
  bool haveCurrent_ = false;
  // The current date has a date (and so parts); then its time of day, its
  // day and, when the next day is a date the class can hold, the next day.
  bool currentPlain_ = false;
  int32_t currentSecondOfDay_ = 0;
  DayText today_;
  bool tomorrowPlain_ = false;
  DayText tomorrow_;

  // The day number of the last seconds count printed, and its day.
  uint32_t deviceDayNumber_ = UINT32_MAX;
  bool deviceDayPlain_ = false;
  DayText deviceDay_;
};

}  // namespace sormel
