// Serial ports on Windows: a COM port opened as a file, set up with a DCB,
// each read and write bounded by the port's timeouts.
#include "platform/os/serial.h"

#if defined(_WIN32)
#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/os/net_internal.h"

namespace sormel::os {
namespace {

using net_internal::Deadline;

std::string ErrorText(DWORD error) {
  return net_internal::WindowsErrorText(error);
}

// The device went away (a USB-serial adapter pulled out) rather than
// failing in some other way.
bool IsGoneError(DWORD error) {
  // These are the codes that turn a failed read or write into kClosed. Any other code gives
  // kFailed.
  return error == ERROR_DEVICE_REMOVED || error == ERROR_BAD_COMMAND ||
         error == ERROR_ACCESS_DENIED || error == ERROR_OPERATION_ABORTED ||
         error == ERROR_GEN_FAILURE || error == ERROR_INVALID_HANDLE;
}

// A wait of at most `ms` milliseconds as the port's timeouts take it: a
// wait without end is a long one repeated.
DWORD TimeoutOf(int ms) {
  return ms < 0 ? 60000 : static_cast<DWORD>(ms);
}

// Owns one open port handle. SendAll and ReceiveSome share a pattern: a Deadline covers the whole
// call, and each pass of the loop hands the time still left to SetTimeouts before one blocking
// WriteFile or ReadFile. After Close, handle_ is INVALID_HANDLE_VALUE; SetSpeed, SendAll and
// ReceiveSome test for that first and fail with a message instead of passing a dead handle to
// Windows.
class Win32SerialPort final : public SerialPort {
 public:
  Win32SerialPort(HANDLE handle, std::string device, uint32_t speed)
      : handle_(handle), device_(std::move(device)), speed_(speed) {}
  ~Win32SerialPort() override { Close(); }

  bool SetSpeed(uint32_t bitsPerSecond, std::string* why) override {
    if (!IsSerialSpeed(bitsPerSecond)) {
      *why = device_ + ": " + std::to_string(bitsPerSecond) + " bit/s is not a serial speed";
      return false;
    }
    if (handle_ == INVALID_HANDLE_VALUE) {
      *why = device_ + ": the port is closed";
      return false;
    }
    // GetCommState fills the block with the port's present settings, so that changing BaudRate
    // alone keeps the framing and flow control as they are. DCBlength has to be set before the
    // call.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    FlushFileBuffers(handle_);  // what was written goes out at the old speed first
    if (!GetCommState(handle_, &dcb)) {
      *why = device_ + ": cannot set " + std::to_string(bitsPerSecond) +
             " bit/s: " + ErrorText(GetLastError());
      return false;
    }
    dcb.BaudRate = bitsPerSecond;
    if (!SetCommState(handle_, &dcb)) {
      *why = device_ + ": cannot set " + std::to_string(bitsPerSecond) +
             " bit/s: " + ErrorText(GetLastError());
      return false;
    }
    // Recorded only once the driver has taken the new rate; after a failure speed() still gives
    // the old one.
    speed_ = bitsPerSecond;
    return true;
  }
  uint32_t speed() const override { return speed_; }
  const std::string& device() const override { return device_; }
  intptr_t handle() const override {
    return handle_ == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(handle_);
  }

  NetResult SendAll(const uint8_t* data, size_t size, int timeoutMs, std::string* why) override {
    if (handle_ == INVALID_HANDLE_VALUE) {
      *why = device_ + ": send failed: the port is closed";
      return NetResult::kFailed;
    }
    const Deadline deadline(timeoutMs);
    size_t sent = 0;
    while (sent < size) {
      const int left = deadline.RemainingMs();
      // This test must come before SetTimeouts: a write constant of 0 with a multiplier of 0 means
      // no time limit to Windows, so a spent deadline passed on would block instead of ending the
      // call.
      if (left == 0) {
        *why = device_ + ": send: " + std::to_string(size - sent) + " of " + std::to_string(size) +
               " bytes not taken within " + DurationText(timeoutMs);
        return NetResult::kTimedOut;
      }
      if (!SetTimeouts(MAXDWORD, 0, TimeoutOf(left), why)) return NetResult::kFailed;
      // At most 65536 bytes go per call, so the deadline is looked at between pieces: 100000 bytes
      // are sent as 65536 and then 34464.
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - sent, 0x10000));
      DWORD written = 0;
      if (!WriteFile(handle_, data + sent, chunk, &written, nullptr)) {
        // Taken before the message is built, because it is needed twice and later calls may change
        // the thread's last error.
        const DWORD error = GetLastError();
        *why = device_ + ": send failed: " + ErrorText(error);
        return IsGoneError(error) ? NetResult::kClosed : NetResult::kFailed;
      }
      // A write that runs into its timeout still succeeds, with fewer bytes in written. The loop
      // goes on from the first byte not taken, and the deadline test at its top ends the call when
      // time is up.
      sent += written;
    }
    return NetResult::kOk;
  }

  NetResult ReceiveSome(uint8_t* buffer, size_t room, int timeoutMs, size_t* got,
                        std::string* why) override {
    *got = 0;
    // A room of 0 is refused here because a read of no bytes looks the same as a read that timed
    // out, and the loop below would take it for silence on the line.
    if (handle_ == INVALID_HANDLE_VALUE || room == 0) {
      *why = device_ + (handle_ == INVALID_HANDLE_VALUE ? ": receive failed: the port is closed"
                                                        : ": receive failed: no room");
      return NetResult::kFailed;
    }
    const Deadline deadline(timeoutMs);
    for (;;) {
      const int left = deadline.RemainingMs();
      if (left == 0) {
        *why = device_ + ": nothing received within " + DurationText(timeoutMs);
        return NetResult::kTimedOut;
      }
      // MAXDWORD, MAXDWORD, n: a read returns at once with what has come,
      // or waits at most n ms for the first byte.
      if (!SetTimeouts(MAXDWORD, MAXDWORD, TimeoutOf(left), why)) return NetResult::kFailed;
      DWORD read = 0;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(room, 0x10000));
      if (!ReadFile(handle_, buffer, want, &read, nullptr)) {
        const DWORD error = GetLastError();
        *why = device_ +
               (IsGoneError(error) ? ": the port was closed or the device went away ("
                                   : ": receive failed (") +
               ErrorText(error) + ")";
        return IsGoneError(error) ? NetResult::kClosed : NetResult::kFailed;
      }
      // A successful read of 0 bytes means that the timeout passed with nothing received. The loop
      // then asks the deadline again, which is also how a wait without end is carried on past its
      // 60000 ms pieces.
      if (read > 0) {
        *got = read;
        return NetResult::kOk;
      }
    }
  }

  // A port has no way to tell the other end; it is let go of.
  void Shutdown() override { Close(); }
  void Close() override {
    if (handle_ != INVALID_HANDLE_VALUE) {
      CloseHandle(handle_);
      // Marks the port as closed, so that a second Close, or the destructor after Shutdown, does
      // not close the same handle value again; Windows may have given it to something else by
      // then.
      handle_ = INVALID_HANDLE_VALUE;
    }
  }

 private:
  // Windows keeps one set of timeouts per port for both directions, so each call replaces what the
  // last one set. The constant goes to reads and writes alike, and the interval and multiplier
  // concern reads only.
  bool SetTimeouts(DWORD interval, DWORD multiplier, DWORD constant, std::string* why) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = interval;
    timeouts.ReadTotalTimeoutMultiplier = multiplier;
    timeouts.ReadTotalTimeoutConstant = constant;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = constant;
    if (SetCommTimeouts(handle_, &timeouts)) return true;
    *why = device_ + ": cannot set the port's timeouts: " + ErrorText(GetLastError());
    return false;
  }

  HANDLE handle_;
  std::string device_;
  uint32_t speed_;
};

// "COM3" as the file name that reaches COM ports above 9 too.
std::string PortPath(const std::string& device) {
  // Looks for the prefix at position 0 only. A name that has it is kept; COM12 becomes \\.\COM12.
  if (device.rfind("\\\\.\\", 0) == 0) return device;
  return "\\\\.\\" + device;
}

}  // namespace

// The one list of accepted rates, asked by both OpenSerialPort and SetSpeed before they touch a
// port. A rate outside it, such as 14400, is refused whatever the driver could do.
bool IsSerialSpeed(uint32_t bitsPerSecond) {
  switch (bitsPerSecond) {
    case 9600:
    case 19200:
    case 38400:
    case 57600:
    case 115200:
    case 230400:
      return true;
    default:
      return false;
  }
}

std::unique_ptr<SerialPort> AdoptSerialPort(intptr_t handle, const std::string& device,
                                            uint32_t bitsPerSecond) {
  // The new object owns the handle and closes it. Neither the line settings nor the speed are
  // applied or checked here: bitsPerSecond is only what speed() will report. A handle of -1 gives
  // a port that counts as closed.
  return std::make_unique<Win32SerialPort>(reinterpret_cast<HANDLE>(handle), device, bitsPerSecond);
}

std::unique_ptr<SerialPort> OpenSerialPort(const std::string& device, uint32_t bitsPerSecond,
                                           std::string* why) {
  if (!IsSerialSpeed(bitsPerSecond)) {
    *why = device + ": " + std::to_string(bitsPerSecond) + " bit/s is not a serial speed";
    return nullptr;
  }
  // Share mode 0 opens the port for this handle alone, as Windows requires for serial ports.
  // Without the overlapped flag, reads and writes block until done or timed out, which the calls
  // with a null OVERLAPPED rely on.
  const HANDLE handle = CreateFileA(PortPath(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *why = device + ": " + ErrorText(GetLastError());
    return nullptr;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(handle, &dcb)) {
    *why = device + ": not a serial port (" + ErrorText(GetLastError()) + ")";
    // The message is made before this call, since closing the handle may change the last error.
    CloseHandle(handle);
    return nullptr;
  }
  dcb.BaudRate = bitsPerSecond;
  // Eight data bits, no parity, one stop bit. Windows supports only binary mode, so fBinary has to
  // be TRUE.
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;  // a cradle sees a desktop there
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  // With XON/XOFF off in both directions, the bytes 0x11 and 0x13 pass as data, and with fNull off
  // zero bytes are kept. Binary traffic needs both.
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  if (!SetCommState(handle, &dcb)) {
    *why = device + ": cannot set up the port: " + ErrorText(GetLastError());
    CloseHandle(handle);
    return nullptr;
  }
  PurgeComm(handle, PURGE_RXCLEAR | PURGE_TXCLEAR);  // what came before we listened is stale
  return std::make_unique<Win32SerialPort>(handle, device, bitsPerSecond);
}

std::vector<std::string> ListSerialPorts() {
  std::vector<std::string> ports;
  char target[512];
  for (int n = 1; n <= 255; ++n) {
    const std::string name = "COM" + std::to_string(n);
    // Asks only whether the name is defined and opens nothing, so a port in use by another program
    // is listed too. The result is in number order, COM2 before COM10.
    if (QueryDosDeviceA(name.c_str(), target, sizeof target) != 0) ports.push_back(name);
  }
  return ports;
}

}  // namespace sormel::os

#endif  // _WIN32
