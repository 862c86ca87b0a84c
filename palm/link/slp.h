// Serial Link Protocol packets: the lowest layer of a serial (cradle) HotSync.
// Every packet on the line is a header, a body and a CRC:
//
//   0  signature 0xBE 0xEF 0xED
//   3  destination socket u8
//   4  source socket u8
//   5  packet type u8
//   6  body size u16, big-endian
//   8  transaction id u8
//   9  header checksum u8: bytes 0..8 added up, modulo 256
//  10  body
//  10 + size  CRC-16 u16, big-endian, over the header and the body
//
// The CRC is the CCITT polynomial 0x1021 taken most significant bit first,
// starting from 0, with nothing folded in at the end (the variant also known
// as XMODEM's: "123456789" gives 0x31C3).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sormel::palm {

inline constexpr uint8_t kSlpSignature[3] = {0xBE, 0xEF, 0xED};

inline constexpr size_t kSlpDestinationOffset = 3;
inline constexpr size_t kSlpSourceOffset = 4;
inline constexpr size_t kSlpTypeOffset = 5;
inline constexpr size_t kSlpSizeOffset = 6;
inline constexpr size_t kSlpTransactionOffset = 8;
inline constexpr size_t kSlpChecksumOffset = 9;
inline constexpr size_t kSlpHeaderSize = 10;
inline constexpr size_t kSlpCrcSize = 2;

// The well-known sockets; 0x04..0xCF are handed out dynamically and
// 0xD0..0xDF are kept for testing.
inline constexpr uint8_t kSlpSocketDebugger = 0;
inline constexpr uint8_t kSlpSocketConsole = 1;
inline constexpr uint8_t kSlpSocketRemoteUi = 2;
inline constexpr uint8_t kSlpSocketDlp = 3;

// Packet types.
inline constexpr uint8_t kSlpTypeSystem = 0;    // debugger, console, remote calls
inline constexpr uint8_t kSlpTypePadp = 2;      // padp.h
inline constexpr uint8_t kSlpTypeLoopback = 3;  // line tests; nothing to HotSync

// The largest body we send or accept: a PADP fragment of 1024 bytes behind
// the longest PADP header (6 bytes). A header announcing more is taken for
// damage, so what a peer can make us hold stays one packet of this size.
inline constexpr size_t kSlpMaxBody = 1024 + 6;
inline constexpr size_t kSlpMaxPacket = kSlpHeaderSize + kSlpMaxBody + kSlpCrcSize;

struct SlpPacket {
  uint8_t destination = kSlpSocketDlp;
  uint8_t source = kSlpSocketDlp;
  uint8_t type = kSlpTypePadp;
  uint8_t transactionId = 0;
  std::vector<uint8_t> body;
};

// The CRC-16 above over `bytes`, continuing from `crc` (0 to start).
uint16_t SlpCrc16(std::span<const uint8_t> bytes, uint16_t crc = 0);

// The header checksum of the 9 header bytes before it.
uint8_t SlpHeaderChecksum(const uint8_t* header);

// Appends the packet's image to *out. False, with *error, for a body longer
// than kSlpMaxBody (nothing is appended then).
bool EncodeSlpPacket(const SlpPacket& packet, std::vector<uint8_t>* out, std::string* error);

// Cuts the bytes of a serial line, arriving in pieces of any size, into
// packets. Bytes before a signature are skipped; a packet whose header
// checksum or CRC is wrong, or whose header announces a body longer than
// kSlpMaxBody, is dropped and counted, and the search for the next
// signature starts again at the byte after the dropped one's (a packet cut
// short on the line may hide the start of the next in what was taken for
// its body). It never holds more than kSlpMaxPacket bytes.
//
//   SlpDecoder decoder;
//   while (!bytes.empty()) {
//     size_t used = 0;
//     if (decoder.Feed(bytes, &used)) Handle(decoder.TakePacket());
//     bytes = bytes.subspan(used);
//   }
class SlpDecoder {
 public:
  SlpDecoder();

  // Takes bytes from the front of `bytes` until a packet is complete; *used
  // says how many. True when one is (TakePacket); bytes after it were not
  // taken. A packet may also complete from bytes held back after a dropped
  // one: call again, with no bytes if need be, until it returns false.
  bool Feed(std::span<const uint8_t> bytes, size_t* used);
  SlpPacket TakePacket();

  // Bytes held that may begin a packet.
  bool Holding() const { return !held_.empty(); }
  size_t held() const { return held_.size(); }
  // Packets dropped for a wrong checksum, CRC or size, and bytes skipped
  // looking for a signature (a dropped packet's first byte counts there too).
  uint64_t droppedPackets() const { return dropped_; }
  uint64_t skippedBytes() const { return skipped_; }

 private:
  // Looks at the held bytes: true when they begin with a whole packet.
  bool Scan();
  // Drops held bytes up to the next place a signature may start, at least
  // `atLeast` of them.
  void SkipTo(size_t atLeast);

  std::vector<uint8_t> held_;
  SlpPacket packet_;
  bool ready_ = false;
  uint64_t dropped_ = 0;
  uint64_t skipped_ = 0;
};

}  // namespace sormel::palm
