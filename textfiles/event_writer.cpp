#include "textfiles/event_writer.h"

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
#include "platform/os/os.h"
#include "platform/os/stable_storage.h"
#include "textfiles/event_decoder.h"
#include "textfiles/text_io.h"

namespace sormel {

namespace {

// Lines end as the PC's text files do.
constexpr const char* kLineEnd = os::kTextLineEnd;
constexpr size_t kLineEndLength = os::kTextLineEndLength;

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
      // A step written in full is flushed even when the writing has just
      // ended, so that whether an early flush comes never depends on when
      // this thread got to run (the closing flush then has less to do).
      if (written_ - flushed_ < kEarlyFlushStep) return;  // stopping, nothing due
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
class BlockWriter final : public HandOver, public EventBlockOutlet {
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

// Decodes the list into the file with a writer thread beside the decoding,
// the two blocks it needs its own. False, and nothing decoded, when there
// is no memory for the blocks or no thread; else *written says whether every
// line was written.
bool DecodeBesideWriterThread(const RecordNode* list, EventFile& out, bool* written) {
  // Declared before the writer: the writer thread is stopped before they go.
  std::unique_ptr<char[]> first(new (std::nothrow) char[kEventBlockSize]);
  std::unique_ptr<char[]> second(first ? new (std::nothrow) char[kEventBlockSize] : nullptr);
  if (!second) return false;
  HelperThread<BlockWriter> writer(out, second.get());
  if (!writer.Start()) return false;
  const bool decoded = DecodeEventBlocks(list, first.get(), writer.work());
  *written = writer.Finish() && decoded;
  return true;
}

// Decodes the list into the file, with early flushes beside it. Without the
// writer thread or its blocks, the decoding thread writes each block itself
// (the blocks are given back first, so a large one may serve again). True
// when every line was written and no early flush failed; the closing flush
// is the caller's.
bool WriteEventLines(const RecordNode* list, std::FILE* file, const char* lead) {
  HelperThread<EarlyFlusher> flusher(file);
  flusher.Start();  // without it, simply no early flushes
  EventFile out(file, lead, flusher.work());
  bool written = false;
  if (!DecodeBesideWriterThread(list, out, &written)) {
    written = DecodeEventLines(list, WriteToFile, &out);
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
