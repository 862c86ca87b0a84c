// Windows-1252 as UTF-8: the code page's own letters in 0x80 to 0x9F, the
// five bytes it leaves undefined, and Latin-1 everywhere else.
#include <gtest/gtest.h>

#include <string>

#include "base/windows_1252.h"

namespace sormel {
namespace {

TEST(Windows1252Test, EveryByteHasItsCodePoint) {
  // The published table of the code page from 0x80 to 0x9F; 0 marks the
  // five undefined bytes.
  const char32_t high[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                             0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                             0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                             0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    char32_t expected = char32_t(byte);
    if (byte >= 0x80 && byte < 0xA0) expected = high[byte - 0x80] != 0 ? high[byte - 0x80] : 0xFFFD;
    EXPECT_EQ(Windows1252CodePoint(static_cast<unsigned char>(byte)), expected);
  }
}

TEST(Windows1252Test, TextBecomesUtf8) {
  std::string out = "x";
  AppendWindows1252AsUtf8("Caf\xE9 \x80\x81 \xFF\x7F", &out);
  EXPECT_EQ(out, "xCaf\xC3\xA9 \xE2\x82\xAC\xEF\xBF\xBD \xC3\xBF\x7F");
}

}  // namespace
}  // namespace sormel
