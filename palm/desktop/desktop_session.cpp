/*
 * Drives one sync from the desktop as a sequence of DLP requests over the link the session owns.
 * Greet and Start, or Resume in place of Greet, come before the conduit's calls; Finish or Cancel
 * then sends the log and the end of the sync. The session's own requests, ReadSysInfo aside, go
 * through Ask, which turns a DLP error word into a failure, while Exchange and Call hand such an
 * answer back to the caller.
 */
#include "palm/desktop/desktop_session.h"

#include <utility>

#include "palm/dlp/dlp_calls.h"

namespace sormel::palm::desktop {

std::string LogForHandheld(const std::string& log) {
  const size_t room = kDlpMaxLogText - 1;
  if (log.size() <= room) return log;
  // The search starts at the last byte that fits, so a newline there still counts and the cut
  // keeps it. With a room of 10 and the last newline at index 6, 7 bytes stay; with no newline,
  // 10.
  const size_t lineEnd = log.rfind('\n', room - 1);
  return log.substr(0, lineEnd == std::string::npos ? room : lineEnd + 1);
}

DesktopSession::DesktopSession(DesktopLink link) : link_(std::move(link)) {}

bool DesktopSession::Ask(const DlpRequest& request, DlpResponse* response, std::string* why) {
  if (!link_.Call(request, response, why)) return false;
  if (response->error == kDlpErrNone) return true;
  *why =
      std::string(DlpFunctionName(request.function)) + ": " + DlpErrorAnswerText(response->error);
  return false;
}

bool DesktopSession::Open(std::string* why) {
  return Greet(why) && Start(why);
}

bool DesktopSession::Resume(uint8_t lastId, const Greeting& greeting, std::string* why) {
  if (!link_.Resume(lastId, why)) return false;
  // Set only once the link has resumed, so a failure leaves the earlier greeting in place.
  greeting_ = greeting;
  return true;
}

bool DesktopSession::Greet(std::string* why) {
  if (!link_.Handshake(why)) return false;
  // What every desktop asks first: the handheld's system, then its user.
  // A handheld that refuses ReadSysInfo, or whose answer cannot be read,
  // is taken for the oldest: nothing of a later DLP version is asked of it.
  DlpResponse response;
  // Not Ask: a DLP error here must reach DecodeAnswer and the fallback below, so only a failed
  // link ends the greeting.
  if (!link_.Call(Encode(ReadSysInfoRequest{}), &response, why)) return false;
  SysInfo system;
  std::string error;
  greeting_.dlpVersion = DecodeAnswer<ReadSysInfoRequest>(response, &system, &error)
                             ? DlpVersionOfSystem(system)
                             : kDlp10;
  if (!Ask(Encode(ReadUserInfoRequest{}), &response, why)) return false;
  if (!DecodeAnswer<ReadUserInfoRequest>(response, &greeting_.user, &error)) {
    *why = "ReadUserInfo: the handheld's answer is malformed: " + error;
    return false;
  }
  return true;
}

bool DesktopSession::Start(std::string* why) {
  // The handheld shows that a conduit now runs; it may also answer that its
  // user cancelled the sync.
  DlpResponse response;
  return Ask(Encode(OpenConduitRequest{}), &response, why);
}

bool DesktopSession::Exchange(std::span<const uint8_t> request, std::vector<uint8_t>* answer,
                              std::string* why) {
  DlpRequest message;
  std::string error;
  if (!DecodeDlpRequest(request, &message, &error)) {
    *why = "the request to send is malformed: " + error;
    return false;
  }
  DlpResponse response;
  // *answer is written only after this succeeds; on failure it keeps what it held.
  if (!link_.Call(message, &response, why)) return false;
  *answer = EncodeDlpResponse(response);
  return true;
}

bool DesktopSession::Call(const DlpRequest& request, DlpResponse* answer, std::string* why) {
  return link_.Call(request, answer, why);
}

bool DesktopSession::End(const std::string& log, uint16_t status, std::string* why) {
  AddSyncLogEntryRequest entry;
  entry.text = LogForHandheld(log);
  EndOfSyncRequest end;
  end.status = status;
  DlpResponse response;
  // The log goes first because EndOfSync closes the sync; if the log entry fails, EndOfSync is not
  // sent.
  return Ask(Encode(entry), &response, why) && Ask(Encode(end), &response, why);
}

bool DesktopSession::Finish(const std::string& log, bool succeeded, std::string* why) {
  return End(log, succeeded ? kDlpEndNormal : kDlpEndOther, why);
}

bool DesktopSession::Cancel(const std::string& log, std::string* why) {
  return End(log, kDlpEndUserCancelled, why);
}

}  // namespace sormel::palm::desktop
