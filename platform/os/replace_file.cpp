#include "platform/os/replace_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "platform/os/stable_storage.h"
#include "platform/os/env.h"

namespace sormel {
namespace {

bool Failed(FileFailure* failure, const std::string& path, std::string text) {
  if (failure != nullptr) {
    failure->path = path;
    failure->text = std::move(text);
  }
  return false;
}

#if defined(_WIN32)

class HandleWriter final : public FileWriter {
 public:
  explicit HandleWriter(HANDLE file) : file_(file) {}
  // Returns at once on a failed write, so that the caller takes that
  // write's error code.
  bool Write(const uint8_t* data, size_t size) override {
    size_t done = 0;
    while (done < size) {
      const DWORD want = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 20));
      DWORD wrote = 0;
      if (!WriteFile(file_, data + done, want, &wrote, nullptr) || wrote == 0) return false;
      done += wrote;
    }
    return true;
  }

 private:
  HANDLE file_;
};

#else

class DescriptorWriter final : public FileWriter {
 public:
  explicit DescriptorWriter(int fd) : fd_(fd) {}
  bool Write(const uint8_t* data, size_t size) override {
    size_t done = 0;
    while (done < size) {
      const ssize_t wrote = ::write(fd_, data + done, size - done);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      done += static_cast<size_t>(wrote);
    }
    return true;
  }
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

std::string PosixError(const std::string& step, int error) {
  return step + " failed: " + std::strerror(error);
}

#endif

}  // namespace

bool ReplaceFileAtomically(const std::string& path, bool (*emit)(FileWriter&, void*), void* context,
                           FileFailure* failure) {
  // Same folder as the file, so that the rename never crosses file systems
  // and is atomic.
  const std::string temp = path + ".tmp";
#if defined(_WIN32)
  // The error code is taken first, before any other call can replace it.
  auto fail = [&](const char* step, HANDLE open) {
    const DWORD code = GetLastError();
    if (open != INVALID_HANDLE_VALUE) CloseHandle(open);
    DeleteFileA(temp.c_str());
    return Failed(failure, temp,
                  std::string(step) + " failed (Windows error " + std::to_string(code) + ")");
  };
  HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // Nothing was created, so nothing is removed.
    return Failed(failure, temp, "create failed (Windows error " + std::to_string(code) + ")");
  }
  HandleWriter writer(file);
  bool emitted = false;
  try {
    emitted = emit(writer, context);
  } catch (...) {  // memory running out in emit: no file is left behind
    CloseHandle(file);
    DeleteFileA(temp.c_str());
    throw;
  }
  if (!emitted) return fail("write", file);
  if (!FlushFileBuffers(file)) return fail("flush", file);
  if (!CloseHandle(file)) return fail("close", INVALID_HANDLE_VALUE);
  if (!os::CurrentEnv().RenameOver(temp.c_str(), path.c_str())) {
    return fail("rename over the database", INVALID_HANDLE_VALUE);
  }
  return true;
#else
  // A fresh file: mode 0644 less the umask, whatever the old one had.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Nothing was created, so nothing is removed (whatever holds that name
    // is not ours).
    return Failed(failure, temp, PosixError("create", errno));
  }
  auto abandon = [&](const std::string& step, int error, bool open) {
    if (open) ::close(fd);
    ::unlink(temp.c_str());
    return Failed(failure, temp, PosixError(step, error));
  };
  DescriptorWriter writer(fd);
  bool emitted = false;
  try {
    emitted = emit(writer, context);
  } catch (...) {  // memory running out in emit: no file is left behind
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (!emitted) return abandon("write", writer.error(), true);
  if (::fsync(fd) != 0) return abandon("flush", errno, true);
  if (::close(fd) != 0) return abandon("close", errno, false);
  // The file being replaced goes with the rename. Its cached pages are let
  // go first: the system drops clean pages at this hint in a fraction of the
  // time it takes to tear them down inside the rename (some 3 ms for a full
  // Event database). Only a hint: a failure changes nothing.
  const int old = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (old >= 0) {
    (void)::posix_fadvise(old, 0, 0, POSIX_FADV_DONTNEED);
    ::close(old);
  }
  if (!os::CurrentEnv().RenameOver(temp.c_str(), path.c_str())) {
    return abandon("rename over " + path, errno, false);
  }
  // The rename itself lives in the folder; flush it too.
  std::string why;
  if (!FlushFolderOf(path.c_str(), &why)) {
    // why is "FOLDER: step failed: reason".
    const size_t colon = why.find(": ");
    return Failed(failure, why.substr(0, colon), why.substr(colon + 2));
  }
  return true;
#endif
}

}  // namespace sormel
