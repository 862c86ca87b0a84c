// The operating system interface on POSIX systems.
#include "platform/os/os.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace sormel::os {

namespace {
// A path without a slash would make dlopen search the library path.
std::string WithFolder(const std::string& path) {
  return path.find('/') == std::string::npos ? "./" + path : path;
}
}  // namespace

void* OpenLibrary(const std::string& path, std::string* error) {
  void* library = dlopen(WithFolder(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    *error = why != nullptr ? why : "unknown loader error";
  }
  return library;
}

void* FindLibraryEntry(void* library, const char* name) {
  return dlsym(library, name);
}

void CloseLibrary(void* library) {
  dlclose(library);
}

void* FindEntryOfLoadedLibrary(const std::string& path, const char* name) {
  void* library = dlopen(WithFolder(path).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (library == nullptr) return nullptr;
  void* entry = dlsym(library, name);
  dlclose(library);  // whoever loaded it still holds it
  return entry;
}

std::string ProgramFolder() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.parent_path().string();
}

bool StdoutIsTerminal() {
  return isatty(STDOUT_FILENO) != 0;
}

}  // namespace sormel::os

#endif
