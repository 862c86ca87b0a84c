// The events of a data folder listed: the events file read as a stream,
// each event of the days asked for joined with its button's name, every
// line that is no event named by its number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "office/events_file.h"
#include "office/events_names.h"

namespace sormel::office {

// A calendar day as the number yyyymmdd, so that days compare as numbers.
int32_t DayNumberOf(int year, int month, int day);

// A day written YYYY-MM-DD (four, two and two digits) that the calendar
// has. False for anything else.
bool ParseIsoDay(std::string_view text, int32_t* dayNumber);

// The days kept, both ends included.
struct DaySpan {
  int32_t first = 0;         // none before this day
  int32_t last = INT32_MAX;  // none after this one
  bool Holds(const EventTime& time) const {
    const int32_t day = DayNumberOf(static_cast<int>(time.year), time.month, time.day);
    return day >= first && day <= last;
  }
};

// Where the listing goes, a line at a time, in file order.
class EventsListing {
 public:
  // An event of the days kept, with its button's name (UTF-8; empty when
  // the Button file names none).
  virtual void Row(const Event& event, std::string_view name) = 0;
  // Line `line` of the events file is no event: `problem` says why.
  virtual void Problem(uint64_t line, const std::string& problem) = 0;

 protected:
  ~EventsListing() = default;
};

struct ListingCount {
  uint64_t rows = 0;      // events of the days kept
  uint64_t problems = 0;  // lines that are no event, whatever their day
  bool readFailed = false;
};

// Lists the events of the file `reader` has open, days `days`, names from
// `names`.
ListingCount ListEvents(EventsFileReader& reader, const ButtonNames& names, const DaySpan& days,
                        EventsListing& listing);

}  // namespace sormel::office
