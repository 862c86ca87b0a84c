// hotsync ports: the serial ports of this machine, where a cradle (or a USB
// handheld under Linux's visor driver) is reached.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/commands.h"
#include "platform/os/serial.h"

namespace sormel::host {

namespace {

int RunPorts() {
  const std::vector<std::string> ports = os::ListSerialPorts();
  for (const std::string& port : ports) std::printf("serial: %s\n", port.c_str());
  if (ports.empty()) std::printf("(no serial ports found)\n");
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
