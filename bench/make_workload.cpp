// make_workload: writes a generated handheld and desktop data folder for
// measuring a HotSync (see workload.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/workload.h"

namespace {

// Returns the exit status for a bad command line, so that main can return the call itself.
int Usage() {
  std::fprintf(stderr,
               "usage: make_workload DIR [--events N] [--seed S]\n"
               "Writes DIR/handheld/ (five .pdb files; the Event database holds at least N\n"
               "events, 1000000 by default, in full records), DIR/data/ (the Clock, Button,\n"
               "Update and Preferences text files of 1000, 10000, 1000 and 100 lines) and\n"
               "DIR/win.ini. Prints the Event database's records, lines and bytes.\n");
  return 2;
}

// Leaves *value alone on failure. The end pointer shows both a text without digits and trailing
// characters; the minus sign needs its own test because strtoull accepts it and would wrap -1 to
// the largest value.
bool ParseNumber(const char* text, uint64_t* value) {
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || text[0] == '-') return false;
  *value = parsed;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A leading dash means the folder was left out, as in "make_workload --events 5".
  if (argc < 2 || argv[1][0] == '-') return Usage();
  sormel::bench::WorkloadShape shape;
  // Options come in name and value pairs, and a repeated one overrides the earlier.
  for (int i = 2; i < argc; i += 2) {
    uint64_t value = 0;
    if (i + 1 >= argc || !ParseNumber(argv[i + 1], &value)) return Usage();
    if (std::strcmp(argv[i], "--events") == 0) {
      shape.events = value;
    } else if (std::strcmp(argv[i], "--seed") == 0) {
      shape.seed = static_cast<uint32_t>(value);
    } else {
      return Usage();
    }
  }
  sormel::bench::WorkloadSummary summary;
  std::string error;
  // Status 1 tells a failed write from the 2 of wrong usage.
  if (!sormel::bench::WriteWorkload(argv[1], shape, &summary, &error)) {
    std::fprintf(stderr, "make_workload: %s\n", error.c_str());
    return 1;
  }
  // The casts give %llu the exact type it requires.
  std::printf("event_records %llu\nevent_lines %llu\nevent_database_bytes %llu\n",
              static_cast<unsigned long long>(summary.eventRecords),
              static_cast<unsigned long long>(summary.eventLines),
              static_cast<unsigned long long>(summary.eventDatabaseBytes));
  return 0;
}
