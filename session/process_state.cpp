/*
 * Zeroes the fault words itself and delegates the other resets.
 */
#include "session/process_state.h"

#include "session/settings.h"
#include "timecal/datetime_text.h"

namespace sormel {

void ResetProcessState() {
  FaultCode = 0;
  LastSyncError = 0;
  // Also makes DataDirectoryUsable() true again after an overlong path.
  ResetSettingsState();
  ResetSharedOleDate();
}

}  // namespace sormel
