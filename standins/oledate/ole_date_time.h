// COleDateTime: the OLE date class of the platform, as far as the conduit uses
// it. Our own implementation; it builds, breaks down and parses OLE
// Automation dates.
//
// An OLE date is a double counting days since 30 December 1899 00:00
// (day 0); its fraction is the time of day as a part of 24 hours. Local
// calendar values, no time zone. Before day 0 the integer part still counts
// the day (negative) and the fraction's magnitude is still the time of day:
// -1.25 is 29 December 1899 06:00, not 28 December 18:00. The class covers the
// dates that OLE dates cover, 1 January 100 to 31 December 9999.
//
// Calendar work uses exact integer day arithmetic (days from civil and its
// inverse over the proleptic Gregorian calendar); the double is only built at
// the end and only taken apart after rounding to the nearest second.
#pragma once

#include <cstdint>

class COleDateTime {
 public:
  enum class Status { kValid, kInvalid };

  // The flags and locale of ParseDateTime that the conduit passes: the
  // locale's standard settings without the user's overrides, and the user's
  // default locale. ParseDateTime accepts any value and reads every locale
  // alike (below).
  static constexpr uint32_t kNoUserOverride = 0x80000000u;
  static constexpr uint32_t kLocaleUserDefault = 0x400u;

  // 0.0 (30 December 1899 00:00:00), valid. Constant-initialised, so a
  // process-wide object holds it before any code runs.
  constexpr COleDateTime() = default;
  // The given value, valid. Any double is taken as it is; see the getters
  // for values outside the OLE date range.
  constexpr explicit COleDateTime(double value) : value_(value) {}

  // Makes the value of that date and time and sets the status to valid, for
  // a Gregorian date of the years 100 to 9999 with hour 0-23, minute 0-59 and
  // second 0-59. For anything else the status becomes invalid and the value
  // is left unchanged. Returns true when the status is valid.
  bool SetDateTime(int year, int month, int day, int hour, int minute, int second);

  // Reads a date and a time from text. Two forms are read, time first or
  // date first, separated by one or more blanks, with blanks allowed before
  // and after:
  //     hh:mm:ss mm/dd/yyyy      mm/dd/yyyy hh:mm:ss
  // Month before day and a four-digit year in every locale; a 24-hour time.
  // Hours, minutes, seconds, month and day have one or two digits. The date
  // and time must satisfy SetDateTime. On success the value is set and the
  // status valid. Any other text (a null pointer included) sets the status
  // to invalid and leaves the value unchanged. Returns true when valid.
  // `flags` and `locale` are accepted and otherwise ignored.
  bool ParseDateTime(const char* text, uint32_t flags = 0, uint32_t locale = kLocaleUserDefault);

  // The parts of the value after rounding it to the nearest second (so a
  // value built from whole seconds gives exactly those parts back, and
  // 23:59:59.6 reads as 00:00:00 of the next day). Full calendar year,
  // month 1-12, day 1-31, hour 0-23, minute and second 0-59. They look at the
  // value only, never at the status. A value that is not a number or lies
  // outside 1 January 100 to 31 December 9999 23:59:59 has no parts: every
  // getter then returns 0.
  int GetYear() const;
  int GetMonth() const;
  int GetDay() const;
  int GetHour() const;
  int GetMinute() const;
  int GetSecond() const;

  // The six parts that the getters give, from one breakdown of the value
  // instead of six: for code that needs the whole date and time.
  struct Parts {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
  };
  Parts GetParts() const;

  double GetValue() const { return value_; }
  Status GetStatus() const { return status_; }

 private:
  double value_ = 0.0;
  Status status_ = Status::kValid;
};
