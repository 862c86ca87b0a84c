/*
 * Settles which shared library to use, loads it and resolves its four entries by name before a
 * caller can use them. LoadChosenConduit joins the two halves: ChooseConduit yields a path, and
 * Load turns that path into an object that owns the library handle. Reasons for failure travel
 * back as text, and LoadChosenConduit prints them.
 */
#include "host/conduit_library.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/os/os.h"

namespace sormel::host {

namespace {

namespace fs = std::filesystem;

constexpr char kHint[] = "; name the conduit library with --conduit LIBRARY";

// Missing names are gathered rather than stopping at the first, so one message can read
// "OpenConduit, GetConduitInfo". The cast takes the entry's signature on trust: Fn must match what
// the library exports.
template <typename Fn>
void Find(void* library, const char* name, Fn* entry, std::string* missing) {
  *entry = reinterpret_cast<Fn>(os::FindLibraryEntry(library, name));
  if (*entry == nullptr) {
    if (!missing->empty()) *missing += ", ";
    *missing += name;
  }
}

}  // namespace

std::unique_ptr<ConduitLibrary> ConduitLibrary::Load(const std::string& path, std::string* error) {
  // With an error_code, a path that cannot be examined counts as no file instead of throwing.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    *error = "conduit library " + path + " does not exist or is not a file" + kHint;
    return nullptr;
  }
  std::string why;
  void* handle = os::OpenLibrary(path, &why);
  if (handle == nullptr) {
    *error = "cannot load conduit library " + path + ": " + why + kHint;
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<ConduitLibrary> library(new ConduitLibrary(handle, path));
  std::string missing;
  Find(handle, "OpenConduit", &library->openConduit, &missing);
  Find(handle, "GetConduitName", &library->getConduitName, &missing);
  Find(handle, "GetConduitVersion", &library->getConduitVersion, &missing);
  Find(handle, "GetConduitInfo", &library->getConduitInfo, &missing);
  if (!missing.empty()) {
    *error = "library " + path + " is not a conduit: it lacks " + missing + kHint;
    return nullptr;  // the destructor unloads it
  }
  return library;
}

ConduitLibrary::~ConduitLibrary() {
  // The entry pointers dangle after this, so the object must outlive calls through them.
  os::CloseLibrary(handle_);
}

std::vector<std::string> DefaultConduitPaths() {
  const fs::path folder = os::ProgramFolder();
  // An empty list makes ChooseConduit report that it looked for "none".
  if (folder.empty()) return {};
  // Beside the program (Windows, the build tree), in lib/ beside its folder,
  // and in the folder of the program's own libraries an installation has
  // (lib/sormel/, as the build installs them).
  return {(folder / os::kConduitLibraryFile).string(),
          (folder.parent_path() / "lib" / os::kConduitLibraryFile).string(),
          (folder.parent_path() / "lib" / "sormel" / os::kConduitLibraryFile).string()};
}

bool ChooseConduit(const std::string& named, std::string* path, std::string* error) {
  // A named path is not checked here; Load does that, and its failure does not fall back to the
  // defaults.
  if (!named.empty()) {
    *path = named;
    return true;
  }
  std::string looked;
  for (const std::string& candidate : DefaultConduitPaths()) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) {
      *path = candidate;
      return true;
    }
    looked += (looked.empty() ? "" : ", ") + candidate;
  }
  *error =
      "no conduit library found (looked for " + (looked.empty() ? "none" : looked) + ")" + kHint;
  return false;
}

std::unique_ptr<ConduitLibrary> LoadChosenConduit(const std::string& named) {
  std::string path, error;
  std::unique_ptr<ConduitLibrary> conduit;
  if (ChooseConduit(named, &path, &error)) conduit = ConduitLibrary::Load(path, &error);
  if (!conduit) std::fprintf(stderr, "hotsync: %s\n", error.c_str());
  return conduit;
}

}  // namespace sormel::host
