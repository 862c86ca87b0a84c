// Date-time texts and OLE dates.
//
// Seconds counts and date fields become OLE dates by way of text: the value
// is printed as hh:mm:ss mm/dd/yyyy, the two halves are swapped to
// mm/dd/yyyy hh:mm:ss and the OLE date class parses that. That route is the
// defined behaviour; the conversions take a shorter one with the same
// outcome wherever the two are sure to agree: the texts they would
// parse always read back as the very numbers printed into them (or, for a
// field of three digits, do not read at all, and then neither do those
// numbers make a date), so the numbers go to COleDateTime::SetDateTime
// directly, which is what ParseDateTime ends in. Likewise an OLE date's
// parts come from one breakdown instead of six, and the date texts are
// put together digit by digit instead of through printf; every part that
// they show lies between 0 and 99, which is what makes the two the same.
// Where that does not hold, the conversions take the text route itself.
//
// All printing goes through vsnprintf with the size of the target area, so a
// field wider than planned is cut at the end of the area instead of running
// past it.

#include "timecal/datetime_text.h"

#include <array>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/faults.h"
#include "timecal/calendar.h"
#include "timecal/date_offset.h"

namespace sormel {

constinit COleDateTime SharedOleDate;

namespace {

constexpr uint32_t kDeviceSecondsOrigin = 94608000u;  // day number 1095 times 86400
constexpr uint32_t kSecondsPerDay = 86400u;
constexpr int kYearIndexBase = 1900;

// The seconds count 0 stands for no time at all; it is shown as the start of
// 1970 and never goes through the calendar arithmetic.
constexpr char kZeroSecondsText[] = "00:00:00 01/01/1970";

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

// --- The short routes ---------------------------------------------------------

// Positions in an OLE date text hh:mm:ss mm/dd/yy.
constexpr size_t kTextMinuteAt = 3;
constexpr size_t kTextSecondAt = 6;
constexpr size_t kTextDayTextAt = 9;  // mm/dd/yy
constexpr size_t kDayTextLength = 8;
static_assert(kTextDayTextAt + kDayTextLength == kOleDateTextLength);
static_assert(kOleDateTextLength + 1 == kOleDateTextAreaSize);

// "00" to "99", two characters per number.
constexpr std::array<char, 200> kTwoDigits = [] {
  std::array<char, 200> digits{};
  for (int v = 0; v < 100; ++v) {
    digits[2 * v] = static_cast<char>('0' + v / 10);
    digits[2 * v + 1] = static_cast<char>('0' + v % 10);
  }
  return digits;
}();

bool FitsTwoDigits(int value) {
  return value >= 0 && value <= 99;
}

// A number of 0 to 99 as "%2d" prints it with its blank turned into '0'.
void PutTwoDigits(char* at, int value) {
  at[0] = kTwoDigits[2 * value];
  at[1] = kTwoDigits[2 * value + 1];
}

// hh:mm:ss and the divider blank, positions 0 to 8, for a second of the day
// (0 to 86399).
// ":mm:ss " for every second of an hour, 7 characters each (one spare):
// the part of a clock text after the hour, taken in one piece.
constexpr size_t kHourTailSize = 8;
constexpr std::array<char, 3600 * kHourTailSize> kHourTails = [] {
  std::array<char, 3600 * kHourTailSize> tails{};
  for (int s = 0; s < 3600; ++s) {
    char* at = &tails[kHourTailSize * s];
    at[0] = ':';
    at[1] = kTwoDigits[2 * (s / 60)];
    at[2] = kTwoDigits[2 * (s / 60) + 1];
    at[3] = ':';
    at[4] = kTwoDigits[2 * (s % 60)];
    at[5] = kTwoDigits[2 * (s % 60) + 1];
    at[6] = ' ';
  }
  return tails;
}();

void PutClock(char* text, int32_t secondOfDay) {
  const int32_t hour = secondOfDay / 3600;
  PutTwoDigits(text, hour);
  std::memcpy(text + 2, &kHourTails[kHourTailSize * (secondOfDay - 3600 * hour)], 7);
  static_assert(kDividerPos == 2 + 6);
}

// mm/dd/yy of a date; false when a part would not print as two digits.
bool PutDayText(char* text, int year, int month, int day) {
  const int shortYear = year % 100;
  if (!FitsTwoDigits(month) || !FitsTwoDigits(day) || !FitsTwoDigits(shortYear)) return false;
  PutTwoDigits(text, month);
  text[2] = '/';
  PutTwoDigits(text + 3, day);
  text[5] = '/';
  PutTwoDigits(text + 6, shortYear);
  return true;
}

// The OLE date text of parts, as OleDateToText prints them; false (nothing
// written) when a part would not print as two digits.
bool PutOleDateText(char* text, const COleDateTime::Parts& p) {
  if (!FitsTwoDigits(p.hour) || !FitsTwoDigits(p.minute) || !FitsTwoDigits(p.second)) {
    return false;
  }
  char day[kDayTextLength];
  if (!PutDayText(day, p.year, p.month, p.day)) return false;
  PutTwoDigits(text, p.hour);
  text[kTextMinuteAt - 1] = ':';
  PutTwoDigits(text + kTextMinuteAt, p.minute);
  text[kTextSecondAt - 1] = ':';
  PutTwoDigits(text + kTextSecondAt, p.second);
  text[kDividerPos] = ' ';
  std::memcpy(text + kTextDayTextAt, day, kDayTextLength);
  return true;
}

// The date and time that DeviceSecondsToText shows for a seconds count.
struct DeviceDate {
  int year;
  int month;
  int day;
  int32_t secondOfDay;
};

DeviceDate DeviceDayOf(uint32_t dayNumber) {
  uint32_t yearIndex = 0, month = 0, day = 0;
  DayNumberToDate(static_cast<int32_t>(dayNumber), &yearIndex, &month, &day);
  return DeviceDate{static_cast<int>(yearIndex) + kYearIndexBase, static_cast<int>(month),
                    static_cast<int>(day), 0};
}

DeviceDate DeviceDateOf(uint32_t deviceSeconds) {
  if (deviceSeconds == 0) return DeviceDate{1970, 1, 1, 0};  // kZeroSecondsText
  const uint32_t s = deviceSeconds + kDeviceSecondsOrigin;
  DeviceDate date = DeviceDayOf(s / kSecondsPerDay);
  date.secondOfDay = static_cast<int32_t>(s % kSecondsPerDay);
  return date;
}

// Whether the text mm/dd/yyyy hh:mm:ss of a date reads back, field by field,
// as the numbers printed into it: a month and a day of at most two digits
// and a four-digit year. (The time fields always have two digits.)
bool ReadsBack(int year, int month, int day) {
  return FitsTwoDigits(month) && FitsTwoDigits(day) && year >= 1000 && year <= 9999;
}

void CopyOleDateText(char* text, const char* from) {
  std::memcpy(text, from, kOleDateTextLength);
}

// --- The text routes, where the short ones do not hold -------------------------

// A seconds count whose text does not read back as its numbers: the text
// printed, its halves swapped and parsed into SharedOleDate.
double ParseDeviceSecondsText(uint32_t deviceSeconds) {
  SharedOleDate.ParseDateTime(SwapTextHalves(DeviceSecondsToText(deviceSeconds)),
                              COleDateTime::kNoUserOverride, COleDateTime::kLocaleUserDefault);
  return SharedOleDate.GetValue();
}

// An OLE date whose parts do not all print as two digits: the parts taken
// one getter at a time and printed with printf.
const char* PrintOleDateText(double date) {
  const COleDateTime local(date);
  // The getters give 0 for a value without a date, so every field has at
  // most two digits and the text at most 17 characters.
  PrintInto(OleDateTextArea, sizeof OleDateTextArea, "%2d:%2d:%2d %2d/%2d/%2d", local.GetHour(),
            local.GetMinute(), local.GetSecond(), local.GetMonth(), local.GetDay(),
            local.GetYear() % 100);
  ZeroFillBlanks(OleDateTextArea, kOleDateTextAreaSize - 1);
  return OleDateTextArea;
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
  const DeviceDate d = DeviceDateOf(deviceSeconds);
  if (!ReadsBack(d.year, d.month, d.day)) return ParseDeviceSecondsText(deviceSeconds);
  SharedOleDate.SetDateTime(d.year, d.month, d.day, d.secondOfDay / 3600, d.secondOfDay % 3600 / 60,
                            d.secondOfDay % 60);
  return SharedOleDate.GetValue();
}

double DateFieldToOleDate(const uint8_t* dateField) {
  // The text of a date field reads back as its day, month and year when
  // both have two digits. A day or month of 100 or more gives a text that
  // does not read at all (its three digits, or the cut of the swap, stop the
  // parser), and no date either: both leave SharedOleDate invalid with its
  // value, the last date parsed.
  if (dateField == nullptr) {
    SharedOleDate.SetDateTime(1904, 1, 1, 0, 0, 0);  // the base date, 00:00:00 01/01/1904
  } else {
    SharedOleDate.SetDateTime(dateField[kDateFieldYear] + kDateFieldBaseYear,
                              dateField[kDateFieldMonth], dateField[kDateFieldDay], 0, 0, 0);
  }
  return SharedOleDate.GetValue();
}

double OleDateAddOffset(double date, int32_t hours, int32_t minutes, int32_t seconds) {
  COleDateTime local(date);
  return AddOffsetToParts(local, local.GetParts(), hours, minutes, seconds);
}

const char* OleDateToText(double date) {
  if (!PutOleDateText(OleDateTextArea, COleDateTime(date).GetParts())) {
    return PrintOleDateText(date);
  }
  OleDateTextArea[kOleDateTextLength] = '\0';
  return OleDateTextArea;
}

// --- Event time texts ---------------------------------------------------------

void EventTimePrinter::SetCurrentDate(const uint8_t* dateField) {
  const double date = DateFieldToOleDate(dateField);
  // The same value (bit for bit) as before keeps what was worked out for it.
  if (haveCurrent_ && std::bit_cast<uint64_t>(date) == std::bit_cast<uint64_t>(current_)) return;
  current_ = date;
  haveCurrent_ = true;

  // A value with a date breaks down into a year from 100 on, one without
  // into zeros; only the former takes the short route below.
  const COleDateTime::Parts p = COleDateTime(date).GetParts();
  currentPlain_ = p.year != 0 && PutDayText(today_.text, p.year, p.month, p.day);
  if (!currentPlain_) return;
  today_.year = p.year;
  today_.month = p.month;
  today_.day = p.day;
  currentSecondOfDay_ = 3600 * p.hour + 60 * p.minute + p.second;

  // The day an offset carries into, if the class can hold it (not past
  // 31 December 9999).
  tomorrow_ = today_;
  StepForwardOneDay(tomorrow_.year, tomorrow_.month, tomorrow_.day);
  COleDateTime probe;
  tomorrowPlain_ = probe.SetDateTime(tomorrow_.year, tomorrow_.month, tomorrow_.day, 0, 0, 0) &&
                   PutDayText(tomorrow_.text, tomorrow_.year, tomorrow_.month, tomorrow_.day);
}

void EventTimePrinter::PrintOffsetTime(int32_t seconds, char* text) {
  // OleDateAddOffset takes the current date's parts, adds the offset to its
  // time of day and carries at most one day; the date and time it sets are
  // a valid date of the class whenever the day it lands on is one, and a
  // value set from whole seconds breaks down into exactly those parts, which
  // OleDateToText prints.
  if (currentPlain_ && seconds >= 0 && seconds <= kMaxOffsetSeconds) {
    const int32_t total = currentSecondOfDay_ + seconds;
    if (total < static_cast<int32_t>(kSecondsPerDay)) {
      PutClock(text, total);
      std::memcpy(text + kTextDayTextAt, today_.text, kDayTextLength);
      return;
    }
    if (tomorrowPlain_) {
      PutClock(text, total - static_cast<int32_t>(kSecondsPerDay));
      std::memcpy(text + kTextDayTextAt, tomorrow_.text, kDayTextLength);
      return;
    }
  }
  CopyOleDateText(text, OleDateToText(OleDateAddOffset(current_, 0, 0, seconds)));
}

void EventTimePrinter::PrintDeviceTime(uint32_t deviceSeconds, char* text) {
  if (deviceSeconds == 0) {
    CopyOleDateText(text, OleDateToText(DeviceSecondsToOleDate(deviceSeconds)));
    return;
  }
  const uint32_t s = deviceSeconds + kDeviceSecondsOrigin;
  const uint32_t dayNumber = s / kSecondsPerDay;
  const int32_t secondOfDay = static_cast<int32_t>(s % kSecondsPerDay);
  if (dayNumber != deviceDayNumber_) {
    const DeviceDate d = DeviceDayOf(dayNumber);
    deviceDay_.year = d.year;
    deviceDay_.month = d.month;
    deviceDay_.day = d.day;
    deviceDayPlain_ =
        ReadsBack(d.year, d.month, d.day) && PutDayText(deviceDay_.text, d.year, d.month, d.day);
    deviceDayNumber_ = dayNumber;
  }
  if (!deviceDayPlain_) {
    CopyOleDateText(text, OleDateToText(DeviceSecondsToOleDate(deviceSeconds)));
    return;
  }
  // What parsing the text does; a date the class rejects leaves its last
  // value, which is then what is printed.
  if (!SharedOleDate.SetDateTime(deviceDay_.year, deviceDay_.month, deviceDay_.day,
                                 secondOfDay / 3600, secondOfDay % 3600 / 60, secondOfDay % 60)) {
    CopyOleDateText(text, OleDateToText(SharedOleDate.GetValue()));
    return;
  }
  PutClock(text, secondOfDay);
  std::memcpy(text + kTextDayTextAt, deviceDay_.text, kDayTextLength);
}

void ResetSharedOleDate() {
  SharedOleDate = COleDateTime(0.0);
}

}  // namespace sormel
