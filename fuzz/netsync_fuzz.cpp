// The NetSync and DLP decoders on any bytes. The input's first byte sets
// the size of the pieces in which the rest reaches the packet decoder: each
// packet it cuts holds at most kMaxFramePayload bytes and builds back into
// the bytes it came from, and a broken stream says why. The rest, taken as a
// DLP request and as a response, either is rejected with a reason or
// decodes into a message that encodes and decodes to itself; every typed
// call read from it builds a message that reads back into the same call.
// The handshake checks take it too.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "palm/dlp/dlp.h"
#include "palm/dlp/dlp_calls.h"
#include "palm/link/frame.h"
#include "palm/link/handshake.h"

namespace {

using namespace sormel::palm;

bool SameArgs(const std::vector<DlpArg>& a, const std::vector<DlpArg>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].data != b[i].data) return false;
  }
  return true;
}

void Frames(std::span<const uint8_t> bytes, size_t piece) {
  FrameDecoder decoder;
  std::vector<uint8_t> rebuilt;
  size_t taken = 0;
  while (taken < bytes.size()) {
    std::span<const uint8_t> chunk = bytes.subspan(taken, std::min(piece, bytes.size() - taken));
    size_t used = 0;
    const FrameDecoder::Status status = decoder.Feed(chunk, &used);
    FUZZ_CHECK(used <= chunk.size());
    taken += used;
    if (status == FrameDecoder::Status::kBroken) {
      FUZZ_CHECK(!decoder.error().empty());
      return;
    }
    if (status == FrameDecoder::Status::kFrame) {
      const Frame frame = decoder.TakeFrame();
      FUZZ_CHECK(frame.type == kFrameTypeData);
      FUZZ_CHECK(frame.payload.size() <= kMaxFramePayload);
      std::string error;
      FUZZ_CHECK(EncodeFrame(frame.transactionId, frame.payload, &rebuilt, &error));
      FUZZ_CHECK(rebuilt.size() <= taken);
      FUZZ_CHECK(std::equal(rebuilt.begin(), rebuilt.end(), bytes.begin()));
    } else {
      FUZZ_CHECK(used == chunk.size());
    }
  }
}

// A request read as its own type builds an image that reads back into a
// request building the same image.
template <class Request>
void RequestRoundTrip(const DlpRequest& message) {
  Request typed;
  std::string error;
  if (!DecodeRequest(message, &typed, &error)) {
    FUZZ_CHECK(!error.empty());
    return;
  }
  const std::vector<uint8_t> image = EncodeDlpRequest(Encode(typed));
  DlpRequest again;
  FUZZ_CHECK(DecodeDlpRequest(image, &again, &error));
  Request typedAgain;
  FUZZ_CHECK(DecodeRequest(again, &typedAgain, &error));
  FUZZ_CHECK(EncodeDlpRequest(Encode(typedAgain)) == image);
  // Built over the message it was read from, and into a buffer holding
  // other bytes: the same image.
  DlpRequest reused = message;
  Encode(typed, &reused);
  std::vector<uint8_t> buffer(message.args.size() + 3, 0xEE);
  EncodeDlpRequest(reused, &buffer);
  FUZZ_CHECK(buffer == image);
}

// A response read as the answer to a request (its Result) builds an image
// that reads back into an answer building the same image.
template <class Request>
void AnswerRoundTrip(const DlpResponse& message) {
  typename Request::Result typed;
  std::string error;
  if (!DecodeAnswer<Request>(message, &typed, &error)) {
    FUZZ_CHECK(!error.empty());
    return;
  }
  // The request answered: of the response's function.
  Request request;
  if constexpr (requires { request.function; }) {
    request.function = static_cast<DlpFunction>(message.function);
  }
  const std::vector<uint8_t> image = EncodeDlpResponse(EncodeAnswer(request, typed));
  DlpResponse again;
  FUZZ_CHECK(DecodeDlpResponse(image, &again, &error));
  typename Request::Result typedAgain;
  FUZZ_CHECK(DecodeAnswer<Request>(again, &typedAgain, &error));
  FUZZ_CHECK(EncodeDlpResponse(EncodeAnswer(request, typedAgain)) == image);
}

void Requests(std::span<const uint8_t> bytes) {
  DlpRequest request;
  std::string error;
  if (!DecodeDlpRequest(bytes, &request, &error)) {
    FUZZ_CHECK(!error.empty());
    return;
  }
  FUZZ_CHECK(request.args.size() <= kDlpMaxArgs);
  const std::vector<uint8_t> image = EncodeDlpRequest(request);
  DlpRequest again;
  FUZZ_CHECK(DecodeDlpRequest(image, &again, &error));
  FUZZ_CHECK(again.function == request.function && SameArgs(again.args, request.args));

  RequestRoundTrip<EmptyRequest>(request);
  RequestRoundTrip<ReadUserInfoRequest>(request);
  RequestRoundTrip<OpenConduitRequest>(request);
  RequestRoundTrip<ReadSysInfoRequest>(request);
  RequestRoundTrip<ReadDbListRequest>(request);
  RequestRoundTrip<OpenDbRequest>(request);
  RequestRoundTrip<CreateDbRequest>(request);
  RequestRoundTrip<CloseDbRequest>(request);
  RequestRoundTrip<DeleteDbRequest>(request);
  RequestRoundTrip<ReadBlockRequest>(request);
  RequestRoundTrip<WriteBlockRequest>(request);
  RequestRoundTrip<ReadRecordRequest>(request);
  RequestRoundTrip<WriteRecordRequest>(request);
  RequestRoundTrip<DeleteRecordRequest>(request);
  RequestRoundTrip<HandleRequest>(request);
  RequestRoundTrip<CleanUpDatabaseRequest>(request);
  RequestRoundTrip<ResetSyncFlagsRequest>(request);
  RequestRoundTrip<ReadOpenDbInfoRequest>(request);
  RequestRoundTrip<ReadNextModifiedRecordRequest>(request);
  RequestRoundTrip<AddSyncLogEntryRequest>(request);
  RequestRoundTrip<EndOfSyncRequest>(request);
  RequestRoundTrip<WriteUserInfoRequest>(request);
  RequestRoundTrip<GetSysDateTimeRequest>(request);
  RequestRoundTrip<SetSysDateTimeRequest>(request);
  RequestRoundTrip<ReadStorageInfoRequest>(request);
  RequestRoundTrip<ReadFeatureRequest>(request);
  RequestRoundTrip<ReadNetSyncInfoRequest>(request);
  RequestRoundTrip<WriteNetSyncInfoRequest>(request);
  RequestRoundTrip<ReadAppPreferenceRequest>(request);
  RequestRoundTrip<WriteAppPreferenceRequest>(request);
  RequestRoundTrip<FindDbRequest>(request);
  RequestRoundTrip<SetDbInfoRequest>(request);
  RequestRoundTrip<ReadResourceRequest>(request);
  RequestRoundTrip<WriteResourceRequest>(request);
  RequestRoundTrip<DeleteResourceRequest>(request);
  RequestRoundTrip<ReadRecordIdListRequest>(request);
  RequestRoundTrip<ResetRecordIndexRequest>(request);
  RequestRoundTrip<MoveCategoryRequest>(request);
  RequestRoundTrip<ReadNextRecordInCategoryRequest>(request);
  RequestRoundTrip<ReadNextModifiedRecordInCategoryRequest>(request);
}

void Responses(std::span<const uint8_t> bytes) {
  DlpResponse response;
  std::string error;
  if (!DecodeDlpResponse(bytes, &response, &error)) {
    FUZZ_CHECK(!error.empty());
    return;
  }
  const std::vector<uint8_t> image = EncodeDlpResponse(response);
  DlpResponse again;
  FUZZ_CHECK(DecodeDlpResponse(image, &again, &error));
  FUZZ_CHECK(again.function == response.function && again.error == response.error &&
             SameArgs(again.args, response.args));

  AnswerRoundTrip<ReadUserInfoRequest>(response);
  AnswerRoundTrip<OpenConduitRequest>(response);
  AnswerRoundTrip<ReadSysInfoRequest>(response);
  AnswerRoundTrip<ReadDbListRequest>(response);
  AnswerRoundTrip<OpenDbRequest>(response);
  AnswerRoundTrip<CreateDbRequest>(response);
  AnswerRoundTrip<CloseDbRequest>(response);
  AnswerRoundTrip<DeleteDbRequest>(response);
  AnswerRoundTrip<ReadBlockRequest>(response);
  AnswerRoundTrip<WriteBlockRequest>(response);
  AnswerRoundTrip<ReadRecordRequest>(response);
  AnswerRoundTrip<WriteRecordRequest>(response);
  AnswerRoundTrip<DeleteRecordRequest>(response);
  AnswerRoundTrip<CleanUpDatabaseRequest>(response);
  AnswerRoundTrip<ResetSyncFlagsRequest>(response);
  AnswerRoundTrip<ReadOpenDbInfoRequest>(response);
  AnswerRoundTrip<ReadNextModifiedRecordRequest>(response);
  AnswerRoundTrip<AddSyncLogEntryRequest>(response);
  AnswerRoundTrip<EndOfSyncRequest>(response);
  AnswerRoundTrip<WriteUserInfoRequest>(response);
  AnswerRoundTrip<GetSysDateTimeRequest>(response);
  AnswerRoundTrip<SetSysDateTimeRequest>(response);
  AnswerRoundTrip<ReadStorageInfoRequest>(response);
  AnswerRoundTrip<ReadFeatureRequest>(response);
  AnswerRoundTrip<ReadNetSyncInfoRequest>(response);
  AnswerRoundTrip<WriteNetSyncInfoRequest>(response);
  AnswerRoundTrip<ReadAppPreferenceRequest>(response);
  AnswerRoundTrip<WriteAppPreferenceRequest>(response);
  AnswerRoundTrip<FindDbRequest>(response);
  AnswerRoundTrip<SetDbInfoRequest>(response);
  AnswerRoundTrip<ReadResourceRequest>(response);
  AnswerRoundTrip<WriteResourceRequest>(response);
  AnswerRoundTrip<DeleteResourceRequest>(response);
  AnswerRoundTrip<ReadRecordIdListRequest>(response);
  AnswerRoundTrip<ResetRecordIndexRequest>(response);
  AnswerRoundTrip<MoveCategoryRequest>(response);
  AnswerRoundTrip<ReadNextRecordInCategoryRequest>(response);
  AnswerRoundTrip<ReadNextModifiedRecordInCategoryRequest>(response);
}

void Handshake(std::span<const uint8_t> bytes) {
  std::string error;
  RitualAddress address;
  const bool checks[] = {
      CheckHandheldRitual1(bytes, &error),        CheckDesktopRitual1(bytes, &address, &error),
      CheckHandheldRitual2(bytes, &address, &error), CheckDesktopRitual2(bytes, &error),
      CheckHandheldRitual3(bytes, &error),
  };
  int passed = 0;
  for (bool ok : checks) passed += ok ? 1 : 0;
  FUZZ_CHECK(passed <= 1);  // each message has its own function byte
  if (passed == 0) FUZZ_CHECK(!error.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  Frames(rest, size_t{data[0]} + 1);
  Requests(rest);
  Responses(rest);
  Handshake(rest);
  return 0;
}
