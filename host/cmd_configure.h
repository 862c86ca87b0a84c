// hotsync configure: the user configures the conduit's sync action, as in
// the HotSync Manager's Custom dialog.
#pragma once

#include <CLI/CLI.hpp>

#include "host/commands.h"

namespace sormel::host {

void AddConfigureCommand(CLI::App& app, CommandRunner* runner);

}  // namespace sormel::host
