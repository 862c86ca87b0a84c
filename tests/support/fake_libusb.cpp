// A stand-in for libusb-1.0, preloaded (LD_PRELOAD) into the programs a
// test runs, so that the service and its workers, separate processes, meet
// the same USB handhelds: those of the fake bus (fake_usb_bus.h) whose
// socket SORMEL_FAKE_USB names. It has what our USB layer calls, nothing
// more; each call is one request to the bus.
#include <libusb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tests/support/fake_usb_wire.h"

namespace {

using namespace sormel::test::fake_usb;

struct FakeDevice {
  uint8_t bus, address;
  uint16_t vendor, product;
};
// What a libusb_device_handle* really points to. It holds a copy of the device, so it stays usable
// after libusb_free_device_list has deleted the FakeDevice it was opened from.
struct FakeHandle {
  FakeDevice device;
};

// One request to the bus; its code, and what it sent back in *answer.
int Ask(const Request& request, const uint8_t* out, std::vector<uint8_t>* answer) {
  const char* path = std::getenv(kBusVariable);
  if (path == nullptr) return LIBUSB_ERROR_NOT_SUPPORTED;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return LIBUSB_ERROR_IO;
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  std::strncpy(where.sun_path, path, sizeof where.sun_path - 1);
  timeval limit{120, 0};  // the bus answers within the request's own wait
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  uint8_t header[kRequestSize];
  EncodeRequest(request, header);
  uint8_t head[kAnswerSize];
  // Stands until the whole answer has been read: a failed connect, a cut write or a short read all
  // come out as LIBUSB_ERROR_IO. The order below is the one FakeUsbBus::Answer follows: header,
  // payload for a bulk write only, then the head and the answer bytes coming back.
  int code = LIBUSB_ERROR_IO;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0 &&
      WriteAll(fd, header, sizeof header) &&
      (request.op != kBulkOut || WriteAll(fd, out, request.length)) &&
      ReadAll(fd, head, sizeof head)) {
    // The head holds the code in its first four bytes and the length in the next four. Codes
    // travel unsigned, and the cast brings the sign back: 0xFFFFFFF9 becomes -7,
    // LIBUSB_ERROR_TIMEOUT.
    const uint32_t length = Get32(head + 4);
    answer->resize(length);
    if (length <= (1u << 20) && ReadAll(fd, answer->data(), length)) code = int32_t(Get32(head));
  }
  ::close(fd);
  return code;
}

Request For(uint8_t op, const FakeDevice& device) {
  Request r;
  r.op = op;
  r.bus = device.bus;
  r.address = device.address;
  return r;
}

// libusb's timeout 0 means no limit, which the bus is told as a negative number: 0 becomes -1, 500
// stays 500.
int TimeoutOf(unsigned int timeout) {
  return timeout == 0 ? -1 : int(timeout);
}

// Endpoint number 2 in both directions: bit 0x80 marks the in side, giving 0x82 and 0x02. The
// number has to agree with the one the bus names in its answer to control request 0x04.
libusb_endpoint_descriptor g_endpoints[2] = {
    {7, LIBUSB_DT_ENDPOINT, 0x82, LIBUSB_TRANSFER_TYPE_BULK, 64, 0, 0, 0, nullptr, 0},
    {7, LIBUSB_DT_ENDPOINT, 0x02, LIBUSB_TRANSFER_TYPE_BULK, 64, 0, 0, 0, nullptr, 0},
};
libusb_interface_descriptor g_setting = {9, LIBUSB_DT_INTERFACE, 0,       0, 2, 0xFF, 0, 0,
                                         0, g_endpoints,         nullptr, 0};
libusb_interface g_interface = {&g_setting, 1};
// The total length 32 covers the configuration (9), the interface (9) and two endpoints (7 each),
// so it changes with the tables above.
libusb_config_descriptor g_config = {9,  LIBUSB_DT_CONFIG, 32,      1, 1, 0, 0x80,
                                     50, &g_interface,     nullptr, 0};

}  // namespace

#define FAKE extern "C" __attribute__((visibility("default")))

// The context is a one-byte block used only for its address; libusb_exit has to delete it as the
// char it was allocated as. Without the bus variable there is no bus to ask, so initialisation
// itself fails.
FAKE int libusb_init(libusb_context** context) {
  if (std::getenv(kBusVariable) == nullptr) return LIBUSB_ERROR_NOT_SUPPORTED;
  *context = reinterpret_cast<libusb_context*>(new char);
  return 0;
}
FAKE void libusb_exit(libusb_context* context) {
  delete reinterpret_cast<char*>(context);
}

FAKE ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list) {
  std::vector<uint8_t> answer;
  Request r;
  r.op = kList;
  const int code = Ask(r, nullptr, &answer);
  if (code < 0) return code;
  // An entry is six bytes: bus, address, then vendor and product of 16 bits each. An answer of 12
  // bytes gives two devices and an array of three pointers, the third being the null that
  // libusb_free_device_list stops at.
  const size_t count = answer.size() / 6;
  auto** devices = new libusb_device*[count + 1];
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* at = answer.data() + 6 * i;
    devices[i] = reinterpret_cast<libusb_device*>(
        new FakeDevice{at[0], at[1], Get16(at + 2), Get16(at + 4)});
  }
  devices[count] = nullptr;
  *list = devices;
  return ssize_t(count);
}
// The second argument is ignored and the devices are deleted with the list, so a libusb_device*
// must not be used afterwards.
FAKE void libusb_free_device_list(libusb_device** list, int) {
  for (libusb_device** at = list; *at != nullptr; ++at) delete reinterpret_cast<FakeDevice*>(*at);
  delete[] list;
}
FAKE int libusb_get_device_descriptor(libusb_device* device, libusb_device_descriptor* out) {
  const auto* fake = reinterpret_cast<const FakeDevice*>(device);
  std::memset(out, 0, sizeof *out);
  out->bLength = 18;
  out->bDescriptorType = LIBUSB_DT_DEVICE;
  out->idVendor = fake->vendor;
  out->idProduct = fake->product;
  out->bNumConfigurations = 1;
  return 0;
}
FAKE uint8_t libusb_get_bus_number(libusb_device* device) {
  return reinterpret_cast<const FakeDevice*>(device)->bus;
}
FAKE uint8_t libusb_get_device_address(libusb_device* device) {
  return reinterpret_cast<const FakeDevice*>(device)->address;
}
FAKE int libusb_get_active_config_descriptor(libusb_device*, libusb_config_descriptor** config) {
  *config = &g_config;
  return 0;
}
FAKE void libusb_free_config_descriptor(libusb_config_descriptor*) {}

// Opening asks the bus nothing, so it succeeds even for a handheld that has left; a later claim or
// bulk transfer then gives LIBUSB_ERROR_NO_DEVICE.
FAKE int libusb_open(libusb_device* device, libusb_device_handle** handle) {
  *handle = reinterpret_cast<libusb_device_handle*>(
      new FakeHandle{*reinterpret_cast<const FakeDevice*>(device)});
  return 0;
}
FAKE void libusb_close(libusb_device_handle* handle) {
  delete reinterpret_cast<FakeHandle*>(handle);
}
FAKE int libusb_kernel_driver_active(libusb_device_handle*, int) {
  return 0;
}
FAKE int libusb_detach_kernel_driver(libusb_device_handle*, int) {
  return LIBUSB_ERROR_NOT_FOUND;
}
FAKE int libusb_attach_kernel_driver(libusb_device_handle*, int) {
  return 0;
}

// The bus keeps the claim, so it holds across processes: while one has the interface, another gets
// LIBUSB_ERROR_BUSY.
FAKE int libusb_claim_interface(libusb_device_handle* handle, int) {
  std::vector<uint8_t> answer;
  return Ask(For(kClaim, reinterpret_cast<FakeHandle*>(handle)->device), nullptr, &answer);
}
// This does more than give the claim back: after an EndOfSync packet it makes the bus end the
// handheld's connection.
FAKE int libusb_release_interface(libusb_device_handle* handle, int) {
  std::vector<uint8_t> answer;
  return Ask(For(kRelease, reinterpret_cast<FakeHandle*>(handle)->device), nullptr, &answer);
}

FAKE int libusb_control_transfer(libusb_device_handle* handle, uint8_t requestType, uint8_t request,
                                 uint16_t value, uint16_t index, unsigned char* data,
                                 uint16_t length, unsigned int timeout) {
  Request r = For(kControl, reinterpret_cast<FakeHandle*>(handle)->device);
  r.endpoint = requestType;
  r.request = request;
  r.value = value;
  r.index = index;
  r.length = length;
  r.timeoutMs = TimeoutOf(timeout);
  std::vector<uint8_t> answer;
  const int code = Ask(r, nullptr, &answer);
  if (code < 0) return code;
  const size_t n = answer.size() < length ? answer.size() : length;
  if (n > 0) std::memcpy(data, answer.data(), n);
  return int(n);
}

FAKE int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint,
                              unsigned char* data, int length, int* transferred,
                              unsigned int timeout) {
  const bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
  Request r = For(in ? kBulkIn : kBulkOut, reinterpret_cast<FakeHandle*>(handle)->device);
  r.endpoint = endpoint;
  r.length = uint32_t(length);
  r.timeoutMs = TimeoutOf(timeout);
  std::vector<uint8_t> answer;
  const int code = Ask(r, data, &answer);
  *transferred = 0;
  // For a read the count is the bytes copied; for a write the bus sends it back as four bytes. A
  // failed write has an empty answer and leaves 0.
  if (in) {
    const size_t n = answer.size() < size_t(length) ? answer.size() : size_t(length);
    if (n > 0) std::memcpy(data, answer.data(), n);
    *transferred = int(n);
  } else if (answer.size() == 4) {
    *transferred = int(Get32(answer.data()));
  }
  return code;
}

FAKE const char* libusb_strerror(int code) {
  switch (code) {
    case LIBUSB_ERROR_IO:
      return "Input/Output Error (fake bus)";
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return "Operation not supported (no fake bus)";
    default:
      return "Other error (fake bus)";
  }
}
