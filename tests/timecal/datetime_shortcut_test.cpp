// The short routes of the date-time conversions against the step-by-step
// ones (print, swap, parse; six getters and printf): over every day the
// seconds count can name, every date field that is a date and the ones that
// are not, values without a date, offsets up to and past a day. Each pair is
// compared on the value bit for bit, the text, SharedOleDate's value and
// status and FaultCode, starting from the same state.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "session/process_state.h"
#include "tests/support/datetime_reference.h"
#include "tests/timecal/reference_calendar.h"
#include "timecal/datetime_text.h"

namespace sormel {
namespace {

constexpr uint32_t kDeviceSecondsOrigin = 94608000u;  // day number 1095 at midnight
constexpr uint32_t kLastDayNumber = 49710;            // of the largest seconds count

// What a conversion leaves behind.
struct Outcome {
  uint64_t result;  // the value returned, bit for bit
  uint64_t shared;  // SharedOleDate's value, bit for bit
  COleDateTime::Status status;
  int32_t fault;
  std::string text;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "{result " << std::bit_cast<double>(o.result) << ", shared "
             << std::bit_cast<double>(o.shared) << ", "
             << (o.status == COleDateTime::Status::kValid ? "valid" : "invalid") << ", fault "
             << o.fault << ", \"" << o.text << "\"}";
}

// A start that every conversion must either replace or keep as it is: a
// value no conversion makes, marked invalid, and no fault.
void SetStartState() {
  ResetProcessState();
  SharedOleDate = COleDateTime(12345.678);
  SharedOleDate.SetDateTime(0, 0, 0, 0, 0, 0);  // leaves the value, marks it invalid
  ASSERT_EQ(SharedOleDate.GetStatus(), COleDateTime::Status::kInvalid);
}

template <class Conversion>
Outcome Convert(Conversion&& convert) {
  SetStartState();
  std::string text;
  const double result = convert(&text);
  return Outcome{std::bit_cast<uint64_t>(result), std::bit_cast<uint64_t>(SharedOleDate.GetValue()),
                 SharedOleDate.GetStatus(), FaultCode, text};
}

// Seconds counts: the first and the last second of every day number the
// count reaches (the wrap-around days 0 to 1095 included), a pseudo-random
// second of each, and the edges named in the calendar's description.
std::vector<uint32_t> DeviceSecondsSample() {
  std::vector<uint32_t> values = {0u,          1u,          86399u,      86400u,      3029615999u,
                                  3029616000u, 3061065600u, 3061151999u, 3061152000u, 3116925296u,
                                  4200359295u, 4200359296u, 4200445695u, 4200445696u, 4294967295u};
  std::mt19937 random(1904);
  for (uint32_t n = 0; n <= kLastDayNumber; ++n) {
    const uint32_t midnight = n * 86400u - kDeviceSecondsOrigin;  // modulo 2^32
    for (uint32_t t : {0u, 86399u, static_cast<uint32_t>(random() % 86400u)}) {
      const uint64_t s = static_cast<uint64_t>(n) * 86400u + t;
      if (s > UINT32_MAX) continue;  // past the last second of day 49710
      values.push_back(midnight + t);
    }
  }
  return values;
}

class DateTimeShortcutTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetProcessState(); }
};

TEST_F(DateTimeShortcutTest, DeviceSecondsToOleDate) {
  for (uint32_t x : DeviceSecondsSample()) {
    const Outcome shortRoute = Convert([x](std::string*) { return DeviceSecondsToOleDate(x); });
    const Outcome textRoute =
        Convert([x](std::string*) { return reference::DeviceSecondsToOleDate(x); });
    ASSERT_EQ(shortRoute, textRoute) << x;
  }
}

// Every date field that names a date (31 days, 12 months, every year byte)
// and those that do not: day and month 0, 13 to 40, 99, 100, 101 and 255,
// which print with one, two or three digits.
TEST_F(DateTimeShortcutTest, DateFieldToOleDate) {
  std::vector<uint8_t> days, months;
  for (int v = 0; v <= 40; ++v) days.push_back(static_cast<uint8_t>(v));
  for (int v = 0; v <= 13; ++v) months.push_back(static_cast<uint8_t>(v));
  for (uint8_t v : {uint8_t{32}, uint8_t{99}, uint8_t{100}, uint8_t{101}, uint8_t{255}}) {
    months.push_back(v);
    if (v != 32) days.push_back(v);
  }
  int compared = 0;
  for (int year = 0; year < 256; ++year) {
    for (uint8_t month : months) {
      for (uint8_t day : days) {
        // Byte 2 is never read; a value there must change nothing.
        const uint8_t field[4] = {day, month, static_cast<uint8_t>(year * 7),
                                  static_cast<uint8_t>(year)};
        const Outcome shortRoute = Convert([&](std::string*) { return DateFieldToOleDate(field); });
        const Outcome textRoute =
            Convert([&](std::string*) { return reference::DateFieldToOleDate(field); });
        ASSERT_EQ(shortRoute, textRoute) << +day << "/" << +month << "/" << year;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 190000);
  EXPECT_EQ(Convert([](std::string*) { return DateFieldToOleDate(nullptr); }),
            Convert([](std::string*) { return reference::DateFieldToOleDate(nullptr); }));
}

// OLE date values: those the conversions make, their neighbours a fraction
// of a second away (rounding to the second, up into the next day), dates
// before day 0, the edges of the years 100 to 9999 and values without a
// date.
std::vector<double> OleDateSample() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> values = {0.0,
                                -0.0,
                                nan,
                                inf,
                                -inf,
                                1e300,
                                -1e300,
                                std::numeric_limits<double>::denorm_min(),
                                -1.25,
                                -1.0,
                                -657434.0,       // 1 January 100
                                -657434.999994,  // its last second
                                -657435.0,       // before it
                                2958465.0,       // 31 December 9999
                                2958465.99999,   // rounds to its last second
                                2958465.999999,  // rounds past it
                                2958466.0,       // 1 January 10000
                                37537.0 - 0.4 / 86400,
                                37537.0 + 86399.6 / 86400,
                                37537.0 + 0.5 / 86400};
  std::mt19937_64 random(100);
  for (int i = 0; i < 20000; ++i) {
    const double day = static_cast<double>(static_cast<int64_t>(random() % 3616000) - 657500);
    const double second = static_cast<double>(random() % 86400) / 86400.0;
    values.push_back(day >= 0 ? day + second : day - second);
    values.push_back(std::bit_cast<double>(random()));  // any bit pattern at all
  }
  for (uint32_t x : {1u, 86400u, 3116925296u, 4200359295u, 4200359296u, 4294967295u}) {
    values.push_back(reference::DeviceSecondsToOleDate(x));
  }
  return values;
}

TEST_F(DateTimeShortcutTest, OleDateToText) {
  for (double date : OleDateSample()) {
    const Outcome shortRoute = Convert([date](std::string* text) {
      *text = OleDateToText(date);
      return 0.0;
    });
    const Outcome textRoute = Convert([date](std::string* text) {
      *text = reference::OleDateToText(date);
      return 0.0;
    });
    ASSERT_EQ(shortRoute, textRoute) << date;
    ASSERT_EQ(shortRoute.text.size(), kOleDateTextLength);
  }
}

TEST_F(DateTimeShortcutTest, OleDateAddOffset) {
  struct Offset {
    int32_t h, m, s;
  };
  const std::vector<Offset> offsets = {
      {0, 0, 0},      {0, 0, 1},         {0, 0, -1},
      {0, 0, 43200},  {0, 0, 86399},     {0, 0, 86400},
      {0, 0, 86401},  {0, 0, -86400},    {0, 0, -86401},
      {24, 0, 0},     {23, 59, 59},      {-24, 0, 0},
      {1, -30, 0},    {0, 1441, 0},      {1193047, 0, 0},
      {0, 0, 131070}, {INT32_MIN, 0, 0}, {INT32_MAX, INT32_MAX, INT32_MAX}};
  std::vector<double> dates = OleDateSample();
  dates.resize(4000);
  for (double date : dates) {
    for (const Offset& o : offsets) {
      const Outcome shortRoute =
          Convert([&](std::string*) { return OleDateAddOffset(date, o.h, o.m, o.s); });
      const Outcome textRoute =
          Convert([&](std::string*) { return reference::OleDateAddOffset(date, o.h, o.m, o.s); });
      ASSERT_EQ(shortRoute, textRoute) << date << " + " << o.h << ":" << o.m << ":" << o.s;
    }
  }
}

// --- The event writer's printer ----------------------------------------------

// The step-by-step texts of a button entry's time and of a group member's.
std::string OffsetTimeThroughText(double current, int32_t seconds) {
  return reference::OleDateToText(reference::OleDateAddOffset(current, 0, 0, seconds));
}

std::string DeviceTimeThroughText(uint32_t deviceSeconds) {
  return reference::OleDateToText(reference::DeviceSecondsToOleDate(deviceSeconds));
}

std::string Printed(char (&text)[kOleDateTextLength + 1]) {
  text[kOleDateTextLength] = '\0';
  return text;
}

// A current date made by a date field, after SharedOleDate was left holding
// `before` (which a date field that is no date keeps).
struct CurrentDate {
  const char* label;
  double before;
  std::vector<uint8_t> field;  // empty: the base date
};

TEST_F(DateTimeShortcutTest, PrinterOffsetTimes) {
  const std::vector<CurrentDate> dates = {
      {"base date", 0.0, {}},
      {"8 October 2002", 0.0, {8, 10, 0, 6}},
      {"31 December 2001", 0.0, {31, 12, 0, 5}},
      {"28 February 2002", 0.0, {28, 2, 0, 6}},
      {"28 February 2004", 0.0, {28, 2, 0, 8}},
      {"29 February 2000", 0.0, {29, 2, 0, 4}},
      {"31 December 2251", 0.0, {31, 12, 0, 255}},
      {"no date after a member's time", test::OleValue(2003, 1, 2, 14, 3, 22), {0, 0, 0, 0}},
      {"no date after 23:59:59", test::OleValue(2002, 12, 31, 23, 59, 59), {32, 1, 0, 6}},
      {"no date after 31 December 9999", 2958465.0, {100, 1, 0, 6}},
      {"no date after 31 December 9999 noon", 2958465.5, {1, 100, 0, 6}},
      {"no date after a day before 1900", -1.25, {0, 13, 0, 6}},
      {"no date after a value without a date", 1e300, {255, 255, 0, 255}},
  };
  std::vector<int32_t> seconds = {-86401, -86400, -1, 86401, 131070};
  for (int32_t s = 0; s <= 86400; s += 14) seconds.push_back(s);
  for (const CurrentDate& d : dates) {
    SCOPED_TRACE(d.label);
    const uint8_t* field = d.field.empty() ? nullptr : d.field.data();
    // Every second of the day boundary the current time of day meets.
    std::vector<int32_t> all = seconds;
    SharedOleDate = COleDateTime(d.before);
    const double current = reference::DateFieldToOleDate(field);
    const COleDateTime::Parts p = COleDateTime(current).GetParts();
    const int32_t toMidnight = 86400 - (3600 * p.hour + 60 * p.minute + p.second);
    for (int32_t s = toMidnight - 3; s <= toMidnight + 3; ++s) all.push_back(s);

    EventTimePrinter printer;
    SharedOleDate = COleDateTime(d.before);
    printer.SetCurrentDate(field);
    ASSERT_EQ(std::bit_cast<uint64_t>(printer.currentDate()), std::bit_cast<uint64_t>(current));
    for (int32_t s : all) {
      ResetProcessState();
      const std::string expected = OffsetTimeThroughText(current, s);
      const int32_t expectedFault = FaultCode;
      ResetProcessState();
      char text[kOleDateTextLength + 1];
      printer.PrintOffsetTime(s, text);
      ASSERT_EQ(Printed(text), expected) << s;
      ASSERT_EQ(FaultCode, expectedFault) << s;
    }
  }
}

// Seconds counts one after another, in order and shuffled, so that the
// printer's remembered day is sometimes the right one and sometimes not;
// after each, SharedOleDate is where the parse leaves it.
TEST_F(DateTimeShortcutTest, PrinterDeviceTimes) {
  std::vector<uint32_t> values = DeviceSecondsSample();
  std::vector<uint32_t> shuffled = values;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(2037));
  values.insert(values.end(), shuffled.begin(), shuffled.end());

  EventTimePrinter printer;
  for (uint32_t x : values) {
    SetStartState();
    const std::string expected = DeviceTimeThroughText(x);
    const Outcome textRoute{0, std::bit_cast<uint64_t>(SharedOleDate.GetValue()),
                            SharedOleDate.GetStatus(), FaultCode, expected};
    SetStartState();
    char text[kOleDateTextLength + 1];
    printer.PrintDeviceTime(x, text);
    const Outcome shortRoute{0, std::bit_cast<uint64_t>(SharedOleDate.GetValue()),
                             SharedOleDate.GetStatus(), FaultCode, Printed(text)};
    ASSERT_EQ(shortRoute, textRoute) << x;
  }
}

}  // namespace
}  // namespace sormel
