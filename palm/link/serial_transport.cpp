/*
 * Turns a byte stream into a channel of SLP packets, runs a PADP session over it and performs the
 * CMP opening from either end. Received bytes pass from the channel's buffer through the decoder
 * to the session, which hands up whole messages; sending goes the opposite way. Both openings use
 * the transport's own Send and Receive, then settle the long form, and change the speed last.
 * Until an opening or ResumeAsDesktop sets longForm_, maxPayload gives the short form's limit.
 */
#include "palm/link/serial_transport.h"

#include <utility>

#include "base/deadline.h"
#include "base/hex_text.h"

namespace sormel::palm {
namespace {

// Bytes taken from the stream at a time.
constexpr size_t kReceiveBufferSize = 4096;

}  // namespace

// SLP packets over the byte stream.
class SerialTransport::StreamChannel final : public SlpChannel {
 public:
  StreamChannel(std::unique_ptr<os::ByteStream> stream, int sendTimeoutMs)
      : stream_(std::move(stream)), sendTimeoutMs_(sendTimeoutMs), buffer_(kReceiveBufferSize) {}

  bool SendPacket(const SlpPacket& packet, std::string* why) override {
    std::vector<uint8_t> bytes;
    if (!EncodeSlpPacket(packet, &bytes, why)) return false;
    switch (stream_->SendAll(bytes.data(), bytes.size(), sendTimeoutMs_, why)) {
      case os::NetResult::kOk:
        return true;
      case os::NetResult::kClosed:
        *why = "the line closed";
        return false;
      case os::NetResult::kTimedOut:
        *why = "could not send within " + os::DurationText(sendTimeoutMs_);
        return false;
      case os::NetResult::kFailed:
        return false;
    }
    return false;
  }

  // Bytes left from the last read are decoded before the stream is touched, as one read can bring
  // several packets. Packets already received are thus returned even when no time is left.
  Result ReceivePacket(int timeoutMs, SlpPacket* packet, std::string* why) override {
    const Deadline deadline(timeoutMs);
    for (;;) {
      for (;;) {
        size_t used = 0;
        // Called even with an empty range: after a dropped packet the decoder may still hold a
        // complete one among the bytes it kept.
        const bool whole =
            decoder_.Feed(std::span<const uint8_t>(buffer_.data() + at_, end_ - at_), &used);
        at_ += used;
        if (whole) {
          *packet = decoder_.TakePacket();
          return Result::kPacket;
        }
        if (at_ == end_) break;
      }
      const int waitMs = deadline.RemainingMs();
      if (waitMs == 0) return Result::kTimedOut;
      size_t got = 0;
      switch (stream_->ReceiveSome(buffer_.data(), buffer_.size(), waitMs, &got, why)) {
        case os::NetResult::kOk:
          // The buffer is refilled only once at_ has reached end_, so no undecoded byte is
          // overwritten.
          at_ = 0;
          end_ = got;
          break;
        case os::NetResult::kClosed:
          // A packet cut off by the close stays in the decoder, and InsidePacket lets the session
          // tell this from a close between messages.
          return Result::kClosed;
        case os::NetResult::kTimedOut:
          return Result::kTimedOut;
        case os::NetResult::kFailed:
          return Result::kFailed;
      }
    }
  }

  bool InsidePacket() const override { return decoder_.Holding(); }
  uint64_t droppedPackets() const { return decoder_.droppedPackets(); }

 private:
  std::unique_ptr<os::ByteStream> stream_;
  int sendTimeoutMs_;
  SlpDecoder decoder_;
  std::vector<uint8_t> buffer_;  // received, [at_, end_) not yet decoded
  size_t at_ = 0;
  size_t end_ = 0;
};

// The session keeps a reference to *channel_. Because channel_ is declared before padp_, it is
// built first and destroyed last; keep that order in the class.
SerialTransport::SerialTransport(std::unique_ptr<os::ByteStream> stream, int timeoutMs,
                                 const SerialOptions& options)
    : MessageTransport(timeoutMs),
      channel_(std::make_unique<StreamChannel>(std::move(stream), timeoutMs)),
      padp_(std::make_unique<PadpSession>(*channel_, options.padp, "peer")),
      options_(options),
      baud_(options.currentBaud) {}

// Defined here because StreamChannel is incomplete in the header, and unique_ptr needs the whole
// type to delete it.
SerialTransport::~SerialTransport() = default;

void SerialTransport::SetSpeedChange(SpeedChange change) {
  speedChange_ = std::move(change);
}

uint64_t SerialTransport::droppedPackets() const {
  return channel_->droppedPackets();
}

MessageTransport::Status SerialTransport::Receive(LinkMessage* message, std::string* detail) {
  return padp_->Receive(timeoutMs(), message, detail);
}

bool SerialTransport::Send(uint8_t transactionId, std::span<const uint8_t> payload,
                           std::string* why) {
  return padp_->Send(transactionId, payload, timeoutMs(), why);
}

// The callback runs only when the speed differs; without a callback the new speed is just
// recorded. If it fails, baud_ keeps the old value.
bool SerialTransport::ChangeSpeed(uint32_t baud, std::string* why) {
  if (baud != baud_ && speedChange_ && !speedChange_(baud, why)) return false;
  baud_ = baud;
  return true;
}

// The order matters: the wakeup is read, the init is sent and acknowledged at the old speed, and
// only then does the speed change.
bool SerialTransport::OpenAsDesktop(uint8_t* lastTransactionId, std::string* why) {
  *lastTransactionId = 0;
  padp_->SetPeer("handheld");
  LinkMessage message;
  std::string detail;
  const Status status = Receive(&message, &detail);
  if (status != Status::kMessage) {
    *why = "waiting for the wakeup: " + ReceiveFailureText(status, "handheld", detail, timeoutMs());
    return false;
  }
  CmpMessage wakeup;
  if (!DecodeCmp(message.payload, &wakeup, &detail) || wakeup.type != kCmpTypeWakeup) {
    *why = "no CMP wakeup: " +
           (detail.empty() ? "CMP message of type " + HexByteText(wakeup.type) : detail);
    return false;
  }
  const CmpMessage answer = CmpAnswerToWakeup(wakeup, options_.highestBaud, baud_);
  if (answer.type != kCmpTypeInit) {
    // The abort is all the handheld gets; whether it acknowledges it or
    // not, the connection ends here.
    std::string ignored;
    // A failure to send the abort goes into its own string, so that *why reports the version and
    // not the line.
    Send(kCmpTransactionId, EncodeCmp(answer), &ignored);
    *lastTransactionId = kCmpTransactionId;
    *why = "the handheld speaks CMP " + std::to_string(wakeup.major) + "." +
           std::to_string(wakeup.minor) + "; aborted";
    return false;
  }
  // Send returns true only when the peer is known to have the init, so the speed change below
  // can't cut off a repeat of it.
  if (!Send(kCmpTransactionId, EncodeCmp(answer), why)) return false;
  *lastTransactionId = kCmpTransactionId;
  longForm_ = (wakeup.flags & kCmpLongPadp) != 0;
  return ChangeSpeed(answer.baud, why);
}

// Only records the state: the speed callback is not called, so the line must already run at
// `baud`.
void SerialTransport::ResumeAsDesktop(uint32_t baud, bool longForm) {
  padp_->SetPeer("handheld");
  baud_ = baud;
  longForm_ = longForm;
}

bool SerialTransport::OpenAsHandheld(std::string* why) {
  padp_->SetPeer("desktop");
  if (!Send(kCmpTransactionId, EncodeCmp(CmpWakeup(options_.highestBaud, options_.offerLongForm)),
            why))
    return false;
  LinkMessage message;
  std::string detail;
  const Status status = Receive(&message, &detail);
  if (status != Status::kMessage) {
    *why = "waiting for the init: " + ReceiveFailureText(status, "desktop", detail, timeoutMs());
    return false;
  }
  CmpMessage answer;
  uint32_t baud = 0;
  // baud_ is still the speed before the change here; the agreed one goes into `baud` until
  // ChangeSpeed accepts it.
  if (!DecodeCmp(message.payload, &answer, why) || !CmpSpeedFromAnswer(answer, baud_, &baud, why)) {
    return false;
  }
  // The desktop's answer decides, not what our wakeup offered.
  longForm_ = (answer.flags & kCmpLongPadp) != 0;
  // Receive has already sent the acknowledgement of the init, at the old speed.
  return ChangeSpeed(baud, why);
}

}  // namespace sormel::palm
