// Connections over the loopback address for the socket and link tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/net.h"

namespace sormel::palm::testing {

// Every wait in these tests ends within this, so a fault fails a test
// instead of hanging it.
inline constexpr int kTestTimeoutMs = 5000;

// Both ends of one new connection on 127.0.0.1 (an any-port listener,
// connected to and accepted from in this thread).
bool LoopbackPair(os::TcpSocket* client, os::TcpSocket* server, std::string* why);

// Receives exactly `size` bytes, each wait at most kTestTimeoutMs. False,
// with *why, when the connection ends or goes silent first.
bool ReceiveExactly(os::TcpSocket& socket, size_t size, std::vector<uint8_t>* out,
                    std::string* why);

// Takes whatever still arrives until the peer closes (or goes silent for
// kTestTimeoutMs, or sends more than `limit` bytes); true when it closed.
bool DrainUntilClosed(os::TcpSocket& socket, size_t limit, std::vector<uint8_t>* out);

inline int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace sormel::palm::testing
