// The events as a person or a program reads them: an aligned table, CSV
// (RFC 4180 quoting) or a JSON array, a row at a time, so a listing of any
// length is written as it is read. What comes from the files is escaped for
// each: quoted in CSV, escaped in JSON, control characters shown as \xNN in
// the table.
#pragma once

#include <string>
#include <string_view>

#include "office/events_file.h"

namespace sormel::office {

enum class EventsFormat { kText, kCsv, kJson };

// What comes before the first row: the table's and the CSV's header line,
// the JSON array's opening.
void AppendEventsHead(EventsFormat format, std::string* out);

// One event and its button's name (UTF-8, empty when none); `first` for the
// listing's first row.
void AppendEventRow(EventsFormat format, const Event& event, std::string_view name, bool first,
                    std::string* out);

// What comes after the last row; `rows`: whether there was any.
void AppendEventsTail(EventsFormat format, bool rows, std::string* out);

}  // namespace sormel::office
