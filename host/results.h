// What the conduit's and the Sync Manager's result codes mean, for messages.
#pragma once

#include <cstdint>

namespace sormel::host {

// A short description of a result of OpenConduit, or null when the code has
// no known meaning.
const char* ResultMeaning(int32_t result);

}  // namespace sormel::host
