// The quoted-comma line splitter on any line, field count and width. A
// rejected line leaves the field array as it was; an accepted one leaves
// every field a terminated text that starts in its slot and ends inside
// the array, and says yes exactly when the line has enough separators.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "textfiles/line_split.h"

namespace {

// Commas outside double quotes, which flip on each quote.
int Separators(const std::string& line) {
  int count = 0;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sormel::fuzz::Input in(data, size);
  // Counts and widths a little past the splitter's limits, to see them refused.
  const int fieldCount = in.Byte() % (sormel::kSplitMaxFields + 2);
  const int fieldWidth = in.Byte() % (sormel::kSplitMaxFieldWidth + 2);
  const std::string rest = in.Rest();
  const std::string line = rest.substr(0, std::strlen(rest.c_str()));  // up to a NUL

  const bool valid = fieldCount >= 1 && fieldCount <= sormel::kSplitMaxFields && fieldWidth >= 1 &&
                     fieldWidth <= sormel::kSplitMaxFieldWidth;
  // An array of exactly the size the caller must give, so that any byte
  // written past it is caught.
  const size_t arraySize = valid ? static_cast<size_t>(fieldCount * fieldWidth + 1) : 1;
  const std::unique_ptr<char[]> fields(new char[arraySize]);
  std::memset(fields.get(), 0x5A, arraySize);

  const int accepted = sormel::SplitQuotedLine(fields.get(), fieldWidth, fieldCount, line.c_str());
  if (!valid || accepted == 0) {
    FUZZ_CHECK(accepted == 0);
    for (size_t i = 0; i < arraySize; ++i) FUZZ_CHECK(fields[i] == 0x5A);
    if (valid) FUZZ_CHECK(Separators(line) < fieldCount - 1);
    return 0;
  }
  FUZZ_CHECK(accepted == 1);
  FUZZ_CHECK(Separators(line) >= fieldCount - 1);
  for (int k = 0; k < fieldCount; ++k) {
    const char* field = fields.get() + k * fieldWidth;
    const size_t room = arraySize - static_cast<size_t>(k * fieldWidth);
    FUZZ_CHECK(memchr(field, '\0', room) != nullptr);
  }
  FUZZ_CHECK(std::strlen(fields.get() + (fieldCount - 1) * fieldWidth) <=
             static_cast<size_t>(fieldWidth));
  return 0;
}
