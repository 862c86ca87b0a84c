// Records of the five handheld databases as held on the PC: a node header
// followed by the record image (the payload), chained into a doubly linked
// list that is handled through its first node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "standins/syncmgr/syncmgr.h"

namespace sormel {

enum class RecordKind : int32_t {
  Clock = 0,
  Button = 1,
  Event = 2,
  Update = 3,
  Preferences = 4,
};
inline constexpr int kRecordKindCount = 5;

struct KindInfo {
  const char* databaseName;  // e.g. "KRZ7clok"
  uint32_t recordSize;       // bytes exchanged with the handheld
  uint32_t payloadRoom;      // recordSize rounded up to an even number
};

// The table entry of a kind, or nullptr for a value that is none of the five.
const KindInfo* KindInfoOf(RecordKind kind);

// A record on the PC: this header, then payloadRoom bytes of payload.
struct RecordNode {
  RecordKind kind;
  RecordNode* next;
  RecordNode* previous;
  uint32_t recordId;
  uint32_t reserved;

  uint8_t* payload() { return reinterpret_cast<uint8_t*>(this) + kPayloadOffset; }
  const uint8_t* payload() const { return reinterpret_cast<const uint8_t*>(this) + kPayloadOffset; }

  static constexpr size_t kPayloadOffset =
      (sizeof(RecordKind) + 2 * sizeof(void*) + 2 * sizeof(uint32_t) + alignof(void*) - 1) /
      alignof(void*) * alignof(void*);
};

// A cleared node of the kind (every byte zero, then kind set), a heap block
// of its own; nullptr when memory runs out or the kind is none of the five.
RecordNode* AllocRecordNode(RecordKind kind);

// Releases a whole list, from its first node on (nullptr is fine). A list is
// released whole, never in pieces: the nodes of a list may share blocks of
// memory, and each block goes with the list that holds its nodes.
void FreeRecordList(RecordNode* first);

// Owns a whole list and releases it with FreeRecordList.
struct RecordListDeleter {
  void operator()(RecordNode* first) const { FreeRecordList(first); }
};
using RecordListPtr = std::unique_ptr<RecordNode, RecordListDeleter>;

// Builds a list node by node: each appended node becomes the tail, linked
// both ways. The list built so far is owned here, so a builder that is let go
// releases it; Release hands it over.
//
// A builder made for a kind also makes the nodes (AppendNew), many at a
// time: they come side by side from blocks of the system, the first sized
// for expectedNodes and each later one twice the size of the one before,
// instead of one heap block a node. Each block holds at least the node it
// was made for, so the list owns every block and releases them with itself.
class RecordListBuilder {
 public:
  RecordListBuilder() = default;
  RecordListBuilder(RecordKind kind, size_t expectedNodes);
  RecordListBuilder(const RecordListBuilder&) = delete;
  RecordListBuilder& operator=(const RecordListBuilder&) = delete;

  void Append(RecordNode* node);
  // A cleared node of the builder's kind, appended; nullptr (nothing
  // appended) when memory runs out, when the builder was made for no kind or
  // for none of the five.
  RecordNode* AppendNew();

  RecordListPtr Release() {
    last_ = nullptr;
    block_ = nullptr;
    capacity_ = used_ = 0;
    return std::move(list_);
  }

 private:
  RecordListPtr list_;
  RecordNode* last_ = nullptr;
  // The nodes of AppendNew.
  RecordKind kind_ = RecordKind::Clock;
  size_t stride_ = 0;     // bytes from one node to the next; 0: no nodes to make
  size_t nextNodes_ = 0;  // nodes the next block holds
  uint8_t* block_ = nullptr;
  size_t capacity_ = 0;  // nodes in block_
  size_t used_ = 0;      // nodes handed out from block_
};

// count cleared nodes of the kind in making order; nullptr for count <= 0,
// for an unknown kind, or when memory runs out (nothing is left allocated).
RecordNode* CreateRecordList(RecordKind kind, int32_t count);

// A zero-filled buffer of (size mod 65536) bytes for the descriptor:
// 0, or -1 (no buffer, buffer size 0) when memory runs out.
int32_t AllocRecordBuffer(RawRecordInfo* info, uint32_t size);
// Releases the descriptor's buffer and clears its buffer fields.
void FreeRecordBuffer(RawRecordInfo* info);

// Reverses, in place, the payload fields that the handheld holds most
// significant byte first; its own inverse. Does nothing for an unknown kind.
void ConvertByteOrder(RecordNode* node);

}  // namespace sormel
