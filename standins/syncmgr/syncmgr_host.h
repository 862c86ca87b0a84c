// The host side of the Sync Manager stand-in: the sync host (and the tests)
// choose the folder that plays the handheld, stage failures and watch what
// happens. The conduit never calls these.
#pragma once

#include <cstdint>

#include "platform/os/export.h"

extern "C" {

// Makes folder the handheld: database NAME is the file of the folder whose
// name ends in .pdb (in any case) and whose header holds the name NAME, as
// found when the next conduit registers; a database is written back to the
// file it was read from. 0, kSyncErrBadArgument for a null name,
// kSyncErrNoHandheld when the folder does not exist. A database already open
// keeps the file it was opened from.
SORMEL_PLATFORM_API int32_t SyncHostSetHandheld(const char* folder);

// One Desktop Link Protocol exchange over a link to a handheld that the host
// holds: sends the request message (requestSize bytes) and receives the
// handheld's answer to it into answer (answerRoom bytes), setting
// *answerSize. 0 on success. Otherwise non-zero, with why (a NUL-terminated
// text of at most whyRoom bytes) saying what failed: the link broke, fell
// silent, or what came back was no answer to this request.
typedef int32_t (*SyncHostDlpExchange)(void* ctx, const uint8_t* request, uint32_t requestSize,
                                       uint8_t* answer, uint32_t answerRoom,
                                       uint32_t* answerSize, char* why, uint32_t whyRoom);

// Makes the handheld at the other end of a link the handheld, in place of a
// folder: from the next registration on, the conduit's database calls are
// carried out as DLP requests through exchange (one at a time, on the
// conduit's thread). nullptr goes back to the folder. 0; kSyncErrBadArgument
// while a database is open.
SORMEL_PLATFORM_API int32_t SyncHostSetLink(SyncHostDlpExchange exchange, void* ctx);

// Makes the nth call (1 = the first) of op, counted from the last
// SyncHostReset, fail with status: the call does nothing else, exactly as if
// it had failed there. op is one of "register", "open", "count", "read",
// "write", "purge"; several faults may be staged. Returns 0, or
// kSyncErrBadArgument for an unknown op, nth 0 or status 0.
SORMEL_PLATFORM_API int32_t SyncHostInjectFault(const char* op, uint32_t nth, int32_t status);

// How many calls of op ("register", "open", ...) were made since the last
// SyncHostReset; 0 for an unknown op.
SORMEL_PLATFORM_API uint32_t SyncHostCallCount(const char* op);

// Drops every staged fault; the call counters go on.
SORMEL_PLATFORM_API void SyncHostClearFaults(void);

// Receives one line per failure: which call, which file, what is wrong and
// where (a bad header, offsets out of order, ...). nullptr turns it off.
SORMEL_PLATFORM_API void SyncHostSetMessageSink(void (*sink)(const char* message, void* ctx),
                                                void* ctx);

// Called after each record read or written, with the counts since the
// database was opened. nullptr turns it off.
SORMEL_PLATFORM_API void SyncHostSetProgressSink(void (*sink)(const char* dbName,
                                                              uint32_t recordsRead,
                                                              uint32_t recordsWritten, void* ctx),
                                                 void* ctx);

// Closes the open database without writing its changes, drops the staged
// faults, sets every call counter back to 0 and ends the registration. The
// handheld folder and the sinks stay as they are.
SORMEL_PLATFORM_API void SyncHostReset(void);

}  // extern "C"

// Both sinks are called when the call's own work is done, so a sink may call
// the stand-in again.
