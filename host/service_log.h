// The service's log: one JSON object a line (the service's start, reloads,
// stops, refusals and cancellations, and one line per HotSync), written
// whole and flushed whichever thread writes it; and the service's own
// output lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace sormel::host {

// text as a JSON string, quotes and all. Control bytes and bytes past
// ASCII are written as \u00XX, so that a line stays valid UTF-8 whatever a
// handheld sent.
std::string JsonString(const std::string& text);
// UTF-8 text as a JSON string: control characters escaped, the rest kept
// as it is; a byte that is not part of well-formed UTF-8 becomes U+FFFD.
std::string JsonUtf8String(const std::string& text);
// The time now: "2026-12-17T13:45:01.123Z".
std::string UtcTimeText();

class JsonLine {
 public:
  explicit JsonLine(const std::string& event) {
    text_ = "{\"time\":" + JsonString(UtcTimeText()) + ",\"event\":" + JsonString(event);
  }
  JsonLine& Text(const char* key, const std::string& value) {
    text_ += std::string(",\"") + key + "\":" + JsonString(value);
    return *this;
  }
  JsonLine& Number(const char* key, int64_t value) {
    text_ += std::string(",\"") + key + "\":" + std::to_string(value);
    return *this;
  }
  JsonLine& Null(const char* key) {
    text_ += std::string(",\"") + key + "\":null";
    return *this;
  }
  JsonLine& Seconds(const char* key, double value) {
    char number[32];
    std::snprintf(number, sizeof number, "%.3f", value);
    text_ += std::string(",\"") + key + "\":" + number;
    return *this;
  }
  JsonLine& List(const char* key, const std::vector<std::string>& values) {
    text_ += std::string(",\"") + key + "\":[";
    for (size_t i = 0; i < values.size(); ++i) text_ += (i ? "," : "") + JsonString(values[i]);
    text_ += "]";
    return *this;
  }
  std::string Done() const { return text_ + "}"; }

 private:
  std::string text_;
};

// Where the lines go: the log file, or standard output. Each line is
// written whole and flushed, whichever thread writes it, and a reopening
// comes between two lines, never within one: a line is in the old file or
// in the new one.
class ServiceLog {
 public:
  ~ServiceLog() { Close(); }
  // Appends to the file at path (empty: standard output), in place of
  // where the lines went. False, with *why, when it cannot be opened.
  bool Open(const std::string& path, std::string* why);
  // Opens the file at the same path again (a log rotated away is let go of
  // and a new one made). False, with *why, when it cannot be opened: the
  // lines then go on to the file they went to.
  bool Reopen(std::string* why);
  void Close();
  void Write(const JsonLine& line);
  // A line a person must see: to the log, and on standard error (the
  // journal, under systemd) as "hotsync: serve: TEXT", with each of `more`
  // on a line of its own below it.
  void Alert(const JsonLine& line, const std::string& text,
             const std::vector<std::string>& more = {});
  // A line of the service's own output (listening:, a worker's lines).
  void Say(const std::string& text);

 private:
  bool OpenLocked(const std::string& path, std::string* why);

  std::mutex mu_;
  std::FILE* file_ = nullptr;
  std::string path_;
  bool failing_ = false;
};

}  // namespace sormel::host
