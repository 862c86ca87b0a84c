// The Sync Manager stand-in: the handheld is a folder of .pdb files, one per
// database, or a handheld on a link (dlp_backend.h), whose calls need none
// of what follows. When a database is opened its header and record list are read
// and checked; the records' bytes are read from the file as they are asked
// for, so that reading a large database through costs no more memory than
// one record. The first write brings them all into memory, where the
// database is changed; a changed database is written back atomically when
// it is closed.
#include "standins/syncmgr/syncmgr.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "standins/syncmgr/dlp_backend.h"
#include "palm/pdb/pdb_file.h"
#include "standins/syncmgr/syncmgr_host.h"

namespace sormel {
namespace {

// The calls that faults can be staged for, with their names for
// SyncHostInjectFault and for messages.
enum Op { kRegister, kOpen, kCount, kRead, kWrite, kPurge, kOpCount };
constexpr std::array<const char*, kOpCount> kOpNames = {"register", "open",  "count",
                                                        "read",     "write", "purge"};
constexpr const char* kRegisterCall = "SyncRegisterConduit";
constexpr const char* kUnRegisterCall = "SyncUnRegisterConduit";
constexpr const char* kOpenCall = "SyncOpenDB";
constexpr const char* kCloseCall = "SyncCloseDB";
constexpr const char* kCountCall = "SyncGetDBRecordCount";
constexpr const char* kReadCall = "SyncReadRecordByIndex";
constexpr const char* kWriteCall = "SyncWriteRec";
constexpr const char* kPurgeCall = "SyncPurgeAllRecs";
constexpr std::array<const char*, kOpCount> kCallNames = {kRegisterCall, kOpenCall,  kCountCall,
                                                          kReadCall,     kWriteCall, kPurgeCall};

constexpr size_t kMaxNameLength = 31;  // the header's 32 bytes hold a NUL too
constexpr uint8_t kAttributeFlagMask = 0xF0;
constexpr uint16_t kMaxCategory = 15;

// Fresh unique ids are never below this. Writers name records by explicit
// ids too, and the conduit's upload names each record by its position in
// its list (0, 1, 2, ...; 0 asks for a fresh id). A fresh id among those
// small numbers would be replaced by a later record of the same upload and
// lose the first one; records never number more than 65535, so fresh ids
// from 0x10000 on never meet a position.
constexpr uint32_t kFirstFreshId = 0x10000;

struct Fault {
  Op op;
  uint32_t nth;
  int32_t status;
};

// The records' positions by unique id: open addressing with linear probing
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
  // Adds an id that is not in the index yet.
  void Insert(uint32_t id, uint32_t position) {
    if (2 * (used_ + 1) > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    size_t i = Home(id, mask);
    while (slots_[i].id != 0) i = (i + 1) & mask;
    slots_[i] = Slot{id, position};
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
  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : 2 * old.size(), Slot{0, 0});
    used_ = 0;
    for (const Slot& slot : old) {
      if (slot.id != 0) Insert(slot.id, slot.position);
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

struct OpenDatabase {
  uint8_t handle = 0;
  uint8_t linkHandle = 0;  // the handheld's own handle, on a link
  std::string name;
  std::string path;
  bool writable = false;
  bool changed = false;
  PdbDatabase db;
  // While set, the records' bytes are still in the file (db.records hold
  // none) and are read from it when asked for.
  std::unique_ptr<PdbFileReader> stored;
  // Non-zero ids only; made when first needed (a write), since most visits
  // only read and purge.
  IdIndex indexById;
  bool indexed = false;
  uint64_t imageSize = 0;  // bytes the file would take now
  uint32_t recordsRead = 0;
  uint32_t recordsWritten = 0;
};

// Where each database of the handheld folder lies. A database is found by
// the name in its file's header, whatever the file is called (backup tools
// name files in their own ways): every file whose name ends in .pdb, in any
// case, counts. A file whose header cannot be read is kept apart by its file
// name, so that only a HotSync that needs it stops on it.
struct FolderIndex {
  std::map<std::string, std::string> byName;  // database name -> file path
  std::vector<std::string> unreadable;        // paths of files with no readable header
};

struct State {
  std::string folder;  // empty: no handheld chosen
  // A handheld on a link takes the folder's place (SyncHostSetLink); each
  // registration starts a backend of its own.
  SyncHostDlpExchange linkExchange = nullptr;
  void* linkCtx = nullptr;
  std::unique_ptr<DlpBackend> link;
  FolderIndex index;  // made at registration, for that HotSync
  CONDHANDLE conduit = 0;
  CONDHANDLE lastConduit = 0;
  std::unique_ptr<OpenDatabase> open;
  uint8_t lastHandle = 0;
  std::array<uint32_t, kOpCount> calls{};
  std::vector<Fault> faults;
  void (*messageSink)(const char*, void*) = nullptr;
  void* messageCtx = nullptr;
  void (*progressSink)(const char*, uint32_t, uint32_t, void*) = nullptr;
  void* progressCtx = nullptr;
};

State& TheState() {
  static State state;
  return state;
}

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(v));
  return text;
}

void Report(const char* call, const std::string& text) {
  const State& s = TheState();
  if (s.messageSink == nullptr) return;
  const std::string line = std::string(call) + ": " + text;
  s.messageSink(line.c_str(), s.messageCtx);
}

// Reports a failed call: what is wrong and where, and the status it gives.
int32_t Reject(const char* call, int32_t status, const std::string& text) {
  Report(call, text + " (status " + Hex(static_cast<uint32_t>(status)) + ")");
  return status;
}

// Counts a call of op on database (empty when none); the status of a fault
// staged for this very call, or 0.
int32_t CountCall(Op op, const char* database) {
  State& s = TheState();
  const uint32_t n = ++s.calls[op];
  for (const Fault& fault : s.faults) {
    if (fault.op == op && fault.nth == n) {
      return Reject(
          kCallNames[op], fault.status,
          "injected failure of call " + std::to_string(n) +
              (*database == '\0' ? std::string() : " on \"" + std::string(database) + "\""));
    }
  }
  return 0;
}

// Runs a call's body; memory running out inside it becomes a status, since
// nothing may be thrown across the C interface.
template <class Body>
int32_t Guard(const char* call, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return Reject(call, kSyncErrNoMemory, "memory ran out");
  } catch (...) {
    return Reject(call, kSyncErrNoMemory, "unexpected failure inside the Sync Manager");
  }
}

OpenDatabase* Find(uint8_t handle) {
  State& s = TheState();
  if (handle == 0 || s.open == nullptr || s.open->handle != handle) return nullptr;
  return s.open.get();
}

// The name of the database open under handle, or "" for none.
const char* DatabaseOf(uint8_t handle) {
  const OpenDatabase* open = Find(handle);
  return open != nullptr ? open->name.c_str() : "";
}

int32_t BadHandle(const char* call, uint8_t handle) {
  return Reject(call, kSyncErrBadHandle, "no open database has handle " + std::to_string(handle));
}

void Progress(const OpenDatabase& db) {
  const State& s = TheState();
  if (s.progressSink == nullptr) return;
  // Copies, since the sink may close the database.
  const std::string name = db.name;
  s.progressSink(name.c_str(), db.recordsRead, db.recordsWritten, s.progressCtx);
}

bool ValidName(const char* name, std::string* why) {
  const size_t length = std::strlen(name);
  if (length == 0 || length > kMaxNameLength) {
    *why = "database name of " + std::to_string(length) + " characters (1 to " +
           std::to_string(kMaxNameLength) + " allowed)";
    return false;
  }
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
    *why = std::string("database name \"") + name + "\" names a folder";
    return false;
  }
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) {
      *why = std::string("database name \"") + name + "\" has a character (" + Hex(c) +
             ") that cannot be part of a file name";
      return false;
    }
  }
  return true;
}

size_t RecordSize(const OpenDatabase& open, size_t index) {
  return open.stored ? open.stored->records()[index].size : open.db.records[index].data.size();
}

uint64_t ImageSize(const OpenDatabase& open) {
  const PdbDatabase& db = open.db;
  uint64_t size = kPdbHeaderSize + db.records.size() * kPdbEntrySize + kPdbPaddingSize +
                  db.appInfo.size() + db.sortInfo.size();
  for (size_t i = 0; i < db.records.size(); ++i) size += RecordSize(open, i);
  return size;
}

// Brings the bytes of every record still in the file into memory, before
// the database changes; then the file is let go.
int32_t LoadStoredRecords(const char* call, OpenDatabase& open) {
  if (!open.stored) return kSyncOk;
  for (size_t i = 0; i < open.db.records.size(); ++i) {
    std::vector<uint8_t>& data = open.db.records[i].data;
    data.resize(open.stored->records()[i].size);
    std::string message;
    if (open.stored->ReadRecord(i, data.data(), &message) != PdbError::kNone) {
      return Reject(call, kSyncErrReadFailed, message);
    }
  }
  open.stored.reset();
  return kSyncOk;
}

// The index of the database's ids, made on first use.
IdIndex& IndexOf(OpenDatabase& open) {
  if (!open.indexed) {
    open.indexById.Clear();
    for (size_t i = 0; i < open.db.records.size(); ++i) {
      const uint32_t id = open.db.records[i].uniqueId;
      if (id != 0) open.indexById.Insert(id, static_cast<uint32_t>(i));
    }
    open.indexed = true;
  }
  return open.indexById;
}

// A unique id taken from the database's seed, not in use and not below
// kFirstFreshId; the seed moves past it.
uint32_t FreshId(OpenDatabase& open) {
  auto following = [](uint32_t id) { return id >= kPdbMaxUniqueId ? kFirstFreshId : id + 1; };
  uint32_t id = std::clamp(open.db.uniqueIdSeed, kFirstFreshId, kPdbMaxUniqueId);
  // At most 65535 ids are in use, so this ends within 65536 steps.
  const IdIndex& index = IndexOf(open);
  while (index.Find(id) != nullptr) id = following(id);
  open.db.uniqueIdSeed = following(id);
  return id;
}

// Indexes the handheld folder for a HotSync. Two files holding the same
// database are an error that names both: which one the HotSync should
// change cannot be known, so it must not start.
int32_t IndexFolder(const char* call) {
  State& s = TheState();
  s.index = FolderIndex{};
  if (s.folder.empty()) return kSyncOk;  // an open will say no folder was chosen
  std::vector<std::string> files;
  std::string message;
  if (!ListPdbFiles(s.folder, &files, &message)) {
    return Reject(call, kSyncErrReadFailed, "handheld folder " + message);
  }
  FolderIndex index;
  for (const std::string& file : files) {
    std::string name;
    if (!ReadPdbName(file, &name)) {
      index.unreadable.push_back(file);
      continue;
    }
    const auto [at, added] = index.byName.emplace(name, file);
    if (!added) {
      return Reject(call, kSyncErrDuplicateDatabase,
                    "database \"" + name + "\" is in two files, " + at->second + " and " + file +
                        ": move one of them out of the handheld folder");
    }
  }
  s.index = std::move(index);
  return kSyncOk;
}

// The file of database name: the one whose header holds the name; else a
// file without a readable header whose file name is name + ".pdb" in any
// case (opening it says what is wrong with it); else NAME.pdb, which does
// not exist.
std::string FileOf(const std::string& name) {
  const State& s = TheState();
  if (const auto found = s.index.byName.find(name); found != s.index.byName.end()) {
    return found->second;
  }
  for (const std::string& path : s.index.unreadable) {
    if (EqualIgnoringCase(std::filesystem::path(path).filename().string(), name + ".pdb")) {
      return path;
    }
  }
  return (std::filesystem::path(s.folder) / (name + ".pdb")).string();
}

// Closes the open database; with writeBack, a changed one is written to its
// file first. The database is closed whatever the write gives.
int32_t CloseOpen(const char* call, bool writeBack) {
  State& s = TheState();
  std::unique_ptr<OpenDatabase> open = std::move(s.open);
  if (open == nullptr || !writeBack) return kSyncOk;
  if (s.link != nullptr) {
    // The handheld keeps its own changes; it is only told to close.
    std::string why;
    const int32_t closed = s.link->Close(open->linkHandle, open->name, &why);
    return closed == kSyncOk ? kSyncOk : Reject(call, closed, why);
  }
  if (!open->changed) return kSyncOk;
  // Only a write or a purge changes a database, and both leave every record
  // in memory; the file is closed before it is replaced.
  if (const int32_t loaded = LoadStoredRecords(call, *open)) return loaded;
  open->db.modificationDate = PalmNow();
  open->db.modificationNumber += 1;
  std::string message;
  if (WritePdbFileAtomically(open->path, open->db, &message) != PdbError::kNone) {
    return Reject(call, kSyncErrWriteBack,
                  "database \"" + open->name + "\" not written back: " + message);
  }
  return kSyncOk;
}

// A record of `size` bytes at index that the caller's buffer cannot hold:
// the read fails, and nothing is copied.
int32_t RecordTooBig(const OpenDatabase& open, size_t index, size_t size, uint16_t bufferSize) {
  return Reject(kReadCall, kSyncErrRecordTooBig,
                "\"" + open.name + "\" record " + std::to_string(index) + " has " +
                    std::to_string(size) + " bytes, the buffer holds " +
                    std::to_string(bufferSize));
}

// The end of a read whose bytes are in the caller's buffer: the record's
// fields in the descriptor, and the progress.
int32_t Delivered(OpenDatabase& open, RawRecordInfo* info, uint32_t id, size_t size,
                  uint8_t attributes, uint8_t category) {
  info->recordId = id;
  info->recordSize = static_cast<uint32_t>(size);
  info->attributes = attributes;
  info->category = category;
  ++open.recordsRead;
  Progress(open);
  return kSyncOk;
}

// A read of the record at info->recordIndex from the handheld on the link,
// with the checks and results of a read from the folder.
int32_t ReadOnLink(OpenDatabase& open, RawRecordInfo* info) {
  DlpBackend& link = *TheState().link;
  DlpBackend::Record record;
  std::string why;
  const uint16_t index = info->recordIndex;
  const int32_t status = link.Read(open.linkHandle, open.name, index, &record, &why);
  if (status == kSyncErrNotFound) return status;
  if (status != kSyncOk) return Reject(kReadCall, status, why);
  if (record.size > info->bufferSize) {
    return RecordTooBig(open, index, record.size, info->bufferSize);
  }
  if (record.size != 0) std::memcpy(info->buffer, link.data(), record.size);
  return Delivered(open, info, record.id, record.size, record.attributes & kAttributeFlagMask,
                   record.category);
}

// A write of the record of info to the handheld on the link; the caller has
// checked it as for the folder.
int32_t WriteOnLink(OpenDatabase& open, RawRecordInfo* info) {
  uint32_t id = info->recordId;
  std::string why;
  const int32_t status = TheState().link->Write(
      open.linkHandle, open.name, &id, info->attributes & kAttributeFlagMask,
      static_cast<uint8_t>(info->category), info->buffer, info->recordSize, &why);
  if (status != kSyncOk) return Reject(kWriteCall, status, why);
  info->recordId = id;
  ++open.recordsWritten;
  Progress(open);
  return kSyncOk;
}

}  // namespace
}  // namespace sormel

using namespace sormel;

extern "C" {

int32_t SyncRegisterConduit(CONDHANDLE* handle) {
  return Guard(kRegisterCall, [&]() -> int32_t {
    if (const int32_t fault = CountCall(kRegister, "")) return fault;
    State& s = TheState();
    if (handle == nullptr) return Reject(kRegisterCall, kSyncErrBadArgument, "null handle address");
    if (s.conduit != 0) {
      return Reject(kRegisterCall, kSyncErrAlreadyRegistered,
                    "conduit " + std::to_string(s.conduit) + " is registered already");
    }
    s.link.reset();
    if (s.linkExchange != nullptr) {
      s.link = std::make_unique<DlpBackend>(s.linkExchange, s.linkCtx);
    } else if (const int32_t indexed = IndexFolder(kRegisterCall)) {
      return indexed;
    }
    s.lastConduit = s.lastConduit + 1 == 0 ? 1 : s.lastConduit + 1;
    s.conduit = s.lastConduit;
    *handle = s.conduit;
    return kSyncOk;
  });
}

int32_t SyncUnRegisterConduit(CONDHANDLE handle) {
  return Guard(kUnRegisterCall, [&]() -> int32_t {
    State& s = TheState();
    if (s.conduit == 0) {
      return Reject(kUnRegisterCall, kSyncErrNotRegistered, "no conduit is registered");
    }
    if (handle != s.conduit) {
      return Reject(kUnRegisterCall, kSyncErrBadArgument,
                    "conduit handle " + std::to_string(handle) + " is not the registered one (" +
                        std::to_string(s.conduit) + ")");
    }
    // A database left open keeps its changes: they are written as a close
    // would write them.
    const int32_t closed = CloseOpen(kUnRegisterCall, true);
    s.conduit = 0;
    return closed;
  });
}

int32_t SyncOpenDB(const char* name, int32_t cardNo, uint8_t* dbHandle, uint8_t openMode) {
  const int32_t status = Guard(kOpenCall, [&]() -> int32_t {
    if (const int32_t fault = CountCall(kOpen, name != nullptr ? name : "")) return fault;
    State& s = TheState();
    if (name == nullptr || dbHandle == nullptr) {
      return Reject(kOpenCall, kSyncErrBadArgument, "null database name or handle address");
    }
    if (s.conduit == 0) {
      return Reject(kOpenCall, kSyncErrNotRegistered,
                    std::string("no conduit is registered to open \"") + name + "\"");
    }
    std::string why;
    if (!ValidName(name, &why)) return Reject(kOpenCall, kSyncErrBadArgument, why);
    if (cardNo != 0) {
      return Reject(kOpenCall, kSyncErrNoSuchDatabase,
                    std::string("\"") + name + "\" on card " + std::to_string(cardNo) +
                        ": the handheld has only card 0");
    }
    if ((openMode & (kSyncModeRead | kSyncModeWrite)) == 0) {
      return Reject(kOpenCall, kSyncErrBadArgument,
                    "open mode " + Hex(openMode) + " asks neither to read nor to write");
    }
    if (s.folder.empty() && s.link == nullptr) {
      return Reject(kOpenCall, kSyncErrNoHandheld,
                    std::string("no handheld folder chosen to open \"") + name + "\" in");
    }
    if (s.open != nullptr) {
      if (s.open->name == name) {
        return Reject(kOpenCall, kSyncErrAlreadyOpen,
                      std::string("\"") + name + "\" is open already");
      }
      return Reject(
          kOpenCall, kSyncErrTooManyOpen,
          std::string("cannot open \"") + name + "\" while \"" + s.open->name + "\" is open");
    }

    auto open = std::make_unique<OpenDatabase>();
    open->name = name;
    open->writable = (openMode & kSyncModeWrite) != 0;
    if (s.link != nullptr) {
      const int32_t opened = s.link->Open(open->name, openMode, &open->linkHandle, &why);
      if (opened != kSyncOk) return Reject(kOpenCall, opened, why);
      s.lastHandle = s.lastHandle == 0xFF ? 1 : s.lastHandle + 1;
      open->handle = s.lastHandle;
      *dbHandle = open->handle;
      s.open = std::move(open);
      return kSyncOk;
    }
    open->path = FileOf(open->name);
    std::string message;
    open->stored = std::make_unique<PdbFileReader>();
    switch (open->stored->Open(open->path, &open->db, &message)) {
      case PdbError::kNone:
        break;
      case PdbError::kFileMissing:
        return Reject(kOpenCall, kSyncErrNoSuchDatabase, message);
      case PdbError::kFileIo:
        return Reject(kOpenCall, kSyncErrReadFailed, message);
      default:
        return Reject(kOpenCall, kSyncErrBadDatabase, message);
    }
    open->imageSize = ImageSize(*open);
    s.lastHandle = s.lastHandle == 0xFF ? 1 : s.lastHandle + 1;
    open->handle = s.lastHandle;
    *dbHandle = open->handle;
    s.open = std::move(open);
    return kSyncOk;
  });
  // A failed open leaves no handle that a caller could later close.
  if (status != kSyncOk && dbHandle != nullptr) *dbHandle = 0;
  return status;
}

int32_t SyncCloseDB(uint8_t dbHandle) {
  return Guard(kCloseCall, [&]() -> int32_t {
    if (Find(dbHandle) == nullptr) return BadHandle(kCloseCall, dbHandle);
    return CloseOpen(kCloseCall, true);
  });
}

int32_t SyncGetDBRecordCount(uint8_t dbHandle, uint16_t* count) {
  const int32_t status = Guard(kCountCall, [&]() -> int32_t {
    if (const int32_t fault = CountCall(kCount, DatabaseOf(dbHandle))) return fault;
    if (count == nullptr) return Reject(kCountCall, kSyncErrBadArgument, "null count address");
    const OpenDatabase* open = Find(dbHandle);
    if (open == nullptr) return BadHandle(kCountCall, dbHandle);
    State& s = TheState();
    if (s.link != nullptr) {
      std::string why;
      const int32_t counted = s.link->Count(open->linkHandle, open->name, count, &why);
      return counted == kSyncOk ? kSyncOk : Reject(kCountCall, counted, why);
    }
    *count = static_cast<uint16_t>(open->db.records.size());
    return kSyncOk;
  });
  if (status != kSyncOk && count != nullptr) *count = 0;
  return status;
}

int32_t SyncReadRecordByIndex(RawRecordInfo* info) {
  return Guard(kReadCall, [&]() -> int32_t {
    if (const int32_t fault = CountCall(kRead, info != nullptr ? DatabaseOf(info->dbHandle) : ""))
      return fault;
    if (info == nullptr) return Reject(kReadCall, kSyncErrBadArgument, "null record descriptor");
    OpenDatabase* open = Find(info->dbHandle);
    if (open == nullptr) return BadHandle(kReadCall, info->dbHandle);
    // The descriptor is packed: its fields are copied, never referred to.
    const uint16_t bufferSize = info->bufferSize;
    uint8_t* const buffer = info->buffer;
    if (bufferSize != 0 && buffer == nullptr) {
      return Reject(kReadCall, kSyncErrBadArgument,
                    "buffer size " + std::to_string(bufferSize) + " with no buffer");
    }
    const size_t index = info->recordIndex;
    if (TheState().link != nullptr) return ReadOnLink(*open, info);
    if (index >= open->db.records.size()) return kSyncErrNotFound;
    const PdbRecord& record = open->db.records[index];
    const size_t size = RecordSize(*open, index);
    if (size > bufferSize) return RecordTooBig(*open, index, size, bufferSize);
    if (open->stored) {
      // Straight from the file into the caller's buffer.
      std::string message;
      if (size != 0 && open->stored->ReadRecord(index, buffer, &message) != PdbError::kNone) {
        return Reject(kReadCall, kSyncErrReadFailed, message);
      }
    } else if (size != 0) {
      std::memcpy(buffer, record.data.data(), size);
    }
    return Delivered(*open, info, record.uniqueId, size, record.attributes, record.category);
  });
}

int32_t SyncWriteRec(RawRecordInfo* info) {
  return Guard(kWriteCall, [&]() -> int32_t {
    if (const int32_t fault = CountCall(kWrite, info != nullptr ? DatabaseOf(info->dbHandle) : ""))
      return fault;
    if (info == nullptr) return Reject(kWriteCall, kSyncErrBadArgument, "null record descriptor");
    OpenDatabase* open = Find(info->dbHandle);
    if (open == nullptr) return BadHandle(kWriteCall, info->dbHandle);
    // Made only for a message: a write that succeeds builds no text.
    auto where = [open] { return "\"" + open->name + "\": "; };
    // The descriptor is packed: its fields are copied, never referred to.
    const uint32_t recordId = info->recordId;
    const uint32_t recordSize = info->recordSize;
    const uint16_t bufferSize = info->bufferSize;
    const uint8_t* const buffer = info->buffer;
    const uint16_t category = info->category;
    if (!open->writable) {
      return Reject(kWriteCall, kSyncErrReadOnly, where() + "opened without write access");
    }
    if (recordSize > bufferSize) {
      return Reject(kWriteCall, kSyncErrBadArgument,
                    where() + "record size " + std::to_string(recordSize) +
                        " exceeds the buffer size " + std::to_string(bufferSize));
    }
    if (recordSize != 0 && buffer == nullptr) {
      return Reject(kWriteCall, kSyncErrBadArgument,
                    where() + "record size " + std::to_string(recordSize) + " with no buffer");
    }
    if (recordId > kPdbMaxUniqueId) {
      return Reject(kWriteCall, kSyncErrBadArgument,
                    where() + "record id " + Hex(recordId) + " is wider than 24 bits");
    }
    if (category > kMaxCategory) {
      return Reject(kWriteCall, kSyncErrBadArgument,
                    where() + "category " + std::to_string(category) + " (0 to 15 allowed)");
    }

    if (TheState().link != nullptr) return WriteOnLink(*open, info);
    if (const int32_t loaded = LoadStoredRecords(kWriteCall, *open)) return loaded;

    PdbRecord record;
    // Only the high nibble holds flags; the low one is the category's place
    // in the file, so it is taken from the category field alone.
    record.attributes = info->attributes & kAttributeFlagMask;
    record.category = static_cast<uint8_t>(category);
    record.data.assign(buffer, buffer + recordSize);

    IdIndex& index = IndexOf(*open);
    const uint32_t* existing = recordId == 0 ? nullptr : index.Find(recordId);
    if (existing != nullptr) {
      PdbRecord& old = open->db.records[*existing];
      const uint64_t size = open->imageSize - old.data.size() + record.data.size();
      if (size > UINT32_MAX) {
        return Reject(kWriteCall, kSyncErrDatabaseFull, where() + "the file would pass 4 GiB");
      }
      record.uniqueId = old.uniqueId;
      old = std::move(record);
      open->imageSize = size;
    } else {
      const uint64_t size = open->imageSize + kPdbEntrySize + record.data.size();
      if (open->db.records.size() >= kPdbMaxRecords || size > UINT32_MAX) {
        return Reject(kWriteCall, kSyncErrDatabaseFull,
                      where() + "holds " + std::to_string(open->db.records.size()) +
                          " records and cannot take one more");
      }
      record.uniqueId = recordId != 0 ? recordId : FreshId(*open);
      open->db.records.push_back(std::move(record));
      index.Insert(open->db.records.back().uniqueId,
                   static_cast<uint32_t>(open->db.records.size() - 1));
      open->imageSize = size;
      info->recordId = open->db.records.back().uniqueId;
    }
    open->changed = true;
    ++open->recordsWritten;
    Progress(*open);
    return kSyncOk;
  });
}

int32_t SyncPurgeAllRecs(uint8_t dbHandle) {
  return Guard(kPurgeCall, [&]() -> int32_t {
    if (const int32_t fault = CountCall(kPurge, DatabaseOf(dbHandle))) return fault;
    OpenDatabase* open = Find(dbHandle);
    if (open == nullptr) return BadHandle(kPurgeCall, dbHandle);
    if (!open->writable) {
      return Reject(kPurgeCall, kSyncErrReadOnly,
                    "\"" + open->name + "\": opened without write access");
    }
    if (TheState().link != nullptr) {
      std::string why;
      const int32_t purged = TheState().link->PurgeAll(open->linkHandle, open->name, &why);
      return purged == kSyncOk ? kSyncOk : Reject(kPurgeCall, purged, why);
    }
    if (!open->db.records.empty()) {
      open->db.records.clear();
      open->stored.reset();  // nothing is left to read from the file
      open->indexById.Clear();
      open->indexed = true;  // no records, no ids
      open->imageSize = ImageSize(*open);
      open->changed = true;
    }
    return kSyncOk;
  });
}

int32_t SyncHostSetHandheld(const char* folder) {
  return Guard("SyncHostSetHandheld", [&]() -> int32_t {
    if (folder == nullptr) {
      return Reject("SyncHostSetHandheld", kSyncErrBadArgument, "null folder name");
    }
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
      return Reject("SyncHostSetHandheld", kSyncErrNoHandheld,
                    std::string(folder) + ": no such folder");
    }
    TheState().folder = folder;
    return kSyncOk;
  });
}

int32_t SyncHostSetLink(SyncHostDlpExchange exchange, void* ctx) {
  State& s = TheState();
  if (s.open != nullptr) {
    return Reject("SyncHostSetLink", kSyncErrBadArgument,
                  "database \"" + s.open->name + "\" is open");
  }
  s.linkExchange = exchange;
  s.linkCtx = ctx;
  s.link.reset();
  return kSyncOk;
}

int32_t SyncHostInjectFault(const char* op, uint32_t nth, int32_t status) {
  return Guard("SyncHostInjectFault", [&]() -> int32_t {
    const auto* found = op == nullptr
                            ? kOpNames.end()
                            : std::find_if(kOpNames.begin(), kOpNames.end(),
                                           [&](const char* n) { return std::strcmp(n, op) == 0; });
    if (found == kOpNames.end() || nth == 0 || status == kSyncOk) {
      return Reject("SyncHostInjectFault", kSyncErrBadArgument,
                    std::string("cannot stage a fault for op \"") + (op ? op : "(null)") +
                        "\", call " + std::to_string(nth) + ", status " + std::to_string(status));
    }
    TheState().faults.push_back({static_cast<Op>(found - kOpNames.begin()), nth, status});
    return kSyncOk;
  });
}

uint32_t SyncHostCallCount(const char* op) {
  if (op == nullptr) return 0;
  for (size_t i = 0; i < kOpNames.size(); ++i) {
    if (std::strcmp(kOpNames[i], op) == 0) return TheState().calls[i];
  }
  return 0;
}

void SyncHostClearFaults(void) {
  TheState().faults.clear();
}

void SyncHostSetMessageSink(void (*sink)(const char* message, void* ctx), void* ctx) {
  TheState().messageSink = sink;
  TheState().messageCtx = ctx;
}

void SyncHostSetProgressSink(void (*sink)(const char* dbName, uint32_t recordsRead,
                                          uint32_t recordsWritten, void* ctx),
                             void* ctx) {
  TheState().progressSink = sink;
  TheState().progressCtx = ctx;
}

void SyncHostReset(void) {
  State& s = TheState();
  CloseOpen("SyncHostReset", false);
  s.faults.clear();
  s.calls.fill(0);
  s.conduit = 0;
}

}  // extern "C"
