#include "host/terminal_output.h"

#include <string_view>
#include <utility>

#include "host/worker_report.h"

namespace sormel::host {

namespace {

using Clock = TerminalOutput::Clock;
// A phase shorter than this shows no live line.
constexpr auto kQuietStart = std::chrono::milliseconds(300);
// At most ten updates a second.
constexpr auto kInterval = std::chrono::milliseconds(100);
// The service hears of a phase at most once a second (and of each change).
constexpr auto kReportInterval = std::chrono::seconds(1);
// A rate and a time left are shown once this much went by to judge them.
constexpr auto kEstimateAfter = std::chrono::seconds(1);

// A name from the handheld or a file as the terminal can show it: control
// bytes and bytes past ASCII (which a terminal may take for controls) as ?.
std::string Printable(const std::string& text) {
  std::string shown = text;
  for (char& c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) c = '?';
  }
  return shown;
}

// 512 B, 48.2 KB, 1.3 MB.
std::string BytesText(uint64_t bytes) {
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%u B", unsigned(bytes));
  } else if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KB", double(bytes) / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / (1024 * 1024));
  }
  return text;
}

// 0:52, 12:05.
std::string MinutesText(Clock::duration left) {
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  const int64_t second = seconds % 60;
  return std::to_string(seconds / 60) + (second < 10 ? ":0" : ":") + std::to_string(second);
}

}  // namespace

TerminalOutput::TerminalOutput(bool liveLine, Device device)
    : liveLine_(liveLine), device_(std::move(device)) {}

void TerminalOutput::Line(const std::string& text) {
  EndProgress();
  std::fprintf(device_.out, "%s\n", text.c_str());
  std::fflush(device_.out);
}

void TerminalOutput::ErrorLine(const std::string& text) {
  static constexpr std::string_view kProblem = "hotsync: ";
  if (firstProblem_.empty() && text.rfind(kProblem, 0) == 0)
    firstProblem_ = text.substr(kProblem.size());
  EndProgress();
  std::fprintf(device_.err, "%s\n", text.c_str());
  std::fflush(device_.err);
}

void TerminalOutput::Phase(const std::string& phase) {
  EndProgress();
  phase_ = phase;
  phaseStart_ = device_.now();
  conduitCounts_ = false;
  haveTransfer_ = false;
  phaseBytes_ = 0;
  Update(true);
}

void TerminalOutput::Progress(const char* dbName, uint32_t recordsRead, uint32_t recordsWritten) {
  conduitCounts_ = true;
  transfer_.name = dbName != nullptr ? dbName : "";
  recordsRead_ = recordsRead;
  recordsWritten_ = recordsWritten;
  Update(false);
}

void TerminalOutput::Transfer(const palm::desktop::TransferProgress& progress) {
  const Clock::time_point now = device_.now();
  if (!haveTransfer_ || progress.index != transfer_.index || progress.name != transfer_.name) {
    if (haveTransfer_) phaseBytes_ += transfer_.bytes;
    databaseStart_ = now;
  }
  haveTransfer_ = true;
  conduitCounts_ = false;
  transfer_ = progress;
  Update(false);
}

std::string TerminalOutput::LiveText(Clock::time_point now) const {
  std::string text = phase_;
  if (conduitCounts_) {
    return text + ": \"" + Printable(transfer_.name) + "\": " + std::to_string(recordsRead_) +
           " records read, " + std::to_string(recordsWritten_) + " written";
  }
  if (!haveTransfer_) return text + "...";
  const palm::desktop::TransferProgress& at = transfer_;
  text += ": \"" + Printable(at.name) + "\" (" + std::to_string(at.index + 1) + " of " +
          std::to_string(at.count) + ")";
  if (at.done == 0 && at.total == 0) return text;  // begun: nothing known of it yet
  text += ": " + std::to_string(at.done) + " of " + std::to_string(at.total) +
          (at.resources ? " resources, " : " records, ") + BytesText(at.bytes);
  const Clock::duration phaseTime = now - phaseStart_;
  const uint64_t bytes = phaseBytes_ + at.bytes;
  if (phaseTime >= kEstimateAfter && bytes > 0) {
    const double seconds = std::chrono::duration<double>(phaseTime).count();
    text += ", " + BytesText(uint64_t(double(bytes) / seconds)) + "/s";
  }
  const Clock::duration databaseTime = now - databaseStart_;
  if (databaseTime >= kEstimateAfter && at.done > 0 && at.total > at.done) {
    text += ", " + MinutesText(databaseTime * (at.total - at.done) / at.done) + " left";
  }
  return text;
}

void TerminalOutput::Update(bool phaseChanged) {
  const Clock::time_point now = device_.now();
  if (reporting_ && (phaseChanged || now - lastReported_ >= kReportInterval)) {
    lastReported_ = now;
    WorkerProgress progress;
    progress.phase = phase_;
    if (conduitCounts_ || haveTransfer_) progress.database = transfer_.name;
    if (conduitCounts_) {
      progress.done = uint64_t(recordsRead_) + recordsWritten_;
    } else if (haveTransfer_) {
      progress.done = transfer_.done;
      progress.total = transfer_.total;
    }
    Line(FormatWorkerProgress(progress));
  }
  if (!liveLine_ || phase_.empty() || now - phaseStart_ < kQuietStart ||
      (everShown_ && now - lastShown_ < kInterval)) {
    return;
  }
  std::string text = LiveText(now);
  // A line as wide as the terminal would wrap, and \r would then go back
  // to the start of its last row only.
  const int columns = device_.columns ? device_.columns() : 0;
  if (columns > 1 && text.size() > size_t(columns - 1)) text.resize(size_t(columns - 1));
  lastShown_ = now;
  everShown_ = true;
  shown_ = true;
  // \r goes back to the start of the line, \033[K clears what the previous,
  // longer text left.
  std::fprintf(device_.out, "\r%s\033[K", text.c_str());
  std::fflush(device_.out);
}

void TerminalOutput::EndProgress() {
  if (!shown_) return;
  shown_ = false;
  std::fprintf(device_.out, "\r\033[K");
  std::fflush(device_.out);
}

}  // namespace sormel::host
