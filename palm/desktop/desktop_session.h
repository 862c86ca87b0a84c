// The desktop's side of one HotSync with a handheld over a link, from the
// handshake to the end of the sync, as every desktop goes through it:
//
//   Open     the link's handshake, ReadSysInfo (the DLP version the
//            handheld speaks), ReadUserInfo (its user), OpenConduit (the handheld shows a conduit
//            running; its user may have cancelled the sync instead)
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
#include "palm/dlp/dlp_calls.h"
#include "palm/link/link.h"

namespace sormel::palm::desktop {

// What the opening learns of a handheld: what a service hands on with the
// link to the process that syncs it.
struct Greeting {
  DlpVersion dlpVersion = kDlp10;  // ReadSysInfo's second result; 1.0 without it
  UserInfo user;                   // ReadUserInfo's answer
};

class DesktopSession {
 public:
  explicit DesktopSession(DesktopLink link);

  // Performs the handshake and the opening calls. False, with *why, when the
  // link fails or the handheld answers ReadUserInfo or OpenConduit with a
  // DLP error ("OpenConduit: ..." when its user cancelled). The same as
  // Greet and then Start.
  bool Open(std::string* why);
  // The first half of the opening: the handshake, ReadSysInfo and
  // ReadUserInfo; the handheld shows that it is connected, and the desktop
  // knows whose handheld it is.
  bool Greet(std::string* why);
  // The second half: OpenConduit, after which the handheld shows a conduit
  // running.
  bool Start(std::string* why);
  // Takes up a session that another process greeted over this link (its
  // last transaction id lastId, what it learnt): what Greet leaves.
  bool Resume(uint8_t lastId, const Greeting& greeting, std::string* why);
  // The id of the last request sent (for a handing over with Resume).
  uint8_t lastTransactionId() const { return link_.lastTransactionId(); }

  // What the handheld said of itself (after Greet or Resume): its DLP
  // version, a request of a later version is never sent to it; its user.
  const Greeting& greeting() const { return greeting_; }
  DlpVersion dlpVersion() const { return greeting_.dlpVersion; }
  const std::string& userName() const { return greeting_.user.userName; }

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
  // Ends a greeted sync before it started, as cancelled (the handheld shows
  // a cancelled HotSync), with `log` as its HotSync log.
  bool Cancel(const std::string& log, std::string* why);

 private:
  // Sends a request whose answer must carry no error.
  bool Ask(const DlpRequest& request, DlpResponse* response, std::string* why);
  // Sends the HotSync log and EndOfSync with `status`.
  bool End(const std::string& log, uint16_t status, std::string* why);

  DesktopLink link_;
  Greeting greeting_;
};

// What a handheld keeps of the HotSync log: at most kDlpMaxLogText bytes with
// the closing NUL, cut after the last whole line that fits (or where the
// room ends, when not even the first line fits).
std::string LogForHandheld(const std::string& log);

}  // namespace sormel::palm::desktop
