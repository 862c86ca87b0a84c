#include "standins/profile/profile.h"

#include <ini.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

// The file is parsed with inih, which finds the sections, the comment lines
// and the key of each line. Windows reads a profile file a little
// differently, and the line reader and the key handler below make up for it:
// - A value is the whole rest of its line. inih takes " ;" for the start of
//   a comment and keeps at most a couple of hundred characters of a line, so
//   the value is taken from the complete line instead.
// - A line that starts with blanks is a line like any other. inih would take
//   it for the continuation of the previous value, so the blanks are dropped
//   before inih sees the line.
// When a section name comes twice, its keys are looked up in both, and the
// first line of the key wins. Sections and keys longer than inih's limit for names (about fifty
// characters) are not found, and a line whose key is followed by ':' instead
// of '=' counts as a key line, as inih has it.

namespace {

// ini_parse_stream's result when it could not allocate its line buffer.
constexpr int kIniNoMemory = -2;

std::string& IniFilePath() {
  static std::string path;
  return path;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One lookup: the file, the line that inih works on, and the answer.
struct Lookup {
  FILE* file = nullptr;
  std::string_view section;
  std::string_view key;
  std::string line;                  // the current line, whole, without its line end
  const char* parserLine = nullptr;  // inih's copy of its first characters
  size_t parserLength = 0;           // how many characters that copy holds
  bool found = false;
  bool outOfMemory = false;  // a line or the value could not be held
  std::string value;
};

// inih's line reader: hands inih the next line of the file, cut to the room
// inih offers, and keeps the whole line for the value.
char* ReadLine(char* str, int num, void* stream) {
  Lookup& lookup = *static_cast<Lookup*>(stream);
  if (num < 1) return nullptr;  // no room even for the terminator
  lookup.line.clear();
  int c = std::fgetc(lookup.file);
  if (c == EOF) return nullptr;
  // Nothing may be thrown through the parser: without memory for the line
  // the parse ends here, and the lookup reports it.
  try {
    for (; c != EOF && c != '\n'; c = std::fgetc(lookup.file)) lookup.line.push_back(char(c));
  } catch (const std::bad_alloc&) {
    lookup.outOfMemory = true;
    return nullptr;
  }
  if (!lookup.line.empty() && lookup.line.back() == '\r') lookup.line.pop_back();
  size_t blanks = 0;
  while (blanks < lookup.line.size() && IsBlank(lookup.line[blanks])) ++blanks;
  lookup.line.erase(0, blanks);

  const size_t room = num > 1 ? size_t(num) - 1 : 0;
  lookup.parserLength = lookup.line.size() < room ? lookup.line.size() : room;
  std::memcpy(str, lookup.line.data(), lookup.parserLength);
  str[lookup.parserLength] = '\0';
  lookup.parserLine = str;
  return str;
}

// inih's key handler: keeps the first value of the key in a section of the
// wanted name.
int OnKey(void* user, const char* section, const char* name, const char* value) {
  Lookup& lookup = *static_cast<Lookup*>(user);
  if (lookup.found || !EqualNoCase(section, lookup.section) || !EqualNoCase(name, lookup.key)) {
    return 1;
  }
  // `value` points into inih's copy of the current line; the same offset in
  // the whole line gives the value with nothing cut off. The text ends at the
  // line end or at a stray NUL character, where inih stopped too.
  const auto start = reinterpret_cast<uintptr_t>(lookup.parserLine);
  const auto at = reinterpret_cast<uintptr_t>(value);
  std::string_view text = value;
  if (lookup.parserLine != nullptr && at >= start && at - start <= lookup.parserLength) {
    text = lookup.line.c_str() + (at - start);
  }
  text = TrimBlanks(text);
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  try {
    lookup.value.assign(text);
  } catch (const std::bad_alloc&) {
    lookup.outOfMemory = true;
    return 0;
  }
  lookup.found = true;
  return 1;
}

uint32_t CopyOut(std::string_view text, char* buffer, uint32_t size) {
  const size_t count = text.size() < size_t(size) - 1 ? text.size() : size_t(size) - 1;
  if (count > 0) std::memcpy(buffer, text.data(), count);  // an empty view may hold no data at all
  buffer[count] = '\0';
  return static_cast<uint32_t>(count);
}

}  // namespace

extern "C" {

uint32_t GetProfileStringA(const char* section, const char* key, const char* defaultValue,
                           char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  if (section == nullptr || key == nullptr) return CopyOut({}, buffer, size);

  Lookup lookup;
  lookup.section = section;
  lookup.key = key;
  const std::string& path = IniFilePath();
  if (!path.empty()) {
    errno = 0;
    lookup.file = std::fopen(path.c_str(), "rb");
    if (lookup.file == nullptr && errno == ENOMEM) throw std::bad_alloc();
  }
  if (lookup.file != nullptr) {
    // A line inih cannot make sense of is passed over, as Windows does; the
    // result of the parse is looked at only for inih's own memory running
    // out.
    const int parsed = ini_parse_stream(ReadLine, &lookup, OnKey, &lookup);
    std::fclose(lookup.file);
    if (lookup.outOfMemory || parsed == kIniNoMemory) throw std::bad_alloc();
  }
  if (lookup.found) return CopyOut(lookup.value, buffer, size);

  std::string_view fallback = defaultValue != nullptr ? defaultValue : "";
  while (!fallback.empty() && fallback.back() == ' ') fallback.remove_suffix(1);
  return CopyOut(fallback, buffer, size);
}

void ProfileSetIniFile(const char* path) {
  IniFilePath() = path != nullptr ? path : "";
}

}  // extern "C"
