/*
 * Converts between 32-bit Palm seconds and DLP's separate date fields, with 0 seconds and year 0
 * standing for each other as "never".
 */
#include "palm/dlp/dlp_dates.h"

#include "base/civil_date.h"

namespace sormel::palm {

DlpDateTime DlpDateOfPalmSeconds(uint32_t secondsSince1904) {
  DlpDateTime out;
  if (secondsSince1904 == 0) return out;
  const PalmDateTime date = PalmSecondsToDateTime(secondsSince1904);
  out.year = static_cast<uint16_t>(date.year);
  out.month = static_cast<uint8_t>(date.month);
  out.day = static_cast<uint8_t>(date.day);
  out.hour = static_cast<uint8_t>(date.hour);
  out.minute = static_cast<uint8_t>(date.minute);
  out.second = static_cast<uint8_t>(date.second);
  return out;
}

bool PalmSecondsOfDlpDate(const DlpDateTime& date, uint32_t* out) {
  // Only the year is tested, so whatever the other fields hold is ignored.
  if (date.year == 0) {
    *out = 0;
    return true;
  }
  // The month is checked first, so DaysInMonth is asked only about months 1 to 12.
  if (date.year < 1904 || date.year > 2040 || date.month < 1 || date.month > 12 || date.day < 1 ||
      date.day > DaysInMonth(date.year, date.month) || date.hour > 23 || date.minute > 59 ||
      date.second > 59) {
    return false;
  }
  const int64_t seconds =
      DateTimeToPalmSeconds(date.year, date.month, date.day, date.hour, date.minute, date.second);
  // Year 2040 passes the check above, but 0xFFFFFFFF seconds is 6 February 2040, 06:28:15; 1 March
  // 2040 is refused here, before the cast could wrap it.
  if (seconds < 0 || seconds > int64_t{0xFFFFFFFF}) return false;
  *out = static_cast<uint32_t>(seconds);
  return true;
}

}  // namespace sormel::palm
