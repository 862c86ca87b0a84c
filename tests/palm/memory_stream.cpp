/*
 * Joins two byte stream ends through one shared state: a queue for each direction and a closed
 * flag, under one mutex and condition variable. A send appends to the other end's queue and wakes
 * the waiters; a receive sleeps until its own queue has bytes or the flag is set. Nothing clears
 * the flag, so a closed pair stays closed.
 */
#include "tests/palm/memory_stream.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace sormel::palm::testing {
namespace {

struct Connection {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<uint8_t> toward[2];  // bytes on their way to end 0 and to end 1
  bool closed = false;
};

class MemoryEnd final : public os::ByteStream {
 public:
  MemoryEnd(std::shared_ptr<Connection> connection, int self)
      : connection_(std::move(connection)), self_(self) {}
  ~MemoryEnd() override { Close(); }

  os::NetResult SendAll(const uint8_t* data, size_t size, int, std::string* why) override {
    std::lock_guard<std::mutex> lock(connection_->mutex);
    if (connection_->closed) {
      *why = "send failed: the connection is closed";
      return os::NetResult::kClosed;
    }
    // For end 0 this is toward[1], the queue that end 1 reads. The queue has no size limit, so a
    // send never waits for the reader and needs no timeout.
    connection_->toward[1 - self_].insert(connection_->toward[1 - self_].end(), data, data + size);
    connection_->changed.notify_all();
    return os::NetResult::kOk;
  }

  os::NetResult ReceiveSome(uint8_t* buffer, size_t room, int timeoutMs, size_t* got,
                            std::string* why) override {
    *got = 0;
    std::unique_lock<std::mutex> lock(connection_->mutex);
    std::deque<uint8_t>& incoming = connection_->toward[self_];
    const auto ready = [&] { return !incoming.empty() || connection_->closed; };
    // A negative timeout waits without limit; 0 takes only what is there already.
    if (timeoutMs < 0) {
      connection_->changed.wait(lock, ready);
    } else if (!connection_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
      *why = "nothing received in time";
      return os::NetResult::kTimedOut;
    }
    // The queue is tested, not the flag, so that bytes sent before a close are still handed out
    // first.
    if (incoming.empty()) {
      *why = "the peer closed the connection";
      return os::NetResult::kClosed;
    }
    *got = std::min(room, incoming.size());
    std::copy_n(incoming.begin(), *got, buffer);
    incoming.erase(incoming.begin(), incoming.begin() + static_cast<std::ptrdiff_t>(*got));
    return os::NetResult::kOk;
  }

  void Shutdown() override { Close(); }

  void Close() override {
    std::lock_guard<std::mutex> lock(connection_->mutex);
    connection_->closed = true;
    connection_->changed.notify_all();
  }

 private:
  std::shared_ptr<Connection> connection_;
  int self_;
};

}  // namespace

void MemoryStreamPair(std::unique_ptr<os::ByteStream>* a, std::unique_ptr<os::ByteStream>* b) {
  auto connection = std::make_shared<Connection>();
  *a = std::make_unique<MemoryEnd>(connection, 0);
  *b = std::make_unique<MemoryEnd>(std::move(connection), 1);
}

}  // namespace sormel::palm::testing
