// Numbers and bytes written as text: whole numbers up to a limit (whatever
// the count of digits), and hexadecimal bytes both ways.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/hex_text.h"
#include "base/numbers.h"

namespace sormel {
namespace {

// Drives ParseUnsigned through a table of texts and limits, then turns seven bytes into
// hexadecimal text and back through HexText and FromHexText, with malformed text refused.
TEST(TextNumbersTest, UnsignedNumbersUpToTheirLimit) {
  const struct {
    const char* text;
    uint64_t limit;
    bool hex;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", 0, true, true, 0},
      {"255", 255, true, true, 255},
      {"256", 255, true, false, 0},
      {"0xFf", 255, true, true, 255},
      {"0x100", 255, true, false, 0},
      {"0x10", 255, false, false, 0},
      {"18446744073709551615", UINT64_MAX, false, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, false, false, 0},
      {"99999999999999999999999", UINT64_MAX, false, false, 0},
      {"0x1ffffffffffffffff", UINT64_MAX, true, false, 0},
      {"36893488147419103232", INT64_MAX, false, false, 0},  // wraps to 0 without the check
      {"", 10, true, false, 0},
      {"0x", 10, true, false, 0},
      {"-1", 10, true, false, 0},
      {"+1", 10, true, false, 0},
      {"1 ", 10, true, false, 0},
      {"1a", 100, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects 7, so finding it afterwards proves a refused text left the output alone:
    // "256" with limit 255 returns false and value stays 7.
    uint64_t value = 7;
    EXPECT_EQ(ParseUnsigned(c.text, c.limit, &value, c.hex), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 7u);
  }
}

TEST(TextNumbersTest, HexTextRoundTripsAnyBytes) {
  // The length is spelled out because the first byte is zero, which would end a plain C string
  // before it began.
  const std::string bytes("\x00\x01\x7F\x80\xFFJa", 7);
  EXPECT_EQ(HexText(bytes), "00017F80FF4A61");
  EXPECT_EQ(HexText(bytes, /*lower=*/true), "00017f80ff4a61");
  std::string back;
  EXPECT_TRUE(FromHexText("00017f80FF4A61", &back));
  EXPECT_EQ(back, bytes);
  // An odd digit count, a letter past f, and the sign and leading blank that strtoul would let
  // through.
  for (const char* bad : {"0", "0g", "+1", " 1"}) EXPECT_FALSE(FromHexText(bad, &back)) << bad;
  EXPECT_TRUE(FromHexText("", &back));
  EXPECT_EQ(back, "");
}

}  // namespace
}  // namespace sormel
