// The fixed sizes of the conduit's text buffers, terminators included.
#pragma once

#include <cstddef>

namespace sormel {

inline constexpr size_t kPathCapacity = 260;  // a path: at most 259 characters
inline constexpr size_t kLineCapacity = 80;   // a piece of a text line: at most 79
inline constexpr size_t kFieldCapacity = 41;  // a field of a text line: at most 40
inline constexpr size_t kNameCapacity = 32;   // a name field of a record

}  // namespace sormel
