// Palm database files: parsing, building and writing them safely.
#include "palm/pdb/pdb_file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "handheld_test_support.h"
#include "tests/support/fault_env.h"

namespace sormel {
namespace {

using test::Bytes;

// A database written out by hand: header, two entries, padding, app info,
// sort info, two records; 107 bytes.
const Bytes kImage = {
    'S',  'o',  'r',  'm',  'e',  'l',  0,    0,    0, 0, 0, 0, 0, 0, 0, 0,  // name
    0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0,  //
    0x00, 0x08,                                                              // 32 attributes
    0x00, 0x02,                                                              // 34 version
    0xD0, 0xC1, 0xB2, 0xA3,                                                  // 36 created
    0xD0, 0xC1, 0xB2, 0xA4,                                                  // 40 modified
    0x00, 0x00, 0x00, 0x00,                                                  // 44 backed up
    0x00, 0x00, 0x00, 0x11,                          // 48 modification number
    0x00, 0x00, 0x00, 0x60,                          // 52 app info at 96
    0x00, 0x00, 0x00, 0x63,                          // 56 sort info at 99
    'D',  'A',  'T',  'A',                           // 60 type
    'K',  'R',  'Z',  '7',                           // 64 creator
    0x00, 0x34, 0x50, 0x00,                          // 68 unique id seed
    0x00, 0x00, 0x00, 0x00,                          // 72 next record list
    0x00, 0x02,                                      // 76 two records
    0x00, 0x00, 0x00, 0x65, 0x53, 0x00, 0x0A, 0x0B,  // 78 at 101, dirty+secret, cat 3
    0x00, 0x00, 0x00, 0x69, 0x4F, 0x12, 0x34, 0x56,  // 86 at 105, dirty, cat 15
    0x00, 0x00,                                      // 94 padding
    0xAA, 0xBB, 0xCC,                                // 96 app info
    0xDD, 0xEE,                                      // 99 sort info
    0x41, 0x42, 0x43, 0x44,                          // 101 record 0
    0xFE, 0xFF,                                      // 105 record 1
};

// What kImage holds.
PdbDatabase ImageDatabase() {
  PdbDatabase db;
  db.name = "Sormel";
  db.attributes = 0x0008;
  db.version = 2;
  db.creationDate = 0xD0C1B2A3;
  db.modificationDate = 0xD0C1B2A4;
  db.backupDate = 0;
  db.modificationNumber = 0x11;
  db.type = {'D', 'A', 'T', 'A'};
  db.creator = {'K', 'R', 'Z', '7'};
  db.uniqueIdSeed = 0x00345000;
  db.appInfo = {0xAA, 0xBB, 0xCC};
  db.sortInfo = {0xDD, 0xEE};
  db.records = {{0x50, 3, 0x000A0B, {0x41, 0x42, 0x43, 0x44}}, {0x40, 15, 0x123456, {0xFE, 0xFF}}};
  return db;
}

void ExpectSameDatabase(const PdbDatabase& got, const PdbDatabase& want) {
  test::ExpectSameHeader(got, want);
  test::ExpectSameRecords(got.records, want.records);
}

TEST(PdbImageTest, ParsesEveryFieldOfAHandWrittenImage) {
  PdbDatabase db;
  std::string message;
  ASSERT_EQ(ParsePdb(kImage, &db, &message), PdbError::kNone) << message;
  ExpectSameDatabase(db, ImageDatabase());
}

TEST(PdbImageTest, BuildsTheHandWrittenImage) {
  Bytes bytes;
  std::string message;
  ASSERT_EQ(SerializePdb(ImageDatabase(), &bytes, &message), PdbError::kNone) << message;
  EXPECT_EQ(bytes, kImage);
}

// Forms other writers produce that are still sound.
TEST(PdbImageTest, AcceptsSoundVariants) {
  test::ImageHeader header;
  struct Case {
    const char* label;
    Bytes bytes;
    std::string name;
    std::vector<Bytes> records;
  };
  std::vector<Case> cases;
  {  // data right after the entries, without the two padding bytes
    Bytes b = test::BuildImage(header, {{0x40, 1, {7, 8}}});
    b.erase(b.begin() + 86, b.begin() + 88);
    test::Put32(b, 78, 86);
    cases.push_back({"NoPadding", b, "TestDB", {{7, 8}}});
  }
  {  // a name filling all 32 bytes, no NUL
    test::ImageHeader h = header;
    h.name = std::string(32, 'n');
    cases.push_back({"FullLengthName", test::BuildImage(h, {}), std::string(32, 'n'), {}});
  }
  cases.push_back({"IdZeroTwice",
                   test::BuildImage(header, {{0x40, 0, {1}}, {0x40, 0, {2}}}),
                   "TestDB",
                   {{1}, {2}}});
  cases.push_back({"EmptyRecordsAtTheEnd",
                   test::BuildImage(header, {{0x40, 5, {9}}, {0x40, 6, {}}, {0x40, 7, {}}}),
                   "TestDB",
                   {{9}, {}, {}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PdbDatabase db;
    std::string message;
    ASSERT_EQ(ParsePdb(c.bytes, &db, &message), PdbError::kNone) << message;
    EXPECT_EQ(db.name, c.name);
    ASSERT_EQ(db.records.size(), c.records.size());
    for (size_t i = 0; i < c.records.size(); ++i) EXPECT_EQ(db.records[i].data, c.records[i]);
  }
}

TEST(PdbImageTest, RejectsMalformedImagesSayingWhatAndWhere) {
  const PdbError expected[] = {
      PdbError::kTruncatedHeader,   PdbError::kTruncatedHeader,     PdbError::kNotRecordDatabase,
      PdbError::kChainedRecordList, PdbError::kRecordListTruncated, PdbError::kRecordListTruncated,
      PdbError::kOffsetOutsideFile, PdbError::kOffsetOutsideFile,   PdbError::kOffsetsOutOfOrder,
      PdbError::kOffsetsOutOfOrder, PdbError::kOffsetsOutOfOrder,   PdbError::kDuplicateUniqueId,
  };
  const auto cases = test::MalformedImages();
  ASSERT_EQ(cases.size(), std::size(expected));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    PdbDatabase db;
    std::string message;
    EXPECT_EQ(ParsePdb(cases[i].bytes, &db, &message), expected[i]);
    EXPECT_NE(message.find(cases[i].messagePart), std::string::npos) << message;
  }
}

TEST(PdbImageTest, RefusesToBuildWhatTheFormatCannotHold) {
  struct Case {
    const char* label;
    void (*spoil)(PdbDatabase&);
    PdbError expected;
    const char* messagePart;
  };
  const Case cases[] = {
      {"TooManyRecords", [](PdbDatabase& db) { db.records.resize(65536); }, PdbError::kTooLarge,
       "65536 records"},
      {"LongName", [](PdbDatabase& db) { db.name = std::string(33, 'x'); },
       PdbError::kFieldOutOfRange, "name of 33 bytes"},
      {"ResourceAttribute", [](PdbDatabase& db) { db.attributes = 0x0001; },
       PdbError::kFieldOutOfRange, "resource database"},
      {"Category16", [](PdbDatabase& db) { db.records[1].category = 16; },
       PdbError::kFieldOutOfRange, "record 1"},
      {"FlagInCategoryNibble", [](PdbDatabase& db) { db.records[0].attributes = 0x41; },
       PdbError::kFieldOutOfRange, "record 0"},
      {"IdWiderThan24Bits", [](PdbDatabase& db) { db.records[1].uniqueId = 0x1000000; },
       PdbError::kFieldOutOfRange, "record 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PdbDatabase db = ImageDatabase();
    c.spoil(db);
    Bytes bytes = {1, 2, 3};
    std::string message;
    EXPECT_EQ(SerializePdb(db, &bytes, &message), c.expected);
    EXPECT_NE(message.find(c.messagePart), std::string::npos) << message;
    EXPECT_EQ(bytes, (Bytes{1, 2, 3}));
  }
}

class PdbFileTest : public ::testing::Test {
 protected:
  test::TempFolder folder_;
  const std::string path_ = folder_.File("Sormel.pdb");
  const Bytes old_ = test::WellFormedBase();
};

TEST_F(PdbFileTest, MissingFileIsToldApartFromABadOne) {
  PdbDatabase db;
  std::string message;
  EXPECT_EQ(ReadPdbFile(path_, &db, &message), PdbError::kFileMissing);
  EXPECT_EQ(message, path_ + ": no such file");

  test::WriteFile(path_, Bytes(10, 0));
  EXPECT_EQ(ReadPdbFile(path_, &db, &message), PdbError::kTruncatedHeader);
  EXPECT_EQ(message.rfind(path_ + ": bad header", 0), 0u) << message;
}

TEST_F(PdbFileTest, WriteReplacesTheFileAndLeavesNoTemporary) {
  test::WriteFile(path_, old_);
  std::string message;
  ASSERT_EQ(WritePdbFileAtomically(path_, ImageDatabase(), &message), PdbError::kNone) << message;
  EXPECT_EQ(test::ReadFile(path_), kImage);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));

  PdbDatabase db;
  ASSERT_EQ(ReadPdbFile(path_, &db, &message), PdbError::kNone) << message;
  ExpectSameDatabase(db, ImageDatabase());
}

#if defined(__linux__)
int OpenDescriptors() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Replacing a file opens the old one too (to let its cached pages go):
// nothing is left open, whether the rename succeeds or fails, and the file
// holds the new image each time.
TEST_F(PdbFileTest, ReplacingLeavesNoDescriptorOpen) {
  const int before = OpenDescriptors();
  const PdbDatabase small = ImageDatabase();
  PdbDatabase large = small;  // 41 records of 60000 bytes: 2.4 MB
  large.records[0].data.assign(60000, 0x5A);
  for (uint32_t i = 0; i < 40; ++i) {
    large.records.push_back(large.records[0]);
    large.records.back().uniqueId = 0x100 + i;
  }
  const PdbDatabase* const versions[] = {&large, &large, &small, &large};
  for (const PdbDatabase* db : versions) {
    std::string message;
    ASSERT_EQ(WritePdbFileAtomically(path_, *db, &message), PdbError::kNone) << message;
    PdbDatabase read;
    ASSERT_EQ(ReadPdbFile(path_, &read, &message), PdbError::kNone) << message;
    ExpectSameDatabase(read, *db);
  }
  // A folder in the file's place: opened as the old file, then the rename
  // fails.
  const std::string folderInPlace = folder_.File("Folder.pdb");
  std::filesystem::create_directories(folderInPlace + "/inside");
  std::string message;
  EXPECT_EQ(WritePdbFileAtomically(folderInPlace, ImageDatabase(), &message), PdbError::kFileIo);
  EXPECT_NE(message.find("rename over"), std::string::npos) << message;
  EXPECT_EQ(OpenDescriptors(), before);
}
#endif

// The temporary file cannot be made (its name is taken by a folder): the
// write fails naming it, the old file is whole, and the folder is left be.
TEST_F(PdbFileTest, FailedWriteLeavesTheOldFile) {
  test::WriteFile(path_, old_);
  std::filesystem::create_directory(path_ + ".tmp");
  std::string message;
  EXPECT_EQ(WritePdbFileAtomically(path_, ImageDatabase(), &message), PdbError::kFileIo);
  EXPECT_EQ(message.rfind(path_ + ".tmp: create failed", 0), 0u) << message;
  EXPECT_EQ(test::ReadFile(path_), old_);
  EXPECT_TRUE(std::filesystem::is_directory(path_ + ".tmp"));

  const std::string nowhere = folder_.File("no-such-folder/Sormel.pdb");
  EXPECT_EQ(WritePdbFileAtomically(nowhere, ImageDatabase(), &message), PdbError::kFileIo);
  EXPECT_FALSE(std::filesystem::exists(nowhere));
}

// Windows runs a death test's statement in a new process that sets the
// fixture up afresh, in a temporary folder of its own, so this test can only
// watch the crash where the child process is a fork of the test.
#if !defined(_WIN32)
using PdbFileDeathTest = PdbFileTest;

// The process is killed after the new image is complete on disk but before
// the rename: the old database is still whole and readable, and the next
// write goes through.
TEST_F(PdbFileDeathTest, CrashBeforeTheRenameLeavesTheOldDatabase) {
  test::WriteFile(path_, old_);
  EXPECT_EXIT(
      {
        test::FaultEnv env;
        env.SetBeforeRename([](const char*) { std::raise(SIGKILL); });
        std::string message;
        WritePdbFileAtomically(path_, ImageDatabase(), &message);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_EQ(test::ReadFile(path_), old_);
  EXPECT_EQ(test::ReadFile(path_ + ".tmp"), kImage);

  PdbDatabase db;
  std::string message;
  ASSERT_EQ(ReadPdbFile(path_, &db, &message), PdbError::kNone) << message;
  EXPECT_EQ(db.records.size(), 3u);

  ASSERT_EQ(WritePdbFileAtomically(path_, ImageDatabase(), &message), PdbError::kNone) << message;
  EXPECT_EQ(test::ReadFile(path_), kImage);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}
#endif

}  // namespace
}  // namespace sormel
