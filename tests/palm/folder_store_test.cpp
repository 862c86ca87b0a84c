// The folder store that the Sync Manager's folder backend and the folder
// handheld share: the folder's index and its one rule for two files holding
// one database, records by unique id, fresh ids, and the write-back.
#include "palm/device/folder_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace sormel::palm::device {
namespace {

PdbDatabase Db(const std::string& name, const std::vector<uint32_t>& ids = {},
               uint32_t seed = 0) {
  PdbDatabase db;
  db.name = name;
  db.type = {'D', 'A', 'T', 'A'};
  db.creator = {'t', 'e', 's', 't'};
  db.uniqueIdSeed = seed;
  db.modificationNumber = 7;
  db.modificationDate = 1000;
  for (uint32_t id : ids) db.records.push_back(PdbRecord{0, 0, id, {1}});
  return db;
}

class FolderStoreTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& file) const { return (dir_.path() / file).string(); }
  void Put(const std::string& file, const PdbDatabase& db) {
    std::string message;
    ASSERT_EQ(WritePdbFileAtomically(PathOf(file), db, &message), PdbError::kNone) << message;
  }

  test::TempDir dir_;
};

// Files are found by the name in their header, whatever their file name;
// only names ending in .pdb (in any case) count; a file without a readable
// name is kept apart, marked short when it cannot hold a header.
TEST_F(FolderStoreTest, IndexesDatabasesByTheNameInTheirHeader) {
  Put("b-file.PDB", Db("Beta"));
  Put("a-file.pdb", Db("Alpha"));
  Put("c-file.prc", Db("Gamma"));
  test::WriteFile(dir_.path() / "Short.pdb", "too short");
  std::filesystem::create_directory(dir_.path() / "folder.pdb");

  FolderIndex index;
  std::string message;
  ASSERT_EQ(index.Read(dir_.path().string(), &message), FolderIndex::Result::kOk) << message;
  ASSERT_EQ(index.files().size(), 3u);
  EXPECT_EQ(index.files()[0].path, PathOf("Short.pdb"));
  EXPECT_FALSE(index.files()[0].named);
  EXPECT_TRUE(index.files()[0].shortFile);
  EXPECT_EQ(index.files()[1].name, "Alpha");
  EXPECT_EQ(index.files()[2].name, "Beta");

  ASSERT_NE(index.PathOf("Beta"), nullptr);
  EXPECT_EQ(*index.PathOf("Beta"), PathOf("b-file.PDB"));
  EXPECT_EQ(index.PathOf("Gamma"), nullptr);
  EXPECT_EQ(index.PathOf("b-file"), nullptr);
  ASSERT_NE(index.UnnamedFile("SHORT.PDB"), nullptr);
  EXPECT_EQ(*index.UnnamedFile("SHORT.PDB"), PathOf("Short.pdb"));
  EXPECT_EQ(index.UnnamedFile("a-file.pdb"), nullptr);  // that one is named
}

// Two files holding one database: the index refuses the folder, naming the
// database and both files in the order of their paths, and keeps nothing of
// it; a folder that cannot be listed says so.
TEST_F(FolderStoreTest, RefusesAFolderWhereTwoFilesHoldOneDatabase) {
  Put("z.pdb", Db("Other"));
  Put("m.pdb", Db("Same"));
  Put("B.PDB", Db("Same"));
  Put("keep.pdb", Db("Kept"));
  FolderIndex index;
  std::string message;
  ASSERT_EQ(index.Read(dir_.path().string(), &message), FolderIndex::Result::kTwoFiles);
  EXPECT_EQ(message, "database \"Same\" is in two files, " + PathOf("B.PDB") + " and " +
                         PathOf("m.pdb") + ": move one of them out of the handheld folder");
  EXPECT_TRUE(index.files().empty());
  EXPECT_EQ(index.PathOf("Kept"), nullptr);

  std::filesystem::remove(PathOf("m.pdb"));
  ASSERT_EQ(index.Read(dir_.path().string(), &message), FolderIndex::Result::kOk) << message;
  EXPECT_NE(index.PathOf("Same"), nullptr);

  const std::string missing = (dir_.path() / "none").string();
  ASSERT_EQ(index.Read(missing, &message), FolderIndex::Result::kFolderUnreadable);
  EXPECT_EQ(message.rfind("handheld folder ", 0), 0u) << message;
  EXPECT_NE(message.find(missing), std::string::npos) << message;
  EXPECT_TRUE(index.files().empty());
}

// Fresh ids: from the seed, never below kFirstFreshId, never an id in use,
// wrapping after the 24-bit top to kFirstFreshId and skipping ids in use
// there too; the seed moves only when a record takes the id.
TEST(StoredDatabaseTest, FreshIdsAreNeverBelowTheFloorNorInUse) {
  struct Case {
    const char* what;
    uint32_t seed;
    std::vector<uint32_t> inUse;
    uint32_t fresh;
    uint32_t seedAfter;
  };
  const Case cases[] = {
      {"seed zero", 0, {}, kFirstFreshId, kFirstFreshId + 1},
      {"seed among list positions", 3, {1, 2, 3, 4}, kFirstFreshId, kFirstFreshId + 1},
      {"seed in use", 0x20000, {0x20000, 0x20001, 0x20003}, 0x20002, 0x20003},
      {"wraps past the top, skipping ids in use",
       0xFFFFFE,
       {0xFFFFFE, 0xFFFFFF, kFirstFreshId, kFirstFreshId + 1},
       kFirstFreshId + 2,
       kFirstFreshId + 3},
      {"seed wider than 24 bits", 0x12345678, {0xFFFFFF}, kFirstFreshId, kFirstFreshId + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoredDatabase stored;
    stored.db = Db("D", c.inUse, c.seed);
    const uint32_t id = stored.FreshId();
    EXPECT_EQ(id, c.fresh);
    EXPECT_EQ(stored.db.uniqueIdSeed, c.seed);
    EXPECT_EQ(stored.FreshId(), id);  // not taken yet: the same again
    stored.TookFreshId(id);
    EXPECT_EQ(stored.db.uniqueIdSeed, c.seedAfter);
  }
}

// Records are found by id through appends that grow the index many times,
// after records move, and after all are removed; an id never given is never
// found.
TEST(StoredDatabaseTest, FindsRecordsByIdThroughAppendsMovesAndPurges) {
  StoredDatabase stored;
  stored.db = Db("D", {0x30, 0x10});
  EXPECT_EQ(stored.Find(0x10), 1u);
  for (uint32_t i = 0; i < 1000; ++i) {
    const uint32_t id = stored.FreshId();
    stored.TookFreshId(id);
    stored.db.records.push_back(PdbRecord{0, 0, id, {}});
    stored.Appended();
  }
  for (size_t i = 0; i < stored.db.records.size(); ++i) {
    ASSERT_EQ(stored.Find(stored.db.records[i].uniqueId), i);
  }
  EXPECT_EQ(stored.Find(0x20), StoredDatabase::kNone);
  EXPECT_EQ(stored.Find(kFirstFreshId + 1000), StoredDatabase::kNone);

  stored.db.records.erase(stored.db.records.begin());
  stored.Moved();
  EXPECT_EQ(stored.Find(0x30), StoredDatabase::kNone);
  EXPECT_EQ(stored.Find(0x10), 0u);
  EXPECT_EQ(stored.Find(kFirstFreshId + 999), 1000u);

  stored.Emptied();
  EXPECT_TRUE(stored.db.records.empty());
  EXPECT_EQ(stored.Find(0x10), StoredDatabase::kNone);
  EXPECT_EQ(stored.FreshId(), kFirstFreshId + 1000);  // the seed went on
}

// The write-back gives the file the date and the grown modification
// number; one that fails leaves the database's date and number as they
// were, so that a later write counts its changes once.
TEST_F(FolderStoreTest, WritesBackWithTheNewDateAndNumberOrLeavesThem) {
  StoredDatabase stored;
  stored.name = "D";
  stored.path = PathOf("d.pdb");
  stored.db = Db("D", {0x10});
  std::string message;
  ASSERT_EQ(stored.WriteBack(5000, 3, &message), PdbError::kNone) << message;
  PdbDatabase file;
  ASSERT_EQ(ReadPdbFile(stored.path, &file, &message), PdbError::kNone) << message;
  EXPECT_EQ(file.modificationDate, 5000u);
  EXPECT_EQ(file.modificationNumber, 10u);
  EXPECT_EQ(file.records.size(), 1u);

  // A folder that is not empty in the file's place: nothing can replace it.
  stored.path = PathOf("blocked.pdb");
  std::filesystem::create_directories(dir_.path() / "blocked.pdb" / "inside");
  EXPECT_NE(stored.WriteBack(6000, 1, &message), PdbError::kNone);
  EXPECT_NE(message.find("blocked.pdb"), std::string::npos) << message;
  EXPECT_EQ(stored.db.modificationDate, 5000u);
  EXPECT_EQ(stored.db.modificationNumber, 10u);
}

// The file name a new database gets: plain names as they are, unsafe bytes
// escaped so that no two names meet in one file, and names that could reach
// outside the folder or a device refused.
TEST(DatabaseFileNameTest, EscapesUnsafeBytesAndRefusesNamesOutsideTheFolder) {
  struct Case {
    std::string name;
    bool resource;
    std::string file;  // empty: refused
  };
  const Case cases[] = {
      {"MemoDB", false, "MemoDB.pdb"},
      {"Graffiti ShortCuts", true, "Graffiti ShortCuts.prc"},
      {"Net Prefs.v2", false, "Net Prefs.v2.pdb"},
      {"ab:c*d?e", false, "ab%3Ac%2Ad%3Fe.pdb"},
      {"<\"|>", false, "%3C%22%7C%3E.pdb"},
      {"100%", false, "100%25.pdb"},  // else "100%25" and "100%" would share a file
      {"100%25", false, "100%2525.pdb"},
      {std::string("tab\there\x7F", 9), false, "tab%09here%7F.pdb"},
      {"Caf\xE9", false, "Caf%E9.pdb"},
      {"trailing. .", false, "trailing%2E%20%2E.pdb"},
      {"...x", false, "...x.pdb"},
      {std::string(31, 'n'), false, std::string(31, 'n') + ".pdb"},
      {std::string(32, 'n'), false, ""},
      {"", false, ""},
      {".", false, ""},
      {"..", false, ""},
      {"../evil", false, ""},
      {"a/b", false, ""},
      {"a\\b", false, ""},
      {"C:evil", false, ""},
      {"z:", true, ""},
      {"CON", false, ""},
      {"con.db", false, ""},
      {"Nul ", false, ""},
      {"com7", true, ""},
      {"LPT1.x", false, ""},
      {"COM0", false, "COM0.pdb"},
      {"CONSOLE", false, "CONSOLE.pdb"},
      {"1:x", false, "1%3Ax.pdb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DatabaseFileNameFor(c.name, c.resource), c.file) << c.name;
  }
}

}  // namespace
}  // namespace sormel::palm::device
