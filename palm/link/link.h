// The two ends of a HotSync connection: DLP messages over a message
// transport (transport.h), matched to their answers by transaction id. The
// transport frames the messages and performs its opening; the ends know no
// more of it than its interface, and nothing of databases: that is for the
// callers.
//
//   handheld (HandheldLink)             desktop (DesktopLink)
//   Handshake  <------------------------>  Handshake (the transport's
//                                          opening)
//   NextRequest  <----------------------  Call: request, id 3, 4, ... 0xFE, 1
//   Respond      ---------------------->  ... its answer, the same id
//
// Each wait for the other side lasts at most the transport's timeout (below
// 0: no limit); a timeout, a closed connection or anything malformed ends
// the call with a text saying what, and the link is not used again after
// such a failure (the next call fails at once with the same text): the two
// ends no longer agree where the stream stands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "palm/dlp/dlp.h"
#include "palm/link/transport.h"

namespace sormel::palm {

// The desktop's end of one connection.
class DesktopLink {
 public:
  explicit DesktopLink(std::unique_ptr<MessageTransport> transport);

  // Performs the desktop's part of the transport's opening. False with *why
  // ("handshake: ...") otherwise; a second handshake is refused and leaves
  // the link as it was.
  bool Handshake(std::string* why);

  // Sends one request with the next transaction id and waits for its
  // answer: the message must carry the same id and a well-formed response
  // to the request's function. A response with an error word is an answer
  // (true); the caller reads response->error. False with *why, led by the
  // function's name ("ReadRecord: the handheld closed the connection",
  // "... no answer within 30 s", "... malformed answer: ..."), otherwise.
  // A request too large for a message fails before anything is sent and
  // leaves the link usable.
  bool Call(const DlpRequest& request, DlpResponse* response, std::string* why);

  // The id the last message we sent carried.
  uint8_t lastTransactionId() const { return lastId_; }

  // Takes up a connection whose opening and first requests another process
  // made (a service that hands each HotSync to a worker of its own): the
  // handshake counts as done and the next request carries the id after
  // lastId. False, with *why, after a handshake of this link's own.
  bool Resume(uint8_t lastId, std::string* why);

 private:
  bool Fail(const std::string& text, std::string* why);

  std::unique_ptr<MessageTransport> transport_;
  uint8_t lastId_ = 0;
  bool shookHands_ = false;
  std::string failure_;  // set once the link failed
};

// The handheld's end of one connection, as a device behaves.
class HandheldLink {
 public:
  explicit HandheldLink(std::unique_ptr<MessageTransport> transport);

  // Performs the handheld's part of the transport's opening. False with
  // *why ("handshake: ...") otherwise; a second handshake is refused and
  // leaves the link as it was.
  bool Handshake(std::string* why);

  // Waits for the desktop's next request. False when the desktop closed the
  // connection between requests (*closed = true: the normal end of a
  // session), and on a timeout, a broken message or a malformed request
  // (*closed = false, *why says what). The previous request must have been
  // answered.
  bool NextRequest(DlpRequest* request, bool* closed, std::string* why);

  // Answers the request NextRequest gave, with its transaction id. A
  // response too large for a message fails before anything is sent; the
  // request may then be answered otherwise.
  bool Respond(const DlpResponse& response, std::string* why);

  // The id of the request NextRequest gave last.
  uint8_t transactionId() const { return requestId_; }

 private:
  bool Fail(const std::string& text, std::string* why);

  std::unique_ptr<MessageTransport> transport_;
  uint8_t requestId_ = 0;
  bool pending_ = false;  // a request taken and not yet answered
  bool shookHands_ = false;
  std::string failure_;
};

}  // namespace sormel::palm
