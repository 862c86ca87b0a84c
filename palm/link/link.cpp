#include "palm/link/link.h"

#include <chrono>
#include <cstdio>
#include <utility>

namespace sormel::palm {
namespace {

// Bytes taken from the socket at a time.
constexpr size_t kReceiveBufferSize = 16 * 1024;

std::string HexByte(uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
  return text;
}

std::string Duration(int ms) {
  if (ms >= 1000 && ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// Why a wait for `peer`'s packet ended without one.
std::string ReceiveFailure(PacketStream::Status status, const std::string& peer,
                           const std::string& detail, int timeoutMs) {
  switch (status) {
    case PacketStream::Status::kClosed: return "the " + peer + " closed the connection";
    case PacketStream::Status::kClosedInPacket:
      return "the " + peer + " closed the connection in the middle of a packet";
    case PacketStream::Status::kTimedOut: return "no answer within " + Duration(timeoutMs);
    case PacketStream::Status::kNotPackets: return "broken packet stream: " + detail;
    case PacketStream::Status::kFailed: return detail;
    case PacketStream::Status::kPacket: break;
  }
  return detail;
}

RitualAddress LocalRitualAddress(const os::TcpSocket& socket) {
  os::Ipv4Endpoint local;
  if (!os::LocalEndpoint(socket, &local)) return {};
  return RitualAddress{local.address, local.port};
}

}  // namespace

// PacketStream

PacketStream::PacketStream(os::TcpSocket socket, int timeoutMs)
    : socket_(std::move(socket)), timeoutMs_(timeoutMs), buffer_(kReceiveBufferSize) {}

PacketStream::Status PacketStream::Receive(Frame* frame, std::string* detail) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs_ < 0 ? 0 : timeoutMs_);
  for (;;) {
    while (bufferAt_ < bufferEnd_) {
      size_t used = 0;
      const FrameDecoder::Status status = decoder_.Feed(
          std::span<const uint8_t>(buffer_.data() + bufferAt_, bufferEnd_ - bufferAt_), &used);
      bufferAt_ += used;
      if (status == FrameDecoder::Status::kFrame) {
        *frame = decoder_.TakeFrame();
        return Status::kPacket;
      }
      if (status == FrameDecoder::Status::kBroken) {
        *detail = decoder_.error();
        return Status::kNotPackets;
      }
    }
    int waitMs = -1;
    if (timeoutMs_ >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return Status::kTimedOut;
      waitMs = static_cast<int>(left);
    }
    size_t got = 0;
    switch (os::ReceiveSome(socket_, buffer_.data(), buffer_.size(), waitMs, &got, detail)) {
      case os::NetResult::kOk:
        bufferAt_ = 0;
        bufferEnd_ = got;
        break;
      case os::NetResult::kClosed:
        return decoder_.InsidePacket() ? Status::kClosedInPacket : Status::kClosed;
      case os::NetResult::kTimedOut: return Status::kTimedOut;
      case os::NetResult::kFailed: return Status::kFailed;
    }
  }
}

bool PacketStream::Send(uint8_t transactionId, std::span<const uint8_t> payload,
                        std::string* why) {
  std::vector<uint8_t> packet;
  if (!EncodeFrame(transactionId, payload, &packet, why)) return false;
  return os::SendAll(socket_, packet.data(), packet.size(), timeoutMs_, why) == os::NetResult::kOk;
}

// DesktopLink

DesktopLink::DesktopLink(os::TcpSocket socket, int timeoutMs)
    : stream_(std::move(socket), timeoutMs), announced_(LocalRitualAddress(stream_.socket())) {}

void DesktopLink::SetAnnouncedAddress(const RitualAddress& address) {
  announced_ = address;
}

bool DesktopLink::Fail(const std::string& text, std::string* why) {
  failure_ = text;
  *why = text;
  return false;
}

bool DesktopLink::Exchange(const std::string& what, std::span<const uint8_t> payload,
                           Frame* answer, std::string* why) {
  const uint8_t id = lastId_ == 0 ? kDesktopFirstTransactionId : NextTransactionId(lastId_);
  std::string detail;
  if (!stream_.Send(id, payload, &detail)) return Fail(what + detail, why);
  lastId_ = id;
  const PacketStream::Status status = stream_.Receive(answer, &detail);
  if (status != PacketStream::Status::kPacket) {
    return Fail(what + ReceiveFailure(status, "handheld", detail, stream_.timeoutMs()), why);
  }
  if (answer->transactionId != id) {
    return Fail(what + "answer with transaction id " + HexByte(answer->transactionId) +
                    ", expected " + HexByte(id),
                why);
  }
  return true;
}

bool DesktopLink::Handshake(std::string* why) {
  const std::string what = "handshake: ";
  if (!failure_.empty()) return Fail(failure_, why);
  if (shookHands_) {
    *why = what + "done already";
    return false;
  }
  Frame frame;
  std::string detail;
  // The handheld opens (with id 0xFF; its first packet's id is not ours to
  // check).
  const PacketStream::Status status = stream_.Receive(&frame, &detail);
  if (status != PacketStream::Status::kPacket) {
    return Fail(what + ReceiveFailure(status, "handheld", detail, stream_.timeoutMs()), why);
  }
  if (!CheckHandheldRitual1(frame.payload, &detail)) return Fail(what + detail, why);
  if (!Exchange(what, DesktopRitual1(announced_), &frame, why)) return false;
  if (!CheckHandheldRitual2(frame.payload, &handheldAddress_, &detail)) {
    return Fail(what + detail, why);
  }
  if (!Exchange(what, DesktopRitual2(), &frame, why)) return false;
  if (!CheckHandheldRitual3(frame.payload, &detail)) return Fail(what + detail, why);
  shookHands_ = true;
  return true;
}

bool DesktopLink::Call(const DlpRequest& request, DlpResponse* response, std::string* why) {
  const std::string what = std::string(DlpFunctionName(request.function)) + ": ";
  if (!failure_.empty()) return Fail(failure_, why);
  if (!shookHands_) {
    *why = what + "no handshake yet";
    return false;
  }
  const std::vector<uint8_t> message = EncodeDlpRequest(request);
  if (message.size() > kMaxFramePayload) {
    *why = what + "request of " + std::to_string(message.size()) +
           " bytes does not fit a packet (at most " + std::to_string(kMaxFramePayload) + ")";
    return false;
  }
  Frame frame;
  if (!Exchange(what, message, &frame, why)) return false;
  std::string detail;
  if (!DecodeDlpResponse(frame.payload, response, &detail)) {
    return Fail(what + "malformed answer: " + detail, why);
  }
  if (!CheckResponseFunction(*response, static_cast<DlpFunction>(request.function), &detail)) {
    return Fail(what + detail, why);
  }
  return true;
}

// HandheldLink

HandheldLink::HandheldLink(os::TcpSocket socket, int timeoutMs)
    : stream_(std::move(socket), timeoutMs), announced_(LocalRitualAddress(stream_.socket())) {}

void HandheldLink::SetAnnouncedAddress(const RitualAddress& address) {
  announced_ = address;
}

void HandheldLink::SetWordOrder(RitualWordOrder order) {
  wordOrder_ = order;
}

bool HandheldLink::Fail(const std::string& text, std::string* why) {
  failure_ = text;
  *why = text;
  return false;
}

bool HandheldLink::ReceiveFrom(const std::string& what, Frame* frame, bool* closed,
                               std::string* why) {
  std::string detail;
  const PacketStream::Status status = stream_.Receive(frame, &detail);
  *closed = status == PacketStream::Status::kClosed;
  if (status == PacketStream::Status::kPacket) return true;
  if (status == PacketStream::Status::kTimedOut && shookHands_) {
    return Fail(what + "no request within " + Duration(stream_.timeoutMs()), why);
  }
  return Fail(what + ReceiveFailure(status, "desktop", detail, stream_.timeoutMs()), why);
}

bool HandheldLink::Handshake(std::string* why) {
  const std::string what = "handshake: ";
  if (!failure_.empty()) return Fail(failure_, why);
  if (shookHands_) {
    *why = what + "done already";
    return false;
  }
  std::string detail;
  Frame frame;
  bool closed = false;
  if (!stream_.Send(kHandheldOpeningTransactionId, HandheldRitual1(), &detail)) {
    return Fail(what + detail, why);
  }
  if (!ReceiveFrom(what, &frame, &closed, why)) return false;
  if (!CheckDesktopRitual1(frame.payload, &desktopAddress_, &detail)) {
    return Fail(what + detail, why);
  }
  if (!stream_.Send(frame.transactionId, HandheldRitual2(announced_, wordOrder_), &detail)) {
    return Fail(what + detail, why);
  }
  if (!ReceiveFrom(what, &frame, &closed, why)) return false;
  if (!CheckDesktopRitual2(frame.payload, &detail)) return Fail(what + detail, why);
  if (!stream_.Send(frame.transactionId, HandheldRitual3(), &detail)) {
    return Fail(what + detail, why);
  }
  shookHands_ = true;
  return true;
}

bool HandheldLink::NextRequest(DlpRequest* request, bool* closed, std::string* why) {
  *closed = false;
  if (!failure_.empty()) return Fail(failure_, why);
  if (!shookHands_) {
    *why = "no handshake yet";
    return false;
  }
  if (pending_) {
    *why = "the request with id " + HexByte(requestId_) + " has not been answered";
    return false;
  }
  Frame frame;
  if (!ReceiveFrom("", &frame, closed, why)) return false;
  std::string detail;
  if (!DecodeDlpRequest(frame.payload, request, &detail)) {
    return Fail("malformed request: " + detail, why);
  }
  requestId_ = frame.transactionId;
  pending_ = true;
  return true;
}

bool HandheldLink::Respond(const DlpResponse& response, std::string* why) {
  if (!failure_.empty()) return Fail(failure_, why);
  if (!pending_) {
    *why = "no request to answer";
    return false;
  }
  const std::vector<uint8_t> message = EncodeDlpResponse(response);
  if (message.size() > kMaxFramePayload) {
    *why = "response of " + std::to_string(message.size()) +
           " bytes does not fit a packet (at most " + std::to_string(kMaxFramePayload) + ")";
    return false;
  }
  std::string detail;
  if (!stream_.Send(requestId_, message, &detail)) return Fail(detail, why);
  pending_ = false;
  return true;
}

}  // namespace sormel::palm
