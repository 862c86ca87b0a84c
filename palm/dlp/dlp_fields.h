// What every DLP call's typed request and result is made of: the DLP
// date-time, four-character codes, the bounds that several calls share,
// and the way a type lays out its arguments.
//
// Each request and result lays out its arguments once, in its static member
// Fields: the arguments it has and their fields in wire order, every number
// big-endian. The same Fields builds a message (with a writer as `io`) and
// reads one (with a reader, which checks each field and names the one that
// is wrong), so the two directions cannot disagree. What an `io` offers:
//   NoArg()                 the message has no arguments
//   Arg()                   exactly one argument, id 0x20
//   ArgById(flag)           exactly one argument: 0x20 when the flag is
//                           false, 0x21 when it is set
//   ArgOf(which, count)     exactly one argument, id 0x20 + which, with
//                           which below count (a call of several forms)
//   ArgIfGiven(given)       no argument, or one with id 0x20; true if one
//   ArgAndOptionalSecond(given), SecondArg()
//                           argument 0x20 and perhaps 0x21 after it;
//                           SecondArg moves on to 0x21
//   OptionalArg(index, given)
//                           argument 0x20 + index, or none; the arguments a
//                           Fields lays out this way come in the order of
//                           their ids, each there or not, and the message
//                           has no other; true if there
//   Tail(given)             whether the fields after it are there: the
//                           reader says so when the argument has bytes
//                           left; true if they are
//   U8, U16, U32            numbers
//   Pad8(field)             a zero byte; the reader takes any value
//   Four(code)              a 4-character code (type, creator)
//   Date(date)              a DlpDateTime, as WriteDlpDateTime lays it out
//   Text(text, max)         a NUL-terminated text of at most max bytes
//   CountedText(text, length, max)
//                           a NUL-terminated text whose length with its NUL
//                           was given earlier; 0: none, and nothing follows
//   Chars(text, length)     a text of length bytes without a NUL, its length
//                           given earlier (the writer writes all of text)
//   Bytes(data, size)       size bytes (the writer writes all of data)
//   U32s(list, count)       count numbers u32 (the writer writes all of list)
//   Rest(data)              the data to the end of the argument
//   Absent(field)           a field the message does not carry this time;
//                           the reader sets it to zero
//   Entries(list, count, minimum size)
//                           count entries, each its size u8 (even: the
//                           writer adds a zero byte after an odd end), its
//                           Fields, then padding up to that size
//   Entry(entry, minimum size)
//                           one entry as Entries lays it out
//
// A request names its function in kFunction, or the functions it serves in
// kFunctions with the one it is in `function`, and the Result its answer
// carries (the arguments of a response without error); a result type that
// answers more than one function names them in kFunctions and keeps the one
// it answers in `function`. The calls are declared by family
// (dlp_calls_system.h, dlp_calls_settings.h, dlp_calls_database.h,
// dlp_calls_records.h, dlp_calls_resources.h), each request beside its
// result; dlp_calls.h gathers them with their conversions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "palm/dlp/dlp.h"

namespace sormel::palm {

// A date and time on the handheld, in its local time; year 0 means none.
// Its 8-byte image is the one WriteDlpDateTime writes and ReadDlpDateTime
// reads. Values are taken as they come: handhelds have been seen to send
// dates that are no dates at all (an emulator's year 3, month 173, with a
// padding byte that is not zero). The padding byte is kept, so that a date
// goes back as it came; ours are zero.
struct DlpDateTime {
  uint16_t year = 0;
  uint8_t month = 0;  // 1..12
  uint8_t day = 0;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint8_t padding = 0;
  bool operator==(const DlpDateTime&) const = default;
};
inline constexpr size_t kDlpDateTimeSize = 8;
void WriteDlpDateTime(uint8_t* at, const DlpDateTime& value);
DlpDateTime ReadDlpDateTime(const uint8_t* at);

// Database names hold at most 31 bytes (32 with the NUL).
inline constexpr size_t kDlpMaxDbName = 31;

// The whole of a record or block (ReadRecord, ReadAppBlock bytes).
inline constexpr uint16_t kDlpReadToEnd = 0xFFFF;

using FourCc = std::array<char, 4>;

// Data after its length, a u8 or u16 counting its bytes. The writer writes
// the length of the data it is given.
template <class Io, class Data>
void U8LengthAndData(Io& io, Data& data, const char* lengthField, const char* dataField) {
  uint8_t length = static_cast<uint8_t>(data.size());
  io.U8(length, lengthField);
  io.Bytes(data, length, dataField);
}
template <class Io, class Data>
void U16LengthAndData(Io& io, Data& data, const char* lengthField, const char* dataField) {
  uint16_t length = static_cast<uint16_t>(data.size());
  io.U16(length, lengthField);
  io.Bytes(data, length, dataField);
}

// The result of a call answered by its error word alone.
struct NoResult {
  template <class Io, class Self>
  static void Fields(Io& io, Self&) {
    io.NoArg();
  }
};

}  // namespace sormel::palm
