// Readers of the four configuration text files that the desktop side keeps
// for the Clock, Button, Update and Preferences databases. Each turns every
// usable line of basePath + ".TXT" into one record node, in file order.
#pragma once

#include <cstdint>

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

// The low 8 bits of the decimal integer at the start of text: leading white
// space is skipped, then an optional sign, then digits up to the first other
// character; 0 when there are no digits. Any number of digits is taken, the
// value kept modulo 256, so 300 gives 44 and -1 gives 0xFF.
uint8_t DecimalLowByte(const char* text);

}  // namespace sormel
