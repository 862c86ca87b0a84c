// The hotsync command line, where it needs no conduit: usage errors, help,
// and the pdb commands on hand-made database files.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/hotsync_fixture.h"

namespace {

using sormel::test::HotsyncCliTest;
using sormel::test::Outcome;
namespace fs = std::filesystem;

// Each case is a run of its own in the test's folder and must end with exit status 2 and a message
// that holds the given text. A child that crashes or is killed at the time limit leaves status -1
// in Outcome, so it cannot pass for a usage error.
TEST_F(HotsyncCliTest, UsageErrorsExitWithTwoAndSayWhatIsWrong) {
  // SetUp makes the handheld folder, so in the cases that pass it the error has to come from
  // another argument. The path in missing is not created, and notes.txt exists but is neither a
  // folder nor a loadable library, so it serves both as a wrong --handheld and as a wrong
  // --conduit.
  const std::string handheld = (dir_ / "handheld").string();
  const std::string missing = (dir_ / "missing").string();
  const std::string textFile = (dir_ / "notes.txt").string();
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before a child is started.
  std::ofstream(textFile) << "not a library\n";
  struct Case {
    std::vector<std::string> args;
    std::string inMessage;  // a text the error message must hold
  };
  // An empty inMessage is found at position 0 of whatever was printed, so the bogus case checks
  // the exit status and the absence of log output but not the wording. Cases that expect a path
  // look for the full path as it was passed, which shows that the message names the argument at
  // fault.
  const Case cases[] = {
      {{}, "subcommand is required"},
      {{"bogus"}, ""},
      {{"sync"}, "--handheld"},
      {{"sync", "--handheld", handheld, "--unknown"}, "--unknown"},
      {{"sync", "--handheld", missing}, missing},
      {{"sync", "--handheld", textFile}, textFile},
      {{"sync", "--handheld", handheld, "--profile", missing}, missing},
      {{"sync", "--handheld", handheld, "--conduit", missing}, missing},
      {{"sync", "--handheld", handheld, "--conduit", textFile}, "cannot load conduit library"},
      {{"sync", "--handheld", handheld, "--conduit", SORMEL_NOT_A_CONDUIT},
       "it lacks OpenConduit, GetConduitName, GetConduitVersion, GetConduitInfo"},
      {{"info", "--conduit", missing}, missing},
      {{"info", "--conduit", SORMEL_NOT_A_CONDUIT}, "is not a conduit"},
      {{"pdb"}, "subcommand is required"},
      {{"pdb", "list"}, "DIR"},
      {{"pdb", "list", missing}, missing},
      {{"pdb", "dump", missing}, missing},
      {{"check", "--profile", missing}, missing},
      {{"check", "--format", "xml"}, "--format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome outcome = Hotsync(c.args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find(c.inMessage), std::string::npos) << outcome.err;
    // The log of a run would go to standard output, so finding "log:" there would mean that a
    // HotSync had begun in spite of the bad arguments.
    EXPECT_EQ(outcome.out.find("log:"), std::string::npos) << outcome.out;
  }
}

// Every --fail is checked before anything is loaded. Well-formed ones pass,
// so the run goes on to the missing conduit.
TEST_F(HotsyncCliTest, ChecksEachFaultArgument) {
  // The conduit path is left without a file on purpose: a well-formed fault then ends with exit
  // status 2 as well, so no case runs a HotSync. The two kinds of case differ in the message
  // alone, not in the status.
  const std::string handheld = (dir_ / "handheld").string();
  const std::string missing = (dir_ / "missing.so").string();
  struct Case {
    const char* faultText;
    bool wellFormed;
  };
  // The cases sit on both sides of each limit. The first number runs from 1 to 4294967295: 0 and
  // 4294967296 are refused. The second is not 0 and, as a decimal, lies between -2147483648 and
  // 2147483647; as hexadecimal it takes the full 32 bits up to 0xFFFFFFFF, but no minus sign. Both
  // numbers may be hexadecimal, with 0x or 0X, while the word in front must be a known one in
  // lower case, with exactly two numbers after it.
  const Case cases[] = {
      {"read:1:5", true},
      {"purge:3:0x4102", true},
      {"register:1:-1", true},
      {"write:4294967295:0xFFFFFFFF", true},
      {"open:2:2147483647", true},
      {"count:1:-2147483648", true},
      {"count:0x10:0X7", true},
      {"read", false},
      {"read:1", false},
      {"fetch:1:5", false},
      {"READ:1:5", false},
      {"read:0:5", false},
      {"read:x:5", false},
      {"read:-1:5", false},
      {"read:4294967296:5", false},
      {"read:1:0", false},
      {"read:1:", false},
      {"read:1:0x", false},
      {"read:1:0x100000000", false},
      {"read:1:2147483648", false},
      {"read:1:-2147483649", false},
      {"read:1:-0x5", false},
      {"read:1:5x", false},
      {"read:1:5:6", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faultText);
    const Outcome outcome =
        Hotsync({"sync", "--handheld", handheld, "--conduit", missing, "--fail", c.faultText});
    EXPECT_EQ(outcome.status, 2);
    // A well-formed fault must not be mentioned at all, and the complaint must be about the
    // conduit path. If --fail were checked after the conduit was loaded, the malformed cases would
    // report the path instead and fail in the other branch.
    if (c.wellFormed) {
      EXPECT_EQ(outcome.err.find("--fail"), std::string::npos) << outcome.err;
      EXPECT_NE(outcome.err.find(missing), std::string::npos) << outcome.err;
    } else {
      // The colon after the argument makes sure that the whole of it is quoted: for "read:1:5x"
      // the message must hold "--fail read:1:5x:", which a text cut off after "read:1:5" would not
      // match.
      EXPECT_NE(outcome.err.find(std::string("--fail ") + c.faultText + ":"), std::string::npos)
          << outcome.err;
    }
  }
}

TEST_F(HotsyncCliTest, EveryCommandHasHelp) {
  const std::vector<std::vector<std::string>> commands = {
      {"--help"},
      {"sync", "--help"},
      {"info", "--help"},
      {"pdb", "--help"},
      {"pdb", "list", "--help"},
      {"pdb", "dump", "--help"},
      {"configure", "--help"},
      {"handheld", "--help"},
      {"ports", "--help"},
      {"serve", "--help"},
      {"events", "--help"},
      {"check", "--help"},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Outcome outcome = Hotsync(args);
    EXPECT_EQ(outcome.status, 0);
    // The usage line is built from the program path as the child was started with it, followed by
    // the arguments without the closing --help. For pdb list --help that gives "Usage: ", the
    // path, then " pdb list"; for a lone --help the loop adds nothing.
    std::string usage = "Usage: " + std::string(SORMEL_HOTSYNC);
    for (size_t i = 0; i + 1 < args.size(); ++i) usage += " " + args[i];
    EXPECT_NE(outcome.out.find(usage), std::string::npos) << outcome.out;
  }
}

// hotsync check as a person reads it: the example's files, one of them
// changed until every line becomes what it says, and a folder that is not
// there.
TEST_F(HotsyncCliTest, CheckShowsEachFileThenEachProblemLine) {
  fs::copy(SORMEL_EXAMPLE_DATA, dir_ / "data", fs::copy_options::recursive);
  // The profile names a database file, and the data folder is the folder part of that path:
  // data/sormel.mdb gives data/. The child runs in dir_, where win.ini lies too, so the relative
  // path leads to the copied files.
  std::ofstream(dir_ / "win.ini") << "[Sormel]\nDatabasePath=data/sormel.mdb\n";
  Outcome outcome = Hotsync({"check", "--profile", "win.ini"});
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_EQ(outcome.out,
            "data folder: data/\n"
            "KRZ7clok.TXT: 4 lines, 4 records\n"
            "KRZ7ibut.TXT: 6 lines, 6 records\n"
            "KRZ7updt.TXT: 3 lines, 3 records\n"
            "KRZ7pref.TXT: 2 lines, 2 records\n"
            "KRZ7pref.TXT:1: field 9 \"00\" is not read: byte 18 is field 10 \"15\" read as "
            "hexadecimal, 0x15, and byte 19 the same field read as a decimal, 15\n"
            "KRZ7pref.TXT:2: field 9 \"00\" is not read: byte 18 is field 10 \"20\" read as "
            "hexadecimal, 0x20, and byte 19 the same field read as a decimal, 20\n");

  // win.ini in the current folder is the profile by default.
  std::ofstream(dir_ / "data" / "KRZ7pref.TXT", std::ios::binary)
      << "07:00:00 03/01/2024,0A1B2C3D00000000,5,30,1,0,12,1,15,15\r\n";
  // The preference file now has a single line whose fields 9 and 10 are both 15, so there is
  // nothing left to report and the status drops to 0. The count of one also brings out the
  // singular forms "1 line" and "1 record".
  outcome = Hotsync({"check"});
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  EXPECT_NE(outcome.out.find("KRZ7pref.TXT: 1 line, 1 record\n"), std::string::npos);

  std::ofstream(dir_ / "win.ini") << "[Sormel]\nDatabasePath=nowhere/sormel.mdb\n";
  outcome = Hotsync({"check"});
  // Status 2 keeps a check that could not be made apart from one that found problems. Standard
  // output stays empty, so not even the data folder heading may be printed before the folder has
  // been read.
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("hotsync: check: the data folder nowhere/ cannot be read"),
            std::string::npos)
      << outcome.err;
}

// What a file holds is escaped where it is shown: for the terminal and in
// JSON.
TEST_F(HotsyncCliTest, CheckEscapesTheFilesText) {
  // This folder gets just the Button file, so the other three are reported as missing. Missing
  // files do not count as problems: the JSON form below gives a total of 1, which is the name's
  // encoding.
  fs::create_directories(dir_ / "office");
  std::ofstream(dir_ / "win.ini") << "[Sormel]\nDatabasePath=office/x.mdb\n";
  std::ofstream(dir_ / "office" / "KRZ7ibut.TXT", std::ios::binary)
      << "08:00:00 03/01/2024,01A35F0C120000,Caf\xC3\xA9\\x\ty\r\n";
  Outcome outcome = Hotsync({"check", "--profile", "win.ini"});
  EXPECT_EQ(outcome.status, 1);
  // The bytes C3 A9 are é in UTF-8, but à and © in Windows-1252; written out as UTF-8 for the
  // terminal, those two become C3 83 C2 A9. The tab is shown as \x09, while the backslash that was
  // in the file stays a single one.
  EXPECT_EQ(outcome.out,
            "data folder: office/\n"
            "KRZ7clok.TXT: missing: the HotSync leaves the handheld's KRZ7clok empty\n"
            "KRZ7ibut.TXT: 1 line, 1 record\n"
            "KRZ7ibut.TXT:1: name \"Caf\xC3\xA9\\x\\x09y\" is UTF-8 text: the handheld shows it "
            "as \"Caf\xC3\x83\xC2\xA9\\x\\x09y\" (save the file as Windows-1252)\n"
            "KRZ7updt.TXT: missing: the HotSync leaves the handheld's KRZ7updt empty\n"
            "KRZ7pref.TXT: missing: the HotSync leaves the handheld's KRZ7pref empty\n");

  outcome = Hotsync({"check", "--profile", "win.ini", "--format", "json"});
  EXPECT_EQ(outcome.status, 1);
  // The tail shared by the three absent files. It begins with a comma because it follows the name
  // inside each file's object.
  const std::string missing = R"j(,"present":false,"lines":0,"records":0,"problems":[]})j";
  EXPECT_EQ(outcome.out,
            R"j({"folder":"office/","problems":1,"files":[{"name":"KRZ7clok.TXT")j" + missing +
                R"j(,{"name":"KRZ7ibut.TXT","present":true,"lines":1,"records":1,"problems":[)j"
                R"j({"line":1,"kind":"name-encoding","message":"name \"Caf)j"
                "\xC3\xA9"
                R"j(\\x\u0009y\" is UTF-8 text: the handheld shows it as \"Caf)j"
                "\xC3\x83\xC2\xA9"
                R"j(\\x\u0009y\" (save the file as Windows-1252)"}]})j"
                R"j(,{"name":"KRZ7updt.TXT")j" +
                missing + R"j(,{"name":"KRZ7pref.TXT")j" + missing + "]}\n");
}

// --version names hotsync's version and the product version the conduit
// beside it reports (Sormel 1.1: 0x0101).
TEST_F(HotsyncCliTest, VersionNamesTheBuildAndTheConduit) {
  const Outcome outcome = Hotsync({"--version"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // With start position 0, rfind can match at the beginning alone, so this is a test of how the
  // output starts. The minor version is left open.
  EXPECT_EQ(outcome.out.rfind("hotsync 1.", 0), 0u) << outcome.out;
  // The newline in front makes the conduit a line of its own. Version 257 is 0x0101, that is 1 *
  // 256 + 1; what follows the comma is not checked.
  EXPECT_NE(outcome.out.find("\nconduit: Sormel, version 257 (0x0101, "), std::string::npos)
      << outcome.out;
}

// A database of two records, byte by byte: the 78-byte header, two 8-byte
// record entries, two bytes of padding, then the records' data.
std::vector<uint8_t> TwoRecordDatabase() {
  // Numbers are big-endian, and the offsets are fixed by the layout: 78 + 2 * 8 + 2 = 96 for
  // record 0, and 96 + 5 = 101 for record 1. With the 48 bytes added below, the file has 149. A
  // change to a record's size must be carried into the offsets here and into the sizes the tests
  // expect. In the attribute byte 0x43 the high half, 0x40, is the dirty flag and the low half the
  // category, 3.
  std::vector<uint8_t> bytes = {
      'T',  'e',  's',  't',  'D',  'B',  0,    0,    0, 0, 0, 0, 0, 0, 0, 0,  // name, 32 bytes
      0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0,  //
      0x00, 0x08,                                                              // attributes
      0x00, 0x03,                                                              // version
      0xE2, 0x02, 0x03, 0x90,                          // created 3791782800: 2024-02-26 09:00:00
      0,    0,    0,    0,                             // modified: never
      0,    0,    0,    0,                             // backed up: never
      0,    0,    0,    7,                             // modification number
      0,    0,    0,    0,                             // no app info
      0,    0,    0,    0,                             // no sort info
      'D',  'A',  'T',  'A',                           // type
      'K',  'R',  'Z',  '7',                           // creator
      0,    0,    0,    9,                             // unique id seed
      0,    0,    0,    0,                             // next record list
      0,    2,                                         // two records
      0,    0,    0,    96,   0x43, 0x00, 0x01, 0x05,  // dirty, category 3, id 0x000105
      0,    0,    0,    101,  0x00, 0x00, 0x01, 0x06,  // id 0x000106
      0,    0,                                         // padding
      'A',  'B',  0x00, 0x01, 0xFF,                    // record 0
  };
  bytes.insert(bytes.end(), 32, 0x11);  // record 1: two equal lines, then one more
  bytes.insert(bytes.end(), 16, 0x22);
  return bytes;
}

TEST_F(HotsyncCliTest, DumpShowsHeaderAndRecords) {
  const fs::path file = dir_ / "TestDB.pdb";
  WriteFile(file, TwoRecordDatabase());
  const Outcome outcome = Hotsync({"pdb", "dump", file.string()});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Record 1 covers three lines of 16 bytes. The second repeats the first, so it is shown as "*",
  // and the next offset printed is 0x20. The byte 0x22 is a quotation mark, which is why the last
  // text column is made of escaped quotes, while unprintable bytes show as dots.
  const std::string expected =
      "file: " + file.string() + " (149 bytes)\n" +
      "name: TestDB\n"
      "attributes: 0x0008\n"
      "version: 3\n"
      "creation date: 3791782800 (2024-02-26 09:00:00)\n"
      "modification date: 0\n"
      "backup date: 0\n"
      "modification number: 7\n"
      "type: DATA\n"
      "creator: KRZ7\n"
      "unique id seed: 9\n"
      "app info: 0 bytes\n"
      "sort info: 0 bytes\n"
      "records: 2\n"
      "record 0: attributes 0x40, category 3, unique id 0x000105, 5 bytes\n"
      "  00000000  41 42 00 01 ff                                    |AB...|\n"
      "record 1: attributes 0x00, category 0, unique id 0x000106, 48 bytes\n"
      "  00000000  11 11 11 11 11 11 11 11  11 11 11 11 11 11 11 11  |................|\n"
      "  *\n"
      "  00000020  22 22 22 22 22 22 22 22  22 22 22 22 22 22 22 22  "
      "|\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"|\n";
  EXPECT_EQ(outcome.out, expected);
}

TEST_F(HotsyncCliTest, DumpOfABrokenFileNamesTheFile) {
  const fs::path file = dir_ / "Broken.pdb";
  std::vector<uint8_t> bytes = TwoRecordDatabase();
  // 90 bytes are the 78 of the header, the 8 of the first entry and 4 of the second. The header is
  // whole and still announces two records, so the break shows up only when the entries are read.
  bytes.resize(90);  // the second record entry is cut off
  WriteFile(file, bytes);
  const Outcome outcome = Hotsync({"pdb", "dump", file.string()});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find(file.string()), std::string::npos) << outcome.err;
  // Nothing of the header may be printed, although it could be read: a dump comes out whole or not
  // at all.
  EXPECT_EQ(outcome.out, "");
}

TEST_F(HotsyncCliTest, ListShowsEachDatabaseAndNamesBrokenOnes) {
  const fs::path folder = dir_ / "handheld";
  // Two files hold the same database, so their rows differ in the file column alone and the order
  // can be checked: by file name, whatever order the folder is read in. The name column comes from
  // the header, which is why BACKUP_TESTDB.PDB is listed as TestDB. Its ending in capitals counts
  // as a database file too.
  WriteFile(folder / "TestDB.pdb", TwoRecordDatabase());
  WriteFile(folder / "BACKUP_TESTDB.PDB", TwoRecordDatabase());
  WriteFile(folder / "Broken.pdb", {'B', 'r', 'o', 'k', 'e', 'n'});
  std::ofstream(folder / "notes.txt") << "not a database\n";
  const Outcome outcome = Hotsync({"pdb", "list", folder.string()});
  // One broken file turns the status to 1 but does not stop the listing. The file notes.txt is
  // passed over by its ending, so it must appear neither in the table nor among the errors.
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            "name                             type creator records      bytes  file\n"
            "TestDB                           DATA KRZ7          2        149  BACKUP_TESTDB.PDB\n"
            "TestDB                           DATA KRZ7          2        149  TestDB.pdb\n");
  EXPECT_NE(outcome.err.find((folder / "Broken.pdb").string()), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find("notes.txt"), std::string::npos) << outcome.err;
}

// The example handheld: five databases, each file the 80 bytes of header
// and padding, 8 bytes per record entry and the records of the kind's size.
TEST_F(HotsyncCliTest, ListsTheGeneratedExampleHandheld) {
  const fs::path folder = dir_ / "example";
  const Outcome made = Run(SORMEL_MAKE_EXAMPLE, {folder.string()});
  // Without the generated files the listing below would mean nothing, so the test ends here when
  // the generator fails.
  ASSERT_EQ(made.status, 0) << made.err;
  const Outcome outcome = Hotsync({"pdb", "list", folder.string()});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Worked out for two rows: KRZ7clok has 80 + 2 * (8 + 50) = 196 bytes, and KRZ7evnt 80 + 3 * (8
  // + 48980) = 147044. A change to the generator's record counts or to a record size shows up in
  // this table.
  EXPECT_EQ(outcome.out,
            "name                             type creator records      bytes  file\n"
            "KRZ7clok                         DATA KRZ7          2        196  KRZ7clok.pdb\n"
            "KRZ7evnt                         DATA KRZ7          3     147044  KRZ7evnt.pdb\n"
            "KRZ7ibut                         DATA KRZ7          3        347  KRZ7ibut.pdb\n"
            "KRZ7pref                         DATA KRZ7          1        661  KRZ7pref.pdb\n"
            "KRZ7updt                         DATA KRZ7          1        101  KRZ7updt.pdb\n");
  // Sizes: 80 bytes of header and padding, then 8 per record entry and the
  // records of the kind's size: 50, 48980, 81, 573 and 13 bytes.
}

// A resource database: name "App", resource attribute, version 1, created
// 26 February 2024 09:00:00, modification number 2, type appl, creator
// Test, two resources of 3 and 2 bytes.
std::vector<uint8_t> TwoResourceDatabase() {
  std::vector<uint8_t> bytes = {'A', 'p', 'p'};
  // Fills the name up to its fixed 32 bytes, so that the fields in rest begin at their proper
  // offsets.
  bytes.resize(32, 0);
  // The attribute 0x0001 is what marks the entries as resources. Such an entry has 10 bytes, not
  // 8: a type of four characters, a two-byte id and a four-byte offset. The data thus begins at 78
  // + 2 * 10 + 2 = 100, the second resource at 100 + 3 = 103, and the file ends at 105. The id
  // bytes 03 E8 are 1000.
  const std::vector<uint8_t> rest = {
      0,    1,    0,    1,                                   // resource database, version 1
      0xE2, 0x02, 0x03, 0x90,                                // created
      0,    0,    0,    0,    0,    0,    0,   0,            // modified, backed up: never
      0,    0,    0,    2,                                   // modification number
      0,    0,    0,    0,    0,    0,    0,   0,            // no app or sort info
      'a',  'p',  'p',  'l',  'T',  'e',  's', 't',          // type, creator
      0,    0,    0,    0,    0,    0,    0,   0,            // seed, next list
      0,    2,                                               // two resources
      'c',  'o',  'd',  'e',  0,    1,    0,   0,   0, 100,  // code 1 at 100
      't',  'S',  'T',  'R',  0x03, 0xE8, 0,   0,   0, 103,  // tSTR 1000 at 103
      0,    0,                                               // padding
      0xC0, 0xDE, 0x00,                                      // code 1
      'h',  'i',                                             // tSTR 1000
  };
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  return bytes;
}

TEST_F(HotsyncCliTest, ListAndDumpShowResourceDatabases) {
  const fs::path folder = dir_ / "backup";
  // SetUp makes no folder of this name, and WriteFile does not create folders.
  fs::create_directories(folder);
  WriteFile(folder / "App.PRC", TwoResourceDatabase());
  WriteFile(folder / "TestDB.pdb", TwoRecordDatabase());
  const Outcome list = Hotsync({"pdb", "list", folder.string()});
  EXPECT_EQ(list.status, 0) << list.err;
  // Resource databases share the table with record databases: the records column then holds the
  // number of resources, and the ending PRC is accepted in capitals.
  EXPECT_EQ(list.out,
            "name                             type creator records      bytes  file\n"
            "App                              appl Test          2        105  App.PRC\n"
            "TestDB                           DATA KRZ7          2        149  TestDB.pdb\n");
  const Outcome dump = Hotsync({"pdb", "dump", (folder / "App.PRC").string()});
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(dump.out, "file: " + (folder / "App.PRC").string() + " (105 bytes)\n" +
                          "name: App\n"
                          "attributes: 0x0001\n"
                          "version: 1\n"
                          "creation date: 3791782800 (2024-02-26 09:00:00)\n"
                          "modification date: 0\n"
                          "backup date: 0\n"
                          "modification number: 2\n"
                          "type: appl\n"
                          "creator: Test\n"
                          "unique id seed: 0\n"
                          "app info: 0 bytes\n"
                          "sort info: 0 bytes\n"
                          "resources: 2\n"
                          "resource 0: type code, id 1, 3 bytes\n"
                          "  00000000  c0 de 00                                          |...|\n"
                          "resource 1: type tSTR, id 1000, 2 bytes\n"
                          "  00000000  68 69                                             |hi|\n");
}

// Each serial port listed is a device of this machine; each USB handheld
// is named with its bus and ids; what was not found, or not looked for, is
// a line in parentheses.
TEST_F(HotsyncCliTest, PortsListsOnlyDevicesThatAreThere) {
  // What is printed depends on the machine the test runs on, so the form of each line is checked
  // rather than a fixed text.
  const Outcome outcome = Hotsync({"ports"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  std::istringstream lines(outcome.out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // An empty line fails the first condition, so back() is not called on an empty string; the
    // line then fails the assertion below.
    if (line.rfind("(", 0) == 0 && line.back() == ')') continue;
    if (line.rfind("usb: usb ", 0) == 0) continue;
    // This has to be an assertion that ends the test: substr(8) drops the eight characters of
    // "serial: " and would throw on a line shorter than that.
    ASSERT_EQ(line.rfind("serial: ", 0), 0u) << line;
    const fs::path device = line.substr(8);
#if !defined(_WIN32)
    EXPECT_TRUE(fs::is_character_file(device)) << device;
#endif
  }
  // A machine without ports or handhelds must still print a line in parentheses, so empty output
  // is a failure.
  EXPECT_GE(count, 1);
}

}  // namespace
