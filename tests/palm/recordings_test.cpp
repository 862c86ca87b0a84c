// The codecs held to recorded HotSync sessions of real handhelds: every
// packet cuts out of the byte stream, the handshake passes our checks and
// matches our images, every DLP message decodes, and re-encoding what we
// decoded gives back the recorded bytes, so that what we send has the
// layout a real desktop and a real handheld give.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "palm/dlp/dlp.h"
#include "palm/dlp/dlp_calls.h"
#include "palm/link/frame.h"
#include "palm/link/handshake.h"
#include "tests/palm/recordings.h"

namespace sormel::palm {
namespace {

using testing::Packet;
using testing::Recording;
using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

constexpr size_t kHandshakePackets = 5;

std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

class RecordingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testing::RecordingsFolder().empty()) return;
    loaded_ = testing::LoadRecordings(&recordings_, &loadError_);
  }

  void SetUp() override {
    if (testing::RecordingsFolder().empty()) {
      GTEST_SKIP() << "no recorded sessions at " << SORMEL_PALM_SYNC_TESTDATA;
    }
    ASSERT_TRUE(loaded_) << loadError_;
    ASSERT_FALSE(recordings_.empty()) << "no *.json files in " << SORMEL_PALM_SYNC_TESTDATA;
  }

  static std::vector<Recording> recordings_;
  static bool loaded_;
  static std::string loadError_;
};

std::vector<Recording> RecordingsTest::recordings_;
bool RecordingsTest::loaded_ = false;
std::string RecordingsTest::loadError_;

// Every byte of each direction lies in a packet (LoadRecordings fails
// otherwise), and building the packets again gives the stream back. Fed a
// byte at a time or in odd pieces the decoder cuts the same packets.
TEST_F(RecordingsTest, PacketsCutFromTheStreamAndBuildBackIntoIt) {
  for (const Recording& recording : recordings_) {
    SCOPED_TRACE(recording.name);
    for (bool fromDesktop : {false, true}) {
      std::vector<uint8_t> stream;
      for (const auto& chunk : recording.chunks) {
        if (chunk.fromDesktop == fromDesktop) {
          stream.insert(stream.end(), chunk.bytes.begin(), chunk.bytes.end());
        }
      }
      std::vector<uint8_t> rebuilt;
      std::vector<const Frame*> frames;
      for (const Packet& packet : recording.packets) {
        if (packet.fromDesktop != fromDesktop) continue;
        EXPECT_EQ(packet.frame.type, kFrameTypeData);
        std::string error;
        ASSERT_TRUE(EncodeFrame(packet.frame.transactionId, packet.frame.payload, &rebuilt, &error))
            << error;
        frames.push_back(&packet.frame);
      }
      EXPECT_EQ(rebuilt, stream);

      for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        FrameDecoder decoder;
        size_t next = 0;
        for (size_t at = 0; at < stream.size(); at += piece) {
          std::span<const uint8_t> bytes(stream.data() + at, std::min(piece, stream.size() - at));
          while (!bytes.empty()) {
            size_t used = 0;
            const FrameDecoder::Status status = decoder.Feed(bytes, &used);
            ASSERT_NE(status, FrameDecoder::Status::kBroken) << decoder.error();
            ASSERT_GT(used, 0u);
            bytes = bytes.subspan(used);
            if (status == FrameDecoder::Status::kFrame) {
              const Frame frame = decoder.TakeFrame();
              ASSERT_LT(next, frames.size());
              EXPECT_EQ(frame.transactionId, frames[next]->transactionId);
              EXPECT_EQ(frame.payload, frames[next]->payload);
              ++next;
            }
          }
        }
        EXPECT_EQ(next, frames.size());
        EXPECT_FALSE(decoder.InsidePacket());
      }
    }
  }
}

// The handheld opens with 0xFF; the desktop then numbers its packets with
// NextTransactionId from 1 (the long session wraps from 0xFE to 1) and the
// handheld answers each, before the desktop sends again, with the same id.
TEST_F(RecordingsTest, TransactionIdsFollowTheDesktopsCount) {
  bool wrapped = false;
  for (const Recording& recording : recordings_) {
    SCOPED_TRACE(recording.name);
    const auto& packets = recording.packets;
    ASSERT_GE(packets.size(), kHandshakePackets);
    EXPECT_FALSE(packets[0].fromDesktop);
    EXPECT_EQ(packets[0].frame.transactionId, kHandheldOpeningTransactionId);
    uint8_t expected = kDesktopFirstTransactionId;
    for (size_t i = 1; i < packets.size(); ++i) {
      SCOPED_TRACE("packet " + std::to_string(i));
      const bool desktopsTurn = i % 2 == 1;
      ASSERT_EQ(packets[i].fromDesktop, desktopsTurn);
      if (desktopsTurn) {
        EXPECT_EQ(packets[i].frame.transactionId, expected);
        if (expected == 0xFE) wrapped = true;
        expected = NextTransactionId(expected);
      } else {
        EXPECT_EQ(packets[i].frame.transactionId, packets[i - 1].frame.transactionId);
      }
    }
  }
  EXPECT_TRUE(wrapped) << "no recording runs long enough to show the wrap from 0xFE";
}

// The first five packets pass our checks. Over the network the handheld's
// messages are exactly our images for its address and one of the two word
// orders (both orders occur), and over either link the desktop's are ours.
TEST_F(RecordingsTest, HandshakeMatchesOurChecksAndImages) {
  std::set<RitualWordOrder> ordersSeen;
  for (const Recording& recording : recordings_) {
    SCOPED_TRACE(recording.name);
    ASSERT_GE(recording.packets.size(), kHandshakePackets);
    const auto payload = [&](size_t i) -> const std::vector<uint8_t>& {
      return recording.packets[i].frame.payload;
    };
    std::string error;
    RitualAddress desktop, handheld;
    EXPECT_TRUE(CheckHandheldRitual1(payload(0), &error)) << error;
    EXPECT_TRUE(CheckDesktopRitual1(payload(1), &desktop, &error)) << error;
    EXPECT_TRUE(CheckHandheldRitual2(payload(2), &handheld, &error)) << error;
    EXPECT_TRUE(CheckDesktopRitual2(payload(3), &error)) << error;
    EXPECT_TRUE(CheckHandheldRitual3(payload(4), &error)) << error;

    // The desktop of the recordings announced 192.168.1.33, port 0x0427.
    EXPECT_EQ(desktop.ipv4, 0xC0A80121u);
    EXPECT_EQ(desktop.port, 0x0427);
    EXPECT_EQ(DesktopRitual1(desktop), payload(1));
    EXPECT_EQ(DesktopRitual2(), payload(3));
    EXPECT_EQ(HandheldRitual3(), payload(4));
    if (recording.overUsb) continue;

    EXPECT_EQ(HandheldRitual1(), payload(0));
    EXPECT_EQ(handheld.ipv4 >> 16, 0xC0A8u) << "a 192.168 address";
    bool matched = false;
    for (RitualWordOrder order : {RitualWordOrder::kBigEndian, RitualWordOrder::kLittleEndian}) {
      if (HandheldRitual2(handheld, order) == payload(2)) {
        matched = true;
        ordersSeen.insert(order);
      }
    }
    EXPECT_TRUE(matched) << Hex(payload(2));
  }
  EXPECT_EQ(ordersSeen.size(), 2u);
}

// Re-encodes a typed request decoded from a recorded one.
template <typename T>
AssertionResult RequestRoundTrip(const DlpRequest& message, const std::vector<uint8_t>& recorded) {
  T typed;
  std::string error;
  if (!DecodeRequest(message, &typed, &error)) return AssertionFailure() << error;
  const std::vector<uint8_t> again = EncodeDlpRequest(Encode(typed));
  if (again != recorded) {
    return AssertionFailure() << "re-encoded as " << Hex(again) << "\n   recorded " << Hex(recorded);
  }
  return AssertionSuccess();
}

// Re-encodes the answer to a request, read as the request's Result from a
// recorded response.
template <typename Request>
AssertionResult ResultRoundTrip(const DlpResponse& message, const std::vector<uint8_t>& recorded) {
  typename Request::Result typed;
  std::string error;
  if (!DecodeAnswer<Request>(message, &typed, &error)) return AssertionFailure() << error;
  Request request;  // the request answered: of the response's function
  if constexpr (requires { request.function; }) {
    request.function = static_cast<DlpFunction>(message.function);
  }
  const std::vector<uint8_t> again = EncodeDlpResponse(EncodeAnswer(request, typed));
  if (again != recorded) {
    return AssertionFailure() << "re-encoded as " << Hex(again) << "\n   recorded " << Hex(recorded);
  }
  return AssertionSuccess();
}

// nullopt for a function we have no typed request for.
std::optional<AssertionResult> TypedRequest(const DlpRequest& m, const std::vector<uint8_t>& b) {
  using F = DlpFunction;
  switch (static_cast<F>(m.function)) {
    case F::kReadUserInfo: return RequestRoundTrip<ReadUserInfoRequest>(m, b);
    case F::kOpenConduit: return RequestRoundTrip<OpenConduitRequest>(m, b);
    case F::kReadSysInfo: return RequestRoundTrip<ReadSysInfoRequest>(m, b);
    case F::kReadDbList: return RequestRoundTrip<ReadDbListRequest>(m, b);
    case F::kOpenDb: return RequestRoundTrip<OpenDbRequest>(m, b);
    case F::kCreateDb: return RequestRoundTrip<CreateDbRequest>(m, b);
    case F::kCloseDb: return RequestRoundTrip<CloseDbRequest>(m, b);
    case F::kDeleteDb: return RequestRoundTrip<DeleteDbRequest>(m, b);
    case F::kReadAppBlock:
    case F::kReadSortBlock: return RequestRoundTrip<ReadBlockRequest>(m, b);
    case F::kWriteAppBlock:
    case F::kWriteSortBlock: return RequestRoundTrip<WriteBlockRequest>(m, b);
    case F::kReadRecord: return RequestRoundTrip<ReadRecordRequest>(m, b);
    case F::kWriteRecord: return RequestRoundTrip<WriteRecordRequest>(m, b);
    case F::kDeleteRecord: return RequestRoundTrip<DeleteRecordRequest>(m, b);
    case F::kCleanUpDatabase: return RequestRoundTrip<CleanUpDatabaseRequest>(m, b);
    case F::kResetSyncFlags: return RequestRoundTrip<ResetSyncFlagsRequest>(m, b);
    case F::kReadOpenDbInfo: return RequestRoundTrip<ReadOpenDbInfoRequest>(m, b);
    case F::kReadNextModifiedRecord:
      return RequestRoundTrip<ReadNextModifiedRecordRequest>(m, b);
    case F::kAddSyncLogEntry: return RequestRoundTrip<AddSyncLogEntryRequest>(m, b);
    case F::kEndOfSync: return RequestRoundTrip<EndOfSyncRequest>(m, b);
    case F::kWriteUserInfo: return RequestRoundTrip<WriteUserInfoRequest>(m, b);
    case F::kGetSysDateTime: return RequestRoundTrip<GetSysDateTimeRequest>(m, b);
    case F::kSetSysDateTime: return RequestRoundTrip<SetSysDateTimeRequest>(m, b);
    case F::kReadStorageInfo: return RequestRoundTrip<ReadStorageInfoRequest>(m, b);
    case F::kReadFeature: return RequestRoundTrip<ReadFeatureRequest>(m, b);
    case F::kReadNetSyncInfo: return RequestRoundTrip<ReadNetSyncInfoRequest>(m, b);
    case F::kWriteNetSyncInfo: return RequestRoundTrip<WriteNetSyncInfoRequest>(m, b);
    case F::kReadAppPreference: return RequestRoundTrip<ReadAppPreferenceRequest>(m, b);
    case F::kWriteAppPreference: return RequestRoundTrip<WriteAppPreferenceRequest>(m, b);
    case F::kFindDb: return RequestRoundTrip<FindDbRequest>(m, b);
    case F::kSetDbInfo: return RequestRoundTrip<SetDbInfoRequest>(m, b);
    case F::kReadResource: return RequestRoundTrip<ReadResourceRequest>(m, b);
    case F::kWriteResource: return RequestRoundTrip<WriteResourceRequest>(m, b);
    case F::kDeleteResource: return RequestRoundTrip<DeleteResourceRequest>(m, b);
    case F::kReadRecordIdList: return RequestRoundTrip<ReadRecordIdListRequest>(m, b);
    case F::kResetRecordIndex: return RequestRoundTrip<ResetRecordIndexRequest>(m, b);
    case F::kMoveCategory: return RequestRoundTrip<MoveCategoryRequest>(m, b);
    case F::kReadNextRecordInCategory:
      return RequestRoundTrip<ReadNextRecordInCategoryRequest>(m, b);
    case F::kReadNextModifiedRecordInCategory:
      return RequestRoundTrip<ReadNextModifiedRecordInCategoryRequest>(m, b);
    default: return std::nullopt;
  }
}

// A response of a function we have a typed request for: its result read
// and built again, or for a failed call or one without a result the bare
// response.
std::optional<AssertionResult> TypedResponse(const DlpResponse& m, const std::vector<uint8_t>& b) {
  using F = DlpFunction;
  const F function = static_cast<F>(m.function);
  if (m.error == kDlpErrNone) {
    switch (function) {
      case F::kReadUserInfo: return ResultRoundTrip<ReadUserInfoRequest>(m, b);
      case F::kReadSysInfo: return ResultRoundTrip<ReadSysInfoRequest>(m, b);
      case F::kReadDbList: return ResultRoundTrip<ReadDbListRequest>(m, b);
      case F::kOpenDb: return ResultRoundTrip<OpenDbRequest>(m, b);
      case F::kCreateDb: return ResultRoundTrip<CreateDbRequest>(m, b);
      case F::kReadAppBlock:
      case F::kReadSortBlock: return ResultRoundTrip<ReadBlockRequest>(m, b);
      case F::kReadRecord: return ResultRoundTrip<ReadRecordRequest>(m, b);
      case F::kReadNextModifiedRecord: return ResultRoundTrip<ReadNextModifiedRecordRequest>(m, b);
      case F::kWriteRecord: return ResultRoundTrip<WriteRecordRequest>(m, b);
      case F::kReadOpenDbInfo: return ResultRoundTrip<ReadOpenDbInfoRequest>(m, b);
      case F::kGetSysDateTime: return ResultRoundTrip<GetSysDateTimeRequest>(m, b);
      case F::kReadStorageInfo: return ResultRoundTrip<ReadStorageInfoRequest>(m, b);
      case F::kReadFeature: return ResultRoundTrip<ReadFeatureRequest>(m, b);
      case F::kReadNetSyncInfo: return ResultRoundTrip<ReadNetSyncInfoRequest>(m, b);
      case F::kReadAppPreference: return ResultRoundTrip<ReadAppPreferenceRequest>(m, b);
      case F::kFindDb: return ResultRoundTrip<FindDbRequest>(m, b);
      case F::kReadResource: return ResultRoundTrip<ReadResourceRequest>(m, b);
      case F::kReadRecordIdList: return ResultRoundTrip<ReadRecordIdListRequest>(m, b);
      case F::kReadNextRecordInCategory:
        return ResultRoundTrip<ReadNextRecordInCategoryRequest>(m, b);
      case F::kReadNextModifiedRecordInCategory:
        return ResultRoundTrip<ReadNextModifiedRecordInCategoryRequest>(m, b);
      default: break;
    }
  }
  if (!TypedRequest(DlpRequest{m.function, {}}, {}).has_value()) return std::nullopt;
  const std::vector<uint8_t> again = EncodeDlpResponse(BareResponse(function, m.error));
  if (again != b) {
    return AssertionFailure() << "bare response " << Hex(again) << "\n        recorded " << Hex(b);
  }
  return AssertionSuccess();
}

// After the handshake the desktop's packets are DLP requests and the
// handheld's the responses to them, function for function; every message
// decodes and encodes back to its bytes, and so does every typed request
// and result we have, so our messages have the real layouts. Every typed
// call is met at least once but those no recording holds (DeleteRecord,
// AddSyncLogEntry, ReadFeature, the app preferences, SetDBInfo,
// DeleteResource, ResetRecordIndex, MoveCategory and the category reads),
// which DlpCallsTest and DlpTypedCallsTest check against hand-built images.
TEST_F(RecordingsTest, DlpMessagesDecodeAndEncodeBackToTheirBytes) {
  std::map<std::string, int> typedChecks;  // per call, requests and results
  for (const Recording& recording : recordings_) {
    SCOPED_TRACE(recording.name);
    const auto& packets = recording.packets;
    for (size_t i = kHandshakePackets; i + 1 < packets.size(); i += 2) {
      const std::vector<uint8_t>& requestBytes = packets[i].frame.payload;
      const std::vector<uint8_t>& responseBytes = packets[i + 1].frame.payload;
      SCOPED_TRACE("packet " + std::to_string(i) + ": " + Hex(requestBytes).substr(0, 64));
      ASSERT_TRUE(packets[i].fromDesktop);
      DlpRequest request;
      DlpResponse response;
      std::string error;
      ASSERT_TRUE(DecodeDlpRequest(requestBytes, &request, &error)) << error;
      ASSERT_TRUE(DecodeDlpResponse(responseBytes, &response, &error)) << error;
      EXPECT_TRUE(CheckResponseFunction(response, static_cast<DlpFunction>(request.function),
                                        &error))
          << error;
      EXPECT_EQ(EncodeDlpRequest(request), requestBytes);
      EXPECT_EQ(EncodeDlpResponse(response), responseBytes);

      const std::string name = DlpFunctionName(request.function);
      if (std::optional<AssertionResult> typed = TypedRequest(request, requestBytes)) {
        EXPECT_TRUE(*typed) << name << " request";
        ++typedChecks[name + " request"];
      }
      if (std::optional<AssertionResult> typed = TypedResponse(response, responseBytes)) {
        EXPECT_TRUE(*typed) << name << " response";
        ++typedChecks[name + (response.error == kDlpErrNone ? " result" : " failure")];
      }
    }
    EXPECT_EQ(packets.size() % 2, 1u) << "a request without its response";
  }
  std::string seen;
  for (const auto& [call, count] : typedChecks) seen += call + " " + std::to_string(count) + "; ";
  RecordProperty("typed_checks", seen);
  std::printf("typed checks: %s\n", seen.c_str());
  for (const char* call :
       {"ReadUserInfo", "ReadSysInfo", "ReadDBList", "OpenDB", "CreateDB", "CloseDB", "DeleteDB",
        "ReadAppBlock", "WriteAppBlock", "ReadSortBlock", "ReadRecord", "WriteRecord",
        "CleanUpDatabase", "ResetSyncFlags", "ReadOpenDBInfo", "OpenConduit", "EndOfSync",
        "ReadNextModifiedRec", "WriteUserInfo", "SetSysDateTime", "ReadStorageInfo",
        "ReadNetSyncInfo", "WriteNetSyncInfo", "FindDB", "ReadResource", "WriteResource",
        "ReadRecordIDList"}) {
    EXPECT_GT(typedChecks[std::string(call) + " request"], 0) << call;
  }
  for (const char* call : {"ReadUserInfo result", "ReadSysInfo result", "ReadDBList result",
                           "OpenDB result", "CreateDB result", "ReadAppBlock result",
                           "ReadRecord result", "WriteRecord result", "ReadOpenDBInfo result",
                           "DeleteDB failure", "ReadSortBlock failure", "ReadStorageInfo result",
                           "ReadNetSyncInfo result", "FindDB result", "ReadResource result",
                           "ReadRecordIDList result", "GetSysDateTime result"}) {
    EXPECT_GT(typedChecks[call], 0) << call;
  }
}

}  // namespace
}  // namespace sormel::palm
