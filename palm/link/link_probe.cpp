/*
 * Tells NetSync from the serial protocol by a handheld's opening bytes without losing them for the
 * code that reads next. PeekLinkProtocol reads small pieces while LinkProtocolUndecided says more
 * are needed, then asks DetectLinkProtocol for the verdict. Both rest on the same two prefix
 * tests, which accept input of any length, even none, as long as nothing contradicts. What was
 * read goes into a ReplayByteStream that takes the stream's place.
 */
#include "palm/link/link_probe.h"

#include <algorithm>
#include <cstring>

#include "base/deadline.h"
#include "base/hex_text.h"
#include "palm/link/frame.h"
#include "palm/link/handshake.h"
#include "palm/link/slp.h"
#include "palm/link/transport.h"

namespace sormel::palm {

namespace {

// Whether `first` agrees with the start of an SLP packet / of the
// handheld's first NetSync packet as far as it goes.
bool AgreesWithSlp(std::span<const uint8_t> first) {
  for (size_t i = 0; i < first.size() && i < sizeof kSlpSignature; ++i) {
    if (first[i] != kSlpSignature[i]) return false;
  }
  return true;
}

bool AgreesWithNetSync(std::span<const uint8_t> first) {
  if (first.size() > 0 && first[0] != kFrameTypeData) return false;
  if (first.size() > 1 && first[1] != kHandheldOpeningTransactionId) return false;
  // The length can be judged only when the whole packet header is there. Length bytes 00 00 00 16
  // give 22, the size of handheld ritual 1; 0 or more than kMaxFramePayload rules NetSync out.
  if (first.size() >= kFrameHeaderSize) {
    uint32_t length = 0;
    for (size_t i = kFrameLengthOffset; i < kFrameHeaderSize; ++i)
      length = (length << 8) | first[i];
    if (length == 0 || length > kMaxFramePayload) return false;
  }
  if (first.size() > kFrameHeaderSize && first[kFrameHeaderSize] != kHandheldRitual1Function) {
    return false;
  }
  return true;
}

}  // namespace

LinkProtocol DetectLinkProtocol(std::span<const uint8_t> first) {
  if (first.size() >= sizeof kSlpSignature && AgreesWithSlp(first)) return LinkProtocol::kSerial;
  if (first.size() >= kLinkProtocolProbeSize && AgreesWithNetSync(first)) {
    return LinkProtocol::kNetSync;
  }
  return LinkProtocol::kUnknown;
}

// Each protocol counts only while its own deciding bytes are incomplete. No input at all is
// undecided, which makes PeekLinkProtocol read at least once.
bool LinkProtocolUndecided(std::span<const uint8_t> first) {
  return (first.size() < sizeof kSlpSignature && AgreesWithSlp(first)) ||
         (first.size() < kLinkProtocolProbeSize && AgreesWithNetSync(first));
}

os::NetResult ReplayByteStream::ReceiveSome(uint8_t* buffer, size_t room, int timeoutMs,
                                            size_t* got, std::string* why) {
  // Kept bytes and stream bytes are not mixed in one call, and kept ones come back at once
  // whatever timeoutMs is.
  if (replayAt_ < replay_.size()) {
    *got = std::min(room, replay_.size() - replayAt_);
    std::memcpy(buffer, replay_.data() + replayAt_, *got);
    replayAt_ += *got;
    if (replayAt_ == replay_.size()) {
      replay_.clear();
      replay_.shrink_to_fit();
      replayAt_ = 0;
    }
    return os::NetResult::kOk;
  }
  return stream_->ReceiveSome(buffer, room, timeoutMs, got, why);
}

// *stream is replaced on failure as well as on success, so the bytes already taken stay readable.
bool PeekLinkProtocol(std::unique_ptr<os::ByteStream>* stream, int timeoutMs,
                      LinkProtocol* protocol, std::string* why) {
  *protocol = LinkProtocol::kUnknown;
  std::vector<uint8_t> first;
  const Deadline deadline(timeoutMs);
  bool ok = true;
  for (bool firstTry = true; LinkProtocolUndecided(first); firstTry = false) {
    const int left = deadline.RemainingMs();
    uint8_t piece[kLinkProtocolProbeSize];
    size_t got = 0;
    // The first read is made even with no time left, so a timeoutMs of 0 still asks the stream
    // once. Undecided input is shorter than kLinkProtocolProbeSize, so the room asked for is at
    // least 1; after 3 bytes it is 4.
    const os::NetResult result =
        left == 0 && !firstTry
            ? os::NetResult::kTimedOut
            : (*stream)->ReceiveSome(piece, kLinkProtocolProbeSize - first.size(), left, &got, why);
    if (result != os::NetResult::kOk) {
      const std::string detail = *why;
      *why =
          "the handheld's first bytes (" + std::to_string(first.size()) + " so far): " +
          (result == os::NetResult::kTimedOut ? "not enough within " + os::DurationText(timeoutMs)
           : result == os::NetResult::kClosed ? "the connection closed"
                                              : detail);
      ok = false;
      break;
    }
    first.insert(first.end(), piece, piece + std::min(got, sizeof piece));
  }
  if (ok) {
    *protocol = DetectLinkProtocol(first);
    if (*protocol == LinkProtocol::kUnknown) {
      *why = "the handheld's first bytes begin neither NetSync nor the serial protocol:";
      for (uint8_t byte : first) *why += " " + HexByteText(byte).substr(2);
      ok = false;
    }
  }
  *stream = std::make_unique<ReplayByteStream>(std::move(first), std::move(*stream));
  return ok;
}

}  // namespace sormel::palm
