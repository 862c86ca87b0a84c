// File helpers shared by the configuration readers and the event writer:
// bounded path building, a bounded line reader that folds CR LF into LF on
// every platform.
#pragma once

#include <cstddef>
#include <cstdio>

namespace sormel {

// A text file path: at most 259 characters and the terminator.
inline constexpr size_t kTextPathCapacity = 260;
// The extension every text file of the data folder carries.
inline constexpr char kTextFileExtension[] = ".TXT";

// Writes stem followed by ".TXT" into path. Returns false, and leaves path an
// empty string, when stem is null or the whole path would not fit in
// kTextPathCapacity characters including the terminator.
bool MakeTextFilePath(char (&path)[kTextPathCapacity], const char* stem);

// A line holds at most 79 characters and the terminator.
inline constexpr size_t kLineCapacity = 80;

// Reads lines of a file opened in binary mode the way a text-mode read does:
// a CR followed by LF is taken as one LF (a lone CR stays). Each call yields
// at most kLineCapacity - 1 characters, ending after the first LF; a longer
// line comes out in pieces.
class TextLineReader {
 public:
  explicit TextLineReader(std::FILE* file) : file_(file) {}

  // Fills line with the next piece and its terminator. False when nothing
  // more could be read (end of file or a read error).
  bool ReadLine(char (&line)[kLineCapacity]);

 private:
  std::FILE* file_;
};

}  // namespace sormel
