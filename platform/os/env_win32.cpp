// The system's own Env on Windows.
#include "platform/os/env.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <new>

namespace sormel::os {
namespace {

class Win32Env final : public Env {
 public:
  void* AllocZeroed(size_t bytes) override { return std::calloc(1, bytes); }
  void FreeZeroed(void* block) override { std::free(block); }

  void* AllocBulk(size_t bytes) override {
    if (bytes == 0) return nullptr;
    // Committed pages of VirtualAlloc read as zero.
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  }

  void FreeBulk(void* block, size_t) override {
    if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
  }

  // _commit would hold the file while the disk works; the closing flush
  // does it all.
  bool FlushWrittenData(int) override { return true; }

  bool RenameOver(const char* from, const char* to) override {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  }
};

}  // namespace

Env& DefaultEnv() {
  // Made in place, never destroyed: no allocation that could fail, and
  // threads and unloading libraries may still call it while the process
  // ends.
  alignas(Win32Env) static unsigned char room[sizeof(Win32Env)];
  static Win32Env* env = new (room) Win32Env;
  return *env;
}

}  // namespace sormel::os

#endif
