// Runs a piece of code in a child process whose controlling terminal is a
// new pseudo-terminal, and types answers at it as a person would.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace sormel::test {

// One exchange: wait until the terminal shows `prompt`, then type `keys`.
struct Step {
  const char* prompt;
  const char* keys;
};

struct TerminalRun {
  bool exited = false;  // the child ended by itself (not killed)
  int exitStatus = -1;
  std::string screen;   // everything the terminal showed, typed echoes included
  std::string failure;  // why the run did not go as planned
};

inline constexpr auto kTerminalPatience = std::chrono::seconds(10);

// Reads from the terminal into screen until it shows `wanted` at or after
// `from` (and moves `from` past it), until the child closes the terminal
// (`wanted` empty), or until the patience runs out. False unless found.
inline bool ReadTerminalUntil(int master, std::string& screen, size_t& from,
                              const std::string& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + kTerminalPatience;
  for (;;) {
    if (!wanted.empty()) {
      const size_t at = screen.find(wanted, from);
      if (at != std::string::npos) {
        from = at + wanted.size();
        return true;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wait = {master, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    const ssize_t n = read(master, chunk, sizeof chunk);
    if (n <= 0) return wanted.empty();  // the child has closed the terminal
    screen.append(chunk, static_cast<size_t>(n));
  }
}

// Runs `child` (its result is the exit status) on a new terminal and plays
// `steps` against it; then waits for the child to end.
inline TerminalRun RunOnTerminal(const std::function<int()>& child,
                                 const std::vector<Step>& steps) {
  TerminalRun run;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    run.failure = "forkpty failed";
    return run;
  }
  if (pid == 0) _exit(child());

  size_t from = 0;
  for (const Step& step : steps) {
    if (!ReadTerminalUntil(master, run.screen, from, step.prompt)) {
      run.failure = std::string("the terminal never showed \"") + step.prompt + "\"";
      break;
    }
    const std::string keys = step.keys;
    if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
      run.failure = "cannot type at the terminal";
      break;
    }
  }
  if (run.failure.empty() && !ReadTerminalUntil(master, run.screen, from, "")) {
    run.failure = "the child did not end after the last answer";
  }
  if (!run.failure.empty()) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  run.exited = WIFEXITED(status);
  if (run.exited) run.exitStatus = WEXITSTATUS(status);
  return run;
}

}  // namespace sormel::test
