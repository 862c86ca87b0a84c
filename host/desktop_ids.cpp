#include "host/desktop_ids.h"

#include "base/data_folder.h"
#include "base/limits.h"
#include "palm/desktop/user_info.h"
#include "standins/profile/profile.h"

namespace sormel::host {

// The conduit's data folder: the folder of the profile's database path (the
// conduit's own default when there is none), with its separator.
std::string DataFolder() {
  char path[kPathCapacity] = {};
  GetProfileStringA(kSettingsSection, kDatabasePathKey, kDefaultDatabasePath, path, sizeof path);
  path[kPathCapacity - 1] = '\0';
  DriveAndFolderOf(path, path);
  return path;
}

// The desktop's state from the data folder's file, its PC id made (and the
// file written) the first time. False, with *why, when the file cannot be
// read or written.
bool LoadDesktopIds(DesktopIds* ids, std::string* why) {
  ids->statePath = DataFolder() + kDesktopStateFileName;
  if (!ReadDesktopState(ids->statePath, &ids->state, why)) return false;
  if (ids->state.pcId == 0) {
    ids->state.pcId = palm::desktop::RandomNonZeroId();
    if (!WriteDesktopState(ids->statePath, ids->state, why)) return false;
  }
  ids->pcId = ids->state.pcId;
  return true;
}

// The user id a handheld of `name` without one is given: the one this
// desktop knows for the user, else a new one.
uint32_t UserIdFor(const DesktopIds& ids, const std::string& name) {
  if (!ids.statePath.empty()) {
    const auto known = ids.state.userIds.find(name);
    if (known != ids.state.userIds.end()) return known->second;
    return palm::desktop::RandomNonZeroId();
  }
  return ids.giveUserId;
}

// Keeps the user id of a handheld that synced well, for its restore.
void RememberUser(DesktopIds& ids, const palm::UserInfo& user, TerminalOutput& output) {
  if (ids.statePath.empty() || user.userName.empty() || user.userId == 0) return;
  const auto known = ids.state.userIds.find(user.userName);
  if (known != ids.state.userIds.end() && known->second == user.userId) return;
  ids.state.userIds[user.userName] = user.userId;
  std::string why;
  if (!WriteDesktopState(ids.statePath, ids.state, &why))
    output.ErrorLine("hotsync: this desktop's state could not be written: " + why);
}

}  // namespace sormel::host
