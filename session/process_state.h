// Process-wide words shared by the whole conduit, and the one function that
// puts every piece of process-wide state back to its load-time value.
#pragma once

#include <cstdint>

namespace sormel {

// 0 = no fault, 1 = memory ran out in a text-file reader, 7 = a time offset
// out of range. Reset when a session starts and whenever an error is recorded.
extern int32_t FaultCode;

// The error recorded last in the current session; the session's result.
extern int32_t LastSyncError;

// System fault codes (one numbering shared with FaultCode).
inline constexpr int32_t kFaultNone = 0;
inline constexpr int32_t kFaultNoMemory = 1;
inline constexpr int32_t kFaultCannotOpenFile = 2;
inline constexpr int32_t kFaultBadTimeOffset = 7;

// Puts FaultCode, LastSyncError, DataDirectory, the trace file's
// first-message flag and SharedOleDate back to the values they have when the
// library is loaded. Tests call this instead of poking the globals.
void ResetProcessState();

}  // namespace sormel
