// NetSync packets: the framing that carries the handshake and every DLP
// message over a TCP connection (port 14238) and over the USB cradles of the
// later handhelds.
//
// Packet layout, every number big-endian:
//   0  type u8             1 = data; no other type is known to us
//   1  transaction id u8
//   2  payload length u32
//   6  payload
//
// Transaction ids: the handheld opens with id 0xFF; from then on the desktop
// numbers each packet it sends 1, 2, ..., 0xFE, 1, ... (0 and 0xFF are never
// used again) and the handheld answers each with the same id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sormel::palm {

inline constexpr size_t kFrameTypeOffset = 0;
inline constexpr size_t kFrameTransactionOffset = 1;
inline constexpr size_t kFrameLengthOffset = 2;
inline constexpr size_t kFrameHeaderSize = 6;

inline constexpr uint8_t kFrameTypeData = 1;

// The largest payload we send or accept. A DLP message carries at most one
// large argument, a record or block of at most 64 KiB (the short argument
// form's 16-bit length); the message and argument headers and the fixed
// fields around the data take a few dozen bytes more. 0x10000 + 1 KiB holds
// any such message with room to spare, and bounds what a peer can make us
// hold in memory to one payload of this size.
inline constexpr uint32_t kMaxFramePayload = 0x10000 + 0x400;

// The id of the handheld's first packet, and the desktop's first and next.
inline constexpr uint8_t kHandheldOpeningTransactionId = 0xFF;
inline constexpr uint8_t kDesktopFirstTransactionId = 1;
// The id the desktop gives the packet after one with `id`: 1..0xFE in turn.
uint8_t NextTransactionId(uint8_t id);

struct Frame {
  uint8_t type = kFrameTypeData;
  uint8_t transactionId = 0;
  std::vector<uint8_t> payload;
};

// Appends the packet image of a data packet to *out. False, with *error
// saying why, for a payload longer than kMaxFramePayload (nothing is
// appended then).
bool EncodeFrame(uint8_t transactionId, std::span<const uint8_t> payload,
                 std::vector<uint8_t>* out, std::string* error);

// Cuts a byte stream, arriving in pieces of any size, into packets. It holds
// at most one packet header and one payload of at most kMaxFramePayload.
//
//   FrameDecoder decoder;
//   while (!bytes.empty()) {
//     size_t used = 0;
//     FrameDecoder::Status status = decoder.Feed(bytes, &used);
//     bytes = bytes.subspan(used);
//     if (status == FrameDecoder::Status::kFrame) Handle(decoder.TakeFrame());
//     if (status == FrameDecoder::Status::kBroken) Fail(decoder.error());
//   }
class FrameDecoder {
 public:
  enum class Status {
    kNeedMore,  // every byte given was taken; the packet is not complete yet
    kFrame,     // a packet is complete (TakeFrame); bytes after it were not taken
    kBroken,    // the stream is not a packet stream (error()); stays so
  };

  // Takes bytes from the front of `bytes` up to the end of the next packet;
  // *used says how many. A packet of a type other than data, or announcing a
  // payload longer than kMaxFramePayload, breaks the stream: it is rejected
  // as soon as its header is complete, before any of its payload is held.
  Status Feed(std::span<const uint8_t> bytes, size_t* used);

  // The packet completed by the last Feed; the decoder then starts on the
  // next one. Only valid after Feed returned kFrame.
  Frame TakeFrame();

  // Whether a packet has been started but not completed (at the end of a
  // stream: a truncated packet).
  bool InsidePacket() const { return headerHave_ > 0; }
  const std::string& error() const { return error_; }

 private:
  uint8_t header_[kFrameHeaderSize] = {};
  size_t headerHave_ = 0;
  uint32_t payloadSize_ = 0;
  Frame frame_;
  bool ready_ = false;
  bool broken_ = false;
  std::string error_;
};

}  // namespace sormel::palm
