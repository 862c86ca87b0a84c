// Readers of the four configuration text files that the desktop side keeps
// for the Clock, Button, Update and Preferences databases. Each turns every
// usable line of basePath + ".TXT" into one record node, in file order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "handheld/record_list.h"

namespace sormel {

// Each reader returns the first node of a new list (owned by the caller), or
// nullptr when the file cannot be opened or holds no usable line; then
// *recordCount is the number of nodes. When memory runs out it sets FaultCode
// to 1, releases what it built, returns nullptr and leaves *recordCount alone.
RecordNode* ReadClkFromTextFile(const char* basePath, int32_t* recordCount);
RecordNode* ReadBtnFromTextFile(const char* basePath, int32_t* recordCount);
RecordNode* ReadUpdFormTextFile(const char* basePath, int32_t* recordCount);
RecordNode* ReadprfFormTextFile(const char* basePath, int32_t* recordCount);

// How one field of a line becomes bytes of the record image.
enum class FieldConversion {
  Time,      // TextToDeviceSeconds, 4 bytes, least significant first (PC order)
  Hex,       // the first `size` bytes of HexTextToBytes; fewer leave zeros
  Decimal,   // DecimalLowByte, 1 byte
  Name,      // the first 32 characters, zero padded, no terminator required
  Constant,  // the byte `constant`, no field
};

struct FieldRule {
  FieldConversion conversion;
  int field;      // 0-based index into the split line (unused for Constant)
  size_t offset;  // payload offset
  size_t size;    // bytes written at offset
  uint8_t constant = 0;
};

// The rules by which the reader of kind fills a record from a line's fields
// (empty for the Event kind, which has no reader).
std::span<const FieldRule> ConfigFieldRules(RecordKind kind);

// What a reader made of one piece of its file (a line, or a part of a line
// longer than 79 characters), for the tools that show the office what a
// HotSync does with its files. Everything points into the reader's own
// buffers and is valid during the call only.
struct ConfigPiece {
  const char* text;  // the piece as read, its line feed kept
  int fieldCount;    // the fields a line of this file needs
  // The fields the piece holds (fieldCount + 1: more, the rest ignored), and
  // fieldCount lengths: each field's characters before it was cut at 41.
  int fieldsFound;
  const int* fieldLengths;
  // Accepted pieces only, else nullptr: the split fields (fieldCount slots
  // of 41 characters, a full slot running on into the next) and the record
  // image as the reader filled it (PC byte order).
  const char* fields;
  const uint8_t* record;
  size_t recordSize;
};

class ConfigPieceObserver {
 public:
  virtual ~ConfigPieceObserver() = default;
  virtual void Piece(const ConfigPiece& piece) = 0;
};

// The reader of kind (Clock, Button, Update or Preferences; any other kind
// reads nothing), with the same result, telling observer (when not null) of
// every piece it reads, in order.
RecordNode* ReadConfigTextFile(RecordKind kind, const char* basePath, int32_t* recordCount,
                               ConfigPieceObserver* observer);

// The low 8 bits of the decimal integer at the start of text: leading white
// space is skipped, then an optional sign, then digits up to the first other
// character; 0 when there are no digits. Any number of digits is taken, the
// value kept modulo 256, so 300 gives 44 and -1 gives 0xFF.
uint8_t DecimalLowByte(const char* text);

}  // namespace sormel
