// The events file as the office reads it: each line the conduit appends
// ("hh:mm:ss mm/dd/yy,SOURCE,BUTTON") taken apart with the conduit's own
// codecs, and the file read as a stream, a line at a time, without ever
// writing it.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/civil_date.h"
#include "base/limits.h"
#include "base/record_layout.h"

namespace sormel {
class TextLineReader;
}

namespace sormel::office {

// The events file's name in the data folder, as messages name it.
std::string EventsFileName();

// An event's time: the calendar date and time its line shows, in the
// file's local time, with the year the two digits stand for.
using EventTime = PalmDateTime;

// One line of the events file.
struct Event {
  EventTime time{};
  char source[9] = {};   // the source id: eight hexadecimal digits, as written
  char button[17] = {};  // the button code: sixteen, the last two its check byte
  // The code's first seven bytes: the identifier the Button file names.
  uint8_t id[layout::kButtonCodeSize] = {};
};

// The time as ISO 8601 without a zone: "YYYY-MM-DDTHH:MM:SS" and the
// terminator.
using IsoTimeText = std::array<char, 20>;
IsoTimeText FormatIsoTime(const EventTime& time);

// The year a two-digit year of a time text stands for, as the conduit reads
// it (00 to 95 are 2000 to 2095, 96 to 99 are 1996 to 1999).
int YearOfTwoDigits(int twoDigits);

// Takes one line of the events file apart (its text without the line end).
// True with *event when it is an event the conduit writes: a real date and
// time, eight and sixteen hexadecimal digits, and the check byte that fits
// the code. False with *problem, a sentence saying why not.
bool ParseEventLine(std::string_view line, Event* event, std::string* problem);

// Reads an events file from its start, a line at a time, in bounded memory.
// A line still being appended (no line end yet after its last byte, as
// while a HotSync writes) ends the reading: it is never given as a half
// line. The file is opened for reading only.
class EventsFileReader {
 public:
  EventsFileReader();
  ~EventsFileReader();
  EventsFileReader(const EventsFileReader&) = delete;
  EventsFileReader& operator=(const EventsFileReader&) = delete;

  // False, with *why, when the file cannot be opened.
  bool Open(const std::string& path, std::string* why);

  enum class Result { kEvent, kProblem, kEnd };
  // The next whole line: an event (*event), or a line that is no event
  // (*problem says why); kEnd when no whole line is left, or reading failed
  // (readFailed()).
  Result Next(Event* event, std::string* problem);
  // The number of the line Next gave last, counted from 1.
  uint64_t lineNumber() const { return lineNumber_; }
  bool readFailed() const;

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, FileCloser> file_;
  std::unique_ptr<TextLineReader> lines_;
  uint64_t lineNumber_ = 0;
  char piece_[kLineCapacity] = {};
};

}  // namespace sormel::office
