// The parts of the sockets that know no system.
#include "platform/os/net.h"

#include <cstdio>

#include "platform/os/net_internal.h"

namespace sormel::os {

std::string EndpointText(const Ipv4Endpoint& endpoint) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", endpoint.address >> 24,
                endpoint.address >> 16 & 0xFF, endpoint.address >> 8 & 0xFF,
                endpoint.address & 0xFF, static_cast<unsigned>(endpoint.port));
  return text;
}

NetResult TcpSocket::SendAll(const uint8_t* data, size_t size, int timeoutMs, std::string* why) {
  // The os:: is needed: a plain SendAll here would find this member, not the free function.
  return os::SendAll(*this, data, size, timeoutMs, why);
}

NetResult TcpSocket::ReceiveSome(uint8_t* buffer, size_t room, int timeoutMs, size_t* got,
                                 std::string* why) {
  return os::ReceiveSome(*this, buffer, room, timeoutMs, got, why);
}

void TcpSocket::Shutdown() {
  ShutdownBoth(*this);
}

// Only whole seconds are shortened: 30000 gives "30 s", 1500 stays "1500 ms" and 0 gives "0 ms".
std::string DurationText(int ms) {
  if (ms >= 1000 && ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

namespace net_internal {

bool ParseIpv4(const std::string& text, uint32_t* address) {
  uint32_t value = 0;
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    const size_t start = at;
    uint32_t number = 0;
    // At most three digits are taken, so in "1234.1.1.1" the 4 stands where a dot must be and the
    // text is refused. Leading zeros stay decimal: "010" is 10.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3) {
      number = number * 10 + static_cast<uint32_t>(text[at] - '0');
      ++at;
    }
    if (at == start || number > 255) return false;
    // The first part ends up highest: 192, 168, 1, 33 become 0xC0A80121, in host byte order.
    value = value << 8 | number;
  }
  if (at != text.size()) return false;
  *address = value;
  return true;
}

bool LooksLikeIpv4(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

}  // namespace net_internal
}  // namespace sormel::os
