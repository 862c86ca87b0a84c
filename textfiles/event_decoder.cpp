// The event file's lines, decoded from the handheld's Event records.
//
// Each entry of a record becomes at most one line "time,id,code": the time
// through the time texts of timecal (EventTimePrinter), the id and the
// button code in hexadecimal, the code followed by its 1-Wire check byte.
// The lines are put together in a block that goes to an outlet whole.

#include "textfiles/event_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "base/faults.h"
#include "base/record_layout.h"
#include "platform/os/os.h"
#include "textfiles/line_split.h"
#include "timecal/datetime_text.h"

namespace sormel {

namespace {

// The Event record's layout, as held on the PC (the count already in PC
// order).
using layout::kButtonCodeSize;
using layout::kButtonStepsHigh;
using layout::kDateFieldOffset;
using layout::kEntryCapacity;
using layout::kEntrySize;
using layout::kHeaderStepsHigh;
using layout::kIdSize;
using layout::kMaxStepCount;
using layout::kMemberCountByte;
using layout::kMemberTimeOffset;
using layout::kSkipMarker;
constexpr size_t kEntryCountOffset = layout::kEventCountOffset;  // 16-bit, least significant first
constexpr size_t kSourceIdOffset = layout::kEventSourceOffset;   // printed in stored order
constexpr size_t kEntryAreaOffset = layout::kEventEntriesOffset;

// The texts of a line.
constexpr size_t kIdTextLength = 2 * kIdSize;
// 14 digits of the code bytes and 2 of the check byte; no text at all when a
// group's code-lending entry lies outside the entry area.
constexpr size_t kCodeTextLength = 2 * kButtonCodeSize + 2;

// Lines end as the PC's text files do.
constexpr const char* kLineEnd = os::kTextLineEnd;
constexpr size_t kLineEndLength = os::kTextLineEndLength;

// time,id,code and the line end.
constexpr size_t kMaxLineLength =
    kOleDateTextLength + 1 + kIdTextLength + 1 + kCodeTextLength + kLineEndLength;

// Without memory for a large block, DecodeEventLines gathers the lines in a
// small one.
constexpr size_t kSmallBlockSize = 1 << 12;
static_assert(kEventBlockSize >= kMaxLineLength && kSmallBlockSize >= kMaxLineLength);

// Two upper-case hexadecimal digits for every byte value.
constexpr std::array<char, 512> kHexPairs = [] {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::array<char, 512> pairs{};
  for (size_t v = 0; v < 256; ++v) {
    pairs[2 * v] = kDigits[v >> 4];
    pairs[2 * v + 1] = kDigits[v & 0x0F];
  }
  return pairs;
}();

void PutHexByte(char* at, uint8_t value) {
  at[0] = kHexPairs[2 * value];
  at[1] = kHexPairs[2 * value + 1];
}

void PutHexBytes(char* at, const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) PutHexByte(at + 2 * i, bytes[i]);
}

// The 1-Wire CRC-8 of every one-byte string: the step the check byte takes
// for a whole byte, worked out bit by bit once.
constexpr std::array<uint8_t, 256> kCrc8Table = [] {
  constexpr uint8_t kReflectedPolynomial = 0x8C;
  std::array<uint8_t, 256> table{};
  for (size_t v = 0; v < 256; ++v) {
    uint8_t crc = static_cast<uint8_t>(v);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1u) != 0 ? static_cast<uint8_t>((crc >> 1) ^ kReflectedPolynomial)
                            : static_cast<uint8_t>(crc >> 1);
    }
    table[v] = crc;
  }
  return table;
}();

// The CRC starts at 0 and is not inverted at the end, so it is linear in the
// message's bits: the CRC of a message is the exclusive-or of the CRCs of
// each of its bytes with zeros in every other place. Zeros before a byte
// leave the running value 0; a byte followed by k zero bytes gives
// kCrcOfByteBeforeZeros[k][byte], the table step taken k + 1 times.
constexpr std::array<std::array<uint8_t, 256>, kButtonCodeSize> kCrcOfByteBeforeZeros = [] {
  std::array<std::array<uint8_t, 256>, kButtonCodeSize> tables{};
  tables[0] = kCrc8Table;
  for (size_t k = 1; k < kButtonCodeSize; ++k) {
    for (size_t v = 0; v < 256; ++v) tables[k][v] = kCrc8Table[tables[k - 1][v]];
  }
  return tables;
}();

// The check byte of code bytes c0..c6: OneWireCrc8 of c0, c6, c5, c4, c3,
// c2, c1 (ReverseAfterFirst), as seven lookups that do not wait for one
// another instead of a chain of seven.
uint8_t ButtonCodeCheckByte(const uint8_t* c) {
  const auto& t = kCrcOfByteBeforeZeros;
  return static_cast<uint8_t>(t[6][c[0]] ^ t[5][c[6]] ^ t[4][c[5]] ^ t[3][c[4]] ^ t[2][c[3]] ^
                              t[1][c[2]] ^ t[0][c[1]]);
}

// The button code text of entry bytes e0..e6: their 14 digits and the check
// byte. HexTextCrc8 turns those digits back into exactly these bytes, so the
// check byte is taken from the bytes themselves.
void PutButtonCode(char* text, const uint8_t* codeBytes) {
  PutHexBytes(text, codeBytes, kButtonCodeSize);
  PutHexByte(text + 2 * kButtonCodeSize, ButtonCodeCheckByte(codeBytes));
}

const uint8_t* EntryAt(const uint8_t* payload, size_t index) {
  return payload + kEntryAreaOffset + kEntrySize * index;
}

// Gathers whole lines in a block and hands the block to the outlet when the
// next line might not fit, and at the end.
class LineBlock {
 public:
  LineBlock(char* block, size_t size, EventBlockOutlet& outlet)
      : outlet_(outlet), block_(block), size_(size) {}
  LineBlock(const LineBlock&) = delete;
  LineBlock& operator=(const LineBlock&) = delete;

  bool failed() const { return block_ == nullptr; }

  // Writes one line: the time text, already written by putTime into the
  // kOleDateTextLength characters it is given, then the id text and
  // codeLength characters of the code text.
  template <class PutTime>
  void WriteLine(PutTime&& putTime, const char* idText, const char* codeText, size_t codeLength) {
    if (failed()) return;
    if (size_ - used_ < kMaxLineLength && !Flush()) return;
    char* line = block_ + used_;
    putTime(line);
    size_t at = kOleDateTextLength;
    line[at++] = ',';
    std::memcpy(line + at, idText, kIdTextLength);
    at += kIdTextLength;
    line[at++] = ',';
    std::memcpy(line + at, codeText, codeLength);
    at += codeLength;
    std::memcpy(line + at, kLineEnd, kLineEndLength);
    used_ += at + kLineEndLength;
  }

  // Hands over what is gathered; false (and nothing more is taken) when the
  // outlet refuses it.
  bool Flush() {
    if (failed()) return false;
    if (used_ > 0) block_ = outlet_.Take(block_, used_);
    used_ = 0;
    return !failed();
  }

 private:
  EventBlockOutlet& outlet_;
  char* block_;  // the block in hand; nullptr once the outlet refused one
  size_t size_;
  size_t used_ = 0;
};

// An outlet that passes each block to a sink and is done with it when the
// sink returns.
class SinkOutlet final : public EventBlockOutlet {
 public:
  SinkOutlet(EventTextSink sink, void* context) : sink_(sink), context_(context) {}
  char* Take(char* block, size_t used) override {
    return sink_(block, used, context_) ? block : nullptr;
  }

 private:
  EventTextSink sink_;
  void* context_;
};

// One Event record: every entry below its count (at most the capacity of the
// entry area) in order.
void DecodeEventRecord(const uint8_t* payload, LineBlock& out, EventTimePrinter& times) {
  const IdText recordId = FormatIdText(payload + kSourceIdOffset);
  times.SetCurrentDate(nullptr);  // 1 January 1904, midnight
  const size_t storedCount = static_cast<size_t>(payload[kEntryCountOffset]) |
                             static_cast<size_t>(payload[kEntryCountOffset + 1]) << 8;
  const size_t count = std::min(storedCount, kEntryCapacity);

  size_t i = 0;
  while (i < count && !out.failed()) {
    const uint8_t* e = EntryAt(payload, i);
    if (e[0] == kSkipMarker) {
      ++i;
    } else if (e[0] == 0 && e[1] == 0 && e[2] == 0 && e[3] == 0) {
      times.SetCurrentDate(e + kDateFieldOffset);
      ++i;
    } else if (e[0] == 0) {
      // Group header: its members follow, and the entry after them lends the
      // button code. The members are written even when they lie at or beyond
      // the count. Entries outside the entry area do not exist: members past
      // it are dropped, and when the lending entry would lie past it the
      // members inside are written with an empty button code field, so no
      // event the record holds is lost and no code is made up.
      const size_t members = e[kMemberCountByte];
      const uint32_t steps = 256u * e[kHeaderStepsHigh] + e[kHeaderStepsHigh + 1];
      if (steps > kMaxStepCount) FaultCode = kFaultBadTimeOffset;
      const size_t lender = i + members + 1;
      char code[kCodeTextLength];
      size_t codeLength = 0;
      if (lender < kEntryCapacity) {
        PutButtonCode(code, EntryAt(payload, lender));
        codeLength = kCodeTextLength;
      }
      for (size_t k = 1; k <= members && i + k < kEntryCapacity; ++k) {
        const uint8_t* m = EntryAt(payload, i + k);
        const uint32_t seconds = static_cast<uint32_t>(m[kMemberTimeOffset]) |
                                 static_cast<uint32_t>(m[kMemberTimeOffset + 1]) << 8 |
                                 static_cast<uint32_t>(m[kMemberTimeOffset + 2]) << 16 |
                                 static_cast<uint32_t>(m[kMemberTimeOffset + 3]) << 24;
        char memberId[kIdTextLength];
        PutHexBytes(memberId, m, kIdSize);
        out.WriteLine([&](char* text) { times.PrintDeviceTime(seconds, text); }, memberId, code,
                      codeLength);
      }
      i = lender;
    } else {
      const int32_t steps = 256 * e[kButtonStepsHigh] + e[kButtonStepsHigh + 1];
      char code[kCodeTextLength];
      PutButtonCode(code, e);
      out.WriteLine([&](char* text) { times.PrintOffsetTime(2 * steps, text); }, recordId.data(),
                    code, kCodeTextLength);
      ++i;
    }
  }
}

// Every Event node of the list, in order, into out; then the last block.
bool DecodeInto(const RecordNode* list, LineBlock& out) {
  EventTimePrinter times;
  for (const RecordNode* node = list; node != nullptr && !out.failed(); node = node->next) {
    // Only Event nodes carry the 48980-byte payload this walk reads.
    if (node->kind != RecordKind::Event) continue;
    DecodeEventRecord(node->payload(), out, times);
  }
  return out.Flush();
}

}  // namespace

IdText FormatIdText(const uint8_t* idBytes) {
  IdText text{};
  PutHexBytes(text.data(), idBytes, kIdSize);
  return text;
}

uint8_t HexTextCrc8(const char* hexText) {
  // Only the 14 digits of the seven code bytes are taken, so the conversion
  // can never write past its seven-byte area.
  char digits[2 * kButtonCodeSize + 1] = {};
  if (hexText == nullptr) hexText = "";
  for (size_t i = 0; i < 2 * kButtonCodeSize && hexText[i] != '\0'; ++i) digits[i] = hexText[i];
  uint8_t code[kButtonCodeSize] = {};
  HexTextToBytes(code, digits);
  uint8_t reordered[kButtonCodeSize];
  ReverseAfterFirst(code, kButtonCodeSize, reordered);
  return OneWireCrc8(reordered, kButtonCodeSize);
}

void ReverseAfterFirst(const uint8_t* bytes, size_t length, uint8_t* reordered) {
  if (length == 0) return;
  reordered[0] = bytes[0];
  for (size_t i = 1; i < length; ++i) reordered[i] = bytes[length - i];
}

uint8_t OneWireCrc8(const uint8_t* bytes, size_t length) {
  // Bit by bit, lowest bit first: when the bit differs from the lowest bit
  // of the running value, shift right and combine with 0x8C, otherwise only
  // shift. The eight steps of a byte depend only on the running value
  // combined with the byte, so the table holds them for all 256 values.
  uint8_t crc = 0;
  for (size_t i = 0; i < length; ++i) crc = kCrc8Table[crc ^ bytes[i]];
  return crc;
}

bool DecodeEventBlocks(const RecordNode* list, char* block, EventBlockOutlet& outlet) {
  LineBlock lines(block, kEventBlockSize, outlet);
  return DecodeInto(list, lines);
}

bool DecodeEventLines(const RecordNode* list, EventTextSink sink, void* context) {
  SinkOutlet outlet(sink, context);
  const std::unique_ptr<char[]> large(new (std::nothrow) char[kEventBlockSize]);
  char small[kSmallBlockSize];
  LineBlock lines(large ? large.get() : small, large ? kEventBlockSize : kSmallBlockSize, outlet);
  return DecodeInto(list, lines);
}

}  // namespace sormel
