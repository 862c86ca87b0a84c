#include "platform/os/env.h"

#include <atomic>

namespace sormel::os {
namespace {
// Read on every thread of a HotSync (the events file's flusher among them),
// set only while none runs.
std::atomic<Env*> installed{nullptr};
}  // namespace

Env& CurrentEnv() {
  Env* env = installed.load(std::memory_order_acquire);
  return env != nullptr ? *env : DefaultEnv();
}

void InstallEnv(Env* env) {
  installed.store(env, std::memory_order_release);
}

}  // namespace sormel::os
