// What the sync command prints: HotSync log entries, the Sync Manager's
// messages, what the backup, the install and the restore say, and, on a
// terminal, one live line that says where the HotSync is, rewritten in
// place and cleared before any other line is printed:
//
//   backup: "MemoDB" (3 of 12): 120 of 400 records, 48.2 KB, 2.1 KB/s, 0:52 left
//   conduit: "KRZ7evnt": 1200 records read, 0 written
//
// A served worker tells the service the same (worker-progress: lines).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "palm/desktop/backup_install.h"

namespace sormel::host {

// Where the lines go, the clock the live line is timed by and the
// terminal's width (0: not known): the process's own, or a test's.
struct TerminalDevice {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<int()> columns;
};

class TerminalOutput final : public palm::desktop::TransferObserver {
 public:
  using Clock = std::chrono::steady_clock;
  using Device = TerminalDevice;

  // `liveLine`: whether the live line is shown at all (as a rule, only
  // when standard output is a terminal).
  explicit TerminalOutput(bool liveLine, Device device = {});
  ~TerminalOutput() { EndProgress(); }
  TerminalOutput(const TerminalOutput&) = delete;
  TerminalOutput& operator=(const TerminalOutput&) = delete;

  // A line on standard output ("log: [20] Sormel", ...).
  void Line(const std::string& text);
  // A line on standard error.
  void ErrorLine(const std::string& text);
  // The first of them that was hotsync's own problem ("hotsync: ..."),
  // without its lead; empty when none was.
  const std::string& firstProblem() const { return firstProblem_; }

  // The phase of the HotSync the live line leads with from now on
  // ("connect", "restore", "install", "conduit", "backup", "end").
  void Phase(const std::string& phase);
  // Records read and written so far in one database by the conduit.
  void Progress(const char* dbName, uint32_t recordsRead, uint32_t recordsWritten);
  // Where the backup, the install or the restore is.
  void Transfer(const palm::desktop::TransferProgress& progress) override;
  // Clears the live line, if one is shown.
  void EndProgress();
  // A served worker: its progress goes to the service as worker-progress:
  // lines, at each change of phase and at most once a second within one.
  void ReportToService() { reporting_ = true; }

 private:
  // Shows what changed: the live line at most ten times a second, once the
  // phase has lasted a moment (a short one leaves no trace); the service's
  // line when `phaseChanged` or a second after the last.
  void Update(bool phaseChanged);
  std::string LiveText(Clock::time_point now) const;

  bool liveLine_;
  Device device_;
  std::string firstProblem_;
  bool reporting_ = false;
  bool shown_ = false;
  bool everShown_ = false;
  Clock::time_point lastShown_{};
  Clock::time_point lastReported_{};

  // Where the HotSync is.
  std::string phase_;
  Clock::time_point phaseStart_{};
  bool conduitCounts_ = false;  // the conduit's counts, not a transfer's
  uint32_t recordsRead_ = 0;
  uint32_t recordsWritten_ = 0;
  bool haveTransfer_ = false;
  palm::desktop::TransferProgress transfer_;
  Clock::time_point databaseStart_{};
  uint64_t phaseBytes_ = 0;  // of the databases of the phase done before this one
};

}  // namespace sormel::host
