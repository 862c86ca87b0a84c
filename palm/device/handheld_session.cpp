/*
 * Plays the handheld in one sync: it arms the requested DLP errors, makes the handshake, then
 * loops taking a request from the link, having the handheld answer it and sending the answer back.
 * Every way out of the loop fills in how the session ended. A separate lookup tells callers which
 * not-found answers belong to a normal sync.
 */
#include "palm/device/handheld_session.h"

namespace sormel::palm::device {

const char* NormalAnswerText(uint8_t function, uint16_t error) {
  if (error != kDlpErrNotFound) return nullptr;
  switch (static_cast<DlpFunction>(function)) {
    case DlpFunction::kReadDbList:
      return "the end of the database list";
    case DlpFunction::kReadRecord:
      return "no record there (a desktop reads until this answer)";
    case DlpFunction::kReadNextModifiedRecord:
      return "no more modified records";
    case DlpFunction::kReadAppBlock:
      return "the database has no app info block";
    case DlpFunction::kReadSortBlock:
      return "the database has no sort info block";
    default:
      return nullptr;
  }
}

HandheldSessionResult RunHandheldSession(HandheldLink& link, FolderHandheld& handheld,
                                         const HandheldSessionOptions& options) {
  for (const DlpErrorInjection& injection : options.dlpErrors) {
    handheld.InjectError(injection.function, injection.nth, injection.error);
  }
  HandheldSessionResult result;
  if (!link.Handshake(&result.why)) {
    result.end = HandheldSessionResult::End::kNoHandshake;
    return result;
  }
  for (;;) {
    DlpRequest request;
    bool closed = false;
    if (!link.NextRequest(&request, &closed, &result.why)) {
      // Both conditions are needed: a close before the sync ended counts as too early, and only a
      // proper end drops the reason left by the failed read.
      if (closed && handheld.ended()) {
        result.end = HandheldSessionResult::End::kEnded;
        result.why.clear();
      } else {
        result.end = closed ? HandheldSessionResult::End::kClosedTooEarly
                            : HandheldSessionResult::End::kLinkFailed;
      }
      return result;
    }
    // The count goes up first, so cutAt 3 answers two requests and stops with requests at 3.
    if (++result.requests == options.cutAt) {
      result.end = HandheldSessionResult::End::kCut;
      result.cutFunction = request.function;
      return result;
    }
    const DlpResponse response = handheld.Answer(request);
    if (options.answered) options.answered(request, response);
    if (!link.Respond(response, &result.why)) {
      result.end = HandheldSessionResult::End::kLinkFailed;
      return result;
    }
    // Checked after the answer is sent, so the desktop still gets its reply to the last request.
    if (options.endWithTheSync && handheld.ended()) {
      result.end = HandheldSessionResult::End::kEnded;
      return result;
    }
  }
}

}  // namespace sormel::palm::device
