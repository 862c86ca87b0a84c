// The Sync Manager's database calls carried out on a handheld at the other
// end of a link, as Desktop Link Protocol requests: open database, read open
// database info, read record by index, write record, delete all records,
// close database. The host holds the link and exchanges the messages
// (SyncHostSetLink); this side builds each request and reads its answer.
//
// DLP errors become the statuses the folder handheld gives in the same
// situation, so that the conduit cannot tell the two apart: no record at
// that index (the end of the records), no such database, open already, too
// many open, read only. Every other DLP error gives kSyncErrDlpBase + its
// code, and a link that fails (broken, silent, an answer that is not one)
// gives kSyncErrLink; *why then names the request, the database and what
// failed. After a link failure every call fails at once with kSyncErrLink:
// nothing more is asked of a link that may be in any state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "palm/desktop/dlp_call.h"
#include "palm/dlp/dlp.h"
#include "palm/dlp/dlp_calls.h"
#include "standins/syncmgr/backend.h"
#include "standins/syncmgr/syncmgr_host.h"

namespace sormel {

class DlpBackend final : public SyncBackend {
 public:
  DlpBackend(SyncHostDlpExchange exchange, void* ctx);

  int32_t Open(const std::string& name, uint8_t mode, std::string* why) override;
  int32_t Count(uint16_t* count, std::string* why) override;
  // A record's bytes come in the answer, at most 0xFFFF of them.
  int32_t Read(uint16_t index, uint8_t* buffer, uint16_t bufferSize, BackendRecord* record,
               std::string* why) override;
  // Id 0: the handheld gives the record a new one.
  int32_t Write(uint32_t* id, uint8_t attributes, uint8_t category, const uint8_t* bytes,
                size_t size, std::string* why) override;
  int32_t PurgeAll(std::string* why) override;
  int32_t Close(bool keep, std::string* why) override;

 private:
  // Sends a request and gives the handheld's answer in *response, checked
  // to be an answer to the request; false, with *why, when the link failed
  // or the answer is malformed.
  bool Exchange(const palm::DlpRequest& request, palm::DlpResponse* response, std::string* why);
  // Makes a call: kSyncOk for an answer without error, its arguments read
  // into *result, the request's own Result (nullptr for a call whose answer
  // carries nothing to read but its error word); else the status of the
  // DLP error or of the failed link, with *why (nothing for the end of the
  // records).
  template <class Request>
  int32_t Call(const Request& request, const std::string& name, typename Request::Result* result,
               std::string* why);

  SyncHostDlpExchange exchange_;
  void* ctx_;
  bool broken_ = false;
  // The messages of the last call and the request's bytes, their memory
  // reused by the next.
  palm::desktop::CallMessages messages_;
  std::vector<uint8_t> requestBytes_;
  std::vector<uint8_t> answer_;     // the last answer's bytes
  palm::RecordResult record_;       // the last ReadRecord's answer, its memory reused
  palm::WriteRecordRequest write_;  // the last WriteRecord, its memory reused
  uint8_t handle_ = 0;              // the handheld's handle of the open database
  std::string name_;                // its name
};

}  // namespace sormel
