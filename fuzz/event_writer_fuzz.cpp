// The event file writer on any Event payloads and entry counts: one to
// three records made from the input. It succeeds (0, or 7 for an offset
// out of range), and every line it appends has the form
// hh:mm:ss mm/dd/yy,<8 hex digits>,<16 hex digits, or none for a group
// whose lending entry lies past the entry area>.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/record_layout.h"
#include "fuzz/fuzz_check.h"
#include "handheld/record_list.h"
#include "session/process_state.h"
#include "textfiles/event_writer.h"

namespace {

using sormel::RecordKind;
using sormel::RecordNode;

constexpr size_t kEventPayloadSize = sormel::layout::kEventRecordSize;
constexpr size_t kCountOffset = sormel::layout::kEventCountOffset;

const std::string& Stem() {
  return sormel::fuzz::ScratchStem("Events");
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'F');
}

// "hh:mm:ss mm/dd/yy,XXXXXXXX," then 16 hexadecimal digits or nothing.
bool WellFormed(const std::string& line) {
  static constexpr char kTimeShape[] = "dd:dd:dd dd/dd/dd,hhhhhhhh,";
  const size_t head = sizeof kTimeShape - 1;
  if (line.size() != head && line.size() != head + 16) return false;
  for (size_t i = 0; i < head; ++i) {
    const char shape = kTimeShape[i];
    if (shape == 'd' ? !IsDigit(line[i]) : shape == 'h' ? !IsHex(line[i]) : line[i] != shape) {
      return false;
    }
  }
  for (size_t i = head; i < line.size(); ++i) {
    if (!IsHex(line[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sormel::fuzz::Input in(data, size);
  const int records = 1 + in.Byte() % 3;
  const uint16_t firstCount = static_cast<uint16_t>(in.Byte() | in.Byte() << 8);
  const std::string rest = in.Rest();

  sormel::RecordListBuilder builder;
  const size_t share = rest.size() / records;
  for (int r = 0; r < records; ++r) {
    RecordNode* node = sormel::AllocRecordNode(RecordKind::Event);
    FUZZ_CHECK(node != nullptr);
    const size_t take = share < kEventPayloadSize ? share : kEventPayloadSize;
    std::memcpy(node->payload(), rest.data() + r * share, take);
    // The first record's entry count comes apart from its bytes, so that
    // counts past what the input holds are tried too.
    if (r == 0) {
      node->payload()[kCountOffset] = static_cast<uint8_t>(firstCount);
      node->payload()[kCountOffset + 1] = static_cast<uint8_t>(firstCount >> 8);
    }
    builder.Append(node);
  }
  const sormel::RecordListPtr list = builder.Release();

  sormel::ResetProcessState();
  const std::string path = Stem() + ".TXT";
  std::remove(path.c_str());
  const int32_t result = sormel::WriteEvtToTextFile(Stem().c_str(), list.get());
  FUZZ_CHECK(result == 0 || result == 7);

  std::FILE* file = std::fopen(path.c_str(), "rb");
  FUZZ_CHECK(file != nullptr);
  std::string text;
  char chunk[4096];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, got);
  std::fclose(file);
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    FUZZ_CHECK(end != std::string::npos);
    FUZZ_CHECK(WellFormed(text.substr(at, end - at)));
    at = end + 1;
  }
  return 0;
}
