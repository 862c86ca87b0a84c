// Whole HotSyncs through OpenConduit: the road of the session (trace file and
// HotSync log), what reaches the PC and the handheld, and what each failing
// step does to both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "handheld/record_list.h"
#include "standins/syncmgr/syncmgr.h"
#include "session/process_state.h"
#include "session/settings.h"
#include "tests/session/session_fixture.h"
#include "tests/support/fault_env.h"

namespace sormel::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Record images as the handheld must hold them, written out by hand.
Bytes Image(size_t size, std::initializer_list<std::pair<size_t, Bytes>> parts) {
  Bytes bytes(size, 0);
  for (const auto& [offset, part] : parts)
    std::copy(part.begin(), part.end(), bytes.begin() + offset);
  return bytes;
}
Bytes Text(const char* s) {
  return Bytes(s, s + std::strlen(s));
}

const Bytes kTime20021008_123456 = {0xB9, 0xC8, 0x81, 0x70};  // 3116925296
const Bytes kTime20010101 = {0xB6, 0x75, 0x79, 0x00};         // 3061152000

const char kClockText[] =
    "12:34:56 10/08/02,0A1B2C3D,Front door,7\r\n"
    "00:00:00 01/01/2001,01020304,\"Hall, upstairs\",300\r\n"
    "too,few\r\n";
const char kButtonText[] = "12:34:56 10/08/02,0A0B0C0D0E0F10,Front door\n";
const char kUpdateText[] = "12:34:56 10/08/2002,DEADBEEF,ignored,5\n";
const char kPrefText[] = "12:34:56 10/08/02,0102030405060708,1,2,3,4,5,6,99,42\n";

std::vector<Bytes> ExpectedClock() {
  return {
      Image(50, {{0, kTime20021008_123456},
                 {8, {0x0A, 0x1B, 0x2C, 0x3D}},
                 {12, Text("Front door")},
                 {45, {7}}}),
      Image(50, {{0, kTime20010101}, {8, {1, 2, 3, 4}}, {12, Text("Hall, upstairs")}, {45, {44}}})};
}
std::vector<Bytes> ExpectedButton() {
  return {Image(81, {{0, kTime20021008_123456},
                     {8, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}},
                     {15, Text("Front door\n")}})};
}
std::vector<Bytes> ExpectedUpdate() {
  return {Image(13, {{0, kTime20021008_123456}, {8, {0xDE, 0xAD, 0xBE, 0xEF}}, {12, {5}}})};
}
std::vector<Bytes> ExpectedPref() {
  return {Image(573, {{0, kTime20021008_123456},
                      {4, {1, 2, 3, 4, 5, 6, 7, 8}},
                      {12, {1, 2, 3, 4, 5, 6}},
                      {18, {0x42, 42, 0xFF}}})};
}

const Bytes kDateEntry = {0, 0, 0, 0, 8, 10, 0, 6, 0};  // 8 October 2002
const Bytes kButtonEntry = {0x02, 0, 0, 0, 0x01, 0xB8, 0x1C, 0x3B, 0x2F};
const Bytes kGroupHeader = {0, 2, 0, 0, 0, 0, 0, 0, 0};
const Bytes kMember1 = {0x11, 0x22, 0x33, 0x44, 0x00, 0x2A, 0x96, 0xC8, 0xB9};
const Bytes kMember2 = {0x55, 0x66, 0x77, 0x88, 0x00, 0x2A, 0x96, 0xC8, 0xB9};
const Bytes kSkipEntry = {0xFF, 1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kEarlyButton = {0x02, 0, 0, 0, 0x01, 0xB8, 0x1C, 0x00, 0x01};

const char kOldEvents[] = "11:11:11 01/01/03,00000000,0000000000000000\n";
const char kNewEvents[] =
    "08:25:02 10/08/02,0A1B2C3D,0200000001B81CA2\n"
    "14:03:22 10/08/02,11223344,0200000001B81CA2\n"
    "14:03:22 10/08/02,55667788,0200000001B81CA2\n"
    "08:25:02 10/08/02,0A1B2C3D,0200000001B81CA2\n"
    "00:00:02 01/01/04,01020304,0200000001B81CA2\n";

class SessionTest : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    PutDatabase("KRZ7clok", {Bytes(50, 0x11), Bytes(50, 0x22)});
    PutDatabase("KRZ7ibut", {Bytes(81, 0x33)});
    PutDatabase("KRZ7evnt",
                {EventRecord({0x0A, 0x1B, 0x2C, 0x3D}, {kDateEntry, kButtonEntry, kGroupHeader,
                                                        kMember1, kMember2, kButtonEntry}),
                 EventRecord({1, 2, 3, 4}, {kSkipEntry, kEarlyButton})});
    PutDatabase("KRZ7updt", {Bytes(13, 0x44)});
    PutDatabase("KRZ7pref", {Bytes(573, 0x55)});
    WriteFile(data_ / "KRZ7clok.TXT", kClockText);
    WriteFile(data_ / "KRZ7ibut.TXT", kButtonText);
    WriteFile(data_ / "KRZ7updt.TXT", kUpdateText);
    WriteFile(data_ / "KRZ7pref.TXT", kPrefText);
    WriteFile(data_ / "Events.TXT", kOldEvents);
  }
};

const char kCleanTrace[] =
    "OpenConduit starting\n"
    " SyncRegisterConduit ..OK\n"
    "YornsOpenConduit\n"
    "Loading Profiles\n"
    "Starting Synch operation: Download\n"
    "OpenRemoteDatabase... CopyHHtoPC.\n"
    "SyncPurgeAllRecs..\n"
    "OpenRemoteDatabase... CopyHHtoPC.\n"
    "SyncPurgeAllRecs..\n"
    "OpenRemoteDatabase... CopyHHtoPC.\n"
    "WriteEvtToTextFile.\n"
    "SyncPurgeAllRecs..\n"
    "OpenRemoteDatabase... CopyHHtoPC.\n"
    "SyncPurgeAllRecs..\n"
    "OpenRemoteDatabase... CopyHHtoPC.\n"
    "SyncPurgeAllRecs..\n"
    "Starting Synch operation: Upload\n"
    "ReadClkFromTextFile 2 records\n"
    "OpenRemoteDatabase... CopyPCtoHH.\n"
    "ReadBtnFromTextFile  1 records\n"
    "OpenRemoteDatabase... CopyPCtoHH.\n"
    "OpenRemoteDatabase... ReadUpdFormTextFile 1 records\n"
    "OpenRemoteDatabase... CopyPCtoHH.\n"
    "ReadprfFormTextFile 1 records\n"
    "OpenRemoteDatabase... CopyPCtoHH.\n";

TEST_F(SessionTest, CleanSessionMovesEventsToThePcAndConfigurationToTheHandheld) {
  EXPECT_EQ(Sync(), 0);
  EXPECT_EQ(Trace(), kCleanTrace);
  EXPECT_EQ(LogEntries(), (std::vector<std::pair<int32_t, std::string>>{{19, ""}, {20, "Sormel"}}));
  EXPECT_EQ(Events(), std::string(kOldEvents) + kNewEvents);
  EXPECT_TRUE(RecordsOf("KRZ7evnt").empty());
  EXPECT_EQ(RecordsOf("KRZ7clok"), ExpectedClock());
  EXPECT_EQ(RecordsOf("KRZ7ibut"), ExpectedButton());
  EXPECT_EQ(RecordsOf("KRZ7updt"), ExpectedUpdate());
  EXPECT_EQ(RecordsOf("KRZ7pref"), ExpectedPref());
  for (const auto& record : GetDatabase("KRZ7clok").records) {
    EXPECT_EQ(record.attributes, 0x40);
    EXPECT_EQ(record.category, 0);
  }
  EXPECT_EQ(syncTypeAfter_, 3);
}

// --- Handheld folders as backup tools leave them -------------------------------

namespace fs = std::filesystem;

// The names of the files in a folder, sorted.
std::vector<std::string> FilesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The lines the Sync Manager reports while `run` runs.
template <class Run>
std::vector<std::string> SyncManagerMessagesOf(Run&& run) {
  std::vector<std::string> messages;
  SyncHostSetMessageSink(
      [](const char* message, void* ctx) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(message);
      },
      &messages);
  run();
  SyncHostSetMessageSink(nullptr, nullptr);
  return messages;
}

// Each database is found by the name in its file's header, whatever the file
// is called, and written back to that same file: every way of naming the
// files gives exactly what the plain NAME.pdb folder gives.
TEST_F(SessionTest, DatabasesAreFoundByTheNameInTheirHeader) {
  const struct {
    const char* style;
    std::string (*fileOf)(const std::string& database);
  } styles[] = {
      {"upper case", [](const std::string& db) { return Upper(db) + ".PDB"; }},
      {"upper-case extension", [](const std::string& db) { return db + ".PDB"; }},
      {"a prefix", [](const std::string& db) { return "Sormel_" + db + ".pdb"; }},
      {"a suffix and mixed case", [](const std::string& db) { return db + " (1).Pdb"; }},
      {"names unrelated to the databases",
       [](const std::string& db) { return std::string(1, db[4]) + "_from_backup.pdb"; }},
  };
  for (const auto& c : styles) {
    SCOPED_TRACE(c.style);
    std::filesystem::remove_all(handheld_);  // no file of the last style left
    SetUp();
    std::vector<std::string> files;
    for (const char* db : kDatabases) {
      fs::rename(PdbPath(db), handheld_ / c.fileOf(db));
      files.push_back(c.fileOf(db));
    }
    std::sort(files.begin(), files.end());

    EXPECT_EQ(Sync(), 0);
    EXPECT_EQ(Trace(), kCleanTrace);
    EXPECT_EQ(Events(), std::string(kOldEvents) + kNewEvents);
    // Windows' file names know no case: there only the names count.
    const auto folded = [](std::vector<std::string> names) {
#if defined(_WIN32)
      for (std::string& name : names) name = Upper(name);
      std::sort(names.begin(), names.end());
#endif
      return names;
    };
    EXPECT_EQ(folded(FilesIn(handheld_)), folded(files))
        << "a file was renamed, added or left behind";
    const auto recordsIn = [&](const char* db) {
      PdbDatabase read;
      std::string message;
      EXPECT_EQ(ReadPdbFile((handheld_ / c.fileOf(db)).string(), &read, &message), PdbError::kNone)
          << message;
      EXPECT_EQ(read.name, db);
      std::vector<Bytes> records;
      for (const auto& r : read.records) records.push_back(r.data);
      return records;
    };
    EXPECT_TRUE(recordsIn("KRZ7evnt").empty());
    EXPECT_EQ(recordsIn("KRZ7clok"), ExpectedClock());
    EXPECT_EQ(recordsIn("KRZ7ibut"), ExpectedButton());
    EXPECT_EQ(recordsIn("KRZ7updt"), ExpectedUpdate());
    EXPECT_EQ(recordsIn("KRZ7pref"), ExpectedPref());
  }
}

// Two files holding one database: which one the HotSync should change cannot
// be known, so it does not start; the message names the database and both
// files, and nothing is changed.
TEST_F(SessionTest, TwoFilesOfOneDatabaseStopTheHotSyncBeforeItStarts) {
  fs::copy_file(PdbPath("KRZ7evnt"), handheld_ / "KRZ7evnt copy.PDB");
  std::vector<std::string> before;
  for (const std::string& file : FilesIn(handheld_)) before.push_back(ReadFile(handheld_ / file));
  const std::vector<std::string> messages =
      SyncManagerMessagesOf([&] { EXPECT_EQ(Sync(), kSyncErrDuplicateDatabase); });
  EXPECT_EQ(Trace(), "OpenConduit starting\n SyncRegisterConduit ..Failed. return value " +
                         std::to_string(kSyncErrDuplicateDatabase) + "\n");
  ASSERT_EQ(messages.size(), 1u);
  for (const std::string& part : {std::string("\"KRZ7evnt\""), PdbPath("KRZ7evnt"),
                                  (handheld_ / "KRZ7evnt copy.PDB").string()}) {
    EXPECT_NE(messages[0].find(part), std::string::npos) << messages[0];
  }
  std::vector<std::string> after;
  for (const std::string& file : FilesIn(handheld_)) after.push_back(ReadFile(handheld_ / file));
  EXPECT_EQ(after, before);
  EXPECT_EQ(Events(), kOldEvents);
  EXPECT_EQ(HsLogEntryCount(), 0);
}

// A file that is no database stops only a HotSync that needs it, with a
// message naming the file.
TEST_F(SessionTest, AFileThatIsNoDatabaseStopsOnlyTheHotSyncThatNeedsIt) {
  WriteFile(handheld_ / "Junk.pdb", "not a database");
  EXPECT_EQ(Sync(), 0);
  EXPECT_EQ(Trace(), kCleanTrace);

  SetUp();
  fs::remove(PdbPath("KRZ7evnt"));
  WriteFile(handheld_ / "KRZ7EVNT.PDB", "cut short");
  const std::vector<std::string> messages =
      SyncManagerMessagesOf([&] { EXPECT_EQ(Sync(), kSyncErrBadDatabase); });
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find((handheld_ / "KRZ7EVNT.PDB").string()), std::string::npos)
      << messages[0];
  EXPECT_EQ(ReadFile(handheld_ / "KRZ7EVNT.PDB"), "cut short");
  EXPECT_EQ(Events(), kOldEvents);
}

TEST_F(SessionTest, NullProgressFunctionDoesNothing) {
  SyncProperties properties{};
  EXPECT_EQ(OpenConduit(nullptr, properties), -1);
  EXPECT_EQ(Trace(),
            "OpenConduit starting\n\tInvalid parameter when calling the function OpenConduit.\n");
  EXPECT_EQ(HsLogEntryCount(), 0);
  EXPECT_EQ(RecordsOf("KRZ7evnt").size(), 2u);
}

TEST_F(SessionTest, FailedRegistrationEndsBeforeTheSession) {
  ASSERT_EQ(SyncHostInjectFault("register", 1, 5), 0);
  EXPECT_EQ(Sync(), 5);
  EXPECT_EQ(Trace(), "OpenConduit starting\n SyncRegisterConduit ..Failed. return value 5\n");
  EXPECT_EQ(HsLogEntryCount(), 0);
  EXPECT_EQ(RecordsOf("KRZ7evnt").size(), 2u);
}

TEST_F(SessionTest, FailedOpenInTheDownloadPassEndsTheSessionAtOnce) {
  ASSERT_EQ(SyncHostInjectFault("open", 4, 0x4321), 0);  // KRZ7updt, download pass
  EXPECT_EQ(Sync(), 0x4321);
  EXPECT_EQ(LogEntries(), (std::vector<std::pair<int32_t, std::string>>{
                              {19, ""}, {8, "Sormel"}, {21, "Sormel"}}));
  EXPECT_NE(
      Trace().find("WriteEvtToTextFile.\nSyncPurgeAllRecs..\nOpenRemoteDatabase... Failed..\n"),
      std::string::npos);
  EXPECT_EQ(Trace().find("Upload"), std::string::npos);
  EXPECT_TRUE(RecordsOf("KRZ7clok").empty());
  EXPECT_TRUE(RecordsOf("KRZ7ibut").empty());
  EXPECT_TRUE(RecordsOf("KRZ7evnt").empty());
  EXPECT_EQ(Events(), std::string(kOldEvents) + kNewEvents);
  EXPECT_EQ(RecordsOf("KRZ7updt"), std::vector<Bytes>{Bytes(13, 0x44)});
  EXPECT_EQ(RecordsOf("KRZ7pref"), std::vector<Bytes>{Bytes(573, 0x55)});
  EXPECT_EQ(syncTypeAfter_, 2);
}

TEST_F(SessionTest, UnwritableEventFileKeepsTheEventsOnTheHandheldAndGoesOn) {
  // The events file's folder does not exist: the file cannot be opened.
  WriteFile(dir_.path() / "win.ini",
            "[Sormel]\nDatabasePath=" + (data_ / "missing" / "x.mdb").string() + "\n");
  EXPECT_EQ(Sync(), 2);
  EXPECT_EQ(RecordsOf("KRZ7evnt").size(), 2u);
  // No purge follows the failed step, and no trace line of its own.
  EXPECT_NE(Trace().find("WriteEvtToTextFile.\nOpenRemoteDatabase... "), std::string::npos);
  EXPECT_NE(Trace().find("Starting Synch operation: Upload\n"), std::string::npos);
  EXPECT_EQ(LogEntries().back(), (std::pair<int32_t, std::string>{21, "Sormel"}));
}

TEST_F(SessionTest, TheLaterOfTwoFailingStepsIsTheResult) {
  ASSERT_EQ(SyncHostInjectFault("purge", 1, 0x4501), 0);  // Clock, download
  ASSERT_EQ(SyncHostInjectFault("write", 2, 0x4502), 0);  // second Clock record, upload
  EXPECT_EQ(Sync(), 0x4502);
  EXPECT_EQ(LastSyncError, 0x4502);
  // The unpurged Clock database kept its old records; the upload wrote its
  // first record before the failing write.
  EXPECT_EQ(RecordsOf("KRZ7clok").size(), 3u);
  EXPECT_EQ(RecordsOf("KRZ7ibut"), ExpectedButton());
}

TEST_F(SessionTest, FailedEventReadKeepsTheEventDatabase) {
  // Reads 1-3 are Clock (the third finds no record), 4-5 Button, 6-7 Event.
  ASSERT_EQ(SyncHostInjectFault("read", 7, 0x4400), 0);  // second Event record
  EXPECT_EQ(Sync(), 0x4400);
  EXPECT_EQ(RecordsOf("KRZ7evnt").size(), 2u);
  // What was read still reached the PC; it comes again with the next HotSync.
  EXPECT_NE(Events().find("0A1B2C3D"), std::string::npos);
}

TEST_F(SessionTest, EmptyEventDatabaseIsStillPurgedWithoutAnEventFileWrite) {
  PutDatabase("KRZ7evnt", {});
  EXPECT_EQ(Sync(), 0);
  EXPECT_EQ(Trace().find("WriteEvtToTextFile"), std::string::npos);
  EXPECT_EQ(Events(), kOldEvents);
}

TEST_F(SessionTest, MissingTextFileLeavesItsDatabaseEmpty) {
  std::filesystem::remove(data_ / "KRZ7clok.TXT");
  EXPECT_EQ(Sync(), 0);
  EXPECT_NE(Trace().find("ReadClkFromTextFile 0 records\n"), std::string::npos);
  EXPECT_TRUE(RecordsOf("KRZ7clok").empty());
}

TEST_F(SessionTest, ReaderOutOfMemoryIsRecordedAsTheStepsError) {
  // The download pass finds only empty databases and allocates nothing; the
  // upload pass starts with the Clock reader, whose two lines take one block.
  PutDatabase("KRZ7clok", {});
  PutDatabase("KRZ7ibut", {});
  PutDatabase("KRZ7evnt", {});
  PutDatabase("KRZ7updt", {});
  PutDatabase("KRZ7pref", {});
  sormel::test::FaultEnv env;
  env.FailAllocationAt(1);  // the Clock reader's block
  EXPECT_EQ(Sync(), 1);
  EXPECT_TRUE(RecordsOf("KRZ7clok").empty());
  EXPECT_EQ(RecordsOf("KRZ7ibut"), ExpectedButton());
  EXPECT_EQ(FaultCode, 0);
}

TEST_F(SessionTest, IncomingSyncTypeHasNoEffect) {
  for (int32_t incoming : {0, 2, 3, -1}) {
    SetUp();
    SyncProperties properties{};
    properties.syncType = incoming;
    EXPECT_EQ(OpenConduit(&Progress, properties), 0);
    EXPECT_EQ(Trace(), kCleanTrace) << "incoming sync type " << incoming;
    EXPECT_STREQ(properties.dbNames[2], "KRZ7evnt");
  }
}

TEST_F(SessionTest, DataFolderTooLongForThePathBufferLosesNothing) {
  std::string folder = "/" + std::string(255, 'd') + "/";
  WriteFile(dir_.path() / "win.ini", "[Sormel]\nDatabasePath=" + folder + "x.mdb\n");
  EXPECT_EQ(Sync(), 2);
  EXPECT_EQ(RecordsOf("KRZ7evnt").size(), 2u);  // the events stay on the handheld
  // The value fills the whole profile buffer, so it may have been cut: no
  // path is built on it.
  EXPECT_STREQ(DataDirectory, "");
}

}  // namespace
}  // namespace sormel::test
