// The event file writer: decodes the entries of the handheld's Event records
// and appends one line per event to the PC's event file, and the small
// helpers it uses for the id texts and the 1-Wire check byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "handheld/record_list.h"

namespace sormel {

// Appends one line "time,source id,button code" per event of every Event
// node of list to pathStem + ".TXT" (created when missing, only ever appended
// to) and puts the file on stable storage, with its folder entry when the
// file is new or was empty. When the file ends in a cut line (no line end
// after its last byte), a line end is written before the first new line, so
// no new line is glued to it. Returns 0 when every line is on
// disk; 7 when some time offset was out of range (every line still written);
// 2 when the file cannot be opened, the path is longer than 259 characters
// (nothing written), or a write, flush or close failed (lines already written
// stay; the caller must not discard the handheld's events).
int32_t WriteEvtToTextFile(const char* pathStem, const RecordNode* list);

// Receives the event file's text in blocks of whole lines, in order; returns
// false when the block could not be taken (a failed write), which ends the
// decoding. The sink must be done with the text when it returns: the block
// is filled again at once.
using EventTextSink = bool (*)(const char* text, size_t length, void* context);

// Decodes every Event node of list into the lines WriteEvtToTextFile writes,
// with the same effect on FaultCode and SharedOleDate, and hands them to
// sink. False when the sink refused a block (the lines after it are not
// decoded).
bool DecodeEventLines(const RecordNode* list, EventTextSink sink, void* context);

// Eight upper-case hexadecimal digits of four bytes in stored order.
using IdText = std::array<char, 9>;
IdText FormatIdText(const uint8_t* idBytes);

// The check byte of a button code given as its 14-digit text: the seven
// bytes it spells, reordered by ReverseAfterFirst, through OneWireCrc8.
// Characters after the 14th are not read.
uint8_t HexTextCrc8(const char* hexText);

// Writes to reordered the first byte of bytes unchanged followed by the
// remaining length - 1 bytes in reverse order. The two may not overlap.
void ReverseAfterFirst(const uint8_t* bytes, size_t length, uint8_t* reordered);

// The Dallas/Maxim 1-Wire CRC-8 (x^8 + x^5 + x^4 + 1, bits least significant
// first, initial value 0, no final inversion); 0 for length 0.
uint8_t OneWireCrc8(const uint8_t* bytes, size_t length);

}  // namespace sormel
