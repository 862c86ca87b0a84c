#include "handheld/record_list.h"

#include <cstdlib>
#include <cstring>

namespace sormel {
namespace {

constexpr KindInfo kKinds[kRecordKindCount] = {
    {"KRZ7clok", 50, 50},        // Clock
    {"KRZ7ibut", 81, 82},        // Button
    {"KRZ7evnt", 48980, 48980},  // Event
    {"KRZ7updt", 13, 14},        // Update
    {"KRZ7pref", 573, 574},      // Preferences
};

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
  void* block = std::calloc(1, RecordNode::kPayloadOffset + info->payloadRoom);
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
  while (first != nullptr) {
    RecordNode* next = first->next;
    std::free(first);
    first = next;
  }
}

RecordNode* CreateRecordList(RecordKind kind, int32_t count) {
  if (count <= 0) return nullptr;
  RecordNode* first = nullptr;
  RecordNode* last = nullptr;
  for (int32_t i = 0; i < count; ++i) {
    RecordNode* node = AllocRecordNode(kind);
    if (node == nullptr) {
      FreeRecordList(first);
      return nullptr;
    }
    node->previous = last;
    if (last == nullptr) {
      first = node;
    } else {
      last->next = node;
    }
    last = node;
  }
  return first;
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
void FailAllocationAt(int64_t n) { failAllocationCountdown = n; }
}  // namespace testing

}  // namespace sormel
