#include "host/terminal_output.h"

#include <string_view>

namespace sormel::host {

namespace {
using Clock = std::chrono::steady_clock;
constexpr auto kQuietStart =
    std::chrono::milliseconds(300);  // transfers shorter than this show nothing
constexpr auto kInterval = std::chrono::milliseconds(100);  // at most ten updates a second
}  // namespace

void TerminalOutput::Line(const std::string& text) {
  EndProgress();
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
}

void TerminalOutput::ErrorLine(const std::string& text) {
  static constexpr std::string_view kProblem = "hotsync: ";
  if (firstProblem_.empty() && text.rfind(kProblem, 0) == 0)
    firstProblem_ = text.substr(kProblem.size());
  EndProgress();
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

void TerminalOutput::Progress(const char* dbName, uint32_t recordsRead, uint32_t recordsWritten) {
  if (!showProgress_) return;
  const Clock::time_point now = Clock::now();
  const std::string db = dbName != nullptr ? dbName : "";
  // The counts start again at each open, so smaller counts mean a new visit.
  const uint64_t total = uint64_t(recordsRead) + recordsWritten;
  if (db != db_ || total < lastTotal_) {
    db_ = db;
    dbStart_ = now;
  }
  lastTotal_ = total;
  if (now - dbStart_ < kQuietStart || (shown_ && now - lastShown_ < kInterval)) return;
  lastShown_ = now;
  shown_ = true;
  // \r goes back to the start of the line, \033[K clears what the previous,
  // longer text left.
  std::fprintf(stdout, "\r%s: %u records read, %u written\033[K", db_.c_str(), recordsRead,
               recordsWritten);
  std::fflush(stdout);
}

void TerminalOutput::EndProgress() {
  if (!shown_) return;
  shown_ = false;
  std::fprintf(stdout, "\r\033[K");
  std::fflush(stdout);
}

}  // namespace sormel::host
