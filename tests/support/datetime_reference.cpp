#include "tests/support/datetime_reference.h"

#include <cstdio>

#include "standins/oledate/ole_date_time.h"
#include "timecal/date_offset.h"
#include "timecal/datetime_text.h"

namespace sormel::reference {

namespace {

// The base date of every event record, 1 January 1904 at midnight.
constexpr char kBaseDateText[] = "00:00:00 01/01/1904";

double Parse(const char* text) {
  SharedOleDate.ParseDateTime(text, COleDateTime::kNoUserOverride,
                              COleDateTime::kLocaleUserDefault);
  return SharedOleDate.GetValue();
}

}  // namespace

double DeviceSecondsToOleDate(uint32_t deviceSeconds) {
  return Parse(SwapTextHalves(DeviceSecondsToText(deviceSeconds)));
}

double DateFieldToOleDate(const uint8_t* dateField) {
  // The base date text already has the date first where the class expects
  // it either way, so it is parsed as it is. A date field the class cannot
  // read (month 0, day 32, ...) leaves SharedOleDate invalid and its value
  // unchanged: the value of the last date parsed.
  return Parse(dateField == nullptr ? kBaseDateText : SwapTextHalves(DateFieldToText(dateField)));
}

double OleDateAddOffset(double date, int32_t hours, int32_t minutes, int32_t seconds) {
  COleDateTime local(date);
  COleDateTime::Parts p;
  p.month = local.GetMonth();
  p.day = local.GetDay();
  p.year = local.GetYear();
  p.hour = local.GetHour();
  p.minute = local.GetMinute();
  p.second = local.GetSecond();
  return AddOffsetToParts(local, p, hours, minutes, seconds);
}

const char* OleDateToText(double date) {
  // Room for any ints at all; the text is then cut to the area the
  // conversions print into.
  static char text[64];
  const COleDateTime local(date);
  // The getters give 0 for a value without a date, so every field has at
  // most two digits and the text at most 17 characters. Every blank but the
  // one between time and date becomes '0', as %02d would print it.
  std::snprintf(text, sizeof text, "%2d:%2d:%2d %2d/%2d/%2d", local.GetHour(), local.GetMinute(),
                local.GetSecond(), local.GetMonth(), local.GetDay(), local.GetYear() % 100);
  text[kOleDateTextAreaSize - 1] = '\0';
  for (size_t i = 0; text[i] != '\0'; ++i) {
    if (i != 8 && text[i] == ' ') text[i] = '0';
  }
  return text;
}

}  // namespace sormel::reference
