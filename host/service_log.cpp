#include "host/service_log.h"

#include <chrono>

#include "base/civil_date.h"
#include "platform/os/os.h"

namespace sormel::host {

// A JSON string of text.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Control bytes, and bytes past ASCII (a handheld's user name is in
        // its own code page, Latin-1 as a rule), as \u00XX: the line stays
        // valid UTF-8 whatever the handheld sent.
        if (byte < 0x20 || byte >= 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string JsonUtf8String(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte == '"' || byte == '\\') {
        out += '\\';
        out += char(byte);
      } else if (byte < 0x20 || byte == 0x7F) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
        out += escaped;
      } else {
        out += char(byte);
      }
      ++i;
      continue;
    }
    // The length of a well-formed sequence led by this byte, or 0.
    size_t length = byte >= 0xC2 && byte <= 0xDF   ? 2
                    : byte >= 0xE0 && byte <= 0xEF ? 3
                    : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                   : 0;
    if (length == 0 || i + length > text.size()) length = 0;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) length = 0;
    }
    if (length == 0) {
      out += "\\uFFFD";
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out + "\"";
}

// "2026-12-17T13:45:01.123Z".
std::string UtcTimeText() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  const int64_t seconds = ms / 1000;
  const int64_t days = seconds / kSecondsPerCivilDay;
  const int64_t inDay = seconds % kSecondsPerCivilDay;
  const CivilDate date = CivilFromDays(days);
  char text[40];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ",
                static_cast<long long>(date.year), date.month, date.day, int(inDay / 3600),
                int(inDay / 60 % 60), int(inDay % 60), int(ms % 1000));
  return text;
}

bool ServiceLog::Open(const std::string& path, std::string* why) {
  std::lock_guard<std::mutex> lock(mu_);
  return OpenLocked(path, why);
}

bool ServiceLog::Reopen(std::string* why) {
  std::lock_guard<std::mutex> lock(mu_);
  return OpenLocked(path_, why);
}

bool ServiceLog::OpenLocked(const std::string& path, std::string* why) {
  std::FILE* file = nullptr;
  if (!path.empty()) {
    file = std::fopen(path.c_str(), os::kOwnAppendMode);
    if (file == nullptr) {
      *why = "cannot open the log " + path + " for appending";
      return false;
    }
  }
  if (file_ != nullptr) std::fclose(file_);
  file_ = file;
  path_ = path;
  failing_ = false;
  return true;
}

void ServiceLog::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

void ServiceLog::Write(const JsonLine& line) {
  const std::string text = line.Done() + "\n";
  std::lock_guard<std::mutex> lock(mu_);
  std::FILE* out = file_ != nullptr ? file_ : stdout;
  const bool written = std::fputs(text.c_str(), out) >= 0 && std::fflush(out) == 0;
  // A log that cannot be written (a full disk) is said on standard error
  // once for each run of failed writes; the service goes on serving.
  if (!written && !failing_) {
    std::fprintf(stderr, "hotsync: serve: the log %s cannot be written; lines are lost\n",
                 path_.empty() ? "(standard output)" : path_.c_str());
  }
  if (!written) std::clearerr(out);
  failing_ = !written;
}

void ServiceLog::Alert(const JsonLine& line, const std::string& text,
                       const std::vector<std::string>& more) {
  Write(line);
  // Control bytes (from a file's name, say) as \xNN, so that they cannot
  // act on a terminal nor split a line.
  auto shown = [](const std::string& from) {
    std::string out;
    for (const char c : from) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7F) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", unsigned(byte));
        out += escaped;
      } else {
        out += c;
      }
    }
    return out;
  };
  std::string all = "hotsync: serve: " + shown(text) + "\n";
  for (const std::string& each : more) all += "  " + shown(each) + "\n";
  std::lock_guard<std::mutex> lock(mu_);
  std::fputs(all.c_str(), stderr);
  std::fflush(stderr);
}

void ServiceLog::Say(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace sormel::host
