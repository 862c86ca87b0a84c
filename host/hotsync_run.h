// One HotSync of the conduit with a handheld, in phases: connect the
// handheld, restore and install, run the conduit, back up, end the sync on
// the handheld, report.
#pragma once

#include "host/sync_options.h"

namespace sormel::host {

// Runs the HotSync the options ask for: the exit status.
int RunSync(const SyncOptions& options);

}  // namespace sormel::host
