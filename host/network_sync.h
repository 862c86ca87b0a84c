// The desktop's end of a Network HotSync: waits for one handheld on a TCP
// port, opens a desktop session with it over NetSync (the handshake, the
// user's name), lends the session's DLP exchange to the Sync Manager for
// the conduit's calls, and at the end has the session send the HotSync log
// and end the sync.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "palm/desktop/backup_install.h"
#include "palm/desktop/desktop_session.h"
#include "palm/link/netsync.h"

namespace sormel::host {

// The Network HotSync port of the handheld's preferences.
inline constexpr uint16_t kNetworkHotSyncPort = palm::kNetSyncPort;

// [ADDR:]PORT: *address "" (every address of the machine) when no ADDR is
// given; port 0 asks for any free port (the listener says which). False,
// with *why, for anything else.
bool ParseListenAddress(const std::string& text, std::string* address, uint16_t* port,
                        std::string* why);
// HOST:PORT. False, with *why, for anything else.
bool ParseHostPort(const std::string& text, std::string* host, uint16_t* port, std::string* why);

class NetworkHandheld final : public palm::desktop::HandheldExchange {
 public:
  // Listens on address:port, waits at most connectTimeoutMs (below 0: no
  // limit) for one handheld, performs the handshake, reads the handheld's
  // system and user (the user's name) and tells it a conduit starts
  // (OpenConduit); every answer of the handheld is waited for at most
  // answerTimeoutMs.
  // The listener is closed once the handheld is connected: one HotSync is
  // served. nullptr, with *why, on failure.
  static std::unique_ptr<NetworkHandheld> Accept(
      const std::string& address, uint16_t port, int connectTimeoutMs, int answerTimeoutMs,
      void (*listening)(const std::string& where, void* ctx), void* ctx, std::string* why);

  const std::string& userName() const { return session_.userName(); }
  const std::string& peer() const { return peer_; }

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

 private:
  NetworkHandheld(palm::desktop::DesktopSession session, std::string peer);
  static int32_t Exchange(void* ctx, const uint8_t* request, uint32_t requestSize, uint8_t* answer,
                          uint32_t answerRoom, uint32_t* answerSize, char* why, uint32_t whyRoom);

  palm::desktop::DesktopSession session_;
  std::string peer_;
};

}  // namespace sormel::host
