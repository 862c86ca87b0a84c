// hotsync serve: many handhelds of many users through one service, each
// HotSync in a worker of its own, with hostile peers, killed workers, a stop
// and reloads along the way. The handhelds are `hotsync handheld --connect`
// over loopback; each result is held to what a folder HotSync of the same
// handheld gives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/record_layout.h"
#include "palm/pdb/pdb_file.h"
#include "platform/os/net.h"
#include "platform/os/usb.h"
#include "tests/host/hotsync_fixture.h"
#include "tests/support/pdb_checks.h"
#include "tests/support/pseudo_cable.h"
#include "tests/support/temp_dir.h"
#ifdef SORMEL_FAKE_LIBUSB
#include "tests/support/fake_usb_bus.h"
#include "tests/support/fake_usb_wire.h"
#endif

namespace sormel::test {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = sormel::test::TestFolder("serve_");
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "svc");
  }
  void TearDown() override {
    service_.reset();
    ExpectNoSanitizerReport();
    fs::remove_all(dir_);
  }

  // Under the sanitizer presets the service and its workers report there:
  // the service on its standard error, the workers through its output.
  void ExpectNoSanitizerReport() {
    for (const char* file : {"stdout.txt", "stderr.txt"}) {
      const std::string text = ReadWhole(dir_ / "svc" / file);
      for (const char* report : {"Sanitizer", "runtime error"})
        EXPECT_EQ(text.find(report), std::string::npos) << file << ":\n" << text;
    }
  }

  static std::string UserName(int user) { return "User " + std::to_string(user); }

  // A desktop side of a user: run/ (the HotSync's folder), data/ (the
  // example's text files) and win.ini.
  fs::path Desktop(const std::string& name) {
    const fs::path side = dir_ / name;
    fs::create_directories(side / "run");
    fs::copy(SORMEL_EXAMPLE_DATA, side / "data", fs::copy_options::recursive);
    std::ofstream(side / "win.ini")
        << "[Sormel]\nDatabasePath=" << (side / "data" / "sormel.mdb").string() << "\n";
    return side;
  }

  // The example handheld, its Event records marked with the user and the
  // round (their source id), so that every user's events of every round
  // are lines of their own.
  fs::path Handheld(const std::string& name, int user, int round) {
    const fs::path folder = dir_ / "hh" / name;
    fs::create_directories(folder);
    EXPECT_EQ(
        std::system(
            (std::string(SORMEL_MAKE_EXAMPLE) + " '" + folder.string() + "' >/dev/null").c_str()),
        0);
    const std::string path = (folder / "KRZ7evnt.pdb").string();
    PdbDatabase db;
    std::string message;
    EXPECT_EQ(ReadPdbFile(path, &db, &message), PdbError::kNone) << message;
    for (PdbRecord& record : db.records) {
      record.data.at(layout::kEventSourceOffset) = 0xB0;
      record.data.at(layout::kEventSourceOffset + 1) = uint8_t(user);
      record.data.at(layout::kEventSourceOffset + 2) = uint8_t(round);
    }
    EXPECT_EQ(WritePdbFileAtomically(path, db, &message), PdbError::kNone) << message;
    return folder;
  }

  // The generated workload of about `events` events, as a user's handheld:
  // a HotSync long enough to do things during it.
  fs::path BigHandheld(const std::string& name, const fs::path& desktop, int events) {
    const fs::path gen = dir_ / ("gen_" + name);
    EXPECT_EQ(std::system((std::string(SORMEL_MAKE_WORKLOAD) + " '" + gen.string() + "' --events " +
                           std::to_string(events) + " >/dev/null")
                              .c_str()),
              0);
    fs::create_directories(dir_ / "hh");
    const fs::path folder = dir_ / "hh" / name;
    fs::rename(gen / "handheld", folder);
    // The desktop's text files are the workload's.
    fs::remove_all(desktop / "data");
    fs::rename(gen / "data", desktop / "data");
    return folder;
  }

  fs::path Copy(const fs::path& folder, const std::string& name) {
    const fs::path copy = dir_ / "hh" / name;
    fs::copy(folder, copy, fs::copy_options::recursive);
    return copy;
  }

  // serve.ini: the [serve] lines given (listen and log are added) and a
  // section for each user.
  fs::path Config(const std::vector<std::string>& serve,
                  const std::vector<std::pair<std::string, fs::path>>& users) {
    const fs::path path = dir_ / "serve.ini";
    std::ofstream out(path);
    out << "[serve]\nlisten = 127.0.0.1:0\nlog = serve.jsonl\n";
    for (const std::string& line : serve) out << line << "\n";
    for (const auto& [name, side] : users) {
      out << "\n[user " << name << "]\nfolder = " << (side / "run").string()
          << "\nprofile = " << (side / "win.ini").string() << "\n";
    }
    return path;
  }

  // Starts the service; its port, 0 when it did not come up.
  int Start(const fs::path& config) {
    service_ =
        std::make_unique<Child>(dir_ / "svc", SORMEL_HOTSYNC,
                                std::vector<std::string>{"serve", "--config", config.string()});
    return service_->ListeningPort();
  }

  std::unique_ptr<Child> Connect(const fs::path& handheld, const std::string& user, int port,
                                 const std::string& runName) {
    const fs::path run = dir_ / "hhrun" / runName;
    fs::create_directories(run);
    return std::make_unique<Child>(
        run, SORMEL_HOTSYNC,
        std::vector<std::string>{"handheld", "--connect", "127.0.0.1:" + std::to_string(port),
                                 "--handheld", handheld.string(), "--user", user, "--timeout",
                                 "60"});
  }
  Outcome Sync(const fs::path& handheld, const std::string& user, int port,
               const std::string& runName) {
    return Connect(handheld, user, port, runName)->Wait(120s);
  }

  static Outcome FolderSync(const fs::path& side, const fs::path& handheld) {
    Child desktop(
        side / "run", SORMEL_HOTSYNC,
        {"sync", "--handheld", handheld.string(), "--profile", (side / "win.ini").string()});
    return desktop.Wait(120s);
  }

  std::vector<std::string> LogLines(const std::string& containing = "") {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "serve.jsonl");
    for (std::string line; std::getline(in, line);)
      if (line.find(containing) != std::string::npos) lines.push_back(line);
    return lines;
  }
  // Waits at most 30 s for `count` log lines with `text`.
  bool WaitForLog(const std::string& text, size_t count = 1) {
    for (int i = 0; i < 3000; ++i) {
      if (LogLines(text).size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Sends the service SIGHUP and waits at most 30 s for a new log line with
  // `text`. ThreadSanitizer's runtime holds an asynchronous signal back
  // until its thread's next intercepted call, and once, on a loaded
  // machine, a reload's line never came under it: there the signal is sent
  // again every 10 s, and each time said on the test's output. Elsewhere
  // the first signal must do.
  bool Reload(const std::string& text) {
    const size_t before = LogLines(text).size();
    const int sends = kThreadSanitizer ? 3 : 1;
    for (int sent = 0; sent < sends; ++sent) {
      if (sent > 0) std::printf("SIGHUP sent again: no %s line after 10 s\n", text.c_str());
      kill(service_->pid(), SIGHUP);
      for (int i = 0; i < 3000 / sends; ++i) {
        if (LogLines(text).size() > before) return true;
        std::this_thread::sleep_for(10ms);
      }
    }
    const std::string status =
        ReadWhole(fs::path("/proc") / std::to_string(service_->pid()) / "status");
    const size_t state = status.find("State:");
    ADD_FAILURE() << "no " << text << " line after SIGHUP; service "
                  << (state == std::string::npos
                          ? "gone"
                          : status.substr(state, status.find('\n', state) - state))
                  << "; its standard error:\n"
                  << ReadWhole(dir_ / "svc" / "stderr.txt") << "its log:\n"
                  << ReadWhole(dir_ / "serve.jsonl");
    return false;
  }
  // Waits at most 30 s for the service's output to hold `text`.
  bool WaitForOutput(const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
      if (ReadWhole(dir_ / "svc" / "stdout.txt").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The service's worker processes.
  std::vector<pid_t> Workers() {
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string stat = ReadWhole(entry.path() / "stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
          ppid == service_->pid())
        pids.push_back(pid_t(std::stol(entry.path().filename().string())));
    }
    return pids;
  }
  long ServiceStatus(const std::string& field) {
    const std::string status =
        ReadWhole(fs::path("/proc") / std::to_string(service_->pid()) / "status");
    const size_t at = status.find(field + ":");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size() + 1));
  }

  // The databases of two handheld folders hold the same records (their
  // dates are those of the writes).
  static void ExpectSameDatabases(const fs::path& a, const fs::path& b) {
    for (const char* name : {"KRZ7clok", "KRZ7ibut", "KRZ7evnt", "KRZ7updt", "KRZ7pref"}) {
      SCOPED_TRACE(std::string(name) + " of " + a.string());
      PdbDatabase x, y;
      std::string message;
      ASSERT_EQ(ReadPdbFile((a / (std::string(name) + ".pdb")).string(), &x, &message),
                PdbError::kNone);
      ASSERT_EQ(ReadPdbFile((b / (std::string(name) + ".pdb")).string(), &y, &message),
                PdbError::kNone);
      EXPECT_EQ(x.modificationNumber, y.modificationNumber);
      ExpectSameRecords(x.records, y.records);
    }
  }

  static std::string Events(const fs::path& side) {
    return ReadWhole(side / "data" / "Events.TXT");
  }

  fs::path dir_;
  std::unique_ptr<Child> service_;
};

std::string Field(const std::string& line, const std::string& key) {
  const std::string lead = "\"" + key + "\":";
  const size_t at = line.find(lead);
  if (at == std::string::npos) return "";
  const size_t start = at + lead.size();
  if (line[start] == '"') return line.substr(start + 1, line.find('"', start + 1) - start - 1);
  return line.substr(start, line.find_first_of(",}", start) - start);
}

TEST_F(ServeTest, CheckNamesEachProblemAndItsLine) {
  fs::create_directories(dir_ / "jane");
  fs::create_directories(dir_ / "jane;1");
  // As Notepad saves it: a byte order mark, comments, CR LF.
  const std::string good =
      "\xEF\xBB\xBF[serve] ; the service\r\nlisten = 127.0.0.1:14238, 14239 ; two\n"
      "ports = /dev/ttyS9\n# the office\nallow = 127.0.0.0/8\n[user Jane Doe]\n"
      "folder = jane;1\n";
  struct Case {
    const char* what;
    std::string file;
    std::string message;  // "" = accepted
  } cases[] = {
      {"good", good, ""},
      {"unknown key", good + "colour = blue\n", "serve.ini:8: colour: unknown key of a user"},
      {"unknown serve key", "[serve]\nlisten = 1\nspeed = 9\n[user A]\nfolder = jane\n",
       "serve.ini:3: speed: unknown key of [serve]"},
      {"missing folder", good + "[user Max]\nfolder = nowhere\n",
       "serve.ini:8: [user Max]: folder " + (dir_ / "nowhere").string() + " does not exist"},
      {"no folder", good + "[user Max]\n", "serve.ini:8: [user Max]: folder: give the folder"},
      {"user twice", good + "[user Jane Doe]\nfolder = jane\n",
       "serve.ini:8: [user Jane Doe]: user Jane Doe is configured already, on line 6"},
      {"bad address", "[serve]\nlisten = 127.0.0.1:99999\n[user A]\nfolder = jane\n",
       "serve.ini:2: listen: 127.0.0.1:99999: expected [ADDR:]PORT"},
      {"host name", "[serve]\nlisten = palm.example:1\n[user A]\nfolder = jane\n",
       "serve.ini:2: listen: palm.example:1: the address is an IPv4 address"},
      {"bad allow", "[serve]\nlisten = 1\nallow = 10.0.0.0/33\n[user A]\nfolder = jane\n",
       "serve.ini:3: allow: 10.0.0.0/33: expected ADDR or ADDR/BITS"},
      {"usb twice", "[serve]\nports = usb:, /dev/ttyS0, usb:\n[user A]\nfolder = jane\n",
       os::UsbSupported() ? "serve.ini:2: ports: usb: is named twice"
                          : "serve.ini:2: ports: usb: this hotsync was built without USB"},
      {"port twice", "[serve]\nports = /dev/ttyS0, /dev/ttyS0\n[user A]\nfolder = jane\n",
       "serve.ini:2: ports: /dev/ttyS0 is named twice"},
      {"nothing to serve", "[serve]\nworkers = 2\n[user A]\nfolder = jane\n",
       "serve.ini: [serve] listen, ports: give at least one"},
      {"workers", "[serve]\nlisten = 1\nworkers = 0\n[user A]\nfolder = jane\n",
       "serve.ini:3: workers = 0: give a number from 1 to 64"},
      {"key twice", "[serve]\nlisten = 1\nlisten = 2\n[user A]\nfolder = jane\n",
       "serve.ini:3: listen: given already, on line 2"},
      {"unknown user", "[serve]\nlisten = 1\nunknown = Max\n[user A]\nfolder = jane\n",
       "serve.ini:3: unknown = Max: no [user Max] section"},
      {"no users", "[serve]\nlisten = 1\n", "serve.ini: no [user NAME] section"},
      {"not a key", good + "just words\n", "serve.ini:8: just words: expected KEY = VALUE"},
      {"comment before =", good + "log ; = x\n", "serve.ini:8: log: expected KEY = VALUE"},
      {"other section", good + "[extra]\na = b\n", "serve.ini:8: [extra]: unknown section"},
      {"user id 0", good + "id = 0\n", "serve.ini:8: id = 0: give the handheld's user id"},
      {"user id words", good + "id = jane\n",
       "serve.ini:8: id = jane: give the handheld's user id"},
      {"state a folder", "[serve]\nlisten = 1\nstate = jane\n[user A]\nfolder = jane\n",
       "serve.ini:3: state " + (dir_ / "jane").string() + " is a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(dir_ / "serve.ini") << c.file;
    Child check(dir_, SORMEL_HOTSYNC, {"serve", "--check", "serve.ini"});
    const Outcome outcome = check.Wait();
    if (c.message.empty()) {
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      EXPECT_NE(
          outcome.out.find("listen: 127.0.0.1, port 14238\nlisten: every address, port 14239"),
          std::string::npos)
          << outcome.out;
      EXPECT_NE(outcome.out.find("port: /dev/ttyS9\n"), std::string::npos) << outcome.out;
      EXPECT_NE(outcome.out.find("user Jane Doe: folder " + (dir_ / "jane;1").string() + "\n"),
                std::string::npos)
          << outcome.out;
    } else {
      // A status of its own, which the unit does not restart on.
      EXPECT_EQ(outcome.status, 78);
      EXPECT_NE(outcome.err.find("hotsync: " + c.message), std::string::npos) << outcome.err;
    }
  }
}

// serve --check shows each user's configuration files as hotsync check does,
// under the user's name; what they say does not fail the check.
TEST_F(ServeTest, CheckShowsEachUsersConfigurationProblems) {
  const fs::path jane = Desktop("jane");
  const fs::path max = Desktop("max");
  std::ofstream(max / "data" / "KRZ7ibut.TXT", std::ios::binary)
      << "08:00:00 03/01/2024,01A35F0C120000,Main entrance\r\n"
         "08:00:00 03/01/2024,017E219B040000\r\n";
  fs::remove(max / "data" / "KRZ7updt.TXT");
  fs::remove(jane / "data" / "KRZ7pref.TXT");
  Config({}, {{"Jane Doe", jane}, {"Max", max}});
  const Outcome outcome = Child(dir_, SORMEL_HOTSYNC, {"serve", "--check", "serve.ini"}).Wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const std::string expected =
      "user Jane Doe: configuration files in " + (jane / "data").string() +
      "/: 0 problems\n"
      "  KRZ7clok.TXT: 4 lines, 4 records\n"
      "  KRZ7ibut.TXT: 6 lines, 6 records\n"
      "  KRZ7updt.TXT: 3 lines, 3 records\n"
      "  KRZ7pref.TXT: missing: the HotSync leaves the handheld's KRZ7pref empty\n"
      "user Max: configuration files in " +
      (max / "data").string() +
      "/: 3 problems\n"
      "  KRZ7clok.TXT: 4 lines, 4 records\n"
      "  KRZ7ibut.TXT: 2 lines, 1 record\n"
      "  KRZ7ibut.TXT:2: skipped: it has 2 fields and a Button line needs 3: the handheld gets "
      "no record for it\n"
      "  KRZ7updt.TXT: missing: the HotSync leaves the handheld's KRZ7updt empty\n"
      "  KRZ7pref.TXT: 2 lines, 2 records\n";
  EXPECT_NE(outcome.out.find(expected), std::string::npos) << outcome.out;
}

// 100 HotSyncs of 10 users: 50 one after another, then 50 with four at
// once. Each user's events file is the one the same handhelds give through
// folder HotSyncs, each handheld ends as a folder HotSync leaves it, and
// the log has one line per HotSync.
TEST_F(ServeTest, ManyHandheldsEachSyncToTheirUsersFolder) {
  constexpr int kUsers = 10;
  constexpr int kRounds = 10;
  std::vector<std::pair<std::string, fs::path>> users;
  for (int u = 0; u < kUsers; ++u)
    users.emplace_back(UserName(u), Desktop("u" + std::to_string(u)));
  const int port = Start(Config({"workers = 4"}, users));
  ASSERT_GT(port, 0);

  // handhelds[u][r], and the reference's copies.
  std::vector<std::vector<fs::path>> handhelds(kUsers), references(kUsers);
  for (int u = 0; u < kUsers; ++u) {
    for (int r = 0; r < kRounds; ++r) {
      const std::string name = "u" + std::to_string(u) + "r" + std::to_string(r);
      handhelds[u].push_back(Handheld(name, u, r));
      references[u].push_back(Copy(handhelds[u].back(), "ref_" + name));
    }
  }
  for (int r = 0; r < kRounds / 2; ++r) {
    for (int u = 0; u < kUsers; ++u) {
      const Outcome outcome = Sync(handhelds[u][r], UserName(u), port, "run");
      ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    }
  }
  for (int r = kRounds / 2; r < kRounds; ++r) {
    for (int first = 0; first < kUsers; first += 4) {
      std::vector<std::unique_ptr<Child>> running;
      for (int u = first; u < std::min(first + 4, kUsers); ++u)
        running.push_back(Connect(handhelds[u][r], UserName(u), port, "run" + std::to_string(u)));
      for (auto& child : running) {
        const Outcome outcome = child->Wait(120s);
        EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
      }
    }
  }
  // A HotSync's line comes once its worker has ended, a moment after the
  // handheld has.
  ASSERT_TRUE(WaitForLog("\"event\":\"hotsync\"", size_t(kUsers * kRounds)));
  for (int u = 0; u < kUsers; ++u) {
    SCOPED_TRACE(UserName(u));
    const fs::path reference = Desktop("ref" + std::to_string(u));
    for (int r = 0; r < kRounds; ++r) {
      const Outcome folder = FolderSync(reference, references[u][r]);
      ASSERT_EQ(folder.status, 0) << folder.err;
      ExpectSameDatabases(handhelds[u][r], references[u][r]);
    }
    EXPECT_EQ(Events(users[size_t(u)].second), Events(reference));
    const std::vector<std::string> lines = LogLines("\"user\":\"" + UserName(u) + "\"");
    ASSERT_EQ(lines.size(), size_t(kRounds));
    for (const std::string& line : lines) {
      EXPECT_EQ(Field(line, "event"), "hotsync");
      EXPECT_EQ(Field(line, "result"), "0") << line;
      EXPECT_EQ(Field(line, "transport"), "network");
      EXPECT_NE(Field(line, "events"), "0") << line;
      // The example's Preferences file puts a value in field 9 of both its
      // lines, which the conduit never reads.
      EXPECT_EQ(Field(line, "config_problems"), "2") << line;
    }
  }
  EXPECT_EQ(LogLines("\"event\":\"hotsync\"").size(), size_t(kUsers * kRounds));
  // The workers' progress is the service's alone: none of it is passed on
  // with their lines.
  const std::string said = ReadWhole(dir_ / "svc" / "stdout.txt");
  EXPECT_NE(said.find(UserName(0) + ": result: 0 (no error)"), std::string::npos) << said;
  EXPECT_EQ(said.find("worker-progress"), std::string::npos) << said;
}

// Two handhelds of one user at once: the second is cancelled while the
// first runs; nothing is lost or doubled. A handheld of an unknown user is
// cancelled too.
TEST_F(ServeTest, SameUserTwiceAtOnceRunsOneAndCancelsTheOther) {
  const fs::path side = Desktop("jane");
  const fs::path big = BigHandheld("big", side, 20000);
  const fs::path bigRef = Copy(big, "big_ref");
  const fs::path small = Handheld("small", 1, 1);
  const fs::path smallBefore = Copy(small, "small_before");
  // A user name as a handheld keeps it, in its own code page (Latin-1):
  // matched byte for byte, and logged as valid JSON.
  const std::string user = "J\xE9r\xF4me";
  const int port = Start(Config({}, {{user, side}}));
  ASSERT_GT(port, 0);

  auto first = Connect(big, user, port, "first");
  ASSERT_TRUE(WaitForOutput(user + ": handheld: " + user));
  const Outcome second = Sync(small, user, port, "second");
  const Outcome stranger = Sync(small, "Max", port, "stranger");
  const Outcome firstOutcome = first->Wait(120s);
  EXPECT_EQ(firstOutcome.status, 0) << firstOutcome.err;
  EXPECT_NE(second.out.find(user + " is syncing at this desktop already."), std::string::npos)
      << second.out;
  EXPECT_NE(stranger.out.find("This desktop does not serve Max."), std::string::npos)
      << stranger.out;
  ExpectSameDatabases(small, smallBefore);  // its events stay for a later HotSync

  const fs::path reference = Desktop("ref");
  fs::remove_all(reference / "data");
  fs::copy(dir_ / "jane" / "data", reference / "data", fs::copy_options::recursive);
  fs::remove(reference / "data" / "Events.TXT");
  ASSERT_EQ(FolderSync(reference, bigRef).status, 0);
  EXPECT_EQ(Events(side), Events(reference));
  ExpectSameDatabases(big, bigRef);
  ASSERT_TRUE(WaitForLog("\"event\":\"cancelled\"", 2));
  ASSERT_TRUE(WaitForLog("\"event\":\"hotsync\""));
  const std::vector<std::string> cancelled = LogLines("\"event\":\"cancelled\"");
  ASSERT_EQ(cancelled.size(), 2u);
  EXPECT_EQ(Field(cancelled[0], "reason"), "syncing already");
  EXPECT_EQ(Field(cancelled[1], "reason"), "unknown user");
  EXPECT_EQ(LogLines("\"event\":\"hotsync\"").size(), 1u);
  EXPECT_EQ(LogLines("\"user\":\"J\\u00E9r\\u00F4me\"").size(), 2u);  // its HotSync, its second
}

// One user's handhelds one right after another: each is served, though the
// worker of the one before may not have ended yet when the next is greeted.
TEST_F(ServeTest, TheSameUserRightAgainIsServed) {
  const fs::path side = Desktop("jane");
  const int port = Start(Config({}, {{"Jane", side}}));
  ASSERT_GT(port, 0);
  constexpr int kRounds = 8;
  std::vector<fs::path> handhelds;
  for (int round = 0; round < kRounds; ++round)
    handhelds.push_back(Handheld("h" + std::to_string(round), 1, round));
  for (int round = 0; round < kRounds; ++round) {
    const Outcome outcome =
        Sync(handhelds[size_t(round)], "Jane", port, "again" + std::to_string(round));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out.find("syncing at this desktop already"), std::string::npos)
        << "round " << round << ":\n"
        << outcome.out;
  }
  ASSERT_TRUE(WaitForLog("\"event\":\"hotsync\"", kRounds)) << ReadWhole(dir_ / "serve.jsonl");
  EXPECT_TRUE(LogLines("\"event\":\"cancelled\"").empty()) << ReadWhole(dir_ / "serve.jsonl");
  for (const std::string& line : LogLines("\"event\":\"hotsync\""))
    EXPECT_EQ(Field(line, "result"), "0") << line;
}

// Garbage, an oversized frame, an HTTP request, a silent peer, a slow peer
// and a crowd of connections, before and during a HotSync: no HotSync
// fails, each such connection is closed within the greeting limit and
// logged, and the service's threads stay bounded.
TEST_F(ServeTest, HostilePeersNeverFailAHotSync) {
  const fs::path side = Desktop("jane");
  const fs::path big = BigHandheld("big", side, 20000);
  const fs::path small = Handheld("small", 1, 1);
  const int port = Start(Config({"greet_limit = 2", "greetings = 48"}, {{"Jane", side}}));
  ASSERT_GT(port, 0);

  std::vector<os::TcpSocket> hostile;
  auto open = [&](const std::vector<uint8_t>& bytes) {
    os::TcpSocket socket;
    std::string why;
    ASSERT_TRUE(os::ConnectTcp("127.0.0.1", uint16_t(port), 5000, &socket, &why)) << why;
    if (!bytes.empty()) {
      EXPECT_EQ(os::SendAll(socket, bytes.data(), bytes.size(), 5000, &why), os::NetResult::kOk);
    }
    hostile.push_back(std::move(socket));
  };
  const std::string http = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<uint8_t> garbage(3000);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 37 + 11);
  auto waves = [&] {
    open(std::vector<uint8_t>(http.begin(), http.end()));
    open(garbage);
    open({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});  // a NetSync frame of 4 GiB
    open({});                                    // silent
    for (int i = 0; i < 40; ++i) open({});       // a crowd
  };
  waves();
  auto slow = std::thread([port] {
    os::TcpSocket socket;
    std::string why;
    if (!os::ConnectTcp("127.0.0.1", uint16_t(port), 5000, &socket, &why)) return;
    const uint8_t byte = 0x01;
    for (int i = 0; i < 4; ++i) {
      if (os::SendAll(socket, &byte, 1, 1000, &why) != os::NetResult::kOk) return;
      std::this_thread::sleep_for(1s);
    }
  });
  // A HotSync while they hang on; the crowd ends within the greeting limit,
  // which the handheld's own wait outlasts.
  std::this_thread::sleep_for(2500ms);
  hostile.clear();
  auto during = Connect(big, "Jane", port, "big");
  ASSERT_TRUE(WaitForOutput("Jane: handheld: Jane"));
  waves();
  const long threads = ServiceStatus("Threads");
  EXPECT_GT(threads, 0);
  EXPECT_LE(threads, 48 + 4 + 2);
  const Outcome bigOutcome = during->Wait(120s);
  EXPECT_EQ(bigOutcome.status, 0) << bigOutcome.err;
  slow.join();
  std::this_thread::sleep_for(2500ms);
  hostile.clear();
  const Outcome after = Sync(small, "Jane", port, "small");
  EXPECT_EQ(after.status, 0) << after.err;

  ASSERT_TRUE(WaitForLog("\"event\":\"hotsync\"", 2));
  const std::vector<std::string> syncs = LogLines("\"event\":\"hotsync\"");
  ASSERT_EQ(syncs.size(), 2u);
  for (const std::string& line : syncs) EXPECT_EQ(Field(line, "result"), "0") << line;
  // Every hostile connection is logged, greeted and dropped or refused.
  auto dropped = [&] {
    return LogLines("\"event\":\"not a hotsync\"").size() +
           LogLines("\"event\":\"refused\"").size();
  };
  for (int i = 0; i < 500 && dropped() < 2u * 44u + 1u; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(dropped(), 2u * 44u + 1u);
  EXPECT_GT(ServiceStatus("VmRSS"), 0);
  EXPECT_LT(ServiceStatus("VmRSS"), 512L * 1024);  // kB, whatever the peers sent
  EXPECT_EQ(waitpid(service_->pid(), nullptr, WNOHANG), 0) << "the service ended";
}

// A connection beyond the greetings at once is closed at once, not queued,
// and logged; once the silent ones are dropped at the greeting limit a
// HotSync goes through.
TEST_F(ServeTest, ConnectionsBeyondTheLimitAreRefusedAtOnce) {
  const fs::path side = Desktop("jane");
  const int port = Start(Config({"greetings = 4", "greet_limit = 2"}, {{"Jane", side}}));
  ASSERT_GT(port, 0);
  std::vector<os::TcpSocket> silent(4);
  std::string why;
  for (os::TcpSocket& socket : silent)
    ASSERT_TRUE(os::ConnectTcp("127.0.0.1", uint16_t(port), 5000, &socket, &why)) << why;
  std::this_thread::sleep_for(300ms);  // all four being greeted
  os::TcpSocket extra;
  ASSERT_TRUE(os::ConnectTcp("127.0.0.1", uint16_t(port), 5000, &extra, &why)) << why;
  const auto start = std::chrono::steady_clock::now();
  uint8_t byte = 0;
  size_t got = 0;
  EXPECT_EQ(os::ReceiveSome(extra, &byte, 1, 1500, &got, &why), os::NetResult::kClosed) << why;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  ASSERT_TRUE(WaitForLog("\"reason\":\"too many connections at once (4 being greeted)\""));
  ASSERT_TRUE(WaitForLog("\"event\":\"not a hotsync\"", 4));
  const Outcome outcome = Sync(Handheld("h", 1, 1), "Jane", port, "h");
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(WaitForLog("\"event\":\"hotsync\""));
}

// A worker ended in the middle of a HotSync, three ways: killed from
// outside, past the time limit, and by a stop past the stop limit (the
// handheld stopped answering for the last two). The service logs it and
// serves the next, and the user's next HotSync brings every event.
TEST_F(ServeTest, EndedWorkerLosesNothing) {
  enum class End { kKilled, kTimeLimit, kStopLimit };
  const struct {
    const char* what;
    End end;
    std::string settings;
    std::string meaning;
  } cases[] = {
      {"killed", End::kKilled, "", "the worker ended without a result (killed by signal 9)"},
      {"time limit", End::kTimeLimit, "time_limit = 2",
       "the worker was ended: time limit of 2 s passed"},
      {"stop limit", End::kStopLimit, "stop_limit = 1",
       "the worker was ended: the service stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service_.reset();
    ExpectNoSanitizerReport();
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "svc");
    const fs::path side = Desktop("jane");
    const fs::path big = BigHandheld("big", side, 20000);
    const fs::path bigRef = Copy(big, "big_ref");
    const fs::path reference = Desktop("ref");
    fs::remove_all(reference / "data");
    fs::copy(side / "data", reference / "data", fs::copy_options::recursive);
    const fs::path config = Config({c.settings}, {{"Jane", side}});
    int port = Start(config);
    ASSERT_GT(port, 0);

    auto first = Connect(big, "Jane", port, "first");
    ASSERT_TRUE(WaitForOutput("Jane: handheld: Jane"));
    const std::vector<pid_t> workers = Workers();
    ASSERT_EQ(workers.size(), 1u);
    if (c.end == End::kKilled) {
      kill(workers[0], SIGKILL);
    } else {
      kill(first->pid(), SIGSTOP);
      if (c.end == End::kStopLimit) kill(service_->pid(), SIGTERM);
    }
    ASSERT_TRUE(WaitForLog("\"event\":\"hotsync\""));
    const std::string ended = LogLines("\"event\":\"hotsync\"").at(0);
    EXPECT_EQ(Field(ended, "result"), "null") << ended;
    EXPECT_EQ(Field(ended, "meaning"), c.meaning) << ended;
    kill(first->pid(), SIGCONT);
    EXPECT_NE(first->Wait(60s).status, 0);
    if (c.end == End::kStopLimit) {
      EXPECT_EQ(service_->Wait(30s).status, 0);
      port = Start(config);
      ASSERT_GT(port, 0);
    } else if (c.end == End::kTimeLimit) {
      // The next HotSync gets the time it needs.
      Config({}, {{"Jane", side}});
      ASSERT_TRUE(Reload("\"event\":\"reload\""));
    }

    const Outcome again = Sync(big, "Jane", port, "again");
    EXPECT_EQ(again.status, 0) << again.err;
    ASSERT_EQ(FolderSync(reference, bigRef).status, 0);
    ExpectSameDatabases(big, bigRef);
    // The events file: what the ended HotSync may have written (the first
    // lines of the handheld's events), then every event.
    const std::string all = Events(reference);
    const std::string got = Events(side);
    ASSERT_GE(got.size(), all.size());
    const std::string before = got.substr(0, got.size() - all.size());
    EXPECT_EQ(got.substr(before.size()), all);
    EXPECT_EQ(all.compare(0, before.size(), before), 0) << "the ended HotSync wrote other lines";
  }
}

// Handhelds in a cradle on a serial port the service waits on (a pseudo
// cable): one after another, over the serial stack (its speed change
// included) and with NetSync on the line, each handed to a worker with the
// port; the events file is the folder HotSyncs' and the log names the line.
TEST_F(ServeTest, CradleHandheldsThroughAServedPort) {
  PseudoCable cable;
  std::string why;
  if (!cable.Open(&why)) GTEST_SKIP() << why;
  const fs::path side = Desktop("jane");
  const fs::path reference = Desktop("ref");
  const int port = Start(Config({"ports = " + cable.desktopEnd()}, {{"Jane", side}}));
  ASSERT_GT(port, 0);
  ASSERT_TRUE(WaitForOutput("waiting: " + cable.desktopEnd()));

  const char* protocols[] = {"serial", "serial", "net", "net"};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const fs::path handheld = Handheld("h" + std::to_string(round), 3, round);
    const fs::path referenceHandheld = Copy(handheld, "ref_h" + std::to_string(round));
    const fs::path run = dir_ / "hhrun" / ("port" + std::to_string(round));
    fs::create_directories(run);
    Child child(run, SORMEL_HOTSYNC,
                {"handheld", "--port", cable.handheldEnd(), "--protocol", protocols[round],
                 "--handheld", handheld.string(), "--user", "Jane", "--timeout", "30"});
    const Outcome outcome = child.Wait(120s);
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err
                                 << ReadWhole(dir_ / "svc" / "stdout.txt");
    ASSERT_EQ(FolderSync(reference, referenceHandheld).status, 0);
    ExpectSameDatabases(handheld, referenceHandheld);
    ASSERT_TRUE(WaitForLog("\"event\":\"hotsync\"", size_t(round + 1)));
  }
  EXPECT_EQ(Events(side), Events(reference));
  const std::vector<std::string> lines = LogLines("\"event\":\"hotsync\"");
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(Field(lines[i], "result"), "0") << lines[i];
    EXPECT_EQ(Field(lines[i], "transport"), i < 2 ? "serial" : "serial-netsync") << lines[i];
    EXPECT_EQ(Field(lines[i], "peer"), cable.desktopEnd());
  }
}

#ifdef SORMEL_FAKE_LIBUSB
// USB handhelds (ports = usb:) on a fake bus that the service and its
// workers reach through a preloaded stand-in of libusb: two handhelds of
// two users plugged in at once, then a second HotSync of one of them and a
// handheld of a user nobody serves. Each is greeted by the service, let go
// of and opened again by its worker: each ends as its folder HotSync
// leaves it, the events files are the folder HotSyncs', the stranger is
// cancelled.
TEST_F(ServeTest, UsbHandheldsAreGreetedAndHandedToWorkers) {
  FakeUsbBus bus((dir_ / "usb.sock").string(), 0x0830, 0x0001);  // a Palm m500
  ASSERT_TRUE(bus.ok());
  const fs::path jane = Desktop("jane"), max = Desktop("max");
  const fs::path janeRef = Desktop("jane_ref"), maxRef = Desktop("max_ref");
  service_ = std::make_unique<Child>(
      dir_ / "svc", SORMEL_HOTSYNC,
      std::vector<std::string>{"serve", "--config",
                               Config({"ports = usb:"}, {{"Jane", jane}, {"Max", max}}).string()},
      std::vector<std::string>{
          std::string("LD_PRELOAD=") + SORMEL_FAKE_LIBUSB,
          std::string(fake_usb::kBusVariable) + "=" + bus.socketPath(),
          // The stand-in is loaded ahead of AddressSanitizer's runtime.
          "ASAN_OPTIONS=verify_asan_link_order=0:" +
              std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "")});
  ASSERT_GT(service_->ListeningPort(), 0);

  struct Round {
    std::string user;
    fs::path desktop, reference;
    fs::path handheld, referenceHandheld;
  };
  auto round = [&](const std::string& user, const fs::path& desktop, const fs::path& reference,
                   int number) {
    Round r{user, desktop, reference, Handheld(user + std::to_string(number), number, number), {}};
    r.referenceHandheld = Copy(r.handheld, "ref_" + user + std::to_string(number));
    return r;
  };
  std::vector<Round> together = {round("Jane", jane, janeRef, 1), round("Max", max, maxRef, 2)};
  std::vector<std::unique_ptr<Child>> running;
  for (const Round& r : together)
    running.push_back(
        Connect(r.handheld, r.user, bus.port(), "usb_" + r.handheld.filename().string()));
  for (auto& child : running) {
    const Outcome outcome = child->Wait(120s);
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err
                                 << ReadWhole(dir_ / "svc" / "stdout.txt");
  }
  Round again = round("Jane", jane, janeRef, 3);
  const Outcome second = Sync(again.handheld, "Jane", bus.port(), "usb_again");
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  const fs::path stranger = Handheld("stranger", 9, 9);
  const fs::path strangerBefore = Copy(stranger, "stranger_before");
  Sync(stranger, "Stranger", bus.port(), "usb_stranger");
  ASSERT_TRUE(WaitForLog("\"event\":\"hotsync\"", 3)) << ReadWhole(dir_ / "serve.jsonl");
  ASSERT_TRUE(WaitForLog("\"reason\":\"unknown user\"")) << ReadWhole(dir_ / "serve.jsonl");

  together.push_back(again);
  for (const Round& r : together) {
    SCOPED_TRACE(r.handheld.string());
    ASSERT_EQ(FolderSync(r.reference, r.referenceHandheld).status, 0);
    ExpectSameDatabases(r.handheld, r.referenceHandheld);
  }
  ExpectSameDatabases(stranger, strangerBefore);
  EXPECT_EQ(Events(jane), Events(janeRef));
  EXPECT_EQ(Events(max), Events(maxRef));
  EXPECT_EQ(bus.plugged(), 4);
  for (const std::string& line : LogLines("\"event\":\"hotsync\"")) {
    EXPECT_EQ(Field(line, "result"), "0") << line;
    EXPECT_EQ(Field(line, "transport"), "usb") << line;
    EXPECT_EQ(Field(line, "peer").rfind("usb 1-", 0), 0u) << line;
    EXPECT_NE(Field(line, "peer").find("(0830:0001), Palm m500"), std::string::npos) << line;
  }
}
#endif

// SIGHUP with a broken configuration keeps the old one; with a changed one
// serves the new user; a Ctrl+C during a HotSync lets it end and stops.
TEST_F(ServeTest, ReloadAndStop) {
  const fs::path jane = Desktop("jane");
  const fs::path max = Desktop("max");
  const fs::path big = BigHandheld("big", jane, 20000);
  const fs::path config = Config({}, {{"Jane", jane}});
  const int port = Start(config);
  ASSERT_GT(port, 0);

  // Broken: refused, Jane still served, Max not.
  { std::ofstream(config, std::ios::app) << "[user Max]\nfolder = nowhere\n"; }
  ASSERT_TRUE(Reload("\"event\":\"reload refused\""));
  EXPECT_NE(LogLines("reload refused")[0].find("nowhere does not exist"), std::string::npos);
  // Said where a person sees it too (the journal, under systemd).
  EXPECT_NE(ReadWhole(dir_ / "svc" / "stderr.txt")
                .find("hotsync: serve: reload refused, the configuration in use stays:\n  " +
                      config.string() + ":8: [user Max]: folder " + (dir_ / "nowhere").string() +
                      " does not exist\n"),
            std::string::npos)
      << ReadWhole(dir_ / "svc" / "stderr.txt");
  EXPECT_EQ(Sync(Handheld("m1", 2, 1), "Max", port, "m1").status, 0);
  EXPECT_TRUE(WaitForLog("\"reason\":\"unknown user\""));

  // Changed: Max is served.
  Config({}, {{"Jane", jane}, {"Max", max}});
  ASSERT_TRUE(Reload("\"event\":\"reload\""));
  const Outcome maxSync = Sync(Handheld("m2", 2, 2), "Max", port, "m2");
  EXPECT_EQ(maxSync.status, 0) << maxSync.err;
  EXPECT_TRUE(WaitForLog("\"user\":\"Max\",\"transport\""));
  EXPECT_NE(Events(max).find("B00202"), std::string::npos) << Events(max);

  // Stop during a HotSync as a terminal's Ctrl+C does it, SIGINT to the
  // service's whole process group: the HotSync (its worker in a group of
  // its own) ends well, and then the service.
  auto running = Connect(big, "Jane", port, "big");
  ASSERT_TRUE(WaitForOutput("Jane: handheld: Jane"));
  kill(-service_->pid(), SIGINT);
  const Outcome bigOutcome = running->Wait(120s);
  EXPECT_EQ(bigOutcome.status, 0) << bigOutcome.err;
  const Outcome stopped = service_->Wait(60s);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  const std::vector<std::string> lines = LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Field(lines.back(), "event"), "stop");
  EXPECT_EQ(Field(LogLines("\"user\":\"Jane\"").back(), "result"), "0");
  os::TcpSocket socket;
  std::string why;
  EXPECT_FALSE(os::ConnectTcp("127.0.0.1", uint16_t(port), 2000, &socket, &why));
}

// The log rotated as logrotate does it (renamed, then SIGHUP): from the
// signal on every line goes to a new file of the log's name, whether the
// new configuration is taken or refused, and the renamed file is left as it
// was, its last line whole.
TEST_F(ServeTest, SighupLetsGoOfARotatedLog) {
  const fs::path jane = Desktop("jane");
  const fs::path config = Config({}, {{"Jane", jane}});
  const int port = Start(config);
  ASSERT_GT(port, 0);
  ASSERT_EQ(Sync(Handheld("j1", 1, 1), "Jane", port, "j1").status, 0);
  ASSERT_TRUE(WaitForLog("\"user\":\"Jane\",\"transport\""));

  const fs::path log = dir_ / "serve.jsonl";
  fs::rename(log, dir_ / "serve.jsonl.1");
  ASSERT_TRUE(Reload("\"event\":\"reload\""));
  ASSERT_EQ(Sync(Handheld("j2", 1, 2), "Jane", port, "j2").status, 0);
  ASSERT_TRUE(WaitForLog("\"user\":\"Jane\",\"transport\""));

  // A refused configuration: the log is let go of all the same.
  fs::rename(log, dir_ / "serve.jsonl.2");
  { std::ofstream(config, std::ios::app) << "colour = blue\n"; }
  ASSERT_TRUE(Reload("\"event\":\"reload refused\""));

  const std::string first = ReadWhole(dir_ / "serve.jsonl.1");
  const std::string second = ReadWhole(dir_ / "serve.jsonl.2");
  const std::string third = ReadWhole(log);
  struct Expected {
    const std::string* text;
    std::vector<std::string> events;  // each line's, in order
  } files[] = {{&first, {"start", "hotsync"}},
               {&second, {"reload", "hotsync"}},
               {&third, {"reload refused"}}};
  for (const Expected& file : files) {
    std::vector<std::string> events;
    size_t start = 0;
    for (size_t end; (end = file.text->find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = file.text->substr(start, end - start);
      EXPECT_EQ(line.front(), '{') << line;
      EXPECT_EQ(line.back(), '}') << line;
      events.push_back(Field(line, "event"));
    }
    EXPECT_EQ(start, file.text->size()) << "a line without its end:\n" << *file.text;
    EXPECT_EQ(events, file.events) << *file.text;
  }
}

// Users known by name and id: a user's handheld id is learnt at its first
// HotSync that ends well (or fixed, or not checked: `id =`), kept in the
// state file across a restart and a reload; a handheld that gives the name
// with another id is refused and logged, and one without a user (a hard
// reset) cancelled, neither touched. Every served HotSync ends with the
// handheld's user information: this service's PC id and, for a handheld
// without a user id, the one the user is known by.
TEST_F(ServeTest, UsersAreKnownByNameAndId) {
  const fs::path jane = Desktop("jane");
  const fs::path max = Desktop("max");
  const fs::path ann = Desktop("ann");
  // Jane's id learnt, Max's fixed, Ann's not checked.
  const fs::path config = Config({}, {{"Jane", jane}});
  {
    std::ofstream out(config, std::ios::app);
    for (const auto& [name, side, id] : {std::tuple{"Max", max, "777"}, {"Ann", ann, "any"}}) {
      out << "[user " << name << "]\nid = " << id << "\nfolder = " << (side / "run").string()
          << "\nprofile = " << (side / "win.ini").string() << "\n";
    }
  }
  const auto handheld = [&](const std::string& name, const std::string& state) {
    const fs::path folder = Handheld(name, 1, 1);
    std::ofstream(folder / "Handheld.txt") << state;
    return folder;
  };
  const auto stateOf = [](const fs::path& folder) { return ReadWhole(folder / "Handheld.txt"); };
  const auto serviceState = [&] { return ReadWhole(dir_ / "serve-state.ini"); };
  int port = Start(config);
  ASSERT_GT(port, 0);
  const std::string pcLine = serviceState().substr(serviceState().find("pc_id = "));
  const std::string pcId = pcLine.substr(8, pcLine.find('\n') - 8);
  ASSERT_NE(pcId, "0");

  const fs::path first = handheld("jane1", "user-id=111\n");
  ASSERT_EQ(Sync(first, "Jane", port, "jane1").status, 0);
  ASSERT_TRUE(WaitForLog("\"user\":\"Jane\",\"transport\""));
  EXPECT_NE(stateOf(first).find("last-sync-pc=" + pcId + "\n"), std::string::npos)
      << stateOf(first);
  EXPECT_NE(serviceState().find("user = 111 Jane\n"), std::string::npos) << serviceState();

  // Another handheld as Jane, before and after a restart and a reload.
  const fs::path other = handheld("jane2", "user-id=222\n");
  const std::string otherState = stateOf(other);
  const std::string janeEvents = Events(jane);
  for (const char* when : {"running", "restarted", "reloaded"}) {
    SCOPED_TRACE(when);
    if (std::string(when) == "restarted") {
      kill(service_->pid(), SIGTERM);
      ASSERT_EQ(service_->Wait(60s).status, 0);
      fs::remove(dir_ / "serve.jsonl");
      port = Start(config);
      ASSERT_GT(port, 0);
    }
    if (std::string(when) == "reloaded") {
      ASSERT_TRUE(Reload("\"event\":\"reload\""));
    }
    const size_t refusedBefore = LogLines("\"event\":\"refused\"").size();
    const Outcome refused = Sync(other, "Jane", port, std::string("jane2") + when);
    EXPECT_EQ(refused.status, 0) << refused.err;
    EXPECT_NE(refused.out.find("This desktop knows Jane by another handheld."), std::string::npos)
        << refused.out;
    ASSERT_TRUE(WaitForLog("\"event\":\"refused\"", refusedBefore + 1));
    const std::string line = LogLines("\"event\":\"refused\"").back();
    EXPECT_EQ(Field(line, "handheld_id"), "222") << line;
    EXPECT_EQ(Field(line, "known_id"), "111") << line;
    EXPECT_EQ(stateOf(other), otherState);
    EXPECT_EQ(Events(jane), janeEvents);
  }

  // Jane's handheld without an id is given hers; Max's id is fixed; Ann's
  // is not checked.
  const struct {
    const char* user;
    const char* state;
    int served;  // 1: served, 0: refused
    const char* idAfter;
  } cases[] = {{"Jane", "user-id=0\n", 1, "111"},
               {"Max", "user-id=888\n", 0, "888"},
               {"Max", "user-id=777\n", 1, "777"},
               {"Ann", "user-id=999\n", 1, "999"},
               {"Ann", "user-id=5\n", 1, "5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.state);
    const std::string run = std::string("case") + std::to_string(&c - cases);
    const fs::path folder = handheld(run, c.state);
    const size_t served = LogLines("\"user\":\"" + std::string(c.user) + "\",\"transport\"").size();
    EXPECT_EQ(Sync(folder, c.user, port, run).status, 0);
    if (c.served) {
      ASSERT_TRUE(WaitForLog("\"user\":\"" + std::string(c.user) + "\",\"transport\"", served + 1));
      EXPECT_NE(stateOf(folder).find("last-sync-pc=" + pcId + "\n"), std::string::npos);
    }
    EXPECT_NE(stateOf(folder).find(std::string("user-id=") + c.idAfter + "\n"), std::string::npos)
        << stateOf(folder);
  }
  EXPECT_EQ(serviceState().find(" Max\n"), std::string::npos) << serviceState();
  EXPECT_EQ(serviceState().find(" Ann\n"), std::string::npos) << serviceState();

  // A handheld after a hard reset.
  const fs::path blank = handheld("blank", "user-name=\nuser-id=0\n");
  const std::string blankState = stateOf(blank);
  const Outcome cancelled = Sync(blank, "", port, "blank");
  EXPECT_EQ(cancelled.status, 0) << cancelled.err;
  EXPECT_NE(cancelled.out.find("This handheld has no user"), std::string::npos) << cancelled.out;
  ASSERT_TRUE(WaitForLog("\"reason\":\"the handheld has no user (it was reset)\""));
  EXPECT_EQ(stateOf(blank), blankState);
}

}  // namespace
}  // namespace sormel::test
