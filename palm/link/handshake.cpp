/*
 * Builds and checks the five handshake messages as byte vectors; nothing is sent or received here.
 * Builders of messages with an argument start from a zeroed image made by WithArgument and write
 * the marker, words and address into it, so the bytes they leave alone stay 0. Checkers go the
 * other way: CheckShape compares size, header and argument header in order and fills *error at the
 * first mismatch, and ReadAddress takes out the address once that has passed.
 */
#include "palm/link/handshake.h"

#include <cstdio>

#include "base/coding.h"

namespace sormel::palm {
namespace {

// A message with one argument of dataSize bytes, all zero but the header.
std::vector<uint8_t> WithArgument(uint8_t function, size_t dataSize) {
  // The 14 bytes before the data are the 8-byte header and the 6-byte argument header, so a
  // 36-byte argument gives a 50-byte message whose length field holds 36, not 50.
  std::vector<uint8_t> out(kRitualArgDataOffset + dataSize, 0);
  out[kRitualFunctionOffset] = function;
  out[kRitualArgCountOffset] = 1;
  WriteBe16(out.data() + kRitualArgIdOffset, kRitualArgId);
  WriteBe32(out.data() + kRitualArgLengthOffset, static_cast<uint32_t>(dataSize));
  return out;
}

void WriteMarker(std::vector<uint8_t>* message) {
  WriteBe32(message->data() + kRitualArgDataOffset + kRitualMarkerOffset, 0xFFFFFFFFu);
}

// The three words fill argument bytes 4 to 15 and stop just short of the address at 16. The order
// matters only here: 0x40000000 becomes 40 00 00 00 big-endian and 00 00 00 40 little-endian,
// while marker, address and port stay big-endian.
void WriteWords(std::vector<uint8_t>* message, const uint32_t (&words)[3], bool bigEndian) {
  uint8_t* at = message->data() + kRitualArgDataOffset + kRitualWordsOffset;
  for (uint32_t word : words) {
    if (bigEndian) {
      WriteBe32(at, word);
    } else {
      WriteLe32(at, word);
    }
    at += 4;
  }
}

void WriteAddress(std::vector<uint8_t>* message, const RitualAddress& address) {
  uint8_t* data = message->data() + kRitualArgDataOffset;
  WriteBe32(data + kRitualAddressOffset, address.ipv4);
  WriteBe16(data + kRitualPortOffset, address.port);
}

std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(value));
  return text;
}

// The header and (for dataSize > 0) the argument header and marker.
bool CheckShape(std::span<const uint8_t> message, const char* what, uint8_t function,
                size_t dataSize, bool marker, std::string* error) {
  const std::string name = std::string(what) + " (" + Hex(function, 2) + ")";
  const size_t expected = dataSize == 0 ? kRitualHeaderSize : kRitualArgDataOffset + dataSize;
  // The size has to be settled first: the reads below index the message directly and rely on its
  // having all the bytes. For handheld ritual 1 expected is 14 + 8 = 22, for ritual 3 just the 8
  // header bytes.
  if (message.size() != expected) {
    *error = name + ": " + std::to_string(message.size()) + " bytes, not " +
             std::to_string(expected);
    return false;
  }
  if (message[kRitualFunctionOffset] != function) {
    *error = name + ": function " + Hex(message[kRitualFunctionOffset], 2);
    return false;
  }
  const uint8_t count = dataSize == 0 ? 0 : 1;
  if (message[kRitualArgCountOffset] != count) {
    *error = name + ": " + std::to_string(message[kRitualArgCountOffset]) +
             " arguments, not " + std::to_string(count);
    return false;
  }
  for (size_t i = kRitualArgCountOffset + 1; i < kRitualHeaderSize; ++i) {
    if (message[i] != 0) {
      *error = name + ": byte " + std::to_string(i) + " is " + Hex(message[i], 2) + ", not 0";
      return false;
    }
  }
  // A message without an argument ends with its header, so reading on would pass its end.
  if (dataSize == 0) return true;
  const uint16_t id = ReadBe16(message.data() + kRitualArgIdOffset);
  if (id != kRitualArgId) {
    *error = name + ": argument id " + Hex(id, 4) + ", not " + Hex(kRitualArgId, 4);
    return false;
  }
  const uint32_t length = ReadBe32(message.data() + kRitualArgLengthOffset);
  if (length != dataSize) {
    *error = name + ": argument length " + std::to_string(length) + ", not " +
             std::to_string(dataSize);
    return false;
  }
  // Handheld ritual 1 is checked with marker false, because its data does not begin with FF FF FF
  // FF.
  if (marker &&
      ReadBe32(message.data() + kRitualArgDataOffset + kRitualMarkerOffset) != 0xFFFFFFFFu) {
    *error = name + ": the argument does not begin with FF FF FF FF";
    return false;
  }
  return true;
}

// Call only after CheckShape has accepted a 36-byte argument: the reads reach byte 35 of the
// message.
RitualAddress ReadAddress(std::span<const uint8_t> message) {
  const uint8_t* data = message.data() + kRitualArgDataOffset;
  return RitualAddress{ReadBe32(data + kRitualAddressOffset), ReadBe16(data + kRitualPortOffset)};
}

}  // namespace

std::vector<uint8_t> DesktopRitual1(const RitualAddress& desktop) {
  std::vector<uint8_t> out = WithArgument(kDesktopRitual1Function, kDesktopRitual1DataSize);
  WriteMarker(&out);
  WriteWords(&out, {0x3C003C00u, 0, 0}, true);
  WriteAddress(&out, desktop);
  return out;
}

std::vector<uint8_t> DesktopRitual2() {
  std::vector<uint8_t> out = WithArgument(kDesktopRitual2Function, kDesktopRitual2DataSize);
  WriteMarker(&out);
  WriteWords(&out, {0x003C003Cu, 0, 1}, true);
  return out;
}

std::vector<uint8_t> HandheldRitual1() {
  std::vector<uint8_t> out = WithArgument(kHandheldRitual1Function, kHandheldRitual1DataSize);
  out[kRitualArgDataOffset] = 0x02;
  return out;
}

std::vector<uint8_t> HandheldRitual2(const RitualAddress& handheld, RitualWordOrder order) {
  std::vector<uint8_t> out = WithArgument(kHandheldRitual2Function, kHandheldRitual2DataSize);
  WriteMarker(&out);
  WriteWords(&out, {0x003C003Cu, 0x40000000u, 0x02000000u},
             order == RitualWordOrder::kBigEndian);
  WriteAddress(&out, handheld);
  return out;
}

std::vector<uint8_t> HandheldRitual3() {
  std::vector<uint8_t> out(kRitualHeaderSize, 0);
  out[kRitualFunctionOffset] = kHandheldRitual3Function;
  return out;
}

// Looks at no argument data, so both the network and the USB form of this message pass.
bool CheckHandheldRitual1(std::span<const uint8_t> message, std::string* error) {
  return CheckShape(message, "handheld ritual 1", kHandheldRitual1Function,
                    kHandheldRitual1DataSize, false, error);
}

bool CheckDesktopRitual1(std::span<const uint8_t> message, RitualAddress* desktop,
                         std::string* error) {
  // *desktop is written only once the shape is accepted; on failure the caller's value stays as it
  // was.
  if (!CheckShape(message, "desktop ritual 1", kDesktopRitual1Function,
                  kDesktopRitual1DataSize, true, error)) {
    return false;
  }
  *desktop = ReadAddress(message);
  return true;
}

bool CheckHandheldRitual2(std::span<const uint8_t> message, RitualAddress* handheld,
                          std::string* error) {
  if (!CheckShape(message, "handheld ritual 2", kHandheldRitual2Function,
                  kHandheldRitual2DataSize, true, error)) {
    return false;
  }
  *handheld = ReadAddress(message);
  return true;
}

bool CheckDesktopRitual2(std::span<const uint8_t> message, std::string* error) {
  return CheckShape(message, "desktop ritual 2", kDesktopRitual2Function,
                    kDesktopRitual2DataSize, true, error);
}

bool CheckHandheldRitual3(std::span<const uint8_t> message, std::string* error) {
  return CheckShape(message, "handheld ritual 3", kHandheldRitual3Function, 0, false, error);
}

}  // namespace sormel::palm
