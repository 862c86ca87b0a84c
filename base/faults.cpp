/*
 * Holds the storage for both fault words, which start at zero.
 */
#include "base/faults.h"

namespace sormel {

int32_t FaultCode = 0;
int32_t LastSyncError = 0;

}  // namespace sormel
