// Whole-database transfers against the Sync Manager stand-in over a
// temporary handheld folder.
#include "handheld/transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "handheld/record_list.h"
#include "handheld_test_support.h"
#include "tests/support/fault_env.h"

namespace sormel {
namespace {

using test::Bytes;
using test::ImageRecord;

constexpr int32_t kProbe = 0x7E57;
constexpr int32_t kStaged = 0x4242;

// The calls of op ("read" or "write") made so far number exactly `made`:
// call made+1 is staged to fail with kProbe, and the very next call must be
// that one.
void ExpectCallsMade(const char* op, uint32_t made) {
  ASSERT_EQ(SyncHostInjectFault(op, made + 1, kProbe), kSyncOk);
  RawRecordInfo info{};
  const int32_t status =
      std::strcmp(op, "read") == 0 ? SyncReadRecordByIndex(&info) : SyncWriteRec(&info);
  EXPECT_EQ(status, kProbe) << op << " calls made so far are not " << made;
}

Bytes Pattern(size_t size, uint8_t first) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// The byte-order rule for the kinds whose fields are two 4-byte words at 0
// and 4 (Clock, Button, Update), written out here on its own.
Bytes SwapTwoWords(Bytes b) {
  std::reverse(b.begin(), b.begin() + 4);
  std::reverse(b.begin() + 4, b.begin() + 8);
  return b;
}

Bytes Payload(const RecordNode* node, size_t size) {
  return Bytes(node->payload(), node->payload() + size);
}

std::vector<const RecordNode*> Nodes(const RecordNode* first) {
  std::vector<const RecordNode*> nodes;
  for (; first != nullptr; first = first->next) nodes.push_back(first);
  return nodes;
}

class TransferTest : public test::SyncManagerTest {
 protected:
  test::FaultEnv env_;

  // Three Clock records with ids 0x501.. and distinct patterns.
  std::vector<ImageRecord> ThreeClockRecords() {
    return {{0x40, 0x000501, Pattern(50, 0x10)},
            {0x40, 0x000502, Pattern(50, 0x50)},
            {0x40, 0x000503, Pattern(50, 0x90)}};
  }
};

// --- CopyHHtoPC -----------------------------------------------------------------

TEST_F(TransferTest, EmptyDatabaseGivesNoListAndNoRead) {
  PutDb("KRZ7evnt", {});
  const uint8_t handle = Open("KRZ7evnt");
  RecordNode* list = reinterpret_cast<RecordNode*>(&list);  // must be overwritten
  EXPECT_EQ(CopyHHtoPC(handle, &list, RecordKind::Event, 48980), 0);
  EXPECT_EQ(list, nullptr);
  ExpectCallsMade("read", 0);
}

TEST_F(TransferTest, ClockRecordsComeInIndexOrderWithIdsAndPcByteOrder) {
  const auto records = ThreeClockRecords();
  PutDb("KRZ7clok", records);
  const uint8_t handle = Open("KRZ7clok");
  RecordNode* raw = nullptr;
  EXPECT_EQ(CopyHHtoPC(handle, &raw, RecordKind::Clock, 50), 0);
  RecordListPtr list(raw);

  const auto nodes = Nodes(list.get());
  ASSERT_EQ(nodes.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(nodes[k]->kind, RecordKind::Clock);
    EXPECT_EQ(nodes[k]->recordId, records[k].id);
    EXPECT_EQ(Payload(nodes[k], 50), SwapTwoWords(records[k].data)) << "node " << k;
  }
  ExpectCallsMade("read", 4);  // three records, then the answer 0x4003
}

TEST_F(TransferTest, ShortEventRecordFillsOnlyItsBytes) {
  Bytes data(100, 0x77);
  const Bytes head = {0x00, 0x00, 0x01, 0x02, 0x00, 0x05};
  std::copy(head.begin(), head.end(), data.begin());
  PutDb("KRZ7evnt", {{0x40, 0x000777, data}});
  const uint8_t handle = Open("KRZ7evnt");
  RecordNode* raw = nullptr;
  EXPECT_EQ(CopyHHtoPC(handle, &raw, RecordKind::Event, 48980), 0);
  RecordListPtr list(raw);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->next, nullptr);

  Bytes expected(48980, 0);
  std::fill(expected.begin() + 6, expected.begin() + 100, 0x77);
  const Bytes converted = {0x02, 0x01, 0x00, 0x00, 0x05, 0x00};
  std::copy(converted.begin(), converted.end(), expected.begin());
  EXPECT_EQ(Payload(list.get(), 48980), expected);
}

// A read failing on the second record: the status comes back, the list
// holds all three nodes, only the first filled.
TEST_F(TransferTest, ReadFailureKeepsTheListWithTheRecordsReadBeforeIt) {
  struct Case {
    const char* label;
    size_t secondSize;  // a record larger than the buffer cannot be read
    bool stageFault;
    int32_t expected;
  };
  const Case cases[] = {
      {"StagedReadFailure", 50, true, kStaged},
      {"RecordLargerThanTheBuffer", 51, false, kSyncErrRecordTooBig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SyncHostReset();
    ASSERT_EQ(SyncRegisterConduit(&conduit_), kSyncOk);
    auto records = ThreeClockRecords();
    records[1].data = Pattern(c.secondSize, 0x50);
    PutDb("KRZ7clok", records);
    if (c.stageFault) {
      ASSERT_EQ(SyncHostInjectFault("read", 2, kStaged), kSyncOk);
    }
    const uint8_t handle = Open("KRZ7clok");
    RecordNode* raw = nullptr;
    EXPECT_EQ(CopyHHtoPC(handle, &raw, RecordKind::Clock, 50), c.expected);
    RecordListPtr list(raw);
    const auto nodes = Nodes(list.get());
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0]->recordId, 0x000501u);
    EXPECT_EQ(Payload(nodes[0], 50), SwapTwoWords(records[0].data));
    for (size_t k = 1; k < 3; ++k) {
      EXPECT_EQ(nodes[k]->recordId, 0u);
      EXPECT_EQ(Payload(nodes[k], 50), Bytes(50, 0));
    }
  }
}

TEST_F(TransferTest, FailedCountGivesNoListAndItsStatus) {
  PutDb("KRZ7clok", ThreeClockRecords());
  const uint8_t handle = Open("KRZ7clok");
  const struct {
    const char* label;
    uint8_t handle;
    bool stageFault;
    int32_t expected;
  } cases[] = {
      {"StagedCountFailure", handle, true, kStaged},
      {"BadHandle", static_cast<uint8_t>(handle + 1), false, kSyncErrBadHandle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SyncHostClearFaults();
    if (c.stageFault) {
      ASSERT_EQ(SyncHostInjectFault("count", 1, kStaged), kSyncOk);
    }
    RecordNode* list = reinterpret_cast<RecordNode*>(&list);
    EXPECT_EQ(CopyHHtoPC(c.handle, &list, RecordKind::Clock, 50), c.expected);
    EXPECT_EQ(list, nullptr);
  }
  ExpectCallsMade("read", 0);
}

// Memory running out for the record buffer (allocation 1) or a node
// (allocations 2 to 4): result 1, no list, nothing read, nothing leaked.
TEST_F(TransferTest, MemoryRunningOutGivesOneAndNoList) {
  PutDb("KRZ7clok", ThreeClockRecords());
  for (int64_t failing : {1, 2, 4}) {
    SCOPED_TRACE(failing);
    SyncHostReset();
    ASSERT_EQ(SyncRegisterConduit(&conduit_), kSyncOk);
    const uint8_t handle = Open("KRZ7clok");
    env_.FailAllocationAt(failing);
    RecordNode* list = reinterpret_cast<RecordNode*>(&list);
    EXPECT_EQ(CopyHHtoPC(handle, &list, RecordKind::Clock, 50), 1);
    EXPECT_EQ(list, nullptr);
    env_.FailAllocationAt(0);
    EXPECT_EQ(env_.LiveBlocks(), 0);
    ExpectCallsMade("read", 0);
  }
}

// A record appears after the count was taken (added while the first record
// is read): reading stops at the last node, the list holds what was counted,
// and the result says the database was not read whole, so that it is not
// emptied. The extra record stays on the handheld.
TEST_F(TransferTest, MoreRecordsThanCountedStopsAtTheLastNode) {
  auto records = ThreeClockRecords();
  records.pop_back();
  PutDb("KRZ7clok", records);
  const uint8_t handle = Open("KRZ7clok");
  bool added = false;
  reports_.onProgress = [&] {
    if (added) return;
    added = true;
    Bytes extra = Pattern(50, 0xC0);
    RawRecordInfo info{};
    info.dbHandle = handle;
    info.recordSize = 50;
    info.bufferSize = 50;
    info.buffer = extra.data();
    EXPECT_EQ(SyncWriteRec(&info), kSyncOk);
  };
  RecordNode* raw = nullptr;
  EXPECT_EQ(CopyHHtoPC(handle, &raw, RecordKind::Clock, 50), kCopyMoreRecordsThanCounted);
  RecordListPtr list(raw);
  const auto nodes = Nodes(list.get());
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(Payload(nodes[0], 50), SwapTwoWords(records[0].data));
  EXPECT_EQ(Payload(nodes[1], 50), SwapTwoWords(records[1].data));
  EXPECT_EQ(SyncCloseDB(handle), kSyncOk);
  EXPECT_EQ(test::ReadImage(test::ReadFile(DbPath("KRZ7clok"))).records.size(), 3u);
}

// --- CopyPCtoHH -----------------------------------------------------------------

TEST_F(TransferTest, NoListWritesNothing) {
  EXPECT_EQ(CopyPCtoHH(0, nullptr, 81), 0);
  ExpectCallsMade("write", 0);
}

// Node k goes out as record id k (0 asks the handheld for a fresh id, here
// the seed 0x2A000 of the database), 81 bytes, attributes 0x40, category 0,
// each payload converted in the node itself.
TEST_F(TransferTest, ButtonNodesAreWrittenByPositionInHandheldOrder) {
  PutDb("KRZ7ibut", {});
  const uint8_t handle = Open("KRZ7ibut");
  RecordListPtr list(CreateRecordList(RecordKind::Button, 2));
  ASSERT_NE(list, nullptr);
  const Bytes pc0 = Pattern(82, 0x01), pc1 = Pattern(82, 0x81);
  std::memcpy(list->payload(), pc0.data(), 82);
  std::memcpy(list->next->payload(), pc1.data(), 82);
  list->recordId = 0x4444;  // a node's own id is not what is sent

  EXPECT_EQ(CopyPCtoHH(handle, list.get(), 81), 0);
  EXPECT_EQ(Payload(list.get(), 82), SwapTwoWords(pc0));
  EXPECT_EQ(Payload(list->next, 82), SwapTwoWords(pc1));
  ASSERT_EQ(SyncCloseDB(handle), kSyncOk);

  const auto written = test::ReadImage(test::ReadFile(DbPath("KRZ7ibut"))).records;
  const Bytes hh0 = SwapTwoWords(pc0), hh1 = SwapTwoWords(pc1);
  EXPECT_EQ(written,
            (std::vector<ImageRecord>{{0x40, 0x02A000, Bytes(hh0.begin(), hh0.end() - 1)},
                                      {0x40, 0x000001, Bytes(hh1.begin(), hh1.end() - 1)}}));
}

// The second write of three fails: its status comes back at once, the first
// record is on the handheld, the second node was converted, the third not.
TEST_F(TransferTest, FailedWriteStopsTheUpload) {
  PutDb("KRZ7updt", {});
  ASSERT_EQ(SyncHostInjectFault("write", 2, kStaged), kSyncOk);
  const uint8_t handle = Open("KRZ7updt");
  RecordListPtr list(CreateRecordList(RecordKind::Update, 3));
  ASSERT_NE(list, nullptr);
  std::vector<Bytes> pc;
  uint8_t first = 0x10;
  for (RecordNode* n = list.get(); n != nullptr; n = n->next, first += 0x20) {
    pc.push_back(Pattern(14, first));
    std::memcpy(n->payload(), pc.back().data(), 14);
  }

  EXPECT_EQ(CopyPCtoHH(handle, list.get(), 13), kStaged);
  const auto nodes = Nodes(list.get());
  EXPECT_EQ(Payload(nodes[1], 14), SwapTwoWords(pc[1]));
  EXPECT_EQ(Payload(nodes[2], 14), pc[2]);
  ASSERT_EQ(SyncCloseDB(handle), kSyncOk);
  const Bytes hh0 = SwapTwoWords(pc[0]);
  EXPECT_EQ(test::ReadImage(test::ReadFile(DbPath("KRZ7updt"))).records,
            (std::vector<ImageRecord>{{0x40, 0x02A000, Bytes(hh0.begin(), hh0.begin() + 13)}}));
}

TEST_F(TransferTest, NoUploadBufferGivesMinusOneAndWritesNothing) {
  PutDb("KRZ7clok", {});
  const uint8_t handle = Open("KRZ7clok");
  RecordListPtr list(CreateRecordList(RecordKind::Clock, 1));
  ASSERT_NE(list, nullptr);
  const Bytes pc = Pattern(50, 0x01);
  std::memcpy(list->payload(), pc.data(), 50);
  env_.FailAllocationAt(1);
  EXPECT_EQ(CopyPCtoHH(handle, list.get(), 50), -1);
  EXPECT_EQ(Payload(list.get(), 50), pc);
  ExpectCallsMade("write", 0);
}

// Uploaded, closed, reopened and downloaded: the same payloads in PC order,
// record ids as the handheld gave them.
TEST_F(TransferTest, UploadThenDownloadGivesThePayloadsBack) {
  PutDb("KRZ7clok", {});
  uint8_t handle = Open("KRZ7clok");
  RecordListPtr out(CreateRecordList(RecordKind::Clock, 3));
  ASSERT_NE(out, nullptr);
  std::vector<Bytes> pc;
  uint8_t first = 0x05;
  for (RecordNode* n = out.get(); n != nullptr; n = n->next, first += 0x40) {
    pc.push_back(Pattern(50, first));
    std::memcpy(n->payload(), pc.back().data(), 50);
  }
  ASSERT_EQ(CopyPCtoHH(handle, out.get(), 50), 0);
  ASSERT_EQ(SyncCloseDB(handle), kSyncOk);

  handle = Open("KRZ7clok");
  RecordNode* raw = nullptr;
  ASSERT_EQ(CopyHHtoPC(handle, &raw, RecordKind::Clock, 50), 0);
  RecordListPtr back(raw);
  const auto nodes = Nodes(back.get());
  ASSERT_EQ(nodes.size(), 3u);
  const uint32_t ids[] = {0x02A000, 1, 2};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(Payload(nodes[k], 50), pc[k]) << k;
    EXPECT_EQ(nodes[k]->recordId, ids[k]) << k;
  }
}

// A record size above the kind's payload room never takes a byte from
// outside a node or puts one outside it (the address sanitizer watches):
// uploads pad with zeros, downloads keep what the node holds.
TEST_F(TransferTest, RecordSizeAboveThePayloadRoomStaysInsideTheNodes) {
  PutDb("KRZ7updt", {});
  uint8_t handle = Open("KRZ7updt");
  RecordListPtr out(CreateRecordList(RecordKind::Update, 1));
  ASSERT_NE(out, nullptr);
  const Bytes pc = Pattern(14, 0x01);
  std::memcpy(out->payload(), pc.data(), 14);
  ASSERT_EQ(CopyPCtoHH(handle, out.get(), 20), 0);
  ASSERT_EQ(SyncCloseDB(handle), kSyncOk);
  Bytes sent = SwapTwoWords(pc);
  sent.resize(20, 0);
  EXPECT_EQ(test::ReadImage(test::ReadFile(DbPath("KRZ7updt"))).records,
            (std::vector<ImageRecord>{{0x40, 0x02A000, sent}}));

  handle = Open("KRZ7updt");
  RecordNode* raw = nullptr;
  ASSERT_EQ(CopyHHtoPC(handle, &raw, RecordKind::Update, 20), 0);
  RecordListPtr back(raw);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Payload(back.get(), 14), pc);
}

}  // namespace
}  // namespace sormel
