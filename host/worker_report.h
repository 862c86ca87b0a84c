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

}  // namespace sormel::host
