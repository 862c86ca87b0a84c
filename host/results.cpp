/*
 * Translates result codes into fixed phrases through one switch. The conduit's own small numbers
 * and the Sync Manager's constants share it, so no two may have the same value, or the labels
 * would clash at compile time. The phrases are string literals: callers neither free them nor need
 * to copy them.
 */
#include "host/results.h"

#include "standins/syncmgr/syncmgr.h"

namespace sormel::host {

const char* ResultMeaning(int32_t result) {
  switch (result) {
    case 0:
      return "no error";
    // The conduit's own codes.
    case -1:
      return "nothing was done";
    case 1:
      // Kept apart from the Sync Manager's own out-of-memory code below, so a message shows which
      // side ran short.
      return "memory ran out";
    case 2:
      return "a file could not be opened, read or written";
    case 7:
      return "a time offset was out of range";
    // The Sync Manager's codes, passed on by the conduit.
    case kSyncErrNotFound:
      return "no record at that index";
    case kSyncErrNoSuchDatabase:
      return "no such database in the handheld folder";
    case kSyncErrBadDatabase:
      return "a database file is not a well-formed record database";
    case kSyncErrBadHandle:
      return "no open database has that handle";
    case kSyncErrAlreadyOpen:
      return "the database is open already";
    case kSyncErrTooManyOpen:
      return "another database is open";
    case kSyncErrWriteBack:
      return "the changes of a database could not be written back";
    case kSyncErrNotRegistered:
      return "no conduit is registered";
    case kSyncErrAlreadyRegistered:
      return "a conduit is registered already";
    case kSyncErrBadArgument:
      return "a bad argument to the Sync Manager";
    case kSyncErrNoHandheld:
      return "no handheld folder";
    case kSyncErrReadOnly:
      return "a database opened for reading only was to be changed";
    case kSyncErrRecordTooBig:
      return "a record is larger than the buffer offered";
    case kSyncErrDatabaseFull:
      return "a database is full";
    case kSyncErrReadFailed:
      return "a database file cannot be read";
    case kSyncErrNoMemory:
      return "memory ran out in the Sync Manager";
    case kSyncErrDuplicateDatabase:
      return "two files of the handheld folder hold the same database";
    case kSyncErrLink:
      return "the link to the handheld broke, fell silent or gave no answer";
    default:
      // Reached only when no label matched, so a named code wins over this range. It covers
      // kSyncErrDlpBase + 1 to kSyncErrDlpBase + 255; the base itself yields null.
      if (result > kSyncErrDlpBase && result <= kSyncErrDlpBase + 0xFF)
        return "the handheld answered a request with an error";
      // Callers must test for null before printing; the service's log falls back to "failed" here.
      return nullptr;
  }
}

}  // namespace sormel::host
