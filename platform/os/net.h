// Byte streams, and TCP sockets over IPv4 as Network HotSync needs them: a
// listener that waits for a handheld, a connection to a desktop, and sends
// and receives that never wait longer than they are told. One POSIX and one
// Win32 implementation side by side (net_posix.cpp, net_win32.cpp).
//
// Every socket is non-blocking underneath; the calls wait for it with a
// timeout in milliseconds (below 0: no limit). Connections carry small
// request/response messages, so Nagle's delay is off on each. A write to a
// connection the peer has closed is reported (kClosed), never a signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sormel::os {

enum class NetResult {
  kOk,
  kClosed,    // the peer closed (or reset) the connection
  kTimedOut,  // nothing could be sent or received in time
  kFailed,    // any other failure; *why says what
};

// A connection that carries bytes both ways, in order, with no boundaries
// kept: what a TCP connection, a serial port and a USB pipe all are. Every
// wait lasts at most timeoutMs (below 0: no limit).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // Sends all `size` bytes, waiting at most timeoutMs in all. On anything
  // but kOk some of the bytes may have gone.
  virtual NetResult SendAll(const uint8_t* data, size_t size, int timeoutMs, std::string* why) = 0;
  // Waits at most timeoutMs for bytes and takes those that have arrived, up
  // to `room`; *got says how many (at least 1 on kOk; 0 otherwise).
  virtual NetResult ReceiveSome(uint8_t* buffer, size_t room, int timeoutMs, size_t* got,
                                std::string* why) = 0;
  // Ends both directions without letting go of the stream: the peer sees it
  // closed.
  virtual void Shutdown() = 0;
  // Lets go of the stream; the peer sees it closed. Nothing more passes.
  virtual void Close() = 0;

 protected:
  ByteStream() = default;
};

// A socket of the system; closed when destroyed. Move-only. As a byte
// stream it is a connection, and its calls are the functions below.
class TcpSocket final : public ByteStream {
 public:
  // The system's socket (a file descriptor, a Windows SOCKET) as a number;
  // -1 for none.
  using Handle = intptr_t;
  static constexpr Handle kNoHandle = -1;

  TcpSocket() = default;
  explicit TcpSocket(Handle handle) : handle_(handle) {}
  ~TcpSocket() { Close(); }
  TcpSocket(TcpSocket&& other) noexcept : ByteStream(), handle_(other.handle_) {
    other.handle_ = kNoHandle;
  }
  TcpSocket& operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.handle_;
      other.handle_ = kNoHandle;
    }
    return *this;
  }
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  bool valid() const { return handle_ != kNoHandle; }
  Handle handle() const { return handle_; }

  NetResult SendAll(const uint8_t* data, size_t size, int timeoutMs, std::string* why) override;
  NetResult ReceiveSome(uint8_t* buffer, size_t room, int timeoutMs, size_t* got,
                        std::string* why) override;
  void Shutdown() override;
  void Close() override;

 private:
  Handle handle_ = kNoHandle;
};

// An IPv4 address (192.168.1.33 is 0xC0A80121) and a port.
struct Ipv4Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
};

// "192.168.1.33:14238".
std::string EndpointText(const Ipv4Endpoint& endpoint);

// A wait's length as failure texts give it: "200 ms", "30 s".
std::string DurationText(int ms);

// A listening socket on `address` ("" = every address of the machine; an
// IPv4 literal or a host name otherwise) and `port` (0 = any free port; see
// LocalPort). The port may be taken again at once after an earlier
// listener closed, while its old connections linger; no other listener
// can share it. False, with *why, on failure.
bool ListenTcp(const std::string& address, uint16_t port, TcpSocket* listener, std::string* why);

// The local end of a socket: the port a listener got, or the address and
// port of this side of a connection. 0 / false when the system cannot tell.
uint16_t LocalPort(const TcpSocket& socket);
bool LocalEndpoint(const TcpSocket& socket, Ipv4Endpoint* endpoint);

// A connection that the program which started this one handed over, found
// under `passed` (PassedHandleText's name for it, see process.h), ready for
// use. False, with *why, when there is none under that name or it cannot
// be taken up.
bool AdoptTcpSocket(const std::string& passed, TcpSocket* connection, std::string* why);

// Waits at most timeoutMs for one connection on the listener. *peer is the
// other end, "ADDR:PORT". False, with *why, on a failure or when no
// connection came in time ("no connection within 200 ms").
bool AcceptTcp(TcpSocket& listener, int timeoutMs, TcpSocket* connection, std::string* peer,
               std::string* why);

// Connects to `host` (an IPv4 literal or a host name) and port, waiting at
// most timeoutMs for the connection to be made (a host name is looked up
// first, which the system may take its own time over). False, with *why
// ("connect to 127.0.0.1:14238 failed: Connection refused"), otherwise.
bool ConnectTcp(const std::string& host, uint16_t port, int timeoutMs, TcpSocket* connection,
                std::string* why);

// Sends all `size` bytes, waiting at most timeoutMs in all. On anything
// but kOk some of the bytes may have gone.
NetResult SendAll(TcpSocket& socket, const uint8_t* data, size_t size, int timeoutMs,
                  std::string* why);

// Waits at most timeoutMs for bytes and takes those that have arrived, up
// to `room`; *got says how many (at least 1 on kOk; 0 otherwise).
NetResult ReceiveSome(TcpSocket& socket, uint8_t* buffer, size_t room, int timeoutMs, size_t* got,
                      std::string* why);

// Ends both directions of a connection without closing the socket: the
// peer sees the connection closed. On POSIX systems this side's next receive
// sees it closed too; Windows does not wake a wait on such a socket (the
// receive runs into its timeout), so nothing may count on that there.
void ShutdownBoth(TcpSocket& socket);

}  // namespace sormel::os
