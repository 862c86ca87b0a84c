#include "session/settings.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/os/os.h"
#include "standins/profile/profile.h"

namespace sormel {

char DataDirectory[kPathCapacity] = "";

namespace {

constexpr char kTraceFile[] = "Sormel.log";

// 1 from load until the first trace message.
unsigned char traceFirstMessage = 1;

// Whether DataDirectory came from a value short enough to be whole.
bool dataDirectoryUsable = true;

}  // namespace

void LoadSettings() {
  char value[kPathCapacity];
  GetProfileStringA(kSettingsSection, kDatabasePathKey, kDefaultDatabasePath, value, sizeof value);
  value[kPathCapacity - 1] = '\0';
  dataDirectoryUsable = strnlen(value, kPathCapacity) < kPathCapacity - 1;
  if (!dataDirectoryUsable) {
    DataDirectory[0] = '\0';
    return;
  }
  DriveAndFolderOf(value, DataDirectory);
}

bool DataDirectoryUsable() {
  return dataDirectoryUsable;
}

void TraceLog(const char* format, ...) {
  FILE* file = std::fopen(kTraceFile, os::kTextAppendMode);
  if (file == nullptr) return;  // dropped; the flag stays as it is
  if (traceFirstMessage == 1) {
    std::fclose(file);
    traceFirstMessage = 0;
    file = std::fopen(kTraceFile, os::kTextEmptyMode);
    if (file == nullptr) return;
  }
  std::fflush(file);
  va_list args;
  va_start(args, format);
  std::vfprintf(file, format, args);
  va_end(args);
  std::fflush(file);
  std::fclose(file);
}

void ResetSettingsState() {
  DataDirectory[0] = '\0';
  dataDirectoryUsable = true;
  traceFirstMessage = 1;
}

}  // namespace sormel
