// Moving whole handheld databases between the Sync Manager and record lists.
#pragma once

#include <cstdint>

#include "handheld/record_list.h"

namespace sormel {

// CopyHHtoPC's answer when the database yields a record beyond the count it
// gave: the list is full and holds the first count records, but the
// database was not read whole, so it must not be emptied.
inline constexpr int32_t kCopyMoreRecordsThanCounted = -2;

// Reads every record of the open database into a new list of the kind
// (record at index k into node k), converting the byte order of each.
// *list receives the list (the caller owns it whatever the result) or
// nullptr. 0: every record read (an empty database too); 1: memory ran out
// for the nodes or the record buffer; kCopyMoreRecordsThanCounted; any other
// value: the status of the Sync Manager call that failed.
int32_t CopyHHtoPC(uint8_t handle, RecordNode** list, RecordKind kind, uint32_t recordSize);

// Writes every node of the list as one record (record id = position in the
// list, attributes 0x40, category 0, recordSize bytes each), converting each
// payload in place to the handheld's byte order first. 0: all written (or no
// list); -1: no memory for the record buffer; otherwise the status of the
// write that failed, after which nothing more is written or converted.
int32_t CopyPCtoHH(uint8_t handle, RecordNode* list, uint32_t recordSize);

}  // namespace sormel
