#include "handheld/record_list.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "base/record_layout.h"
#include "platform/memory/bulk_memory.h"

namespace sormel {
namespace {

// The payload room is the record size rounded up to an even number.
constexpr uint32_t RoomFor(uint32_t size) {
  return (size + 1) / 2 * 2;
}
constexpr KindInfo kKinds[kRecordKindCount] = {
    {layout::kDatabaseNames[0], layout::kClockRecordSize, RoomFor(layout::kClockRecordSize)},
    {layout::kDatabaseNames[1], layout::kButtonRecordSize, RoomFor(layout::kButtonRecordSize)},
    {layout::kDatabaseNames[2], layout::kEventRecordSize, RoomFor(layout::kEventRecordSize)},
    {layout::kDatabaseNames[3], layout::kUpdateRecordSize, RoomFor(layout::kUpdateRecordSize)},
    {layout::kDatabaseNames[4], layout::kPreferencesRecordSize,
     RoomFor(layout::kPreferencesRecordSize)},
};
static_assert(kKinds[1].payloadRoom == 82 && kKinds[4].payloadRoom == 574);

// The payload fields that the handheld holds most significant byte first:
// (offset, width) pairs, width 0 ends a row.
struct SwappedField {
  uint8_t offset;
  uint8_t width;
};
constexpr SwappedField kSwapped[kRecordKindCount][2] = {
    {{0, 4}, {4, 4}},  // Clock
    {{0, 4}, {4, 4}},  // Button
    {{0, 4}, {4, 2}},  // Event
    {{0, 4}, {4, 4}},  // Update
    {{0, 4}, {0, 0}},  // Preferences
};

// Test hook: the allocation counted down to 1 fails.
int64_t failAllocationCountdown = 0;

bool AllocationShouldFail() {
  if (failAllocationCountdown <= 0) return false;
  return --failAllocationCountdown == 0;
}

int KindIndex(RecordKind kind) {
  const auto k = static_cast<int32_t>(kind);
  return (k >= 0 && k < kRecordKindCount) ? k : -1;
}

size_t NodeBytes(const KindInfo& info) {
  return RecordNode::kPayloadOffset + info.payloadRoom;
}

// Large lists in one block.
//
// A full Event database is some 200 nodes of 49 KB. Made one by one with
// calloc, each node's pages are first cleared by the allocator and then
// faulted in one 4 KiB page at a time, which costs more than decoding the
// events. A list of at least kBulkListBytes is therefore made in one bulk
// block from the system, already zero and backed by large pages where the
// system has them, with the nodes side by side in it. Smaller lists keep one
// calloc block a node.
//
// Every node is still released the way it was obtained: FreeRecordList looks
// each node up in the table of live bulk blocks; a node inside one counts
// that block's live nodes down, and the block goes back to the system with
// its last node. Any other node is freed. So a list may be released in any
// order or in pieces, as with one block a node.
constexpr uint64_t kBulkListBytes = uint64_t{1} << 20;

struct BulkBlock {
  uint8_t* begin;
  size_t bytes;
  size_t liveNodes;
};

std::mutex bulkMutex;
std::vector<BulkBlock>& BulkBlocks() {
  // A plain static: the library may be unloaded, and its table with it, once
  // every list is released.
  static std::vector<BulkBlock> blocks;
  return blocks;
}

// Nodes lie kNodeAlignment apart so that each payload is aligned as calloc
// would align it.
constexpr size_t kNodeAlignment = alignof(std::max_align_t);

size_t NodeStride(const KindInfo& info) {
  return (NodeBytes(info) + kNodeAlignment - 1) / kNodeAlignment * kNodeAlignment;
}

// Records a bulk block holding liveNodes nodes; false (nothing recorded)
// when the table cannot grow.
bool RecordBulkBlock(uint8_t* begin, size_t bytes, size_t liveNodes) {
  std::lock_guard<std::mutex> lock(bulkMutex);
  try {
    BulkBlocks().push_back(BulkBlock{begin, bytes, liveNodes});
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// count cleared nodes of the kind chained in one bulk block, or nullptr when
// the block cannot be had or recorded (the caller then makes them one by one).
RecordNode* CreateBulkList(RecordKind kind, const KindInfo& info, size_t count, size_t bytes) {
  auto* block = static_cast<uint8_t*>(AllocBulkBlock(bytes));
  if (block == nullptr) return nullptr;
  if (!RecordBulkBlock(block, bytes, count)) {
    FreeBulkBlock(block, bytes);
    return nullptr;
  }
  const size_t stride = NodeStride(info);
  RecordNode* previous = nullptr;
  for (size_t i = 0; i < count; ++i) {
    // The block is zero already: next, previous, record id and reserved are
    // zero, and so is every payload byte.
    auto* node = reinterpret_cast<RecordNode*>(block + i * stride);
    node->kind = kind;
    node->previous = previous;
    if (previous != nullptr) previous->next = node;
    previous = node;
  }
  return reinterpret_cast<RecordNode*>(block);
}

// Counts n nodes of blocks[b] gone; the block goes back to the system with
// its last node. The caller holds bulkMutex.
void DropNodes(std::vector<BulkBlock>& blocks, size_t b, size_t n) {
  blocks[b].liveNodes -= n;
  if (blocks[b].liveNodes != 0) return;
  FreeBulkBlock(blocks[b].begin, blocks[b].bytes);
  blocks[b] = blocks.back();
  blocks.pop_back();
}

// Releases one node the way it was obtained; the caller holds bulkMutex.
void ReleaseNode(RecordNode* node) {
  std::vector<BulkBlock>& blocks = BulkBlocks();
  const auto* at = reinterpret_cast<const uint8_t*>(node);
  for (size_t b = 0; b < blocks.size(); ++b) {
    if (at >= blocks[b].begin && at < blocks[b].begin + blocks[b].bytes) {
      DropNodes(blocks, b, 1);
      return;
    }
  }
  std::free(node);
}

}  // namespace

static_assert(RecordNode::kPayloadOffset >= sizeof(RecordNode));

const KindInfo* KindInfoOf(RecordKind kind) {
  const int k = KindIndex(kind);
  return k < 0 ? nullptr : &kKinds[k];
}

RecordNode* AllocRecordNode(RecordKind kind) {
  const KindInfo* info = KindInfoOf(kind);
  // Only the five kinds have a size; any other value gets no node, so that no
  // node is ever written outside its own block.
  if (info == nullptr || AllocationShouldFail()) return nullptr;
  void* block = std::calloc(1, NodeBytes(*info));
  if (block == nullptr) return nullptr;
  auto* node = static_cast<RecordNode*>(block);
  node->kind = kind;
  node->next = nullptr;
  node->previous = nullptr;
  node->recordId = 0;
  node->reserved = 0;
  return node;
}

void FreeRecordList(RecordNode* first) {
  if (first == nullptr) return;
  std::lock_guard<std::mutex> lock(bulkMutex);
  while (first != nullptr) {
    RecordNode* next = first->next;
    ReleaseNode(first);
    first = next;
  }
}

RecordNode* CreateRecordList(RecordKind kind, int32_t count) {
  if (count <= 0) return nullptr;
  const KindInfo* info = KindInfoOf(kind);
  if (info == nullptr) return nullptr;
  const uint64_t bulkBytes = static_cast<uint64_t>(count) * NodeStride(*info);
  if (bulkBytes >= kBulkListBytes && bulkBytes <= SIZE_MAX / 2) {
    // The allocation test hook counts the nodes of a bulk list as if they
    // were made one by one.
    for (int32_t i = 0; i < count; ++i) {
      if (AllocationShouldFail()) return nullptr;
    }
    RecordNode* first =
        CreateBulkList(kind, *info, static_cast<size_t>(count), static_cast<size_t>(bulkBytes));
    if (first != nullptr) return first;
  }
  RecordListBuilder list;
  for (int32_t i = 0; i < count; ++i) {
    RecordNode* node = AllocRecordNode(kind);
    if (node == nullptr) return nullptr;  // the nodes made so far go with the builder
    list.Append(node);
  }
  return list.Release().release();
}

void RecordListBuilder::Append(RecordNode* node) {
  node->next = nullptr;
  node->previous = last_;
  if (last_ == nullptr) {
    list_.reset(node);
  } else {
    last_->next = node;
  }
  last_ = node;
}

// A batch's blocks hold at least kBatchMinBytes (so that a small file does
// not take a block a node) and at most kBatchMaxBytes, whatever the guess.
constexpr size_t kBatchMinBytes = size_t{64} << 10;
constexpr size_t kBatchMaxBytes = size_t{8} << 20;

NodeBatch::NodeBatch(RecordKind kind, size_t expectedNodes) : kind_(kind) {
  const KindInfo* info = KindInfoOf(kind);
  if (info != nullptr) stride_ = NodeStride(*info);
  const size_t minNodes = stride_ == 0 ? 1 : kBatchMinBytes / stride_;
  const size_t maxNodes = stride_ == 0 ? 1 : kBatchMaxBytes / stride_;
  nextNodes_ = std::min(std::max(expectedNodes, minNodes), maxNodes);
}

NodeBatch::~NodeBatch() {
  Seal();
}

// Gives back the nodes of the current block that were never handed out;
// the block goes when none of its nodes is left.
void NodeBatch::Seal() {
  const size_t unused = capacity_ - used_;
  // While nodes are unused the block's live count includes them, so the
  // block is still recorded; a full block may already be gone with its
  // last node.
  if (block_ != nullptr && unused > 0) {
    std::lock_guard<std::mutex> lock(bulkMutex);
    std::vector<BulkBlock>& blocks = BulkBlocks();
    for (size_t b = 0; b < blocks.size(); ++b) {
      if (blocks[b].begin == block_) {
        DropNodes(blocks, b, unused);
        break;
      }
    }
  }
  block_ = nullptr;
  capacity_ = used_ = 0;
}

RecordNode* NodeBatch::Alloc() {
  if (stride_ == 0 || AllocationShouldFail()) return nullptr;
  if (used_ == capacity_) {
    Seal();
    // Nodes never number more than the address space allows, so the
    // product stays far inside size_t: nextNodes_ <= kBatchMaxBytes / stride_.
    const size_t bytes = nextNodes_ * stride_;
    auto* block = static_cast<uint8_t*>(AllocBulkBlock(bytes));
    if (block == nullptr) return nullptr;
    if (!RecordBulkBlock(block, bytes, nextNodes_)) {
      FreeBulkBlock(block, bytes);
      return nullptr;
    }
    block_ = block;
    capacity_ = nextNodes_;
    nextNodes_ = std::min(2 * nextNodes_, std::max<size_t>(kBatchMaxBytes / stride_, 1));
  }
  // The block is zero already: only the kind is set.
  auto* node = reinterpret_cast<RecordNode*>(block_ + used_ * stride_);
  ++used_;
  node->kind = kind_;
  return node;
}

int32_t AllocRecordBuffer(RawRecordInfo* info, uint32_t size) {
  info->bufferSize = 0;
  const uint16_t bytes = static_cast<uint16_t>(size);  // only the low 16 bits count
  // calloc(0) may give a null or a unique pointer; ask for at least one byte so
  // that a null answer always means memory ran out.
  void* buffer = AllocationShouldFail() ? nullptr : std::calloc(bytes == 0 ? 1 : bytes, 1);
  info->buffer = static_cast<uint8_t*>(buffer);
  if (buffer == nullptr) return -1;
  info->bufferSize = bytes;
  return 0;
}

void FreeRecordBuffer(RawRecordInfo* info) {
  std::free(info->buffer);
  info->buffer = nullptr;
  info->bufferSize = 0;
}

void ConvertByteOrder(RecordNode* node) {
  const int k = KindIndex(node->kind);
  if (k < 0) return;
  uint8_t* payload = node->payload();
  for (const SwappedField& field : kSwapped[k]) {
    if (field.width == 0) break;
    uint8_t* p = payload + field.offset;
    for (int lo = 0, hi = field.width - 1; lo < hi; ++lo, --hi) {
      const uint8_t t = p[lo];
      p[lo] = p[hi];
      p[hi] = t;
    }
  }
}

namespace testing {
void FailAllocationAt(int64_t n) {
  failAllocationCountdown = n;
}

size_t LiveBulkBlocks() {
  std::lock_guard<std::mutex> lock(bulkMutex);
  return BulkBlocks().size();
}
}  // namespace testing

}  // namespace sormel
