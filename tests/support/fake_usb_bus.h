// A USB bus for tests, which the fake libusb (fake_libusb.cpp) preloaded
// into the programs under test reaches over a Unix socket: every handheld
// that connects to its TCP port on 127.0.0.1 (hotsync handheld --connect)
// is a USB handheld plugged in at a new address, its HotSync endpoints the
// bridge to that connection, until the connection ends. As a handheld
// does, it leaves the bus once it was told the sync ends (NetSync's
// EndOfSync) and the desktop let go of it: the bridge then ends the
// connection. The handheld's extended connection info names its HotSync
// port; the bulk endpoints are 0x82 and 0x02.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/os/net.h"

namespace sormel::test {

class FakeUsbBus {
 public:
  FakeUsbBus(std::string socketPath, uint16_t vendorId, uint16_t productId);
  ~FakeUsbBus();
  FakeUsbBus(const FakeUsbBus&) = delete;
  FakeUsbBus& operator=(const FakeUsbBus&) = delete;

  bool ok() const { return unixListener_ >= 0 && handhelds_.valid(); }
  uint16_t port() const { return port_; }
  const std::string& socketPath() const { return socketPath_; }
  // Handhelds plugged in so far.
  int plugged() const { return plugged_.load(); }

 private:
  struct Device {
    uint8_t address = 0;
    os::TcpSocket link;
    std::mutex readMu, writeMu;
    bool gone = false;     // under the bus's mutex
    bool claimed = false;  // under the bus's mutex
    bool ended = false;    // told the sync ends; under the bus's mutex
  };

  void ServeHandhelds();
  void ServeRequests();
  void Answer(int fd);
  std::shared_ptr<Device> Find(uint8_t address);

  std::string socketPath_;
  uint16_t vendorId_, productId_;
  int unixListener_ = -1;
  os::TcpSocket handhelds_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> plugged_{0};
  std::mutex mu_;
  std::condition_variable answered_;
  int answering_ = 0;  // requests being answered, each on a thread of its own
  std::map<uint8_t, std::shared_ptr<Device>> devices_;
  uint8_t nextAddress_ = 2;
  std::thread handheldThread_, requestThread_;
};

}  // namespace sormel::test
