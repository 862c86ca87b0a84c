/*
 * Makes a connected pair of TCP sockets within one thread, and reads from a socket under a fixed
 * time limit, either a known number of bytes or everything up to the close.
 */
#include "tests/palm/loopback.h"

namespace sormel::palm::testing {

bool LoopbackPair(os::TcpSocket* client, os::TcpSocket* server, std::string* why) {
  os::TcpSocket listener;
  if (!os::ListenTcp("127.0.0.1", 0, &listener, why)) return false;
  const uint16_t port = os::LocalPort(listener);
  if (port == 0) {
    *why = "the listener has no port";
    return false;
  }
  // The system completes the connection before it is accepted, so one
  // thread can do both.
  std::string peer;
  return os::ConnectTcp("127.0.0.1", port, kTestTimeoutMs, client, why) &&
         os::AcceptTcp(listener, kTestTimeoutMs, server, &peer, why);
}

bool ReceiveExactly(os::TcpSocket& socket, size_t size, std::vector<uint8_t>* out,
                    std::string* why) {
  const size_t start = out->size();
  out->resize(start + size);
  size_t have = 0;
  while (have < size) {
    size_t got = 0;
    const os::NetResult result =
        os::ReceiveSome(socket, out->data() + start + have, size - have, kTestTimeoutMs, &got, why);
    if (result != os::NetResult::kOk) {
      // Cuts off the room that was not filled, so that the caller finds its earlier content and
      // the bytes that did arrive, and can tell how far the transfer got.
      out->resize(start + have);
      return false;
    }
    have += got;
  }
  return true;
}

bool DrainUntilClosed(os::TcpSocket& socket, size_t limit, std::vector<uint8_t>* out) {
  uint8_t buffer[4096];
  for (;;) {
    size_t got = 0;
    std::string why;
    const os::NetResult result =
        os::ReceiveSome(socket, buffer, sizeof buffer, kTestTimeoutMs, &got, &why);
    if (result == os::NetResult::kClosed) return true;
    if (result != os::NetResult::kOk) return false;
    out->insert(out->end(), buffer, buffer + got);
    // Checked after the append: exactly limit bytes still pass, and what the vector held before
    // the call counts too.
    if (out->size() > limit) return false;
  }
}

}  // namespace sormel::palm::testing
