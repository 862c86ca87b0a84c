// Worker processes and service signals on Windows: CreateProcess with the
// handles the worker gets listed one by one, the output pipe looked at with
// PeekNamedPipe, and the console's control events.
#include "platform/os/process.h"

#if defined(_WIN32)
// Winsock's header goes before the rest of Windows'.
#include <winsock2.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/os/net_internal.h"

namespace sormel::os {

namespace {

using net_internal::Deadline;
using net_internal::WindowsErrorText;

std::atomic<bool> g_stopAsked{false};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  g_stopAsked = true;
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // The console closed, the user logs off or the system shuts down: the
  // process is ended as soon as this returns, so it waits here while the
  // service stops; the end of the program ends this thread too (and the
  // system its own wait).
  ::Sleep(INFINITE);
  return TRUE;
}

// The handles that a worker may inherit are inheritable only while one
// worker is being started, so no worker gets another's connection.
std::mutex g_spawnMutex;

// How a C runtime reads one argument back from the command line: in
// quotes, with each run of backslashes doubled before a quote (and at the
// end) and each quote escaped.
void AppendArgument(const std::string& arg, std::string* line) {
  if (!line->empty()) *line += ' ';
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    *line += arg;
    return;
  }
  *line += '"';
  size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = backslashes * 2 + 1;
    line->append(backslashes, '\\');
    backslashes = 0;
    *line += c;
  }
  line->append(backslashes * 2, '\\');
  *line += '"';
}

void CloseQuietly(HANDLE* handle) {
  if (*handle != nullptr && *handle != INVALID_HANDLE_VALUE) ::CloseHandle(*handle);
  *handle = nullptr;
}

// The inherit flag of one handle, set for a worker's start and taken away
// again at its end.
class InheritedWhileAlive {
 public:
  explicit InheritedWhileAlive(HANDLE handle) : handle_(handle) {
    if (handle_ != nullptr) ok_ = ::SetHandleInformation(handle_, HANDLE_FLAG_INHERIT, 1) != 0;
  }
  ~InheritedWhileAlive() {
    if (handle_ != nullptr) ::SetHandleInformation(handle_, HANDLE_FLAG_INHERIT, 0);
  }
  InheritedWhileAlive(const InheritedWhileAlive&) = delete;
  InheritedWhileAlive& operator=(const InheritedWhileAlive&) = delete;
  bool ok() const { return ok_; }

 private:
  HANDLE handle_;
  bool ok_ = true;
};

}  // namespace

std::string ExitStatusText(const ExitStatus& status) {
  if (status.unknown) return "ended, exit status unknown";
  // A crash ends a program with an exception code (0xC0000005 and the like).
  if (uint32_t(status.code) >= 0xC0000000u) {
    char text[32];
    std::snprintf(text, sizeof text, "exit status 0x%08X", unsigned(uint32_t(status.code)));
    return text;
  }
  return "exit status " + std::to_string(status.code);
}

std::string PassedHandleText(intptr_t handle, bool socket) {
  return socket ? "stdin" : std::to_string(handle);
}

ChildProcess::~ChildProcess() {
  if (!ended_ && process_ != -1) {
    Kill();
    ExitStatus ignored;
    Wait(-1, &ignored);
  }
  HANDLE output = reinterpret_cast<HANDLE>(output_);
  HANDLE process = reinterpret_cast<HANDLE>(process_);
  if (output_ != -1) CloseQuietly(&output);
  if (process_ != -1) CloseQuietly(&process);
}

NetResult ChildProcess::ReadOutput(uint8_t* buffer, size_t room, int timeoutMs, size_t* got,
                                   std::string* why) {
  *got = 0;
  if (output_ == -1) return NetResult::kClosed;
  HANDLE output = reinterpret_cast<HANDLE>(output_);
  auto closed = [&] {
    CloseQuietly(&output);
    output_ = -1;
    return NetResult::kClosed;
  };
  // The pipe is closed once the worker and all it started let go of it.
  auto failed = [&](const char* doing) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_BROKEN_PIPE) return closed();
    *why = doing + WindowsErrorText(error);
    return NetResult::kFailed;
  };
  const Deadline deadline(timeoutMs);
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(output, nullptr, 0, nullptr, &available, nullptr))
      return failed("waiting for the worker's output: ");
    if (available > 0) {
      const DWORD want = DWORD(std::min<size_t>({room, size_t(available), size_t(1) << 20}));
      DWORD read = 0;
      if (!::ReadFile(output, buffer, want, &read, nullptr))
        return failed("reading the worker's output: ");
      *got = read;
      return NetResult::kOk;
    }
    // Wine does not always say the pipe is broken once its writer is gone:
    // an empty pipe of an ended worker is closed (a worker starts no
    // programs of its own that could still write to it).
    if (::WaitForSingleObject(reinterpret_cast<HANDLE>(process_), 0) == WAIT_OBJECT_0 &&
        ::PeekNamedPipe(output, nullptr, 0, nullptr, &available, nullptr) && available == 0)
      return closed();
    const int left = deadline.RemainingMs();
    if (left == 0) return NetResult::kTimedOut;
    // An anonymous pipe cannot be waited on: it is looked at again shortly.
    ::Sleep(DWORD(left < 0 ? 5 : std::min(left, 5)));
  }
}

void ChildProcess::Kill() {
  if (!ended_ && process_ != -1) ::TerminateProcess(reinterpret_cast<HANDLE>(process_), 1);
}

bool ChildProcess::Wait(int timeoutMs, ExitStatus* status) {
  if (!ended_) {
    const DWORD wait = timeoutMs < 0 ? INFINITE : DWORD(timeoutMs);
    const DWORD result = ::WaitForSingleObject(reinterpret_cast<HANDLE>(process_), wait);
    if (result == WAIT_TIMEOUT) return false;
    ended_ = true;
    DWORD code = 0;
    if (result == WAIT_OBJECT_0 &&
        ::GetExitCodeProcess(reinterpret_cast<HANDLE>(process_), &code)) {
      status_.code = int(code);
    } else {
      status_.unknown = true;
    }
  }
  *status = status_;
  return true;
}

bool Spawn(const SpawnOptions& options, std::unique_ptr<ChildProcess>* child, std::string* why) {
  std::string commandLine;
  AppendArgument(options.program, &commandLine);
  for (const std::string& arg : options.args) AppendArgument(arg, &commandLine);
  const bool passing = options.passHandle != TcpSocket::kNoHandle;
  const bool passSocket = passing && options.passSocket;

  SECURITY_ATTRIBUTES inherited{};
  inherited.nLength = sizeof inherited;
  inherited.bInheritHandle = TRUE;
  HANDLE outputRead = nullptr;
  HANDLE outputWrite = nullptr;
  HANDLE input = nullptr;       // the worker's standard input
  HANDLE inputWrite = nullptr;  // ... its other end, for a socket's description
  auto closeAll = [&] {
    for (HANDLE* handle : {&outputRead, &outputWrite, &input, &inputWrite}) CloseQuietly(handle);
  };
  if (!::CreatePipe(&outputRead, &outputWrite, &inherited, 0) ||
      (passSocket && !::CreatePipe(&input, &inputWrite, &inherited, 0))) {
    *why = "no pipe for a worker: " + WindowsErrorText(::GetLastError());
    closeAll();
    return false;
  }
  ::SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);
  if (passSocket) {
    ::SetHandleInformation(inputWrite, HANDLE_FLAG_INHERIT, 0);
  } else {
    input = ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                          OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) {
      input = nullptr;
      *why = "cannot open NUL for a worker: " + WindowsErrorText(::GetLastError());
      closeAll();
      return false;
    }
  }

  // Only these handles pass to the worker: its input, its output and a
  // device's handle (a socket goes by its description instead).
  HANDLE device = passing && !passSocket ? reinterpret_cast<HANDLE>(options.passHandle) : nullptr;
  HANDLE handles[3] = {input, outputWrite, device};
  const DWORD handleCount = device == nullptr ? 2 : 3;
  SIZE_T listSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<char> listStore(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listStore.data());
  const bool haveList =
      listSize > 0 && ::InitializeProcThreadAttributeList(list, 1, 0, &listSize) &&
      ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                  handleCount * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXA start{};
  start.StartupInfo.cb = haveList ? sizeof start : sizeof start.StartupInfo;
  start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  start.StartupInfo.hStdInput = input;
  start.StartupInfo.hStdOutput = outputWrite;
  start.StartupInfo.hStdError = outputWrite;
  if (haveList) start.lpAttributeList = list;
  // No console: the console's Ctrl+C and close reach the service alone,
  // which decides when its workers end.
  const DWORD flags = DETACHED_PROCESS | (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0);
  PROCESS_INFORMATION info{};
  DWORD error = 0;
  bool started = false;
  bool handOverFailed = false;
  {
    std::lock_guard<std::mutex> lock(g_spawnMutex);
    InheritedWhileAlive inherit(device);
    if (!inherit.ok()) {
      handOverFailed = true;
      error = ::GetLastError();
    } else {
      started = ::CreateProcessA(options.program.c_str(), commandLine.data(), nullptr, nullptr,
                                 TRUE, flags, nullptr,
                                 options.folder.empty() ? nullptr : options.folder.c_str(),
                                 &start.StartupInfo, &info) != 0;
      if (!started) error = ::GetLastError();
    }
  }
  if (haveList) ::DeleteProcThreadAttributeList(list);
  CloseQuietly(&input);
  CloseQuietly(&outputWrite);
  if (started && passSocket) {
    // The socket made over to the worker's process, and its description
    // sent on the worker's input (it fits the pipe: the write never waits).
    WSAPROTOCOL_INFOW description;
    DWORD written = 0;
    if (::WSADuplicateSocketW(static_cast<SOCKET>(options.passHandle), info.dwProcessId,
                              &description) != 0) {
      error = DWORD(::WSAGetLastError());
      handOverFailed = true;
    } else if (!::WriteFile(inputWrite, &description, sizeof description, &written, nullptr) ||
               written != sizeof description) {
      error = ::GetLastError();
      handOverFailed = true;
    }
    if (handOverFailed) {
      ::TerminateProcess(info.hProcess, 1);
      ::WaitForSingleObject(info.hProcess, INFINITE);
      ::CloseHandle(info.hProcess);
      ::CloseHandle(info.hThread);
      started = false;
    }
  }
  CloseQuietly(&inputWrite);
  if (!started) {
    CloseQuietly(&outputRead);
    if (handOverFailed) {
      *why = "cannot hand the connection to a worker: " + WindowsErrorText(error);
    } else if (error == ERROR_DIRECTORY ||
               (!options.folder.empty() && error == ERROR_PATH_NOT_FOUND &&
                ::GetFileAttributesA(options.folder.c_str()) == INVALID_FILE_ATTRIBUTES)) {
      *why = "cannot start a worker in folder " + options.folder + ": " + WindowsErrorText(error);
    } else {
      *why = "cannot start a worker (" + options.program + "): " + WindowsErrorText(error);
    }
    return false;
  }
  ::CloseHandle(info.hThread);
  child->reset(new ChildProcess());
  (*child)->id_ = int64_t(info.dwProcessId);
  (*child)->process_ = reinterpret_cast<intptr_t>(info.hProcess);
  (*child)->output_ = reinterpret_cast<intptr_t>(outputRead);
  return true;
}

std::string SelfProgramPath() {
  std::vector<char> path(MAX_PATH);
  for (;;) {
    const DWORD length = ::GetModuleFileNameA(nullptr, path.data(), DWORD(path.size()));
    if (length == 0) return "";
    if (length < path.size()) return std::string(path.data(), length);
    if (path.size() >= 32768) return "";
    path.resize(path.size() * 2);
  }
}

void CatchServiceSignals() {
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

ServiceSignal TakeServiceSignal() {
  // Windows has no reload signal: the service is started again for that.
  return g_stopAsked.exchange(false) ? ServiceSignal::kStop : ServiceSignal::kNone;
}

}  // namespace sormel::os

#endif  // _WIN32
