// The DLP calls a desktop makes for whole-database work, as typed requests
// and results, and their conversion to and from the generic messages of
// dlp.h. The desktop builds a request with Encode and reads the answer with
// DecodeAnswer; the handheld side reads the request with DecodeRequest and
// builds the answer with EncodeAnswer.
//
// Each request and result lays out its arguments once, in its static member
// Fields: the arguments it has and their fields in wire order, every number
// big-endian. The same Fields builds a message (with a writer as `io`) and
// reads one (with a reader, which checks each field and names the one that
// is wrong), so the two directions cannot disagree. What an `io` offers:
//   NoArg()                 the message has no arguments
//   Arg()                   exactly one argument, id 0x20
//   ArgById(flag)           exactly one argument: 0x20 when the flag is
//                           false, 0x21 when it is set
//   ArgIfGiven(given)       no argument, or one with id 0x20; true if one
//   ArgAndOptionalSecond(given), SecondArg()
//                           argument 0x20 and perhaps 0x21 after it;
//                           SecondArg moves on to 0x21
//   U8, U16, U32            numbers
//   Pad8(field)             a zero byte; the reader takes any value
//   Four(code)              a 4-character code (type, creator)
//   Date(date)              a DlpDateTime, as WriteDlpDateTime lays it out
//   Text(text, max)         a NUL-terminated text of at most max bytes
//   CountedText(text, length, max)
//                           a NUL-terminated text whose length with its NUL
//                           was given earlier; 0: none, and nothing follows
//   Bytes(data, size)       size bytes (the writer writes all of data)
//   Rest(data)              the data to the end of the argument
//   Absent(field)           a field the message does not carry this time;
//                           the reader sets it to zero
//   Entries(list, count, minimum size)
//                           count entries, each its size u8 (even: the
//                           writer adds a zero byte after an odd end), its
//                           Fields, then padding up to that size
// A message is read with every field present and nothing left over.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "palm/dlp/dlp.h"

namespace sormel::palm {

// A date and time on the handheld, in its local time; year 0 means none.
// Its 8-byte image is the one WriteDlpDateTime writes and ReadDlpDateTime
// reads. Values are taken as they come: handhelds have been seen to send
// dates that are no dates at all (an emulator's year 3, month 173, with a
// padding byte that is not zero). The padding byte is kept, so that a date
// goes back as it came; ours are zero.
struct DlpDateTime {
  uint16_t year = 0;
  uint8_t month = 0;  // 1..12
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

// Data after its length, a u8 or u16 counting its bytes. The writer writes
// the length of the data it is given.
template <class Io, class Data>
void U8LengthAndData(Io& io, Data& data, const char* lengthField, const char* dataField) {
  uint8_t length = static_cast<uint8_t>(data.size());
  io.U8(length, lengthField);
  io.Bytes(data, length, dataField);
}
template <class Io, class Data>
void U16LengthAndData(Io& io, Data& data, const char* lengthField, const char* dataField) {
  uint16_t length = static_cast<uint16_t>(data.size());
  io.U16(length, lengthField);
  io.Bytes(data, length, dataField);
}

// ---- Results (the arguments of a response without error) ----
// A result type that answers more than one function names them in
// kFunctions and keeps the one it answers in `function`.

// The result of a call answered by its error word alone.
struct NoResult {
  template <class Io, class Self>
  static void Fields(Io& io, Self&) {
    io.NoArg();
  }
};

struct UserInfo {
  static constexpr DlpFunction kFunction = DlpFunction::kReadUserInfo;
  uint32_t userId = 0;
  uint32_t viewerId = 0;
  uint32_t lastSyncPc = 0;
  DlpDateTime lastGoodSync;
  DlpDateTime lastSync;
  std::string userName;  // empty: none
  std::vector<uint8_t> password;

  // Both lengths come before the name; the name's counts its NUL.
  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U32(v.userId, "user id");
    io.U32(v.viewerId, "viewer id");
    io.U32(v.lastSyncPc, "last sync PC");
    io.Date(v.lastGoodSync, "last good sync date");
    io.Date(v.lastSync, "last sync date");
    uint8_t nameLength = static_cast<uint8_t>(v.userName.empty() ? 0 : v.userName.size() + 1);
    uint8_t passwordLength = static_cast<uint8_t>(v.password.size());
    io.U8(nameLength, "name length");
    io.U8(passwordLength, "password length");
    io.CountedText(v.userName, nameLength, "user name", kDlpMaxUserName);
    io.Bytes(v.password, passwordLength, "password");
  }
};

struct SysInfo {
  static constexpr DlpFunction kFunction = DlpFunction::kReadSysInfo;
  uint32_t romVersion = 0;  // 0xMMmmfsbb: major, minor, fix, stage, build
  uint32_t locale = 0;
  std::vector<uint8_t> productId;
  bool versionsGiven = false;  // argument 0x21 present (DLP 1.1 and later)
  uint16_t dlpMajor = 0;
  uint16_t dlpMinor = 0;
  uint16_t compatibleMajor = 0;
  uint16_t compatibleMinor = 0;
  uint32_t maxRecordSize = 0;

  // Without argument 0x21 the version fields are left as they were.
  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.ArgAndOptionalSecond(v.versionsGiven);
    io.U32(v.romVersion, "ROM version");
    io.U32(v.locale, "locale");
    io.Pad8("padding");
    U8LengthAndData(io, v.productId, "product id length", "product id");
    if (v.versionsGiven) {
      io.SecondArg();
      io.U16(v.dlpMajor, "DLP major version");
      io.U16(v.dlpMinor, "DLP minor version");
      io.U16(v.compatibleMajor, "compatible major version");
      io.U16(v.compatibleMinor, "compatible minor version");
      io.U32(v.maxRecordSize, "largest record size");
    }
  }
};

// One entry of a ReadDBList result.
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

  // The fields after the entry's size byte (see DbList).
  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.U8(v.miscFlags, "misc flags");
    io.U16(v.attributes, "attributes");
    io.Four(v.type, "type");
    io.Four(v.creator, "creator");
    io.U16(v.version, "version");
    io.U32(v.modificationNumber, "modification number");
    io.Date(v.created, "creation date");
    io.Date(v.modified, "modification date");
    io.Date(v.backedUp, "backup date");
    io.U16(v.index, "index");
    io.Text(v.name, "name", kDlpMaxDbName);
  }
};
// The size byte and the fields before the name.
inline constexpr size_t kDlpDbInfoFixedSize = 44;

struct DbList {
  static constexpr DlpFunction kFunction = DlpFunction::kReadDbList;
  uint16_t lastIndex = 0;
  uint8_t flags = 0;              // kDlpListMore
  std::vector<DbInfo> databases;  // at most 255

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U16(v.lastIndex, "last index");
    io.U8(v.flags, "flags");
    uint8_t count = static_cast<uint8_t>(v.databases.size());
    io.U8(count, "count");
    // An entry holds at least its fixed fields and the name's NUL.
    io.Entries(v.databases, count, kDlpDbInfoFixedSize + 1);
  }
};

// OpenDB, CreateDB.
struct DbHandleResult {
  static constexpr DlpFunction kFunctions[] = {DlpFunction::kOpenDb, DlpFunction::kCreateDb};
  DlpFunction function = DlpFunction::kOpenDb;
  uint8_t handle = 0;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U8(v.handle, "handle");
  }
};

// ReadAppBlock, ReadSortBlock.
struct BlockResult {
  static constexpr DlpFunction kFunctions[] = {DlpFunction::kReadAppBlock,
                                               DlpFunction::kReadSortBlock};
  DlpFunction function = DlpFunction::kReadAppBlock;
  uint16_t size = 0;  // the block's whole size, as the handheld reports it
  std::vector<uint8_t> data;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U16(v.size, "block size");
    io.Rest(v.data);
  }
};

// ReadRecord, ReadNextModifiedRec.
struct RecordResult {
  static constexpr DlpFunction kFunctions[] = {DlpFunction::kReadRecord,
                                               DlpFunction::kReadNextModifiedRecord};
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

struct WriteRecordResult {
  static constexpr DlpFunction kFunction = DlpFunction::kWriteRecord;
  uint32_t recordId = 0;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U32(v.recordId, "record id");
  }
};

struct OpenDbInfo {
  static constexpr DlpFunction kFunction = DlpFunction::kReadOpenDbInfo;
  uint16_t recordCount = 0;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U16(v.recordCount, "record count");
  }
};

// ---- Requests ----
// Each names its function in kFunction, or the functions it serves in
// kFunctions with the one it is in `function`, and the Result its answer
// carries.

// A call without arguments: ReadUserInfo, OpenConduit. Its calls answer
// differently; ReadUserInfoRequest and OpenConduitRequest below are the
// typed ones.
struct EmptyRequest {
  static constexpr DlpFunction kFunctions[] = {DlpFunction::kReadUserInfo,
                                               DlpFunction::kOpenConduit};
  DlpFunction function = DlpFunction::kReadUserInfo;

  template <class Io, class Self>
  static void Fields(Io& io, Self&) {
    io.NoArg();
  }
};

// A call of EmptyRequest's layout, its function and answer fixed.
template <DlpFunction F, class R>
struct NoArgCall {
  static constexpr DlpFunction kFunction = F;
  using Result = R;
  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    EmptyRequest::Fields(io, v);
  }
};
using ReadUserInfoRequest = NoArgCall<DlpFunction::kReadUserInfo, UserInfo>;
using OpenConduitRequest = NoArgCall<DlpFunction::kOpenConduit, NoResult>;

struct ReadSysInfoRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kReadSysInfo;
  using Result = SysInfo;
  bool hostVersionGiven = true;  // older desktops send no argument
  uint16_t hostDlpMajor = 1;
  uint16_t hostDlpMinor = 4;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    if (io.ArgIfGiven(v.hostVersionGiven)) {
      io.U16(v.hostDlpMajor, "host DLP major version");
      io.U16(v.hostDlpMinor, "host DLP minor version");
    } else {
      io.Absent(v.hostDlpMajor);
      io.Absent(v.hostDlpMinor);
    }
  }
};

struct ReadDbListRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kReadDbList;
  using Result = DbList;
  uint8_t flags = kDlpListRam | kDlpListMultiple;
  uint8_t card = 0;
  uint16_t startIndex = 0;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U8(v.flags, "flags");
    io.U8(v.card, "card");
    io.U16(v.startIndex, "start index");
  }
};

struct OpenDbRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kOpenDb;
  using Result = DbHandleResult;
  uint8_t card = 0;
  uint8_t mode = kDlpOpenRead;
  std::string name;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U8(v.card, "card");
    io.U8(v.mode, "mode");
    io.Text(v.name, "name", kDlpMaxDbName);
  }
};

struct CreateDbRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kCreateDb;
  using Result = DbHandleResult;
  FourCc creator{};
  FourCc type{};
  uint8_t card = 0;
  uint16_t attributes = 0;
  uint16_t version = 0;
  std::string name;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.Four(v.creator, "creator");
    io.Four(v.type, "type");
    io.U8(v.card, "card");
    io.Pad8("padding");
    io.U16(v.attributes, "attributes");
    io.U16(v.version, "version");
    io.Text(v.name, "name", kDlpMaxDbName);
  }
};

struct CloseDbRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kCloseDb;
  using Result = NoResult;
  bool all = false;  // close every open database; handle unused
  uint8_t handle = 0;

  // Argument 0x20 closes the one database, 0x21 (without data) all.
  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.ArgById(v.all);
    if (v.all) {
      io.Absent(v.handle);
    } else {
      io.U8(v.handle, "handle");
    }
  }
};

struct DeleteDbRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kDeleteDb;
  using Result = NoResult;
  uint8_t card = 0;
  std::string name;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U8(v.card, "card");
    io.Pad8("padding");
    io.Text(v.name, "name", kDlpMaxDbName);
  }
};

// ReadAppBlock or ReadSortBlock.
struct ReadBlockRequest {
  static constexpr DlpFunction kFunctions[] = {DlpFunction::kReadAppBlock,
                                               DlpFunction::kReadSortBlock};
  using Result = BlockResult;
  DlpFunction function = DlpFunction::kReadAppBlock;
  uint8_t handle = 0;
  uint16_t offset = 0;
  uint16_t maxBytes = kDlpReadToEnd;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U8(v.handle, "handle");
    io.Pad8("padding");
    io.U16(v.offset, "offset");
    io.U16(v.maxBytes, "byte count");  // kDlpReadToEnd: up to the end
  }
};

// WriteAppBlock or WriteSortBlock.
struct WriteBlockRequest {
  static constexpr DlpFunction kFunctions[] = {DlpFunction::kWriteAppBlock,
                                               DlpFunction::kWriteSortBlock};
  using Result = NoResult;
  DlpFunction function = DlpFunction::kWriteAppBlock;
  uint8_t handle = 0;
  std::vector<uint8_t> data;  // at most 0xFFFF bytes

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U8(v.handle, "handle");
    io.Pad8("padding");
    U16LengthAndData(io, v.data, "length", "block data");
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

// A call whose one argument is a database handle: CleanUpDatabase,
// ResetSyncFlags, ReadOpenDBInfo, ReadNextModifiedRec. Its calls answer
// differently; the HandleCall types below are the typed ones.
struct HandleRequest {
  static constexpr DlpFunction kFunctions[] = {
      DlpFunction::kCleanUpDatabase, DlpFunction::kResetSyncFlags, DlpFunction::kReadOpenDbInfo,
      DlpFunction::kReadNextModifiedRecord};
  DlpFunction function = DlpFunction::kCleanUpDatabase;
  uint8_t handle = 0;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U8(v.handle, "handle");
  }
};

// A call of HandleRequest's layout, its function and answer fixed.
template <DlpFunction F, class R>
struct HandleCall {
  static constexpr DlpFunction kFunction = F;
  using Result = R;
  uint8_t handle = 0;
  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    HandleRequest::Fields(io, v);
  }
};
using CleanUpDatabaseRequest = HandleCall<DlpFunction::kCleanUpDatabase, NoResult>;
using ResetSyncFlagsRequest = HandleCall<DlpFunction::kResetSyncFlags, NoResult>;
using ReadOpenDbInfoRequest = HandleCall<DlpFunction::kReadOpenDbInfo, OpenDbInfo>;
using ReadNextModifiedRecordRequest =
    HandleCall<DlpFunction::kReadNextModifiedRecord, RecordResult>;

struct AddSyncLogEntryRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kAddSyncLogEntry;
  using Result = NoResult;
  std::string text;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.Text(v.text, "text", kDlpMaxLogText);
  }
};

struct EndOfSyncRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kEndOfSync;
  using Result = NoResult;
  uint16_t status = kDlpEndNormal;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U16(v.status, "status");
  }
};

// ---- Conversions ----
// Building gives the message of a request or result as given. Reading
// checks the function, the argument ids and count, each argument's size
// (exactly that of its fields, or at least it where data follows) and the
// limits (NUL-terminated names of at most kDlpMaxDbName bytes, ...), and
// gives false with *error saying what is wrong ("OpenDB request: argument
// 0x20 (5 bytes): name is not NUL-terminated") on a malformed message. A
// result is read from a response whose error word is kDlpErrNone; a failed
// call's response has no result, and reading it gives false ("OpenDB
// result: the call failed with error 5 (not found)").
//
// Defined for every request type above (DecodeAnswer and EncodeAnswer for
// those with a Result): a request is built and read as its own type, and
// its answer is read and built as that request's Result and must be of the
// request's function, so that a call and its answer cannot drift apart. A
// result type that answers several functions (DbHandleResult, RecordResult,
// ...) is expected "or the like" in the text of an answer of another
// function ("response of function 0x19 (CloseDB), expected OpenDB or the
// like").
template <class Request>
DlpRequest Encode(const Request& request);
// The same into *out, over the message there: the memory of its arguments
// is reused, so that a desktop making many calls builds each without new
// memory once its messages have grown to their size.
template <class Request>
void Encode(const Request& request, DlpRequest* out);
template <class Request>
bool DecodeRequest(const DlpRequest& message, Request* out, std::string* error);
template <class Request>
DlpResponse EncodeAnswer(const Request& request, const typename Request::Result& result);
template <class Request>
bool DecodeAnswer(const DlpResponse& message, typename Request::Result* out, std::string* error);

// The answer of a call that failed, or of one whose success carries no
// result (CloseDB, DeleteDB, WriteAppBlock, DeleteRecord, ...).
DlpResponse BareResponse(DlpFunction function, uint16_t error);

}  // namespace sormel::palm
