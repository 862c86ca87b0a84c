// The event file's lines: decodes the entries of the handheld's Event
// records into the lines of the PC's event file, a block of whole lines at a
// time, and the small helpers it uses for the id texts and the 1-Wire check
// byte. Writing the blocks into the file is the event writer's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "handheld/record_list.h"

namespace sormel {

// The size of the blocks the lines are gathered in: they reach the file a
// block at a time, and nothing is written or flushed per line.
inline constexpr size_t kEventBlockSize = size_t{1} << 18;

// Where DecodeEventBlocks sends its filled blocks. Take receives the first
// `used` bytes of `block` and gives back the block the lines go into next:
// the same one when the text has been used up by the time Take returns, or
// another block of kEventBlockSize bytes, in which case `block` now belongs
// to the taker and the decoder never touches it again unless it is given
// back. nullptr when the text could not be taken; nothing more is decoded
// then. Called once per block, never per line.
class EventBlockOutlet {
 public:
  virtual char* Take(char* block, size_t used) = 0;

 protected:
  ~EventBlockOutlet() = default;
};

// Decodes every Event node of list, in order, into the lines of the event
// file, gathered in block (kEventBlockSize bytes); hands the block to outlet
// whenever the next line might not fit, and at the end. Sets FaultCode to 7
// when some time offset is out of range (every line still decoded), and
// leaves SharedOleDate as the time texts' conversions do. False when the
// outlet refused a block (the lines after it are not decoded).
bool DecodeEventBlocks(const RecordNode* list, char* block, EventBlockOutlet& outlet);

// Receives the event file's text in blocks of whole lines, in order; returns
// false when the block could not be taken (a failed write), which ends the
// decoding. The sink must be done with the text when it returns: the block
// is filled again at once.
using EventTextSink = bool (*)(const char* text, size_t length, void* context);

// DecodeEventBlocks through one block of its own, handed to sink each time:
// a large one, or a small one when there is no memory for that.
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
