// Opening a line to a handheld: a TCP connection (the addresses of a
// Network HotSync), a serial port with its cradle, or a USB handheld reached
// without a kernel driver; what the handheld speaks on it and at what
// speed, and the message transport over it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "palm/link/serial_transport.h"
#include "palm/link/transport.h"
#include "palm/link/usb_handheld.h"
#include "platform/os/net.h"
#include "platform/os/serial.h"
#include "platform/os/usb.h"

namespace sormel::host {

// [ADDR:]PORT: *address "" (every address of the machine) when no ADDR is
// given; port 0 asks for any free port (the listener says which). False,
// with *why, for anything else.
bool ParseListenAddress(const std::string& text, std::string* address, uint16_t* port,
                        std::string* why);
// HOST:PORT. False, with *why, for anything else.
bool ParseHostPort(const std::string& text, std::string* host, uint16_t* port, std::string* why);

// What a handheld in a cradle speaks on the line: the serial stack (SLP,
// PADP and CMP, every serial cradle) or NetSync (the USB cradles of later
// handhelds); or, for the desktop, whichever the handheld's first bytes
// begin.
enum class LineProtocol { kSerial, kNetSync, kAuto };
// "serial", "net" or "auto". False, with *why, for anything else.
bool ParseLineProtocol(const std::string& text, LineProtocol* protocol, std::string* why);

// The --port that names a USB handheld reached without a kernel driver.
inline constexpr char kUsbPort[] = "usb:";
// The speed a serial HotSync may reach, in bits per second: one a serial
// port takes. False, with *why, for anything else.
bool ParseLineSpeed(const std::string& text, uint32_t* speed, std::string* why);

// How long an end of a line waits. The desktop's end first waits for the
// handheld's first bytes (its HotSync button; a USB handheld first appears
// then), at most buttonMs (below 0: no limit); the handheld's end, which
// speaks first, does not. Every wait of the transport after that, each
// answer's, is at most answerMs.
struct LineWaits {
  int answerMs = 60000;
  bool forButton = false;
  int buttonMs = -1;
};

// The speeds of a serial line when the user gives none (`speed` 0 below).
// The serial stack starts at 9600 bit/s and agrees on a speed, at most
// kSerialStackTopSpeed, what every cradle takes. NetSync has no speed
// agreement: both ends must start at one speed and keep it, and 9600 bit/s
// is the one a desktop that tells the protocol by the first bytes listens
// at, and the one other desktops take NetSync on a serial line at.
inline constexpr uint32_t kSerialStackTopSpeed = 115200;
inline constexpr uint32_t kNetSyncLineSpeed = 9600;

// The message transport of a handheld's or a desktop's end on a serial
// port, or (the desktop's, `device` kUsbPort) of a USB handheld: the
// serial stack's starts at 9600 bit/s and switches the port to the speed the
// two ends agree on (at most `speed`, or kSerialStackTopSpeed when `speed`
// is 0); NetSync runs at `speed` from start to end (kNetSyncLineSpeed when
// 0). A USB handheld has no speed. With kAuto (the desktop's) it speaks what
// the handheld's first bytes begin, and NetSync heard so stays at the 9600
// bit/s it was heard at.
// `opened` (when set) is told what was opened once it is, before any wait
// for the handheld. nullptr, with *why naming the port, when it cannot be
// opened or the handheld is not heard from.
std::unique_ptr<palm::MessageTransport> OpenLine(
    const std::string& device, LineProtocol protocol, uint32_t speed, const LineWaits& waits,
    const std::function<void(const std::string& what)>& opened, std::string* why);

// Opening the known USB handheld at `id`: its device, then its HotSync
// endpoints, asked of it for at most askMs. The stream on them, with
// *endpoints and *peer (the bus address and the handheld's name); or
// nullptr, *failure saying which step failed and *why how.
enum class UsbOpenFailure { kNone, kDevice, kNotHotSync };
std::unique_ptr<palm::UsbByteStream> OpenUsbHandheldAt(const os::UsbDeviceId& id, int askMs,
                                                       palm::HotSyncEndpoints* endpoints,
                                                       std::string* peer, UsbOpenFailure* failure,
                                                       std::string* why);

// Waits at most timeoutMs (below 0: no limit) for the first bytes on
// *stream and puts a stream that gives them again in its place: kOk, or
// why not (kTimedOut: nothing came; *why says what).
os::NetResult AwaitFirstBytes(std::unique_ptr<os::ByteStream>* stream, int timeoutMs,
                              std::string* why);

// The desktop's transport on a line that a handheld was heard on: NetSync,
// or the serial stack, which starts at 9600 bit/s and switches `port` (when
// there is one) to the speed the two ends agree on, at most `speed`.
// *serial (when asked) is the serial stack's transport, else nullptr.
std::unique_ptr<palm::MessageTransport> LineTransport(std::unique_ptr<os::ByteStream> stream,
                                                      os::SerialPort* port, LineProtocol protocol,
                                                      uint32_t speed, int answerMs,
                                                      palm::SerialTransport** serial);

}  // namespace sormel::host
