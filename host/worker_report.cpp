/*
 * Writes and reads back the two lines by which a worker tells the service of its HotSync: the
 * closing report and the progress within it. Both are a fixed lead and then name=value fields in a
 * fixed order, a space between two. Free text travels in hexadecimal, so no space or line end in
 * it can break the line. The readers take the fields strictly in order and fill a local value
 * first, which reaches the caller only when the whole line was good.
 */
#include "host/worker_report.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/hex_text.h"
#include "base/numbers.h"

namespace sormel::host {

namespace {

// The fields in the order they are written.
constexpr std::string_view kFields[] = {"result",    "events",          "backed_up",
                                        "installed", "config_problems", "error"};
// The error comes last and is the one text among the numbers.
constexpr size_t kErrorField = std::size(kFields) - 1;

}  // namespace

std::string FormatWorkerReport(const WorkerReport& report) {
  // The order here must stay that of kFields, which ParseWorkerReport walks.
  return std::string(kWorkerReportLead) +
         "result=" + (report.haveResult ? std::to_string(report.result) : "none") +
         " events=" + std::to_string(report.events) +
         " backed_up=" + std::to_string(report.backedUp) +
         " installed=" + std::to_string(report.installed) +
         " config_problems=" + std::to_string(report.configProblems) +
         " error=" + HexText(report.error);
}

bool ParseWorkerReport(std::string_view line, WorkerReport* report) {
  // sizeof counts the lead's closing NUL, hence the 1 taken off.
  if (line.substr(0, sizeof kWorkerReportLead - 1) != kWorkerReportLead) return false;
  line.remove_prefix(sizeof kWorkerReportLead - 1);
  WorkerReport read;
  for (size_t i = 0; i < std::size(kFields); ++i) {
    // The last field takes the rest of the line; a field before it must end at a space, or the
    // line is refused.
    const size_t end = i + 1 < std::size(kFields) ? line.find(' ') : line.size();
    if (end == std::string_view::npos) return false;
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end == line.size() ? end : end + 1);
    // The length is tested before the "=" is looked at, so the index stays inside the field.
    if (field.substr(0, kFields[i].size()) != kFields[i] || field.size() <= kFields[i].size() ||
        field[kFields[i].size()] != '=') {
      return false;
    }
    const std::string_view value = field.substr(kFields[i].size() + 1);
    uint64_t number = 0;
    if (i == 0) {
      // "none" leaves haveResult false, and reading goes on with the events.
      if (value == "none") continue;
      const bool negative = !value.empty() && value[0] == '-';
      // The sign is taken off first; the limit 2147483648 is the magnitude of the lowest 32-bit
      // result.
      if (!ParseUnsigned(value.substr(negative ? 1 : 0), uint64_t{INT32_MAX} + 1, &number,
                         /*hex=*/false)) {
        return false;
      }
      read.haveResult = true;
      read.result = negative ? -int64_t(number) : int64_t(number);
    } else if (i < kErrorField) {
      if (!ParseUnsigned(value, UINT64_MAX, &number, /*hex=*/false)) return false;
      // In the order of kFields after the result: backed_up is field 2 and so lands in counts[1].
      uint64_t* const counts[] = {&read.events, &read.backedUp, &read.installed,
                                  &read.configProblems};
      *counts[i - 1] = number;
    } else if (!FromHexText(value, &read.error)) {
      return false;
    }
  }
  *report = std::move(read);
  return true;
}

// The phase is written as it is, so it must be a word of lower-case letters, or
// ParseWorkerProgress refuses the line.
std::string FormatWorkerProgress(const WorkerProgress& progress) {
  return std::string(kWorkerProgressLead) + "phase=" + progress.phase +
         " done=" + std::to_string(progress.done) + " total=" + std::to_string(progress.total) +
         " database=" + HexText(progress.database);
}

bool ParseWorkerProgress(std::string_view line, WorkerProgress* progress) {
  if (line.substr(0, sizeof kWorkerProgressLead - 1) != kWorkerProgressLead) return false;
  line.remove_prefix(sizeof kWorkerProgressLead - 1);
  // Each field in its place: "name=value", a space between two.
  const auto field = [&line](std::string_view name, std::string_view* value) {
    if (line.substr(0, name.size()) != name || line.substr(name.size(), 1) != "=") return false;
    line.remove_prefix(name.size() + 1);
    // With no space left, find gives npos and the minimum is the line's length: the last field.
    const size_t end = std::min(line.find(' '), line.size());
    *value = line.substr(0, end);
    line.remove_prefix(end == line.size() ? end : end + 1);
    return true;
  };
  WorkerProgress read;
  std::string_view phase, done, total, database;
  // Each call takes its field off the front of `line`, so the order of the calls is the order in
  // the line, and afterwards nothing may be left.
  if (!field("phase", &phase) || !field("done", &done) || !field("total", &total) ||
      !field("database", &database) || !line.empty() || phase.empty() ||
      phase.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string_view::npos ||
      !ParseUnsigned(done, UINT64_MAX, &read.done, /*hex=*/false) ||
      !ParseUnsigned(total, UINT64_MAX, &read.total, /*hex=*/false) ||
      !FromHexText(database, &read.database)) {
    return false;
  }
  read.phase = phase;
  *progress = std::move(read);
  return true;
}

}  // namespace sormel::host
