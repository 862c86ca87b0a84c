// The operating system, as the layers above see it: text-file line ends,
// dynamic libraries, the program's own folder and its terminal. One POSIX
// and one Win32 implementation side by side (os_posix.cpp, os_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace sormel::os {

// The line end of the PC's text files: carriage return and line feed on
// Windows, line feed elsewhere (what a text-mode stream writes for '\n');
// the fopen modes of a text file opened to append, or emptied, in text mode;
// the fopen mode of a text file a program appends to that its child
// processes are not given (on Windows a child gets only the handles listed
// for it, and the C runtime there refuses modes it does not know, so the
// plain mode; elsewhere "e", close on exec); the conduit library's file name.
#if defined(_WIN32)
inline constexpr char kTextLineEnd[] = "\r\n";
inline constexpr char kTextAppendMode[] = "at";
inline constexpr char kTextEmptyMode[] = "wt";
inline constexpr char kOwnAppendMode[] = "at";
inline constexpr char kConduitLibraryFile[] = "Sormel.dll";
#else
inline constexpr char kTextLineEnd[] = "\n";
inline constexpr char kTextAppendMode[] = "a";
inline constexpr char kTextEmptyMode[] = "w";
inline constexpr char kOwnAppendMode[] = "ae";
inline constexpr char kConduitLibraryFile[] = "libsormel.so";
#endif
inline constexpr size_t kTextLineEndLength = sizeof kTextLineEnd - 1;

// Loads the dynamic library at path; null, with *error saying why, when it
// cannot be loaded. A path without a folder is taken from the current folder,
// never searched for.
void* OpenLibrary(const std::string& path, std::string* error);
// The address of the library's entry `name`, or null.
void* FindLibraryEntry(void* library, const char* name);
void CloseLibrary(void* library);
// The entry `name` of the library at path when that library is loaded
// already (it is not loaded for this); null otherwise.
void* FindEntryOfLoadedLibrary(const std::string& path, const char* name);

// The folder of the running program, or "" when it cannot be told.
std::string ProgramFolder();

// Whether the standard output is a terminal.
bool StdoutIsTerminal();
// The width of the terminal standard output goes to, in columns; 0 when it
// is no terminal or the system cannot tell.
int StdoutColumns();

// How far the machine's local time is ahead of UTC, in seconds, at the
// moment unixSeconds (negative west of Greenwich); 0 when the system cannot
// tell.
int64_t LocalUtcOffsetSeconds(int64_t unixSeconds);

// Moves a file opened for reading to an offset of up to 4 GiB and more.
bool SeekFile(std::FILE* file, uint64_t offset);
// The size of an open file, found by seeking to its end (the file is left
// there).
bool OpenFileSize(std::FILE* file, uint64_t* size);

// The paths (folder, separator, name) of the regular files of folder whose
// names keep() takes, in the order the system gives them. False, with
// *message (when not null) naming the folder and what failed, when the
// folder cannot be read.
bool ListRegularFiles(const std::string& folder, bool (*keep)(const std::string& name),
                      std::vector<std::string>* paths, std::string* message);

// A user account of the system, as a service run under it has it: its user
// id, its group and every group it is in.
struct Account {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;
};

// Whether this process runs as the system's administrator (root).
bool RunningAsAdministrator();
// The account `user` (a name or a number), its groups those of the group
// database, and `extraGroups` (names or numbers) added. False, with *why,
// when a user or group is unknown (always on Windows, which has no such
// accounts).
bool LookUpAccount(const std::string& user, const std::vector<std::string>& extraGroups,
                   Account* account, std::string* why);
// Whether the account may make and change files in the folder at path: it
// may search every folder on the way and write the folder (for a folder not
// there yet, the nearest one that is). By the files' owners and modes alone
// (access control lists are not read). *why says what stops it.
bool AccountMayWriteIn(const Account& account, const std::string& path, std::string* why);

}  // namespace sormel::os
