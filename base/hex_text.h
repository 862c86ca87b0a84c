// Bytes as hexadecimal text and back: the one place that knows the digits,
// for every text that carries bytes that way (escaped file names, a
// password in the handheld's state, a user's name on a command line).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sormel {

// Appends the byte's two digits, upper case unless `lower`.
inline void AppendHexByte(std::string* out, uint8_t byte, bool lower = false) {
  const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  out->push_back(digits[byte >> 4]);
  out->push_back(digits[byte & 0x0F]);
}

// A byte as the messages name one: "0x" and two upper-case digits.
inline std::string HexByteText(uint8_t byte) {
  std::string text = "0x";
  AppendHexByte(&text, byte);
  return text;
}

// The value of a hexadecimal digit of either case, or -1.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every byte of `bytes` as two digits.
inline std::string HexText(std::string_view bytes, bool lower = false) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) AppendHexByte(&text, static_cast<uint8_t>(c), lower);
  return text;
}

// The bytes of a text HexText makes (digits of either case). False, with
// *bytes unspecified, for an odd length or a character that is no digit.
inline bool FromHexText(std::string_view text, std::string* bytes) {
  if (text.size() % 2 != 0) return false;
  bytes->clear();
  bytes->reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigitValue(text[i]);
    const int low = HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

}  // namespace sormel
