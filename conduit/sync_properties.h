// The host's sync-properties record, shared by the conduit and the host. The
// session writes the sync type (offset 0) and the five database name slots
// (offset 772 on the 32-bit build); everything between belongs to the host.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

inline constexpr int kSyncPropertiesNameSlots = 5;
inline constexpr int32_t kSyncTypeHandheldToPc = 2;
inline constexpr int32_t kSyncTypePcToHandheld = 3;

struct SyncProperties {
  int32_t syncType;
  uint8_t hostFields[768];  // the host's own fields; never read or written by the conduit
  const char* dbNames[kSyncPropertiesNameSlots];
};

// The host's progress function; the conduit only tests it for null.
typedef void (*ProgressFn)(const char* text);

}  // extern "C"

static_assert(offsetof(SyncProperties, syncType) == 0);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(SyncProperties, dbNames) == 772, "name slots at 772 in the host's record");
#endif
