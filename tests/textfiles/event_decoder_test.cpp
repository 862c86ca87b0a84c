// The small texts of the event lines: the id text and the button code's
// check byte, with worked values.
#include "textfiles/event_decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace sormel {
namespace {

TEST(EventTexts, FormatIdText) {
  const struct {
    std::array<uint8_t, 4> bytes;
    const char* text;
  } cases[] = {{{0x0A, 0x1B, 0x2C, 0x3D}, "0A1B2C3D"},
               {{0x00, 0xFF, 0x05, 0xA0}, "00FF05A0"},
               {{0x00, 0x00, 0x00, 0x00}, "00000000"}};
  // EXPECT_STREQ reads up to a zero byte, so the returned text must be terminated after its eight
  // digits.
  for (const auto& c : cases) EXPECT_STREQ(FormatIdText(c.bytes.data()).data(), c.text);
}

TEST(EventTexts, OneWireCrc8) {
  // For 0x80 the seven low bits leave the CRC at 0 and the last one gives 0x8C. For 0x01 the first
  // bit gives 0x8C, and seven more shifts turn it into 0x5E.
  const struct {
    std::vector<uint8_t> bytes;
    uint8_t crc;
  } cases[] = {
      {{}, 0x00},
      {{0x00}, 0x00},
      {{0x01}, 0x5E},
      {{0x80}, 0x8C},
      {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xA1},  // the published check value
      {{0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00}, 0xA2},
  };
  for (const auto& c : cases) EXPECT_EQ(OneWireCrc8(c.bytes.data(), c.bytes.size()), c.crc);
}

TEST(EventTexts, ReverseAfterFirst) {
  const struct {
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
  } cases[] = {
      {{0x02, 0x00, 0x00, 0x00, 0x01, 0xB8, 0x1C}, {0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00}},
      {{1, 2, 3}, {1, 3, 2}},
      {{1, 2}, {1, 2}},
      {{9}, {9}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // The extra byte holds 0xA5 as a guard: a write past the input's length changes it. It also
    // gives the empty case a real output address.
    std::vector<uint8_t> out(c.in.size() + 1, 0xA5);
    ReverseAfterFirst(c.in.data(), c.in.size(), out.data());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 1), c.out);
    EXPECT_EQ(out.back(), 0xA5);
  }
}

TEST(EventTexts, HexTextCrc8) {
  // The first row joins the two tables above: 02 00 00 00 01 B8 1C reordered is 02 1C B8 01 00 00
  // 00, whose CRC is 0xA2.
  const struct {
    const char* text;
    uint8_t crc;
  } cases[] = {{"0200000001B81C", 0xA2},
               {"0200000001b81c", 0xA2},
               {"0200000001B81CFFFF", 0xA2},  // only 14 digits are read
               {"10ABCDEF012345", 0x76},
               {"00000000000000", 0x00}};
  for (const auto& c : cases) EXPECT_EQ(HexTextCrc8(c.text), c.crc) << c.text;
}

}  // namespace
}  // namespace sormel
