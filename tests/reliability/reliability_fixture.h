// The whole-HotSync fixture of the reliability tests: a generated handheld
// and its text files staged afresh before each run, the Sync Manager's
// messages collected, and each run checked against the outcome worked out
// for it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/reliability/session_model.h"
#include "tests/session/session_fixture.h"
#include "tests/support/fault_env.h"

namespace sormel::test::reliability {

inline constexpr uint32_t kHandheldSeed = 20240306;

// What the event file held before: enough old lines that it is by far the
// largest file the HotSync writes, so a file-size limit just above it stops
// nothing but the event file.
inline std::string OldEvents() {
  std::string old;
  for (int i = 0; i < 400; ++i) old += "11:11:11 01/01/03,00000000,0000000000000000\n";
  return old;
}

class ReliabilityFixture : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    hh_ = HandheldMaker(kHandheldSeed).Make(Shape{});
  }
  void TearDown() override {
    SyncHostSetMessageSink(nullptr, nullptr);
    SessionFixture::TearDown();
  }

  // Stands in front of the system's calls for the whole test.
  sormel::test::FaultEnv env_;

  // Everything back to the state before a HotSync: process state, profile,
  // databases, text files, event file and trace.
  void Stage() {
    SessionFixture::SetUp();
    for (int kind = 0; kind < 5; ++kind) PutDatabase(kDatabaseNames[kind], hh_.old[kind]);
    for (int kind : {kClock, kButton, kUpdate, kPrefs}) {
      const std::filesystem::path file = data_ / (std::string(kDatabaseNames[kind]) + ".TXT");
      std::filesystem::remove_all(file);
      WriteFile(file, hh_.text[kind]);
    }
    WriteFile(data_ / "Events.TXT", oldEvents_);
    messages_.clear();
    SyncHostSetMessageSink(
        [](const char* message, void* ctx) {
          static_cast<std::vector<std::string>*>(ctx)->push_back(message);
        },
        &messages_);
  }

  // The run's files and databases against the expected outcome, and the
  // promise that holds whatever happened.
  void ExpectOutcome(const Outcome& expected, int32_t result, const HotSyncLog& log) {
    ExpectOutcome(expected, result, log, data_ / "Events.TXT");
  }
  void ExpectOutcome(const Outcome& expected, int32_t result, const HotSyncLog& log,
                     const std::filesystem::path& eventFile) {
    EXPECT_EQ(result, expected.result);
    EXPECT_EQ(Trace(), expected.trace);
    EXPECT_EQ(log, expected.log);
    const std::string events = ReadFile(eventFile);
    ASSERT_EQ(events.substr(0, oldEvents_.size()), oldEvents_);
    EXPECT_EQ(events.substr(oldEvents_.size()), expected.eventsAdded);
    const auto now = ReadHandheld(handheld_);
    for (int kind = 0; kind < 5; ++kind) {
      EXPECT_EQ(now[kind], expected.handheld[kind]) << kDatabaseNames[kind];
    }
    ExpectNothingLost(hh_, oldEvents_, events, now);
  }

  // Runs one HotSync in a child process whose files cannot grow past `limit`
  // bytes; the child reports its result and HotSync log through a pipe.
  std::pair<int32_t, HotSyncLog> SyncInChildWithFileSizeLimit(rlim_t limit) {
    int fds[2];
    if (pipe(fds) != 0) ADD_FAILURE() << "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of killing
      const rlimit rl{limit, limit};
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(3);
      std::string report = std::to_string(Sync()) + "\n";
      for (const auto& [activity, text] : LogEntries()) {
        report += std::to_string(activity) + " " + text + "\n";
      }
      const bool sent =
          write(fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
      _exit(sent ? 0 : 4);
    }
    close(fds[1]);
    std::string report;
    char chunk[256];
    for (ssize_t got; (got = read(fds[0], chunk, sizeof chunk)) > 0;) report.append(chunk, got);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    std::pair<int32_t, HotSyncLog> out{-999, {}};
    size_t at = report.find('\n');
    if (at == std::string::npos) return out;
    out.first = std::stoi(report.substr(0, at));
    for (size_t next; (next = report.find('\n', at + 1)) != std::string::npos; at = next) {
      const std::string line = report.substr(at + 1, next - at - 1);
      const size_t blank = line.find(' ');
      out.second.push_back({std::stoi(line.substr(0, blank)), line.substr(blank + 1)});
    }
    return out;
  }

  TestHandheld hh_;
  std::string oldEvents_ = OldEvents();
  std::vector<std::string> messages_;
};

}  // namespace sormel::test::reliability
