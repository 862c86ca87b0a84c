// The quoted-comma line splitter and the hexadecimal codecs of the PC text
// files. None of them allocates, keeps state between calls or reports errors
// other than through its result.
#pragma once

#include <cstdint>

#include "base/limits.h"

namespace sormel {

// Limits of the splitter's work area: at most this many fields per line, and
// at most this many characters kept per field.
inline constexpr int kSplitMaxFields = 10;
inline constexpr int kSplitMaxFieldWidth = static_cast<int>(kFieldCapacity);

// Cuts one line into fieldCount fields of at most fieldWidth characters.
// fieldBuf holds fieldCount slots of fieldWidth characters, slot k at
// k * fieldWidth, and one spare byte: fieldCount * fieldWidth + 1 bytes.
// Commas separate fields; double quotes group text holding commas and are
// dropped. A field of exactly fieldWidth characters puts its terminator on the
// first byte of the next slot (overwritten by the next field, so read as a
// string it runs on); the last field's terminator may land on the spare byte.
// Returns 1 when the line has at least fieldCount - 1 separators and the
// fields were written; 0 otherwise, and then fieldBuf is left untouched.
// A fieldCount outside 1..kSplitMaxFields, a fieldWidth outside
// 1..kSplitMaxFieldWidth or a null pointer also give 0.
int SplitQuotedLine(char* fieldBuf, int fieldWidth, int fieldCount, const char* lineText);

// SplitQuotedLine that also says what it measured, for the tools that show
// the office what its lines become. When not null, *fieldsFound gets the
// number of fields the line holds (fieldCount + 1 when it holds more, the
// rest being ignored) and fieldLengths[k], for k below fieldCount, the
// characters field k had before it was cut to fieldWidth (quotes not
// counted); both are written whether or not the line is accepted.
int SplitQuotedLineMeasured(char* fieldBuf, int fieldWidth, int fieldCount, const char* lineText,
                            int* fieldsFound, int* fieldLengths);

// Turns hexText into bytes, two characters per byte (high digit first), and
// returns L / 2 for a text of L characters. An invalid character counts as -1
// in 16 * high + low (taken modulo 256); an odd-length text pairs its last
// character with the terminator, so (L + 1) / 2 bytes are written in all.
// byteBuf must have room for (L + 1) / 2 bytes.
int HexTextToBytes(uint8_t* byteBuf, const char* hexText);

// 0..9 for '0'..'9', 10..15 for 'A'..'F' and 'a'..'f', -1 for anything else
// (including every byte value of 128 or more, whether passed signed or not).
int HexDigitValue(int digitChar);

}  // namespace sormel
