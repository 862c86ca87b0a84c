#include "host/remote_handheld.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "base/deadline.h"
#include "base/hex_text.h"
#include "base/numbers.h"
#include "palm/link/serial_transport.h"
#include "palm/link/usb_handheld.h"
#include "platform/os/serial.h"
#include "platform/os/usb.h"
#include "standins/syncmgr/syncmgr_host.h"

namespace sormel::host {

namespace {

// A port number in decimal: 1 to 65535, or 0 where anyZero allows it.
bool ParsePort(const std::string& text, uint16_t* port, bool anyZero = false) {
  uint64_t value = 0;
  if (!ParseUnsigned(text, 0xFFFF, &value, /*hex=*/false) || (value == 0 && !anyZero)) {
    return false;
  }
  *port = uint16_t(value);
  return true;
}

void CopyText(const std::string& text, char* out, uint32_t room) {
  if (out == nullptr || room == 0) return;
  const size_t n = std::min<size_t>(text.size(), room - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

std::string ServedText(const std::string& handle, uint8_t lastTransactionId,
                       const palm::desktop::Greeting& greeting, const std::string& peer) {
  return handle + ":" + std::to_string(lastTransactionId) + ":" + HexText(greeting.user.userName) +
         ":" + std::to_string(greeting.user.userId) + ":" +
         std::to_string(greeting.dlpVersion.major) + "." +
         std::to_string(greeting.dlpVersion.minor) + ":" + peer;
}

bool ParseServedText(const std::string& text, std::string* handle, uint8_t* lastTransactionId,
                     palm::desktop::Greeting* greeting, std::string* peer, std::string* why) {
  // HANDLE:LASTID:NAME:USERID:MAJOR.MINOR:PEER, the peer's own colons after.
  size_t colon[5];
  size_t from = 0;
  for (size_t& at : colon) {
    at = text.find(':', from);
    if (at == std::string::npos) break;
    from = at + 1;
  }
  const auto field = [&](int i) {
    return text.substr(colon[i - 1] + 1, colon[i] - colon[i - 1] - 1);
  };
  const std::string version = from > 0 && colon[4] != std::string::npos ? field(4) : "";
  const size_t dot = version.find('.');
  uint64_t id = 0, userId = 0, major = 0, minor = 0;
  // The handle's name is the system's (a number, or "stdin" on Windows):
  // whoever takes it up checks it.
  if (colon[4] == std::string::npos || colon[0] == 0 || dot == std::string::npos ||
      !ParseUnsigned(field(1), 0xFF, &id, false) ||
      !FromHexText(field(2), &greeting->user.userName) ||
      !ParseUnsigned(field(3), UINT32_MAX, &userId, false) ||
      !ParseUnsigned(version.substr(0, dot), 0xFFFF, &major, false) ||
      !ParseUnsigned(version.substr(dot + 1), 0xFFFF, &minor, false)) {
    *why = "--served " + text + ": not a connection a service handed over";
    return false;
  }
  *handle = text.substr(0, colon[0]);
  *lastTransactionId = uint8_t(id);
  greeting->user.userId = uint32_t(userId);
  greeting->dlpVersion = palm::DlpVersion{uint16_t(major), uint16_t(minor)};
  *peer = text.substr(colon[4] + 1);
  return true;
}

bool ParseListenAddress(const std::string& text, std::string* address, uint16_t* port,
                        std::string* why) {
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
    if (!handhelds.empty()) {
      const os::UsbDeviceId& id = handhelds.front();
      const palm::KnownHandheld* known = palm::FindKnownHandheld(id.vendorId, id.productId);
      std::unique_ptr<os::UsbDevice> device;
      if (!os::OpenUsbDevice(id.bus, id.address, &device, why)) return nullptr;
      palm::HotSyncEndpoints endpoints;
      std::string how;
      const int askMs = timeoutMs < 0 ? 5000 : std::max(timeoutMs, 1000);
      if (!palm::FindHotSyncEndpoints(*device, *known, askMs, &endpoints, &how, why)) {
        return nullptr;
      }
      *peer = os::UsbDeviceText(id) + ", " + known->name;
      return std::make_unique<palm::UsbByteStream>(std::move(device), endpoints);
    }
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
  if (result != os::NetResult::kOk) {
    if (result == os::NetResult::kTimedOut) {
      *why = "nothing within " + os::DurationText(timeoutMs);
    } else if (result == os::NetResult::kClosed) {
      *why = "the line closed";
    }
    return result;
  }
  first.resize(got);
  *stream = std::make_unique<palm::ReplayByteStream>(std::move(first), std::move(*stream));
  return os::NetResult::kOk;
}

std::unique_ptr<palm::MessageTransport> LineTransport(std::unique_ptr<os::ByteStream> stream,
                                                      os::SerialPort* port, LineProtocol protocol,
                                                      uint32_t speed, int answerMs,
                                                      palm::SerialTransport** serial) {
  if (serial != nullptr) *serial = nullptr;
  if (protocol == LineProtocol::kNetSync) {
    return std::make_unique<palm::NetSyncTransport>(std::move(stream), answerMs);
  }
  palm::SerialOptions options;
  options.highestBaud = speed;
  options.currentBaud = palm::kCmpInitialBaud;
  auto transport = std::make_unique<palm::SerialTransport>(std::move(stream), answerMs, options);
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
    stream = OpenUsbHandheld(waits.forButton ? waits.buttonMs : waits.answerMs, &what, why);
    if (!stream) return nullptr;
  } else {
    const bool startsSlow = protocol != LineProtocol::kNetSync;
    const uint32_t netSyncSpeed = speed != 0 ? speed : kNetSyncLineSpeed;
    std::unique_ptr<os::SerialPort> line =
        os::OpenSerialPort(device, startsSlow ? palm::kCmpInitialBaud : netSyncSpeed, why);
    if (!line) return nullptr;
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

std::string ServedLineText(LineProtocol protocol, uint32_t baud, bool longForm) {
  return std::string(protocol == LineProtocol::kNetSync ? "net" : "serial") + ":" +
         std::to_string(baud) + ":" + (longForm ? "long" : "short");
}

std::unique_ptr<palm::MessageTransport> ServedLineTransport(
    const std::string& text,
    const std::function<std::unique_ptr<os::ByteStream>(uint32_t baud, std::string* why)>& open,
    int answerMs, std::string* why) {
  const size_t a = text.find(':');
  const size_t b = a == std::string::npos ? a : text.find(':', a + 1);
  const std::string kind = text.substr(0, a);
  const std::string form = b == std::string::npos ? "" : text.substr(b + 1);
  uint64_t baud = 0;
  if (b == std::string::npos || (kind != "net" && kind != "serial") ||
      (form != "long" && form != "short") ||
      !ParseUnsigned(text.substr(a + 1, b - a - 1), 0xFFFFFFFF, &baud, /*hex=*/false) ||
      !os::IsSerialSpeed(uint32_t(baud))) {
    *why = "--served-line " + text + ": not a line a service handed over";
    return nullptr;
  }
  std::unique_ptr<os::ByteStream> line = open(uint32_t(baud), why);
  if (!line) return nullptr;
  if (kind == "net") return std::make_unique<palm::NetSyncTransport>(std::move(line), answerMs);
  palm::SerialOptions options;
  options.highestBaud = options.currentBaud = uint32_t(baud);
  auto transport = std::make_unique<palm::SerialTransport>(std::move(line), answerMs, options);
  transport->ResumeAsDesktop(uint32_t(baud), form == "long");
  return transport;
}

std::string ServedUsbText(const os::UsbDeviceId& id, const palm::HotSyncEndpoints& endpoints) {
  return std::to_string(id.bus) + ":" + std::to_string(id.address) + ":" +
         std::to_string(endpoints.in) + ":" + std::to_string(endpoints.out);
}

std::unique_ptr<os::ByteStream> OpenServedUsb(const std::string& text, std::string* why) {
  uint64_t numbers[4] = {};
  size_t start = 0;
  bool ok = true;
  for (int i = 0; i < 4 && ok; ++i) {
    const size_t colon = i < 3 ? text.find(':', start) : std::string::npos;
    ok = (i == 3 || colon != std::string::npos) &&
         ParseUnsigned(text.substr(start, colon == std::string::npos ? colon : colon - start), 0xFF,
                       &numbers[i], /*hex=*/false);
    start = colon + 1;
  }
  palm::HotSyncEndpoints endpoints;
  endpoints.in = uint8_t(numbers[2]);
  endpoints.out = uint8_t(numbers[3]);
  if (!ok || (endpoints.in & palm::kUsbInDirection) == 0 ||
      (endpoints.out & palm::kUsbInDirection) != 0) {
    *why = "--served-usb " + text + ": not a USB handheld a service handed over";
    return nullptr;
  }
  const Deadline deadline(kServedUsbOpenMs);
  std::unique_ptr<os::UsbDevice> device;
  while (!os::OpenUsbDevice(uint8_t(numbers[0]), uint8_t(numbers[1]), &device, why)) {
    if (deadline.Expired()) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::make_unique<palm::UsbByteStream>(std::move(device), endpoints);
}

std::unique_ptr<RemoteHandheld> RemoteHandheld::OverLine(
    std::unique_ptr<palm::MessageTransport> line, std::string peer, std::string* why) {
  std::unique_ptr<RemoteHandheld> handheld(new RemoteHandheld(
      palm::desktop::DesktopSession(palm::DesktopLink(std::move(line))), std::move(peer)));
  if (!handheld->session_.Greet(why)) return nullptr;
  return handheld;
}

RemoteHandheld::RemoteHandheld(palm::desktop::DesktopSession session, std::string peer)
    : session_(std::move(session)), peer_(std::move(peer)) {}

std::unique_ptr<RemoteHandheld> RemoteHandheld::Accept(
    const std::string& address, uint16_t port, int connectTimeoutMs, int answerTimeoutMs,
    void (*listening)(const std::string& where, void* ctx), void* ctx, std::string* why) {
  os::TcpSocket listener;
  if (!os::ListenTcp(address, port, &listener, why)) return nullptr;
  if (listening != nullptr) {
    listening((address.empty() ? std::string("every address") : address) + ", port " +
                  std::to_string(os::LocalPort(listener)),
              ctx);
  }
  os::TcpSocket connection;
  std::string peer;
  if (!os::AcceptTcp(listener, connectTimeoutMs, &connection, &peer, why)) return nullptr;
  listener.Close();  // one HotSync is served

  std::unique_ptr<RemoteHandheld> handheld(new RemoteHandheld(
      palm::desktop::DesktopSession(palm::DesktopLink(
          palm::NetSyncTransport::OverTcp(std::move(connection), answerTimeoutMs))),
      peer));
  if (!handheld->session_.Greet(why)) return nullptr;
  return handheld;
}

std::unique_ptr<RemoteHandheld> RemoteHandheld::Resume(
    std::unique_ptr<palm::MessageTransport> transport, uint8_t lastId,
    const palm::desktop::Greeting& greeting, std::string peer, std::string* why) {
  std::unique_ptr<RemoteHandheld> handheld(new RemoteHandheld(
      palm::desktop::DesktopSession(palm::DesktopLink(std::move(transport))), std::move(peer)));
  if (!handheld->session_.Resume(lastId, greeting, why)) return nullptr;
  return handheld;
}

int32_t RemoteHandheld::Exchange(void* ctx, const uint8_t* request, uint32_t requestSize,
                                 uint8_t* answer, uint32_t answerRoom, uint32_t* answerSize,
                                 char* why, uint32_t whyRoom) {
  auto* self = static_cast<RemoteHandheld*>(ctx);
  try {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!self->session_.Exchange({request, requestSize}, &bytes, &error)) {
      CopyText(error, why, whyRoom);
      return 1;
    }
    if (bytes.size() > answerRoom) {
      CopyText("the handheld's answer of " + std::to_string(bytes.size()) +
                   " bytes is larger than a packet",
               why, whyRoom);
      return 1;
    }
    std::memcpy(answer, bytes.data(), bytes.size());
    *answerSize = uint32_t(bytes.size());
    return 0;
  } catch (const std::bad_alloc&) {
    CopyText("memory ran out", why, whyRoom);
    return 1;
  }
}

void RemoteHandheld::Attach() {
  SyncHostSetLink(&RemoteHandheld::Exchange, this);
}

void RemoteHandheld::Detach() {
  SyncHostSetLink(nullptr, nullptr);
}

bool RemoteHandheld::Call(const palm::DlpRequest& request, palm::DlpResponse* answer,
                          std::string* why) {
  return session_.Call(request, answer, why);
}

bool RemoteHandheld::Finish(const std::string& log, bool succeeded, std::string* why) {
  return session_.Finish(log, succeeded, why);
}

}  // namespace sormel::host
