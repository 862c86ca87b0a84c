/*
 * Runs the request and answer exchange of a HotSync over a MessageTransport, one class for each
 * end. Call sends a request under a fresh id, then waits for the answer and decodes it; at the
 * other end NextRequest decodes a request and remembers its id, and Respond answers under that id.
 * A handshake must come first, or Resume on the desktop's end. Errors that go through Fail are
 * stored and end the link, while calls out of turn and oversized messages only fill *why and leave
 * its state alone.
 */
#include "palm/link/link.h"

#include <utility>
#include <vector>

#include "base/hex_text.h"
#include "platform/os/net.h"

namespace sormel::palm {
namespace {

// "request of 70000 bytes does not fit a packet (at most 66560)".
std::string TooLarge(const char* what, size_t size, size_t most) {
  return std::string(what) + " of " + std::to_string(size) +
         " bytes does not fit a packet (at most " + std::to_string(most) + ")";
}

}  // namespace

// DesktopLink

DesktopLink::DesktopLink(std::unique_ptr<MessageTransport> transport)
    : transport_(std::move(transport)) {}

// Later calls on a failed link pass failure_ itself back in, so the same text is stored again and
// handed to the caller.
bool DesktopLink::Fail(const std::string& text, std::string* why) {
  failure_ = text;
  *why = text;
  return false;
}

bool DesktopLink::Handshake(std::string* why) {
  const std::string what = "handshake: ";
  if (!failure_.empty()) return Fail(failure_, why);
  if (shookHands_) {
    *why = what + "done already";
    return false;
  }
  std::string detail;
  if (!transport_->OpenAsDesktop(&lastId_, &detail)) return Fail(what + detail, why);
  shookHands_ = true;
  return true;
}

bool DesktopLink::Resume(uint8_t lastId, std::string* why) {
  // A link that has failed is refused too. After Resume(7) the next Call sends id 8.
  if (shookHands_ || !failure_.empty()) {
    *why = "handshake: done already";
    return false;
  }
  lastId_ = lastId;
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
  // Checked before Send and returned without Fail: nothing has gone out and lastId_ has not moved,
  // so the next Call uses the id this one would have had.
  if (message.size() > transport_->maxPayload()) {
    *why = what + TooLarge("request", message.size(), transport_->maxPayload());
    return false;
  }
  const uint8_t id = NextDesktopTransactionId(lastId_);
  std::string detail;
  if (!transport_->Send(id, message, &detail)) return Fail(what + detail, why);
  // Advanced as soon as the request is out, before the answer is judged, since the id is spent
  // either way.
  lastId_ = id;
  LinkMessage answer;
  if (!AwaitAnswer(*transport_, id, &answer, &detail)) return Fail(what + detail, why);
  if (!DecodeDlpResponse(answer.payload, response, &detail)) {
    return Fail(what + "malformed answer: " + detail, why);
  }
  if (!CheckResponseFunction(*response, static_cast<DlpFunction>(request.function), &detail)) {
    return Fail(what + detail, why);
  }
  return true;
}

// HandheldLink

HandheldLink::HandheldLink(std::unique_ptr<MessageTransport> transport)
    : transport_(std::move(transport)) {}

bool HandheldLink::Fail(const std::string& text, std::string* why) {
  failure_ = text;
  *why = text;
  return false;
}

bool HandheldLink::Handshake(std::string* why) {
  const std::string what = "handshake: ";
  if (!failure_.empty()) return Fail(failure_, why);
  if (shookHands_) {
    *why = what + "done already";
    return false;
  }
  std::string detail;
  if (!transport_->OpenAsHandheld(&detail)) return Fail(what + detail, why);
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
    *why = "the request with id " + HexByteText(requestId_) + " has not been answered";
    return false;
  }
  LinkMessage message;
  std::string detail;
  const MessageTransport::Status status = transport_->Receive(&message, &detail);
  if (status != MessageTransport::Status::kMessage) {
    *closed = status == MessageTransport::Status::kClosed;
    if (status == MessageTransport::Status::kTimedOut) {
      return Fail("no request within " + os::DurationText(transport_->timeoutMs()), why);
    }
    return Fail(ReceiveFailureText(status, "desktop", detail, transport_->timeoutMs()), why);
  }
  if (!DecodeDlpRequest(message.payload, request, &detail)) {
    return Fail("malformed request: " + detail, why);
  }
  requestId_ = message.transactionId;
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
  // pending_ stays true here, so the caller can try Respond again with a smaller answer; it is
  // cleared below only after Send succeeds.
  if (message.size() > transport_->maxPayload()) {
    *why = TooLarge("response", message.size(), transport_->maxPayload());
    return false;
  }
  std::string detail;
  if (!transport_->Send(requestId_, message, &detail)) return Fail(detail, why);
  pending_ = false;
  return true;
}

}  // namespace sormel::palm
