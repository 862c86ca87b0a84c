#include "host/conduit_library.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace sormel::host {

namespace {

namespace fs = std::filesystem;

constexpr char kHint[] = "; name the conduit library with --conduit LIBRARY";

#if defined(_WIN32)
constexpr char kConduitFile[] = "Sormel.dll";

void* OpenLibrary(const std::string& path, std::string* error) {
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) *error = "Windows error " + std::to_string(GetLastError());
  return reinterpret_cast<void*>(module);
}
void* FindEntry(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void CloseLibrary(void* library) {
  FreeLibrary(static_cast<HMODULE>(library));
}
fs::path ProgramFolder() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return fs::path(std::string(path, length)).parent_path();
}
#else
constexpr char kConduitFile[] = "libsormel.so";

void* OpenLibrary(const std::string& path, std::string* error) {
  // A path without a slash would make dlopen search the library path.
  const std::string withFolder = path.find('/') == std::string::npos ? "./" + path : path;
  void* library = dlopen(withFolder.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    *error = why != nullptr ? why : "unknown loader error";
  }
  return library;
}
void* FindEntry(void* library, const char* name) {
  return dlsym(library, name);
}
void CloseLibrary(void* library) {
  dlclose(library);
}
fs::path ProgramFolder() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}
#endif

template <typename Fn>
void Find(void* library, const char* name, Fn* entry, std::string* missing) {
  *entry = reinterpret_cast<Fn>(FindEntry(library, name));
  if (*entry == nullptr) {
    if (!missing->empty()) *missing += ", ";
    *missing += name;
  }
}

}  // namespace

std::unique_ptr<ConduitLibrary> ConduitLibrary::Load(const std::string& path, std::string* error) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    *error = "conduit library " + path + " does not exist or is not a file" + kHint;
    return nullptr;
  }
  std::string why;
  void* handle = OpenLibrary(path, &why);
  if (handle == nullptr) {
    *error = "cannot load conduit library " + path + ": " + why + kHint;
    return nullptr;
  }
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
  CloseLibrary(handle_);
}

std::vector<std::string> DefaultConduitPaths() {
  const fs::path folder = ProgramFolder();
  if (folder.empty()) return {};
  return {(folder / kConduitFile).string(), (folder.parent_path() / "lib" / kConduitFile).string()};
}

bool ChooseConduit(const std::string& named, std::string* path, std::string* error) {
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
