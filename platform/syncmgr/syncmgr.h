// The Sync Manager: conduit registration and record access to the databases
// of the handheld. This stand-in serves a handheld that is a folder of Palm
// OS database (.pdb) files. The conduit calls only the functions of the first
// block; the host (and tests) use the SyncHost* calls to choose the folder,
// inject faults and watch progress.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/export.h"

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
// record. The others are this stand-in's own.
enum : int32_t {
  kSyncOk = 0,
  kSyncErrNotFound = 0x4003,
};

// --- Called by the conduit -------------------------------------------------
SORMEL_PLATFORM_API int32_t SyncRegisterConduit(CONDHANDLE* handle);
SORMEL_PLATFORM_API int32_t SyncUnRegisterConduit(CONDHANDLE handle);
SORMEL_PLATFORM_API int32_t SyncOpenDB(const char* name, int32_t cardNo, uint8_t* dbHandle,
                                       uint8_t openMode);
SORMEL_PLATFORM_API int32_t SyncCloseDB(uint8_t dbHandle);
SORMEL_PLATFORM_API int32_t SyncGetDBRecordCount(uint8_t dbHandle, uint16_t* count);
SORMEL_PLATFORM_API int32_t SyncReadRecordByIndex(RawRecordInfo* info);
SORMEL_PLATFORM_API int32_t SyncWriteRec(RawRecordInfo* info);
SORMEL_PLATFORM_API int32_t SyncPurgeAllRecs(uint8_t dbHandle);

}  // extern "C"
