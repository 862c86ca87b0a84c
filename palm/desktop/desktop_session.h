// The desktop's side of one HotSync with a handheld over a link, from the
// handshake to the end of the sync, as every desktop goes through it:
//
//   Open     the link's handshake, ReadSysInfo, ReadUserInfo (the user's
//            name), OpenConduit (the handheld shows a conduit running; its
//            user may have cancelled the sync instead)
//   Exchange the conduit's calls, passed through one at a time
//   Finish   AddSyncLogEntry (the HotSync log) and EndOfSync
//
// It knows nothing of how the handheld is reached nor of who drives the
// conduit's calls.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "palm/dlp/dlp.h"
#include "palm/link/link.h"

namespace sormel::palm::desktop {

class DesktopSession {
 public:
  explicit DesktopSession(DesktopLink link);

  // Performs the handshake and the opening calls. False, with *why, when the
  // link fails or the handheld answers ReadUserInfo or OpenConduit with a
  // DLP error ("OpenConduit: ..." when its user cancelled).
  bool Open(std::string* why);

  // The user's name the handheld gave (after Open).
  const std::string& userName() const { return userName_; }

  // Sends one encoded DLP request and gives the handheld's answer, encoded.
  // An answer with a DLP error is an answer (true). False, with *why, when
  // the request is malformed (nothing is sent then) or the link fails.
  bool Exchange(std::span<const uint8_t> request, std::vector<uint8_t>* answer, std::string* why);
  // The same for a request and answer as messages.
  bool Call(const DlpRequest& request, DlpResponse* answer, std::string* why);

  // Sends the HotSync log (cut to what a handheld keeps, LogForHandheld) and
  // ends the sync as succeeded (normal) or not (other). False, with *why,
  // when either request failed.
  bool Finish(const std::string& log, bool succeeded, std::string* why);

 private:
  // Sends a request whose answer must carry no error.
  bool Ask(const DlpRequest& request, DlpResponse* response, std::string* why);

  DesktopLink link_;
  std::string userName_;
};

// What a handheld keeps of the HotSync log: at most kDlpMaxLogText bytes with
// the closing NUL, cut after the last whole line that fits (or where the
// room ends, when not even the first line fits).
std::string LogForHandheld(const std::string& log);

}  // namespace sormel::palm::desktop
