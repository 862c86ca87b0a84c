// The three walks of a call's Fields (dlp_fields.h): the Sizer counts the
// arguments a Fields lays out and their bytes, the Writer builds them and
// the Reader reads and checks them. The conversions of dlp_calls.cpp are
// made of these; nothing else uses them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/coding.h"
#include "base/hex_text.h"
#include "palm/dlp/dlp.h"
#include "palm/dlp/dlp_fields.h"

namespace sormel::palm::dlp_internal {

constexpr uint8_t kArg0 = kDlpFirstArgId;
constexpr uint8_t kArg1 = kDlpFirstArgId + 1;

// Counts the arguments a Fields lays out and the bytes of each, so that the
// Writer takes its memory once per argument.
class Sizer {
 public:
  void NoArg() {}
  void Arg() { Start(); }
  void ArgById(bool) { Start(); }
  void ArgOf(uint8_t, uint8_t) { Start(); }
  bool ArgIfGiven(bool given) {
    if (given) Start();
    return given;
  }
  void ArgAndOptionalSecond(bool) { Start(); }
  void SecondArg() { Start(); }
  bool OptionalArg(uint8_t, bool given) {
    if (given) Start();
    return given;
  }
  bool Tail(bool given) { return given; }

  void U8(uint8_t, const char*) { Add(1); }
  void U16(uint16_t, const char*) { Add(2); }
  void U32(uint32_t, const char*) { Add(4); }
  void Pad8(const char*) { Add(1); }
  void Four(const FourCc& value, const char*) { Add(value.size()); }
  void Date(const DlpDateTime&, const char*) { Add(kDlpDateTimeSize); }
  void Text(const std::string& text, const char*, size_t) { Add(text.size() + 1); }
  void CountedText(const std::string& text, size_t, const char* field, size_t maxLength) {
    if (!text.empty()) Text(text, field, maxLength);
  }
  void Chars(const std::string& text, size_t, const char*) { Add(text.size()); }
  void Bytes(const std::vector<uint8_t>& data, size_t, const char*) { Add(data.size()); }
  void U32s(const std::vector<uint32_t>& list, size_t, const char*) { Add(4 * list.size()); }
  void Rest(const std::vector<uint8_t>& data) { Add(data.size()); }
  template <class T>
  void Absent(const T&) {}
  template <class Entry>
  void Entries(const std::vector<Entry>& list, uint8_t, size_t minimumSize) {
    for (const Entry& entry : list) this->Entry(entry, minimumSize);
  }
  template <class E>
  void Entry(const E& entry, size_t) {
    if (count_ == 0) return;
    const size_t start = sizes_[count_ - 1];
    Add(1);  // the entry's size
    E::Fields(*this, entry);
    if ((sizes_[count_ - 1] - start) % 2 != 0) Add(1);
  }

  size_t count() const { return count_; }
  size_t size(size_t arg) const { return sizes_[arg]; }

 private:
  void Start() {
    if (count_ < kDlpMaxArgs) sizes_[count_++] = 0;
  }
  void Add(size_t bytes) {
    if (count_ > 0) sizes_[count_ - 1] += bytes;
  }

  std::array<size_t, kDlpMaxArgs> sizes_{};
  size_t count_ = 0;
};

// Builds the arguments a Fields lays out, field by field.
class Writer {
 public:
  // Writes into *args, over the arguments there (their memory is reused),
  // each taking the room the Sizer counted, so that no argument grows as it
  // is written.
  Writer(const Sizer& sizes, std::vector<DlpArg>* args) : sizes_(&sizes), args_(args) {
    args_->reserve(sizes.count());
  }

  void NoArg() {}
  void Arg() { Start(kArg0); }
  void ArgById(bool second) { Start(second ? kArg1 : kArg0); }
  void ArgOf(uint8_t which, uint8_t) { Start(static_cast<uint8_t>(kArg0 + which)); }
  bool ArgIfGiven(bool given) {
    if (given) Arg();
    return given;
  }
  void ArgAndOptionalSecond(bool) { Arg(); }
  void SecondArg() { Start(kArg1); }
  bool OptionalArg(uint8_t index, bool given) {
    if (given) Start(static_cast<uint8_t>(kArg0 + index));
    return given;
  }
  bool Tail(bool given) { return given; }

  void U8(uint8_t value, const char*) { data_->push_back(value); }
  void U16(uint16_t value, const char*) {
    uint8_t bytes[2];
    WriteBe16(bytes, value);
    Append(bytes);
  }
  void U32(uint32_t value, const char*) {
    uint8_t bytes[4];
    WriteBe32(bytes, value);
    Append(bytes);
  }
  void Pad8(const char*) { data_->push_back(0); }
  void Four(const FourCc& value, const char*) {
    for (char c : value) data_->push_back(static_cast<uint8_t>(c));
  }
  void Date(const DlpDateTime& value, const char*) {
    uint8_t bytes[kDlpDateTimeSize];
    WriteDlpDateTime(bytes, value);
    Append(bytes);
  }
  void Text(const std::string& text, const char*, size_t) {
    data_->insert(data_->end(), text.begin(), text.end());
    data_->push_back(0);
  }
  void CountedText(const std::string& text, size_t, const char* field, size_t maxLength) {
    if (!text.empty()) Text(text, field, maxLength);
  }
  void Chars(const std::string& text, size_t, const char*) {
    data_->insert(data_->end(), text.begin(), text.end());
  }
  void Bytes(const std::vector<uint8_t>& data, size_t, const char*) { Append(data); }
  void U32s(const std::vector<uint32_t>& list, size_t, const char* field) {
    for (uint32_t value : list) U32(value, field);
  }
  void Rest(const std::vector<uint8_t>& data) { Append(data); }
  template <class T>
  void Absent(const T&) {}
  template <class Entry>
  void Entries(const std::vector<Entry>& list, uint8_t, size_t minimumSize) {
    for (const Entry& entry : list) this->Entry(entry, minimumSize);
  }
  template <class E>
  void Entry(const E& entry, size_t) {
    const size_t start = data_->size();
    data_->push_back(0);  // the entry's size, set below
    E::Fields(*this, entry);
    if ((data_->size() - start) % 2 != 0) data_->push_back(0);
    (*data_)[start] = static_cast<uint8_t>(data_->size() - start);
  }

  // Ends the writing: arguments left from before are dropped.
  void Finish() { args_->resize(used_); }

 private:
  void Start(uint8_t id) {
    const size_t index = used_++;
    DlpArg& arg = index < args_->size() ? (*args_)[index] : args_->emplace_back();
    arg.id = id;
    data_ = &arg.data;
    data_->clear();
    if (index < sizes_->count()) data_->reserve(sizes_->size(index));
  }
  void Append(std::span<const uint8_t> bytes) {
    data_->insert(data_->end(), bytes.begin(), bytes.end());
  }

  const Sizer* sizes_;
  std::vector<DlpArg>* args_;
  size_t used_ = 0;  // the arguments written
  std::vector<uint8_t>* data_ = nullptr;
};

// Reads the arguments a Fields lays out. After the first thing that is
// wrong every later step does nothing, and Finish reports that first
// thing: at the message's level (the arguments' count and ids) or in the
// argument being read, naming the field.
class Reader {
 public:
  explicit Reader(const std::vector<DlpArg>& args) : args_(args) {}

  void NoArg() {
    if (!args_.empty()) Fail(std::to_string(args_.size()) + " arguments, expected none");
  }
  void Arg() { OnlyArg(false); }
  void ArgById(bool& second) {
    const DlpArg* arg = OnlyArg(true);
    if (arg != nullptr) second = arg->id == kArg1;
  }
  void ArgOf(uint8_t& which, uint8_t count) {
    if (args_.size() != 1) {
      Fail(std::to_string(args_.size()) + " arguments, expected 1");
      return;
    }
    const DlpArg& arg = args_[0];
    if (arg.id < kArg0 || arg.id - kArg0 >= count) {
      Fail("argument id " + HexByteText(uint8_t(arg.id)) + ", expected " +
           HexByteText(uint8_t(kArg0)) + " to " + HexByteText(uint8_t(kArg0 + count - 1)));
      return;
    }
    which = static_cast<uint8_t>(arg.id - kArg0);
    Start(&arg);
  }
  bool OptionalArg(uint8_t index, bool& given) {
    optionalArgs_ = true;
    given = false;
    EndArg();
    if (!failure_.empty()) return false;
    given = nextArg_ < args_.size() && args_[nextArg_].id == kArg0 + index;
    if (given) Start(&args_[nextArg_++]);
    return given;
  }
  bool Tail(bool& given) {
    given = Left() > 0;
    return given;
  }
  bool ArgIfGiven(bool& given) {
    given = !args_.empty();
    if (given) Arg();
    return given;
  }
  void ArgAndOptionalSecond(bool& secondGiven) {
    const size_t count = args_.size();
    if (count < 1 || count > 2 || args_[0].id != kArg0 || (count == 2 && args_[1].id != kArg1)) {
      Fail("expected argument 0x20 and perhaps 0x21, got " + std::to_string(count) + " arguments");
      return;
    }
    secondGiven = count == 2;
    Start(&args_[0]);
  }
  void SecondArg() {
    EndArg();
    if (failure_.empty()) Start(&args_[1]);
  }

  void U8(uint8_t& value, const char* field) {
    if (Have(1, field)) value = Data()[at_++];
  }
  void U16(uint16_t& value, const char* field) {
    if (!Have(2, field)) return;
    value = ReadBe16(Data() + at_);
    at_ += 2;
  }
  void U32(uint32_t& value, const char* field) {
    if (!Have(4, field)) return;
    value = ReadBe32(Data() + at_);
    at_ += 4;
  }
  void Pad8(const char* field) {
    if (Have(1, field)) ++at_;
  }
  void Four(FourCc& value, const char* field) {
    if (!Have(value.size(), field)) return;
    for (char& c : value) c = static_cast<char>(Data()[at_++]);
  }
  void Date(DlpDateTime& value, const char* field) {
    if (!Have(kDlpDateTimeSize, field)) return;
    value = ReadDlpDateTime(Data() + at_);
    at_ += kDlpDateTimeSize;
  }
  void Text(std::string& text, const char* field, size_t maxLength) {
    if (!failure_.empty()) return;
    const uint8_t* begin = Data() + at_;
    const uint8_t* end = Data() + Size();
    const uint8_t* nul = std::find(begin, end, uint8_t{0});
    if (nul == end) {
      Fail(std::string(field) + " is not NUL-terminated");
      return;
    }
    const size_t length = static_cast<size_t>(nul - begin);
    if (length > maxLength) {
      Fail(std::string(field) + " of " + std::to_string(length) + " bytes, more than " +
           std::to_string(maxLength));
      return;
    }
    text.assign(begin, nul);
    at_ += length + 1;
  }
  void CountedText(std::string& text, size_t length, const char* field, size_t maxLength) {
    if (length == 0) {
      text.clear();
      return;
    }
    const size_t before = Left();
    Text(text, field, maxLength);
    if (before - Left() != length) {
      Fail(std::string(field) + " length " + std::to_string(length) + " does not match its NUL");
    }
  }
  void Bytes(std::vector<uint8_t>& data, size_t size, const char* field) {
    if (!Have(size, field)) return;
    data.assign(Data() + at_, Data() + at_ + size);
    at_ += size;
  }
  void Chars(std::string& text, size_t length, const char* field) {
    if (!Have(length, field)) return;
    text.assign(Data() + at_, Data() + at_ + length);
    at_ += length;
  }
  void U32s(std::vector<uint32_t>& list, size_t count, const char* field) {
    if (!Have(4 * count, field)) return;
    list.resize(count);
    for (uint32_t& value : list) {
      value = ReadBe32(Data() + at_);
      at_ += 4;
    }
  }
  void Rest(std::vector<uint8_t>& data) { Bytes(data, Left(), "data"); }
  template <class T>
  void Absent(T& value) {
    value = T{};
  }
  template <class Entry>
  void Entries(std::vector<Entry>& list, uint8_t count, size_t minimumSize) {
    list.clear();
    for (uint8_t i = 0; i < count && Left() > 0; ++i) {
      if (!ReadEntry(list.emplace_back(), minimumSize, "entry " + std::to_string(i))) return;
    }
    if (list.size() != count) {
      Fail(std::to_string(count) + " entries announced, " + std::to_string(list.size()) +
           " present");
    }
  }

  template <class E>
  void Entry(E& entry, size_t minimumSize) {
    ReadEntry(entry, minimumSize, "entry");
  }

  // Whether the message held what the Fields lay out and nothing more;
  // otherwise *error says what is wrong, after the call's name.
  bool Finish(uint8_t function, bool request, std::string* error) {
    EndArg();
    if (failure_.empty() && optionalArgs_ && nextArg_ < args_.size()) {
      arg_ = nullptr;  // the fault is the argument's presence, not its bytes
      Fail("argument " + HexByteText(uint8_t(args_[nextArg_].id)) + " unexpected, or out of order");
    }
    if (failure_.empty()) return true;
    std::string text =
        std::string(DlpFunctionName(function)) + (request ? " request: " : " result: ");
    if (failedArg_ != nullptr) {
      text += "argument " + HexByteText(uint8_t(failedArg_->id)) + " (" +
              std::to_string(failedArg_->data.size()) + " bytes): ";
    }
    *error = text + failure_;
    return false;
  }

 private:
  // The message's only argument, with id 0x20 (or 0x21 if `eitherId`).
  const DlpArg* OnlyArg(bool eitherId) {
    if (args_.size() != 1) {
      Fail(std::to_string(args_.size()) + " arguments, expected 1");
      return nullptr;
    }
    const DlpArg& arg = args_[0];
    if (arg.id != kArg0 && !(eitherId && arg.id == kArg1)) {
      Fail("argument id " + HexByteText(uint8_t(arg.id)) + ", expected " +
           HexByteText(uint8_t(kArg0)));
      return nullptr;
    }
    Start(&arg);
    return &arg;
  }
  void Start(const DlpArg* arg) {
    arg_ = arg;
    at_ = 0;
  }
  // Ends the argument being read: every byte of it must have been taken.
  void EndArg() {
    if (failure_.empty() && arg_ != nullptr && at_ != Size()) {
      Fail(std::to_string(Size() - at_) + " bytes after the last field");
    }
  }
  void Fail(std::string what) {
    if (!failure_.empty()) return;
    failure_ = std::move(what);
    failedArg_ = arg_;
  }

  const uint8_t* Data() const { return arg_ != nullptr ? arg_->data.data() : nullptr; }
  size_t Size() const { return arg_ != nullptr ? arg_->data.size() : 0; }
  // The bytes left (0 after a failure).
  size_t Left() const { return failure_.empty() ? Size() - at_ : 0; }
  bool Have(size_t size, const char* field) {
    if (!failure_.empty()) return false;
    if (Size() - at_ >= size) return true;
    Fail(std::string("ends before ") + field + " at byte " + std::to_string(at_));
    return false;
  }

  // One entry: its size u8 (at least minimumSize, within the bytes left),
  // its Fields, then padding up to that size. False after a failure, which
  // names the entry by `label`.
  template <class E>
  bool ReadEntry(E& entry, size_t minimumSize, const std::string& label) {
    const size_t before = Left();
    uint8_t size = 0;
    U8(size, "entry size");
    if (!failure_.empty()) return false;
    if (size < minimumSize || size > before) {
      Fail(label + " has size " + std::to_string(size) + " with " + std::to_string(before) +
           " bytes left");
      return false;
    }
    E::Fields(*this, entry);
    const size_t used = before - Left();
    if (!failure_.empty()) return false;
    if (used > size) {
      Fail(label + "'s name runs past its size " + std::to_string(size));
      return false;
    }
    if (!Have(size - used, "entry padding")) return false;
    at_ += size - used;
    return true;
  }

  const std::vector<DlpArg>& args_;
  bool optionalArgs_ = false;  // read with OptionalArg, from nextArg_ on
  size_t nextArg_ = 0;
  const DlpArg* arg_ = nullptr;
  size_t at_ = 0;
  std::string failure_;
  const DlpArg* failedArg_ = nullptr;
};

}  // namespace sormel::palm::dlp_internal
