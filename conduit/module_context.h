// The library's module state: its own module handle, the language (resource)
// module it took at start-up, and the context that the library's entries make
// current for the length of a call.
#pragma once

#include <cstdint>

namespace sormel {

// A module handle: an HMODULE on Windows; elsewhere an address inside the
// module, from which the platform libraries find its file.
using ModuleHandle = void*;

struct ModuleContext {
  ModuleHandle ownModule = nullptr;
  ModuleHandle languageModule = nullptr;
};

// The context current for the calling thread's work: the host's (none) until
// one of this library's entries runs.
const ModuleContext* CurrentModuleContext();

// This library's own context (filled by ModuleStartup).
ModuleContext& OwnModuleContext();

// Makes this library's own context current for its lifetime and restores the
// caller's on every return path. Every exported entry starts with one.
class ModuleContextGuard {
 public:
  ModuleContextGuard();
  ~ModuleContextGuard();
  ModuleContextGuard(const ModuleContextGuard&) = delete;
  ModuleContextGuard& operator=(const ModuleContextGuard&) = delete;

 private:
  const ModuleContext* saved_;
};

// Run when the library is loaded and unloaded (DllMain on Windows, ELF
// constructor and destructor elsewhere). Not exported.
bool ModuleStartup(ModuleHandle ownModule);
void ModuleShutdown();

// The start-up count, for tests.
int32_t ModuleStartupCount();

}  // namespace sormel
