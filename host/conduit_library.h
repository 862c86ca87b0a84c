// Loading the conduit library and finding its entries, as the HotSync
// Manager does: by path, and by the entries' names.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "conduit/entries.h"

namespace sormel::host {

class ConduitLibrary {
 public:
  using OpenConduitFn = decltype(&::OpenConduit);
  using GetConduitNameFn = decltype(&::GetConduitName);
  using GetConduitVersionFn = decltype(&::GetConduitVersion);
  using GetConduitInfoFn = decltype(&::GetConduitInfo);

  // Loads the library at `path` and finds the four entries. On failure
  // returns null and *error says what failed for which file.
  static std::unique_ptr<ConduitLibrary> Load(const std::string& path, std::string* error);
  // Unloads the library, which runs its shutdown.
  ~ConduitLibrary();
  ConduitLibrary(const ConduitLibrary&) = delete;
  ConduitLibrary& operator=(const ConduitLibrary&) = delete;

  const std::string& path() const { return path_; }
  OpenConduitFn openConduit = nullptr;
  GetConduitNameFn getConduitName = nullptr;
  GetConduitVersionFn getConduitVersion = nullptr;
  GetConduitInfoFn getConduitInfo = nullptr;

 private:
  ConduitLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* handle_;
  std::string path_;
};

// Where the conduit is looked for when none is named: beside this program,
// then in the library folder of its installation (../lib).
std::vector<std::string> DefaultConduitPaths();

// The conduit named on the command line, or else the first default path
// that exists; *error says where it was looked for when none is found.
bool ChooseConduit(const std::string& named, std::string* path, std::string* error);

// Chooses the conduit as ChooseConduit does and loads it; on failure says why
// on standard error and returns null.
std::unique_ptr<ConduitLibrary> LoadChosenConduit(const std::string& named);

}  // namespace sormel::host
