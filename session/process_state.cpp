#include "session/process_state.h"

#include "session/settings.h"
#include "timecal/datetime_text.h"

namespace sormel {

int32_t FaultCode = 0;
int32_t LastSyncError = 0;

void ResetProcessState() {
  FaultCode = 0;
  LastSyncError = 0;
  ResetSettingsState();
  ResetSharedOleDate();
}

}  // namespace sormel
