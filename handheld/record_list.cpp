#include "handheld/record_list.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/record_layout.h"
#include "platform/os/env.h"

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

int KindIndex(RecordKind kind) {
  const auto k = static_cast<int32_t>(kind);
  return (k >= 0 && k < kRecordKindCount) ? k : -1;
}

size_t NodeBytes(const KindInfo& info) {
  return RecordNode::kPayloadOffset + info.payloadRoom;
}

// Where a node's memory comes from.
//
// Every node is preceded by its tag: the header of the bulk block that holds
// it, or null for a node that is a heap block of its own (AllocRecordNode).
// FreeRecordList reads each node's tag and so releases every node the way it
// was obtained, with no table to look anything up in. The tag takes
// kNodeAlignment bytes, so that each node, and each payload, stays aligned as
// calloc would align it.
constexpr size_t kNodeAlignment = alignof(std::max_align_t);

struct BulkBlock;
struct NodeTag {
  BulkBlock* block;
};
constexpr size_t kTagRoom = (sizeof(NodeTag) + kNodeAlignment - 1) / kNodeAlignment * kNodeAlignment;

NodeTag* TagOf(RecordNode* node) {
  return reinterpret_cast<NodeTag*>(reinterpret_cast<uint8_t*>(node) - kTagRoom);
}
RecordNode* NodeAfter(uint8_t* tag) {
  return reinterpret_cast<RecordNode*>(tag + kTagRoom);
}

// Large lists in bulk blocks.
//
// A full Event database is some 200 nodes of 49 KB. Made one by one with
// calloc, each node's pages are first cleared by the allocator and then
// faulted in one 4 KiB page at a time, which costs more than decoding the
// events. A list of at least kBulkListBytes is therefore made in one bulk
// block from the system, already zero and backed by large pages where the
// system has them, with the nodes side by side in it; the text-file readers
// take theirs the same way, a block at a time (RecordListBuilder). Smaller
// lists keep one calloc block a node.
//
// A bulk block starts with this header, then holds tagged nodes kStride
// apart. The list that holds a block's nodes releases the block: a list is
// released whole, so every node of the block goes with it.
struct BulkBlock {
  size_t bytes;           // as asked of AllocBulk
  BulkBlock* nextToFree;  // while the list is being released
  bool queued;            // on the chain of nextToFree
};
constexpr size_t kBlockHeaderRoom =
    (sizeof(BulkBlock) + kNodeAlignment - 1) / kNodeAlignment * kNodeAlignment;

constexpr uint64_t kBulkListBytes = uint64_t{1} << 20;

// Bytes from one tagged node of a bulk block to the next.
size_t NodeStride(const KindInfo& info) {
  return (kTagRoom + NodeBytes(info) + kNodeAlignment - 1) / kNodeAlignment * kNodeAlignment;
}

// A zero bulk block for `nodes` nodes of `stride` bytes, its header set;
// nullptr when the system has no memory for it. The caller has checked
// that the size fits.
BulkBlock* NewBulkBlock(size_t nodes, size_t stride) {
  const size_t bytes = kBlockHeaderRoom + nodes * stride;
  auto* block = static_cast<BulkBlock*>(os::CurrentEnv().AllocBulk(bytes));
  if (block != nullptr) block->bytes = bytes;  // the rest of the header is zero
  return block;
}

// The i-th node of a block, cleared (the block is zero already), its tag and
// kind set.
RecordNode* NodeOfBlock(BulkBlock* block, size_t stride, size_t i, RecordKind kind) {
  uint8_t* tag = reinterpret_cast<uint8_t*>(block) + kBlockHeaderRoom + i * stride;
  reinterpret_cast<NodeTag*>(tag)->block = block;
  RecordNode* node = NodeAfter(tag);
  node->kind = kind;
  return node;
}

// count cleared nodes of the kind chained in one bulk block, or nullptr when
// the block cannot be had (the caller then makes them one by one).
RecordNode* CreateBulkList(RecordKind kind, size_t stride, size_t count) {
  BulkBlock* block = NewBulkBlock(count, stride);
  if (block == nullptr) return nullptr;
  RecordNode* first = nullptr;
  RecordNode* previous = nullptr;
  for (size_t i = 0; i < count; ++i) {
    // next, previous, record id and reserved are zero, and so is every
    // payload byte.
    RecordNode* node = NodeOfBlock(block, stride, i, kind);
    node->previous = previous;
    if (previous != nullptr) {
      previous->next = node;
    } else {
      first = node;
    }
    previous = node;
  }
  return first;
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
  if (info == nullptr) return nullptr;
  void* block = os::CurrentEnv().AllocZeroed(kTagRoom + NodeBytes(*info));
  if (block == nullptr) return nullptr;
  // The block is zero: the tag (no bulk block), next, previous, record id and
  // reserved are zero already.
  RecordNode* node = NodeAfter(static_cast<uint8_t*>(block));
  node->kind = kind;
  return node;
}

void FreeRecordList(RecordNode* first) {
  // A node's own block goes at once; a bulk block is chained (in its own
  // header) the first time one of its nodes comes by, and goes after the
  // walk, since later nodes of the list may lie in it.
  BulkBlock* blocks = nullptr;
  os::Env& env = os::CurrentEnv();
  while (first != nullptr) {
    RecordNode* next = first->next;
    NodeTag* tag = TagOf(first);
    if (tag->block == nullptr) {
      env.FreeZeroed(tag);
    } else if (!tag->block->queued) {
      tag->block->queued = true;
      tag->block->nextToFree = blocks;
      blocks = tag->block;
    }
    first = next;
  }
  while (blocks != nullptr) {
    BulkBlock* next = blocks->nextToFree;
    env.FreeBulk(blocks, blocks->bytes);
    blocks = next;
  }
}

RecordNode* CreateRecordList(RecordKind kind, int32_t count) {
  if (count <= 0) return nullptr;
  const KindInfo* info = KindInfoOf(kind);
  if (info == nullptr) return nullptr;
  const size_t stride = NodeStride(*info);
  const uint64_t bulkBytes = static_cast<uint64_t>(count) * stride;
  if (bulkBytes >= kBulkListBytes && bulkBytes <= SIZE_MAX / 2) {
    RecordNode* first = CreateBulkList(kind, stride, static_cast<size_t>(count));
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

// A builder's blocks hold at least kBatchMinBytes (so that a small file does
// not take a block a node) and at most kBatchMaxBytes, whatever the guess.
constexpr size_t kBatchMinBytes = size_t{64} << 10;
constexpr size_t kBatchMaxBytes = size_t{8} << 20;

RecordListBuilder::RecordListBuilder(RecordKind kind, size_t expectedNodes) : kind_(kind) {
  const KindInfo* info = KindInfoOf(kind);
  if (info == nullptr) return;  // stride_ 0: AppendNew makes nothing
  stride_ = NodeStride(*info);
  nextNodes_ = std::min(std::max(expectedNodes, kBatchMinBytes / stride_), kBatchMaxBytes / stride_);
}

RecordNode* RecordListBuilder::AppendNew() {
  if (stride_ == 0) return nullptr;
  if (used_ == capacity_) {
    // nextNodes_ <= kBatchMaxBytes / stride_: the size stays far inside
    // size_t. The unused nodes of the block before stay with it, and so
    // with the list.
    BulkBlock* block = NewBulkBlock(nextNodes_, stride_);
    if (block == nullptr) return nullptr;
    block_ = reinterpret_cast<uint8_t*>(block);
    capacity_ = nextNodes_;
    used_ = 0;
    nextNodes_ = std::min(2 * nextNodes_, kBatchMaxBytes / stride_);
  }
  RecordNode* node = NodeOfBlock(reinterpret_cast<BulkBlock*>(block_), stride_, used_, kind_);
  ++used_;
  // Appended at once: the block now has a node in the list, which owns it.
  Append(node);
  return node;
}

int32_t AllocRecordBuffer(RawRecordInfo* info, uint32_t size) {
  info->bufferSize = 0;
  const uint16_t bytes = static_cast<uint16_t>(size);  // only the low 16 bits count
  // calloc(0) may give a null or a unique pointer; ask for at least one byte so
  // that a null answer always means memory ran out.
  void* buffer = os::CurrentEnv().AllocZeroed(bytes == 0 ? 1 : bytes);
  info->buffer = static_cast<uint8_t*>(buffer);
  if (buffer == nullptr) return -1;
  info->bufferSize = bytes;
  return 0;
}

void FreeRecordBuffer(RawRecordInfo* info) {
  if (info->buffer != nullptr) os::CurrentEnv().FreeZeroed(info->buffer);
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

}  // namespace sormel
