// The profile settings of a session (the folder of the PC text files) and the
// conduit's own trace file.
#pragma once

#include <cstddef>

#include "base/data_folder.h"
#include "base/limits.h"

namespace sormel {

// Drive and folder of the configured database path, with its trailing
// separator: the prefix of every PC text file path. Rebuilt by LoadSettings.
extern char DataDirectory[kPathCapacity];

// Reads "DatabasePath" of the profile section "Sormel" (default
// "C:\Program Files\sormel\sormel.mdb") and keeps its drive and folder.
// A value that fills the whole 259 characters may have been cut by the
// profile call, and its folder would then name another folder: such a value
// leaves DataDirectory empty and unusable.
void LoadSettings();

// False after LoadSettings met a value too long to be trusted: no text file
// path may then be built on DataDirectory.
bool DataDirectoryUsable();

// Appends printf-style text to "Sormel.log" in the current folder. The first
// message after the library is loaded empties the file first. Trouble with
// the file is never reported: the message is dropped.
void TraceLog(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Load-time state of this file: DataDirectory empty, first-message flag set.
void ResetSettingsState();

}  // namespace sormel
