// The system's fault codes and the two process-wide words that carry them:
// the steps of every layer set FaultCode, the session keeps its latest error
// in LastSyncError. Neither is locked: everything runs on the host's calling
// thread, one call at a time.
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

}  // namespace sormel
