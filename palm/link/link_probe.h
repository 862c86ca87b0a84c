// Which protocol a handheld speaks on a line, told by its first bytes: the
// serial stack (SLP packets carrying PADP and CMP) or NetSync. A desktop
// waiting on a serial port or a USB handheld's endpoints reads them, then
// goes on with a stream that gives them again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/net.h"

namespace sormel::palm {

// The protocol a handheld speaks on its link.
enum class LinkProtocol {
  kNetSync,  // NetSync packets (netsync.h)
  kSerial,   // SLP packets carrying PADP and CMP
  kUnknown,
};

// The bytes that decide the protocol: an SLP packet begins BE EF ED; the
// handheld's first NetSync packet is a data packet with transaction id 0xFF
// whose payload begins with 0x90 (its ritual 1), 7 bytes in all.
inline constexpr size_t kLinkProtocolProbeSize = 7;

// The protocol the first bytes a handheld sent begin, kUnknown when they
// begin neither or are too few to tell (see LinkProtocolUndecided).
LinkProtocol DetectLinkProtocol(std::span<const uint8_t> first);
// Whether the bytes so far could still begin either protocol: more must be
// read before DetectLinkProtocol can tell.
bool LinkProtocolUndecided(std::span<const uint8_t> first);

// A byte stream that hands out the given bytes first, then the wrapped
// stream's.
class ReplayByteStream final : public os::ByteStream {
 public:
  ReplayByteStream(std::vector<uint8_t> replay, std::unique_ptr<os::ByteStream> stream)
      : replay_(std::move(replay)), stream_(std::move(stream)) {}

  os::NetResult SendAll(const uint8_t* data, size_t size, int timeoutMs,
                        std::string* why) override {
    return stream_->SendAll(data, size, timeoutMs, why);
  }
  os::NetResult ReceiveSome(uint8_t* buffer, size_t room, int timeoutMs, size_t* got,
                            std::string* why) override;
  void Shutdown() override { stream_->Shutdown(); }
  void Close() override { stream_->Close(); }

 private:
  std::vector<uint8_t> replay_;
  size_t replayAt_ = 0;
  std::unique_ptr<os::ByteStream> stream_;
};

// Reads a handheld's first bytes from *stream, waiting at most timeoutMs in
// all, until they tell the protocol, and puts a stream that gives those
// bytes again in *stream's place. False with *why when the stream fails or
// closes first, nothing decides in time, or the bytes begin neither
// protocol (*protocol is kUnknown then).
bool PeekLinkProtocol(std::unique_ptr<os::ByteStream>* stream, int timeoutMs,
                      LinkProtocol* protocol, std::string* why);

}  // namespace sormel::palm
