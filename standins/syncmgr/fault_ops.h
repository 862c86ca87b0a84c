// The Sync Manager calls that a fault can be staged for (SyncHostInjectFault,
// SyncHostCallCount), by the names the host gives them: one list for the
// Sync Manager and for the hosts that name them on their command lines.
#pragma once

#include <array>

namespace sormel {

enum SyncFaultOp {
  kFaultRegister,
  kFaultOpen,
  kFaultCount,
  kFaultRead,
  kFaultWrite,
  kFaultPurge,
  kFaultOpCount
};
inline constexpr std::array<const char*, kFaultOpCount> kSyncFaultOpNames = {
    "register", "open", "count", "read", "write", "purge"};

}  // namespace sormel
