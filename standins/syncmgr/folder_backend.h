// The Sync Manager's database calls carried out on a folder of .pdb files,
// one per database (palm/device/folder_store.h). The folder is indexed when
// a conduit registers. When a database is opened its header and record
// list are read and checked; the records' bytes are read from the file as
// they are asked for, straight into the caller's buffer, so that reading a
// large database through costs no more memory than one record. The first
// write brings them all into memory, where the database is changed; a
// changed database is written back atomically when it is closed, with a new
// modification date and its modification number grown by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "palm/device/folder_store.h"
#include "palm/pdb/pdb_file.h"
#include "standins/syncmgr/backend.h"

namespace sormel {

class FolderBackend final : public SyncBackend {
 public:
  FolderBackend();
  ~FolderBackend() override;

  // Makes folder the handheld, from the next Index on (the open database
  // keeps its file).
  void Choose(std::string folder) { folder_ = std::move(folder); }
  bool chosen() const { return !folder_.empty(); }
  // Indexes the chosen folder for a HotSync; kSyncOk when none is chosen
  // (opening then says so). Two files holding the same database are an
  // error that names both (kSyncErrDuplicateDatabase); a folder that cannot
  // be listed is kSyncErrReadFailed.
  int32_t Index(std::string* why);

  int32_t Open(const std::string& name, uint8_t mode, std::string* why) override;
  int32_t Count(uint16_t* count, std::string* why) override;
  int32_t Read(uint16_t index, uint8_t* buffer, uint16_t bufferSize, BackendRecord* record,
               std::string* why) override;
  int32_t Write(uint32_t* id, uint8_t attributes, uint8_t category, const uint8_t* bytes,
                size_t size, std::string* why) override;
  int32_t PurgeAll(std::string* why) override;
  int32_t Close(bool keep, std::string* why) override;

 private:
  struct OpenFile;

  // The file of database name (see Open).
  std::string FileOf(const std::string& name) const;

  std::string folder_;  // empty: no handheld chosen
  palm::device::FolderIndex index_;  // made at Index, for that HotSync
  std::unique_ptr<OpenFile> open_;
};

}  // namespace sormel
