// Packet Assembly/Disassembly Protocol: whole messages over SLP packets
// (slp.h, packet type 2), cut into fragments of at most 1024 bytes, each
// acknowledged before the next goes out. The body of each SLP packet:
//
//   0  type u8    1 data, 2 acknowledgement, 4 tickle (keep-alive), 8 abort
//   1  flags u8   0x80 first fragment, 0x40 last fragment, 0x20 the
//                 receiver had no memory (on an acknowledgement), 0x10 the
//                 size below is 4 bytes long
//   2  size u16 (u32 with flag 0x10), big-endian: in the first fragment the
//      size of the whole message, in a later one the fragment's offset in it
//   4  (6) the fragment's bytes
//
// An acknowledgement goes back to the socket the fragment came from, with
// the fragment's transaction id, flags and size field and no bytes. A
// fragment not acknowledged within a wait is sent again, a bounded number
// of times; a receiver that sees the fragment it acknowledged last once more
// (same id, flags and size: its acknowledgement was lost) acknowledges it
// again and does not take it twice. Tickles only tell that the sender is
// alive; nothing answers them.
//
// The talk is strictly turn by turn: a side sends its next message only once
// it holds the whole of the other's last. So a new message from the peer,
// while we wait for the acknowledgement of our last fragment, tells that the
// peer has all of ours (the acknowledgement was lost); it counts as one and
// is kept for the next receive.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "palm/link/frame.h"
#include "palm/link/slp.h"
#include "palm/link/transport.h"

namespace sormel::palm {

inline constexpr size_t kPadpTypeOffset = 0;
inline constexpr size_t kPadpFlagsOffset = 1;
inline constexpr size_t kPadpSizeOffset = 2;
inline constexpr size_t kPadpHeaderSize = 4;
inline constexpr size_t kPadpLongHeaderSize = 6;

inline constexpr uint8_t kPadpTypeData = 0x01;
inline constexpr uint8_t kPadpTypeAck = 0x02;
inline constexpr uint8_t kPadpTypeTickle = 0x04;
inline constexpr uint8_t kPadpTypeAbort = 0x08;

inline constexpr uint8_t kPadpFlagFirst = 0x80;
inline constexpr uint8_t kPadpFlagLast = 0x40;
inline constexpr uint8_t kPadpFlagMemoryError = 0x20;
inline constexpr uint8_t kPadpFlagLongSize = 0x10;

// The most bytes one fragment carries.
inline constexpr size_t kPadpMaxFragment = 1024;
// The largest message we send or take: NetSync's largest, so that a DLP
// message goes over either.
inline constexpr size_t kPadpMaxMessage = kMaxFramePayload;
// The largest message the short size field holds. A longer one goes with
// the long form (flag 0x10 and a 4-byte size) on each of its fragments; a
// shorter one always with the short form.
inline constexpr size_t kPadpMaxShortMessage = 0xFFFF;

struct PadpHeader {
  uint8_t type = kPadpTypeData;
  uint8_t flags = 0;
  uint32_t size = 0;  // the message's size (first fragment) or the offset
};

// The body of an SLP packet carrying `header` and `data`: the size field is
// 4 bytes long when the header's flags say so, else 2 (header.size must fit).
std::vector<uint8_t> EncodePadpBody(const PadpHeader& header, std::span<const uint8_t> data);
// Reads the header of an SLP packet's body; *data is what follows it. False,
// with *error, when the body is shorter than its header.
bool DecodePadpBody(std::span<const uint8_t> body, PadpHeader* header,
                    std::span<const uint8_t>* data, std::string* error);

// What PADP needs of the line below it: whole SLP packets each way.
class SlpChannel {
 public:
  virtual ~SlpChannel() = default;
  enum class Result { kPacket, kTimedOut, kClosed, kFailed };
  virtual bool SendPacket(const SlpPacket& packet, std::string* why) = 0;
  // Waits at most timeoutMs (below 0: no limit) for the next packet.
  virtual Result ReceivePacket(int timeoutMs, SlpPacket* packet, std::string* why) = 0;
  // Whether bytes of a packet not yet complete are held.
  virtual bool InsidePacket() const = 0;

 protected:
  SlpChannel() = default;
};

struct PadpOptions {
  int ackWaitMs = 2000;  // the wait for each acknowledgement
  int maxTries = 10;     // sends of one fragment before giving up
  uint8_t socket = kSlpSocketDlp;  // ours and the peer's
};

// One side's PADP over a channel. What it holds is one message being put
// together (at most kPadpMaxMessage bytes) and one packet kept back.
class PadpSession {
 public:
  // `peer` names the other side in failure texts ("handheld", "desktop").
  PadpSession(SlpChannel& channel, const PadpOptions& options, std::string peer);

  // Sends one message with `id`, fragment by fragment, each sent again
  // until acknowledged or options.maxTries sends have gone; each wait lasts
  // the smaller of options.ackWaitMs and timeoutMs (below 0: no limit).
  // False, with *why, for a message longer than kPadpMaxMessage (nothing is
  // sent), a fragment never acknowledged ("no acknowledgement of ..."), an
  // acknowledgement telling the peer had no memory, a PADP abort or a
  // failed, closed line.
  bool Send(uint8_t id, std::span<const uint8_t> payload, int timeoutMs, std::string* why);

  // Waits at most timeoutMs in all for the next whole message,
  // acknowledging each fragment. kMalformed (*detail) for fragments that do
  // not make up a message: a message over kPadpMaxMessage, a fragment at
  // the wrong offset or past the announced size, first and last flags that
  // disagree with it; kFailed for a PADP abort or a failed line.
  MessageTransport::Status Receive(int timeoutMs, LinkMessage* message, std::string* detail);

  // Names the other side in failure texts from now on.
  void SetPeer(std::string peer) { peer_ = std::move(peer); }

  // Whether part of a message, or of a packet, has arrived.
  bool InsideMessage() const { return assembling_ || channel_.InsidePacket(); }

  uint64_t retransmissions() const { return retransmissions_; }
  uint64_t duplicates() const { return duplicates_; }
  uint64_t ignoredPackets() const { return ignored_; }

 private:
  enum class Taken { kIgnored, kPart, kComplete, kMalformed, kFailed };
  // Whether a packet carries PADP between our socket and the peer's.
  bool Ours(const SlpPacket& packet) const;
  bool IsDuplicate(uint8_t id, const PadpHeader& header) const;
  bool Acknowledge(const SlpPacket& packet, const PadpHeader& header, std::string* why);
  // One data fragment on the receiving side.
  Taken TakeData(const SlpPacket& packet, const PadpHeader& header,
                 std::span<const uint8_t> data, std::string* detail);

  SlpChannel& channel_;
  PadpOptions options_;
  std::string peer_;
  // The message being put together.
  bool assembling_ = false;
  uint8_t messageId_ = 0;
  size_t messageSize_ = 0;
  std::vector<uint8_t> message_;
  // The fragment acknowledged last.
  bool acknowledged_ = false;
  uint8_t lastId_ = 0;
  PadpHeader lastHeader_;
  // A packet that arrived while we waited for an acknowledgement.
  std::optional<SlpPacket> kept_;
  uint64_t retransmissions_ = 0;
  uint64_t duplicates_ = 0;
  uint64_t ignored_ = 0;
};

}  // namespace sormel::palm
