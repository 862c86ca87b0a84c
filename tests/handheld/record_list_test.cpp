// Record kinds, record lists, record buffers and the byte-order rule.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "handheld/record_list.h"
#include "handheld_test_support.h"
#include "tests/support/fault_env.h"

namespace sormel {
namespace {

using Bytes = std::vector<uint8_t>;

class RecordListTest : public ::testing::Test {
 protected:
  // Every block a test makes is released by its end.
  void TearDown() override {
    EXPECT_EQ(env_.LiveBlocks(), 0);
    EXPECT_EQ(env_.LiveBulkBlocks(), 0);
  }
  test::FaultEnv env_;
};

TEST_F(RecordListTest, KindTableGivesNamesSizesAndPayloadRoom) {
  struct Row {
    RecordKind kind;
    const char* name;
    uint32_t size;
    uint32_t room;
  };
  const Row rows[] = {
      {RecordKind::Clock, "KRZ7clok", 50, 50},         {RecordKind::Button, "KRZ7ibut", 81, 82},
      {RecordKind::Event, "KRZ7evnt", 48980, 48980},   {RecordKind::Update, "KRZ7updt", 13, 14},
      {RecordKind::Preferences, "KRZ7pref", 573, 574},
  };
  for (const Row& row : rows) {
    const KindInfo* info = KindInfoOf(row.kind);
    ASSERT_NE(info, nullptr) << row.name;
    EXPECT_STREQ(info->databaseName, row.name);
    EXPECT_EQ(info->recordSize, row.size) << row.name;
    EXPECT_EQ(info->payloadRoom, row.room) << row.name;
  }
  EXPECT_EQ(KindInfoOf(static_cast<RecordKind>(5)), nullptr);
  EXPECT_EQ(KindInfoOf(static_cast<RecordKind>(-1)), nullptr);
}

TEST_F(RecordListTest, NoListForACountBelowOneOrAnUnknownKind) {
  const struct {
    RecordKind kind;
    int32_t count;
  } cases[] = {
      {RecordKind::Event, 0},           {RecordKind::Clock, -3},
      {RecordKind::Button, INT32_MIN},  {static_cast<RecordKind>(5), 2},
      {static_cast<RecordKind>(-1), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CreateRecordList(c.kind, c.count), nullptr)
        << "kind " << static_cast<int>(c.kind) << " count " << c.count;
  }
}

TEST_F(RecordListTest, ThreeButtonNodesAreLinkedBothWaysAndZeroFilled) {
  RecordListPtr list(CreateRecordList(RecordKind::Button, 3));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->previous, nullptr);

  std::vector<RecordNode*> forward;
  for (RecordNode* n = list.get(); n != nullptr && forward.size() < 4; n = n->next) {
    forward.push_back(n);
  }
  ASSERT_EQ(forward.size(), 3u);
  EXPECT_EQ(forward[2]->next, nullptr);

  std::vector<RecordNode*> backward;
  for (RecordNode* n = forward[2]; n != nullptr && backward.size() < 4; n = n->previous) {
    backward.push_back(n);
  }
  EXPECT_EQ(backward, (std::vector<RecordNode*>{forward[2], forward[1], forward[0]}));

  for (const RecordNode* n : forward) {
    EXPECT_EQ(n->kind, RecordKind::Button);
    EXPECT_EQ(n->recordId, 0u);
    EXPECT_EQ(n->reserved, 0u);
    EXPECT_EQ(Bytes(n->payload(), n->payload() + 82), Bytes(82, 0));
  }
}

// Every kind's node holds its whole payload room: filling it to the last
// byte stays inside the block (the address sanitizer watches the edge).
TEST_F(RecordListTest, EveryKindsNodeHoldsItsPayloadRoom) {
  for (int k = 0; k < kRecordKindCount; ++k) {
    const auto kind = static_cast<RecordKind>(k);
    const uint32_t room = KindInfoOf(kind)->payloadRoom;
    RecordListPtr list(CreateRecordList(kind, 2));
    ASSERT_NE(list, nullptr);
    for (RecordNode* n = list.get(); n != nullptr; n = n->next) {
      EXPECT_EQ(Bytes(n->payload(), n->payload() + room), Bytes(room, 0)) << k;
      std::memset(n->payload(), 0xA5, room);
    }
  }
}

// Memory running out at the first, second or third node: no list, and the
// nodes made before are released.
TEST_F(RecordListTest, NoListAndNothingLeftWhenMemoryRunsOut) {
  for (int64_t failing = 1; failing <= 3; ++failing) {
    env_.FailAllocationAt(failing);
    EXPECT_EQ(CreateRecordList(RecordKind::Clock, 3), nullptr) << failing;
    EXPECT_EQ(env_.LiveBlocks(), 0) << failing;
  }
  env_.FailAllocationAt(4);  // past the three nodes: the list is made
  RecordListPtr list(CreateRecordList(RecordKind::Clock, 3));
  EXPECT_NE(list, nullptr);
}

// Walks a list from its first node: it must hold `count` cleared nodes of the
// kind, linked both ways, each node aligned as calloc aligns a block (so
// that its payload lies where it would in a node calloc made: aligned as
// such a block on 64-bit systems, 4 bytes past it on 32-bit ones); then fills
// every payload to its last byte, which must leave every node's header as it
// was. The nodes, in order.
std::vector<RecordNode*> CheckClearedList(RecordNode* first, RecordKind kind, size_t count) {
  const uint32_t room = KindInfoOf(kind)->payloadRoom;
  std::vector<RecordNode*> nodes;
  for (RecordNode* n = first; n != nullptr && nodes.size() <= count; n = n->next) {
    EXPECT_EQ(n->previous, nodes.empty() ? nullptr : nodes.back());
    EXPECT_EQ(n->kind, kind);
    EXPECT_EQ(n->recordId, 0u);
    EXPECT_EQ(n->reserved, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(n) % alignof(std::max_align_t), 0u);
    EXPECT_EQ(n->payload(), reinterpret_cast<uint8_t*>(n) + RecordNode::kPayloadOffset);
    EXPECT_EQ(Bytes(n->payload(), n->payload() + room), Bytes(room, 0)) << nodes.size();
    nodes.push_back(n);
  }
  EXPECT_EQ(nodes.size(), count);
  for (RecordNode* n : nodes) std::memset(n->payload(), 0xA5, room);
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(nodes[i]->kind, kind) << i;
    EXPECT_EQ(nodes[i]->next, i + 1 < nodes.size() ? nodes[i + 1] : nullptr) << i;
    EXPECT_EQ(nodes[i]->previous, i > 0 ? nodes[i - 1] : nullptr) << i;
    EXPECT_EQ(nodes[i]->recordId, 0u) << i;
  }
  return nodes;
}

// A list of many large nodes (a full Event database) is made in one block
// from the system: it must look exactly like one made node by node, keep
// every node inside its own room, and go back to the system with the list.
// Small lists keep one heap block a node.
TEST_F(RecordListTest, LargeListIsLikeOneMadeNodeByNodeAndIsReleasedWhole) {
  constexpr int32_t kCount = 100;  // 4.9 MB of Event nodes
  RecordListPtr list(CreateRecordList(RecordKind::Event, kCount));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(env_.LiveBulkBlocks(), 1);
  EXPECT_EQ(env_.LiveBlocks(), 0);
  CheckClearedList(list.get(), RecordKind::Event, kCount);
  list.reset();
  EXPECT_EQ(env_.LiveBulkBlocks(), 0);

  RecordListPtr small(CreateRecordList(RecordKind::Button, 3));
  EXPECT_EQ(env_.LiveBulkBlocks(), 0);
  EXPECT_EQ(env_.LiveBlocks(), 3);
}

// Without its block a large list is made node by node; memory running out
// at any node of that leaves nothing.
TEST_F(RecordListTest, LargeListWithoutItsBlockIsMadeNodeByNodeOrNotAtAll) {
  env_.FailBulkAllocations(true);
  RecordListPtr list(CreateRecordList(RecordKind::Event, 100));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(env_.LiveBlocks(), 100);
  CheckClearedList(list.get(), RecordKind::Event, 100);
  list.reset();

  for (const int64_t failing : {1, 57, 100}) {
    env_.FailAllocationAt(failing);
    EXPECT_EQ(CreateRecordList(RecordKind::Event, 100), nullptr) << failing;
    EXPECT_EQ(env_.LiveBlocks(), 0) << failing;
  }
}

// A builder made for a kind makes its nodes many at a time: each as
// AllocRecordNode makes it, each in its own room, and every block goes with
// the list, whether it is released or its builder is let go.
TEST_F(RecordListTest, BuilderMakesClearedNodesAndTheListTakesEveryBlock) {
  for (const bool release : {true, false}) {
    SCOPED_TRACE(release ? "list released" : "builder let go");
    RecordListPtr list;
    {
      RecordListBuilder builder(RecordKind::Button, 10);  // a low guess: several blocks
      for (int i = 0; i < 3000; ++i) ASSERT_NE(builder.AppendNew(), nullptr) << i;
      EXPECT_GT(env_.LiveBulkBlocks(), 1);
      if (release) {
        list = builder.Release();
        CheckClearedList(list.get(), RecordKind::Button, 3000);
      }
    }
    list.reset();
    EXPECT_EQ(env_.LiveBulkBlocks(), 0);
  }

  RecordListBuilder unknown(static_cast<RecordKind>(7), 100);
  EXPECT_EQ(unknown.AppendNew(), nullptr);
  RecordListBuilder plain;
  EXPECT_EQ(plain.AppendNew(), nullptr);

  // A block that cannot be had: no node; the next call tries again.
  RecordListBuilder failing(RecordKind::Preferences, 1);
  env_.FailAllocationAt(1);
  EXPECT_EQ(failing.AppendNew(), nullptr);
  ASSERT_NE(failing.AppendNew(), nullptr);
  RecordListPtr list = failing.Release();
  CheckClearedList(list.get(), RecordKind::Preferences, 1);
  EXPECT_EQ(env_.LiveBulkBlocks(), 1);
}

struct ByteOrderCase {
  const char* label;
  RecordKind kind;
  Bytes handheld;  // first payload bytes as the handheld holds them
  Bytes pc;        // the same bytes after conversion
};

class ByteOrderTest : public ::testing::TestWithParam<ByteOrderCase> {};

// The fields are reversed, everything else (up to the last payload byte)
// stays, and converting again restores the handheld's bytes.
TEST_P(ByteOrderTest, ReversesExactlyTheKindsFieldsAndIsItsOwnInverse) {
  const ByteOrderCase& c = GetParam();
  RecordListPtr node(CreateRecordList(c.kind, 1));
  ASSERT_NE(node, nullptr);
  const uint32_t room = KindInfoOf(c.kind)->payloadRoom;
  Bytes handheld(room);
  for (uint32_t i = 0; i < room; ++i) handheld[i] = static_cast<uint8_t>(0x30 + i % 200);
  std::copy(c.handheld.begin(), c.handheld.end(), handheld.begin());
  Bytes pc = handheld;
  std::copy(c.pc.begin(), c.pc.end(), pc.begin());

  std::memcpy(node->payload(), handheld.data(), room);
  ConvertByteOrder(node.get());
  EXPECT_EQ(Bytes(node->payload(), node->payload() + room), pc);
  ConvertByteOrder(node.get());
  EXPECT_EQ(Bytes(node->payload(), node->payload() + room), handheld);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ByteOrderTest,
    ::testing::Values(ByteOrderCase{"Clock",
                                    RecordKind::Clock,
                                    {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09},
                                    {0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 0x09}},
                      ByteOrderCase{"Button",
                                    RecordKind::Button,
                                    {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19},
                                    {0x14, 0x13, 0x12, 0x11, 0x18, 0x17, 0x16, 0x15, 0x19}},
                      // 258 and 5 on the PC.
                      ByteOrderCase{"Event",
                                    RecordKind::Event,
                                    {0x00, 0x00, 0x01, 0x02, 0x00, 0x05, 0x07, 0x08},
                                    {0x02, 0x01, 0x00, 0x00, 0x05, 0x00, 0x07, 0x08}},
                      ByteOrderCase{"Update",
                                    RecordKind::Update,
                                    {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29},
                                    {0x24, 0x23, 0x22, 0x21, 0x28, 0x27, 0x26, 0x25, 0x29}},
                      ByteOrderCase{"Preferences",
                                    RecordKind::Preferences,
                                    {0x00, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x07},
                                    {0x2A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07}}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(RecordListTest, NodeOfAnUnknownKindIsNotConverted) {
  RecordListPtr node(CreateRecordList(RecordKind::Clock, 1));
  ASSERT_NE(node, nullptr);
  const Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(node->payload(), bytes.data(), bytes.size());
  node->kind = static_cast<RecordKind>(7);
  ConvertByteOrder(node.get());
  node->kind = RecordKind::Clock;
  EXPECT_EQ(Bytes(node->payload(), node->payload() + 8), bytes);
}

TEST_F(RecordListTest, RecordBufferTakesTheLow16BitsOfTheSize) {
  const struct {
    uint32_t size;
    uint16_t bytes;
  } cases[] = {{48980, 48980}, {65536 + 13, 13}, {81, 81}};
  for (const auto& c : cases) {
    RawRecordInfo info{};
    info.bufferSize = 0x7777;
    ASSERT_EQ(AllocRecordBuffer(&info, c.size), 0) << c.size;
    ASSERT_NE(test::Value(info.buffer), nullptr);
    EXPECT_EQ(test::Value(info.bufferSize), c.bytes) << c.size;
    EXPECT_EQ(Bytes(info.buffer, info.buffer + c.bytes), Bytes(c.bytes, 0)) << c.size;
    FreeRecordBuffer(&info);
    EXPECT_EQ(test::Value(info.buffer), nullptr);
    EXPECT_EQ(test::Value(info.bufferSize), 0);
  }
}

TEST_F(RecordListTest, RecordBufferFailureLeavesNoBufferAndSizeZero) {
  uint8_t stale = 0;
  RawRecordInfo info{};
  info.buffer = &stale;
  info.bufferSize = 50;
  env_.FailAllocationAt(1);
  EXPECT_EQ(AllocRecordBuffer(&info, 50), -1);
  EXPECT_EQ(test::Value(info.buffer), nullptr);
  EXPECT_EQ(test::Value(info.bufferSize), 0);
}

}  // namespace
}  // namespace sormel
