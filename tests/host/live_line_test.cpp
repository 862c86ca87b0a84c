// The live line of hotsync sync as a terminal gets it: its text, its rate
// limit (by a clock the test moves), and that it is cleared before every
// other line; what a served worker tells the service instead.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "host/terminal_output.h"
#include "host/worker_report.h"
#include "tests/support/pseudo_terminal.h"

namespace sormel::host {
namespace {

using namespace std::chrono_literals;
using Clock = TerminalOutput::Clock;
using palm::desktop::TransferProgress;

// A terminal the output is written to: the far end of a pseudo-terminal,
// raw (no line ends turned), read back at its near end.
class LiveLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(test::OpenPseudoTerminal(&pty_, &why)) << why;
    const int fd = ::open(pty_.farPath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(fd, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &raw), 0);
    terminal_ = fdopen(fd, "w");
    errors_ = std::tmpfile();
    ASSERT_NE(terminal_, nullptr);
    ASSERT_NE(errors_, nullptr);
  }
  void TearDown() override {
    if (terminal_ != nullptr) std::fclose(terminal_);
    if (errors_ != nullptr) std::fclose(errors_);
  }

  TerminalOutput::Device Device(int columns = 0) {
    TerminalOutput::Device device;
    device.out = terminal_;
    device.err = errors_;
    device.now = [this] { return now_; };
    device.columns = [columns] { return columns; };
    return device;
  }
  // Everything the terminal got since the last call.
  std::string Screen() {
    std::string text;
    uint8_t buffer[4096];
    size_t got = 0;
    std::string why;
    while (pty_.near->ReceiveSome(buffer, sizeof buffer, 50, &got, &why) == os::NetResult::kOk)
      text.append(reinterpret_cast<const char*>(buffer), got);
    return text;
  }
  static TransferProgress At(const std::string& name, uint32_t done, uint32_t total,
                             uint64_t bytes) {
    TransferProgress progress;
    progress.name = name;
    progress.index = 2;
    progress.count = 12;
    progress.done = done;
    progress.total = total;
    progress.bytes = bytes;
    return progress;
  }

  test::PseudoTerminal pty_;
  std::FILE* terminal_ = nullptr;
  std::FILE* errors_ = nullptr;
  Clock::time_point now_{};
};

// The phase, the database, how far and the bytes; a rate and the time left
// once a second has gone by; the line cleared before any other line.
TEST_F(LiveLineTest, SaysWhereTheHotSyncIsAndClearsItselfBeforeALine) {
  TerminalOutput output(true, Device());
  output.Phase("backup");
  now_ += 100ms;
  output.Transfer(At("MemoDB", 0, 400, 0));  // within the quiet start: nothing
  now_ += 300ms;
  output.Transfer(At("MemoDB", 40, 400, 10240));
  now_ += 50ms;
  output.Transfer(At("MemoDB", 41, 400, 10496));  // within a tenth of a second: nothing
  now_ += 1550ms;                                 // 2 s into the backup and its database
  output.Transfer(At("MemoDB", 100, 400, 40960));
  output.Line("backup: \"MemoDB\" -> backup/MemoDB.pdb");
  now_ += 200ms;
  output.Transfer(At("Bad\x1b[2J\xff", 1, 4, 100));
  output.Phase("conduit");
  now_ += 400ms;
  output.Progress("KRZ7evnt", 1200, 0);
  output.ErrorLine("syncmgr: a message");
  EXPECT_EQ(Screen(),
            "\rbackup: \"MemoDB\" (3 of 12): 40 of 400 records, 10.0 KB\033[K"
            "\rbackup: \"MemoDB\" (3 of 12): 100 of 400 records, 40.0 KB, 20.0 KB/s, "
            "0:05 left\033[K"
            "\r\033[K"
            "backup: \"MemoDB\" -> backup/MemoDB.pdb\n"
            "\rbackup: \"Bad?[2J?\" (3 of 12): 1 of 4 records, 100 B, 18.2 KB/s\033[K"
            "\r\033[K"
            "\rconduit: \"KRZ7evnt\": 1200 records read, 0 written\033[K"
            "\r\033[K");
}

// However fast the progress comes, at most ten lines a second, each cut to
// the terminal's width; a terminal of no known width gets the whole line.
TEST_F(LiveLineTest, AtMostTenUpdatesASecondCutToTheWidth) {
  {
    TerminalOutput output(true, Device(24));
    output.Phase("install");
    for (uint32_t done = 1; done <= 2000; ++done) {  // 2 s, a record a millisecond
      now_ += 1ms;
      output.Transfer(At("Memos", done, 2000, done * 100));
    }
  }
  const std::string screen = Screen();
  size_t lines = 0;
  for (size_t at = screen.find('\r'); at != std::string::npos; at = screen.find('\r', at + 1)) {
    const size_t end = screen.find("\033[K", at);
    ASSERT_NE(end, std::string::npos);
    if (end == at + 1) continue;  // the clearing at the end
    ++lines;
    EXPECT_EQ(screen.substr(at + 1, end - at - 1), "install: \"Memos\" (3 of ");
  }
  // From 0.3 s (the quiet start) to 2 s, one each tenth of a second.
  EXPECT_EQ(lines, 18u);
}

// Off the terminal nothing of the live line is written; a served worker
// tells the service its phases at once and its progress once a second.
TEST_F(LiveLineTest, NoLiveLineOffTheTerminalAndAServedWorkerReports) {
  TerminalOutput output(false, Device());
  output.ReportToService();
  output.Phase("backup");
  for (uint32_t done = 1; done <= 1500; ++done) {
    now_ += 1ms;
    output.Transfer(At("Memo\nDB", done, 1500, done));
  }
  output.Phase("end");
  output.Line("result: 0 (no error)");
  const auto report = [](const char* phase, const char* database, uint64_t done, uint64_t total) {
    return FormatWorkerProgress({phase, database, done, total}) + "\n";
  };
  EXPECT_EQ(Screen(), report("backup", "", 0, 0) + report("backup", "Memo\nDB", 1000, 1500) +
                          report("end", "", 0, 0) + "result: 0 (no error)\n");
}

}  // namespace
}  // namespace sormel::host
