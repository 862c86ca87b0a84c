/*
 * Turns the text of line options into values and opens the line to a handheld as a message
 * transport. OpenLine gets a byte stream, from a serial port or from the first known USB handheld,
 * settles which protocol is spoken on it, and hands both to LineTransport. Bytes read while
 * waiting for the handheld must reach the transport too, so the wait swaps in a stream that
 * replays them. Ownership runs one way, device into stream into transport, and a failure yields
 * nullptr or false with the reason in *why.
 */
#include "host/line_open.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "base/deadline.h"
#include "base/numbers.h"
#include "palm/link/link_probe.h"
#include "palm/link/netsync.h"
#include "palm/link/usb_handheld.h"
#include "platform/os/usb.h"

namespace sormel::host {

namespace {

// A port number in decimal: 1 to 65535, or 0 where anyZero allows it.
bool ParsePort(const std::string& text, uint16_t* port, bool anyZero = false) {
  uint64_t value = 0;
  // The limit of 0xFFFF is checked before the cast to uint16_t, so 65536 is refused instead of
  // wrapping to 0.
  if (!ParseUnsigned(text, 0xFFFF, &value, /*hex=*/false) || (value == 0 && !anyZero)) {
    return false;
  }
  *port = uint16_t(value);
  return true;
}

}  // namespace

bool ParseListenAddress(const std::string& text, std::string* address, uint16_t* port,
                        std::string* why) {
  // The last colon splits the text, so "::1:14238" gives the address "::1" and port 14238. Text
  // without a colon is all port, while ":14238" is refused because a colon promises an address. In
  // that case *port has already been written, so it means nothing after false.
  const size_t colon = text.rfind(':');
  const std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
  const std::string portText = colon == std::string::npos ? text : text.substr(colon + 1);
  if (!ParsePort(portText, port, /*anyZero=*/true) ||
      (colon != std::string::npos && host.empty())) {
    *why = "--listen " + text + ": expected [ADDR:]PORT, e.g. 14238 or 127.0.0.1:14238";
    return false;
  }
  *address = host;
  return true;
}

bool ParseHostPort(const std::string& text, std::string* host, uint16_t* port, std::string* why) {
  const size_t colon = text.rfind(':');
  // The port is parsed last, so on false neither *host nor *port has changed. Port 0 is refused
  // here, since there is nothing to connect to on it.
  if (colon == std::string::npos || colon == 0 || !ParsePort(text.substr(colon + 1), port)) {
    *why = "--connect " + text + ": expected HOST:PORT, e.g. 127.0.0.1:14238";
    return false;
  }
  *host = text.substr(0, colon);
  return true;
}

bool ParseLineProtocol(const std::string& text, LineProtocol* protocol, std::string* why) {
  if (text == "serial") {
    *protocol = LineProtocol::kSerial;
  } else if (text == "net") {
    *protocol = LineProtocol::kNetSync;
  } else if (text == "auto") {
    *protocol = LineProtocol::kAuto;
  } else {
    *why = "--protocol " + text + ": expected serial, net or auto";
    return false;
  }
  return true;
}

bool ParseLineSpeed(const std::string& text, uint32_t* speed, std::string* why) {
  uint64_t value = 0;
  if (!ParseUnsigned(text, 0xFFFFFFFF, &value, /*hex=*/false) ||
      !os::IsSerialSpeed(uint32_t(value))) {
    *why = "--speed " + text + ": expected 9600, 19200, 38400, 57600, 115200 or 230400";
    return false;
  }
  *speed = uint32_t(value);
  return true;
}

std::unique_ptr<palm::UsbByteStream> OpenUsbHandheldAt(const os::UsbDeviceId& id, int askMs,
                                                       palm::HotSyncEndpoints* endpoints,
                                                       std::string* peer, UsbOpenFailure* failure,
                                                       std::string* why) {
  const palm::KnownHandheld* known = palm::FindKnownHandheld(id.vendorId, id.productId);
  *peer = os::UsbDeviceText(id) + (known != nullptr ? std::string(", ") + known->name : "");
  *failure = UsbOpenFailure::kDevice;
  std::unique_ptr<os::UsbDevice> device;
  if (known == nullptr) {
    *why = os::UsbDeviceText(id) + ": not a known Palm handheld";
    return nullptr;
  }
  if (!os::OpenUsbDevice(id.bus, id.address, &device, why)) return nullptr;
  std::string how;
  // From here on the device did open, so a failure is no longer kDevice, the value set at the
  // start for the earlier returns.
  if (!palm::FindHotSyncEndpoints(*device, *known, askMs, endpoints, &how, why)) {
    *failure = UsbOpenFailure::kNotHotSync;
    return nullptr;
  }
  *failure = UsbOpenFailure::kNone;
  return std::make_unique<palm::UsbByteStream>(std::move(device), *endpoints);
}

namespace {

// The first USB handheld that appears, its HotSync endpoints as a byte
// stream; waits at most timeoutMs (below 0: no limit) for one, looking
// again every kUsbLookEveryMs.
constexpr int kUsbLookEveryMs = 200;

std::unique_ptr<os::ByteStream> OpenUsbHandheld(int timeoutMs, std::string* peer,
                                                std::string* why) {
  if (!os::UsbSupported()) {
    *why =
        "this hotsync was built without USB (libusb-1.0); a USB handheld under the "
        "kernel's visor driver is a serial port: give its /dev/ttyUSB device";
    return nullptr;
  }
  const Deadline deadline(timeoutMs);
  for (;;) {
    std::vector<os::UsbDeviceId> devices;
    if (!os::ListUsbDevices(&devices, why)) return nullptr;
    const std::vector<os::UsbDeviceId> handhelds = palm::KnownHandheldsAmong(devices);
    // The first handheld listed decides the outcome: if it fails to open, the wait ends with that
    // error and no other device is tried.
    if (!handhelds.empty()) {
      palm::HotSyncEndpoints endpoints;
      UsbOpenFailure failure = UsbOpenFailure::kNone;
      // The time to ask for endpoints is separate from the wait above: no limit (-1) becomes 5000
      // ms, 200 becomes 1000, and 60000 stays 60000.
      const int askMs = timeoutMs < 0 ? 5000 : std::max(timeoutMs, 1000);
      return OpenUsbHandheldAt(handhelds.front(), askMs, &endpoints, peer, &failure, why);
    }
    // Checked only after a look at the bus, so even a timeout of 0 looks once. With 500 ms the
    // looks come at about 0, 200, 400 and 600 ms, and the last one gives up.
    if (deadline.Expired()) {
      *why = "no Palm handheld on USB within " + os::DurationText(timeoutMs);
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kUsbLookEveryMs));
  }
}

}  // namespace

os::NetResult AwaitFirstBytes(std::unique_ptr<os::ByteStream>* stream, int timeoutMs,
                              std::string* why) {
  std::vector<uint8_t> first(palm::kLinkProtocolProbeSize);
  size_t got = 0;
  const os::NetResult result =
      (*stream)->ReceiveSome(first.data(), first.size(), timeoutMs, &got, why);
  // On failure *stream is left as it was. Results other than a timeout or a close keep the text
  // that ReceiveSome gave.
  if (result != os::NetResult::kOk) {
    if (result == os::NetResult::kTimedOut) {
      *why = "nothing within " + os::DurationText(timeoutMs);
    } else if (result == os::NetResult::kClosed) {
      *why = "the line closed";
    }
    return result;
  }
  // A read may bring fewer bytes than the buffer holds; without the cut the replay would add zeros
  // the handheld never sent.
  first.resize(got);
  *stream = std::make_unique<palm::ReplayByteStream>(std::move(first), std::move(*stream));
  return os::NetResult::kOk;
}

std::unique_ptr<palm::MessageTransport> LineTransport(std::unique_ptr<os::ByteStream> stream,
                                                      os::SerialPort* port, LineProtocol protocol,
                                                      uint32_t speed, int answerMs,
                                                      palm::SerialTransport** serial) {
  // Cleared first, so that the NetSync return below leaves the caller with nullptr.
  if (serial != nullptr) *serial = nullptr;
  if (protocol == LineProtocol::kNetSync) {
    return std::make_unique<palm::NetSyncTransport>(std::move(stream), answerMs);
  }
  palm::SerialOptions options;
  options.highestBaud = speed;
  options.currentBaud = palm::kCmpInitialBaud;
  auto transport = std::make_unique<palm::SerialTransport>(std::move(stream), answerMs, options);
  // The callback keeps the bare pointer, so the port must live as long as the transport may change
  // speed. Without a port, as on USB, no speed change is installed.
  if (port != nullptr) {
    transport->SetSpeedChange(
        [port](uint32_t baud, std::string* error) { return port->SetSpeed(baud, error); });
  }
  if (serial != nullptr) *serial = transport.get();
  return transport;
}

std::unique_ptr<palm::MessageTransport> OpenLine(
    const std::string& device, LineProtocol protocol, uint32_t speed, const LineWaits& waits,
    const std::function<void(const std::string& what)>& opened, std::string* why) {
  std::unique_ptr<os::ByteStream> stream;
  os::SerialPort* port = nullptr;  // the serial port, when it is one: its speed can change
  std::string what;
  if (device == kUsbPort) {
    if (opened) opened("USB");
    // This wait is for the device to appear. The wait for its first bytes further down starts its
    // own count of buttonMs.
    stream = OpenUsbHandheld(waits.forButton ? waits.buttonMs : waits.answerMs, &what, why);
    if (!stream) return nullptr;
  } else {
    // kAuto also starts slow, because the protocol is not yet known. With speed 57600, kNetSync
    // opens the port at 57600, but kAuto opens it at the initial rate and 57600 is only the
    // ceiling for the serial stack.
    const bool startsSlow = protocol != LineProtocol::kNetSync;
    const uint32_t netSyncSpeed = speed != 0 ? speed : kNetSyncLineSpeed;
    std::unique_ptr<os::SerialPort> line =
        os::OpenSerialPort(device, startsSlow ? palm::kCmpInitialBaud : netSyncSpeed, why);
    if (!line) return nullptr;
    // Taken before the move below, which leaves line empty.
    port = line.get();  // owned by the stream, which the transport owns
    stream = std::move(line);
    if (opened) opened(device);
  }
  if (protocol == LineProtocol::kAuto) {
    palm::LinkProtocol heard = palm::LinkProtocol::kUnknown;
    if (!palm::PeekLinkProtocol(&stream, waits.forButton ? waits.buttonMs : waits.answerMs, &heard,
                                why)) {
      *why = "waiting for the handheld: " + *why;
      return nullptr;
    }
    // Whatever was not heard as the serial stack is treated as NetSync, so kAuto never reaches
    // LineTransport.
    protocol =
        heard == palm::LinkProtocol::kSerial ? LineProtocol::kSerial : LineProtocol::kNetSync;
  } else if (waits.forButton &&
             AwaitFirstBytes(&stream, waits.buttonMs, why) != os::NetResult::kOk) {
    *why = "waiting for the handheld: " + *why;
    return nullptr;
  }
  return LineTransport(std::move(stream), port, protocol, speed != 0 ? speed : kSerialStackTopSpeed,
                       waits.answerMs, nullptr);
}

}  // namespace sormel::host
