// TCP sockets on Windows (Winsock 2): non-blocking sockets waited for with
// select().
#include "platform/os/net.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <climits>
#include <cstring>

#include "platform/os/net_internal.h"

namespace sormel::os {
namespace {

using net_internal::Deadline;

SOCKET Sock(const TcpSocket& socket) {
  // INVALID_SOCKET and kNoHandle are both all ones, so the casts between SOCKET and Handle keep
  // "no socket" as it is.
  return static_cast<SOCKET>(socket.handle());
}

// Winsock is started once, by the first thread that needs it, and left
// running until the process ends.
bool StartWinsock(std::string* why) {
  // A static local is initialised once even when several threads arrive together; the others wait
  // for it. The status is kept, so after a failed start later calls report the same error and do
  // not try again.
  static const int status = [] {
    WSADATA data;
    // WSAStartup returns its error directly; WSAGetLastError cannot be used before Winsock runs.
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (status != 0) {
    *why = "Winsock cannot be started (error " + std::to_string(status) + ")";
    return false;
  }
  return true;
}

std::string ErrorText(int error) {
  return net_internal::WindowsErrorText(static_cast<unsigned long>(error));
}

// Non-blocking, not inherited by programs we start.
bool Prepare(SOCKET s, std::string* why) {
  u_long on = 1;
  // FIONBIO with a value other than zero turns non-blocking mode on, which the timeouts rely on:
  // send, recv, accept and connect then return WSAEWOULDBLOCK instead of waiting.
  if (ioctlsocket(s, FIONBIO, &on) != 0) {
    *why = "cannot set up a socket: " + ErrorText(WSAGetLastError());
    return false;
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return true;
}

// Small messages go out at once (Nagle off). A failure here costs only speed.
void NoDelay(SOCKET s) {
  const BOOL on = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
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
    if (status != 0 || found == nullptr) {
      *why = "cannot find host \"" + host + "\": " + ErrorText(status);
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

// net_internal.h declares its Wait for the other systems only, so this name does not clash with
// it.
enum class Wait { kReady, kTimedOut, kFailed };
enum class For { kRead, kWrite, kConnect };

// Waits until the socket is ready or the deadline passes. A connection
// being made is ready when it is made (writable) or has failed (an
// exception).
Wait WaitFor(SOCKET s, For what, const Deadline& deadline, std::string* why) {
  for (;;) {
    // select overwrites the sets with its result, so they are filled again on each turn.
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    if (what == For::kRead) FD_SET(s, &readable);
    if (what != For::kRead) FD_SET(s, &writable);
    // Winsock reports a failed connection attempt in the exception set and not as writable.
    // Without this a refused connection would look like one that never answers, until the
    // deadline.
    if (what == For::kConnect) FD_SET(s, &failed);
    const int ms = deadline.RemainingMs();
    // The time is split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us. For a
    // negative ms the values do not matter, as select then gets no timeout and waits without
    // limit.
    timeval timeout{ms / 1000, (ms % 1000) * 1000};
    // Winsock ignores the first argument, which elsewhere is the highest descriptor plus one.
    const int status = select(0, &readable, &writable, &failed, ms < 0 ? nullptr : &timeout);
    if (status > 0) return Wait::kReady;
    if (status == 0) return Wait::kTimedOut;
    const int error = WSAGetLastError();
    if (error != WSAEINTR) {
      *why = "select failed: " + ErrorText(error);
      return Wait::kFailed;
    }
  }
}

// Tells an ended connection from other failures, so that SendAll and ReceiveSome can answer
// kClosed. WSAESHUTDOWN is what a send gets after ShutdownBoth on this side.
bool IsClosedError(int error) {
  return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAESHUTDOWN ||
         error == WSAENOTCONN;
}

}  // namespace

void TcpSocket::Close() {
  if (handle_ != kNoHandle) {
    closesocket(static_cast<SOCKET>(handle_));
    // Clearing the handle makes a second Close, such as the destructor's after an explicit one, do
    // nothing; Windows may have given the same value to something else by then.
    handle_ = kNoHandle;
  }
}

// The socket's description comes on standard input (process_win32.cpp).
bool AdoptTcpSocket(const std::string& passed, TcpSocket* connection, std::string* why) {
  if (passed != "stdin") {
    *why = "no connection handed over as " + passed + " (on Windows it comes as stdin)";
    return false;
  }
  // Winsock must run before WSASocketW, and this may be the first socket call of the process.
  if (!StartWinsock(why)) return false;
  WSAPROTOCOL_INFOW info;
  auto* bytes = reinterpret_cast<char*>(&info);
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD have = 0;
  // A pipe may hand over the structure in pieces, so reading goes on until all its bytes are
  // there. An end of input or an error before that is a failure, and the text says how far it got.
  while (have < sizeof info) {
    DWORD read = 0;
    if (!ReadFile(input, bytes + have, DWORD(sizeof info - have), &read, nullptr) || read == 0) {
      *why = "the handed-over connection's description ended after " + std::to_string(have) +
             " of " + std::to_string(sizeof info) + " bytes";
      return false;
    }
    have += read;
  }
  // FROM_PROTOCOL_INFO in the first three places takes family, type and protocol from the
  // description. The result is a new descriptor for the same underlying connection.
  const SOCKET s = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                              WSA_FLAG_OVERLAPPED);
  if (s == INVALID_SOCKET) {
    *why = "cannot take up the handed-over connection: " + ErrorText(WSAGetLastError());
    return false;
  }
  // Owned before the setup, so that a failing Prepare closes it on return; *connection changes
  // only on success.
  TcpSocket socket(static_cast<TcpSocket::Handle>(s));
  if (!Prepare(s, why)) return false;
  NoDelay(s);
  *connection = std::move(socket);
  return true;
}

bool ListenTcp(const std::string& address, uint16_t port, TcpSocket* listener, std::string* why) {
  const std::string where = (address.empty() ? "*" : address) + ":" + std::to_string(port);
  std::string what;
  sockaddr_in local;
  // The order matters: Resolve may call getaddrinfo, which needs Winsock running. The first
  // failure stops the chain and leaves its reason in what.
  if (!StartWinsock(&what) || !Resolve(address, port, &local, &what)) {
    *why = "listen on " + where + " failed: " + what;
    return false;
  }
  // From here on the local object owns the socket, so each early return closes it.
  TcpSocket socket(static_cast<TcpSocket::Handle>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
  if (!socket.valid()) {
    *why = "listen on " + where + " failed: no socket: " + ErrorText(WSAGetLastError());
    return false;
  }
  const SOCKET s = Sock(socket);
  if (!Prepare(s, &what)) {
    *why = "listen on " + where + " failed: " + what;
    return false;
  }
  // Windows lets a listener take a port again while old connections linger
  // without being asked; SO_REUSEADDR would let another program share it.
  const BOOL on = TRUE;
  // This has to be set before bind, which is where the claim on the port is made.
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      listen(s, SOMAXCONN) != 0) {
    *why = "listen on " + where + " failed: " + ErrorText(WSAGetLastError());
    return false;
  }
  *listener = std::move(socket);
  return true;
}

// Leaves *endpoint untouched when it returns false.
bool LocalEndpoint(const TcpSocket& socket, Ipv4Endpoint* endpoint) {
  sockaddr_in local{};
  int size = sizeof local;
  if (!socket.valid() ||
      getsockname(Sock(socket), reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
      local.sin_family != AF_INET) {
    return false;
  }
  *endpoint = FromSockaddr(local);
  return true;
}

uint16_t LocalPort(const TcpSocket& socket) {
  Ipv4Endpoint endpoint;
  // Port 0 is free to mean "unknown", since a bound socket never has it.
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
    // text and the timeout writes its own.
    switch (WaitFor(Sock(listener), For::kRead, deadline, why)) {
      case Wait::kReady: break;
      case Wait::kTimedOut:
        *why = "no connection within " + DurationText(timeoutMs);
        return false;
      case Wait::kFailed: *why = "accept failed: " + *why; return false;
    }
    sockaddr_in remote{};
    int size = sizeof remote;
    TcpSocket accepted(static_cast<TcpSocket::Handle>(
        ::accept(Sock(listener), reinterpret_cast<sockaddr*>(&remote), &size)));
    if (!accepted.valid()) {
      // The connection may have gone again before we took it; wait on.
      const int error = WSAGetLastError();
      // WSAECONNRESET here speaks of the connection that was waiting, not of the listener, which
      // can go on accepting.
      if (error == WSAEWOULDBLOCK || error == WSAECONNRESET || error == WSAEINTR) continue;
      *why = "accept failed: " + ErrorText(error);
      return false;
    }
    std::string what;
    if (!Prepare(Sock(accepted), &what)) {
      *why = "accept failed: " + what;
      return false;
    }
    NoDelay(Sock(accepted));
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
  std::string what;
  sockaddr_in remote;
  if (!StartWinsock(&what) || !Resolve(host, port, &remote, &what)) return fail(what);
  // The clock starts after the lookup, so timeoutMs covers only the making of the connection.
  const Deadline deadline(timeoutMs);
  TcpSocket socket(static_cast<TcpSocket::Handle>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
  if (!socket.valid()) return fail("no socket: " + ErrorText(WSAGetLastError()));
  const SOCKET s = Sock(socket);
  if (!Prepare(s, &what)) return fail(what);
  if (connect(s, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    const int error = WSAGetLastError();
    // For a non-blocking connect Winsock says WSAEWOULDBLOCK while the attempt is under way, where
    // POSIX systems say EINPROGRESS. Other errors are final.
    if (error != WSAEWOULDBLOCK) return fail(ErrorText(error));
    switch (WaitFor(s, For::kConnect, deadline, &what)) {
      case Wait::kReady: break;
      case Wait::kTimedOut:
        return fail("no answer within " + DurationText(timeoutMs));
      case Wait::kFailed: return fail(what);
    }
    // kReady covers both outcomes, since WaitFor does not say which set was hit. SO_ERROR tells
    // them apart: 0 for connected, otherwise the reason for the failure.
    int result = 0;
    int size = sizeof result;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&result), &size) != 0) {
      result = WSAGetLastError();
    }
    if (result != 0) return fail(ErrorText(result));
  }
  NoDelay(s);
  *connection = std::move(socket);
  return true;
}

// Offers the rest of the data again and again, and waits only when Winsock would block. With size
// 0 and a valid socket it returns kOk without a send.
NetResult SendAll(TcpSocket& socket, const uint8_t* data, size_t size, int timeoutMs,
                  std::string* why) {
  if (!socket.valid()) {
    *why = "send failed: not connected";
    return NetResult::kFailed;
  }
  const Deadline deadline(timeoutMs);
  size_t sent = 0;
  while (sent < size) {
    // Winsock takes lengths as int. Of 3000000000 bytes the first call offers 2147483647, and
    // later turns offer what is left.
    const int piece = size - sent > INT_MAX ? INT_MAX : static_cast<int>(size - sent);
    const int n = ::send(Sock(socket), reinterpret_cast<const char*>(data + sent), piece, 0);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    // A send that takes nothing without an error is treated as a reset connection, so the loop
    // cannot spin on it.
    const int error = n < 0 ? WSAGetLastError() : WSAECONNRESET;
    if (error == WSAEINTR) continue;
    if (error == WSAEWOULDBLOCK) {
      switch (WaitFor(Sock(socket), For::kWrite, deadline, why)) {
        // This continue belongs to the while loop, not the switch: the send is tried again.
        case Wait::kReady: continue;
        case Wait::kTimedOut:
          *why = "send: " + std::to_string(size - sent) + " of " + std::to_string(size) +
                 " bytes not taken within " + DurationText(timeoutMs);
          return NetResult::kTimedOut;
        case Wait::kFailed: *why = "send failed: " + *why; return NetResult::kFailed;
      }
    }
    *why = "send failed: " + ErrorText(error);
    return IsClosedError(error) ? NetResult::kClosed : NetResult::kFailed;
  }
  return NetResult::kOk;
}

NetResult ReceiveSome(TcpSocket& socket, uint8_t* buffer, size_t room, int timeoutMs, size_t* got,
                      std::string* why) {
  *got = 0;
  // No room is refused up front, since a recv of 0 bytes may return 0, which below means that the
  // peer has closed.
  if (!socket.valid() || room == 0) {
    *why = socket.valid() ? "receive failed: no room" : "receive failed: not connected";
    return NetResult::kFailed;
  }
  // Capping the length loses nothing: the caller is promised only what has arrived, up to room,
  // and can call again for more.
  const int piece = room > INT_MAX ? INT_MAX : static_cast<int>(room);
  const Deadline deadline(timeoutMs);
  for (;;) {
    switch (WaitFor(Sock(socket), For::kRead, deadline, why)) {
      case Wait::kReady: break;
      case Wait::kTimedOut:
        *why = "nothing received within " + DurationText(timeoutMs);
        return NetResult::kTimedOut;
      case Wait::kFailed: *why = "receive failed: " + *why; return NetResult::kFailed;
    }
    const int n = ::recv(Sock(socket), reinterpret_cast<char*>(buffer), piece, 0);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return NetResult::kOk;
    }
    if (n == 0) {
      *why = "the peer closed the connection";
      return NetResult::kClosed;
    }
    const int error = WSAGetLastError();
    // Readiness is no promise: recv may still find nothing. The loop then waits again under the
    // same deadline.
    if (error == WSAEINTR || error == WSAEWOULDBLOCK) continue;
    *why = "receive failed: " + ErrorText(error);
    return IsClosedError(error) ? NetResult::kClosed : NetResult::kFailed;
  }
}

void ShutdownBoth(TcpSocket& socket) {
  // Only the connection ends here; the handle stays valid, and Close must still release it.
  if (socket.valid()) ::shutdown(Sock(socket), SD_BOTH);
}

namespace net_internal {

std::string WindowsErrorText(unsigned long error) {
  char text[256] = {};
  // IGNORE_INSERTS is needed because some system messages hold placeholders such as %1, and no
  // arguments are passed to fill them.
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
  // System messages end in a full stop and a line break, which would spoil a text that goes on.
  // "Access is denied." with its \r\n is 19 characters and shrinks to 16, giving "Access is denied
  // (5)".
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == ' ' || text[length - 1] == '.')) {
    --length;
  }
  // The length is 0 when FormatMessageA fails, be it for an unknown code or a message too long for
  // the buffer, or when trimming left nothing.
  if (length == 0) return "Windows error " + std::to_string(error);
  return std::string(text, length) + " (" + std::to_string(error) + ")";
}

}  // namespace net_internal

}  // namespace sormel::os

#endif
