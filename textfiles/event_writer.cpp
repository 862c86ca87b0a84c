#include "textfiles/event_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "session/process_state.h"
#include "textfiles/line_split.h"
#include "platform/fileio/stable_storage.h"
#include "textfiles/text_io.h"
#include "timecal/datetime_text.h"

namespace sormel {

namespace {

// Event record payload, as held on the PC (the count already in PC order).
constexpr size_t kEntryCountOffset = 4;  // unsigned 16-bit, least significant first
constexpr size_t kSourceIdOffset = 6;    // 4 bytes, printed in stored order
constexpr size_t kEntryAreaOffset = 20;
constexpr size_t kEntrySize = 9;
constexpr size_t kEntryCapacity = 5440;
constexpr size_t kEventPayloadSize = kEntryAreaOffset + kEntrySize * kEntryCapacity;
static_assert(kEventPayloadSize == 48980);

// Entry bytes.
constexpr uint8_t kSkipMarker = 0xFF;      // e0 of a skip entry
constexpr size_t kDateFieldOffset = 4;     // e4..e7 of a date entry: day, month, -, year - 1996
constexpr size_t kMemberCountByte = 1;     // e1 of a group header
constexpr size_t kHeaderStepsHigh = 6;     // e6, e7 of a group header: big-endian step count
constexpr size_t kMemberTimeOffset = 5;    // e5..e8 of a member: DeviceSeconds, LSB first
constexpr size_t kButtonCodeSize = 7;      // e0..e6 of a button entry
constexpr size_t kButtonStepsHigh = 7;     // e7, e8 of a button entry: big-endian 2-second steps
constexpr uint32_t kMaxStepCount = 43200;  // one day of 2-second steps

constexpr char kHexDigits[] = "0123456789ABCDEF";

// 14 digits of the code bytes and 2 of the check byte; empty when a group's
// code-lending entry lies outside the entry area.
using CodeText = std::array<char, 2 * kButtonCodeSize + 2 + 1>;

#if defined(_WIN32)
constexpr char kLineEnd[] = "\r\n";
#else
constexpr char kLineEnd[] = "\n";
#endif

// Lines are gathered in a large stream buffer and reach the file in big
// writes; nothing is flushed per line.
constexpr size_t kStreamBufferSize = 1 << 16;

const uint8_t* EntryAt(const uint8_t* payload, size_t index) {
  return payload + kEntryAreaOffset + kEntrySize * index;
}

void PutHexByte(char* at, uint8_t value) {
  at[0] = kHexDigits[value >> 4];
  at[1] = kHexDigits[value & 0x0F];
}

CodeText MakeButtonCodeText(const uint8_t* codeBytes) {
  CodeText text{};
  for (size_t i = 0; i < kButtonCodeSize; ++i) PutHexByte(&text[2 * i], codeBytes[i]);
  PutHexByte(&text[2 * kButtonCodeSize], HexTextCrc8(text.data()));
  return text;
}

// Appends lines to an open event file and remembers whether any write failed.
class EventLineSink {
 public:
  explicit EventLineSink(std::FILE* file) : file_(file) {}

  bool failed() const { return failed_; }

  void WriteLine(const char* timeText, const char* idText, const char* codeText) {
    if (failed_) return;
    char line[kLineSize];
    size_t length = 0;
    Append(line, length, timeText);
    Append(line, length, ",");
    Append(line, length, idText);
    Append(line, length, ",");
    Append(line, length, codeText);
    Append(line, length, kLineEnd);
    if (std::fwrite(line, 1, length, file_) != length) failed_ = true;
  }

 private:
  // Time text (17), two commas, id (8), code (16), line end: well inside.
  static constexpr size_t kLineSize = 96;
  static constexpr size_t kFieldLimit = 32;  // no field text is longer

  static void Append(char* line, size_t& length, const char* text) {
    for (size_t i = 0; i < kFieldLimit && text[i] != '\0' && length < kLineSize; ++i) {
      line[length++] = text[i];
    }
  }

  std::FILE* file_;
  bool failed_ = false;
};

// One Event record: every entry below its count (at most the capacity of the
// entry area) in order.
void WriteEventRecord(const uint8_t* payload, EventLineSink& sink) {
  const IdText recordId = FormatIdText(payload + kSourceIdOffset);
  double currentDate = DateFieldToOleDate(nullptr);  // 1 January 1904, midnight
  const size_t storedCount = static_cast<size_t>(payload[kEntryCountOffset]) |
                             static_cast<size_t>(payload[kEntryCountOffset + 1]) << 8;
  const size_t count = std::min(storedCount, kEntryCapacity);

  size_t i = 0;
  while (i < count && !sink.failed()) {
    const uint8_t* e = EntryAt(payload, i);
    if (e[0] == kSkipMarker) {
      ++i;
    } else if (e[0] == 0 && e[1] == 0 && e[2] == 0 && e[3] == 0) {
      currentDate = DateFieldToOleDate(e + kDateFieldOffset);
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
      const CodeText code =
          lender < kEntryCapacity ? MakeButtonCodeText(EntryAt(payload, lender)) : CodeText{};
      for (size_t k = 1; k <= members && i + k < kEntryCapacity; ++k) {
        const uint8_t* m = EntryAt(payload, i + k);
        const uint32_t seconds = static_cast<uint32_t>(m[kMemberTimeOffset]) |
                                 static_cast<uint32_t>(m[kMemberTimeOffset + 1]) << 8 |
                                 static_cast<uint32_t>(m[kMemberTimeOffset + 2]) << 16 |
                                 static_cast<uint32_t>(m[kMemberTimeOffset + 3]) << 24;
        const IdText memberId = FormatIdText(m);
        sink.WriteLine(OleDateToText(DeviceSecondsToOleDate(seconds)), memberId.data(),
                       code.data());
      }
      i = lender;
    } else {
      const int32_t steps = 256 * e[kButtonStepsHigh] + e[kButtonStepsHigh + 1];
      const double time = OleDateAddOffset(currentDate, 0, 0, 2 * steps);
      const CodeText code = MakeButtonCodeText(e);
      sink.WriteLine(OleDateToText(time), recordId.data(), code.data());
      ++i;
    }
  }
}

}  // namespace

IdText FormatIdText(const uint8_t* idBytes) {
  IdText text{};
  for (size_t i = 0; i < 4; ++i) PutHexByte(&text[2 * i], idBytes[i]);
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
  constexpr uint8_t kReflectedPolynomial = 0x8C;
  uint8_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    uint8_t byte = bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      const bool differs = ((crc ^ byte) & 1u) != 0;
      crc = static_cast<uint8_t>(crc >> 1);
      if (differs) crc ^= kReflectedPolynomial;
      byte = static_cast<uint8_t>(byte >> 1);
    }
  }
  return crc;
}

int32_t WriteEvtToTextFile(const char* pathStem, const RecordNode* list) {
  char path[kTextPathCapacity];
  if (!MakeTextFilePath(path, pathStem)) return kFaultCannotOpenFile;
  // Binary append: the line ends are written explicitly, and every write
  // lands at the end of the file, so nothing already in it can change.
  std::FILE* file = std::fopen(path, "ab");
  if (file == nullptr) return kFaultCannotOpenFile;
  // Without the large buffer the stream's own smaller one serves.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kStreamBufferSize]);
  if (buffer) std::setvbuf(file, buffer.get(), _IOFBF, kStreamBufferSize);

  EventLineSink sink(file);
  for (const RecordNode* node = list; node != nullptr && !sink.failed(); node = node->next) {
    // Only Event nodes carry the 48980-byte payload this walk reads.
    if (node->kind != RecordKind::Event) continue;
    WriteEventRecord(node->payload(), sink);
  }

  // The handheld's events are erased once this reports success, so success
  // means the lines are on stable storage.
  bool ok = !sink.failed();
  if (ok) ok = FlushToStableStorage(file);
  if (std::fclose(file) != 0) ok = false;
  if (!ok) return kFaultCannotOpenFile;
  return FaultCode;
}

}  // namespace sormel
