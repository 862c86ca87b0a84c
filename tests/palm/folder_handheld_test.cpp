// The folder handheld: a folder of .pdb files answering DLP requests as a
// Palm handheld, its changes written back only at EndOfSync.
#include "palm/device/folder_handheld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/civil_date.h"
#include "palm/link/frame.h"
#include "tests/palm/recordings.h"
#include "tests/support/temp_dir.h"

namespace sormel::palm::device {
namespace {

using namespace sormel::palm;
using Bytes = std::vector<uint8_t>;

// Worked out: 99 years with 25 leap days are 36160 days, 12 June adds 162, so 36322 days, and
// 10:15:00 adds 36900 seconds: 36322 * 86400 + 36900 = 3138257700. The value is past the range of
// a signed 32-bit integer, so it must stay unsigned.
constexpr uint32_t kCreated = 3138257700u;  // 12 June 2003 10:15:00, since 1904

// The base database of these tests. Several expectations further down repeat its values as
// literals: version 3, modification number 5 (6 after one counted change), and a modification date
// 60 seconds after the creation, which reads as 10:16:00. backupDate is not set here, and the
// tests expect it to read as an empty date. Changing a value here means changing those literals
// too.
PdbDatabase Db(const std::string& name, std::vector<PdbRecord> records = {}) {
  PdbDatabase db;
  db.name = name;
  db.attributes = kDlpDbBackup;
  db.version = 3;
  db.creationDate = kCreated;
  db.modificationDate = kCreated + 60;
  db.modificationNumber = 5;
  db.type = {'D', 'A', 'T', 'A'};
  db.creator = {'m', 'e', 'm', 'o'};
  db.uniqueIdSeed = 0x00200000;
  db.records = std::move(records);
  return db;
}

// Takes the id and data first because most tests give just those; the braces put them into
// PdbRecord's own member order, which is flags, category, id, data. Swapping flags and category in
// a call still compiles, as both are uint8_t.
PdbRecord Rec(uint32_t id, Bytes data, uint8_t flags = 0, uint8_t category = 0) {
  return PdbRecord{flags, category, id, std::move(data)};
}

// Seconds since 1904 counted from the UTC clock, with no local time in it. The tests take it
// before and after a request and expect the date stamped in the file to lie between the two, so it
// has to be the same kind of time as the stamps.
uint32_t Now1904() {
  return static_cast<uint32_t>(std::time(nullptr)) + kPdbEpochToUnixSeconds;
}
// The machine's local time now, as a Palm date: what a handheld's clock
// shows.
int64_t LocalNow1904() {
  // Goes through local calendar fields, so it differs from Now1904 by the machine's offset from
  // UTC. std::localtime returns a pointer to shared storage, so the struct is copied at once.
  // tm_year counts from 1900 and tm_mon from 0, hence the + 1900 and + 1.
  const std::time_t now = std::time(nullptr);
  const std::tm local = *std::localtime(&now);
  return DateTimeToPalmSeconds(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                               local.tm_min, local.tm_sec);
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own folder
// and a change in one cannot show in another. The handhelds are made by the tests themselves,
// since the folder must usually be filled first and some tests need several handhelds on one
// folder.
class FolderHandheldTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& file) const { return (dir_.path() / file).string(); }
  std::string folder() const { return dir_.path().string(); }

  // Files go through the library's own writer, so a test starts from a well-formed database.
  // ASSERT_EQ returns from this helper alone: the test records the failure but runs on. The
  // assertion is also why the helper returns void.
  void Put(const std::string& file, const PdbDatabase& db) {
    std::string message;
    ASSERT_EQ(WritePdbFileAtomically(PathOf(file), db, &message), PdbError::kNone) << message;
  }
  // The overload for resource databases. The type of the second argument picks the writer; the
  // file extension is the caller's to choose and to match, .prc in these tests.
  void Put(const std::string& file, const PrcDatabase& db) {
    std::string message;
    ASSERT_EQ(WritePrcFileAtomically(PathOf(file), db, &message), PdbError::kNone) << message;
  }
  // Uses EXPECT rather than ASSERT because a function that returns a value cannot use ASSERT.
  // After a failed read the caller gets whatever db holds, so callers check sizes before they
  // index into it.
  PrcDatabase GetPrc(const std::string& file) {
    PrcDatabase db;
    std::string message;
    EXPECT_EQ(ReadPrcFile(PathOf(file), &db, &message), PdbError::kNone) << message;
    return db;
  }
  // Reads the file from disk and not through a handheld, so it shows what has really been written.
  // Tests call it before EndOfSync to prove that nothing has been, and after it to see the result.
  PdbDatabase Get(const std::string& file) {
    PdbDatabase db;
    std::string message;
    EXPECT_EQ(ReadPdbFile(PathOf(file), &db, &message), PdbError::kNone) << message;
    return db;
  }
  // Every file of the folder and its bytes.
  std::map<std::string, std::string> Snapshot() const {
    // A std::map orders the files by name, whatever order the directory iterator gives them in.
    // Two snapshots are therefore equal exactly when the same names hold the same bytes, and the
    // names come out sorted for a test that compares them with a list.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      files[entry.path().filename().string()] = test::ReadFile(entry.path());
    }
    return files;
  }

  test::TempDir dir_;
};

// The answer as the desktop gets it: encoded, within one packet, decoded.
DlpResponse Ask(FolderHandheld& handheld, const DlpRequest& request) {
  // The answer is encoded and decoded again before a test sees it, so an answer that cannot go
  // over the link fails here even when the test looks at nothing but the error code. The request
  // is handed over as a struct; tests of malformed requests build that struct by hand.
  const DlpResponse answer = handheld.Answer(request);
  EXPECT_EQ(answer.function, request.function);
  const std::vector<uint8_t> bytes = EncodeDlpResponse(answer);
  EXPECT_LE(bytes.size(), kMaxFramePayload);
  DlpResponse back;
  std::string error;
  EXPECT_TRUE(DecodeDlpResponse(bytes, &back, &error)) << error;
  return back;
}

template <typename Request>
uint16_t ErrorOf(FolderHandheld& handheld, const Request& request) {
  // Gives the bare error code and does not decode the arguments. It suits requests that must fail,
  // and those that must succeed but whose result does not matter; kDlpErrNone means success.
  return Ask(handheld, Encode(request)).error;
}

// A call that must succeed, its result read as the desktop reads it.
template <typename Request>
typename Request::Result Call(FolderHandheld& handheld, const Request& request) {
  // The result type comes from the request type, so a request cannot be read with another one's
  // decoder. The checks are EXPECT because a value is returned: after an error answer the failure
  // is recorded and the caller goes on with what the decoder left in result.
  const DlpResponse answer = Ask(handheld, Encode(request));
  EXPECT_EQ(answer.error, kDlpErrNone) << DlpErrorText(answer.error);
  typename Request::Result result{};
  std::string error;
  EXPECT_TRUE(DecodeAnswer<Request>(answer, &result, &error)) << error;
  return result;
}

// Card 0 is the one card these tests have databases on. The handle is taken from the answer rather
// than assumed. Tests that write 1 instead rely on the first open of a fresh handheld giving
// handle 1, and some of them assert that first.
uint8_t Open(FolderHandheld& handheld, const std::string& name, uint8_t mode = kDlpOpenReadWrite) {
  return Call(handheld, OpenDbRequest{0, mode, name}).handle;
}

// Offset and byte count stay at the request's defaults, and the tests expect the whole record from
// those. An index one past the last record gives kDlpErrNotFound, which is how a reader learns
// where the records end.
ReadRecordRequest ByIndex(uint8_t handle, uint16_t index) {
  ReadRecordRequest request;
  request.byIndex = true;
  request.handle = handle;
  request.index = index;
  return request;
}

// Leaves byIndex at its default, so the record id selects the record. kDlpReadToEnd as the byte
// count asks for the rest of the record from the offset on.
ReadRecordRequest ById(uint8_t handle, uint32_t id, uint16_t offset = 0,
                       uint16_t maxBytes = kDlpReadToEnd) {
  ReadRecordRequest request;
  request.handle = handle;
  request.recordId = id;
  request.offset = offset;
  request.maxBytes = maxBytes;
  return request;
}

// Id 0 asks the handheld to choose an id for a new record; another id replaces the record that has
// it or creates one with it. The attributes are in DLP's form, where 0x08 means archived, and not
// in the form the file stores.
WriteRecordRequest Write(uint8_t handle, uint32_t id, Bytes data, uint8_t attributes = 0,
                         uint8_t category = 0) {
  WriteRecordRequest request;
  request.handle = handle;
  request.recordId = id;
  request.attributes = attributes;
  request.category = category;
  request.data = std::move(data);
  return request;
}

// Goes through ErrorOf and not Call, because some tests want this request to fail. Until it
// succeeds, changes live in the handheld object and the folder keeps its old files.
uint16_t EndOfSync(FolderHandheld& handheld) {
  return ErrorOf(handheld, EndOfSyncRequest{kDlpEndNormal});
}

// Records by index to the end, then kDlpErrNotFound; the count; the
// attributes as DLP gives them (busy never; a deleted record with data is
// "archived").
TEST_F(FolderHandheldTest, ReadsEveryRecordByIndexThenNotFound) {
  // One record for each attribute case: dirty, secret with the highest category 15, deleted
  // without data, deleted with data, and busy. The third and fourth have the same flags in the
  // file and differ in having data, which is what tells deleted from archived.
  const std::vector<PdbRecord> records = {
      Rec(0x00A001, {'o', 'n', 'e'}, kPdbRecordDirty, 2),
      Rec(0x00A002, {'t', 'w', 'o'}, kPdbRecordSecret, 15),
      Rec(0x00A003, {}, kPdbRecordDelete | kPdbRecordDirty),
      Rec(0x00A004, {'a', 'r', 'c'}, kPdbRecordDelete | kPdbRecordDirty, 1),
      Rec(0x00A005, {'b', 'u', 's', 'y'}, kPdbRecordBusy),
  };
  // In record order: dirty 0x40 and secret 0x10 pass unchanged. Deleted and dirty without data
  // stays 0x80 + 0x40 = 0xC0. With data the delete bit 0x80 is given as archived 0x08, so 0x40 +
  // 0x08 = 0x48. Busy is dropped and leaves 0x00.
  const uint8_t expectedAttributes[] = {0x40, 0x10, 0xC0, 0x48, 0x00};
  Put("memo.pdb", Db("MemoDB", records));
  FolderHandheld handheld(folder(), "Tester");
  const uint8_t handle = Open(handheld, "MemoDB", kDlpOpenRead);
  EXPECT_EQ(Call(handheld, ReadOpenDbInfoRequest{handle}).recordCount, records.size());
  for (uint16_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const auto got = Call(handheld, ByIndex(handle, i));
    EXPECT_EQ(got.recordId, records[i].uniqueId);
    EXPECT_EQ(got.index, i);
    EXPECT_EQ(got.size, records[i].data.size());
    EXPECT_EQ(got.data, records[i].data);
    EXPECT_EQ(got.category, records[i].category);
    EXPECT_EQ(got.attributes, expectedAttributes[i]);
  }
  // The count itself is the first index past the end, 5 for these five records. The next check
  // takes the largest index a request can carry; both must give not found rather than a parameter
  // error.
  EXPECT_EQ(ErrorOf(handheld, ByIndex(handle, static_cast<uint16_t>(records.size()))),
            kDlpErrNotFound);
  EXPECT_EQ(ErrorOf(handheld, ByIndex(handle, 0xFFFF)), kDlpErrNotFound);
}

// By id, with the offset and byte count cutting the data and the size
// always the whole record's.
TEST_F(FolderHandheldTest, ReadsRecordsByIdWithinOffsetAndLength) {
  Put("a.pdb", Db("A", {Rec(0x111111, {1, 2, 3, 4, 5, 6}), Rec(0x222222, {7, 8})}));
  FolderHandheld handheld(folder(), "Tester");
  const uint8_t handle = Open(handheld, "A", kDlpOpenRead);
  struct Case {
    uint32_t id;
    uint16_t offset, maxBytes;
    uint16_t error;
    uint16_t index;
    Bytes data;
  };
  // For the six-byte record, offset 2 with 3 bytes gives bytes 3, 4, 5, and offset 4 with 100 is
  // cut to the two bytes left. An offset at the end or past it, like 6 or 900, and a byte count of
  // 0 give empty data without an error. Id 0 matches no record when reading, though in a write it
  // asks for a new one.
  const Case cases[] = {
      {0x111111, 0, kDlpReadToEnd, kDlpErrNone, 0, {1, 2, 3, 4, 5, 6}},
      {0x222222, 0, kDlpReadToEnd, kDlpErrNone, 1, {7, 8}},
      {0x111111, 2, 3, kDlpErrNone, 0, {3, 4, 5}},
      {0x111111, 4, 100, kDlpErrNone, 0, {5, 6}},
      {0x111111, 6, 10, kDlpErrNone, 0, {}},
      {0x111111, 900, 10, kDlpErrNone, 0, {}},
      {0x111111, 0, 0, kDlpErrNone, 0, {}},
      {0x333333, 0, kDlpReadToEnd, kDlpErrNotFound, 0, {}},
      {0, 0, kDlpReadToEnd, kDlpErrNotFound, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.id << " offset " << std::dec << c.offset
                                      << " bytes " << c.maxBytes);
    const DlpResponse answer = Ask(handheld, Encode(ById(handle, c.id, c.offset, c.maxBytes)));
    ASSERT_EQ(answer.error, c.error);
    // An error answer has no record to decode, so the index and data of the not-found rows are
    // placeholders that are never compared.
    if (c.error != kDlpErrNone) continue;
    RecordResult got;
    std::string error;
    ASSERT_TRUE(DecodeAnswer<ReadRecordRequest>(answer, &got, &error)) << error;
    EXPECT_EQ(got.recordId, c.id);
    EXPECT_EQ(got.index, c.index);
    // The size is that of the whole record even when the data is cut, so a reader can tell how
    // much is left: reading 3 bytes from offset 2 still reports 6.
    EXPECT_EQ(got.size, c.id == 0x111111 ? 6 : 2);
    EXPECT_EQ(got.data, c.data);
  }
}

// A new record takes a fresh id past the ones in use; an id in use replaces
// that record in its place; an unknown id makes a record of that id. At
// EndOfSync the file holds exactly that, with a new modification number
// and date; the rest of the header as it was.
TEST_F(FolderHandheldTest, WritesNewReplacedAndExplicitRecordsBackAtEndOfSync) {
  // The ids are not in ascending order and the last is the smallest. The file must keep the
  // records in their places, and the next new id must be found from the seed and not from the last
  // record.
  PdbDatabase before = Db("Tasks", {Rec(0x010001, {'a'}, 0, 1), Rec(0x010002, {'b'}, 0, 2),
                                    Rec(0x000007, {'c'}, kPdbRecordDirty, 3)});
  before.uniqueIdSeed = 0x010001;  // the seed's own id and the next are taken
  before.appInfo = {9, 8, 7};
  Put("tasks-file.pdb", before);
  FolderHandheld handheld(folder(), "Tester");
  const uint8_t handle = Open(handheld, "Tasks");

  // The search starts from the seed 0x010001. That id and 0x010002 are in use, so the first new
  // record gets 0x010003 and the next 0x010004. An id handed out twice would make a later write
  // with it replace the wrong record.
  EXPECT_EQ(Call(handheld, Write(handle, 0, {'n', '1'}, 0x40, 4)).recordId, 0x010003u);
  EXPECT_EQ(Call(handheld, Write(handle, 0, {'n', '2'})).recordId, 0x010004u);
  EXPECT_EQ(Call(handheld, Write(handle, 0x010002, {'B', 'B'}, 0x10, 5)).recordId, 0x010002u);
  EXPECT_EQ(Call(handheld, Write(handle, 0x00ABCD, {'x'}, 0, 6)).recordId, 0x00ABCDu);
  // Read back before the write-back: the replaced record kept its index.
  const auto replaced = Call(handheld, ById(handle, 0x010002));
  // The replaced record is still second, at index 1, with its new data. A replacement that deleted
  // and appended would change the index of every record after it.
  EXPECT_EQ(replaced.index, 1);
  EXPECT_EQ(replaced.data, (Bytes{'B', 'B'}));
  // Three records from the file, two with new ids and one made under an unknown id: 3 + 2 + 1 = 6.
  // The replacement adds none. The count includes changes that are not yet on disk.
  EXPECT_EQ(Call(handheld, ReadOpenDbInfoRequest{handle}).recordCount, 6);
  EXPECT_EQ(ErrorOf(handheld, CloseDbRequest{false, handle}), kDlpErrNone);
  // Closing wrote nothing.
  EXPECT_EQ(Get("tasks-file.pdb").records.size(), 3u);

  // The two clock readings enclose the write-back. The date stamped in the file must lie between
  // them, which needs no fixed tolerance and no control over the clock.
  const uint32_t start = Now1904();
  EXPECT_EQ(EndOfSync(handheld), kDlpErrNone);
  const uint32_t end = Now1904();
  EXPECT_TRUE(handheld.ended());
  EXPECT_EQ(handheld.writeBackError(), "");

  const PdbDatabase after = Get("tasks-file.pdb");
  // Old records come first in their old order, then the new ones in the order written. The
  // replaced record has the attributes and category of the write, not its old ones. A write does
  // not set the dirty bit by itself: the second new record was written with 0 and is stored with
  // 0, while the first carries 0x40 because the request did.
  const std::vector<PdbRecord> want = {
      Rec(0x010001, {'a'}, 0, 1),
      Rec(0x010002, {'B', 'B'}, kPdbRecordSecret, 5),
      Rec(0x000007, {'c'}, kPdbRecordDirty, 3),
      Rec(0x010003, {'n', '1'}, kPdbRecordDirty, 4),
      Rec(0x010004, {'n', '2'}, 0, 0),
      Rec(0x00ABCD, {'x'}, 0, 6),
  };
  ASSERT_EQ(after.records.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after.records[i].uniqueId, want[i].uniqueId);
    EXPECT_EQ(after.records[i].attributes, want[i].attributes);
    EXPECT_EQ(after.records[i].category, want[i].category);
    EXPECT_EQ(after.records[i].data, want[i].data);
  }
  EXPECT_EQ(after.name, "Tasks");
  // Four writes under one open count as one modification: the number goes from 5 to 6.
  EXPECT_EQ(after.modificationNumber, before.modificationNumber + 1);
  EXPECT_GE(after.modificationDate, start);
  EXPECT_LE(after.modificationDate, end);
  EXPECT_EQ(after.creationDate, before.creationDate);
  EXPECT_EQ(after.backupDate, before.backupDate);
  EXPECT_EQ(after.type, before.type);
  EXPECT_EQ(after.creator, before.creator);
  EXPECT_EQ(after.version, before.version);
  EXPECT_EQ(after.appInfo, before.appInfo);
  // The stored seed is one past the last id handed out, 0x010004. The record written under its own
  // id 0x00ABCD did not move it.
  EXPECT_EQ(after.uniqueIdSeed, 0x010005u);
}

// The attributes a desktop writes are kept but for busy; "archived" is a
// deleted record whose data stays, and reads back as archived, as a
// recorded handheld answered.
TEST_F(FolderHandheldTest, KeepsWrittenAttributesAsAHandheldDoes) {
  Put("a.pdb", Db("A"));
  struct Case {
    uint8_t written;
    Bytes data;
    uint8_t stored;
    uint8_t readBack;
  };
  // The columns are what the desktop writes, the data, what the file stores and what a read gives.
  // 0x68 is dirty, busy and archived: busy goes, archived becomes the delete bit, so 0xC0 is
  // stored and 0x48 read. 0xF0 has delete, dirty, busy and secret: 0xD0 is stored, and since the
  // record has data the delete bit reads back as 0x08, giving 0x58. 0x80 without data stays plain
  // deleted both ways.
  const Case cases[] = {
      {0x00, {'x'}, 0x00, 0x00}, {0x40, {'x'}, 0x40, 0x40},
      {0x10, {'x'}, 0x10, 0x10}, {0x20, {'x'}, 0x00, 0x00},
      {0x68, {'x'}, 0xC0, 0x48}, {0x28, {'x'}, 0x80, 0x08},
      {0x80, {}, 0x80, 0x80},    {0xF0, {'x'}, 0xD0, 0x58},
      {0x10, {'y'}, 0x10, 0x10},  // written last, kept before the deleted ones
  };
  FolderHandheld handheld(folder(), "Tester");
  const uint8_t handle = Open(handheld, "A");
  std::vector<uint32_t> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "written 0x" << std::hex << int{c.written});
    const uint32_t id = Call(handheld, Write(handle, 0, c.data, c.written)).recordId;
    // Read before EndOfSync, so this checks the conversion in memory. The stored form is checked
    // from the file below.
    EXPECT_EQ(Call(handheld, ById(handle, id)).attributes, c.readBack);
    ids.push_back(id);
  }
  ASSERT_EQ(EndOfSync(handheld), kDlpErrNone);
  const PdbDatabase after = Get("a.pdb");
  ASSERT_EQ(after.records.size(), std::size(cases));
  // The deleted and archived ones last, each kind in the order written.
  std::vector<size_t> live, deleted;
  // Builds the expected file order as a stable split by the delete bit. Rows 0, 1, 2, 3 and 8 are
  // live and 4, 5, 6, 7 deleted, so the last row written comes fifth in the file. The numbers are
  // positions in cases, and ids is filled in the same order.
  for (size_t i = 0; i < std::size(cases); ++i) {
    ((cases[i].stored & kPdbRecordDelete) != 0 ? deleted : live).push_back(i);
  }
  live.insert(live.end(), deleted.begin(), deleted.end());
  for (size_t at = 0; at < live.size(); ++at) {
    EXPECT_EQ(after.records[at].uniqueId, ids[live[at]]) << at;
    EXPECT_EQ(after.records[at].attributes, cases[live[at]].stored) << at;
  }
}

// DeleteRecord by id, by category, of everything; CleanUpDatabase drops the
// records marked deleted, archived ones too; ReadNextModifiedRec walks the
// dirty ones and the deleted or archived ones (recorded devices give an
// archived record without the dirty bit); ResetSyncFlags clears them and
// stamps the backup date.
TEST_F(FolderHandheldTest, DeletesCleansUpAndResetsSyncFlags) {
  // The six records differ in flags and category so that each request below removes a known few:
  // record 2 by its id, 5 and 6 with their category, 3 and 4 by the clean-up. Record 1 alone is
  // left.
  Put("a.pdb", Db("A", {Rec(1, {'a'}, kPdbRecordDirty, 1), Rec(2, {'b'}, 0, 2),
                        Rec(3, {}, kPdbRecordDelete | kPdbRecordDirty, 1),
                        Rec(4, {'d'}, kPdbRecordDelete, 3), Rec(5, {'e'}, kPdbRecordDirty, 2),
                        Rec(6, {'f'}, 0, 2)}));
  Put("b.pdb", Db("B", {Rec(1, {'a'}), Rec(2, {'b'})}));
  FolderHandheld handheld(folder(), "Tester");
  const uint8_t a = Open(handheld, "A");

  std::vector<uint32_t> modified;
  // The walk should end after four records. The limit of 10 turns a walk that never reaches not
  // found into a failed comparison instead of an endless loop.
  for (int i = 0; i < 10; ++i) {
    const DlpResponse answer = Ask(handheld, Encode(ReadNextModifiedRecordRequest{a}));
    if (answer.error == kDlpErrNotFound) break;
    ASSERT_EQ(answer.error, kDlpErrNone);
    RecordResult record;
    std::string error;
    ASSERT_TRUE(DecodeAnswer<ReadNextModifiedRecordRequest>(answer, &record, &error)) << error;
    modified.push_back(record.recordId);
  }
  // Records 1 and 5 are dirty, 3 is deleted and dirty, and 4 is deleted without the dirty bit.
  // Record 4 must be given too, or a desktop would never hear of it. Records 2 and 6 are unchanged
  // and are passed over.
  EXPECT_EQ(modified, (std::vector<uint32_t>{1, 3, 4, 5}));

  // The second identical request must find nothing: DeleteRecord takes the record out of the
  // database and does not just mark it deleted.
  EXPECT_EQ(ErrorOf(handheld, DeleteRecordRequest{a, 0, 2}), kDlpErrNone);
  EXPECT_EQ(ErrorOf(handheld, DeleteRecordRequest{a, 0, 2}), kDlpErrNotFound);
  // With the category flag the last field is a category and not a record id. Record 2 is already
  // gone, so this removes 5 and 6, both of category 2.
  EXPECT_EQ(ErrorOf(handheld, DeleteRecordRequest{a, kDlpDeleteByCategory, 2}), kDlpErrNone);
  EXPECT_EQ(ErrorOf(handheld, CleanUpDatabaseRequest{a}), kDlpErrNone);
  const uint32_t start = Now1904();
  EXPECT_EQ(ErrorOf(handheld, ResetSyncFlagsRequest{a}), kDlpErrNone);
  const uint32_t end = Now1904();
  EXPECT_EQ(ErrorOf(handheld, ReadNextModifiedRecordRequest{a}), kDlpErrNotFound);

  const uint8_t b = Open(handheld, "B");
  EXPECT_EQ(ErrorOf(handheld, DeleteRecordRequest{b, kDlpDeleteAll, 0}), kDlpErrNone);
  EXPECT_EQ(Call(handheld, ReadOpenDbInfoRequest{b}).recordCount, 0);
  ASSERT_EQ(EndOfSync(handheld), kDlpErrNone);

  const PdbDatabase afterA = Get("a.pdb");
  // Record 1 keeps its data and category but has lost its dirty bit to ResetSyncFlags. Records 3
  // and 4 went with CleanUpDatabase, although 4 still had data.
  ASSERT_EQ(afterA.records.size(), 1u);
  EXPECT_EQ(afterA.records[0].uniqueId, 1u);
  EXPECT_EQ(afterA.records[0].attributes, 0);
  EXPECT_EQ(afterA.records[0].category, 1);
  EXPECT_GE(afterA.backupDate, start);
  EXPECT_LE(afterA.backupDate, end);
  EXPECT_TRUE(Get("b.pdb").records.empty());
}

// A sync that never reaches EndOfSync leaves every file as it was.
TEST_F(FolderHandheldTest, WithoutEndOfSyncTheFolderIsUntouched) {
  Put("a.pdb", Db("A", {Rec(1, {'a'}), Rec(2, {'b'})}));
  Put("b.pdb", Db("B", {Rec(1, {'x'})}));
  Put("c.pdb", Db("C"));
  // The inner block below ends the handheld's life before the folder is compared, so its
  // destructor is covered too: destroying a handheld must not write anything back.
  const auto before = Snapshot();
  {
    FolderHandheld handheld(folder(), "Tester");
    // One change of each kind follows: a record written and one deleted, flags reset, a database
    // deleted and one created. Each is answered as successful, so the desktop sees the changes
    // while the files stay as they were.
    const uint8_t a = Open(handheld, "A");
    EXPECT_EQ(ErrorOf(handheld, Write(a, 0, {'n'})), kDlpErrNone);
    EXPECT_EQ(ErrorOf(handheld, DeleteRecordRequest{a, 0, 1}), kDlpErrNone);
    EXPECT_EQ(ErrorOf(handheld, ResetSyncFlagsRequest{a}), kDlpErrNone);
    EXPECT_EQ(ErrorOf(handheld, CloseDbRequest{true, 0}), kDlpErrNone);
    EXPECT_EQ(ErrorOf(handheld, DeleteDbRequest{0, "B"}), kDlpErrNone);
    CreateDbRequest create;
    create.name = "New";
    EXPECT_EQ(ErrorOf(handheld, create), kDlpErrNone);
    EXPECT_FALSE(handheld.ended());
  }
  EXPECT_EQ(Snapshot(), before);
}

// CreateDB makes NAME.pdb at EndOfSync; DeleteDB removes its file then; a
// database deleted and created again in one sync (as desktops restore a
// database) ends as the new one in the old file.
TEST_F(FolderHandheldTest, CreatesAndDeletesDatabaseFiles) {
  // The file name differs from the database name in case. When MemoDB is deleted and created again
  // below, the result must go into this file and not into a new MemoDB.pdb beside it.
  Put("MEMODB.PDB", Db("MemoDB", {Rec(1, {'o', 'l', 'd'})}));
  Put("gone.pdb", Db("Gone"));
  FolderHandheld handheld(folder(), "Tester");

  CreateDbRequest create;
  create.creator = {'t', 'e', 's', 't'};
  create.type = {'D', 'A', 'T', 'A'};
  create.attributes = kDlpDbBackup;
  create.version = 7;
  // The colon is legal in a database name but not in a file name on every platform. In the file
  // name it appears as % and its hex code 3A, while the header keeps the real name.
  create.name = "Fresh:One";
  // CreateDB answers with the handle of the new database, already open, so the write needs no
  // OpenDB. The two creations after it fail for a name made in this same sync and for one that
  // came from a file.
  const uint8_t fresh = Call(handheld, create).handle;
  EXPECT_EQ(ErrorOf(handheld, Write(fresh, 0, {'h', 'i'})), kDlpErrNone);
  EXPECT_EQ(ErrorOf(handheld, create), kDlpErrAlreadyExists);
  create.name = "Gone";
  EXPECT_EQ(ErrorOf(handheld, create), kDlpErrAlreadyExists);

  EXPECT_EQ(ErrorOf(handheld, DeleteDbRequest{0, "Gone"}), kDlpErrNone);
  // The file gone.pdb is still on disk at this point. The deletion already counts for the
  // handheld's own list, so opening or deleting the database again must find nothing.
  EXPECT_EQ(ErrorOf(handheld, OpenDbRequest{0, kDlpOpenRead, "Gone"}), kDlpErrNotFound);
  EXPECT_EQ(ErrorOf(handheld, DeleteDbRequest{0, "Gone"}), kDlpErrNotFound);

  EXPECT_EQ(ErrorOf(handheld, DeleteDbRequest{0, "MemoDB"}), kDlpErrNone);
  create.name = "MemoDB";
  const uint8_t memo = Call(handheld, create).handle;
  // Written under an id of its own, so the file can show that the old record 1 did not survive the
  // deletion and that this database is the new one.
  EXPECT_EQ(ErrorOf(handheld, Write(memo, 0x4A7002, {'n', 'e', 'w'})), kDlpErrNone);

  const uint32_t start = Now1904();
  ASSERT_EQ(EndOfSync(handheld), kDlpErrNone) << handheld.writeBackError();
  std::vector<std::string> files;
  for (const auto& [file, bytes] : Snapshot()) files.push_back(file);
  // Snapshot gives the names sorted. gone.pdb has been removed, the fresh database has a file, and
  // MemoDB is still in its old one: two files for the two databases left.
  EXPECT_EQ(files, (std::vector<std::string>{"Fresh%3AOne.pdb", "MEMODB.PDB"}));

  const PdbDatabase made = Get("Fresh%3AOne.pdb");
  EXPECT_EQ(made.name, "Fresh:One");
  EXPECT_EQ(made.creator, create.creator);
  EXPECT_EQ(made.type, create.type);
  EXPECT_EQ(made.attributes, kDlpDbBackup);
  EXPECT_EQ(made.version, 7);
  // The creation date is stamped when CreateDB is answered, before start was read, so it may be
  // slightly earlier. Five seconds leave room for the requests in between.
  EXPECT_GE(made.creationDate, start - 5);
  ASSERT_EQ(made.records.size(), 1u);
  EXPECT_EQ(made.records[0].data, (Bytes{'h', 'i'}));
  const PdbDatabase memoAfter = Get("MEMODB.PDB");
  ASSERT_EQ(memoAfter.records.size(), 1u);
  EXPECT_EQ(memoAfter.records[0].uniqueId, 0x4A7002u);
  EXPECT_EQ(memoAfter.records[0].data, (Bytes{'n', 'e', 'w'}));
}

// Up to eight databases open at once, each with its own handle; the ninth
// waits for a close.
TEST_F(FolderHandheldTest, OpensUpToEightDatabasesAtOnce) {
  for (int i = 0; i < 9; ++i) Put("f" + std::to_string(i) + ".pdb", Db("D" + std::to_string(i)));
  FolderHandheld handheld(folder(), "Tester");
  std::vector<uint8_t> handles;
  for (int i = 0; i < 8; ++i) handles.push_back(Open(handheld, "D" + std::to_string(i)));
  // Sorting a copy brings equal handles together for adjacent_find. The original order must be
  // kept, because handles[i] belongs to database D<i> in the checks below.
  std::vector<uint8_t> sorted = handles;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a handle twice";
  EXPECT_EQ(ErrorOf(handheld, OpenDbRequest{0, kDlpOpenRead, "D8"}), kDlpErrTooManyOpen);
  EXPECT_EQ(ErrorOf(handheld, CloseDbRequest{false, handles[3]}), kDlpErrNone);
  // The ninth open succeeds now that one place is free. It may reuse the number closed just
  // before, so position 3 is left out when checking that no handle of a database still open was
  // given again.
  const uint8_t ninth = Open(handheld, "D8");
  for (size_t i = 0; i < handles.size(); ++i) {
    if (i != 3) {
      EXPECT_NE(handles[i], ninth) << "the handle of an open database";
    }
  }
  // Each handle reaches its own database.
  for (size_t i = 0; i < handles.size(); ++i) {
    if (i == 3) continue;
    // Each handle writes a record whose id carries its position, 0x100 + i. If two handles led to
    // one database, a file would have the wrong id or count afterwards.
    EXPECT_EQ(ErrorOf(handheld, Write(handles[i], 0x100 + static_cast<uint32_t>(i), {'x'})),
              kDlpErrNone);
  }
  ASSERT_EQ(EndOfSync(handheld), kDlpErrNone);
  for (int i = 0; i < 8; ++i) {
    const PdbDatabase db = Get("f" + std::to_string(i) + ".pdb");
    // D3 was closed before anything was written to it and its place taken by D8, so its file stays
    // empty. The other seven each have the one record written through their own handle.
    ASSERT_EQ(db.records.size(), i == 3 ? 0u : 1u) << i;
    if (i != 3) {
      EXPECT_EQ(db.records[0].uniqueId, 0x100u + i);
    }
  }
}

// Failed requests, each on a fresh handheld after its setup.
TEST_F(FolderHandheldTest, AnswersErrorsAsAHandheld) {
  Put("a.pdb", Db("A", {Rec(1, {'a'})}));
  Put("b.pdb", Db("B"));
  PdbDatabase readOnly = Db("ROM-like");
  readOnly.attributes |= kDlpDbReadOnly;
  Put("r.pdb", readOnly);
  // A directory with a database's file name. It is not listed as a database, but creating one
  // called Busy would need this name, so that request must be refused and the directory left
  // alone.
  std::filesystem::create_directory(dir_.path() / "Busy.pdb");  // not a file: never taken

  CreateDbRequest createA;
  createA.name = "A";
  CreateDbRequest createBusy;
  createBusy.name = "Busy";
  // Names that can be no file of the folder: refused, nothing made.
  const auto create = [](const std::string& name) {
    CreateDbRequest request;
    request.name = name;
    return Encode(request);
  };
  // Three values each one past its limit: 65536 bytes of data where 65535 is the most, category 16
  // where 15 is the last, and an id with bit 24 set where ids have 24 bits. All three use handle
  // 1, which the first open of a fresh handheld gives.
  WriteRecordRequest tooLong = Write(1, 0, Bytes(0x10000, 'x'));
  WriteRecordRequest badCategory = Write(1, 0, {'x'}, 0, 16);
  WriteRecordRequest badId = Write(1, 0x1000000, {'x'});

  struct Case {
    const char* what;
    std::vector<DlpRequest> setup;  // each answered without error
    DlpRequest request;
    uint16_t error;
  };
  const DlpRequest openA = Encode(OpenDbRequest{0, kDlpOpenReadWrite, "A"});
  const DlpRequest openARead = Encode(OpenDbRequest{0, kDlpOpenRead, "A"});
  // Rows with a function number and raw argument bytes are requests the typed encoders would not
  // produce: arguments missing, cut short or left over. A literal handle 1 is the database opened
  // by the row's setup. A known function the handheld does not carry out gives not supported; a
  // function number it does not know gives illegal request.
  const Case cases[] = {
      {"unknown database", {}, Encode(OpenDbRequest{0, kDlpOpenRead, "Nope"}), kDlpErrNotFound},
      {"names are exact", {}, Encode(OpenDbRequest{0, kDlpOpenRead, "a"}), kDlpErrNotFound},
      {"other card", {}, Encode(OpenDbRequest{1, kDlpOpenRead, "A"}), kDlpErrNotFound},
      {"opened twice", {openA}, openARead, kDlpErrAlreadyOpen},
      {"read, no database open", {}, Encode(ByIndex(1, 0)), kDlpErrNoneOpen},
      {"read, wrong handle", {openA}, Encode(ByIndex(2, 0)), kDlpErrNoneOpen},
      {"close, wrong handle", {openA}, Encode(CloseDbRequest{false, 9}), kDlpErrNoneOpen},
      {"read after close",
       {openA, Encode(CloseDbRequest{false, 1})},
       Encode(ByIndex(1, 0)),
       kDlpErrNoneOpen},
      {"write, opened to read", {openARead}, Encode(Write(1, 0, {'x'})), kDlpErrReadOnly},
      {"delete, opened to read",
       {openARead},
       Encode(DeleteRecordRequest{1, 0, 1}),
       kDlpErrReadOnly},
      {"clean up, opened to read", {openARead}, Encode(CleanUpDatabaseRequest{1}), kDlpErrReadOnly},
      {"write app block, opened to read",
       {openARead},
       Encode(WriteBlockRequest{DlpFunction::kWriteAppBlock, 1, {1}}),
       kDlpErrReadOnly},
      {"write, read-only database",
       {Encode(OpenDbRequest{0, kDlpOpenReadWrite, "ROM-like"})},
       Encode(Write(1, 0, {'x'})),
       kDlpErrReadOnly},
      {"record of 65536 bytes", {openA}, Encode(tooLong), kDlpErrParam},
      {"category 16", {openA}, Encode(badCategory), kDlpErrParam},
      {"id of 25 bits", {openA}, Encode(badId), kDlpErrParam},
      {"delete unknown record", {openA}, Encode(DeleteRecordRequest{1, 0, 77}), kDlpErrNotFound},
      {"no app block",
       {openA},
       Encode(ReadBlockRequest{DlpFunction::kReadAppBlock, 1, 0, 0xFFFF}),
       kDlpErrNotFound},
      {"no sort block",
       {openA},
       Encode(ReadBlockRequest{DlpFunction::kReadSortBlock, 1, 0, 0xFFFF}),
       kDlpErrNotFound},
      {"create existing", {}, Encode(createA), kDlpErrAlreadyExists},
      {"create over a foreign file", {}, Encode(createBusy), kDlpErrAlreadyExists},
      {"create ../", {}, create("../Escaped"), kDlpErrParam},
      {"create with a slash", {}, create("sub/dir"), kDlpErrParam},
      {"create with a backslash", {}, create("..\\up"), kDlpErrParam},
      {"create ..", {}, create(".."), kDlpErrParam},
      {"create a drive", {}, create("C:x"), kDlpErrParam},
      {"create a device", {}, create("nul.txt"), kDlpErrParam},
      {"create an over-long name",
       {},
       DlpRequest{0x18,
                  {DlpArg{0x20,
                          [] {
                            // CreateDB's argument by hand: 14 bytes of fixed fields, then a name
                            // of 40 characters and its NUL. A database name has 32 bytes in the
                            // file header with its NUL, so this cannot be stored and must be
                            // refused rather than cut.
                            Bytes arg(14, 0);
                            arg.insert(arg.end(), 40, 'n');
                            arg.push_back(0);
                            return arg;
                          }()}}},
       kDlpErrParam},
      {"delete open database", {openA}, Encode(DeleteDbRequest{0, "A"}), kDlpErrAlreadyOpen},
      {"delete unknown database", {}, Encode(DeleteDbRequest{0, "Nope"}), kDlpErrNotFound},
      {"list ROM only", {}, Encode(ReadDbListRequest{kDlpListRom, 0, 0}), kDlpErrNotFound},
      {"OpenDB without arguments", {}, DlpRequest{0x17, {}}, kDlpErrParam},
      {"OpenDB name without NUL",
       {},
       DlpRequest{0x17, {DlpArg{0x20, {0, 0x80, 'A'}}}},
       kDlpErrParam},
      {"ReadRecord short argument",
       {openA},
       DlpRequest{0x20, {DlpArg{0x21, {1, 0}}}},
       kDlpErrParam},
      {"EndOfSync without status", {}, DlpRequest{0x2F, {}}, kDlpErrParam},
      {"ReadUserInfo with an argument", {}, DlpRequest{0x10, {DlpArg{0x20, {1}}}}, kDlpErrParam},
      {"ReadResource",
       {openA},
       DlpRequest{0x23, {DlpArg{0x20, {1, 0, 0, 0, 0, 0, 0xFF, 0xFF}}}},
       kDlpErrNotSupported},
      {"FindDB by a handle not open",
       {},
       DlpRequest{0x39, {DlpArg{0x21, {0xE0, 1}}}},
       kDlpErrNoneOpen},
      {"CallApplication", {}, DlpRequest{0x28, {DlpArg{0x21, Bytes(22, 0)}}}, kDlpErrNotSupported},
      {"ExpSlotEnumerate, of DLP 1.3", {}, DlpRequest{0x3C, {}}, kDlpErrIllegalRequest},
      {"ResetSystem with an argument", {}, DlpRequest{0x29, {DlpArg{0x20, {1}}}}, kDlpErrParam},
      {"ResetSystem: taken, nothing to reset", {}, Encode(ResetSystemRequest{}), kDlpErrNone},
      {"function 0x7F", {}, DlpRequest{0x7F, {}}, kDlpErrIllegalRequest},
      {"function 0x00", {}, DlpRequest{0x00, {}}, kDlpErrIllegalRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh handheld for each row: opens, handles and deletions of one row would change the
    // answers of the next. None of the rows here completes an EndOfSync, so the files can serve
    // the whole table.
    FolderHandheld handheld(folder(), "Tester");
    for (const DlpRequest& step : c.setup) ASSERT_EQ(Ask(handheld, step).error, kDlpErrNone);
    const DlpResponse answer = Ask(handheld, c.request);
    EXPECT_EQ(answer.error, c.error) << DlpErrorText(answer.error);
    // An answer with an error carries no arguments. The one row that succeeds, ResetSystem, has
    // none to give either.
    EXPECT_TRUE(answer.args.empty());
  }
  // None of it reached the files, nor anything outside the folder.
  EXPECT_EQ(Get("a.pdb").records.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "Busy.pdb"));
  // The four entries are the three database files and the directory Busy.pdb. A file made by one
  // of the create requests, under whatever name, would raise the count.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            4);
  EXPECT_FALSE(std::filesystem::exists(dir_.path().parent_path() / "Escaped.pdb"));
}

// 25 databases: 20 an answer with "more", then the 5 left without it, then
// not found; one an answer without the "multiple" flag. Names come from the
// headers, not the file names; the dates as the handheld's calendar gives
// them; an open database says so.
TEST_F(FolderHandheldTest, ListsDatabasesInPages) {
  // Five dates used in turn: an ordinary one, the last second of a leap day, the first second
  // after the epoch, the last second of 2039, and 0. The value 0 stands for no date and must come
  // out as an empty date, not as 1 January 1904.
  const uint32_t dates[] = {kCreated, 3160943999u, 1u, 4291833599u, 0u};
  const DlpDateTime dlpDates[] = {{2003, 6, 12, 10, 15, 0, 0},
                                  {2004, 2, 29, 23, 59, 59, 0},
                                  {1904, 1, 1, 0, 0, 1, 0},
                                  {2039, 12, 31, 23, 59, 59, 0},
                                  {}};
  for (int i = 0; i < 25; ++i) {
    char file[16], name[16];
    std::snprintf(file, sizeof file, "file%02d.pdb", i);
    // The names run against the file numbers: file00 holds Db 24 and file24 holds Db 00. The list
    // is expected in file order, and the names show that each comes from the header.
    std::snprintf(name, sizeof name, "Db %02d", 24 - i);
    PdbDatabase db = Db(name);
    db.creationDate = dates[i % 5];
    db.modificationNumber = 100 + i;
    Put(file, db);
  }
  // A directory and a file too short to be a database, both with the right extension. Neither may
  // appear in the list or use up an index, so the total stays at 25.
  std::filesystem::create_directory(dir_.path() / "dir.pdb");
  test::WriteFile(dir_.path() / "zz-short.pdb", "too short");
  FolderHandheld handheld(folder(), "Tester");
  // This database is number 24 - 20 = 4 in the list. Below, entry 4 is the one expected to have
  // the open flag.
  const uint8_t handle = Open(handheld, "Db 20");  // file04.pdb

  const DbList first = Call(handheld, ReadDbListRequest{kDlpListRam | kDlpListMultiple, 0, 0});
  ASSERT_EQ(first.databases.size(), 20u);
  EXPECT_EQ(first.flags, kDlpListMore);
  EXPECT_EQ(first.lastIndex, 19);
  // The next page starts at the last index plus one. It holds 25 - 20 = 5 entries and its flags
  // are 0, as nothing follows. A request from 25 then gives not found, which is another way for a
  // desktop to see the end.
  const DbList rest = Call(handheld, ReadDbListRequest{kDlpListRam | kDlpListMultiple, 0, 20});
  ASSERT_EQ(rest.databases.size(), 5u);
  EXPECT_EQ(rest.flags, 0);
  EXPECT_EQ(rest.lastIndex, 24);
  EXPECT_EQ(ErrorOf(handheld, ReadDbListRequest{kDlpListRam | kDlpListMultiple, 0, 25}),
            kDlpErrNotFound);
  const DbList one = Call(handheld, ReadDbListRequest{kDlpListRam, 0, 7});
  ASSERT_EQ(one.databases.size(), 1u);
  // Index 7 is file07, which holds Db 24 - 7 = 17. More is set because databases follow, even
  // though a single one was asked for.
  EXPECT_EQ(one.databases[0].name, "Db 17");
  EXPECT_EQ(one.lastIndex, 7);
  EXPECT_EQ(one.flags, kDlpListMore);

  std::vector<DbInfo> all = first.databases;
  all.insert(all.end(), rest.databases.begin(), rest.databases.end());
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    char name[16];
    std::snprintf(name, sizeof name, "Db %02d", static_cast<int>(24 - i));
    EXPECT_EQ(all[i].name, name);
    // The index counts through the whole list and does not start again on the second page, so both
    // pages joined give 0 to 24 without a gap.
    EXPECT_EQ(all[i].index, i);
    EXPECT_EQ(all[i].miscFlags, kDlpDbRamBased);
    EXPECT_EQ(all[i].attributes, kDlpDbBackup | (i == 4 ? kDlpDbOpen : 0));
    EXPECT_EQ(all[i].modificationNumber, 100 + i);
    EXPECT_EQ(all[i].version, 3);
    EXPECT_EQ(all[i].type, (FourCc{'D', 'A', 'T', 'A'}));
    EXPECT_EQ(all[i].creator, (FourCc{'m', 'e', 'm', 'o'}));
    EXPECT_EQ(all[i].created, dlpDates[i % 5]);
    EXPECT_EQ(all[i].modified, (DlpDateTime{2003, 6, 12, 10, 16, 0, 0}));
    EXPECT_EQ(all[i].backedUp, DlpDateTime{});
  }
  EXPECT_EQ(ErrorOf(handheld, CloseDbRequest{false, handle}), kDlpErrNone);
}

// The nth request of a function answers the injected error and does
// nothing; the others go on as before.
TEST_F(FolderHandheldTest, InjectedErrorsAnswerInPlaceOfTheRequest) {
  Put("a.pdb", Db("A", {Rec(1, {'a'}), Rec(2, {'b'})}));
  FolderHandheld handheld(folder(), "Tester");
  // The number says which request of that function fails, counted from 1 for each function
  // separately. All four are set up before any request, and each strikes once.
  handheld.InjectError(DlpFunction::kReadRecord, 2, kDlpErrRecordBusy);
  handheld.InjectError(DlpFunction::kWriteRecord, 1, kDlpErrNotEnoughSpace);
  handheld.InjectError(DlpFunction::kEndOfSync, 1, kDlpErrSystem);
  handheld.InjectError(DlpFunction::kOpenDb, 1, kDlpErrCantOpen);

  EXPECT_EQ(ErrorOf(handheld, OpenDbRequest{0, kDlpOpenReadWrite, "A"}), kDlpErrCantOpen);
  const uint8_t handle = Open(handheld, "A");
  // The first read succeeds, the second gets the injected error although it asks for the same
  // record, and the third succeeds again. The failure depends on the count and not on the record.
  EXPECT_EQ(ErrorOf(handheld, ByIndex(handle, 0)), kDlpErrNone);
  EXPECT_EQ(ErrorOf(handheld, ByIndex(handle, 0)), kDlpErrRecordBusy);
  EXPECT_EQ(ErrorOf(handheld, ByIndex(handle, 1)), kDlpErrNone);
  EXPECT_EQ(ErrorOf(handheld, Write(handle, 0, {'n'})), kDlpErrNotEnoughSpace);
  // Still the two records from the file: the refused write left nothing behind. The next write
  // succeeds and becomes the third record, found at index 2 after the sync.
  EXPECT_EQ(Call(handheld, ReadOpenDbInfoRequest{handle}).recordCount, 2);
  EXPECT_EQ(ErrorOf(handheld, Write(handle, 0, {'m'})), kDlpErrNone);

  const auto before = Snapshot();
  // With an injected error EndOfSync is not carried out: the handheld is not ended, no file
  // changes, and the changes are still held. The second EndOfSync writes them.
  EXPECT_EQ(EndOfSync(handheld), kDlpErrSystem);
  EXPECT_FALSE(handheld.ended());
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(EndOfSync(handheld), kDlpErrNone);
  EXPECT_TRUE(handheld.ended());
  const PdbDatabase after = Get("a.pdb");
  ASSERT_EQ(after.records.size(), 3u);
  EXPECT_EQ(after.records[2].data, (Bytes{'m'}));
  // Every request counts, those answered with an injected error too.
  EXPECT_EQ(handheld.requestCount(DlpFunction::kOpenDb), 2u);
  EXPECT_EQ(handheld.requestCount(DlpFunction::kReadRecord), 3u);
  EXPECT_EQ(handheld.requestCount(DlpFunction::kWriteRecord), 2u);
  EXPECT_EQ(handheld.requestCount(DlpFunction::kEndOfSync), 2u);
  EXPECT_EQ(handheld.requestCount(DlpFunction::kFindDb), 0u);
}

// A database that cannot be written back: EndOfSync says so and why, and
// the others are written all the same.
TEST_F(FolderHandheldTest, ReportsAFailedWriteBack) {
  Put("a.pdb", Db("A", {Rec(1, {'a'})}));
  Put("b.pdb", Db("B"));
  FolderHandheld handheld(folder(), "Tester");
  // Both databases are opened and changed so that both must be written back. The one that comes
  // first in the folder is the one made to fail, so the test also shows that the write-back goes
  // on after a failure.
  const uint8_t a = Open(handheld, "A");
  const uint8_t b = Open(handheld, "B");
  EXPECT_EQ(ErrorOf(handheld, Write(a, 0, {'n'})), kDlpErrNone);
  EXPECT_EQ(ErrorOf(handheld, Write(b, 0, {'n'})), kDlpErrNone);
  // Its file became a folder that is not empty: nothing can replace it.
  std::filesystem::remove(dir_.path() / "a.pdb");
  std::filesystem::create_directories(dir_.path() / "a.pdb" / "inside");

  // Unlike an injected error, this one comes from the write-back itself, so the handheld counts as
  // ended all the same. A desktop cannot try again: later requests give a system error.
  EXPECT_EQ(EndOfSync(handheld), kDlpErrSystem);
  EXPECT_TRUE(handheld.ended());
  // Database names appear in quotes in the message. Looking for the quoted name avoids a match
  // with a letter of the path or of the error text.
  EXPECT_NE(handheld.writeBackError().find("\"A\""), std::string::npos)
      << handheld.writeBackError();
  EXPECT_EQ(handheld.writeBackError().find("\"B\""), std::string::npos)
      << handheld.writeBackError();
  EXPECT_EQ(Get("b.pdb").records.size(), 1u);
  // The sync is over.
  EXPECT_EQ(ErrorOf(handheld, OpenDbRequest{0, kDlpOpenRead, "B"}), kDlpErrSystem);
}

// The blocks, the sync log, OpenConduit; a database whose file cannot be
// read cannot be opened, and the problem says why.
TEST_F(FolderHandheldTest, KeepsBlocksAndTheSyncLog) {
  PdbDatabase a = Db("A");
  a.appInfo = {1, 2, 3, 4, 5};
  Put("a.pdb", a);
  // A header filled with zeros, then given a name and a record count. The count is stored high
  // byte first, so writing 3 to its second byte makes it 3. The file ends with the header, so the
  // entries it promises are missing: the name can be read, the database cannot.
  Bytes broken(kPdbHeaderSize, 0);
  std::copy_n("Broken", 6, broken.begin());
  broken[kPdbRecordCountOffset + 1] = 3;  // three entries that are not there
  test::WriteFile(dir_.path() / "broken.pdb", std::string(broken.begin(), broken.end()));

  FolderHandheld handheld(folder(), "Tester");
  EXPECT_EQ(ErrorOf(handheld, OpenConduitRequest{}), kDlpErrNone);
  EXPECT_EQ(ErrorOf(handheld, OpenDbRequest{0, kDlpOpenRead, "Broken"}), kDlpErrCantOpen);
  // The problem belongs to the last request, so it has to be read before the next one is answered.
  // The unreadable file blocks nothing else: database A opens right after it.
  EXPECT_NE(handheld.lastProblem().find("broken.pdb"), std::string::npos) << handheld.lastProblem();
  const uint8_t handle = Open(handheld, "A");
  // Offset 1 and 3 bytes of the block 1, 2, 3, 4, 5 give 2, 3, 4, and the size is that of the
  // whole block, as with records.
  const auto block = Call(handheld, ReadBlockRequest{DlpFunction::kReadAppBlock, handle, 1, 3});
  EXPECT_EQ(block.size, 5);
  EXPECT_EQ(block.data, (Bytes{2, 3, 4}));
  EXPECT_EQ(ErrorOf(handheld, WriteBlockRequest{DlpFunction::kWriteSortBlock, handle, {9, 9}}),
            kDlpErrNone);
  EXPECT_EQ(ErrorOf(handheld, AddSyncLogEntryRequest{"Memo Pad: 2 records\n"}), kDlpErrNone);
  EXPECT_EQ(ErrorOf(handheld, AddSyncLogEntryRequest{"OK"}), kDlpErrNone);
  // Each request is one entry with its text unchanged: the line break of the first is kept and
  // none is added to the second.
  EXPECT_EQ(handheld.syncLog(), (std::vector<std::string>{"Memo Pad: 2 records\n", "OK"}));
  ASSERT_EQ(EndOfSync(handheld), kDlpErrNone);
  const PdbDatabase after = Get("a.pdb");
  EXPECT_EQ(after.appInfo, a.appInfo);
  EXPECT_EQ(after.sortInfo, (Bytes{9, 9}));
}

// Two files holding one database: the folder is refused as the Sync
// Manager refuses it. Every request that needs the folder fails as for a
// folder that cannot be read, the problem naming the database and both
// files; the others are answered, and nothing is written.
TEST_F(FolderHandheldTest, RefusesAFolderWhereTwoFilesHoldOneDatabase) {
  Put("a.pdb", Db("A", {Rec(1, {'a'})}));
  Put("b.pdb", Db("B"));
  // The extension is in capitals, so this also checks that .PDB counts as a database file. The
  // name in the header is what makes it a duplicate of a.pdb; the file name plays no part.
  Put("copy of a.PDB", Db("A"));
  const auto before = Snapshot();
  // The whole message is compared, with the files in name order. Its wording and that order are
  // therefore fixed by this test.
  const std::string problem = "database \"A\" is in two files, " + PathOf("a.pdb") + " and " +
                              PathOf("copy of a.PDB") +
                              ": move one of them out of the handheld folder";
  CreateDbRequest create;
  create.name = "C";
  // Requests that need the list of databases. Database B is in a single file and still cannot be
  // opened or deleted, because the folder is refused as a whole.
  const struct {
    const char* what;
    DlpRequest request;
  } needFolder[] = {
      {"list", Encode(ReadDbListRequest{kDlpListRam | kDlpListMultiple, 0, 0})},
      {"open the database of two files", Encode(OpenDbRequest{0, kDlpOpenRead, "A"})},
      {"open another database", Encode(OpenDbRequest{0, kDlpOpenRead, "B"})},
      {"create", Encode(create)},
      {"delete", Encode(DeleteDbRequest{0, "B"})},
  };
  // One handheld serves all the requests, so the refusal has to last: a later request must give
  // the same error and the same problem text, not a half-read folder.
  FolderHandheld handheld(folder(), "Tester");
  for (const auto& c : needFolder) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Ask(handheld, c.request).error, kDlpErrSystem);
    EXPECT_EQ(handheld.lastProblem(), problem);
  }
  EXPECT_EQ(ErrorOf(handheld, ReadSysInfoRequest{}), kDlpErrNone);
  // A request that succeeds clears the problem, so a text from an earlier failure is never taken
  // for one of this request.
  EXPECT_EQ(handheld.lastProblem(), "");
  EXPECT_EQ(EndOfSync(handheld), kDlpErrNone);
  EXPECT_EQ(Snapshot(), before);
}

// ReadSysInfo and ReadUserInfo answer with the arguments, of the sizes, that
// a recorded Palm OS 4.1 handheld gave, and with its ROM and DLP versions.
// ---- Record id lists, record index walks, categories, database info ----

void ExpectRecords(const std::vector<PdbRecord>& got, const std::vector<PdbRecord>& want) {
  // The size is checked with ASSERT because the loop indexes got by the length of want. A mismatch
  // returns from this helper, and the calling test carries on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].uniqueId, want[i].uniqueId);
    EXPECT_EQ(got[i].attributes, want[i].attributes);
    EXPECT_EQ(got[i].category, want[i].category);
    EXPECT_EQ(got[i].data, want[i].data);
  }
}

// Starts at an index and not at an id. The flags come last as they are 0 in nearly every call.
ReadRecordIdListRequest IdList(uint8_t handle, uint16_t start, uint16_t most, uint8_t flags = 0) {
  ReadRecordIdListRequest request;
  request.handle = handle;
  request.flags = flags;
  request.startIndex = start;
  request.maxCount = most;
  return request;
}

// The ids from the start index, at most the count asked; the "sorted" flag
// changes nothing; an empty list from the end on.
TEST_F(FolderHandheldTest, ReadsRecordIdListsFromAStartIndex) {
  Put("a.pdb", Db("A", {Rec(0x11, {'a'}), Rec(0x22, {'b'}), Rec(0x33, {'c'}),
                        Rec(0x44, {}, kPdbRecordDelete), Rec(0x55, {'e'})}));
  const auto before = Snapshot();
  struct Case {
    const char* what;
    ReadRecordIdListRequest request;
    std::vector<uint32_t> ids;
  };
  // The deleted record 0x44 is part of the list and takes up an index. A start at or past the end
  // gives an empty list without an error, unlike ReadRecord, which gives not found there. Index
  // 0xFFFF with a count of 0xFFFF also shows that their sum does not wrap round.
  const Case cases[] = {
      {"all", IdList(1, 0, 500), {0x11, 0x22, 0x33, 0x44, 0x55}},
      {"from 1, two", IdList(1, 1, 2), {0x22, 0x33}},
      {"sorted flag", IdList(1, 1, 2, kDlpRecordIdsSorted), {0x22, 0x33}},
      {"the last", IdList(1, 4, 9), {0x55}},
      {"past the last", IdList(1, 5, 9), {}},
      {"far past the last", IdList(1, 0xFFFF, 0xFFFF), {}},
      {"none asked", IdList(1, 0, 0), {}},
  };
  FolderHandheld handheld(folder(), "Tester");
  // The requests in the table were built with handle 1 before anything was open. This makes sure
  // it is the handle they need.
  ASSERT_EQ(Open(handheld, "A", kDlpOpenRead), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Call(handheld, c.request).ids, c.ids);
  }
  EXPECT_EQ(ErrorOf(handheld, IdList(2, 0, 5)), kDlpErrNoneOpen);
  EXPECT_EQ(Ask(handheld, DlpRequest{0x31, {DlpArg{0x20, {1, 0, 0}}}}).error, kDlpErrParam);
  EXPECT_EQ(EndOfSync(handheld), kDlpErrNone);
  EXPECT_EQ(Snapshot(), before);  // reading changed nothing
}

// An answer carries at most 16383 ids: a u16 count and the ids within an
// argument of 0xFFFF bytes (2 + 4 * 16383 = 65534).
TEST_F(FolderHandheldTest, ReadRecordIdListGivesAtMostWhatOneAnswerHolds) {
  std::vector<PdbRecord> records;
  // Empty records are enough, since ids are all that is read. 16400 is 17 more than one answer can
  // hold.
  for (uint32_t id = 1; id <= 16400; ++id) records.push_back(Rec(id, {}));
  Put("a.pdb", Db("A", std::move(records)));
  FolderHandheld handheld(folder(), "Tester");
  const uint8_t a = Open(handheld, "A", kDlpOpenRead);
  const std::vector<uint32_t> ids = Call(handheld, IdList(a, 0, 0xFFFF)).ids;
  ASSERT_EQ(ids.size(), 16383u);
  EXPECT_EQ(ids.front(), 1u);
  EXPECT_EQ(ids.back(), 16383u);
  // Going on from index 16383 gives the remaining 16400 - 16383 = 17 ids. Ids start at 1 and
  // indexes at 0, so the first of them is 16384.
  const std::vector<uint32_t> rest = Call(handheld, IdList(a, 16383, 0xFFFF)).ids;
  ASSERT_EQ(rest.size(), 17u);
  EXPECT_EQ(rest.front(), 16384u);
  EXPECT_EQ(rest.back(), 16400u);
}

// The parts of an answer that the walk compares. They stay 0 when there is no record, so a row
// that expects an error can give zeros for the rest.
struct Walked {
  uint16_t error;
  uint32_t recordId;
  uint16_t index;
  uint8_t attributes;
};

// ReadNextModifiedRec, ReadNextRecInCategory and
// ReadNextModifiedRecInCategory go on from one record index per open
// database, which ResetRecordIndex sets back to the first record.
TEST_F(FolderHandheldTest, RecordWalksShareTheRecordIndexOfTheirOpen) {
  // Record 0x10 is unchanged, 0x11 is dirty in another category, 0x12 is dirty in category 1, 0x13
  // is deleted and 0x14 unchanged. The three kinds of walk each have something to skip and
  // something to find.
  Put("a.pdb",
      Db("A", {Rec(0x10, {'0'}, 0, 1), Rec(0x11, {'1'}, kPdbRecordDirty, 2),
               Rec(0x12, {'2'}, kPdbRecordDirty, 1),
               Rec(0x13, {}, kPdbRecordDelete | kPdbRecordDirty, 1), Rec(0x14, {'4'}, 0, 1)}));
  Put("b.pdb", Db("B", {Rec(0x20, {'x'}, 0, 1)}));
  const auto before = Snapshot();
  FolderHandheld handheld(folder(), "Tester");
  const uint8_t a = Open(handheld, "A", kDlpOpenRead);
  const uint8_t b = Open(handheld, "B", kDlpOpenRead);
  using InCategory = ReadNextRecordInCategoryRequest;
  using ModifiedInCategory = ReadNextModifiedRecordInCategoryRequest;
  const auto walk = [&](const DlpRequest& request) {
    const DlpResponse answer = Ask(handheld, request);
    Walked out{answer.error, 0, 0, 0};
    // An error answer has no record, and a reset that succeeds has no arguments. Both leave before
    // the decoding below, which would fail on them.
    if (answer.error != kDlpErrNone) return out;
    if (request.function == static_cast<uint8_t>(DlpFunction::kResetRecordIndex)) {
      EXPECT_TRUE(answer.args.empty());
      return out;
    }
    RecordResult result;
    std::string error;
    // All three answer with one layout.
    EXPECT_TRUE(DecodeAnswer<InCategory>(answer, &result, &error) ||
                DecodeAnswer<ModifiedInCategory>(answer, &result, &error) ||
                DecodeAnswer<ReadNextModifiedRecordRequest>(answer, &result, &error))
        << error;
    out.recordId = result.recordId;
    out.index = result.index;
    out.attributes = result.attributes;
    return out;
  };
  struct Step {
    const char* what;
    DlpRequest request;
    Walked want;
  };
  // The order of the rows matters, as each goes on from where the last left the index. From the
  // start: 0x10 moves it to 1, the modified walk finds 0x11 at 1, the modified one of category 1
  // finds 0x12 at 2, and the plain category walk passes the deleted 0x13 and gives 0x14 at 4.
  // After that nothing is left until a reset.
  const Step steps[] = {
      {"first of category 1", Encode(InCategory{a, 1}), {kDlpErrNone, 0x10, 0, 0}},
      {"next modified, any category",
       Encode(ReadNextModifiedRecordRequest{a}),
       {kDlpErrNone, 0x11, 1, kPdbRecordDirty}},
      {"next modified of category 1",
       Encode(ModifiedInCategory{a, 1}),
       {kDlpErrNone, 0x12, 2, kPdbRecordDirty}},
      {"the other database has its own index", Encode(InCategory{b, 1}), {kDlpErrNone, 0x20, 0, 0}},
      {"next of category 1 skips the deleted one",
       Encode(InCategory{a, 1}),
       {kDlpErrNone, 0x14, 4, 0}},
      {"then none", Encode(InCategory{a, 1}), {kDlpErrNotFound, 0, 0, 0}},
      {"none modified after the end", Encode(ModifiedInCategory{a, 1}), {kDlpErrNotFound, 0, 0, 0}},
      {"reset", Encode(ResetRecordIndexRequest{a}), {kDlpErrNone, 0, 0, 0}},
      {"modified of category 1 from the start",
       Encode(ModifiedInCategory{a, 1}),
       {kDlpErrNone, 0x12, 2, kPdbRecordDirty}},
      {"a deleted modified record is given",
       Encode(ModifiedInCategory{a, 1}),
       {kDlpErrNone, 0x13, 3, kPdbRecordDelete | kPdbRecordDirty}},
      {"then none modified", Encode(ModifiedInCategory{a, 1}), {kDlpErrNotFound, 0, 0, 0}},
      {"reset again", Encode(ResetRecordIndexRequest{a}), {kDlpErrNone, 0, 0, 0}},
      {"category 2", Encode(InCategory{a, 2}), {kDlpErrNone, 0x11, 1, kPdbRecordDirty}},
      {"no record of category 3", Encode(InCategory{a, 3}), {kDlpErrNotFound, 0, 0, 0}},
      {"category 16", Encode(InCategory{a, 16}), {kDlpErrParam, 0, 0, 0}},
      {"modified, category 200", Encode(ModifiedInCategory{a, 200}), {kDlpErrParam, 0, 0, 0}},
      {"handle not open", Encode(InCategory{9, 1}), {kDlpErrNoneOpen, 0, 0, 0}},
      {"modified, handle not open", Encode(ModifiedInCategory{9, 1}), {kDlpErrNoneOpen, 0, 0, 0}},
      {"reset, handle not open", Encode(ResetRecordIndexRequest{9}), {kDlpErrNoneOpen, 0, 0, 0}},
      {"without the category", DlpRequest{0x32, {DlpArg{0x20, {a}}}}, {kDlpErrParam, 0, 0, 0}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const Walked got = walk(step.request);
    EXPECT_EQ(got.error, step.want.error) << DlpErrorText(got.error);
    EXPECT_EQ(got.recordId, step.want.recordId);
    EXPECT_EQ(got.index, step.want.index);
    EXPECT_EQ(got.attributes, step.want.attributes);
  }
  EXPECT_EQ(EndOfSync(handheld), kDlpErrNone);
  // A walk moves an index that belongs to the open database in memory. It leaves no trace in the
  // files, even after a completed sync.
  EXPECT_EQ(Snapshot(), before);
}

// Every record of one category into another, written back at EndOfSync;
// a move that moves nothing writes nothing.
TEST_F(FolderHandheldTest, MovesCategoriesAndWritesThemBack) {
  Put("a.pdb", Db("A", {Rec(0x10, {'0'}, 0, 1), Rec(0x11, {'1'}, kPdbRecordDirty, 2),
                        Rec(0x12, {'2'}, 0, 1), Rec(0x13, {'3'}, 0, 3)}));
  Put("b.pdb", Db("B", {Rec(0x20, {'x'}, 0, 1)}));
  // The raw bytes of b.pdb, since a rewrite with the same records would still change the
  // modification number and date, and comparing the records would not show it.
  const std::string bBefore = test::ReadFile(dir_.path() / "b.pdb");
  FolderHandheld handheld(folder(), "Tester");
  const uint8_t a = Open(handheld, "A");
  const uint8_t b = Open(handheld, "B");
  struct Case {
    const char* what;
    MoveCategoryRequest request;
    uint16_t error;
  };
  // Category 7 has no records, and a move of category 1 to itself changes none; both succeed and
  // leave B unchanged. Category 16 is refused as the source and as the target, as valid categories
  // are 0 to 15.
  const Case cases[] = {
      {"1 to 5", {a, 1, 5}, kDlpErrNone},    {"none of category 7", {b, 7, 2}, kDlpErrNone},
      {"to itself", {b, 1, 1}, kDlpErrNone}, {"from 16", {a, 16, 0}, kDlpErrParam},
      {"to 16", {a, 0, 16}, kDlpErrParam},   {"handle not open", {9, 1, 2}, kDlpErrNoneOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint16_t error = ErrorOf(handheld, c.request);
    EXPECT_EQ(error, c.error) << DlpErrorText(error);
  }
  EXPECT_EQ(EndOfSync(handheld), kDlpErrNone);

  const PdbDatabase after = Get("a.pdb");
  // The two records of category 1 are now in 5. Their attributes stay 0: a move does not mark them
  // dirty. The other two records are as they were.
  const std::vector<PdbRecord> want = {Rec(0x10, {'0'}, 0, 5), Rec(0x11, {'1'}, kPdbRecordDirty, 2),
                                       Rec(0x12, {'2'}, 0, 5), Rec(0x13, {'3'}, 0, 3)};
  ExpectRecords(after.records, want);
  EXPECT_EQ(after.modificationNumber, 6u);
  EXPECT_EQ(test::ReadFile(dir_.path() / "b.pdb"), bBefore);  // nothing moved: not written
}

// Writing can be refused for two reasons, and both are tried: A was opened to read, and ROM-like
// has the read-only attribute. Opening the latter for reading and writing succeeds, and the
// refusal comes with the change.
TEST_F(FolderHandheldTest, MoveCategoryNeedsTheWriteBit) {
  Put("a.pdb", Db("A", {Rec(0x10, {'0'}, 0, 1)}));
  PdbDatabase readOnly = Db("ROM-like", {Rec(0x10, {'0'}, 0, 1)});
  readOnly.attributes |= kDlpDbReadOnly;
  Put("r.pdb", readOnly);
  const auto before = Snapshot();
  FolderHandheld handheld(folder(), "Tester");
  const uint8_t a = Open(handheld, "A", kDlpOpenRead);
  const uint8_t r = Open(handheld, "ROM-like", kDlpOpenReadWrite);
  EXPECT_EQ(ErrorOf(handheld, MoveCategoryRequest{a, 1, 2}), kDlpErrReadOnly);
  EXPECT_EQ(ErrorOf(handheld, MoveCategoryRequest{r, 1, 2}), kDlpErrReadOnly);
  EXPECT_EQ(Call(handheld, ByIndex(a, 0)).category, 1);
  EXPECT_EQ(EndOfSync(handheld), kDlpErrNone);
  EXPECT_EQ(Snapshot(), before);
}

// By name and by card. The tests expect an exact match of the name, with case, and find nothing on
// a card other than 0. The options choose which parts of the answer are filled.
FindDbRequest FindByName(const std::string& name, uint8_t options, uint8_t card = 0) {
  FindDbRequest request;
  request.by = kDlpFindByName;
  request.options = options;
  request.card = card;
  request.name = name;
  return request;
}

// Finds a database through its open handle, so the handle must come from an OpenDB that has not
// been closed.
FindDbRequest FindByHandle(uint8_t handle, uint8_t options) {
  FindDbRequest request;
  request.by = kDlpFindByHandle;
  request.options = options;
  request.handle = handle;
  return request;
}

// The search flags matter across requests: a new search starts at the first database, and without
// that flag the search goes on after the last one found. The default option asks for the entry, as
// the tests recognise the result by its name.
FindDbRequest FindByTypeCreator(uint8_t searchFlags, FourCc type, FourCc creator,
                                uint8_t options = kDlpFindGetAttributes) {
  FindDbRequest request;
  request.by = kDlpFindByTypeCreator;
  request.options = options;
  request.searchFlags = searchFlags;
  request.type = type;
  request.creator = creator;
  return request;
}

constexpr FourCc kData{'D', 'A', 'T', 'A'};
constexpr FourCc kMemo{'m', 'e', 'm', 'o'};
constexpr FourCc kTodo{'t', 'o', 'd', 'o'};
// All zero bytes: as a type or creator in a search this matches every database.
constexpr FourCc kAny{};

// Gives each search test the same three databases. A and C share type and creator with versions 3
// and 4, so a search for the latest has to choose between them, while B has another creator and
// version 1. The sizes in the tests follow from A's two records of 3 and 1 bytes and its 2-byte
// app block.
class FindDbTest : public FolderHandheldTest {
 protected:
  void SetUp() override {
    PdbDatabase a = Db("A", {Rec(0x10, {'a', 'b', 'c'}), Rec(0x11, {'d'})});
    a.appInfo = {1, 2};
    Put("a.pdb", a);
    PdbDatabase b = Db("B", {Rec(0x20, {'x'})});
    b.creator = kTodo;
    b.version = 1;
    Put("b.pdb", b);
    PdbDatabase c = Db("C");
    c.version = 4;  // A and C are DATA/memo; C the later version
    Put("c.pdb", c);
  }
};

// By name: the database's entry as ReadDBList gives it, and its sizes.
TEST_F(FindDbTest, FindsByNameWithItsEntryAndSizes) {
  const auto before = Snapshot();
  FolderHandheld handheld(folder(), "Tester");
  // Only the entry is asked for, so the sizes must be marked as not given. A caller has to look at
  // these marks before it reads the matching fields.
  const FindDbResult b = Call(handheld, FindByName("B", kDlpFindGetAttributes));
  EXPECT_TRUE(b.infoGiven);
  EXPECT_FALSE(b.sizesGiven);
  EXPECT_EQ(b.card, 0);
  EXPECT_EQ(b.localId, 2u);  // its place in the list, from 1
  EXPECT_EQ(b.openRef, 0u);
  EXPECT_EQ(b.info.name, "B");
  EXPECT_EQ(b.info.index, 0xFFFF);  // no list's index, as recorded devices give it
  EXPECT_EQ(b.info.miscFlags, kDlpDbRamBased);
  EXPECT_EQ(b.info.attributes, kDlpDbBackup);
  EXPECT_EQ(b.info.type, kData);
  EXPECT_EQ(b.info.creator, kTodo);
  EXPECT_EQ(b.info.version, 1);
  EXPECT_EQ(b.info.modificationNumber, 5u);
  EXPECT_EQ(b.info.created, (DlpDateTime{2003, 6, 12, 10, 15, 0, 0}));
  EXPECT_EQ(b.info.modified, (DlpDateTime{2003, 6, 12, 10, 16, 0, 0}));
  EXPECT_EQ(b.info.backedUp, DlpDateTime{});

  // ReadDBList gives the same entry.
  const DbList list = Call(handheld, ReadDbListRequest{kDlpListRam | kDlpListMultiple, 0, 0});
  ASSERT_EQ(list.databases.size(), 3u);
  const DbInfo& listed = list.databases[1];
  EXPECT_EQ(listed.name, b.info.name);
  // The same database has index 1 in the list, while the answer to FindDB gave 0xFFFF. That is the
  // one field where the two entries are expected to differ.
  EXPECT_EQ(listed.index, 1);
  EXPECT_EQ(listed.attributes, b.info.attributes);
  EXPECT_EQ(listed.creator, b.info.creator);
  EXPECT_EQ(listed.modified, b.info.modified);

  // A: 2 records, 3 + 1 bytes of data (the data bytes, as recorded devices
  // count them) and a 2-byte app block; the total as the file lays it out:
  // the 78-byte header, 8 bytes a record entry, the 2-byte gap, the block
  // and the data.
  const FindDbResult a = Call(handheld, FindByName("A", kDlpFindGetSize));
  EXPECT_FALSE(a.infoGiven);
  EXPECT_TRUE(a.sizesGiven);
  EXPECT_FALSE(a.blockSizesGiven);
  EXPECT_EQ(a.recordCount, 2u);
  EXPECT_EQ(a.dataBytes, 4u);
  // 78 for the header, 2 entries of 8 bytes = 16, the gap of 2, then 2 bytes of app block and 4 of
  // data: 102 bytes.
  EXPECT_EQ(a.totalBytes, 78u + 16u + 2u + 6u);

  const FindDbResult both =
      Call(handheld, FindByName("A", kDlpFindGetAttributes | kDlpFindGetSize));
  EXPECT_TRUE(both.infoGiven);
  EXPECT_EQ(both.info.name, "A");
  EXPECT_EQ(both.info.index, 0xFFFF);
  EXPECT_EQ(both.recordCount, 2u);

  // No such name, the right name in the wrong case, and the right name on card 1: all three are
  // not found.
  EXPECT_EQ(ErrorOf(handheld, FindByName("Nope", kDlpFindGetAttributes)), kDlpErrNotFound);
  EXPECT_EQ(ErrorOf(handheld, FindByName("a", kDlpFindGetAttributes)), kDlpErrNotFound);
  EXPECT_EQ(ErrorOf(handheld, FindByName("A", kDlpFindGetAttributes, 1)), kDlpErrNotFound);
  EXPECT_EQ(EndOfSync(handheld), kDlpErrNone);
  EXPECT_EQ(Snapshot(), before);
}

// By handle: the open database, its handle as the open reference, and the
// block sizes and largest record.
TEST_F(FindDbTest, FindsByHandleWithBlockSizes) {
  FolderHandheld handheld(folder(), "Tester");
  const uint8_t a = Open(handheld, "A", kDlpOpenRead);
  const FindDbResult found =
      Call(handheld,
           FindByHandle(a, kDlpFindGetAttributes | kDlpFindGetSize | kDlpFindGetMaxRecordSize));
  EXPECT_EQ(found.info.name, "A");
  // The open attribute is added to the answer while the database is open. It is not part of what
  // the file stores.
  EXPECT_EQ(found.info.attributes, kDlpDbBackup | kDlpDbOpen);
  EXPECT_EQ(found.openRef, a);
  EXPECT_EQ(found.recordCount, 2u);
  EXPECT_TRUE(found.blockSizesGiven);
  EXPECT_EQ(found.appBlockSize, 2u);
  EXPECT_EQ(found.sortBlockSize, 0u);
  EXPECT_EQ(found.maxRecordSize, 3u);

  // Without the option for the largest record its size stays 0, which here means it was not asked
  // for. The block sizes still come along with the sizes.
  const FindDbResult noMax = Call(handheld, FindByHandle(a, kDlpFindGetSize));
  EXPECT_TRUE(noMax.blockSizesGiven);
  EXPECT_EQ(noMax.appBlockSize, 2u);
  EXPECT_EQ(noMax.maxRecordSize, 0u);

  EXPECT_EQ(ErrorOf(handheld, FindByHandle(9, kDlpFindGetAttributes)), kDlpErrNoneOpen);
  // A record written this sync counts.
  ASSERT_EQ(ErrorOf(handheld, CloseDbRequest{false, a}), kDlpErrNone);
  const uint8_t rw = Open(handheld, "A");
  ASSERT_EQ(ErrorOf(handheld, Write(rw, 0, Bytes(10, 'z'))), kDlpErrNone);
  const FindDbResult grown =
      Call(handheld, FindByHandle(rw, kDlpFindGetSize | kDlpFindGetMaxRecordSize));
  EXPECT_EQ(grown.recordCount, 3u);
  // The 4 bytes from before and 10 new ones. In the total a third entry adds 8 bytes: 78 + 24 + 2
  // + 2 + 14 = 120. The file on disk still has the old size at this point.
  EXPECT_EQ(grown.dataBytes, 14u);
  EXPECT_EQ(grown.totalBytes, 78u + 24u + 2u + 16u);
  EXPECT_EQ(grown.maxRecordSize, 10u);
}

// By type and creator: a new search from the first database, each later
// search going on after the last found; "only latest" gives, of the
// databases of one type and creator, the one of the highest version.
TEST_F(FindDbTest, FindsByTypeAndCreatorInTurn) {
  struct Step {
    const char* what;
    FindDbRequest request;
    uint16_t error;
    std::string name;
  };
  // The rows depend on one another through the place of the search. With only the latest wanted, A
  // (version 3) is passed over because C has the same type and creator at version 4, and going on
  // after C finds nothing. Near the end a search for anything gives A, then B, and the switch to
  // only the latest goes on from B to C.
  const Step steps[] = {
      {"new search DATA/memo", FindByTypeCreator(kDlpFindNewSearch, kData, kMemo), kDlpErrNone,
       "A"},
      {"go on", FindByTypeCreator(0, kData, kMemo), kDlpErrNone, "C"},
      {"then none", FindByTypeCreator(0, kData, kMemo), kDlpErrNotFound, ""},
      {"new search, only latest",
       FindByTypeCreator(kDlpFindNewSearch | kDlpFindOnlyLatest, kData, kMemo), kDlpErrNone, "C"},
      {"go on, only latest", FindByTypeCreator(kDlpFindOnlyLatest, kData, kMemo), kDlpErrNotFound,
       ""},
      {"any type, creator todo", FindByTypeCreator(kDlpFindNewSearch, kAny, kTodo), kDlpErrNone,
       "B"},
      {"any of both", FindByTypeCreator(kDlpFindNewSearch, kAny, kAny), kDlpErrNone, "A"},
      {"go on, any", FindByTypeCreator(0, kAny, kAny), kDlpErrNone, "B"},
      {"only latest of each, any", FindByTypeCreator(kDlpFindOnlyLatest, kAny, kAny), kDlpErrNone,
       "C"},
      {"unknown creator", FindByTypeCreator(kDlpFindNewSearch, kData, {'n', 'o', 'p', 'e'}),
       kDlpErrNotFound, ""},
  };
  // One handheld for all rows: the place of the search is kept in it between requests.
  FolderHandheld handheld(folder(), "Tester");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const DlpResponse answer = Ask(handheld, Encode(step.request));
    EXPECT_EQ(answer.error, step.error) << DlpErrorText(answer.error);
    if (answer.error != kDlpErrNone) continue;
    FindDbResult result;
    std::string error;
    ASSERT_TRUE(DecodeAnswer<FindDbRequest>(answer, &result, &error)) << error;
    EXPECT_EQ(result.info.name, step.name);
  }
}

// Every field left at its default means that the database keeps its value: year 0 for a date, zero
// bytes for type or creator, and nameGiven false for the name. A test sets just what it wants
// changed.
SetDbInfoRequest SetInfo(uint8_t handle) {
  SetDbInfoRequest request;
  request.handle = handle;
  return request;
}

// The header fields given, written back at EndOfSync; those not given kept.
TEST_F(FolderHandheldTest, SetsDatabaseInfoAndWritesItBack) {
  Put("a.pdb", Db("A", {Rec(0x10, {'a'}, 0, 1)}));
  Put("b.pdb", Db("B"));
  FolderHandheld handheld(folder(), "Tester");
  const uint8_t a = Open(handheld, "A");
  // Changes nearly every field at once and leaves the backup date and the creator at their
  // defaults, so one request shows both what is taken and what is kept.
  SetDbInfoRequest set = SetInfo(a);
  set.clearAttributes = kDlpDbBackup;
  set.setAttributes = kDlpDbAppInfoDirty | kDlpDbOpen | kDlpDbResource;  // the last two ignored
  set.version = 9;
  set.created = {2001, 2, 3, 4, 5, 6, 0};
  set.modified = {2002, 12, 31, 23, 59, 59, 0};
  set.type = {'N', 'E', 'W', 'T'};
  set.nameGiven = true;
  set.name = "Renamed";
  EXPECT_EQ(ErrorOf(handheld, set), kDlpErrNone);
  // Known by its new name at once.
  EXPECT_EQ(ErrorOf(handheld, FindByName("A", kDlpFindGetAttributes)), kDlpErrNotFound);
  EXPECT_EQ(Call(handheld, FindByName("Renamed", kDlpFindGetAttributes)).info.version, 9);
  // The name of another database is taken; its own is not.
  SetDbInfoRequest taken = SetInfo(a);
  taken.nameGiven = true;
  taken.name = "B";
  EXPECT_EQ(ErrorOf(handheld, taken), kDlpErrAlreadyExists);
  SetDbInfoRequest own = SetInfo(a);
  own.nameGiven = true;
  own.name = "Renamed";
  EXPECT_EQ(ErrorOf(handheld, own), kDlpErrNone);
  EXPECT_EQ(ErrorOf(handheld, CloseDbRequest{false, a}), kDlpErrNone);
  EXPECT_EQ(EndOfSync(handheld), kDlpErrNone);

  // The database is renamed but stays in a.pdb. Renaming changes the name in the header and not
  // the file name.
  const PdbDatabase after = Get("a.pdb");
  EXPECT_EQ(after.name, "Renamed");
  // Backup was cleared and app-info-dirty set. The open and resource bits in the same request left
  // nothing: the one is a passing state, the other the kind of the database.
  EXPECT_EQ(after.attributes, kDlpDbAppInfoDirty);
  EXPECT_EQ(after.version, 9);
  // 2001-02-03 04:05:06: 97 years from 1904 with 25 leap days, then 31 + 2
  // days: 35463 days, 14706 seconds.
  EXPECT_EQ(after.creationDate, 3064017906u);
  // 2002-12-31 23:59:59: 98 years with 25 leap days, then 364 days.
  EXPECT_EQ(after.modificationDate, 3124223999u);
  EXPECT_EQ(after.backupDate, 0u);  // year 0: kept
  EXPECT_EQ(after.type, (FourCc{'N', 'E', 'W', 'T'}));
  EXPECT_EQ(after.creator, kMemo);  // zero: kept
  // Two successful requests under one open count once, from 5 to 6. The modification date checked
  // above is the one that was set: the write-back did not replace it with the time of the sync.
  EXPECT_EQ(after.modificationNumber, 6u);
  ExpectRecords(after.records, {Rec(0x10, {'a'}, 0, 1)});
  EXPECT_EQ(Get("b.pdb").name, "B");
}

// Each error changes nothing, and the folder stays as it was.
TEST_F(FolderHandheldTest, SetDbInfoErrors) {
  Put("a.pdb", Db("A"));
  Put("b.pdb", Db("B"));
  const auto before = Snapshot();
  // Builds a request on handle 1 that also asks for version 7, then lets the row spoil one field.
  // If a refused request were carried out in part, the version would show it.
  const auto with = [](auto change) {
    SetDbInfoRequest request = SetInfo(1);
    request.version = 7;
    change(request);
    return request;
  };
  struct Case {
    const char* what;
    uint8_t mode;
    SetDbInfoRequest request;
    uint16_t error;
  };
  // 2001 is no leap year, so 29 February does not exist. 1903 lies before the epoch, and 2041 lies
  // past February 2040, where 32 bits of seconds since 1904 run out.
  const Case cases[] = {
      {"handle not open", kDlpOpenReadWrite, with([](auto& r) { r.handle = 9; }), kDlpErrNoneOpen},
      {"opened to read", kDlpOpenRead, with([](auto&) {}), kDlpErrReadOnly},
      {"name in use", kDlpOpenReadWrite, with([](auto& r) {
         r.nameGiven = true;
         r.name = "B";
       }),
       kDlpErrAlreadyExists},
      {"empty name", kDlpOpenReadWrite, with([](auto& r) {
         r.nameGiven = true;
         r.name = "";
       }),
       kDlpErrParam},
      {"month 13", kDlpOpenReadWrite, with([](auto& r) { r.created = {2001, 13, 1, 0, 0, 0, 0}; }),
       kDlpErrParam},
      {"29 February 2001", kDlpOpenReadWrite,
       with([](auto& r) { r.modified = {2001, 2, 29, 0, 0, 0, 0}; }), kDlpErrParam},
      {"1903", kDlpOpenReadWrite, with([](auto& r) { r.backedUp = {1903, 12, 31, 0, 0, 0, 0}; }),
       kDlpErrParam},
      {"2041", kDlpOpenReadWrite, with([](auto& r) { r.created = {2041, 1, 1, 0, 0, 0, 0}; }),
       kDlpErrParam},
      {"hour 24", kDlpOpenReadWrite, with([](auto& r) { r.created = {2001, 1, 1, 24, 0, 0, 0}; }),
       kDlpErrParam},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FolderHandheld handheld(folder(), "Tester");
    ASSERT_EQ(Open(handheld, "A", c.mode), 1);
    EXPECT_EQ(ErrorOf(handheld, c.request), c.error);
    // Still version 3 from the file, so the request changed nothing. It is read through the open
    // handle, because a new open of the same database would be refused.
    EXPECT_EQ(Call(handheld, FindByHandle(1, kDlpFindGetAttributes)).info.version, 3);
    EXPECT_EQ(EndOfSync(handheld), kDlpErrNone);
    EXPECT_EQ(Snapshot(), before);
  }
  // The first date a Palm date holds is taken.
  FolderHandheld handheld(folder(), "Tester");
  ASSERT_EQ(Open(handheld, "A"), 1);
  // One second past the epoch, stored as 1. Midnight itself would be 0, which stands for no date.
  EXPECT_EQ(ErrorOf(handheld, with([](auto& r) { r.backedUp = {1904, 1, 1, 0, 0, 1, 0}; })),
            kDlpErrNone);
  EXPECT_EQ(EndOfSync(handheld), kDlpErrNone);
  EXPECT_EQ(Get("a.pdb").backupDate, 1u);
}

// An older (or newer) handheld: ReadSysInfo names its DLP version and a ROM
// that speaks it, the functions of later versions are
// "illegal request" and change nothing (and still count), and below DLP 1.2 the list's
// "multiple" flag is not known: one database an answer.
TEST_F(FolderHandheldTest, PlaysTheDlpVersionItIsSetTo) {
  const struct {
    DlpVersion version;
    uint32_t rom;
    bool knowsDlp12;  // FindDB, SetDBInfo, ReadDBList's "multiple" flag
  } cases[] = {
      {kDlp11, 0x02003000, false},  // Palm OS 2.0
      {kDlp12, 0x04103000, true},   // as by default
      {kDlp13, 0x04103000, true},
      {kDlp14, 0x05203000, true},  // Palm OS 5.2
  };
  Put("a.pdb", Db("A"));
  Put("b.pdb", Db("B"));
  Put("c.pdb", Db("C"));
  for (const auto& c : cases) {
    SCOPED_TRACE(DlpVersionText(c.version));
    FolderHandheld handheld(folder(), "Tester");
    // Set before the first request, so the whole sync runs at one version.
    handheld.SetDlpVersion(c.version);
    const SysInfo sys = Call(handheld, ReadSysInfoRequest{});
    EXPECT_EQ(DlpVersionOfSystem(sys), c.version);
    EXPECT_EQ(sys.romVersion, c.rom);
    // The ROM version can be asked for in two ways, in ReadSysInfo and as feature 1 of psys. A
    // desktop may use either, so both must agree.
    EXPECT_EQ(Call(handheld, ReadFeatureRequest{{'p', 's', 'y', 's'}, 1}).value, c.rom);

    const uint16_t supported = c.knowsDlp12 ? kDlpErrNone : kDlpErrIllegalRequest;
    EXPECT_EQ(ErrorOf(handheld, FindDbRequest{kDlpFindByName, kDlpFindGetAttributes, 0, "A"}),
              supported);
    SetDbInfoRequest set = SetInfo(Open(handheld, "A"));
    set.version = 7;
    EXPECT_EQ(ErrorOf(handheld, set), supported);
    const DbList list = Call(handheld, ReadDbListRequest{kDlpListRam | kDlpListMultiple, 0, 0});
    // At DLP 1.1 the multiple flag is ignored, so one of the three databases comes back with more
    // set. From 1.2 on all three come in one answer and the flags are 0.
    ASSERT_EQ(list.databases.size(), c.knowsDlp12 ? 3u : 1u);
    // Shows whether SetDBInfo took effect: 7 where it is known, still 3 where it was refused.
    EXPECT_EQ(list.databases[0].version, c.knowsDlp12 ? 7 : 3);
    EXPECT_EQ(list.flags, c.knowsDlp12 ? 0 : kDlpListMore);
    EXPECT_EQ(handheld.requestCount(DlpFunction::kFindDb), 1u);
    EXPECT_EQ(handheld.requestCount(DlpFunction::kSetDbInfo), 1u);
  }
}

// Another desktop's backup: it asks FindDB by handle (DLP 1.2) for each
// open database's record count and, told "illegal request", takes the
// handheld for an older one and counts with ReadOpenDBInfo; any other
// refusal ends its backup. Every database comes whole at every DLP version.
TEST_F(FolderHandheldTest, AnotherDesktopsBackupFallsBackOnIllegalRequest) {
  // A database with two records, an empty one and one with a record of 300 bytes. The empty one
  // matters because a count of 0 must be told apart from a refusal.
  const std::vector<PdbDatabase> databases = {
      Db("A", {Rec(0x1001, {1, 2, 3}), Rec(0x1002, {4})}),
      Db("B"),
      Db("C", {Rec(0x2001, Bytes(300, 0x5A))}),
  };
  for (const PdbDatabase& db : databases) Put(db.name + ".pdb", db);

  // The request and the answer on the wire at DLP 1.1: FindDB by handle 1,
  // attributes and sizes; "illegal request".
  {
    FolderHandheld handheld(folder(), "Tester");
    handheld.SetDlpVersion(kDlp11);
    ASSERT_EQ(Open(handheld, "A", kDlpOpenRead), 1);
    DlpRequest request;
    std::string error;
    // The request reads: function 0x39, one argument with id 0x21 and 2 bytes, the options 0xC0
    // and handle 1. The answer is the function with its top bit set, 0xB9, no arguments, and error
    // code 2. Comparing bytes fixes the very code that the fallback depends on.
    ASSERT_TRUE(DecodeDlpRequest(Bytes{0x39, 0x01, 0x21, 0x02, 0xC0, 0x01}, &request, &error))
        << error;
    EXPECT_EQ(EncodeDlpResponse(handheld.Answer(request)), (Bytes{0xB9, 0x00, 0x00, 0x02}));
  }

  for (const DlpVersion version : {kDlp11, kDlp12, kDlp13, kDlp14}) {
    SCOPED_TRACE(DlpVersionText(version));
    FolderHandheld handheld(folder(), "Tester");
    handheld.SetDlpVersion(version);
    Call(handheld, ReadSysInfoRequest{});
    Call(handheld, ReadUserInfoRequest{});
    std::vector<std::string> names;
    // Asks without the multiple flag, so each answer has one database at every DLP version. The
    // next request starts at the last index plus one, and not found ends the loop.
    for (uint16_t start = 0;;) {
      const DlpResponse answer = Ask(handheld, Encode(ReadDbListRequest{kDlpListRam, 0, start}));
      if (answer.error == kDlpErrNotFound) break;
      ASSERT_EQ(answer.error, kDlpErrNone);
      DbList list;
      std::string error;
      ASSERT_TRUE(DecodeAnswer<ReadDbListRequest>(answer, &list, &error)) << error;
      for (const DbInfo& info : list.databases) names.push_back(info.name);
      start = static_cast<uint16_t>(list.lastIndex + 1);
    }
    ASSERT_EQ(names.size(), databases.size());
    for (const PdbDatabase& db : databases) {
      SCOPED_TRACE(db.name);
      const uint8_t handle = Open(handheld, db.name, kDlpOpenRead);
      FindDbRequest find;
      find.by = kDlpFindByHandle;
      find.options = kDlpFindGetAttributes | kDlpFindGetSize;
      find.handle = handle;
      const DlpResponse found = Ask(handheld, Encode(find));
      uint32_t count = 0;
      // The two ways to the count. At DLP 1.2 and later FindDB gives it; at 1.1 the answer must be
      // exactly illegal request, and ReadOpenDBInfo is asked instead.
      if (found.error == kDlpErrNone) {
        FindDbResult result;
        std::string error;
        ASSERT_TRUE(DecodeAnswer<FindDbRequest>(found, &result, &error)) << error;
        count = result.recordCount;
      } else {
        ASSERT_EQ(found.error, kDlpErrIllegalRequest) << "the other desktop gives up";
        count = Call(handheld, ReadOpenDbInfoRequest{handle}).recordCount;
      }
      // ASSERT, because the loop reads db.records up to this count and a larger one would run past
      // the end.
      ASSERT_EQ(count, db.records.size());
      for (uint16_t i = 0; i < count; ++i) {
        EXPECT_EQ(Call(handheld, ByIndex(handle, i)).data, db.records[i].data);
      }
      Call(handheld, CloseDbRequest{false, handle});
    }
  }
}

TEST(FolderHandheldRecordingTest, SysInfoAndUserInfoHaveTheRecordedDevicesLayout) {
  // The recordings are optional. Without them the test is reported as skipped rather than passed
  // or failed.
  if (palm::testing::RecordingsFolder().empty()) {
    GTEST_SKIP() << "no recorded sessions at " << SORMEL_PALM_SYNC_TESTDATA;
  }
  std::vector<palm::testing::Recording> recordings;
  std::string error;
  ASSERT_TRUE(palm::testing::LoadRecordings(&recordings, &error)) << error;
  const auto recording = std::find_if(recordings.begin(), recordings.end(), [](const auto& r) {
    return r.name == "device-info-test.net.json";
  });
  ASSERT_NE(recording, recordings.end());

  // The device's answers, by function; the handshake's five packets first.
  std::map<uint8_t, DlpResponse> recorded;
  const auto& packets = recording->packets;
  // After the handshake the packets come in pairs, the request at i and its answer at i + 1. The
  // bound i + 1 drops a request at the end that has no answer. emplace keeps the first answer for
  // each function if one was asked several times.
  for (size_t i = 5; i + 1 < packets.size(); i += 2) {
    DlpResponse response;
    ASSERT_TRUE(DecodeDlpResponse(packets[i + 1].frame.payload, &response, &error)) << error;
    recorded.emplace(response.function, response);
  }
  const DlpResponse& deviceSys = recorded.at(0x12);
  const DlpResponse& deviceUser = recorded.at(0x10);
  UserInfo deviceUserInfo;
  ASSERT_TRUE(DecodeAnswer<ReadUserInfoRequest>(deviceUser, &deviceUserInfo, &error)) << error;
  SysInfo deviceSysInfo;
  ASSERT_TRUE(DecodeAnswer<ReadSysInfoRequest>(deviceSys, &deviceSysInfo, &error)) << error;

  test::TempDir dir;
  // Uses the device's own user name. The name is part of the ReadUserInfo argument, so another
  // length would make the sizes differ for no good reason.
  FolderHandheld handheld(dir.path().string(), deviceUserInfo.userName);
  const DlpResponse ours[] = {Ask(handheld, Encode(ReadSysInfoRequest{})),
                              Ask(handheld, Encode(ReadUserInfoRequest{}))};
  const DlpResponse* device[] = {&deviceSys, &deviceUser};
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(DlpFunctionName(ours[k].function));
    EXPECT_EQ(ours[k].error, device[k]->error);
    // Compares the number, ids and lengths of the arguments and not their bytes, since values like
    // the dates belong to the recorded device. The argument count is asserted because the loop
    // indexes both lists.
    ASSERT_EQ(ours[k].args.size(), device[k]->args.size());
    for (size_t i = 0; i < ours[k].args.size(); ++i) {
      EXPECT_EQ(ours[k].args[i].id, device[k]->args[i].id) << i;
      EXPECT_EQ(ours[k].args[i].data.size(), device[k]->args[i].data.size()) << i;
    }
  }
  SysInfo sys;
  ASSERT_TRUE(DecodeAnswer<ReadSysInfoRequest>(ours[0], &sys, &error)) << error;
  // Compares the upper 16 bits, which hold the main version. The lower ones may differ from device
  // to device.
  EXPECT_EQ(sys.romVersion >> 16, deviceSysInfo.romVersion >> 16) << "Palm OS 4.1";
  EXPECT_EQ(sys.locale, deviceSysInfo.locale);
  EXPECT_EQ(sys.productId.size(), deviceSysInfo.productId.size());
  EXPECT_EQ(sys.dlpMajor, deviceSysInfo.dlpMajor);
  EXPECT_EQ(sys.dlpMinor, deviceSysInfo.dlpMinor);
  EXPECT_EQ(sys.compatibleMajor, deviceSysInfo.compatibleMajor);
  EXPECT_EQ(sys.compatibleMinor, deviceSysInfo.compatibleMinor);
  // At least as large as on the device, so that a desktop does not hold back a record here that it
  // could send there.
  EXPECT_GE(sys.maxRecordSize, deviceSysInfo.maxRecordSize);
  UserInfo user;
  ASSERT_TRUE(DecodeAnswer<ReadUserInfoRequest>(ours[1], &user, &error)) << error;
  EXPECT_EQ(user.userName, deviceUserInfo.userName);
  EXPECT_TRUE(user.password.empty());
}

// ---- The handheld's own state: Handheld.txt ----

std::string StateText(const std::filesystem::path& folder) {
  return test::ReadFile(folder / "Handheld.txt");
}

// The Palm seconds of a DLP date, worked out field by field.
int64_t SecondsOf(const DlpDateTime& date) {
  // Turns a date into a number so that two clock readings can be compared with a tolerance, which
  // works across a change of minute or day too.
  return DateTimeToPalmSeconds(date.year, date.month, date.day, date.hour, date.minute,
                               date.second);
}

// With no Handheld.txt the user info comes from fixed defaults and the constructor's name, and the
// clock from the machine. The user id 0x3039 is 12345. The later state tests repeat these defaults
// for every value their file does not give.
TEST_F(FolderHandheldTest, WithoutStateFileUserInfoIsTodaysAndNothingIsWritten) {
  FolderHandheld handheld(folder(), "Tester");
  const UserInfo user = Call(handheld, ReadUserInfoRequest{});
  EXPECT_EQ(user.userId, 0x3039u);
  EXPECT_EQ(user.viewerId, 0u);
  EXPECT_EQ(user.lastSyncPc, 0x2A5E10C3u);
  EXPECT_EQ(user.lastSync, (DlpDateTime{2003, 6, 12, 10, 15, 0, 0}));
  EXPECT_EQ(user.lastGoodSync, (DlpDateTime{2003, 6, 12, 10, 15, 0, 0}));
  EXPECT_EQ(user.userName, "Tester");
  EXPECT_TRUE(user.password.empty());
  // The clock is the machine's, in its local time.
  const int64_t before = LocalNow1904();
  // The reference is read just before the request, and two seconds cover the time between. It must
  // be local time: with Now1904 the test would fail wherever local time is not UTC.
  const SysDateTime clock = Call(handheld, GetSysDateTimeRequest{});
  EXPECT_LE(std::abs(SecondsOf(clock.dateTime) - before), 2);
  Call(handheld, EndOfSyncRequest{});
  EXPECT_TRUE(Snapshot().empty()) << "no change, no state file";
}

// Runs the same kind of changes twice: once in a sync that breaks off, which must leave no state
// file, and once up to EndOfSync, which must write one. Later handhelds on the same folder then
// show what was kept.
TEST_F(FolderHandheldTest, StateChangesAreWrittenAtEndOfSyncOnly) {
  Put("a.pdb", Db("A"));
  const auto before = Snapshot();
  {
    FolderHandheld handheld(folder(), "Tester");
    WriteUserInfoRequest user;
    user.modFlags = kDlpUserModUserId | kDlpUserModSyncPc | kDlpUserModSyncDate | kDlpUserModName |
                    kDlpUserModViewerId;
    // Sets every field flagged above, viewer id and PC included. If any of it reached the disk,
    // the snapshot after the block would show a new file.
    user.userId = 4242;
    user.viewerId = 7;
    user.lastSyncPc = 0xC0A80001;
    user.lastSync = {2011, 11, 30, 23, 59, 58, 0};
    user.userName = "Jane Roe";
    Call(handheld, user);
    Call(handheld, SetSysDateTimeRequest{{2010, 1, 2, 3, 4, 5, 0}});
    EXPECT_EQ(Snapshot(), before);
    // The sync breaks off: nothing of it stays.
  }
  EXPECT_EQ(Snapshot(), before);
  {
    FolderHandheld handheld(folder(), "Tester");
    WriteUserInfoRequest user;
    // The viewer id and the PC are not flagged this time. Setting a value without its flag must
    // have no effect, so 99 never shows and the defaults stay.
    user.modFlags = kDlpUserModUserId | kDlpUserModName | kDlpUserModSyncDate;
    user.userId = 4242;
    user.viewerId = 99;  // not flagged: kept
    user.lastSync = {2011, 11, 30, 23, 59, 58, 0};
    user.userName = "Jane Roe";
    Call(handheld, user);
    Call(handheld, SetSysDateTimeRequest{{2010, 1, 2, 3, 4, 5, 0}});
    // The new name is visible at once in the same sync, although the folder has not changed yet.
    EXPECT_EQ(Call(handheld, ReadUserInfoRequest{}).userName, "Jane Roe");
    EXPECT_EQ(Snapshot(), before);
    Call(handheld, EndOfSyncRequest{});
  }
  const std::string text = StateText(dir_.path());
  // The expected lines include values that were never set, as the file holds the whole state. The
  // PC id is written in decimal: 710807747 is 0x2A5E10C3.
  for (const char* line :
       {"user-name=Jane Roe\n", "user-id=4242\n", "viewer-id=0\n", "last-sync-pc=710807747\n",
        "last-sync=2011-11-30 23:59:58\n", "last-good-sync=2003-06-12 10:15:00\n", "password=\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  // With an empty name in the constructor the name comes from the file. That is how it can be seen
  // that Jane Roe was really stored.
  FolderHandheld again(folder(), "");
  const UserInfo user = Call(again, ReadUserInfoRequest{});
  EXPECT_EQ(user.userId, 4242u);
  EXPECT_EQ(user.viewerId, 0u);
  EXPECT_EQ(user.lastSyncPc, 0x2A5E10C3u);
  EXPECT_EQ(user.lastSync, (DlpDateTime{2011, 11, 30, 23, 59, 58, 0}));
  // The last good sync is the handheld's own, as recorded devices keep it.
  EXPECT_EQ(user.lastGoodSync, (DlpDateTime{2003, 6, 12, 10, 15, 0, 0}));
  EXPECT_EQ(user.userName, "Jane Roe");
  // 2 January 2010 03:04:05 is 3345246245 seconds after 1 January 1904.
  const SysDateTime clock = Call(again, GetSysDateTimeRequest{});
  // 2 January 2010 is day 38718 after the epoch, and 03:04:05 is 11045 seconds: 38718 * 86400 +
  // 11045 = 3345246245. The tolerance covers the time between setting the clock and reading it
  // through the second handheld.
  EXPECT_LE(std::abs(SecondsOf(clock.dateTime) - 3345246245), 5)
      << clock.dateTime.year << "-" << int{clock.dateTime.month} << "-" << int{clock.dateTime.day};
  // A name given to the constructor overrides the file's for the sync.
  FolderHandheld named(folder(), "Tester");
  EXPECT_EQ(Call(named, ReadUserInfoRequest{}).userName, "Tester");
}

// The state file may have been edited by hand, so a line that cannot be read costs no more than
// its own value. The other lines still count, and the sync goes on without an error.
TEST_F(FolderHandheldTest, StateFileLinesThatCannotBeReadGiveDefaults) {
  struct Case {
    const char* what;
    std::string text;
    uint32_t userId;
    std::string userName;
    DlpDateTime lastSync;
    Bytes password;
  };
  const DlpDateTime kDefaultDate{2003, 6, 12, 10, 15, 0, 0};
  // Two good lines added to most rows. Seeing Owner and 5 afterwards shows that a bad line did not
  // stop the reading of the others.
  const std::string kOk = "user-name=Owner\nuser-id=5\n";
  // The limits tried are 40 bytes for a name, 32 bits for a number (4294967296 is one too many),
  // two digits for a month, and pairs of hex digits for the password. A bad number gives the
  // default id, and a bad name an empty one, as the constructor gives none. Texts with a NUL byte
  // state their length, or the string would end at it.
  const std::vector<Case> cases = {
      {"all good",
       kOk + "last-sync=2020-02-29 12:00:00\npassword=0aFF\n",
       5,
       "Owner",
       {2020, 2, 29, 12, 0, 0, 0},
       {0x0A, 0xFF}},
      {"unknown key", kOk + "colour=blue\n", 5, "Owner", kDefaultDate, {}},
      {"no equals sign", "user-id 9\n" + kOk, 5, "Owner", kDefaultDate, {}},
      {"bad number", "user-name=Owner\nuser-id=12x\n", 0x3039, "Owner", kDefaultDate, {}},
      {"number over 32 bits",
       "user-name=Owner\nuser-id=4294967296\n",
       0x3039,
       "Owner",
       kDefaultDate,
       {}},
      {"negative id", "user-name=Owner\nuser-id=-1\n", 0x3039, "Owner", kDefaultDate, {}},
      {"name of 41 bytes",
       "user-name=" + std::string(41, 'n') + "\nuser-id=5\n",
       5,
       "",
       kDefaultDate,
       {}},
      {"name of 40 bytes",
       "user-name=" + std::string(40, 'n') + "\nuser-id=5\n",
       5,
       std::string(40, 'n'),
       kDefaultDate,
       {}},
      {"name with a NUL", std::string("user-name=a\0b\nuser-id=5\n", 24), 5, "", kDefaultDate, {}},
      {"bad date", kOk + "last-sync=2020-13-01 00:00:00\n", 5, "Owner", kDefaultDate, {}},
      {"short date", kOk + "last-sync=2020-1-01 00:00:00\n", 5, "Owner", kDefaultDate, {}},
      {"odd hex", kOk + "password=abc\n", 5, "Owner", kDefaultDate, {}},
      {"not hex", kOk + "password=zz\n", 5, "Owner", kDefaultDate, {}},
      {"CRLF lines", "user-name=Owner\r\nuser-id=5\r\n", 5, "Owner", kDefaultDate, {}},
      {"binary garbage",
       std::string("\x00\xFF\x01=\x80\n\n==\n", 10) + kOk,
       5,
       "Owner",
       kDefaultDate,
       {}},
      {"no final newline", "user-id=5\nuser-name=Owner", 5, "Owner", kDefaultDate, {}},
      {"empty", "", 0x3039, "", kDefaultDate, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder of its own for each row, so that one row's Handheld.txt is never read by another.
    test::TempDir dir;
    test::WriteFile(dir.path() / "Handheld.txt", c.text);
    FolderHandheld handheld(dir.path().string(), "");
    const UserInfo user = Call(handheld, ReadUserInfoRequest{});
    EXPECT_EQ(user.userId, c.userId);
    EXPECT_EQ(user.userName, c.userName);
    EXPECT_EQ(user.viewerId, 0u);
    EXPECT_EQ(user.lastSyncPc, 0x2A5E10C3u);
    EXPECT_EQ(user.lastSync, c.lastSync);
    EXPECT_EQ(user.password, c.password);
  }
}

// Checks that a refused request has no side effect. After every request EndOfSync is sent, and a
// state file may exist only if the request was accepted.
TEST_F(FolderHandheldTest, UserInfoAndClockRequestsThatCannotBeTakenAreParamErrors) {
  // WriteUserInfo's argument by hand: ids and PC (12 bytes), the date (8),
  // the modify flags, the name's length with its NUL, the name.
  const auto writeUser = [](uint8_t flags, const std::string& name) {
    // Built by hand because the cases need names at and past the limit. The first two bytes of the
    // date are the year with the high byte first: 0x07D3 is 2003. The length byte counts the NUL,
    // so 40 characters give 41.
    Bytes arg(12, 0);
    const Bytes date = {0x07, 0xD3, 6, 12, 10, 15, 0, 0};
    arg.insert(arg.end(), date.begin(), date.end());
    arg.push_back(flags);
    arg.push_back(static_cast<uint8_t>(name.size() + 1));
    arg.insert(arg.end(), name.begin(), name.end());
    arg.push_back(0);
    return DlpRequest{0x11, {DlpArg{0x20, arg}}};
  };
  struct Case {
    const char* what;
    DlpRequest request;
    uint16_t error;
  };
  // Forty characters are the most a user name can have. A line break is refused because the state
  // file holds one value per line, and the rest of the name would be read as a line of its own.
  // Year 0 is an error for the clock, though SetDBInfo takes it to mean that a date is kept.
  const std::vector<Case> cases = {
      {"name of 40 bytes", writeUser(kDlpUserModName, std::string(40, 'x')), kDlpErrNone},
      {"name of 41 bytes", writeUser(kDlpUserModName, std::string(41, 'x')), kDlpErrParam},
      {"name with a line break", writeUser(kDlpUserModName, "a\nb"), kDlpErrParam},
      {"WriteUserInfo without argument", DlpRequest{0x11, {}}, kDlpErrParam},
      {"date 1903", Encode(SetSysDateTimeRequest{{1903, 12, 31, 23, 59, 59, 0}}), kDlpErrParam},
      {"date 1904", Encode(SetSysDateTimeRequest{{1904, 1, 1, 0, 0, 0, 0}}), kDlpErrNone},
      {"date 2041", Encode(SetSysDateTimeRequest{{2041, 1, 1, 0, 0, 0, 0}}), kDlpErrParam},
      {"30 February", Encode(SetSysDateTimeRequest{{2003, 2, 30, 0, 0, 0, 0}}), kDlpErrParam},
      {"month 13", Encode(SetSysDateTimeRequest{{2003, 13, 1, 0, 0, 0, 0}}), kDlpErrParam},
      {"hour 24", Encode(SetSysDateTimeRequest{{2003, 1, 1, 24, 0, 0, 0}}), kDlpErrParam},
      {"year 0", Encode(SetSysDateTimeRequest{{0, 0, 0, 0, 0, 0, 0}}), kDlpErrParam},
      {"SetSysDateTime short", DlpRequest{0x14, {DlpArg{0x20, {0x07, 0xD3}}}}, kDlpErrParam},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    FolderHandheld handheld(dir.path().string(), "Tester");
    EXPECT_EQ(Ask(handheld, c.request).error, c.error);
    // A refused request leaves the state as it was: nothing to write.
    Call(handheld, EndOfSyncRequest{});
    // One check for both directions: the accepted rows must leave a state file, the refused ones
    // must not.
    EXPECT_EQ(std::filesystem::exists(dir.path() / "Handheld.txt"), c.error == kDlpErrNone);
  }
}

// The free memory is the RAM size less the bytes the databases take as files. It has to follow
// changes within the sync too, not just the files as they were found.
TEST_F(FolderHandheldTest, StorageInfoCountsTheFoldersDatabases) {
  // A: 78-byte header, 2 entries of 8 bytes, the 2-byte gap, 5 data bytes:
  // 101. B: header and gap: 80. Together 181 bytes.
  Put("a.pdb", Db("A", {Rec(1, {1, 2, 3}), Rec(2, {4, 5})}));
  Put("b.pdb", Db("B"));
  struct Case {
    const char* what;
    uint32_t ramSize;  // 0: the default
    uint32_t freeRam;
  };
  // 1000 - 181 = 819, and 181 leaves exactly 0. With 100 bytes the databases are larger than the
  // RAM, and the result must stop at 0 instead of wrapping round to a huge unsigned number.
  const std::vector<Case> cases = {
      {"16 MiB", 0, 16u * 1024 * 1024 - 181},
      {"1000 bytes", 1000, 819},
      {"exactly full", 181, 0},
      {"less than the databases", 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FolderHandheld handheld(folder(), "Tester");
    // A size of 0 in the table means that SetRamSize is not called, so the first row tests the
    // built-in default of 16 MiB.
    if (c.ramSize != 0) handheld.SetRamSize(c.ramSize);
    const StorageInfo info = Call(handheld, ReadStorageInfoRequest{0});
    EXPECT_EQ(info.lastCard, 0);
    EXPECT_EQ(info.more, 0);
    ASSERT_EQ(info.cards.size(), 1u);
    const CardInfo& card = info.cards[0];
    EXPECT_EQ(card.card, 0);
    EXPECT_EQ(card.version, 1);
    EXPECT_EQ(card.name, "PalmCard");
    EXPECT_EQ(card.manufacturer, "Palm Computing");
    EXPECT_EQ(card.created, (DlpDateTime{2002, 1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(card.romSize, 4u * 1024 * 1024);
    EXPECT_EQ(card.ramSize, c.ramSize != 0 ? c.ramSize : 16u * 1024 * 1024);
    EXPECT_EQ(card.freeRam, c.freeRam);
    EXPECT_TRUE(info.dbCountsGiven);
    EXPECT_EQ(info.romDbCount, 0);
    EXPECT_EQ(info.ramDbCount, 2);
  }
  // A record of 10 bytes written into B takes an entry and its data: 18.
  FolderHandheld handheld(folder(), "Tester");
  handheld.SetRamSize(1000);
  const uint8_t b = Open(handheld, "B");
  // B grows by an entry of 8 bytes and 10 of data, so 181 + 18 = 199 are in use and 1000 - 199 =
  // 801 are free, before anything is written to disk.
  Call(handheld, WriteRecordRequest{b, kDlpWriteRecordData, 0, 0, 0, Bytes(10, 'x')});
  EXPECT_EQ(Call(handheld, ReadStorageInfoRequest{0}).cards.at(0).freeRam, 801u);
}

// The handheld has card 0 and a single feature, number 1 of psys. Other numbers and creators are
// not found, while an argument that is too short is a parameter error.
TEST_F(FolderHandheldTest, StorageAndFeatureRequestsThatFindNothing) {
  struct Case {
    const char* what;
    DlpRequest request;
    uint16_t error;
  };
  const std::vector<Case> cases = {
      {"card 1", Encode(ReadStorageInfoRequest{1}), kDlpErrNotFound},
      {"card 255", Encode(ReadStorageInfoRequest{255}), kDlpErrNotFound},
      {"storage info short", DlpRequest{0x15, {DlpArg{0x20, {0}}}}, kDlpErrParam},
      {"feature psys 2", Encode(ReadFeatureRequest{{'p', 's', 'y', 's'}, 2}), kDlpErrNotFound},
      {"feature psys 0", Encode(ReadFeatureRequest{{'p', 's', 'y', 's'}, 0}), kDlpErrNotFound},
      {"feature of another creator", Encode(ReadFeatureRequest{{'n', 'e', 't', 'l'}, 1}),
       kDlpErrNotFound},
      {"feature short", DlpRequest{0x38, {DlpArg{0x20, {'p', 's', 'y', 's'}}}}, kDlpErrParam},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FolderHandheld handheld(folder(), "Tester");
    EXPECT_EQ(Ask(handheld, c.request).error, c.error);
  }
  FolderHandheld handheld(folder(), "Tester");
  EXPECT_EQ(Call(handheld, ReadFeatureRequest{{'p', 's', 'y', 's'}, 1}).value, 0x04103000u);
}

// Follows the network settings through one sync and into the next. Fields without their flag are
// not taken, the new values can be read at once, and the file appears with EndOfSync.
TEST_F(FolderHandheldTest, NetSyncInfoIsKeptInTheStateFile) {
  {
    FolderHandheld handheld(folder(), "Tester");
    const NetSyncInfo none = Call(handheld, ReadNetSyncInfoRequest{});
    EXPECT_EQ(none.lanSync, 0);
    EXPECT_EQ(none.hostName, "");
    EXPECT_EQ(none.hostAddress, "");
    EXPECT_EQ(none.subnetMask, "");
    WriteNetSyncInfoRequest write;
    // The subnet mask is left out of the flags although a value is set below, so it must stay
    // empty in the answer, in the file and in the next sync.
    write.modFlags = kDlpNetSyncModLanSync | kDlpNetSyncModHostName | kDlpNetSyncModHostAddress;
    write.lanSync = 1;
    write.hostName = "desk";
    write.hostAddress = "192.168.1.20";
    write.subnetMask = "255.255.255.0";  // not flagged: not taken
    Call(handheld, write);
    const NetSyncInfo now = Call(handheld, ReadNetSyncInfoRequest{});
    EXPECT_EQ(now.lanSync, 1);
    EXPECT_EQ(now.hostName, "desk");
    EXPECT_EQ(now.subnetMask, "");
    EXPECT_TRUE(Snapshot().empty());
    Call(handheld, EndOfSyncRequest{});
  }
  const std::string text = StateText(dir_.path());
  for (const char* line :
       {"lan-sync=1\n", "host-name=desk\n", "host-address=192.168.1.20\n", "subnet-mask=\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  FolderHandheld again(folder(), "Tester");
  const NetSyncInfo back = Call(again, ReadNetSyncInfoRequest{});
  EXPECT_EQ(back.lanSync, 1);
  EXPECT_EQ(back.hostName, "desk");
  EXPECT_EQ(back.hostAddress, "192.168.1.20");
  EXPECT_EQ(back.subnetMask, "");
  // A host name with a line break would split into two lines of the state file, so it is refused,
  // and the stored name stays as it was.
  WriteNetSyncInfoRequest broken;
  broken.modFlags = kDlpNetSyncModHostName;
  broken.hostName = "two\nlines";
  EXPECT_EQ(ErrorOf(again, broken), kDlpErrParam);
  EXPECT_EQ(Call(again, ReadNetSyncInfoRequest{}).hostName, "desk");
}

// ---- Resource databases, preferences, RAM ----

PrcResource Res(const char (&type)[5], uint16_t id, Bytes data) {
  // The parameter is an array of five characters, four and the NUL of a string literal. A type
  // name of any other length does not compile.
  return PrcResource{{type[0], type[1], type[2], type[3]}, id, std::move(data)};
}

// The counterpart of Db for resource databases. Its version 2, modification number 9 and app block
// are repeated as literals in the checks, where one counted change makes the number 10.
PrcDatabase App(const std::string& name, std::vector<PrcResource> resources) {
  PrcDatabase db;
  db.name = name;
  db.attributes = kDlpDbResource | kDlpDbBackup;
  db.version = 2;
  db.creationDate = kCreated;
  db.modificationDate = kCreated + 60;
  db.modificationNumber = 9;
  db.type = {'a', 'p', 'p', 'l'};
  db.creator = {'T', 'e', 's', 't'};
  db.appInfo = {0xA1, 0xA2};
  db.resources = std::move(resources);
  return db;
}

// Leaves byType at its default, so the index selects the resource.
ReadResourceRequest ResourceAt(uint8_t handle, uint16_t index) {
  ReadResourceRequest request;
  request.handle = handle;
  request.index = index;
  return request;
}

// A resource is named by type and id together, as one type can have many ids. Offset and byte
// count cut the data as they do for records.
ReadResourceRequest ResourceOf(uint8_t handle, const char (&type)[5], uint16_t id,
                               uint16_t offset = 0, uint16_t maxBytes = kDlpReadToEnd) {
  ReadResourceRequest request;
  request.byType = true;
  request.handle = handle;
  request.type = {type[0], type[1], type[2], type[3]};
  request.id = id;
  request.offset = offset;
  request.maxBytes = maxBytes;
  return request;
}

// A .prc file is a database of the list with the resource attribute; its
// resources are read by index and by type and id, written (replaced by type
// and id, else appended) and deleted, and the file is written back with
// every header field and block kept.
TEST_F(FolderHandheldTest, ResourceDatabasesAreReadWrittenAndDeleted) {
  // Two resources share the type code and differ in id, so a search that looked at the type alone
  // would give the wrong one.
  Put("app.prc", App("Tester", {Res("code", 0, {1, 2, 3}), Res("code", 1, {4}),
                                Res("tSTR", 1000, {'h', 'e', 'l', 'l', 'o'})}));
  Put("data.pdb", Db("Data", {Rec(1, {'x'})}));
  FolderHandheld handheld(folder(), "Tester");

  const DbList list = Call(handheld, ReadDbListRequest{kDlpListRam | kDlpListMultiple, 0, 0});
  ASSERT_EQ(list.databases.size(), 2u);
  EXPECT_EQ(list.databases[0].name, "Tester");
  EXPECT_EQ(list.databases[0].attributes, kDlpDbResource | kDlpDbBackup);
  EXPECT_EQ(list.databases[0].type, (FourCc{'a', 'p', 'p', 'l'}));
  EXPECT_EQ(list.databases[1].attributes & kDlpDbResource, 0);

  const uint8_t app = Open(handheld, "Tester");
  EXPECT_EQ(Call(handheld, ReadOpenDbInfoRequest{app}).recordCount, 3);
  const ResourceResult second = Call(handheld, ResourceAt(app, 1));
  EXPECT_EQ(second.type, (FourCc{'c', 'o', 'd', 'e'}));
  EXPECT_EQ(second.id, 1);
  EXPECT_EQ(second.index, 1);
  EXPECT_EQ(second.size, 1);
  EXPECT_EQ(second.data, Bytes{4});
  // Offset 1 and 3 bytes of hello give ell, with the full size 5.
  const ResourceResult cut = Call(handheld, ResourceOf(app, "tSTR", 1000, 1, 3));
  EXPECT_EQ(cut.index, 2);
  EXPECT_EQ(cut.size, 5);
  EXPECT_EQ(cut.data, (Bytes{'e', 'l', 'l'}));

  struct Case {
    const char* what;
    DlpRequest request;
    uint16_t error;
  };
  const uint8_t data = Open(handheld, "Data");
  // Resource requests on a record database and record requests on a resource database are not
  // supported, rather than not found, so a desktop can tell the wrong kind of database from a
  // missing entry.
  const Case refused[] = {
      {"index past the last", Encode(ResourceAt(app, 3)), kDlpErrNotFound},
      {"unknown type", Encode(ResourceOf(app, "code", 2)), kDlpErrNotFound},
      {"handle not open", Encode(ResourceAt(9, 0)), kDlpErrNoneOpen},
      {"resource of a record database", Encode(ResourceAt(data, 0)), kDlpErrNotSupported},
      {"write resource to a record database",
       Encode(WriteResourceRequest{data, {'c', 'o', 'd', 'e'}, 5, {1}}), kDlpErrNotSupported},
      {"record of a resource database", Encode(ByIndex(app, 0)), kDlpErrNotSupported},
      {"write record to a resource database", Encode(Write(app, 0, {'x'})), kDlpErrNotSupported},
      {"delete record of a resource database", Encode(DeleteRecordRequest{app, 0, 1}),
       kDlpErrNotSupported},
      {"record ids of a resource database", Encode(ReadRecordIdListRequest{app, 0, 0, 10}),
       kDlpErrNotSupported},
      {"delete unknown resource", Encode(DeleteResourceRequest{app, 0, {'x', 'x', 'x', 'x'}, 1}),
       kDlpErrNotFound},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Ask(handheld, c.request).error, c.error);
  }

  // Three changes with a known outcome: code 1 exists and is replaced in its place, DATA 0 is new
  // and goes to the end, code 0 is deleted. The count stays at 3 + 1 - 1 = 3.
  EXPECT_EQ(ErrorOf(handheld, WriteResourceRequest{app, {'c', 'o', 'd', 'e'}, 1, {7, 7}}),
            kDlpErrNone);
  EXPECT_EQ(ErrorOf(handheld, WriteResourceRequest{app, {'D', 'A', 'T', 'A'}, 0, {9}}),
            kDlpErrNone);
  EXPECT_EQ(ErrorOf(handheld, DeleteResourceRequest{app, 0, {'c', 'o', 'd', 'e'}, 0}), kDlpErrNone);
  EXPECT_EQ(Call(handheld, ReadOpenDbInfoRequest{app}).recordCount, 3);

  // A resource database created over the link: NAME.prc.
  CreateDbRequest create;
  create.name = "New App";
  create.type = {'a', 'p', 'p', 'l'};
  create.creator = {'N', 'e', 'w', 'A'};
  create.attributes = kDlpDbResource;
  create.version = 1;
  const uint8_t made = Call(handheld, create).handle;
  EXPECT_EQ(ErrorOf(handheld, WriteResourceRequest{made, {'c', 'o', 'd', 'e'}, 0, {0xC0, 0xDE}}),
            kDlpErrNone);
  EXPECT_EQ(ErrorOf(handheld, Write(made, 0, {'x'})), kDlpErrNotSupported);
  // Read from disk while the changes are still in memory, so it is the old state of the file. Its
  // header fields serve as the expected ones after EndOfSync.
  const PrcDatabase appBefore = GetPrc("app.prc");
  ASSERT_EQ(EndOfSync(handheld), kDlpErrNone) << handheld.writeBackError();

  PrcDatabase expected = appBefore;
  expected.resources = {Res("code", 1, {7, 7}), Res("tSTR", 1000, {'h', 'e', 'l', 'l', 'o'}),
                        Res("DATA", 0, {9})};
  const PrcDatabase written = GetPrc("app.prc");
  EXPECT_EQ(written.resources.size(), expected.resources.size());
  // The sizes were compared with EXPECT, so the loop must not trust them. The smaller size keeps
  // both index operations in range.
  for (size_t i = 0; i < std::min(written.resources.size(), expected.resources.size()); ++i) {
    EXPECT_EQ(written.resources[i].type, expected.resources[i].type) << i;
    EXPECT_EQ(written.resources[i].id, expected.resources[i].id) << i;
    EXPECT_EQ(written.resources[i].data, expected.resources[i].data) << i;
  }
  EXPECT_EQ(written.name, "Tester");
  EXPECT_EQ(written.attributes, expected.attributes);
  EXPECT_EQ(written.version, 2);
  EXPECT_EQ(written.creationDate, kCreated);
  EXPECT_EQ(written.modificationNumber, 10u);
  EXPECT_EQ(written.appInfo, (Bytes{0xA1, 0xA2}));
  EXPECT_EQ(written.creator, (std::array<char, 4>{'T', 'e', 's', 't'}));
  EXPECT_EQ(Get("data.pdb").records.size(), 1u);  // read, not changed

  const PrcDatabase fresh = GetPrc("New App.prc");
  EXPECT_EQ(fresh.name, "New App");
  EXPECT_EQ(fresh.attributes, kDlpDbResource | kDlpDbBackup);  // made over the link: backed up
  EXPECT_EQ(fresh.creator, (std::array<char, 4>{'N', 'e', 'w', 'A'}));
  ASSERT_EQ(fresh.resources.size(), 1u);
  EXPECT_EQ(fresh.resources[0].data, (Bytes{0xC0, 0xDE}));
}

// The flag for all resources makes the type and id meaningless, so they are left empty. An open
// for reading must refuse both deleting and writing before the same deletion is tried with the
// right to write.
TEST_F(FolderHandheldTest, DeletingEveryResourceEmptiesTheDatabase) {
  Put("app.prc", App("Tester", {Res("code", 0, {1}), Res("code", 1, {2})}));
  FolderHandheld handheld(folder(), "Tester");
  const uint8_t app = Open(handheld, "Tester", kDlpOpenRead);
  EXPECT_EQ(ErrorOf(handheld, DeleteResourceRequest{app, kDlpDeleteAllResources, {}, 0}),
            kDlpErrReadOnly);
  EXPECT_EQ(ErrorOf(handheld, WriteResourceRequest{app, {'c', 'o', 'd', 'e'}, 0, {1}}),
            kDlpErrReadOnly);
  Call(handheld, CloseDbRequest{false, app});
  const uint8_t rw = Open(handheld, "Tester");
  EXPECT_EQ(ErrorOf(handheld, DeleteResourceRequest{rw, kDlpDeleteAllResources, {}, 0}),
            kDlpErrNone);
  EXPECT_EQ(Call(handheld, ReadOpenDbInfoRequest{rw}).recordCount, 0);
  ASSERT_EQ(EndOfSync(handheld), kDlpErrNone) << handheld.writeBackError();
  EXPECT_TRUE(GetPrc("app.prc").resources.empty());
}

// Preferences live where a handheld keeps them: resources named by creator
// and id in "Saved Preferences" (backed up) or "Unsaved Preferences", their
// data the version and then the bytes.
TEST_F(FolderHandheldTest, AppPreferencesAreKeptAsResources) {
  FolderHandheld handheld(folder(), "Tester");
  // The request is kept in a variable and changed step by step below: first the byte count, then
  // the id, then the flag. Each check therefore depends on the changes before it.
  ReadAppPreferenceRequest read{{'m', 'e', 'm', 'o'}, 1, kDlpReadToEnd, kDlpPreferenceBackedUp};
  EXPECT_EQ(ErrorOf(handheld, read), kDlpErrNotFound);  // no preferences database yet

  EXPECT_EQ(ErrorOf(handheld,
                    WriteAppPreferenceRequest{
                        {'m', 'e', 'm', 'o'}, 1, 3, kDlpPreferenceBackedUp, {1, 2, 3, 4}}),
            kDlpErrNone);
  // The flag is 0 here, so this preference goes to the unsaved ones. It has another id than the
  // first, so reading it with the wrong flag cannot find the first by mistake.
  EXPECT_EQ(ErrorOf(handheld, WriteAppPreferenceRequest{{'m', 'e', 'm', 'o'}, 2, 1, 0, {9}}),
            kDlpErrNone);
  const AppPreference whole = Call(handheld, read);
  EXPECT_EQ(whole.version, 3);
  EXPECT_EQ(whole.size, 4);
  EXPECT_EQ(whole.data, (Bytes{1, 2, 3, 4}));
  read.maxBytes = 2;
  const AppPreference cut = Call(handheld, read);
  // The size is that of the whole preference without its two version bytes, also when the data is
  // cut to 2.
  EXPECT_EQ(cut.size, 4);
  EXPECT_EQ(cut.data, (Bytes{1, 2}));
  read.id = 2;  // kept unsaved, not among the saved ones
  EXPECT_EQ(ErrorOf(handheld, read), kDlpErrNotFound);
  read.flags = 0;
  EXPECT_EQ(Call(handheld, read).data, Bytes{9});
  // Written again: replaced.
  EXPECT_EQ(
      ErrorOf(handheld,
              WriteAppPreferenceRequest{{'m', 'e', 'm', 'o'}, 1, 4, kDlpPreferenceBackedUp, {5}}),
      kDlpErrNone);
  // The saved ones are a database of the list like any other.
  FindDbRequest find;
  find.by = kDlpFindByName;
  find.options = kDlpFindGetAttributes;
  find.name = "Saved Preferences";
  EXPECT_EQ(Call(handheld, find).info.attributes, kDlpDbResource | kDlpDbBackup);
  ASSERT_EQ(EndOfSync(handheld), kDlpErrNone) << handheld.writeBackError();

  const PrcDatabase saved = GetPrc("Saved Preferences.prc");
  EXPECT_EQ(saved.type, (std::array<char, 4>{'s', 'p', 'r', 'f'}));
  EXPECT_EQ(saved.creator, (std::array<char, 4>{'p', 's', 'y', 's'}));
  ASSERT_EQ(saved.resources.size(), 1u);
  EXPECT_EQ(saved.resources[0].type, (std::array<char, 4>{'m', 'e', 'm', 'o'}));
  EXPECT_EQ(saved.resources[0].id, 1);
  // Two bytes of version with the high byte first, 0 and 4, then the one byte of data. The second
  // write replaced version 3 and its four bytes entirely.
  EXPECT_EQ(saved.resources[0].data, (Bytes{0, 4, 5}));
  const PrcDatabase unsaved = GetPrc("Unsaved Preferences.prc");
  ASSERT_EQ(unsaved.resources.size(), 1u);
  EXPECT_EQ(unsaved.resources[0].data, (Bytes{0, 1, 9}));

  // A new sync reads them from the files.
  FolderHandheld again(folder(), "Tester");
  const AppPreference back = Call(
      again,
      ReadAppPreferenceRequest{{'m', 'e', 'm', 'o'}, 1, kDlpReadToEnd, kDlpPreferenceBackedUp});
  EXPECT_EQ(back.version, 4);
  EXPECT_EQ(back.data, Bytes{5});
}

// Every write that needs more room fails with "not enough space" once the
// databases would pass the RAM size, and changes nothing; writes that need
// no more room, and those after room was freed, go on.
TEST_F(FolderHandheldTest, RamSizeIsEnforcedOnWrites) {
  // A: 78 + 8 + 2 + 3 = 91 bytes; app.prc: 78 + 10 + 2 + 2 (app info) + 1 = 93.
  Put("a.pdb", Db("A", {Rec(1, {1, 2, 3})}));
  // Together 91 + 93 = 184 bytes, so a RAM size of 200 leaves 16 free. The limits in the table
  // below follow from these two files.
  Put("app.prc", App("Tester", {Res("code", 0, {1})}));
  const auto before = Snapshot();
  struct Case {
    const char* what;
    std::vector<DlpRequest> setup;  // each answered without error
    DlpRequest request;
    uint16_t error;
  };
  const DlpRequest openA = Encode(OpenDbRequest{0, kDlpOpenReadWrite, "A"});
  const DlpRequest openApp = Encode(OpenDbRequest{0, kDlpOpenReadWrite, "Tester"});
  CreateDbRequest create;
  create.name = "B";
  // A new record costs 8 bytes of entry and its data: 8 + 8 = 16 fits, 8 + 9 = 17 does not. A
  // replacement costs the difference: from 3 to 19 bytes is 16, to 20 is 17. Deleting the 3-byte
  // record frees 11, so 27 are free and 8 + 19 fits exactly. A resource has an entry of 10 bytes,
  // so 6 bytes of data fit and 7 do not. A new database needs 80 for header and gap alone.
  const Case cases[] = {
      // 184 used of 200: 16 free.
      {"a record of 8 bytes fits exactly",
       {openA},
       Encode(Write(1, 0, Bytes(8, 'x'))),
       kDlpErrNone},
      {"a record of 9 bytes", {openA}, Encode(Write(1, 0, Bytes(9, 'x'))), kDlpErrNotEnoughSpace},
      {"a record replaced by one 16 bytes longer",
       {openA},
       Encode(Write(1, 1, Bytes(19, 'x'))),
       kDlpErrNone},
      {"a record replaced by one 17 bytes longer",
       {openA},
       Encode(Write(1, 1, Bytes(20, 'x'))),
       kDlpErrNotEnoughSpace},
      {"after a delete",
       {openA, Encode(DeleteRecordRequest{1, 0, 1})},
       Encode(Write(1, 0, Bytes(19, 'x'))),
       kDlpErrNone},
      {"an app block of 17 bytes",
       {openA},
       Encode(WriteBlockRequest{DlpFunction::kWriteAppBlock, 1, Bytes(17, 'x')}),
       kDlpErrNotEnoughSpace},
      {"a resource of 7 bytes",
       {openApp},
       Encode(WriteResourceRequest{1, {'c', 'o', 'd', 'e'}, 1, Bytes(6, 'x')}),
       kDlpErrNone},
      {"a resource of 7 bytes",
       {openApp},
       Encode(WriteResourceRequest{1, {'c', 'o', 'd', 'e'}, 1, Bytes(7, 'x')}),
       kDlpErrNotEnoughSpace},
      {"a new database", {}, Encode(create), kDlpErrNotEnoughSpace},
      {"a preference",
       {},
       Encode(WriteAppPreferenceRequest{{'m', 'e', 'm', 'o'}, 1, 1, kDlpPreferenceBackedUp, {}}),
       kDlpErrNotEnoughSpace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FolderHandheld handheld(folder(), "Tester");
    handheld.SetRamSize(200);
    for (const DlpRequest& step : c.setup) ASSERT_EQ(Ask(handheld, step).error, kDlpErrNone);
    EXPECT_EQ(Ask(handheld, c.request).error, c.error);
    // Just the refused rows finish their sync. The accepted ones are dropped without EndOfSync, so
    // their changes never reach the folder and each row starts from the same 184 bytes.
    if (c.error != kDlpErrNone) {
      // Refused after no more than an open: nothing is written at the end.
      ASSERT_EQ(EndOfSync(handheld), kDlpErrNone) << handheld.writeBackError();
      EXPECT_EQ(Snapshot(), before);
    }
  }
  EXPECT_EQ(Snapshot(), before);  // no case ended but the refused ones
}

// As on a handheld, the close of an open that changed a database counts it
// at once: the list read later in the sync (a desktop's backup) shows the
// new modification number and date, and EndOfSync writes what it showed.
TEST_F(FolderHandheldTest, CloseCountsTheChangeInTheListAtOnce) {
  Put("a.pdb", Db("A", {Rec(1, {'a'})}));
  Put("b.pdb", Db("B", {Rec(1, {'b'})}));
  FolderHandheld handheld(folder(), "Tester");
  // Read before the write and the close, because the date is stamped at the close and not at
  // EndOfSync. The matching end is taken right after the second list, which also comes before
  // EndOfSync.
  const uint32_t start = Now1904();
  const uint8_t a = Open(handheld, "A");
  ASSERT_EQ(ErrorOf(handheld, Write(a, 0, {'n'})), kDlpErrNone);
  // Open: not counted yet.
  DbList list = Call(handheld, ReadDbListRequest{kDlpListRam | kDlpListMultiple, 0, 0});
  // The change has been made but the database is still open, so the list shows the number from the
  // file.
  EXPECT_EQ(list.databases.at(0).modificationNumber, 5u);
  ASSERT_EQ(ErrorOf(handheld, CloseDbRequest{false, a}), kDlpErrNone);
  const uint8_t b = Open(handheld, "B", kDlpOpenRead);  // read only: nothing to count
  ASSERT_EQ(ErrorOf(handheld, CloseDbRequest{false, b}), kDlpErrNone);
  list = Call(handheld, ReadDbListRequest{kDlpListRam | kDlpListMultiple, 0, 0});
  const uint32_t end = Now1904();
  // Closing A raised its number from 5 to 6. B was opened to read and closed again, so its number
  // and date are those of its file.
  EXPECT_EQ(list.databases.at(0).modificationNumber, 6u);
  EXPECT_EQ(list.databases.at(1).modificationNumber, 5u);
  const DlpDateTime shown = list.databases.at(0).modified;
  EXPECT_EQ(list.databases.at(1).modified, (DlpDateTime{2003, 6, 12, 10, 16, 0, 0}));
  ASSERT_EQ(EndOfSync(handheld), kDlpErrNone) << handheld.writeBackError();
  const PdbDatabase written = Get("a.pdb");
  // Still 6: EndOfSync writes the number counted at the close and does not count the same change
  // again. Otherwise the desktop would have noted a number that the file does not have.
  EXPECT_EQ(written.modificationNumber, 6u);
  EXPECT_GE(written.modificationDate, start);
  EXPECT_LE(written.modificationDate, end);
  // The list gives calendar fields and the file seconds, so the seconds are converted before the
  // two are compared. They must be the same moment, not merely close.
  const PalmDateTime date = PalmSecondsToDateTime(written.modificationDate);
  EXPECT_EQ(shown,
            (DlpDateTime{static_cast<uint16_t>(date.year), static_cast<uint8_t>(date.month),
                         static_cast<uint8_t>(date.day), static_cast<uint8_t>(date.hour),
                         static_cast<uint8_t>(date.minute), static_cast<uint8_t>(date.second), 0}));
  EXPECT_EQ(Get("b.pdb").modificationNumber, 5u);
}

}  // namespace
}  // namespace sormel::palm::device
