#include "textfiles/text_io.h"

#include <cstring>

namespace sormel {

bool MakeTextFilePath(char (&path)[kTextPathCapacity], const char* stem) {
  path[0] = '\0';
  if (stem == nullptr) return false;
  const size_t extensionLength = sizeof kTextFileExtension - 1;
  // Measure without running past what could fit.
  size_t stemLength = 0;
  while (stemLength < kTextPathCapacity && stem[stemLength] != '\0') ++stemLength;
  if (stemLength + extensionLength >= kTextPathCapacity) return false;
  std::memcpy(path, stem, stemLength);
  std::memcpy(path + stemLength, kTextFileExtension, extensionLength + 1);
  return true;
}

bool TextLineReader::Refill() {
  if (ended_) return false;
  next_ = 0;
  end_ = std::fread(chunk_, 1, kChunkSize, file_);
  // A short read means the end of the file or an error: either way the
  // lines end there, as they would with a read of one byte at a time.
  if (end_ < kChunkSize) ended_ = true;
  return end_ > 0;
}

bool TextLineReader::ReadLine(char (&line)[kLineCapacity]) {
  size_t length = 0;
  while (length < kLineCapacity - 1) {
    int c = Next();
    if (c == kEnd) break;
    if (c == '\r') {
      // Only an LF right after the CR joins it; anything else stays unread.
      if (next_ < end_ || Refill()) {
        if (chunk_[next_] == '\n') {
          ++next_;
          c = '\n';
        }
      }
    }
    line[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  line[length] = '\0';
  return length > 0;
}

}  // namespace sormel
