// Weak definitions of the calls that OpenConduit makes into the session and
// the Sync Manager, so that the entries link without them. The tests here
// never open a session; any of these being called fails the test. A real
// definition, where linked, takes precedence.
#include <gtest/gtest.h>

#include <cstdint>

#include "conduit/sync_properties.h"
#include "platform/syncmgr/syncmgr.h"

namespace sormel {

__attribute__((weak)) void TraceLog(const char*, ...) {
  ADD_FAILURE() << "TraceLog called";
}

__attribute__((weak)) int32_t RunSyncSession(SyncProperties&) {
  ADD_FAILURE() << "RunSyncSession called";
  return -1;
}

}  // namespace sormel

extern "C" {

__attribute__((weak)) int32_t SyncRegisterConduit(CONDHANDLE*) {
  ADD_FAILURE() << "SyncRegisterConduit called";
  return -1;
}

__attribute__((weak)) int32_t SyncUnRegisterConduit(CONDHANDLE) {
  ADD_FAILURE() << "SyncUnRegisterConduit called";
  return -1;
}

}  // extern "C"
