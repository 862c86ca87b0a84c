#include "platform/fileio/stable_storage.h"

#include <atomic>

#if defined(_WIN32)
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace sormel {

bool FlushToStableStorage(std::FILE* file) {
  if (std::fflush(file) != 0) return false;
#if defined(_WIN32)
  return _commit(_fileno(file)) == 0;
#else
  return fsync(fileno(file)) == 0;
#endif
}

void StartWriteBack(std::FILE* file) {
#if defined(__linux__)
  // Offset 0 and length 0 name the whole file; pages already being written
  // or clean are passed over. A failure here only loses the head start:
  // FlushToStableStorage reports any real write error.
  (void)sync_file_range(fileno(file), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)file;
#endif
}

namespace {
// Test hooks; the early flushes run on a thread of their own.
std::atomic<bool> failFlushWrittenData{false};
std::atomic<int> flushWrittenDataCalls{0};
}  // namespace

bool FlushWrittenData(std::FILE* file) {
  ++flushWrittenDataCalls;
  if (failFlushWrittenData) return false;
#if defined(_WIN32)
  (void)file;
  return true;
#else
  return fdatasync(fileno(file)) == 0;
#endif
}

namespace testing {
void FailFlushWrittenData(bool fail) {
  failFlushWrittenData = fail;
}
int FlushWrittenDataCalls() {
  return flushWrittenDataCalls;
}
}  // namespace testing

}  // namespace sormel
