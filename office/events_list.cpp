/*
 * Drains the reader and passes each line on to the listing, as a problem or, if its day lies in
 * the span, as a row with its button's name. Days are yyyymmdd numbers: 1 March 2024 is 20240301,
 * which orders correctly but gives no distance between days.
 */
#include "office/events_list.h"

#include "timecal/calendar.h"

namespace sormel::office {

int32_t DayNumberOf(int year, int month, int day) {
  return year * 10000 + month * 100 + day;
}

bool ParseIsoDay(std::string_view text, int32_t* dayNumber) {
  constexpr char kPattern[] = "9999-99-99";  // '9' marks a digit
  if (text.size() != sizeof kPattern - 1) return false;
  int parts[3] = {};
  int part = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (kPattern[i] != '9') {
      if (text[i] != kPattern[i]) return false;
      ++part;
    } else if (text[i] < '0' || text[i] > '9') {
      return false;
    } else {
      parts[part] = parts[part] * 10 + (text[i] - '0');
    }
  }
  const int year = parts[0], month = parts[1], day = parts[2];
  // The month is tested before DaysInMonth is called, so that it only gets 1 to 12.
  if (year < 1 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(month, uint32_t(year - 1900)))
    return false;
  *dayNumber = DayNumberOf(year, month, day);
  return true;
}

ListingCount ListEvents(EventsFileReader& reader, const ButtonNames& names, const DaySpan& days,
                        EventsListing& listing) {
  ListingCount count;
  Event event;
  std::string problem;
  for (;;) {
    const EventsFileReader::Result result = reader.Next(&event, &problem);
    if (result == EventsFileReader::Result::kEnd) break;
    if (result == EventsFileReader::Result::kProblem) {
      ++count.problems;
      listing.Problem(reader.lineNumber(), problem);
    } else if (days.Holds(event.time)) {
      ++count.rows;
      listing.Row(event, names.NameOf(event.id));
    }
  }
  // kEnd also stands for a failed read, so the reader is asked here which it was.
  count.readFailed = reader.readFailed();
  return count;
}

}  // namespace sormel::office
