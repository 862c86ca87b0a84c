// The systemd unit that runs hotsync serve, as hotsync reads it itself (no
// systemd needs to run: a container, a chroot): the unit file and its
// drop-ins, and what they let the service write. hotsync serve --check
// tells from it whether the service could write each folder a
// configuration gives it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/serve_config.h"

namespace sormel::host {

// The installed unit, and where its drop-ins are looked for.
inline constexpr char kServiceUnitName[] = "sormel-hotsync.service";
inline constexpr char kInstalledServiceUnit[] = "/usr/lib/systemd/system/sormel-hotsync.service";

// What the unit's [Service] section says of the service's sandbox, after
// its drop-ins.
struct ServiceUnit {
  std::vector<std::string> files;  // read, the unit first, then its drop-ins in order
  std::string user;                // User= ("" = root)
  std::string group;               // Group=
  std::vector<std::string> supplementaryGroups;
  std::string protectSystem;  // "", "yes", "full", "strict"
  std::string protectHome;    // "", "yes", "read-only", "tmpfs"
  bool privateTmp = false;
  std::vector<std::string> readWritePaths, readOnlyPaths, inaccessiblePaths;
  // /var/lib/NAME, /var/log/NAME, /var/cache/NAME of StateDirectory=,
  // LogsDirectory=, CacheDirectory=, each with its setting.
  std::vector<std::pair<std::string, std::string>> ownFolders;
  // The --config FILE of ExecStart= ("" when it names none).
  std::string config;
};

// Reads the unit file at unitPath, then the *.conf files of dropInFolders
// (a name met in an earlier folder hides the same name in a later one; all
// are read in the order of their names). False, with *why, when the unit
// cannot be read.
bool ReadServiceUnit(const std::string& unitPath, const std::vector<std::string>& dropInFolders,
                     ServiceUnit* unit, std::string* why);

// The installed unit's file (/etc/systemd/system's copy before the
// package's) and its drop-in folders, as systemd looks for them.
std::string InstalledServiceUnitPath();
std::vector<std::string> InstalledDropInFolders();

// What the service may do with an absolute path under the unit.
enum class SandboxAccess {
  kWrite,     // write
  kReadOnly,  // read only
  kHidden,    // not even see (an empty folder in its place)
  kPrivate,   // write, but a folder of the service's own (PrivateTmp=)
};
// The access to path and the setting that decides it ("ProtectHome=yes";
// "" when no setting touches the path). The deepest folder a setting names
// decides, as systemd mounts the deeper over the shallower.
SandboxAccess AccessUnder(const ServiceUnit& unit, const std::string& path, std::string* setting);

// Each folder the configuration's service writes in (each user's folder,
// the folders of the profile, backup and install, those of the log and the
// state file) that the unit keeps it from writing, or that the unit's user
// may not write in: a line each in *problems ("[user Jane]: folder
// /home/jane/palm: ..."), and in *dropIn the lines of a drop-in that would
// let the service write those the unit keeps it from (none when the unit
// is not the trouble).
void CheckUnderUnit(const ServeConfig& config, const ServiceUnit& unit,
                    std::vector<std::string>* problems, std::vector<std::string>* dropIn);

}  // namespace sormel::host
