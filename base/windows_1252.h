// Text in Windows-1252, the code page the office's files and the
// handheld's names are written in, as UTF-8 for whatever shows it today (a
// terminal, a CSV or JSON file, a web page).
#pragma once

#include <string>
#include <string_view>

namespace sormel {

// The code point of a Windows-1252 byte: ASCII and 0xA0 to 0xFF as in
// Latin-1, 0x80 to 0x9F as the code page places them (0x80 the euro sign,
// 0x99 the trade mark sign, ...), and U+FFFD for the five bytes the code page
// leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D).
char32_t Windows1252CodePoint(unsigned char byte);

// Whether the byte stands for a character in Windows-1252 (0x81, 0x8D,
// 0x8F, 0x90 and 0x9D do not).
bool IsWindows1252Character(unsigned char byte);

// Appends text, read as Windows-1252, to *out as UTF-8.
void AppendWindows1252AsUtf8(std::string_view text, std::string* out);
// The text, read as Windows-1252, as UTF-8.
std::string Windows1252ToUtf8(std::string_view text);

// Whether the bytes hold at least one byte past ASCII and are well-formed
// UTF-8 throughout: text an editor saved as UTF-8, which the handheld would
// show byte by byte as Windows-1252.
bool LooksLikeUtf8(std::string_view bytes);

}  // namespace sormel
