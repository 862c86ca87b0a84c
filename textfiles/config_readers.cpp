#include "textfiles/config_readers.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>

#include "base/faults.h"
#include "base/limits.h"
#include "base/record_layout.h"
#include "textfiles/line_split.h"
#include "textfiles/text_io.h"
#include "timecal/calendar.h"

namespace sormel {

namespace {

using Conversion = FieldConversion;

struct RecordFormat {
  RecordKind kind;
  size_t recordSize;  // bytes of the record image; every rule stays inside
  int fieldCount;     // fields split from each line
  std::span<const FieldRule> rules;
};

constexpr size_t kTimeSize = 4;
constexpr size_t kNameSize = kNameCapacity;
constexpr size_t kByte = 1;

// Every payload byte that no rule fills stays zero, including the second
// word at offset 4 of the Clock, Button and Update records.
constexpr FieldRule kClockRules[] = {
    {Conversion::Time, 0, 0, kTimeSize},
    {Conversion::Hex, 1, 8, 4},
    {Conversion::Name, 2, 12, kNameSize},
    {Conversion::Decimal, 3, 45, kByte},
};

// The name is the line's last field, so a name shorter than 32 characters
// keeps the line feed that ends the line.
constexpr FieldRule kButtonRules[] = {
    {Conversion::Time, 0, 0, kTimeSize},
    {Conversion::Hex, 1, layout::kButtonIdOffset, layout::kButtonCodeSize},
    {Conversion::Name, 2, layout::kButtonNameOffset, kNameSize},
};

// Field 3 of an Update line is not read.
constexpr FieldRule kUpdateRules[] = {
    {Conversion::Time, 0, 0, kTimeSize},
    {Conversion::Hex, 1, 8, 4},
    {Conversion::Decimal, 3, 12, kByte},
};

// Byte 18 is the first byte of field 10 read as hexadecimal and byte 19 the
// same field read as a decimal number; field 9 is never read. Preference files
// already written for the handheld rely on this layout, so it is kept.
constexpr FieldRule kPreferencesRules[] = {
    {Conversion::Time, 0, 0, kTimeSize},
    {Conversion::Hex, 1, 4, 8},
    {Conversion::Decimal, 2, 12, kByte},
    {Conversion::Decimal, 3, 13, kByte},
    {Conversion::Decimal, 4, 14, kByte},
    {Conversion::Decimal, 5, 15, kByte},
    {Conversion::Decimal, 6, 16, kByte},
    {Conversion::Decimal, 7, 17, kByte},
    {Conversion::Hex, 9, 18, kByte},
    {Conversion::Decimal, 9, 19, kByte},
    {Conversion::Constant, 0, 20, kByte, 0xFF},
};

constexpr RecordFormat kClockFormat{RecordKind::Clock, 50, 4, kClockRules};
constexpr RecordFormat kButtonFormat{RecordKind::Button, 81, 3, kButtonRules};
constexpr RecordFormat kUpdateFormat{RecordKind::Update, 13, 4, kUpdateRules};
constexpr RecordFormat kPreferencesFormat{RecordKind::Preferences, 573, 10, kPreferencesRules};

constexpr bool RulesFit(const RecordFormat& format) {
  if (format.fieldCount < 1 || format.fieldCount > kSplitMaxFields) return false;
  for (const FieldRule& rule : format.rules) {
    if (rule.offset + rule.size > format.recordSize) return false;
    if (rule.conversion != Conversion::Constant && rule.field >= format.fieldCount) return false;
    if (rule.conversion == Conversion::Time && rule.size != kTimeSize) return false;
    if (rule.conversion == Conversion::Name && rule.size != kNameSize) return false;
  }
  return true;
}
static_assert(RulesFit(kClockFormat) && RulesFit(kButtonFormat) && RulesFit(kUpdateFormat) &&
              RulesFit(kPreferencesFormat));

// The split line: ten 41-character slots and the spare byte. It starts all
// zero and every split ends its last field inside it, so any text taken from
// a slot (which may run on into the next slot) ends inside the array.
constexpr size_t kFieldArraySize = kSplitMaxFields * kSplitMaxFieldWidth + 1;
// Room for the bytes of the longest text that can start in the field array.
constexpr size_t kHexScratchSize = (kFieldArraySize + 1) / 2;

void PutWordLittleEndian(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value >> 16);
  at[3] = static_cast<uint8_t>(value >> 24);
}

void ApplyRule(const FieldRule& rule, const char* fields, uint8_t* payload) {
  const char* text = fields + static_cast<ptrdiff_t>(rule.field) * kSplitMaxFieldWidth;
  uint8_t* at = payload + rule.offset;
  switch (rule.conversion) {
    case Conversion::Time:
      PutWordLittleEndian(at, TextToDeviceSeconds(text));
      break;
    case Conversion::Hex: {
      // The text may hold any number of digits; convert it whole into the
      // scratch area and keep only the rule's bytes.
      uint8_t scratch[kHexScratchSize] = {};
      HexTextToBytes(scratch, text);
      std::memcpy(at, scratch, rule.size);
      break;
    }
    case Conversion::Decimal:
      *at = DecimalLowByte(text);
      break;
    case Conversion::Name:
      for (size_t i = 0; i < kNameSize && text[i] != '\0'; ++i) {
        at[i] = static_cast<uint8_t>(text[i]);
      }
      break;
    case Conversion::Constant:
      *at = rule.constant;
      break;
  }
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The frame shared by the four readers: open, read bounded lines, split,
// allocate, chain, fill, close.
RecordNode* ReadRecordsFromTextFile(const RecordFormat& format, const char* basePath,
                                    int32_t* recordCount, ConfigPieceObserver* observer) {
  // A path that does not fit is handled like a file that cannot be opened.
  char path[kTextPathCapacity];
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(
      MakeTextFilePath(path, basePath) ? std::fopen(path, "rb") : nullptr);
  if (!file) {
    if (recordCount != nullptr) *recordCount = 0;
    // A file that could not be opened for want of memory is not a missing
    // file: passing it off as one would leave its database empty and the
    // HotSync report success.
    if (errno == ENOMEM) FaultCode = kFaultNoMemory;
    return nullptr;
  }

  // The nodes come many at a time, the first block sized for the lines the
  // file would hold at kTypicalLineLength characters a line (a guess: a
  // wrong one costs only a block more or some room unused).
  constexpr long kTypicalLineLength = 40;
  long fileBytes = 0;
  if (std::fseek(file.get(), 0, SEEK_END) == 0) fileBytes = std::ftell(file.get());
  std::rewind(file.get());
  RecordListBuilder list(format.kind,
                         fileBytes > 0 ? static_cast<size_t>(fileBytes / kTypicalLineLength) : 0);
  int32_t count = 0;
  char line[kLineCapacity];
  char fields[kFieldArraySize] = {};
  TextLineReader reader(file.get());
  int fieldsFound = 0;
  int fieldLengths[kSplitMaxFields] = {};
  while (reader.ReadLine(line)) {
    const int accepted = SplitQuotedLineMeasured(fields, kSplitMaxFieldWidth, format.fieldCount,
                                                 line, &fieldsFound, fieldLengths);
    if (accepted == 0) {
      if (observer != nullptr) {
        observer->Piece({line, format.fieldCount, fieldsFound, fieldLengths, nullptr, nullptr, 0});
      }
      continue;
    }
    RecordNode* node = list.AppendNew();
    if (node == nullptr) {
      FaultCode = kFaultNoMemory;
      return nullptr;  // the list and the file are released on the way out
    }
    for (const FieldRule& rule : format.rules) ApplyRule(rule, fields, node->payload());
    ++count;
    if (observer != nullptr) {
      observer->Piece({line, format.fieldCount, fieldsFound, fieldLengths, fields, node->payload(),
                       format.recordSize});
    }
  }
  // A file that opened but could not be read to its end (a folder in its
  // place, an I/O error) must not pass for a shorter file: the database
  // would be filled with part of its records and the HotSync report
  // success. No list, FaultCode 2, for the session to record.
  if (std::ferror(file.get())) {
    FaultCode = kFaultCannotOpenFile;
    return nullptr;
  }

  if (recordCount != nullptr) *recordCount = count;
  return list.Release().release();
}

// The format of a kind of configuration record; nullptr for another kind.
const RecordFormat* FormatOf(RecordKind kind) {
  for (const RecordFormat* format :
       {&kClockFormat, &kButtonFormat, &kUpdateFormat, &kPreferencesFormat}) {
    if (format->kind == kind) return format;
  }
  return nullptr;
}

}  // namespace

std::span<const FieldRule> ConfigFieldRules(RecordKind kind) {
  const RecordFormat* format = FormatOf(kind);
  return format != nullptr ? format->rules : std::span<const FieldRule>();
}

RecordNode* ReadConfigTextFile(RecordKind kind, const char* basePath, int32_t* recordCount,
                               ConfigPieceObserver* observer) {
  if (const RecordFormat* format = FormatOf(kind))
    return ReadRecordsFromTextFile(*format, basePath, recordCount, observer);
  if (recordCount != nullptr) *recordCount = 0;
  return nullptr;
}

uint8_t DecimalLowByte(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = (*p == '-');
    ++p;
  }
  // Unsigned arithmetic wraps modulo 2^32, which keeps the low 8 bits exact
  // however many digits follow.
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  if (negative) value = 0u - value;
  return static_cast<uint8_t>(value & 0xFFu);
}

RecordNode* ReadClkFromTextFile(const char* basePath, int32_t* recordCount) {
  return ReadRecordsFromTextFile(kClockFormat, basePath, recordCount, nullptr);
}

RecordNode* ReadBtnFromTextFile(const char* basePath, int32_t* recordCount) {
  return ReadRecordsFromTextFile(kButtonFormat, basePath, recordCount, nullptr);
}

RecordNode* ReadUpdFormTextFile(const char* basePath, int32_t* recordCount) {
  return ReadRecordsFromTextFile(kUpdateFormat, basePath, recordCount, nullptr);
}

RecordNode* ReadprfFormTextFile(const char* basePath, int32_t* recordCount) {
  return ReadRecordsFromTextFile(kPreferencesFormat, basePath, recordCount, nullptr);
}

}  // namespace sormel
