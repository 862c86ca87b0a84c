// The handheld's side of one HotSync over a link: the handshake, then each
// request of the desktop answered from a FolderHandheld until the desktop
// closes the connection. For trying out a desktop it can break off instead
// of answering the N-th request, and answer chosen requests with a DLP
// error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "palm/device/folder_handheld.h"
#include "palm/dlp/dlp.h"
#include "palm/link/link.h"

namespace sormel::palm::device {

// The nth request (from 1) of `function` is answered with DLP error `error`.
struct DlpErrorInjection {
  DlpFunction function{};
  uint32_t nth = 0;
  uint16_t error = 0;
};

struct HandheldSessionOptions {
  // Stop instead of answering the cutAt-th request (from 1; 0: never). The
  // caller then closes the link, and the desktop sees it closed.
  uint32_t cutAt = 0;
  std::vector<DlpErrorInjection> dlpErrors;
  // A serial line has no close a desktop could end with: the serve ends
  // once EndOfSync is answered (kEnded), not when the desktop closes.
  bool endWithTheSync = false;
  // Told each request and its answer before the answer is sent.
  std::function<void(const DlpRequest& request, const DlpResponse& response)> answered;
};

struct HandheldSessionResult {
  enum class End {
    kEnded,           // the desktop ended the sync and then closed the connection
    kNoHandshake,     // the handshake failed (why)
    kClosedTooEarly,  // the desktop closed the connection before it ended the sync
    kLinkFailed,      // a request could not be taken or answered (why)
    kCut,             // stopped at request cutAt, unanswered (cutFunction)
  };
  End end = End::kEnded;
  uint32_t requests = 0;    // requests taken, the unanswered cut one with them
  uint8_t cutFunction = 0;  // the function of the request not answered at a cut
  std::string why;
};

// The plain words for an answer that is a normal part of a sync, not a
// failure: "not found" where a desktop walks to the end of a list or asks
// for a block a database may not have. nullptr for any other answer.
const char* NormalAnswerText(uint8_t function, uint16_t error);

// Serves one HotSync from `handheld` over `link`, whose handshake is yet to
// be made. Each wait lasts at most the link's timeout. Whether what the
// desktop changed was written back is for the caller to ask the handheld
// (writeBackError) after kEnded.
HandheldSessionResult RunHandheldSession(HandheldLink& link, FolderHandheld& handheld,
                                         const HandheldSessionOptions& options);

}  // namespace sormel::palm::device
