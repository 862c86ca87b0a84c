// The two entries with which the host lets the user choose the conduit's
// next sync action: CfgConduit (versioned information record) and the older
// ConfigureConduit (preference record). Both show the HotSync action dialog
// and write the user's answer back into the caller's record as a sync type
// code and a preference word. The session does not read these values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/host_records.h"
#include "conduit/entries.h"

extern "C" {

// Error codes of CfgConduit, tested in this order.
inline constexpr int32_t kErrNullCfgInfo = 4212;
inline constexpr int32_t kErrNullCfgSize = 4216;
inline constexpr int32_t kErrBadCfgSize = 4218;
inline constexpr int32_t kErrBadCfgType = 4217;
inline constexpr int32_t kErrBadCfgVersion = 4219;

// Result of both entries when the dialog was not ended with OK.
inline constexpr int32_t kCfgCancelled = -1;

// Shows the action dialog for the information record `info` of `*size`
// bytes. Returns 0 after OK, with the chosen sync type and the preference
// word written at 344 and 348 (nothing else is written); -1 when the dialog
// ends otherwise (the record is untouched); or one of the error codes above,
// without a dialog.
SORMEL_CONDUIT_API int32_t CfgConduit(int32_t cfgType, void* info, uint32_t* size);

// Shows the action dialog for the host's preference record, which the host
// passes by reference (its address; at least kPrefRecordMinSize bytes).
// Writes 0 to the preference word first; after OK sets the sync type to 3
// when the second choice was taken, sets the preference word from the flag
// and returns 0. Otherwise returns -1. A null address, which the host never
// passes, returns -1 without a dialog.
SORMEL_CONDUIT_API int32_t ConfigureConduit(void* preferences);

}  // extern "C"

namespace sormel {

// Builds the information request record (kInfoRequestSize bytes) that asks
// GetConduitInfo for the conduit's name on behalf of the configuration
// information record `info` (kCfgInfoSize bytes): version 1, size 80, the
// creator and user ids, and the user name cut to 63 characters and a
// terminator. The name is read only inside the information record, even when
// it has no terminator there.
void BuildInfoRequest(const uint8_t* info, uint8_t* request);

}  // namespace sormel
