// The event writer against a step-by-step writer built here from the record
// layout: every text printed with printf, the check byte taken from the
// printed code text bit by bit, every time through the defined text route.
// Both decode generated Event records, a realistic mix and one full of
// entries at the edges of the format, and must give the same bytes, result,
// FaultCode and SharedOleDate.

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/workload.h"
#include "handheld/record_list.h"
#include "session/process_state.h"
#include "tests/support/datetime_reference.h"
#include "tests/support/temp_dir.h"
#include "textfiles/event_decoder.h"
#include "textfiles/event_writer.h"
#include "textfiles/line_split.h"
#include "timecal/datetime_text.h"

namespace sormel {
namespace {

#if defined(_WIN32)
constexpr char kEol[] = "\r\n";
#else
constexpr char kEol[] = "\n";
#endif

// Event record layout.
constexpr size_t kCountOffset = 4;
constexpr size_t kIdOffset = 6;
constexpr size_t kAreaOffset = 20;
constexpr size_t kEntrySize = 9;
constexpr size_t kCapacity = 5440;

// The 1-Wire CRC-8 as its definition reads: bit by bit, lowest bit first.
uint8_t BitwiseCrc8(const uint8_t* bytes, size_t length) {
  uint8_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    uint8_t byte = bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      const bool differs = ((crc ^ byte) & 1) != 0;
      crc = static_cast<uint8_t>(crc >> 1);
      if (differs) crc ^= 0x8C;
      byte = static_cast<uint8_t>(byte >> 1);
    }
  }
  return crc;
}

// The button code text: seven bytes as printed, then the check byte of the
// bytes that text spells, reordered c0, c6, c5, ..., c1.
std::string CodeText(const uint8_t* e) {
  char digits[15];
  std::snprintf(digits, sizeof digits, "%02X%02X%02X%02X%02X%02X%02X", e[0], e[1], e[2], e[3], e[4],
                e[5], e[6]);
  uint8_t code[7] = {};
  HexTextToBytes(code, digits);
  const uint8_t reordered[7] = {code[0], code[6], code[5], code[4], code[3], code[2], code[1]};
  char check[3];
  std::snprintf(check, sizeof check, "%02X", BitwiseCrc8(reordered, 7));
  return std::string(digits) + check;
}

std::string IdText(const uint8_t* id) {
  char text[9];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X", id[0], id[1], id[2], id[3]);
  return text;
}

// The walk over the entries, one line at a time. Entries outside the entry
// area do not exist: members past it are not written, and members whose
// code-lending entry would lie past it are written with an empty code.
std::string StepByStepLines(const RecordNode* list) {
  std::string out;
  auto line = [&](const char* time, const std::string& id, const std::string& code) {
    char text[96];
    std::snprintf(text, sizeof text, "%s,%s,%s%s", time, id.c_str(), code.c_str(), kEol);
    out += text;
  };
  for (const RecordNode* node = list; node != nullptr; node = node->next) {
    if (node->kind != RecordKind::Event) continue;
    const uint8_t* p = node->payload();
    auto entry = [p](size_t k) { return p + kAreaOffset + kEntrySize * k; };
    const std::string recordId = IdText(p + kIdOffset);
    double current = reference::DateFieldToOleDate(nullptr);
    const size_t count = std::min<size_t>(p[kCountOffset] | p[kCountOffset + 1] << 8, kCapacity);
    size_t i = 0;
    while (i < count) {
      const uint8_t* e = entry(i);
      if (e[0] == 0xFF) {
        ++i;
      } else if (e[0] == 0 && e[1] == 0 && e[2] == 0 && e[3] == 0) {
        current = reference::DateFieldToOleDate(e + 4);
        ++i;
      } else if (e[0] == 0) {
        const size_t members = e[1];
        if (256 * e[6] + e[7] > 43200) FaultCode = kFaultBadTimeOffset;
        const size_t lender = i + members + 1;
        const std::string code = lender < kCapacity ? CodeText(entry(lender)) : std::string();
        for (size_t k = 1; k <= members && i + k < kCapacity; ++k) {
          const uint8_t* m = entry(i + k);
          const uint32_t seconds =
              m[5] | m[6] << 8 | m[7] << 16 | static_cast<uint32_t>(m[8]) << 24;
          line(reference::OleDateToText(reference::DeviceSecondsToOleDate(seconds)), IdText(m),
               code);
        }
        i = lender;
      } else {
        const int32_t seconds = 2 * (256 * e[7] + e[8]);
        line(reference::OleDateToText(reference::OleDateAddOffset(current, 0, 0, seconds)),
             recordId, CodeText(e));
        ++i;
      }
    }
  }
  return out;
}

// The generated records as the download pass hands them over: nodes with
// the count in PC byte order. A Clock node in between is passed over.
RecordListPtr MakeList(const bench::WorkloadShape& shape) {
  const bench::EventDatabase db = bench::MakeEventRecords(shape);
  RecordListBuilder list;
  for (size_t r = 0; r < db.records.size(); ++r) {
    RecordNode* node = AllocRecordNode(RecordKind::Event);
    EXPECT_NE(node, nullptr);
    if (node == nullptr) break;
    std::memcpy(node->payload(), db.records[r].data(), db.records[r].size());
    ConvertByteOrder(node);
    list.Append(node);
    if (r == 0) {
      RecordNode* clock = AllocRecordNode(RecordKind::Clock);
      EXPECT_NE(clock, nullptr);
      if (clock != nullptr) list.Append(clock);
    }
  }
  return list.Release();
}

struct State {
  int32_t fault;
  uint64_t shared;
  COleDateTime::Status status;
  friend bool operator==(const State&, const State&) = default;
};

State StateNow() {
  return State{FaultCode, std::bit_cast<uint64_t>(SharedOleDate.GetValue()),
               SharedOleDate.GetStatus()};
}

bool AppendTo(const char* text, size_t length, void* context) {
  static_cast<std::string*>(context)->append(text, length);
  return true;
}

struct Workload {
  const char* label;
  bench::WorkloadShape shape;
};

std::vector<Workload> Workloads() {
  std::vector<Workload> workloads(2);
  workloads[0].label = "realistic mix";
  workloads[0].shape.events = 20000;
  workloads[0].shape.seed = 2;
  workloads[1].label = "entries at the edges";
  workloads[1].shape.events = 40000;
  workloads[1].shape.seed = 3;
  workloads[1].shape.oddities = true;
  return workloads;
}

class EventWriterEquivalenceTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetProcessState(); }
};

TEST_F(EventWriterEquivalenceTest, DecodesAsTheStepByStepWriter) {
  for (const Workload& w : Workloads()) {
    SCOPED_TRACE(w.label);
    const RecordListPtr list = MakeList(w.shape);

    ResetProcessState();
    const std::string expected = StepByStepLines(list.get());
    const State expectedState = StateNow();

    ResetProcessState();
    std::string decoded;
    ASSERT_TRUE(DecodeEventLines(list.get(), AppendTo, &decoded));
    EXPECT_EQ(StateNow(), expectedState);
    ASSERT_EQ(decoded.size(), expected.size());
    EXPECT_TRUE(decoded == expected);  // not printed: megabytes of text

    // Through the file too, after lines already there.
    ResetProcessState();
    test::TempDir dir;
    const std::string old = "11:11:11 01/01/03,00000000,0000000000000000" + std::string(kEol);
    test::WriteFile(dir.path() / "Events.TXT", old);
    const int32_t result = WriteEvtToTextFile((dir.path() / "Events").string().c_str(), list.get());
    EXPECT_EQ(result, expectedState.fault);
    EXPECT_EQ(StateNow(), expectedState);
    EXPECT_TRUE(test::ReadFile(dir.path() / "Events.TXT") == old + expected);
  }
}

// The mix at the edges reaches the cases it is there for.
TEST_F(EventWriterEquivalenceTest, EdgeWorkloadCoversTheUnusualCases) {
  const RecordListPtr list = MakeList(Workloads()[1].shape);
  ResetProcessState();
  const std::string lines = StepByStepLines(list.get());
  EXPECT_EQ(FaultCode, kFaultBadTimeOffset);
  EXPECT_NE(lines.find("00:00:00 12/30/99"), std::string::npos);      // offset out of range
  EXPECT_NE(lines.find("00:00:00 01/01/70"), std::string::npos);      // seconds count 0
  EXPECT_NE(lines.find(std::string(",") + kEol), std::string::npos);  // no code to lend
}

// The step-by-step writer itself, on the worked example of a group.
TEST_F(EventWriterEquivalenceTest, StepByStepWriterGivesTheWorkedExample) {
  RecordListPtr list(AllocRecordNode(RecordKind::Event));
  ASSERT_TRUE(list);
  uint8_t* p = list->payload();
  const uint8_t entries[5][9] = {{0x00, 0x00, 0x00, 0x00, 0x08, 0x0A, 0x00, 0x06, 0x00},
                                 {0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                                 {0x11, 0x22, 0x33, 0x44, 0x00, 0x2A, 0x96, 0xC8, 0xB9},
                                 {0x55, 0x66, 0x77, 0x88, 0x00, 0x2A, 0x96, 0xC8, 0xB9},
                                 {0x02, 0x00, 0x00, 0x00, 0x01, 0xB8, 0x1C, 0x3B, 0x2F}};
  p[kCountOffset] = 5;
  const uint8_t id[4] = {0x0A, 0x1B, 0x2C, 0x3D};
  std::memcpy(p + kIdOffset, id, 4);
  std::memcpy(p + kAreaOffset, entries, sizeof entries);
  ResetProcessState();
  EXPECT_EQ(StepByStepLines(list.get()),
            std::string("14:03:22 10/08/02,11223344,0200000001B81CA2") + kEol +
                "14:03:22 10/08/02,55667788,0200000001B81CA2" + kEol +
                "08:25:02 10/08/02,0A1B2C3D,0200000001B81CA2" + kEol);
}

// A sink that refuses a block ends the decoding.
TEST_F(EventWriterEquivalenceTest, RefusedBlockStopsTheDecoding) {
  const RecordListPtr list = MakeList(Workloads()[0].shape);
  int calls = 0;
  auto refuse = [](const char*, size_t, void* context) {
    ++*static_cast<int*>(context);
    return false;
  };
  EXPECT_FALSE(DecodeEventLines(list.get(), refuse, &calls));
  EXPECT_EQ(calls, 1);
}

// An outlet as the event writer's thread is: two blocks in turn, the one
// handed over given back only at the hand-over after next. It holds the
// decoder to its side of the hand-over: lines go only into the block it was
// given, a block handed over is not touched again until it is given back,
// and every block ends after a whole line. Refuses the refuseAt-th block
// (none when 0).
class AlternatingOutlet final : public EventBlockOutlet {
 public:
  explicit AlternatingOutlet(int refuseAt) : refuseAt_(refuseAt) {}

  char* firstBlock() { return blocks_[0].get(); }

  char* Take(char* block, size_t used) override {
    ++takes;
    EXPECT_EQ(block, blocks_[inHand_].get()) << "lines in a block the decoder was not given";
    EXPECT_GT(used, size_t{0});
    EXPECT_LE(used, kEventBlockSize);
    if (used > 0) {
      EXPECT_EQ(block[used - 1], '\n') << "a block ends inside a line";
    }
    const char* other = blocks_[1 - inHand_].get();
    EXPECT_TRUE(handedOver_.compare(0, handedOver_.size(), other, handedOver_.size()) == 0)
        << "a block handed over was written to";
    text.append(block, used);
    if (takes == refuseAt_) return nullptr;
    handedOver_.assign(block, used);
    inHand_ = 1 - inHand_;
    return blocks_[inHand_].get();
  }

  std::string text;  // every block taken, in order
  int takes = 0;

 private:
  int refuseAt_;
  std::unique_ptr<char[]> blocks_[2] = {std::make_unique<char[]>(kEventBlockSize),
                                        std::make_unique<char[]>(kEventBlockSize)};
  int inHand_ = 0;          // the block the decoder fills
  std::string handedOver_;  // the other block's text as it was handed over
};

// Decoding into blocks that change hands gives the lines of the step-by-step
// writer, a block at a time; a refused block ends the decoding there.
TEST_F(EventWriterEquivalenceTest, DecodesIntoBlocksThatChangeHands) {
  const RecordListPtr list = MakeList(Workloads()[0].shape);
  ResetProcessState();
  const std::string expected = StepByStepLines(list.get());
  const State expectedState = StateNow();
  ASSERT_GT(expected.size(), 3 * kEventBlockSize);  // a few hand-overs each way

  struct Case {
    int refuseAt;
    bool result;
  } cases[] = {{0, true}, {1, false}, {3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("refusing block " + std::to_string(c.refuseAt));
    ResetProcessState();
    AlternatingOutlet outlet(c.refuseAt);
    EXPECT_EQ(DecodeEventBlocks(list.get(), outlet.firstBlock(), outlet), c.result);
    if (c.result) {
      EXPECT_EQ(StateNow(), expectedState);
      EXPECT_TRUE(outlet.text == expected);
    } else {
      EXPECT_EQ(outlet.takes, c.refuseAt);
      EXPECT_TRUE(outlet.text.size() < expected.size() &&
                  expected.compare(0, outlet.text.size(), outlet.text) == 0);
    }
  }
}

// The table-driven CRC is the bit-by-bit one: every one- and two-byte
// string and pseudo-random button codes.
TEST(OneWireCrc8Table, MatchesTheBitwiseDefinition) {
  for (int a = 0; a < 256; ++a) {
    const uint8_t one[1] = {static_cast<uint8_t>(a)};
    ASSERT_EQ(OneWireCrc8(one, 1), BitwiseCrc8(one, 1)) << a;
    for (int b = 0; b < 256; ++b) {
      const uint8_t two[2] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
      ASSERT_EQ(OneWireCrc8(two, 2), BitwiseCrc8(two, 2)) << a << " " << b;
    }
  }
  std::mt19937 random(8);
  for (int i = 0; i < 100000; ++i) {
    uint8_t code[7];
    for (uint8_t& c : code) c = static_cast<uint8_t>(random());
    ASSERT_EQ(OneWireCrc8(code, 7), BitwiseCrc8(code, 7));
  }
}

}  // namespace
}  // namespace sormel
