// The loader's hooks: start-up when the library is loaded into the host
// process, shutdown when it is unloaded.
#include "conduit/module_context.h"

#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) return sormel::ModuleStartup(instance) ? TRUE : FALSE;
  if (reason == DLL_PROCESS_DETACH) sormel::ModuleShutdown();
  return TRUE;
}

#else

namespace {

// On ELF systems a module handle is an address inside the module.
__attribute__((constructor)) void OnLibraryLoad() {
  sormel::ModuleStartup(reinterpret_cast<void*>(&OnLibraryLoad));
}

__attribute__((destructor)) void OnLibraryUnload() {
  sormel::ModuleShutdown();
}

}  // namespace

#endif
