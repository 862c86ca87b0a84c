/*
 * Writes SLP packets and finds them again in a byte stream that may hold noise or damaged packets.
 * The decoder collects bytes in held_, and Scan tests the signature, the header checksum and the
 * CRC as soon as enough bytes are there. When a test fails, it moves only to the next place a
 * signature could start, so a good packet within the rejected bytes is still found. A finished
 * packet waits in packet_, and Feed takes no more bytes until TakePacket is called.
 */
#include "palm/link/slp.h"

#include <algorithm>
#include <utility>

#include "base/coding.h"

namespace sormel::palm {
namespace {

// Whether the held bytes from `at` on can be the start of a signature (all
// of it, or as much of it as there is).
bool SignatureCanStartAt(const std::vector<uint8_t>& bytes, size_t at) {
  const size_t n = std::min(bytes.size() - at, sizeof kSlpSignature);
  return std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at + n), kSlpSignature);
}

}  // namespace

uint16_t SlpCrc16(std::span<const uint8_t> bytes, uint16_t crc) {
  for (const uint8_t byte : bytes) {
    // The shift binds tighter than the xor: the byte enters at the high end of the register.
    crc = static_cast<uint16_t>(crc ^ byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      // For example, 0x8000 shifts to 0x10000, becomes 0x11021 and is cut to 0x1021.
      crc = static_cast<uint16_t>(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

uint8_t SlpHeaderChecksum(const uint8_t* header) {
  unsigned sum = 0;
  for (size_t i = 0; i < kSlpChecksumOffset; ++i) sum += header[i];
  return static_cast<uint8_t>(sum);
}

bool EncodeSlpPacket(const SlpPacket& packet, std::vector<uint8_t>* out, std::string* error) {
  if (packet.body.size() > kSlpMaxBody) {
    *error = "SLP body of " + std::to_string(packet.body.size()) + " bytes, more than " +
             std::to_string(kSlpMaxBody);
    return false;
  }
  // The packet is appended; what `out` already holds stays.
  const size_t start = out->size();
  out->resize(start + kSlpHeaderSize + packet.body.size() + kSlpCrcSize);
  uint8_t* p = out->data() + start;
  std::copy(std::begin(kSlpSignature), std::end(kSlpSignature), p);
  p[kSlpDestinationOffset] = packet.destination;
  p[kSlpSourceOffset] = packet.source;
  p[kSlpTypeOffset] = packet.type;
  WriteBe16(p + kSlpSizeOffset, static_cast<uint16_t>(packet.body.size()));
  p[kSlpTransactionOffset] = packet.transactionId;
  // Summed once the fields before it are set; the CRC below covers the header with this checksum,
  // so it comes last.
  p[kSlpChecksumOffset] = SlpHeaderChecksum(p);
  std::copy(packet.body.begin(), packet.body.end(), p + kSlpHeaderSize);
  const size_t crcAt = kSlpHeaderSize + packet.body.size();
  WriteBe16(p + crcAt, SlpCrc16(std::span<const uint8_t>(p, crcAt)));
  return true;
}

SlpDecoder::SlpDecoder() {
  held_.reserve(kSlpMaxPacket);
}

// Stops at the byte that completes a packet, so *used may be less than the input; the caller must
// offer the rest again.
bool SlpDecoder::Feed(std::span<const uint8_t> bytes, size_t* used) {
  *used = 0;
  if (ready_ || Scan()) return true;
  for (const uint8_t byte : bytes) {
    held_.push_back(byte);
    ++*used;
    if (Scan()) return true;
  }
  return false;
}

SlpPacket SlpDecoder::TakePacket() {
  ready_ = false;
  return std::move(packet_);
}

void SlpDecoder::SkipTo(size_t atLeast) {
  size_t at = std::min(atLeast, held_.size());
  while (at < held_.size() && !SignatureCanStartAt(held_, at)) ++at;
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(at));
  skipped_ += at;
}

bool SlpDecoder::Scan() {
  if (ready_) return true;
  for (;;) {
    if (!held_.empty() && !SignatureCanStartAt(held_, 0)) {
      // Dropping at least one byte ensures that the loop moves on.
      SkipTo(1);
      continue;
    }
    if (held_.size() < kSlpHeaderSize) return false;
    const uint8_t* p = held_.data();
    const size_t bodySize = ReadBe16(p + kSlpSizeOffset);
    // The size is tested before waiting for the body, or a damaged size of up to 65535 would hold
    // up the packets behind it.
    if (p[kSlpChecksumOffset] != SlpHeaderChecksum(p) || bodySize > kSlpMaxBody) {
      ++dropped_;
      SkipTo(1);
      continue;
    }
    const size_t crcAt = kSlpHeaderSize + bodySize;
    if (held_.size() < crcAt + kSlpCrcSize) return false;
    if (ReadBe16(p + crcAt) != SlpCrc16(std::span<const uint8_t>(p, crcAt))) {
      ++dropped_;
      SkipTo(1);
      continue;
    }
    packet_.destination = p[kSlpDestinationOffset];
    packet_.source = p[kSlpSourceOffset];
    packet_.type = p[kSlpTypeOffset];
    packet_.transactionId = p[kSlpTransactionOffset];
    packet_.body.assign(p + kSlpHeaderSize, p + crcAt);
    // Bytes after the packet stay held for the next Scan.
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(crcAt + kSlpCrcSize));
    ready_ = true;
    return true;
  }
}

}  // namespace sormel::palm
