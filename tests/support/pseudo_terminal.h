// A pseudo-terminal pair standing in for a serial cable in tests (POSIX
// only): the far end is a terminal device that a serial port opens by its
// path, the near end is held by the test as a byte stream.
#pragma once

#include <memory>
#include <string>

#include "platform/os/net.h"

namespace sormel::test {

struct PseudoTerminal {
  std::unique_ptr<os::ByteStream> near;  // the master side, raw
  std::string farPath;                   // the terminal device, /dev/pts/N
};

// False, with *why, when the system gives none.
bool OpenPseudoTerminal(PseudoTerminal* out, std::string* why);

}  // namespace sormel::test
