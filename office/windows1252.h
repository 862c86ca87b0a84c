// The handheld's text is Windows-1252: one byte a character. What the office
// reads on its screen is UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace sormel::office {

// Whether the byte stands for a character in Windows-1252 (0x81, 0x8D, 0x8F,
// 0x90 and 0x9D do not).
bool IsWindows1252Character(unsigned char byte);

// The bytes as the handheld shows them, in UTF-8; a byte that stands for no
// character becomes U+FFFD.
std::string Windows1252ToUtf8(std::string_view bytes);

// Whether the bytes hold at least one byte past ASCII and are well-formed
// UTF-8 throughout: text written by an editor that saved UTF-8.
bool LooksLikeUtf8(std::string_view bytes);

}  // namespace sormel::office
