// One HotSync of the five handheld databases: the download pass (records to
// the PC, events to the event file, databases emptied) and the upload pass
// (configuration text files to the handheld).
#pragma once

#include <cstdint>

#include "base/host_records.h"

namespace sormel {

// Runs both passes; returns LastSyncError, or the error of an open that
// failed (which ends the session at once).
int32_t RunSyncSession(SyncProperties& properties);

}  // namespace sormel
