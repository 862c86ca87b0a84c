#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "standins/profile/profile.h"
#include "session/process_state.h"
#include "session/settings.h"
#include "tests/support/temp_dir.h"

#if defined(__linux__)
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace sormel {
namespace {

namespace fs = std::filesystem;

struct PathCase {
  const char* value;
  const char* expected;
};

class DriveAndFolder : public ::testing::TestWithParam<PathCase> {};

TEST_P(DriveAndFolder, KeepsDriveAndFolderByTheWindowsRule) {
  char out[kPathCapacity];
  DriveAndFolderOf(GetParam().value, out);
  EXPECT_STREQ(out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, DriveAndFolder,
    ::testing::Values(PathCase{"C:\\Program Files\\sormel\\sormel.mdb",
                               "C:\\Program Files\\sormel\\"},
                      PathCase{"sormel.mdb", ""},            // bare file name
                      PathCase{"D:\\data\\", "D:\\data\\"},  // folder with separator
                      PathCase{"D:file.mdb", "D:"},          // drive only
                      PathCase{"/home/u/sormel/x.mdb", "/home/u/sormel/"},
                      PathCase{"C:/mixed\\seps/x.mdb", "C:/mixed\\seps/"},
                      PathCase{"1:\\x\\y.mdb", "1:\\x\\"},  // not a drive letter
                      PathCase{"", ""}));

TEST(DriveAndFolder, WorksInPlaceOnALongValue) {
  char buffer[kPathCapacity];
  std::string value(250, 'a');
  value += "\\b.mdb";  // 256 characters
  std::snprintf(buffer, sizeof buffer, "%s", value.c_str());
  DriveAndFolderOf(buffer, buffer);
  EXPECT_EQ(std::string(buffer), std::string(250, 'a') + "\\");
}

class LoadSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetProcessState(); }
  void TearDown() override {
#if !defined(_WIN32)
    ProfileSetIniFile(nullptr);
#endif
    ResetProcessState();
  }

  // Makes `text` the profile that LoadSettings reads; null: no profile file.
  // Windows' own profile call reads the machine's win.ini, not the test's
  // file: there the test file's "Sormel" section is copied into it, or the
  // section removed when the file has none or no keys in it.
  void UseProfile(const char* text) {
    const fs::path file = dir_.path() / "win.ini";
    fs::remove(file);
    if (text != nullptr) test::WriteFile(file, text);
#if defined(_WIN32)
    // Only the one value LoadSettings reads is carried over: removed when
    // the file lacks it, written (even empty) when it has it.
    constexpr char kMissing[] = "\x01missing";
    char value[1024] = {};
    GetPrivateProfileStringA("Sormel", "DatabasePath", kMissing, value, sizeof value,
                             file.string().c_str());
    const bool missing = text == nullptr || std::strcmp(value, kMissing) == 0;
    WriteProfileStringA("Sormel", "DatabasePath", missing ? nullptr : value);
#else
    ProfileSetIniFile(file.string().c_str());
#endif
  }

  test::TempDir dir_;
};

TEST_F(LoadSettingsTest, MissingSectionOrKeyGivesTheDefaultFolder) {
  constexpr char kDefaultFolder[] = "C:\\Program Files\\sormel\\";
  const struct {
    const char* name;
    const char* profile;  // null: no profile file at all
    const char* expected;
  } cases[] = {
      {"no profile file", nullptr, kDefaultFolder},
      {"no Sormel section", "[Other]\nDatabasePath=D:\\other\\x.mdb\n", kDefaultFolder},
      {"empty Sormel section", "[Sormel]\n[Other]\nDatabasePath=D:\\other\\x.mdb\n",
       kDefaultFolder},
      {"Sormel section without the key", "[Sormel]\nDataPath=D:\\other\\x.mdb\n", kDefaultFolder},
      // The key present: its own folder, even when that is empty.
      {"key present", "[Sormel]\nDatabasePath=D:\\data\\sormel.mdb\n", "D:\\data\\"},
      {"key present but empty", "[Sormel]\nDatabasePath=\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder from an earlier session, which each session replaces.
    UseProfile("[Sormel]\nDatabasePath=E:\\before\\x.mdb\n");
    LoadSettings();
    ASSERT_STREQ(DataDirectory, "E:\\before\\");

    UseProfile(c.profile);
    LoadSettings();
    EXPECT_STREQ(DataDirectory, c.expected);
    EXPECT_TRUE(DataDirectoryUsable());
  }
}

class TraceLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetProcessState(); }
  void TearDown() override { ResetProcessState(); }
  std::string Log() const { return test::ReadTextFile(dir_.path() / "Sormel.log"); }
  test::TempDir dir_{/*enter=*/true};
};

TEST_F(TraceLogTest, FirstMessageAfterLoadEmptiesTheFileLaterOnesAppend) {
  {
    std::ofstream old(dir_.path() / "Sormel.log");
    old << "left over from the last load\n";
  }
  TraceLog("OpenConduit starting\n");
  TraceLog(" SyncRegisterConduit ..");
  TraceLog("Failed. return value %li\n", 5L);
  TraceLog("Starting Synch operation: %s\n", "Download");
  EXPECT_EQ(Log(),
            "OpenConduit starting\n SyncRegisterConduit ..Failed. return value 5\n"
            "Starting Synch operation: Download\n");

  // A new load of the library starts the file again.
  ResetProcessState();
  TraceLog("again\n");
  EXPECT_EQ(Log(), "again\n");
}

#if defined(__linux__)
// Sets or clears the append-only attribute of a file: it can then be opened
// for appending but not for writing from its start. False when the file
// system or the process's privileges do not allow it.
bool SetAppendOnly(const fs::path& file, bool on) {
  const int fd = open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
}
#endif

// The first message after a load opens the file twice: for appending, then
// for writing, which empties it. Either open failing drops the message; only
// a failed emptying open uses up the first message.
TEST_F(TraceLogTest, FailedOpenDropsTheMessageAndOnlyTheEmptyingOneEndsTheFirstMessage) {
  const fs::path log = dir_.path() / "Sormel.log";
  const struct {
    const char* name;
    // Makes an open of the next message fail; false when that cannot be
    // done here.
    std::function<bool()> block;
    std::function<void()> unblock;
    const char* afterBlocked;  // the file after the blocked message; null: not a file then
    const char* afterNext;     // after the next message
  } cases[] = {
    {"append open fails: the trace file is a folder", [&] { return fs::create_directory(log); },
     [&] {
       fs::remove(log);
       test::WriteFile(log, "old\n");
     },
     nullptr, "next\n"},
#if defined(__linux__)
    {"emptying open fails: the trace file is append-only",
     [&] {
       test::WriteFile(log, "old\n");
       return SetAppendOnly(log, true);
     },
     [&] { EXPECT_TRUE(SetAppendOnly(log, false)); }, "old\n", "old\nnext\n"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetProcessState();  // a new load of the library
    fs::remove_all(log);
    if (!c.block()) GTEST_SKIP() << "cannot make the trace file's open fail: " << c.name;
    TraceLog("dropped\n");
    if (c.afterBlocked != nullptr) {
      EXPECT_EQ(Log(), c.afterBlocked);
    }
    c.unblock();
    TraceLog("next\n");
    EXPECT_EQ(Log(), c.afterNext);
  }
}

}  // namespace
}  // namespace sormel
