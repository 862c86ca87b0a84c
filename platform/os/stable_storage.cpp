#include "platform/os/stable_storage.h"

#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#else
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>
#endif

#include "platform/os/env.h"

namespace sormel {

bool FlushToStableStorage(std::FILE* file) {
  if (std::fflush(file) != 0) return false;
#if defined(_WIN32)
  return _commit(_fileno(file)) == 0;
#else
  return fsync(fileno(file)) == 0;
#endif
}

void StartWriteBack(std::FILE* file) {
#if defined(__linux__)
  // Offset 0 and length 0 name the whole file; pages already being written
  // or clean are passed over. A failure here only loses the head start:
  // FlushToStableStorage reports any real write error.
  (void)sync_file_range(fileno(file), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)file;
#endif
}

namespace {
#if defined(_WIN32)
int SeekEnd(std::FILE* file, long long offset) {
  return _fseeki64(file, offset, SEEK_END);
}
long long Tell(std::FILE* file) {
  return _ftelli64(file);
}
#else
int SeekEnd(std::FILE* file, off_t offset) {
  return fseeko(file, offset, SEEK_END);
}
off_t Tell(std::FILE* file) {
  return ftello(file);
}
#endif
}  // namespace

bool ReadLastByte(std::FILE* file, int* last) {
  if (SeekEnd(file, 0) != 0) return false;
  const auto size = Tell(file);
  if (size < 0) return false;
  *last = EOF;
  if (size == 0) return true;
  if (SeekEnd(file, -1) != 0) return false;
  const int byte = std::fgetc(file);
  if (byte == EOF) return false;
  *last = byte;
  // A read is followed by a write only after a positioning call.
  return SeekEnd(file, 0) == 0;
}

bool FlushFolderOf(const char* path, std::string* why) {
#if defined(_WIN32)
  (void)path;
  (void)why;
  return true;
#else
  // Built only when something failed: a success allocates nothing.
  const auto failed = [&](const char* folder, const char* step, int error) {
    if (why != nullptr)
      *why = std::string(folder) + ": " + step + " failed: " + std::strerror(error);
    return false;
  };
  // The folder's name in a buffer of its own: nothing to allocate.
  char folder[PATH_MAX];
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::strcpy(folder, ".");
  } else if (slash == path) {
    std::strcpy(folder, "/");
  } else {
    const auto length = static_cast<size_t>(slash - path);
    if (length >= sizeof folder) return failed(path, "open of the folder", ENAMETOOLONG);
    std::memcpy(folder, path, length);
    folder[length] = '\0';
  }
  const int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return failed(folder, "open", errno);
  const bool synced = ::fsync(dir) == 0;
  const int error = errno;
  ::close(dir);
  return synced || failed(folder, "flush", error);
#endif
}

int FileNumberOf(std::FILE* file) {
#if defined(_WIN32)
  return _fileno(file);
#else
  return fileno(file);
#endif
}

bool FlushWrittenData(int fileNumber) {
  return os::CurrentEnv().FlushWrittenData(fileNumber);
}

}  // namespace sormel
