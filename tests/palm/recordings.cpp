/*
 * Turns recorded sessions on disk into packets for the tests. LoadRecordings lists the folder's
 * JSON files, ParseRecording reads each into chunks of bytes, and CutPackets feeds those chunks to
 * a frame decoder per direction. A failure at any stage stops the load, and LoadRecordings puts
 * the file's name before the message.
 */
#include "tests/palm/recordings.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace sormel::palm::testing {
namespace {

// A cursor over text it does not own, so the text must outlive the reader.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' ||
                                  text_[at_] == '\r' || text_[at_] == '\t')) {
      ++at_;
    }
  }
  // On a mismatch only white space is consumed, so the caller can try another character at the
  // same place.
  bool Take(char c) {
    SkipSpace();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // A string without escapes (the recordings have none).
  bool String(std::string* out) {
    if (!Take('"')) return false;
    // The first quote ends the string, even one after a backslash; the value cut there then holds
    // the backslash and is refused below.
    const size_t end = text_.find('"', at_);
    if (end == std::string_view::npos) return false;
    out->assign(text_.substr(at_, end - at_));
    if (out->find('\\') != std::string::npos) return false;
    at_ = end + 1;
    return true;
  }
  bool AtEnd() {
    SkipSpace();
    return at_ == text_.size();
  }
  size_t at() const { return at_; }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Syntax failures return false without touching *error, leaving the caller to report the position
// alone. A repeated key keeps its last value.
bool Chunk1(JsonReader& json, Chunk* chunk, std::string* error) {
  std::string type, data;
  bool haveType = false, haveData = false;
  if (!json.Take('{')) return false;
  do {
    std::string key, value;
    if (!json.String(&key) || !json.Take(':') || !json.String(&value)) return false;
    if (key == "type") {
      type = value;
      haveType = true;
    } else if (key == "data") {
      data = value;
      haveData = true;
    } else {
      *error = "unexpected key \"" + key + "\"";
      return false;
    }
  } while (json.Take(','));
  if (!json.Take('}')) return false;
  // Checked after the closing brace because the keys may come in either order. The even length
  // also keeps data[i + 1] in range below.
  if (!haveType || !haveData || (type != "read" && type != "write") || data.size() % 2 != 0) {
    *error = "an entry without a read/write type or an even number of hex digits";
    return false;
  }
  chunk->fromDesktop = type == "write";
  chunk->bytes.clear();
  for (size_t i = 0; i < data.size(); i += 2) {
    const int high = HexDigit(data[i]), low = HexDigit(data[i + 1]);
    if (high < 0 || low < 0) {
      *error = "a non-hex digit in data";
      return false;
    }
    // "1f" gives 1 << 4 | 15, which is 0x1f.
    chunk->bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return true;
}

// Each direction is a byte stream of its own, so its decoder lives across chunks and a packet may
// span several of them.
bool CutPackets(Recording* recording, std::string* error) {
  FrameDecoder decoders[2];  // [0] handheld, [1] desktop
  for (const Chunk& chunk : recording->chunks) {
    FrameDecoder& decoder = decoders[chunk.fromDesktop ? 1 : 0];
    std::span<const uint8_t> bytes(chunk.bytes);
    while (!bytes.empty()) {
      size_t used = 0;
      const FrameDecoder::Status status = decoder.Feed(bytes, &used);
      // Drop what was consumed before looking at the status: one chunk can complete a packet and
      // go on with the next.
      bytes = bytes.subspan(used);
      if (status == FrameDecoder::Status::kBroken) {
        *error = decoder.error();
        return false;
      }
      if (status == FrameDecoder::Status::kFrame) {
        recording->packets.push_back(Packet{chunk.fromDesktop, decoder.TakeFrame()});
      }
    }
  }
  if (decoders[0].InsidePacket() || decoders[1].InsidePacket()) {
    *error = "the recording ends inside a packet";
    return false;
  }
  return true;
}

}  // namespace

// Clears chunks first; after a failure they may still hold the entries read so far.
bool ParseRecording(std::string_view text, std::vector<Chunk>* chunks, std::string* error) {
  JsonReader json(text);
  chunks->clear();
  std::string why;
  if (json.Take('[')) {
    if (json.Take(']')) return json.AtEnd();
    do {
      Chunk& chunk = chunks->emplace_back();
      if (!Chunk1(json, &chunk, &why)) break;
      why = "ok";
    } while (json.Take(','));
    if (why == "ok" && json.Take(']') && json.AtEnd()) return true;
  }
  *error = "malformed recording near character " + std::to_string(json.at()) +
           (why.empty() || why == "ok" ? "" : ": " + why);
  return false;
}

std::string RecordingsFolder() {
  const std::string folder = SORMEL_PALM_SYNC_TESTDATA;
  std::error_code ignored;
  // The error_code overload reports a missing folder as false instead of throwing.
  return std::filesystem::is_directory(folder, ignored) ? folder : "";
}

// The directory iterator throws on a folder it cannot open, so check RecordingsFolder before
// calling this.
bool LoadRecordings(std::vector<Recording>* recordings, std::string* error) {
  recordings->clear();
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(RecordingsFolder())) {
    if (entry.path().extension() == ".json") paths.push_back(entry.path());
  }
  // Directory iteration has no specified order; sorting keeps runs comparable.
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    Recording& recording = recordings->emplace_back();
    recording.name = path.filename().string();
    // The extension of "x.usb.json" is still ".json", so such files pass the filter above.
    recording.overUsb = recording.name.ends_with(".usb.json");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file counts as unreadable too.
    if (!in.is_open() || text.str().empty()) {
      *error = recording.name + ": cannot be read";
      return false;
    }
    if (!ParseRecording(text.str(), &recording.chunks, error) ||
        !CutPackets(&recording, error)) {
      *error = recording.name + ": " + *error;
      return false;
    }
  }
  return true;
}

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  // -1 means no first digit is waiting. Spaces leave it alone, so "1 0" still gives 0x10.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int digit = HexDigit(c);
    if (digit < 0) std::abort();  // a mistyped test case
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  return out;
}

}  // namespace sormel::palm::testing
