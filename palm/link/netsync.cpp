/*
 * Carries handshake and DLP messages as packets over a byte stream. Receive feeds raw bytes to a
 * FrameDecoder until a packet is complete, and Send encodes one payload into one packet. The two
 * Open methods run the rituals on top of these, sending announced_ and storing the other end's
 * address in peerAddress_. The announced address and word order therefore have to be set before
 * opening.
 */
#include "palm/link/netsync.h"

#include <utility>

#include "base/deadline.h"

namespace sormel::palm {
namespace {

// Bytes taken from the stream at a time.
constexpr size_t kReceiveBufferSize = 16 * 1024;

}  // namespace

NetSyncTransport::NetSyncTransport(std::unique_ptr<os::ByteStream> stream, int timeoutMs)
    : MessageTransport(timeoutMs), stream_(std::move(stream)), buffer_(kReceiveBufferSize) {}

std::unique_ptr<NetSyncTransport> NetSyncTransport::OverTcp(os::TcpSocket socket, int timeoutMs) {
  os::Ipv4Endpoint local;
  // Asked before the socket is moved into the transport, since afterwards this variable no longer
  // holds the connection.
  const bool known = os::LocalEndpoint(socket, &local);
  auto transport = std::make_unique<NetSyncTransport>(
      std::make_unique<os::TcpSocket>(std::move(socket)), timeoutMs);
  if (known) transport->SetAnnouncedAddress(RitualAddress{local.address, local.port});
  return transport;
}

void NetSyncTransport::SetAnnouncedAddress(const RitualAddress& address) {
  announced_ = address;
}

void NetSyncTransport::SetWordOrder(RitualWordOrder order) {
  wordOrder_ = order;
}

MessageTransport::Status NetSyncTransport::Receive(LinkMessage* message, std::string* detail) {
  // One deadline spans all reads for the message, so bytes that trickle in do not prolong the
  // wait.
  const Deadline deadline(timeoutMs());
  for (;;) {
    // Bytes left from an earlier read come first: when one read brings two packets, the second is
    // returned by the next call without touching the stream.
    while (bufferAt_ < bufferEnd_) {
      size_t used = 0;
      const FrameDecoder::Status status = decoder_.Feed(
          std::span<const uint8_t>(buffer_.data() + bufferAt_, bufferEnd_ - bufferAt_), &used);
      bufferAt_ += used;
      if (status == FrameDecoder::Status::kFrame) {
        Frame frame = decoder_.TakeFrame();
        message->transactionId = frame.transactionId;
        message->payload = std::move(frame.payload);
        return Status::kMessage;
      }
      if (status == FrameDecoder::Status::kBroken) {
        *detail = "broken packet stream: " + decoder_.error();
        return Status::kMalformed;
      }
    }
    const int waitMs = deadline.RemainingMs();
    if (waitMs == 0) return Status::kTimedOut;
    size_t got = 0;
    switch (stream_->ReceiveSome(buffer_.data(), buffer_.size(), waitMs, &got, detail)) {
      case os::NetResult::kOk:
        // The buffer is refilled only when bufferAt_ has reached bufferEnd_, so no unread byte is
        // overwritten; a partly received packet lives on in decoder_.
        bufferAt_ = 0;
        bufferEnd_ = got;
        break;
      case os::NetResult::kClosed:
        // HandheldLink reports kClosed as the normal end of a session, so a close in the middle of
        // a packet needs a status of its own.
        return decoder_.InsidePacket() ? Status::kClosedInMessage : Status::kClosed;
      case os::NetResult::kTimedOut:
        return Status::kTimedOut;
      case os::NetResult::kFailed:
        return Status::kFailed;
    }
  }
}

bool NetSyncTransport::Send(uint8_t transactionId, std::span<const uint8_t> payload,
                            std::string* why) {
  std::vector<uint8_t> packet;
  if (!EncodeFrame(transactionId, payload, &packet, why)) return false;
  return stream_->SendAll(packet.data(), packet.size(), timeoutMs(), why) == os::NetResult::kOk;
}

bool NetSyncTransport::OpenAsDesktop(uint8_t* lastTransactionId, std::string* why) {
  *lastTransactionId = 0;
  LinkMessage message;
  std::string detail;
  // The handheld opens (with id 0xFF; its first packet's id is not ours to
  // check).
  const Status status = Receive(&message, &detail);
  if (status != Status::kMessage) {
    *why = ReceiveFailureText(status, "handheld", detail, timeoutMs());
    return false;
  }
  if (!CheckHandheldRitual1(message.payload, why)) return false;
  // Our two rituals, each answered by the handheld's next.
  const auto exchange = [&](const std::vector<uint8_t>& ritual) {
    const uint8_t id = NextDesktopTransactionId(*lastTransactionId);
    if (!Send(id, ritual, why)) return false;
    *lastTransactionId = id;
    return AwaitAnswer(*this, id, &message, why);
  };
  // exchange overwrites message, so handheld ritual 2 has to be checked before the second
  // exchange. The ids used are 1 and 2, and *lastTransactionId holds 2 on success, so the first
  // Call sends 3.
  if (!exchange(DesktopRitual1(announced_)) ||
      !CheckHandheldRitual2(message.payload, &peerAddress_, why) || !exchange(DesktopRitual2())) {
    return false;
  }
  return CheckHandheldRitual3(message.payload, why);
}

bool NetSyncTransport::OpenAsHandheld(std::string* why) {
  LinkMessage message;
  std::string detail;
  // Each ritual of the desktop, which our next answers with its id.
  const auto receive = [&] {
    const Status status = Receive(&message, &detail);
    if (status == Status::kMessage) return true;
    *why = ReceiveFailureText(status, "desktop", detail, timeoutMs());
    return false;
  };
  // The chain stops at the first step that fails. Each answer takes its id from the message just
  // received, so it must be sent before the next receive() replaces message. Success means ritual
  // 3 was sent; no reply to it is awaited.
  return Send(kHandheldOpeningTransactionId, HandheldRitual1(), why) && receive() &&
         CheckDesktopRitual1(message.payload, &peerAddress_, why) &&
         Send(message.transactionId, HandheldRitual2(announced_, wordOrder_), why) && receive() &&
         CheckDesktopRitual2(message.payload, why) &&
         Send(message.transactionId, HandheldRitual3(), why);
}

}  // namespace sormel::palm
