// One DLP call of the desktop's, made and classified once for every caller
// (the backup and the install, the end of a HotSync, the Sync Manager's
// link backend): the request encoded, sent, and its answer told apart as a
// result, a refusal (a DLP error word; the link goes on) or a broken link (a
// failed exchange, or an answer that is no answer to the request: nothing
// more can be asked).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "palm/dlp/dlp.h"
#include "palm/dlp/dlp_calls.h"

namespace sormel::palm::desktop {

enum class CallOutcome { kOk, kRefused, kBroken };

// The messages of a call. A caller that makes many calls keeps them, so
// that each call reuses the memory the last one's grew.
struct CallMessages {
  DlpRequest request;
  DlpResponse response;
};

// What a call that gave no result came to, for its caller to word.
struct CallFailure {
  uint16_t error = kDlpErrNone;  // the answer's error word (kRefused: the refusal's)
  std::string detail;            // kBroken: what the exchange said, or why the answer is none
  bool unreadable = false;       // kBroken: the answer came, but is no answer to the request
};

// `exchange(request, &response, &why)` sends one request and gives the
// handheld's answer (false, with why, when the link failed). The request
// is encoded into messages->request, its answer is messages->response. On
// kOk *result gets the decoded answer; a call whose answer carries nothing
// to read but its error word passes nullptr, and its answer's arguments are
// not read. No text is made: *failure says what went wrong.
template <class Request, class Exchange>
CallOutcome MakeCall(Exchange&& exchange, const Request& request, typename Request::Result* result,
                     CallMessages* messages, CallFailure* failure) {
  Encode(request, &messages->request);
  const DlpRequest& message = messages->request;
  DlpResponse& response = messages->response;
  failure->error = kDlpErrNone;
  failure->detail.clear();
  failure->unreadable = false;
  if (!std::forward<Exchange>(exchange)(message, &response, &failure->detail)) {
    return CallOutcome::kBroken;
  }
  failure->error = response.error;
  if (response.error != kDlpErrNone && response.function == message.function) {
    return CallOutcome::kRefused;
  }
  bool read;
  if (result != nullptr) {
    read = DecodeAnswer<Request>(response, result, &failure->detail);
  } else {  // an answer with nothing to read need only be the request's
    read = CheckResponseFunction(response, static_cast<DlpFunction>(message.function),
                                 &failure->detail);
  }
  if (!read) {
    failure->unreadable = true;
    return CallOutcome::kBroken;
  }
  return CallOutcome::kOk;
}

// MakeCall as the desktop words it: *error gets the answer's error word;
// *why says what went wrong, led by the function's name ("OpenDB: the
// handheld answered DLP error 5 (not found)", "OpenDB: malformed answer:
// ...").
template <class Request, class Exchange>
CallOutcome CallHandheld(Exchange&& exchange, const Request& request,
                         typename Request::Result* result, uint16_t* error, std::string* why) {
  CallMessages messages;
  CallFailure failure;
  const CallOutcome outcome =
      MakeCall(std::forward<Exchange>(exchange), request, result, &messages, &failure);
  *error = failure.error;
  if (outcome == CallOutcome::kOk) return outcome;
  const std::string name = DlpFunctionName(messages.request.function);
  if (outcome == CallOutcome::kRefused) {
    *why = name + ": " + DlpErrorAnswerText(failure.error);
  } else {
    *why = name + ": " + (failure.unreadable ? "malformed answer: " : "") + failure.detail;
  }
  return outcome;
}

}  // namespace sormel::palm::desktop
