/*
 * Holds the parts of message handling that are the same for every transport: numbering the
 * desktop's messages, wording a failed wait and pairing an answer with its request. AwaitAnswer
 * receives once, turns a status other than kMessage into text through ReceiveFailureText, and only
 * then compares transaction ids.
 */
#include "palm/link/transport.h"

#include <cstdio>

#include "base/hex_text.h"
#include "platform/os/net.h"

namespace sormel::palm {

uint8_t NextDesktopTransactionId(uint8_t last) {
  // A last id of 0xFE wraps to 1, and so does 0xFF, which keeps both reserved values out of the
  // result.
  return last >= 0xFE ? 1 : static_cast<uint8_t>(last + 1);
}

std::string ReceiveFailureText(MessageTransport::Status status, const std::string& peer,
                               const std::string& detail, int timeoutMs) {
  switch (status) {
    case MessageTransport::Status::kClosed:
      return "the " + peer + " closed the connection";
    case MessageTransport::Status::kClosedInMessage:
      return "the " + peer + " closed the connection in the middle of a packet";
    case MessageTransport::Status::kTimedOut:
      return "no answer within " + os::DurationText(timeoutMs);
    case MessageTransport::Status::kMalformed:
    case MessageTransport::Status::kFailed:
    case MessageTransport::Status::kMessage:
      // For these the transport's own detail is the whole text.
      break;
  }
  return detail;
}

bool AwaitAnswer(MessageTransport& transport, uint8_t id, LinkMessage* answer, std::string* why) {
  std::string detail;
  const MessageTransport::Status status = transport.Receive(answer, &detail);
  if (status != MessageTransport::Status::kMessage) {
    *why = ReceiveFailureText(status, "handheld", detail, transport.timeoutMs());
    return false;
  }
  if (answer->transactionId != id) {
    *why = "answer with transaction id " + HexByteText(answer->transactionId) + ", expected " +
           HexByteText(id);
    return false;
  }
  return true;
}

}  // namespace sormel::palm
