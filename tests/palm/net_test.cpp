// The TCP sockets of platform/os, over the loopback address: connections
// made and accepted, bytes through both ways whole, every wait ending at its
// timeout, a closed peer told apart from a failure, and failures that say
// what failed.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/net.h"
#include "tests/palm/loopback.h"

namespace sormel::os {
namespace {

using palm::testing::DrainUntilClosed;
using palm::testing::kTestTimeoutMs;
using palm::testing::LoopbackPair;
using palm::testing::MillisecondsSince;
using palm::testing::ReceiveExactly;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = 12345;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

// The listener's address and the host the client names: a literal, every
// address, a host name.
TEST(TcpSocketTest, ConnectsAcceptsAndCarriesBytesBothWays) {
  struct Case {
    const char* listenOn;
    const char* connectTo;
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"", "127.0.0.1"},
                        Case{"127.0.0.1", "localhost"}}) {
    SCOPED_TRACE(std::string("listen on \"") + c.listenOn + "\", connect to " + c.connectTo);
    std::string why, peer;
    TcpSocket listener, client, server;
    ASSERT_TRUE(ListenTcp(c.listenOn, 0, &listener, &why)) << why;
    const uint16_t port = LocalPort(listener);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(ConnectTcp(c.connectTo, port, kTestTimeoutMs, &client, &why)) << why;
    ASSERT_TRUE(AcceptTcp(listener, kTestTimeoutMs, &server, &peer, &why)) << why;

    Ipv4Endpoint clientEnd, serverEnd;
    ASSERT_TRUE(LocalEndpoint(client, &clientEnd));
    ASSERT_TRUE(LocalEndpoint(server, &serverEnd));
    EXPECT_EQ(peer, "127.0.0.1:" + std::to_string(clientEnd.port));
    EXPECT_EQ(EndpointText(serverEnd), "127.0.0.1:" + std::to_string(port));
    EXPECT_NE(clientEnd.port, port);

    // A moved socket is the same connection; the one moved from is empty.
    TcpSocket moved = std::move(server);
    EXPECT_FALSE(server.valid());
    ASSERT_TRUE(moved.valid());

    const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'}, back = {1, 0, 0xFF};
    ASSERT_EQ(SendAll(client, hello.data(), hello.size(), kTestTimeoutMs, &why), NetResult::kOk);
    std::vector<uint8_t> got;
    ASSERT_TRUE(ReceiveExactly(moved, hello.size(), &got, &why)) << why;
    EXPECT_EQ(got, hello);
    ASSERT_EQ(SendAll(moved, back.data(), back.size(), kTestTimeoutMs, &why), NetResult::kOk);
    got.clear();
    ASSERT_TRUE(ReceiveExactly(client, back.size(), &got, &why)) << why;
    EXPECT_EQ(got, back);
  }
}

// Far more than the system buffers hold: SendAll goes on after partial
// sends, and the bytes arrive whole and in order.
TEST(TcpSocketTest, LargeTransferArrivesWhole) {
  TcpSocket client, server;
  std::string why;
  ASSERT_TRUE(LoopbackPair(&client, &server, &why)) << why;
  const std::vector<uint8_t> sent = Pattern(16 << 20);
  std::vector<uint8_t> received;
  std::string receiveWhy;
  bool receivedAll = false;
  std::thread receiver([&] {
    receivedAll = ReceiveExactly(server, sent.size(), &received, &receiveWhy);
  });
  const NetResult result = SendAll(client, sent.data(), sent.size(), 4 * kTestTimeoutMs, &why);
  receiver.join();
  EXPECT_EQ(result, NetResult::kOk) << why;
  ASSERT_TRUE(receivedAll) << receiveWhy << " after " << received.size() << " bytes";
  EXPECT_TRUE(received == sent);
}

// Nothing to accept, nothing to receive, a peer that takes nothing: each
// wait ends when its time is up, not much later, and says so.
TEST(TcpSocketTest, WaitsEndAtTheirTimeouts) {
  constexpr int kWaitMs = 200;
  TcpSocket client, server;
  std::string why;
  ASSERT_TRUE(LoopbackPair(&client, &server, &why)) << why;
  const auto expectEndedOnTime = [](Clock::time_point start) {
    const int64_t took = MillisecondsSince(start);
    EXPECT_GE(took, kWaitMs - 10);
    EXPECT_LT(took, kWaitMs + 2000);
  };
  {
    SCOPED_TRACE("receive");
    uint8_t buffer[16];
    size_t got = 99;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(ReceiveSome(server, buffer, sizeof buffer, kWaitMs, &got, &why),
              NetResult::kTimedOut);
    expectEndedOnTime(start);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(why, "nothing received within 200 ms");
  }
  {
    SCOPED_TRACE("accept");
    TcpSocket listener, accepted;
    std::string peer;
    ASSERT_TRUE(ListenTcp("127.0.0.1", 0, &listener, &why)) << why;
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(AcceptTcp(listener, kWaitMs, &accepted, &peer, &why));
    expectEndedOnTime(start);
    EXPECT_FALSE(accepted.valid());
    EXPECT_EQ(why, "no connection within 200 ms");
  }
  {
    SCOPED_TRACE("send to a peer that reads nothing");
    const std::vector<uint8_t> flood(64 << 20, 0x5A);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(SendAll(client, flood.data(), flood.size(), kWaitMs, &why), NetResult::kTimedOut);
    expectEndedOnTime(start);
    EXPECT_NE(why.find("not taken within 200 ms"), std::string::npos) << why;
  }
}

// The peer closing, the peer cutting both ways, or this side cutting both
// ways: a receive sees kClosed (not a failure); sending into a connection
// the peer closed ends in kClosed, without a signal killing the process.
TEST(TcpSocketTest, ClosedConnectionIsSeenAsClosed) {
  enum class Cut { kPeerCloses, kPeerShutsDown, kOwnShutdown };
  // Windows does not wake a receive on a socket this side shut down itself.
#if defined(_WIN32)
  const Cut cuts[] = {Cut::kPeerCloses, Cut::kPeerShutsDown};
#else
  const Cut cuts[] = {Cut::kPeerCloses, Cut::kPeerShutsDown, Cut::kOwnShutdown};
#endif
  for (Cut cut : cuts) {
    SCOPED_TRACE(static_cast<int>(cut));
    TcpSocket client, server;
    std::string why;
    ASSERT_TRUE(LoopbackPair(&client, &server, &why)) << why;
    switch (cut) {
      case Cut::kPeerCloses: client.Close(); break;
      case Cut::kPeerShutsDown: ShutdownBoth(client); break;
      case Cut::kOwnShutdown: ShutdownBoth(server); break;
    }
    uint8_t buffer[16];
    size_t got = 0;
    EXPECT_EQ(ReceiveSome(server, buffer, sizeof buffer, kTestTimeoutMs, &got, &why),
              NetResult::kClosed)
        << why;
    if (cut == Cut::kPeerCloses) {
      // The first send may still be taken; the peer's reset ends the next.
      const uint8_t byte = 7;
      NetResult result = NetResult::kOk;
      for (int i = 0; i < 50 && result == NetResult::kOk; ++i) {
        result = SendAll(server, &byte, 1, kTestTimeoutMs, &why);
        if (result == NetResult::kOk) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(result, NetResult::kClosed) << why;
    }
  }
}

// A peer that sends and closes: the bytes come first, then kClosed.
TEST(TcpSocketTest, BytesBeforeTheCloseAreNotLost) {
  TcpSocket client, server;
  std::string why;
  ASSERT_TRUE(LoopbackPair(&client, &server, &why)) << why;
  const std::vector<uint8_t> last = Pattern(100000);
  ASSERT_EQ(SendAll(client, last.data(), last.size(), kTestTimeoutMs, &why), NetResult::kOk);
  client.Close();
  std::vector<uint8_t> got;
  EXPECT_TRUE(DrainUntilClosed(server, last.size(), &got));
  EXPECT_TRUE(got == last) << got.size() << " bytes";
}

TEST(TcpSocketTest, FailuresSayWhatFailed) {
  // A port nobody listens on: one a listener had, closed again.
  uint16_t freePort = 0;
  {
    TcpSocket listener;
    std::string why;
    ASSERT_TRUE(ListenTcp("127.0.0.1", 0, &listener, &why)) << why;
    freePort = LocalPort(listener);
  }
  TcpSocket busy;
  std::string why;
  ASSERT_TRUE(ListenTcp("127.0.0.1", 0, &busy, &why)) << why;
  const std::string busyPort = std::to_string(LocalPort(busy));
  const std::string free = std::to_string(freePort);

  struct Case {
    std::string name;
    std::function<bool(std::string*)> call;
    std::string begins;    // what the text begins with
    std::string contains;  // and holds further on (any case)
  };
  const std::vector<Case> cases = {
      {"connect refused",
       [&](std::string* w) {
         TcpSocket s;
         return ConnectTcp("127.0.0.1", freePort, kTestTimeoutMs, &s, w);
       },
       "connect to 127.0.0.1:" + free + " failed: ", "refused"},
      {"connect to no address",
       [&](std::string* w) {
         TcpSocket s;
         return ConnectTcp("300.1.1.1", freePort, kTestTimeoutMs, &s, w);
       },
       "connect to 300.1.1.1:" + free + " failed: ", "not an ipv4 address"},
      {"listen on a port taken",
       [&](std::string* w) {
         TcpSocket s;
         return ListenTcp("127.0.0.1", LocalPort(busy), &s, w);
       },
       "listen on 127.0.0.1:" + busyPort + " failed: ", ""},
      {"listen on no address",
       [&](std::string* w) {
         TcpSocket s;
         return ListenTcp("1.2.3", 0, &s, w);
       },
       "listen on 1.2.3:0 failed: ", "not an ipv4 address"},
      {"send without a connection",
       [&](std::string* w) {
         TcpSocket none;
         const uint8_t b = 0;
         return SendAll(none, &b, 1, kTestTimeoutMs, w) != NetResult::kFailed;
       },
       "send failed: not connected", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    EXPECT_FALSE(c.call(&text));
    EXPECT_EQ(text.substr(0, c.begins.size()), c.begins) << text;
    std::string lower = text;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find(c.contains, c.begins.size()), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace sormel::os
