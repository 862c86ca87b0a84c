// The end of a wait that may be bounded: every wait for a peer (a socket,
// a serial line, a USB handheld, a greeting) counts down to one, so that a
// wait made of many smaller ones never outlasts the time it was given.
#pragma once

#include <chrono>

namespace sormel {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // timeoutMs from now; below 0: no end.
  explicit Deadline(int timeoutMs)
      : forever_(timeoutMs < 0),
        end_(Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs)) {}
  // At a point in time.
  explicit Deadline(Clock::time_point end) : forever_(false), end_(end) {}

  // Milliseconds left, rounded up: 0 once past, -1 when there is no end.
  int RemainingMs() const {
    if (forever_) return -1;
    const auto left = end_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
  }
  bool Expired() const { return RemainingMs() == 0; }
  bool forever() const { return forever_; }
  Clock::time_point end() const { return end_; }

 private:
  bool forever_;
  Clock::time_point end_;
};

}  // namespace sormel
