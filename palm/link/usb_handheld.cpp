/*
 * Recognises attached handhelds by their USB ids, finds the two bulk endpoints HotSync uses and
 * moves bytes over them. The table entry of a device picks which control requests
 * FindHotSyncEndpoints sends; the parsers turn an answer into endpoint addresses, and the
 * descriptors serve when no answer names a HotSync port. The opened device and those addresses
 * then make a UsbByteStream, which sends in pieces and buffers its reads. A lost device ends the
 * search at once; in the stream it sets gone_, after which sends answer kClosed and reads do so as
 * soon as the buffer is empty.
 */
#include "palm/link/usb_handheld.h"

#include <algorithm>
#include <cstring>

#include "base/deadline.h"
#include "palm/link/frame.h"
#include "palm/link/handshake.h"
#include "palm/link/slp.h"
#include "palm/link/transport.h"

namespace sormel::palm {
namespace {

constexpr auto kExtBasic = UsbEndpointQuery::kExtendedThenBasic;
constexpr auto kNetSync = LinkProtocol::kNetSync;

// As the open-source Palm sync stacks list them.
constexpr KnownHandheld kKnownHandhelds[] = {
    // Sony
    {0x054C, 0x0038, "Sony CLIE S300 (Palm OS 3.5)", UsbEndpointQuery::kEarlySony, kNetSync},
    {0x054C, 0x0066, "Sony CLIE T, SJ (Palm OS 4.0)", kExtBasic, kNetSync},
    {0x054C, 0x0095, "Sony CLIE S360", kExtBasic, kNetSync},
    {0x054C, 0x000A, "Sony CLIE NR (Palm OS 4.1)", kExtBasic, kNetSync},
    {0x054C, 0x009A, "Sony CLIE NR70V/U", UsbEndpointQuery::kEarlySony, kNetSync},
    {0x054C, 0x00DA, "Sony CLIE NX", kExtBasic, kNetSync},
    {0x054C, 0x00E9, "Sony CLIE NZ", kExtBasic, kNetSync},
    {0x054C, 0x0144, "Sony CLIE UX", kExtBasic, kNetSync},
    {0x054C, 0x0169, "Sony CLIE TJ", kExtBasic, kNetSync},
    // AlphaSmart
    {0x081E, 0xDF00, "AlphaSmart Dana", kExtBasic, kNetSync},
    // Handspring
    {0x082D, 0x0100, "Handspring Visor, Treo 300", UsbEndpointQuery::kBasic, LinkProtocol::kSerial},
    {0x082D, 0x0200, "Handspring Treo", kExtBasic, kNetSync},
    {0x082D, 0x0300, "Handspring Treo 600", kExtBasic, kNetSync},
    // Palm
    {0x0830, 0x0001, "Palm m500", kExtBasic, kNetSync},
    {0x0830, 0x0002, "Palm m505", kExtBasic, kNetSync},
    {0x0830, 0x0003, "Palm m515", kExtBasic, kNetSync},
    {0x0830, 0x0010, "Palm handheld", kExtBasic, kNetSync},
    {0x0830, 0x0011, "Palm handheld", kExtBasic, kNetSync},
    {0x0830, 0x0020, "Palm i705", kExtBasic, kNetSync},
    {0x0830, 0x0030, "Palm Tungsten|Z", kExtBasic, kNetSync},
    {0x0830, 0x0031, "Palm Tungsten|W", kExtBasic, kNetSync},
    {0x0830, 0x0040, "Palm m125", kExtBasic, kNetSync},
    {0x0830, 0x0050, "Palm m130", kExtBasic, kNetSync},
    {0x0830, 0x0051, "Palm handheld", kExtBasic, kNetSync},
    {0x0830, 0x0052, "Palm handheld", kExtBasic, kNetSync},
    {0x0830, 0x0053, "Palm handheld", kExtBasic, kNetSync},
    {0x0830, 0x0060, "Palm Tungsten, Zire 71", kExtBasic, kNetSync},
    {0x0830, 0x0061, "Palm Zire 31, 72, Z22", kExtBasic, kNetSync},
    {0x0830, 0x0062, "Palm handheld", kExtBasic, kNetSync},
    {0x0830, 0x0063, "Palm handheld", kExtBasic, kNetSync},
    {0x0830, 0x0070, "Palm Zire", kExtBasic, kNetSync},
    {0x0830, 0x0071, "Palm handheld", kExtBasic, kNetSync},
    {0x0830, 0x0080, "Palm m100", UsbEndpointQuery::kNone, kNetSync},
    {0x0830, 0x0099, "Palm handheld", kExtBasic, kNetSync},
    {0x0830, 0x0100, "Palm handheld", kExtBasic, kNetSync},
    // Garmin
    {0x091E, 0x0004, "Garmin iQue 3600", kExtBasic, kNetSync},
    // Kyocera
    {0x0C88, 0x0021, "Kyocera 7135", kExtBasic, kNetSync},
    {0x0C88, 0xA226, "Kyocera 6035", kExtBasic, kNetSync},
    // Tapwave
    {0x12EF, 0x0100, "Tapwave Zodiac", kExtBasic, kNetSync},
    // Aceeca
    {0x4766, 0x0001, "Aceeca MEZ1000", kExtBasic, kNetSync},
    // Samsung
    {0x04E8, 0x8001, "Samsung i330", kExtBasic, kNetSync},
};

// The creator of the HotSync port in the extended answer, byte by byte.
constexpr uint8_t kHotSyncCreator[4] = {'c', 'n', 'y', 's'};
constexpr size_t kMaxPorts = 2;
constexpr size_t kPortInfoSize = 2;
// The ports follow the count, the flag for differing endpoints and a zero u16, so a full answer is
// 4 + 2 * 8 = 20 bytes, which is kExtConnectionInfoSize.
constexpr size_t kExtPortsOffset = 4;
constexpr size_t kExtPortInfoSize = 8;
constexpr uint16_t kDescriptorPacketSize = 64;

// Request types as the USB standard lays them out: bit 7 set for device to host, the type bits
// zero for a standard request, and the low bits for the recipient, 0 being the device and 1 an
// interface.
constexpr uint8_t kStandardDeviceIn = 0x80;
constexpr uint8_t kStandardInterfaceIn = 0x81;
constexpr uint8_t kRequestGetConfiguration = 0x08;
constexpr uint8_t kRequestGetInterface = 0x0A;

// An endpoint number as the answers give it: 1 to 15.
bool EndpointNumberOk(uint8_t number, const char* what, std::string* why) {
  // Endpoint 0 is the control pipe, and an address has only four bits for the number. A larger
  // value would also spill into the direction bit that the parsers add afterwards.
  if (number == 0 || number > 15) {
    *why = std::string(what) + " names endpoint " + std::to_string(number) +
           ", not a bulk endpoint (1 to 15)";
    return false;
  }
  return true;
}

// Whether the port count of an answer fits: at most two ports, all within
// the bytes that came.
bool PortCountOk(std::span<const uint8_t> answer, size_t portsOffset, size_t portSize,
                 const char* what, size_t* count, std::string* why) {
  *count = answer[0];
  // Reads the count without a size check, so callers must have made sure that the answer is not
  // empty.
  if (*count > kMaxPorts) {
    *why = std::string(what) + ": " + std::to_string(*count) + " ports, at most 2 possible";
    return false;
  }
  // A short answer is fine as long as it holds the ports it counts. With the extended layout, 12
  // bytes hold one port (4 + 8), while a count of 2 needs 20 and is refused.
  if (portsOffset + *count * portSize > answer.size()) {
    *why = std::string(what) + ": " + std::to_string(*count) + " ports in " +
           std::to_string(answer.size()) + " bytes";
    return false;
  }
  return true;
}

// Refusal and loss are kept apart because FindHotSyncEndpoints goes on to the next way after
// kNothing but gives up after kGone.
enum class Asked { kGot, kNothing, kGone };

// One vendor request's answer; kNothing when the device refused it or gave
// no usable answer (*why says so), kGone when the device went away.
Asked AskVendor(os::UsbDevice& device, uint8_t request, size_t size, int timeoutMs,
                std::vector<uint8_t>* answer, std::string* why) {
  answer->assign(size, 0);
  os::UsbSetup setup;
  setup.requestType = kUsbVendorEndpointIn;
  setup.request = request;
  size_t got = 0;
  const os::UsbResult result = device.ControlIn(setup, answer->data(), size, timeoutMs, &got, why);
  if (result == os::UsbResult::kGone) return Asked::kGone;
  // A timeout lands here too, so a device that stays silent on one request can still be asked the
  // next one.
  if (result != os::UsbResult::kOk) return Asked::kNothing;
  // Must come before the resize below, which would otherwise lengthen the answer with zeros the
  // device never sent.
  if (got > size) {
    *why = os::UsbDeviceText(device.id()) + ": " + std::to_string(got) +
           " bytes of answer reported for a buffer of " + std::to_string(size);
    return Asked::kNothing;
  }
  // Cut to what really came, since the parsers judge an answer by its length.
  answer->resize(got);
  return Asked::kGot;
}

}  // namespace

std::span<const KnownHandheld> KnownHandhelds() {
  return kKnownHandhelds;
}

const KnownHandheld* FindKnownHandheld(uint16_t vendorId, uint16_t productId) {
  for (const KnownHandheld& handheld : kKnownHandhelds) {
    // Both ids must match, as product ids repeat between vendors: 0x0100 stands in the table under
    // three of them. The pointer returned goes into the constant table, so it stays valid and is
    // not to be freed.
    if (handheld.vendorId == vendorId && handheld.productId == productId) return &handheld;
  }
  return nullptr;
}

std::vector<os::UsbDeviceId> KnownHandheldsAmong(const std::vector<os::UsbDeviceId>& devices) {
  std::vector<os::UsbDeviceId> out;
  for (const os::UsbDeviceId& id : devices) {
    // Two attached devices of the same model are both kept, since entries are copied one by one
    // without looking for duplicates.
    if (FindKnownHandheld(id.vendorId, id.productId) != nullptr) out.push_back(id);
  }
  return out;
}

bool ParseConnectionInfo(std::span<const uint8_t> answer, HotSyncEndpoints* endpoints,
                         std::string* why) {
  const char* what = "connection info";
  // The count and its padding byte, then the ports it counts; a device may
  // send only the ports it has.
  if (answer.size() < 2) {
    *why = std::string(what) + ": " + std::to_string(answer.size()) + " bytes, at least 2 needed";
    return false;
  }
  size_t count = 0;
  if (!PortCountOk(answer, 2, kPortInfoSize, what, &count, why)) return false;
  // The first HotSync port decides. For the bytes 02 00 00 01 02 02 the first port has function 0
  // and is passed over; the second has function 2 and number 2, which gives in 0x82 and out 0x02.
  // *endpoints is written only on success.
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* port = answer.data() + 2 + i * kPortInfoSize;
    if (port[0] != kConnectionFunctionHotSync) continue;
    if (!EndpointNumberOk(port[1], "connection info: the HotSync port", why)) return false;
    endpoints->in = static_cast<uint8_t>(kUsbInDirection | port[1]);
    endpoints->out = port[1];
    return true;
  }
  *why = std::string(what) + ": no HotSync port among " + std::to_string(count);
  return false;
}

bool ParseExtConnectionInfo(std::span<const uint8_t> answer, HotSyncEndpoints* endpoints,
                            std::string* why) {
  const char* what = "extended connection info";
  // The flag at byte 1 and the count at byte 0 are read below, so the part before the ports has to
  // be there in full.
  if (answer.size() < kExtPortsOffset) {
    *why = std::string(what) + ": " + std::to_string(answer.size()) + " bytes, at least " +
           std::to_string(kExtPortsOffset) + " needed";
    return false;
  }
  size_t count = 0;
  if (!PortCountOk(answer, kExtPortsOffset, kExtPortInfoSize, what, &count, why)) return false;
  // Any value but zero counts as differing, not just 1.
  const bool differ = answer[1] != 0;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* port = answer.data() + kExtPortsOffset + i * kExtPortInfoSize;
    if (std::memcmp(port, kHotSyncCreator, sizeof kHotSyncCreator) != 0) continue;
    uint8_t in = port[4];
    uint8_t out = port[4];
    if (differ) {
      in = static_cast<uint8_t>(port[5] >> 4);
      // With the flag set port[4] is ignored: an endpoints byte of 0x12 means in 1 and out 2,
      // giving the addresses 0x81 and 0x02.
      out = static_cast<uint8_t>(port[5] & 0x0F);
    }
    // Both numbers are checked before either is stored, so a bad out endpoint does not leave
    // *endpoints half changed.
    if (!EndpointNumberOk(in, "extended connection info: the HotSync port's in endpoint", why) ||
        !EndpointNumberOk(out, "extended connection info: the HotSync port's out endpoint", why)) {
      return false;
    }
    endpoints->in = static_cast<uint8_t>(kUsbInDirection | in);
    endpoints->out = out;
    return true;
  }
  *why = std::string(what) + ": no HotSync port among " + std::to_string(count);
  return false;
}

bool EndpointsFromDescriptors(const std::vector<os::UsbEndpoint>& bulk, HotSyncEndpoints* endpoints,
                              std::string* why) {
  const os::UsbEndpoint* in = nullptr;
  const os::UsbEndpoint* out = nullptr;
  for (const os::UsbEndpoint& endpoint : bulk) {
    // Endpoints of another packet size are passed over, as is number 0, which belongs to control
    // transfers.
    if (endpoint.maxPacketSize != kDescriptorPacketSize || (endpoint.address & 0x0F) == 0) continue;
    const bool isIn = (endpoint.address & kUsbInDirection) != 0;
    // Only the first of each direction is kept. For 0x81, 0x82 and 0x02, all with 64-byte packets,
    // the result is in 0x81 and out 0x02; the addresses carry their direction bit already.
    if (isIn && in == nullptr) in = &endpoint;
    if (!isIn && out == nullptr) out = &endpoint;
  }
  // When both are missing the text names only the IN endpoint.
  if (in == nullptr || out == nullptr) {
    *why = "the descriptors list no bulk " + std::string(in == nullptr ? "IN" : "OUT") +
           " endpoint of 64-byte packets";
    return false;
  }
  endpoints->in = in->address;
  endpoints->out = out->address;
  return true;
}

// Tries up to three ways in a fixed order: the extended request, the basic request, then the
// descriptors. A way that gives nothing adds its reason to `tried` and the next one runs; kGone at
// any request returns at once, because the others would go to a device that is no longer there.
// *how is set only on success.
bool FindHotSyncEndpoints(os::UsbDevice& device, const KnownHandheld& handheld, int timeoutMs,
                          HotSyncEndpoints* endpoints, std::string* how, std::string* why) {
  const std::string name = os::UsbDeviceText(device.id());
  std::vector<uint8_t> answer;
  std::string tried;  // why each way gave nothing, for the failure text
  const auto note = [&tried](const std::string& text) {
    tried += (tried.empty() ? "" : "; ") + text;
  };
  // Keeps the device layer's own text when there is one, so that *why is never left empty.
  const auto gone = [&](const std::string& text) {
    *why = text.empty() ? name + ": the device is gone" : text;
    return false;
  };
  std::string detail;

  bool askBasic = handheld.query == UsbEndpointQuery::kBasic;
  if (handheld.query == UsbEndpointQuery::kExtendedThenBasic) {
    const Asked asked = AskVendor(device, kUsbRequestExtConnectionInfo, kExtConnectionInfoSize,
                                  timeoutMs, &answer, &detail);
    if (asked == Asked::kGone) return gone(detail);
    if (asked == Asked::kGot && ParseExtConnectionInfo(answer, endpoints, &detail)) {
      *how = "the extended connection info";
      return true;
    }
    // A parser's text already begins with the name of the answer; the text of a failed request
    // does not, so the name is added here.
    note(asked == Asked::kGot ? detail : "extended connection info: " + detail);
    askBasic = true;
  }
  if (askBasic) {
    // Text left from the extended request must not be taken by gone() for the reason of a later
    // loss.
    detail.clear();
    const Asked asked = AskVendor(device, kUsbRequestConnectionInfo, kConnectionInfoSize, timeoutMs,
                                  &answer, &detail);
    if (asked == Asked::kGone) return gone(detail);
    if (asked == Asked::kGot && ParseConnectionInfo(answer, endpoints, &detail)) {
      // Devices of this answer wait for the desktop to ask this before
      // HotSync starts; the answer itself is of no use.
      std::vector<uint8_t> ignored;
      // Only a lost device matters here. A refusal or a timeout is passed over, since the
      // endpoints are already known.
      if (AskVendor(device, kUsbRequestBytesAvailable, kBytesAvailableSize, timeoutMs, &ignored,
                    &detail) == Asked::kGone) {
        return gone(detail);
      }
      *how = "the connection info";
      return true;
    }
    note(asked == Asked::kGot ? detail : "connection info: " + detail);
  }
  if (handheld.query == UsbEndpointQuery::kEarlySony) {
    // These devices start HotSync once asked their configuration and
    // interface; the answers are of no use.
    uint8_t byte = 0;
    size_t got = 0;
    os::UsbSetup setup;
    setup.requestType = kStandardDeviceIn;
    setup.request = kRequestGetConfiguration;
    // One byte is the full length of both standard answers. A refusal does not stop the search;
    // only kGone does.
    if (device.ControlIn(setup, &byte, 1, timeoutMs, &got, &detail) == os::UsbResult::kGone) {
      return gone(detail);
    }
    setup.requestType = kStandardInterfaceIn;
    setup.request = kRequestGetInterface;
    if (device.ControlIn(setup, &byte, 1, timeoutMs, &got, &detail) == os::UsbResult::kGone) {
      return gone(detail);
    }
  }
  detail.clear();
  // Reached by kNone and kEarlySony directly, and by the other queries once their requests gave no
  // HotSync port.
  if (EndpointsFromDescriptors(device.BulkEndpoints(), endpoints, &detail)) {
    *how = "the descriptors";
    return true;
  }
  note(detail);
  *why = name + ": no HotSync endpoints found (" + tried + ")";
  return false;
}

// --- UsbByteStream ---

UsbByteStream::UsbByteStream(std::unique_ptr<os::UsbDevice> device, HotSyncEndpoints endpoints)
    : device_(std::move(device)),
      deviceText_(os::UsbDeviceText(device_->id())),
      endpoints_(endpoints),
      received_(kUsbReadSize) {}

// Relies on deviceText_, taken at construction, because device_ may already be released by Close
// when this runs.
os::NetResult UsbByteStream::Closed(std::string* why) const {
  *why = deviceText_ + (gone_ ? ": the device is gone" : ": the connection is closed");
  return os::NetResult::kClosed;
}

namespace {

// A device that went away becomes kClosed, so that protocols over a byte stream see unplugging as
// the peer closing. Results without a case of their own count as failures.
os::NetResult NetResultOf(os::UsbResult result) {
  switch (result) {
    case os::UsbResult::kOk:
      return os::NetResult::kOk;
    case os::UsbResult::kTimedOut:
      return os::NetResult::kTimedOut;
    case os::UsbResult::kGone:
      return os::NetResult::kClosed;
    default:
      return os::NetResult::kFailed;
  }
}

}  // namespace

// One deadline covers the whole buffer, not each piece: 10000 bytes go out as 4096, 4096 and 1808,
// each write getting only the time still left. A size of 0 succeeds without touching the device
// beyond the check that it is open.
os::NetResult UsbByteStream::SendAll(const uint8_t* data, size_t size, int timeoutMs,
                                     std::string* why) {
  if (device_ == nullptr || gone_) return Closed(why);
  const Deadline deadline(timeoutMs);
  size_t at = 0;
  for (bool firstTry = true; at < size; firstTry = false) {
    const int left = deadline.RemainingMs();
    // The first write is made even with a timeout of 0, so such a call still sends what the device
    // takes at once.
    if (left == 0 && !firstTry) {
      *why = deviceText_ + ": " + std::to_string(size - at) + " bytes not sent within " +
             os::DurationText(timeoutMs);
      return os::NetResult::kTimedOut;
    }
    const size_t piece = std::min(kUsbWriteChunk, size - at);
    size_t sent = 0;
    const os::UsbResult result =
        device_->BulkWrite(endpoints_.out, data + at, piece, left, &sent, why);
    // Checked before `at` moves: going past `size` would make size - at wrap round to a huge
    // count.
    if (sent > piece) {
      *why = deviceText_ + ": " + std::to_string(sent) + " bytes reported sent of " +
             std::to_string(piece);
      return os::NetResult::kFailed;
    }
    // Added before the result is looked at, so bytes that went out ahead of a timeout are not sent
    // twice.
    at += sent;
    if (result == os::UsbResult::kGone) {
      gone_ = true;
      return os::NetResult::kClosed;
    }
    // A timeout is tried again while time is left; a piece partly sent goes on.
    if (result != os::UsbResult::kOk && result != os::UsbResult::kTimedOut) {
      return NetResultOf(result);
    }
  }
  return os::NetResult::kOk;
}

os::NetResult UsbByteStream::ReceiveSome(uint8_t* buffer, size_t room, int timeoutMs, size_t* got,
                                         std::string* why) {
  *got = 0;
  // A send may find the device gone while received bytes still wait here; those are handed out
  // before the stream reports its end.
  if (device_ == nullptr || (gone_ && receivedAt_ == receivedEnd_)) return Closed(why);
  const Deadline deadline(timeoutMs);
  // Reads from the device only when the buffer is empty. If 64 bytes came and the caller has room
  // for 10, it gets 10 now and the other 54 from later calls without a new transfer.
  for (bool firstTry = true; receivedAt_ == receivedEnd_; firstTry = false) {
    const int left = deadline.RemainingMs();
    if (left == 0 && !firstTry) {
      *why = deviceText_ + ": nothing received within " + os::DurationText(timeoutMs);
      return os::NetResult::kTimedOut;
    }
    size_t came = 0;
    // Offers the whole buffer whatever `room` is, because a bulk packet larger than the space
    // given to it cannot be received properly.
    const os::UsbResult result =
        device_->BulkRead(endpoints_.in, received_.data(), received_.size(), left, &came, why);
    if (result == os::UsbResult::kGone) {
      gone_ = true;
      return os::NetResult::kClosed;
    }
    if (result == os::UsbResult::kTimedOut) {
      *why = deviceText_ + ": nothing received within " + os::DurationText(timeoutMs);
      return os::NetResult::kTimedOut;
    }
    if (result != os::UsbResult::kOk) return NetResultOf(result);
    // receivedEnd_ bounds the copy below, so a count past the buffer must not get into it.
    if (came > received_.size()) {
      *why = deviceText_ + ": " + std::to_string(came) + " bytes reported read into " +
             std::to_string(received_.size());
      return os::NetResult::kFailed;
    }
    // An empty transfer (a zero-length packet) is no bytes: wait on.
    receivedAt_ = 0;
    receivedEnd_ = came;
  }
  *got = std::min(room, receivedEnd_ - receivedAt_);
  std::memcpy(buffer, received_.data() + receivedAt_, *got);
  receivedAt_ += *got;
  return os::NetResult::kOk;
}

void UsbByteStream::Close() {
  // Destroys the device object. Later sends and receives find device_ null and answer kClosed, and
  // bytes not yet handed out are dropped. Calling it again does no harm.
  device_.reset();
  receivedAt_ = receivedEnd_ = 0;
}

void UsbByteStream::HandOn() {
  // Has to come before Close, which destroys the device; after an earlier Close there is nothing
  // to hand on.
  if (device_) device_->HandOn();
  Close();
}

}  // namespace sormel::palm
