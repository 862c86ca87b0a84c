// Time texts to the handheld's seconds count, on any text held in storage
// of exactly its length, so that a read past the text is caught. A text
// that really is a time of 2001 to early 2037, in either form, must give
// the Gregorian count of seconds since 1 January 1904.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "timecal/calendar.h"

namespace {

bool Leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int MonthLength(int y, int m) {
  static constexpr int kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && Leap(y) ? 29 : kLengths[m - 1];
}

// Two decimal digits at text[at]; -1 when they are not digits.
int Two(const std::string& text, size_t at) {
  const char a = text[at], b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

// The Gregorian seconds since 1904 of a well-formed text of 2001-01-01 to
// 2037-02-06 06:28:15, or -1 for any other text.
int64_t Expected(const std::string& text) {
  if (text.size() != 17 && text.size() != 19) return -1;
  if (text[2] != ':' || text[5] != ':' || text[8] != ' ' || text[11] != '/' || text[14] != '/') {
    return -1;
  }
  const int hour = Two(text, 0), minute = Two(text, 3), second = Two(text, 6);
  const int month = Two(text, 9), day = Two(text, 12);
  int year = Two(text, 15);
  if (text.size() == 19) {
    const int low = Two(text, 17);
    year = year < 0 || low < 0 ? -1 : year * 100 + low;
  } else if (year >= 0) {
    year += year <= 95 ? 2000 : 1900;
  }
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      month < 1 || month > 12 || year < 2001 || year > 2037 || day < 1 ||
      day > MonthLength(year, month)) {
    return -1;
  }
  int64_t days = 0;
  for (int y = 1904; y < year; ++y) days += Leap(y) ? 366 : 365;
  for (int m = 1; m < month; ++m) days += MonthLength(year, m);
  days += day - 1;
  const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return seconds <= 4200359295 ? seconds : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const std::string text = raw.substr(0, std::strlen(raw.c_str()));
  const std::unique_ptr<char[]> stored(new char[text.size() + 1]);
  std::memcpy(stored.get(), text.c_str(), text.size() + 1);
  const uint32_t seconds = sormel::TextToDeviceSeconds(stored.get());
  const int64_t expected = Expected(text);
  if (expected >= 0) FUZZ_CHECK(seconds == static_cast<uint32_t>(expected));
  return 0;
}
