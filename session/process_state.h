// The one function that puts every piece of process-wide state back to its
// load-time value; the fault words themselves are in base/faults.h.
#pragma once

#include <cstdint>

#include "base/faults.h"

namespace sormel {

// Puts FaultCode, LastSyncError, DataDirectory, the trace file's
// first-message flag and SharedOleDate back to the values they have when the
// library is loaded. Tests call this instead of poking the globals.
void ResetProcessState();

}  // namespace sormel
