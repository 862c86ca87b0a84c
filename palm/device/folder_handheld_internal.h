// What the files of the folder handheld share and no one else sees: its
// databases and opens, and the pieces of an answer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "palm/device/folder_handheld.h"

namespace sormel::palm::device {

// A database of the handheld: a file of the folder, or one created this
// sync, with what this sync has done to it.
struct FolderHandheld::Database : StoredDatabase {
  bool onDisk = false;      // its file was there when the folder was read
  bool unknown = false;     // a file whose header names no database
  bool headerRead = false;  // db holds the header (records without data)
  bool loaded = false;      // db holds every record's data
  // Changed: to be written at EndOfSync. While the database is open, only
  // what changed since it was opened (OpenDatabase::changedBefore keeps the
  // rest).
  bool changed = false;
  // Opens during which it changed, closed since its last write: each counted
  // at its close in the modification number and date (Counted), as a
  // handheld counts them, so that a desktop reading the list in the same
  // sync sees them.
  uint32_t changedOpens = 0;
  bool deleted = false;  // DeleteDb: its file is removed at EndOfSync
  // SetDbInfo gave the modification date: a close keeps it rather than
  // taking the time of the close.
  bool modificationDateGiven = false;

  // A database made this sync: its records (none yet) all read, its
  // creation and modification dates now.
  static std::unique_ptr<Database> Made(const std::string& name, std::string path, bool resource) {
    auto made = std::make_unique<Database>();
    made->name = name;
    made->path = std::move(path);
    made->loaded = true;
    made->headerRead = true;
    made->resource = resource;
    made->db.name = name;
    made->db.creationDate = PalmNow();
    made->db.modificationDate = made->db.creationDate;
    return made;
  }

  // One more change counted: the modification number grows by one and the
  // date is now (unless SetDbInfo gave one).
  void Counted(uint32_t now) {
    ++db.modificationNumber;
    if (!modificationDateGiven) db.modificationDate = now;
    ++changedOpens;
  }

  // The index of the record with `id`, or kNone. Id 0 is no unique id, but a
  // file may hold records with it: the first of them is the one.
  size_t IndexOf(uint32_t id) {
    if (id != 0) return Find(id);
    const auto found = std::find_if(db.records.begin(), db.records.end(),
                                    [](const PdbRecord& r) { return r.uniqueId == 0; });
    return found == db.records.end() ? kNone : static_cast<size_t>(found - db.records.begin());
  }
  // After records were removed or moved.
  void Removed() {
    Moved();
    Changed();
  }
  // After any change but a record's or resource's write, which keeps the
  // size known by adding what it grew by (Grew).
  void Changed() {
    changed = true;
    bytesKnown = false;
  }
  void Grew(int64_t delta) {
    changed = true;
    if (bytesKnown) bytes = static_cast<uint64_t>(static_cast<int64_t>(bytes) + delta);
  }

  // What the database takes on the handheld (HandheldBytes; the file's size
  // while its records are not read), kept until a change makes it unknown.
  uint64_t bytes = 0;
  bool bytesKnown = false;
};

struct FolderHandheld::OpenDatabase {
  uint8_t handle = 0;
  Database* db = nullptr;
  bool writable = false;
  bool changedBefore = false;  // the database's changed flag when it was opened
  // The open's record index: where ReadNextModifiedRecord,
  // ReadNextRecordInCategory and ReadNextModifiedRecordInCategory go on.
  // The three share it, as they share the one index of an open database on
  // a handheld; ResetRecordIndex sets it back to the first record.
  size_t nextRecord = 0;
};

// The answer of a request that failed with `error`.
template <class Request>
palm::DlpResponse Fail(const Request& in, uint16_t error) {
  if constexpr (requires { in.function; }) {
    return palm::BareResponse(in.function, error);
  } else {
    return palm::BareResponse(Request::kFunction, error);
  }
}

// What a read asks for of `data`: from `offset` on (none past the end), at
// most `count` bytes.
std::vector<uint8_t> Cut(std::span<const uint8_t> data, size_t offset, size_t count);

}  // namespace sormel::palm::device
