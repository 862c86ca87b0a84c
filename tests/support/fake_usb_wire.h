// What the fake libusb (fake_libusb.cpp, preloaded into a program under
// test) and the fake bus a test runs (fake_usb_bus.h) say to each other
// over a Unix socket: one request, one answer, one connection each.
//
//   request: op u8, bus u8, address u8, endpoint or request type u8,
//            request u8, zero u8, value u16, index u16, zero u16,
//            length u32 (the bytes asked for, or sent after the header),
//            timeout ms i32 (below 0: none); 20 bytes, little-endian
//   answer:  code i32 (libusb's: 0, a count or an error), length u32, and
//            that many bytes
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sormel::test::fake_usb {

// The environment variable that names the bus's socket.
inline constexpr char kBusVariable[] = "SORMEL_FAKE_USB";

enum Op : uint8_t {
  kList = 'L',     // answer: 6 bytes a device: bus, address, vendor u16, product u16
  kClaim = 'K',    // the interface of bus/address: 0, or busy / no device
  kRelease = 'R',  // lets go of it
  kControl = 'C',  // a control request that reads `length` bytes
  kBulkIn = 'I',   // a bulk read of at most `length` bytes
  kBulkOut = 'O',  // a bulk write of the `length` bytes that follow
};

inline constexpr size_t kRequestSize = 20;
inline constexpr size_t kAnswerSize = 8;

struct Request {
  uint8_t op = 0;
  uint8_t bus = 0;
  uint8_t address = 0;
  uint8_t endpoint = 0;  // or the control request's type
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint32_t length = 0;
  int32_t timeoutMs = -1;
};

inline void Put16(uint8_t* at, uint16_t v) {
  at[0] = uint8_t(v);
  at[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}
inline uint16_t Get16(const uint8_t* at) {
  return uint16_t(at[0] | (at[1] << 8));
}
inline uint32_t Get32(const uint8_t* at) {
  return uint32_t(at[0]) | (uint32_t(at[1]) << 8) | (uint32_t(at[2]) << 16) |
         (uint32_t(at[3]) << 24);
}

inline void EncodeRequest(const Request& r, uint8_t* out) {
  std::memset(out, 0, kRequestSize);
  out[0] = r.op;
  out[1] = r.bus;
  out[2] = r.address;
  out[3] = r.endpoint;
  out[4] = r.request;
  Put16(out + 6, r.value);
  Put16(out + 8, r.index);
  Put32(out + 12, r.length);
  Put32(out + 16, uint32_t(r.timeoutMs));
}
inline Request DecodeRequest(const uint8_t* in) {
  Request r;
  r.op = in[0];
  r.bus = in[1];
  r.address = in[2];
  r.endpoint = in[3];
  r.request = in[4];
  r.value = Get16(in + 6);
  r.index = Get16(in + 8);
  r.length = Get32(in + 12);
  r.timeoutMs = int32_t(Get32(in + 16));
  return r;
}

// Whole transfers over the socket; false once it fails or ends.
inline bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}
inline bool ReadAll(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

}  // namespace sormel::test::fake_usb
