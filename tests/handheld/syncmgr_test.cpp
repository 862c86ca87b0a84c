// The Sync Manager stand-in through its C interface, over temporary handheld
// folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "handheld_test_support.h"
#include "standins/syncmgr/syncmgr.h"
#include "standins/syncmgr/syncmgr_host.h"

namespace sormel {
namespace {

using test::Bytes;
using test::ImageRecord;

constexpr int32_t kStaged = 0x4242;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A descriptor over a buffer for read or write calls.
RawRecordInfo Descriptor(uint8_t handle, Bytes& buffer, uint32_t recordSize = 0) {
  RawRecordInfo info{};
  info.dbHandle = handle;
  info.buffer = buffer.data();
  info.bufferSize = static_cast<uint16_t>(buffer.size());
  info.recordSize = recordSize;
  return info;
}

struct ReadBack {
  uint32_t id;
  uint8_t attributes;
  uint16_t category;
  Bytes data;
  bool operator==(const ReadBack&) const = default;
};

// Every record of the open database, through count and read by index.
std::vector<ReadBack> ReadAll(uint8_t handle) {
  uint16_t count = 0;
  EXPECT_EQ(SyncGetDBRecordCount(handle, &count), kSyncOk);
  std::vector<ReadBack> all;
  Bytes buffer(1000);
  for (uint16_t i = 0; i < count; ++i) {
    RawRecordInfo info = Descriptor(handle, buffer);
    info.recordIndex = i;
    EXPECT_EQ(SyncReadRecordByIndex(&info), kSyncOk) << i;
    all.push_back({info.recordId, info.attributes, info.category,
                   Bytes(buffer.begin(), buffer.begin() + info.recordSize)});
  }
  return all;
}

class SyncStandInTest : public test::SyncManagerTest {};

TEST_F(SyncStandInTest, OneConduitIsRegisteredAtATime) {
  const CONDHANDLE first = conduit_;
  EXPECT_NE(first, 0u);
  CONDHANDLE second = 0;
  EXPECT_EQ(SyncRegisterConduit(&second), kSyncErrAlreadyRegistered);
  EXPECT_EQ(SyncRegisterConduit(nullptr), kSyncErrBadArgument);
  EXPECT_EQ(SyncUnRegisterConduit(first + 1), kSyncErrBadArgument);
  EXPECT_EQ(SyncUnRegisterConduit(first), kSyncOk);
  EXPECT_EQ(SyncUnRegisterConduit(first), kSyncErrNotRegistered);

  PutDb("KRZ7clok", {});
  uint8_t handle = 0x55;
  EXPECT_EQ(SyncOpenDB("KRZ7clok", 0, &handle, 0xE0), kSyncErrNotRegistered);
  EXPECT_EQ(handle, 0);

  ASSERT_EQ(SyncRegisterConduit(&second), kSyncOk);
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);
}

TEST_F(SyncStandInTest, OpenRefusesBadRequestsLeavingNoHandle) {
  PutDb("KRZ7clok", {});
  struct Case {
    const char* label;
    const char* name;
    int32_t card;
    uint8_t mode;
    int32_t expected;
    const char* messagePart;
  };
  const Case cases[] = {
      {"NullName", nullptr, 0, 0xE0, kSyncErrBadArgument, "null database name"},
      {"EmptyName", "", 0, 0xE0, kSyncErrBadArgument, "0 characters"},
      {"NameOf32", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 0, 0xE0, kSyncErrBadArgument,
       "32 characters"},
      {"PathInName", "../KRZ7clok", 0, 0xE0, kSyncErrBadArgument, "cannot be part of a file name"},
      {"DotDot", "..", 0, 0xE0, kSyncErrBadArgument, "names a folder"},
      {"OtherCard", "KRZ7clok", 1, 0xE0, kSyncErrNoSuchDatabase, "only card 0"},
      {"NeitherReadNorWrite", "KRZ7clok", 0, 0x20, kSyncErrBadArgument, "neither to read nor"},
      {"NoSuchDatabase", "KRZ7evnt", 0, 0xE0, kSyncErrNoSuchDatabase, "KRZ7evnt.pdb: no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reports_.messages.clear();
    uint8_t handle = 0x55;
    EXPECT_EQ(SyncOpenDB(c.name, c.card, &handle, c.mode), c.expected);
    EXPECT_EQ(handle, 0);
    ASSERT_EQ(reports_.messages.size(), 1u);
    EXPECT_TRUE(Contains(reports_.messages[0], c.messagePart)) << reports_.messages[0];
  }
  EXPECT_EQ(SyncOpenDB("KRZ7clok", 0, nullptr, 0xE0), kSyncErrBadArgument);
  // None of these left a database open.
  EXPECT_NE(Open("KRZ7clok"), 0);
}

TEST_F(SyncStandInTest, HandheldFolderMustExist) {
  EXPECT_EQ(SyncHostSetHandheld(folder_.File("absent").c_str()), kSyncErrNoHandheld);
  EXPECT_EQ(SyncHostSetHandheld(nullptr), kSyncErrBadArgument);
  // The folder chosen before stays.
  PutDb("KRZ7clok", {});
  EXPECT_NE(Open("KRZ7clok"), 0);
}

TEST_F(SyncStandInTest, OneDatabaseIsOpenAtATimeAndHandlesAreChecked) {
  PutDb("KRZ7clok", {{0x40, 1, {1}}});
  PutDb("KRZ7ibut", {});
  const uint8_t clock = Open("KRZ7clok");
  uint8_t other = 0;
  EXPECT_EQ(SyncOpenDB("KRZ7clok", 0, &other, 0xE0), kSyncErrAlreadyOpen);
  EXPECT_EQ(SyncOpenDB("KRZ7ibut", 0, &other, 0xE0), kSyncErrTooManyOpen);
  EXPECT_EQ(SyncCloseDB(clock), kSyncOk);
  const uint8_t button = Open("KRZ7ibut");
  EXPECT_NE(button, clock);

  // The closed handle, 0 and an unused one are refused by every call;
  // a refused count reads 0.
  Bytes buffer(10);
  for (uint8_t handle : {clock, uint8_t{0}, static_cast<uint8_t>(button + 7)}) {
    SCOPED_TRACE(static_cast<int>(handle));
    uint16_t count = 99;
    EXPECT_EQ(SyncGetDBRecordCount(handle, &count), kSyncErrBadHandle);
    EXPECT_EQ(count, 0);
    RawRecordInfo info = Descriptor(handle, buffer, 1);
    EXPECT_EQ(SyncReadRecordByIndex(&info), kSyncErrBadHandle);
    EXPECT_EQ(SyncWriteRec(&info), kSyncErrBadHandle);
    EXPECT_EQ(SyncPurgeAllRecs(handle), kSyncErrBadHandle);
    EXPECT_EQ(SyncCloseDB(handle), kSyncErrBadHandle);
  }
  EXPECT_TRUE(Contains(reports_.All(), "no open database has handle 0"));
}

// Each malformed file fails the open as a bad database, the message names
// the file and the fault, and the file is left exactly as it was.
TEST_F(SyncStandInTest, MalformedFilesAreRefusedAndLeftAlone) {
  for (const auto& c : test::MalformedImages()) {
    SCOPED_TRACE(c.label);
    const std::string name = std::string("Bad") + c.label;
    const std::string path = DbPath(name.substr(0, 31));
    test::WriteFile(path, c.bytes);
    reports_.messages.clear();
    uint8_t handle = 0x55;
    EXPECT_EQ(SyncOpenDB(name.substr(0, 31).c_str(), 0, &handle, 0xE0), kSyncErrBadDatabase);
    EXPECT_EQ(handle, 0);
    ASSERT_EQ(reports_.messages.size(), 1u);
    EXPECT_TRUE(Contains(reports_.messages[0], path + ": ")) << reports_.messages[0];
    EXPECT_TRUE(Contains(reports_.messages[0], c.messagePart)) << reports_.messages[0];
    EXPECT_EQ(test::ReadFile(path), c.bytes);
  }
  // An unreadable database (a folder in its place) is told apart too.
  std::filesystem::create_directory(DbPath("KRZ7pref"));
  uint8_t handle = 0;
  EXPECT_EQ(SyncOpenDB("KRZ7pref", 0, &handle, 0xE0), kSyncErrReadFailed);
  SyncHostReset();
  EXPECT_TRUE(std::filesystem::is_directory(DbPath("KRZ7pref")));
}

// Records written with fresh ids, new ids and replacing ids, an empty one;
// closed, the file holds them with their flags and categories, keeps the
// header fields and blocks it was given, and carries a new modification
// date and number. Reopened, the same records read back.
TEST_F(SyncStandInTest, WrittenRecordsSurviveCloseAndReopen) {
  test::ImageHeader header;
  header.version = 3;
  header.attributes = 0x0008;
  header.appInfo = {0xA1, 0xA2};
  header.sortInfo = {0xB1};
  header.seed = 0x0002A000;
  PutDb("KRZ7updt", {{0x10 | 3, 0x000123, {1, 2, 3}}}, header);

  const uint8_t handle = Open("KRZ7updt");
  struct Write {
    uint32_t id;
    uint8_t attributes;
    uint16_t category;
    Bytes data;
    uint32_t idBack;  // the id the call reports
  };
  const Write writes[] = {
      {0, 0x4F, 5, {0x11, 0x12}, 0x02A000},    // fresh; the low nibble is not a flag
      {0x000777, 0x20, 15, {0x21}, 0x000777},  // a new record by its own id
      {0x000123, 0x40, 1, {0x31, 0x32, 0x33, 0x34}, 0x000123},  // replaces in place
      {0, 0x00, 0, {}, 0x02A001},                               // empty, fresh
  };
  const uint32_t before = test::PalmNow();
  for (const Write& w : writes) {
    Bytes buffer = w.data;
    buffer.push_back(0xEE);  // room to spare in the buffer is not written
    RawRecordInfo info = Descriptor(handle, buffer, static_cast<uint32_t>(w.data.size()));
    info.recordId = w.id;
    info.attributes = w.attributes;
    info.category = w.category;
    ASSERT_EQ(SyncWriteRec(&info), kSyncOk) << reports_.All();
    EXPECT_EQ(test::Value(info.recordId), w.idBack);
  }
  ASSERT_EQ(SyncCloseDB(handle), kSyncOk);
  const uint32_t after = test::PalmNow();

  const auto file = test::ReadImage(test::ReadFile(DbPath("KRZ7updt")));
  const std::vector<ImageRecord> expected = {
      {0x40 | 1, 0x000123, {0x31, 0x32, 0x33, 0x34}},
      {0x40 | 5, 0x02A000, {0x11, 0x12}},
      {0x20 | 15, 0x000777, {0x21}},
      {0x00, 0x02A001, {}},
  };
  EXPECT_EQ(file.records, expected);
  EXPECT_EQ(file.header.name, "KRZ7updt");
  EXPECT_EQ(file.header.attributes, 0x0008u);
  EXPECT_EQ(file.header.version, 3u);
  EXPECT_EQ(file.header.type, "DATA");
  EXPECT_EQ(file.header.creator, "KRZ7");
  EXPECT_EQ(file.header.created, header.created);
  EXPECT_EQ(file.header.backedUp, header.backedUp);
  EXPECT_EQ(file.header.modNumber, header.modNumber + 1);
  EXPECT_GE(file.header.modified, before);
  EXPECT_LE(file.header.modified, after);
  EXPECT_EQ(file.header.seed, 0x02A002u);
  EXPECT_EQ(file.header.appInfo, header.appInfo);
  EXPECT_EQ(file.header.sortInfo, header.sortInfo);

  const uint8_t again = Open("KRZ7updt");
  EXPECT_EQ(ReadAll(again), (std::vector<ReadBack>{{0x000123, 0x40, 1, {0x31, 0x32, 0x33, 0x34}},
                                                   {0x02A000, 0x40, 5, {0x11, 0x12}},
                                                   {0x000777, 0x20, 15, {0x21}},
                                                   {0x02A001, 0x00, 0, {}}}));
}

// Fresh ids come from the seed, skip ids in use, never fall below 0x10000
// (the ids the conduit gives by list position) and wrap after 0xFFFFFF.
TEST_F(SyncStandInTest, FreshIdsNeverCollide) {
  struct Case {
    const char* label;
    uint32_t seed;
    std::vector<ImageRecord> present;
    uint32_t first, second, seedAfter;
  };
  const Case cases[] = {
      {"SeedZero", 0, {}, 0x010000, 0x010001, 0x010002},
      {"SeedBelowTheFloor", 0x000005, {{0x40, 0x010000, {1}}}, 0x010001, 0x010002, 0x010003},
      {"SeedInUse",
       0x02A000,
       {{0x40, 0x02A000, {1}}, {0x40, 0x02A001, {2}}},
       0x02A002,
       0x02A003,
       0x02A004},
      {"SeedAtTheTop", 0xFFFFFF, {}, 0xFFFFFF, 0x010000, 0x010001},
      {"SeedPastTheTop", 0x12345678, {{0x40, 0xFFFFFF, {1}}}, 0x010000, 0x010001, 0x010002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::ImageHeader header;
    header.seed = c.seed;
    PutDb("KRZ7clok", c.present, header);
    const uint8_t handle = Open("KRZ7clok");
    Bytes buffer = {0x99};
    for (uint32_t want : {c.first, c.second}) {
      RawRecordInfo info = Descriptor(handle, buffer, 1);
      ASSERT_EQ(SyncWriteRec(&info), kSyncOk);
      EXPECT_EQ(test::Value(info.recordId), want);
    }
    ASSERT_EQ(SyncCloseDB(handle), kSyncOk);
    const auto file = test::ReadImage(test::ReadFile(DbPath("KRZ7clok")));
    EXPECT_EQ(file.header.seed, c.seedAfter);
    ASSERT_EQ(file.records.size(), c.present.size() + 2);
    EXPECT_EQ(file.records[c.present.size()].id, c.first);
    EXPECT_EQ(file.records[c.present.size() + 1].id, c.second);
  }
}

// Many records, named by ids that crowd together and spread out: every
// write by an id in use replaces that record, every other id adds one, and
// fresh ids skip all ids in use, through thousands of records.
TEST_F(SyncStandInTest, ThousandsOfIdsEachFindTheirRecord) {
  std::vector<ImageRecord> present;
  for (uint32_t k = 0; k < 2000; ++k) {
    const uint32_t id = k < 1000 ? 0x010000 + k : (k * 40503u) & 0xFFFFFF;  // a run, then scattered
    present.push_back({0x40, id, {static_cast<uint8_t>(k), 0}});
  }
  test::ImageHeader header;
  header.seed = 0x010000;  // fresh ids must pass the whole run
  PutDb("KRZ7ibut", present, header);
  const uint8_t handle = Open("KRZ7ibut");
  Bytes buffer(2);
  // Replace every second record by its id, and add three fresh ones.
  for (uint32_t k = 0; k < present.size(); k += 2) {
    buffer = {static_cast<uint8_t>(k), 0xEE};
    RawRecordInfo info = Descriptor(handle, buffer, 2);
    info.recordId = present[k].id;
    info.attributes = 0x40;
    ASSERT_EQ(SyncWriteRec(&info), kSyncOk) << k;
  }
  std::vector<uint32_t> fresh;
  for (int i = 0; i < 3; ++i) {
    buffer = {0xF0, 0xF0};
    RawRecordInfo info = Descriptor(handle, buffer, 2);
    ASSERT_EQ(SyncWriteRec(&info), kSyncOk);
    fresh.push_back(test::Value(info.recordId));
  }
  EXPECT_EQ(fresh, (std::vector<uint32_t>{0x0103E8, 0x0103E9, 0x0103EA}));

  const std::vector<ReadBack> records = ReadAll(handle);
  ASSERT_EQ(records.size(), present.size() + 3);
  for (size_t k = 0; k < present.size(); ++k) {
    EXPECT_EQ(records[k].id, present[k].id) << k;
    const Bytes want = {static_cast<uint8_t>(k), static_cast<uint8_t>(k % 2 == 0 ? 0xEE : 0)};
    EXPECT_EQ(records[k].data, want) << k;
  }
  ASSERT_EQ(SyncCloseDB(handle), kSyncOk);
}

// Nothing changed, nothing written: the file keeps every byte (its header
// date would change on a rewrite). A reset drops changes unwritten.
TEST_F(SyncStandInTest, FileIsRewrittenOnlyWhenRecordsChanged) {
  PutDb("KRZ7clok", {{0x40, 1, {1, 2}}});
  PutDb("KRZ7evnt", {});
  const Bytes clock = test::ReadFile(DbPath("KRZ7clok"));
  const Bytes event = test::ReadFile(DbPath("KRZ7evnt"));

  uint8_t handle = Open("KRZ7clok");
  EXPECT_EQ(ReadAll(handle).size(), 1u);
  ASSERT_EQ(SyncCloseDB(handle), kSyncOk);
  handle = Open("KRZ7evnt");
  ASSERT_EQ(SyncPurgeAllRecs(handle), kSyncOk);  // nothing to remove
  ASSERT_EQ(SyncCloseDB(handle), kSyncOk);
  handle = Open("KRZ7clok");
  ASSERT_EQ(SyncPurgeAllRecs(handle), kSyncOk);
  SyncHostReset();

  EXPECT_EQ(test::ReadFile(DbPath("KRZ7clok")), clock);
  EXPECT_EQ(test::ReadFile(DbPath("KRZ7evnt")), event);
}

TEST_F(SyncStandInTest, PurgeRemovesEveryRecord) {
  test::ImageHeader header;
  header.appInfo = {7, 7};
  PutDb("KRZ7evnt", {{0x40, 1, {1}}, {0x40, 2, {2}}, {0x40, 3, {3}}}, header);
  const uint8_t handle = Open("KRZ7evnt");
  ASSERT_EQ(SyncPurgeAllRecs(handle), kSyncOk);
  uint16_t count = 99;
  EXPECT_EQ(SyncGetDBRecordCount(handle, &count), kSyncOk);
  EXPECT_EQ(count, 0);
  Bytes buffer(4);
  RawRecordInfo info = Descriptor(handle, buffer);
  EXPECT_EQ(SyncReadRecordByIndex(&info), kSyncErrNotFound);
  ASSERT_EQ(SyncCloseDB(handle), kSyncOk);
  const auto file = test::ReadImage(test::ReadFile(DbPath("KRZ7evnt")));
  EXPECT_TRUE(file.records.empty());
  EXPECT_EQ(file.header.appInfo, header.appInfo);
  EXPECT_EQ(file.header.modNumber, header.modNumber + 1);
}

// A record larger than the buffer is not cut: the read fails, no byte lands
// past the buffer and the descriptor keeps its fields. Past the last record
// the answer is 0x4003, without a message.
TEST_F(SyncStandInTest, ReadNeverFillsPastTheBuffer) {
  PutDb("KRZ7clok", {{0x40, 0x000042, Bytes(8, 0x61)}});
  const uint8_t handle = Open("KRZ7clok");
  Bytes memory(12, 0xEE);
  RawRecordInfo info{};
  info.dbHandle = handle;
  info.buffer = memory.data();
  info.bufferSize = 7;
  info.recordId = 0x1234;
  info.recordSize = 0x5678;
  EXPECT_EQ(SyncReadRecordByIndex(&info), kSyncErrRecordTooBig);
  EXPECT_EQ(memory, Bytes(12, 0xEE));
  EXPECT_EQ(test::Value(info.recordId), 0x1234u);
  EXPECT_EQ(test::Value(info.recordSize), 0x5678u);
  EXPECT_TRUE(Contains(reports_.All(), "record 0 has 8 bytes, the buffer holds 7"));

  info.bufferSize = 8;
  EXPECT_EQ(SyncReadRecordByIndex(&info), kSyncOk);
  EXPECT_EQ(memory,
            (Bytes{0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0xEE, 0xEE, 0xEE, 0xEE}));
  EXPECT_EQ(test::Value(info.recordId), 0x000042u);
  EXPECT_EQ(test::Value(info.recordSize), 8u);

  reports_.messages.clear();
  info.recordIndex = 1;
  EXPECT_EQ(SyncReadRecordByIndex(&info), kSyncErrNotFound);
  EXPECT_TRUE(reports_.messages.empty());

  info.recordIndex = 0;
  info.buffer = nullptr;
  EXPECT_EQ(SyncReadRecordByIndex(&info), kSyncErrBadArgument);
  EXPECT_EQ(SyncReadRecordByIndex(nullptr), kSyncErrBadArgument);
}

// Writes the stand-in refuses store nothing.
TEST_F(SyncStandInTest, BadWritesStoreNothing) {
  PutDb("KRZ7clok", {{0x40, 1, {1}}});
  const Bytes original = test::ReadFile(DbPath("KRZ7clok"));
  const uint8_t handle = Open("KRZ7clok");
  Bytes buffer(4, 0x33);
  struct Case {
    const char* label;
    void (*spoil)(RawRecordInfo&);
    const char* messagePart;
  };
  const Case cases[] = {
      {"SizeAboveBuffer", [](RawRecordInfo& i) { i.recordSize = 5; },
       "record size 5 exceeds the buffer size 4"},
      {"NoBuffer", [](RawRecordInfo& i) { i.buffer = nullptr; }, "with no buffer"},
      {"IdWiderThan24Bits", [](RawRecordInfo& i) { i.recordId = 0x1000000; }, "wider than 24 bits"},
      {"Category16", [](RawRecordInfo& i) { i.category = 16; }, "category 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RawRecordInfo info = Descriptor(handle, buffer, 4);
    c.spoil(info);
    reports_.messages.clear();
    EXPECT_EQ(SyncWriteRec(&info), kSyncErrBadArgument);
    EXPECT_TRUE(Contains(reports_.All(), c.messagePart)) << reports_.All();
  }
  EXPECT_EQ(SyncWriteRec(nullptr), kSyncErrBadArgument);
  ASSERT_EQ(SyncCloseDB(handle), kSyncOk);

  // Opened for reading only: no write, no purge.
  const uint8_t readOnly = Open("KRZ7clok", kSyncModeRead);
  RawRecordInfo info = Descriptor(readOnly, buffer, 4);
  EXPECT_EQ(SyncWriteRec(&info), kSyncErrReadOnly);
  EXPECT_EQ(SyncPurgeAllRecs(readOnly), kSyncErrReadOnly);
  EXPECT_EQ(ReadAll(readOnly).size(), 1u);
  ASSERT_EQ(SyncCloseDB(readOnly), kSyncOk);
  EXPECT_EQ(test::ReadFile(DbPath("KRZ7clok")), original);
}

// A full database takes no new record, but a record may still be replaced.
TEST_F(SyncStandInTest, FullDatabaseTakesNoMoreRecords) {
  std::vector<ImageRecord> records(65535);
  for (uint32_t i = 0; i < records.size(); ++i) records[i].id = i + 1;
  PutDb("KRZ7evnt", records);
  const uint8_t handle = Open("KRZ7evnt");
  Bytes buffer = {5};
  RawRecordInfo info = Descriptor(handle, buffer, 1);
  EXPECT_EQ(SyncWriteRec(&info), kSyncErrDatabaseFull);
  info.recordId = 70000;
  EXPECT_EQ(SyncWriteRec(&info), kSyncErrDatabaseFull);
  info.recordId = 65535;
  EXPECT_EQ(SyncWriteRec(&info), kSyncOk);
  uint16_t count = 0;
  EXPECT_EQ(SyncGetDBRecordCount(handle, &count), kSyncOk);
  EXPECT_EQ(count, 65535);
}

// A staged fault makes exactly that call fail with its status and leaves
// the stand-in as if the call had not been made.
TEST_F(SyncStandInTest, StagedFaultsFailExactlyTheirCall) {
  PutDb("KRZ7clok", {{0x40, 1, {1}}, {0x40, 2, {2}}});
  EXPECT_EQ(SyncHostInjectFault("close", 1, kStaged), kSyncErrBadArgument);
  EXPECT_EQ(SyncHostInjectFault(nullptr, 1, kStaged), kSyncErrBadArgument);
  EXPECT_EQ(SyncHostInjectFault("write", 0, kStaged), kSyncErrBadArgument);
  EXPECT_EQ(SyncHostInjectFault("write", 1, kSyncOk), kSyncErrBadArgument);

  // "open": the first open fails and leaves nothing open.
  ASSERT_EQ(SyncHostInjectFault("open", 1, kStaged), kSyncOk);
  uint8_t handle = 0x55;
  EXPECT_EQ(SyncOpenDB("KRZ7clok", 0, &handle, 0xE0), kStaged);
  EXPECT_EQ(handle, 0);
  handle = Open("KRZ7clok");

  // "count": the count reads 0 for the failed call only.
  ASSERT_EQ(SyncHostInjectFault("count", 1, kStaged), kSyncOk);
  uint16_t count = 99;
  EXPECT_EQ(SyncGetDBRecordCount(handle, &count), kStaged);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(SyncGetDBRecordCount(handle, &count), kSyncOk);
  EXPECT_EQ(count, 2);

  // "read": the descriptor is untouched.
  ASSERT_EQ(SyncHostInjectFault("read", 1, kStaged), kSyncOk);
  Bytes buffer(4, 0xEE);
  RawRecordInfo info = Descriptor(handle, buffer);
  EXPECT_EQ(SyncReadRecordByIndex(&info), kStaged);
  EXPECT_EQ(test::Value(info.recordId), 0u);
  EXPECT_EQ(buffer, Bytes(4, 0xEE));

  // "purge" and the second "write": the records stay, the failed write
  // stores nothing, the others do.
  ASSERT_EQ(SyncHostInjectFault("purge", 1, kStaged), kSyncOk);
  EXPECT_EQ(SyncPurgeAllRecs(handle), kStaged);
  ASSERT_EQ(SyncHostInjectFault("write", 2, kStaged), kSyncOk);
  for (uint8_t value : {0x0A, 0x0B, 0x0C}) {
    Bytes data = {value};
    RawRecordInfo w = Descriptor(handle, data, 1);
    EXPECT_EQ(SyncWriteRec(&w), value == 0x0B ? kStaged : kSyncOk);
  }
  ASSERT_EQ(SyncCloseDB(handle), kSyncOk);
  const auto file = test::ReadImage(test::ReadFile(DbPath("KRZ7clok")));
  ASSERT_EQ(file.records.size(), 4u);
  EXPECT_EQ(file.records[2].data, Bytes{0x0A});
  EXPECT_EQ(file.records[3].data, Bytes{0x0C});
  EXPECT_TRUE(Contains(reports_.All(), "SyncWriteRec: injected failure of call 2"));

  // "register", after a reset that restarts the counting; cleared faults
  // no longer fire.
  SyncHostReset();
  ASSERT_EQ(SyncHostInjectFault("register", 1, kStaged), kSyncOk);
  ASSERT_EQ(SyncHostInjectFault("open", 1, kStaged), kSyncOk);
  CONDHANDLE conduit = 0;
  EXPECT_EQ(SyncRegisterConduit(&conduit), kStaged);
  EXPECT_EQ(SyncRegisterConduit(&conduit), kSyncOk);
  SyncHostClearFaults();
  EXPECT_NE(Open("KRZ7clok"), 0);
}

TEST_F(SyncStandInTest, ProgressCountsRecordsReadAndWritten) {
  PutDb("KRZ7ibut", {{0x40, 1, {1}}});
  const uint8_t handle = Open("KRZ7ibut");
  Bytes buffer = {7};
  for (int i = 0; i < 2; ++i) {
    RawRecordInfo info = Descriptor(handle, buffer, 1);
    ASSERT_EQ(SyncWriteRec(&info), kSyncOk);
  }
  RawRecordInfo info = Descriptor(handle, buffer);
  ASSERT_EQ(SyncReadRecordByIndex(&info), kSyncOk);
  using P = test::Reports::Progress;
  EXPECT_EQ(reports_.progress,
            (std::vector<P>{{"KRZ7ibut", 0, 1}, {"KRZ7ibut", 0, 2}, {"KRZ7ibut", 1, 2}}));
}

// The changes cannot be written back (the temporary file's name is taken by
// a folder): close says so and names the file, the old database is whole,
// and the handle is gone.
TEST_F(SyncStandInTest, FailedWriteBackKeepsTheOldDatabase) {
  PutDb("KRZ7clok", {{0x40, 1, {1}}});
  const Bytes original = test::ReadFile(DbPath("KRZ7clok"));
  std::filesystem::create_directory(DbPath("KRZ7clok") + ".tmp");
  const uint8_t handle = Open("KRZ7clok");
  ASSERT_EQ(SyncPurgeAllRecs(handle), kSyncOk);
  EXPECT_EQ(SyncCloseDB(handle), kSyncErrWriteBack);
  EXPECT_TRUE(Contains(reports_.All(), DbPath("KRZ7clok") + ".tmp: create failed"))
      << reports_.All();
  EXPECT_EQ(test::ReadFile(DbPath("KRZ7clok")), original);
  EXPECT_EQ(SyncCloseDB(handle), kSyncErrBadHandle);
}

// Unregistering with a database still open writes its changes back.
TEST_F(SyncStandInTest, UnregisterClosesTheOpenDatabaseKeepingItsChanges) {
  PutDb("KRZ7pref", {{0x40, 1, {1}}});
  const uint8_t handle = Open("KRZ7pref");
  ASSERT_EQ(SyncPurgeAllRecs(handle), kSyncOk);
  EXPECT_EQ(SyncUnRegisterConduit(conduit_), kSyncOk);
  EXPECT_TRUE(test::ReadImage(test::ReadFile(DbPath("KRZ7pref"))).records.empty());
  uint16_t count = 0;
  EXPECT_EQ(SyncGetDBRecordCount(handle, &count), kSyncErrBadHandle);
}

}  // namespace
}  // namespace sormel
