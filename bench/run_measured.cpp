// run_measured: runs a command and reports its wall-clock time and the peak
// resident memory of the process it started (and of any children it waited
// for), so that a measurement needs no other tool.
//
//   run_measured RESULT_FILE COMMAND [ARGS...]
//
// Appends one line "seconds peak_kib exit_status user_seconds system_seconds
// page_faults" to RESULT_FILE (page faults: those served without reading
// from disk, mostly memory touched for the first time). The
// command's own output goes where run_measured's goes. Exits with the
// command's status (or 127 when it cannot be started).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: run_measured RESULT_FILE COMMAND [ARGS...]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "run_measured: fork failed: %s\n", std::strerror(errno));
    return 127;
  }
  if (child == 0) {
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "run_measured: cannot run %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  pid_t waited;
  do {
    waited = wait4(child, &status, 0, &usage);
  } while (waited < 0 && errno == EINTR);
  const auto end = std::chrono::steady_clock::now();
  if (waited < 0) {
    std::fprintf(stderr, "run_measured: wait failed: %s\n", std::strerror(errno));
    return 127;
  }
  const double seconds = std::chrono::duration<double>(end - start).count();
  const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  std::FILE* out = std::fopen(argv[1], "a");
  if (out == nullptr) {
    std::fprintf(stderr, "run_measured: cannot append to %s: %s\n", argv[1], std::strerror(errno));
    return 127;
  }
  auto toSeconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  // ru_maxrss is in kibibytes on Linux.
  std::fprintf(out, "%.6f %ld %d %.6f %.6f %ld\n", seconds, usage.ru_maxrss, exitStatus,
               toSeconds(usage.ru_utime), toSeconds(usage.ru_stime), usage.ru_minflt);
  std::fclose(out);
  return exitStatus;
}
