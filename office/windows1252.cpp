/*
 * Turns Windows-1252 bytes into UTF-8 and tells whether bytes are UTF-8 already. Both the
 * character test and the conversion take 0x80 to 0x9F from one table, so they agree on which bytes
 * have no character. The UTF-8 check decodes each sequence by itself and uses no table of
 * characters.
 */
#include "office/windows1252.h"

#include <cstdint>

namespace sormel::office {

namespace {

// The characters of 0x80 to 0x9F; 0 where there is none. From 0xA0 on the
// code is the byte itself.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

constexpr char32_t kReplacement = 0xFFFD;

// Writes at most three bytes, enough for codes up to 0xFFFF, which covers the table, the
// replacement and single bytes. 0x20AC gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

bool IsWindows1252Character(unsigned char byte) {
  return byte < 0x80 || byte >= 0xA0 || kHighControls[byte - 0x80] != 0;
}

std::string Windows1252ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    // Where char is signed, a byte from 0x80 up would be negative and miss the range test below.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 && byte < 0xA0) {
      const char16_t code = kHighControls[byte - 0x80];
      AppendUtf8(out, code != 0 ? code : kReplacement);
    } else {
      // From 0xA0 on this gives two bytes: 0xE9 becomes C3 A9.
      AppendUtf8(out, byte);
    }
  }
  return out;
}

bool LooksLikeUtf8(std::string_view bytes) {
  bool beyondAscii = false;
  for (size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    beyondAscii = true;
    size_t length = 0;
    char32_t code = 0;
    // 0x80 to 0xBF cannot lead a sequence, and 0xC0 and 0xC1 could only begin overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails here, before its bytes are read.
    if (i + length > bytes.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and codes past U+10FFFF are not UTF-8.
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // Indexed by sequence length: E0 80 80 decodes to 0, below the 0x800 that three bytes need.
    if (code < least[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
    i += length;
  }
  // Empty or pure ASCII text gives false, as it reads the same either way.
  return beyondAscii;
}

}  // namespace sormel::office
