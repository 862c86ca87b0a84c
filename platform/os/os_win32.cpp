// The operating system interface on Windows.
#include "platform/os/os.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>

namespace sormel::os {

void* OpenLibrary(const std::string& path, std::string* error) {
  HMODULE module = ::LoadLibraryA(path.c_str());
  if (module == nullptr) *error = "Windows error " + std::to_string(GetLastError());
  return reinterpret_cast<void*>(module);
}

void* FindLibraryEntry(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library) {
  ::FreeLibrary(static_cast<HMODULE>(library));
}

void* FindEntryOfLoadedLibrary(const std::string& path, const char* name) {
  HMODULE module = ::LoadLibraryA(path.c_str());
  if (module == nullptr) return nullptr;
  void* entry = reinterpret_cast<void*>(GetProcAddress(module, name));
  ::FreeLibrary(module);  // whoever loaded it still holds it
  return entry;
}

std::string ProgramFolder() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return std::filesystem::path(std::string(path, length)).parent_path().string();
}

bool StdoutIsTerminal() {
  return _isatty(_fileno(stdout)) != 0;
}

}  // namespace sormel::os

#endif
