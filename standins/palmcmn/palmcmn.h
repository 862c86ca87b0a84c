// The Palm common library's language-module calls. A conduit keeps its
// user-visible texts in a separate language module that lies beside it; it
// asks for that module at start-up and releases it at shutdown.
//
// A module handle is what the platform uses for a loaded module: an HMODULE
// on Windows; on Linux either a handle from dlopen (a module that this library
// loaded) or any address inside a module (the caller's own module).
#pragma once

#include <cstdint>

#include "platform/os/export.h"

extern "C" {

// Looks for `fileName` in the folder of the module that `fallbackModule`
// names and loads it when it is there and loadable; otherwise returns
// `fallbackModule`. A plain file name is expected; anything that is not a
// loadable module yields the fallback. `scratch`, when not null, is set to 0.
SORMEL_PLATFORM_API void* PalmLoadLanguageModule(const char* fileName, void* fallbackModule,
                                                 uint32_t* scratch);

// Releases `languageModule` when it is a module that PalmLoadLanguageModule
// loaded and not `ownModule` itself; any other handle is left alone. Returns
// 0, or -1 when the platform failed to release the module.
SORMEL_PLATFORM_API int32_t PalmFreeLanguageModule(void* languageModule, void* ownModule);

}  // extern "C"
