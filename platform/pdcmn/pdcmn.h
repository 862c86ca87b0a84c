// The Palm Desktop common library: its start-up call and the HotSync action
// dialog.
#pragma once

#include "platform/export.h"

extern "C" {

// Prepares the library for use by a conduit; the result is not used.
SORMEL_PLATFORM_API int InitPdcmn5DLL();

}  // extern "C"
