// The hexadecimal codec on any text: it writes (L + 1) / 2 bytes into room
// of exactly that size, returns L / 2, and each byte is 16 times the high
// digit's value plus the low one's, an invalid digit counting -1.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "textfiles/line_split.h"

namespace {

int Digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const std::string text = raw.substr(0, std::strlen(raw.c_str()));
  const size_t length = text.size();
  const size_t room = (length + 1) / 2;
  const std::unique_ptr<uint8_t[]> bytes(new uint8_t[room]);
  const int result = sormel::HexTextToBytes(bytes.get(), text.c_str());
  FUZZ_CHECK(result == static_cast<int>(length / 2));
  for (size_t p = 0; p < room; ++p) {
    const int high = Digit(static_cast<unsigned char>(text[2 * p]));
    const int low = 2 * p + 1 < length ? Digit(static_cast<unsigned char>(text[2 * p + 1])) : -1;
    FUZZ_CHECK(bytes[p] == static_cast<uint8_t>((16 * high + low) & 0xFF));
  }
  return 0;
}
