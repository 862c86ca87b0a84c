// Palm resource database files (.prc): parsing, building and writing them,
// and telling them from record databases.
#include <gtest/gtest.h>

#include <filesystem>
#include <variant>

#include "base/coding.h"
#include "handheld_test_support.h"
#include "palm/pdb/pdb_file.h"

namespace sormel {
namespace {

using test::Bytes;

// Where the fields lie in a resource database file, written out here apart
// from the production constants so that the tests check those too.
constexpr size_t kAttributesAt = 32;
constexpr size_t kAppInfoAt = 52;
constexpr size_t kSortInfoAt = 56;
constexpr size_t kNextListAt = 72;
constexpr size_t kCountAt = 76;
// The entries start right after the two-byte count at 76, so entry n lies at 78 + 10 * n.
constexpr size_t kEntry0 = 78;  // resource entries: 10 bytes each
constexpr size_t kEntry1 = 88;
// These three count from the start of an entry, not of the file: a four-byte type, a two-byte id,
// then a four-byte offset into the file.
constexpr size_t kEntryType = 0;
constexpr size_t kEntryId = 4;
constexpr size_t kEntryOffset = 6;

// A resource database written out by hand: header, two resource entries,
// padding, app info, sort info, two resources; 112 bytes.
const Bytes kImage = {
    'T',  'o',  'o',  'l',  's',  0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0,  // name
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0,  //
    0x00, 0x09,                                                                    // 32 attributes
    0x00, 0x03,                                                                    // 34 version
    0xD0, 0xC1, 0xB2, 0xA3,                                                        // 36 created
    0xD0, 0xC1, 0xB2, 0xA4,                                                        // 40 modified
    0xD0, 0xC1, 0xB2, 0xA5,                                                        // 44 backed up
    0x00, 0x00, 0x00, 0x07,                                      // 48 modification number
    0x00, 0x00, 0x00, 0x64,                                      // 52 app info at 100
    0x00, 0x00, 0x00, 0x67,                                      // 56 sort info at 103
    'a',  'p',  'p',  'l',                                       // 60 type
    'T',  'O',  'O',  'L',                                       // 64 creator
    0x00, 0x00, 0x00, 0x00,                                      // 68 unique id seed
    0x00, 0x00, 0x00, 0x00,                                      // 72 next record list
    0x00, 0x02,                                                  // 76 two resources
    'c',  'o',  'd',  'e',  0x00, 0x01, 0x00, 0x00, 0x00, 0x69,  // 78 'code' 1 at 105
    't',  'A',  'I',  'B',  0x03, 0xE8, 0x00, 0x00, 0x00, 0x6D,  // 88 'tAIB' 1000 at 109
    0x00, 0x00,                                                  // 98 padding
    0xAA, 0xBB, 0xCC,                                            // 100 app info
    0xDD, 0xEE,                                                  // 103 sort info
    0x4E, 0x56, 0x00, 0x00,                                      // 105 'code' 1
    0x01, 0x02, 0x03,                                            // 109 'tAIB' 1000
};

// What kImage holds.
PrcDatabase ImageDatabase() {
  // Must be kept in step with kImage by hand, since the tests compare the two in both directions.
  PrcDatabase db;
  db.name = "Tools";
  // Bit 0x0001 is what marks a resource database; with 0x0008 alone the tests below expect the
  // file to be taken for a record database.
  db.attributes = 0x0009;
  db.version = 3;
  db.creationDate = 0xD0C1B2A3;
  db.modificationDate = 0xD0C1B2A4;
  db.backupDate = 0xD0C1B2A5;
  db.modificationNumber = 7;
  db.type = {'a', 'p', 'p', 'l'};
  db.creator = {'T', 'O', 'O', 'L'};
  db.uniqueIdSeed = 0;
  db.appInfo = {0xAA, 0xBB, 0xCC};
  db.sortInfo = {0xDD, 0xEE};
  // The file stores no sizes. A resource runs to the next one's offset, 109 - 105 = 4 bytes here,
  // and the last runs to the end of the file, 112 - 109 = 3 bytes.
  db.resources = {{{'c', 'o', 'd', 'e'}, 1, {0x4E, 0x56, 0x00, 0x00}},
                  {{'t', 'A', 'I', 'B'}, 1000, {0x01, 0x02, 0x03}}};
  return db;
}

void ExpectSameDatabase(const PrcDatabase& got, const PrcDatabase& want) {
  test::ExpectSameHeader(got, want);
  test::ExpectSameResources(got.resources, want.resources);
}

TEST(PrcImageTest, ParsesEveryFieldOfAHandWrittenImage) {
  PrcDatabase db;
  std::string message;
  ASSERT_EQ(ParsePrc(kImage, &db, &message), PdbError::kNone) << message;
  ExpectSameDatabase(db, ImageDatabase());
}

TEST(PrcImageTest, BuildsTheHandWrittenImage) {
  Bytes bytes;
  std::string message;
  // The comparison is byte for byte, so it also fixes the layout the builder chooses: two zero
  // bytes after the entries, then app info, sort info and the resources in list order.
  ASSERT_EQ(SerializePrc(ImageDatabase(), &bytes, &message), PdbError::kNone) << message;
  EXPECT_EQ(bytes, kImage);
}

// Forms other writers produce that are still sound, each read as written.
TEST(PrcImageTest, AcceptsSoundVariants) {
  struct Case {
    const char* label;
    Bytes bytes;
    std::string name;
    Bytes appInfo;
    Bytes sortInfo;
    std::vector<Bytes> resources;
  };
  const PrcDatabase want = ImageDatabase();
  std::vector<Case> cases;
  {  // the blocks right after the entries, without the two padding bytes
    // With two bytes gone, all four offsets must drop by two. App info then starts at 98, exactly
    // where the entries end, which is the lowest offset the parser accepts.
    Bytes b = kImage;
    b.erase(b.begin() + 98, b.begin() + 100);
    WriteBe32(&b[kAppInfoAt], 98);
    WriteBe32(&b[kSortInfoAt], 101);
    WriteBe32(&b[kEntry0 + kEntryOffset], 103);
    WriteBe32(&b[kEntry1 + kEntryOffset], 107);
    cases.push_back({"NoPadding",
                     b,
                     "Tools",
                     want.appInfo,
                     want.sortInfo,
                     {want.resources[0].data, want.resources[1].data}});
  }
  {  // a name filling all 32 bytes, no NUL, as the record reader takes it
    // With no NUL to end it, the name must stop at the field's 32 bytes and not run on into the
    // attributes.
    Bytes b = kImage;
    std::fill(b.begin(), b.begin() + 32, 'n');
    cases.push_back({"FullLengthName",
                     b,
                     std::string(32, 'n'),
                     want.appInfo,
                     want.sortInfo,
                     {want.resources[0].data, want.resources[1].data}});
  }
  {  // the last resource empty, its offset the end of the file
    Bytes b = kImage;
    // Cuts off the three bytes of the second resource. Its offset, 109, now equals the file size,
    // which is allowed and means a length of zero; one more would be past the end.
    b.resize(109);
    cases.push_back({"EmptyLastResource",
                     b,
                     "Tools",
                     want.appInfo,
                     want.sortInfo,
                     {want.resources[0].data, {}}});
  }
  {  // no sort info: the app info runs up to the first resource
    Bytes b = kImage;
    // An offset of zero means the block is absent. Nothing then separates the old sort info from
    // the app info, which grows to 105 - 100 = 5 bytes.
    WriteBe32(&b[kSortInfoAt], 0);
    cases.push_back({"NoSortInfo",
                     b,
                     "Tools",
                     {0xAA, 0xBB, 0xCC, 0xDD, 0xEE},
                     {},
                     {want.resources[0].data, want.resources[1].data}});
  }
  {  // the same id under two types
    Bytes b = kImage;
    // Both entries now have id 1 but differ in type. Resources are told apart by type and id
    // together, so this is not a duplicate.
    WriteBe16(&b[kEntry1 + kEntryId], 1);
    cases.push_back({"OneIdTwoTypes",
                     b,
                     "Tools",
                     want.appInfo,
                     want.sortInfo,
                     {want.resources[0].data, want.resources[1].data}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PrcDatabase db;
    std::string message;
    ASSERT_EQ(ParsePrc(c.bytes, &db, &message), PdbError::kNone) << message;
    EXPECT_EQ(db.name, c.name);
    EXPECT_EQ(db.appInfo, c.appInfo);
    EXPECT_EQ(db.sortInfo, c.sortInfo);
    // Fatal, so that the loop below cannot index past the parsed list. That loop compares the data
    // only; types and ids are covered by the hand-written image's test.
    ASSERT_EQ(db.resources.size(), c.resources.size());
    for (size_t i = 0; i < c.resources.size(); ++i) EXPECT_EQ(db.resources[i].data, c.resources[i]);
  }
}

struct BrokenImage {
  const char* label;
  Bytes bytes;
  PdbError expected;
  const char* message;  // the whole message ParsePrc gives
};

std::vector<BrokenImage> BrokenImages() {
  // Gives each case its own copy of kImage with one change made to it, so the cases do not affect
  // one another.
  auto with = [](auto change) {
    Bytes b = kImage;
    change(b);
    return b;
  };
  // The numbers in the messages follow from the layout. Entries end at 78 + 10 * count, so a count
  // of 65535 needs 655428 bytes and a count of 4 needs 118 of the 112 there are. An offset must
  // lie from 98 to 112, both included, and not before the one checked ahead of it. Cutting the
  // file at 107 falls inside resource 0, but shows up as resource 1's offset, 109, being past the
  // end.
  return {
      {"EmptyFile",
       {},
       PdbError::kTruncatedHeader,
       "bad header: the file has 0 bytes, a database header needs 78"},
      {"HeaderCutShort", Bytes(kImage.begin(), kImage.begin() + 77), PdbError::kTruncatedHeader,
       "bad header: the file has 77 bytes, a database header needs 78"},
      {"RecordDatabase", with([](Bytes& b) { WriteBe16(&b[kAttributesAt], 0x0008); }),
       PdbError::kNotResourceDatabase,
       "bad header: attributes 0x0008 mark a record database, not a resource database"},
      {"ChainedList", with([](Bytes& b) { WriteBe32(&b[kNextListAt], 0x300); }),
       PdbError::kChainedRecordList,
       "bad header: next record list id 0x00000300 names a chained record list, which is not "
       "supported"},
      {"HugeCount", with([](Bytes& b) { WriteBe16(&b[kCountAt], 0xFFFF); }),
       PdbError::kRecordListTruncated,
       "bad header: resource count 65535 needs resource entries up to byte 655428, past the end "
       "of the file (112 bytes)"},
      {"CountOneTooMany", with([](Bytes& b) { WriteBe16(&b[kCountAt], 4); }),
       PdbError::kRecordListTruncated,
       "bad header: resource count 4 needs resource entries up to byte 118, past the end of the "
       "file (112 bytes)"},
      {"EntriesCutShort", Bytes(kImage.begin(), kImage.begin() + 97),
       PdbError::kRecordListTruncated,
       "bad header: resource count 2 needs resource entries up to byte 98, past the end of the "
       "file (97 bytes)"},
      {"FileCutInsideAResource", Bytes(kImage.begin(), kImage.begin() + 107),
       PdbError::kOffsetOutsideFile,
       "resource 1 ('tAIB' 1000) offset 109 is past the end of the file (107 bytes)"},
      {"AppInfoInsideEntries", with([](Bytes& b) { WriteBe32(&b[kAppInfoAt], 97); }),
       PdbError::kOffsetOutsideFile,
       "app info offset 97 lies inside the header and resource entries (they end at byte 98)"},
      {"AppInfoPastEnd", with([](Bytes& b) { WriteBe32(&b[kAppInfoAt], 113); }),
       PdbError::kOffsetOutsideFile, "app info offset 113 is past the end of the file (112 bytes)"},
      {"SortInfoInsideHeader", with([](Bytes& b) { WriteBe32(&b[kSortInfoAt], 40); }),
       PdbError::kOffsetOutsideFile,
       "sort info offset 40 lies inside the header and resource entries (they end at byte 98)"},
      {"SortInfoBeforeAppInfo", with([](Bytes& b) { WriteBe32(&b[kSortInfoAt], 99); }),
       PdbError::kOffsetsOutOfOrder,
       "sort info offset 99 is before app info offset 100: offsets out of order"},
      {"SortInfoAfterResources", with([](Bytes& b) { WriteBe32(&b[kSortInfoAt], 110); }),
       PdbError::kOffsetsOutOfOrder,
       "resource 0 ('code' 1) offset 105 is before sort info offset 110: offsets out of order"},
      {"ResourceInsideEntries", with([](Bytes& b) { WriteBe32(&b[kEntry0 + kEntryOffset], 88); }),
       PdbError::kOffsetOutsideFile,
       "resource 0 ('code' 1) offset 88 lies inside the header and resource entries (they end at "
       "byte 98)"},
      {"ResourcePastEnd", with([](Bytes& b) { WriteBe32(&b[kEntry1 + kEntryOffset], 0x10000); }),
       PdbError::kOffsetOutsideFile,
       "resource 1 ('tAIB' 1000) offset 65536 is past the end of the file (112 bytes)"},
      {"ResourcesOutOfOrder", with([](Bytes& b) { WriteBe32(&b[kEntry1 + kEntryOffset], 104); }),
       PdbError::kOffsetsOutOfOrder,
       "resource 1 ('tAIB' 1000) offset 104 is before resource 0 ('code' 1) offset 105: offsets "
       "out of order"},
      {"UnprintableTypeNamedInHex", with([](Bytes& b) {
         // The type holds bytes that cannot be printed, so the message must give it as a hex
         // number instead of in quotes. The bad offset is there only to provoke a message that
         // names the resource.
         const uint8_t type[4] = {0x00, 0x01, 0x7F, 'x'};
         std::copy(type, type + 4, b.begin() + kEntry1 + kEntryType);
         WriteBe32(&b[kEntry1 + kEntryOffset], 113);
       }),
       PdbError::kOffsetOutsideFile,
       "resource 1 (0x00017F78 1000) offset 113 is past the end of the file (112 bytes)"},
      {"DuplicateTypeAndId", with([](Bytes& b) {
         // Copies the six bytes of type and id but leaves entry 1's own offset, 109, alone, so
         // that the repeated key is the only thing wrong.
         std::copy(b.begin() + kEntry0 + kEntryType, b.begin() + kEntry0 + kEntryOffset,
                   b.begin() + kEntry1 + kEntryType);
       }),
       PdbError::kDuplicateResource, "resources 0 and 1 share type 'code' and id 1"},
  };
}

class PrcFileTest : public ::testing::Test {
 protected:
  // Must stay declared before path_, whose initializer uses it; members are initialized in the
  // order of declaration.
  test::TempFolder folder_;
  const std::string path_ = folder_.File("Tools.prc");
};

// Each broken image is refused with its message, in memory and in a file
// (where the message begins with the path), and so by the reader of either
// kind; *db is left as it was.
TEST_F(PrcFileTest, RefusesBrokenImagesSayingWhatAndWhere) {
  for (const BrokenImage& c : BrokenImages()) {
    SCOPED_TRACE(c.label);
    PrcDatabase db;
    // A marker that a failed parse must not touch. It is checked after the parse from memory and
    // again after the read from the file.
    db.name = "untouched";
    std::string message;
    EXPECT_EQ(ParsePrc(c.bytes, &db, &message), c.expected);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(db.name, "untouched");

    // Replaces the file left by the previous case, since all cases share one path.
    test::WriteFile(path_, c.bytes);
    std::string fileMessage;
    EXPECT_EQ(ReadPrcFile(path_, &db, &fileMessage), c.expected);
    EXPECT_EQ(fileMessage, path_ + ": " + c.message);
    EXPECT_EQ(db.name, "untouched");

    // The reader of either kind reads a short file or one without the
    // resource attribute as a record database, whose reader fails otherwise.
    if (c.expected == PdbError::kTruncatedHeader || c.expected == PdbError::kNotResourceDatabase) {
      continue;
    }
    // Starts out as the other kind, so that the last check can tell whether a failed read of a
    // resource database replaced the caller's value.
    PalmDatabase any = PdbDatabase{};
    std::string anyMessage;
    EXPECT_EQ(ReadPalmDatabaseFile(path_, &any, &anyMessage), c.expected);
    EXPECT_EQ(anyMessage, fileMessage);
    EXPECT_TRUE(std::holds_alternative<PdbDatabase>(any));
  }
}

TEST(PrcImageTest, RefusesToBuildWhatTheFormatCannotHold) {
  struct Case {
    const char* label;
    // A plain function pointer is enough because the lambdas below capture nothing. Each one
    // spoils a fresh copy of the sound database.
    void (*spoil)(PrcDatabase&);
    PdbError expected;
    const char* messagePart;
  };
  // The first two go one past a limit: 65535 is the most a 16-bit count can hold, and 32 bytes is
  // the whole name field. Growing the list to 65536 also adds thousands of identical empty
  // resources, so the count has to be checked before duplicates for kTooLarge to come out.
  const Case cases[] = {
      {"TooManyResources", [](PrcDatabase& db) { db.resources.resize(65536); }, PdbError::kTooLarge,
       "65536 resources; a database holds at most 65535"},
      {"LongName", [](PrcDatabase& db) { db.name = std::string(33, 'x'); },
       PdbError::kFieldOutOfRange, "name of 33 bytes"},
      {"NoResourceAttribute", [](PrcDatabase& db) { db.attributes = 0x0008; },
       PdbError::kFieldOutOfRange, "attributes 0x0008 do not mark a resource database"},
      {"DuplicateTypeAndId", [](PrcDatabase& db) { db.resources.push_back(db.resources[0]); },
       PdbError::kDuplicateResource, "resources 0 and 2 share type 'code' and id 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PrcDatabase db = ImageDatabase();
    c.spoil(db);
    // Stand for output the caller already had; a refused build must leave them as they are.
    Bytes bytes = {1, 2, 3};
    std::string message;
    EXPECT_EQ(SerializePrc(db, &bytes, &message), c.expected);
    EXPECT_NE(message.find(c.messagePart), std::string::npos) << message;
    EXPECT_EQ(bytes, (Bytes{1, 2, 3}));
  }
}

// Databases of every shape go through a file and back unchanged.
TEST_F(PrcFileTest, WriteThenReadGivesTheSameDatabase) {
  struct Case {
    const char* label;
    PrcDatabase db;
  };
  std::vector<Case> cases;
  cases.push_back({"HandWritten", ImageDatabase()});
  {
    // Only the name is set. The write below must succeed, so a default PrcDatabase has to carry
    // the resource attribute already.
    PrcDatabase db;
    db.name = "Empty";
    cases.push_back({"NoBlocksNoResources", db});
  }
  {
    PrcDatabase db = ImageDatabase();
    db.appInfo.clear();
    // An empty resource shares its offset with whatever follows it, so these check that equal
    // neighbouring offsets are read back as length zero at the front, in a row and at the end of
    // the file. The ids 0 and 0xFFFF are the ends of the 16-bit range, and the last type holds
    // bytes outside printable text.
    db.resources.insert(db.resources.begin(), PrcResource{{'D', 'A', 'T', 'A'}, 0, {}});
    db.resources.push_back(PrcResource{{'p', 'r', 'e', 'f'}, 0xFFFF, {}});
    db.resources.push_back(PrcResource{{'\0', '\x01', '\xFE', '\xFF'}, 2, {}});
    cases.push_back({"EmptyResourcesFirstAndLast", db});
  }
  {
    PrcDatabase db = ImageDatabase();
    db.sortInfo.clear();
    // An empty resource directly before a large one: both entries hold the same offset, and the
    // 70000 bytes must all go to the second.
    db.resources[0].data.clear();
    db.resources[1].data.assign(70000, 0x5A);  // past a 64 KiB write
    cases.push_back({"EmptyThenLarge", db});
  }
  {
    PrcDatabase db = ImageDatabase();
    db.name = std::string(32, 'L');
    for (uint16_t id = 0; id < 300; ++id) {
      // Lengths run from 0 to 6 and the fill byte follows the id, wrapping to 0 at 256, so data
      // given to the wrong neighbour would be noticed. With the two resources already there the
      // list has 302 entries.
      db.resources.push_back(PrcResource{{'t', 'S', 'T', 'R'}, id, Bytes(id % 7, uint8_t(id))});
    }
    cases.push_back({"ManyResourcesFullName", db});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string message;
    ASSERT_EQ(WritePrcFileAtomically(path_, c.db, &message), PdbError::kNone) << message;
    // The data goes to a ".tmp" file beside the target first; after a success that file must be
    // gone.
    EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
    PrcDatabase read;
    ASSERT_EQ(ReadPrcFile(path_, &read, &message), PdbError::kNone) << message;
    ExpectSameDatabase(read, c.db);

    // The same file is read a second time through the in-memory parser, so the two ways of reading
    // are held to the same result.
    PrcDatabase parsed;
    ASSERT_EQ(ParsePrc(test::ReadFile(path_), &parsed, &message), PdbError::kNone) << message;
    ExpectSameDatabase(parsed, c.db);

    // The header's entry count and the file's size, from the format.
    const Bytes file = test::ReadFile(path_);
    // Fatal, because the count is read from the header next and a shorter file would be indexed
    // out of range.
    ASSERT_GE(file.size(), 78u);
    EXPECT_EQ(ReadBe16(&file[kCountAt]), c.db.resources.size());
    // Header, entries, two bytes of padding, then the blocks and the data. For the hand-written
    // database that is 78 + 20 + 2 + 3 + 2 + 7 = 112; for the empty one, 80.
    size_t size = 78 + 10 * c.db.resources.size() + 2 + c.db.appInfo.size() + c.db.sortInfo.size();
    for (const PrcResource& r : c.db.resources) size += r.data.size();
    EXPECT_EQ(file.size(), size);
  }
}

TEST_F(PrcFileTest, WriteReplacesTheFileAndAFailedOneLeavesItWhole) {
  // The target starts as a record database, so the write has to replace a file of the other kind
  // as a whole.
  test::WriteFile(path_, test::WellFormedBase());
  std::string message;
  ASSERT_EQ(WritePrcFileAtomically(path_, ImageDatabase(), &message), PdbError::kNone) << message;
  EXPECT_EQ(test::ReadFile(path_), kImage);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));

  // The temporary file's name is taken by a folder.
  std::filesystem::create_directory(path_ + ".tmp");
  PrcDatabase other = ImageDatabase();
  // One resource fewer than the file holds, so a write that got through by mistake would change
  // the bytes compared below.
  other.resources.pop_back();
  EXPECT_EQ(WritePrcFileAtomically(path_, other, &message), PdbError::kFileIo);
  // Only the start of the message is compared, up to "create failed"; what follows is left open.
  // It names the temporary file, not the target.
  EXPECT_EQ(message.rfind(path_ + ".tmp: create failed", 0), 0u) << message;
  EXPECT_EQ(test::ReadFile(path_), kImage);
  // The folder has to go, or the last check, that no ".tmp" exists, would fail because of it.
  std::filesystem::remove(path_ + ".tmp");

  // A database the format cannot hold: nothing is written.
  other.attributes = 0;
  // The database is refused before a temporary file is made, so the message names the target
  // itself.
  EXPECT_EQ(WritePrcFileAtomically(path_, other, &message), PdbError::kFieldOutOfRange);
  EXPECT_EQ(message, path_ + ": attributes 0x0000 do not mark a resource database");
  EXPECT_EQ(test::ReadFile(path_), kImage);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

// The file reader opens a resource database without its resources' bytes,
// says where they lie and reads them one at a time.
TEST_F(PrcFileTest, ReaderFetchesResourcesOneAtATime) {
  test::WriteFile(path_, kImage);
  PdbFileReader reader;
  PrcDatabase db;
  std::string message;
  ASSERT_EQ(reader.Open(path_, &db, &message), PdbError::kNone) << message;
  ASSERT_EQ(db.resources.size(), 2u);
  // Open fills in the header, the blocks and each resource's type and id, but leaves the data
  // empty until ReadRecord is called.
  EXPECT_TRUE(db.resources[0].data.empty());
  EXPECT_EQ(db.resources[1].id, 1000);
  EXPECT_EQ(db.appInfo, (Bytes{0xAA, 0xBB, 0xCC}));
  ASSERT_EQ(reader.records().size(), 2u);
  // Resources are listed through the same records() as records are. The sizes are worked out from
  // the offsets: 109 - 105 = 4, and 112 - 109 = 3 for the last.
  EXPECT_EQ(reader.records()[0].offset, 105u);
  EXPECT_EQ(reader.records()[0].size, 4u);
  EXPECT_EQ(reader.records()[1].offset, 109u);
  EXPECT_EQ(reader.records()[1].size, 3u);
  // ReadRecord is given no length, so the caller must provide at least records()[i].size bytes.
  // Reading resource 1 before resource 0 shows that the order of reads is free.
  Bytes second(3);
  ASSERT_EQ(reader.ReadRecord(1, second.data(), &message), PdbError::kNone) << message;
  EXPECT_EQ(second, (Bytes{0x01, 0x02, 0x03}));
  Bytes first(4);
  ASSERT_EQ(reader.ReadRecord(0, first.data(), &message), PdbError::kNone) << message;
  EXPECT_EQ(first, (Bytes{0x4E, 0x56, 0x00, 0x00}));

  // Opened as a record database, the same file is refused.
  PdbDatabase records;
  // The same reader is used again without a close. The failed open must also drop the list from
  // the earlier one, or old offsets could be used with a file that was refused.
  EXPECT_EQ(reader.Open(path_, &records, &message), PdbError::kNotRecordDatabase);
  EXPECT_EQ(message, path_ +
                         ": bad header: attributes 0x0009 mark a resource database, not a record "
                         "database");
  EXPECT_TRUE(reader.records().empty());
}

// A folder of backups mixes both kinds: the reader of either kind tells
// them apart by the header's resource attribute, and each kind's own
// reader refuses the other.
TEST_F(PrcFileTest, ReaderOfEitherKindTellsWhichItGot) {
  const std::string pdbPath = folder_.File("Memo.pdb");
  const Bytes pdbImage = test::WellFormedBase();
  test::WriteFile(pdbPath, pdbImage);
  test::WriteFile(path_, kImage);

  PalmDatabase any;
  std::string message;
  ASSERT_EQ(ReadPalmDatabaseFile(path_, &any, &message), PdbError::kNone) << message;
  ASSERT_TRUE(std::holds_alternative<PrcDatabase>(any));
  ExpectSameDatabase(std::get<PrcDatabase>(any), ImageDatabase());

  // The variable still holds a PrcDatabase, so this read has to switch it to the other kind.
  ASSERT_EQ(ReadPalmDatabaseFile(pdbPath, &any, &message), PdbError::kNone) << message;
  ASSERT_TRUE(std::holds_alternative<PdbDatabase>(any));
  // Refers into any, so it is valid only until the next call that stores a database there.
  const PdbDatabase& pdb = std::get<PdbDatabase>(any);
  EXPECT_EQ(pdb.name, "TestDB");
  ASSERT_EQ(pdb.records.size(), 3u);
  EXPECT_EQ(pdb.records[2].data, (Bytes{0xC1, 0xC2, 0xC3, 0xC4, 0xC5}));

  // The same choice made from memory, switching the kind both ways again.
  ASSERT_EQ(ParsePalmDatabase(kImage, &any, &message), PdbError::kNone) << message;
  EXPECT_TRUE(std::holds_alternative<PrcDatabase>(any));
  ASSERT_EQ(ParsePalmDatabase(pdbImage, &any, &message), PdbError::kNone) << message;
  EXPECT_TRUE(std::holds_alternative<PdbDatabase>(any));

  PdbDatabase records;
  EXPECT_EQ(ReadPdbFile(path_, &records, &message), PdbError::kNotRecordDatabase);
  PrcDatabase resources;
  EXPECT_EQ(ReadPrcFile(pdbPath, &resources, &message), PdbError::kNotResourceDatabase);
  EXPECT_EQ(message, pdbPath +
                         ": bad header: attributes 0x0000 mark a record database, not a resource "
                         "database");

  // Failures: a missing file, a short one, and in memory an image too short
  // for the attributes.
  EXPECT_EQ(ReadPalmDatabaseFile(folder_.File("None.prc"), &any, &message), PdbError::kFileMissing);
  EXPECT_EQ(message, folder_.File("None.prc") + ": no such file");
  // Forty bytes reach past the attributes at 32, which mark a resource database, but not to the
  // end of the 78-byte header, so the kind is known and the file is still refused.
  test::WriteFile(path_, Bytes(kImage.begin(), kImage.begin() + 40));
  EXPECT_EQ(ReadPalmDatabaseFile(path_, &any, &message), PdbError::kTruncatedHeader);
  EXPECT_EQ(message, path_ + ": bad header: the file has 40 bytes, a database header needs 78");
  // Ten bytes end before the attributes, so the kind cannot be read at all.
  EXPECT_EQ(ParsePalmDatabase(Bytes(10, 0), &any, &message), PdbError::kTruncatedHeader);
  EXPECT_TRUE(std::holds_alternative<PdbDatabase>(any));  // left as it was

  std::string name;
  test::WriteFile(path_, kImage);
  // The name lies at the start of the header in both kinds, so this works for a resource database
  // too.
  ASSERT_TRUE(ReadPdbName(path_, &name));
  EXPECT_EQ(name, "Tools");
}

TEST(PrcNamesTest, ExtensionsInAnyCase) {
  // Only the end of the name counts, and the dot is part of it: ".prc" alone matches, while "prc",
  // "a_prc" and "a.prc.bak" do not.
  const struct {
    const char* name;
    bool pdb;
    bool prc;
  } cases[] = {
      {"Tools.prc", false, true}, {"TOOLS.PRC", false, true},  {"t.pRc", false, true},
      {".prc", false, true},      {"Memo.pdb", true, false},   {"Memo.PDB", true, false},
      {"prc", false, false},      {"a.prc.bak", false, false}, {"a.prcx", false, false},
      {"a_prc", false, false},    {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HasPrcExtension(c.name), c.prc);
    EXPECT_EQ(HasPdbExtension(c.name), c.pdb);
  }
}

// The listing of both kinds takes .prc files beside the .pdb ones; the
// listing of record databases still takes only those.
TEST_F(PrcFileTest, ListsBothKindsAndListPdbFilesStillOnlyRecordDatabases) {
  for (const char* name : {"b.pdb", "A.PRC", "c.Prc", "d.txt", "e.prcx", "f.prc.tmp", "G.PDB"}) {
    // All the files hold the same resource database, even those named .pdb, so the lists can only
    // come out right if they go by name and not by content.
    test::WriteFile(folder_.File(name), kImage);
  }
  std::filesystem::create_directory(folder_.File("h.prc"));  // not a regular file

  std::vector<std::string> paths;
  std::string message;
  ASSERT_TRUE(ListPalmDatabaseFiles(folder_.path().string(), &paths, &message)) << message;
  // The paths come back sorted by byte value, which puts capitals first, and not in the order the
  // files were made.
  EXPECT_EQ(paths, (std::vector<std::string>{folder_.File("A.PRC"), folder_.File("G.PDB"),
                                             folder_.File("b.pdb"), folder_.File("c.Prc")}));
  // The vector still holds the four paths from before; the call must replace them, not add to
  // them.
  ASSERT_TRUE(ListPdbFiles(folder_.path().string(), &paths, &message)) << message;
  EXPECT_EQ(paths, (std::vector<std::string>{folder_.File("G.PDB"), folder_.File("b.pdb")}));

  EXPECT_FALSE(ListPalmDatabaseFiles(folder_.File("missing"), &paths, &message));
  EXPECT_FALSE(message.empty());
}

}  // namespace
}  // namespace sormel
