// Our OLE date class against Windows' own OLE Automation date functions
// (oleaut32): parsing the texts the conduit builds (VarDateFromStr with the
// flags and locale the conduit passes), breaking values down into their parts
// (VariantTimeToSystemTime) and building values from parts
// (SystemTimeToVariantTime), over large samples.
//
// Where the two are meant to differ, the case is named and checked as a
// difference of its own, so that any other difference fails.
#include <windows.h>

#include <oleauto.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "standins/oledate/ole_date_time.h"
#include "timecal/datetime_text.h"

namespace sormel {
namespace {

constexpr ULONG kNoUserOverride = 0x80000000u;  // LOCALE_NOUSEROVERRIDE
constexpr LCID kUserDefaultLocale = 0x400;      // LOCALE_USER_DEFAULT

// One second as a part of a day, and the largest gap allowed between two
// values of the same date and time: far below a second, far above the
// rounding of a double near day 3 million.
constexpr double kOneSecond = 1.0 / 86400.0;
constexpr double kSameInstant = kOneSecond / 1000.0;

struct Parse {
  bool ok = false;
  double value = 0.0;
};

Parse WindowsParse(const std::string& text) {
  std::wstring wide(text.begin(), text.end());
  DATE value = 0.0;
  const HRESULT hr = VarDateFromStr(wide.data(), kUserDefaultLocale, kNoUserOverride, &value);
  return Parse{SUCCEEDED(hr), value};
}

Parse OurParse(const std::string& text) {
  // A value that no text gives, to see that a failed parse keeps it.
  constexpr double kUntouched = -123456.5;
  COleDateTime date(kUntouched);
  const bool ok = date.ParseDateTime(text.c_str(), COleDateTime::kNoUserOverride,
                                     COleDateTime::kLocaleUserDefault);
  EXPECT_EQ(ok, date.GetStatus() == COleDateTime::Status::kValid) << text;
  if (!ok) {
    EXPECT_EQ(date.GetValue(), kUntouched) << "a failed parse changed the value: " << text;
  }
  return Parse{ok, date.GetValue()};
}

// The parts of a value as Windows gives them; false when Windows gives none.
bool WindowsParts(double value, COleDateTime::Parts* parts) {
  SYSTEMTIME time{};
  if (!VariantTimeToSystemTime(value, &time)) return false;
  *parts = COleDateTime::Parts{time.wYear, time.wMonth,  time.wDay,
                               time.wHour, time.wMinute, time.wSecond};
  return true;
}

std::string Describe(const COleDateTime::Parts& p) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  return text;
}

bool SameParts(const COleDateTime::Parts& a, const COleDateTime::Parts& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

// Reports the first few cases of a kind, and how many there were.
class Mismatches {
 public:
  explicit Mismatches(const char* what) : what_(what) {}
  ~Mismatches() {
    EXPECT_EQ(count_, 0u) << count_ << " " << what_ << ", the first ones:\n" << examples_;
  }
  void Add(const std::string& text) {
    if (count_++ < 10) examples_ += "  " + text + "\n";
  }

 private:
  const char* what_;
  size_t count_ = 0;
  std::string examples_;
};

// The comparison needs a locale that writes the month first, as the texts do.
// Wine takes the Windows locale from the environment (the test runner sets
// a month-first one); ours reads month first in every locale.
class OleDateOracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char order[8] = {};
    ASSERT_GT(GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_IDATE, order, sizeof order), 0);
    ASSERT_STREQ(order, "0") << "the user's default locale (" << std::hex << GetUserDefaultLCID()
                             << ") does not write month/day/year; run with a month-first one";
  }

  // Parses the text both ways: both read it with the same value, or neither
  // reads it.
  void CompareParse(const std::string& text, Mismatches* mismatches) {
    const Parse windows = WindowsParse(text);
    const Parse ours = OurParse(text);
    ++compared_;
    if (windows.ok != ours.ok ||
        (ours.ok && std::fabs(windows.value - ours.value) > kSameInstant)) {
      char line[160];
      std::snprintf(line, sizeof line, "\"%s\": Windows %s %.9f, ours %s %.9f", text.c_str(),
                    windows.ok ? "reads" : "refuses", windows.value, ours.ok ? "reads" : "refuses",
                    ours.value);
      mismatches->Add(line);
    }
  }

  size_t compared_ = 0;
};

// Every text the conduit builds from a seconds count: the count printed and
// its halves swapped. The counts are spread over the whole 32-bit range, with
// the edges of the range the texts are meant for.
TEST_F(OleDateOracleTest, ReadsTheTextsOfSecondsCountsAsWindowsDoes) {
  std::vector<uint32_t> counts = {0u,          1u,          86399u,      86400u,      3029529600u,
                                  3061151999u, 3061152000u, 3116925296u, 4200359295u, 4200359296u,
                                  4200445695u, 4200445696u, UINT32_MAX};
  for (uint64_t x = 7; x <= UINT32_MAX; x += 40009) counts.push_back(static_cast<uint32_t>(x));
  Mismatches mismatches("texts of seconds counts read differently");
  for (const uint32_t x : counts) {
    const std::string printed = DeviceSecondsToText(x);
    CompareParse(SwapTextHalves(printed.c_str()), &mismatches);
  }
  EXPECT_GT(compared_, 100000u);
}

// The base date text, time first and not swapped, reads as 1462.0 both ways.
TEST_F(OleDateOracleTest, ReadsTheBaseDateTextAsWindowsDoes) {
  const Parse windows = WindowsParse("00:00:00 01/01/1904");
  const Parse ours = OurParse("00:00:00 01/01/1904");
  ASSERT_TRUE(windows.ok);
  ASSERT_TRUE(ours.ok);
  EXPECT_EQ(windows.value, 1462.0);
  EXPECT_EQ(ours.value, 1462.0);
}

// Every text the conduit builds from an event's date field: day and month
// bytes of every value that gives a text the areas hold (0 to 99), years
// 1996 to 2251. A month above 12 with a day that could be a month is where
// Windows and ours part by design: Windows then takes the text as day/month
// (13/05 is 13 May), ours refuses it, since the conduit always writes the
// month first and such a date field holds no date; the conduit then keeps the
// date it had. Checked as its own case.
TEST_F(OleDateOracleTest, ReadsTheTextsOfDateFieldsAsWindowsDoesButNeverSwapsDayAndMonth) {
  Mismatches mismatches("date-field texts read differently");
  Mismatches swapped("date-field texts with month above 12 not taken as day/month by Windows");
  size_t swappedCount = 0;
  for (int day = 0; day <= 99; ++day) {
    for (int month = 0; month <= 99; ++month) {
      for (int year = 0; year <= 255; year += (day <= 32 && month <= 13) ? 1 : 51) {
        const uint8_t field[4] = {static_cast<uint8_t>(day), static_cast<uint8_t>(month), 0xA5,
                                  static_cast<uint8_t>(year)};
        const std::string text = SwapTextHalves(DateFieldToText(field));
        if (month > 12 && day >= 1 && day <= 12) {
          // Windows reads it as day/month, ours refuses.
          const Parse windows = WindowsParse(text);
          COleDateTime asDayMonth;
          const bool dateExists = asDayMonth.SetDateTime(1996 + year, day, month, 0, 0, 0);
          const Parse ours = OurParse(text);
          if (ours.ok || windows.ok != dateExists ||
              (dateExists && windows.value != asDayMonth.GetValue())) {
            swapped.Add(text);
          }
          ++swappedCount;
          continue;
        }
        CompareParse(text, &mismatches);
      }
    }
  }
  EXPECT_GT(compared_, 100000u);
  EXPECT_GT(swappedCount, 1000u);
}

// Texts of the form the conduit uses, for random dates and times over the
// whole range an OLE date covers.
TEST_F(OleDateOracleTest, ReadsRandomDatesOfTheWholeRangeAsWindowsDoes) {
  std::mt19937 random(20021008);
  std::uniform_int_distribution<int> year(100, 9999), month(1, 12), day(1, 31), hour(0, 23),
      minute(0, 59);
  Mismatches mismatches("random date texts read differently");
  char text[40];
  for (int i = 0; i < 50000; ++i) {
    std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d", month(random), day(random),
                  year(random), hour(random), minute(random), minute(random));
    CompareParse(text, &mismatches);
  }
}

// Values taken apart: whole seconds (as every value the conduit makes) and
// arbitrary fractions over the whole range, before and after day 0. Values
// that lie half a second from the next second are left out: there the
// rounding of the last bit decides, and the conduit never makes them.
TEST_F(OleDateOracleTest, BreaksValuesDownAsWindowsDoes) {
  std::mt19937 random(1462);
  std::uniform_int_distribution<int64_t> day(-657434, 2958465);
  std::uniform_int_distribution<int> second(0, 86399);
  std::uniform_real_distribution<double> anyValue(-657434.0, 2958465.999);
  std::vector<double> values = {
      0.0,     -0.5,    -1.25,     1462.0,    25569.0,
      35065.0, 37537.0, -657434.0, 2958465.0, 2958465.0 + 86399 * kOneSecond};
  for (int i = 0; i < 60000; ++i) {
    const double whole = static_cast<double>(day(random));
    const double fraction = second(random) * kOneSecond;
    values.push_back(whole >= 0 ? whole + fraction : whole - fraction);
    values.push_back(anyValue(random));
  }
  Mismatches mismatches("values broken down differently");
  size_t compared = 0;
  for (const double value : values) {
    const double seconds = std::fabs(value - std::trunc(value)) * 86400.0;
    if (std::fabs(seconds - std::floor(seconds) - 0.5) < 1e-3) continue;
    COleDateTime::Parts windows;
    if (!WindowsParts(value, &windows)) {
      char line[80];
      std::snprintf(line, sizeof line, "%.9f: Windows gives no parts", value);
      mismatches.Add(line);
      continue;
    }
    const COleDateTime::Parts ours = COleDateTime(value).GetParts();
    ++compared;
    if (!SameParts(windows, ours)) {
      char line[40];
      std::snprintf(line, sizeof line, "%.9f", value);
      mismatches.Add(std::string(line) + ": Windows " + Describe(windows) + ", ours " +
                     Describe(ours));
    }
  }
  EXPECT_GT(compared, 100000u);
}

// Values built from parts. Windows' SystemTimeToVariantTime carries parts
// that are out of range into the next field (29 February 2001 is 1 March,
// hour 24 the next day, year 99 is 1999); the class builds a value only from
// a real date and time and refuses the rest, which the conduit relies on. So
// the parts Windows gives back unchanged after the round trip are a date and
// time, and there both build the same value; for all others ours refuses.
TEST_F(OleDateOracleTest, BuildsValuesAsWindowsDoesAndRefusesWhatIsNoDate) {
  std::mt19937 random(352);
  std::uniform_int_distribution<int> year(100, 9999), month(1, 12), day(1, 31), hour(0, 23),
      minute(0, 59);
  std::vector<COleDateTime::Parts> cases = {
      {1899, 12, 30, 0, 0, 0},   {1899, 12, 29, 6, 0, 0}, {1904, 1, 1, 0, 0, 0},
      {2000, 2, 29, 23, 59, 59}, {100, 1, 1, 0, 0, 0},    {9999, 12, 31, 23, 59, 59},
      {2001, 2, 29, 0, 0, 0},    {1900, 2, 29, 0, 0, 0},  {2002, 13, 1, 0, 0, 0},
      {2002, 0, 1, 0, 0, 0},     {2002, 10, 0, 0, 0, 0},  {2002, 10, 8, 24, 0, 0},
      {2002, 10, 8, 0, 60, 0},   {2002, 10, 8, 0, 0, 60}, {99, 12, 31, 0, 0, 0},
      {10000, 1, 1, 0, 0, 0},
  };
  for (int i = 0; i < 50000; ++i) {
    cases.push_back(
        {year(random), month(random), day(random), hour(random), minute(random), minute(random)});
  }
  Mismatches mismatches("dates built into different values");
  Mismatches accepted("parts that are no date or time built by ours");
  size_t dates = 0, noDates = 0;
  for (const COleDateTime::Parts& c : cases) {
    SYSTEMTIME time{};
    time.wYear = static_cast<WORD>(c.year);
    time.wMonth = static_cast<WORD>(c.month);
    time.wDay = static_cast<WORD>(c.day);
    time.wHour = static_cast<WORD>(c.hour);
    time.wMinute = static_cast<WORD>(c.minute);
    time.wSecond = static_cast<WORD>(c.second);
    double windows = 0.0;
    COleDateTime::Parts back;
    const bool isDate = SystemTimeToVariantTime(&time, &windows) != 0 &&
                        WindowsParts(windows, &back) && SameParts(back, c);
    COleDateTime ours;
    const bool built = ours.SetDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second);
    if (!isDate) {
      ++noDates;
      if (built) accepted.Add(Describe(c));
      continue;
    }
    ++dates;
    if (!built || std::fabs(windows - ours.GetValue()) > kSameInstant) {
      char line[80];
      std::snprintf(line, sizeof line, ": Windows %.9f, ours %s %.9f", windows,
                    built ? "builds" : "refuses", ours.GetValue());
      mismatches.Add(Describe(c) + line);
    }
  }
  EXPECT_GT(dates, 40000u);
  EXPECT_GT(noDates, 500u);
}

}  // namespace
}  // namespace sormel
