// Whole HotSyncs of a generated handheld whose databases are reached over
// DLP, with the folder handheld answering: the Sync Manager's link backend
// must give the conduit exactly what the folder gives, in success and in
// every failure; and a link that breaks at any request loses nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "palm/device/folder_handheld.h"
#include "palm/dlp/dlp_calls.h"
#include "standins/syncmgr/syncmgr.h"
#include "tests/reliability/reliability_fixture.h"

namespace sormel::test::reliability {
namespace {

using palm::DlpFunction;

// The handheld end of an in-process link: each exchange is answered by the
// folder handheld, until the exchange numbered cutAt (1 = the first), where
// the link breaks.
struct InProcessLink {
  explicit InProcessLink(const std::string& folder) : handheld(folder, "Test User") {}

  static int32_t Exchange(void* ctx, const uint8_t* request, uint32_t requestSize, uint8_t* answer,
                          uint32_t answerRoom, uint32_t* answerSize, char* why, uint32_t whyRoom) {
    auto* self = static_cast<InProcessLink*>(ctx);
    if (++self->exchanges == self->cutAt) {
      std::snprintf(why, whyRoom, "the handheld closed the connection");
      return 1;
    }
    palm::DlpRequest message;
    std::string error;
    EXPECT_TRUE(palm::DecodeDlpRequest({request, requestSize}, &message, &error)) << error;
    self->functions.push_back(DlpFunction(message.function));
    std::vector<uint8_t> bytes = palm::EncodeDlpResponse(self->handheld.Answer(message));
    if (self->alter && DlpFunction(message.function) == self->altered) self->alter(bytes);
    if (bytes.size() > answerRoom) return 1;
    std::memcpy(answer, bytes.data(), bytes.size());
    *answerSize = uint32_t(bytes.size());
    return 0;
  }

  // What the sync host does after the conduit: the log, then the end of the
  // sync, at which the handheld writes its changed databases.
  void EndSync() {
    palm::AddSyncLogEntryRequest log;
    log.text = "Sormel OK\n";
    handheld.Answer(palm::Encode(log));
    const palm::DlpResponse end = handheld.Answer(palm::Encode(palm::EndOfSyncRequest{}));
    EXPECT_EQ(end.error, palm::kDlpErrNone) << handheld.writeBackError();
  }

  palm::device::FolderHandheld handheld;
  uint32_t exchanges = 0;
  uint32_t cutAt = 0;
  // Where set, every answer to `altered` is changed so on its way back.
  DlpFunction altered{};
  std::function<void(std::vector<uint8_t>&)> alter;
  std::vector<DlpFunction> functions;
};

class LinkTest : public ReliabilityFixture {
 protected:
  // A HotSync over a link to the staged handheld; the sync is ended (and
  // the handheld's changes written) unless the link broke.
  int32_t SyncOverLink(InProcessLink& link) {
    EXPECT_EQ(SyncHostSetLink(&InProcessLink::Exchange, &link), 0);
    const int32_t result = Sync();
    EXPECT_EQ(SyncHostSetLink(nullptr, nullptr), 0);
    if (link.cutAt == 0 || link.exchanges < link.cutAt) link.EndSync();
    return result;
  }
};

// A clean HotSync over the link gives what the folder gives: result,
// trace, HotSync log, events file and databases; and it asks for exactly
// the requests of the conduit's calls.
TEST_F(LinkTest, HotSyncOverTheLinkIsTheFolderHotSync) {
  Stage();
  auto link = std::make_unique<InProcessLink>(handheld_.string());
  const int32_t result = SyncOverLink(*link);
  ExpectOutcome(ExpectedOutcome(hh_, {}), result, LogEntries());
  EXPECT_TRUE(messages_.empty());

  const auto calls = ExpectedOutcome(hh_, {}).calls;
  const auto count = [&](DlpFunction f) {
    return uint32_t(std::count(link->functions.begin(), link->functions.end(), f));
  };
  EXPECT_EQ(count(DlpFunction::kOpenDb), calls.at("open"));
  EXPECT_EQ(count(DlpFunction::kReadOpenDbInfo), calls.at("count"));
  EXPECT_EQ(count(DlpFunction::kReadRecord), calls.at("read"));
  EXPECT_EQ(count(DlpFunction::kWriteRecord), calls.at("write"));
  EXPECT_EQ(count(DlpFunction::kDeleteRecord), calls.at("purge"));
  EXPECT_EQ(count(DlpFunction::kCloseDb), calls.at("open"));
}

// A DLP error at each request of each kind in turn: the conduit sees the
// status of that DLP error and goes on exactly as when the same call fails
// with the folder, and the Sync Manager names the request and database.
TEST_F(LinkTest, DlpErrorAtEachRequestIsTheSameCallFailing) {
  const struct {
    DlpFunction function;
    const char* op;
  } kinds[] = {{DlpFunction::kOpenDb, "open"},
               {DlpFunction::kReadOpenDbInfo, "count"},
               {DlpFunction::kReadRecord, "read"},
               {DlpFunction::kWriteRecord, "write"},
               {DlpFunction::kDeleteRecord, "purge"}};
  const int32_t status = kSyncErrDlpBase + palm::kDlpErrSystem;
  for (const auto& kind : kinds) {
    const uint32_t calls = ExpectedOutcome(hh_, {}).calls.at(kind.op);
    ASSERT_GT(calls, 0u) << kind.op;
    for (uint32_t nth = 1; nth <= calls; ++nth) {
      SCOPED_TRACE(std::string(kind.op) + " request " + std::to_string(nth) + " fails");
      Stage();
      auto link = std::make_unique<InProcessLink>(handheld_.string());
      link->handheld.InjectError(kind.function, nth, palm::kDlpErrSystem);
      const int32_t result = SyncOverLink(*link);
      ExpectOutcome(ExpectedOutcome(hh_, {kind.op, nth, status}), result, LogEntries());
      ASSERT_EQ(messages_.size(), 1u);
      EXPECT_NE(
          messages_[0].find(std::string(palm::DlpFunctionName(uint8_t(kind.function))) + " \"KRZ7"),
          std::string::npos)
          << messages_[0];
      EXPECT_NE(messages_[0].find("DLP error 1 ("), std::string::npos) << messages_[0];
      EXPECT_NE(messages_[0].find("(status 0x4201)"), std::string::npos) << messages_[0];
    }
  }
}

// The link breaks at each request in turn: the HotSync fails with the link
// status, saying at which request; the handheld, which never saw the end of
// the sync, keeps every database as it was; and nothing is lost.
TEST_F(LinkTest, LinkBreakingAtEachRequestLosesNothing) {
  uint32_t requests = 0;
  {
    Stage();
    InProcessLink clean(handheld_.string());
    ASSERT_EQ(SyncOverLink(clean), 0);
    requests = clean.exchanges;
  }
  ASSERT_GT(requests, 10u);
  for (uint32_t cut = 1; cut <= requests; ++cut) {
    SCOPED_TRACE("the link breaks at request " + std::to_string(cut));
    Stage();
    auto link = std::make_unique<InProcessLink>(handheld_.string());
    link->cutAt = cut;
    const int32_t result = SyncOverLink(*link);
    EXPECT_EQ(result, kSyncErrLink);
    EXPECT_EQ(link->exchanges, cut) << "nothing is asked of a broken link";
    ASSERT_FALSE(messages_.empty());
    EXPECT_NE(messages_[0].find("the handheld closed the connection (status 0x4111)"),
              std::string::npos)
        << messages_[0];
    const auto now = ReadHandheld(handheld_);
    EXPECT_EQ(now, hh_.old);
    ExpectNothingLost(hh_, oldEvents_, Events(), now);
  }
}

// An answer that is no answer to its request (another function's, a result
// cut short) breaks the link, named as malformed after the request and its
// database; an answer with nothing to read but its error word is taken on
// that word, arguments or not.
TEST_F(LinkTest, MalformedAnswersBreakTheLinkAndBareAnswersCountByTheirErrorWord) {
  const struct {
    const char* what;
    DlpFunction function;
    std::function<void(std::vector<uint8_t>&)> alter;
    std::string says;  // empty: the HotSync is the clean one
  } cases[] = {
      {"another function's answer", DlpFunction::kOpenDb,
       [](std::vector<uint8_t>& a) { a[0] = 0x18 | palm::kDlpResponseFlag; },
       "\": the handheld's answer is malformed: response to function 0x18, expected 0x17 "
       "(status 0x4111)"},
      {"a result cut short", DlpFunction::kReadOpenDbInfo,
       [](std::vector<uint8_t>& a) {
         a.resize(palm::kDlpResponseHeaderSize + 3);
         a[palm::kDlpResponseHeaderSize + 1] = 1;  // the argument's length
       },
       "\": the handheld's answer is malformed: ReadOpenDBInfo result: argument 0x20 (1 bytes): "
       "ends before record count at byte 0 (status 0x4111)"},
      {"CloseDB answered with an argument", DlpFunction::kCloseDb,
       [](std::vector<uint8_t>& a) {
         a[palm::kDlpArgCountOffset] = 1;
         a.insert(a.end(), {palm::kDlpFirstArgId, 0});
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stage();
    auto link = std::make_unique<InProcessLink>(handheld_.string());
    link->altered = c.function;
    link->alter = c.alter;
    const int32_t result = SyncOverLink(*link);
    if (c.says.empty()) {
      ExpectOutcome(ExpectedOutcome(hh_, {}), result, LogEntries());
      EXPECT_TRUE(messages_.empty());
      continue;
    }
    EXPECT_EQ(result, kSyncErrLink);
    ASSERT_FALSE(messages_.empty());
    const std::string name = palm::DlpFunctionName(uint8_t(c.function));
    EXPECT_NE(messages_[0].find(name + " \"KRZ7"), std::string::npos) << messages_[0];
    EXPECT_NE(messages_[0].find(c.says), std::string::npos) << messages_[0];
  }
}

}  // namespace
}  // namespace sormel::test::reliability
