/*
 * Turns a desktop's PC id and user ids into lines of text and back, and moves that text to and
 * from disk. Writing formats the whole state and hands it to an atomic file replacement; reading
 * loads the file up to a size limit and parses it. The two directions must agree: the parser
 * splits at newlines and trims the ends, so the writer escapes the bytes in a name that this would
 * lose.
 */
#include "host/desktop_state.h"

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "base/hex_text.h"
#include "base/numbers.h"
#include "platform/os/replace_file.h"

namespace sormel::host {

namespace {

// A state file is a few lines a user: anything far larger is no state file.
constexpr size_t kMaxStateFileBytes = 4u * 1024 * 1024;

// '%' is included because it opens an escape. Bytes from 0x80 up pass unchanged, so UTF-8 names
// stay readable in the file.
bool Escaped(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == '%';
}

// Spaces at either end are escaped too, since a line's ends are trimmed.
std::string EscapeName(const std::string& name) {
  // For " Al B ", first is 1 and last is 4, so the spaces at 0 and 5 become %20 and the inner one
  // at 3 stays. A name of nothing but spaces gives npos for both, and each space is escaped.
  const size_t first = name.find_first_not_of(' ');
  const size_t last = name.find_last_not_of(' ');
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const char ch = name[i];
    // Where char is signed, a byte such as 0xE9 would be negative and wrongly count as below 0x20
    // without this cast.
    const auto c = static_cast<unsigned char>(ch);
    if (Escaped(c) || (c == ' ' && (i < first || last == std::string::npos || i > last))) {
      out += '%';
      AppendHexByte(&out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

bool UnescapeName(std::string_view text, std::string* name) {
  name->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      name->push_back(text[i]);
      continue;
    }
    // Both digits must exist: "%4" at the end of the text is refused.
    if (i + 2 >= text.size()) return false;
    const int high = HexDigitValue(text[i + 1]), low = HexDigitValue(text[i + 2]);
    // %00 is refused too, as a name holds no NUL. "%41" gives 4 * 16 + 1 = 65, the letter A.
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
    name->push_back(char(high * 16 + low));
    i += 2;
  }
  return true;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Dropping '\r' lets a file with CRLF line ends read the same.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// The context is the string WriteDesktopState passes, which must stay alive until the replacement
// returns.
bool EmitText(FileWriter& writer, void* context) {
  const auto* text = static_cast<const std::string*>(context);
  return writer.Write(reinterpret_cast<const uint8_t*>(text->data()), text->size());
}

}  // namespace

std::string FormatDesktopState(const DesktopState& state) {
  std::string text = "# Written by hotsync: this desktop's PC id and its users' handheld ids.\n";
  text += "pc_id = " + std::to_string(state.pcId) + "\n";
  for (const auto& [name, id] : state.userIds)
    text += "user = " + std::to_string(id) + " " + EscapeName(name) + "\n";
  return text;
}

bool ParseDesktopState(const std::string& text, DesktopState* state, std::string* why) {
  // Filled apart from *state, so a bad line leaves the caller's state untouched.
  DesktopState read;
  size_t lineNumber = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // A last line without a newline still counts; start then passes the end and the loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string_view line = Trimmed(std::string_view(text).substr(start, end - start));
    start = end + 1;
    ++lineNumber;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const auto bad = [&](const std::string& what) {
      *why = "line " + std::to_string(lineNumber) + ": " + what;
      return false;
    };
    // The first '=' separates key and value, so a name may itself contain one.
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return bad("expected KEY = VALUE");
    const std::string_view key = Trimmed(line.substr(0, equals));
    const std::string_view value = Trimmed(line.substr(equals + 1));
    uint64_t number = 0;
    if (key == "pc_id") {
      if (!ParseUnsigned(std::string(value), UINT32_MAX, &number, false))
        return bad("pc_id must be a number from 0 to 4294967295");
      read.pcId = uint32_t(number);
    } else if (key == "user") {
      // The id ends at the first space and the rest is the name: "12 Jane Doe" splits at 2 into 12
      // and "Jane Doe".
      const size_t space = value.find(' ');
      std::string name;
      if (space == std::string_view::npos ||
          !ParseUnsigned(std::string(value.substr(0, space)), UINT32_MAX, &number, false) ||
          number == 0 || !UnescapeName(value.substr(space + 1), &name) || name.empty()) {
        return bad("expected user = ID NAME, ID a number from 1 to 4294967295");
      }
      // Compared after unescaping, so "A" and "%41" are the same user.
      if (read.userIds.count(name) != 0) return bad("user " + name + " twice");
      read.userIds[name] = uint32_t(number);
    } else {
      return bad("unknown key " + std::string(key));
    }
  }
  *state = std::move(read);
  return true;
}

bool ReadDesktopState(const std::string& path, DesktopState* state, std::string* why) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    // Other failures must not pass for an empty state, or LoadDesktopIds would make a new PC id
    // and write it over the existing file.
    if (errno == ENOENT) {
      *state = DesktopState{};
      return true;
    }
    *why = path + ": cannot be read";
    return false;
  }
  std::string text;
  char buffer[4096];
  size_t n;
  // Stops soon after the limit is passed, so a huge file is not read whole; the size check below
  // then refuses it.
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() <= kMaxStateFileBytes)
    text.append(buffer, n);
  // Must be asked before fclose, after which the stream may not be used.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed || text.size() > kMaxStateFileBytes) {
    *why = path + (failed ? ": cannot be read" : ": too large for a state file");
    return false;
  }
  if (!ParseDesktopState(text, state, why)) {
    *why = path + ": " + *why;
    return false;
  }
  return true;
}

bool WriteDesktopState(const std::string& path, const DesktopState& state, std::string* why) {
  std::string text = FormatDesktopState(state);
  FileFailure failure;
  if (ReplaceFileAtomically(path, EmitText, &text, &failure)) return true;
  *why = failure.path + ": " + failure.text;
  return false;
}

}  // namespace sormel::host
