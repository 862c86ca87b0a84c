// A pseudo-terminal pair for tests; see pseudo_terminal.h.
#include "tests/support/pseudo_terminal.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace sormel::test {
namespace {

// Waits for `events` at most timeoutMs (below 0: no limit).
bool Ready(int fd, short events, int timeoutMs) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int status = poll(&entry, 1, timeoutMs);
    // A hangup or error also counts as ready, leaving the read or write that follows to report it.
    if (status >= 0) return status > 0;
    // An interrupted wait starts over with the full timeout.
    if (errno != EINTR) return false;
  }
}

// Owns the non-blocking master descriptor; fd_ is -1 once closed, which the calls check before
// using it.
class MasterStream final : public os::ByteStream {
 public:
  explicit MasterStream(int fd) : fd_(fd) {}
  ~MasterStream() override { Close(); }

  os::NetResult SendAll(const uint8_t* data, size_t size, int timeoutMs,
                        std::string* why) override {
    size_t sent = 0;
    while (sent < size) {
      if (fd_ < 0) break;
      const ssize_t n = ::write(fd_, data + sent, size - sent);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        // The timeout bounds each wait for room, not the whole send, so steady progress may take
        // longer in total.
        if (!Ready(fd_, POLLOUT, timeoutMs)) {
          *why = "pseudo-terminal: send timed out";
          return os::NetResult::kTimedOut;
        }
      } else {
        *why = std::string("pseudo-terminal: send failed: ") + std::strerror(errno);
        return os::NetResult::kClosed;
      }
    }
    // Bytes are left here only when the stream was closed; an empty send succeeds even then.
    if (sent < size) {
      *why = "pseudo-terminal: closed";
      return os::NetResult::kFailed;
    }
    return os::NetResult::kOk;
  }

  os::NetResult ReceiveSome(uint8_t* buffer, size_t room, int timeoutMs, size_t* got,
                            std::string* why) override {
    *got = 0;
    if (fd_ < 0) {
      *why = "pseudo-terminal: closed";
      return os::NetResult::kFailed;
    }
    if (!Ready(fd_, POLLIN, timeoutMs)) {
      *why = "pseudo-terminal: nothing received in time";
      return os::NetResult::kTimedOut;
    }
    const ssize_t n = ::read(fd_, buffer, room);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return os::NetResult::kOk;
    }
    // The far end closed: a pseudo-terminal's master then reads EIO.
    *why = "pseudo-terminal: the far end closed";
    return os::NetResult::kClosed;
  }

  void Shutdown() override { Close(); }
  void Close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      // Makes a repeated Close do nothing, as when the destructor follows an explicit one.
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

}  // namespace

bool OpenPseudoTerminal(PseudoTerminal* out, std::string* why) {
  const int fd = posix_openpt(O_RDWR | O_NOCTTY);
  // The far end can be opened only after grantpt and unlockpt. The message is built before close,
  // which could change errno.
  if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
    *why = std::string("no pseudo-terminal: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  const char* name = ptsname(fd);
  if (name == nullptr) {
    *why = std::string("no pseudo-terminal name: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // Copies the name, since ptsname may reuse its buffer on the next call.
  out->farPath = name;
  // SendAll depends on this: a full terminal must give EAGAIN to reach the timed wait, where a
  // blocking write would ignore timeoutMs.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  // Keeps programs started by exec from inheriting the master, which would hold the line open
  // after Close.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  out->near = std::make_unique<MasterStream>(fd);
  return true;
}

}  // namespace sormel::test

#endif  // !_WIN32
