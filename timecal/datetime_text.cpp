// Date-time texts and OLE dates.
//
// Seconds counts and date fields become OLE dates by way of text: the value
// is printed as hh:mm:ss mm/dd/yyyy, the two halves are swapped to
// mm/dd/yyyy hh:mm:ss and the OLE date class parses that. This literal path
// is the defined behaviour of the conversions; a quicker route must give the
// same values.
//
// All printing goes through vsnprintf with the size of the target area, so a
// field wider than planned is cut at the end of the area instead of running
// past it.

#include "timecal/datetime_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "session/process_state.h"
#include "timecal/calendar.h"

namespace sormel {

constinit COleDateTime SharedOleDate;

namespace {

constexpr uint32_t kDeviceSecondsOrigin = 94608000u;  // day number 1095 times 86400
constexpr uint32_t kSecondsPerDay = 86400u;
constexpr int32_t kOffsetLimit = 86400;  // an offset may move a time by one day at most
constexpr int kYearIndexBase = 1900;

// The seconds count 0 stands for no time at all; it is shown as the start of
// 1970 and never goes through the calendar arithmetic.
constexpr char kZeroSecondsText[] = "00:00:00 01/01/1970";
// The base date of every event record, 1 January 1904 at midnight.
constexpr char kBaseDateText[] = "00:00:00 01/01/1904";

// Date field of an event record: four bytes, each a plain unsigned number.
constexpr size_t kDateFieldDay = 0;
constexpr size_t kDateFieldMonth = 1;
// Byte 2 is not used.
constexpr size_t kDateFieldYear = 3;
constexpr int kDateFieldBaseYear = 1996;

// Position of the blank between time and date in every printed text; the
// blanks that a width-2 field leaves are turned into '0', that one stays.
constexpr size_t kDividerPos = 8;
// The zero fill of the four-digit forms reaches up to position 18.
constexpr size_t kFourDigitFillEnd = 18;

// Halves of a text to swap are each kept in a work area of 11 characters and
// a terminator; a longer half is cut to its first 11 characters.
constexpr size_t kHalfAreaSize = 12;

char DeviceTextArea[kDeviceTextAreaSize];
char SwappedTextArea[kSwappedTextAreaSize];
char OleDateTextArea[kOleDateTextAreaSize];

// printf into an area of `size` bytes; what does not fit is cut off, and the
// text is always terminated inside the area.
#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
void PrintInto(char* area, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(area, size, format, args);
  va_end(args);
}

// Turns the blanks of `text` at positions 0 to `last`, except the divider,
// into '0'. Stops at the terminator.
void ZeroFillBlanks(char* text, size_t last) {
  for (size_t i = 0; i <= last && text[i] != '\0'; ++i) {
    if (i != kDividerPos && text[i] == ' ') text[i] = '0';
  }
}

// Copies the `length` characters at `from` into a half work area, cut to
// what it holds.
void CopyHalf(char (&to)[kHalfAreaSize], const char* from, size_t length) {
  const size_t kept = length < kHalfAreaSize - 1 ? length : kHalfAreaSize - 1;
  std::memcpy(to, from, kept);
  to[kept] = '\0';
}

}  // namespace

const char* DeviceSecondsToText(uint32_t deviceSeconds) {
  if (deviceSeconds == 0) return kZeroSecondsText;

  // Back to day number and second of the day, modulo 2^32 as the count is.
  // Counts from 4200359296 up wrap around: up to 4200445695 they land on day
  // number 0, shown as 31 December 1900 (see DayNumberToDate), and above
  // that on dates of 1901 to 1903. All of them print as 19 characters.
  const uint32_t s = deviceSeconds + kDeviceSecondsOrigin;
  const uint32_t dayNumber = s / kSecondsPerDay;
  const uint32_t t = s % kSecondsPerDay;

  uint32_t yearIndex = 0, month = 0, day = 0;
  DayNumberToDate(static_cast<int32_t>(dayNumber), &yearIndex, &month, &day);

  PrintInto(DeviceTextArea, sizeof DeviceTextArea, "%2d:%2d:%2d %2d/%2d/%4d",
            static_cast<int>(t / 3600u), static_cast<int>(t % 3600u / 60u),
            static_cast<int>(t % 60u), static_cast<int>(month), static_cast<int>(day),
            static_cast<int>(yearIndex) + kYearIndexBase);
  ZeroFillBlanks(DeviceTextArea, kFourDigitFillEnd);
  return DeviceTextArea;
}

const char* DateFieldToText(const uint8_t* dateField) {
  int month = 1, day = 1, year = 1904;  // no date field: the base date
  if (dateField != nullptr) {
    month = dateField[kDateFieldMonth];
    day = dateField[kDateFieldDay];
    year = dateField[kDateFieldYear] + kDateFieldBaseYear;
  }
  // A day or month of 100 to 255 prints with three digits; with both, the
  // text has 21 characters, which the area holds.
  PrintInto(DeviceTextArea, sizeof DeviceTextArea, "00:00:00 %2d/%2d/%4d", month, day, year);
  ZeroFillBlanks(DeviceTextArea, kFourDigitFillEnd);
  return DeviceTextArea;
}

const char* SwapTextHalves(const char* text) {
  if (text == nullptr) text = "";  // nothing to swap: gives a lone blank
  const size_t length = std::strlen(text);

  // The first run of blanks divides the halves; blanks further on belong
  // to the second half.
  size_t firstEnd = 0;
  while (firstEnd < length && text[firstEnd] != ' ') ++firstEnd;
  size_t secondStart = firstEnd;
  while (secondStart < length && text[secondStart] == ' ') ++secondStart;

  char first[kHalfAreaSize];
  char second[kHalfAreaSize];
  CopyHalf(first, text, firstEnd);
  CopyHalf(second, text + secondStart, length - secondStart);

  // A half longer than 11 characters (a date with a three-digit day or
  // month) has been cut above, and a result longer than 19 characters is cut
  // at the end of the area. Either way the date in it is no date, and the OLE
  // date class rejects it.
  PrintInto(SwappedTextArea, sizeof SwappedTextArea, "%s %s", second, first);
  return SwappedTextArea;
}

double DeviceSecondsToOleDate(uint32_t deviceSeconds) {
  SharedOleDate.ParseDateTime(SwapTextHalves(DeviceSecondsToText(deviceSeconds)),
                              COleDateTime::kNoUserOverride, COleDateTime::kLocaleUserDefault);
  return SharedOleDate.GetValue();
}

double DateFieldToOleDate(const uint8_t* dateField) {
  // The base date text already has the date first where the class expects
  // it either way, so it is parsed as it is. A date field the class cannot
  // read (month 0, day 32, ...) leaves SharedOleDate invalid and its value
  // unchanged: the value of the last date parsed.
  const char* text =
      dateField == nullptr ? kBaseDateText : SwapTextHalves(DateFieldToText(dateField));
  SharedOleDate.ParseDateTime(text, COleDateTime::kNoUserOverride,
                              COleDateTime::kLocaleUserDefault);
  return SharedOleDate.GetValue();
}

double OleDateAddOffset(double date, int32_t hours, int32_t minutes, int32_t seconds) {
  // The offset is summed in 64 bits: a 32-bit sum of wild hours could wrap
  // into the accepted range and move the time by a wrong amount.
  const int64_t offset = 3600 * static_cast<int64_t>(hours) + 60 * static_cast<int64_t>(minutes) +
                         static_cast<int64_t>(seconds);
  if (offset > kOffsetLimit || offset < -kOffsetLimit) {
    FaultCode = kFaultBadTimeOffset;
    return 0.0;
  }

  COleDateTime local(date);
  int month = local.GetMonth();
  int day = local.GetDay();
  int year = local.GetYear();
  const int hour = local.GetHour();
  const int minute = local.GetMinute();
  const int second = local.GetSecond();

  // Offset and time of day each lie within one day, so at most one day is
  // borrowed or carried: total is in -86400 .. 172799.
  int32_t total = static_cast<int32_t>(offset) + 3600 * hour + 60 * minute + second;
  if (total < 0) {
    total += static_cast<int32_t>(kSecondsPerDay);
    if (--day < 1) {
      if (--month < 1) {
        month = 12;
        --year;
      }
      day = DaysInMonth(month, static_cast<uint32_t>(year - kYearIndexBase));
    }
  } else if (total >= static_cast<int32_t>(kSecondsPerDay)) {
    total -= static_cast<int32_t>(kSecondsPerDay);
    if (++day > DaysInMonth(month, static_cast<uint32_t>(year - kYearIndexBase))) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }

  // A date without parts (not a number, or outside the years 100 to 9999)
  // does not make a valid date here, and the set leaves it as it came.
  local.SetDateTime(year, month, day, total / 3600, total % 3600 / 60, total % 60);
  return local.GetValue();
}

const char* OleDateToText(double date) {
  const COleDateTime local(date);
  // The getters give 0 for a value without a date, so every field has at
  // most two digits and the text at most 17 characters.
  PrintInto(OleDateTextArea, sizeof OleDateTextArea, "%2d:%2d:%2d %2d/%2d/%2d", local.GetHour(),
            local.GetMinute(), local.GetSecond(), local.GetMonth(), local.GetDay(),
            local.GetYear() % 100);
  ZeroFillBlanks(OleDateTextArea, kOleDateTextAreaSize - 1);
  return OleDateTextArea;
}

void ResetSharedOleDate() {
  SharedOleDate = COleDateTime(0.0);
}

}  // namespace sormel
