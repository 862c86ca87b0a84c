#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "session/process_state.h"
#include "session/settings.h"
#include "tests/support/temp_dir.h"

namespace sormel {
namespace {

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

}  // namespace
}  // namespace sormel
