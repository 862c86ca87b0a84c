#include "platform/pdcmn/pdcmn.h"

namespace {
int initCount = 0;
}

extern "C" int InitPdcmn5DLL() {
  // Nothing to prepare in this stand-in beyond counting the calls.
  return ++initCount;
}
