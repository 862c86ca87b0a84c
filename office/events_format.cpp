/*
 * Appends a listing of events to the caller's string: the head once, one row per event, then the
 * tail, all with the same format. Nothing is kept between the calls, so the caller supplies what
 * JSON needs to stay well formed: `first` decides the comma between rows, `rows` the closing
 * bracket. Only the name passes through an escaper, one for each format; the time is built from
 * digits, and ParseEventLine accepts only hexadecimal digits for source and button.
 */
#include "office/events_format.h"

#include "base/hex_text.h"

namespace sormel::office {

namespace {

// The table's columns: the time, the source and the button code have fixed
// widths; the name comes last and needs none.
constexpr char kTableHead[] = "time                 source    button            name\n";
constexpr char kColumnGap[] = "  ";

// A quote inside a quoted field is doubled, so the name a"b goes out as "a""b". A name with no
// comma, quote or line end goes out bare, and an empty one leaves the column empty.
void AppendCsvField(std::string_view text, std::string* out) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out->append(text);
    return;
  }
  out->push_back('"');
  for (const char c : text) {
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

void AppendJsonString(std::string_view text, std::string* out) {
  out->push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out->append("\\u00");
          AppendHexByte(out, byte);
        } else {
          out->push_back(c);  // UTF-8 passes as it is
        }
    }
  }
  out->push_back('"');
}

// A name in the table: control characters (C0 and DEL) as \xNN, so that
// nothing in a name moves the cursor or changes the terminal.
void AppendTableText(std::string_view text, std::string* out) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out->append("\\x");
      AppendHexByte(out, byte);
    } else {
      out->push_back(c);
    }
  }
}

}  // namespace

void AppendEventsHead(EventsFormat format, std::string* out) {
  switch (format) {
    case EventsFormat::kText:
      out->append(kTableHead);
      break;
    case EventsFormat::kCsv:
      out->append("time,source,button,name\n");
      break;
    case EventsFormat::kJson:
      out->push_back('[');
      break;
  }
}

void AppendEventRow(EventsFormat format, const Event& event, std::string_view name, bool first,
                    std::string* out) {
  const IsoTimeText time = FormatIsoTime(event.time);
  switch (format) {
    case EventsFormat::kText:
      out->append(time.data()).append(kColumnGap);
      out->append(event.source).append(kColumnGap);
      out->append(event.button);
      if (!name.empty()) {
        out->append(kColumnGap);
        AppendTableText(name, out);
      }
      out->push_back('\n');
      break;
    case EventsFormat::kCsv:
      out->append(time.data()).push_back(',');
      out->append(event.source).push_back(',');
      out->append(event.button).push_back(',');
      AppendCsvField(name, out);
      out->push_back('\n');
      break;
    case EventsFormat::kJson:
      // The comma goes in front of a row because a row cannot know whether another follows, and
      // JSON allows none after the last.
      out->append(first ? "\n  {\"time\": \"" : ",\n  {\"time\": \"").append(time.data());
      out->append("\", \"source\": \"").append(event.source);
      out->append("\", \"button\": \"").append(event.button);
      out->append("\", \"name\": ");
      AppendJsonString(name, out);
      out->push_back('}');
      break;
  }
}

void AppendEventsTail(EventsFormat format, bool rows, std::string* out) {
  // A JSON row leaves its line open, so the bracket needs a line end first; without rows it
  // directly follows the head's, giving [].
  if (format == EventsFormat::kJson) out->append(rows ? "\n]\n" : "]\n");
}

}  // namespace sormel::office
