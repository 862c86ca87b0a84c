// A handheld kept as a folder of .pdb files, one per database: what the
// Sync Manager's folder backend and the folder handheld share. The folder is
// listed and each database found by the name in its file's header (backup
// tools name files in their own ways), records are found by unique id and
// given fresh ones, and a changed database is written back to its file
// atomically with a new modification date and number.
//
// Two files holding one database are refused: which of them a sync should
// change cannot be known, so neither may be used, and the message names the
// database and both files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "palm/pdb/pdb_file.h"

namespace sormel::palm::device {

// Fresh unique ids are never below this. Writers name records by explicit
// ids too, and the conduit's upload names each record by its position in
// its list (0, 1, 2, ...; 0 asks for a fresh id). A fresh id among those
// small numbers would be replaced by a later record of the same upload and
// lose the first one; records never number more than 65535, so fresh ids
// from 0x10000 on never meet a position.
inline constexpr uint32_t kFirstFreshId = 0x10000;

// One file of the handheld folder.
struct FolderFile {
  std::string path;
  std::string name;       // the database name of its header; empty when not read
  bool named = false;      // the header's name could be read
  bool shortFile = false;  // not named: the file is too short for a header
};

// The files of a handheld folder and the database each holds. A file whose
// header cannot be read is kept apart (named false), so that only a sync
// that needs it stops on it.
class FolderIndex {
 public:
  enum class Result {
    kOk,
    kFolderUnreadable,  // the folder cannot be listed
    kTwoFiles,          // two files hold one database
  };

  // Lists the .pdb files of folder (names ending in .pdb in any case; with
  // resourcesToo the .prc files as well) and reads the database name of each. On failure the index is empty and
  // *message says why: "handheld folder ..." for a folder that cannot be
  // read, or "database "NAME" is in two files, A and B: move one of them out
  // of the handheld folder" (A before B by path). Memory running out is
  // thrown as std::bad_alloc.
  Result Read(const std::string& folder, std::string* message, bool resourcesToo = false);
  void Clear();

  // Every file listed, sorted by path.
  const std::vector<FolderFile>& files() const { return files_; }
  // The path of the file whose header holds the database name, or nullptr.
  const std::string* PathOf(const std::string& name) const;
  // The path of a file without a readable header whose file name is
  // fileName in any case, or nullptr.
  const std::string* UnnamedFile(const std::string& fileName) const;

 private:
  std::vector<FolderFile> files_;
  std::map<std::string, size_t> byName_;  // database name -> its place in files_
};

// The file name for a database that is new to a folder: its name with ".pdb"
// (".prc" for a resource database), each byte that a file name of some
// system of ours cannot hold, or that would read differently there, escaped
// as %XX ('%' itself too, so that two names never share a file): control
// characters, bytes above 0x7E (names are the handheld's Latin-1, file names
// are not), :*?"<>| and a trailing dot or space (Windows drops those).
// Empty for a name that can never be a file of the folder: empty, over 31
// bytes (no handheld name is), holding a path separator ('/' or '\'), "."
// or "..", a drive ("C:..."), or a device name of Windows (CON, PRN, AUX,
// NUL, COM1-COM9, LPT1-LPT9, in any case, with or without an extension).
std::string DatabaseFileNameFor(std::string_view name, bool resource);

// The file name of a path ("a.pdb" of "/x/a.pdb"), and the path of a file
// name in a folder.
std::string FileNameOf(const std::string& path);
std::string PathIn(const std::string& folder, const std::string& fileName);

// Whether something of that path is in the folder (a file, a folder, ...).
bool PathExists(const std::string& path);

// The size of the file at path; 0 when it cannot be known.
uint64_t FileSizeOf(const std::string& path);

// Removes the file at path; false, with *message saying why, when it
// cannot be removed.
bool RemoveFile(const std::string& path, std::string* message);

// The positions of records by unique id: open addressing with linear probing
// in a power-of-two table kept at most half full, so a lookup or an insert
// touches a slot or two and nothing is allocated per record. Ids are
// non-zero (0 marks a free slot) and are never removed one by one; records
// never number more than 65535, so the table stays small.
class IdIndex {
 public:
  void Clear() {
    slots_.clear();
    used_ = 0;
  }
  // The position of the record with the id, or nullptr.
  const uint32_t* Find(uint32_t id) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = Home(id, mask);; i = (i + 1) & mask) {
      if (slots_[i].id == id) return &slots_[i].position;
      if (slots_[i].id == 0) return nullptr;
    }
  }
  // Adds an id that is not in the index yet. When memory runs out the index
  // is left as it was and std::bad_alloc is thrown.
  void Insert(uint32_t id, uint32_t position) {
    if (2 * (used_ + 1) > slots_.size()) Grow();
    Place(slots_, id, position);
    ++used_;
  }

 private:
  struct Slot {
    uint32_t id;
    uint32_t position;
  };
  static size_t Home(uint32_t id, size_t mask) {
    return static_cast<size_t>(id * 2654435761u) & mask;  // Knuth's multiplicative hash
  }
  static void Place(std::vector<Slot>& slots, uint32_t id, uint32_t position) {
    const size_t mask = slots.size() - 1;
    size_t i = Home(id, mask);
    while (slots[i].id != 0) i = (i + 1) & mask;
    slots[i] = Slot{id, position};
  }
  void Grow() {
    std::vector<Slot> grown(slots_.empty() ? 64 : 2 * slots_.size(), Slot{0, 0});
    for (const Slot& slot : slots_) {
      if (slot.id != 0) Place(grown, slot.id, slot.position);
    }
    slots_.swap(grown);
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// A database of the folder held in memory: its file, its header and
// records, and an index of its records by unique id, made when first
// needed (most visits only read) and kept up to date by the writer through
// Appended, Moved and Emptied. Read with resourcesToo, it may be a resource
// database: db then holds its header and blocks and no records, and
// `resources` its resources.
struct StoredDatabase {
  static constexpr size_t kNone = static_cast<size_t>(-1);

  std::string name;
  std::string path;
  PdbDatabase db;
  bool resource = false;
  std::vector<PrcResource> resources;

  // The position of the record with the non-zero id, or kNone.
  size_t Find(uint32_t id) {
    const uint32_t* position = Ids().Find(id);
    return position != nullptr ? *position : kNone;
  }
  // A unique id from the seed, not below kFirstFreshId and not in use (at
  // most 65535 are, so this ends). The seed moves past it only at
  // TookFreshId, once a record has it.
  uint32_t FreshId();
  void TookFreshId(uint32_t id) { db.uniqueIdSeed = FollowingId(id); }
  // The last record was appended. When memory runs out, std::bad_alloc is
  // thrown and the index is made again at its next use.
  void Appended() {
    const uint32_t id = db.records.back().uniqueId;
    if (!indexed_ || id == 0) return;
    indexed_ = false;
    ids_.Insert(id, static_cast<uint32_t>(db.records.size() - 1));
    indexed_ = true;
  }
  // Records were removed or moved.
  void Moved() { indexed_ = false; }
  // Every record was removed.
  void Emptied() {
    db.records.clear();
    ids_.Clear();
    indexed_ = true;
  }

  // Reads the header and the record list of the file into db, the records
  // without their bytes; on failure db is left as it was and *message says
  // why (kFileIo: the file cannot be read). Without resourcesToo a resource
  // database is kNotRecordDatabase; with it, its resources are read, without
  // their bytes.
  PdbError ReadHeader(std::string* message, bool resourcesToo = false);
  // Reads the whole file into db (and resources); on failure both are left
  // as they were.
  PdbError Load(std::string* message, bool resourcesToo = false);

  // The bytes the database takes on a handheld, laid out as its file lays
  // it out: the 78-byte header, an entry a record (8 bytes) or resource (10
  // bytes), the 2-byte gap, the blocks and the data.
  uint64_t HandheldBytes() const;

  // Writes the database to its file atomically (WritePdbFileAtomically or
  // WritePrcFileAtomically), with modificationDate `now` and the
  // modification number grown by changes. On failure (a status, or memory running out) the date and
  // number are left as they were, so that a later write counts them once.
  PdbError WriteBack(uint32_t now, uint32_t changes, std::string* message);

 private:
  static uint32_t FollowingId(uint32_t id) {
    return id >= kPdbMaxUniqueId ? kFirstFreshId : id + 1;
  }
  // The index, made from the records if it is not up to date.
  const IdIndex& Ids() {
    if (!indexed_) Reindex();
    return ids_;
  }
  void Reindex();

  IdIndex ids_;
  bool indexed_ = false;
};

}  // namespace sormel::palm::device
