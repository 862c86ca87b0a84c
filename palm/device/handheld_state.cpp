/*
 * Converts the handheld's state between a struct and lines of key=value text, and moves that text
 * to and from one file in its folder. Reading starts from the defaults and lays each readable line
 * over them, so a damaged line costs only itself. Each field parser writes its output only once
 * the whole value has passed. The writer emits the same keys the line reader knows, so the two
 * lists of keys must change together.
 */
#include "palm/device/handheld_state.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string_view>

#include "base/hex_text.h"
#include "base/numbers.h"
#include "palm/device/folder_handheld.h"
#include "platform/os/replace_file.h"

namespace sormel::palm::device {

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Decimal digits only, at most `max`.
bool ParseU32(std::string_view text, uint32_t* out) {
  uint64_t value = 0;
  if (!ParseUnsigned(text, 0xFFFFFFFFu, &value, /*hex=*/false)) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

// An optional '-' and decimal digits; the offset stays within what a 32-bit
// Palm clock can span twice over, so that adding it never overflows.
constexpr int64_t kMaxClockOffset = int64_t{0xFFFFFFFF} * 2;
bool ParseOffset(std::string_view text, int64_t* out) {
  // The sign is taken off first because the digits are parsed as unsigned: "-3600" becomes 3600
  // with negative set, then -3600. The limit of 8589934590 applies to either sign and fits an
  // int64_t, so the negation cannot overflow.
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  uint64_t value = 0;
  if (!ParseUnsigned(text, static_cast<uint64_t>(kMaxClockOffset), &value, /*hex=*/false))
    return false;
  *out = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
  return true;
}

// Exactly "YYYY-MM-DD HH:MM:SS", each part in its field's range; empty is
// "none" (year 0).
bool ParseDate(std::string_view text, palm::DlpDateTime* out) {
  if (text.empty()) {
    *out = palm::DlpDateTime{};
    return true;
  }
  constexpr std::string_view kPattern = "dddd-dd-dd dd:dd:dd";
  if (text.size() != kPattern.size()) return false;
  // Checks the shape before any digit is converted: each d in the pattern demands a digit and
  // every other character must match exactly. The fixed offsets used below rely on this.
  for (size_t i = 0; i < text.size(); ++i) {
    if (kPattern[i] == 'd' ? !IsDigit(text[i]) : text[i] != kPattern[i]) return false;
  }
  const auto number = [&](size_t at, size_t digits) {
    int value = 0;
    for (size_t i = at; i < at + digits; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  palm::DlpDateTime date;
  date.year = static_cast<uint16_t>(number(0, 4));
  const int month = number(5, 2), day = number(8, 2);
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  date.month = static_cast<uint8_t>(month);
  date.day = static_cast<uint8_t>(day);
  date.hour = static_cast<uint8_t>(hour);
  date.minute = static_cast<uint8_t>(minute);
  date.second = static_cast<uint8_t>(second);
  *out = date;
  return true;
}

std::string FormatDate(const palm::DlpDateTime& date) {
  // Year 0 stands for no date and is written as empty text, which ParseDate turns back into a
  // default date.
  if (date.year == 0) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{date.year},
                unsigned{date.month}, unsigned{date.day}, unsigned{date.hour},
                unsigned{date.minute}, unsigned{date.second});
  return text;
}

bool ParseHex(std::string_view text, size_t maxBytes, std::vector<uint8_t>* out) {
  std::string bytes;
  // The length is tested before decoding, so an overlong text is never converted: with a limit of
  // 255, 510 digits go on to FromHexText and 512 are refused.
  if (text.size() / 2 > maxBytes || !FromHexText(text, &bytes)) return false;
  out->assign(bytes.begin(), bytes.end());
  return true;
}

// A text of at most maxBytes with no NUL (the DLP texts end at one).
bool ParseText(std::string_view text, size_t maxBytes, std::string* out) {
  if (text.size() > maxBytes || text.find('\0') != std::string_view::npos) return false;
  *out = std::string(text);
  return true;
}

// Applies one line; false when it cannot be read (the state is then as it
// was).
bool ApplyLine(std::string_view line, HandheldState* state) {
  // Splits at the first '=' only, so a value may hold more of them: "user-name=A=B" gives the name
  // "A=B". Keys and values are not trimmed, so a space before the '=' makes the key unknown.
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return false;
  const std::string_view key = line.substr(0, equals);
  const std::string_view value = line.substr(equals + 1);
  if (key == "user-name") return ParseText(value, palm::kDlpMaxUserName, &state->userName);
  if (key == "user-id") return ParseU32(value, &state->userId);
  if (key == "viewer-id") return ParseU32(value, &state->viewerId);
  if (key == "last-sync-pc") return ParseU32(value, &state->lastSyncPc);
  if (key == "last-sync") return ParseDate(value, &state->lastSync);
  if (key == "last-good-sync") return ParseDate(value, &state->lastGoodSync);
  if (key == "password") return ParseHex(value, 255, &state->password);
  if (key == "clock-offset") return ParseOffset(value, &state->clockOffset);
  if (key == "lan-sync") {
    if (value != "0" && value != "1") return false;
    state->lanSync = value == "1" ? 1 : 0;
    return true;
  }
  if (key == "host-name") return ParseText(value, palm::kDlpMaxNetSyncText, &state->hostName);
  if (key == "host-address") {
    return ParseText(value, palm::kDlpMaxNetSyncText, &state->hostAddress);
  }
  if (key == "subnet-mask") {
    return ParseText(value, palm::kDlpMaxNetSyncText, &state->subnetMask);
  }
  return false;
}

// The context is the std::string that WriteHandheldState hands to ReplaceFileAtomically. The
// result of the write is passed back, so a failed write is reported.
bool EmitText(FileWriter& writer, void* context) {
  const auto* text = static_cast<const std::string*>(context);
  return writer.Write(reinterpret_cast<const uint8_t*>(text->data()), text->size());
}

}  // namespace

HandheldState DefaultHandheldState() {
  HandheldState state;
  state.userId = kUserId;
  state.viewerId = kViewerId;
  state.lastSyncPc = kLastSyncPc;
  state.lastSync = kLastSyncDate;
  state.lastGoodSync = kLastSyncDate;
  return state;
}

HandheldState ParseHandheldState(const std::string& text) {
  HandheldState state = DefaultHandheldState();
  std::string_view rest = text;
  while (!rest.empty()) {
    // Without a final newline, end is npos: substr then takes the rest as the last line, and rest
    // becomes empty, which ends the loop.
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // The copy puts the state back after an unreadable line, so a bad repeat of a key leaves the
    // value read earlier: "user-id=7" followed by "user-id=x" stays 7. A good repeat replaces it.
    HandheldState before = state;
    if (!ApplyLine(line, &state)) state = std::move(before);
  }
  return state;
}

std::string FormatHandheldState(const HandheldState& state) {
  std::string password;
  for (const uint8_t byte : state.password) AppendHexByte(&password, byte, /*lower=*/true);
  std::string text;
  text += "user-name=" + state.userName + "\n";
  text += "user-id=" + std::to_string(state.userId) + "\n";
  text += "viewer-id=" + std::to_string(state.viewerId) + "\n";
  text += "last-sync-pc=" + std::to_string(state.lastSyncPc) + "\n";
  text += "last-sync=" + FormatDate(state.lastSync) + "\n";
  text += "last-good-sync=" + FormatDate(state.lastGoodSync) + "\n";
  text += "password=" + password + "\n";
  text += "clock-offset=" + std::to_string(state.clockOffset) + "\n";
  // Any value but 0 is written as 1, since ApplyLine accepts only 0 and 1.
  text += "lan-sync=" + std::string(state.lanSync != 0 ? "1" : "0") + "\n";
  text += "host-name=" + state.hostName + "\n";
  text += "host-address=" + state.hostAddress + "\n";
  text += "subnet-mask=" + state.subnetMask + "\n";
  return text;
}

HandheldState ReadHandheldState(const std::string& folder, bool* found) {
  if (found != nullptr) *found = false;
  std::ifstream in(folder + "/" + kStateFileName, std::ios::binary);
  if (!in) return DefaultHandheldState();
  // Set as soon as the file opens, so it is also true when the file proves too large and the
  // defaults are returned.
  if (found != nullptr) *found = true;
  std::string text;
  char buffer[4096];
  // The last read usually falls short and fails, so the gcount test keeps its bytes from being
  // lost: 5000 bytes come as 4096 and then 904. The size is checked after each block, so a huge
  // file is never loaded whole.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxStateFileBytes) return DefaultHandheldState();
  }
  return ParseHandheldState(text);
}

bool WriteHandheldState(const std::string& folder, const HandheldState& state,
                        std::string* message) {
  std::string text = FormatHandheldState(state);
  FileFailure failure;
  if (ReplaceFileAtomically(folder + "/" + kStateFileName, EmitText, &text, &failure)) return true;
  *message = failure.path + ": " + failure.text;
  return false;
}

}  // namespace sormel::palm::device
