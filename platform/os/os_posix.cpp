// The operating system interface on POSIX systems.
#include "platform/os/os.h"

#if !defined(_WIN32)
#include <dirent.h>
#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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
  // RTLD_NOW binds every symbol during the load, so a library with an unresolved one fails here,
  // with a message, and not at its first call. RTLD_LOCAL keeps its symbols from serving libraries
  // loaded later.
  void* library = dlopen(WithFolder(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror hands out the last message once and then forgets it, so it is called a single time
    // and its result kept.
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
  // RTLD_NOLOAD gives a handle only for a library already in the process, but that handle still
  // counts as a reference, which the dlclose below gives back.
  void* library = dlopen(WithFolder(path).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (library == nullptr) return nullptr;
  void* entry = dlsym(library, name);
  dlclose(library);  // whoever loaded it still holds it
  return entry;
}

std::string ProgramFolder() {
  std::error_code ec;
  // The link names the running program's file whatever the current folder is; without a readable
  // /proc the error code is set and the result is "".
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
  // In a zone one hour ahead, unixSeconds 0 becomes 01:00 local time, which timegm reads back as
  // 3600: the offset is 3600.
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
  // Gathered apart from *paths, which is replaced only once the whole folder has been read.
  std::vector<std::string> found;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (!keep(name)) continue;
    std::string path = folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
    struct stat info;
    // stat follows symbolic links, so a link to a regular file is listed too. "." and ".." drop
    // out as folders, and a file that vanished since readdir is passed over.
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) found.push_back(std::move(path));
  }
  *paths = std::move(found);
  return true;
}

bool RunningAsAdministrator() {
  // The effective user id decides, since that is the one the system checks permissions by.
  return ::geteuid() == 0;
}

namespace {

// A number, whole and decimal.
bool WholeNumber(const std::string& text, uint32_t* number) {
  // Nine digits at most: 999999999 fits 32 bits, while ten digits could overflow. A longer row of
  // digits is no number here and gets looked up as a name.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *number = uint32_t(std::strtoul(text.c_str(), nullptr, 10));
  return true;
}

}  // namespace

bool LookUpAccount(const std::string& user, const std::vector<std::string>& extraGroups,
                   Account* account, std::string* why) {
  *account = Account{};
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  uint32_t number = 0;
  // A text of digits is taken as an id, even if an account has such a name.
  if (WholeNumber(user, &number)) {
    ::getpwuid_r(uid_t(number), &entry, buffer.data(), buffer.size(), &found);
    if (found == nullptr) {
      // A user id without a name: no groups but its own.
      account->name = user;
      account->uid = account->gid = number;
    }
  } else {
    ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (found == nullptr) {
      *why = "no user " + user + " on this system";
      return false;
    }
  }
  if (found != nullptr) {
    account->name = found->pw_name;
    account->uid = found->pw_uid;
    account->gid = found->pw_gid;
    int count = 64;
    std::vector<gid_t> groups(64);
    // A negative result means the array was too small. The array grows to twice whatever count
    // then holds, so a count left at 64 gives 128 places; at 65536 the loop gives up.
    while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0 &&
           count < 65536)
      groups.resize(size_t(count *= 2));
    // Bounded by the array as well, because after giving up count can be larger than what was
    // filled.
    for (int i = 0; i < count && i < int(groups.size()); ++i)
      account->groups.push_back(groups[size_t(i)]);
  }
  account->groups.push_back(account->gid);
  // The group lookups reuse the buffer that found's strings lie in, so everything needed from
  // found has to be copied before this loop.
  for (const std::string& name : extraGroups) {
    if (WholeNumber(name, &number)) {
      account->groups.push_back(number);
      continue;
    }
    struct group group {};
    struct group* got = nullptr;
    ::getgrnam_r(name.c_str(), &group, buffer.data(), buffer.size(), &got);
    if (got == nullptr) {
      *why = "no group " + name + " on this system";
      return false;
    }
    account->groups.push_back(got->gr_gid);
  }
  return true;
}

bool AccountMayWriteIn(const Account& account, const std::string& path, std::string* why) {
  // Root is not held back by permission bits, so none are looked at.
  if (account.uid == 0) return true;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target = fs::absolute(fs::path(path), ec).lexically_normal();
  // The nearest folder there is: a folder the HotSync makes is made there.
  struct stat info {};
  // With only /srv there, /srv/a/b goes up twice and ends at /srv. info then describes that folder
  // and is what the final write check uses.
  while (::stat(target.c_str(), &info) != 0) {
    // The root is its own parent, so without this stop the loop would never end.
    if (target == target.root_path()) {
      *why = "nothing of " + path + " exists";
      return false;
    }
    target = target.parent_path();
  }
  // The permission bits of the class the account is in, for a file's
  // owner, group and mode.
  auto bits = [&](const struct stat& s) -> unsigned {
    // Just one class counts, the first that fits: an owner with mode 0070 gets 0, even when the
    // group he is in would get 7.
    if (s.st_uid == account.uid) return (s.st_mode >> 6) & 7;
    if (std::find(account.groups.begin(), account.groups.end(), uint32_t(s.st_gid)) !=
        account.groups.end())
      return (s.st_mode >> 3) & 7;
    return s.st_mode & 7;
  };
  auto owner = [](const struct stat& s) {
    char text[64];
    std::snprintf(text, sizeof text, "owner %u, group %u, mode %03o", unsigned(s.st_uid),
                  unsigned(s.st_gid), unsigned(s.st_mode & 0777));
    return std::string(text);
  };
  fs::path walked = target.root_path();
  // Each folder is checked before the next part is added, so for /srv/a these are / and /srv; the
  // target itself is left to the check after the loop.
  for (const fs::path& part : target.relative_path()) {
    struct stat folder {};
    // Bit 1 is the search permission, enough to pass through a folder; reading it is not needed.
    if (::stat(walked.c_str(), &folder) == 0 && (bits(folder) & 1) == 0) {
      *why = account.name + " may not enter " + walked.string() + " (" + owner(folder) + ")";
      return false;
    }
    walked /= part;
  }
  // Making a file takes write (2) and search (1) together: a class with 5 (read and search) fails,
  // as 5 & 3 is 1.
  if ((bits(info) & 3) != 3) {
    *why = account.name + " may not write in " + target.string() + " (" + owner(info) + ")";
    return false;
  }
  return true;
}

}  // namespace sormel::os

#endif
