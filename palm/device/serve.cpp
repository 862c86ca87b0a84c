/*
 * Answers a desktop's requests from the handheld until the desktop closes the link, a link call
 * fails or the cut request is reached. The DLP errors are armed before the handshake, and the
 * result records how the loop ended and how many requests were taken.
 */
#include "palm/device/serve.h"

namespace sormel::palm::device {

ServeResult Serve(HandheldLink& link, FolderHandheld& handheld, const ServeOptions& options) {
  for (const DlpErrorInjection& injection : options.dlpErrors) {
    handheld.InjectError(injection.function, injection.nth, injection.error);
  }
  ServeResult result;
  if (!link.Handshake(&result.why)) {
    result.end = ServeResult::End::kNoHandshake;
    return result;
  }
  for (;;) {
    DlpRequest request;
    bool closed = false;
    if (!link.NextRequest(&request, &closed, &result.why)) {
      // A close counts as a proper end only once the handheld reports the sync as ended; why is
      // then cleared.
      if (closed && handheld.ended()) {
        result.end = ServeResult::End::kEnded;
        result.why.clear();
      } else {
        result.end = closed ? ServeResult::End::kClosedTooEarly : ServeResult::End::kLinkFailed;
      }
      return result;
    }
    if (++result.requests == options.cutAt) {
      result.end = ServeResult::End::kCut;
      result.cutFunction = request.function;
      return result;
    }
    const DlpResponse response = handheld.Answer(request);
    if (options.answered) options.answered(request, response);
    if (!link.Respond(response, &result.why)) {
      result.end = ServeResult::End::kLinkFailed;
      return result;
    }
  }
}

}  // namespace sormel::palm::device
