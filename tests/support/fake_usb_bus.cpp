#include "tests/support/fake_usb_bus.h"

#include <libusb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "tests/support/fake_usb_wire.h"

namespace sormel::test {

namespace {

using namespace fake_usb;

// libusb's codes, which the fake libusb hands on as they are.
constexpr int kNoDevice = LIBUSB_ERROR_NO_DEVICE;
constexpr int kBusy = LIBUSB_ERROR_BUSY;
constexpr int kTimeout = LIBUSB_ERROR_TIMEOUT;
constexpr int kStall = LIBUSB_ERROR_PIPE;

constexpr size_t kNetSyncHeader = 6;
constexpr uint8_t kEndOfSync = 0x2F;  // the DLP request

}  // namespace

// An old socket file is removed first, since bind fails on a path that exists. Both listeners are
// open before a thread starts; when ok() is false none is started, which is why the destructor
// asks joinable().
FakeUsbBus::FakeUsbBus(std::string socketPath, uint16_t vendorId, uint16_t productId)
    : socketPath_(std::move(socketPath)), vendorId_(vendorId), productId_(productId) {
  ::unlink(socketPath_.c_str());
  unixListener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  std::strncpy(where.sun_path, socketPath_.c_str(), sizeof where.sun_path - 1);
  if (unixListener_ >= 0 &&
      (::bind(unixListener_, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
       ::listen(unixListener_, 64) != 0)) {
    ::close(unixListener_);
    unixListener_ = -1;
  }
  std::string why;
  if (os::ListenTcp("127.0.0.1", 0, &handhelds_, &why)) port_ = os::LocalPort(handhelds_);
  if (!ok()) return;
  handheldThread_ = std::thread([this] { ServeHandhelds(); });
  requestThread_ = std::thread([this] { ServeRequests(); });
}

// The order matters: the accepting threads are joined first so that no new answer can begin, then
// the detached threads are waited for, because they still use this object. A pending bulk read
// looks at stop_ between its slices.
FakeUsbBus::~FakeUsbBus() {
  stop_ = true;
  if (handheldThread_.joinable()) handheldThread_.join();
  if (requestThread_.joinable()) requestThread_.join();
  std::unique_lock<std::mutex> lock(mu_);
  answered_.wait(lock, [this] { return answering_ == 0; });
  lock.unlock();
  if (unixListener_ >= 0) ::close(unixListener_);
  ::unlink(socketPath_.c_str());
}

void FakeUsbBus::ServeHandhelds() {
  while (!stop_) {
    os::TcpSocket link;
    std::string peer, why;
    if (!os::AcceptTcp(handhelds_, 100, &link, &peer, &why)) continue;
    auto device = std::make_shared<Device>();
    device->link = std::move(link);
    std::lock_guard<std::mutex> lock(mu_);
    device->address = nextAddress_++;
    devices_[device->address] = device;
    ++plugged_;
  }
}

void FakeUsbBus::ServeRequests() {
  while (!stop_) {
    pollfd p{unixListener_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(unixListener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      // Counted here and not in the new thread, which might not have run yet when the destructor
      // looks for zero.
      std::lock_guard<std::mutex> lock(mu_);
      ++answering_;
    }
    std::thread([this, fd] {
      Answer(fd);
      ::close(fd);
      // Notifying under the lock keeps the destructor from waking and destroying answered_ while
      // it is still in use.
      std::lock_guard<std::mutex> lock(mu_);
      --answering_;
      answered_.notify_all();
    }).detach();
  }
}

// Unknown and departed devices both give nullptr. The shared pointer keeps the device alive once
// mu_ is released.
std::shared_ptr<FakeUsbBus::Device> FakeUsbBus::Find(uint8_t address) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto found = devices_.find(address);
  if (found == devices_.end() || found->second->gone) return nullptr;
  return found->second;
}

void FakeUsbBus::Answer(int fd) {
  uint8_t header[kRequestSize];
  if (!ReadAll(fd, header, sizeof header)) return;
  const Request request = DecodeRequest(header);
  if (request.length > (1u << 20)) return;
  std::vector<uint8_t> out;
  if (request.op == kBulkOut) {
    out.resize(request.length);
    if (!ReadAll(fd, out.data(), out.size())) return;
  }
  int code = 0;
  std::vector<uint8_t> answer;
  std::shared_ptr<Device> device = request.op == kList ? nullptr : Find(request.address);
  // Takes mu_ itself, so it must not be called with mu_ held; the bulk branches hold only the
  // device's own mutex at that point.
  auto gone = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    device->gone = true;
    code = kNoDevice;
  };
  if (request.op == kList) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [address, each] : devices_) {
      if (each->gone) continue;
      const uint8_t entry[6] = {1,
                                address,
                                uint8_t(vendorId_),
                                uint8_t(vendorId_ >> 8),
                                uint8_t(productId_),
                                uint8_t(productId_ >> 8)};
      answer.insert(answer.end(), entry, entry + 6);
    }
  } else if (device == nullptr) {
    code = kNoDevice;
  } else if (request.op == kClaim || request.op == kRelease) {
    std::lock_guard<std::mutex> lock(mu_);
    if (request.op == kRelease) {
      device->claimed = false;
      // A handheld told the sync ends leaves the bus once the desktop lets
      // go of it: its connection ends.
      if (device->ended) {
        device->gone = true;
        os::ShutdownBoth(device->link);
      }
    } else if (device->claimed) {
      code = kBusy;
    } else {
      device->claimed = true;
    }
  } else if (request.op == kControl) {
    if (request.request == 0x04) {
      // One port: HotSync ("cnys"), endpoint 2 both ways.
      answer = {1, 0, 0, 0, 'c', 'n', 'y', 's', 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      answer.resize(std::min<size_t>(answer.size(), request.length));
      // Success is the number of bytes sent back: 20, or the requested length if that is smaller.
      code = int(answer.size());
    } else {
      code = kStall;
    }
  } else if (request.op == kBulkOut) {
    // Separate from readMu, so a write can go out while a read is still waiting for the handheld.
    std::lock_guard<std::mutex> lock(device->writeMu);
    std::string why;
    if (os::SendAll(device->link, out.data(), out.size(), 30000, &why) != os::NetResult::kOk) {
      gone();
    } else {
      // A NetSync packet (6 bytes of header) carrying EndOfSync.
      if (out.size() > kNetSyncHeader && out[kNetSyncHeader] == kEndOfSync) {
        std::lock_guard<std::mutex> ending(mu_);
        // Only noted here; the link stays up for further transfers until the interface is
        // released.
        device->ended = true;
      }
      answer.resize(4);
      Put32(answer.data(), uint32_t(out.size()));
    }
  } else if (request.op == kBulkIn) {
    std::lock_guard<std::mutex> lock(device->readMu);
    // A wait without end is cut to a minute; each slice looks at the stop.
    int left = request.timeoutMs < 0 ? 60000 : std::max<int>(request.timeoutMs, 1);
    answer.resize(std::min<size_t>(request.length, 65536));
    size_t got = 0;
    os::NetResult result = os::NetResult::kTimedOut;
    std::string why;
    // Ends at the first result other than a timeout, without waiting to fill the buffer. A wait of
    // 250 ms runs as slices of 100, 100 and 50; a stop in between is reported as a timeout.
    while (left > 0 && !stop_ && result == os::NetResult::kTimedOut) {
      const int slice = std::min(left, 100);
      result = os::ReceiveSome(device->link, answer.data(), answer.size(), slice, &got, &why);
      left -= slice;
    }
    answer.resize(got);
    if (result == os::NetResult::kTimedOut) {
      code = kTimeout;
    } else if (result != os::NetResult::kOk) {
      gone();
    }
  } else {
    code = kStall;
  }
  uint8_t head[kAnswerSize];
  // A negative code goes out as its unsigned pattern, which Ask in the fake libusb casts back.
  Put32(head, uint32_t(code));
  Put32(head + 4, uint32_t(answer.size()));
  if (WriteAll(fd, head, sizeof head)) WriteAll(fd, answer.data(), answer.size());
}

}  // namespace sormel::test
