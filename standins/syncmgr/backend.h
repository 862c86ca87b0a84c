// Where the Sync Manager's database calls are carried out: a folder of .pdb
// files (folder_backend.h) or a handheld at the other end of a link
// (dlp_backend.h). The C entries (syncmgr.cpp) check the arguments, count
// the calls, stage faults, give the handles and say what failed; a backend
// does the work on its one open database and answers with a status and,
// for a failure, the text of the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sormel {

// A record as a backend reads it: its bytes went to the caller's buffer.
struct BackendRecord {
  uint32_t id = 0;
  uint8_t attributes = 0;  // flag bits only (the high nibble)
  uint8_t category = 0;
  size_t size = 0;
};

class SyncBackend {
 public:
  virtual ~SyncBackend() = default;

  // Each gives kSyncOk, or a status with *why saying what failed.

  // Opens database name with the Sync Manager's mode bits; one database is
  // open at a time.
  virtual int32_t Open(const std::string& name, uint8_t mode, std::string* why) = 0;
  virtual int32_t Count(uint16_t* count, std::string* why) = 0;
  // Reads the record at index into buffer, which holds bufferSize bytes.
  // Past the last record: kSyncErrNotFound, with no text. A record the
  // buffer cannot hold: kSyncErrRecordTooBig with record->size set, no text
  // and nothing copied.
  virtual int32_t Read(uint16_t index, uint8_t* buffer, uint16_t bufferSize,
                       BackendRecord* record, std::string* why) = 0;
  // Writes a record of checked fields (attributes: flag bits only). *id 0
  // asks for a fresh id; *id is set to the record's id.
  virtual int32_t Write(uint32_t* id, uint8_t attributes, uint8_t category, const uint8_t* bytes,
                        size_t size, std::string* why) = 0;
  virtual int32_t PurgeAll(std::string* why) = 0;
  // Closes the open database. With keep, its changes are kept (written back
  // to its file, or the handheld is told to close); without, they are let
  // go and nothing is asked of anyone. The database is closed whatever the
  // status.
  virtual int32_t Close(bool keep, std::string* why) = 0;
};

}  // namespace sormel
