// A Palm OS handheld on USB, reached with no kernel driver of its own: which
// attached devices are handhelds, which of their bulk endpoints carry
// HotSync, and those endpoints as a byte stream the protocols above run
// over. Also what tells the two protocols a handheld may speak on any byte
// stream apart: NetSync (Palm OS 4 and later on USB, and the network) and
// the serial stack (SLP/PADP/CMP: the early Visors, and serial cradles).
//
// A handheld tells the desktop where its HotSync port is through vendor
// control requests (recipient: endpoint; value and index 0):
//
//   0x01  bytes available: a u16 answer, not used; devices that answer only
//         0x03 expect it before HotSync starts
//   0x03  connection info (early devices), 6 bytes:
//           0  port count u8 (at most 2)   1  zero
//           2  two ports of 2 bytes: function u8 (2 = HotSync), port u8
//         the port number is the endpoint number both ways
//   0x04  extended connection info (Palm OS 4 and later), 20 bytes:
//           0  port count u8 (at most 2)
//           1  1 when a port's in and out endpoints differ, 0 when not
//           2  zero u16
//           4  two ports of 8 bytes: creator 4 bytes ("cnys" is HotSync),
//              port u8 (the endpoint number both ways, when they do not
//              differ), endpoints u8 (in: high four bits, out: low four
//              bits, when they differ), zero u16
//
// The early Sony CLIEs answer neither and are woken with the standard
// GET_CONFIGURATION and GET_INTERFACE requests instead. A device that gives
// no HotSync port in either answer is used through the first bulk IN and
// OUT endpoints of 64-byte packets its descriptors list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "palm/link/link_probe.h"
#include "platform/os/net.h"
#include "platform/os/usb.h"

namespace sormel::palm {

// How a handheld is asked for its HotSync endpoints.
enum class UsbEndpointQuery {
  kExtendedThenBasic,  // 0x04, then 0x03 (with 0x01) when 0x04 gives nothing
  kBasic,              // 0x03 (with 0x01)
  kEarlySony,          // GET_CONFIGURATION and GET_INTERFACE; endpoints from descriptors
  kNone,               // no request; endpoints from descriptors
};

struct KnownHandheld {
  uint16_t vendorId;
  uint16_t productId;
  const char* name;
  UsbEndpointQuery query;
  LinkProtocol protocol;
};

// Every USB handheld known.
std::span<const KnownHandheld> KnownHandhelds();
// The entry of the device with these ids; nullptr for a device that is no
// known handheld.
const KnownHandheld* FindKnownHandheld(uint16_t vendorId, uint16_t productId);

// The attached devices that are known handhelds, in the order listed.
std::vector<os::UsbDeviceId> KnownHandheldsAmong(const std::vector<os::UsbDeviceId>& devices);

inline constexpr uint8_t kUsbVendorEndpointIn = 0xC2;  // device to host, vendor, endpoint
inline constexpr uint8_t kUsbRequestBytesAvailable = 0x01;
inline constexpr uint8_t kUsbRequestCloseNotification = 0x02;
inline constexpr uint8_t kUsbRequestConnectionInfo = 0x03;
inline constexpr uint8_t kUsbRequestExtConnectionInfo = 0x04;
inline constexpr size_t kBytesAvailableSize = 2;
inline constexpr size_t kConnectionInfoSize = 6;
inline constexpr size_t kExtConnectionInfoSize = 20;
inline constexpr uint8_t kConnectionFunctionHotSync = 0x02;
inline constexpr uint8_t kUsbInDirection = 0x80;

// The endpoint addresses HotSync runs over (in with 0x80 set, out without).
struct HotSyncEndpoints {
  uint8_t in = 0;
  uint8_t out = 0;
  bool operator==(const HotSyncEndpoints&) const = default;
};

// The answers parsed. True with the HotSync port's endpoints; false with
// *why when the answer is malformed (too short, a count past the ports it
// holds, endpoint 0) or names no HotSync port.
bool ParseConnectionInfo(std::span<const uint8_t> answer, HotSyncEndpoints* endpoints,
                         std::string* why);
bool ParseExtConnectionInfo(std::span<const uint8_t> answer, HotSyncEndpoints* endpoints,
                            std::string* why);
// The first bulk IN and first bulk OUT endpoint of 64-byte packets.
bool EndpointsFromDescriptors(const std::vector<os::UsbEndpoint>& bulk, HotSyncEndpoints* endpoints,
                              std::string* why);

// Asks the device, as `handheld` says, for its HotSync endpoints, falling
// back as described above. *how says where the endpoints came from ("the
// extended connection info", ...). False with *why when no way gave any or
// the device failed (went away, timed out) on the way.
bool FindHotSyncEndpoints(os::UsbDevice& device, const KnownHandheld& handheld, int timeoutMs,
                          HotSyncEndpoints* endpoints, std::string* how, std::string* why);

// A handheld's HotSync endpoints as a byte stream. Writes go out in pieces
// of at most kUsbWriteChunk; reads take whole bulk transfers into a buffer
// of kUsbReadSize and hand them out. A device that goes away is a closed
// stream (kClosed). Close and Shutdown let go of the device.
class UsbByteStream final : public os::ByteStream {
 public:
  static constexpr size_t kUsbWriteChunk = 4096;
  static constexpr size_t kUsbReadSize = 4096;  // a multiple of every packet size

  UsbByteStream(std::unique_ptr<os::UsbDevice> device, HotSyncEndpoints endpoints);

  os::NetResult SendAll(const uint8_t* data, size_t size, int timeoutMs, std::string* why) override;
  os::NetResult ReceiveSome(uint8_t* buffer, size_t room, int timeoutMs, size_t* got,
                            std::string* why) override;
  void Shutdown() override { Close(); }
  void Close() override;
  // Lets go of the device for another process of ours to open and go on
  // with (os::UsbDevice::HandOn).
  void HandOn();

 private:
  os::NetResult Closed(std::string* why) const;

  std::unique_ptr<os::UsbDevice> device_;
  std::string deviceText_;
  HotSyncEndpoints endpoints_;
  std::vector<uint8_t> received_;  // one bulk transfer; [receivedAt_, receivedEnd_) not handed out
  size_t receivedAt_ = 0;
  size_t receivedEnd_ = 0;
  bool gone_ = false;
};

}  // namespace sormel::palm
