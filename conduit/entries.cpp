// The four entries the host calls for a HotSync and its queries.
#include "conduit/entries.h"

#include <cstring>

#include "base/coding.h"
#include "conduit/entry_guard.h"
#include "conduit/module_context.h"
#include "standins/hslog/hslog.h"
#include "standins/syncmgr/syncmgr.h"
#include "session/settings.h"
#include "session/sync_session.h"

using sormel::ReadLe32;
using sormel::WriteLe32;

namespace {

constexpr char kConduitName[] = "Sormel";
constexpr int32_t kConduitVersion = 0x0101;
constexpr uint32_t kFrameworkVersion = 0x0600;
constexpr uint32_t kDefaultSyncAction = 0;  // sync type 0, the dialog's first choice
constexpr int32_t kLogSessionStart = 19;
constexpr int32_t kLogSessionDone = 20;
constexpr int32_t kLogSessionFailed = 21;

// Zero-fills size bytes and copies as much of the name as leaves room for
// the terminator; nothing at all for size 0.
void CopyNameInto(char* buffer, uint32_t size) {
  if (size == 0) return;
  std::memset(buffer, 0, size);
  const uint32_t n = size - 1 < sizeof kConduitName - 1 ? size - 1 : sizeof kConduitName - 1;
  std::memcpy(buffer, kConduitName, n);
}

}  // namespace

extern "C" {

int32_t OpenConduit(ProgressFn progress, SyncProperties& properties) {
  sormel::ModuleContextGuard context;
  return sormel::RunGuarded([&]() -> int32_t {
    sormel::TraceLog("OpenConduit starting\n");
    if (progress == nullptr) {
      sormel::TraceLog("\tInvalid parameter when calling the function OpenConduit.\n");
      return -1;
    }
    CONDHANDLE conduit = 0;
    sormel::TraceLog(" SyncRegisterConduit ..");
    const int32_t registered = SyncRegisterConduit(&conduit);
    if (registered != 0) {
      sormel::TraceLog("Failed. return value %li\n", static_cast<long>(registered));
      return registered;
    }
    sormel::TraceLog("OK\n");
    HsLogAddEntry("", kLogSessionStart, 0);
    // Memory running out inside the session still ends the HotSync the
    // usual way: a failure entry, and the conduit unregistered, which closes
    // a database left open without losing what it holds.
    const int32_t result = sormel::RunGuarded([&] { return sormel::RunSyncSession(properties); });
    HsLogAddEntry(kConduitName, result == 0 ? kLogSessionDone : kLogSessionFailed, 0);
    SyncUnRegisterConduit(conduit);
    return result;
  });
}

int32_t GetConduitName(char* buffer, uint16_t length) {
  sormel::ModuleContextGuard context;
  CopyNameInto(buffer, length);
  return 0;
}

int32_t GetConduitVersion() {
  sormel::ModuleContextGuard context;
  return kConduitVersion;
}

int32_t GetConduitInfo(int32_t type, void* request, void* answer, uint32_t* answerSize) {
  sormel::ModuleContextGuard context;
  if (answer == nullptr) return kErrNullAnswer;
  if (answerSize == nullptr) return kErrNullAnswerSize;
  auto* out = static_cast<uint8_t*>(answer);
  switch (type) {
    case kInfoConduitName: {
      if (request == nullptr) return kErrNullRequest;
      const auto* in = static_cast<const uint8_t*>(request);
      if (ReadLe32(in + kInfoRequestVersionOffset) != 1 ||
          ReadLe32(in + kInfoRequestSizeOffset) != kInfoRequestSize) {
        return kErrBadRequest;
      }
      CopyNameInto(static_cast<char*>(answer), *answerSize);
      return 0;
    }
    case kInfoFrameworkVersion:
    case kInfoDefaultAction:
      if (*answerSize != 4) return kErrBadAnswerSize;
      WriteLe32(out, type == kInfoFrameworkVersion ? kFrameworkVersion : kDefaultSyncAction);
      return 0;
    default:
      return kErrUnknownInfoType;
  }
}

}  // extern "C"
