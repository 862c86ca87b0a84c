/*
 * Replaces the global non-throwing operator new, so a test can make it return null while throwing
 * allocations still work.
 */
#include "tests/conduit/failing_nothrow_new.h"

#include <cstddef>
#include <new>

namespace {
bool failNothrowNew = false;
}

void sormel::test::SetNothrowNewFails(bool fail) {
  failNothrowNew = fail;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (failNothrowNew) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
