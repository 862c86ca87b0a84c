#include "office/events_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/data_folder.h"
#include "base/hex_text.h"
#include "textfiles/event_decoder.h"
#include "textfiles/line_split.h"
#include "textfiles/text_io.h"
#include "timecal/calendar.h"
#include "timecal/datetime_text.h"

namespace sormel::office {

namespace {

// A line's fields: the time text the conduit prints (OleDateToText), the
// source id (FormatIdText) and the button code with its check byte.
constexpr size_t kSourceDigits = sizeof(Event::source) - 1;
constexpr size_t kButtonDigits = sizeof(Event::button) - 1;
constexpr size_t kIdDigits = 2 * layout::kButtonCodeSize;
static_assert(kButtonDigits == kIdDigits + 2);
static_assert(sizeof(IdText) == sizeof(Event::source));

// The time text, hh:mm:ss mm/dd/yy: '9' marks a digit, anything else
// itself.
constexpr char kTimePattern[] = "99:99:99 99/99/99";
static_assert(sizeof kTimePattern - 1 == kOleDateTextLength);
constexpr size_t kHourAt = 0, kMinuteAt = 3, kSecondAt = 6, kMonthAt = 9, kDayAt = 12, kYearAt = 15;

// At most this many characters of a text are quoted in a message.
constexpr size_t kQuotedLimit = 48;

// text in double quotes for a message: control bytes, the quote and bytes
// past ASCII as \xNN, so that nothing in it acts on a terminal; cut after
// kQuotedLimit characters.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size() && i < kQuotedLimit; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\') {
      out += "\\x";
      AppendHexByte(&out, byte);
    } else {
      out += text[i];
    }
  }
  out += text.size() > kQuotedLimit ? "\"..." : "\"";
  return out;
}

bool AllHexDigits(std::string_view text) {
  for (const char c : text) {
    if (HexDigitValue(static_cast<unsigned char>(c)) < 0) return false;
  }
  return true;
}

int TwoDigits(std::string_view text, size_t at) {
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

bool ParseTime(std::string_view text, EventTime* time, std::string* problem) {
  bool shaped = text.size() == kOleDateTextLength;
  for (size_t i = 0; shaped && i < text.size(); ++i) {
    shaped = kTimePattern[i] == '9' ? text[i] >= '0' && text[i] <= '9' : text[i] == kTimePattern[i];
  }
  if (!shaped) {
    *problem = "the time " + Quoted(text) + " is not of the form hh:mm:ss mm/dd/yy";
    return false;
  }
  time->hour = TwoDigits(text, kHourAt);
  time->minute = TwoDigits(text, kMinuteAt);
  time->second = TwoDigits(text, kSecondAt);
  time->month = TwoDigits(text, kMonthAt);
  time->day = TwoDigits(text, kDayAt);
  time->year = YearOfTwoDigits(TwoDigits(text, kYearAt));
  const bool real = time->month >= 1 && time->month <= 12 && time->day >= 1 &&
                    time->day <= DaysInMonth(time->month, uint32_t(time->year - 1900)) &&
                    time->hour <= 23 && time->minute <= 59 && time->second <= 59;
  if (!real) {
    *problem = "the time " + Quoted(text) + " is no real date and time";
    return false;
  }
  return true;
}

}  // namespace

std::string EventsFileName() {
  return std::string(kEventsFileStem) + kTextFileExtension;
}

IsoTimeText FormatIsoTime(const EventTime& time) {
  IsoTimeText text{};
  char* at = text.data();
  // `width` decimal digits of value, zero filled (the parts of a time the
  // line gave: no more digits than that).
  const auto put = [&at](int value, int width, char after) {
    for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
    at += width;
    if (after != '\0') *at++ = after;
  };
  put(static_cast<int>(time.year), 4, '-');
  put(time.month, 2, '-');
  put(time.day, 2, 'T');
  put(time.hour, 2, ':');
  put(time.minute, 2, ':');
  put(time.second, 2, '\0');
  return text;
}

int YearOfTwoDigits(int twoDigits) {
  // The year of 1 January of that year on the conduit's own day count: its
  // two-digit window, wherever the conduit keeps it. Worked out once.
  static const std::array<int, 100> kYears = [] {
    std::array<int, 100> years{};
    for (uint32_t digits = 0; digits < years.size(); ++digits) {
      uint32_t yearIndex = 0, month = 0, day = 0;
      DayNumberToDate(static_cast<int32_t>(DateToDayNumber(digits, 1, 1)), &yearIndex, &month,
                      &day);
      years[digits] = static_cast<int>(yearIndex) + 1900;
    }
    return years;
  }();
  return kYears[static_cast<size_t>(twoDigits) % kYears.size()];
}

bool ParseEventLine(std::string_view line, Event* event, std::string* problem) {
  const size_t firstComma = line.find(',');
  const size_t secondComma =
      firstComma == std::string_view::npos ? firstComma : line.find(',', firstComma + 1);
  if (secondComma == std::string_view::npos || line.find(',', secondComma + 1) != line.npos) {
    size_t fields = 1;
    for (const char c : line) fields += c == ',' ? 1 : 0;
    *problem = line.empty() ? std::string("an empty line, not an event")
                            : "not an event: " + std::to_string(fields) +
                                  (fields == 1 ? " field" : " fields") +
                                  " where an event has 3 (time,source,button): " + Quoted(line);
    return false;
  }
  const std::string_view time = line.substr(0, firstComma);
  const std::string_view source = line.substr(firstComma + 1, secondComma - firstComma - 1);
  const std::string_view button = line.substr(secondComma + 1);

  if (!ParseTime(time, &event->time, problem)) return false;
  if (source.size() != kSourceDigits || !AllHexDigits(source)) {
    *problem = "the source " + Quoted(source) + " is not 8 hexadecimal digits";
    return false;
  }
  if (button.size() != kButtonDigits || !AllHexDigits(button)) {
    *problem = "the button code " + Quoted(button) + " is not 16 hexadecimal digits";
    return false;
  }
  source.copy(event->source, kSourceDigits);
  event->source[kSourceDigits] = '\0';
  button.copy(event->button, kButtonDigits);
  event->button[kButtonDigits] = '\0';

  // The code's bytes and the check byte written after them, against the
  // one the conduit computes for the first fourteen digits.
  uint8_t bytes[kButtonDigits / 2];
  HexTextToBytes(bytes, event->button);
  std::memcpy(event->id, bytes, sizeof event->id);
  const uint8_t written = bytes[layout::kButtonCodeSize];
  const uint8_t fitting = HexTextCrc8(event->button);
  if (written != fitting) {
    std::string writtenText, fittingText;
    AppendHexByte(&writtenText, written);
    AppendHexByte(&fittingText, fitting);
    *problem = "the button code " + std::string(button) + " ends in the check byte " + writtenText +
               ", which does not fit its first 14 digits (they take " + fittingText +
               "): a damaged line";
    return false;
  }
  return true;
}

EventsFileReader::EventsFileReader() = default;
EventsFileReader::~EventsFileReader() = default;

bool EventsFileReader::Open(const std::string& path, std::string* why) {
  errno = 0;
  file_.reset(std::fopen(path.c_str(), "rb"));
  if (!file_) {
    *why = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  lines_ = std::make_unique<TextLineReader>(file_.get());
  lineNumber_ = 0;
  return true;
}

bool EventsFileReader::readFailed() const {
  return file_ && std::ferror(file_.get()) != 0;
}

EventsFileReader::Result EventsFileReader::Next(Event* event, std::string* problem) {
  if (!lines_) return Result::kEnd;
  // A line longer than a piece comes in several; it is no event, and is
  // named once, by its first piece, when its end has come.
  size_t longLength = 0;
  std::string head;
  for (;;) {
    // The piece's length is where its terminator is: the last zero byte,
    // since nothing after the terminator is written and the rest of the
    // buffer is not zero. (A zero byte in the file, as a crash can leave,
    // stays part of the line.)
    std::memset(piece_, 1, sizeof piece_);
    if (!lines_->ReadLine(piece_)) return Result::kEnd;
    size_t length = sizeof piece_ - 1;
    while (piece_[length] != '\0') --length;
    const bool ended = length > 0 && piece_[length - 1] == '\n';
    // A piece shorter than the most without a line end: the file ends
    // inside a line that is still being written.
    if (!ended && length < sizeof piece_ - 1) return Result::kEnd;
    if (longLength == 0 && ended) {
      ++lineNumber_;
      return ParseEventLine(std::string_view(piece_, length - 1), event, problem)
                 ? Result::kEvent
                 : Result::kProblem;
    }
    if (longLength == 0) head.assign(piece_, length);
    longLength += length;
    if (ended) {
      ++lineNumber_;
      *problem = "a line of " + std::to_string(longLength - 1) +
                 " characters, too long for an event: " + Quoted(head);
      return Result::kProblem;
    }
  }
}

}  // namespace sormel::office
