/*
 * Copies one setting into win.ini on Windows; elsewhere it redirects profile reads to the given
 * file.
 */
#include "standins/profile/profile_file.h"

#include <filesystem>

#include "standins/profile/profile.h"

namespace sormel {

bool UseProfileFile(const std::string& path, const char* section, const char* key,
                    std::string* error) {
#if defined(_WIN32)
  if (path.empty()) return true;
  char value[MAX_PATH] = {};
  // GetPrivateProfileStringA would look for a bare file name in the Windows directory, not the
  // current one.
  const std::string absolute = std::filesystem::absolute(path).string();
  GetPrivateProfileStringA(section, key, "", value, sizeof value, absolute.c_str());
  // Null deletes the key, so an empty value counts as missing.
  if (!WriteProfileStringA(section, key, value[0] != '\0' ? value : nullptr)) {
    *error = "cannot write " + std::string(key) + " to win.ini";
    return false;
  }
#else
  (void)section;
  (void)key;
  (void)error;
  ProfileSetIniFile(path.empty() ? nullptr : path.c_str());
#endif
  return true;
}

}  // namespace sormel
