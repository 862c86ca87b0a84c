#include "base/data_folder.h"

#include <cstring>

namespace sormel {

void DriveAndFolderOf(const char* path, char* out) {
  const size_t length = strnlen(path, kPathCapacity - 1);
  size_t drive = 0;
  if (length >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    drive = 2;
  }
  size_t end = drive;  // one past the last separator, or the drive alone
  for (size_t i = drive; i < length; ++i) {
    if (path[i] == '\\' || path[i] == '/') end = i + 1;
  }
  std::memmove(out, path, end);  // out may be path itself
  out[end] = '\0';
}

}  // namespace sormel
