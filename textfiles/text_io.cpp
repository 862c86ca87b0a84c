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

bool TextLineReader::ReadLine(char (&line)[kLineCapacity]) {
  size_t length = 0;
  while (length < kLineCapacity - 1) {
    int c = std::getc(file_);
    if (c == EOF) break;
    if (c == '\r') {
      const int following = std::getc(file_);
      if (following == '\n') {
        c = '\n';
      } else if (following != EOF) {
        std::ungetc(following, file_);
      }
    }
    line[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  line[length] = '\0';
  return length > 0;
}

}  // namespace sormel
