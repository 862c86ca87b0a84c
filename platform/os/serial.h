// Serial ports as a HotSync cradle needs them: a device (/dev/ttyS0,
// /dev/ttyUSB0 of a USB handheld under Linux's visor driver, COM3) in raw
// mode, 8 data bits, no parity, one stop bit, no flow control, whose speed
// can change while it is open, and whose reads and writes never wait
// longer than they are told. One POSIX and one Win32 implementation side by
// side (serial_posix.cpp, serial_win32.cpp).
//
// A port is a byte stream (net.h), so that the protocols above it run over a
// port, a TCP connection or a test's stream alike; SerialPort adds what only
// a port has. A test stands a SerialPort of its own in front of a real one
// (or of a pseudo-terminal) to fail chosen calls, as an Env does for files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/net.h"

namespace sormel::os {

class SerialPort : public ByteStream {
 public:
  // Changes the speed, in bits per second, of both directions at once;
  // bytes already written go out at the old speed first. False, with *why,
  // for a speed the port cannot take (IsSerialSpeed) or a failed change
  // (the port keeps its old speed then).
  virtual bool SetSpeed(uint32_t bitsPerSecond, std::string* why) = 0;
  virtual uint32_t speed() const = 0;
  // The device as it was named when opened.
  virtual const std::string& device() const = 0;
  // The system's handle of the open port (a descriptor, a Windows HANDLE),
  // for handing the port to another process; -1 once closed.
  virtual intptr_t handle() const = 0;

 protected:
  SerialPort() = default;
};

// The speeds a port is set to: 9600, 19200, 38400, 57600, 115200 and
// 230400 bits per second, what Palm handhelds and their cradles speak.
bool IsSerialSpeed(uint32_t bitsPerSecond);

// Opens `device` at `bitsPerSecond` in raw mode, its buffers emptied.
// "COM3" on Windows is the port of that name (any COM number); elsewhere a
// path. nullptr, with *why naming the device ("/dev/ttyUSB0: Permission
// denied"), when it cannot be opened or set up.
std::unique_ptr<SerialPort> OpenSerialPort(const std::string& device, uint32_t bitsPerSecond,
                                           std::string* why);

// Takes up a port another process opened, set up and handed over (its
// handle, as handle() gave it there): as it stands, at `bitsPerSecond`.
std::unique_ptr<SerialPort> AdoptSerialPort(intptr_t handle, const std::string& device,
                                            uint32_t bitsPerSecond);

// The serial ports of this machine, sorted: on Linux the USB-serial ports
// (/dev/ttyUSB*, /dev/ttyACM*) and the built-in ports the kernel found
// hardware for (/dev/ttyS*); on Windows the COM ports that exist.
std::vector<std::string> ListSerialPorts();

}  // namespace sormel::os
