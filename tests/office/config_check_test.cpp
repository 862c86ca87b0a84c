// The configuration check, a faulty line at a time: each file is also read
// by the conduit's own reader, and the check's record count must be the
// reader's; each problem names its line and what the handheld gets.
#include "office/config_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "handheld/record_list.h"
#include "tests/support/temp_dir.h"
#include "textfiles/config_readers.h"

namespace sormel::office {
namespace {

namespace fs = std::filesystem;

// One problem a case expects. The text is searched for inside the message, so a row can give just
// the telling part and leave the rest of the wording free.
struct Expected {
  int line;
  ProblemKind kind;
  std::string inMessage;  // a text the message holds
};

// Rows are filled by position, so a new field belongs at the end or in each row. Lines and records
// are separate counts: an empty line adds a line and no record, and an overlong line can be one
// line and two records.
struct Case {
  const char* what;
  RecordKind kind;
  std::string text;  // the whole file
  int lines;
  int records;  // counted by hand; the reader must agree
  std::vector<Expected> problems;
};

// These 19 characters enter the length sums of the cases below: 19, plus 10 for ",0A1B2C3D,", plus
// 48 for the text, plus 2 for ",1" make the line of exactly 79. CR LF is not counted.
constexpr char kTime[] = "08:00:00 03/01/2024";
// Stands before the faulty line in some cases, so that the expected line number is not simply 1.
const std::string kGoodButton = std::string(kTime) + ",01A35F0C120000,Main entrance\r\n";

// The fields are joined as they are, without quoting: a caller that wants a comma inside a name
// brings the double quotes itself, and the case of the unquoted comma relies on getting none.
std::string Button(const std::string& code, const std::string& name,
                   const std::string& time = kTime) {
  return time + "," + code + "," + name + "\r\n";
}

// The number is passed as text so that a case can write what no integer could hold, such as "two"
// or 44 zeros and a 7.
std::string Clock(const std::string& id, const std::string& name, const std::string& number) {
  return std::string(kTime) + "," + id + "," + name + "," + number + "\r\n";
}

// Ten fields, of which the first eight are fixed and valid; a problem found in such a line can
// then come only from the last two.
std::string Preferences(const std::string& field9, const std::string& field10) {
  return std::string(kTime) + ",0A1B2C3D00000000,5,30,1,0,12,1," + field9 + "," + field10 + "\r\n";
}

// What the conduit's reader makes of the file.
int32_t ReaderCount(RecordKind kind, const std::string& stem) {
  // Starts at -1, which no case expects, so a reader that returns a list without setting the count
  // is noticed.
  int32_t count = -1;
  // The last arm takes whatever kind is not named before it, here Preferences. A further kind
  // needs an arm of its own, or its file would be read as preferences.
  RecordNode* (*reader)(const char*, int32_t*) = kind == RecordKind::Clock    ? ReadClkFromTextFile
                                                 : kind == RecordKind::Button ? ReadBtnFromTextFile
                                                 : kind == RecordKind::Update ? ReadUpdFormTextFile
                                                                              : ReadprfFormTextFile;
  // No list means no records, whatever the count says; the Clock line of three fields expects this
  // 0.
  RecordListPtr list(reader(stem.c_str(), &count));
  return list ? count : 0;
}

// Gives a test an empty folder to write configuration files into and deletes it afterwards. Write
// names a file after its kind's database, which is how both the check and the conduit's reader
// come to find the same one.
class ConfigCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of each test's own: ctest runs them side by side.
    dir_ = sormel::test::TestFolder("office_");
    // What a broken-off run left behind must go first: a stray file would count as present where a
    // test expects it missing.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The slash at the end is needed, since a file's name is appended straight to this text.
  std::string Folder() const { return dir_.string() + "/"; }
  void Write(RecordKind kind, const std::string& text) {
    // Binary mode keeps CR LF and the odd bytes exactly as the case gives them. The stream is a
    // temporary, closed at the end of the statement, so the file is complete before anything reads
    // it.
    std::ofstream(dir_ / (std::string(KindInfoOf(kind)->databaseName) + ".TXT"), std::ios::binary)
        << text;
  }

  fs::path dir_;
};

// Runs the check and the conduit's reader over the same file for each case, compares their record
// counts, then goes through the problems one by one, in the order the check reports them.
TEST_F(ConfigCheckTest, EachFaultyLineSaysWhatTheHandheldGets) {
  // Long enough to pass the 79 characters: time, code and two commas take 19 + 14 + 2 = 35, so 44
  // characters of the name still fit on the line and the other 26 fall into the rest.
  const std::string name70(70, 'n');
  const Case cases[] = {
      {"clean lines: CR LF, a quoted comma, an empty line",
       RecordKind::Clock,
       Clock("0A1B2C3D", "Reader 1", "1") + "\r\n" +
           Clock("0A1B2C40", "\"Reader 3, north wing\"", "3"),
       3,
       2,
       {}},
      {"a line of exactly 79 characters",
       RecordKind::Update,
       std::string(kTime) + ",0A1B2C3D," + std::string(48, 'x') + ",1\r\n",
       1,
       1,
       {}},
      {"too few fields",
       RecordKind::Button,
       kGoodButton + std::string(kTime) + ",017E219B040000\r\n",
       2,
       1,
       {{2, ProblemKind::kSkipped,
         "skipped: it has 2 fields and a Button line needs 3: the handheld gets no record"}}},
      {"a Clock line of three fields",
       RecordKind::Clock,
       std::string(kTime) + ",0A1B2C3D,Reader\n",
       1,
       0,
       {{1, ProblemKind::kSkipped, "it has 3 fields and a Clock line needs 4"}}},
      {"a right check byte",
       RecordKind::Button,
       Button("01C4883117000004", "Server room"),
       1,
       1,
       {}},
      {"a wrong check byte",
       RecordKind::Button,
       Button("01C4883117000005", "Server room"),
       1,
       1,
       {{1, ProblemKind::kCheckByte,
         "the check byte of 01C48831170000 is 04, not 05: a mistyped code? The handheld gets "
         "01C48831170000"}}},
      {"no hex digit",
       RecordKind::Button,
       Button("0152E96D02000G", "Car park gate"),
       1,
       1,
       {{1, ProblemKind::kHex,
         "\"G\" (0x47) is no hexadecimal digit: the handheld gets 0152E96D0200FF"}}},
      {"too few digits",
       RecordKind::Button,
       Button("0152E96D0200", "Car park gate"),
       1,
       1,
       {{1, ProblemKind::kHex,
         "has 12 digits, and the field holds 14: the handheld gets 0152E96D020000"}}},
      {"an odd number of digits",
       RecordKind::Button,
       Button("0199999999990", "Gate"),
       1,
       1,
       {{1, ProblemKind::kHex,
         "13 digits, an odd number, and the field holds 14: the handheld gets "
         "019999999999FF"}}},
      {"too many digits",
       RecordKind::Clock,
       Clock("0A1B2C3D4E", "Reader", "1"),
       1,
       1,
       {{1, ProblemKind::kHex,
         "has 10 characters and the field holds 8 digits; the rest is "
         "ignored: the handheld gets 0A1B2C3D"}}},
      {"a decimal over 255",
       RecordKind::Clock,
       Clock("0A1B2C3D", "Reader", "300"),
       1,
       1,
       {{1, ProblemKind::kDecimal, "field 4 \"300\" lies outside 0 to 255: the handheld gets 44"}}},
      {"a negative decimal",
       RecordKind::Update,
       std::string(kTime) + ",0A1B2C3D,anything at all,-1\r\n",
       1,
       1,
       {{1, ProblemKind::kDecimal, "field 4 \"-1\" lies outside 0 to 255: the handheld gets 255"}}},
      {"no number",
       RecordKind::Clock,
       Clock("0A1B2C3D", "Reader", "two"),
       1,
       1,
       {{1, ProblemKind::kDecimal, "field 4 \"two\" is not a number: the handheld gets 0"}}},
      {"a field over 41 characters",
       RecordKind::Clock,
       Clock("0A1B2C3D", "R", std::string(44, '0') + "7"),
       1,
       1,
       {{1, ProblemKind::kFieldCut, "field 4 has 45 characters: only its first 41 are read"}}},
      {"no real date",
       RecordKind::Button,
       Button("010FB7441D0000", "Boiler", "08:00:00 02/30/2024"),
       1,
       1,
       {{1, ProblemKind::kTime, "the handheld gets 08:00:00 03/01/2024"}}},
      {"a two-digit year",
       RecordKind::Button,
       Button("010FB7441D0000", "Boiler", "08:00:00 03/01/24"),
       1,
       1,
       {}},
      {"before 2001",
       RecordKind::Button,
       Button("010FB7441D0000", "Boiler", "08:00:00 03/01/1999"),
       1,
       1,
       {{1, ProblemKind::kTime, "it shows the time a day later"}}},
      {"one code, two names",
       RecordKind::Button,
       kGoodButton + Button("017E219B040000", "Dock") + Button("01A35F0C120000", "Front door"),
       3,
       3,
       {{3, ProblemKind::kDuplicateCode,
         "button 01A35F0C120000 is named \"Front door\" here and \"Main entrance\" on line 1"}}},
      {"a name over 32 characters",
       RecordKind::Button,
       Button("01A35F0C120000", "The loading dock behind the kitchen"),
       1,
       1,
       {{1, ProblemKind::kNameCut,
         "has 35 characters: the handheld gets its first 32, \"The loading dock behind the "
         "kitc\""}}},
      {"a UTF-8 name",
       RecordKind::Button,
       Button("01A35F0C120000", "Caf\xC3\xA9"),
       1,
       1,
       {{1, ProblemKind::kNameEncoding,
         "name \"Caf\xC3\xA9\" is UTF-8 text: the handheld shows it as \"Caf\xC3\x83\xC2\xA9\""}}},
      {"a Windows-1252 name",
       RecordKind::Button,
       Button("01A35F0C120000", "Caf\xE9 \x80"),
       1,
       1,
       {}},
      {"a byte with no character",
       RecordKind::Clock,
       Clock("0A1B2C3D", "Gate\x81", "1"),
       1,
       1,
       {{1, ProblemKind::kNameEncoding, "byte 0x81 is no Windows-1252 character"}}},
      {"a control character",
       RecordKind::Button,
       Button("01A35F0C120000", "Gate\x01 B"),
       1,
       1,
       {{1, ProblemKind::kNameEncoding, "byte 0x01 is a control character"}}},
      {"a name with an unquoted comma",
       RecordKind::Button,
       Button("01A35F0C120000", "Gate, north"),
       1,
       1,
       {{1, ProblemKind::kExtraFields,
         "everything from the 3rd comma on is ignored (a text holding commas needs double "
         "quotes)"}}},
      {"over 79 characters, the rest skipped",
       RecordKind::Button,
       Button("01A35F0C120000", name70),
       1,
       1,
       {{1, ProblemKind::kNameCut, "has 44 characters"},
        {1, ProblemKind::kLongLine,
         "from character 80 on it is read as a line of its own, which is skipped"}}},
      {"over 79 characters, the rest a record",
       RecordKind::Button,
       Button("01A35F0C120000", std::string(44, 'n') + kTime + ",017E219B040000,Dock"),
       1,
       2,
       {{1, ProblemKind::kNameCut, "the handheld gets its first 32"},
        {1, ProblemKind::kLongLine, "which becomes a record of its own"}}},
      {"field 9 matching byte 18", RecordKind::Preferences, Preferences("15", "15"), 1, 1, {}},
      {"field 9 not read",
       RecordKind::Preferences,
       Preferences("00", "15"),
       1,
       1,
       {{1, ProblemKind::kPreferences9,
         "field 9 \"00\" is not read: byte 18 is field 10 \"15\" read as hexadecimal, 0x15, and "
         "byte 19 the same field read as a decimal, 15"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The folder is emptied between cases too, so that each check sees no file but its own.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Write(c.kind, c.text);
    const ConfigFileCheck file = CheckConfigFile(Folder(), c.kind);
    // The reader takes the path without its ending, while the check takes the folder and the kind;
    // both must arrive at the file just written.
    const std::string stem = Folder() + KindInfoOf(c.kind)->databaseName;
    EXPECT_TRUE(file.present);
    EXPECT_EQ(file.records, ReaderCount(c.kind, stem));
    // The count by hand is compared as well, because the check and the reader could agree on the
    // same wrong number.
    EXPECT_EQ(file.records, c.records);
    EXPECT_EQ(file.lines, c.lines);
    // Stops the test here when the sizes differ: the loop below indexes the found problems by the
    // expected ones and would run past the end.
    ASSERT_EQ(file.problems.size(), c.problems.size());
    for (size_t i = 0; i < c.problems.size(); ++i) {
      const ConfigProblem& got = file.problems[i];
      SCOPED_TRACE(got.message);
      EXPECT_EQ(got.line, c.problems[i].line);
      EXPECT_EQ(got.kind, c.problems[i].kind) << ProblemKindName(got.kind);
      EXPECT_NE(got.message.find(c.problems[i].inMessage), std::string::npos);
    }
  }
}

// A missing file leaves its database empty; a file that cannot be read
// fails the HotSync. Neither is counted as records.
TEST_F(ConfigCheckTest, MissingAndUnreadableFiles) {
  Write(RecordKind::Button, kGoodButton);
  // A folder under the file's name exists but cannot be read as a file, which brings about the
  // read failure without depending on the user's rights.
  fs::create_directories(dir_ / "KRZ7clok.TXT");
  const ConfigCheck check = CheckConfigFolder(Folder());
  // The files come in a fixed order, Clock, Button and Update at 0, 1 and 2, and the checks below
  // index by it.
  ASSERT_EQ(check.files.size(), 4u);
  EXPECT_EQ(check.files[0].name, "KRZ7clok.TXT");
  // Present and unreadable go together: present says that the name exists, and the problem says
  // that reading it failed.
  EXPECT_TRUE(check.files[0].present);
  ASSERT_EQ(check.files[0].problems.size(), 1u);
  EXPECT_EQ(check.files[0].problems[0].kind, ProblemKind::kUnreadable);
  EXPECT_EQ(check.files[0].problems[0].line, 0);
  EXPECT_EQ(SummaryText(check.files[1]), "1 line, 1 record");
  EXPECT_EQ(check.files[2].name, "KRZ7updt.TXT");
  EXPECT_FALSE(check.files[2].present);
  EXPECT_EQ(SummaryText(check.files[2]),
            "missing: the HotSync leaves the handheld's KRZ7updt empty");
  // The one problem is the unreadable file; a missing file is told in its summary and adds nothing
  // here.
  EXPECT_EQ(check.ProblemCount(), 1u);
}

}  // namespace
}  // namespace sormel::office
