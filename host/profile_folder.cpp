/*
 * Settles which profile applies and turns it into a data folder, which DataFolderFor then places
 * relative to a work folder.
 */
#include "host/profile_folder.h"

#include <filesystem>
#include <system_error>

#include "base/data_folder.h"
#include "host/desktop_ids.h"
#include "standins/profile/profile_file.h"

namespace sormel::host {

bool ChooseProfile(const std::string& given, std::string* chosen, std::string* why) {
  std::error_code ec;
  if (!given.empty() && !std::filesystem::is_regular_file(given, ec)) {
    *why = "profile file " + given + " does not exist; give a win.ini-style file";
    return false;
  }
  *chosen = given;
  if (chosen->empty() && std::filesystem::is_regular_file(kDefaultProfile, ec))
    *chosen = kDefaultProfile;
  return true;
}

bool ProfileDataFolder(const std::string& profile, std::string* folder, std::string* why) {
  // The profile must be in place before DataFolder is called, as that call takes no profile
  // itself.
  if (!UseProfileFile(profile, kSettingsSection, kDatabasePathKey, why)) return false;
  *folder = DataFolder();
  return true;
}

std::string DataFolderFor(const std::string& profile, const std::string& workFolder) {
  std::string folder, why;
  if (!ProfileDataFolder(profile, &folder, &why)) return std::string();
  if (folder.empty()) return workFolder.empty() ? folder : workFolder + "/";
  // The separator tests catch a rooted path such as "\data", which Windows does not count as
  // absolute without a drive. Otherwise "data/" under "work" becomes "work/data/".
  if (!workFolder.empty() && !std::filesystem::path(folder).is_absolute() && folder[0] != '/' &&
      folder[0] != '\\') {
    folder = (std::filesystem::path(workFolder) / folder).string();
  }
  return folder;
}

}  // namespace sormel::host
