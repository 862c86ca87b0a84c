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

// A typed call read from a message builds an image that reads back into a
// call building the same image.
template <typename Typed, typename Message, typename Encode, typename Decode>
void TypedRoundTrip(const Message& message, Encode encode, Decode decode) {
  Typed typed;
  std::string error;
  if (!FromDlp(message, &typed, &error)) {
    FUZZ_CHECK(!error.empty());
    return;
  }
  const std::vector<uint8_t> image = encode(ToDlp(typed));
  Message again;
  FUZZ_CHECK(decode(image, &again, &error));
  Typed typedAgain;
  FUZZ_CHECK(FromDlp(again, &typedAgain, &error));
  FUZZ_CHECK(encode(ToDlp(typedAgain)) == image);
}

bool DecodeRequest(std::span<const uint8_t> bytes, DlpRequest* out, std::string* error) {
  return DecodeDlpRequest(bytes, out, error);
}
bool DecodeResponse(std::span<const uint8_t> bytes, DlpResponse* out, std::string* error) {
  return DecodeDlpResponse(bytes, out, error);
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

  const auto encode = [](const DlpRequest& m) { return EncodeDlpRequest(m); };
  TypedRoundTrip<EmptyRequest>(request, encode, DecodeRequest);
  TypedRoundTrip<ReadSysInfoRequest>(request, encode, DecodeRequest);
  TypedRoundTrip<ReadDbListRequest>(request, encode, DecodeRequest);
  TypedRoundTrip<OpenDbRequest>(request, encode, DecodeRequest);
  TypedRoundTrip<CreateDbRequest>(request, encode, DecodeRequest);
  TypedRoundTrip<CloseDbRequest>(request, encode, DecodeRequest);
  TypedRoundTrip<DeleteDbRequest>(request, encode, DecodeRequest);
  TypedRoundTrip<ReadBlockRequest>(request, encode, DecodeRequest);
  TypedRoundTrip<WriteBlockRequest>(request, encode, DecodeRequest);
  TypedRoundTrip<ReadRecordRequest>(request, encode, DecodeRequest);
  TypedRoundTrip<WriteRecordRequest>(request, encode, DecodeRequest);
  TypedRoundTrip<DeleteRecordRequest>(request, encode, DecodeRequest);
  TypedRoundTrip<HandleRequest>(request, encode, DecodeRequest);
  TypedRoundTrip<AddSyncLogEntryRequest>(request, encode, DecodeRequest);
  TypedRoundTrip<EndOfSyncRequest>(request, encode, DecodeRequest);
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

  const auto encode = [](const DlpResponse& m) { return EncodeDlpResponse(m); };
  TypedRoundTrip<UserInfo>(response, encode, DecodeResponse);
  TypedRoundTrip<SysInfo>(response, encode, DecodeResponse);
  TypedRoundTrip<DbList>(response, encode, DecodeResponse);
  TypedRoundTrip<DbHandleResult>(response, encode, DecodeResponse);
  TypedRoundTrip<BlockResult>(response, encode, DecodeResponse);
  TypedRoundTrip<RecordResult>(response, encode, DecodeResponse);
  TypedRoundTrip<WriteRecordResult>(response, encode, DecodeResponse);
  TypedRoundTrip<OpenDbInfo>(response, encode, DecodeResponse);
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
