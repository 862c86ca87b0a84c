// A test's Env: while it lives it stands in front of the system's own,
// passes every call on, fails the calls a test chooses and counts what it
// sees. Compiled into test programs only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/os/env.h"

namespace sormel::test {

class FaultEnv final : public os::EnvWrapper {
 public:
  // Installs itself; the destructor installs the system's own again.
  FaultEnv();
  ~FaultEnv() override;
  FaultEnv(const FaultEnv&) = delete;
  FaultEnv& operator=(const FaultEnv&) = delete;

  // The n-th allocation from now (AllocZeroed or AllocBulk; 1 = the next)
  // finds no memory; 0 fails none.
  void FailAllocationAt(int64_t n);
  // While fail is true every AllocBulk finds no memory.
  void FailBulkAllocations(bool fail) { failBulk_ = fail; }
  // From now on FlushWrittenData fails without asking the system, while
  // fail is true.
  void FailFlushWrittenData(bool fail) { failFlush_ = fail; }
  // Called with the temporary file's path just before a file is renamed
  // over the one it replaces; nullptr for none.
  void SetBeforeRename(void (*hook)(const char* from)) { beforeRename_ = hook; }

  int FlushWrittenDataCalls() const { return flushCalls_; }
  // Blocks of AllocZeroed and of AllocBulk not released yet.
  int64_t LiveBlocks() const { return liveBlocks_; }
  int64_t LiveBulkBlocks() const { return liveBulkBlocks_; }

  void* AllocZeroed(size_t bytes) override;
  void FreeZeroed(void* block) override;
  void* AllocBulk(size_t bytes) override;
  void FreeBulk(void* block, size_t bytes) override;
  bool FlushWrittenData(int fileNumber) override;
  bool RenameOver(const char* from, const char* to) override;

 private:
  bool FailThisAllocation();

  // The early flushes of the events file run on a thread of their own.
  std::atomic<int64_t> failCountdown_{0};
  std::atomic<bool> failBulk_{false};
  std::atomic<bool> failFlush_{false};
  std::atomic<void (*)(const char*)> beforeRename_{nullptr};
  std::atomic<int> flushCalls_{0};
  std::atomic<int64_t> liveBlocks_{0};
  std::atomic<int64_t> liveBulkBlocks_{0};
};

}  // namespace sormel::test
