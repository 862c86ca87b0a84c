// Serial ports, on pseudo-terminals standing in for the cable: raw bytes
// both ways (every byte value, nothing translated), bounded waits, speed
// changes, a device that goes away, and what cannot be opened.
#include "platform/os/serial.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/pseudo_terminal.h"
#include "tests/support/temp_dir.h"

namespace sormel::os {
namespace {

using Bytes = std::vector<uint8_t>;

// Everything of `size` bytes from the stream, or what came before it failed.
Bytes ReceiveAll(ByteStream& stream, size_t size, int timeoutMs) {
  Bytes out(size);
  size_t have = 0;
  std::string why;
  while (have < size) {
    size_t got = 0;
    if (stream.ReceiveSome(out.data() + have, size - have, timeoutMs, &got, &why) !=
        NetResult::kOk) {
      ADD_FAILURE() << why;
      break;
    }
    have += got;
  }
  out.resize(have);
  return out;
}

class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::OpenPseudoTerminal(&pty_, &why)) GTEST_SKIP() << why;
    port_ = OpenSerialPort(pty_.farPath, 115200, &why);
    ASSERT_NE(port_, nullptr) << why;
  }

  test::PseudoTerminal pty_;
  std::unique_ptr<SerialPort> port_;
};

// Every byte value passes unchanged both ways (no echo, no line ends made,
// no flow-control bytes taken), in amounts larger than the terminal's
// buffers, so that the writer waits for room.
TEST_F(SerialPortTest, CarriesEveryByteBothWaysUnchanged) {
  Bytes sent(40000);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 256);
  std::string why;
  Bytes received;
  std::thread reader([&] { received = ReceiveAll(*pty_.near, sent.size(), 5000); });
  EXPECT_EQ(port_->SendAll(sent.data(), sent.size(), 5000, &why), NetResult::kOk) << why;
  reader.join();
  EXPECT_EQ(received, sent);

  Bytes back(sent.rbegin(), sent.rend());
  std::thread writer([&] {
    std::string ignored;
    EXPECT_EQ(pty_.near->SendAll(back.data(), back.size(), 5000, &ignored), NetResult::kOk);
  });
  EXPECT_EQ(ReceiveAll(*port_, back.size(), 5000), back);
  writer.join();
}

TEST_F(SerialPortTest, WaitsNoLongerThanItIsTold) {
  uint8_t byte = 0;
  size_t got = 1;
  std::string why;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(port_->ReceiveSome(&byte, 1, 100, &got, &why), NetResult::kTimedOut);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got, 0u);
  EXPECT_NE(why.find("nothing received within 100 ms"), std::string::npos) << why;
  EXPECT_NE(why.find(pty_.farPath), std::string::npos) << why;
  EXPECT_GE(waited, std::chrono::milliseconds(90));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST_F(SerialPortTest, ChangesSpeedWhileOpenAndRefusesOthers) {
  std::string why;
  EXPECT_EQ(port_->speed(), 115200u);
  EXPECT_TRUE(port_->SetSpeed(57600, &why)) << why;
  EXPECT_EQ(port_->speed(), 57600u);
  EXPECT_FALSE(port_->SetSpeed(12345, &why));
  EXPECT_NE(why.find("12345 bit/s is not a serial speed"), std::string::npos) << why;
  EXPECT_EQ(port_->speed(), 57600u);
  // Bytes still pass after the change.
  const Bytes hello = {'H', 0x00, 0xFF, 0x11, 0x13};
  EXPECT_EQ(port_->SendAll(hello.data(), hello.size(), 1000, &why), NetResult::kOk) << why;
  EXPECT_EQ(ReceiveAll(*pty_.near, hello.size(), 1000), hello);
  for (uint32_t speed : {9600u, 19200u, 38400u, 57600u, 115200u, 230400u}) {
    EXPECT_TRUE(IsSerialSpeed(speed)) << speed;
  }
  for (uint32_t speed : {0u, 300u, 14400u, 128000u, 460800u}) {
    EXPECT_FALSE(IsSerialSpeed(speed)) << speed;
  }
}

// The cable's other end goes away (the handheld lifted from its cradle, a
// USB adapter pulled): the port says so, it does not hang or spin.
TEST_F(SerialPortTest, SaysWhenTheDeviceGoesAway) {
  pty_.near->Close();
  uint8_t byte = 0;
  size_t got = 0;
  std::string why;
  EXPECT_EQ(port_->ReceiveSome(&byte, 1, 2000, &got, &why), NetResult::kClosed);
  EXPECT_NE(why.find("the port was closed or the device went away"), std::string::npos) << why;
  port_->Close();
  EXPECT_EQ(port_->SendAll(&byte, 1, 100, &why), NetResult::kFailed);
  EXPECT_NE(why.find("the port is closed"), std::string::npos) << why;
}

TEST(SerialPortOpenTest, NamesTheDeviceThatCannotBeOpened) {
  test::TempDir dir;
  const std::string file = (dir.path() / "plain-file").string();
  std::ofstream(file) << "not a port";
  struct Case {
    std::string device;
    uint32_t speed;
    const char* says;
  };
  const Case cases[] = {
      {(dir.path() / "missing").string(), 115200, "No such file or directory"},
      {file, 115200, "not a serial port"},
      {file, 14400, "14400 bit/s is not a serial speed"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(OpenSerialPort(c.device, c.speed, &why), nullptr) << c.device;
    EXPECT_EQ(why.rfind(c.device + ": ", 0), 0u) << why;
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
  }
}

}  // namespace
}  // namespace sormel::os
