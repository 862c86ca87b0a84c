// Worker processes and the signals a long-running service takes.
//
// A service starts each piece of work in a process of its own (Spawn): a
// program file, its arguments, the folder it runs in and, when given, one
// connection the worker takes over. The worker's standard output and error
// come back to the service through one pipe; its standard input is empty
// (on Windows it carries a handed-over socket's description, then ends).
// No other handle of the service passes to the worker. The worker is out of
// reach of the terminal's or console's Ctrl+C (its own process group on
// POSIX systems, no console on Windows): the service alone ends it.
//
// One POSIX and one Win32 implementation side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/net.h"

namespace sormel::os {

// How a process ended.
struct ExitStatus {
  bool signalled = false;  // ended by a signal (a kill), not by exiting
  int code = 0;            // its exit status, or the signal's number
  bool unknown = false;    // it ended, but how cannot be told
};

// "exit status 1", "killed by signal 9", "ended, exit status unknown"; on
// Windows a crash's code in hex ("exit status 0xC0000005").
std::string ExitStatusText(const ExitStatus& status);

struct SpawnOptions {
  std::string program;            // the program file
  std::vector<std::string> args;  // its arguments, after the program's name
  std::string folder;             // the folder it runs in ("" = ours)
  // What the worker takes over, if anything (kNoHandle: nothing): a
  // connected socket, or when passSocket is false a device's handle (a
  // serial port's). The worker finds it under PassedHandleText's name.
  intptr_t passHandle = TcpSocket::kNoHandle;
  bool passSocket = true;
};

// The descriptor of whatever is handed to a worker, on POSIX systems.
inline constexpr int kPassedHandle = 3;

// The name the worker finds what was handed over under, as a text for its
// command line, for AdoptTcpSocket or AdoptSerialPort: "3" on POSIX
// systems; on Windows a device's own handle number, and for a socket
// "stdin": the socket's description comes on the worker's standard input
// (WSADuplicateSocket's, the one way Windows hands a socket on).
std::string PassedHandleText(intptr_t handle, bool socket);

class ChildProcess {
 public:
  // A child still running when this ends is killed and waited for: no
  // worker outlives its handle.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits at most timeoutMs (below 0: no limit) for output and takes what
  // has come, up to `room`: kOk with *got > 0; kClosed once the worker and
  // everything it started closed their output (it ended, as a rule);
  // kTimedOut; kFailed with *why.
  NetResult ReadOutput(uint8_t* buffer, size_t room, int timeoutMs, size_t* got, std::string* why);
  // Ends the worker at once (SIGKILL; TerminateProcess, exit status 1).
  void Kill();
  // Waits at most timeoutMs (below 0: no limit) for the worker's end; true
  // with *status once it ended.
  bool Wait(int timeoutMs, ExitStatus* status);
  // The process id, for messages.
  int64_t id() const { return id_; }

 private:
  friend bool Spawn(const SpawnOptions& options, std::unique_ptr<ChildProcess>* child,
                    std::string* why);
  ChildProcess() = default;

  int64_t id_ = -1;
  intptr_t process_ = -1;  // the Windows process handle; unused elsewhere
  intptr_t output_ = -1;   // the read end of the output pipe
  bool ended_ = false;
  ExitStatus status_;
};

// Starts a worker. False, with *why naming the program, when it cannot be
// started (no such program, no such folder).
bool Spawn(const SpawnOptions& options, std::unique_ptr<ChildProcess>* child, std::string* why);

// The file of the running program, to start workers of the same program.
// Empty when the system cannot tell.
std::string SelfProgramPath();

// What the service is asked from outside: stop (SIGTERM, SIGINT; on
// Windows Ctrl+C, Ctrl+Break, the console closed, log-off, shut-down) or
// read its configuration again (SIGHUP; none on Windows).
enum class ServiceSignal { kNone, kStop, kReload };

// From now on, the signals above are caught and kept for TakeServiceSignal
// instead of ending the process; SIGPIPE is ignored (a write to a pipe
// whose reader is gone fails instead).
void CatchServiceSignals();
// The signal that came since the last call (a stop before a reload), or
// kNone; each is taken once.
ServiceSignal TakeServiceSignal();

}  // namespace sormel::os
