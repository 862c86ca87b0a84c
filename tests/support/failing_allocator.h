// Every allocation of the process, counted and failed on request: linked
// into a test program, failing_allocator.cpp takes the place of every form
// of operator new and delete, of malloc, calloc, realloc and free (so the C
// library's own allocations, a stream's among them, pass through it too) and
// of anonymous mmap (the route of large blocks and large pages). Outside a
// counted stretch it only passes each call on.
#pragma once

#include <cstdint>

namespace sormel::test {

// Starts counting the calling thread's allocations from 0; the failAt-th
// one (1 = the next) finds no memory: operator new throws std::bad_alloc,
// the nothrow forms, malloc, calloc and realloc give nullptr, mmap gives
// MAP_FAILED, with errno ENOMEM. failAt 0 fails none. Other threads'
// allocations are only counted apart, never failed: a sanitizer's runtime
// allocates for itself when a thread starts, and cannot go on without it.
void StartCountingAllocations(int64_t failAt);

struct CountedAllocations {
  int64_t count;         // allocations the counting thread asked for
  int64_t otherThreads;  // allocations other threads asked for meanwhile
  bool failed;           // whether the one to fail came
};
CountedAllocations StopCountingAllocations();

}  // namespace sormel::test
