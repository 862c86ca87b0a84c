// The profile a command reads and the data folder it names, found the one
// way for every command: `hotsync sync` hands the same profile to the
// conduit, and the office's commands read the files of the same folder.
#pragma once

#include <string>

namespace sormel::host {

// The profile read when none is given, when the current folder has it.
inline constexpr char kDefaultProfile[] = "win.ini";
// What --profile says in every command's help.
inline constexpr char kProfileOptionHelp[] =
    "win.ini-style file with [Sormel] DatabasePath (default: win.ini in the current folder, when "
    "there)";

// The profile to read: `given`, or kDefaultProfile when there, or none
// (empty: the conduit's own default path). False, with *why, when a given
// file does not exist.
bool ChooseProfile(const std::string& given, std::string* chosen, std::string* why);

// Makes `profile` the one the conduit reads (see UseProfileFile) and gives
// the data folder it names, with its separator (empty: the current folder).
// False, with *why, when the profile cannot be put in place.
bool ProfileDataFolder(const std::string& profile, std::string* folder, std::string* why);

// The data folder a HotSync with this profile (empty: none) finds, run in
// workFolder (empty: the current one): the folder of the profile's database
// path, a relative one taken from workFolder; empty (the current folder, or
// workFolder) when the profile cannot be put in place.
std::string DataFolderFor(const std::string& profile, const std::string& workFolder);

}  // namespace sormel::host
