// The folder handheld's answers about the records of an open record
// database: reading them (by index or id, the walks through the modified
// ones and those of a category, the list of ids), writing, deleting and
// moving them between categories, and clearing their sync flags.
#include "palm/device/folder_handheld.h"

#include <algorithm>
#include <new>
#include <utility>

#include "palm/device/folder_handheld_internal.h"

namespace sormel::palm::device {

using palm::DlpResponse;

namespace {

// The most ids one ReadRecordIdList answer carries: its argument (a u16
// count and the ids) stays within 0xFFFF bytes, so that it fits one packet.
constexpr size_t kMaxIdsPerAnswer = (0xFFFF - 2) / 4;

// Whether the walks through modified records give the record: changed
// (dirty), or deleted or archived, which a desktop must learn of whether or
// not the dirty bit came with it (recorded devices give an archived record
// written without it).
bool Modified(const PdbRecord& record) {
  return (record.attributes & (kPdbRecordDirty | kPdbRecordDelete)) != 0;
}

// The answer of a request that reads the record at index.
template <class Request>
DlpResponse RecordAnswer(const Request& in, const PdbRecord& record, size_t index, uint16_t offset,
                         uint16_t maxBytes) {
  if (record.data.size() > 0xFFFF) return Fail(in, palm::kDlpErrLimitExceeded);
  palm::RecordResult out;
  out.recordId = record.uniqueId;
  out.index = static_cast<uint16_t>(index);
  out.size = static_cast<uint16_t>(record.data.size());
  out.attributes = DlpAttributesOfRecord(record);
  out.category = record.category;
  out.data = Cut(record.data, offset, maxBytes);
  return palm::EncodeAnswer(in, out);
}

}  // namespace

// ---- Reading records ----

// ReadRecord: by index or id; kDlpErrNotFound past the last or for an
// unknown id. The offset and byte count cut the data; the size is the whole
// record's. A record longer than 0xFFFF bytes (a .pdb can hold one, a
// handheld cannot) cannot be described by the answer: kDlpErrLimitExceeded.
DlpResponse FolderHandheld::ReadRecord(palm::ReadRecordRequest& in) {
  OpenDatabase* open = nullptr;
  if (const uint16_t error = OpenFor(in.handle, kRecords, kRead, &open)) return Fail(in, error);
  Database& db = *open->db;
  const size_t index = in.byIndex ? in.index : db.IndexOf(in.recordId);
  if (index >= db.db.records.size()) return Fail(in, palm::kDlpErrNotFound);
  return RecordAnswer(in, db.db.records[index], index, in.offset, in.maxBytes);
}

// ReadNextModifiedRecord, ReadNextRecordInCategory and
// ReadNextModifiedRecordInCategory share one record index per open, as they
// share the open database's one index on a handheld: each goes on after the
// record the last of them gave. The walk goes from that index to the first
// record `wanted` takes, and past it; kDlpErrNotFound at the end.
template <class Request, class Wanted>
DlpResponse FolderHandheld::NextRecord(const Request& in, Wanted wanted) {
  OpenDatabase* open = nullptr;
  if (const uint16_t error = OpenFor(in.handle, kRecords, kRead, &open)) return Fail(in, error);
  const std::vector<PdbRecord>& records = open->db->db.records;
  size_t index = open->nextRecord;
  while (index < records.size() && !wanted(records[index])) ++index;
  if (index >= records.size()) {
    open->nextRecord = records.size();
    return Fail(in, palm::kDlpErrNotFound);
  }
  DlpResponse answer = RecordAnswer(in, records[index], index, 0, palm::kDlpReadToEnd);
  open->nextRecord = index + 1;
  return answer;
}

// ReadNextModifiedRecord: the next record with the dirty bit, or deleted or
// archived (recorded devices give an archived record written without the
// dirty bit), from the start of the database for each open.
DlpResponse FolderHandheld::ReadNextModifiedRecord(palm::ReadNextModifiedRecordRequest& in) {
  return NextRecord(in, Modified);
}

// ReadNextRecordInCategory: the next record of the category (0..15, else
// kDlpErrParam). The category walk skips deleted and archived records, as a
// handheld's does.
DlpResponse FolderHandheld::ReadNextRecordInCategory(palm::ReadNextRecordInCategoryRequest& in) {
  if (in.category > kPdbMaxCategory) return Fail(in, palm::kDlpErrParam);
  return NextRecord(in, [&](const PdbRecord& r) {
    return r.category == in.category && (r.attributes & kPdbRecordDelete) == 0;
  });
}

// ReadNextModifiedRecordInCategory: the next record of the category (0..15,
// else kDlpErrParam) modified as ReadNextModifiedRecord takes it: the walk
// of modified records gives deleted and archived ones, since a desktop must
// learn of them.
DlpResponse FolderHandheld::ReadNextModifiedRecordInCategory(
    palm::ReadNextModifiedRecordInCategoryRequest& in) {
  if (in.category > kPdbMaxCategory) return Fail(in, palm::kDlpErrParam);
  return NextRecord(in,
                    [&](const PdbRecord& r) { return r.category == in.category && Modified(r); });
}

// ResetRecordIndex: sets that record index back to the first record.
DlpResponse FolderHandheld::ResetRecordIndex(palm::ResetRecordIndexRequest& in) {
  OpenDatabase* open = Opened(in.handle);
  if (open == nullptr) return Fail(in, palm::kDlpErrNoneOpen);
  DlpResponse answer = palm::EncodeAnswer(in, palm::NoResult{});
  open->nextRecord = 0;
  return answer;
}

// ReadRecordIdList: the ids of the records from the start index on (deleted
// ones too), at most the count asked and at most (0xFFFF - 2) / 4, so that
// the answer's argument stays within 0xFFFF bytes; an empty list from the
// end on. The "sort first" flag is taken as a no-op: sorting is the
// application's, and the folder has none.
DlpResponse FolderHandheld::ReadRecordIdList(palm::ReadRecordIdListRequest& in) {
  OpenDatabase* open = nullptr;
  if (const uint16_t error = OpenFor(in.handle, kRecords, kRead, &open)) return Fail(in, error);
  const std::vector<PdbRecord>& records = open->db->db.records;
  palm::RecordIdList out;
  const size_t from = std::min<size_t>(in.startIndex, records.size());
  const size_t count = std::min({records.size() - from, size_t{in.maxCount}, kMaxIdsPerAnswer});
  out.ids.reserve(count);
  for (size_t i = from; i < from + count; ++i) out.ids.push_back(records[i].uniqueId);
  return palm::EncodeAnswer(in, out);
}

// ---- Changing records ----

// WriteRecord: id 0: a fresh id (from the database's unique-id seed, at
// least kFirstFreshId, 24 bits, not in use); an id in use: that record is
// replaced in its place; another id: a new record with it, appended. The
// attributes are kept as given but for the busy bit (a handheld keeps no
// dirty bit of its own for a desktop's write: recorded devices read back
// what was written); "archived" (0x08) is kept as a deleted record whose
// data stays, which is how the file format (and Palm OS) holds it. Data
// above 0xFFFF bytes, a category above 15 or an id above 24 bits is
// kDlpErrParam; a 65536th record kDlpErrNotEnoughSpace. A new record goes
// before the deleted and archived records at the end of the database,
// which a handheld keeps last (as a recorded device placed one).
DlpResponse FolderHandheld::WriteRecord(palm::WriteRecordRequest& in) {
  if (in.data.size() > 0xFFFF || in.category > kPdbMaxCategory || in.recordId > kPdbMaxUniqueId) {
    return Fail(in, palm::kDlpErrParam);
  }
  OpenDatabase* open = nullptr;
  if (const uint16_t error = OpenFor(in.handle, kRecords, kChange, &open)) return Fail(in, error);
  Database& db = *open->db;
  const size_t existing = in.recordId == 0 ? Database::kNone : db.IndexOf(in.recordId);
  if (existing == Database::kNone && db.db.records.size() >= kPdbMaxRecords) {
    return Fail(in, palm::kDlpErrNotEnoughSpace);
  }
  const bool append = existing == Database::kNone;
  const int64_t growth = append ? int64_t{kPdbEntrySize} + static_cast<int64_t>(in.data.size())
                                : static_cast<int64_t>(in.data.size()) -
                                      static_cast<int64_t>(db.db.records[existing].data.size());
  if (growth > 0 && !Fits(static_cast<uint64_t>(growth))) {
    return Fail(in, palm::kDlpErrNotEnoughSpace);
  }
  const uint32_t id = !append ? in.recordId : in.recordId != 0 ? in.recordId : db.FreshId();
  // The answer first: memory running out then leaves the database as it was.
  DlpResponse answer = palm::EncodeAnswer(in, palm::WriteRecordResult{id});
  PdbRecord record;
  record.attributes = PdbFlagsOfDlpAttributes(in.attributes);
  record.category = in.category;
  record.uniqueId = id;
  record.data = std::move(in.data);
  // A new record goes before the deleted and archived records at the end,
  // which a handheld keeps last (a recorded device put a record written
  // after an archived one before it); a deleted or archived one after them.
  std::vector<PdbRecord>& records = db.db.records;
  size_t place = records.size();
  if ((record.attributes & kPdbRecordDelete) == 0) {
    while (place > 0 && (records[place - 1].attributes & kPdbRecordDelete) != 0) --place;
  }
  if (!append) {
    records[existing] = std::move(record);
  } else if (place < records.size()) {
    // Changes nothing when it fails: records move without allocating.
    records.insert(records.begin() + static_cast<std::ptrdiff_t>(place), std::move(record));
    if (in.recordId == 0) db.TookFreshId(id);
    db.Moved();
  } else {
    records.push_back(std::move(record));  // changes nothing when it fails
    if (in.recordId == 0) db.TookFreshId(id);
    try {
      db.Appended();
    } catch (const std::bad_alloc&) {
      // The index is made again at its next use; the write stands.
    }
  }
  db.Grew(growth);
  return answer;
}

// DeleteRecord: removes the record (by id; or every record; or every record
// of the category in the id's low byte).
DlpResponse FolderHandheld::DeleteRecord(palm::DeleteRecordRequest& in) {
  OpenDatabase* open = nullptr;
  if (const uint16_t error = OpenFor(in.handle, kRecords, kChange, &open)) return Fail(in, error);
  Database& db = *open->db;
  std::vector<PdbRecord>& records = db.db.records;
  const bool all = (in.flags & palm::kDlpDeleteAll) != 0;
  const bool byCategory = !all && (in.flags & palm::kDlpDeleteByCategory) != 0;
  const uint32_t category = in.recordId & 0xFF;
  if (byCategory && category > kPdbMaxCategory) return Fail(in, palm::kDlpErrParam);
  const size_t index = all || byCategory ? Database::kNone : db.IndexOf(in.recordId);
  if (!all && !byCategory && index == Database::kNone) {
    return Fail(in, palm::kDlpErrNotFound);
  }
  // The answer first: memory running out then changes nothing.
  DlpResponse answer = palm::EncodeAnswer(in, palm::NoResult{});
  if (all) {
    records.clear();
  } else if (byCategory) {
    std::erase_if(records, [&](const PdbRecord& r) { return r.category == category; });
  } else {
    const int64_t freed = int64_t{kPdbEntrySize} + static_cast<int64_t>(records[index].data.size());
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(index));
    db.Moved();
    db.Grew(-freed);
    return answer;
  }
  db.Removed();
  return answer;
}

// ResetSyncFlags: clears every record's dirty bit and sets the database's
// backup date to now (its last sync).
DlpResponse FolderHandheld::ResetSyncFlags(palm::ResetSyncFlagsRequest& in) {
  OpenDatabase* open = nullptr;
  if (const uint16_t error = OpenFor(in.handle, kEither, kChange, &open)) return Fail(in, error);
  Database& db = *open->db;
  for (PdbRecord& record : db.db.records) {
    record.attributes = static_cast<uint8_t>(record.attributes & ~kPdbRecordDirty);
  }
  db.db.backupDate = PalmNow();
  db.changed = true;
  open->nextRecord = 0;
  return palm::EncodeAnswer(in, palm::NoResult{});
}

// CleanUpDatabase: removes the records marked deleted (archived ones too).
DlpResponse FolderHandheld::CleanUpDatabase(palm::CleanUpDatabaseRequest& in) {
  OpenDatabase* open = nullptr;
  if (const uint16_t error = OpenFor(in.handle, kEither, kChange, &open)) return Fail(in, error);
  Database& db = *open->db;
  const size_t removed = std::erase_if(
      db.db.records, [](const PdbRecord& r) { return (r.attributes & kPdbRecordDelete) != 0; });
  if (removed != 0) db.Removed();
  return palm::EncodeAnswer(in, palm::NoResult{});
}

// MoveCategory: every record of category `from` gets category `to` (both
// 0..15, else kDlpErrParam); the database is written back only when a
// record moved.
DlpResponse FolderHandheld::MoveCategory(palm::MoveCategoryRequest& in) {
  if (in.from > kPdbMaxCategory || in.to > kPdbMaxCategory) {
    return Fail(in, palm::kDlpErrParam);
  }
  OpenDatabase* open = nullptr;
  if (const uint16_t error = OpenFor(in.handle, kRecords, kChange, &open)) return Fail(in, error);
  DlpResponse answer = palm::EncodeAnswer(in, palm::NoResult{});
  if (in.from == in.to) return answer;
  Database& db = *open->db;
  for (PdbRecord& record : db.db.records) {
    if (record.category != in.from) continue;
    record.category = in.to;
    db.changed = true;
  }
  return answer;
}

}  // namespace sormel::palm::device
