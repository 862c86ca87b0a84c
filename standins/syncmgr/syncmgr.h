// The Sync Manager: conduit registration and record access to the databases
// of the handheld. This stand-in serves a handheld that is a folder of Palm
// OS database (.pdb) files, or a handheld at the other end of a link that
// the host holds (SyncHostSetLink), with the same results. The conduit calls only the functions of the first
// block; the host (and tests) use the SyncHost* calls to choose the folder,
// inject faults and watch progress.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os/export.h"

extern "C" {

typedef uint32_t CONDHANDLE;

// The record descriptor of the read and write calls: packed, little-endian,
// 28 bytes on a 32-bit build (the buffer pointer is wider on a 64-bit one).
#pragma pack(push, 1)
struct RawRecordInfo {
  uint8_t dbHandle;      // 0
  uint32_t recordId;     // 1
  uint16_t recordIndex;  // 5
  uint8_t attributes;    // 7
  uint16_t category;     // 8
  uint32_t unused;       // 10
  uint32_t recordSize;   // 14
  uint16_t bufferSize;   // 18
  uint8_t* buffer;       // 20
  uint32_t reserved;     // 20 + sizeof(pointer)
};
#pragma pack(pop)

static_assert(offsetof(RawRecordInfo, recordId) == 1);
static_assert(offsetof(RawRecordInfo, recordIndex) == 5);
static_assert(offsetof(RawRecordInfo, attributes) == 7);
static_assert(offsetof(RawRecordInfo, category) == 8);
static_assert(offsetof(RawRecordInfo, unused) == 10);
static_assert(offsetof(RawRecordInfo, recordSize) == 14);
static_assert(offsetof(RawRecordInfo, bufferSize) == 18);
static_assert(offsetof(RawRecordInfo, buffer) == 20);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(RawRecordInfo) == 28, "the host's record descriptor is 28 bytes");
static_assert(offsetof(RawRecordInfo, reserved) == 24);
#endif

// Status codes. 0 is success; kSyncErrNotFound answers a read past the last
// record. The others are this stand-in's own; every failure other than
// kSyncErrNotFound is also described, with the file or database it concerns,
// through the host's message sink (syncmgr_host.h).
enum : int32_t {
  kSyncOk = 0,
  kSyncErrNotFound = 0x4003,           // no record at that index
  kSyncErrNoSuchDatabase = 0x4101,     // no file of the handheld folder holds it, or a card other than 0
  kSyncErrBadDatabase = 0x4102,        // the file is not a well-formed record database
  kSyncErrBadHandle = 0x4103,          // no open database has that handle
  kSyncErrAlreadyOpen = 0x4104,        // that database is open already
  kSyncErrTooManyOpen = 0x4105,        // another database is open (one at a time)
  kSyncErrWriteBack = 0x4106,          // close could not write the changes back
  kSyncErrNotRegistered = 0x4107,      // no conduit is registered
  kSyncErrAlreadyRegistered = 0x4108,  // a conduit is registered already
  kSyncErrBadArgument = 0x4109,        // a null pointer, a bad name, size or id
  kSyncErrNoHandheld = 0x410A,         // the host has not chosen the handheld folder
  kSyncErrReadOnly = 0x410B,           // write or purge on a database opened without kSyncModeWrite
  kSyncErrRecordTooBig = 0x410C,       // the record does not fit the buffer; nothing copied
  kSyncErrDatabaseFull = 0x410D,       // 65535 records, or a file past 4 GiB
  kSyncErrReadFailed = 0x410E,         // the database file exists but cannot be read
  kSyncErrNoMemory = 0x410F,           // memory ran out inside the Sync Manager
  kSyncErrDuplicateDatabase = 0x4110,  // two files of the handheld folder hold one database
  kSyncErrLink = 0x4111,               // the link to the handheld broke, fell silent or gave no answer
  // A handheld on a link answered with a DLP error other than those that
  // have a status above: kSyncErrDlpBase + the DLP error code.
  kSyncErrDlpBase = 0x4200,
};

// Open modes, or-ed together. Reading is always allowed; writing and purging
// need kSyncModeWrite. The conduit opens with 0xE0 (read, write, exclusive).
// A mode with neither kSyncModeRead nor kSyncModeWrite is a bad argument; the
// exclusive bit is accepted and means nothing more, since only one database is
// ever open.
enum : uint8_t {
  kSyncModeRead = 0x80,
  kSyncModeWrite = 0x40,
  kSyncModeExclusive = 0x20,
};

// --- Called by the conduit -------------------------------------------------
// All calls come from one thread, one at a time, as the HotSync Manager makes
// them; the stand-in does no locking of its own.

// One conduit is registered at a time; the handle is non-zero and differs
// from the previous registration's. Registration starts a HotSync: the
// handheld folder is looked over then, and each database is found by the
// name in its file's header, whatever the file is called.
// kSyncErrDuplicateDatabase, and no registration, when two files hold the
// same database.
SORMEL_PLATFORM_API int32_t SyncRegisterConduit(CONDHANDLE* handle);
// Ends the registration. A database still open is closed as SyncCloseDB
// would close it (its changes are written back, not lost).
SORMEL_PLATFORM_API int32_t SyncUnRegisterConduit(CONDHANDLE handle);

// Opens NAME.pdb of the handheld folder; the name is 1 to 31 characters and
// no path (no '/', '\\', ':' or control character, not "." or ".."). Its
// header and record list are read and checked (a malformed file is refused
// here); record bytes are read from the file when they are asked for, and
// from the first write on the database is held in memory, changes and all,
// until close.
// One database is open at a time; handles are 1..255, never 0, and a handle
// is not reused by the very next open. A failed open sets *dbHandle to 0.
SORMEL_PLATFORM_API int32_t SyncOpenDB(const char* name, int32_t cardNo, uint8_t* dbHandle,
                                       uint8_t openMode);
// Closes the database. If its records changed, the file is written back
// atomically (new modification date and number); a failed write-back
// returns kSyncErrWriteBack and leaves the old file whole (unless only the
// last step, flushing the folder, failed). The handle is released in every
// case.
SORMEL_PLATFORM_API int32_t SyncCloseDB(uint8_t dbHandle);
// The number of records; *count is set to 0 when the call fails.
SORMEL_PLATFORM_API int32_t SyncGetDBRecordCount(uint8_t dbHandle, uint16_t* count);
// Reads the record at info->recordIndex into info->buffer (info->bufferSize
// bytes of room) and fills recordId, recordSize, attributes (the flag bits)
// and category. kSyncErrNotFound when no record has that index. A record
// larger than the buffer is not truncated: the call fails with
// kSyncErrRecordTooBig, copies nothing and changes no field, so that a caller
// never takes a cut record for a whole one.
SORMEL_PLATFORM_API int32_t SyncReadRecordByIndex(RawRecordInfo* info);
// Stores info->recordSize bytes from info->buffer (recordSize may not exceed
// bufferSize). Record id 0 adds a record with a fresh unique id (from the
// database's seed, never in use, never below 0x10000 so that it cannot meet
// the small ids writers give by position), returned in info->recordId; a
// non-zero id (at most 0xFFFFFF) replaces the record with
// that id in its place, or adds one with that id. The high nibble of
// info->attributes gives the record's flags, info->category (0..15) its
// category.
SORMEL_PLATFORM_API int32_t SyncWriteRec(RawRecordInfo* info);
// Removes every record of the database.
SORMEL_PLATFORM_API int32_t SyncPurgeAllRecs(uint8_t dbHandle);

}  // extern "C"
