#include "textfiles/event_writer.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/fileio/stable_storage.h"
#include "session/process_state.h"
#include "textfiles/line_split.h"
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
constexpr size_t kIdSize = 4;              // a source id: e0..e3 of a member, or the record's
constexpr size_t kButtonCodeSize = 7;      // e0..e6 of a button entry
constexpr size_t kButtonStepsHigh = 7;     // e7, e8 of a button entry: big-endian 2-second steps
constexpr uint32_t kMaxStepCount = 43200;  // one day of 2-second steps

// The texts of a line.
constexpr size_t kIdTextLength = 2 * kIdSize;
// 14 digits of the code bytes and 2 of the check byte; no text at all when a
// group's code-lending entry lies outside the entry area.
constexpr size_t kCodeTextLength = 2 * kButtonCodeSize + 2;

#if defined(_WIN32)
constexpr char kLineEnd[] = "\r\n";
#else
constexpr char kLineEnd[] = "\n";
#endif
constexpr size_t kLineEndLength = sizeof kLineEnd - 1;

// time,id,code and the line end.
constexpr size_t kMaxLineLength =
    kOleDateTextLength + 1 + kIdTextLength + 1 + kCodeTextLength + kLineEndLength;

// Lines are put together in a block and reach the sink a block at a time;
// nothing is written or flushed per line. Without memory for the large block
// a small one serves.
constexpr size_t kBlockSize = 1 << 18;
constexpr size_t kSmallBlockSize = 1 << 12;
static_assert(kSmallBlockSize >= kMaxLineLength);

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

// Gathers whole lines and hands them to the sink a block at a time. Two
// large blocks take turns: while the sink may still be reading the block it
// was last given (a writer in the background), the lines go into the other.
// The block given to the sink is not touched again until the sink's next
// call has returned. Without memory for the large blocks one block serves
// (the sink then gets it back each time), and without even that a small one.
class LineBlock {
 public:
  LineBlock(EventTextSink sink, void* context) : sink_(sink), context_(context) {
    for (auto& block : large_) block.reset(new (std::nothrow) char[kBlockSize]);
    if (large_[0]) {
      block_ = large_[0].get();
      size_ = kBlockSize;
    }
  }
  LineBlock(const LineBlock&) = delete;
  LineBlock& operator=(const LineBlock&) = delete;

  bool failed() const { return failed_; }

  // Writes one line: the time text, already written by putTime into the
  // kOleDateTextLength characters it is given, then the id text and
  // codeLength characters of the code text.
  template <class PutTime>
  void WriteLine(PutTime&& putTime, const char* idText, const char* codeText, size_t codeLength) {
    if (failed_) return;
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
  // sink refuses it.
  bool Flush() {
    if (failed_) return false;
    if (used_ > 0) {
      if (!sink_(block_, used_, context_)) failed_ = true;
      if (large_[0] && large_[1]) {
        turn_ ^= 1;
        block_ = large_[turn_].get();
      }
    }
    used_ = 0;
    return !failed_;
  }

 private:
  EventTextSink sink_;
  void* context_;
  std::unique_ptr<char[]> large_[2];
  size_t turn_ = 0;
  char small_[kSmallBlockSize];
  char* block_ = small_;
  size_t size_ = kSmallBlockSize;
  size_t used_ = 0;
  bool failed_ = false;
};

// One Event record: every entry below its count (at most the capacity of the
// entry area) in order.
void DecodeEventRecord(const uint8_t* payload, LineBlock& out, EventTimePrinter& times) {
  char recordId[kIdTextLength];
  PutHexBytes(recordId, payload + kSourceIdOffset, kIdSize);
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
      out.WriteLine([&](char* text) { times.PrintOffsetTime(2 * steps, text); }, recordId, code,
                    kCodeTextLength);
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

// Putting the event file on the disk while it is being written.
//
// The closing flush of a whole handheld's 44 MB of text would otherwise
// wait for all of it: the system starts writing a file's data only when it
// sees fit, and the disk's own cache is emptied only by the flush. So every
// kWriteBackStep bytes the system is asked to start writing what it has (a
// hint that costs nothing to wait for), and every kEarlyFlushStep bytes a
// thread of its own puts what was written so far on stable storage, while
// the decoding and writing go on. The closing flush then has only the tail
// left. The early flushes are only a head start: success is still reported
// only after the closing flush, and a failed early flush fails the file.
constexpr size_t kWriteBackStep = size_t{2} << 20;
constexpr size_t kEarlyFlushStep = size_t{8} << 20;

// A thread working beside the decoding, and the lock, signal and flags it
// shares with its owner. Finish stops it; a derived class calls Finish in
// its own destructor, while its members are still there for Run.
class HelperThread {
 public:
  HelperThread() = default;
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;
  virtual ~HelperThread() = default;

  // Starts Run on a new thread; false when the system would not start one.
  bool Start() {
    try {
      thread_ = std::thread([this] { Run(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  // Tells Run to stop, waits for it, and says whether everything it did
  // succeeded.
  bool Finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
      }
      changed_.notify_all();
      thread_.join();
    }
    return !failed_;
  }

  bool running() const { return thread_.joinable(); }

 protected:
  virtual void Run() = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool failed_ = false;

 private:
  std::thread thread_;
};

class EarlyFlusher final : public HelperThread {
 public:
  explicit EarlyFlusher(std::FILE* file) : file_(file) {}
  ~EarlyFlusher() override { Finish(); }

  // Tells the flusher how many bytes have been written in all.
  void Written(size_t total) {
    if (!running()) return;  // no thread: no early flushes
    {
      std::lock_guard<std::mutex> lock(mutex_);
      written_ = total;
    }
    changed_.notify_all();
  }

 private:
  void Run() override {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || written_ - flushed_ >= kEarlyFlushStep; });
      if (stopping_) return;  // the closing flush takes the rest
      const size_t upTo = written_;
      lock.unlock();
      const bool flushed = FlushWrittenData(file_);
      lock.lock();
      if (!flushed) failed_ = true;
      flushed_ = upTo;
    }
  }

  std::FILE* file_;
  size_t written_ = 0;
  size_t flushed_ = 0;
};

// The event file as the sink of the lines.
class EventFile {
 public:
  EventFile(std::FILE* file, EarlyFlusher& flusher) : file_(file), flusher_(flusher) {}

  // Writes one block; false when the file refused it.
  bool Write(const char* text, size_t length) {
    if (std::fwrite(text, 1, length, file_) != length) return false;
    written_ += length;
    sinceWriteBack_ += length;
    if (sinceWriteBack_ >= kWriteBackStep) {
      StartWriteBack(file_);  // the stream is unbuffered: nothing is held back
      sinceWriteBack_ = 0;
    }
    flusher_.Written(written_);
    return true;
  }

 private:
  std::FILE* file_;
  EarlyFlusher& flusher_;
  size_t written_ = 0;
  size_t sinceWriteBack_ = 0;
};

bool WriteToFile(const char* text, size_t length, void* context) {
  return static_cast<EventFile*>(context)->Write(text, length);
}

// Writes the blocks on a thread of its own, so that copying them into the
// system's file cache (about as much work as decoding them) runs beside the
// decoding of the next block instead of after it. One block is in hand at a
// time: Write waits until the writer has finished the previous block, which
// LineBlock's two blocks in turn allow. The order of the blocks, and so of
// the lines, is the order of the calls. Once a write fails, every later call
// gives false and nothing more is written.
class BackgroundWriter final : public HelperThread {
 public:
  explicit BackgroundWriter(EventFile& file) : file_(file) {}
  ~BackgroundWriter() override { Finish(); }

  // Hands one block over; the text must stay as it is until the next call
  // or Finish has returned. False when an earlier block failed.
  bool Write(const char* text, size_t length) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return pending_ == nullptr; });
    if (failed_) return false;
    pending_ = text;
    pendingLength_ = length;
    changed_.notify_all();
    return true;
  }

 private:
  void Run() override {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return pending_ != nullptr || stopping_; });
      if (pending_ == nullptr) return;  // stopping, and every block written
      const char* text = pending_;
      const size_t length = pendingLength_;
      const bool skip = failed_;
      lock.unlock();
      const bool written = skip || file_.Write(text, length);
      lock.lock();
      if (!written) failed_ = true;
      pending_ = nullptr;
      changed_.notify_all();
    }
  }

  EventFile& file_;
  const char* pending_ = nullptr;  // the block being written, or none
  size_t pendingLength_ = 0;
};

bool WriteInBackground(const char* text, size_t length, void* context) {
  return static_cast<BackgroundWriter*>(context)->Write(text, length);
}

// Decodes the list into the file: on a writer thread when one can be
// started, else on this one, with early flushes beside it. True when every
// line was written and no early flush failed; the closing flush is the
// caller's.
bool WriteEventLines(const RecordNode* list, std::FILE* file) {
  EarlyFlusher flusher(file);
  flusher.Start();  // without it, simply no early flushes
  EventFile out(file, flusher);
  BackgroundWriter writer(out);
  bool written = false;
  if (writer.Start()) {
    // The writer may still be reading a block of the decoding when it
    // returns, so it is finished before those blocks are released.
    LineBlock blocks(WriteInBackground, &writer);
    const bool decoded = DecodeInto(list, blocks);
    written = writer.Finish() && decoded;
  } else {
    written = DecodeEventLines(list, WriteToFile, &out);
  }
  const bool flushed = flusher.Finish();
  return written && flushed;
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

bool DecodeEventLines(const RecordNode* list, EventTextSink sink, void* context) {
  LineBlock out(sink, context);
  return DecodeInto(list, out);
}

int32_t WriteEvtToTextFile(const char* pathStem, const RecordNode* list) {
  char path[kTextPathCapacity];
  if (!MakeTextFilePath(path, pathStem)) return kFaultCannotOpenFile;
  // Binary append: the line ends are written explicitly, and every write
  // lands at the end of the file, so nothing already in it can change.
  std::FILE* file = std::fopen(path, "ab");
  if (file == nullptr) return kFaultCannotOpenFile;
  // The lines come in large blocks already; the stream passes them on as
  // they come instead of copying them into a buffer of its own.
  std::setvbuf(file, nullptr, _IONBF, 0);

  // The handheld's events are erased once this reports success, so success
  // means the lines are on stable storage.
  bool ok = WriteEventLines(list, file);
  if (ok) ok = FlushToStableStorage(file);
  if (std::fclose(file) != 0) ok = false;
  if (!ok) return kFaultCannotOpenFile;
  return FaultCode;
}

}  // namespace sormel
