// Two pseudo-terminals with the test relaying between them stand in for a
// cradle's cable (POSIX only).
//
// As on a real line, the two ends must run at one speed: the relay reads
// each end's speed (what the program on it set its port to) through a
// descriptor of its own on the end's terminal device, and a chunk passed
// while the two speeds differ arrives garbled, every byte kGarbledByte, as
// a UART reads bits sent at another speed (framing errors, read as NUL).
// Not every chunk the relay reads at differing speeds was sent at them,
// though: the serial stack's handheld turns to the agreed speed as soon as
// its acknowledgement of the desktop's CMP answer is written, and a
// pseudo-terminal, unlike a UART, has no bytes still on the way to wait
// for, so the relay may read that acknowledgement after the switch. So a
// chunk is garbled only when the speeds differed both when the relay began
// to wait for it and when it passes it, and no switch of speeds that agreed
// began within kSettle before: speeds that differ for good garble everything,
// one end's switch a moment before the other's garbles nothing the two sent
// at one speed, however late a loaded machine lets the relay read it.
#pragma once

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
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
  // Chunks garbled because the two ends' speeds differed.
  int garbled() const { return garbled_; }
  // Every speed (bits per second; 0 for one not in kSpeeds) either end ran
  // at when a chunk passed.
  std::set<uint32_t> speedsSeen() const {
    std::lock_guard<std::mutex> lock(seenMutex_);
    return speedsSeen_;
  }

  bool Open(std::string* why) {
    if (!OpenPseudoTerminal(&desktop_, why) || !OpenPseudoTerminal(&handheld_, why)) {
      return false;
    }
    desktopFar_ = ::open(desktop_.farPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    handheldFar_ = ::open(handheld_.farPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (desktopFar_ < 0 || handheldFar_ < 0) {
      *why = "cannot open the cable's ends to read their speeds";
      return false;
    }
    // Until a program sets its end's speed the end is at none of kSpeeds:
    // two ends not set up yet have agreed on nothing, so the two programs'
    // settings, however close together, are never taken for a switch.
    for (const int fd : {desktopFar_, handheldFar_}) {
      termios settings{};
      if (tcgetattr(fd, &settings) != 0 || cfsetispeed(&settings, kUnsetSpeed) != 0 ||
          cfsetospeed(&settings, kUnsetSpeed) != 0 || tcsetattr(fd, TCSANOW, &settings) != 0) {
        *why = "cannot set the cable's ends to no speed";
        return false;
      }
    }
    forward_ = std::thread([this] { Relay(*handheld_.near, *desktop_.near, seed_); });
    backward_ = std::thread([this] { Relay(*desktop_.near, *handheld_.near, seed_ + 1); });
    return true;
  }
  ~PseudoCable() {
    Stop();
    for (const int fd : {desktopFar_, handheldFar_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // The cable pulled out: nothing passes any more, and the desktop's end
  // sees its line gone.
  void Pull() {
    Stop();
    desktop_.near->Close();
  }
  const std::string& desktopEnd() const { return desktop_.farPath; }
  const std::string& handheldEnd() const { return handheld_.farPath; }

 private:
  // What a byte sent at another speed than the receiver's reads as.
  static constexpr uint8_t kGarbledByte = 0x00;
  struct Speed {
    speed_t constant;
    uint32_t bitsPerSecond;
  };
  // An end no program has set up yet.
  static constexpr speed_t kUnsetSpeed = B1200;
  static constexpr Speed kSpeeds[] = {{B9600, 9600},   {B19200, 19200},   {B38400, 38400},
                                      {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};

  // The speed an end's program set its port to (its output speed; the
  // ports set both alike), in bits per second; 0 for another or none.
  static uint32_t SpeedOf(int fd) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) return 0;
    for (const Speed& speed : kSpeeds) {
      if (cfgetospeed(&settings) == speed.constant) return speed.bitsPerSecond;
    }
    return 0;
  }
  // How long after an end's speed changed what passes is not judged.
  static constexpr auto kSettle = std::chrono::milliseconds(100);

  // The two ends' speeds now; *settled: no switch from speeds that agreed
  // began (as the relay saw them) within kSettle.
  std::pair<uint32_t, uint32_t> Speeds(bool* settled) {
    const uint32_t desktop = SpeedOf(desktopFar_);
    const uint32_t handheld = SpeedOf(handheldFar_);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(seenMutex_);
    if (desktop != lastDesktop_ || handheld != lastHandheld_) {
      // A change from speeds that agreed is a switch under way: what passes
      // in the moment after it is not judged. One from speeds that differed
      // already, or from ends not set up, is no switch of the two, and
      // settles at once.
      const bool agreed = lastDesktop_ == lastHandheld_ && lastDesktop_ != 0;
      lastDesktop_ = desktop;
      lastHandheld_ = handheld;
      lastChange_ = agreed ? now : now - kSettle;
    }
    *settled = now - lastChange_ >= kSettle;
    return {desktop, handheld};
  }
  bool SpeedsDiffer() {
    bool settled = false;
    const auto [desktop, handheld] = Speeds(&settled);
    return desktop != handheld;
  }

  // Whether the chunk read now is garbled (see the top of the file); the
  // speeds it passed at are kept.
  bool Garbles(bool differedBefore) {
    bool settled = false;
    const auto [desktop, handheld] = Speeds(&settled);
    {
      std::lock_guard<std::mutex> lock(seenMutex_);
      speedsSeen_.insert(desktop);
      speedsSeen_.insert(handheld);
    }
    return differedBefore && desktop != handheld && settled;
  }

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
      const bool differedBefore = SpeedsDiffer();
      const auto result = from.ReceiveSome(buffer, sizeof buffer, 20, &got, &why);
      if (result == sormel::os::NetResult::kOk && Garbles(differedBefore)) {
        ++garbled_;
        out.assign(got, kGarbledByte);
        to.SendAll(out.data(), out.size(), 1000, &why);
      } else if (result == sormel::os::NetResult::kOk) {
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
  // The relay's own descriptors on the two far ends, for their speeds.
  int desktopFar_ = -1;
  int handheldFar_ = -1;
  std::atomic<int> garbled_{0};
  mutable std::mutex seenMutex_;  // guards what follows
  std::set<uint32_t> speedsSeen_;
  uint32_t lastDesktop_ = 0;
  uint32_t lastHandheld_ = 0;
  std::chrono::steady_clock::time_point lastChange_ = std::chrono::steady_clock::now() - kSettle;
  double rate_ = 0;
  uint32_t seed_ = 1;
  std::atomic<int> damaged_{0};
  std::atomic<bool> stop_{false};
  std::thread forward_;
  std::thread backward_;
};

}  // namespace sormel::test
