// Two connected byte streams in memory, for running the link ends without a
// socket. What one end sends the other receives, in order; closing (or
// shutting down, or destroying) either end closes the connection both ways,
// as a peer's close does for a TCP connection. The two ends may be used
// from two threads.
#pragma once

#include <memory>

#include "platform/os/net.h"

namespace sormel::palm::testing {

// Each end holds the shared state; either may outlive the other.
void MemoryStreamPair(std::unique_ptr<os::ByteStream>* a, std::unique_ptr<os::ByteStream>* b);

}  // namespace sormel::palm::testing
