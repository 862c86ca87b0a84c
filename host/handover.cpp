/*
 * Encodes a greeted connection as colon-separated text for a worker's command line, and decodes it
 * there into something the worker can talk through. Each text has a writer and a reader that must
 * keep the same field order and ranges: the connection with its greeting, the line, and the USB
 * device. The readers check the whole text before they open a device. ServedLineTransport leaves
 * the opening to its caller's function, which is how a USB handheld from OpenServedUsb can sit
 * under the same line protocols as a serial port.
 */
#include "host/handover.h"

#include <chrono>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/deadline.h"
#include "base/hex_text.h"
#include "base/numbers.h"
#include "base/text_fields.h"
#include "palm/link/netsync.h"
#include "palm/link/serial_transport.h"

namespace sormel::host {

// The name goes as hexadecimal so that a colon in it cannot shift the fields. Handle 7, last id 3,
// user "AB" with id 12 and DLP 1.4 give "7:3:4142:12:1.4:PEER".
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
  std::vector<std::string> f;
  // f[4] is looked at only after a successful split; the chain of checks below likewise tests
  // split first.
  const bool split = SplitFields(text, 6, &f);
  const size_t dot = split ? f[4].find('.') : std::string::npos;
  uint64_t id = 0, userId = 0, major = 0, minor = 0;
  // The handle's name is the system's (a number, or "stdin" on Windows):
  // whoever takes it up checks it.
  if (!split || f[0].empty() || dot == std::string::npos ||
      !ParseUnsigned(f[1], 0xFF, &id, false) || !FromHexText(f[2], &greeting->user.userName) ||
      !ParseUnsigned(f[3], UINT32_MAX, &userId, false) ||
      !ParseUnsigned(std::string_view(f[4]).substr(0, dot), 0xFFFF, &major, false) ||
      !ParseUnsigned(std::string_view(f[4]).substr(dot + 1), 0xFFFF, &minor, false)) {
    *why = "--served " + text + ": not a connection a service handed over";
    return false;
  }
  *handle = f[0];
  *lastTransactionId = uint8_t(id);
  // The limits given to ParseUnsigned above make these narrowing casts lossless.
  greeting->user.userId = uint32_t(userId);
  greeting->dlpVersion = palm::DlpVersion{uint16_t(major), uint16_t(minor)};
  *peer = f[5];
  return true;
}

// For example "serial:57600:long".
std::string ServedLineText(LineProtocol protocol, uint32_t baud, bool longForm) {
  return std::string(protocol == LineProtocol::kNetSync ? "net" : "serial") + ":" +
         std::to_string(baud) + ":" + (longForm ? "long" : "short");
}

std::unique_ptr<palm::MessageTransport> ServedLineTransport(
    const std::string& text,
    const std::function<std::unique_ptr<os::ByteStream>(uint32_t baud, std::string* why)>& open,
    int answerMs, std::string* why) {
  std::vector<std::string> f;  // KIND:BAUD:FORM
  uint64_t baud = 0;
  if (!SplitFields(text, 3, &f) || (f[0] != "net" && f[0] != "serial") ||
      (f[2] != "long" && f[2] != "short") || !ParseUnsigned(f[1], 0xFFFFFFFF, &baud, false) ||
      !os::IsSerialSpeed(uint32_t(baud))) {
    *why = "--served-line " + text + ": not a line a service handed over";
    return nullptr;
  }
  const std::string& kind = f[0];
  const std::string& form = f[2];
  // Reached only with a well-formed text and a speed the system knows; on failure the reason is
  // left to `open`.
  std::unique_ptr<os::ByteStream> line = open(uint32_t(baud), why);
  if (!line) return nullptr;
  if (kind == "net") return std::make_unique<palm::NetSyncTransport>(std::move(line), answerMs);
  palm::SerialOptions options;
  // The handheld and the service have already settled the speed, so the highest is the one in use.
  options.highestBaud = options.currentBaud = uint32_t(baud);
  auto transport = std::make_unique<palm::SerialTransport>(std::move(line), answerMs, options);
  // The greeting took place in the service, so the transport must carry on from the agreed speed
  // and form instead of starting afresh. The net branch has no use for the form.
  transport->ResumeAsDesktop(uint32_t(baud), form == "long");
  return transport;
}

// Device 5 on bus 1 with endpoints 0x82 and 0x02 gives "1:5:130:2".
std::string ServedUsbText(const os::UsbDeviceId& id, const palm::HotSyncEndpoints& endpoints) {
  return std::to_string(id.bus) + ":" + std::to_string(id.address) + ":" +
         std::to_string(endpoints.in) + ":" + std::to_string(endpoints.out);
}

std::unique_ptr<os::ByteStream> OpenServedUsb(const std::string& text, std::string* why) {
  std::vector<std::string> f;  // BUS:ADDRESS:IN:OUT
  uint64_t numbers[4] = {};
  bool ok = SplitFields(text, 4, &f);
  // Testing ok in the condition keeps f[i] from being read after a failed split, and stops at the
  // first bad number.
  for (size_t i = 0; i < 4 && ok; ++i) ok = ParseUnsigned(f[i], 0xFF, &numbers[i], false);
  palm::HotSyncEndpoints endpoints;
  endpoints.in = uint8_t(numbers[2]);
  endpoints.out = uint8_t(numbers[3]);
  // The direction bit must be set on the in endpoint and clear on the out one, which catches a
  // swapped pair.
  if (!ok || (endpoints.in & palm::kUsbInDirection) == 0 ||
      (endpoints.out & palm::kUsbInDirection) != 0) {
    *why = "--served-usb " + text + ": not a USB handheld a service handed over";
    return nullptr;
  }
  const Deadline deadline(kServedUsbOpenMs);
  std::unique_ptr<os::UsbDevice> device;
  // The device is tried at least once, and again after whatever failure, so one that has been
  // unplugged also takes the full wait. *why then holds what OpenUsbDevice last reported.
  while (!os::OpenUsbDevice(uint8_t(numbers[0]), uint8_t(numbers[1]), &device, why)) {
    if (deadline.Expired()) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::make_unique<palm::UsbByteStream>(std::move(device), endpoints);
}

}  // namespace sormel::host
