// The two ends of a Network HotSync connection: NetSync packets over a TCP
// socket, the handshake, and DLP messages matched to their answers by
// transaction id. No knowledge of databases: that is for the callers.
//
//   handheld                            desktop (DesktopLink)
//   connects to port 14238 ------------> accepts
//   HandheldLink::Handshake  <--------->  Handshake (five messages,
//                                          handshake.h)
//   NextRequest  <----------------------  Call: request, id 3, 4, ... 0xFE, 1
//   Respond      ---------------------->  ... its answer, the same id
//
// Each wait for the other side lasts at most the link's timeout (below 0:
// no limit); a timeout, a closed connection or anything malformed ends the
// call with a text saying what, and the link is not used again after such
// a failure (the next call fails at once with the same text): the two ends
// no longer agree where the stream stands. What is held in memory is one
// packet of at most kMaxFramePayload and one receive buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "palm/dlp/dlp.h"
#include "palm/link/frame.h"
#include "palm/link/handshake.h"
#include "platform/os/net.h"

namespace sormel::palm {

// The default port a handheld connects to.
inline constexpr uint16_t kNetSyncPort = 14238;

// NetSync packets in both directions of one connection.
class PacketStream {
 public:
  PacketStream(os::TcpSocket socket, int timeoutMs);

  enum class Status {
    kPacket,          // *frame holds the next packet
    kClosed,          // the peer closed the connection between packets
    kClosedInPacket,  // ... in the middle of a packet
    kTimedOut,        // no whole packet within the timeout
    kNotPackets,      // the bytes are not a packet stream (*detail says why)
    kFailed,          // the socket failed (*detail says how)
  };

  // Waits at most the timeout, in all, for the next whole packet.
  Status Receive(Frame* frame, std::string* detail);
  // Sends one data packet. False, with *why, when the payload does not fit
  // a packet (nothing is sent then) or the socket fails.
  bool Send(uint8_t transactionId, std::span<const uint8_t> payload, std::string* why);

  int timeoutMs() const { return timeoutMs_; }
  const os::TcpSocket& socket() const { return socket_; }

 private:
  os::TcpSocket socket_;
  int timeoutMs_;
  FrameDecoder decoder_;
  std::vector<uint8_t> buffer_;  // received, [bufferAt_, bufferEnd_) not yet decoded
  size_t bufferAt_ = 0;
  size_t bufferEnd_ = 0;
};

// The desktop's end of one connection.
class DesktopLink {
 public:
  DesktopLink(os::TcpSocket socket, int timeoutMs);

  // The address and port our ritual 1 announces; by default this side of
  // the connection (the address the handheld reached us at).
  void SetAnnouncedAddress(const RitualAddress& address);

  // Waits for the handheld's ritual 1, answers it, waits for its ritual 2,
  // sends ours and waits for its ritual 3, checking each message and that
  // each answer carries the id of what it answers. False with *why
  // ("handshake: ...") otherwise.
  bool Handshake(std::string* why);

  // Sends one request with the next transaction id and waits for its
  // answer: the packet must carry the same id and a well-formed response
  // to the request's function. A response with an error word is an answer
  // (true); the caller reads response->error. False with *why, led by the
  // function's name ("ReadRecord: the handheld closed the connection",
  // "... no answer within 30 s", "... malformed answer: ..."), otherwise.
  // A request too large for a packet fails before anything is sent and
  // leaves the link usable.
  bool Call(const DlpRequest& request, DlpResponse* response, std::string* why);

  // What the handheld's ritual 2 announced (after Handshake).
  const RitualAddress& handheldAddress() const { return handheldAddress_; }
  // The id the last packet we sent carried.
  uint8_t lastTransactionId() const { return lastId_; }

 private:
  // Sends `payload` with the next id and waits for the packet answering it.
  bool Exchange(const std::string& what, std::span<const uint8_t> payload, Frame* answer,
                std::string* why);
  bool Fail(const std::string& text, std::string* why);

  PacketStream stream_;
  RitualAddress announced_;
  RitualAddress handheldAddress_;
  uint8_t lastId_ = 0;
  bool shookHands_ = false;
  std::string failure_;  // set once the link failed
};

// The handheld's end of one connection, as a device behaves.
class HandheldLink {
 public:
  HandheldLink(os::TcpSocket socket, int timeoutMs);

  // What our ritual 2 announces: by default this side of the connection,
  // with the words in a 68k handheld's (big-endian) order.
  void SetAnnouncedAddress(const RitualAddress& address);
  void SetWordOrder(RitualWordOrder order);

  // Sends ritual 1 (id 0xFF), checks the desktop's ritual 1, answers with
  // ritual 2, checks the desktop's ritual 2 and answers with ritual 3, each
  // answer with the id of the message it answers. False with *why
  // ("handshake: ...") otherwise.
  bool Handshake(std::string* why);

  // Waits for the desktop's next request. False when the desktop closed the
  // connection between requests (*closed = true: the normal end of a
  // session), and on a timeout, a broken packet or a malformed request
  // (*closed = false, *why says what). The previous request must have been
  // answered.
  bool NextRequest(DlpRequest* request, bool* closed, std::string* why);

  // Answers the request NextRequest gave, with its transaction id. A
  // response too large for a packet fails before anything is sent; the
  // request may then be answered otherwise.
  bool Respond(const DlpResponse& response, std::string* why);

  // What the desktop's ritual 1 announced (after Handshake).
  const RitualAddress& desktopAddress() const { return desktopAddress_; }
  // The id of the request NextRequest gave last.
  uint8_t transactionId() const { return requestId_; }

 private:
  bool Fail(const std::string& text, std::string* why);
  // Waits for the desktop's next packet; `what` leads a failure's text.
  bool ReceiveFrom(const std::string& what, Frame* frame, bool* closed, std::string* why);

  PacketStream stream_;
  RitualAddress announced_;
  RitualWordOrder wordOrder_ = RitualWordOrder::kBigEndian;
  RitualAddress desktopAddress_;
  uint8_t requestId_ = 0;
  bool pending_ = false;  // a request taken and not yet answered
  bool shookHands_ = false;
  std::string failure_;
};

}  // namespace sormel::palm
