// What a served worker (`hotsync sync --served`) tells the service of its
// HotSync: one line of its output, made for the service to read, beside
// the lines made for people, which the service passes on and never reads.
//
//   worker-report: result=0 events=5078 backed_up=2 installed=1 config_problems=0 error=
//
// `result` is the conduit's result, or "none" when the HotSync never ran
// the conduit; the counts are the lines appended to the events file, the
// databases backed up and installed, and the problems that the check of the
// configuration files (as `hotsync check`) found; `error` is the worker's first problem
// line in hexadecimal (empty: none), so that the line stays one line and one
// field whatever it says.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sormel::host {

inline constexpr char kWorkerReportLead[] = "worker-report: ";

struct WorkerReport {
  bool haveResult = false;
  int64_t result = 0;
  uint64_t events = 0;
  uint64_t backedUp = 0;
  uint64_t installed = 0;
  uint64_t configProblems = 0;
  std::string error;  // the first problem, without "hotsync: "
  bool operator==(const WorkerReport&) const = default;
};

// The report's line, without a line end.
std::string FormatWorkerReport(const WorkerReport& report);
// Reads a line FormatWorkerReport made. False for any other line (*report
// is then unchanged).
bool ParseWorkerReport(std::string_view line, WorkerReport* report);

// Where a running worker's HotSync is, a line at each change of phase and
// now and then within one, for the service to keep (never logged):
//
//   worker-progress: phase=backup done=120 total=400 database=4D656D6F4442
//
// `phase` is a word of lower-case letters (connect, restore, install,
// conduit, backup, end); done of total are the records or resources of the
// database it is at (total 0: not known); `database`, in hexadecimal as
// the report's error, is empty when it is at none.
inline constexpr char kWorkerProgressLead[] = "worker-progress: ";

struct WorkerProgress {
  std::string phase;
  std::string database;
  uint64_t done = 0;
  uint64_t total = 0;
  bool operator==(const WorkerProgress&) const = default;
};

std::string FormatWorkerProgress(const WorkerProgress& progress);
// Reads a line FormatWorkerProgress made. False for any other line
// (*progress is then unchanged).
bool ParseWorkerProgress(std::string_view line, WorkerProgress* progress);

}  // namespace sormel::host
