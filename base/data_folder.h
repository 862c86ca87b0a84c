// Where the PC's text files are: the folder of the database path that the
// profile names, and the names of what is in it. The conduit builds every
// text file path on it; the sync host finds the events file by the same
// rule.
#pragma once

#include "base/limits.h"

namespace sormel {

// The profile's section and key of the database path, and the path taken
// when the profile has none.
inline constexpr char kSettingsSection[] = "Sormel";
inline constexpr char kDatabasePathKey[] = "DatabasePath";
inline constexpr char kDefaultDatabasePath[] = "C:\\Program Files\\sormel\\sormel.mdb";

// The extension every text file of the data folder carries, and the stem
// of the events file ("Events.TXT").
inline constexpr char kTextFileExtension[] = ".TXT";
inline constexpr char kEventsFileStem[] = "Events";

// Writes the drive and folder part of path into out (capacity kPathCapacity),
// by the Windows rule on every platform: a leading letter and colon is the
// drive; the folder runs up to and including the last '\' or '/'.
void DriveAndFolderOf(const char* path, char* out);

}  // namespace sormel
