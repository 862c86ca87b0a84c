/*
 * Holds one static context that the first start-up fills and the last shutdown releases, while
 * guards point the shared current context at it for their lifetime.
 */
#include "conduit/module_context.h"

#include "standins/palmcmn/palmcmn.h"
#include "standins/pdcmn/pdcmn.h"

namespace sormel {
namespace {

constexpr char kLanguageModuleFile[] = "SORMELLANG.DLL";

ModuleContext ownContext;
const ModuleContext* currentContext = nullptr;
int32_t startupCount = 0;

}  // namespace

const ModuleContext* CurrentModuleContext() {
  return currentContext;
}
ModuleContext& OwnModuleContext() {
  return ownContext;
}

// Guards nest: when CfgConduit calls GetConduitInfo, the inner guard saves and restores this same
// context, and only the outer one brings back the caller's.
ModuleContextGuard::ModuleContextGuard() : saved_(currentContext) {
  currentContext = &ownContext;
}
ModuleContextGuard::~ModuleContextGuard() {
  currentContext = saved_;
}

bool ModuleStartup(ModuleHandle ownModule) {
  if (startupCount == 0) {
    ownContext.ownModule = ownModule;
    uint32_t scratch = 0;
    ownContext.languageModule = PalmLoadLanguageModule(kLanguageModuleFile, ownModule, &scratch);
    InitPdcmn5DLL();
  }
  ++startupCount;
  return true;
}

void ModuleShutdown() {
  --startupCount;
  // After two start-ups, the first shutdown leaves 1 and keeps the language module; the second
  // reaches 0 and releases it.
  if (startupCount <= 0) {
    PalmFreeLanguageModule(ownContext.languageModule, ownContext.ownModule);
    ownContext.languageModule = ownContext.ownModule;
  }
  // The framework's own shutdown step: nothing is held beyond the above.
}

int32_t ModuleStartupCount() {
  return startupCount;
}

}  // namespace sormel
