// The system's own Env on POSIX systems.
#include "platform/os/env.h"

#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace sormel::os {
namespace {

constexpr size_t kLargePage = size_t{2} << 20;  // x86-64 and arm64 huge page

// A block of half a large page or more is mapped as whole large pages on a
// large page boundary, since the system backs only such aligned, whole
// ranges with them; a smaller block is mapped as it is. Less than one large
// page is added: clearing a whole large page once costs far less than
// faulting in its 4 KiB pages one by one.
bool UsesLargePages(size_t bytes) {
  return bytes >= kLargePage / 2 && bytes <= SIZE_MAX - kLargePage;
}

size_t MappedSize(size_t bytes) {
  return UsesLargePages(bytes) ? (bytes + kLargePage - 1) / kLargePage * kLargePage : bytes;
}

class PosixEnv final : public Env {
 public:
  void* AllocZeroed(size_t bytes) override { return std::calloc(1, bytes); }
  void FreeZeroed(void* block) override { std::free(block); }

  void* AllocBulk(size_t bytes) override {
    if (bytes == 0) return nullptr;
    const size_t size = MappedSize(bytes);
    const size_t slack = UsesLargePages(bytes) ? kLargePage : 0;
    if (size > SIZE_MAX - slack) return nullptr;
    void* mapped =
        mmap(nullptr, size + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    if (slack == 0) return mapped;

    // Keep the aligned range and give the rest back.
    const auto start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + kLargePage - 1) / kLargePage * kLargePage;
    if (aligned > start) (void)munmap(mapped, aligned - start);
    const size_t tail = slack - (aligned - start);
    if (tail > 0) (void)munmap(reinterpret_cast<void*>(aligned + size), tail);
    void* block = reinterpret_cast<void*>(aligned);
#if defined(MADV_HUGEPAGE)
    // Only a hint: where transparent huge pages are off the block simply
    // keeps ordinary pages.
    (void)madvise(block, size, MADV_HUGEPAGE);
#endif
    return block;
  }

  void FreeBulk(void* block, size_t bytes) override {
    if (block != nullptr) (void)munmap(block, MappedSize(bytes));
  }

  bool FlushWrittenData(int fileNumber) override { return fdatasync(fileNumber) == 0; }

  bool RenameOver(const char* from, const char* to) override {
    return std::rename(from, to) == 0;
  }
};

}  // namespace

Env& DefaultEnv() {
  // Made in place, never destroyed: no allocation that could fail, and
  // threads and unloading libraries may still call it while the process
  // ends.
  alignas(PosixEnv) static unsigned char room[sizeof(PosixEnv)];
  static PosixEnv* env = new (room) PosixEnv;
  return *env;
}

}  // namespace sormel::os

#endif
