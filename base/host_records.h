// The host's records, as the HotSync host and the conduit both see them:
// the sync-properties record, the information request record of
// GetConduitInfo and the configuration records of CfgConduit and
// ConfigureConduit. Little-endian words at fixed offsets; the conduit reads
// and writes them byte by byte at these offsets, and the layouts the 32-bit
// host sees are checked here.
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

// The information request record of GetConduitInfo type 0: little-endian,
// 80 bytes.
inline constexpr uint32_t kInfoRequestSize = 80;
inline constexpr uint32_t kInfoRequestVersionOffset = 0;
inline constexpr uint32_t kInfoRequestSizeOffset = 4;
inline constexpr uint32_t kInfoRequestCreatorOffset = 8;
inline constexpr uint32_t kInfoRequestUserIdOffset = 12;
inline constexpr uint32_t kInfoRequestUserNameOffset = 16;
inline constexpr uint32_t kInfoRequestUserNameSize = 64;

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

// The other sync type codes exchanged with the host.
inline constexpr int32_t kSyncTypeSynchronize = 0;
inline constexpr int32_t kSyncTypeDoNothing = 6;

// Preference word: whether the user made the choice the default.
inline constexpr uint32_t kPreferenceUnset = 0;
inline constexpr uint32_t kPreferenceDefault = 1;  // the dialog's flag set
inline constexpr uint32_t kPreferenceOnce = 2;     // the flag clear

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

}  // extern "C"

static_assert(offsetof(SyncProperties, syncType) == 0);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(SyncProperties, dbNames) == 772, "name slots at 772 in the host's record");
#endif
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
