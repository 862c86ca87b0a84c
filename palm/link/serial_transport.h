// A serial (cradle) HotSync: DLP messages as PADP messages (padp.h) in SLP
// packets (slp.h) on the DLP socket, over a byte stream that a serial port
// provides. Opened by CMP (cmp.h): the handheld's wakeup, the desktop's init.
//
// Transaction ids: the CMP exchange carries 0xFF both ways; the desktop
// then numbers its requests 1, 2, ..., 0xFE, 1, ... and the handheld
// answers each with the request's id. Every fragment's acknowledgement
// carries the fragment's id.
//
// A DLP message over 0xFFFF bytes (up to kPadpMaxMessage, NetSync's
// largest) goes with PADP's long size field, and only when the other end
// said in CMP that it reads it (flag 0x10: the handheld's wakeup, which the
// desktop's init then repeats). Our handheld's wakeup does not say so: what
// a handheld sends fits the short form. Without it such a message fails
// before anything is sent, as any message too large for its transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "palm/link/cmp.h"
#include "palm/link/padp.h"
#include "palm/link/slp.h"
#include "palm/link/transport.h"
#include "platform/os/net.h"

namespace sormel::palm {

struct SerialOptions {
  // The handheld names this in its wakeup; the desktop answers with the
  // lower of it and its own.
  uint32_t highestBaud = 115200;
  // The speed the line runs at when the opening starts.
  uint32_t currentBaud = kCmpInitialBaud;
  PadpOptions padp;
  // The handheld's end: whether its wakeup says it reads PADP's long form
  // (as later handhelds do).
  bool offerLongForm = false;
};

// Holds one SLP packet, one message being put together and one receive
// buffer.
class SerialTransport final : public MessageTransport {
 public:
  // Called once the init has gone (desktop; its acknowledgement came) or
  // come (handheld; acknowledged) when it changes the speed, with the new
  // speed: the port's owner switches the port (after the bytes written so
  // far have left it). False, with *why, fails the opening.
  using SpeedChange = std::function<bool(uint32_t baud, std::string* why)>;

  SerialTransport(std::unique_ptr<os::ByteStream> stream, int timeoutMs,
                  const SerialOptions& options = {});
  ~SerialTransport() override;

  void SetSpeedChange(SpeedChange change);
  // The speed agreed in the opening (the current one until then).
  uint32_t baud() const { return baud_; }

  Status Receive(LinkMessage* message, std::string* detail) override;
  bool Send(uint8_t transactionId, std::span<const uint8_t> payload, std::string* why) override;

  // Waits for the handheld's wakeup, sends the init (or an abort, and fails,
  // for a handheld not speaking CMP 1) and waits for its acknowledgement.
  // *lastTransactionId is 0xFF, the init's.
  bool OpenAsDesktop(uint8_t* lastTransactionId, std::string* why) override;
  // Sends the wakeup and waits for the desktop's init.
  bool OpenAsHandheld(std::string* why) override;
  // The desktop's end of a line whose opening another process made and
  // handed over: the speed is `baud`, the long form as agreed then.
  void ResumeAsDesktop(uint32_t baud, bool longForm);

  size_t maxPayload() const override { return longForm_ ? kPadpMaxMessage : kPadpMaxShortMessage; }
  // Whether the other end reads PADP's long form (known after the opening).
  bool longForm() const { return longForm_; }

  const PadpSession& padp() const { return *padp_; }
  uint64_t droppedPackets() const;

 private:
  class StreamChannel;
  bool ChangeSpeed(uint32_t baud, std::string* why);

  std::unique_ptr<StreamChannel> channel_;
  std::unique_ptr<PadpSession> padp_;
  SerialOptions options_;
  bool longForm_ = false;
  SpeedChange speedChange_;
  uint32_t baud_;
};

}  // namespace sormel::palm
