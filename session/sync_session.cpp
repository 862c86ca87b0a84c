#include "session/sync_session.h"

#include <cstring>

#include "handheld/record_list.h"
#include "handheld/transfer.h"
#include "standins/hslog/hslog.h"
#include "standins/syncmgr/syncmgr.h"
#include "session/process_state.h"
#include "session/settings.h"
#include "textfiles/config_readers.h"
#include "textfiles/event_writer.h"

namespace sormel {
namespace {

constexpr char kConduitName[] = "Sormel";
constexpr int32_t kLogDatabaseOpenFailed = 8;
constexpr int32_t kCardNumber = 0;
constexpr uint8_t kOpenMode = 0xE0;

using Reader = RecordNode* (*)(const char* basePath, int32_t* recordCount);

struct DatabaseVisit {
  RecordKind kind;
  Reader reader;            // nullptr: nothing is uploaded (Event)
  const char* readerTrace;  // trace text written before the reader
};

constexpr DatabaseVisit kVisits[kRecordKindCount] = {
    {RecordKind::Clock, ReadClkFromTextFile, "ReadClkFromTextFile"},
    {RecordKind::Button, ReadBtnFromTextFile, "ReadBtnFromTextFile "},
    {RecordKind::Event, nullptr, nullptr},
    {RecordKind::Update, ReadUpdFormTextFile, "ReadUpdFormTextFile"},
    {RecordKind::Preferences, ReadprfFormTextFile, "ReadprfFormTextFile"},
};

// Stores e as the session's latest error and clears FaultCode. The trace
// file shows a failed step by what is missing after it (no purge), the
// HotSync log by its failure entry; the host says which call failed.
void RecordError(int32_t e) {
  LastSyncError = e;
  FaultCode = 0;
}

// path = DataDirectory followed by name, when it fits the 260-character
// buffer. A path that does not fit is never truncated (a cut path could name
// another file): the caller treats it as a file that cannot be opened.
bool BuildPath(char (&path)[kPathCapacity], const char* name) {
  if (!DataDirectoryUsable()) {
    path[0] = '\0';
    return false;
  }
  const size_t dirLength = strnlen(DataDirectory, kPathCapacity - 1);
  const size_t nameLength = std::strlen(name);
  if (dirLength + nameLength >= kPathCapacity) {
    path[0] = '\0';
    return false;
  }
  std::memcpy(path, DataDirectory, dirLength);
  std::memcpy(path + dirLength, name, nameLength + 1);
  return true;
}

}  // namespace

int32_t RunSyncSession(SyncProperties& properties) {
  TraceLog("YornsOpenConduit\n");
  LastSyncError = 0;
  FaultCode = 0;
  TraceLog("Loading Profiles\n");
  LoadSettings();

  for (int j = 0; j < kRecordKindCount; ++j) {
    properties.dbNames[j] = KindInfoOf(kVisits[j].kind)->databaseName;
  }

  for (int pass = 0; pass < 2; ++pass) {
    TraceLog("Starting Synch operation: %s\n", pass == 0 ? "Download" : "Upload");
    for (int j = 0; j < kRecordKindCount; ++j) {
      const DatabaseVisit& visit = kVisits[j];
      const KindInfo& kind = *KindInfoOf(visit.kind);
      char path[kPathCapacity];
      // The visit's record list is released when the visit ends, on every path.
      RecordListPtr list;
      int32_t recordCount = 0;
      uint32_t recordSize = 0;
      bool errorThisVisit = false;
      const auto record = [&](int32_t e) {
        RecordError(e);
        errorThisVisit = true;
      };

      if (pass == 0) {
        properties.syncType = kSyncTypeHandheldToPc;
        recordSize = kind.recordSize;
      } else {
        properties.syncType = kSyncTypePcToHandheld;
        if (visit.reader != nullptr) {
          recordSize = kind.recordSize;
          TraceLog("%s", visit.readerTrace);
          if (BuildPath(path, kind.databaseName)) {
            list.reset(visit.reader(path, &recordCount));
          }
          TraceLog(" %li records\n", static_cast<long>(recordCount));
          // A reader that ran out of memory (FaultCode 1) or could not read
          // its file to the end (2) returns no list; recording the fault
          // keeps the session from reporting success for a database that
          // was left empty.
          if (FaultCode != 0) record(FaultCode);
        }
      }

      TraceLog("OpenRemoteDatabase... ");
      uint8_t db = 0;
      const int32_t openStatus = SyncOpenDB(properties.dbNames[j], kCardNumber, &db, kOpenMode);
      if (openStatus != 0) {
        HsLogAddEntry(kConduitName, kLogDatabaseOpenFailed, 0);
        TraceLog("Failed..\n");
        return openStatus;
      }

      if (properties.syncType == kSyncTypeHandheldToPc) {
        TraceLog("CopyHHtoPC.\n");
        RecordNode* read = nullptr;
        const int32_t status = CopyHHtoPC(db, &read, visit.kind, recordSize);
        list.reset(read);
        if (status != 0) record(status);
      } else if (properties.syncType == kSyncTypePcToHandheld && visit.reader != nullptr) {
        TraceLog("CopyPCtoHH.\n");
        const int32_t status = CopyPCtoHH(db, list.get(), recordSize);
        if (status != 0) record(status);
      }

      if (pass == 0 && visit.kind == RecordKind::Event && list) {
        TraceLog("WriteEvtToTextFile.\n");
        // A path that does not fit is a file that cannot be opened: the
        // events stay on the handheld.
        const int32_t status = BuildPath(path, kEventsFileStem)
                                   ? WriteEvtToTextFile(path, list.get())
                                   : kFaultCannotOpenFile;
        if (status != 0) record(status);
      }

      if (pass == 0 && !errorThisVisit && FaultCode == 0) {
        TraceLog("SyncPurgeAllRecs..\n");
        const int32_t status = SyncPurgeAllRecs(db);
        if (status != 0) record(status);
      }

      // The stand-in writes a database's changes back when it is closed: a
      // close that fails leaves the handheld without this visit's purge or
      // upload, so it is recorded rather than reported as success.
      if (db != 0) {
        const int32_t status = SyncCloseDB(db);
        if (status != 0) record(status);
      }
    }
  }
  return LastSyncError;
}

}  // namespace sormel
