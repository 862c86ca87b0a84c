// hotsync configure against the built conduit library: the line it prints
// for scripted answers of both entries, its exit status, and the dialog on a
// terminal answered by typing.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/conduit/terminal_session.h"

namespace {

// Both paths go between single quotes into shell commands, so neither may hold a single quote;
// execl takes them as they are.
constexpr char kHotsync[] = HOTSYNC_PROGRAM;
constexpr char kConduit[] = CONDUIT_LIBRARY;

struct CommandResult {
  // Stays -1 when popen fails or the shell ends by a signal, so it matches no status a case
  // expects.
  int exitStatus = -1;
  std::string output;  // standard output
};

// Runs the configure command with the given arguments after "configure
// --conduit LIBRARY"; standard input is empty and standard error dropped.
CommandResult RunConfigure(const std::string& arguments) {
  const std::string command = std::string("'") + kHotsync + "' configure --conduit '" + kConduit +
                              "' " + arguments + " </dev/null 2>/dev/null";
  CommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[256];
  // Reading to end of file before pclose lets the command finish writing, and appending by count
  // keeps any zero byte in the output.
  size_t n = 0;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, n);
  const int status = pclose(pipe);
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

// An answer is a choice with an optional flag after a comma, or the word ok or cancel. With
// --sync-type 2 --answer 0,1, choice 0 writes type 0 and flag 1 writes preference 1; without a
// flag the preference is 2. An ok keeps the preselected choice: type -1 preselects choice 3, which
// is written back as type 6. A cancel still prints its line but exits with 1.
TEST(ConfigureCommandTest, PrintsWhatTheConduitWroteBack) {
  const struct {
    const char* arguments;
    const char* output;
    int exitStatus;
  } cases[] = {
      // CfgConduit: the host presets the chosen type to the current one and
      // the preference word to 0, so a cancel shows both unchanged.
      {"--sync-type 0 --answer 1,1", "result=0 synctype=3 pref=1\n", 0},
      {"--answer 2", "result=0 synctype=2 pref=2\n", 0},
      {"--sync-type 3 --answer ok", "result=0 synctype=3 pref=2\n", 0},
      {"--sync-type -1 --answer ok", "result=0 synctype=6 pref=2\n", 0},
      {"--sync-type 2 --answer 0,1", "result=0 synctype=0 pref=1\n", 0},
      {"--sync-type 5 --answer cancel", "result=-1 synctype=5 pref=0\n", 1},
      // ConfigureConduit: only the second choice writes type 3.
      {"--legacy --sync-type 0 --answer 1,1", "result=0 synctype=3 pref=1\n", 0},
      {"--legacy --sync-type 3 --answer ok", "result=0 synctype=3 pref=2\n", 0},
      {"--legacy --sync-type 2 --answer 3,1", "result=0 synctype=2 pref=1\n", 0},
      {"--legacy --sync-type 2 --answer cancel", "result=-1 synctype=2 pref=0\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const CommandResult result = RunConfigure(c.arguments);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
  }
}

// Status 2 with nothing printed sets a rejected command apart from a cancelled dialog, which exits
// with 1 and prints a result line. The long number does not fit in 32 bits.
TEST(ConfigureCommandTest, RejectsBadAnswersAndMissingLibraries) {
  const char* arguments[] = {
      "--answer x",
      "--answer 1,",
      "--answer 1,y",
      "--answer 99999999999",
      "--sync-type two --answer 1",
  };
  for (const char* a : arguments) {
    SCOPED_TRACE(a);
    const CommandResult result = RunConfigure(a);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.exitStatus, 2);
  }
  // RunConfigure drops standard error, so this run opens its own pipe with standard error merged
  // in, to find the path in the message.
  const std::string command =
      std::string("'") + kHotsync + "' configure --conduit /nonexistent/libsormel.so --answer 1 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[512] = {};
  const bool read = fgets(line, sizeof line, pipe) != nullptr;
  // Closed before the assertions, because a failing ASSERT returns from the test at once and would
  // leave the pipe open.
  const int status = pclose(pipe);
  ASSERT_TRUE(read);
  EXPECT_NE(std::string(line).find("/nonexistent/libsormel.so"), std::string::npos) << line;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

// Every case starts from --sync-type 2. CfgConduit preselects choice 2 for it, while the legacy
// entry leaves the dialog on choice 0, hence the different prompts. The bytes \x03 and \x04 are
// what Ctrl-C and Ctrl-D send; both end as a cancel, with the type still 2 and preference 0.
TEST(ConfigureCommandTest, AsksOnTheTerminalWithoutAnswer) {
  using sormel::test::Step;
  const struct {
    const char* name;
    bool legacy;
    std::vector<Step> steps;
    const char* line;
    int exitStatus;
  } cases[] = {
      {"typed answer",
       false,
       {{"Choice 0-3 (Enter keeps 2): ", "1\n"},
        {"Set as default, y or n", "y\n"},
        {"OK or Cancel", "\n"}},
       "result=0 synctype=3 pref=1",
       0},
      {"legacy, typed answer",
       true,
       {{"Choice 0-3 (Enter keeps 0): ", "1\n"},
        {"Set as default, y or n", "n\n"},
        {"OK or Cancel", "o\n"}},
       "result=0 synctype=3 pref=2",
       0},
      {"interrupted", false, {{"Choice 0-3", "\x03"}}, "result=-1 synctype=2 pref=0", 1},
      {"end of input", true, {{"Choice 0-3", "\x04"}}, "result=-1 synctype=2 pref=0", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool legacy = c.legacy;
    const sormel::test::TerminalRun run = sormel::test::RunOnTerminal(
        [legacy] {
          if (legacy) {
            execl(kHotsync, kHotsync, "configure", "--conduit", kConduit, "--sync-type", "2",
                  "--legacy", static_cast<char*>(nullptr));
          } else {
            execl(kHotsync, kHotsync, "configure", "--conduit", kConduit, "--sync-type", "2",
                  static_cast<char*>(nullptr));
          }
          // Reached only if execl fails, since it does not return on success; 127 matches none of
          // the expected statuses.
          return 127;
        },
        c.steps);
    ASSERT_TRUE(run.failure.empty()) << run.failure << "\n" << run.screen;
    EXPECT_TRUE(run.exited) << run.screen;
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.screen;
    // The terminal turns the program's newline into \r\n, and the screen also holds the dialog, so
    // the line is searched for rather than compared.
    EXPECT_NE(run.screen.find(std::string(c.line) + "\r\n"), std::string::npos) << run.screen;
    EXPECT_NE(run.screen.find("Conduit: Sormel"), std::string::npos) << run.screen;
  }
}

}  // namespace
