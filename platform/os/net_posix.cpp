// TCP sockets on POSIX systems: non-blocking sockets waited for with poll().
#include "platform/os/net.h"

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/os/net_internal.h"

namespace sormel::os {
namespace {

using net_internal::Deadline;
using net_internal::Wait;
using net_internal::WaitFor;

#if defined(MSG_NOSIGNAL)
// With this flag a send to a closed connection fails with EPIPE; without it the system would raise
// SIGPIPE, which by default ends the process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

int Fd(const TcpSocket& socket) {
  // The handle is kept as an intptr_t, but here it began as an int, so narrowing it loses nothing.
  return static_cast<int>(socket.handle());
}

std::string ErrorText(int error) {
  return std::strerror(error);
}

// Non-blocking, not inherited by programs we start, no SIGPIPE.
bool Prepare(int fd, std::string* why) {
  const int flags = fcntl(fd, F_GETFL, 0);
  // The flags read first are written back with O_NONBLOCK added, so other status flags survive.
  // The chain stops at the first failure, which leaves errno as that call set it.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
      fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
    *why = "cannot set up a socket: " + ErrorText(errno);
    return false;
  }
#if defined(SO_NOSIGPIPE)
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return true;
}

// Small messages go out at once (Nagle off). A failure here costs only speed.
void NoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The address of `host`: "" is every address (INADDR_ANY), a dotted literal
// is read as it is, anything else looked up as a host name.
bool Resolve(const std::string& host, uint16_t port, sockaddr_in* out, std::string* why) {
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  // Kept in host byte order until the end, as ParseIpv4 gives it; an empty host leaves it at
  // INADDR_ANY.
  uint32_t address = INADDR_ANY;
  if (net_internal::LooksLikeIpv4(host)) {
    if (!net_internal::ParseIpv4(host, &address)) {
      *why = "\"" + host + "\" is not an IPv4 address";
      return false;
    }
  } else if (!host.empty()) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    // EAI_SYSTEM means that the real reason is in errno; other codes have their own texts from
    // gai_strerror.
    if (status != 0 || found == nullptr) {
      *why = "cannot find host \"" + host + "\": " +
             (status == EAI_SYSTEM ? ErrorText(errno) : std::string(gai_strerror(status)));
      if (found != nullptr) freeaddrinfo(found);
      return false;
    }
    // The hints ask for AF_INET only, so the result is a sockaddr_in. The first address found is
    // used, and it must be copied out before the list is freed.
    address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
  }
  out->sin_addr.s_addr = htonl(address);
  return true;
}

Ipv4Endpoint FromSockaddr(const sockaddr_in& address) {
  return Ipv4Endpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

// Tells an ended connection from other failures, so that SendAll and ReceiveSome can answer
// kClosed instead of kFailed.
bool IsClosedError(int error) {
  return error == EPIPE || error == ECONNRESET || error == ECONNABORTED || error == ENOTCONN;
}

}  // namespace

void TcpSocket::Close() {
  if (handle_ != kNoHandle) {
    ::close(static_cast<int>(handle_));
    // Clearing the handle makes a second Close, such as the destructor's after an explicit one, do
    // nothing. The system may reuse the number, and closing it again could hit an unrelated
    // descriptor.
    handle_ = kNoHandle;
  }
}

// Reads the descriptor's number from the text and checks that it is open in this process. On
// success the connection owns it and closes it later; whatever *connection held before is closed
// by the assignment.
bool AdoptTcpSocket(const std::string& passed, TcpSocket* connection, std::string* why) {
  char* end = nullptr;
  // strtol tells an overflow only through errno and does not clear it on success, so an old value
  // must go first.
  errno = 0;
  const long fd = std::strtol(passed.c_str(), &end, 10);
  // An empty text would otherwise read as descriptor 0, and "7x" as 7. The range is checked before
  // the cast to int, and F_GETFD fails for a number that is not an open descriptor.
  if (passed.empty() || *end != '\0' || errno != 0 || fd < 0 || fd > INT_MAX ||
      ::fcntl(int(fd), F_GETFD) < 0) {
    *why = "no connection handed over as " + passed;
    return false;
  }
  *connection = TcpSocket(TcpSocket::Handle(fd));
  return true;
}

bool ListenTcp(const std::string& address, uint16_t port, TcpSocket* listener, std::string* why) {
  const std::string where = (address.empty() ? "*" : address) + ":" + std::to_string(port);
  sockaddr_in local;
  if (!Resolve(address, port, &local, why)) {
    *why = "listen on " + where + " failed: " + *why;
    return false;
  }
  // From here on the local object owns the descriptor, so each early return closes it; *listener
  // changes only on success.
  TcpSocket socket(::socket(AF_INET, SOCK_STREAM, 0));
  if (!socket.valid()) {
    *why = "listen on " + where + " failed: no socket: " + ErrorText(errno);
    return false;
  }
  const int fd = Fd(socket);
  const int on = 1;
  std::string setup;
  if (!Prepare(fd, &setup)) {
    *why = "listen on " + where + " failed: " + setup;
    return false;
  }
  // This must come before bind, which is where the system decides whether the port may be taken
  // while old connections on it linger.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    *why = "listen on " + where + " failed: " + ErrorText(errno);
    return false;
  }
  *listener = std::move(socket);
  return true;
}

// Leaves *endpoint untouched when it returns false.
bool LocalEndpoint(const TcpSocket& socket, Ipv4Endpoint* endpoint) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (!socket.valid() || getsockname(Fd(socket), reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
      local.sin_family != AF_INET) {
    return false;
  }
  *endpoint = FromSockaddr(local);
  return true;
}

uint16_t LocalPort(const TcpSocket& socket) {
  Ipv4Endpoint endpoint;
  return LocalEndpoint(socket, &endpoint) ? endpoint.port : 0;
}

bool AcceptTcp(TcpSocket& listener, int timeoutMs, TcpSocket* connection, std::string* peer,
               std::string* why) {
  if (!listener.valid()) {
    *why = "accept failed: no listening socket";
    return false;
  }
  // One deadline covers all turns of the loop, so connections that vanish before they are taken do
  // not lengthen the wait.
  const Deadline deadline(timeoutMs);
  for (;;) {
    // WaitFor writes *why only on kFailed, which is why that case puts its words in front of the
    // text and the timeout writes its own. The break leaves just the switch and goes on to accept.
    switch (WaitFor(Fd(listener), POLLIN, deadline, why)) {
      case Wait::kReady: break;
      case Wait::kTimedOut:
        *why = "no connection within " + DurationText(timeoutMs);
        return false;
      case Wait::kFailed: *why = "accept failed: " + *why; return false;
    }
    sockaddr_in remote{};
    socklen_t size = sizeof remote;
    TcpSocket accepted(::accept(Fd(listener), reinterpret_cast<sockaddr*>(&remote), &size));
    if (!accepted.valid()) {
      // The connection may have gone again before we took it; wait on.
      const int error = errno;
      // The listener is non-blocking, so accept returns EAGAIN instead of hanging when the
      // connection reported by poll is no longer there.
      if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED) {
        continue;
      }
      *why = "accept failed: " + ErrorText(error);
      return false;
    }
    std::string what;
    // The new descriptor needs its own setup: Linux, for one, does not pass O_NONBLOCK on from the
    // listener.
    if (!Prepare(Fd(accepted), &what)) {
      *why = "accept failed: " + what;
      return false;
    }
    NoDelay(Fd(accepted));
    *peer = EndpointText(FromSockaddr(remote));
    *connection = std::move(accepted);
    return true;
  }
}

bool ConnectTcp(const std::string& host, uint16_t port, int timeoutMs, TcpSocket* connection,
                std::string* why) {
  const std::string where = host + ":" + std::to_string(port);
  const auto fail = [&](const std::string& what) {
    *why = "connect to " + where + " failed: " + what;
    return false;
  };
  // Resolve would take an empty host as INADDR_ANY, which is meant for listening and names no
  // peer.
  if (host.empty()) return fail("no host given");
  sockaddr_in remote;
  std::string what;
  if (!Resolve(host, port, &remote, &what)) return fail(what);
  // The clock starts after the lookup, so timeoutMs covers only the making of the connection.
  const Deadline deadline(timeoutMs);
  TcpSocket socket(::socket(AF_INET, SOCK_STREAM, 0));
  if (!socket.valid()) return fail("no socket: " + ErrorText(errno));
  const int fd = Fd(socket);
  if (!Prepare(fd, &what)) return fail(what);
  // On a non-blocking socket connect usually returns at once with EINPROGRESS. A result of 0 means
  // the connection is already made, and the wait is skipped.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    // EINTR: the connection is being made all the same, as for EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) return fail(ErrorText(errno));
    switch (WaitFor(fd, POLLOUT, deadline, &what)) {
      case Wait::kReady: break;
      case Wait::kTimedOut:
        return fail("no answer within " + DurationText(timeoutMs));
      case Wait::kFailed: return fail(what);
    }
    // A socket becomes writable when the attempt ends, whether it succeeded or failed. SO_ERROR
    // tells which: 0 for connected, otherwise the reason, such as ECONNREFUSED.
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) return fail(ErrorText(error));
  }
  NoDelay(fd);
  *connection = std::move(socket);
  return true;
}

// Offers the rest of the data again and again, and waits only when the system's send buffer is
// full. With size 0 and a valid socket it returns kOk without a send.
NetResult SendAll(TcpSocket& socket, const uint8_t* data, size_t size, int timeoutMs,
                  std::string* why) {
  if (!socket.valid()) {
    *why = "send failed: not connected";
    return NetResult::kFailed;
  }
  const Deadline deadline(timeoutMs);
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(Fd(socket), data + sent, size - sent, kSendFlags);
    if (n > 0) {
      // The system may take only a part: if 600 of 1000 bytes go, the next turn offers the 400
      // from data + 600, and a timeout then reports "400 of 1000 bytes not taken".
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      switch (WaitFor(Fd(socket), POLLOUT, deadline, why)) {
        // This continue belongs to the while loop, not the switch: the send is tried again.
        case Wait::kReady: continue;
        case Wait::kTimedOut:
          *why = "send: " + std::to_string(size - sent) + " of " + std::to_string(size) +
                 " bytes not taken within " + DurationText(timeoutMs);
          return NetResult::kTimedOut;
        case Wait::kFailed: *why = "send failed: " + *why; return NetResult::kFailed;
      }
    }
    // A send that takes nothing without an error is treated as a closed connection, so the loop
    // cannot spin on it.
    const int error = n < 0 ? errno : EPIPE;
    *why = "send failed: " + ErrorText(error);
    return IsClosedError(error) ? NetResult::kClosed : NetResult::kFailed;
  }
  return NetResult::kOk;
}

NetResult ReceiveSome(TcpSocket& socket, uint8_t* buffer, size_t room, int timeoutMs, size_t* got,
                      std::string* why) {
  *got = 0;
  // No room is refused up front, since a recv of 0 bytes returns 0, which below means that the
  // peer has closed.
  if (!socket.valid() || room == 0) {
    *why = socket.valid() ? "receive failed: no room" : "receive failed: not connected";
    return NetResult::kFailed;
  }
  const Deadline deadline(timeoutMs);
  for (;;) {
    switch (WaitFor(Fd(socket), POLLIN, deadline, why)) {
      case Wait::kReady: break;
      case Wait::kTimedOut:
        *why = "nothing received within " + DurationText(timeoutMs);
        return NetResult::kTimedOut;
      case Wait::kFailed: *why = "receive failed: " + *why; return NetResult::kFailed;
    }
    const ssize_t n = ::recv(Fd(socket), buffer, room, 0);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return NetResult::kOk;
    }
    if (n == 0) {
      *why = "the peer closed the connection";
      return NetResult::kClosed;
    }
    const int error = errno;
    // Readiness is no promise: recv may still find nothing. The loop then waits again under the
    // same deadline.
    if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) continue;
    *why = "receive failed: " + ErrorText(error);
    return IsClosedError(error) ? NetResult::kClosed : NetResult::kFailed;
  }
}

void ShutdownBoth(TcpSocket& socket) {
  if (socket.valid()) ::shutdown(Fd(socket), SHUT_RDWR);
}

namespace net_internal {

Wait WaitFor(int fd, short events, const Deadline& deadline, std::string* why) {
  for (;;) {
    pollfd entry{fd, events, 0};
    // The remaining time is asked for anew on each turn, so a wait cut short by a signal goes on
    // only for what is left. A negative value makes poll wait without limit.
    const int status = poll(&entry, 1, deadline.RemainingMs());
    if (status > 0) return Wait::kReady;  // errors and hang-ups show in the next call
    if (status == 0) return Wait::kTimedOut;
    if (errno != EINTR) {
      *why = "poll failed: " + ErrorText(errno);
      return Wait::kFailed;
    }
  }
}

}  // namespace net_internal
}  // namespace sormel::os

#endif
