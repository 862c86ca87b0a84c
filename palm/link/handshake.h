// The NetSync handshake: the five messages that pass, each in its own
// packet, between the handheld connecting and the first DLP request.
//
//   handheld  ritual 1 (0x90)   transaction id 0xFF
//   desktop   ritual 1 (0x12)   id 1
//   handheld  ritual 2 (0x92)   id 1
//   desktop   ritual 2 (0x13)   id 2
//   handheld  ritual 3 (0x93)   id 2
//
// Each message, every number big-endian:
//   0   function u8
//   1   argument count u8 (0 or 1)
//   2   6 bytes, zero in every message seen
//   8   argument id u16 (0x0020)    } when the count is 1
//   10  argument length u32         }
//   14  argument data               }
//
// Argument data of the messages with one:
//   handheld 1 (8 bytes)   not understood; over the network 02 00 00 00 00 00
//                          00 00, over USB 00 00 01 00 00 00 00 00
//   desktop 1 (36 bytes)   0 FF FF FF FF; 4 three words 0x3C003C00, 0, 0;
//                          16 address u32 (IPv4); 20 port u16; then zeros
//   handheld 2 (36 bytes)  0 FF FF FF FF; 4 three words 0x003C003C,
//                          0x40000000, 0x02000000 (a 68k handheld writes them
//                          big-endian, an ARM one little-endian); 16 the
//                          handheld's address u32; 20 the port of its end of
//                          the connection u16; then zeros. Over USB the bytes
//                          from 4 on differ and hold no address.
//   desktop 2 (32 bytes)   0 FF FF FF FF; 4 three words 0x003C003C, 0, 1;
//                          then zeros
//
// Which fields the handheld acts on is not known; the images we build are
// the ones the recorded sessions show, with the addresses as fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sormel::palm {

inline constexpr size_t kRitualFunctionOffset = 0;
inline constexpr size_t kRitualArgCountOffset = 1;
inline constexpr size_t kRitualHeaderSize = 8;  // function, count, 6 zero bytes
inline constexpr size_t kRitualArgIdOffset = 8;
inline constexpr size_t kRitualArgLengthOffset = 10;
inline constexpr size_t kRitualArgDataOffset = 14;
inline constexpr uint16_t kRitualArgId = 0x0020;

// Offsets within the argument data of desktop 1 and handheld 2.
inline constexpr size_t kRitualMarkerOffset = 0;  // FF FF FF FF
inline constexpr size_t kRitualWordsOffset = 4;
inline constexpr size_t kRitualAddressOffset = 16;
inline constexpr size_t kRitualPortOffset = 20;

inline constexpr uint8_t kHandheldRitual1Function = 0x90;
inline constexpr uint8_t kDesktopRitual1Function = 0x12;
inline constexpr uint8_t kHandheldRitual2Function = 0x92;
inline constexpr uint8_t kDesktopRitual2Function = 0x13;
inline constexpr uint8_t kHandheldRitual3Function = 0x93;

inline constexpr size_t kHandheldRitual1DataSize = 8;
inline constexpr size_t kDesktopRitual1DataSize = 36;
inline constexpr size_t kHandheldRitual2DataSize = 36;
inline constexpr size_t kDesktopRitual2DataSize = 32;

// An IPv4 address (192.168.1.33 is 0xC0A80121) and a port number.
struct RitualAddress {
  uint32_t ipv4 = 0;
  uint16_t port = 0;
};

// The byte order in which a handheld writes the three words of its ritual 2.
enum class RitualWordOrder {
  kBigEndian,     // 68k handhelds (Palm OS 4 and before)
  kLittleEndian,  // ARM handhelds (Palm OS 5)
};

// The desktop's messages. In the recorded sessions the desktop announced
// 192.168.1.33, port 0x0427.
std::vector<uint8_t> DesktopRitual1(const RitualAddress& desktop);
std::vector<uint8_t> DesktopRitual2();

// The handheld's messages, as a handheld connecting over the network sends
// them.
std::vector<uint8_t> HandheldRitual1();
std::vector<uint8_t> HandheldRitual2(const RitualAddress& handheld, RitualWordOrder order);
std::vector<uint8_t> HandheldRitual3();

// Checks of a received message's payload: the function, the argument count,
// the zero bytes, the argument's id and length and the FF FF FF FF marker;
// the words that vary between handhelds are not checked. False, with *error
// saying what is wrong, when the message is not the one expected. The
// address checks give the address fields (over USB, handheld 2 holds other
// values there).
bool CheckHandheldRitual1(std::span<const uint8_t> message, std::string* error);
bool CheckDesktopRitual1(std::span<const uint8_t> message, RitualAddress* desktop,
                         std::string* error);
bool CheckHandheldRitual2(std::span<const uint8_t> message, RitualAddress* handheld,
                          std::string* error);
bool CheckDesktopRitual2(std::span<const uint8_t> message, std::string* error);
bool CheckHandheldRitual3(std::span<const uint8_t> message, std::string* error);

}  // namespace sormel::palm
