// What carries DLP messages between a desktop and a handheld: whole
// messages, each with a transaction id, and the opening the two sides go
// through before the first DLP request. NetSync over a TCP connection
// (netsync.h) is one such transport; the link ends (link.h) know only this
// interface.
//
// Each wait for the other side lasts at most the transport's timeout (below
// 0: no limit). What a failed wait leaves of the stream is undefined: a
// caller does not use the transport again after one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sormel::palm {

// One message with the transaction id it travelled with.
struct LinkMessage {
  uint8_t transactionId = 0;
  std::vector<uint8_t> payload;
};

class MessageTransport {
 public:
  virtual ~MessageTransport() = default;
  MessageTransport(const MessageTransport&) = delete;
  MessageTransport& operator=(const MessageTransport&) = delete;

  enum class Status {
    kMessage,          // *message holds the next message
    kClosed,           // the peer closed the connection between messages
    kClosedInMessage,  // ... in the middle of a message
    kTimedOut,         // no whole message within the timeout
    kMalformed,        // the bytes do not carry messages (*detail says why)
    kFailed,           // the connection failed (*detail says how)
  };

  // Waits at most the timeout, in all, for the next whole message.
  virtual Status Receive(LinkMessage* message, std::string* detail) = 0;
  // Sends one message. False, with *why, when the payload is larger than
  // maxPayload() (nothing is sent then) or the connection fails.
  virtual bool Send(uint8_t transactionId, std::span<const uint8_t> payload, std::string* why) = 0;

  // The desktop's part of the opening. *lastTransactionId is the id of the
  // last message the desktop sent in it (0 when it sent none): the first
  // DLP request takes the id after it. False with *why otherwise.
  virtual bool OpenAsDesktop(uint8_t* lastTransactionId, std::string* why) = 0;
  // The handheld's part of the opening. False with *why otherwise.
  virtual bool OpenAsHandheld(std::string* why) = 0;

  // The largest payload a message may carry.
  virtual size_t maxPayload() const = 0;
  int timeoutMs() const { return timeoutMs_; }

 protected:
  explicit MessageTransport(int timeoutMs) : timeoutMs_(timeoutMs) {}

 private:
  int timeoutMs_;
};

// The desktop numbers the messages it sends 1, 2, ..., 0xFE, 1, ...: 0 and
// 0xFF are never used. The id after `last` (0: the first).
uint8_t NextDesktopTransactionId(uint8_t last);

// Why a wait for `peer`'s ("handheld", "desktop") message ended without one.
std::string ReceiveFailureText(MessageTransport::Status status, const std::string& peer,
                               const std::string& detail, int timeoutMs);

// Waits for the handheld's answer to the desktop's message with `id`,
// which must carry the same id. False with *why ("the handheld closed the
// connection", "answer with transaction id 0x43, expected 0x03", ...)
// otherwise.
bool AwaitAnswer(MessageTransport& transport, uint8_t id, LinkMessage* answer, std::string* why);

}  // namespace sormel::palm
