// Nothing but a result leaves an exported entry: memory running out anywhere
// inside one becomes the fault code 1 instead of an exception thrown into the
// host.
#pragma once

#include <cstdint>
#include <new>

#include "base/faults.h"

namespace sormel {

template <class Body>
int32_t RunGuarded(Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return kFaultNoMemory;
  }
}

}  // namespace sormel
