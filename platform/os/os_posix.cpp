// The operating system interface on POSIX systems.
#include "platform/os/os.h"

#if !defined(_WIN32)
#include <dirent.h>
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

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

int StdoutColumns() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

int64_t LocalUtcOffsetSeconds(int64_t unixSeconds) {
  const auto t = static_cast<time_t>(unixSeconds);
  struct tm local;
  if (localtime_r(&t, &local) == nullptr) return 0;
  // The local date and time read as if they were UTC.
  return static_cast<int64_t>(timegm(&local)) - unixSeconds;
}

bool SeekFile(std::FILE* file, uint64_t offset) {
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool OpenFileSize(std::FILE* file, uint64_t* size) {
  if (fseeko(file, 0, SEEK_END) != 0) return false;
  const off_t end = ftello(file);
  if (end < 0) return false;
  *size = static_cast<uint64_t>(end);
  return true;
}

bool ListRegularFiles(const std::string& folder, bool (*keep)(const std::string& name),
                      std::vector<std::string>* paths, std::string* message) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    if (message != nullptr) *message = folder + ": cannot read the folder: " + std::strerror(errno);
    return false;
  }
  // Closed on every way out, a thrown std::bad_alloc included.
  struct Closer {
    DIR* dir;
    ~Closer() { closedir(dir); }
  } closer{dir};
  std::vector<std::string> found;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (!keep(name)) continue;
    std::string path = folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) found.push_back(std::move(path));
  }
  *paths = std::move(found);
  return true;
}

}  // namespace sormel::os

#endif
