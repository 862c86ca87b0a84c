#include "standins/palmcmn/palmcmn.h"

#include <algorithm>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/stat.h>
#endif

namespace {

// The modules this library loaded and has not released yet. Only these are
// ever released, so a stray handle (the caller's own module, a handle of
// someone else) is never unloaded by mistake.
std::vector<void*>& LoadedModules() {
  static std::vector<void*> loaded;
  return loaded;
}

// The folder part of a module's path, with its trailing separator, or an
// empty string when the module's path is unknown.
std::string FolderOf(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

#if defined(_WIN32)

std::string ModulePath(void* module) {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(static_cast<HMODULE>(module), path, MAX_PATH);
  // 0 is failure; MAX_PATH means the path was cut short.
  if (length == 0 || length >= MAX_PATH) return std::string();
  return std::string(path, length);
}

void* LoadModuleFile(const std::string& path) {
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return nullptr;
  return LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
}

bool ReleaseModule(void* module) {
  return FreeLibrary(static_cast<HMODULE>(module)) != 0;
}

#else

std::string ModulePath(void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    return std::string();
  }
  return info.dli_fname;
}

void* LoadModuleFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

bool ReleaseModule(void* module) {
  return dlclose(module) == 0;
}

#endif

}  // namespace

extern "C" {

void* PalmLoadLanguageModule(const char* fileName, void* fallbackModule, uint32_t* scratch) {
  if (scratch != nullptr) *scratch = 0;
  // Without a module of the caller there is no folder to look in (on Windows
  // a null handle would even name the host program instead).
  if (fileName == nullptr || *fileName == '\0' || fallbackModule == nullptr) {
    return fallbackModule;
  }
  const std::string folder = FolderOf(ModulePath(fallbackModule));
  // Without the folder of the caller's module the language module would be
  // searched along the loader's path, which could find some other file.
  if (folder.empty()) return fallbackModule;
  void* module = LoadModuleFile(folder + fileName);
  if (module == nullptr) return fallbackModule;
  LoadedModules().push_back(module);
  return module;
}

int32_t PalmFreeLanguageModule(void* languageModule, void* ownModule) {
  if (languageModule == nullptr || languageModule == ownModule) return 0;
  std::vector<void*>& loaded = LoadedModules();
  const auto it = std::find(loaded.begin(), loaded.end(), languageModule);
  if (it == loaded.end()) return 0;
  loaded.erase(it);
  return ReleaseModule(languageModule) ? 0 : -1;
}

}  // extern "C"
