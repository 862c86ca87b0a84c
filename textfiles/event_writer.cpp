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
#include <utility>

#include "base/faults.h"
#include "base/record_layout.h"
#include "platform/os/stable_storage.h"
#include "platform/os/os.h"
#include "textfiles/line_split.h"
#include "textfiles/text_io.h"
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

// Where the line gatherer sends its filled blocks. Take receives the first
// `used` bytes of `block` and gives back the block the lines go into next:
// the same one when the text has been used up by the time Take returns, or
// another block of the same size, in which case `block` now belongs to the
// taker and the gatherer never touches it again unless it is given back.
// nullptr when the text could not be taken; nothing more is written then.
class BlockOutlet {
 public:
  virtual char* Take(char* block, size_t used) = 0;

 protected:
  ~BlockOutlet() = default;
};

// Gathers whole lines in a block and hands the block to the outlet when the
// next line might not fit, and at the end.
class LineBlock {
 public:
  LineBlock(char* block, size_t size, BlockOutlet& outlet)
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
  BlockOutlet& outlet_;
  char* block_;  // the block in hand; nullptr once the outlet refused one
  size_t size_;
  size_t used_ = 0;
};

// An outlet that passes each block to a sink and is done with it when the
// sink returns.
class SinkOutlet final : public BlockOutlet {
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

// What a helper thread and its owner both see: the lock and signal, the
// stop request, and whether anything the thread did failed. Each field is
// read and written only under the lock.
struct HandOver {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  bool failed = false;

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    changed.notify_all();
  }
  bool Succeeded() {
    std::lock_guard<std::mutex> lock(mutex);
    return !failed;
  }
};

// A thread running work.Run() beside the decoding. The frame owns the work
// and the thread together, and Finish (at the latest the destructor) stops
// the thread and waits for it before the work is destroyed, so no work has
// a thread of its own to remember to stop.
template <class Work>
class HelperThread {
 public:
  template <class... Args>
  explicit HelperThread(Args&&... args) : work_(std::forward<Args>(args)...) {}
  ~HelperThread() { Finish(); }
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;

  // Starts the work on a new thread; false, and the work never runs, when
  // the system would not start one or memory ran out.
  bool Start() {
    try {
      thread_ = std::thread([this] { work_.Run(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // Stops the thread, waits for it, and says whether everything it did
  // succeeded (true when it never ran).
  bool Finish() {
    if (thread_.joinable()) {
      work_.Stop();
      thread_.join();
    }
    return work_.Succeeded();
  }

  Work& work() { return work_; }

 private:
  Work work_;
  std::thread thread_;
};

// Puts what was written so far on stable storage every kEarlyFlushStep
// bytes; the closing flush takes the rest.
class EarlyFlusher : public HandOver {
 public:
  explicit EarlyFlusher(std::FILE* file) : fileNumber_(FileNumberOf(file)) {}

  // Tells the flusher how many bytes have been written in all. Without a
  // thread nobody waits for it: simply no early flushes.
  void Written(size_t total) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      written_ = total;
    }
    changed.notify_all();
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stopping || written_ - flushed_ >= kEarlyFlushStep; });
      if (stopping) return;
      const size_t upTo = written_;
      lock.unlock();
      const bool flushed = FlushWrittenData(fileNumber_);
      lock.lock();
      if (!flushed) failed = true;
      flushed_ = upTo;
    }
  }

 private:
  int fileNumber_;  // the stream itself is the writing thread's
  size_t written_ = 0;
  size_t flushed_ = 0;
};

// The event file as the receiver of the blocks: used by one thread at a
// time (the decoding thread, or the writer thread while it runs).
class EventFile {
 public:
  // lead: written before the first block, or nullptr.
  EventFile(std::FILE* file, const char* lead, EarlyFlusher& flusher)
      : file_(file), lead_(lead), flusher_(flusher) {}

  // Writes one block; false when the file refused it.
  bool Write(const char* text, size_t length) {
    if (lead_ != nullptr) {
      const size_t leadLength = std::strlen(lead_);
      if (std::fwrite(lead_, 1, leadLength, file_) != leadLength) return false;
      written_ += leadLength;
      lead_ = nullptr;
    }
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
  const char* lead_;
  EarlyFlusher& flusher_;
  size_t written_ = 0;
  size_t sinceWriteBack_ = 0;
};

bool WriteToFile(const char* text, size_t length, void* context) {
  return static_cast<EventFile*>(context)->Write(text, length);
}

// Writes the blocks into the event file on a thread of its own, so that
// copying them into the system's file cache (about as much work as decoding
// them) runs beside the decoding of the next block instead of after it.
//
// Two blocks travel between the threads. The decoding thread hands a filled
// block over and gets the other one back, empty, once the writer has written
// it; until then it waits. So each block belongs to one thread at a time,
// and changes hands only under the lock: the decoding thread fills only the
// block it was given back, the writer reads only the block it was handed.
// The order of the blocks, and so of the lines, is the order of the
// hand-overs. Once a write fails, every later hand-over is refused and
// nothing more is written.
class BlockWriter final : public HandOver, public BlockOutlet {
 public:
  // spare: the block the decoding thread gets back at its first hand-over.
  BlockWriter(EventFile& file, char* spare) : file_(file), spare_(spare) {}

  char* Take(char* filled, size_t used) override {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return spare_ != nullptr || failed; });
    if (failed) return nullptr;
    pending_ = filled;
    pendingLength_ = used;
    char* empty = spare_;
    spare_ = nullptr;
    changed.notify_all();
    return empty;
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return pending_ != nullptr || stopping; });
      if (pending_ == nullptr) return;  // stopping, and every block written
      char* block = pending_;
      const size_t length = pendingLength_;
      pending_ = nullptr;
      lock.unlock();
      const bool written = file_.Write(block, length);
      lock.lock();
      if (!written) failed = true;
      spare_ = block;
      changed.notify_all();
    }
  }

 private:
  EventFile& file_;
  char* pending_ = nullptr;  // handed over, not yet taken by the writer
  size_t pendingLength_ = 0;
  char* spare_;  // written and free for the decoding thread, or none
};

// Decodes the list into the outlet through one block: `large` (kBlockSize
// bytes) when there is one, else a small one of its own.
bool DecodeThroughOneBlock(const RecordNode* list, BlockOutlet& outlet, char* large) {
  char small[kSmallBlockSize];
  LineBlock lines(large != nullptr ? large : small, large != nullptr ? kBlockSize : kSmallBlockSize,
                  outlet);
  return DecodeInto(list, lines);
}

// Decodes the list into the file, with early flushes beside it. The writer
// thread needs two blocks of its own; without them, or without the thread,
// the decoding thread writes each block itself. True when every line was
// written and no early flush failed; the closing flush is the caller's.
bool WriteEventLines(const RecordNode* list, std::FILE* file, const char* lead) {
  HelperThread<EarlyFlusher> flusher(file);
  flusher.Start();  // without it, simply no early flushes
  EventFile out(file, lead, flusher.work());
  // Declared before the writer: the writer thread is stopped before they go.
  std::unique_ptr<char[]> first(new (std::nothrow) char[kBlockSize]);
  std::unique_ptr<char[]> second(first ? new (std::nothrow) char[kBlockSize] : nullptr);
  bool written = false;
  bool threaded = false;
  if (second) {
    HelperThread<BlockWriter> writer(out, second.get());
    if (writer.Start()) {
      threaded = true;
      LineBlock lines(first.get(), kBlockSize, writer.work());
      const bool decoded = DecodeInto(list, lines);
      written = writer.Finish() && decoded;
    }
  }
  if (!threaded) {
    SinkOutlet plain(WriteToFile, &out);
    written = DecodeThroughOneBlock(list, plain, first.get());
  }
  const bool flushed = flusher.Finish();
  return written && flushed;
}

// What to write before the first line so that it starts a line of its own:
// nothing when the file is empty or ends in a line end, else the rest of a
// line end (a cut line is closed, never glued to the next one).
const char* LeadFor(int lastByte) {
  if (lastByte == EOF || lastByte == '\n') return nullptr;
  if (kLineEndLength == 2 && lastByte == kLineEnd[0]) return kLineEnd + 1;
  return kLineEnd;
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
  SinkOutlet outlet(sink, context);
  const std::unique_ptr<char[]> large(new (std::nothrow) char[kBlockSize]);
  return DecodeThroughOneBlock(list, outlet, large.get());
}

int32_t WriteEvtToTextFile(const char* pathStem, const RecordNode* list) {
  char path[kTextPathCapacity];
  if (!MakeTextFilePath(path, pathStem)) return kFaultCannotOpenFile;
  // Binary append: the line ends are written explicitly, and every write
  // lands at the end of the file, so nothing already in it can change. The
  // stream also reads, for the last byte alone.
  std::FILE* file = std::fopen(path, "a+b");
  if (file == nullptr) return kFaultCannotOpenFile;
  // The lines come in large blocks already; the stream passes them on as
  // they come instead of copying them into a buffer of its own.
  std::setvbuf(file, nullptr, _IONBF, 0);

  // The handheld's events are erased once this reports success, so success
  // means the lines are on stable storage, and so is the file's name in its
  // folder when the file is new (or was empty).
  int lastByte = EOF;
  bool ok = ReadLastByte(file, &lastByte);
  if (ok) ok = WriteEventLines(list, file, LeadFor(lastByte));
  if (ok) ok = FlushToStableStorage(file);
  if (std::fclose(file) != 0) ok = false;
  if (ok && lastByte == EOF) ok = FlushFolderOf(path);
  if (!ok) return kFaultCannotOpenFile;
  return FaultCode;
}

}  // namespace sormel
