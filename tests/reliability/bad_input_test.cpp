// Hostile and broken input, each case a whole HotSync through OpenConduit:
// over-long profile values, configuration lines of every length and fields
// at the splitter's width, Event records with impossible dates, times at
// the end of the handheld's seconds count, groups at the end of the entry
// area and records shorter or longer than they should be, and .pdb files
// with each header and record-list field broken. For each: the result, what
// reaches the PC and the handheld, and that nothing is lost. Running under
// the address sanitizer also shows that nothing is written outside a buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "palm/pdb/pdb_file.h"
#include "session/settings.h"
#include "tests/reliability/reliability_fixture.h"

namespace sormel::test::reliability {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kSyncErrNoSuchDatabase = 0x4101;
constexpr int32_t kSyncErrBadDatabase = 0x4102;
constexpr int32_t kSyncErrReadFailed = 0x410E;
constexpr int32_t kSyncErrRecordTooBig = 0x410C;

class BadInputTest : public ReliabilityFixture {
 protected:
  // Empty databases and an empty data folder.
  void StageNothing() {
    SessionFixture::SetUp();
    fs::remove_all(data_);
    fs::create_directory(data_);
  }
};

// A folder path of exactly `length` characters, ending in '/', below base.
std::string FolderOfLength(const fs::path& base, size_t length) {
  std::string folder = base.string() + "/";
  while (folder.size() < length) {
    const size_t left = length - folder.size();
    // Components of 1 to 100 characters, never an empty one.
    size_t component = std::min<size_t>(100, left - 1);
    if (left - component - 1 == 1) --component;
    folder += std::string(component, 'd') + "/";
  }
  return folder;
}

// --- Profile values ----------------------------------------------------------

// The data folder's path decides which text files the paths of 259
// characters can still name. A value that fills all 259 characters the
// profile read gives may have been cut, and the folder of a cut value is
// another folder: such a value is not used at all, so no text file is read
// or written and the events stay on the handheld.
TEST_F(BadInputTest, ProfileValuesAtAndPastThePathLimit) {
  const std::string data = data_.string() + "/";
  const struct {
    const char* name;
    std::function<std::string()> value;  // the DatabasePath value
    size_t folderLength;                 // 0: the value's own folder is data_
    bool eventsFit;
    bool configFits;
  } cases[] = {
      {"folder of 247 characters: every path fits",
       [&] { return FolderOfLength(dir_.path() / "p", 247) + "x.mdb"; }, 247, true, true},
      {"folder of 248: the configuration files' paths do not fit",
       [&] { return FolderOfLength(dir_.path() / "p", 248) + "x.mdb"; }, 248, true, false},
      {"folder of 249: the event file's path just fits",
       [&] { return FolderOfLength(dir_.path() / "p", 249) + "x.mdb"; }, 249, true, false},
      {"folder of 250: no path fits",
       [&] { return FolderOfLength(dir_.path() / "p", 250) + "x.mdb"; }, 250, false, false},
      {"value of 259 characters, folder of 253: not used",
       [&] { return FolderOfLength(dir_.path() / "p", 253) + "xx.mdb"; }, 253, false, false},
      {"value of 300 characters: not used",
       [&] { return data + std::string(300 - data.size() - 11, 'x') + "/sormel.mdb"; }, 0, false,
       false},
      {"value of 1000 characters: not used",
       [&] { return data + std::string(1000 - data.size() - 11, 'x') + "/sormel.mdb"; }, 0, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stage();
    const std::string value = c.value();
    const std::string folder = c.folderLength == 0 ? data : value.substr(0, c.folderLength);
    ASSERT_EQ(folder.back(), '/');
    fs::create_directories(folder);
    WriteFile(dir_.path() / "win.ini", "[Sormel]\nDatabasePath=" + value + "\n");
    WriteFile(folder + "Events.TXT", oldEvents_);
    for (int kind : {kClock, kButton, kUpdate, kPrefs}) {
      WriteFile(folder + kDatabaseNames[kind] + ".TXT", hh_.text[kind]);
    }
    const int32_t result = Sync();
    const bool whole = value.size() < 259;
    EXPECT_EQ(std::string(DataDirectory), whole ? folder : "");
    Conditions conditions;
    if (!c.eventsFit) conditions.eventFileRoom = 0;
    if (!c.configFits) conditions.readable = {false, false, false, false, false};
    ExpectOutcome(ExpectedOutcome(hh_, conditions), result, LogEntries(), folder + "Events.TXT");
  }
}

// --- Configuration lines -----------------------------------------------------

// Button lines of 0 to 300 characters: a time, an identifier and a name
// that runs on. Lines are read in pieces of 79 characters; only the first
// piece holds separators, so a line gives one record once it reaches the
// name's field, whose name is the first 32 characters of what the piece
// holds of it.
TEST_F(BadInputTest, ButtonLinesOfEveryLengthUpTo300) {
  const std::string prefix = "12:34:56 10/08/02,0A0B0C0D0E0F10,";  // 33 characters
  const std::string full = prefix + std::string(300, 'n');
  std::string text;
  std::vector<Bytes> expected;
  for (size_t length = 0; length <= 300; ++length) {
    const std::string line = full.substr(0, length) + "\n";
    text += line;
    if (length < prefix.size()) continue;  // the second separator is missing
    const std::string piece = line.substr(0, 79);
    const std::string name = piece.substr(prefix.size(), 32);
    Bytes image(81, 0);
    PutBigEndian32(image, 0, 3116925296u);
    const Bytes id = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
    std::copy(id.begin(), id.end(), image.begin() + 8);
    std::copy(name.begin(), name.end(), image.begin() + 15);
    expected.push_back(image);
  }
  WriteFile(data_ / "KRZ7ibut.TXT", text);
  EXPECT_EQ(Sync(), 0);
  EXPECT_EQ(RecordsOf("KRZ7ibut"), expected);
  EXPECT_NE(Trace().find("ReadBtnFromTextFile  268 records\n"), std::string::npos);
}

Bytes ClockImage(const Bytes& id, const std::string& name, uint8_t number,
                 uint32_t deviceSeconds = 3116925296u) {
  Bytes image(50, 0);
  PutBigEndian32(image, 0, deviceSeconds);
  std::copy(id.begin(), id.end(), image.begin() + 8);
  std::copy(name.begin(), name.end(), image.begin() + 12);
  image[45] = number;
  return image;
}

// Fields of exactly the splitter's 41 characters (whose text runs on into
// the next field's slot) and longer ones, in Clock lines.
TEST_F(BadInputTest, ClockFieldsAtAndPastFortyOneCharacters) {
  const std::string time = "12:34:56 10/08/02";
  const Bytes id = {0x0A, 0x1B, 0x2C, 0x3D};
  const struct {
    const char* name;
    std::string line;
    std::vector<Bytes> records;
  } cases[] = {
      {"time of 41 characters",
       "12:34:56 10/08/2002" + std::string(22, 'Z') + ",0A1B2C3D,Door,7\n",
       {ClockImage(id, "Door", 7)}},
      {"identifier of 41 digits",
       time + ",0A1B2C3D" + std::string(33, 'F') + ",Door,7\n",
       {ClockImage(id, "Door", 7)}},
      {"name of 41 characters",
       time + ",0A1B2C3D," + std::string(41, 'N') + ",7\n",
       {ClockImage(id, std::string(32, 'N'), 7)}},
      {"number of 41 digits",
       time + ",0A1B2C3D,Door," + std::string(41, '9') + "\n",
       {ClockImage(id, "Door", 0xFF)}},
      {"number of 41 characters, blanks before 300",
       time + ",0A1B2C3D,Door," + std::string(38, ' ') + "300\n",
       {ClockImage(id, "Door", 44)}},
      // Longer fields push the line past 79 characters: the last separator
      // falls into a second piece, and neither piece has all three.
      {"name of 60 characters", time + ",0A1B2C3D," + std::string(60, 'N') + ",7\n", {}},
      // A time field longer than 17 characters has its year at positions 15
      // to 18: "02" and two blanks read as 2, 0, -16, -16, the year 24, 2024.
      {"time of 60 characters, blanks after a two-digit year",
       time + std::string(43, ' ') + ",0A1B2C3D,Door,7\n",
       {ClockImage(id, "Door", 7,
                   static_cast<uint32_t>(SecondsSince1904({2024, 10, 8, 12, 34, 56})))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StageNothing();
    WriteFile(data_ / "KRZ7clok.TXT", c.line);
    EXPECT_EQ(Sync(), 0);
    EXPECT_EQ(RecordsOf("KRZ7clok"), c.records);
  }
}

// A Preferences line of ten 41-character fields is 419 characters long: no
// piece of 79 holds the nine separators, so nothing is uploaded.
TEST_F(BadInputTest, PreferencesLineOfTenFullFieldsGivesNoRecord) {
  std::string line;
  for (int i = 0; i < 10; ++i) line += (i ? "," : "") + std::string(41, '1');
  WriteFile(data_ / "KRZ7pref.TXT", line + "\n");
  EXPECT_EQ(Sync(), 0);
  EXPECT_TRUE(RecordsOf("KRZ7pref").empty());
  EXPECT_NE(Trace().find("ReadprfFormTextFile 0 records\n"), std::string::npos);
}

// --- Event records -----------------------------------------------------------

const Bytes kSource = {0x0A, 0x1B, 0x2C, 0x3D};
const Bytes kDate8Oct2002 = {0, 0, 0, 0, 8, 10, 0, 6, 0};
const Bytes kButtonEntry = {0x02, 0, 0, 0, 0x01, 0xB8, 0x1C, 0x3B, 0x2F};
const char kButtonLine[] = "08:25:02 10/08/02,0A1B2C3D,0200000001B81CA2\n";

Bytes DateEntry(uint8_t day, uint8_t month) {
  return {0, 0, 0, 0, day, month, 0, 6, 0};
}

// A group of one relayed event at the given handheld time, lent the code of
// the button entry after it.
std::vector<Bytes> GroupOfOne(uint32_t deviceSeconds) {
  return {{0, 1, 0, 0, 0, 0, 0, 0, 0},
          {0x11, 0x22, 0x33, 0x44, 0, static_cast<uint8_t>(deviceSeconds),
           static_cast<uint8_t>(deviceSeconds >> 8), static_cast<uint8_t>(deviceSeconds >> 16),
           static_cast<uint8_t>(deviceSeconds >> 24)},
          kButtonEntry};
}

std::vector<Bytes> Then(std::vector<Bytes> a, const std::vector<Bytes>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A record of the whole 48980 bytes, entry count 5440, holding the given
// entries at the given indexes and zero entries elsewhere.
Bytes FullRecord(const std::vector<std::pair<size_t, Bytes>>& entries) {
  Bytes record(kRecordSizes[kEvent], 0);
  record[kEventCountOffset] = 5440 >> 8;
  record[kEventCountOffset + 1] = 5440 & 0xFF;
  std::copy(kSource.begin(), kSource.end(), record.begin() + kEventSourceOffset);
  for (const auto& [index, entry] : entries) {
    std::copy(entry.begin(), entry.end(),
              record.begin() + static_cast<long>(kEventEntriesOffset + kEntrySize * index));
  }
  return record;
}

Bytes WithCount(Bytes record, uint16_t count) {
  record[kEventCountOffset] = static_cast<uint8_t>(count >> 8);
  record[kEventCountOffset + 1] = static_cast<uint8_t>(count);
  return record;
}

Bytes Resized(Bytes record, size_t size) {
  record.resize(size, 0);
  return record;
}

std::vector<std::pair<size_t, Bytes>> Member(size_t header, uint8_t members) {
  return {{header, {0, members, 0, 0, 0, 0, 0, 0, 0}},
          {header + 1, {0x11, 0x22, 0x33, 0x44, 0, 0x2A, 0x96, 0xC8, 0xB9}}};
}

TEST_F(BadInputTest, EventRecordsOfImpossibleContent) {
  struct Case {
    std::string name;
    std::vector<Bytes> records;
    std::string lines;  // the lines the event file must receive
    int32_t result;     // 0: the Event database is emptied
  };
  std::vector<Case> cases;
  // A date the OLE date class cannot read is no date: the events after it
  // keep the date before it.
  for (const uint8_t bad : {0, 32, 100, 255}) {
    cases.push_back({"day " + std::to_string(bad),
                     {EventRecord(kSource, {kDate8Oct2002, DateEntry(bad, 10), kButtonEntry})},
                     kButtonLine,
                     0});
    cases.push_back({"month " + std::to_string(bad),
                     {EventRecord(kSource, {kDate8Oct2002, DateEntry(8, bad), kButtonEntry})},
                     kButtonLine,
                     0});
  }
  cases.push_back({"an impossible first date leaves 1 January 1904",
                   {EventRecord(kSource, {DateEntry(31, 2), kButtonEntry})},
                   "08:25:02 01/01/04,0A1B2C3D,0200000001B81CA2\n",
                   0});
  // Relayed events at the ends of the handheld's seconds count: 0 stands for
  // no time; 4200359295 is the last second it holds; past it the count wraps
  // to day number 0, printed as 31 December 1900, and up to the top of 32
  // bits to the last days of 1903.
  const struct {
    uint32_t seconds;
    const char* time;
  } times[] = {{0u, "00:00:00 01/01/70"},
               {4200359295u, "06:28:15 02/06/37"},
               {4200359296u, "00:00:00 12/31/00"},
               {4294967295u, "23:59:59 12/30/03"}};
  for (const auto& t : times) {
    cases.push_back({"relayed event at " + std::to_string(t.seconds),
                     {EventRecord(kSource, Then({kDate8Oct2002}, GroupOfOne(t.seconds)))},
                     std::string(t.time) + ",11223344,0200000001B81CA2\n" + kButtonLine,
                     0});
  }
  // Entries past entry 5439 do not exist: a group whose lending entry
  // would lie there gives its members without a button code, one whose
  // members would lie there gives nothing. The zero entries before are
  // impossible dates.
  cases.push_back({"group whose lending entry lies past entry 5439",
                   {FullRecord(Member(5438, 1))},
                   "14:03:22 10/08/02,11223344,\n",
                   0});
  cases.push_back({"group whose members lie past entry 5439",
                   {FullRecord({{5439, {0, 3, 0, 0, 0, 0, 0, 0, 0}}})},
                   "",
                   0});
  // Records shorter than their entry count: the missing bytes read as zero.
  const Bytes twoEntries = EventRecord(kSource, {kDate8Oct2002, kButtonEntry});
  cases.push_back({"entry count 5440 in a record of two entries",
                   {WithCount(twoEntries, 5440)},
                   kButtonLine,
                   0});
  cases.push_back({"record cut inside its second entry",
                   {Resized(twoEntries, kEventEntriesOffset + kEntrySize + 5)},
                   "00:00:00 10/08/02,0A1B2C3D," +
                       ButtonCodeText(Bytes{0x02, 0, 0, 0, 0x01, 0, 0}.data()) + "\n",
                   0});
  cases.push_back({"record shorter than its header", {Bytes{0, 0, 0, 0, 0x01}}, "", 0});
  cases.push_back({"empty record", {Bytes{}}, "", 0});
  // A record larger than the 48980-byte buffer cannot be read: the records
  // before it reach the PC, and the database keeps all of them.
  cases.push_back({"record larger than 48980 bytes after a good one",
                   {twoEntries, Bytes(49000, 0x01)},
                   kButtonLine,
                   kSyncErrRecordTooBig});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageNothing();
    PutDatabase("KRZ7evnt", c.records);
    EXPECT_EQ(Sync(), c.result);
    EXPECT_EQ(Events(), c.lines);
    EXPECT_EQ(RecordsOf("KRZ7evnt"), c.result == 0 ? std::vector<Bytes>{} : c.records);
  }
}

// --- Broken .pdb files -------------------------------------------------------

void PutBe32(Bytes& file, size_t at, uint32_t value) {
  PutBigEndian32(file, at, value);
}
uint32_t GetBe32(const Bytes& file, size_t at) {
  return uint32_t{file[at]} << 24 | uint32_t{file[at + 1]} << 16 | uint32_t{file[at + 2]} << 8 |
         file[at + 3];
}
size_t Entry(size_t record) {
  return kPdbHeaderSize + kPdbEntrySize * record;
}

// The Event database file with one field broken at a time. A file the
// Sync Manager refuses ends the HotSync at its open: Clock and Button have
// been read and emptied, the Event file is left byte for byte, and the
// Sync Manager says what is wrong with which file. A field that does not
// matter to a record database changes nothing.
TEST_F(BadInputTest, EventDatabaseFileWithEachFieldBroken) {
  const struct {
    const char* name;
    std::function<void(Bytes&)> breakIt;
    int32_t openStatus;  // 0: the database opens
  } cases[] = {
      {"name without a terminator",
       [](Bytes& f) { std::fill(f.begin(), f.begin() + kPdbNameSize, 'N'); }, 0},
      {"every attribute but the resource one",
       [](Bytes& f) {
         f[kPdbAttributesOffset] = 0xFF;
         f[kPdbAttributesOffset + 1] = 0xFE;
       },
       0},
      {"version, dates and modification number all ones",
       [](Bytes& f) {
         std::fill(f.begin() + kPdbVersionOffset, f.begin() + kPdbAppInfoOffsetOffset, 0xFF);
       },
       0},
      {"type and creator of another application",
       [](Bytes& f) {
         std::fill(f.begin() + kPdbTypeOffset, f.begin() + kPdbUniqueIdSeedOffset, 'Q');
       },
       0},
      {"unique id seed all ones", [](Bytes& f) { PutBe32(f, kPdbUniqueIdSeedOffset, ~0u); }, 0},
      {"record attributes with every flag and category 15",
       [](Bytes& f) {
         for (size_t r = 0; r < 3; ++r) f[Entry(r) + kPdbEntryAttributesOffset] = 0xFF;
       },
       0},
      {"every unique id 0",
       [](Bytes& f) {
         for (size_t r = 0; r < 3; ++r) {
           std::fill_n(f.begin() + static_cast<long>(Entry(r) + kPdbEntryUniqueIdOffset), 3, 0);
         }
       },
       0},
      {"resource database attribute", [](Bytes& f) { f[kPdbAttributesOffset + 1] |= 0x01; },
       kSyncErrBadDatabase},
      {"chained record list", [](Bytes& f) { PutBe32(f, kPdbNextRecordListOffset, 1); },
       kSyncErrBadDatabase},
      {"record count past the entries",
       [](Bytes& f) {
         f[kPdbRecordCountOffset] = 0xFF;
         f[kPdbRecordCountOffset + 1] = 0xFF;
       },
       kSyncErrBadDatabase},
      {"header cut short", [](Bytes& f) { f.resize(kPdbHeaderSize - 1); }, kSyncErrBadDatabase},
      {"empty file", [](Bytes& f) { f.clear(); }, kSyncErrBadDatabase},
      {"app info offset inside the header",
       [](Bytes& f) { PutBe32(f, kPdbAppInfoOffsetOffset, 10); }, kSyncErrBadDatabase},
      {"app info offset past the end",
       [](Bytes& f) { PutBe32(f, kPdbAppInfoOffsetOffset, static_cast<uint32_t>(f.size() + 1)); },
       kSyncErrBadDatabase},
      {"sort info before app info",
       [](Bytes& f) {
         PutBe32(f, kPdbAppInfoOffsetOffset, GetBe32(f, Entry(1)));
         PutBe32(f, kPdbSortInfoOffsetOffset, GetBe32(f, Entry(0)));
       },
       kSyncErrBadDatabase},
      {"record offset inside the record list",
       [](Bytes& f) { PutBe32(f, Entry(0), kPdbHeaderSize); }, kSyncErrBadDatabase},
      {"record offset past the end",
       [](Bytes& f) { PutBe32(f, Entry(2), static_cast<uint32_t>(f.size() + 1)); },
       kSyncErrBadDatabase},
      {"record offsets out of order",
       [](Bytes& f) { PutBe32(f, Entry(1), GetBe32(f, Entry(0)) - 1); }, kSyncErrBadDatabase},
      {"two records with one unique id",
       [](Bytes& f) {
         std::copy_n(f.begin() + static_cast<long>(Entry(0) + kPdbEntryUniqueIdOffset), 3,
                     f.begin() + static_cast<long>(Entry(1) + kPdbEntryUniqueIdOffset));
       },
       kSyncErrBadDatabase},
  };
  const fs::path file = handheld_ / "KRZ7evnt.pdb";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stage();
    Bytes bytes;
    const std::string image = ReadFile(file);
    bytes.assign(image.begin(), image.end());
    c.breakIt(bytes);
    WriteFile(file, std::string(bytes.begin(), bytes.end()));
    const int32_t result = Sync();
    if (c.openStatus == 0) {
      ExpectOutcome(ExpectedOutcome(hh_, {}), result, LogEntries());
      continue;
    }
    Conditions conditions;
    conditions.failingOp = "open";
    conditions.failingCall = 3;  // the Event database's open in the download pass
    conditions.status = c.openStatus;
    const Outcome expected = ExpectedOutcome(hh_, conditions);
    EXPECT_EQ(result, expected.result);
    EXPECT_EQ(Trace(), expected.trace);
    EXPECT_EQ(LogEntries(), expected.log);
    EXPECT_EQ(Events(), oldEvents_);
    EXPECT_EQ(ReadFile(file), std::string(bytes.begin(), bytes.end()));
    for (int kind : {kClock, kButton, kUpdate, kPrefs}) {
      EXPECT_EQ(RecordsOf(kDatabaseNames[kind]), expected.handheld[kind]) << kDatabaseNames[kind];
    }
    ASSERT_FALSE(messages_.empty());
    EXPECT_NE(messages_.back().find("KRZ7evnt.pdb"), std::string::npos) << messages_.back();
  }
}

TEST_F(BadInputTest, EventDatabaseFileMissingOrAFolder) {
  const fs::path file = handheld_ / "KRZ7evnt.pdb";
  const struct {
    const char* name;
    bool folder;
    int32_t status;
  } cases[] = {{"missing", false, kSyncErrNoSuchDatabase},
               {"a folder in its place", true, kSyncErrReadFailed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stage();
    fs::remove(file);
    if (c.folder) fs::create_directory(file);
    EXPECT_EQ(Sync(), c.status);
    EXPECT_EQ(Events(), oldEvents_);
    EXPECT_EQ(c.folder, fs::is_directory(file));
    EXPECT_EQ(LogEntries(), (HotSyncLog{{19, ""}, {8, "Sormel"}, {21, "Sormel"}}));
  }
}

}  // namespace
}  // namespace sormel::test::reliability
