// Two pseudo-terminals with the test relaying between them stand in for a
// cradle's cable (POSIX only).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/net.h"
#include "tests/support/pseudo_terminal.h"

namespace sormel::test {

class PseudoCable {
 public:
  // Noise on the line: each byte, at `rate` (0: none), is dropped, has a bit
  // flipped or goes twice, in turns, from a seeded generator.
  void SetNoise(double rate, uint32_t seed) {
    rate_ = rate;
    seed_ = seed;
  }
  int damaged() const { return damaged_; }

  bool Open(std::string* why) {
    if (!OpenPseudoTerminal(&desktop_, why) || !OpenPseudoTerminal(&handheld_, why)) {
      return false;
    }
    forward_ = std::thread([this] { Relay(*handheld_.near, *desktop_.near, seed_); });
    backward_ = std::thread([this] { Relay(*desktop_.near, *handheld_.near, seed_ + 1); });
    return true;
  }
  ~PseudoCable() { Stop(); }
  // The cable pulled out: nothing passes any more, and the desktop's end
  // sees its line gone.
  void Pull() {
    Stop();
    desktop_.near->Close();
  }
  const std::string& desktopEnd() const { return desktop_.farPath; }
  const std::string& handheldEnd() const { return handheld_.farPath; }

 private:
  // Bytes from one end go to the other as they come; a closed end (its
  // program is gone) is waited out until the cable is put away.
  void Relay(sormel::os::ByteStream& from, sormel::os::ByteStream& to, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    int turn = 0;
    uint8_t buffer[4096];
    std::vector<uint8_t> out;
    while (!stop_) {
      size_t got = 0;
      std::string why;
      const auto result = from.ReceiveSome(buffer, sizeof buffer, 20, &got, &why);
      if (result == sormel::os::NetResult::kOk) {
        out.clear();
        for (size_t i = 0; i < got; ++i) {
          if (rate_ == 0 || chance(random) >= rate_) {
            out.push_back(buffer[i]);
            continue;
          }
          ++damaged_;
          switch (turn++ % 3) {
            case 0:
              break;  // dropped
            case 1:
              out.push_back(static_cast<uint8_t>(buffer[i] ^ (1u << (random() % 8))));
              break;
            default:
              out.insert(out.end(), 2, buffer[i]);
              break;
          }
        }
        to.SendAll(out.data(), out.size(), 1000, &why);
      } else if (result != sormel::os::NetResult::kTimedOut) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }

  void Stop() {
    stop_ = true;
    if (forward_.joinable()) forward_.join();
    if (backward_.joinable()) backward_.join();
  }

  PseudoTerminal desktop_;
  PseudoTerminal handheld_;
  double rate_ = 0;
  uint32_t seed_ = 1;
  std::atomic<int> damaged_{0};
  std::atomic<bool> stop_{false};
  std::thread forward_;
  std::thread backward_;
};

}  // namespace sormel::test
