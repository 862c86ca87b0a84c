#include "handheld/transfer.h"

#include <algorithm>
#include <cstring>

#include "standins/syncmgr/syncmgr.h"

namespace sormel {
namespace {

constexpr uint8_t kUploadAttributes = 0x40;
constexpr int32_t kNoMemory = 1;  // the system's code for memory running out
constexpr int32_t kNoUploadBuffer = -1;

// Bytes that may be copied between a node of the kind and a buffer of
// bufferBytes: never more than either holds.
size_t CopyLimit(RecordKind kind, size_t bufferBytes) {
  const KindInfo* info = KindInfoOf(kind);
  return info == nullptr ? 0 : std::min<size_t>(info->payloadRoom, bufferBytes);
}

}  // namespace

int32_t CopyHHtoPC(uint8_t handle, RecordNode** list, RecordKind kind, uint32_t recordSize) {
  *list = nullptr;
  uint16_t count = 0;
  const int32_t counted = SyncGetDBRecordCount(handle, &count);
  // A failed count gives no list even if the count came back non-zero.
  if (counted != kSyncOk || count == 0) return counted;

  RawRecordInfo info{};
  info.dbHandle = handle;
  // Without the buffer nothing can be read; reported as memory running out,
  // like the nodes, so the session sees one code for it.
  if (AllocRecordBuffer(&info, recordSize) != 0) return kNoMemory;

  RecordNode* first = CreateRecordList(kind, count);
  if (first == nullptr) {
    FreeRecordBuffer(&info);
    return kNoMemory;
  }
  *list = first;

  RecordNode* node = first;
  int32_t status = SyncReadRecordByIndex(&info);
  while (status == kSyncOk) {
    if (node == nullptr) {
      // One record more than the count said. The list stays as it is; the
      // result tells the caller the database was not read whole, so that it
      // is not emptied and nothing on the handheld is lost.
      status = kCopyMoreRecordsThanCounted;
      break;
    }
    // The Sync Manager never reports more than the buffer holds; the limit
    // keeps the copy inside both the buffer and the node whatever it says.
    const size_t bytes = std::min<size_t>(info.recordSize, CopyLimit(node->kind, info.bufferSize));
    std::memcpy(node->payload(), info.buffer, bytes);
    node->recordId = info.recordId;
    ConvertByteOrder(node);
    ++info.recordIndex;
    node = node->next;
    status = SyncReadRecordByIndex(&info);
  }
  FreeRecordBuffer(&info);
  return status == kSyncErrNotFound ? kSyncOk : status;
}

int32_t CopyPCtoHH(uint8_t handle, RecordNode* list, uint32_t recordSize) {
  if (list == nullptr) return kSyncOk;

  RawRecordInfo info{};
  info.dbHandle = handle;
  info.attributes = kUploadAttributes;
  if (AllocRecordBuffer(&info, recordSize) != 0) return kNoUploadBuffer;
  info.recordSize = info.bufferSize;  // the record size modulo 65536

  uint32_t position = 0;
  for (RecordNode* node = list; node != nullptr; node = node->next, ++position) {
    ConvertByteOrder(node);
    // recordSize never exceeds the payload room of the list's kind; should
    // it, only the payload is copied and the rest of the record is zero.
    const size_t bytes = CopyLimit(node->kind, info.bufferSize);
    std::memcpy(info.buffer, node->payload(), bytes);
    std::memset(info.buffer + bytes, 0, info.bufferSize - bytes);
    info.recordId = position;
    const int32_t status = SyncWriteRec(&info);
    if (status != kSyncOk) {
      FreeRecordBuffer(&info);
      return status;
    }
  }
  FreeRecordBuffer(&info);
  return kSyncOk;
}

}  // namespace sormel
