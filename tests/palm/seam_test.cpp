// The link ends, the desktop's session and the handheld's serve loop over a
// byte stream in memory: nothing in them needs a socket. The NetSync
// transport runs over the in-memory pair as it runs over TCP.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "palm/desktop/desktop_session.h"
#include "palm/device/folder_handheld.h"
#include "palm/device/handheld_session.h"
#include "palm/dlp/dlp.h"
#include "palm/dlp/dlp_calls.h"
#include "palm/link/link.h"
#include "palm/link/netsync.h"
#include "tests/palm/loopback.h"
#include "tests/palm/memory_stream.h"

namespace sormel::palm {
namespace {

using testing::kTestTimeoutMs;
using testing::MemoryStreamPair;
namespace fs = std::filesystem;

bool StartsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

// What the echoing handheld saw.
struct EchoRun {
  RitualAddress desktopAddress;
  std::vector<uint8_t> ids;
  bool endedClosed = false;
  std::string why;
};

// Answers each request with its own function and arguments until the
// desktop closes; the link and its stream are the thread's own.
void EchoOverMemory(std::unique_ptr<NetSyncTransport> transport, EchoRun* run) {
  const NetSyncTransport& netsync = *transport;
  HandheldLink link(std::move(transport));
  if (!link.Handshake(&run->why)) return;
  run->desktopAddress = netsync.peerAddress();
  for (;;) {
    DlpRequest request;
    bool closed = false;
    if (!link.NextRequest(&request, &closed, &run->why)) {
      run->endedClosed = closed;
      return;
    }
    run->ids.push_back(link.transactionId());
    if (!link.Respond(DlpResponse{request.function, kDlpErrNone, request.args}, &run->why)) return;
  }
}

TEST(SeamTest, LinkEndsCallInTurnOverAnInMemoryStream) {
  std::unique_ptr<os::ByteStream> desktopEnd, handheldEnd;
  MemoryStreamPair(&desktopEnd, &handheldEnd);
  const RitualAddress desktopAnnounces{0x0A000001, kNetSyncPort};
  const RitualAddress handheldAnnounces{0xC0A80105, 0x1234};
  auto handheldTransport =
      std::make_unique<NetSyncTransport>(std::move(handheldEnd), kTestTimeoutMs);
  handheldTransport->SetAnnouncedAddress(handheldAnnounces);
  handheldTransport->SetWordOrder(RitualWordOrder::kLittleEndian);
  auto desktopTransport = std::make_unique<NetSyncTransport>(std::move(desktopEnd), kTestTimeoutMs);
  desktopTransport->SetAnnouncedAddress(desktopAnnounces);
  const NetSyncTransport& desktopNetsync = *desktopTransport;

  EchoRun run;
  std::thread handheld(EchoOverMemory, std::move(handheldTransport), &run);
  std::vector<uint8_t> ids;
  {
    DesktopLink link(std::move(desktopTransport));
    std::string why;
    ASSERT_TRUE(link.Handshake(&why)) << why;
    EXPECT_EQ(desktopNetsync.peerAddress().ipv4, handheldAnnounces.ipv4);
    EXPECT_EQ(desktopNetsync.peerAddress().port, handheldAnnounces.port);
    // A second handshake is refused and the link goes on.
    EXPECT_FALSE(link.Handshake(&why));
    EXPECT_EQ(why, "handshake: done already");
    for (uint8_t k = 0; k < 3; ++k) {
      const DlpRequest request{static_cast<uint8_t>(DlpFunction::kReadRecord),
                               {DlpArg{kDlpFirstArgId, std::vector<uint8_t>(k + 1u, k)}}};
      DlpResponse response;
      ASSERT_TRUE(link.Call(request, &response, &why)) << why;
      EXPECT_EQ(response.function, request.function);
      ASSERT_EQ(response.args.size(), 1u);
      EXPECT_EQ(response.args[0].data, request.args[0].data);
      ids.push_back(link.lastTransactionId());
    }
  }  // closes the desktop's end
  handheld.join();

  EXPECT_EQ(run.desktopAddress.ipv4, desktopAnnounces.ipv4);
  EXPECT_EQ(run.desktopAddress.port, desktopAnnounces.port);
  // The handshake took ids 1 and 2.
  EXPECT_EQ(ids, (std::vector<uint8_t>{3, 4, 5}));
  EXPECT_EQ(run.ids, ids);
  EXPECT_TRUE(run.endedClosed) << run.why;
}

// A HotSync log of `lines` lines of 100 bytes each.
std::string LogOfLines(size_t lines) {
  std::string log;
  for (size_t i = 0; i < lines; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(99, '.');
    log += line + "\n";
  }
  return log;
}

struct ServeRun {
  device::HandheldSessionResult result;
  std::vector<uint8_t> functions;  // of each request answered, in turn
  uint16_t endStatus = 0xFFFF;     // what EndOfSync asked for
};

void ServeOverMemory(std::unique_ptr<os::ByteStream> stream, device::FolderHandheld* handheld,
                     device::HandheldSessionOptions options, ServeRun* run) {
  options.answered = [run](const DlpRequest& request, const DlpResponse&) {
    run->functions.push_back(request.function);
    EndOfSyncRequest end;
    std::string error;
    if (request.function == uint8_t(DlpFunction::kEndOfSync) &&
        DecodeRequest(request, &end, &error)) {
      run->endStatus = end.status;
    }
  };
  HandheldLink link(std::make_unique<NetSyncTransport>(std::move(stream), kTestTimeoutMs));
  run->result = device::RunHandheldSession(link, *handheld, options);
}  // closes the handheld's end, as a cut does

TEST(SeamTest, DesktopSessionWithTheServeLoopOverAnInMemoryStream) {
  using End = device::HandheldSessionResult::End;
  const auto f = [](DlpFunction function) { return static_cast<uint8_t>(function); };
  struct Case {
    const char* name;
    device::HandheldSessionOptions options;
    bool succeeded;         // what the desktop reports at the end
    std::string openFails;  // what the session's Open fails with ("": it opens)
    End end;
    std::vector<uint8_t> answered;
    uint16_t endStatus;
  };
  const std::vector<uint8_t> opening = {f(DlpFunction::kReadSysInfo), f(DlpFunction::kReadUserInfo),
                                        f(DlpFunction::kOpenConduit)};
  std::vector<uint8_t> whole = opening;
  whole.insert(whole.end(), {f(DlpFunction::kReadSysInfo), f(DlpFunction::kAddSyncLogEntry),
                             f(DlpFunction::kEndOfSync)});
  const std::vector<Case> cases = {
      {"a sync that succeeds", {}, true, "", End::kEnded, whole, kDlpEndNormal},
      {"a sync that fails", {}, false, "", End::kEnded, whole, kDlpEndOther},
      {"the user cancels",
       {0, {{DlpFunction::kOpenConduit, 1, kDlpErrCancelSync}}, {}},
       true,
       "OpenConduit: the handheld answered DLP error 18",
       End::kClosedTooEarly,
       opening,
       0xFFFF},
      {"cut at ReadUserInfo",
       {2, {}, {}},
       true,
       "ReadUserInfo: the handheld closed the connection",
       End::kCut,
       {f(DlpFunction::kReadSysInfo)},
       0xFFFF},
  };
  const std::string log = LogOfLines(50);  // 5000 bytes: 40 whole lines fit 4 KiB with the NUL
  const std::string keptLog = LogOfLines(40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = fs::path(::testing::TempDir()) / "seam_handheld";
    fs::remove_all(folder);
    fs::create_directories(folder);
    device::FolderHandheld handheld(folder.string(), "Ann Smith");
    std::unique_ptr<os::ByteStream> desktopEnd, handheldEnd;
    MemoryStreamPair(&desktopEnd, &handheldEnd);
    ServeRun run;
    std::thread serving(ServeOverMemory, std::move(handheldEnd), &handheld, c.options, &run);
    {
      desktop::DesktopSession session(
          DesktopLink(std::make_unique<NetSyncTransport>(std::move(desktopEnd), kTestTimeoutMs)));
      std::string why;
      const bool opened = session.Open(&why);
      EXPECT_EQ(opened, c.openFails.empty()) << why;
      EXPECT_TRUE(StartsWith(why, c.openFails)) << why;
      if (opened) {
        EXPECT_EQ(session.userName(), "Ann Smith");
        // A conduit's call passed through as bytes, and one that is not a
        // request, refused before anything is sent.
        std::vector<uint8_t> answer;
        EXPECT_FALSE(session.Exchange(std::vector<uint8_t>{0x10}, &answer, &why));
        EXPECT_TRUE(StartsWith(why, "the request to send is malformed: ")) << why;
        ASSERT_TRUE(session.Exchange(EncodeDlpRequest(Encode(ReadSysInfoRequest{})), &answer, &why))
            << why;
        DlpResponse response;
        ASSERT_TRUE(DecodeDlpResponse(answer, &response, &why)) << why;
        EXPECT_EQ(response.function, f(DlpFunction::kReadSysInfo));
        EXPECT_EQ(response.error, kDlpErrNone);
        EXPECT_TRUE(session.Finish(log, c.succeeded, &why)) << why;
      }
    }  // closes the desktop's end
    serving.join();
    EXPECT_EQ(run.result.end, c.end) << run.result.why;
    EXPECT_EQ(run.functions, c.answered);
    EXPECT_EQ(run.endStatus, c.endStatus);
    if (c.end == End::kCut) {
      EXPECT_EQ(run.result.requests, c.options.cutAt);
      EXPECT_EQ(run.result.cutFunction, f(DlpFunction::kReadUserInfo));
    }
    if (c.end == End::kEnded) {
      EXPECT_EQ(run.result.requests, c.answered.size());
      ASSERT_EQ(handheld.syncLog().size(), 1u);
      EXPECT_EQ(handheld.syncLog()[0], keptLog);
      EXPECT_TRUE(handheld.writeBackError().empty()) << handheld.writeBackError();
    } else {
      EXPECT_TRUE(handheld.syncLog().empty());
    }
    fs::remove_all(folder);
  }
}

// Only the ends of what a desktop walks through, and blocks a database may
// lack, are normal answers; a database that is not there, and every other
// error, stays a problem to report.
TEST(ServeTest, NormalAnswersAreTheEndsOfWalksOnly) {
  const struct {
    DlpFunction function;
    uint16_t error;
    bool normal;
  } cases[] = {
      {DlpFunction::kReadDbList, kDlpErrNotFound, true},
      {DlpFunction::kReadRecord, kDlpErrNotFound, true},
      {DlpFunction::kReadNextModifiedRecord, kDlpErrNotFound, true},
      {DlpFunction::kReadAppBlock, kDlpErrNotFound, true},
      {DlpFunction::kReadSortBlock, kDlpErrNotFound, true},
      {DlpFunction::kOpenDb, kDlpErrNotFound, false},
      {DlpFunction::kDeleteRecord, kDlpErrNotFound, false},
      {DlpFunction::kReadDbList, kDlpErrSystem, false},
      {DlpFunction::kReadRecord, kDlpErrNoneOpen, false},
      {DlpFunction::kReadDbList, kDlpErrNone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(DlpFunctionName(uint8_t(c.function))) + " " + std::to_string(c.error));
    EXPECT_EQ(device::NormalAnswerText(uint8_t(c.function), c.error) != nullptr, c.normal);
  }
}

}  // namespace
}  // namespace sormel::palm
