// The Windows profile call that reads one value of win.ini. On Windows it is
// the system's own; elsewhere a stand-in library provides it, reading a
// win.ini-style file that the host names with ProfileSetIniFile.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <cstdint>

#include "platform/os/export.h"

extern "C" {

// Copies the value of `key` in `section` (both matched without regard to
// case) into `buffer`: at most size - 1 characters, always terminated when
// size is not 0. Leading and trailing blanks of the value are dropped, and so
// is a pair of matching single or double quotes around it. When the file,
// the section or the key is missing, `defaultValue` is copied instead (null
// counts as empty; its trailing blanks are dropped). Returns the number of
// characters copied, not counting the terminator. Only single keys are
// looked up: a null section or key yields an empty result. Memory running
// out while the file is read is thrown as std::bad_alloc, since the default
// must not stand in for a value that was never looked at (the Windows call
// has no way to say so; the conduit's entries turn it into their result 1).
SORMEL_PLATFORM_API uint32_t GetProfileStringA(const char* section, const char* key,
                                               const char* defaultValue, char* buffer,
                                               uint32_t size);

// Names the file that GetProfileStringA reads from now on; null or empty
// names none, so every lookup yields its default.
SORMEL_PLATFORM_API void ProfileSetIniFile(const char* path);

}  // extern "C"
#endif
