// The DLP calls of a database's records, on an open database's handle:
// reading one (ReadRecord, ReadNextModifiedRec; by category,
// ReadNextRecInCategory and ReadNextModifiedRecInCategory: DLP 1.1),
// writing and deleting (WriteRecord, DeleteRecord), the list of their ids
// (ReadRecordIDList), moving a category's records (MoveCategory) and the
// place of ReadNextModifiedRec (ResetRecordIndex). Each request beside its
// result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "palm/dlp/dlp.h"
#include "palm/dlp/dlp_calls_database.h"
#include "palm/dlp/dlp_fields.h"

namespace sormel::palm {

// WriteRecord flags: the one value in use.
inline constexpr uint8_t kDlpWriteRecordData = 0x80;
// DeleteRecord flags.
inline constexpr uint8_t kDlpDeleteAll = 0x80;
inline constexpr uint8_t kDlpDeleteByCategory = 0x40;

// ReadRecordIDList flags: the application sorts the database first.
inline constexpr uint8_t kDlpRecordIdsSorted = 0x80;

// ReadRecord, ReadNextModifiedRec, ReadNextRecInCategory,
// ReadNextModifiedRecInCategory.
struct RecordResult {
  static constexpr DlpFunction kFunctions[] = {
      DlpFunction::kReadRecord, DlpFunction::kReadNextModifiedRecord,
      DlpFunction::kReadNextRecordInCategory, DlpFunction::kReadNextModifiedRecordInCategory};
  DlpFunction function = DlpFunction::kReadRecord;
  uint32_t recordId = 0;
  uint16_t index = 0;
  uint16_t size = 0;  // the record's size as the handheld reports it
  uint8_t attributes = 0;
  uint8_t category = 0;
  std::vector<uint8_t> data;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U32(v.recordId, "record id");
    io.U16(v.index, "index");
    io.U16(v.size, "size");
    io.U8(v.attributes, "attributes");
    io.U8(v.category, "category");
    io.Rest(v.data);
  }
};

struct ReadRecordRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kReadRecord;
  using Result = RecordResult;
  bool byIndex = false;  // argument 0x21 with index, else 0x20 with recordId
  uint8_t handle = 0;
  uint32_t recordId = 0;
  uint16_t index = 0;
  uint16_t offset = 0;
  uint16_t maxBytes = kDlpReadToEnd;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.ArgById(v.byIndex);
    io.U8(v.handle, "handle");
    io.Pad8("padding");
    if (v.byIndex) {
      io.Absent(v.recordId);
      io.U16(v.index, "index");
    } else {
      io.U32(v.recordId, "record id");
      io.Absent(v.index);
    }
    io.U16(v.offset, "offset");
    io.U16(v.maxBytes, "byte count");  // kDlpReadToEnd: the whole record
  }
};

struct WriteRecordResult {
  static constexpr DlpFunction kFunction = DlpFunction::kWriteRecord;
  uint32_t recordId = 0;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U32(v.recordId, "record id");
  }
};

struct WriteRecordRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kWriteRecord;
  using Result = WriteRecordResult;
  uint8_t handle = 0;
  uint8_t flags = kDlpWriteRecordData;
  uint32_t recordId = 0;  // 0: the handheld gives the record a new id
  uint8_t attributes = 0;
  uint8_t category = 0;
  std::vector<uint8_t> data;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U8(v.handle, "handle");
    io.U8(v.flags, "flags");
    io.U32(v.recordId, "record id");
    io.U8(v.attributes, "attributes");
    io.U8(v.category, "category");
    io.Rest(v.data);
  }
};

struct DeleteRecordRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kDeleteRecord;
  using Result = NoResult;
  uint8_t handle = 0;
  uint8_t flags = 0;  // kDlpDeleteAll: every record, recordId unused
  uint32_t recordId = 0;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U8(v.handle, "handle");
    io.U8(v.flags, "flags");
    io.U32(v.recordId, "record id");
  }
};

using ReadNextModifiedRecordRequest =
    HandleCall<DlpFunction::kReadNextModifiedRecord, RecordResult>;
// Sets the handle's place back before the first record, so that
// ReadNextModifiedRec starts over.
using ResetRecordIndexRequest = HandleCall<DlpFunction::kResetRecordIndex, NoResult>;

struct RecordIdList {
  static constexpr DlpFunction kFunction = DlpFunction::kReadRecordIdList;
  std::vector<uint32_t> ids;  // at most 0xFFFF

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    uint16_t count = static_cast<uint16_t>(v.ids.size());
    io.U16(count, "count");
    io.U32s(v.ids, count, "record ids");
  }
};

struct ReadRecordIdListRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kReadRecordIdList;
  using Result = RecordIdList;
  uint8_t handle = 0;
  uint8_t flags = 0;  // kDlpRecordIdsSorted
  uint16_t startIndex = 0;
  uint16_t maxCount = 0;  // handhelds give at most 500 at a time

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U8(v.handle, "handle");
    io.U8(v.flags, "flags");
    io.U16(v.startIndex, "start index");
    io.U16(v.maxCount, "most ids");
  }
};

// Moves every record of one category into another.
struct MoveCategoryRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kMoveCategory;
  using Result = NoResult;
  uint8_t handle = 0;
  uint8_t from = 0;
  uint8_t to = 0;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U8(v.handle, "handle");
    io.U8(v.from, "from category");
    io.U8(v.to, "to category");
    io.Pad8("padding");
  }
};

// DLP 1.1 and later.
// ReadNextRecInCategory and ReadNextModifiedRecInCategory: a handle and a
// category, answered by the next record of that category.
template <DlpFunction F>
struct CategoryCall {
  static constexpr DlpFunction kFunction = F;
  using Result = RecordResult;
  uint8_t handle = 0;
  uint8_t category = 0;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U8(v.handle, "handle");
    io.U8(v.category, "category");
  }
};
using ReadNextRecordInCategoryRequest = CategoryCall<DlpFunction::kReadNextRecordInCategory>;
using ReadNextModifiedRecordInCategoryRequest =
    CategoryCall<DlpFunction::kReadNextModifiedRecordInCategory>;

}  // namespace sormel::palm
