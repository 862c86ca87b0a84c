// USB devices as a HotSync cradle needs them, reached from user space with
// no kernel driver of their own: the devices attached, and one of them
// opened with its first interface claimed, taking control transfers and
// bulk transfers that never wait longer than they are told.
//
// The implementation is libusb-1.0's (usb.cpp). A build without libusb
// (SORMEL_HAVE_LIBUSB unset: the Windows builds) has the interface and no
// devices: UsbSupported() is false, the listing is empty and an open fails
// saying why. What is built over the interface (palm/link/usb_handheld.h)
// runs against a test's UsbDevice either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sormel::os {

enum class UsbResult {
  kOk,
  kTimedOut,  // the transfer did not complete in time
  kGone,      // the device is no longer attached
  kStalled,   // the device refused the request (a stall)
  kFailed,    // any other failure; *why says what
};

// Where a device is attached and what it says it is.
struct UsbDeviceId {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint8_t bus = 0;
  uint8_t address = 0;
};

// "usb 1-4 (0830:0070)": bus 1, address 4; the start of every failure text
// about the device.
std::string UsbDeviceText(const UsbDeviceId& id);

// A bulk endpoint of the claimed interface: its address (0x80 set for an IN
// endpoint) and the largest packet it carries.
struct UsbEndpoint {
  uint8_t address = 0;
  uint16_t maxPacketSize = 0;
};

// The eight bytes of a control request but its length, which the call's
// buffer gives.
struct UsbSetup {
  uint8_t requestType = 0;  // direction, type and recipient bits
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
};

// One opened device with its interface 0 claimed; released and closed when
// destroyed. Every wait lasts at most timeoutMs (below 0: no limit). A
// failure's *why names the device.
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  UsbDevice(const UsbDevice&) = delete;
  UsbDevice& operator=(const UsbDevice&) = delete;

  virtual const UsbDeviceId& id() const = 0;
  // The bulk endpoints of interface 0, as its descriptors list them.
  virtual std::vector<UsbEndpoint> BulkEndpoints() const = 0;

  // A request that reads: takes at most `room` bytes of answer; *got says
  // how many came (possibly fewer, possibly 0 on kOk).
  virtual UsbResult ControlIn(const UsbSetup& setup, uint8_t* buffer, size_t room, int timeoutMs,
                              size_t* got, std::string* why) = 0;
  // A request that writes `size` bytes (possibly none).
  virtual UsbResult ControlOut(const UsbSetup& setup, const uint8_t* data, size_t size,
                               int timeoutMs, std::string* why) = 0;
  // One bulk read from an IN endpoint: *got bytes, at most `room` (which
  // should be a multiple of the endpoint's packet size: a device may send a
  // whole packet).
  virtual UsbResult BulkRead(uint8_t endpoint, uint8_t* buffer, size_t room, int timeoutMs,
                             size_t* got, std::string* why) = 0;
  // One bulk write to an OUT endpoint; *sent says how many bytes went,
  // also on a failure.
  virtual UsbResult BulkWrite(uint8_t endpoint, const uint8_t* data, size_t size, int timeoutMs,
                              size_t* sent, std::string* why) = 0;
  // From now on, letting go of the device leaves it for another process
  // of ours to open (a worker taking over a greeted handheld): a kernel
  // driver it was taken from does not get it back.
  virtual void HandOn() {}

 protected:
  UsbDevice() = default;
};

// Whether this build reaches USB devices at all.
bool UsbSupported();

// The devices attached to the machine. False, with *why, when they cannot
// be listed (and always in a build without USB).
bool ListUsbDevices(std::vector<UsbDeviceId>* devices, std::string* why);

// Opens the device at bus/address, takes interface 0 from a kernel driver
// holding it and claims it. False, with *why ("usb 1-4 (0830:0070): ..."),
// otherwise.
bool OpenUsbDevice(uint8_t bus, uint8_t address, std::unique_ptr<UsbDevice>* device,
                   std::string* why);

}  // namespace sormel::os
