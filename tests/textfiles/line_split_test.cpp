/*
 * Checks SplitQuotedLine, HexTextToBytes and HexDigitValue against worked inputs. Output buffers
 * start filled with a marker, '#' or 0xA5, so the tests see which bytes were written as well as
 * what they hold. Ordinary splits run from a parameter table and are read back slot by slot.
 * Separate tests examine raw slot layout and refused arguments, and the hex tests end with the
 * digit values from which the odd bytes in their tables follow.
 */
#include "textfiles/line_split.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace sormel {
namespace {

// The widest slot the splitter accepts: the limits test expects 42 to be refused.
constexpr int kWidth = 41;

// The text of slot k of a field array of 41-character slots, at most 41
// characters (the run-on of a full-width field is checked by the layout tests).
std::string Slot(const std::vector<char>& fields, int k) {
  const char* slot = &fields[k * kWidth];
  // The bound matters for LongFieldCutSeparatorStillCounts: slot 0 holds 41 x's and the next byte
  // is already slot 1's 'y', so an unbounded read would return 42 characters.
  return std::string(slot, strnlen(slot, kWidth));
}

struct SplitCase {
  const char* name;
  // Must equal fields.size() for an accepted line, because the test indexes fields up to this
  // count.
  int fieldCount;
  std::string line;
  // An accepted line whose single field is empty needs {""}, since {} means rejection.
  std::vector<std::string> fields;  // expected slots; empty: line rejected
};

void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << c.name;
}

class SplitQuotedLineTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitQuotedLineTest, SplitsOrRejects) {
  const SplitCase& c = GetParam();
  // One sentinel byte past the spare byte shows that nothing lands beyond.
  std::vector<char> fields(c.fieldCount * kWidth + 2, '#');
  // Three fields give 125 bytes: slots in 0 to 122, the spare byte at 123 and the sentinel at 124.
  const int accepted = SplitQuotedLine(fields.data(), kWidth, c.fieldCount, c.line.c_str());
  EXPECT_EQ(fields.back(), '#');
  if (c.fields.empty()) {
    EXPECT_EQ(accepted, 0);
    EXPECT_EQ(fields, std::vector<char>(fields.size(), '#')) << "a rejected line changes nothing";
    return;
  }
  ASSERT_EQ(accepted, 1);
  for (int k = 0; k < c.fieldCount; ++k) EXPECT_EQ(Slot(fields, k), c.fields[k]) << "field " << k;
}

// Nine characters over the slot width, so the expected slot is k41.
const std::string k50(50, 'x');
const std::string k41(41, 'x');

// Acceptance needs at least fieldCount - 1 commas outside quotes. The text a,"b,c,d has one such
// comma, because the open quote hides the rest, so it passes with two fields and fails with three.
// Test names come from SplitCase::name, which must therefore be unique and free of spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Lines, SplitQuotedLineTest,
    ::testing::Values(
        SplitCase{"TooFewSeparators", 3, "a,b\n", {}},
        SplitCase{"LastFieldKeepsLineFeed", 3, "t,0A1B,Name\n", {"t", "0A1B", "Name\n"}},
        SplitCase{"ExtraFieldsIgnored", 3, "t,0A1B,Name,extra", {"t", "0A1B", "Name"}},
        SplitCase{"EmptyFields", 4, "x,,,\n", {"x", "", "", "\n"}},
        SplitCase{"QuotedComma", 3, "t,\"a,b\",c", {"t", "a,b", "c"}},
        SplitCase{"QuoteInsideFieldDropped", 2, "ab\"cd\",e", {"abcd", "e"}},
        SplitCase{"UnmatchedQuoteSwallowsCommas", 2, "a,\"b,c,d", {"a", "b,c,d"}},
        SplitCase{"UnmatchedQuoteTooFewSeparators", 3, "a,\"b,c,d", {}},
        SplitCase{"LongFieldCutSeparatorStillCounts", 2, k50 + ",y", {k41, "y"}},
        SplitCase{"EmptyLineTwoFields", 2, "", {}}, SplitCase{"LineFeedOnlyTwoFields", 2, "\n", {}},
        SplitCase{"EmptyLineTenFields", 10, "", {}},
        SplitCase{"LineFeedOnlyTenFields", 10, "\n", {}},
        SplitCase{"OneFieldTakesAll", 1, "abc", {"abc"}},
        SplitCase{"OneFieldStopsAtSeparator", 1, "abc,def", {"abc"}},
        SplitCase{"OneFieldEmptyLine", 1, "", {""}},
        SplitCase{"TenFields",
                  10,
                  "0,1,2,3,4,5,6,7,8,9\n",
                  {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9\n"}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(SplitQuotedLineLayout, FullWidthFieldTerminatorLandsOnNextSlot) {
  // Width 4, three fields: "abcd" fills slot 0 and its terminator is
  // overwritten by "ef"; byte 7 is untouched; "ghij" ends on the spare byte.
  char fields[3 * 4 + 2];
  std::memset(fields, '#', sizeof fields);
  ASSERT_EQ(SplitQuotedLine(fields, 4, 3, "abcd,ef,ghij"), 1);
  // Slots start at bytes 0, 4 and 8. The terminator of "abcd" goes to byte 4 before 'e' replaces
  // it; filling slots in another order could leave slot 1 looking empty.
  const char expected[] = {'a', 'b', 'c', 'd', 'e', 'f', '\0', '#', 'g', 'h', 'i', 'j', '\0', '#'};
  EXPECT_EQ(std::string(fields, sizeof fields), std::string(expected, sizeof expected));
  EXPECT_STREQ(fields, "abcdef") << "a full-width field runs on into the next";
}

TEST(SplitQuotedLineLayout, WidestFieldsUseTheSpareByte) {
  const std::string a(41, 'A');
  const std::string b(41, 'B');
  // The last field has no following slot to absorb its terminator, so callers need width * count +
  // 1 bytes, here 83; byte 83 is the sentinel.
  std::vector<char> fields(2 * 41 + 2, '#');
  ASSERT_EQ(SplitQuotedLine(fields.data(), 41, 2, (a + "," + b).c_str()), 1);
  EXPECT_EQ(std::string(fields.data(), 82), a + b);
  EXPECT_EQ(fields[82], '\0');
  EXPECT_EQ(fields[83], '#');
}

TEST(SplitQuotedLineLimits, OutOfRangeArgumentsAreRefused) {
  struct Limits {
    int width;
    int count;
  };
  for (const Limits l : {Limits{41, 0}, Limits{41, 11}, Limits{41, -1}, Limits{0, 3}, Limits{42, 3},
                         Limits{-5, 3}}) {
    char fields[16] = {'#'};
    // The line holds twelve fields, so a count of 11 is refused for its range and not for missing
    // separators.
    EXPECT_EQ(SplitQuotedLine(fields, l.width, l.count, "a,b,c,d,e,f,g,h,i,j,k,l"), 0)
        << "width " << l.width << " count " << l.count;
    EXPECT_EQ(fields[0], '#');
  }
  // Large enough for four full slots, leaving the null pointer as the only reason to refuse.
  char fields[4 * 41 + 1];
  EXPECT_EQ(SplitQuotedLine(fields, 41, 4, nullptr), 0);
  EXPECT_EQ(SplitQuotedLine(nullptr, 41, 4, "a,b,c,d"), 0);
}

struct HexCase {
  std::string text;
  std::vector<uint8_t> bytes;  // every byte written, in order
  // Whole pairs only, valid or not; an odd last digit writes a byte that is not counted here.
  int result;
};

// A character that is no digit counts as -1 and is added, not masked: "1G" gives 16 - 1 = 0x0F and
// "GG" gives -16 - 1 = 0xEF. An odd last digit pairs with the terminator in the same way, so "7"
// gives 0x70 - 1 = 0x6F.
TEST(HexTextToBytes, WorkedValues) {
  const HexCase cases[] = {
      {"0A1b", {0x0A, 0x1B}, 2},
      {"", {}, 0},
      {"7", {0x6F}, 0},
      {"G0", {0xF0}, 1},
      {"0G", {0xFF}, 1},
      {"1G", {0x0F}, 1},
      {"GG", {0xEF}, 1},
      {"ABC", {0xAB, 0xBF}, 1},
      {"ffFF00", {0xFF, 0xFF, 0x00}, 3},
  };
  for (const HexCase& c : cases) {
    std::vector<uint8_t> out(c.bytes.size() + 4, 0xA5);
    EXPECT_EQ(HexTextToBytes(out.data(), c.text.c_str()), c.result) << c.text;
    for (size_t i = 0; i < out.size(); ++i) {
      const uint8_t expected = i < c.bytes.size() ? c.bytes[i] : 0xA5;
      EXPECT_EQ(out[i], expected) << c.text << " byte " << i;
    }
  }
}

TEST(HexTextToBytes, LongTextsWriteHalfTheirLengthRoundedUp) {
  // Texts past 254 characters are converted whole, like shorter ones.
  for (const size_t length : {254u, 255u, 300u, 511u, 1000u}) {
    const std::string text(length, '1');
    std::vector<uint8_t> out((length + 1) / 2 + 2, 0xA5);
    EXPECT_EQ(HexTextToBytes(out.data(), text.c_str()), static_cast<int>(length / 2));
    for (size_t i = 0; i < length / 2; ++i) ASSERT_EQ(out[i], 0x11) << length << " byte " << i;
    if (length % 2 == 1) {
      // The unpaired '1' gives 0x10 - 1.
      EXPECT_EQ(out[length / 2], 0x0F) << length;
    }
    EXPECT_EQ(out[(length + 1) / 2], 0xA5) << length;
    EXPECT_EQ(out[(length + 1) / 2 + 1], 0xA5) << length;
  }
}

TEST(HexDigitValue, Digits) {
  const struct {
    int input;
    int value;
  } cases[] = {{'0', 0},   {'9', 9},  {'A', 10},  {'F', 15},
               {'a', 10},  {'f', 15}, {'c', 12},  {'g', -1},
               {'G', -1},  {'/', -1}, {':', -1},  {'@', -1},
               {'`', -1},  {0, -1},   {0xB0, -1}, {static_cast<char>(0xB0), -1},
               {0xFF, -1}, {-1, -1}};
  for (const auto& c : cases) EXPECT_EQ(HexDigitValue(c.input), c.value) << c.input;

  int valid = 0;
  // Covers a byte read as signed or unsigned; 10 digits and 6 letters in each case make 22.
  for (int b = -128; b < 256; ++b) valid += HexDigitValue(b) >= 0 ? 1 : 0;
  EXPECT_EQ(valid, 22) << "only 0-9, A-F and a-f have a value";
}

}  // namespace
}  // namespace sormel
