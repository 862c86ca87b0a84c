// USB devices through libusb-1.0 when the build has it; without it, the
// interface and no devices.
#include "platform/os/usb.h"

#include <climits>
#include <cstdio>

#if SORMEL_HAVE_LIBUSB
#include <libusb.h>
#endif

namespace sormel::os {

std::string UsbDeviceText(const UsbDeviceId& id) {
  // The longest text, usb 255-255 (ffff:ffff), takes 23 characters and the closing zero, so it is
  // never cut.
  char text[48];
  std::snprintf(text, sizeof text, "usb %u-%u (%04x:%04x)", static_cast<unsigned>(id.bus),
                static_cast<unsigned>(id.address), static_cast<unsigned>(id.vendorId),
                static_cast<unsigned>(id.productId));
  return text;
}

#if SORMEL_HAVE_LIBUSB

namespace {

// libusb waits without a limit when told 0 ms; we never do but when told so
// (below 0), and a wait of 0 ms becomes the shortest one it has.
unsigned int LibusbTimeout(int timeoutMs) {
  if (timeoutMs < 0) return 0;
  return timeoutMs == 0 ? 1u : static_cast<unsigned int>(timeoutMs);
}

// Meant for failure codes only: a code of 0 would come out as kFailed. Errors without a case of
// their own, such as a lack of permission or a busy device, also become kFailed, and only
// ErrorText tells them apart.
UsbResult ResultOf(int code) {
  switch (code) {
    case LIBUSB_ERROR_TIMEOUT:
      return UsbResult::kTimedOut;
    case LIBUSB_ERROR_NO_DEVICE:
      return UsbResult::kGone;
    case LIBUSB_ERROR_PIPE:
      return UsbResult::kStalled;
    default:
      return UsbResult::kFailed;
  }
}

std::string ErrorText(const UsbDeviceId& id, const std::string& what, int code) {
  // Puts the device first, then the step, then the reason, as in: usb 1-4 (0830:0070): bulk read:
  // no answer in time.
  std::string text = UsbDeviceText(id) + ": " + what + ": ";
  switch (code) {
    case LIBUSB_ERROR_NO_DEVICE:
      return text + "the device is gone (unplugged, or the handheld ended the connection)";
    case LIBUSB_ERROR_TIMEOUT:
      return text + "no answer in time";
    case LIBUSB_ERROR_PIPE:
      return text + "the device refused the request";
    case LIBUSB_ERROR_ACCESS:
      return text + "no permission to use the device (a udev rule may be needed)";
    case LIBUSB_ERROR_BUSY:
      return text + "the device is in use by another program or driver";
    default:
      return text + libusb_strerror(static_cast<libusb_error>(code));
  }
}

// Takes over the context and the handle that OpenUsbDevice prepared, with interface 0 already
// claimed, and gives both up in its destructor. The transfer methods set the direction bit
// themselves, turn the timeout into libusb's form and send failures through Fail, which fills *why
// and picks the UsbResult.
class LibusbDevice final : public UsbDevice {
 public:
  LibusbDevice(libusb_context* context, libusb_device_handle* handle, const UsbDeviceId& id,
               std::vector<UsbEndpoint> endpoints, bool detached)
      : context_(context),
        handle_(handle),
        id_(id),
        endpoints_(std::move(endpoints)),
        detached_(detached) {}

  ~LibusbDevice() override {
    // Each fails harmlessly on a device that is gone.
    libusb_release_interface(handle_, 0);
    // The order matters: the kernel driver can bind only after the interface is released,
    // attaching needs the handle still open, and the context must outlive the handle.
    if (detached_) libusb_attach_kernel_driver(handle_, 0);
    libusb_close(handle_);
    libusb_exit(context_);
  }

  const UsbDeviceId& id() const override { return id_; }
  std::vector<UsbEndpoint> BulkEndpoints() const override { return endpoints_; }

  UsbResult ControlIn(const UsbSetup& setup, uint8_t* buffer, size_t room, int timeoutMs,
                      size_t* got, std::string* why) override {
    *got = 0;
    // The length field of a control request has 16 bits, so a larger room is cut: 70000 becomes
    // 65535. That is harmless for a read, which may come back short anyway.
    const uint16_t length = room > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(room);
    const int code = libusb_control_transfer(handle_, setup.requestType | LIBUSB_ENDPOINT_IN,
                                             setup.request, setup.value, setup.index, buffer,
                                             length, LibusbTimeout(timeoutMs));
    // A negative result is an error code; zero or above is the number of bytes received.
    if (code < 0) return Fail("control request " + std::to_string(setup.request), code, why);
    *got = static_cast<size_t>(code);
    return UsbResult::kOk;
  }

  UsbResult ControlOut(const UsbSetup& setup, const uint8_t* data, size_t size, int timeoutMs,
                       std::string* why) override {
    // Refused rather than cut as in ControlIn, because a shortened write would lose data. The
    // check also keeps the cast to 16 bits below exact.
    if (size > 0xFFFF) {
      *why = UsbDeviceText(id_) + ": a control request carries at most 65535 bytes";
      return UsbResult::kFailed;
    }
    // libusb takes a writable buffer but only reads it on an OUT request.
    const int code = libusb_control_transfer(
        handle_, static_cast<uint8_t>(setup.requestType & ~LIBUSB_ENDPOINT_IN), setup.request,
        setup.value, setup.index, const_cast<uint8_t*>(data), static_cast<uint16_t>(size),
        LibusbTimeout(timeoutMs));
    if (code < 0) return Fail("control request " + std::to_string(setup.request), code, why);
    return UsbResult::kOk;
  }

  UsbResult BulkRead(uint8_t endpoint, uint8_t* buffer, size_t room, int timeoutMs, size_t* got,
                     std::string* why) override {
    // The direction bit is added here, so endpoints 0x01 and 0x81 both read from 0x81.
    const int code =
        Bulk(static_cast<uint8_t>(endpoint | LIBUSB_ENDPOINT_IN), buffer, room, timeoutMs, got);
    // A timeout after some bytes came is bytes.
    if (code == 0 || (code == LIBUSB_ERROR_TIMEOUT && *got > 0)) return UsbResult::kOk;
    return Fail("bulk read", code, why);
  }

  // Clearing the flag only makes the destructor skip the reattachment; the interface is still
  // released and the handle closed.
  void HandOn() override { detached_ = false; }

  UsbResult BulkWrite(uint8_t endpoint, const uint8_t* data, size_t size, int timeoutMs,
                      size_t* sent, std::string* why) override {
    // libusb takes a writable buffer but only reads it on an OUT transfer.
    const int code = Bulk(static_cast<uint8_t>(endpoint & ~LIBUSB_ENDPOINT_IN),
                          const_cast<uint8_t*>(data), size, timeoutMs, sent);
    if (code == 0) return UsbResult::kOk;
    // Unlike BulkRead, a timeout is a failure here even when some bytes went. The caller needs
    // *sent to know how far the data got.
    return Fail("bulk write", code, why);
  }

 private:
  // One bulk transfer of at most INT_MAX bytes on `endpoint` (its direction
  // bit set as it goes): libusb's code, and in *done the bytes that went,
  // even when it then failed.
  int Bulk(uint8_t endpoint, uint8_t* buffer, size_t size, int timeoutMs, size_t* done) {
    *done = 0;
    int transferred = 0;
    // libusb takes the length as an int, so a larger size is cut to INT_MAX. A write may then give
    // kOk with *sent below size.
    const int length = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    const int code = libusb_bulk_transfer(handle_, endpoint, buffer, length, &transferred,
                                          LibusbTimeout(timeoutMs));
    // Copied whatever the code is, since libusb can move part of the data before a timeout.
    // BulkRead depends on this to count such a read as a success.
    if (transferred > 0) *done = static_cast<size_t>(transferred);
    return code;
  }

  UsbResult Fail(const std::string& what, int code, std::string* why) const {
    *why = ErrorText(id_, what, code);
    return ResultOf(code);
  }

  libusb_context* context_;
  libusb_device_handle* handle_;
  UsbDeviceId id_;
  std::vector<UsbEndpoint> endpoints_;
  // Set when OpenUsbDevice detached a driver, and cleared by HandOn.
  bool detached_;  // the kernel's driver had the interface: it gets it back
};

// Needs only the listed device and its descriptor, not an open handle, so ListUsbDevices can name
// devices it has no permission to open.
UsbDeviceId IdOf(libusb_device* device, const libusb_device_descriptor& descriptor) {
  UsbDeviceId id;
  id.vendorId = descriptor.idVendor;
  id.productId = descriptor.idProduct;
  id.bus = libusb_get_bus_number(device);
  id.address = libusb_get_device_address(device);
  return id;
}

// The bulk endpoints of interface 0's first setting.
bool BulkEndpointsOf(libusb_device* device, const UsbDeviceId& id,
                     std::vector<UsbEndpoint>* endpoints, std::string* why) {
  libusb_config_descriptor* config = nullptr;
  const int code = libusb_get_active_config_descriptor(device, &config);
  if (code != 0) {
    *why = ErrorText(id, "reading its configuration", code);
    return false;
  }
  // Checked before altsetting[0] is read below. A device without an interface gives false, while
  // an interface without bulk endpoints gives true and an empty list.
  bool ok = config->bNumInterfaces > 0 && config->interface != nullptr &&
            config->interface[0].num_altsetting > 0;
  if (ok) {
    const libusb_interface_descriptor& setting = config->interface[0].altsetting[0];
    for (uint8_t i = 0; i < setting.bNumEndpoints; ++i) {
      const libusb_endpoint_descriptor& endpoint = setting.endpoint[i];
      // The low two bits of bmAttributes hold the transfer type; the others have other uses and
      // must be masked off before comparing.
      if ((endpoint.bmAttributes & 0x03) == LIBUSB_TRANSFER_TYPE_BULK) {
        endpoints->push_back({endpoint.bEndpointAddress, endpoint.wMaxPacketSize});
      }
    }
  } else {
    *why = UsbDeviceText(id) + ": the device has no interface";
  }
  // Reached on both outcomes. The endpoints were copied out by value, so nothing points into the
  // descriptor after this.
  libusb_free_config_descriptor(config);
  return ok;
}

// A libusb context of its own and the list of the devices attached now
// (count entries); the caller frees both. False, with *why and nothing left
// open, when either cannot be had.
bool StartAndList(libusb_context** context, libusb_device*** list, ssize_t* count,
                  std::string* why) {
  const int code = libusb_init(context);
  if (code != 0) {
    *why = std::string("usb: cannot start libusb: ") + libusb_strerror(static_cast<libusb_error>(code));
    return false;
  }
  *count = libusb_get_device_list(*context, list);
  if (*count < 0) {
    *why = std::string("usb: cannot list the devices: ") +
           libusb_strerror(static_cast<libusb_error>(*count));
    // The context has to go here because the callers return at once on false and free nothing. Its
    // pointer is stale from now on.
    libusb_exit(*context);
    return false;
  }
  return true;
}

}  // namespace

bool UsbSupported() { return true; }

bool ListUsbDevices(std::vector<UsbDeviceId>* devices, std::string* why) {
  devices->clear();
  libusb_context* context = nullptr;
  libusb_device** list = nullptr;
  ssize_t count = 0;
  if (!StartAndList(&context, &list, &count, why)) return false;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor;
    // A device whose descriptor cannot be read is left out, and the listing still succeeds.
    if (libusb_get_device_descriptor(list[i], &descriptor) == 0) {
      devices->push_back(IdOf(list[i], descriptor));
    }
  }
  // The 1 also drops the reference the list holds on each device. This has to happen before the
  // context ends.
  libusb_free_device_list(list, 1);
  libusb_exit(context);
  return true;
}

// Finds the device in a fresh listing, opens it, reads its bulk endpoints, detaches a kernel
// driver and claims interface 0. Each step runs only if the one before it succeeded, and ok turns
// true only after the claim. A failure undoes what was done and leaves *device as it was.
bool OpenUsbDevice(uint8_t bus, uint8_t address, std::unique_ptr<UsbDevice>* device,
                   std::string* why) {
  UsbDeviceId wanted;
  wanted.bus = bus;
  wanted.address = address;
  libusb_context* context = nullptr;
  libusb_device** list = nullptr;
  ssize_t count = 0;
  if (!StartAndList(&context, &list, &count, why)) return false;
  int code = 0;
  libusb_device* found = nullptr;
  // Holds only bus and address until the device is found; then the descriptor adds the vendor and
  // product numbers that the messages show.
  UsbDeviceId id = wanted;
  for (ssize_t i = 0; i < count && found == nullptr; ++i) {
    libusb_device_descriptor descriptor;
    if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == address &&
        libusb_get_device_descriptor(list[i], &descriptor) == 0) {
      found = list[i];
      id = IdOf(found, descriptor);
    }
  }
  libusb_device_handle* handle = nullptr;
  std::vector<UsbEndpoint> endpoints;
  bool ok = false;
  bool detached = false;
  if (found == nullptr) {
    *why = "usb " + std::to_string(bus) + "-" + std::to_string(address) + ": no such device";
  } else if ((code = libusb_open(found, &handle)) != 0) {
    *why = ErrorText(id, "cannot open it", code);
  } else if (BulkEndpointsOf(found, id, &endpoints, why)) {
    // A kernel driver (Linux's visor) holding the interface lets go of it;
    // systems without such drivers say so, and that is no failure.
    if (libusb_kernel_driver_active(handle, 0) == 1) {
      code = libusb_detach_kernel_driver(handle, 0);
      // Remembers that the driver was really removed by this call, so that only then is it put
      // back, here on a failure or later by the destructor.
      detached = code == 0;
      // The driver was gone by the time of the detach, so the interface is free and claiming can
      // go on. detached stays false, as there is nothing to give back.
      if (code == LIBUSB_ERROR_NOT_FOUND) code = 0;
    }
    if (code != 0) {
      *why = ErrorText(id, "cannot take it from its kernel driver", code);
    } else if ((code = libusb_claim_interface(handle, 0)) != 0) {
      *why = ErrorText(id, "cannot claim its interface", code);
    } else {
      ok = true;
    }
    // Gives the interface back to its driver when the claim fails. This must come before the
    // handle is closed below.
    if (!ok && detached) libusb_attach_kernel_driver(handle, 0);
  }
  // The list is no longer needed on either path: an open handle keeps its own reference to the
  // device, and found is not used again.
  libusb_free_device_list(list, 1);
  if (!ok) {
    // The handle is null when the device was not found or could not be opened. When there is one,
    // it is closed before its context ends.
    if (handle != nullptr) libusb_close(handle);
    libusb_exit(context);
    return false;
  }
  *device = std::make_unique<LibusbDevice>(context, handle, id, std::move(endpoints), detached);
  return true;
}

#else  // no libusb in this build

bool UsbSupported() { return false; }

bool ListUsbDevices(std::vector<UsbDeviceId>* devices, std::string* why) {
  // Emptied even though the call fails, so the caller does not go on with devices from an earlier
  // listing.
  devices->clear();
  *why = "usb: this build has no USB support (built without libusb)";
  return false;
}

bool OpenUsbDevice(uint8_t bus, uint8_t address, std::unique_ptr<UsbDevice>* device,
                   std::string* why) {
  // Destroys a device the caller still held in this pointer, so that it is null after the failure.
  device->reset();
  *why = "usb " + std::to_string(bus) + "-" + std::to_string(address) +
         ": this build has no USB support (built without libusb)";
  return false;
}

#endif

}  // namespace sormel::os
