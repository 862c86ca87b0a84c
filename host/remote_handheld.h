// The desktop's end of a HotSync with a handheld it reaches over a link: a
// Network HotSync (one handheld waited for on a TCP port, NetSync) or a
// handheld in its cradle (a serial port, the serial stack or NetSync on
// the line). It opens a desktop session with it (the opening, the user's
// name), lends the session's DLP exchange to the Sync Manager for the
// conduit's calls, and at the end has the session send the HotSync log and
// end the sync.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "palm/desktop/backup_install.h"
#include "palm/desktop/desktop_session.h"
#include "palm/desktop/dlp_call.h"
#include "palm/link/transport.h"

namespace sormel::host {

class RemoteHandheld final : public palm::desktop::HandheldExchange {
 public:
  // Listens on address:port, waits at most connectTimeoutMs (below 0: no
  // limit) for one handheld, performs the handshake and reads the
  // handheld's system and user (Greet); every answer of the handheld is
  // waited for at most answerTimeoutMs. Start then tells it a conduit
  // starts.
  // The listener is closed once the handheld is connected: one HotSync is
  // served. nullptr, with *why, on failure.
  static std::unique_ptr<RemoteHandheld> Accept(
      const std::string& address, uint16_t port, int connectTimeoutMs, int answerTimeoutMs,
      void (*listening)(const std::string& where, void* ctx), void* ctx, std::string* why);

  // Opens the session over a transport of a line already open (OpenLine):
  // the opening waits for the handheld in its cradle (its HotSync button),
  // every wait at most the transport's timeout. `peer` names the line in
  // messages. nullptr, with *why, on failure.
  static std::unique_ptr<RemoteHandheld> OverLine(std::unique_ptr<palm::MessageTransport> line,
                                                  std::string peer, std::string* why);

  // Takes up a connection a service greeted (the handshake, the handheld's
  // system and user are behind it; the last request carried lastId), over
  // the transport made for it. nullptr, with *why, on failure.
  static std::unique_ptr<RemoteHandheld> Resume(std::unique_ptr<palm::MessageTransport> transport,
                                                uint8_t lastId,
                                                const palm::desktop::Greeting& greeting,
                                                std::string peer, std::string* why);

  // Tells the handheld that a conduit starts (OpenConduit); its user may
  // have cancelled instead. False, with *why, then or when the link failed.
  bool Start(std::string* why) { return session_.Start(why); }
  // Ends the greeted sync as cancelled, `log` its HotSync log.
  bool Cancel(const std::string& log, std::string* why) { return session_.Cancel(log, why); }

  const palm::desktop::Greeting& greeting() const { return session_.greeting(); }
  const std::string& userName() const { return session_.userName(); }
  const std::string& peer() const { return peer_; }
  palm::DlpVersion dlpVersion() const override { return session_.dlpVersion(); }

  // Lends the link to the Sync Manager: from the next registration on, the
  // conduit's calls are DLP requests over it. Detach takes it back.
  void Attach();
  void Detach();

  // One request over the session's link, for the backup and the install
  // (while the link is not lent to the Sync Manager).
  bool Call(const palm::DlpRequest& request, palm::DlpResponse* answer, std::string* why) override;

  // Sends the HotSync log (each entry a line, cut to what a handheld keeps)
  // and ends the sync, as succeeded or not. False, with *why, when either
  // request failed.
  bool Finish(const std::string& log, bool succeeded, std::string* why);
  // One request whose answer carries no result: kOk, kRefused (a DLP
  // error, *why says which) or kBroken (the link failed).
  using Outcome = palm::desktop::CallOutcome;
  template <class Request>
  Outcome Send(const Request& request, std::string* why) {
    typename Request::Result result;
    uint16_t error = palm::kDlpErrNone;
    return palm::desktop::CallHandheld(
        [this](const palm::DlpRequest& message, palm::DlpResponse* answer, std::string* failure) {
          return Call(message, answer, failure);
        },
        request, &result, &error, why);
  }

 private:
  RemoteHandheld(palm::desktop::DesktopSession session, std::string peer);
  static int32_t Exchange(void* ctx, const uint8_t* request, uint32_t requestSize, uint8_t* answer,
                          uint32_t answerRoom, uint32_t* answerSize, char* why, uint32_t whyRoom);

  palm::desktop::DesktopSession session_;
  std::string peer_;
};

}  // namespace sormel::host
