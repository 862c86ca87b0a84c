// One DLP call of the desktop's, made and classified once for every caller
// (the backup and the install, the end of a HotSync): the request encoded,
// sent, and its answer told apart as a result, a refusal (a DLP error word;
// the link goes on) or a broken link (a failed exchange, or an answer that
// is no answer to the request: nothing more can be asked).
#pragma once

#include <cstdint>
#include <string>

#include "palm/dlp/dlp.h"
#include "palm/dlp/dlp_calls.h"

namespace sormel::palm::desktop {

enum class CallOutcome { kOk, kRefused, kBroken };

// `exchange(request, &response, &why)` sends one request and gives the
// handheld's answer (false, with why, when the link failed). *result gets
// the decoded answer on kOk; *error the error word of a refusal; *why says
// what went wrong, led by the function's name ("OpenDB: the handheld
// answered DLP error 5 (not found)").
template <class Request, class Exchange>
CallOutcome CallHandheld(Exchange&& exchange, const Request& request,
                         typename Request::Result* result, uint16_t* error, std::string* why) {
  const DlpRequest message = Encode(request);
  const std::string name = DlpFunctionName(message.function);
  DlpResponse response;
  std::string detail;
  *error = kDlpErrNone;
  if (!exchange(message, &response, &detail)) {
    *why = name + ": " + detail;
    return CallOutcome::kBroken;
  }
  *error = response.error;
  if (response.error != kDlpErrNone && response.function == message.function) {
    *why = name + ": " + DlpErrorAnswerText(response.error);
    return CallOutcome::kRefused;
  }
  if (!DecodeAnswer<Request>(response, result, &detail)) {
    *why = name + ": malformed answer: " + detail;
    return CallOutcome::kBroken;
  }
  return CallOutcome::kOk;
}

}  // namespace sormel::palm::desktop
