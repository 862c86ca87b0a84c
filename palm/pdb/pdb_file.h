// Palm OS database files: record databases (.pdb) and resource databases
// (.prc), parsing, building and writing them safely. The Sync Manager
// stand-in keeps each handheld database as one such file; the host's "pdb"
// command and the example and benchmark generators use the same code.
//
// File layout, every number big-endian:
//   0   name[32]            NUL-padded
//   32  attributes u16      0x0001 marks a resource database
//   34  version u16
//   36  creation date u32   seconds since 1 January 1904 00:00
//   40  modification date u32
//   44  backup date u32
//   48  modification number u32
//   52  app info offset u32 0 = no app info block
//   56  sort info offset u32 0 = no sort info block
//   60  type[4]
//   64  creator[4]
//   68  unique id seed u32
//   72  next record list id u32  0; chained record lists are not handled
//   76  entry count u16
//   78  the entries. A record database has 8-byte record entries: data
//       offset u32, attributes u8 (flags in the high nibble, category in the
//       low one), unique id u24. A resource database has 10-byte resource
//       entries: type[4], id u16, data offset u32.
//   then 2 bytes of padding, the app info block, the sort info block and the
//   record or resource data in entry order. Each block runs up to the next
//   block's offset; the last one to the end of the file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/civil_date.h"

namespace sormel {

// Sizes and offsets of the file header and the record entries.
inline constexpr size_t kPdbNameSize = 32;
inline constexpr size_t kPdbNameOffset = 0;
inline constexpr size_t kPdbAttributesOffset = 32;
inline constexpr size_t kPdbVersionOffset = 34;
inline constexpr size_t kPdbCreationDateOffset = 36;
inline constexpr size_t kPdbModificationDateOffset = 40;
inline constexpr size_t kPdbBackupDateOffset = 44;
inline constexpr size_t kPdbModificationNumberOffset = 48;
inline constexpr size_t kPdbAppInfoOffsetOffset = 52;
inline constexpr size_t kPdbSortInfoOffsetOffset = 56;
inline constexpr size_t kPdbTypeOffset = 60;
inline constexpr size_t kPdbCreatorOffset = 64;
inline constexpr size_t kPdbUniqueIdSeedOffset = 68;
inline constexpr size_t kPdbNextRecordListOffset = 72;
inline constexpr size_t kPdbRecordCountOffset = 76;
inline constexpr size_t kPdbHeaderSize = 78;

inline constexpr size_t kPdbEntrySize = 8;
inline constexpr size_t kPdbEntryDataOffset = 0;
inline constexpr size_t kPdbEntryAttributesOffset = 4;
inline constexpr size_t kPdbEntryUniqueIdOffset = 5;
inline constexpr size_t kPdbPaddingSize = 2;  // written after the entries

inline constexpr size_t kPrcEntrySize = 10;
inline constexpr size_t kPrcEntryTypeOffset = 0;
inline constexpr size_t kPrcEntryIdOffset = 4;
inline constexpr size_t kPrcEntryDataOffset = 6;

inline constexpr uint16_t kPdbResourceDatabase = 0x0001;  // header attribute
inline constexpr size_t kPdbMaxRecords = 0xFFFF;
inline constexpr size_t kPrcMaxResources = 0xFFFF;
inline constexpr uint32_t kPdbMaxUniqueId = 0xFFFFFF;  // unique ids are 24 bits

// Record attribute bits (high nibble of an entry's attribute byte).
inline constexpr uint8_t kPdbRecordDelete = 0x80;
inline constexpr uint8_t kPdbRecordDirty = 0x40;
inline constexpr uint8_t kPdbRecordBusy = 0x20;
inline constexpr uint8_t kPdbRecordSecret = 0x10;
inline constexpr uint8_t kPdbRecordFlagMask = 0xF0;
inline constexpr uint8_t kPdbCategoryMask = 0x0F;

// Seconds from 1 January 1904 (Palm dates) to 1 January 1970 (Unix time).
inline constexpr uint32_t kPdbEpochToUnixSeconds = kPalmEpochToUnixSeconds;

// The machine's clock as a Palm date, for the dates a header gets when a
// database is created, written or backed up.
uint32_t PalmNow();
// The machine's local time as a Palm date counts it (what a handheld's
// clock shows); beyond 32 bits where the local offset takes it there.
int64_t LocalPalmNow();

struct PdbRecord {
  uint8_t attributes = 0;  // flag bits only (kPdbRecordFlagMask)
  uint8_t category = 0;    // 0..15
  uint32_t uniqueId = 0;   // 0..kPdbMaxUniqueId
  std::vector<uint8_t> data;
};

// A record's attributes as the Desktop Link Protocol carries them: the
// file's flags but the busy bit (the handheld's own state of the moment),
// and "archived", a deleted record whose data is kept, which a file holds
// as a deleted record with data. The highest category a record has.
inline constexpr uint8_t kDlpRecordArchived = 0x08;
inline constexpr uint8_t kPdbMaxCategory = kPdbCategoryMask;
// The DLP attributes of a record of a file.
uint8_t DlpAttributesOfRecord(const PdbRecord& record);
// The flags a file keeps for a record DLP gave with `dlpAttributes`.
uint8_t PdbFlagsOfDlpAttributes(uint8_t dlpAttributes);

// What the two kinds of database file share: the header's fields and the
// app and sort info blocks.
struct PalmDatabaseHeader {
  std::string name;  // at most 32 bytes; the header holds it NUL-padded
  uint16_t attributes = 0;
  uint16_t version = 0;
  uint32_t creationDate = 0;  // seconds since 1904
  uint32_t modificationDate = 0;
  uint32_t backupDate = 0;
  uint32_t modificationNumber = 0;
  std::array<char, 4> type{};
  std::array<char, 4> creator{};
  uint32_t uniqueIdSeed = 0;
  std::vector<uint8_t> appInfo;   // empty: no block
  std::vector<uint8_t> sortInfo;  // empty: no block
};

struct PdbDatabase : PalmDatabaseHeader {
  std::vector<PdbRecord> records;
};

// A resource of a resource database: its type and id name it (no two
// resources of a database share both), its bytes are the rest.
struct PrcResource {
  std::array<char, 4> type{};
  uint16_t id = 0;
  std::vector<uint8_t> data;
};

// A resource database: the header fields of a record database, whose
// attributes always carry kPdbResourceDatabase, and resources in the place
// of records.
struct PrcDatabase : PalmDatabaseHeader {
  PrcDatabase() { attributes = kPdbResourceDatabase; }
  std::vector<PrcResource> resources;
};

// A database file of either kind, as a folder of backups holds them.
using PalmDatabase = std::variant<PdbDatabase, PrcDatabase>;

enum class PdbError : int32_t {
  kNone = 0,
  kTruncatedHeader,      // shorter than the 78-byte header
  kNotRecordDatabase,    // the resource-database attribute is set
                         // (reading or building a record database)
  kChainedRecordList,    // the next record list id is not 0
  kRecordListTruncated,  // the record count needs more entries than the file holds
  kOffsetOutsideFile,    // a block starts inside the header/entries or past the end
  kOffsetsOutOfOrder,    // blocks not in app info, sort info, record order
  kDuplicateUniqueId,    // two records share a non-zero unique id
  kTooLarge,             // too many records, or a file past 4 GiB
  kFieldOutOfRange,      // a value that the file cannot hold (when building)
  kFileMissing,          // no such file
  kFileIo,               // the file cannot be read, written, flushed or renamed
  kNotResourceDatabase,  // the resource-database attribute is clear
                         // (reading or building a resource database)
  kDuplicateResource,    // two resources share both type and id
};

// A short name for an error ("offsets out of order", ...).
const char* PdbErrorName(PdbError error);

// Parses a whole file image into *db. On failure *db is left as it was and
// *message (if given) says what is wrong and where, e.g. "record 2 offset
// 5000 is past the end of the file (812 bytes)".
PdbError ParsePdb(std::span<const uint8_t> bytes, PdbDatabase* db, std::string* message);

// Builds the file image of db into *bytes: header, entries, two zero bytes,
// app info, sort info, record data. Fails with kTooLarge for more than 65535
// records or an image past 4 GiB, and with kFieldOutOfRange for a name longer
// than 32 bytes, a record category above 15, flag bits outside the high
// nibble or a unique id above 0xFFFFFF; *message says which.
PdbError SerializePdb(const PdbDatabase& db, std::vector<uint8_t>* bytes, std::string* message);

// Reads and parses a file; messages begin with the path.
PdbError ReadPdbFile(const std::string& path, PdbDatabase* db, std::string* message);

// The resource-database counterparts of ParsePdb, SerializePdb and
// ReadPdbFile. They make every check that those make, with "resource" for
// "record" in the messages; in place of the unique ids, no two resources may
// share both type and id (kDuplicateResource), since a resource is found and
// replaced by the two. Reading a record database fails with
// kNotResourceDatabase, and SerializePrc refuses attributes without
// kPdbResourceDatabase with kFieldOutOfRange.
PdbError ParsePrc(std::span<const uint8_t> bytes, PrcDatabase* db, std::string* message);
PdbError SerializePrc(const PrcDatabase& db, std::vector<uint8_t>* bytes, std::string* message);
PdbError ReadPrcFile(const std::string& path, PrcDatabase* db, std::string* message);

// Parses or reads a database of either kind, as the header's resource
// attribute says: *db then holds a PdbDatabase or a PrcDatabase. Errors and
// messages are those of the reader of that kind; on failure *db is left as
// it was.
PdbError ParsePalmDatabase(std::span<const uint8_t> bytes, PalmDatabase* db, std::string* message);
PdbError ReadPalmDatabaseFile(const std::string& path, PalmDatabase* db, std::string* message);

// Whether two names are the same but for the case of ASCII letters.
bool EqualIgnoringCase(std::string_view a, std::string_view b);

// Whether a file name ends in ".pdb", in any mix of case ("KRZ7CLOK.PDB").
bool HasPdbExtension(const std::string& fileName);

// Whether a file name ends in ".prc", in any mix of case.
bool HasPrcExtension(const std::string& fileName);

// The paths of the regular files in folder whose names end in .pdb in any
// case, sorted. False, with *message saying why, when the folder cannot be
// read. Memory running out is thrown as std::bad_alloc, never an abort (the
// standard library's folder walk ends the process then).
bool ListPdbFiles(const std::string& folder, std::vector<std::string>* paths, std::string* message);

// As ListPdbFiles, for the files whose names end in .pdb or .prc in any
// case: every database file of a folder of backups.
bool ListPalmDatabaseFiles(const std::string& folder, std::vector<std::string>* paths,
                           std::string* message);

// The database name in the header of the file at path (of either kind, the
// name lies in the same place), as ParsePdb takes it
// (the name field's bytes up to the first zero byte), without reading
// further. False when the file cannot be read or is shorter than a header.
bool ReadPdbName(const std::string& path, std::string* name);

// Where a block of a database file lies.
struct PdbExtent {
  uint32_t offset = 0;
  uint32_t size = 0;
};

// A database file opened for reading its records one at a time, so that a
// large database need not be held in memory at once. Open reads the header,
// the record entries and the app info and sort info blocks and checks them
// as ReadPdbFile does; each record's bytes stay in the file until
// ReadRecord fetches them. The file stays open until Close or destruction.
class PdbFileReader {
 public:
  PdbFileReader() = default;
  ~PdbFileReader();
  PdbFileReader(const PdbFileReader&) = delete;
  PdbFileReader& operator=(const PdbFileReader&) = delete;

  // On success *db holds the database with every record's data empty and
  // records() says where those bytes lie. Errors and messages are those of
  // ReadPdbFile; on failure *db is left as it was and the file is closed.
  PdbError Open(const std::string& path, PdbDatabase* db, std::string* message);
  // The same for a resource database, with the errors and messages of
  // ReadPrcFile: every resource's data is empty, records() says where the
  // resources' bytes lie, and ReadRecord reads those of a resource.
  PdbError Open(const std::string& path, PrcDatabase* db, std::string* message);
  const std::vector<PdbExtent>& records() const { return records_; }
  // Reads the records()[index].size bytes of a record into `into`; kFileIo,
  // with a message beginning with the path, when they cannot be read.
  PdbError ReadRecord(size_t index, uint8_t* into, std::string* message);
  void Close();

 private:
  template <class Db>
  PdbError OpenAs(const std::string& path, Db* db, std::string* message);
  bool ReadAt(uint64_t offset, uint8_t* into, size_t size);

  std::string path_;
  std::FILE* file_ = nullptr;
  uint64_t position_ = 0;  // where the next read starts without seeking
  std::vector<PdbExtent> records_;
};

// Replaces the file at path with the image of db so that a failure or a
// crash at any moment leaves either the old file or the new one, never a
// mixture: the image goes to path + ".tmp" in the same folder, is flushed to
// stable storage and closed, then renamed over path, and the folder itself
// is flushed. A leftover ".tmp" file from an interrupted write is simply
// overwritten by the next one. A failure up to the rename leaves the old
// file untouched and removes the temporary file; a failure to flush the
// folder after the rename is reported too, though the new file is then in
// place (its name may not survive a power cut).
PdbError WritePdbFileAtomically(const std::string& path, const PdbDatabase& db,
                                std::string* message);

// The same for a resource database, with the checks of SerializePrc.
PdbError WritePrcFileAtomically(const std::string& path, const PrcDatabase& db,
                                std::string* message);

}  // namespace sormel
