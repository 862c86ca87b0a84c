// What the POSIX and the Win32 sockets share and that knows no system:
// address texts and the deadline of a wait.
#pragma once

#include <cstdint>
#include <string>

#include "base/deadline.h"

namespace sormel::os::net_internal {

// A dotted IPv4 literal ("127.0.0.1") read into *address. False for
// anything else (a host name, "300.1.1.1", "1.2.3").
bool ParseIpv4(const std::string& text, uint32_t* address);

// Whether the text holds only digits and dots: meant as a literal, so never
// looked up as a host name.
bool LooksLikeIpv4(const std::string& text);

// The end of a wait of timeoutMs (below 0: none).
using Deadline = sormel::Deadline;

#if defined(_WIN32)
// A Windows error code as the system words it, with the code: "Access is
// denied (5)"; "Windows error N" when the system has no words for it.
std::string WindowsErrorText(unsigned long error);
#else
enum class Wait { kReady, kTimedOut, kFailed };
// Waits with poll() until the file descriptor (a socket, a serial port) is
// ready for `events` or the deadline passes; *why on kFailed.
Wait WaitFor(int fd, short events, const Deadline& deadline, std::string* why);
#endif

}  // namespace sormel::os::net_internal
