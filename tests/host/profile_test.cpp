// The profile stand-in: one value of a win.ini-style file, looked up the way
// the Windows call does it.
#include "standins/profile/profile.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// ProfileSetIniFile keeps its setting outside the fixture, so each test starts with an empty
// folder of its own and TearDown clears the path again. A test that needs a file calls UseFile
// before its first lookup.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = sormel::test::TestFolder("profile_");
    // A run that ended before its TearDown leaves the folder behind; old files in it could answer
    // a lookup that expects none.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ProfileSetIniFile(nullptr);
    fs::remove_all(dir_);
  }
  // Writes `content` byte for byte and makes it the profile file.
  void UseFile(const std::string& content) {
    const fs::path path = dir_ / "win.ini";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // any lookup opens the file. Binary mode keeps the CR LF rows as they are written.
    std::ofstream(path, std::ios::binary) << content;
    ProfileSetIniFile(path.c_str());
  }
  fs::path dir_;
};

// One file and one lookup in it. The section, key and default are plain pointers so that a row can
// pass null; `expected` gives both the text and, by its length, the count to be returned.
struct LookupCase {
  const char* what;
  std::string file;
  const char* section;
  const char* key;
  const char* defaultValue;
  std::string expected;
};

const std::string kLong300(300, 'x');
// A comment line longer than a couple of hundred characters whose tail looks
// like a key line; it must stay a comment as a whole.
const std::string kLongComment = ";" + std::string(250, '-') + "DatabasePath=wrong\n";

// The rows also fix the less obvious results: a null section or key gives an empty string and not
// the default, and a search goes on past a section without the key, so [S] A=1, [T] K=t, [s] K=s
// gives "s".
TEST_F(ProfileTest, LooksUpOneValueTheWayWindowsDoes) {
  const LookupCase cases[] = {
      {"exact names", "[Sormel]\nDatabasePath=/data/sormel.mdb\n", "Sormel", "DatabasePath", "d",
       "/data/sormel.mdb"},
      {"section and key in other case", "[SORMEL]\ndatabasepath=x\n", "Sormel", "DatabasePath", "d",
       "x"},
      {"blanks around key and value", "[Sormel]\n  DatabasePath \t=  C:\\a b\\c.mdb \t\n", "Sormel",
       "DatabasePath", "d", "C:\\a b\\c.mdb"},
      {"double quotes dropped", "[S]\nK=  \"  a, b  \"  \n", "S", "K", "d", "  a, b  "},
      {"single quotes dropped", "[S]\nK='x'\n", "S", "K", "d", "x"},
      {"unmatched quotes kept", "[S]\nK=\"x'\n", "S", "K", "d", "\"x'"},
      {"lone quote kept", "[S]\nK=\"\n", "S", "K", "d", "\""},
      {"semicolon inside a value kept", "[S]\nK=a ;b\n", "S", "K", "d", "a ;b"},
      {"empty value is no default", "[S]\nK=\n", "S", "K", "d", ""},
      {"carriage returns dropped", "[S]\r\nK=v\r\nL=w\r\n", "S", "L", "d", "w"},
      {"first of two equal keys", "[S]\nK=first\nk=second\n", "S", "K", "d", "first"},
      {"second section of the same name", "[S]\nA=1\n[T]\nK=t\n[s]\nK=s\n", "S", "K", "d", "s"},
      {"indented key after another key", "[S]\nA=1\n   K=2\n", "S", "K", "d", "2"},
      {"value with an equals sign", "[S]\nK=a=b\n", "S", "K", "d", "a=b"},
      {"long value whole", "[S]\nK=" + kLong300 + "\n", "S", "K", "d", kLong300},
      {"no line end at the end", "[S]\nK=last", "S", "K", "d", "last"},
      {"missing section", "[Other]\nDatabasePath=x\n", "Sormel", "DatabasePath", "def", "def"},
      {"missing key", "[Sormel]\nOther=x\n", "Sormel", "DatabasePath", "def", "def"},
      {"key outside any section", "DatabasePath=x\n[Sormel]\n", "Sormel", "DatabasePath", "def",
       "def"},
      {"key of the next section", "[Sormel]\n[Next]\nDatabasePath=x\n", "Sormel", "DatabasePath",
       "def", "def"},
      {"commented key", "[S]\n;K=x\n#K=y\n", "S", "K", "def", "def"},
      {"long comment line", "[Sormel]\n" + kLongComment, "Sormel", "DatabasePath", "def", "def"},
      {"prefix of the key", "[S]\nKe=x\n", "S", "K", "def", "def"},
      {"default loses trailing blanks", "", "S", "K", "def  ", "def"},
      {"null default is empty", "", "S", "K", nullptr, ""},
      {"null section", "[S]\nK=x\n", nullptr, "K", "def", ""},
      {"null key", "[S]\nK=x\n", "S", nullptr, "def", ""},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.what);
    UseFile(c.file);
    char buffer[512];
    // With no zero byte in the buffer beforehand, the terminator that ends the string below must
    // come from the call.
    std::memset(buffer, 0x7F, sizeof buffer);
    const uint32_t count = GetProfileStringA(c.section, c.key, c.defaultValue, buffer, 512);
    EXPECT_EQ(std::string(buffer), c.expected);
    // The count leaves out the terminator: "def  " comes back as "def" and counts 3.
    EXPECT_EQ(count, c.expected.size());
  }
}

// No path, a path to nothing and a path to a folder must all act like an empty profile. Each step
// has a default of its own, so text left in the buffer by the step before cannot pass.
TEST_F(ProfileTest, NoFileGivesTheDefault) {
  char buffer[32];
  ProfileSetIniFile(nullptr);
  EXPECT_EQ(GetProfileStringA("Sormel", "DatabasePath", "none", buffer, 32), 4u);
  EXPECT_STREQ(buffer, "none");

  ProfileSetIniFile((dir_ / "missing.ini").c_str());
  EXPECT_EQ(GetProfileStringA("Sormel", "DatabasePath", "gone", buffer, 32), 4u);
  EXPECT_STREQ(buffer, "gone");

  ProfileSetIniFile(dir_.c_str());  // a folder, not a file
  EXPECT_EQ(GetProfileStringA("Sormel", "DatabasePath", "dir", buffer, 32), 3u);
  EXPECT_STREQ(buffer, "dir");
}

// A value or default longer than the buffer: size - 1 characters and the
// terminator, nothing written past the size given.
TEST_F(ProfileTest, CutsToTheBufferSize) {
  UseFile("[S]\nK=abcdefgh\n");
  struct SizeCase {
    const char* key;
    uint32_t size;
    const char* expected;
  };
  // The value has 8 characters: size 9 just holds it with its terminator, size 8 cuts it to 7, and
  // size 1 leaves room for the terminator alone. The default of 10 digits is cut by the same rule
  // and needs 11.
  const SizeCase cases[] = {
      {"K", 5, "abcd"}, {"K", 9, "abcdefgh"},  {"K", 8, "abcdefg"},
      {"K", 1, ""},     {"Missing", 4, "012"}, {"Missing", 11, "0123456789"},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " size " + std::to_string(c.size));
    char buffer[16];
    std::memset(buffer, 0x7F, sizeof buffer);
    EXPECT_EQ(GetProfileStringA("S", c.key, "0123456789", buffer, c.size), strlen(c.expected));
    EXPECT_STREQ(buffer, c.expected);
    // Each row fills its size exactly, so this starts right after the terminator. The largest size
    // is 11 of 16 bytes, which leaves at least 5 to check.
    for (size_t i = c.size; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0x7F) << "byte " << i;
  }

  // Size 0 has no room even for a terminator, so the array must stay as it is; it has no
  // terminator either, hence the explicit length below.
  char untouched[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(GetProfileStringA("S", "K", "x", untouched, 0), 0u);
  EXPECT_EQ(std::string(untouched, 4), "abcd");
  EXPECT_EQ(GetProfileStringA("S", "K", "x", nullptr, 10), 0u);
}

// The conduit reads the data folder with a 260-character buffer; a path that
// just fits must come back whole.
TEST_F(ProfileTest, KeepsAPathOfTheConduitsFullLength) {
  const std::string path = "/" + std::string(250, 'p') + "/s.mdb";  // 257 characters
  UseFile("[Sormel]\r\nDatabasePath = " + path + " ; not a comment\r\n");
  char buffer[260];
  const std::string expected = path + " ; not a comment";  // 274: cut to 259
  EXPECT_EQ(GetProfileStringA("Sormel", "DatabasePath", "", buffer, 260), 259u);
  // The 259 characters kept are the 257 of the path and the " ;" after it, so the cut falls in the
  // tail and the path is whole.
  EXPECT_EQ(std::string(buffer), expected.substr(0, 259));
}

}  // namespace
