// The conduit's exported entries, as plain C functions.
#pragma once

#include <cstdint>

#include "base/host_records.h"
#include "platform/os/export.h"

// The conduit's exports: the .def file names them on Windows.
#define SORMEL_CONDUIT_API SORMEL_EXPORT

extern "C" {

// Information types and the error codes of GetConduitInfo.
inline constexpr int32_t kInfoConduitName = 0;
inline constexpr int32_t kInfoFrameworkVersion = 1;
inline constexpr int32_t kInfoDefaultAction = 2;
inline constexpr int32_t kErrUnknownInfoType = 4208;
inline constexpr int32_t kErrNullAnswer = 4209;
inline constexpr int32_t kErrBadAnswerSize = 4211;
inline constexpr int32_t kErrNullRequest = 4212;
inline constexpr int32_t kErrBadRequest = 4213;
inline constexpr int32_t kErrNullAnswerSize = 4215;

SORMEL_CONDUIT_API int32_t OpenConduit(ProgressFn progress, SyncProperties& properties);
SORMEL_CONDUIT_API int32_t GetConduitName(char* buffer, uint16_t length);
SORMEL_CONDUIT_API int32_t GetConduitVersion();
SORMEL_CONDUIT_API int32_t GetConduitInfo(int32_t type, void* request, void* answer,
                                          uint32_t* answerSize);

}  // extern "C"
