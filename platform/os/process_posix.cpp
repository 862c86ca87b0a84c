// Worker processes and service signals on POSIX systems: fork and exec,
// with only async-signal-safe calls between the two (the service has
// threads), and the output pipe waited for with poll().
#include "platform/os/process.h"

#if !defined(_WIN32)

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

namespace sormel::os {

namespace {

volatile sig_atomic_t g_stopAsked = 0;
volatile sig_atomic_t g_reloadAsked = 0;

void OnServiceSignal(int number) {
  if (number == SIGHUP) {
    g_reloadAsked = 1;
  } else {
    g_stopAsked = 1;
  }
}

std::string ErrnoText(int error) {
  return std::strerror(error);
}

void CloseQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::string ExitStatusText(const ExitStatus& status) {
  if (status.unknown) return "ended, exit status unknown";
  return status.signalled ? "killed by signal " + std::to_string(status.code)
                          : "exit status " + std::to_string(status.code);
}

std::string PassedHandleText(intptr_t, bool) {
  return std::to_string(kPassedHandle);
}

ChildProcess::~ChildProcess() {
  if (!ended_ && id_ > 0) {
    Kill();
    ExitStatus ignored;
    Wait(-1, &ignored);
  }
  CloseQuietly(int(output_));
}

NetResult ChildProcess::ReadOutput(uint8_t* buffer, size_t room, int timeoutMs, size_t* got,
                                   std::string* why) {
  *got = 0;
  if (output_ < 0) return NetResult::kClosed;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      wait = left < 0 ? 0 : int(left);
    }
    pollfd p{int(output_), POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      *why = "waiting for the worker's output: " + ErrnoText(errno);
      return NetResult::kFailed;
    }
    if (ready == 0) return NetResult::kTimedOut;
    const ssize_t n = ::read(int(output_), buffer, room);
    if (n > 0) {
      *got = size_t(n);
      return NetResult::kOk;
    }
    if (n == 0) {
      CloseQuietly(int(output_));
      output_ = -1;
      return NetResult::kClosed;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    *why = "reading the worker's output: " + ErrnoText(errno);
    return NetResult::kFailed;
  }
}

void ChildProcess::Kill() {
  if (!ended_ && id_ > 0) ::kill(pid_t(id_), SIGKILL);
}

bool ChildProcess::Wait(int timeoutMs, ExitStatus* status) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!ended_) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_t(id_), &raw, timeoutMs < 0 ? 0 : WNOHANG);
    if (done == pid_t(id_)) {
      ended_ = true;
      status_.signalled = WIFSIGNALED(raw);
      status_.code = WIFSIGNALED(raw) ? WTERMSIG(raw) : WEXITSTATUS(raw);
      break;
    }
    if (done < 0 && errno != EINTR) {
      // Nothing to wait for any more (reaped elsewhere): counts as ended.
      ended_ = true;
      status_ = ExitStatus{};
      status_.unknown = true;
      break;
    }
    if (timeoutMs >= 0) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  *status = status_;
  return true;
}

bool Spawn(const SpawnOptions& options, std::unique_ptr<ChildProcess>* child, std::string* why) {
  // Everything the child needs is made before the fork: after it, only
  // calls that are safe in a copy of a process with threads.
  std::vector<std::string> argStore;
  argStore.push_back(options.program);
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& arg : argStore) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int output[2] = {-1, -1};
  int report[2] = {-1, -1};  // the child's exec error, if any
  if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    *why = "no pipe for a worker: " + ErrnoText(errno);
    for (int fd : {output[0], output[1], report[0], report[1]}) CloseQuietly(fd);
    return false;
  }
  const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nothing < 0) {
    *why = "cannot open /dev/null for a worker: " + ErrnoText(errno);
    for (int fd : {output[0], output[1], report[0], report[1]}) CloseQuietly(fd);
    return false;
  }
  // The child's descriptors 0 to 3 are made from copies above them, so
  // that no copy overwrites another's source.
  constexpr int kAbove = 10;
  const int nothingCopy = ::fcntl(nothing, F_DUPFD_CLOEXEC, kAbove);
  const int outputCopy = ::fcntl(output[1], F_DUPFD_CLOEXEC, kAbove);
  const int passed = options.passHandle == TcpSocket::kNoHandle
                         ? -1
                         : ::fcntl(int(options.passHandle), F_DUPFD_CLOEXEC, kAbove);
  CloseQuietly(nothing);
  CloseQuietly(output[1]);
  if (nothingCopy < 0 || outputCopy < 0 ||
      (options.passHandle != TcpSocket::kNoHandle && passed < 0)) {
    *why = "no descriptors left for a worker: " + ErrnoText(errno);
    for (int fd : {output[0], report[0], report[1], nothingCopy, outputCopy, passed})
      CloseQuietly(fd);
    return false;
  }
  const char* folder = options.folder.empty() ? nullptr : options.folder.c_str();

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child. Each step that fails reports its errno and ends it.
    int step = 0;
    auto fail = [&](int error) {
      const int words[2] = {step, error};
      (void)!::write(report[1], words, sizeof words);
      ::_exit(127);
    };
    // A process group of its own: the terminal's Ctrl+C reaches the
    // service, which gives its workers the stop limit.
    ::setpgid(0, 0);
    step = 1;
    if (folder != nullptr && ::chdir(folder) != 0) fail(errno);
    step = 2;
    if (passed >= 0 && ::dup2(passed, kPassedHandle) < 0) fail(errno);
    if (::dup2(nothingCopy, 0) < 0 || ::dup2(outputCopy, 1) < 0 || ::dup2(outputCopy, 2) < 0)
      fail(errno);
    step = 3;
    ::execv(argv[0], argv.data());
    fail(errno);
  }
  const int forkError = errno;
  for (int fd : {report[1], nothingCopy, outputCopy, passed}) CloseQuietly(fd);
  if (pid < 0) {
    CloseQuietly(output[0]);
    CloseQuietly(report[0]);
    *why = "cannot start a worker (" + options.program + "): " + ErrnoText(forkError);
    return false;
  }
  // The report pipe closes at the exec (nothing came) or brings the error.
  int words[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(report[0], words, sizeof words);
  } while (n < 0 && errno == EINTR);
  CloseQuietly(report[0]);
  if (n == ssize_t(sizeof words)) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    CloseQuietly(output[0]);
    switch (words[0]) {
      case 1:
        *why = "cannot start a worker in folder " + options.folder + ": " + ErrnoText(words[1]);
        break;
      case 2:
        *why = "cannot hand the connection to a worker: " + ErrnoText(words[1]);
        break;
      default:
        *why = "cannot start a worker (" + options.program + "): " + ErrnoText(words[1]);
        break;
    }
    return false;
  }
  child->reset(new ChildProcess());
  (*child)->id_ = pid;
  (*child)->output_ = output[0];
  return true;
}

std::string SelfProgramPath() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  return std::string(path, size_t(n));
}

void CatchServiceSignals() {
  struct sigaction action {};
  action.sa_handler = OnServiceSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  // Output to a reader that went away (standard output piped into a
  // program that ended) is a failed write, not the end of the service; the
  // workers inherit this, and finish their HotSync if the service is gone.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

ServiceSignal TakeServiceSignal() {
  if (g_stopAsked != 0) {
    g_stopAsked = 0;
    return ServiceSignal::kStop;
  }
  if (g_reloadAsked != 0) {
    g_reloadAsked = 0;
    return ServiceSignal::kReload;
  }
  return ServiceSignal::kNone;
}

}  // namespace sormel::os

#endif  // !_WIN32
