// hotsync ports: the serial ports of this machine, where a cradle (or a USB
// handheld under Linux's visor driver) is reached, and the Palm handhelds
// plugged in on USB (a handheld shows up there while it syncs).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/commands.h"
#include "palm/link/usb_handheld.h"
#include "platform/os/serial.h"
#include "platform/os/usb.h"

namespace sormel::host {

namespace {

int RunPorts() {
  const std::vector<std::string> ports = os::ListSerialPorts();
  for (const std::string& port : ports) std::printf("serial: %s\n", port.c_str());
  if (ports.empty()) std::printf("(no serial ports found)\n");
  if (!os::UsbSupported()) {
    std::printf("(USB handhelds are not looked for: this hotsync was built without libusb)\n");
    return kExitOk;
  }
  std::vector<os::UsbDeviceId> devices;
  std::string why;
  if (!os::ListUsbDevices(&devices, &why)) {
    std::printf("(USB devices cannot be listed: %s)\n", why.c_str());
    return kExitOk;
  }
  const std::vector<os::UsbDeviceId> handhelds = palm::KnownHandheldsAmong(devices);
  for (const os::UsbDeviceId& id : handhelds) {
    const palm::KnownHandheld* known = palm::FindKnownHandheld(id.vendorId, id.productId);
    std::printf("usb: %s, %s (--port usb:)\n", os::UsbDeviceText(id).c_str(),
                known != nullptr ? known->name : "a Palm handheld");
  }
  if (handhelds.empty()) std::printf("(no Palm handheld on USB now)\n");
  return kExitOk;
}

}  // namespace

void AddPortsCommand(CLI::App& app, CommandRunner* runner) {
  CLI::App* command =
      app.add_subcommand("ports", "List the serial ports a handheld's cradle may be on");
  command->footer(
      "A USB handheld under Linux's visor driver is a serial port too (/dev/ttyUSB*); "
      "on Windows the ports are COM1, COM2, ...");
  command->callback([runner] { *runner = [] { return RunPorts(); }; });
}

}  // namespace sormel::host
