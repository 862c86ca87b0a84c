// Runs hotsync (and the example generator) as child processes in a test's
// own folder, with standard output and error captured.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace sormel::test {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;  // exit status, -1 when the program did not exit normally
  std::string out;
  std::string err;
};

inline std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A program run as a child process in a folder, its output to stdout.txt
// and stderr.txt there.
class Child {
 public:
  // `env`: NAME=VALUE settings added to the child's environment.
  Child(const fs::path& folder, const char* program, const std::vector<std::string>& args,
        const std::vector<std::string>& env = {})
      : folder_(folder) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // The environment is made before the fork: after it, only calls that
    // are safe in a copy of a process with threads.
    std::vector<char*> envp;
    for (char** at = environ; *at != nullptr; ++at) {
      const std::string entry = *at;
      const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& e) {
        return entry.compare(0, e.find('=') + 1, e, 0, e.find('=') + 1) == 0;
      });
      if (!replaced) envp.push_back(*at);
    }
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string out = (folder / "stdout.txt").string();
    const std::string err = (folder / "stderr.txt").string();
    // An earlier child's output must not be read as this one's.
    fs::remove(out);
    fs::remove(err);
    pid_ = fork();
    if (pid_ == 0) {
      // A process group of its own, as a program started from a shell has:
      // a test may signal it as a terminal would.
      setpgid(0, 0);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(folder.c_str()) != 0) {
        _exit(126);
      }
      execve(program, argv.data(), envp.data());
      _exit(127);
    }
  }
  pid_t pid() const { return pid_; }

  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Waits until the child's standard output holds `text` (true), or it
  // ended, or 10 s passed (false).
  bool WaitForOutput(const std::string& text) {
    for (int i = 0; i < 2000; ++i) {
      if (ReadWhole(folder_ / "stdout.txt").find(text) != std::string::npos) return true;
      if (waitpid(pid_, nullptr, WNOHANG) != 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Waits at most `limit` for the child to end: its outcome, or status -1
  // (and the child killed) when it did not end in time.
  Outcome Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    Outcome outcome;
    const auto until = std::chrono::steady_clock::now() + limit;
    int wstatus = 0;
    for (;;) {
      const pid_t done = waitpid(pid_, &wstatus, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        if (WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
        break;
      }
      if (done < 0 || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    outcome.out = ReadWhole(folder_ / "stdout.txt");
    outcome.err = ReadWhole(folder_ / "stderr.txt");
    return outcome;
  }

  // Whether the child has not ended yet.
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  // The port the listener says it listens on, waited for at most 10 s; 0
  // when it never says.
  int ListeningPort() {
    const std::string marker = ", port ";
    for (int i = 0; i < 2000; ++i) {
      const std::string out = ReadWhole(folder_ / "stdout.txt");
      const size_t at = out.find("listening: ");
      const size_t port = at == std::string::npos ? at : out.find(marker, at);
      if (port != std::string::npos && out.find(',', port + marker.size()) != std::string::npos) {
        return std::stoi(out.substr(port + marker.size()));
      }
      if (waitpid(pid_, nullptr, WNOHANG) != 0) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  }

 private:
  fs::path folder_;
  pid_t pid_ = -1;
};

class HotsyncCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = sormel::test::TestFolder("hotsync_");
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "handheld");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs `program` with `args` in the test's folder, output to files.
  Outcome Run(const char* program, const std::vector<std::string>& args) {
    return Child(dir_, program, args).Wait();
  }
  Outcome Hotsync(const std::vector<std::string>& args) { return Run(SORMEL_HOTSYNC, args); }

  void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }

  fs::path dir_;
};

// Tests that run HotSyncs between desktop "sides" in a folder of their
// own (`prefix` and the test's name): each side a folder with a handheld, a
// data folder, a profile, a run folder for the desktop and an hh folder for
// the handheld command.
class HotsyncSidesTest : public ::testing::Test {
 protected:
  explicit HotsyncSidesTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    dir_ = sormel::test::TestFolder(prefix_);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A side with the example's handheld and data (`events` 0), or with a
  // generated workload of `events` events.
  fs::path Side(const std::string& name, int events = 0) {
    const fs::path side = dir_ / name;
    fs::create_directories(side / "run");
    fs::create_directories(side / "hh");
    if (events == 0) {
      fs::copy(SORMEL_EXAMPLE_DATA, side / "data", fs::copy_options::recursive);
      EXPECT_EQ(Child(side, SORMEL_MAKE_EXAMPLE, {(side / "handheld").string()}).Wait().status, 0);
    } else {
#if defined(SORMEL_MAKE_WORKLOAD)
      EXPECT_EQ(Child(side, SORMEL_MAKE_WORKLOAD,
                      {(side / "gen").string(), "--events", std::to_string(events)})
                    .Wait()
                    .status,
                0);
      fs::rename(side / "gen" / "handheld", side / "handheld");
      fs::rename(side / "gen" / "data", side / "data");
#else
      ADD_FAILURE() << "no workload generator in this build";
#endif
    }
    std::ofstream(side / "win.ini")
        << "[Sormel]\nDatabasePath=" << (side / "data" / "sormel.mdb").string() << "\n";
    return side;
  }

  // A folder HotSync of the side's handheld; the desktop gets `desktopArgs`
  // too.
  static Outcome FolderSync(const fs::path& side, std::vector<std::string> desktopArgs = {}) {
    std::vector<std::string> args = {"sync", "--handheld", (side / "handheld").string(),
                                     "--profile", (side / "win.ini").string()};
    args.insert(args.end(), desktopArgs.begin(), desktopArgs.end());
    return Child(side / "run", SORMEL_HOTSYNC, args).Wait();
  }

  struct NetworkRun {
    Outcome desktop;
    Outcome handheld;
  };
  // A network HotSync of the side's handheld over the loopback address; the
  // handheld command gets `handheldArgs` too, the desktop `desktopArgs`, and
  // the handheld reports `user` (nullptr: the one its state file names).
  static NetworkRun NetworkSync(const fs::path& side, std::vector<std::string> handheldArgs = {},
                                std::vector<std::string> desktopArgs = {},
                                const char* user = "Test User") {
    std::vector<std::string> listen = {"sync",
                                       "--listen",
                                       "127.0.0.1:0",
                                       "--timeout",
                                       "20",
                                       "--profile",
                                       (side / "win.ini").string()};
    listen.insert(listen.end(), desktopArgs.begin(), desktopArgs.end());
    Child desktop(side / "run", SORMEL_HOTSYNC, listen);
    const int port = desktop.ListeningPort();
    EXPECT_GT(port, 0) << ReadWhole(side / "run" / "stderr.txt");
    std::vector<std::string> args = {"handheld",
                                     "--connect",
                                     "127.0.0.1:" + std::to_string(port),
                                     "--handheld",
                                     (side / "handheld").string(),
                                     "--timeout",
                                     "20"};
    if (user != nullptr) args.insert(args.end(), {"--user", user});
    args.insert(args.end(), handheldArgs.begin(), handheldArgs.end());
    Child handheld(side / "hh", SORMEL_HOTSYNC, args);
    NetworkRun run;
    run.handheld = handheld.Wait();
    run.desktop = desktop.Wait();
    return run;
  }

  fs::path dir_;

 private:
  std::string prefix_;
};

}  // namespace sormel::test
