// The Sync Manager stand-in: the C entries, their argument checks, staged
// faults, call counts, messages and progress. The databases themselves are
// a backend's: a folder of .pdb files, one per database (folder_backend.h),
// or a handheld on a link (dlp_backend.h).
#include "standins/syncmgr/syncmgr.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "palm/pdb/pdb_file.h"
#include "standins/syncmgr/backend.h"
#include "standins/syncmgr/dlp_backend.h"
#include "standins/syncmgr/fault_ops.h"
#include "standins/syncmgr/folder_backend.h"
#include "standins/syncmgr/syncmgr_host.h"

namespace sormel {
namespace {

// The calls that faults can be staged for (fault_ops.h), as messages name
// them.
constexpr const char* kRegisterCall = "SyncRegisterConduit";
constexpr const char* kUnRegisterCall = "SyncUnRegisterConduit";
constexpr const char* kOpenCall = "SyncOpenDB";
constexpr const char* kCloseCall = "SyncCloseDB";
constexpr const char* kCountCall = "SyncGetDBRecordCount";
constexpr const char* kReadCall = "SyncReadRecordByIndex";
constexpr const char* kWriteCall = "SyncWriteRec";
constexpr const char* kPurgeCall = "SyncPurgeAllRecs";
constexpr std::array<const char*, kFaultOpCount> kCallNames = {
    kRegisterCall, kOpenCall, kCountCall, kReadCall, kWriteCall, kPurgeCall};

constexpr size_t kMaxNameLength = 31;  // the header's 32 bytes hold a NUL too
constexpr uint16_t kMaxCategory = 15;

struct Fault {
  SyncFaultOp op;
  uint32_t nth;
  int32_t status;
};

struct OpenDatabase {
  uint8_t handle = 0;
  std::string name;
  bool writable = false;
  SyncBackend* backend = nullptr;  // where it is open
  uint32_t recordsRead = 0;
  uint32_t recordsWritten = 0;
};

struct State {
  // The handheld folder (SyncHostSetHandheld), indexed at each registration.
  FolderBackend folder;
  // A handheld on a link takes the folder's place (SyncHostSetLink); each
  // registration starts a backend of its own.
  SyncHostDlpExchange linkExchange = nullptr;
  void* linkCtx = nullptr;
  std::unique_ptr<DlpBackend> link;
  CONDHANDLE conduit = 0;
  CONDHANDLE lastConduit = 0;
  std::unique_ptr<OpenDatabase> open;
  uint8_t lastHandle = 0;
  std::array<uint32_t, kFaultOpCount> calls{};
  std::vector<Fault> faults;
  void (*messageSink)(const char*, void*) = nullptr;
  void* messageCtx = nullptr;
  void (*progressSink)(const char*, uint32_t, uint32_t, void*) = nullptr;
  void* progressCtx = nullptr;

  // Where databases are opened: the link, else the folder; nullptr when
  // neither was chosen.
  SyncBackend* handheld() {
    if (link != nullptr) return link.get();
    return folder.chosen() ? &folder : nullptr;
  }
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
int32_t CountCall(SyncFaultOp op, const char* database) {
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

// Closes the open database; with writeBack, its changes are kept (a
// changed one is written to its file first). The database is closed
// whatever that gives.
int32_t CloseOpen(const char* call, bool writeBack) {
  State& s = TheState();
  std::unique_ptr<OpenDatabase> open = std::move(s.open);
  if (open == nullptr) return kSyncOk;
  std::string why;
  const int32_t closed = open->backend->Close(writeBack, &why);
  return closed == kSyncOk ? kSyncOk : Reject(call, closed, why);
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

}  // namespace
}  // namespace sormel

using namespace sormel;

extern "C" {

int32_t SyncRegisterConduit(CONDHANDLE* handle) {
  return Guard(kRegisterCall, [&]() -> int32_t {
    if (const int32_t fault = CountCall(kFaultRegister, "")) return fault;
    State& s = TheState();
    if (handle == nullptr) return Reject(kRegisterCall, kSyncErrBadArgument, "null handle address");
    if (s.conduit != 0) {
      return Reject(kRegisterCall, kSyncErrAlreadyRegistered,
                    "conduit " + std::to_string(s.conduit) + " is registered already");
    }
    s.link.reset();
    if (s.linkExchange != nullptr) {
      s.link = std::make_unique<DlpBackend>(s.linkExchange, s.linkCtx);
    } else {
      std::string why;
      if (const int32_t indexed = s.folder.Index(&why)) return Reject(kRegisterCall, indexed, why);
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
    if (const int32_t fault = CountCall(kFaultOpen, name != nullptr ? name : "")) return fault;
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
    SyncBackend* const handheld = s.handheld();
    if (handheld == nullptr) {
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
    open->backend = handheld;
    if (const int32_t opened = handheld->Open(open->name, openMode, &why)) {
      return Reject(kOpenCall, opened, why);
    }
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
    if (const int32_t fault = CountCall(kFaultCount, DatabaseOf(dbHandle))) return fault;
    if (count == nullptr) return Reject(kCountCall, kSyncErrBadArgument, "null count address");
    const OpenDatabase* open = Find(dbHandle);
    if (open == nullptr) return BadHandle(kCountCall, dbHandle);
    std::string why;
    const int32_t counted = open->backend->Count(count, &why);
    return counted == kSyncOk ? kSyncOk : Reject(kCountCall, counted, why);
  });
  if (status != kSyncOk && count != nullptr) *count = 0;
  return status;
}

int32_t SyncReadRecordByIndex(RawRecordInfo* info) {
  return Guard(kReadCall, [&]() -> int32_t {
    if (const int32_t fault =
            CountCall(kFaultRead, info != nullptr ? DatabaseOf(info->dbHandle) : ""))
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
    const uint16_t index = info->recordIndex;
    BackendRecord record;
    std::string why;
    const int32_t status = open->backend->Read(index, buffer, bufferSize, &record, &why);
    if (status == kSyncErrNotFound) return status;  // the end of the records: nothing to say
    if (status == kSyncErrRecordTooBig) return RecordTooBig(*open, index, record.size, bufferSize);
    if (status != kSyncOk) return Reject(kReadCall, status, why);
    return Delivered(*open, info, record.id, record.size, record.attributes, record.category);
  });
}

int32_t SyncWriteRec(RawRecordInfo* info) {
  return Guard(kWriteCall, [&]() -> int32_t {
    if (const int32_t fault =
            CountCall(kFaultWrite, info != nullptr ? DatabaseOf(info->dbHandle) : ""))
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

    // Only the high nibble holds flags; the low one is the category's place
    // in the file, so it is taken from the category field alone.
    uint32_t id = recordId;
    std::string why;
    const int32_t status =
        open->backend->Write(&id, info->attributes & kPdbRecordFlagMask,
                             static_cast<uint8_t>(category), buffer, recordSize, &why);
    if (status != kSyncOk) return Reject(kWriteCall, status, why);
    info->recordId = id;
    ++open->recordsWritten;
    Progress(*open);
    return kSyncOk;
  });
}

int32_t SyncPurgeAllRecs(uint8_t dbHandle) {
  return Guard(kPurgeCall, [&]() -> int32_t {
    if (const int32_t fault = CountCall(kFaultPurge, DatabaseOf(dbHandle))) return fault;
    OpenDatabase* open = Find(dbHandle);
    if (open == nullptr) return BadHandle(kPurgeCall, dbHandle);
    if (!open->writable) {
      return Reject(kPurgeCall, kSyncErrReadOnly,
                    "\"" + open->name + "\": opened without write access");
    }
    std::string why;
    const int32_t purged = open->backend->PurgeAll(&why);
    return purged == kSyncOk ? kSyncOk : Reject(kPurgeCall, purged, why);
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
    TheState().folder.Choose(folder);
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
                            ? kSyncFaultOpNames.end()
                            : std::find_if(kSyncFaultOpNames.begin(), kSyncFaultOpNames.end(),
                                           [&](const char* n) { return std::strcmp(n, op) == 0; });
    if (found == kSyncFaultOpNames.end() || nth == 0 || status == kSyncOk) {
      return Reject("SyncHostInjectFault", kSyncErrBadArgument,
                    std::string("cannot stage a fault for op \"") + (op ? op : "(null)") +
                        "\", call " + std::to_string(nth) + ", status " + std::to_string(status));
    }
    TheState().faults.push_back(
        {static_cast<SyncFaultOp>(found - kSyncFaultOpNames.begin()), nth, status});
    return kSyncOk;
  });
}

uint32_t SyncHostCallCount(const char* op) {
  if (op == nullptr) return 0;
  for (size_t i = 0; i < kSyncFaultOpNames.size(); ++i) {
    if (std::strcmp(kSyncFaultOpNames[i], op) == 0) return TheState().calls[i];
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
