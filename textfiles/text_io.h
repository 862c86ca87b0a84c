// File helpers shared by the configuration readers and the event writer:
// bounded path building, a bounded line reader that folds CR LF into LF on
// every platform.
#pragma once

#include <cstddef>
#include <cstdio>

#include "base/data_folder.h"
#include "base/limits.h"

namespace sormel {

// A text file path: at most 259 characters and the terminator.
inline constexpr size_t kTextPathCapacity = kPathCapacity;

// Writes stem followed by ".TXT" into path. Returns false, and leaves path an
// empty string, when stem is null or the whole path would not fit in
// kTextPathCapacity characters including the terminator.
bool MakeTextFilePath(char (&path)[kTextPathCapacity], const char* stem);

// Reads lines of a file opened in binary mode the way a text-mode read does:
// a CR followed by LF is taken as one LF (a lone CR stays). Each call yields
// at most kLineCapacity - 1 characters, ending after the first LF; a longer
// line comes out in pieces. The file is read in chunks of its own, so the
// reader must be the only one reading the stream.
class TextLineReader {
 public:
  explicit TextLineReader(std::FILE* file) : file_(file) {}
  TextLineReader(const TextLineReader&) = delete;
  TextLineReader& operator=(const TextLineReader&) = delete;

  // Fills line with the next piece and its terminator. False when nothing
  // more could be read (end of file or a read error).
  bool ReadLine(char (&line)[kLineCapacity]);

 private:
  static constexpr size_t kChunkSize = 16384;
  static constexpr int kEnd = -1;

  // The next byte, or kEnd at the end of the file or after a read error.
  int Next() {
    return next_ < end_ || Refill() ? static_cast<unsigned char>(chunk_[next_++]) : kEnd;
  }
  bool Refill();

  std::FILE* file_;
  size_t next_ = 0;  // chunk_[next_, end_) is read but not yet taken
  size_t end_ = 0;
  bool ended_ = false;  // the stream gave no more: nothing more is asked of it
  char chunk_[kChunkSize];
};

}  // namespace sormel
