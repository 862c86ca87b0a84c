// Stands in front of the process's allocator (the C library's, or a
// sanitizer's where one runs): every call is counted while counting is on,
// the chosen one fails, and every other is passed on to the allocator found
// next in the lookup order. The definitions are visible to the whole
// process, so the shared libraries' allocations and the C library's own
// come here too.
#include "tests/support/failing_allocator.h"

#include <dlfcn.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#define SORMEL_VISIBLE __attribute__((visibility("default")))

namespace {

std::atomic<bool> counting{false};
std::atomic<int64_t> counted{0};
std::atomic<int64_t> otherThreads{0};
std::atomic<int64_t> failAt{0};
std::atomic<bool> failed{false};
thread_local bool onCountingThread = false;

// True when this allocation is the one to fail.
bool FailThisOne() {
  if (!counting.load(std::memory_order_acquire)) return false;
  if (!onCountingThread) {
    otherThreads.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const int64_t n = counted.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (n != failAt.load(std::memory_order_acquire)) return false;
  failed.store(true, std::memory_order_release);
  return true;
}

struct NextAllocator {
  void* (*malloc)(size_t);
  void* (*calloc)(size_t, size_t);
  void* (*realloc)(void*, size_t);
  void (*free)(void*);
  void* (*mmap)(void*, size_t, int, int, int, off_t);
};

NextAllocator next;
std::atomic<int> lookup{0};  // 0 not yet, 1 under way, 2 done

template <class Fn>
void Find(Fn& fn, const char* name) {
  fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
  if (fn == nullptr) std::abort();
}

// The allocator behind this one; nullptr while it is being looked up (dlsym
// may allocate on the way).
const NextAllocator* Next() {
  if (lookup.load(std::memory_order_acquire) == 2) return &next;
  int expected = 0;
  if (!lookup.compare_exchange_strong(expected, 1)) return nullptr;
  Find(next.malloc, "malloc");
  Find(next.calloc, "calloc");
  Find(next.realloc, "realloc");
  Find(next.free, "free");
  Find(next.mmap, "mmap");
  lookup.store(2, std::memory_order_release);
  return &next;
}

// The few blocks asked for during the lookup come from here, already zero,
// each after a header holding its size; they are never given back.
constexpr size_t kGrain = alignof(std::max_align_t);
alignas(std::max_align_t) char bootstrap[size_t{1} << 16];
std::atomic<size_t> bootstrapUsed{0};

void* BootstrapAlloc(size_t size) {
  if (size > sizeof bootstrap) return nullptr;
  const size_t need = kGrain + (size + kGrain - 1) / kGrain * kGrain;
  const size_t at = bootstrapUsed.fetch_add(need);
  if (at + need > sizeof bootstrap) return nullptr;
  std::memcpy(bootstrap + at, &size, sizeof size);
  return bootstrap + at + kGrain;
}

bool FromBootstrap(const void* p) {
  const auto* c = static_cast<const char*>(p);
  return c >= bootstrap && c < bootstrap + sizeof bootstrap;
}

size_t BootstrapSize(const void* p) {
  size_t size = 0;
  std::memcpy(&size, static_cast<const char*>(p) - kGrain, sizeof size);
  return size;
}

void* PlainAlloc(size_t size) {
  const NextAllocator* n = Next();
  return n != nullptr ? n->malloc(size) : BootstrapAlloc(size);
}

void PlainFree(void* p) {
  if (p == nullptr || FromBootstrap(p)) return;
  Next()->free(p);
}

// operator new's block: nullptr when this is the allocation to fail.
void* NewBlock(size_t size) noexcept {
  if (FailThisOne()) return nullptr;
  return PlainAlloc(size == 0 ? 1 : size);
}

void* NewAlignedBlock(size_t size, std::align_val_t alignment) noexcept {
  if (FailThisOne()) return nullptr;
  void* p = nullptr;
  const size_t align = std::max(static_cast<size_t>(alignment), sizeof(void*));
  return posix_memalign(&p, align, size == 0 ? 1 : size) == 0 ? p : nullptr;
}

void* NewOrThrow(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace sormel::test {

void StartCountingAllocations(int64_t failAtCall) {
  counting.store(false);
  counted.store(0);
  otherThreads.store(0);
  failed.store(false);
  failAt.store(failAtCall);
  onCountingThread = true;
  counting.store(true, std::memory_order_release);
}

CountedAllocations StopCountingAllocations() {
  counting.store(false, std::memory_order_release);
  onCountingThread = false;
  return {counted.load(), otherThreads.load(), failed.load()};
}

}  // namespace sormel::test

// --- The C library's allocator -----------------------------------------------

extern "C" {

SORMEL_VISIBLE void* malloc(size_t size) noexcept {
  if (Next() != nullptr && FailThisOne()) {
    errno = ENOMEM;
    return nullptr;
  }
  return PlainAlloc(size);
}

SORMEL_VISIBLE void* calloc(size_t count, size_t size) noexcept {
  const NextAllocator* n = Next();
  if (n == nullptr) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    return BootstrapAlloc(count * size);  // never used before: zero
  }
  if (FailThisOne()) {
    errno = ENOMEM;
    return nullptr;
  }
  return n->calloc(count, size);
}

SORMEL_VISIBLE void* realloc(void* p, size_t size) noexcept {
  if (p == nullptr) return malloc(size);
  if (FromBootstrap(p)) {
    void* moved = malloc(size);
    if (moved != nullptr) std::memcpy(moved, p, std::min(size, BootstrapSize(p)));
    return moved;
  }
  // A size of 0 releases the block: nothing to fail.
  if (size != 0 && FailThisOne()) {
    errno = ENOMEM;
    return nullptr;  // the block stays as it was
  }
  return Next()->realloc(p, size);
}

SORMEL_VISIBLE void free(void* p) noexcept {
  PlainFree(p);
}

SORMEL_VISIBLE void* mmap(void* address, size_t length, int protection, int flags, int fd,
                          off_t offset) noexcept {
  // Only anonymous mappings are memory asked for; a mapped file is not.
  const NextAllocator* n = Next();
  if (n == nullptr || ((flags & MAP_ANONYMOUS) != 0 && FailThisOne())) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return n->mmap(address, length, protection, flags, fd, offset);
}

}  // extern "C"

// --- Every form of operator new and delete ---------------------------------

SORMEL_VISIBLE void* operator new(size_t size) {
  return NewOrThrow(NewBlock(size));
}
SORMEL_VISIBLE void* operator new[](size_t size) {
  return NewOrThrow(NewBlock(size));
}
SORMEL_VISIBLE void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return NewBlock(size);
}
SORMEL_VISIBLE void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return NewBlock(size);
}
SORMEL_VISIBLE void* operator new(size_t size, std::align_val_t alignment) {
  return NewOrThrow(NewAlignedBlock(size, alignment));
}
SORMEL_VISIBLE void* operator new[](size_t size, std::align_val_t alignment) {
  return NewOrThrow(NewAlignedBlock(size, alignment));
}
SORMEL_VISIBLE void* operator new(size_t size, std::align_val_t alignment,
                                  const std::nothrow_t&) noexcept {
  return NewAlignedBlock(size, alignment);
}
SORMEL_VISIBLE void* operator new[](size_t size, std::align_val_t alignment,
                                    const std::nothrow_t&) noexcept {
  return NewAlignedBlock(size, alignment);
}

SORMEL_VISIBLE void operator delete(void* p) noexcept {
  PlainFree(p);
}
SORMEL_VISIBLE void operator delete[](void* p) noexcept {
  PlainFree(p);
}
SORMEL_VISIBLE void operator delete(void* p, size_t) noexcept {
  PlainFree(p);
}
SORMEL_VISIBLE void operator delete[](void* p, size_t) noexcept {
  PlainFree(p);
}
SORMEL_VISIBLE void operator delete(void* p, const std::nothrow_t&) noexcept {
  PlainFree(p);
}
SORMEL_VISIBLE void operator delete[](void* p, const std::nothrow_t&) noexcept {
  PlainFree(p);
}
SORMEL_VISIBLE void operator delete(void* p, std::align_val_t) noexcept {
  PlainFree(p);
}
SORMEL_VISIBLE void operator delete[](void* p, std::align_val_t) noexcept {
  PlainFree(p);
}
SORMEL_VISIBLE void operator delete(void* p, size_t, std::align_val_t) noexcept {
  PlainFree(p);
}
SORMEL_VISIBLE void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  PlainFree(p);
}
SORMEL_VISIBLE void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  PlainFree(p);
}
SORMEL_VISIBLE void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  PlainFree(p);
}
