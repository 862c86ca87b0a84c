// Worker processes, on both systems: the arguments arrive as given, the
// worker runs in its folder with empty input, its output and exit status
// come back, a wait is bounded, a kill ends it, a handed-over connection
// works in the worker while no other connection leaks to it, and a worker
// that cannot start says why.
#include "platform/os/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/os.h"
#include "tests/support/temp_dir.h"

namespace sormel::os {
namespace {

namespace fs = std::filesystem;

std::string ChildProgram() {
  return (fs::path(ProgramFolder()) / SORMEL_PROCESS_CHILD).string();
}

std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args,
                                    const std::string& folder = "",
                                    TcpSocket::Handle pass = TcpSocket::kNoHandle) {
  SpawnOptions options;
  options.program = ChildProgram();
  options.args = args;
  options.folder = folder;
  options.passHandle = pass;
  std::unique_ptr<ChildProcess> child;
  std::string why;
  EXPECT_TRUE(Spawn(options, &child, &why)) << why;
  return child;
}

// The worker's output until `until` appears in it or it closes, without
// the CRs of a Windows console's line ends; bounded by timeoutMs.
std::string OutputOf(ChildProcess& child, const std::string& until = "", int timeoutMs = 20000) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (!until.empty() && out.find(until) != std::string::npos) break;
    uint8_t buffer[256];
    size_t got = 0;
    std::string why;
    const NetResult result = child.ReadOutput(buffer, sizeof buffer, 100, &got, &why);
    if (result == NetResult::kTimedOut) continue;
    if (result != NetResult::kOk) {
      EXPECT_EQ(result, NetResult::kClosed) << why;
      break;
    }
    for (size_t i = 0; i < got; ++i)
      if (buffer[i] != '\r') out += char(buffer[i]);
  }
  return out;
}

ExitStatus EndOf(ChildProcess& child) {
  ExitStatus status;
  EXPECT_TRUE(child.Wait(20000, &status));
  return status;
}

TEST(ProcessTest, ArgumentsFolderInputOutputAndExitStatus) {
  // What a command line could mangle: blanks, quotes, backslashes (before
  // a quote and at the end), an empty argument, bytes past ASCII.
  const std::vector<std::string> args = {"plain",      "two words", "",
                                         "say \"hi\"", "C:\\dir\\", "a\\\\\"b",
                                         "\\",         "tab\there", "caf\xC3\xA9"};
  std::vector<std::string> given = {"args"};
  given.insert(given.end(), args.begin(), args.end());
  auto child = Start(given);
  ASSERT_TRUE(child);
  std::string expected = std::to_string(args.size()) + "\n";
  for (const std::string& arg : args) expected += "[" + arg + "]\n";
  EXPECT_EQ(OutputOf(*child), expected);
  EXPECT_EQ(ExitStatusText(EndOf(*child)), "exit status 0");

  test::TempDir folder;
  child = Start({"where"}, folder.path().string());
  ASSERT_TRUE(child);
  const std::string where = OutputOf(*child);
  ASSERT_FALSE(where.empty());
  EXPECT_TRUE(fs::equivalent(where.substr(0, where.size() - 1), folder.path())) << where;
  EndOf(*child);

  child = Start({"input"});
  ASSERT_TRUE(child);
  EXPECT_EQ(OutputOf(*child), "0\n");
  EndOf(*child);

  for (const int code : {1, 3, 127}) {
    child = Start({"exit", std::to_string(code)});
    ASSERT_TRUE(child);
    EXPECT_EQ(OutputOf(*child), "");
    const ExitStatus status = EndOf(*child);
    EXPECT_FALSE(status.signalled);
    EXPECT_EQ(status.code, code);
  }
}

TEST(ProcessTest, WaitsAreBoundedAndAKillEndsTheWorker) {
  auto child = Start({"sleep"});
  ASSERT_TRUE(child);
  EXPECT_EQ(OutputOf(*child, "sleeping\n"), "sleeping\n");
  const auto before = std::chrono::steady_clock::now();
  uint8_t buffer[16];
  size_t got = 0;
  std::string why;
  EXPECT_EQ(child->ReadOutput(buffer, sizeof buffer, 200, &got, &why), NetResult::kTimedOut);
  ExitStatus status;
  EXPECT_FALSE(child->Wait(200, &status));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(350));
  child->Kill();
  status = EndOf(*child);
  EXPECT_NE(ExitStatusText(status), "exit status 0");
  EXPECT_EQ(OutputOf(*child), "");  // closed once the worker is gone
  // Asked again, the same answer.
  ExitStatus again;
  EXPECT_TRUE(child->Wait(0, &again));
  EXPECT_EQ(ExitStatusText(again), ExitStatusText(status));
}

// Two connections; only the first is handed over. The worker sends over
// it, and the second, closed here, is closed for its peer at once: the
// worker holds no copy of it.
TEST(ProcessTest, OnlyTheHandedOverConnectionPassesToTheWorker) {
  TcpSocket listener;
  std::string why;
  ASSERT_TRUE(ListenTcp("127.0.0.1", 0, &listener, &why)) << why;
  const uint16_t port = LocalPort(listener);
  TcpSocket ends[2], peers[2];
  for (int i = 0; i < 2; ++i) {
    std::string peer;
    ASSERT_TRUE(ConnectTcp("127.0.0.1", port, 5000, &peers[i], &why)) << why;
    ASSERT_TRUE(AcceptTcp(listener, 5000, &ends[i], &peer, &why)) << why;
  }
  auto child = Start({"send", PassedHandleText(ends[0].handle(), true), "from the worker"}, "",
                     ends[0].handle());
  ASSERT_TRUE(child);
  ends[0] = TcpSocket();  // the worker's copy alone keeps it open now
  EXPECT_EQ(OutputOf(*child, "sent\n"), "sent\n");
  std::string got;
  while (got.size() < 15) {
    uint8_t buffer[64];
    size_t n = 0;
    ASSERT_EQ(ReceiveSome(peers[0], buffer, sizeof buffer, 5000, &n, &why), NetResult::kOk) << why;
    got.append(reinterpret_cast<const char*>(buffer), n);
  }
  EXPECT_EQ(got, "from the worker");

  ends[1] = TcpSocket();
  uint8_t buffer[8];
  size_t n = 0;
  EXPECT_EQ(ReceiveSome(peers[1], buffer, sizeof buffer, 5000, &n, &why), NetResult::kClosed);
  // The handed-over one stays open while the worker lives, and closes
  // with it.
  EXPECT_EQ(ReceiveSome(peers[0], buffer, sizeof buffer, 300, &n, &why), NetResult::kTimedOut);
  child->Kill();
  EndOf(*child);
  EXPECT_EQ(ReceiveSome(peers[0], buffer, sizeof buffer, 5000, &n, &why), NetResult::kClosed);
}

TEST(ProcessTest, AWorkerThatCannotStartSaysWhy) {
  test::TempDir folder;
  struct Case {
    const char* what;
    std::string program;
    std::string folder;
    std::string message;
  } cases[] = {
      {"no program", (folder.path() / "nothing-here").string(), "",
       "cannot start a worker (" + (folder.path() / "nothing-here").string() + "): "},
      {"no folder", ChildProgram(), (folder.path() / "gone").string(),
       "cannot start a worker in folder " + (folder.path() / "gone").string() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpawnOptions options;
    options.program = c.program;
    options.args = {"exit", "0"};
    options.folder = c.folder;
    std::unique_ptr<ChildProcess> child;
    std::string why;
    EXPECT_FALSE(Spawn(options, &child, &why));
    EXPECT_FALSE(child);
    EXPECT_EQ(why.rfind(c.message, 0), 0u) << why;
    EXPECT_GT(why.size(), c.message.size()) << why;
  }
}

}  // namespace
}  // namespace sormel::os
