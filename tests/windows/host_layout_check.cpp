// Compile-time check of the Windows builds: the host's records have the
// layouts that the HotSync Manager hands over. The headers assert the
// pointer-dependent ones themselves, under "#if UINTPTR_MAX == 0xFFFFFFFFu";
// here the 32-bit build proves that it takes that branch (CfgPreferenceWords
// exists only there), and the records' sizes are stated once more.
#include <cstddef>
#include <cstdint>

#include "base/host_records.h"
#include "conduit/configure.h"
#include "conduit/entries.h"
#include "standins/syncmgr/syncmgr.h"

#if defined(_WIN32) && !defined(_WIN64)
static_assert(UINTPTR_MAX == 0xFFFFFFFFu && sizeof(void*) == 4, "the 32-bit build");
static_assert(sizeof(RawRecordInfo) == 28, "the Sync Manager's record descriptor");
static_assert(offsetof(RawRecordInfo, buffer) == 20 && offsetof(RawRecordInfo, reserved) == 24);
static_assert(offsetof(SyncProperties, syncType) == 0);
static_assert(offsetof(SyncProperties, dbNames) == 772, "the database name slots");
static_assert(offsetof(CfgPreferenceWords, preference) == 516);
static_assert(offsetof(CfgPreferenceWords, syncType) == 520);
#endif

static_assert(kInfoRequestSize == 80 &&
                  kInfoRequestUserNameOffset + kInfoRequestUserNameSize == kInfoRequestSize,
              "the information request record");
static_assert(sizeof(CfgConduitInfo) == 352 && kCfgInfoSize == 352,
              "the configuration information record");
