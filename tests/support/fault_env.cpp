/*
 * Forwards each call to target(), adding failures and counts on the way. Both allocators draw on
 * one countdown, so it numbers their calls together. The live counts move only for non-null
 * blocks, so a failed allocation leaves them balanced.
 */
#include "tests/support/fault_env.h"

namespace sormel::test {

FaultEnv::FaultEnv() : EnvWrapper(os::DefaultEnv()) {
  os::InstallEnv(this);
}

FaultEnv::~FaultEnv() {
  os::InstallEnv(nullptr);
}

void FaultEnv::FailAllocationAt(int64_t n) {
  failCountdown_ = n;
}

bool FaultEnv::FailThisAllocation() {
  // The compare-exchange gives concurrent allocations distinct steps. From 2, the first call sees
  // 2 and passes, the second sees 1 and fails, and later ones see 0 and pass.
  int64_t left = failCountdown_.load();
  while (left > 0 && !failCountdown_.compare_exchange_weak(left, left - 1)) {
  }
  return left == 1;
}

void* FaultEnv::AllocZeroed(size_t bytes) {
  if (FailThisAllocation()) return nullptr;
  void* block = target().AllocZeroed(bytes);
  if (block != nullptr) ++liveBlocks_;
  return block;
}

void FaultEnv::FreeZeroed(void* block) {
  if (block != nullptr) --liveBlocks_;
  target().FreeZeroed(block);
}

void* FaultEnv::AllocBulk(size_t bytes) {
  // A failure forced by failBulk_ uses up no step of the countdown.
  if (failBulk_ || FailThisAllocation()) return nullptr;
  void* block = target().AllocBulk(bytes);
  if (block != nullptr) ++liveBulkBlocks_;
  return block;
}

void FaultEnv::FreeBulk(void* block, size_t bytes) {
  if (block != nullptr) --liveBulkBlocks_;
  target().FreeBulk(block, bytes);
}

bool FaultEnv::FlushWrittenData(int fileNumber) {
  ++flushCalls_;
  if (failFlush_) return false;
  return target().FlushWrittenData(fileNumber);
}

bool FaultEnv::RenameOver(const char* from, const char* to) {
  if (auto* hook = beforeRename_.load()) hook(from);
  return target().RenameOver(from, to);
}

}  // namespace sormel::test
