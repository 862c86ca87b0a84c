// The sync host killed (SIGKILL) at random moments of a HotSync of a large
// handheld, then the HotSync run again. After each kill every database file
// is whole and is the state some moment of the HotSync leaves it in, and
// nothing is lost: a cut last line in the event file only while its events
// are still on the handheld. After the next HotSync every event is in the
// event file (some twice, when the killed one had already written them).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/test_handheld.h"
#include "tests/support/temp_dir.h"

namespace sormel::test::reliability {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kKills = 20;
// From this state of the HotSync on (see states_) the Event database is
// empty: the purges of Clock, Button and Event are done.
constexpr int kEventPurged = 3;
constexpr auto kTimeBudget = std::chrono::seconds(60);

// Thousands of events over many Event records, and configuration files long
// enough that the upload takes a while too.
Shape LargeShape() {
  Shape shape;
  shape.eventRecords = 40;
  shape.buttonsPerRecord = 100;
  shape.oldRecords = {40, 40, 0, 40, 40};
  shape.textLines = {60, 60, 0, 60, 60};
  return shape;
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hh_ = HandheldMaker(7).Make(LargeShape());
    for (int i = 0; i < 50; ++i) oldEvents_ += "11:11:11 01/01/03,00000000,0000000000000000\n";
    WriteFile(dir_.path() / "win.ini",
              "[Sormel]\nDatabasePath=" + (data_ / "sormel.mdb").string() + "\n");
    // The database states a HotSync passes through, one file replaced at a
    // time: the five purges of the download pass, then the four uploads.
    std::array<std::vector<Bytes>, 5> state = hh_.old;
    states_.push_back(state);
    for (int kind = 0; kind < 5; ++kind) {
      state[kind].clear();
      states_.push_back(state);
    }
    for (int kind : {kClock, kButton, kUpdate, kPrefs}) {
      state[kind] = hh_.uploaded[kind];
      states_.push_back(state);
    }
  }

  void Stage() {
    fs::remove_all(handheld_);
    fs::remove_all(data_);
    fs::create_directories(handheld_);
    fs::create_directories(data_);
    for (int kind = 0; kind < 5; ++kind) WriteDatabase(handheld_, kind, hh_.old[kind]);
    for (int kind : {kClock, kButton, kUpdate, kPrefs}) {
      WriteFile(data_ / (std::string(kDatabaseNames[kind]) + ".TXT"), hh_.text[kind]);
    }
    WriteFile(data_ / "Events.TXT", oldEvents_);
  }

  // Starts `hotsync sync` in the test's folder, its output to a file.
  pid_t StartHotsync() {
    const std::string folder = dir_.path().string();
    const std::string out = (dir_.path() / "hotsync.out").string();
    const std::string handheld = handheld_.string();
    const std::string profile = (dir_.path() / "win.ini").string();
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0 || chdir(folder.c_str()) != 0) _exit(126);
      execl(SORMEL_HOTSYNC, SORMEL_HOTSYNC, "sync", "--handheld", handheld.c_str(), "--profile",
            profile.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }

  // Waits for the host; its exit status, or -1 when a signal ended it.
  static int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Which of the HotSync's database states the handheld is in; -1 for none.
  int StateOf(const std::array<std::vector<Bytes>, 5>& now) const {
    for (size_t k = 0; k < states_.size(); ++k) {
      if (now == states_[k]) return static_cast<int>(k);
    }
    return -1;
  }

  TempDir dir_;
  fs::path handheld_ = dir_.path() / "handheld";
  fs::path data_ = dir_.path() / "data";
  TestHandheld hh_;
  std::string oldEvents_;
  std::vector<std::array<std::vector<Bytes>, 5>> states_;
};

TEST_F(CrashTest, KilledHotSyncsLoseNothingAndTearNoDatabase) {
  const std::string all = hh_.AllEventLines();
  ASSERT_GT(std::count(all.begin(), all.end(), '\n'), 4000);

  // How long an undisturbed HotSync takes; the kills fall within the
  // shortest one seen so far, since the first run may be slowed by a cold
  // start and a kill after the end finds nothing to break.
  Stage();
  auto started = Clock::now();
  ASSERT_EQ(Wait(StartHotsync()), 0) << ReadFile(dir_.path() / "hotsync.out");
  auto shortest = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  ASSERT_EQ(ReadHandheld(handheld_), states_.back());
  ASSERT_EQ(ReadFile(data_ / "Events.TXT"), oldEvents_ + all);

  unsigned seed = std::random_device{}();
  if (const char* given = std::getenv("SORMEL_CRASH_SEED")) seed = std::stoul(given);
  std::printf("crash test: seed %u (SORMEL_CRASH_SEED repeats it), a HotSync takes %lld ms\n", seed,
              static_cast<long long>(shortest.count() / 1000));
  std::mt19937 random(seed);

  std::set<std::string> knownLines;
  for (size_t at = 0, end; at < all.size(); at = end + 1) {
    end = all.find('\n', at);
    knownLines.insert(all.substr(at, end - at + 1));
  }

  std::map<int, int> killsPerState;
  int cutLines = 0;
  int kills = 0;
  const auto deadline = Clock::now() + kTimeBudget;
  for (; kills < kKills && Clock::now() < deadline; ++kills) {
    const long long after = std::uniform_int_distribution<long long>(0, shortest.count())(random);
    SCOPED_TRACE("kill " + std::to_string(kills) + " after " + std::to_string(after) + " us");
    Stage();
    const pid_t pid = StartHotsync();
    std::this_thread::sleep_for(std::chrono::microseconds(after));
    kill(pid, SIGKILL);
    Wait(pid);

    // Every file whole, and the handheld in a state the HotSync passes
    // through.
    const auto now = ReadHandheld(handheld_);
    const int state = StateOf(now);
    ASSERT_GE(state, 0) << "the databases are in no state a HotSync leaves them in";
    ++killsPerState[state];
    const std::string events = ReadFile(data_ / "Events.TXT");
    ExpectNothingLost(hh_, oldEvents_, events, now);
    const std::string added = events.substr(oldEvents_.size());
    EXPECT_EQ(all.substr(0, added.size()), added) << "the event file holds lines never written";
    const bool eventsOnHandheld = state < kEventPurged;
    if (!eventsOnHandheld) {
      EXPECT_EQ(added, all);
    }
    if (!added.empty() && added.back() != '\n') {
      ++cutLines;
      EXPECT_TRUE(eventsOnHandheld) << "a cut line whose events were purged";
    }

    // The next HotSync finishes the work; events the killed one wrote come
    // again when they were still on the handheld.
    started = Clock::now();
    ASSERT_EQ(Wait(StartHotsync()), 0) << ReadFile(dir_.path() / "hotsync.out");
    if (eventsOnHandheld) {  // a whole HotSync again, not only its later part
      shortest = std::min(
          shortest, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started));
    }
    EXPECT_EQ(ReadHandheld(handheld_), states_.back());
    // A cut line is closed by the retry's line end, never glued to its first
    // line: every line is whole and one the events give, but for that one.
    const bool cut = !added.empty() && added.back() != '\n';
    const std::string retried = ReadFile(data_ / "Events.TXT");
    EXPECT_EQ(retried,
              oldEvents_ + added + (cut ? "\n" : "") + (eventsOnHandheld ? all : std::string()));
    const size_t cutLineStart = added.rfind('\n') == std::string::npos ? 0 : added.rfind('\n') + 1;
    for (size_t at = oldEvents_.size(), end; at < retried.size(); at = end + 1) {
      end = retried.find('\n', at);
      ASSERT_NE(end, std::string::npos) << "the retry left a cut line";
      const std::string line = retried.substr(at, end - at + 1);
      const bool isTheCutLine = cut && at == oldEvents_.size() + cutLineStart;
      EXPECT_TRUE(isTheCutLine || knownLines.count(line) == 1) << "unknown line: " << line;
    }
    ExpectNothingLost(hh_, oldEvents_, retried, ReadHandheld(handheld_));
  }

  std::printf("crash test: %d kills, %d of them left a cut last line; kills per state:", kills,
              cutLines);
  for (const auto& [state, count] : killsPerState) std::printf(" %d:%d", state, count);
  std::printf("\n");
  EXPECT_GE(kills, 5) << "too few kills within the time budget";
}

}  // namespace
}  // namespace sormel::test::reliability
