// A generated handheld for measuring a HotSync: an Event database of full
// records holding a realistic day-by-day mix of entries, the four other
// databases, the desktop's four configuration text files and a profile.
//
// The same generator, with unusual entries mixed in, feeds the tests that
// hold the fast event writer to the step-by-step one, so both see the same
// kind of data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sormel::bench {

using Bytes = std::vector<uint8_t>;

struct WorkloadShape {
  // Records are added, each filled to all 5440 entries, until the lines they
  // yield reach this number.
  uint64_t events = 1000000;
  uint32_t seed = 20240304;
  // Mixes in entries at the edges of the format: impossible dates, step
  // counts of a day and more, seconds counts that wrap around or are 0,
  // empty groups, groups running past the entry count or the entry area,
  // entry counts of 0, below and above the capacity, records without a date
  // entry first. Line counts are then not kept.
  bool oddities = false;
  size_t clockLines = 1000;
  size_t buttonLines = 10000;
  size_t updateLines = 1000;
  size_t preferenceLines = 100;
};

struct EventDatabase {
  std::vector<Bytes> records;  // handheld layout, 48980 bytes each
  uint64_t lines = 0;          // event lines the records yield (0 with oddities)
};

// The Event records, in the handheld's byte order.
EventDatabase MakeEventRecords(const WorkloadShape& shape);

// The configuration text files as the desktop keeps them (CR LF line ends).
std::string ClockText(const WorkloadShape& shape);
std::string ButtonText(const WorkloadShape& shape);
std::string UpdateText(const WorkloadShape& shape);
std::string PreferencesText(const WorkloadShape& shape);

struct WorkloadSummary {
  uint64_t eventRecords = 0;
  uint64_t eventLines = 0;
  uint64_t eventDatabaseBytes = 0;  // size of KRZ7evnt.pdb
};

// Writes dir/handheld/ (the five .pdb files), dir/data/ (the four text
// files) and dir/win.ini (DatabasePath pointing into dir/data/). False, with
// a message naming the file, when something cannot be written.
bool WriteWorkload(const std::filesystem::path& dir, const WorkloadShape& shape,
                   WorkloadSummary* summary, std::string* error);

}  // namespace sormel::bench
