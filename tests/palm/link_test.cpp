// The two ends of a Network HotSync connection over the loopback address:
// our desktop and our handheld with each other, each against the recorded
// bytes of a real session's other side, and each against a peer that
// misbehaves in one way: every failure a clear text within the timeout.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/coding.h"
#include "palm/dlp/dlp.h"
#include "palm/link/frame.h"
#include "palm/link/handshake.h"
#include "palm/link/link.h"
#include "palm/link/netsync.h"
#include "platform/os/net.h"
#include "tests/palm/loopback.h"
#include "tests/palm/recordings.h"

namespace sormel::palm {
namespace {

using testing::DrainUntilClosed;
using testing::kTestTimeoutMs;
using testing::LoopbackPair;
using testing::MillisecondsSince;
using testing::ReceiveExactly;
using testing::Recording;
using Clock = std::chrono::steady_clock;

// Packets 0 to 4 are the handshake: handheld ritual 1, desktop ritual 1, handheld ritual 2,
// desktop ritual 2, handheld ritual 3. In a recording, requests therefore sit at indices 5, 7, 9
// and so on, each followed by its answer.
constexpr size_t kHandshakePackets = 5;

// Test bytes that show up lost or shifted data. Because 31 * 256 is 0 modulo 256, i * 31 alone
// would repeat every 256 bytes; adding i >> 8 makes neighbouring 256-byte blocks differ, so a
// swapped or dropped block in a large record is noticed.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 8));
  return bytes;
}

// A packet by hand: header and payload, not through the link code.
bool SendPacket(os::TcpSocket& socket, uint8_t id, const std::vector<uint8_t>& payload) {
  // The header is six bytes: type, transaction id, then the payload length as four big-endian
  // bytes from offset 2, filled in on the next line.
  std::vector<uint8_t> bytes = {kFrameTypeData, id, 0, 0, 0, 0};
  WriteBe32(bytes.data() + 2, static_cast<uint32_t>(payload.size()));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  std::string why;
  return os::SendAll(socket, bytes.data(), bytes.size(), kTestTimeoutMs, &why) ==
         os::NetResult::kOk;
}

// The counterpart of SendPacket, again without the link code. It checks the type and the announced
// length before it waits for the payload, so a bad header fails here instead of in a long wait.
bool ReceivePacket(os::TcpSocket& socket, Frame* frame) {
  std::vector<uint8_t> header;
  std::string why;
  if (!ReceiveExactly(socket, 6, &header, &why)) return false;
  const uint32_t size = ReadBe32(header.data() + 2);
  if (header[0] != kFrameTypeData || size > kMaxFramePayload) return false;
  frame->transactionId = header[1];
  // Callers pass the same Frame for packet after packet, and ReceiveExactly adds to the end of its
  // vector, so the previous payload has to go first.
  frame->payload.clear();
  return ReceiveExactly(socket, size, &frame->payload, &why);
}

// Keeps the misbehaving side's socket open until the other side gives up. Returning earlier would
// destroy the socket, and the side under test would report a closed connection instead of the
// fault being played.
void WaitForClose(os::TcpSocket& socket) {
  std::vector<uint8_t> ignored;
  DrainUntilClosed(socket, 1 << 20, &ignored);
}

// A text shorter than start compares unequal, so an empty error text fails the check without a
// special case.
bool StartsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

// --- Our desktop and our handheld with each other ---

// What the echoing handheld saw.
struct HandheldRun {
  // The handheld's thread writes this struct through a pointer; the test reads it only after
  // joining that thread, so it needs no lock.
  bool shookHands = false;
  RitualAddress desktopAddress;
  std::vector<uint8_t> ids;  // of each request, in turn
  // True only when NextRequest reported an orderly close; it stays false when the run ended
  // through a failed handshake, request or answer.
  bool endedClosed = false;
  std::string why;
};

// Answers every request with its own function and arguments until the
// desktop closes.
void EchoHandheld(os::TcpSocket socket, RitualAddress announce, HandheldRun* run) {
  auto transport = NetSyncTransport::OverTcp(std::move(socket), kTestTimeoutMs);
  transport->SetAnnouncedAddress(announce);
  transport->SetWordOrder(RitualWordOrder::kLittleEndian);
  // The link takes over the transport in the next statement. The reference is taken first because
  // the peer's address is read from the transport after the handshake, while the link still owns
  // it.
  const NetSyncTransport& netsync = *transport;
  HandheldLink link(std::move(transport));
  if (!link.Handshake(&run->why)) return;
  run->shookHands = true;
  run->desktopAddress = netsync.peerAddress();
  for (;;) {
    DlpRequest request;
    bool closed = false;
    if (!link.NextRequest(&request, &closed, &run->why)) {
      // The loop has no count of its own: it ends when NextRequest fails, and this flag tells the
      // expected close apart from an error left in why.
      run->endedClosed = closed;
      return;
    }
    run->ids.push_back(link.transactionId());
    if (!link.Respond(DlpResponse{request.function, kDlpErrNone, request.args}, &run->why)) return;
  }
}

// Call k after the handshake (ids 1 and 2) carries id 3 + k, counted 1 to
// 0xFE and round again.
uint8_t ExpectedCallId(size_t k) {
  // Worked through: k = 0 gives 2 % 254 + 1 = 3; k = 251 gives 253 + 1 = 0xFE; k = 252 gives 254 %
  // 254 + 1 = 1. The ids 0 and 0xFF never come out.
  return static_cast<uint8_t>((k + 2) % 254 + 1);
}

// The desktop's half of the echo test, run on the test's own thread. A failed ASSERT leaves only
// this function; the link is destroyed on the way out, which closes the connection and lets the
// handheld's loop end, so the caller can join its thread in every case.
void CallEchoHandheld(os::TcpSocket socket, const RitualAddress& handheldAnnounces,
                      std::vector<uint8_t>* ids) {
  auto transport = NetSyncTransport::OverTcp(std::move(socket), kTestTimeoutMs);
  const NetSyncTransport& netsync = *transport;
  DesktopLink link(std::move(transport));
  std::string why;
  ASSERT_TRUE(link.Handshake(&why)) << why;
  // The handheld announces an address that is not its end of the loopback connection, so these two
  // checks pass only if the address came out of the ritual packet.
  EXPECT_EQ(netsync.peerAddress().ipv4, handheldAnnounces.ipv4);
  EXPECT_EQ(netsync.peerAddress().port, handheldAnnounces.port);

  // Makes one call and compares the answer with the request. It returns an AssertionResult so that
  // the caller's ASSERT_TRUE can add the call number to the reason.
  const auto call = [&](const DlpRequest& request) {
    DlpResponse response;
    if (!link.Call(request, &response, &why)) return ::testing::AssertionFailure() << why;
    // Noted before the echo is checked, and not for a call that failed, so the list holds one id
    // for each answered call.
    ids->push_back(link.lastTransactionId());
    // The number of arguments is compared before response.args[0] is touched. Looking at the first
    // argument is enough because the requests made here carry at most one.
    if (response.function != request.function || response.error != kDlpErrNone ||
        response.args.size() != request.args.size() ||
        (!request.args.empty() && response.args[0].data != request.args[0].data)) {
      return ::testing::AssertionFailure() << "not the echo of the request";
    }
    return ::testing::AssertionSuccess();
  };
  // Past 0xFE, where the ids start again at 1.
  for (size_t k = 0; k < 260; ++k) {
    // The sizes run from 0 to 39 and round again, so arguments without data are covered too, at k
    // = 0, 40, 80 and so on. The seed changes with k, so an answer left over from the call before
    // would not match.
    DlpRequest request{static_cast<uint8_t>(DlpFunction::kReadRecord),
                       {DlpArg{kDlpFirstArgId, Pattern(k % 40, static_cast<uint8_t>(k))}}};
    ASSERT_TRUE(call(request)) << "call " << k;
  }
  // A whole 64 KiB record each way.
  ASSERT_TRUE(call(DlpRequest{static_cast<uint8_t>(DlpFunction::kWriteRecord),
                              {DlpArg{kDlpFirstArgId, Pattern(0x10000, 7)}}}));
  // Too large for a packet: refused before anything is sent, and the link
  // goes on with the next id.
  DlpResponse unused;
  // Kept to show that the refused call uses up no id: the next call must continue the sequence
  // without a gap.
  const uint8_t before = link.lastTransactionId();
  // The argument's data alone is as large as the largest payload, so the function and argument
  // headers in front of it push the request over the limit.
  EXPECT_FALSE(link.Call(DlpRequest{static_cast<uint8_t>(DlpFunction::kWriteRecord),
                                    {DlpArg{kDlpFirstArgId, Pattern(kMaxFramePayload, 1)}}},
                         &unused, &why));
  EXPECT_TRUE(StartsWith(why, "WriteRecord: request of ")) << why;
  EXPECT_NE(why.find("does not fit a packet"), std::string::npos) << why;
  EXPECT_EQ(link.lastTransactionId(), before);
  // A request with no arguments at all. As call k = 261 it must carry id 263 % 254 + 1 = 10, which
  // holds only if the refused request was not counted.
  ASSERT_TRUE(call(DlpRequest{static_cast<uint8_t>(DlpFunction::kReadUserInfo), {}}));
}

TEST(LinkTest, DesktopAndHandheldHandshakeAndCallInTurn) {
  os::TcpSocket desktop, handheld;
  std::string why;
  ASSERT_TRUE(LoopbackPair(&handheld, &desktop, &why)) << why;
  // Read before the socket is moved into the link, because the test has no access to it
  // afterwards.
  os::Ipv4Endpoint desktopEnd;
  ASSERT_TRUE(os::LocalEndpoint(desktop, &desktopEnd));
  const RitualAddress handheldAnnounces{0xC0A80105, 0x1234};

  HandheldRun run;
  // The thread holds a pointer to run, so run must outlive it; the join below comes before run
  // goes out of scope.
  std::thread handheldThread(EchoHandheld, std::move(handheld), handheldAnnounces, &run);
  std::vector<uint8_t> ids;
  CallEchoHandheld(std::move(desktop), handheldAnnounces, &ids);  // closes the desktop's end
  handheldThread.join();

  EXPECT_TRUE(run.shookHands) << run.why;
  // By default the desktop announces its end of the connection.
  EXPECT_EQ(run.desktopAddress.ipv4, desktopEnd.address);
  EXPECT_EQ(run.desktopAddress.port, desktopEnd.port);
  // 260 small calls, the 64 KiB record and the final request without arguments make 262; the
  // oversized request is not among them.
  ASSERT_EQ(ids.size(), 262u);
  for (size_t k = 0; k < ids.size(); ++k) {
    ASSERT_EQ(ids[k], ExpectedCallId(k)) << "call " << k;
  }
  // Both ends must have seen the same ids in the same order, not just ids that fit the formula.
  EXPECT_EQ(run.ids, ids);
  EXPECT_TRUE(run.endedClosed) << run.why;
}

// --- Each side against the recorded other side of a real session ---

// Plays one side of a recording: sends that side's bytes (in small pieces)
// and takes as many bytes as the other side sent at each point, keeping
// them in *received; playing the handheld, it then waits for the desktop
// to close, keeping anything more that comes.
void PlayRecordedSide(os::TcpSocket socket, const Recording* recording, bool asDesktop,
                      std::vector<uint8_t>* received, std::string* error) {
  for (const testing::Chunk& chunk : recording->chunks) {
    if (chunk.fromDesktop == asDesktop) {
      // Seven bytes is one more than a packet header, so a longer packet is handed over in several
      // sends and the receiver has to put it together: a chunk of 20 bytes goes out as 7, 7 and 6.
      for (size_t at = 0; at < chunk.bytes.size(); at += 7) {
        const size_t piece = std::min<size_t>(7, chunk.bytes.size() - at);
        if (os::SendAll(socket, chunk.bytes.data() + at, piece, kTestTimeoutMs, error) !=
            os::NetResult::kOk) {
          return;
        }
      }
    } else if (!ReceiveExactly(socket, chunk.bytes.size(), received, error)) {
      *error = "after " + std::to_string(received->size()) + " bytes: " + *error;
      return;
    }
  }
  // Extra bytes drained here land in received and make the later byte comparison fail. When
  // playing the desktop there is no wait: returning destroys the socket, and that close is what
  // the handheld under test expects after its last answer.
  if (!asDesktop && !DrainUntilClosed(socket, 1 << 20, received)) {
    *error = "the desktop did not close the connection";
  }
}

// Joins everything one side sent into a single stream. How the recording was cut into chunks does
// not matter for the comparison, only the bytes and their order.
std::vector<uint8_t> BytesOf(const Recording& recording, bool fromDesktop) {
  std::vector<uint8_t> out;
  for (const testing::Chunk& chunk : recording.chunks) {
    if (chunk.fromDesktop == fromDesktop) out.insert(out.end(), chunk.bytes.begin(), chunk.bytes.end());
  }
  return out;
}

::testing::AssertionResult SameBytes(const std::vector<uint8_t>& got,
                                     const std::vector<uint8_t>& recorded) {
  // After the loop, at is the length of the common beginning. The two are equal only when that
  // reaches the end of both, so a stream that merely stops early fails as well.
  size_t at = 0;
  while (at < got.size() && at < recorded.size() && got[at] == recorded[at]) ++at;
  if (at == got.size() && at == recorded.size()) return ::testing::AssertionSuccess();
  char text[160];
  // Where one side has run out of bytes its value is printed as 00; the two sizes at the front
  // tell that apart from a real zero byte.
  std::snprintf(text, sizeof text, "%zu bytes sent, %zu recorded; first difference at %zu (%02X, recorded %02X)",
                got.size(), recorded.size(), at, at < got.size() ? got[at] : 0,
                at < recorded.size() ? recorded[at] : 0);
  return ::testing::AssertionFailure() << text;
}

// The index is not checked. SetUp has made sure that there are more than kHandshakePackets
// packets, so the ritual packets at 1 and 2 exist, and the replay loops stop while i + 1 is still
// in range.
const std::vector<uint8_t>& Payload(const Recording& recording, size_t i) {
  return recording.packets[i].frame.payload;
}

// Each test gets one recording, chosen by file name, and a connected pair of sockets. One socket
// goes to the code under test and the other to a thread that plays the recorded other side.
class RecordedSessionTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // The recordings are optional test data: without their folder the tests are skipped, and the
    // skip in SetUp keeps the test body from running.
    if (testing::RecordingsFolder().empty()) {
      GTEST_SKIP() << "no recorded sessions at " << SORMEL_PALM_SYNC_TESTDATA;
    }
    std::vector<Recording> all;
    std::string error;
    ASSERT_TRUE(testing::LoadRecordings(&all, &error)) << error;
    for (Recording& recording : all) {
      if (recording.name == GetParam()) recording_ = std::move(recording);
    }
    // If no recording had the wanted name, recording_ was never filled and this stops the test
    // before its packets are used.
    ASSERT_EQ(recording_.name, GetParam()) << "not among the recordings";
    ASSERT_GT(recording_.packets.size(), kHandshakePackets);
    ASSERT_TRUE(LoopbackPair(&handheld_, &desktop_, &error)) << error;
  }

  Recording recording_;
  os::TcpSocket desktop_, handheld_;
};

// Drives our desktop through a recorded session. Requests are decoded from the recording and
// encoded afresh by the link, so the byte comparison in the test covers the encoder as well as the
// framing and the ids.
void RunDesktop(os::TcpSocket socket, const Recording& recording) {
  std::string why;
  RitualAddress recordedDesktop, recordedHandheld;
  ASSERT_TRUE(CheckDesktopRitual1(Payload(recording, 1), &recordedDesktop, &why)) << why;
  ASSERT_TRUE(CheckHandheldRitual2(Payload(recording, 2), &recordedHandheld, &why)) << why;
  auto transport = NetSyncTransport::OverTcp(std::move(socket), kTestTimeoutMs);
  // By default the desktop would announce its end of the loopback connection, and its ritual 1
  // would then differ from the recorded one.
  transport->SetAnnouncedAddress(recordedDesktop);
  const NetSyncTransport& netsync = *transport;
  DesktopLink link(std::move(transport));
  ASSERT_TRUE(link.Handshake(&why)) << why;
  EXPECT_EQ(netsync.peerAddress().ipv4, recordedHandheld.ipv4);
  EXPECT_EQ(netsync.peerAddress().port, recordedHandheld.port);
  // Steps from request to request; i + 1 < size leaves out a last packet that has no answer after
  // it.
  for (size_t i = kHandshakePackets; i + 1 < recording.packets.size(); i += 2) {
    SCOPED_TRACE("packet " + std::to_string(i));
    DlpRequest request;
    ASSERT_TRUE(DecodeDlpRequest(Payload(recording, i), &request, &why)) << why;
    DlpResponse response;
    ASSERT_TRUE(link.Call(request, &response, &why)) << why;
    EXPECT_EQ(link.lastTransactionId(), recording.packets[i].frame.transactionId);
    // Encoding the decoded answer again must give the recorded payload, which shows that decoding
    // lost nothing.
    EXPECT_EQ(EncodeDlpResponse(response), Payload(recording, i + 1));
  }
}

// Our desktop, given the requests the recorded desktop made, sends exactly
// the recorded bytes and takes every answer the real handheld gave.
TEST_P(RecordedSessionTest, DesktopSendsTheRecordedBytesAndTakesTheHandheldsAnswers) {
  std::vector<uint8_t> received;
  std::string playError;
  // The player runs on its own thread because both ends block on each other. It writes received
  // and playError, which are read only after the join.
  std::thread player(PlayRecordedSide, std::move(handheld_), &recording_, false, &received,
                     &playError);
  RunDesktop(std::move(desktop_), recording_);  // closes the desktop's end
  player.join();
  EXPECT_EQ(playError, "");
  EXPECT_TRUE(SameBytes(received, BytesOf(recording_, true)));
}

// The mirror of RunDesktop: here the requests come over the connection and are compared with the
// recording, while the answers are taken from the recording and sent through the link.
void RunHandheld(os::TcpSocket socket, const Recording& recording) {
  std::string why;
  RitualAddress recordedDesktop, recordedHandheld;
  ASSERT_TRUE(CheckDesktopRitual1(Payload(recording, 1), &recordedDesktop, &why)) << why;
  ASSERT_TRUE(CheckHandheldRitual2(Payload(recording, 2), &recordedHandheld, &why)) << why;
  // The second word, 0x40000000, shows the order: 40 first when big-endian.
  const uint8_t firstOfWord2 = Payload(recording, 2)[kRitualArgDataOffset + kRitualWordsOffset + 4];
  auto transport = NetSyncTransport::OverTcp(std::move(socket), kTestTimeoutMs);
  transport->SetAnnouncedAddress(recordedHandheld);
  // The handheld's words may be in either order, and the recorded one has to be repeated or ritual
  // 2 would not match byte for byte.
  transport->SetWordOrder(firstOfWord2 == 0x40 ? RitualWordOrder::kBigEndian
                                               : RitualWordOrder::kLittleEndian);
  const NetSyncTransport& netsync = *transport;
  HandheldLink link(std::move(transport));
  ASSERT_TRUE(link.Handshake(&why)) << why;
  EXPECT_EQ(netsync.peerAddress().ipv4, recordedDesktop.ipv4);
  EXPECT_EQ(netsync.peerAddress().port, recordedDesktop.port);
  bool closed = false;
  for (size_t i = kHandshakePackets; i + 1 < recording.packets.size(); i += 2) {
    SCOPED_TRACE("packet " + std::to_string(i));
    DlpRequest request;
    ASSERT_TRUE(link.NextRequest(&request, &closed, &why)) << why;
    EXPECT_EQ(EncodeDlpRequest(request), Payload(recording, i));
    EXPECT_EQ(link.transactionId(), recording.packets[i].frame.transactionId);
    DlpResponse response;
    ASSERT_TRUE(DecodeDlpResponse(Payload(recording, i + 1), &response, &why)) << why;
    ASSERT_TRUE(link.Respond(response, &why)) << why;
  }
  // The player has sent its last request and closed its socket, so one more NextRequest must fail
  // and report the close as an orderly end.
  DlpRequest none;
  EXPECT_FALSE(link.NextRequest(&none, &closed, &why));
  EXPECT_TRUE(closed) << why;
}

// Our handheld, given the answers the real handheld gave, sends exactly the
// recorded bytes and takes every request the recorded desktop made.
TEST_P(RecordedSessionTest, HandheldSendsTheRecordedBytesAndTakesTheDesktopsRequests) {
  std::vector<uint8_t> received;
  std::string playError;
  std::thread player(PlayRecordedSide, std::move(desktop_), &recording_, true, &received,
                     &playError);
  RunHandheld(std::move(handheld_), recording_);
  player.join();
  EXPECT_EQ(playError, "");
  EXPECT_TRUE(SameBytes(received, BytesOf(recording_, false)));
}

INSTANTIATE_TEST_SUITE_P(Recordings, RecordedSessionTest,
                         ::testing::Values("no-op-test.net.json", "read-memo-test.net.json"),
                         [](const auto& param) {
                           // GoogleTest allows only letters, digits and underscores here, so the
                           // name is cut at the first dot and its dashes replaced:
                           // "no-op-test.net.json" becomes "no_op_test".
                           std::string name = param.param;
                           name = name.substr(0, name.find('.'));
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

// --- Peers that misbehave ---

constexpr int kShortTimeoutMs = 1000;

// The first two faults strike during the handshake, the others after it, once the first request
// has arrived.
enum class HandheldFault {
  kSilentInHandshake,
  kWrongRitual2,
  kClosesAfterHandshake,
  kClosesInsideAnswer,
  kSilent,
  kWrongTransactionId,
  kAnswersAnotherFunction,
  kMalformedAnswer,
  kOversizedLength,
  kNotADataPacket,
};

// A handheld that goes through the handshake (or not) and then answers the
// first request in the wrong way; it then waits for the desktop to close.
void MisbehavingHandheld(os::TcpSocket socket, HandheldFault fault) {
  Frame frame;
  if (fault == HandheldFault::kSilentInHandshake) return WaitForClose(socket);
  if (!SendPacket(socket, kHandheldOpeningTransactionId, HandheldRitual1()) ||
      !ReceivePacket(socket, &frame)) {
    return;
  }
  if (fault == HandheldFault::kWrongRitual2) {
    // Ritual 3 has 8 bytes where ritual 2 must have 50, which is the mismatch the expected text
    // names.
    SendPacket(socket, frame.transactionId, HandheldRitual3());
    return WaitForClose(socket);
  }
  if (!SendPacket(socket, frame.transactionId,
                  HandheldRitual2({0x7F000001, 1024}, RitualWordOrder::kBigEndian)) ||
      !ReceivePacket(socket, &frame) ||
      !SendPacket(socket, frame.transactionId, HandheldRitual3()) ||
      !ReceivePacket(socket, &frame) || frame.payload.empty()) {
    return;
  }
  // The handshake used ids 1 and 2, so the first request arrives with id 3, and a correct answer
  // must repeat it. The function is ReadUserInfo, 0x10.
  const uint8_t id = frame.transactionId;
  const uint8_t function = frame.payload[0];
  const std::vector<uint8_t> answer = EncodeDlpResponse(DlpResponse{function, kDlpErrNone, {}});
  std::string why;
  switch (fault) {
    case HandheldFault::kClosesAfterHandshake: return;
    case HandheldFault::kClosesInsideAnswer: {
      // The header announces four payload bytes but only two follow before the close, so the
      // desktop is left in the middle of a packet.
      const std::vector<uint8_t> part = {kFrameTypeData, id, 0, 0, 0, 4, answer[0], answer[1]};
      os::SendAll(socket, part.data(), part.size(), kTestTimeoutMs, &why);
      return;
    }
    // Flipping one bit turns id 3 into 0x43, the value in the expected text; the answer itself is
    // well formed.
    case HandheldFault::kWrongTransactionId: SendPacket(socket, id ^ 0x40, answer); break;
    case HandheldFault::kAnswersAnotherFunction:
      SendPacket(socket, id,
                 EncodeDlpResponse(DlpResponse{static_cast<uint8_t>(function + 1), 0, {}}));
      break;
    case HandheldFault::kMalformedAnswer:
      // The header of an answer that announces one argument and then ends, in a packet that is
      // itself in order, so the fault has to be found when the answer is decoded.
      SendPacket(socket, id, {static_cast<uint8_t>(function | kDlpResponseFlag), 1, 0, 0});
      break;
    case HandheldFault::kOversizedLength:
    case HandheldFault::kNotADataPacket: {
      // The length bytes 00 10 00 00 are 1048576, far above the largest payload. For the other
      // fault the length is a plausible 4 and only the type, 2, is wrong, so each check is met on
      // its own.
      std::vector<uint8_t> bytes = {kFrameTypeData, id, 0x00, 0x10, 0x00, 0x00};
      if (fault == HandheldFault::kNotADataPacket) bytes = {2, id, 0, 0, 0, 4};
      bytes.insert(bytes.end(), answer.begin(), answer.end());
      os::SendAll(socket, bytes.data(), bytes.size(), kTestTimeoutMs, &why);
      break;
    }
    // Reached by kSilent, which has taken the request and now just waits without answering.
    default: break;
  }
  WaitForClose(socket);
}

TEST(LinkTest, DesktopFailsClearlyOnAMisbehavingHandheld) {
  struct Case {
    const char* name;
    HandheldFault fault;
    std::string text;  // what the text begins with
  };
  const std::vector<Case> cases = {
      {"silent in the handshake", HandheldFault::kSilentInHandshake,
       "handshake: no answer within 1 s"},
      {"wrong ritual 2", HandheldFault::kWrongRitual2,
       "handshake: handheld ritual 2 (0x92): 8 bytes, not 50"},
      {"closes after the handshake", HandheldFault::kClosesAfterHandshake,
       "ReadUserInfo: the handheld closed the connection"},
      {"closes inside its answer", HandheldFault::kClosesInsideAnswer,
       "ReadUserInfo: the handheld closed the connection in the middle of a packet"},
      {"silent", HandheldFault::kSilent, "ReadUserInfo: no answer within 1 s"},
      {"wrong transaction id", HandheldFault::kWrongTransactionId,
       "ReadUserInfo: answer with transaction id 0x43, expected 0x03"},
      {"answers another function", HandheldFault::kAnswersAnotherFunction,
       "ReadUserInfo: response to function 0x11, expected 0x10"},
      {"malformed answer", HandheldFault::kMalformedAnswer, "ReadUserInfo: malformed answer: "},
      {"a packet of 1 MiB", HandheldFault::kOversizedLength,
       "ReadUserInfo: broken packet stream: packet announces a payload of 1048576 bytes, more "
       "than the 66560 allowed"},
      {"not a data packet", HandheldFault::kNotADataPacket,
       "ReadUserInfo: broken packet stream: packet of type 2, not 1 (data)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os::TcpSocket desktop, handheld;
    std::string why;
    ASSERT_TRUE(LoopbackPair(&handheld, &desktop, &why)) << why;
    std::thread handheldThread(MisbehavingHandheld, std::move(handheld), c.fault);
    // The expected text itself tells where the failure belongs: one that begins with "handshake: "
    // must come from Handshake, any other from the call after a good handshake.
    const bool inHandshake = StartsWith(c.text, "handshake: ");
    {
      // The inner block destroys the link, and so closes its socket, before the join below; a
      // handheld sitting in WaitForClose would otherwise hold up the test.
      DesktopLink link(NetSyncTransport::OverTcp(std::move(desktop), kShortTimeoutMs));
      const Clock::time_point start = Clock::now();
      std::string first, again;
      DlpResponse response;
      const bool shook = link.Handshake(&first);
      EXPECT_EQ(shook, !inHandshake) << first;
      if (shook) {
        EXPECT_FALSE(
            link.Call(DlpRequest{static_cast<uint8_t>(DlpFunction::kReadUserInfo), {}}, &response,
                      &first));
      }
      // Allows one timeout of 1000 ms plus two seconds for a slow machine, so a desktop that
      // waited with the long test timeout instead is meant to be caught.
      EXPECT_LT(MillisecondsSince(start), kShortTimeoutMs + 2000);
      EXPECT_TRUE(StartsWith(first, c.text)) << first;
      // The link is spent: the next call fails at once with the same text.
      EXPECT_FALSE(link.Call(DlpRequest{static_cast<uint8_t>(DlpFunction::kReadUserInfo), {}},
                             &response, &again));
      EXPECT_EQ(again, first);
    }
    handheldThread.join();
  }
}

enum class DesktopFault {
  kWrongRitual1,
  kClosesAfterHandshake,
  kSilent,
  kClosesInsideRequest,
  kMalformedRequest,
};

// The handheld opens the connection, so this side first waits for its ritual 1. The desktop's two
// ritual packets carry ids 1 and 2, which makes 3 the id of the first request.
void MisbehavingDesktop(os::TcpSocket socket, DesktopFault fault) {
  Frame frame;
  if (!ReceivePacket(socket, &frame)) return;
  if (fault == DesktopFault::kWrongRitual1) {
    // Ritual 2 is 46 bytes long where ritual 1 must have 50, as the expected text says.
    SendPacket(socket, 1, DesktopRitual2());
    return WaitForClose(socket);
  }
  if (!SendPacket(socket, 1, DesktopRitual1({0x7F000001, kNetSyncPort})) ||
      !ReceivePacket(socket, &frame) || !SendPacket(socket, 2, DesktopRitual2()) ||
      !ReceivePacket(socket, &frame)) {
    return;
  }
  std::string why;
  switch (fault) {
    case DesktopFault::kClosesAfterHandshake: return;
    case DesktopFault::kClosesInsideRequest: {
      // Cut off inside the six-byte header, before the length is complete, whereas the misbehaving
      // handheld is cut off inside the payload.
      const uint8_t part[] = {kFrameTypeData, 3, 0};
      os::SendAll(socket, part, sizeof part, kTestTimeoutMs, &why);
      return;
    }
    // 0x90 is function 0x10 with the bit that marks an answer, which has no place in a request;
    // the packet around it is in order.
    case DesktopFault::kMalformedRequest: SendPacket(socket, 3, {0x90, 0}); break;
    default: break;
  }
  WaitForClose(socket);
}

TEST(LinkTest, HandheldFailsClearlyOnAMisbehavingDesktop) {
  struct Case {
    const char* name;
    DesktopFault fault;
    // Set only for a close between two packets, which is how a session normally ends. A close
    // inside a packet, a timeout and a malformed request are failures and leave it false.
    bool closed;       // NextRequest's *closed
    std::string text;  // what the text begins with
  };
  const std::vector<Case> cases = {
      {"wrong ritual 1", DesktopFault::kWrongRitual1, false,
       "handshake: desktop ritual 1 (0x12): 46 bytes, not 50"},
      {"closes after the handshake", DesktopFault::kClosesAfterHandshake, true,
       "the desktop closed the connection"},
      {"silent", DesktopFault::kSilent, false, "no request within 1 s"},
      {"closes inside a request", DesktopFault::kClosesInsideRequest, false,
       "the desktop closed the connection in the middle of a packet"},
      {"malformed request", DesktopFault::kMalformedRequest, false, "malformed request: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os::TcpSocket desktop, handheld;
    std::string why;
    ASSERT_TRUE(LoopbackPair(&handheld, &desktop, &why)) << why;
    std::thread desktopThread(MisbehavingDesktop, std::move(desktop), c.fault);
    {
      HandheldLink link(NetSyncTransport::OverTcp(std::move(handheld), kShortTimeoutMs));
      const Clock::time_point start = Clock::now();
      const bool inHandshake = StartsWith(c.text, "handshake: ");
      std::string text;
      // Starts as the opposite of what is expected, so the check below passes only if NextRequest
      // really sets it, to false as well as to true.
      bool closed = !c.closed;
      const bool shook = link.Handshake(&text);
      EXPECT_EQ(shook, !inHandshake) << text;
      if (shook) {
        DlpRequest request;
        EXPECT_FALSE(link.NextRequest(&request, &closed, &text));
        EXPECT_EQ(closed, c.closed);
      }
      EXPECT_LT(MillisecondsSince(start), kShortTimeoutMs + 2000);
      EXPECT_TRUE(StartsWith(text, c.text)) << text;
      std::string none;
      // After a failed handshake or a failed NextRequest there is no request to answer, so Respond
      // must refuse.
      EXPECT_FALSE(link.Respond(DlpResponse{}, &none));
    }
    desktopThread.join();
  }
}

}  // namespace
}  // namespace sormel::palm
