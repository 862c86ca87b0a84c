// Serial ports on POSIX systems: termios in raw mode, a non-blocking file
// descriptor waited for with poll().
#include "platform/os/serial.h"

#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/serial.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/os/net_internal.h"

namespace sormel::os {
namespace {

using net_internal::Deadline;
using net_internal::Wait;
using net_internal::WaitFor;

std::string ErrorText(int error) {
  return std::strerror(error);
}

// The termios constant of a speed; false for one a port is not set to.
bool SpeedConstant(uint32_t bitsPerSecond, speed_t* out) {
  switch (bitsPerSecond) {
    case 9600:
      *out = B9600;
      return true;
    case 19200:
      *out = B19200;
      return true;
    case 38400:
      *out = B38400;
      return true;
    case 57600:
      *out = B57600;
      return true;
    case 115200:
      *out = B115200;
      return true;
#if defined(B230400)
    case 230400:
      *out = B230400;
      return true;
#endif
    default:
      return false;
  }
}

// The device went away (a USB-serial adapter pulled out, a pseudo-terminal
// whose other end closed) rather than failing in some other way.
bool IsGoneError(int error) {
  return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE;
}

class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(int fd, std::string device, uint32_t speed)
      : fd_(fd), device_(std::move(device)), speed_(speed) {}
  ~PosixSerialPort() override { Close(); }

  bool SetSpeed(uint32_t bitsPerSecond, std::string* why) override {
    speed_t constant{};
    if (!SpeedConstant(bitsPerSecond, &constant)) {
      *why = device_ + ": " + std::to_string(bitsPerSecond) + " bit/s is not a serial speed";
      return false;
    }
    if (fd_ < 0) {
      *why = device_ + ": the port is closed";
      return false;
    }
    termios settings{};
    // What was written goes out at the old speed first.
    if (tcdrain(fd_) != 0 || tcgetattr(fd_, &settings) != 0 ||
        cfsetispeed(&settings, constant) != 0 || cfsetospeed(&settings, constant) != 0 ||
        tcsetattr(fd_, TCSANOW, &settings) != 0) {
      *why =
          device_ + ": cannot set " + std::to_string(bitsPerSecond) + " bit/s: " + ErrorText(errno);
      return false;
    }
    speed_ = bitsPerSecond;
    return true;
  }
  uint32_t speed() const override { return speed_; }
  const std::string& device() const override { return device_; }

  NetResult SendAll(const uint8_t* data, size_t size, int timeoutMs, std::string* why) override {
    if (fd_ < 0) {
      *why = device_ + ": send failed: the port is closed";
      return NetResult::kFailed;
    }
    const Deadline deadline(timeoutMs);
    size_t sent = 0;
    while (sent < size) {
      const ssize_t n = ::write(fd_, data + sent, size - sent);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
        switch (WaitFor(fd_, POLLOUT, deadline, why)) {
          case Wait::kReady:
            continue;
          case Wait::kTimedOut:
            *why = device_ + ": send: " + std::to_string(size - sent) + " of " +
                   std::to_string(size) + " bytes not taken within " + DurationText(timeoutMs);
            return NetResult::kTimedOut;
          case Wait::kFailed:
            *why = device_ + ": send failed: " + *why;
            return NetResult::kFailed;
        }
      }
      const int error = errno;
      *why = device_ + ": send failed: " + ErrorText(error);
      return IsGoneError(error) ? NetResult::kClosed : NetResult::kFailed;
    }
    return NetResult::kOk;
  }

  NetResult ReceiveSome(uint8_t* buffer, size_t room, int timeoutMs, size_t* got,
                        std::string* why) override {
    *got = 0;
    if (fd_ < 0 || room == 0) {
      *why = device_ +
             (fd_ < 0 ? ": receive failed: the port is closed" : ": receive failed: no room");
      return NetResult::kFailed;
    }
    const Deadline deadline(timeoutMs);
    for (;;) {
      switch (WaitFor(fd_, POLLIN, deadline, why)) {
        case Wait::kReady:
          break;
        case Wait::kTimedOut:
          *why = device_ + ": nothing received within " + DurationText(timeoutMs);
          return NetResult::kTimedOut;
        case Wait::kFailed:
          *why = device_ + ": receive failed: " + *why;
          return NetResult::kFailed;
      }
      const ssize_t n = ::read(fd_, buffer, room);
      if (n > 0) {
        *got = static_cast<size_t>(n);
        return NetResult::kOk;
      }
      if (n == 0) {
        // A terminal in raw mode with nothing to read does not say 0 while
        // poll says readable: the device is gone.
        *why = device_ + ": the port was closed or the device went away";
        return NetResult::kClosed;
      }
      const int error = errno;
      if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) continue;
      *why = device_ +
             (IsGoneError(error) ? ": the port was closed or the device went away ("
                                 : ": receive failed (") +
             ErrorText(error) + ")";
      return IsGoneError(error) ? NetResult::kClosed : NetResult::kFailed;
    }
  }

  intptr_t handle() const override { return fd_; }

  // A port has no way to tell the other end; it is let go of.
  void Shutdown() override { Close(); }
  void Close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
  std::string device_;
  uint32_t speed_;
};

}  // namespace

bool IsSerialSpeed(uint32_t bitsPerSecond) {
  speed_t ignored{};
  return SpeedConstant(bitsPerSecond, &ignored);
}

std::unique_ptr<SerialPort> AdoptSerialPort(intptr_t handle, const std::string& device,
                                            uint32_t bitsPerSecond) {
  return std::make_unique<PosixSerialPort>(int(handle), device, bitsPerSecond);
}

std::unique_ptr<SerialPort> OpenSerialPort(const std::string& device, uint32_t bitsPerSecond,
                                           std::string* why) {
  speed_t constant{};
  if (!SpeedConstant(bitsPerSecond, &constant)) {
    *why = device + ": " + std::to_string(bitsPerSecond) + " bit/s is not a serial speed";
    return nullptr;
  }
  // Non-blocking: the open does not wait for a modem's carrier, and every
  // wait is poll()'s with its timeout. Not the controlling terminal of this
  // program, not inherited by programs it starts.
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = device + ": " + ErrorText(errno);
    return nullptr;
  }
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) {
    *why = device + ": not a serial port (" + ErrorText(errno) + ")";
    ::close(fd);
    return nullptr;
  }
  cfmakeraw(&settings);
  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
  settings.c_cflag |= CS8 | CLOCAL | CREAD;
#if defined(CRTSCTS)
  settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  if (cfsetispeed(&settings, constant) != 0 || cfsetospeed(&settings, constant) != 0 ||
      tcsetattr(fd, TCSANOW, &settings) != 0) {
    *why = device + ": cannot set up the port: " + ErrorText(errno);
    ::close(fd);
    return nullptr;
  }
  tcflush(fd, TCIOFLUSH);  // what a handheld sent before we listened is stale
  return std::make_unique<PosixSerialPort>(fd, device, bitsPerSecond);
}

std::vector<std::string> ListSerialPorts() {
  std::vector<std::string> ports;
  DIR* dir = opendir("/dev");
  if (dir == nullptr) return ports;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    const auto startsWith = [&](const char* prefix) { return name.rfind(prefix, 0) == 0; };
    if (startsWith("ttyUSB") || startsWith("ttyACM")) {
      ports.push_back("/dev/" + name);
      continue;
    }
#if defined(__linux__)
    // The kernel makes ttyS0... whether or not there is a port behind them;
    // a port without hardware is of type "unknown".
    if (startsWith("ttyS")) {
      const std::string path = "/dev/" + name;
      const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      serial_struct info{};
      if (ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN) ports.push_back(path);
      ::close(fd);
    }
#else
    if (startsWith("cu.")) ports.push_back("/dev/" + name);
#endif
  }
  closedir(dir);
  std::sort(ports.begin(), ports.end());
  return ports;
}

}  // namespace sormel::os

#endif  // !_WIN32
