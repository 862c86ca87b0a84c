// The check of the office's four configuration files: each file read line by
// line by the conduit's own reader, with what each line becomes on the
// handheld and every place where that is not what the line says. The result
// is plain data, for the command line and for pages to show.
#pragma once

#include <string>
#include <vector>

#include "handheld/record_list.h"

namespace sormel::office {

// What is wrong with a line; each kind has a short name for programs.
enum class ProblemKind {
  kSkipped,        // too few fields: no record
  kLongLine,       // over 79 characters: the rest is read as a line of its own
  kExtraFields,    // more fields than the file has: the rest is ignored
  kFieldCut,       // a field over 41 characters: its first 41 are read
  kNameCut,        // a name over 32 characters: its first 32 are stored
  kHex,            // a hexadecimal field that does not spell its bytes
  kCheckByte,      // a button code whose check byte does not fit its code
  kDecimal,        // a decimal that is no number or lies outside 0 to 255
  kTime,           // no real date and time, or one the handheld cannot hold
  kDuplicateCode,  // one button code with two names
  kNameEncoding,   // a name that the handheld shows otherwise (UTF-8, control bytes)
  kPreferences9,   // a value in Preferences field 9, which is never read
  kUnreadable,     // the file is there but cannot be read to its end
};

// "skipped", "long-line", ... as JSON and pages show the kind.
const char* ProblemKindName(ProblemKind kind);

struct ConfigProblem {
  int line = 0;  // the file's line, from 1; 0: the file as a whole
  ProblemKind kind = ProblemKind::kSkipped;
  std::string message;  // UTF-8; file texts shown as the handheld shows them
};

struct ConfigFileCheck {
  std::string name;      // "KRZ7ibut.TXT"
  std::string database;  // "KRZ7ibut"
  bool present = false;
  int lines = 0;    // lines of the file (a line over 79 characters counts once)
  int records = 0;  // records the reader made: what the HotSync puts on the handheld
  std::vector<ConfigProblem> problems;
};

struct ConfigCheck {
  std::vector<ConfigFileCheck> files;  // Clock, Button, Update, Preferences
  size_t ProblemCount() const;
};

// "12 lines, 11 records", or for a missing file what the HotSync does then.
std::string SummaryText(const ConfigFileCheck& file);

// Checks one file: folder (with its trailing separator) + the database's
// name + ".TXT", for the Clock, Button, Update or Preferences kind.
ConfigFileCheck CheckConfigFile(const std::string& folder, RecordKind kind);

// The four files of the data folder, in the order a HotSync fills them.
ConfigCheck CheckConfigFolder(const std::string& folder);

}  // namespace sormel::office
