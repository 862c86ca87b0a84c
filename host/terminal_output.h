// What the sync command prints while the conduit runs: HotSync log entries,
// the Sync Manager's messages and, on a terminal, a progress line for long
// transfers that is rewritten in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace sormel::host {

class TerminalOutput {
 public:
  // `showProgress`: whether the progress line is shown at all (only when
  // standard output is a terminal).
  explicit TerminalOutput(bool showProgress) : showProgress_(showProgress) {}

  // A line on standard output ("log: [20] Sormel", ...).
  void Line(const std::string& text);
  // A line on standard error.
  void ErrorLine(const std::string& text);
  // The first of them that was hotsync's own problem ("hotsync: ..."),
  // without its lead; empty when none was.
  const std::string& firstProblem() const { return firstProblem_; }
  // Records read and written so far in one database. Shown at most ten
  // times a second, and only once a transfer has lasted a moment, so short
  // transfers leave no trace.
  void Progress(const char* dbName, uint32_t recordsRead, uint32_t recordsWritten);
  // Clears the progress line, if one is shown.
  void EndProgress();

 private:
  bool showProgress_;
  std::string firstProblem_;
  bool shown_ = false;
  std::string db_;
  uint64_t lastTotal_ = 0;
  std::chrono::steady_clock::time_point dbStart_{};
  std::chrono::steady_clock::time_point lastShown_{};
};

}  // namespace sormel::host
