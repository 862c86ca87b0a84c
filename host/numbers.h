// Whole numbers on the command line.
#pragma once

#include <cstdint>
#include <string>

namespace sormel::host {

// Reads a whole unsigned number of at most `limit`: decimal digits, or, where
// hex allows it, hexadecimal after "0x". False for anything else (an empty
// text, a sign, a stray character, a value past the limit).
bool ParseUnsigned(const std::string& text, uint64_t limit, uint64_t* value, bool hex = true);

}  // namespace sormel::host
