/*
 * Wraps payloads in packets and cuts a received byte stream back into them. FrameDecoder::Feed
 * first gathers the header, checks it, then gathers the payload, keeping its progress in the
 * decoder between calls. A finished packet stays there until TakeFrame hands it over and readies
 * the decoder for the next header.
 */
#include "palm/link/frame.h"

#include <algorithm>

#include "base/coding.h"
#include "palm/link/transport.h"

namespace sormel::palm {

uint8_t NextTransactionId(uint8_t id) {
  return NextDesktopTransactionId(id);
}

bool EncodeFrame(uint8_t transactionId, std::span<const uint8_t> payload,
                 std::vector<uint8_t>* out, std::string* error) {
  // Checked before anything is appended, so a refusal leaves *out as it was.
  if (payload.size() > kMaxFramePayload) {
    *error = "payload of " + std::to_string(payload.size()) + " bytes is longer than " +
             std::to_string(kMaxFramePayload) + ", the most a packet may carry";
    return false;
  }
  uint8_t header[kFrameHeaderSize];
  header[kFrameTypeOffset] = kFrameTypeData;
  header[kFrameTransactionOffset] = transactionId;
  WriteBe32(header + kFrameLengthOffset, static_cast<uint32_t>(payload.size()));
  out->insert(out->end(), header, header + kFrameHeaderSize);
  out->insert(out->end(), payload.begin(), payload.end());
  return true;
}

FrameDecoder::Status FrameDecoder::Feed(std::span<const uint8_t> bytes, size_t* used) {
  *used = 0;
  if (broken_) return Status::kBroken;
  // No bytes are taken here, so a caller that never calls TakeFrame makes no progress.
  if (ready_) return Status::kFrame;  // the caller has not taken the last one
  size_t at = 0;
  if (headerHave_ < kFrameHeaderSize) {
    const size_t take = std::min(kFrameHeaderSize - headerHave_, bytes.size());
    std::copy_n(bytes.begin(), take, header_ + headerHave_);
    headerHave_ += take;
    at += take;
    if (headerHave_ < kFrameHeaderSize) {
      *used = at;
      return Status::kNeedMore;
    }
    const uint8_t type = header_[kFrameTypeOffset];
    payloadSize_ = ReadBe32(header_ + kFrameLengthOffset);
    if (type != kFrameTypeData) {
      broken_ = true;
      error_ = "packet of type " + std::to_string(type) + ", not 1 (data)";
    } else if (payloadSize_ > kMaxFramePayload) {
      broken_ = true;
      error_ = "packet announces a payload of " + std::to_string(payloadSize_) +
               " bytes, more than the " + std::to_string(kMaxFramePayload) + " allowed";
    }
    if (broken_) {
      *used = at;
      return Status::kBroken;
    }
    frame_.type = type;
    frame_.transactionId = header_[kFrameTransactionOffset];
    frame_.payload.clear();
    // The announced size has passed the limit by now, so a peer cannot force a larger reservation.
    frame_.payload.reserve(payloadSize_);
  }
  // For a payload of 10 with 9 bytes fed, the header takes 6 and this takes 3; the next call takes
  // up to 7 more.
  const size_t take = std::min<size_t>(payloadSize_ - frame_.payload.size(), bytes.size() - at);
  frame_.payload.insert(frame_.payload.end(), bytes.begin() + static_cast<ptrdiff_t>(at),
                        bytes.begin() + static_cast<ptrdiff_t>(at + take));
  at += take;
  *used = at;
  // An announced size of 0 passes at once, completing the packet with its header.
  if (frame_.payload.size() < payloadSize_) return Status::kNeedMore;
  ready_ = true;
  return Status::kFrame;
}

Frame FrameDecoder::TakeFrame() {
  Frame out = std::move(frame_);
  // A moved-from payload has no specified contents, so the frame is replaced. Clearing headerHave_
  // below sends the next Feed back to reading a header.
  frame_ = Frame{};
  ready_ = false;
  headerHave_ = 0;
  payloadSize_ = 0;
  return out;
}

}  // namespace sormel::palm
