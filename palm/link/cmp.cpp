/*
 * Builds, checks and interprets the messages that settle the speed of a serial link. CmpWakeup
 * makes the handheld's opening message, CmpAnswerToWakeup derives the desktop's reply from it, and
 * CmpSpeedFromAnswer turns that reply into a speed or a reason to stop. EncodeCmp and DecodeCmp
 * carry each message to bytes and back. No state is kept: the current speed is passed in and the
 * agreed one handed back.
 */
#include "palm/link/cmp.h"

#include <algorithm>

#include "base/coding.h"
#include "base/hex_text.h"
#include "palm/link/transport.h"

namespace sormel::palm {

std::vector<uint8_t> EncodeCmp(const CmpMessage& message) {
  std::vector<uint8_t> bytes(kCmpSize);
  bytes[kCmpTypeOffset] = message.type;
  bytes[kCmpFlagsOffset] = message.flags;
  bytes[kCmpMajorOffset] = message.major;
  bytes[kCmpMinorOffset] = message.minor;
  WriteBe16(bytes.data() + kCmpReservedOffset, 0);
  WriteBe32(bytes.data() + kCmpBaudOffset, message.baud);
  return bytes;
}

bool DecodeCmp(std::span<const uint8_t> bytes, CmpMessage* message, std::string* error) {
  // The size is checked before the fixed offsets are read; on either failure *message keeps its
  // old contents.
  if (bytes.size() != kCmpSize) {
    *error = "CMP message of " + std::to_string(bytes.size()) + " bytes, not " +
             std::to_string(kCmpSize);
    return false;
  }
  const uint8_t type = bytes[kCmpTypeOffset];
  // The version is not checked here, so a wakeup with another major version still decodes and
  // CmpAnswerToWakeup can answer it with an abort.
  if (type != kCmpTypeWakeup && type != kCmpTypeInit && type != kCmpTypeAbort) {
    *error = "CMP message of unknown type " + HexByteText(type);
    return false;
  }
  message->type = type;
  message->flags = bytes[kCmpFlagsOffset];
  message->major = bytes[kCmpMajorOffset];
  message->minor = bytes[kCmpMinorOffset];
  message->baud = ReadBe32(bytes.data() + kCmpBaudOffset);
  return true;
}

CmpMessage CmpWakeup(uint32_t highestBaud, bool longForm) {
  return CmpMessage{kCmpTypeWakeup, uint8_t(longForm ? kCmpLongPadp : 0), kCmpMajorVersion,
                    kCmpMinorVersion, highestBaud};
}

CmpMessage CmpAnswerToWakeup(const CmpMessage& wakeup, uint32_t desktopHighestBaud,
                             uint32_t currentBaud) {
  if (wakeup.major != kCmpMajorVersion) {
    return CmpMessage{kCmpTypeAbort, kCmpAbortVersionMismatch, kCmpMajorVersion, kCmpMinorVersion,
                      0};
  }
  // With a wakeup of 115200, a desktop limit of 57600 and a current speed of 9600, this gives
  // 57600 and the change flag.
  const uint32_t baud = std::min(wakeup.baud, desktopHighestBaud);
  const uint8_t flags =
      uint8_t((baud != currentBaud ? kCmpInitChangeBaud : 0) | (wakeup.flags & kCmpLongPadp));
  return CmpMessage{kCmpTypeInit, flags, kCmpMajorVersion, kCmpMinorVersion, baud};
}

bool CmpSpeedFromAnswer(const CmpMessage& answer, uint32_t currentBaud, uint32_t* baud,
                        std::string* why) {
  switch (answer.type) {
    case kCmpTypeInit:
      // Without the change flag the speed named in the answer is ignored, even if it differs from
      // currentBaud.
      if (answer.flags & kCmpInitChangeBaud) {
        if (answer.baud == 0) {
          *why = "CMP init asks for a change to speed 0";
          return false;
        }
        *baud = answer.baud;
      } else {
        *baud = currentBaud;
      }
      return true;
    case kCmpTypeAbort:
      *why = answer.flags & kCmpAbortVersionMismatch
                 ? "the desktop aborted: it does not speak our CMP version"
                 : "the desktop aborted (CMP flags " + HexByteText(answer.flags) + ")";
      return false;
    default:
      *why = "CMP message of type " + HexByteText(answer.type) + " where an init was due";
      return false;
  }
}

}  // namespace sormel::palm
