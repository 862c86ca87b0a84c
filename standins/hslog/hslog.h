// The HotSync log: the short list of entries that the sync host shows the
// user after a HotSync. A conduit adds an entry with an activity code; the
// host watches the entries as they are added (a sink) and can read them back.
#pragma once

#include <cstdint>

#include "platform/os/export.h"

extern "C" {

// Activity codes that the conduit writes.
enum : int32_t {
  kHsLogActivityDbOpenFailed = 8,  // a handheld database could not be opened
  kHsLogActivityStart = 19,        // a HotSync of the conduit begins
  kHsLogActivitySuccess = 20,      // it ended without error
  kHsLogActivityFailure = 21,      // it ended with an error
};

// --- Called by the conduit -------------------------------------------------
// Adds one entry. A null text is taken as an empty one. The flag is kept for
// the caller's sake and has no effect here. Returns 0; -1 when memory ran out
// (the entry is dropped).
SORMEL_PLATFORM_API int32_t HsLogAddEntry(const char* text, int32_t activity, int32_t flag);

// --- Called by the host ----------------------------------------------------
typedef void (*HsLogSink)(const char* text, int32_t activity, void* ctx);

// The sink is called for every entry as it is added, after it has been
// stored. A null sink stops the calls.
SORMEL_PLATFORM_API void HsLogSetSink(HsLogSink sink, void* ctx);
SORMEL_PLATFORM_API int32_t HsLogEntryCount(void);
// Reads entry `index` (0 = oldest). Returns 0, or -1 when there is no such
// entry (out params untouched). The text stays valid until HsLogClear; either
// out pointer may be null.
SORMEL_PLATFORM_API int32_t HsLogGetEntry(int32_t index, const char** text, int32_t* activity);
// Forgets every entry. The sink stays.
SORMEL_PLATFORM_API void HsLogClear(void);

}  // extern "C"
