// The operating system interface on Windows.
#include "platform/os/os.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

namespace sormel::os {

void* OpenLibrary(const std::string& path, std::string* error) {
  HMODULE module = ::LoadLibraryA(path.c_str());
  // The system's error number goes into the text as it is, in decimal.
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
  // A path that does not fit is cut off and reported with the full buffer size, so a length of
  // MAX_PATH counts as failure and not as a shortened folder.
  if (length == 0 || length >= MAX_PATH) return {};
  return std::filesystem::path(std::string(path, length)).parent_path().string();
}

bool StdoutIsTerminal() {
  return _isatty(_fileno(stdout)) != 0;
}

int StdoutColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  // This fails when standard output is redirected to a file or pipe, which gives the 0 for "no
  // terminal".
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  // Both edges belong to the window: columns 0 to 119 make 120. It is the visible window's width,
  // not that of the screen buffer, which may be wider.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

int64_t LocalUtcOffsetSeconds(int64_t unixSeconds) {
  const __time64_t t = unixSeconds;
  struct tm local;
  // The C runtime refuses times before 1970, so a negative unixSeconds yields 0.
  if (_localtime64_s(&local, &t) != 0) return 0;
  // The local date and time read as if they were UTC.
  const __time64_t asUtc = _mkgmtime64(&local);
  return asUtc == -1 ? 0 : static_cast<int64_t>(asUtc) - unixSeconds;
}

bool SeekFile(std::FILE* file, uint64_t offset) {
  // The 64-bit call is needed because long, which fseek takes, has 32 bits on Windows.
  return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

bool OpenFileSize(std::FILE* file, uint64_t* size) {
  if (_fseeki64(file, 0, SEEK_END) != 0) return false;
  const __int64 end = _ftelli64(file);
  if (end < 0) return false;
  *size = static_cast<uint64_t>(end);
  return true;
}

bool ListRegularFiles(const std::string& folder, bool (*keep)(const std::string& name),
                      std::vector<std::string>* paths, std::string* message) {
  WIN32_FIND_DATAA entry;
  // FindFirstFileA already delivers the first entry, so the loop below handles an entry before it
  // asks for the next.
  const HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) {
    if (message != nullptr) *message = folder + ": cannot read the folder";
    return false;
  }
  // Closed on every way out, a thrown std::bad_alloc included.
  struct Closer {
    HANDLE search;
    // A search handle is closed by FindClose, not by CloseHandle.
    ~Closer() { FindClose(search); }
  } closer{search};
  std::vector<std::string> found;
  do {
    const std::string name = entry.cFileName;
    // The attribute test also drops "." and "..", so keep() is not asked about folders.
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && keep(name)) {
      found.push_back(folder + "\\" + name);
    }
  } while (FindNextFileA(search, &entry));
  *paths = std::move(found);
  return true;
}

bool RunningAsAdministrator() {
  return false;
}

// The account is left untouched; callers get just the reason.
bool LookUpAccount(const std::string& user, const std::vector<std::string>&, Account*,
                   std::string* why) {
  *why = "the account " + user + ": Windows has no such accounts";
  return false;
}

bool AccountMayWriteIn(const Account&, const std::string&, std::string* why) {
  *why = "Windows has no such accounts";
  return false;
}

}  // namespace sormel::os

#endif
