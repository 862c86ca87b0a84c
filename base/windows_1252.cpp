/*
 * Turns single bytes into code points through one 32-entry table and writes those out as UTF-8.
 * Both conversions go through the same encoder, so an undefined byte comes out as U+FFFD and the
 * rest of the text still follows. The UTF-8 check uses no table: it decodes each sequence only to
 * judge it and converts nothing.
 */
#include "base/windows_1252.h"

namespace sormel {

namespace {

// Also serves as the mark for an undefined byte: IsWindows1252Character compares against it, which
// works because no defined byte maps to U+FFFD.
constexpr char32_t kReplacement = 0xFFFD;

// 0x80 to 0x9F: where Windows-1252 differs from Latin-1 (whose C1 controls
// it does not have).
// clang-format off
constexpr char32_t kHighControls[32] = {
    0x20AC, kReplacement, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,              // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, kReplacement, 0x017D, kReplacement,        // 88-8F
    kReplacement, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,              // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, kReplacement, 0x017E, 0x0178,              // 98-9F
};
// clang-format on

void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // For 0xE9, the top bits give 0xC3 and the low six give 0xA9.
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    // Every code point of the code page lies below U+10000.
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

char32_t Windows1252CodePoint(unsigned char byte) {
  if (byte >= 0x80 && byte < 0xA0) return kHighControls[byte - 0x80];
  return byte;
}

bool IsWindows1252Character(unsigned char byte) {
  return Windows1252CodePoint(byte) != kReplacement;
}

void AppendWindows1252AsUtf8(std::string_view text, std::string* out) {
  for (const char c : text) AppendUtf8(Windows1252CodePoint(static_cast<unsigned char>(c)), out);
}

std::string Windows1252ToUtf8(std::string_view text) {
  std::string out;
  // Enough for pure ASCII only; a byte can grow to three, as 0x80 does.
  out.reserve(text.size());
  AppendWindows1252AsUtf8(text, &out);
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
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms.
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
    // A sequence cut off by the end of the text fails here, before the loop below could read past
    // it.
    if (i + length > bytes.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and codes past U+10FFFF are not UTF-8.
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // E0 80 80 decodes to 0, below the least value 0x800 for three bytes, so it is refused.
    if (code < least[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
    i += length;
  }
  // Empty or purely ASCII text gives false.
  return beyondAscii;
}

}  // namespace sormel
