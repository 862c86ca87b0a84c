// The two entries with which the host lets the user choose the conduit's
// next sync action: CfgConduit (versioned information record) and the older
// ConfigureConduit (preference record). Both show the HotSync action dialog
// and write the user's answer back into the caller's record as a sync type
// code and a preference word. The session does not read these values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "conduit/entries.h"

extern "C" {

// The configuration information record of CfgConduit: little-endian, 352
// bytes. Offset 4 and the bytes between the user name's terminator and
// offset 340 are not used.
inline constexpr uint32_t kCfgInfoSize = 352;
inline constexpr uint32_t kCfgInfoVersionOffset = 0;        // in, must be 1
inline constexpr uint32_t kCfgInfoCreatorOffset = 8;        // in
inline constexpr uint32_t kCfgInfoUserIdOffset = 12;        // in
inline constexpr uint32_t kCfgInfoUserNameOffset = 16;      // in, NUL-terminated
inline constexpr uint32_t kCfgInfoCurrentTypeOffset = 340;  // in, signed
inline constexpr uint32_t kCfgInfoChosenTypeOffset = 344;   // out
inline constexpr uint32_t kCfgInfoPreferenceOffset = 348;   // out, 1 or 2
// The user name lies between its offset and the current sync type.
inline constexpr uint32_t kCfgInfoUserNameRoom = kCfgInfoCurrentTypeOffset - kCfgInfoUserNameOffset;
inline constexpr uint32_t kCfgInfoVersion = 1;
inline constexpr int32_t kCfgTypeAction = 0;  // the only configuration type served

// The preference record of ConfigureConduit: little-endian; only these two
// words are used, the rest belongs to the host.
inline constexpr uint32_t kPrefRecordPreferenceOffset = 516;  // out: 0, 1 or 2
inline constexpr uint32_t kPrefRecordSyncTypeOffset = 520;    // in and out, signed
// The record reaches at least this far.
inline constexpr uint32_t kPrefRecordMinSize = kPrefRecordSyncTypeOffset + 4;

// Sync type codes exchanged with the host.
inline constexpr int32_t kSyncTypeSynchronize = 0;
inline constexpr int32_t kSyncTypeDoNothing = 6;
// (kSyncTypeHandheldToPc = 2 and kSyncTypePcToHandheld = 3 come with the
// sync-properties record.)

// Preference word: whether the user made the choice the default.
inline constexpr uint32_t kPreferenceUnset = 0;
inline constexpr uint32_t kPreferenceDefault = 1;  // the dialog's flag set
inline constexpr uint32_t kPreferenceOnce = 2;     // the flag clear

// Error codes of CfgConduit, tested in this order.
inline constexpr int32_t kErrNullCfgInfo = 4212;
inline constexpr int32_t kErrNullCfgSize = 4216;
inline constexpr int32_t kErrBadCfgSize = 4218;
inline constexpr int32_t kErrBadCfgType = 4217;
inline constexpr int32_t kErrBadCfgVersion = 4219;

// Result of both entries when the dialog was not ended with OK.
inline constexpr int32_t kCfgCancelled = -1;

// The configuration information record as the host declares it; the conduit
// itself reads and writes the record by the offsets above.
struct CfgConduitInfo {
  uint32_t version;
  uint32_t unused;
  uint32_t creatorId;
  uint32_t userId;
  char userName[kCfgInfoUserNameRoom];
  int32_t currentSyncType;
  int32_t chosenSyncType;
  uint32_t preference;
};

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

static_assert(offsetof(CfgConduitInfo, version) == kCfgInfoVersionOffset);
static_assert(offsetof(CfgConduitInfo, creatorId) == kCfgInfoCreatorOffset);
static_assert(offsetof(CfgConduitInfo, userId) == kCfgInfoUserIdOffset);
static_assert(offsetof(CfgConduitInfo, userName) == kCfgInfoUserNameOffset);
static_assert(offsetof(CfgConduitInfo, currentSyncType) == kCfgInfoCurrentTypeOffset);
static_assert(offsetof(CfgConduitInfo, chosenSyncType) == kCfgInfoChosenTypeOffset);
static_assert(offsetof(CfgConduitInfo, preference) == kCfgInfoPreferenceOffset);
static_assert(sizeof(CfgConduitInfo) == kCfgInfoSize, "the host's record is 352 bytes");
#if UINTPTR_MAX == 0xFFFFFFFFu
// The host's preference record keeps its own fields ahead of the two words;
// on the 32-bit host they sit at 516 and 520.
struct CfgPreferenceWords {
  uint8_t hostFields[kPrefRecordPreferenceOffset];
  uint32_t preference;
  int32_t syncType;
};
static_assert(offsetof(CfgPreferenceWords, preference) == 516);
static_assert(offsetof(CfgPreferenceWords, syncType) == 520);
#endif

namespace sormel {

// Builds the information request record (kInfoRequestSize bytes) that asks
// GetConduitInfo for the conduit's name on behalf of the configuration
// information record `info` (kCfgInfoSize bytes): version 1, size 80, the
// creator and user ids, and the user name cut to 63 characters and a
// terminator. The name is read only inside the information record, even when
// it has no terminator there.
void BuildInfoRequest(const uint8_t* info, uint8_t* request);

}  // namespace sormel
