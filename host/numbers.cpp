/*
 * Turns text into a bounded unsigned number digit by digit, writing the result only when the whole
 * text was valid.
 */
#include "host/numbers.h"

namespace sormel::host {

bool ParseUnsigned(const std::string& text, uint64_t limit, uint64_t* value, bool hex) {
  size_t at = 0;
  unsigned base = 10;
  // A bare "0x" stays decimal and fails at the 'x'.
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
    result = result * base + digit;
    // Checked after each digit: with a limit of 65535, "65536" reaches 6553, then 65536, and is
    // refused.
    if (result > limit) return false;
  }
  *value = result;
  return true;
}

}  // namespace sormel::host
