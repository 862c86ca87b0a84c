#include "platform/memory/bulk_memory.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>

#include <cstdint>
#endif

namespace sormel {

#if defined(_WIN32)

void* AllocBulkBlock(size_t bytes) {
  if (bytes == 0) return nullptr;
  // Committed pages of VirtualAlloc read as zero.
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void FreeBulkBlock(void* block, size_t) {
  if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
}

#else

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

}  // namespace

void* AllocBulkBlock(size_t bytes) {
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
  // Only a hint: where transparent huge pages are off the block simply keeps
  // ordinary pages.
  (void)madvise(block, size, MADV_HUGEPAGE);
#endif
  return block;
}

void FreeBulkBlock(void* block, size_t bytes) {
  if (block != nullptr) (void)munmap(block, MappedSize(bytes));
}

#endif

}  // namespace sormel
