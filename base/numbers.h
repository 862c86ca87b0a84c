// Whole numbers written as text: on the command line, in configuration and
// state files.
#pragma once

#include <cstdint>
#include <string_view>

namespace sormel {

// Reads a whole unsigned number of at most `limit`: decimal digits, or, where
// hex allows it, hexadecimal after "0x". False for anything else (an empty
// text, a sign, a stray character, a value past the limit, however many
// digits it has).
inline bool ParseUnsigned(std::string_view text, uint64_t limit, uint64_t* value, bool hex = true) {
  size_t at = 0;
  unsigned base = 10;
  if (hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    at = 2;
  }
  if (at >= text.size()) return false;
  uint64_t result = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = unsigned(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = unsigned(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = unsigned(c - 'A' + 10);
    } else {
      return false;
    }
    if (digit > limit || result > (limit - digit) / base) return false;
    result = result * base + digit;
  }
  *value = result;
  return true;
}

}  // namespace sormel
