// The DLP calls a desktop makes of a Palm OS handheld (the databases, their
// records and resources, the user, the clock, the cards, preferences and
// network sync settings), as typed requests and results, and their
// conversion to and from the generic messages of dlp.h. The desktop builds
// a request with Encode and reads the answer with DecodeAnswer; the
// handheld side reads the request with DecodeRequest and builds the answer
// with EncodeAnswer.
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
//   ArgOf(which, count)     exactly one argument, id 0x20 + which, with
//                           which below count (a call of several forms)
//   ArgIfGiven(given)       no argument, or one with id 0x20; true if one
//   ArgAndOptionalSecond(given), SecondArg()
//                           argument 0x20 and perhaps 0x21 after it;
//                           SecondArg moves on to 0x21
//   OptionalArg(index, given)
//                           argument 0x20 + index, or none; the arguments a
//                           Fields lays out this way come in the order of
//                           their ids, each there or not, and the message
//                           has no other; true if there
//   Tail(given)             whether the fields after it are there: the
//                           reader says so when the argument has bytes
//                           left; true if they are
//   U8, U16, U32            numbers
//   Pad8(field)             a zero byte; the reader takes any value
//   Four(code)              a 4-character code (type, creator)
//   Date(date)              a DlpDateTime, as WriteDlpDateTime lays it out
//   Text(text, max)         a NUL-terminated text of at most max bytes
//   CountedText(text, length, max)
//                           a NUL-terminated text whose length with its NUL
//                           was given earlier; 0: none, and nothing follows
//   Chars(text, length)     a text of length bytes without a NUL, its length
//                           given earlier (the writer writes all of text)
//   Bytes(data, size)       size bytes (the writer writes all of data)
//   U32s(list, count)       count numbers u32 (the writer writes all of list)
//   Rest(data)              the data to the end of the argument
//   Absent(field)           a field the message does not carry this time;
//                           the reader sets it to zero
//   Entries(list, count, minimum size)
//                           count entries, each its size u8 (even: the
//                           writer adds a zero byte after an odd end), its
//                           Fields, then padding up to that size
//   Entry(entry, minimum size)
//                           one entry as Entries lays it out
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
// WriteUserInfo modify flags: the fields the handheld takes.
inline constexpr uint8_t kDlpUserModUserId = 0x80;
inline constexpr uint8_t kDlpUserModSyncPc = 0x40;
inline constexpr uint8_t kDlpUserModSyncDate = 0x20;
inline constexpr uint8_t kDlpUserModName = 0x10;
inline constexpr uint8_t kDlpUserModViewerId = 0x08;
// WriteNetSyncInfo modify flags.
inline constexpr uint8_t kDlpNetSyncModLanSync = 0x80;
inline constexpr uint8_t kDlpNetSyncModHostName = 0x40;
inline constexpr uint8_t kDlpNetSyncModHostAddress = 0x20;
inline constexpr uint8_t kDlpNetSyncModSubnetMask = 0x10;
// A generous bound on the host name, address and mask of the sync settings.
inline constexpr size_t kDlpMaxNetSyncText = 255;
// ReadAppPreference, WriteAppPreference flags: the backed-up preferences
// rather than the others.
inline constexpr uint8_t kDlpPreferenceBackedUp = 0x80;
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
// DeleteResource flags.
inline constexpr uint8_t kDlpDeleteAllResources = 0x80;
// ReadRecordIDList flags: the application sorts the database first.
inline constexpr uint8_t kDlpRecordIdsSorted = 0x80;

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

// The DLP version a handheld's system information says it speaks: 1.0
// when the second result is left out.
inline DlpVersion DlpVersionOfSystem(const SysInfo& info) {
  return info.versionsGiven ? DlpVersion{info.dlpMajor, info.dlpMinor} : kDlp10;
}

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

// ReadRecord, ReadNextModifiedRec, ReadNextRecInCategory,
// ReadNextModifiedRecInCategory.
struct RecordResult {
  static constexpr DlpFunction kFunctions[] = {
      DlpFunction::kReadRecord, DlpFunction::kReadNextModifiedRecord,
      DlpFunction::kReadNextRecordInCategory, DlpFunction::kReadNextModifiedRecordInCategory};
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

// GetSysDateTime: the handheld's clock.
struct SysDateTime {
  static constexpr DlpFunction kFunction = DlpFunction::kGetSysDateTime;
  DlpDateTime dateTime;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.Date(v.dateTime, "date and time");
  }
};

// One card of a ReadStorageInfo result.
struct CardInfo {
  uint8_t card = 0;
  uint16_t version = 0;
  DlpDateTime created;
  uint32_t romSize = 0;
  uint32_t ramSize = 0;
  uint32_t freeRam = 0;      // free storage RAM (DLP 1.2 and later: without the heap)
  std::string name;          // at most 255 bytes, without a NUL
  std::string manufacturer;  // the same

  // The fields after the entry's size byte; both lengths come before the
  // names, which have no NUL.
  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.U8(v.card, "card number");
    io.U16(v.version, "card version");
    io.Date(v.created, "creation date");
    io.U32(v.romSize, "ROM size");
    io.U32(v.ramSize, "RAM size");
    io.U32(v.freeRam, "free RAM");
    uint8_t nameLength = static_cast<uint8_t>(v.name.size());
    uint8_t manufacturerLength = static_cast<uint8_t>(v.manufacturer.size());
    io.U8(nameLength, "card name length");
    io.U8(manufacturerLength, "manufacturer name length");
    io.Chars(v.name, nameLength, "card name");
    io.Chars(v.manufacturer, manufacturerLength, "manufacturer name");
  }
};
// The size byte and the fields before the names.
inline constexpr size_t kDlpCardInfoFixedSize = 26;

struct StorageInfo {
  static constexpr DlpFunction kFunction = DlpFunction::kReadStorageInfo;
  uint8_t lastCard = 0;         // the number of the last card listed
  uint8_t more = 0;             // not zero: more cards follow
  std::vector<CardInfo> cards;  // at most 255
  bool dbCountsGiven = false;   // argument 0x21 present (DLP 1.1 and later)
  uint16_t romDbCount = 0;
  uint16_t ramDbCount = 0;
  std::array<uint32_t, 4> reserved{};

  // Without argument 0x21 the counts are left as they were.
  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.ArgAndOptionalSecond(v.dbCountsGiven);
    io.U8(v.lastCard, "last card");
    io.U8(v.more, "more");
    io.Pad8("padding");
    uint8_t count = static_cast<uint8_t>(v.cards.size());
    io.U8(count, "count");
    io.Entries(v.cards, count, kDlpCardInfoFixedSize);
    if (v.dbCountsGiven) {
      io.SecondArg();
      io.U16(v.romDbCount, "ROM database count");
      io.U16(v.ramDbCount, "RAM database count");
      for (auto& word : v.reserved) io.U32(word, "reserved");
    }
  }
};

struct FeatureResult {
  static constexpr DlpFunction kFunction = DlpFunction::kReadFeature;
  uint32_t value = 0;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U32(v.value, "feature value");
  }
};

// The network sync settings after the first two bytes, which differ
// between ReadNetSyncInfo's result and WriteNetSyncInfo's request: four
// reserved words, the three lengths (each with its NUL; 0: none), then
// the texts.
template <class Io, class Self>
void NetSyncFields(Io& io, Self& v) {
  for (auto& word : v.reserved) io.U32(word, "reserved");
  uint16_t nameLength = static_cast<uint16_t>(v.hostName.empty() ? 0 : v.hostName.size() + 1);
  uint16_t addressLength =
      static_cast<uint16_t>(v.hostAddress.empty() ? 0 : v.hostAddress.size() + 1);
  uint16_t maskLength = static_cast<uint16_t>(v.subnetMask.empty() ? 0 : v.subnetMask.size() + 1);
  io.U16(nameLength, "host name length");
  io.U16(addressLength, "host address length");
  io.U16(maskLength, "subnet mask length");
  io.CountedText(v.hostName, nameLength, "host name", kDlpMaxNetSyncText);
  io.CountedText(v.hostAddress, addressLength, "host address", kDlpMaxNetSyncText);
  io.CountedText(v.subnetMask, maskLength, "subnet mask", kDlpMaxNetSyncText);
}

struct NetSyncInfo {
  static constexpr DlpFunction kFunction = DlpFunction::kReadNetSyncInfo;
  uint8_t lanSync = 0;  // not zero: network sync is on
  std::array<uint32_t, 4> reserved{};
  std::string hostName;  // empty: none
  std::string hostAddress;
  std::string subnetMask;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U8(v.lanSync, "LAN sync");
    io.Pad8("padding");
    NetSyncFields(io, v);
  }
};

struct AppPreference {
  static constexpr DlpFunction kFunction = DlpFunction::kReadAppPreference;
  uint16_t version = 0;
  uint16_t size = 0;          // the preference's whole size, as the handheld reports it
  std::vector<uint8_t> data;  // at most 0xFFFF bytes

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U16(v.version, "version");
    io.U16(v.size, "preference size");
    U16LengthAndData(io, v.data, "length", "preference data");
  }
};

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

struct ResourceResult {
  static constexpr DlpFunction kFunction = DlpFunction::kReadResource;
  FourCc type{};
  uint16_t id = 0;
  uint16_t index = 0;
  uint16_t size = 0;  // the resource's size as the handheld reports it
  std::vector<uint8_t> data;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.Four(v.type, "type");
    io.U16(v.id, "id");
    io.U16(v.index, "index");
    io.U16(v.size, "size");
    io.Rest(v.data);
  }
};

struct RecordIdList {
  static constexpr DlpFunction kFunction = DlpFunction::kReadRecordIdList;
  std::vector<uint32_t> ids;  // at most 0xFFFF

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    uint16_t count = static_cast<uint16_t>(v.ids.size());
    io.U16(count, "count");
    io.U32s(v.ids, count, "record ids");
  }
};

// ---- Requests ----
// Each names its function in kFunction, or the functions it serves in
// kFunctions with the one it is in `function`, and the Result its answer
// carries.

// A call without arguments: ReadUserInfo, OpenConduit, GetSysDateTime,
// ReadNetSyncInfo, ResetSystem. Its calls answer differently; the NoArgCall
// types below are the typed ones.
struct EmptyRequest {
  static constexpr DlpFunction kFunctions[] = {
      DlpFunction::kReadUserInfo, DlpFunction::kOpenConduit, DlpFunction::kGetSysDateTime,
      DlpFunction::kReadNetSyncInfo, DlpFunction::kResetSystem};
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
using GetSysDateTimeRequest = NoArgCall<DlpFunction::kGetSysDateTime, SysDateTime>;
using ReadNetSyncInfoRequest = NoArgCall<DlpFunction::kReadNetSyncInfo, NetSyncInfo>;
// The handheld resets itself once the sync has ended.
using ResetSystemRequest = NoArgCall<DlpFunction::kResetSystem, NoResult>;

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
// ResetSyncFlags, ReadOpenDBInfo, ReadNextModifiedRec, ResetRecordIndex.
// Its calls answer differently; the HandleCall types below are the typed
// ones.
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
using ReadNextModifiedRecordRequest =
    HandleCall<DlpFunction::kReadNextModifiedRecord, RecordResult>;
// Sets the handle's place back before the first record, so that
// ReadNextModifiedRec starts over.
using ResetRecordIndexRequest = HandleCall<DlpFunction::kResetRecordIndex, NoResult>;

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

struct WriteUserInfoRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kWriteUserInfo;
  using Result = NoResult;
  uint32_t userId = 0;
  uint32_t viewerId = 0;
  uint32_t lastSyncPc = 0;
  DlpDateTime lastSync;
  uint8_t modFlags = 0;  // kDlpUserMod*: the fields the handheld takes
  std::string userName;  // empty: none

  // The name's length counts its NUL.
  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U32(v.userId, "user id");
    io.U32(v.viewerId, "viewer id");
    io.U32(v.lastSyncPc, "last sync PC");
    io.Date(v.lastSync, "last sync date");
    io.U8(v.modFlags, "modify flags");
    uint8_t nameLength = static_cast<uint8_t>(v.userName.empty() ? 0 : v.userName.size() + 1);
    io.U8(nameLength, "name length");
    io.CountedText(v.userName, nameLength, "user name", kDlpMaxUserName);
  }
};

struct SetSysDateTimeRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kSetSysDateTime;
  using Result = NoResult;
  DlpDateTime dateTime;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.Date(v.dateTime, "date and time");
  }
};

struct ReadStorageInfoRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kReadStorageInfo;
  using Result = StorageInfo;
  uint8_t card = 0;  // the first card to list

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U8(v.card, "card");
    io.Pad8("padding");
  }
};

struct ReadFeatureRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kReadFeature;
  using Result = FeatureResult;
  FourCc creator{};
  uint16_t number = 0;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.Four(v.creator, "creator");
    io.U16(v.number, "feature number");
  }
};

struct WriteNetSyncInfoRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kWriteNetSyncInfo;
  using Result = NoResult;
  uint8_t modFlags = 0;  // kDlpNetSyncMod*: the fields the handheld takes
  uint8_t lanSync = 0;
  std::array<uint32_t, 4> reserved{};
  std::string hostName;  // empty: none
  std::string hostAddress;
  std::string subnetMask;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U8(v.modFlags, "modify flags");
    io.U8(v.lanSync, "LAN sync");
    NetSyncFields(io, v);
  }
};

struct ReadAppPreferenceRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kReadAppPreference;
  using Result = AppPreference;
  FourCc creator{};
  uint16_t id = 0;
  uint16_t maxBytes = kDlpReadToEnd;
  uint8_t flags = 0;  // kDlpPreferenceBackedUp

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.Four(v.creator, "creator");
    io.U16(v.id, "preference id");
    io.U16(v.maxBytes, "byte count");  // kDlpReadToEnd: the whole preference
    io.U8(v.flags, "flags");
    io.Pad8("padding");
  }
};

struct WriteAppPreferenceRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kWriteAppPreference;
  using Result = NoResult;
  FourCc creator{};
  uint16_t id = 0;
  uint16_t version = 0;
  uint8_t flags = 0;          // kDlpPreferenceBackedUp
  std::vector<uint8_t> data;  // at most 0xFFFF bytes

  // The data's length comes before the flags.
  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.Four(v.creator, "creator");
    io.U16(v.id, "preference id");
    io.U16(v.version, "version");
    uint16_t length = static_cast<uint16_t>(v.data.size());
    io.U16(length, "length");
    io.U8(v.flags, "flags");
    io.Pad8("padding");
    io.Bytes(v.data, length, "preference data");
  }
};

// FindDB's three forms, by the argument's id.
inline constexpr uint8_t kDlpFindByName = 0;         // argument 0x20
inline constexpr uint8_t kDlpFindByHandle = 1;       // 0x21
inline constexpr uint8_t kDlpFindByTypeCreator = 2;  // 0x22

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

struct ReadResourceRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kReadResource;
  using Result = ResourceResult;
  bool byType = false;  // argument 0x21 with type and id, else 0x20 with index
  uint8_t handle = 0;
  uint16_t index = 0;
  FourCc type{};
  uint16_t id = 0;
  uint16_t offset = 0;
  uint16_t maxBytes = kDlpReadToEnd;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.ArgById(v.byType);
    io.U8(v.handle, "handle");
    io.Pad8("padding");
    if (v.byType) {
      io.Absent(v.index);
      io.Four(v.type, "type");
      io.U16(v.id, "id");
    } else {
      io.U16(v.index, "index");
      io.Absent(v.type);
      io.Absent(v.id);
    }
    io.U16(v.offset, "offset");
    io.U16(v.maxBytes, "byte count");  // kDlpReadToEnd: the whole resource
  }
};

struct WriteResourceRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kWriteResource;
  using Result = NoResult;
  uint8_t handle = 0;
  FourCc type{};
  uint16_t id = 0;
  std::vector<uint8_t> data;  // at most 0xFFFF bytes

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U8(v.handle, "handle");
    io.Pad8("padding");
    io.Four(v.type, "type");
    io.U16(v.id, "id");
    U16LengthAndData(io, v.data, "length", "resource data");
  }
};

struct DeleteResourceRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kDeleteResource;
  using Result = NoResult;
  uint8_t handle = 0;
  uint8_t flags = 0;  // kDlpDeleteAllResources: every one, type and id unused
  FourCc type{};
  uint16_t id = 0;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U8(v.handle, "handle");
    io.U8(v.flags, "flags");
    io.Four(v.type, "type");
    io.U16(v.id, "id");
  }
};

struct ReadRecordIdListRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kReadRecordIdList;
  using Result = RecordIdList;
  uint8_t handle = 0;
  uint8_t flags = 0;  // kDlpRecordIdsSorted
  uint16_t startIndex = 0;
  uint16_t maxCount = 0;  // handhelds give at most 500 at a time

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U8(v.handle, "handle");
    io.U8(v.flags, "flags");
    io.U16(v.startIndex, "start index");
    io.U16(v.maxCount, "most ids");
  }
};

// Moves every record of one category into another.
struct MoveCategoryRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kMoveCategory;
  using Result = NoResult;
  uint8_t handle = 0;
  uint8_t from = 0;
  uint8_t to = 0;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U8(v.handle, "handle");
    io.U8(v.from, "from category");
    io.U8(v.to, "to category");
    io.Pad8("padding");
  }
};

// ReadNextRecInCategory and ReadNextModifiedRecInCategory: a handle and a
// category, answered by the next record of that category.
template <DlpFunction F>
struct CategoryCall {
  static constexpr DlpFunction kFunction = F;
  using Result = RecordResult;
  uint8_t handle = 0;
  uint8_t category = 0;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U8(v.handle, "handle");
    io.U8(v.category, "category");
  }
};
using ReadNextRecordInCategoryRequest = CategoryCall<DlpFunction::kReadNextRecordInCategory>;
using ReadNextModifiedRecordInCategoryRequest =
    CategoryCall<DlpFunction::kReadNextModifiedRecordInCategory>;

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
