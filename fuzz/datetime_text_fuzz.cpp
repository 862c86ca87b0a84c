// The date-time formatters on any values: seconds counts, date fields of
// any four bytes, any text to swap, any double as an OLE date and any
// offset. Every text stays inside its area and has its fixed shape, an
// offset of more than a day is refused with fault 7, and seconds counts of
// 2001 to early 2037 print as their Gregorian date and time.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "session/process_state.h"
#include "timecal/datetime_text.h"

namespace {

bool Leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// hh:mm:ss mm/dd/yyyy of a Gregorian count of seconds since 1904.
std::string GregorianText(uint32_t seconds) {
  static constexpr int kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  uint32_t days = seconds / 86400;
  const uint32_t rest = seconds % 86400;
  int year = 1904, month = 1;
  while (days >= static_cast<uint32_t>(Leap(year) ? 366 : 365)) days -= Leap(year++) ? 366 : 365;
  for (;;) {
    const uint32_t length = static_cast<uint32_t>(kLengths[month - 1] + (month == 2 && Leap(year)));
    if (days < length) break;
    days -= length;
    ++month;
  }
  char text[40];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u %02d/%02u/%04d", rest / 3600, rest % 3600 / 60,
                rest % 60, month, days + 1, year);
  return text;
}

// Digits and the separators of "dd:dd:dd dd/dd/dd..." at their places.
bool Shaped(const char* text, size_t dateDigits) {
  const std::string shape = "dd:dd:dd dd/dd/" + std::string(dateDigits, 'd');
  if (std::strlen(text) != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != shape[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sormel::fuzz::Input in(data, size);
  sormel::ResetProcessState();

  const uint32_t seconds = in.U32();
  const char* deviceText = sormel::DeviceSecondsToText(seconds);
  FUZZ_CHECK(Shaped(deviceText, 4));
  if (seconds >= 3061152000u && seconds <= 4200359295u) {
    FUZZ_CHECK(GregorianText(seconds) == deviceText);
  }
  sormel::DeviceSecondsToOleDate(seconds);

  uint8_t field[4];
  for (uint8_t& b : field) b = in.Byte();
  const char* fieldText = sormel::DateFieldToText(field);
  FUZZ_CHECK(std::strlen(fieldText) < sormel::kDeviceTextAreaSize);
  sormel::DateFieldToOleDate(field);
  sormel::DateFieldToOleDate(nullptr);

  const double date = in.Double();
  const int32_t hours = in.I32(), minutes = in.I32(), secs = in.I32();
  const std::string swapText = in.Bytes(64);
  FUZZ_CHECK(std::strlen(sormel::SwapTextHalves(swapText.c_str())) < sormel::kSwappedTextAreaSize);

  const double shifted = sormel::OleDateAddOffset(date, hours, minutes, secs);
  const int64_t offset = 3600 * int64_t{hours} + 60 * int64_t{minutes} + secs;
  if (offset > 86400 || offset < -86400) {
    FUZZ_CHECK(sormel::FaultCode == 7 && shifted == 0.0);
  } else {
    FUZZ_CHECK(sormel::FaultCode == 0);
  }
  FUZZ_CHECK(Shaped(sormel::OleDateToText(date), 2));
  FUZZ_CHECK(Shaped(sormel::OleDateToText(shifted), 2));
  return 0;
}
