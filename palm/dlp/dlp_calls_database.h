// The DLP calls of whole databases: the list (ReadDBList), opening,
// creating, closing and deleting (OpenDB, CreateDB, CloseDB, DeleteDB),
// the calls on an open database's handle (ReadOpenDBInfo, CleanUpDatabase,
// ResetSyncFlags), the app and sort info blocks (ReadAppBlock,
// WriteAppBlock, ReadSortBlock, WriteSortBlock), and finding a database
// and changing its header (FindDB, SetDBInfo: DLP 1.2). Each request beside
// its result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "palm/dlp/dlp.h"
#include "palm/dlp/dlp_fields.h"

namespace sormel::palm {

// ReadDBList request flags.
inline constexpr uint8_t kDlpListRam = 0x80;
inline constexpr uint8_t kDlpListRom = 0x40;
// DLP 1.2 and later: as many databases as fit in one answer, in the same
// request and result layouts as one at a time.
inline constexpr uint8_t kDlpListMultiple = 0x20;
// ReadDBList result flags.
inline constexpr uint8_t kDlpListMore = 0x80;
// OpenDB modes.
inline constexpr uint8_t kDlpOpenRead = 0x80;
inline constexpr uint8_t kDlpOpenWrite = 0x40;
inline constexpr uint8_t kDlpOpenExclusive = 0x20;
inline constexpr uint8_t kDlpOpenSecret = 0x10;
inline constexpr uint8_t kDlpOpenReadWrite = kDlpOpenRead | kDlpOpenWrite;

// Database attributes (CreateDB, DbInfo).
inline constexpr uint16_t kDlpDbResource = 0x0001;
inline constexpr uint16_t kDlpDbReadOnly = 0x0002;
inline constexpr uint16_t kDlpDbAppInfoDirty = 0x0004;
inline constexpr uint16_t kDlpDbBackup = 0x0008;
inline constexpr uint16_t kDlpDbOpen = 0x8000;
// DbInfo miscellaneous flags.
inline constexpr uint8_t kDlpDbExcludeFromSync = 0x80;
inline constexpr uint8_t kDlpDbRamBased = 0x40;

// FindDB option flags: what the answer carries. The block sizes and the
// largest record size come only for a database found by its handle.
inline constexpr uint8_t kDlpFindGetAttributes = 0x80;
inline constexpr uint8_t kDlpFindGetSize = 0x40;
inline constexpr uint8_t kDlpFindGetMaxRecordSize = 0x20;
// FindDB search flags (by type and creator).
inline constexpr uint8_t kDlpFindNewSearch = 0x80;
inline constexpr uint8_t kDlpFindOnlyLatest = 0x40;
// SetDBInfo: the version that leaves the database's own unchanged.
inline constexpr uint16_t kDlpKeepVersion = 0xFFFF;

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

struct OpenDbInfo {
  static constexpr DlpFunction kFunction = DlpFunction::kReadOpenDbInfo;
  uint16_t recordCount = 0;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U16(v.recordCount, "record count");
  }
};

// A call whose one argument is a database handle: CleanUpDatabase,
// ResetSyncFlags, ReadOpenDBInfo, ReadNextModifiedRec, ResetRecordIndex.
// Its calls answer differently; the HandleCall types are the typed ones.
struct HandleRequest {
  static constexpr DlpFunction kFunctions[] = {
      DlpFunction::kCleanUpDatabase, DlpFunction::kResetSyncFlags, DlpFunction::kReadOpenDbInfo,
      DlpFunction::kReadNextModifiedRecord, DlpFunction::kResetRecordIndex};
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

// FindDB's three forms, by the argument's id.
inline constexpr uint8_t kDlpFindByName = 0;         // argument 0x20
inline constexpr uint8_t kDlpFindByHandle = 1;       // 0x21
inline constexpr uint8_t kDlpFindByTypeCreator = 2;  // 0x22

// What FindDB answers, in the parts its option flags asked for: argument
// 0x20 with the database's place and attributes (kDlpFindGetAttributes),
// argument 0x21 with its sizes (kDlpFindGetSize; the block sizes and the
// largest record size only for a database found by its handle).
struct FindDbResult {
  static constexpr DlpFunction kFunction = DlpFunction::kFindDb;
  bool infoGiven = false;
  uint8_t card = 0;
  uint32_t localId = 0;
  uint32_t openRef = 0;  // the handheld's own reference if we have it open
  DbInfo info;
  bool sizesGiven = false;
  uint32_t recordCount = 0;
  uint32_t totalBytes = 0;
  uint32_t dataBytes = 0;
  bool blockSizesGiven = false;
  uint32_t appBlockSize = 0;
  uint32_t sortBlockSize = 0;
  uint32_t maxRecordSize = 0;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    if (io.OptionalArg(0, v.infoGiven)) {
      io.U8(v.card, "card");
      io.Pad8("padding");
      io.U32(v.localId, "local id");
      io.U32(v.openRef, "open reference");
      io.Entry(v.info, kDlpDbInfoFixedSize + 1);
    } else {
      io.Absent(v.card);
      io.Absent(v.localId);
      io.Absent(v.openRef);
      io.Absent(v.info);
    }
    if (io.OptionalArg(1, v.sizesGiven)) {
      io.U32(v.recordCount, "record count");
      io.U32(v.totalBytes, "total bytes");
      io.U32(v.dataBytes, "data bytes");
      if (io.Tail(v.blockSizesGiven)) {
        io.U32(v.appBlockSize, "app block size");
        io.U32(v.sortBlockSize, "sort block size");
        io.U32(v.maxRecordSize, "largest record size");
        return;
      }
    } else {
      io.Absent(v.recordCount);
      io.Absent(v.totalBytes);
      io.Absent(v.dataBytes);
      io.Absent(v.blockSizesGiven);
    }
    io.Absent(v.appBlockSize);
    io.Absent(v.sortBlockSize);
    io.Absent(v.maxRecordSize);
  }
};

// DLP 1.2 and later.
struct FindDbRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kFindDb;
  using Result = FindDbResult;
  uint8_t by = kDlpFindByName;
  uint8_t options = kDlpFindGetAttributes;  // kDlpFind*: what the answer carries
  uint8_t card = 0;                         // by name
  std::string name;                         // by name
  uint8_t handle = 0;                       // by handle
  uint8_t searchFlags = kDlpFindNewSearch;  // by type and creator
  FourCc type{};                            // by type and creator; zero: any
  FourCc creator{};

  // The fields of the other forms are absent.
  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.ArgOf(v.by, 3);
    io.U8(v.options, "option flags");
    if (v.by == kDlpFindByName) {
      io.U8(v.card, "card");
      io.Text(v.name, "name", kDlpMaxDbName);
    } else {
      io.Absent(v.card);
      io.Absent(v.name);
    }
    if (v.by == kDlpFindByHandle) {
      io.U8(v.handle, "handle");
    } else {
      io.Absent(v.handle);
    }
    if (v.by == kDlpFindByTypeCreator) {
      io.U8(v.searchFlags, "search flags");
      io.Four(v.type, "type");
      io.Four(v.creator, "creator");
    } else {
      io.Absent(v.searchFlags);
      io.Absent(v.type);
      io.Absent(v.creator);
    }
  }
};

// DLP 1.2 and later.
// Changes what is given of an open database's header: a version of
// kDlpKeepVersion, a date of year 0, a zero type or creator and an absent
// name leave the database's own.
struct SetDbInfoRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kSetDbInfo;
  using Result = NoResult;
  uint8_t handle = 0;
  uint16_t clearAttributes = 0;
  uint16_t setAttributes = 0;
  uint16_t version = kDlpKeepVersion;
  DlpDateTime created;
  DlpDateTime modified;
  DlpDateTime backedUp;
  FourCc type{};
  FourCc creator{};
  bool nameGiven = false;  // some desktops end the argument before the name
  std::string name;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U8(v.handle, "handle");
    io.Pad8("padding");
    io.U16(v.clearAttributes, "attributes to clear");
    io.U16(v.setAttributes, "attributes to set");
    io.U16(v.version, "version");
    io.Date(v.created, "creation date");
    io.Date(v.modified, "modification date");
    io.Date(v.backedUp, "backup date");
    io.Four(v.type, "type");
    io.Four(v.creator, "creator");
    if (io.Tail(v.nameGiven)) {
      io.Text(v.name, "name", kDlpMaxDbName);
    } else {
      io.Absent(v.name);
    }
  }
};

}  // namespace sormel::palm
