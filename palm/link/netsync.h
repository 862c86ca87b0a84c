// NetSync: DLP messages in NetSync packets (frame.h) over a byte stream,
// opened by the five-message handshake (handshake.h). A Network HotSync
// runs it over a TCP connection to port 14238; the USB cradles of the later
// handhelds carry the same packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "palm/link/frame.h"
#include "palm/link/handshake.h"
#include "palm/link/transport.h"
#include "platform/os/net.h"

namespace sormel::palm {

// The default port a handheld connects to.
inline constexpr uint16_t kNetSyncPort = 14238;

// What is held in memory is one packet of at most kMaxFramePayload and one
// receive buffer.
class NetSyncTransport final : public MessageTransport {
 public:
  NetSyncTransport(std::unique_ptr<os::ByteStream> stream, int timeoutMs);

  // Over a TCP connection; the ritual we send announces this side of the
  // connection (the address the peer reached us at) unless told otherwise.
  static std::unique_ptr<NetSyncTransport> OverTcp(os::TcpSocket socket, int timeoutMs);

  // The address and port our ritual (the desktop's 1, the handheld's 2)
  // announces; none unless set (or taken from the TCP connection).
  void SetAnnouncedAddress(const RitualAddress& address);
  // The order of the three words of the handheld's ritual 2: by default a
  // 68k handheld's (big-endian).
  void SetWordOrder(RitualWordOrder order);
  // What the peer's ritual announced (after the opening).
  const RitualAddress& peerAddress() const { return peerAddress_; }

  Status Receive(LinkMessage* message, std::string* detail) override;
  // A packet carries at most kMaxFramePayload.
  bool Send(uint8_t transactionId, std::span<const uint8_t> payload, std::string* why) override;

  // The desktop waits for the handheld's ritual 1, answers it, waits for
  // its ritual 2, sends ours and waits for its ritual 3, checking each
  // message and that each answer carries the id of what it answers.
  bool OpenAsDesktop(uint8_t* lastTransactionId, std::string* why) override;
  // The handheld sends ritual 1 (id 0xFF), checks the desktop's ritual 1,
  // answers with ritual 2, checks the desktop's ritual 2 and answers with
  // ritual 3, each answer with the id of the message it answers.
  bool OpenAsHandheld(std::string* why) override;

  size_t maxPayload() const override { return kMaxFramePayload; }

 private:
  std::unique_ptr<os::ByteStream> stream_;
  FrameDecoder decoder_;
  std::vector<uint8_t> buffer_;  // received, [bufferAt_, bufferEnd_) not yet decoded
  size_t bufferAt_ = 0;
  size_t bufferEnd_ = 0;
  RitualAddress announced_;
  RitualWordOrder wordOrder_ = RitualWordOrder::kBigEndian;
  RitualAddress peerAddress_;
};

}  // namespace sormel::palm
