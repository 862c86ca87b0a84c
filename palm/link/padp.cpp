/*
 * Carries whole messages over a packet channel by sending one fragment at a time and waiting for
 * its acknowledgement. Send cuts and repeats fragments; Receive passes arriving ones to TakeData,
 * which checks them, appends them to message_ and acknowledges them. Both read the same channel
 * and share the record of the fragment acknowledged last, so a repeat from the peer is answered
 * whichever of the two is running. When Send meets the start of the peer's next message, it parks
 * that packet in kept_, and the next Receive takes it before it reads the channel.
 */
#include "palm/link/padp.h"

#include <algorithm>
#include <utility>

#include "base/coding.h"
#include "base/deadline.h"
#include "base/hex_text.h"
#include "platform/os/net.h"

namespace sormel::palm {
namespace {

// A first fragment's size field holds the message's length, so only later fragments can be named
// by offset.
std::string FragmentText(uint8_t id, const PadpHeader& header) {
  return (header.flags & kPadpFlagFirst ? "the first fragment"
                                        : "the fragment at offset " + std::to_string(header.size)) +
         " of message " + HexByteText(id);
}

}  // namespace

std::vector<uint8_t> EncodePadpBody(const PadpHeader& header, std::span<const uint8_t> data) {
  const bool isLong = header.flags & kPadpFlagLongSize;
  const size_t headerSize = isLong ? kPadpLongHeaderSize : kPadpHeaderSize;
  std::vector<uint8_t> body(headerSize + data.size());
  body[kPadpTypeOffset] = header.type;
  body[kPadpFlagsOffset] = header.flags;
  if (isLong) {
    WriteBe32(body.data() + kPadpSizeOffset, header.size);
  } else {
    // The cast keeps the low 16 bits, so a larger size needs kPadpFlagLongSize set by the caller.
    // Send sets it on each fragment of a payload over 0xFFFF bytes, which covers the offsets too.
    WriteBe16(body.data() + kPadpSizeOffset, static_cast<uint16_t>(header.size));
  }
  std::copy(data.begin(), data.end(), body.begin() + static_cast<std::ptrdiff_t>(headerSize));
  return body;
}

// On success *data points into `body` and lives no longer than the bytes behind it; callers keep
// the packet while they use it.
bool DecodePadpBody(std::span<const uint8_t> body, PadpHeader* header,
                    std::span<const uint8_t>* data, std::string* error) {
  if (body.size() < kPadpHeaderSize) {
    *error = "PADP header cut short: " + std::to_string(body.size()) + " bytes";
    return false;
  }
  header->type = body[kPadpTypeOffset];
  header->flags = body[kPadpFlagsOffset];
  size_t headerSize = kPadpHeaderSize;
  if (header->flags & kPadpFlagLongSize) {
    headerSize = kPadpLongHeaderSize;
    // A body of 4 or 5 bytes passes the first check but ends inside the 4-byte size field.
    if (body.size() < headerSize) {
      *error = "long PADP header cut short: " + std::to_string(body.size()) + " bytes";
      return false;
    }
    header->size = ReadBe32(body.data() + kPadpSizeOffset);
  } else {
    header->size = ReadBe16(body.data() + kPadpSizeOffset);
  }
  *data = body.subspan(headerSize);
  return true;
}

PadpSession::PadpSession(SlpChannel& channel, const PadpOptions& options, std::string peer)
    : channel_(channel), options_(options), peer_(std::move(peer)) {
  // With no tries at all, Send would report a missing acknowledgement without having sent
  // anything.
  options_.maxTries = std::max(1, options_.maxTries);
  options_.ackWaitMs = std::max(1, options_.ackWaitMs);
}

bool PadpSession::Ours(const SlpPacket& packet) const {
  return packet.type == kSlpTypePadp && packet.destination == options_.socket &&
         packet.source == options_.socket;
}

// Compares id, flags and size field, not the data. acknowledged_ keeps the zeroed initial values
// from matching a real fragment. Two one-fragment messages in a row with the same id and length
// look like a repeat, so a peer has to change the id between them.
bool PadpSession::IsDuplicate(uint8_t id, const PadpHeader& header) const {
  return acknowledged_ && id == lastId_ && header.flags == lastHeader_.flags &&
         header.size == lastHeader_.size;
}

// Answers with the addresses swapped and the long-size flag echoed, so the size field keeps its
// width. The memory-error bit is cleared because Send takes it on an acknowledgement as a refusal.
// The fragment is recorded only once the answer has gone out, and with its flags as received, so
// that a repeat compares equal.
bool PadpSession::Acknowledge(const SlpPacket& packet, const PadpHeader& header, std::string* why) {
  SlpPacket ack;
  ack.destination = packet.source;
  ack.source = packet.destination;
  ack.type = kSlpTypePadp;
  ack.transactionId = packet.transactionId;
  ack.body = EncodePadpBody(
      PadpHeader{kPadpTypeAck, static_cast<uint8_t>(header.flags & ~kPadpFlagMemoryError),
                 header.size},
      {});
  if (!channel_.SendPacket(ack, why)) return false;
  acknowledged_ = true;
  lastId_ = packet.transactionId;
  lastHeader_ = header;
  return true;
}

PadpSession::Taken PadpSession::TakeData(const SlpPacket& packet, const PadpHeader& header,
                                         std::span<const uint8_t> data, std::string* detail) {
  const uint8_t id = packet.transactionId;
  // This has to come first: a repeated first fragment would otherwise count as a message begun
  // inside another, and a repeat of a last fragment as one without its first.
  if (IsDuplicate(id, header)) {
    ++duplicates_;
    return Acknowledge(packet, header, detail) ? Taken::kIgnored : Taken::kFailed;
  }
  if (header.flags & kPadpFlagFirst) {
    if (assembling_) {
      *detail = "message " + HexByteText(id) + " began while message " + HexByteText(messageId_) +
                " stood at " + std::to_string(message_.size()) + " of " +
                std::to_string(messageSize_) + " bytes";
      return Taken::kMalformed;
    }
    // Checked before the reserve below, since the 4-byte size field can announce almost 4 GiB.
    if (header.size > kPadpMaxMessage) {
      *detail = "message " + HexByteText(id) + " of " + std::to_string(header.size) +
                " bytes, more than " + std::to_string(kPadpMaxMessage);
      return Taken::kMalformed;
    }
    assembling_ = true;
    messageId_ = id;
    messageSize_ = header.size;
    message_.clear();
    message_.reserve(messageSize_);
  } else {
    if (!assembling_ || id != messageId_) {
      *detail = FragmentText(id, header) + " without its first";
      return Taken::kMalformed;
    }
    if (header.size != message_.size()) {
      *detail = FragmentText(id, header) + " where " + std::to_string(message_.size()) + " was due";
      return Taken::kMalformed;
    }
  }
  // The subtraction cannot wrap: this check keeps message_ from growing past messageSize_.
  if (data.size() > messageSize_ - message_.size()) {
    *detail = FragmentText(id, header) + " runs past the message's " +
              std::to_string(messageSize_) + " bytes";
    return Taken::kMalformed;
  }
  // A message of 2500 bytes comes as 1024, 1024 and 452 bytes and is complete at 2048 + 452. An
  // empty message is complete with its first fragment, which must then carry both flags.
  const bool complete = message_.size() + data.size() == messageSize_;
  if (complete != static_cast<bool>(header.flags & kPadpFlagLast)) {
    *detail = FragmentText(id, header) + (complete ? " completes the message but is not marked last"
                                                   : " is marked last before the message is whole");
    return Taken::kMalformed;
  }
  message_.insert(message_.end(), data.begin(), data.end());
  if (!Acknowledge(packet, header, detail)) return Taken::kFailed;
  if (!complete) return Taken::kPart;
  assembling_ = false;
  return Taken::kComplete;
}

// One deadline covers the whole call, so ignored packets and partial messages don't extend it.
// After a timeout the fragments taken so far stay in message_, and the next call goes on from
// there.
MessageTransport::Status PadpSession::Receive(int timeoutMs, LinkMessage* message,
                                              std::string* detail) {
  using Status = MessageTransport::Status;
  const Deadline deadline(timeoutMs);
  for (;;) {
    SlpPacket packet;
    // Send left this packet unacknowledged; it goes through the same checks as a fresh one and is
    // acknowledged in TakeData. It is taken even when no time is left.
    if (kept_) {
      packet = std::move(*kept_);
      kept_.reset();
    } else {
      const int left = deadline.RemainingMs();
      if (left == 0) return Status::kTimedOut;
      switch (channel_.ReceivePacket(left, &packet, detail)) {
        case SlpChannel::Result::kPacket:
          break;
        case SlpChannel::Result::kTimedOut:
          return Status::kTimedOut;
        case SlpChannel::Result::kClosed:
          return InsideMessage() ? Status::kClosedInMessage : Status::kClosed;
        case SlpChannel::Result::kFailed:
          return Status::kFailed;
      }
    }
    PadpHeader header;
    std::span<const uint8_t> data;
    if (!Ours(packet)) {
      ++ignored_;
      continue;
    }
    // A body that can't be decoded ends the call here, while Send only counts it and goes on
    // waiting.
    if (!DecodePadpBody(packet.body, &header, &data, detail)) return Status::kMalformed;
    switch (header.type) {
      case kPadpTypeData:
        break;
      case kPadpTypeAbort:
        *detail = "the " + peer_ + " aborted the connection";
        return Status::kFailed;
      default:  // tickles, and acknowledgements that came too late
        ++ignored_;
        continue;
    }
    switch (TakeData(packet, header, data, detail)) {
      case Taken::kIgnored:
      case Taken::kPart:
        continue;
      case Taken::kComplete:
        message->transactionId = messageId_;
        message->payload = std::move(message_);
        // A moved-from vector has an unspecified value; this makes it empty again.
        message_.clear();
        return Status::kMessage;
      case Taken::kMalformed:
        return Status::kMalformed;
      case Taken::kFailed:
        return Status::kFailed;
    }
  }
}

bool PadpSession::Send(uint8_t id, std::span<const uint8_t> payload, int timeoutMs,
                       std::string* why) {
  if (payload.size() > kPadpMaxMessage) {
    *why = "message of " + std::to_string(payload.size()) + " bytes, more than " +
           std::to_string(kPadpMaxMessage);
    return false;
  }
  // timeoutMs limits each wait, not the whole call: with ackWaitMs 2000, timeoutMs 500 and 10
  // tries, one fragment can take about 5 seconds before Send gives up.
  const int ackWait = timeoutMs >= 0 ? std::min(options_.ackWaitMs, timeoutMs) : options_.ackWaitMs;
  size_t offset = 0;
  // The body runs at least once, so an empty payload still goes out as one fragment marked first
  // and last, with size 0.
  do {
    const size_t n = std::min(kPadpMaxFragment, payload.size() - offset);
    const bool last = offset + n == payload.size();
    PadpHeader header;
    header.type = kPadpTypeData;
    // A payload of 2500 bytes gives flags 0x80 with size 2500, flags 0 with size 1024, and flags
    // 0x40 with size 2048. The long form depends on the whole payload, so all its fragments use
    // the same form.
    header.flags =
        static_cast<uint8_t>((offset == 0 ? kPadpFlagFirst : 0) | (last ? kPadpFlagLast : 0) |
                             (payload.size() > kPadpMaxShortMessage ? kPadpFlagLongSize : 0));
    header.size = static_cast<uint32_t>(offset == 0 ? payload.size() : offset);
    SlpPacket fragment;
    fragment.destination = options_.socket;
    fragment.source = options_.socket;
    fragment.type = kSlpTypePadp;
    fragment.transactionId = id;
    fragment.body = EncodePadpBody(header, payload.subspan(offset, n));

    bool acknowledged = false;
    for (int attempt = 1; attempt <= options_.maxTries && !acknowledged; ++attempt) {
      if (attempt > 1) ++retransmissions_;
      if (!channel_.SendPacket(fragment, why)) return false;
      // Each attempt gets a fresh wait, but unrelated packets arriving within it don't prolong it.
      const Deadline deadline(ackWait);
      while (!acknowledged) {
        const int left = deadline.RemainingMs();
        if (left == 0) break;
        SlpPacket packet;
        std::string detail;
        const SlpChannel::Result result = channel_.ReceivePacket(left, &packet, &detail);
        if (result == SlpChannel::Result::kTimedOut) break;
        if (result == SlpChannel::Result::kClosed) {
          *why = "the " + peer_ + " closed the connection before acknowledging " +
                 FragmentText(id, header);
          return false;
        }
        if (result == SlpChannel::Result::kFailed) {
          *why = detail;
          return false;
        }
        PadpHeader got;
        std::span<const uint8_t> data;
        if (!Ours(packet) || !DecodePadpBody(packet.body, &got, &data, &detail)) {
          ++ignored_;
          continue;
        }
        // The size field tells the fragments of one message apart: later ones carry rising
        // offsets, all below the total in the first. A late acknowledgement of an earlier fragment
        // therefore doesn't match and is ignored.
        if (got.type == kPadpTypeAck && packet.transactionId == id && got.size == header.size) {
          if (got.flags & kPadpFlagMemoryError) {
            *why = "the " + peer_ + " had no memory for " + FragmentText(id, header);
            return false;
          }
          acknowledged = true;
        } else if (got.type == kPadpTypeAbort) {
          *why = "the " + peer_ + " aborted the connection";
          return false;
        } else if (got.type == kPadpTypeData && IsDuplicate(packet.transactionId, got)) {
          // The peer is repeating a fragment because our acknowledgement didn't reach it. It is
          // answered again, and the wait for our own acknowledgement goes on.
          ++duplicates_;
          if (!Acknowledge(packet, got, why)) return false;
        } else if (got.type == kPadpTypeData && last && (got.flags & kPadpFlagFirst)) {
          // Tested after the duplicate case, or a repeated one-fragment message would be kept as a
          // new one. Only our last fragment qualifies, since before it the peer cannot hold our
          // whole message. If the peer repeats this packet before Receive acknowledges it, the
          // copy is later recognised as a duplicate.
          kept_ = std::move(packet);
          acknowledged = true;
        } else {
          ++ignored_;
        }
      }
    }
    if (!acknowledged) {
      *why = "no acknowledgement of " + FragmentText(id, header) + " from the " + peer_ +
             " after " + std::to_string(options_.maxTries) + " tries, " +
             os::DurationText(ackWait) + " each";
      return false;
    }
    offset += n;
  } while (offset < payload.size());
  return true;
}

}  // namespace sormel::palm
