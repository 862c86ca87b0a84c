#include "standins/syncmgr/dlp_backend.h"

#include <algorithm>
#include <cstring>

#include "palm/desktop/dlp_call.h"
#include "palm/dlp/dlp.h"
#include "palm/dlp/dlp_calls.h"
#include "palm/link/frame.h"
#include "palm/pdb/pdb_file.h"
#include "standins/syncmgr/syncmgr.h"

namespace sormel {
namespace {

using palm::DlpFunction;
using palm::desktop::CallOutcome;

// Room for the longest answer a packet can carry.
constexpr size_t kAnswerRoom = palm::kMaxFramePayload;
constexpr uint32_t kWhyRoom = 512;
// What leads the text of an answer that is none.
constexpr char kMalformed[] = "the handheld's answer is malformed: ";

std::string Quoted(const std::string& name) {
  return name.empty() ? std::string() : " \"" + name + "\"";
}

// The status of a DLP error that the folder handheld has a status for in
// the same situation; kSyncErrDlpBase + the code otherwise.
int32_t StatusOf(DlpFunction function, uint16_t dlpError) {
  switch (dlpError) {
    case palm::kDlpErrNotFound:
      if (function == DlpFunction::kReadRecord) return kSyncErrNotFound;
      if (function == DlpFunction::kOpenDb) return kSyncErrNoSuchDatabase;
      break;
    case palm::kDlpErrAlreadyOpen:
      return kSyncErrAlreadyOpen;
    case palm::kDlpErrTooManyOpen:
      return kSyncErrTooManyOpen;
    case palm::kDlpErrReadOnly:
      return kSyncErrReadOnly;
    default:
      break;
  }
  return kSyncErrDlpBase + dlpError;
}

}  // namespace

DlpBackend::DlpBackend(SyncHostDlpExchange exchange, void* ctx) : exchange_(exchange), ctx_(ctx) {}

bool DlpBackend::Exchange(const palm::DlpRequest& request, palm::DlpResponse* response,
                          std::string* why) {
  std::vector<uint8_t>& bytes = requestBytes_;
  palm::EncodeDlpRequest(request, &bytes);
  answer_.resize(kAnswerRoom);
  uint32_t answerSize = 0;
  char text[kWhyRoom] = {};
  const int32_t failed =
      exchange_(ctx_, bytes.data(), static_cast<uint32_t>(bytes.size()), answer_.data(),
                static_cast<uint32_t>(answer_.size()), &answerSize, text, kWhyRoom);
  text[kWhyRoom - 1] = '\0';  // whatever the host wrote, the text ends here
  if (failed != 0 || answerSize > answer_.size()) {
    *why = text[0] != '\0' ? text : "the link to the handheld failed";
    return false;
  }
  answer_.resize(answerSize);
  std::string error;
  if (!palm::DecodeDlpResponse(answer_, response, &error) ||
      !palm::CheckResponseFunction(*response, static_cast<DlpFunction>(request.function), &error)) {
    *why = kMalformed + error;
    return false;
  }
  return true;
}

template <class Request>
int32_t DlpBackend::Call(const Request& request, const std::string& name,
                         typename Request::Result* result, std::string* why) {
  // Made only for a message: a call that succeeds builds no text.
  const auto what = [&] {
    return std::string(palm::DlpFunctionName(static_cast<uint8_t>(Request::kFunction))) +
           Quoted(name);
  };
  if (broken_) {
    *why = what() + ": the link to the handheld failed before";
    return kSyncErrLink;
  }
  const auto exchange = [this](const palm::DlpRequest& message, palm::DlpResponse* response,
                               std::string* failure) {
    return Exchange(message, response, failure);
  };
  palm::desktop::CallFailure failure;
  const CallOutcome outcome =
      palm::desktop::MakeCall(exchange, request, result, &messages_, &failure);
  if (outcome == CallOutcome::kOk) return kSyncOk;
  if (outcome == CallOutcome::kRefused) {
    const int32_t mapped = StatusOf(Request::kFunction, failure.error);
    // The end of the records is no failure: nothing to say.
    if (mapped != kSyncErrNotFound) *why = what() + ": " + palm::DlpErrorAnswerText(failure.error);
    return mapped;
  }
  broken_ = true;
  *why = what() + ": " + (failure.unreadable ? kMalformed : "") + failure.detail;
  return kSyncErrLink;
}

int32_t DlpBackend::Open(const std::string& name, uint8_t mode, std::string* why) {
  palm::OpenDbRequest request;
  request.card = 0;
  // The Sync Manager's mode bits are DLP's own.
  request.mode = mode;
  request.name = name;
  palm::DbHandleResult result;
  const int32_t status = Call(request, name, &result, why);
  if (status != kSyncOk) return status;
  handle_ = result.handle;
  name_ = name;
  return kSyncOk;
}

int32_t DlpBackend::Close(bool keep, std::string* why) {
  if (!keep) return kSyncOk;
  palm::CloseDbRequest request;
  request.handle = handle_;
  return Call(request, name_, nullptr, why);
}

int32_t DlpBackend::Count(uint16_t* count, std::string* why) {
  palm::ReadOpenDbInfoRequest request;
  request.handle = handle_;
  palm::OpenDbInfo info;
  const int32_t status = Call(request, name_, &info, why);
  if (status == kSyncOk) *count = info.recordCount;
  return status;
}

int32_t DlpBackend::Read(uint16_t index, uint8_t* buffer, uint16_t bufferSize,
                         BackendRecord* record, std::string* why) {
  palm::ReadRecordRequest request;
  request.byIndex = true;
  request.handle = handle_;
  request.index = index;
  request.offset = 0;
  request.maxBytes = palm::kDlpReadToEnd;
  // Read into the answer kept from the last read: its data takes no new
  // memory for a record no larger than one read before.
  const int32_t status = Call(request, name_, &record_, why);
  if (status != kSyncOk) return status;
  record->size = record_.data.size();
  if (record->size > bufferSize) return kSyncErrRecordTooBig;
  if (record->size != 0) std::memcpy(buffer, record_.data.data(), record->size);
  record->id = record_.recordId;
  // Only the high nibble holds flags, as in the file.
  record->attributes = record_.attributes & kPdbRecordFlagMask;
  record->category = record_.category;
  return kSyncOk;
}

int32_t DlpBackend::Write(uint32_t* id, uint8_t attributes, uint8_t category, const uint8_t* bytes,
                          size_t size, std::string* why) {
  // The request kept from the last write: its data takes no new memory for
  // a record no larger than one written before.
  palm::WriteRecordRequest& request = write_;
  request.handle = handle_;
  request.flags = palm::kDlpWriteRecordData;
  request.recordId = *id;
  request.attributes = attributes;
  request.category = category;
  request.data.assign(bytes, bytes + size);
  palm::WriteRecordResult result;
  const int32_t status = Call(request, name_, &result, why);
  if (status == kSyncOk) *id = result.recordId;
  return status;
}

int32_t DlpBackend::PurgeAll(std::string* why) {
  palm::DeleteRecordRequest request;
  request.handle = handle_;
  request.flags = palm::kDlpDeleteAll;
  return Call(request, name_, nullptr, why);
}

}  // namespace sormel
