// The DLP calls a desktop makes for whole-database work, as typed requests
// and results, and their conversion to and from the generic messages of
// dlp.h. The desktop builds a request with ToDlp and reads the answer with
// FromDlp; the handheld side does the opposite.
//
// Every field is big-endian. The argument layouts (argument id 0x20 unless
// said otherwise):
//   ReadUserInfo     request: none
//                    result: user id u32, viewer id u32, last sync PC u32,
//                    last good sync date, last sync date, name length u8
//                    (with its NUL; 0 = no name), password length u8, name,
//                    password
//   ReadSysInfo      request: host DLP version major u16, minor u16
//                    result 0x20: ROM version u32, locale u32, 0 u8, product
//                    id length u8, product id; 0x21 (optional): DLP version
//                    major u16, minor u16, compatible version major u16,
//                    minor u16, largest record u32
//   ReadDBList       request: flags u8, card u8, start index u16
//                    result: last index u16, flags u8 (0x80: more), count
//                    u8, entries (DbInfo below)
//   OpenDB           request: card u8, mode u8, name (NUL-terminated)
//                    result: handle u8
//   CreateDB         request: creator[4], type[4], card u8, 0 u8, attributes
//                    u16, version u16, name; result: handle u8
//   CloseDB          request 0x20: handle u8; 0x21 (no data): close all
//   DeleteDB         request: card u8, 0 u8, name
//   ReadAppBlock,    request: handle u8, 0 u8, offset u16, bytes u16
//   ReadSortBlock    (0xFFFF: to the end); result: block size u16, data
//   WriteAppBlock,   request: handle u8, 0 u8, length u16, data
//   WriteSortBlock
//   ReadRecord       request 0x20 (by id): handle u8, 0 u8, record id u32,
//                    offset u16, bytes u16; 0x21 (by index): handle u8, 0 u8,
//                    index u16, offset u16, bytes u16
//                    result: record id u32, index u16, size u16, attributes
//                    u8, category u8, data
//   ReadNextModifiedRec  request: handle u8; result as ReadRecord's
//   WriteRecord      request: handle u8, flags u8 (0x80), record id u32 (0:
//                    a new record), attributes u8, category u8, data
//                    result: record id u32
//   DeleteRecord     request: handle u8, flags u8 (0x80: every record),
//                    record id u32
//   CleanUpDatabase, ResetSyncFlags, ReadOpenDBInfo: request: handle u8
//   ReadOpenDBInfo   result: record count u16
//   AddSyncLogEntry  request: text (NUL-terminated)
//   OpenConduit      request: none
//   EndOfSync        request: status u16
// The other calls answer with no arguments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "palm/dlp/dlp.h"

namespace sormel::palm {

// A date and time on the handheld, in its local time:
//   0 year u16 (0: none), 2 month u8 (1..12), 3 day u8, 4 hour u8,
//   5 minute u8, 6 second u8, 7 padding u8
// Values are taken as they come: handhelds have been seen to send dates
// that are no dates at all (an emulator's year 3, month 173, with a padding
// byte that is not zero). The padding byte is kept, so that a date goes back
// as it came; ours are zero.
struct DlpDateTime {
  uint16_t year = 0;
  uint8_t month = 0;
  uint8_t day = 0;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint8_t padding = 0;
  bool operator==(const DlpDateTime&) const = default;
};
inline constexpr size_t kDlpDateTimeSize = 8;
void WriteDlpDateTime(uint8_t* at, const DlpDateTime& value);
DlpDateTime ReadDlpDateTime(const uint8_t* at);

// Database names hold at most 31 bytes (32 with the NUL).
inline constexpr size_t kDlpMaxDbName = 31;
inline constexpr size_t kDlpMaxUserName = 40;
// A sync log entry: a generous bound on the text a handheld keeps.
inline constexpr size_t kDlpMaxLogText = 4096;

// ReadDBList request flags.
inline constexpr uint8_t kDlpListRam = 0x80;
inline constexpr uint8_t kDlpListRom = 0x40;
inline constexpr uint8_t kDlpListMultiple = 0x20;
// ReadDBList result flags.
inline constexpr uint8_t kDlpListMore = 0x80;
// OpenDB modes.
inline constexpr uint8_t kDlpOpenRead = 0x80;
inline constexpr uint8_t kDlpOpenWrite = 0x40;
inline constexpr uint8_t kDlpOpenExclusive = 0x20;
inline constexpr uint8_t kDlpOpenSecret = 0x10;
inline constexpr uint8_t kDlpOpenReadWrite = kDlpOpenRead | kDlpOpenWrite;
// WriteRecord flags: the one value in use.
inline constexpr uint8_t kDlpWriteRecordData = 0x80;
// DeleteRecord flags.
inline constexpr uint8_t kDlpDeleteAll = 0x80;
inline constexpr uint8_t kDlpDeleteByCategory = 0x40;
// Database attributes (CreateDB, DbInfo).
inline constexpr uint16_t kDlpDbResource = 0x0001;
inline constexpr uint16_t kDlpDbReadOnly = 0x0002;
inline constexpr uint16_t kDlpDbAppInfoDirty = 0x0004;
inline constexpr uint16_t kDlpDbBackup = 0x0008;
inline constexpr uint16_t kDlpDbOpen = 0x8000;
// DbInfo miscellaneous flags.
inline constexpr uint8_t kDlpDbExcludeFromSync = 0x80;
inline constexpr uint8_t kDlpDbRamBased = 0x40;
// EndOfSync status.
inline constexpr uint16_t kDlpEndNormal = 0;
inline constexpr uint16_t kDlpEndOutOfMemory = 1;
inline constexpr uint16_t kDlpEndUserCancelled = 2;
inline constexpr uint16_t kDlpEndOther = 3;
// The whole of a record or block (ReadRecord, ReadAppBlock bytes).
inline constexpr uint16_t kDlpReadToEnd = 0xFFFF;

using FourCc = std::array<char, 4>;

// ---- Requests ----

// A call without arguments: ReadUserInfo, OpenConduit.
struct EmptyRequest {
  DlpFunction function = DlpFunction::kReadUserInfo;
};

struct ReadSysInfoRequest {
  bool hostVersionGiven = true;  // older desktops send no argument
  uint16_t hostDlpMajor = 1;
  uint16_t hostDlpMinor = 4;
};

struct ReadDbListRequest {
  uint8_t flags = kDlpListRam | kDlpListMultiple;
  uint8_t card = 0;
  uint16_t startIndex = 0;
};

struct OpenDbRequest {
  uint8_t card = 0;
  uint8_t mode = kDlpOpenRead;
  std::string name;
};

struct CreateDbRequest {
  FourCc creator{};
  FourCc type{};
  uint8_t card = 0;
  uint16_t attributes = 0;
  uint16_t version = 0;
  std::string name;
};

struct CloseDbRequest {
  bool all = false;  // close every open database; handle unused
  uint8_t handle = 0;
};

struct DeleteDbRequest {
  uint8_t card = 0;
  std::string name;
};

// ReadAppBlock or ReadSortBlock.
struct ReadBlockRequest {
  DlpFunction function = DlpFunction::kReadAppBlock;
  uint8_t handle = 0;
  uint16_t offset = 0;
  uint16_t maxBytes = kDlpReadToEnd;
};

// WriteAppBlock or WriteSortBlock.
struct WriteBlockRequest {
  DlpFunction function = DlpFunction::kWriteAppBlock;
  uint8_t handle = 0;
  std::vector<uint8_t> data;  // at most 0xFFFF bytes
};

struct ReadRecordRequest {
  bool byIndex = false;  // argument 0x21 with index, else 0x20 with recordId
  uint8_t handle = 0;
  uint32_t recordId = 0;
  uint16_t index = 0;
  uint16_t offset = 0;
  uint16_t maxBytes = kDlpReadToEnd;
};

struct WriteRecordRequest {
  uint8_t handle = 0;
  uint8_t flags = kDlpWriteRecordData;
  uint32_t recordId = 0;  // 0: the handheld gives the record a new id
  uint8_t attributes = 0;
  uint8_t category = 0;
  std::vector<uint8_t> data;
};

struct DeleteRecordRequest {
  uint8_t handle = 0;
  uint8_t flags = 0;  // kDlpDeleteAll: every record, recordId unused
  uint32_t recordId = 0;
};

// A call whose one argument is a database handle: CleanUpDatabase,
// ResetSyncFlags, ReadOpenDBInfo, ReadNextModifiedRec.
struct HandleRequest {
  DlpFunction function = DlpFunction::kCleanUpDatabase;
  uint8_t handle = 0;
};

struct AddSyncLogEntryRequest {
  std::string text;
};

struct EndOfSyncRequest {
  uint16_t status = kDlpEndNormal;
};

// ---- Results (the arguments of a response without error) ----

struct UserInfo {
  uint32_t userId = 0;
  uint32_t viewerId = 0;
  uint32_t lastSyncPc = 0;
  DlpDateTime lastGoodSync;
  DlpDateTime lastSync;
  std::string userName;  // empty: none
  std::vector<uint8_t> password;
};

struct SysInfo {
  uint32_t romVersion = 0;  // 0xMMmmfsbb: major, minor, fix, stage, build
  uint32_t locale = 0;
  std::vector<uint8_t> productId;
  bool versionsGiven = false;  // argument 0x21 present (DLP 1.1 and later)
  uint16_t dlpMajor = 0;
  uint16_t dlpMinor = 0;
  uint16_t compatibleMajor = 0;
  uint16_t compatibleMinor = 0;
  uint32_t maxRecordSize = 0;
};

// One entry of a ReadDBList result:
//   0 entry size u8 (even; the name is followed by a zero byte when its end
//   is odd), 1 misc flags u8, 2 attributes u16, 4 type[4], 8 creator[4],
//   12 version u16, 14 modification number u32, 18 creation date,
//   26 modification date, 34 backup date, 42 index u16, 44 name
//   (NUL-terminated)
struct DbInfo {
  uint8_t miscFlags = 0;
  uint16_t attributes = 0;
  FourCc type{};
  FourCc creator{};
  uint16_t version = 0;
  uint32_t modificationNumber = 0;
  DlpDateTime created;
  DlpDateTime modified;
  DlpDateTime backedUp;
  uint16_t index = 0;
  std::string name;
};
inline constexpr size_t kDlpDbInfoFixedSize = 44;

struct DbList {
  uint16_t lastIndex = 0;
  uint8_t flags = 0;  // kDlpListMore
  std::vector<DbInfo> databases;  // at most 255
};

// OpenDB, CreateDB.
struct DbHandleResult {
  DlpFunction function = DlpFunction::kOpenDb;
  uint8_t handle = 0;
};

// ReadAppBlock, ReadSortBlock.
struct BlockResult {
  DlpFunction function = DlpFunction::kReadAppBlock;
  uint16_t size = 0;  // the block's whole size, as the handheld reports it
  std::vector<uint8_t> data;
};

// ReadRecord, ReadNextModifiedRec.
struct RecordResult {
  DlpFunction function = DlpFunction::kReadRecord;
  uint32_t recordId = 0;
  uint16_t index = 0;
  uint16_t size = 0;  // the record's size as the handheld reports it
  uint8_t attributes = 0;
  uint8_t category = 0;
  std::vector<uint8_t> data;
};

struct WriteRecordResult {
  uint32_t recordId = 0;
};

struct OpenDbInfo {
  uint16_t recordCount = 0;
};

// ---- Conversions ----
// ToDlp builds the message of a request or result as given; FromDlp checks
// the function, the argument ids and count, each argument's size (exactly
// that of its fields, or at least it where data follows) and the limits
// (NUL-terminated names of at most kDlpMaxDbName bytes, ...), and gives
// false with *error saying what is wrong ("OpenDB request: name of 40 bytes,
// more than 31") on a malformed message. A result is read from a response
// whose error word is kDlpErrNone; a failed call's response has no result.

DlpRequest ToDlp(const EmptyRequest& request);
DlpRequest ToDlp(const ReadSysInfoRequest& request);
DlpRequest ToDlp(const ReadDbListRequest& request);
DlpRequest ToDlp(const OpenDbRequest& request);
DlpRequest ToDlp(const CreateDbRequest& request);
DlpRequest ToDlp(const CloseDbRequest& request);
DlpRequest ToDlp(const DeleteDbRequest& request);
DlpRequest ToDlp(const ReadBlockRequest& request);
DlpRequest ToDlp(const WriteBlockRequest& request);
DlpRequest ToDlp(const ReadRecordRequest& request);
DlpRequest ToDlp(const WriteRecordRequest& request);
DlpRequest ToDlp(const DeleteRecordRequest& request);
DlpRequest ToDlp(const HandleRequest& request);
DlpRequest ToDlp(const AddSyncLogEntryRequest& request);
DlpRequest ToDlp(const EndOfSyncRequest& request);

bool FromDlp(const DlpRequest& message, EmptyRequest* out, std::string* error);
bool FromDlp(const DlpRequest& message, ReadSysInfoRequest* out, std::string* error);
bool FromDlp(const DlpRequest& message, ReadDbListRequest* out, std::string* error);
bool FromDlp(const DlpRequest& message, OpenDbRequest* out, std::string* error);
bool FromDlp(const DlpRequest& message, CreateDbRequest* out, std::string* error);
bool FromDlp(const DlpRequest& message, CloseDbRequest* out, std::string* error);
bool FromDlp(const DlpRequest& message, DeleteDbRequest* out, std::string* error);
bool FromDlp(const DlpRequest& message, ReadBlockRequest* out, std::string* error);
bool FromDlp(const DlpRequest& message, WriteBlockRequest* out, std::string* error);
bool FromDlp(const DlpRequest& message, ReadRecordRequest* out, std::string* error);
bool FromDlp(const DlpRequest& message, WriteRecordRequest* out, std::string* error);
bool FromDlp(const DlpRequest& message, DeleteRecordRequest* out, std::string* error);
bool FromDlp(const DlpRequest& message, HandleRequest* out, std::string* error);
bool FromDlp(const DlpRequest& message, AddSyncLogEntryRequest* out, std::string* error);
bool FromDlp(const DlpRequest& message, EndOfSyncRequest* out, std::string* error);

DlpResponse ToDlp(const UserInfo& result);
DlpResponse ToDlp(const SysInfo& result);
DlpResponse ToDlp(const DbList& result);
DlpResponse ToDlp(const DbHandleResult& result);
DlpResponse ToDlp(const BlockResult& result);
DlpResponse ToDlp(const RecordResult& result);
DlpResponse ToDlp(const WriteRecordResult& result);
DlpResponse ToDlp(const OpenDbInfo& result);

bool FromDlp(const DlpResponse& message, UserInfo* out, std::string* error);
bool FromDlp(const DlpResponse& message, SysInfo* out, std::string* error);
bool FromDlp(const DlpResponse& message, DbList* out, std::string* error);
bool FromDlp(const DlpResponse& message, DbHandleResult* out, std::string* error);
bool FromDlp(const DlpResponse& message, BlockResult* out, std::string* error);
bool FromDlp(const DlpResponse& message, RecordResult* out, std::string* error);
bool FromDlp(const DlpResponse& message, WriteRecordResult* out, std::string* error);
bool FromDlp(const DlpResponse& message, OpenDbInfo* out, std::string* error);

// The answer of a call that failed, or of one whose success carries no
// result (CloseDB, DeleteDB, WriteAppBlock, DeleteRecord, ...).
DlpResponse BareResponse(DlpFunction function, uint16_t error);

}  // namespace sormel::palm
