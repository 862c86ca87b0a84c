#include "textfiles/line_split.h"

#include <climits>
#include <cstddef>
#include <cstring>

namespace sormel {

namespace {
// One work field: the kept characters and a terminating zero.
constexpr int kWorkFieldSize = kSplitMaxFieldWidth + 1;
}  // namespace

int SplitQuotedLine(char* fieldBuf, int fieldWidth, int fieldCount, const char* lineText) {
  return SplitQuotedLineMeasured(fieldBuf, fieldWidth, fieldCount, lineText, nullptr, nullptr);
}

int SplitQuotedLineMeasured(char* fieldBuf, int fieldWidth, int fieldCount, const char* lineText,
                            int* fieldsFound, int* fieldLengths) {
  // Outside these limits the work area could not hold the fields; such a
  // call is refused like a line with too few separators.
  if (fieldBuf == nullptr || lineText == nullptr) return 0;
  if (fieldCount < 1 || fieldCount > kSplitMaxFields) return 0;
  if (fieldWidth < 1 || fieldWidth > kSplitMaxFieldWidth) return 0;

  // Each field's kept characters and how many there are; a field the walk
  // never reaches is empty. (No byte of a line is zero, so a field's length
  // is also where its terminator goes.)
  char work[kSplitMaxFields][kWorkFieldSize];
  int lengths[kSplitMaxFields] = {};
  int whole[kSplitMaxFields] = {};  // the characters of each field before the cut

  int field = 0;
  int position = 0;
  int separators = 0;
  bool quoted = false;
  for (const char* p = lineText; *p != '\0'; ++p) {
    const char c = *p;
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      ++separators;
      if (separators == fieldCount) break;  // the rest of the line is ignored
      lengths[field] = position;
      ++field;
      position = 0;
    } else {
      ++whole[field];
      // Characters beyond the field's width are dropped; the walk goes on so
      // that later quotes and separators still count.
      if (position < fieldWidth) work[field][position++] = c;
    }
  }
  lengths[field] = position;
  if (fieldsFound != nullptr) *fieldsFound = separators + 1;
  if (fieldLengths != nullptr) std::memcpy(fieldLengths, whole, sizeof(int) * size_t(fieldCount));
  if (separators < fieldCount - 1) return 0;

  // Copy in slot order: a full-width field's terminator lands on the next
  // slot's first byte and is overwritten by the next copy.
  for (int k = 0; k < fieldCount; ++k) {
    const auto length = static_cast<size_t>(lengths[k]);  // at most fieldWidth
    char* slot = fieldBuf + static_cast<ptrdiff_t>(k) * fieldWidth;
    std::memcpy(slot, work[k], length);
    slot[length] = '\0';
  }
  return 1;
}

int HexTextToBytes(uint8_t* byteBuf, const char* hexText) {
  if (byteBuf == nullptr || hexText == nullptr) return 0;
  // Every length is handled alike, with counters wide enough for any text:
  // pair p reads characters 2p and 2p + 1 (the last pair of an odd-length
  // text reads the terminator) and writes byte p, so exactly (L + 1) / 2
  // bytes are written and the walk ends at the terminator.
  size_t length = 0;
  for (size_t p = 0;; ++p) {
    const char high = hexText[2 * p];
    if (high == '\0') break;
    const char low = hexText[2 * p + 1];
    const int value = 16 * HexDigitValue(high) + HexDigitValue(low);
    byteBuf[p] = static_cast<uint8_t>(static_cast<unsigned>(value) & 0xFFu);
    length = 2 * p + 1;
    if (low == '\0') break;
    length = 2 * p + 2;
  }
  const size_t pairs = length / 2;
  return pairs > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(pairs);
}

int HexDigitValue(int digitChar) {
  if (digitChar >= '0' && digitChar <= '9') return digitChar - '0';
  if (digitChar >= 'A' && digitChar <= 'F') return digitChar - 'A' + 10;
  if (digitChar >= 'a' && digitChar <= 'f') return digitChar - 'a' + 10;
  return -1;
}

}  // namespace sormel
