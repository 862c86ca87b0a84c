// Connection Management Protocol: the first exchange of a serial HotSync,
// one PADP message each way (transaction id 0xFF both) before the first DLP
// request. The handheld wakes the desktop naming the highest speed it can
// run at; the desktop answers with an init naming the speed both go on at
// (flag 0x80 when that is not the speed they started at), or with an abort.
// Every message is 10 bytes, numbers big-endian:
//
//   0  type u8      1 wakeup, 2 init, 3 abort
//   1  flags u8     wakeup: 0x10 the handheld reads long PADP headers;
//                   init: 0x80 change speed, 0x40 one-minute and 0x20
//                   two-minute link timeout, 0x10 long PADP headers
//                   welcome; abort: 0x80 protocol versions do not match
//   2  major version u8, 3 minor version u8 (we speak 1.1; a peer must
//      speak major version 1)
//   4  reserved u16, 0
//   6  speed u32, in bits per second
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sormel::palm {

inline constexpr size_t kCmpTypeOffset = 0;
inline constexpr size_t kCmpFlagsOffset = 1;
inline constexpr size_t kCmpMajorOffset = 2;
inline constexpr size_t kCmpMinorOffset = 3;
inline constexpr size_t kCmpReservedOffset = 4;
inline constexpr size_t kCmpBaudOffset = 6;
inline constexpr size_t kCmpSize = 10;

inline constexpr uint8_t kCmpTypeWakeup = 1;
inline constexpr uint8_t kCmpTypeInit = 2;
inline constexpr uint8_t kCmpTypeAbort = 3;

inline constexpr uint8_t kCmpInitChangeBaud = 0x80;
inline constexpr uint8_t kCmpInitOneMinuteTimeout = 0x40;
inline constexpr uint8_t kCmpInitTwoMinuteTimeout = 0x20;
inline constexpr uint8_t kCmpLongPadp = 0x10;
inline constexpr uint8_t kCmpAbortVersionMismatch = 0x80;

inline constexpr uint8_t kCmpMajorVersion = 1;
inline constexpr uint8_t kCmpMinorVersion = 1;

// The transaction id of both CMP messages.
inline constexpr uint8_t kCmpTransactionId = 0xFF;
// The speed a serial HotSync starts at.
inline constexpr uint32_t kCmpInitialBaud = 9600;

struct CmpMessage {
  uint8_t type = kCmpTypeWakeup;
  uint8_t flags = 0;
  uint8_t major = kCmpMajorVersion;
  uint8_t minor = kCmpMinorVersion;
  uint32_t baud = 0;
};

std::vector<uint8_t> EncodeCmp(const CmpMessage& message);
// False, with *error, for anything but 10 bytes of a known type.
bool DecodeCmp(std::span<const uint8_t> bytes, CmpMessage* message, std::string* error);

// The handheld's wakeup, naming the highest speed it runs at and whether it
// reads PADP's long form.
CmpMessage CmpWakeup(uint32_t highestBaud, bool longForm = false);

// The desktop's answer to a wakeup: an abort (version mismatch) for a
// handheld not speaking major version 1; else an init naming the lower of
// the handheld's highest speed and the desktop's `desktopHighestBaud`, with
// the change flag when that differs from `currentBaud`, and the long-form
// flag when the wakeup had it.
CmpMessage CmpAnswerToWakeup(const CmpMessage& wakeup, uint32_t desktopHighestBaud,
                             uint32_t currentBaud);

// What a handheld at `currentBaud` makes of the desktop's answer: true with
// the speed to go on at for an init; false with *why for an abort or
// anything else.
bool CmpSpeedFromAnswer(const CmpMessage& answer, uint32_t currentBaud, uint32_t* baud,
                        std::string* why);

}  // namespace sormel::palm
