/*
 * Tells where the records a HotSync would make of the configuration files differ from what the
 * files say. CheckConfigFolder checks one file per kind; CheckConfigFile runs the real reader,
 * ReadConfigTextFile, with a Checker as its observer. The reader hands over each piece of text
 * with the record made of it, and the Checker compares the record's bytes with the fields by the
 * kind's rules, adding problems to the ConfigFileCheck. A Checker keeps the line count, the state
 * of a long line and the button names seen, so each file needs its own.
 */
#include "office/config_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>

#include "base/data_folder.h"
#include "base/faults.h"
#include "base/limits.h"
#include "base/windows_1252.h"
#include "textfiles/config_readers.h"
#include "textfiles/event_decoder.h"
#include "textfiles/line_split.h"
#include "timecal/datetime_text.h"

namespace sormel::office {

namespace {

constexpr size_t kPieceLength = kLineCapacity - 1;   // 79
constexpr size_t kFieldWidth = kSplitMaxFieldWidth;  // 41
// 14 digits are the 7 bytes of a code; the other two, when written, are its check byte.
constexpr size_t kButtonCodeDigits = 14;
constexpr size_t kButtonCodeWithCheckDigits = 16;
// The Preferences field that no rule reads (field 9, counted from 1), and
// the field read twice, as hexadecimal for byte 18 and as a decimal.
constexpr int kUnreadPreferencesField = 8;
constexpr int kTwiceReadPreferencesField = 9;
// The times a DeviceSeconds value holds exactly.
constexpr int kFirstTimeYear = 2001;
constexpr int kLastTimeYear = 2037;
constexpr char kTimeRangeText[] = "01/01/2001 00:00:00 to 02/06/2037 06:28:15";

// A file's text as the handheld shows it, quoted.
std::string Quoted(std::string_view bytes) {
  return "\"" + Windows1252ToUtf8(bytes) + "\"";
}

// Two upper-case digits a byte, so equal bytes give equal text however the file spelled them;
// CheckCodeName relies on this for its keys. `pair` has room for two digits and the NUL.
std::string HexBytes(const uint8_t* bytes, size_t count) {
  std::string text;
  char pair[3];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
    text += pair;
  }
  return text;
}

std::string ByteText(unsigned char byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

// "1st", "2nd", "3rd", "4th", ...
std::string Ordinal(int n) {
  const char* suffix = n == 1 ? "st" : n == 2 ? "nd" : n == 3 ? "rd" : "th";
  return std::to_string(n) + suffix;
}

const char* LineNoun(RecordKind kind) {
  switch (kind) {
    case RecordKind::Clock:
      return "a Clock line";
    case RecordKind::Button:
      return "a Button line";
    case RecordKind::Update:
      return "an Update line";
    default:
      return "a Preferences line";
  }
}

// Also takes off the carriage return that a file with Windows line ends leaves before its line
// feed.
std::string_view TrimEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Follows the reader through one file, a piece at a time, and notes what
// each line becomes where that is not what it says.
class Checker : public ConfigPieceObserver {
 public:
  // Problems go straight into *file, which must outlive the checker.
  Checker(RecordKind kind, ConfigFileCheck* file)
      : kind_(kind), rules_(ConfigFieldRules(kind)), file_(file) {}

  void Piece(const ConfigPiece& piece) override {
    const std::string_view text(piece.text);
    // The old value is kept before the next line overwrites it: it says whether this piece goes on
    // from the one before. A full piece of 79 characters without a line feed means that more of
    // the line follows. A line of 100 characters comes as 79 and then 21 with the line feed.
    const bool continued = continues_;
    continues_ = text.size() == kPieceLength && text.back() != '\n';
    if (!continued) {
      ++file_->lines;
      pieceOfLine_ = 1;
    } else {
      ++pieceOfLine_;
      // A line of exactly 79 characters leaves its line feed as a piece of
      // its own, which is skipped and changes nothing.
      if (text == "\n") return;
      // The second piece starts at 79 * 1 + 1 = character 80, the third at 159.
      Add(ProblemKind::kLongLine,
          "over 79 characters: from character " +
              std::to_string(kPieceLength * size_t(pieceOfLine_ - 1) + 1) +
              " on it is read as a line of its own, which " +
              (piece.record != nullptr ? "becomes a record of its own"
                                       : "is skipped: the handheld gets nothing of it"));
    }
    // A piece without a record has no bytes to compare. A blank line is passed over in silence,
    // and the rest of a long line has been reported above.
    if (piece.record == nullptr) {
      if (!continued && !TrimEnd(text).empty()) {
        Add(ProblemKind::kSkipped,
            "skipped: it has " + std::to_string(piece.fieldsFound) + " field" +
                (piece.fieldsFound == 1 ? "" : "s") + " and " + LineNoun(kind_) + " needs " +
                std::to_string(piece.fieldCount) + ": the handheld gets no record for it");
      }
      return;
    }
    CheckRecord(piece);
  }

 private:
  // The problem gets the current line number, so Piece must count the line before anything is
  // added.
  void Add(ProblemKind kind, std::string message) {
    file_->problems.push_back({file_->lines, kind, std::move(message)});
  }

  // Field k's kept text (at most 41 characters; a full slot runs on into the
  // next, so its length is taken from the measure).
  static std::string_view FieldText(const ConfigPiece& piece, int k) {
    // The slots lie end to end, 41 bytes each: field 2, counted from 0, starts at byte 82.
    const char* slot = piece.fields + static_cast<ptrdiff_t>(k) * kSplitMaxFieldWidth;
    return {slot, std::min(static_cast<size_t>(piece.fieldLengths[k]), kFieldWidth)};
  }

  // Field k's length without the line feed that ends the line.
  static size_t FieldLength(const ConfigPiece& piece, int k) {
    size_t length = static_cast<size_t>(piece.fieldLengths[k]);
    const std::string_view text(piece.text);
    // The line feed counts towards the last field only when the piece has exactly the fields
    // needed. With more, a comma ends that field and there is nothing to take off.
    if (k == piece.fieldCount - 1 && piece.fieldsFound == piece.fieldCount && !text.empty() &&
        text.back() == '\n' && length > 0) {
      --length;
    }
    return length;
  }

  // True for a field that a Decimal rule reads, whatever other rules read it too; CheckRecord uses
  // it to keep a field read twice from being reported twice.
  bool ReadAsDecimal(int field) const {
    return std::any_of(rules_.begin(), rules_.end(), [field](const FieldRule& rule) {
      return rule.field == field && rule.conversion == FieldConversion::Decimal;
    });
  }

  void CheckRecord(const ConfigPiece& piece) {
    // Extra fields do not cost the record. With 3 fields needed, two commas part them and the 3rd
    // comma begins what is ignored.
    if (piece.fieldsFound > piece.fieldCount) {
      Add(ProblemKind::kExtraFields,
          "more than " + std::to_string(piece.fieldCount) + " fields: everything from the " +
              Ordinal(piece.fieldCount) +
              " comma on is ignored (a text holding commas needs double quotes)");
    }
    for (const FieldRule& rule : rules_) {
      if (rule.conversion == FieldConversion::Constant) continue;
      // Names are left out because CheckName reports their length itself, and a hexadecimal
      // reading of a field that is also read as a decimal is left to the decimal rule.
      if (rule.conversion != FieldConversion::Name &&
          FieldLength(piece, rule.field) > kFieldWidth &&
          !(rule.conversion == FieldConversion::Hex && ReadAsDecimal(rule.field))) {
        Add(ProblemKind::kFieldCut, "field " + std::to_string(rule.field + 1) + " has " +
                                        std::to_string(FieldLength(piece, rule.field)) +
                                        " characters: only its first 41 are read");
      }
      // Where the reader stored this rule's value, which each check sets against the field's text.
      const uint8_t* at = piece.record + rule.offset;
      switch (rule.conversion) {
        case FieldConversion::Time:
          CheckTime(FieldText(piece, rule.field), at);
          break;
        case FieldConversion::Hex:
          // Preferences field 10 is read for byte 18 too; that is shown
          // with field 9, which the office may have meant for it.
          if (!ReadAsDecimal(rule.field)) CheckHex(piece, rule, at);
          break;
        case FieldConversion::Decimal:
          CheckDecimal(rule.field, FieldText(piece, rule.field), *at);
          break;
        case FieldConversion::Name:
          CheckName(piece, rule, at);
          break;
        case FieldConversion::Constant:
          break;
      }
    }
    if (kind_ == RecordKind::Preferences) CheckPreferencesByte18(piece);
  }

  void CheckTime(std::string_view text, const uint8_t* at) {
    // The value is stored lowest byte first; putting it together byte by byte works for any
    // alignment and byte order of the PC. The bytes 01 02 00 00 give 513.
    const uint32_t seconds =
        uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
    // The text the handheld's value stands for, hh:mm:ss mm/dd/yyyy: the
    // field is right when it says the same, with a two- or four-digit year.
    const std::string back = DeviceSecondsToText(seconds);
    // The year starts at 15: eight characters of time, a space and six of "mm/dd/".
    const int year = std::atoi(back.c_str() + 15);
    bool same = false;
    if (back.size() == 19) {
      // 17 characters mean a two-digit year: the first 15 must match, and then the last two digits
      // of the year. So "08:30:00 03/04/05" matches "08:30:00 03/04/2005". From 19 characters on
      // the year has four digits, and only blanks or a line end may follow.
      if (text.size() == 17) {
        same = text.substr(0, 15) == std::string_view(back).substr(0, 15) &&
               text.substr(15) == std::string_view(back).substr(17);
      } else if (text.size() >= 19) {
        same = text.substr(0, 19) == back && TrimEnd(text.substr(19)).empty();
      }
    }
    if (!same) {
      Add(ProblemKind::kTime, "time " + Quoted(text) +
                                  " is no real date and time, or one the handheld cannot hold (" +
                                  kTimeRangeText + "): the handheld gets " + back);
    } else if (year < kFirstTimeYear || year > kLastTimeYear) {
      // Before 2001 the seconds count runs a day ahead of the calendar.
      Add(ProblemKind::kTime, "time " + Quoted(text) + " lies outside " + kTimeRangeText +
                                  ", where the handheld's count of seconds is exact: it shows "
                                  "the time a day later");
    }
  }

  // Reports at most one problem a field, the first found: a wrong digit, too few digits, a wrong
  // check byte, or too many characters.
  void CheckHex(const ConfigPiece& piece, const FieldRule& rule, const uint8_t* at) {
    const std::string_view text = FieldText(piece, rule.field);
    const size_t digits = 2 * rule.size;
    const bool buttonCode = kind_ == RecordKind::Button;
    const std::string gets = ": the handheld gets " + HexBytes(at, rule.size);
    const std::string field = "field " + std::to_string(rule.field + 1) + " " + Quoted(text);
    const size_t length = FieldLength(piece, rule.field);
    // Only the characters that count are tested for being digits, for a button code the check byte
    // too. What lies beyond is reported by length alone.
    const size_t read = std::min(text.size(), buttonCode ? kButtonCodeWithCheckDigits : digits);
    for (size_t i = 0; i < read; ++i) {
      if (HexDigitValue(static_cast<unsigned char>(text[i])) < 0) {
        Add(ProblemKind::kHex, field + ": " + Quoted(text.substr(i, 1)) + " (" +
                                   ByteText(static_cast<unsigned char>(text[i])) +
                                   ") is no hexadecimal digit" + gets);
        return;
      }
    }
    // A button code of 13 digits ends here as an odd number where 14 are held.
    if (length < digits) {
      Add(ProblemKind::kHex, field + " has " + std::to_string(length) +
                                 (length % 2 != 0 ? " digits, an odd number," : " digits,") +
                                 " and the field holds " + std::to_string(digits) + gets);
      return;
    }
    // The check byte is computed over the text of the first 14 digits. It is not part of the
    // stored 7 bytes, so a mismatch hints at a typing error but the code is stored all the same.
    if (buttonCode && length == kButtonCodeWithCheckDigits) {
      const uint8_t check = HexTextCrc8(std::string(text.substr(0, kButtonCodeDigits)).c_str());
      uint8_t written = 0;
      HexTextToBytes(&written, std::string(text.substr(kButtonCodeDigits, 2)).c_str());
      if (written != check) {
        Add(ProblemKind::kCheckByte,
            field + ": the check byte of " + HexBytes(at, rule.size) + " is " +
                HexBytes(&check, 1) + ", not " + std::string(text.substr(kButtonCodeDigits, 2)) +
                ": a mistyped code? The handheld gets " + HexBytes(at, rule.size));
      }
      return;
    }
    // A button code of 14 digits passes without a word, since the check byte may be left out; one
    // of 15, or of 17 and more, comes here.
    if (length > digits) {
      Add(ProblemKind::kHex, field + " has " + std::to_string(length) +
                                 " characters and the field holds " + std::to_string(digits) +
                                 " digits" + (buttonCode ? " (16 with the check byte)" : "") +
                                 "; the rest is ignored" + gets);
    }
  }

  // Accepts leading blanks, one sign and then digits up to the end; `stored` is the byte the
  // reader made of it, and serves only for the message.
  void CheckDecimal(int field, std::string_view text, uint8_t stored) {
    const std::string_view number = TrimEnd(text);
    size_t i = 0;
    while (i < number.size() && (number[i] == ' ' || number[i] == '\t')) ++i;
    bool negative = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
    const size_t firstDigit = i;
    // Held at 1000 while reading, so that a long row of digits cannot overflow and still lies
    // above 255.
    uint64_t value = 0;
    for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i)
      value = std::min<uint64_t>(value * 10 + uint64_t(number[i] - '0'), 1000);
    const std::string head = "field " + std::to_string(field + 1) + " " + Quoted(number);
    const std::string gets = ": the handheld gets " + std::to_string(stored);
    // No digit at all, or something after the digits: "12a" stops at index 2 of 3 and is no
    // number.
    if (i == firstDigit || i != number.size()) {
      Add(ProblemKind::kDecimal, head + " is not a number" + gets);
    } else if (value > 255 || (negative && value != 0)) {
      // "-0" is let through, as its value is 0; "-5" and "256" are not.
      Add(ProblemKind::kDecimal, head + " lies outside 0 to 255" + gets);
    }
  }

  void CheckName(const ConfigPiece& piece, const FieldRule& rule, const uint8_t* at) {
    const size_t length = FieldLength(piece, rule.field);
    std::string_view kept = FieldText(piece, rule.field);
    if (kept.size() > length) kept = kept.substr(0, length);  // the line feed
    // A name that fills its place has no NUL, so the view is bounded by the rule's size and cut at
    // a NUL only if there is one.
    std::string_view stored(reinterpret_cast<const char*>(at), rule.size);
    stored = TrimEnd(stored.substr(0, stored.find('\0')));
    // The measured length counts here, not that of the kept text: a name of 50 characters is
    // reported as 50 though its slot keeps 41.
    if (length > kNameCapacity) {
      Add(ProblemKind::kNameCut, "name " + Quoted(kept) + " has " + std::to_string(length) +
                                     " characters: the handheld gets its first 32, " +
                                     Quoted(stored));
    }
    // Comes before the encoding checks, which return early and would otherwise hide a second name
    // for the same code.
    if (kind_ == RecordKind::Button) CheckCodeName(piece, stored);
    if (LooksLikeUtf8(kept)) {
      // `kept` goes into the message as it is, being UTF-8 already; Quoted would convert it as
      // Windows-1252 and show the garbled form, as it does for `stored`.
      Add(ProblemKind::kNameEncoding, "name \"" + std::string(kept) +
                                          "\" is UTF-8 text: the handheld shows it as " +
                                          Quoted(stored) + " (save the file as Windows-1252)");
      return;
    }
    // Looks at what the record holds, not at the file's text, and stops at the first bad byte: one
    // problem a name is enough.
    for (const char c : stored) {
      const auto byte = static_cast<unsigned char>(c);
      const bool control = byte < 0x20 || byte == 0x7F;
      if (control || !IsWindows1252Character(byte)) {
        Add(ProblemKind::kNameEncoding,
            "name " + Quoted(stored) + ": byte " + ByteText(byte) +
                (control ? " is a control character" : " is no Windows-1252 character") +
                ", which the handheld does not show as text");
        return;
      }
    }
  }

  // One button, one name: the events of a code are named by its first 14
  // digits.
  void CheckCodeName(const ConfigPiece& piece, std::string_view name) {
    const FieldRule* code = nullptr;
    for (const FieldRule& rule : rules_)
      if (rule.conversion == FieldConversion::Hex) code = &rule;
    // Without a hexadecimal field there is no code to tell buttons apart by.
    if (code == nullptr) return;
    // Made from the record's bytes, so a code in lower case, or with its check byte, gives the
    // same key as the plain one.
    const std::string key = HexBytes(piece.record + code->offset, code->size);
    const auto [known, added] = names_.try_emplace(key, NamedAt{std::string(name), file_->lines});
    if (!added && known->second.name != name) {
      Add(ProblemKind::kDuplicateCode, "button " + key + " is named " + Quoted(name) +
                                           " here and " + Quoted(known->second.name) + " on line " +
                                           std::to_string(known->second.line) +
                                           ": the handheld gets both records");
    }
  }

  // Speaks up only when field 9, read as hexadecimal, would have given another byte 18 than field
  // 10 did. With "20" in field 10, byte 18 is 0x20 and byte 19 is 20; "20" in field 9 then passes,
  // while "1E" is reported.
  void CheckPreferencesByte18(const ConfigPiece& piece) {
    const std::string_view unread = TrimEnd(FieldText(piece, kUnreadPreferencesField));
    if (unread.empty()) return;
    // Two digits make a byte, so the 41 places are more than a field's text can fill; the zeros
    // stand where no digit was read.
    uint8_t meant[kSplitMaxFieldWidth] = {};
    HexTextToBytes(meant, std::string(unread).c_str());
    const uint8_t byte18 = piece.record[18];
    if (meant[0] == byte18) return;
    const std::string_view twice = TrimEnd(FieldText(piece, kTwiceReadPreferencesField));
    Add(ProblemKind::kPreferences9,
        "field 9 " + Quoted(unread) + " is not read: byte 18 is field 10 " + Quoted(twice) +
            " read as hexadecimal, 0x" + HexBytes(&byte18, 1) +
            ", and byte 19 the same field read as a decimal, " + std::to_string(piece.record[19]));
  }

  // The name a code had where it was first met, and that line.
  struct NamedAt {
    std::string name;
    int line;
  };

  RecordKind kind_;
  std::span<const FieldRule> rules_;
  // Not owned: CheckConfigFile's result, filled while the reader runs.
  ConfigFileCheck* file_;
  // Whether the last piece was full and had no line feed, so that the next belongs to the same
  // line.
  bool continues_ = false;
  // Counted from 1 within the line; only the character numbers in the long-line message need it.
  int pieceOfLine_ = 0;
  // By the code's bytes in hexadecimal; lives as long as the checker, so names are compared within
  // one file.
  std::map<std::string, NamedAt> names_;
};

}  // namespace

const char* ProblemKindName(ProblemKind kind) {
  // There is no default, so that a compiler can warn of a kind added without its word.
  switch (kind) {
    case ProblemKind::kSkipped:
      return "skipped";
    case ProblemKind::kLongLine:
      return "long-line";
    case ProblemKind::kExtraFields:
      return "extra-fields";
    case ProblemKind::kFieldCut:
      return "field-cut";
    case ProblemKind::kNameCut:
      return "name-cut";
    case ProblemKind::kHex:
      return "hex";
    case ProblemKind::kCheckByte:
      return "check-byte";
    case ProblemKind::kDecimal:
      return "decimal";
    case ProblemKind::kTime:
      return "time";
    case ProblemKind::kDuplicateCode:
      return "duplicate-code";
    case ProblemKind::kNameEncoding:
      return "name-encoding";
    case ProblemKind::kPreferences9:
      return "preferences-field-9";
    case ProblemKind::kUnreadable:
      return "unreadable";
  }
  return "unknown";
}

size_t ConfigCheck::ProblemCount() const {
  size_t count = 0;
  for (const ConfigFileCheck& file : files) count += file.problems.size();
  return count;
}

std::string SummaryText(const ConfigFileCheck& file) {
  // A missing file shows only in this text; it adds no problem to the count.
  if (!file.present)
    return "missing: the HotSync leaves the handheld's " + file.database + " empty";
  return std::to_string(file.lines) + (file.lines == 1 ? " line, " : " lines, ") +
         std::to_string(file.records) + (file.records == 1 ? " record" : " records");
}

// `folder` must end in its separator, as the file's name is put straight after it.
ConfigFileCheck CheckConfigFile(const std::string& folder, RecordKind kind) {
  ConfigFileCheck file;
  const KindInfo* info = KindInfoOf(kind);
  if (info == nullptr) return file;
  file.database = info->databaseName;
  file.name = file.database + kTextFileExtension;
  const std::string stem = folder + file.database;
  std::error_code error;
  // With an error code the call does not throw; a path that cannot be looked up counts as missing.
  file.present = std::filesystem::exists(stem + kTextFileExtension, error);

  // The reader as a HotSync calls it; what it leaves in FaultCode is the
  // check's to read, not to keep.
  const int32_t faultBefore = FaultCode;
  // Cleared first, so that a fault seen afterwards comes from this reading and not from an earlier
  // one.
  FaultCode = kFaultNone;
  Checker checker(kind, &file);
  int32_t count = 0;
  // The reader takes the path without the extension and calls the checker as it goes, so the lines
  // and problems are in `file` when it returns. The pointer owns the list and frees it at the end.
  RecordListPtr list(ReadConfigTextFile(kind, stem.c_str(), &count, &checker));
  // Read before the old value is put back on the next line, which would overwrite it.
  const int32_t fault = FaultCode;
  FaultCode = faultBefore;
  file.records = list ? count : 0;
  // No list is no problem in itself: an empty file, or one with only skipped lines, has none
  // either. The fault tells a failed reading. Without a fault, a file that has bytes but gave no
  // line was not opened; if its size cannot be had, file_size returns a value other than 0, and it
  // is reported too.
  if (file.present && !list) {
    if (fault == kFaultNoMemory) {
      file.problems.push_back(
          {0, ProblemKind::kUnreadable, "memory ran out while reading it: the HotSync fails"});
    } else if (fault != kFaultNone) {
      file.problems.push_back({0, ProblemKind::kUnreadable,
                               "cannot be read to its end: the HotSync fails to fill the "
                               "handheld's " +
                                   file.database});
    } else if (file.lines == 0 &&
               std::filesystem::file_size(stem + kTextFileExtension, error) != 0) {
      file.problems.push_back(
          {0, ProblemKind::kUnreadable,
           "cannot be opened: the HotSync leaves the handheld's " + file.database + " empty"});
    }
  }
  return file;
}

ConfigCheck CheckConfigFolder(const std::string& folder) {
  ConfigCheck check;
  for (const RecordKind kind :
       {RecordKind::Clock, RecordKind::Button, RecordKind::Update, RecordKind::Preferences}) {
    // A missing file gets its entry too, so the result has four, in the order of this list.
    check.files.push_back(CheckConfigFile(folder, kind));
  }
  return check;
}

}  // namespace sormel::office
