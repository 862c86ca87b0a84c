// The serial stack on any bytes. The input's first byte sets the size of
// the pieces in which the rest reaches the SLP decoder: it holds at most one
// packet, and each packet it cuts encodes back into bytes that decode into
// the same packet. The packets cut go to PADP, receiving (and acknowledging)
// and sending (taking them as the peer's answers), and the rest is read as a
// CMP message, which either is rejected with a reason or encodes back into
// the same bytes. Last, the bytes are the line under our desktop's and our
// handheld's SerialTransport, opening and then receiving until the line
// ends: every message taken fits a PADP message.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "palm/link/cmp.h"
#include "palm/link/padp.h"
#include "palm/link/serial_transport.h"
#include "palm/link/slp.h"
#include "platform/os/net.h"

namespace {

using namespace sormel::palm;

std::vector<SlpPacket> Packets(std::span<const uint8_t> bytes, size_t piece) {
  SlpDecoder decoder;
  std::vector<SlpPacket> packets;
  size_t at = 0;
  for (;;) {
    const size_t n = std::min(piece, bytes.size() - at);
    size_t used = 0;
    const bool whole = decoder.Feed(bytes.subspan(at, n), &used);
    FUZZ_CHECK(used <= n);
    FUZZ_CHECK(decoder.held() <= kSlpMaxPacket);
    at += used;
    if (whole) {
      SlpPacket packet = decoder.TakePacket();
      FUZZ_CHECK(packet.body.size() <= kSlpMaxBody);
      std::vector<uint8_t> image;
      std::string error;
      FUZZ_CHECK(EncodeSlpPacket(packet, &image, &error));
      SlpDecoder again;
      size_t againUsed = 0;
      FUZZ_CHECK(again.Feed(image, &againUsed) && againUsed == image.size());
      const SlpPacket back = again.TakePacket();
      FUZZ_CHECK(back.destination == packet.destination && back.source == packet.source &&
                 back.type == packet.type && back.transactionId == packet.transactionId &&
                 back.body == packet.body);
      packets.push_back(std::move(packet));
    } else if (at == bytes.size()) {
      return packets;
    }
  }
}

// The peer's packets, handed out in turn; then the line is closed.
class ReplayChannel final : public SlpChannel {
 public:
  explicit ReplayChannel(const std::vector<SlpPacket>& packets)
      : packets_(packets.begin(), packets.end()) {}
  bool SendPacket(const SlpPacket& packet, std::string*) override {
    FUZZ_CHECK(packet.body.size() <= kSlpMaxBody);
    return true;
  }
  Result ReceivePacket(int, SlpPacket* packet, std::string*) override {
    if (packets_.empty()) return Result::kClosed;
    *packet = std::move(packets_.front());
    packets_.pop_front();
    return Result::kPacket;
  }
  bool InsidePacket() const override { return false; }

 private:
  std::deque<SlpPacket> packets_;
};

PadpOptions QuickOptions() {
  PadpOptions options;
  options.ackWaitMs = 1;
  options.maxTries = 2;
  return options;
}

void Padp(const std::vector<SlpPacket>& packets) {
  {
    ReplayChannel channel(packets);
    PadpSession padp(channel, QuickOptions(), "peer");
    for (;;) {
      LinkMessage message;
      std::string detail;
      const MessageTransport::Status status = padp.Receive(100, &message, &detail);
      if (status != MessageTransport::Status::kMessage) {
        FUZZ_CHECK(status == MessageTransport::Status::kClosed ||
                   status == MessageTransport::Status::kClosedInMessage ||
                   !detail.empty());
        break;
      }
      FUZZ_CHECK(message.payload.size() <= kPadpMaxMessage);
    }
  }
  {
    ReplayChannel channel(packets);
    PadpSession padp(channel, QuickOptions(), "peer");
    const std::vector<uint8_t> message(2500, 0x5A);
    std::string why;
    for (uint8_t id = 1; id < 4; ++id) {
      if (!padp.Send(id, message, 100, &why)) {
        FUZZ_CHECK(!why.empty());
        break;
      }
    }
  }
}

void Cmp(std::span<const uint8_t> bytes) {
  CmpMessage message;
  std::string error;
  if (!DecodeCmp(bytes, &message, &error)) {
    FUZZ_CHECK(!error.empty());
    return;
  }
  FUZZ_CHECK(EncodeCmp(message) == std::vector<uint8_t>(bytes.begin(), bytes.end()) ||
             bytes[kCmpReservedOffset] != 0 || bytes[kCmpReservedOffset + 1] != 0);
  const CmpMessage answer = CmpAnswerToWakeup(message, 57600, kCmpInitialBaud);
  FUZZ_CHECK(answer.type == kCmpTypeAbort || answer.baud <= 57600);
  uint32_t baud = 0;
  if (CmpSpeedFromAnswer(message, kCmpInitialBaud, &baud, &error)) FUZZ_CHECK(baud != 0);
}

// The fuzzer's bytes arriving on a line; whatever is sent vanishes.
class ReplayStream final : public sormel::os::ByteStream {
 public:
  ReplayStream(std::span<const uint8_t> bytes, size_t piece) : bytes_(bytes), piece_(piece) {}
  sormel::os::NetResult SendAll(const uint8_t*, size_t, int, std::string*) override {
    return sormel::os::NetResult::kOk;
  }
  sormel::os::NetResult ReceiveSome(uint8_t* buffer, size_t room, int, size_t* got,
                                    std::string*) override {
    *got = 0;
    if (at_ == bytes_.size()) return sormel::os::NetResult::kClosed;
    const size_t n = std::min({room, piece_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, buffer);
    at_ += n;
    *got = n;
    return sormel::os::NetResult::kOk;
  }
  void Shutdown() override {}
  void Close() override {}

 private:
  std::span<const uint8_t> bytes_;
  size_t piece_;
  size_t at_ = 0;
};

void Transports(std::span<const uint8_t> bytes, size_t piece) {
  SerialOptions options;
  options.padp = QuickOptions();
  for (const bool desktop : {true, false}) {
    SerialTransport transport(std::make_unique<ReplayStream>(bytes, piece), 100, options);
    std::string why;
    uint8_t last = 0;
    const bool open = desktop ? transport.OpenAsDesktop(&last, &why) : transport.OpenAsHandheld(&why);
    if (!open) {
      FUZZ_CHECK(!why.empty());
      continue;
    }
    for (;;) {
      LinkMessage message;
      std::string detail;
      if (transport.Receive(&message, &detail) != MessageTransport::Status::kMessage) break;
      FUZZ_CHECK(message.payload.size() <= transport.maxPayload());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  const size_t piece = size_t{data[0]} + 1;
  Padp(Packets(rest, piece));
  Cmp(rest);
  Transports(rest, piece);
  return 0;
}
