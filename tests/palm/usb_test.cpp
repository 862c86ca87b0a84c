// Handhelds on USB with no device attached: a fake device whose control
// requests answer as scripted and whose bulk pipes are queues. The known
// devices, the connection-info answers written by hand from their layout,
// the fallbacks when a device answers neither, the byte stream over the
// bulk pipes, the protocol a handheld's first bytes begin, and a recorded
// USB session of a real handheld played through the fake device's pipes to
// our desktop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/hex_text.h"
#include "palm/dlp/dlp.h"
#include "palm/link/handshake.h"
#include "palm/link/link.h"
#include "palm/link/netsync.h"
#include "palm/link/usb_handheld.h"
#include "platform/os/usb.h"
#include "tests/palm/recordings.h"

namespace sormel::palm {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// This is the budget handed to the code under test, not the time a test takes. WaitOut cuts every
// simulated wait to 50 ms, so a scripted time-out costs far less than this unless the caller keeps
// retrying.
constexpr int kTimeoutMs = 2000;

// What the fake device does, shared between the test and the device (which
// the code under test owns).
struct FakeUsb {
  // The defaults are vendor, product, bus 3 and address 7. Tests that check error texts rely on
  // them and expect "usb 3-7 (0830:0070)", so changing them breaks those expectations.
  os::UsbDeviceId id{0x0830, 0x0070, 3, 7};
  std::vector<os::UsbEndpoint> bulkEndpoints;
  // Answers by request type and request; a request with no answer stalls.
  struct Answer {
    os::UsbResult result = os::UsbResult::kOk;
    Bytes bytes;
    // ControlIn adds this to the reported length without writing anything further. It lets a test
    // check that a length is compared with the room before it is believed.
    size_t reportedExtra = 0;  // claims this many bytes more than it gives
  };
  // The key holds only the request type and request code. Value and index take no part in the
  // lookup, which is why Asked checks them separately.
  std::map<std::pair<uint8_t, uint8_t>, Answer> answers;
  // Requests are noted before the gone, missing-answer and failure checks, so this counts
  // attempts, not successes.
  std::vector<os::UsbSetup> asked;

  uint8_t inEndpoint = 0x82;
  uint8_t outEndpoint = 0x02;
  // An empty entry is a transfer of zero bytes, which is a successful read. That differs from an
  // exhausted queue, which times out.
  std::vector<Bytes> bulkIn;  // one bulk transfer each, taken in order
  size_t bulkInAt = 0;
  Bytes bulkOut;
  size_t writeLimit = 0;      // bytes taken per write (0: all)
  size_t largestWrite = 0;    // the largest write asked
  bool writesStuck = false;   // writes time out, taking nothing
  size_t readOverReport = 0;  // a read claims this many bytes more than room
  // Every transfer call checks this afresh, so a test can set it between two calls to unplug the
  // device in mid-stream.
  bool gone = false;

  // A recorded session instead of the queues: the handheld's chunks are
  // handed out only once the desktop sent every byte recorded before them,
  // and what the desktop sends must be what was recorded.
  const std::vector<testing::Chunk>* script = nullptr;
  // Both directions share one position: scriptAt is the chunk in progress and chunkAt the bytes of
  // it already passed. Finishing a chunk moves scriptAt on and sets chunkAt back to 0, so scriptAt
  // reaching the script's size means the whole session was played.
  size_t scriptAt = 0;
  size_t chunkAt = 0;
  // Once set, this is not cleared, and ScriptWrite then fails on every later write that has bytes.
  // The first departure from the recording is the one that ends the session.
  std::string scriptError;

  // With no script this is false, not true, so a test that forgot to set one cannot pass by
  // checking for completion.
  bool ScriptDone() const { return script != nullptr && scriptAt == script->size(); }
};

// Waits as a device that does not answer does, a little.
void WaitOut(int timeoutMs) {
  // A wait of 2000 ms becomes 50, one of 20 stays 20, and a negative one becomes 50 so that no
  // call blocks for good. The sleep has to be real: a caller that retries until its own deadline
  // would otherwise spin through the loop.
  std::this_thread::sleep_for(
      std::chrono::milliseconds(timeoutMs < 0 ? 50 : std::min(timeoutMs, 50)));
}

// The state is held through a shared pointer because the stream takes ownership of the device. The
// test keeps its own reference and can still change the script or inspect what was sent after the
// device has been moved away.
class FakeUsbDevice final : public os::UsbDevice {
 public:
  explicit FakeUsbDevice(std::shared_ptr<FakeUsb> fake) : fake_(std::move(fake)) {}

  const os::UsbDeviceId& id() const override { return fake_->id; }
  std::vector<os::UsbEndpoint> BulkEndpoints() const override { return fake_->bulkEndpoints; }

  os::UsbResult ControlIn(const os::UsbSetup& setup, uint8_t* buffer, size_t room, int timeoutMs,
                          size_t* got, std::string* why) override {
    *got = 0;
    // This must come before the gone check. StopsWhenTheDeviceGoesAway expects one noted request,
    // the one that discovered the loss.
    fake_->asked.push_back(setup);
    if (fake_->gone) return Gone(why);
    const auto found = fake_->answers.find({setup.requestType, setup.request});
    if (found == fake_->answers.end()) {
      *why = os::UsbDeviceText(fake_->id) + ": the device refused the request";
      return os::UsbResult::kStalled;
    }
    const FakeUsb::Answer& answer = found->second;
    if (answer.result != os::UsbResult::kOk) {
      // Only a scripted time-out costs time; the other failures return at once, as a refusal from
      // a device would.
      if (answer.result == os::UsbResult::kTimedOut) WaitOut(timeoutMs);
      *why = os::UsbDeviceText(fake_->id) + ": scripted failure";
      return answer.result;
    }
    // The copy is bounded by the room while the reported length may exceed it. A 20-byte answer
    // with reportedExtra 1 writes at most 20 bytes but reports 21 when there is room for all of
    // it, so the overstatement never overruns the caller's buffer here.
    const size_t given = std::min(room, answer.bytes.size());
    std::copy_n(answer.bytes.begin(), given, buffer);
    *got = given + answer.reportedExtra;
    return os::UsbResult::kOk;
  }

  os::UsbResult ControlOut(const os::UsbSetup& setup, const uint8_t*, size_t, int,
                           std::string* why) override {
    fake_->asked.push_back(setup);
    if (fake_->gone) return Gone(why);
    return os::UsbResult::kOk;
  }

  os::UsbResult BulkRead(uint8_t endpoint, uint8_t* buffer, size_t room, int timeoutMs, size_t* got,
                         std::string* why) override {
    *got = 0;
    if (fake_->gone) return Gone(why);
    // Refusing other endpoints makes a mix-up of the pipes show as a failure, where a fake that
    // ignored the number would hide it.
    if (endpoint != fake_->inEndpoint) {
      *why = "read from endpoint " + HexByteText(endpoint) + ", not the HotSync in endpoint";
      return os::UsbResult::kFailed;
    }
    // A script replaces the queue completely: bulkIn, bulkInAt and readOverReport are not looked
    // at on this path.
    if (fake_->script != nullptr) return ScriptRead(buffer, room, timeoutMs, got, why);
    if (fake_->bulkInAt == fake_->bulkIn.size()) {
      WaitOut(timeoutMs);
      *why = "nothing to read";
      return os::UsbResult::kTimedOut;
    }
    // The whole transfer is used up by one read, even when it does not fit. Whatever lies past the
    // room is lost, so the check below fails the test if the code under test reads with a buffer
    // smaller than the transfer.
    const Bytes& transfer = fake_->bulkIn[fake_->bulkInAt++];
    EXPECT_LE(transfer.size(), room) << "a transfer larger than the read";
    *got = std::min(room, transfer.size());
    std::copy_n(transfer.begin(), *got, buffer);
    // The claim is based on the room, not on the transfer. With 4096 bytes of room and an extra of
    // 1 the reported length is 4097, however few bytes were copied.
    if (fake_->readOverReport > 0) *got = room + fake_->readOverReport;
    return os::UsbResult::kOk;
  }

  os::UsbResult BulkWrite(uint8_t endpoint, const uint8_t* data, size_t size, int timeoutMs,
                          size_t* sent, std::string* why) override {
    *sent = 0;
    if (fake_->gone) return Gone(why);
    if (endpoint != fake_->outEndpoint) {
      *why = "write to endpoint " + HexByteText(endpoint) + ", not the HotSync out endpoint";
      return os::UsbResult::kFailed;
    }
    // This notes the size asked for, before writeLimit shortens it, because the tests bound what
    // the stream asks and not what the device accepts.
    fake_->largestWrite = std::max(fake_->largestWrite, size);
    if (fake_->writesStuck) {
      WaitOut(timeoutMs);
      *why = "the device takes nothing";
      return os::UsbResult::kTimedOut;
    }
    // A limit produces short but successful writes. With writeLimit 64, a request for 100 bytes
    // reports 64 sent and the caller has to offer the other 36 again.
    const size_t taken = fake_->writeLimit == 0 ? size : std::min(size, fake_->writeLimit);
    // Only the bytes taken are compared with the recording. Checking the full size would advance
    // the script past bytes that the caller is going to send again after a short write.
    if (fake_->script != nullptr && !ScriptWrite(data, taken, why)) return os::UsbResult::kFailed;
    fake_->bulkOut.insert(fake_->bulkOut.end(), data, data + taken);
    *sent = taken;
    return os::UsbResult::kOk;
  }

 private:
  os::UsbResult Gone(std::string* why) const {
    *why = os::UsbDeviceText(fake_->id) + ": the device is gone";
    return os::UsbResult::kGone;
  }

  // A read stops at the end of the current chunk and leaves the rest for the next one. A 10-byte
  // chunk read with room for 4 comes out as 4, 4 and 2 bytes, whereas the plain queue would drop
  // what did not fit.
  os::UsbResult ScriptRead(uint8_t* buffer, size_t room, int timeoutMs, size_t* got,
                           std::string* why) {
    FakeUsb& f = *fake_;
    // ScriptDone is tested first because the index is past the end of the script once the session
    // is over. When the next chunk is the desktop's, the read times out, so code that waits for an
    // answer before sending its request does not get ahead of the recording.
    if (f.ScriptDone() || (*f.script)[f.scriptAt].fromDesktop) {
      WaitOut(timeoutMs);
      *why = "the handheld waits for the desktop";
      return os::UsbResult::kTimedOut;
    }
    const Bytes& chunk = (*f.script)[f.scriptAt].bytes;
    *got = std::min(room, chunk.size() - f.chunkAt);
    std::copy_n(chunk.begin() + static_cast<std::ptrdiff_t>(f.chunkAt), *got, buffer);
    f.chunkAt += *got;
    if (f.chunkAt == chunk.size()) {
      ++f.scriptAt;
      f.chunkAt = 0;
    }
    return os::UsbResult::kOk;
  }

  // The comparison runs byte by byte, so writes need not match the recorded chunk boundaries. One
  // write may cover two desktop chunks in a row, and one chunk may arrive over several writes.
  bool ScriptWrite(const uint8_t* data, size_t size, std::string* why) {
    FakeUsb& f = *fake_;
    for (size_t i = 0; i < size; ++i) {
      if (f.ScriptDone() || !(*f.script)[f.scriptAt].fromDesktop) {
        f.scriptError = "the desktop sent a byte where the handheld was to speak, at chunk " +
                        std::to_string(f.scriptAt);
      } else if ((*f.script)[f.scriptAt].bytes[f.chunkAt] != data[i]) {
        f.scriptError = "byte " + std::to_string(f.chunkAt) + " of chunk " +
                        std::to_string(f.scriptAt) + " differs from the recording";
      }
      // Returning before the position moves leaves scriptAt and chunkAt on the byte that differed.
      // Bytes matched earlier in the same write stay counted, but BulkWrite reports none of them
      // as sent.
      if (!f.scriptError.empty()) {
        *why = f.scriptError;
        return false;
      }
      if (++f.chunkAt == (*f.script)[f.scriptAt].bytes.size()) {
        ++f.scriptAt;
        f.chunkAt = 0;
      }
    }
    return true;
  }

  std::shared_ptr<FakeUsb> fake_;
};

// The device gets its own reference to the state, so the caller's pointer stays valid whichever of
// the two is destroyed first.
std::unique_ptr<os::UsbDevice> DeviceOf(const std::shared_ptr<FakeUsb>& fake) {
  return std::make_unique<FakeUsbDevice>(fake);
}

const KnownHandheld& Known(uint16_t vendorId, uint16_t productId) {
  const KnownHandheld* handheld = FindKnownHandheld(vendorId, productId);
  // An ASSERT macro returns from a void function and cannot be used here. The failure is recorded
  // instead, and a static empty entry is returned so that the reference stays valid and the
  // calling test can run on.
  EXPECT_NE(handheld, nullptr);
  static const KnownHandheld kNone{0, 0, "", UsbEndpointQuery::kNone, LinkProtocol::kUnknown};
  return handheld != nullptr ? *handheld : kNone;
}

// --- The known devices ---

TEST(KnownHandheldTest, FindsTheKnownDevicesWithHowToAskThem) {
  struct Case {
    uint16_t vendorId, productId;
    UsbEndpointQuery query;
    LinkProtocol protocol;
  };
  // The query varies within one vendor: 0x0830 appears with kExtendedThenBasic and with kNone, and
  // 0x054C with kEarlySony and with kExtendedThenBasic. The lookup must therefore use both ids.
  const Case cases[] = {
      {0x0830, 0x0070, UsbEndpointQuery::kExtendedThenBasic, LinkProtocol::kNetSync},  // Zire
      {0x0830, 0x0060, UsbEndpointQuery::kExtendedThenBasic, LinkProtocol::kNetSync},  // Tungsten
      {0x0830, 0x0080, UsbEndpointQuery::kNone, LinkProtocol::kNetSync},               // m100
      {0x082D, 0x0100, UsbEndpointQuery::kBasic, LinkProtocol::kSerial},               // Visor
      {0x082D, 0x0300, UsbEndpointQuery::kExtendedThenBasic, LinkProtocol::kNetSync},  // Treo 600
      {0x054C, 0x0038, UsbEndpointQuery::kEarlySony, LinkProtocol::kNetSync},          // CLIE S300
      {0x054C, 0x0169, UsbEndpointQuery::kExtendedThenBasic, LinkProtocol::kNetSync},  // CLIE TJ
      {0x091E, 0x0004, UsbEndpointQuery::kExtendedThenBasic, LinkProtocol::kNetSync},  // iQue 3600
      {0x12EF, 0x0100, UsbEndpointQuery::kExtendedThenBasic, LinkProtocol::kNetSync},  // Zodiac
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(os::UsbDeviceText({c.vendorId, c.productId, 0, 0}));
    const KnownHandheld* handheld = FindKnownHandheld(c.vendorId, c.productId);
    ASSERT_NE(handheld, nullptr);
    EXPECT_EQ(handheld->query, c.query);
    EXPECT_EQ(handheld->protocol, c.protocol);
  }
}

TEST(KnownHandheldTest, RefusesOtherDevices) {
  // Some of these share a vendor with a known device and differ only in the product id. The last
  // is the pair 0830:0070 with its halves swapped, which catches a lookup that confuses the order
  // of its arguments.
  const std::pair<uint16_t, uint16_t> others[] = {
      {0x0830, 0x0072}, {0x082D, 0x0101}, {0x1D6B, 0x0002}, {0x0000, 0x0000}, {0x0070, 0x0830}};
  for (const auto& [vendorId, productId] : others) {
    EXPECT_EQ(FindKnownHandheld(vendorId, productId), nullptr)
        << os::UsbDeviceText({vendorId, productId, 0, 0});
  }
}

TEST(KnownHandheldTest, EachDeviceIsListedOnce) {
  const auto table = KnownHandhelds();
  for (size_t i = 0; i < table.size(); ++i) {
    // Starting at i + 1 compares each pair of entries once and never an entry with itself. A
    // duplicate would matter because one of two entries for the same ids could carry a different
    // query or protocol.
    for (size_t j = i + 1; j < table.size(); ++j) {
      EXPECT_FALSE(table[i].vendorId == table[j].vendorId &&
                   table[i].productId == table[j].productId)
          << table[i].name << " and " << table[j].name;
    }
  }
}

TEST(KnownHandheldTest, PicksTheHandheldsAmongTheAttachedDevices) {
  // The second and fourth devices are known ones. Each has its own address, so the addresses 4 and
  // 9 show both which devices were picked and that their order was kept.
  const std::vector<os::UsbDeviceId> attached = {{0x1D6B, 0x0002, 1, 1},
                                                 {0x0830, 0x0061, 1, 4},
                                                 {0x046D, 0xC52B, 2, 3},
                                                 {0x082D, 0x0100, 2, 9}};
  const std::vector<os::UsbDeviceId> found = KnownHandheldsAmong(attached);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].address, 4);
  EXPECT_EQ(found[1].address, 9);
}

TEST(UsbDeviceTextTest, NamesBusAddressAndIds) {
  // Bus and address are printed in decimal, the ids as four lower-case hex digits with leading
  // zeros: 0x12EF becomes 12ef and 0x0100 becomes 0100.
  EXPECT_EQ(os::UsbDeviceText({0x0830, 0x0070, 1, 4}), "usb 1-4 (0830:0070)");
  EXPECT_EQ(os::UsbDeviceText({0x12EF, 0x0100, 12, 127}), "usb 12-127 (12ef:0100)");
}

TEST(UsbDeviceTest, OpeningADeviceThatIsNotThereFails) {
  std::unique_ptr<os::UsbDevice> device;
  std::string why;
  // This goes to the real USB layer, not the fake. USB device addresses end at 127, so 255 matches
  // nothing whatever is plugged into the machine running the test.
  EXPECT_FALSE(os::OpenUsbDevice(255, 255, &device, &why));
  EXPECT_EQ(device, nullptr);
  EXPECT_NE(why, "");
}

// --- The connection-info answers ---

struct InfoCase {
  const char* name;
  Bytes answer;
  bool ok;
  // Malformed cases leave this at its default and the loops do not compare it; for those they
  // check the result and that a reason was given.
  HotSyncEndpoints endpoints;  // when ok
};

TEST(ConnectionInfoTest, ParsesWellFormedAnswersAndRefusesMalformedOnes) {
  // The answer is a two-byte count, low byte first, then function and port for each slot. In {02
  // 00, 00 01, 02 02} there are two ports, the second has function 2, HotSync, on port 2, and port
  // 2 gives IN 0x82 and OUT 0x02. Slots past the count are ignored. Endpoint numbers run from 1 to
  // 15, since 0 is the control endpoint, so ports 0 and 16 are refused.
  const InfoCase cases[] = {
      // A Visor: a generic port on 1, HotSync on 2.
      {"two ports", {0x02, 0x00, 0x00, 0x01, 0x02, 0x02}, true, {0x82, 0x02}},
      {"HotSync first", {0x02, 0x00, 0x02, 0x03, 0x01, 0x01}, true, {0x83, 0x03}},
      {"only the ports counted", {0x01, 0x00, 0x02, 0x05}, true, {0x85, 0x05}},
      {"HotSync beyond the count", {0x01, 0x00, 0x00, 0x01, 0x02, 0x02}, false, {}},
      {"no HotSync port", {0x02, 0x00, 0x00, 0x01, 0x03, 0x02}, false, {}},
      {"no ports", {0x00, 0x00, 0x02, 0x02, 0x02, 0x02}, false, {}},
      {"empty", {}, false, {}},
      {"the count alone", {0x01}, false, {}},
      {"count past the data", {0x02, 0x00, 0x00, 0x01, 0x02}, false, {}},
      {"three ports", {0x03, 0x00, 0x02, 0x01, 0x02, 0x01, 0x02, 0x01}, false, {}},
      {"endpoint 0", {0x01, 0x00, 0x02, 0x00, 0x00, 0x00}, false, {}},
      {"endpoint 16", {0x01, 0x00, 0x02, 0x10, 0x00, 0x00}, false, {}},
  };
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(c.name);
    HotSyncEndpoints endpoints;
    std::string why;
    EXPECT_EQ(ParseConnectionInfo(c.answer, &endpoints, &why), c.ok) << why;
    if (c.ok) {
      EXPECT_EQ(endpoints, c.endpoints);
    } else {
      EXPECT_NE(why, "");
    }
  }
}

// One port of the extended answer: creator, port, endpoints, two zeros.
Bytes ExtPort(const char* creator, uint8_t port, uint8_t endpoints) {
  // The creator is written in wire order, so "cnys" stands for the HotSync port and "sync" must
  // not match. The endpoints byte holds IN in its high half and OUT in its low half: 0x23 means IN
  // 0x82 and OUT 0x03.
  return {static_cast<uint8_t>(creator[0]),
          static_cast<uint8_t>(creator[1]),
          static_cast<uint8_t>(creator[2]),
          static_cast<uint8_t>(creator[3]),
          port,
          endpoints,
          0x00,
          0x00};
}

// The count is passed in rather than taken from the ports, so a case can claim more or fewer than
// it supplies. ExtAnswer(2, 0, one port) is 12 bytes long while its count calls for 20.
Bytes ExtAnswer(uint8_t count, uint8_t differ, std::vector<Bytes> ports) {
  Bytes out = {count, differ, 0x00, 0x00};
  for (const Bytes& port : ports) out.insert(out.end(), port.begin(), port.end());
  return out;
}

TEST(ExtConnectionInfoTest, ParsesWellFormedAnswersAndRefusesMalformedOnes) {
  const Bytes none(8, 0);
  // The differ byte selects where the numbers come from. At 0 the port serves both ways, so port 2
  // gives 0x82 and 0x02, and port 0 is refused even though its endpoints byte is 0x22. At 1 the
  // port is ignored and the endpoints byte decides, so port 0 with 0x41 gives 0x84 and 0x01, while
  // 0x20 and 0x02 are refused because one half is 0.
  const InfoCase cases[] = {
      {"one port, one endpoint number",
       ExtAnswer(1, 0, {ExtPort("cnys", 2, 0), none}),
       true,
       {0x82, 0x02}},
      {"in and out differ", ExtAnswer(1, 1, {ExtPort("cnys", 0, 0x23), none}), true, {0x82, 0x03}},
      {"in and out differ the other way",
       ExtAnswer(1, 1, {ExtPort("cnys", 0, 0x41), none}),
       true,
       {0x84, 0x01}},
      {"HotSync second",
       ExtAnswer(2, 0, {ExtPort("gbed", 1, 0), ExtPort("cnys", 3, 0)}),
       true,
       {0x83, 0x03}},
      {"only the ports counted", ExtAnswer(1, 0, {ExtPort("cnys", 6, 0)}), true, {0x86, 0x06}},
      {"HotSync beyond the count",
       ExtAnswer(1, 0, {ExtPort("gbed", 1, 0), ExtPort("cnys", 3, 0)}),
       false,
       {}},
      {"creator in the other byte order",
       ExtAnswer(1, 0, {ExtPort("sync", 2, 0), none}),
       false,
       {}},
      {"no ports", ExtAnswer(0, 0, {none, none}), false, {}},
      {"three bytes", {0x01, 0x00, 0x00}, false, {}},
      {"count past the data", ExtAnswer(2, 0, {ExtPort("cnys", 2, 0)}), false, {}},
      {"a port cut short", {0x01, 0x00, 0x00, 0x00, 'c', 'n', 'y', 's', 0x02}, false, {}},
      {"three ports", ExtAnswer(3, 0, {ExtPort("cnys", 2, 0), none, none}), false, {}},
      {"port 0", ExtAnswer(1, 0, {ExtPort("cnys", 0, 0x22), none}), false, {}},
      {"out endpoint 0", ExtAnswer(1, 1, {ExtPort("cnys", 2, 0x20), none}), false, {}},
      {"in endpoint 0", ExtAnswer(1, 1, {ExtPort("cnys", 2, 0x02), none}), false, {}},
  };
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(c.name);
    HotSyncEndpoints endpoints;
    std::string why;
    EXPECT_EQ(ParseExtConnectionInfo(c.answer, &endpoints, &why), c.ok) << why;
    if (c.ok) {
      EXPECT_EQ(endpoints, c.endpoints);
    } else {
      EXPECT_NE(why, "");
    }
  }
}

TEST(DescriptorEndpointsTest, TakesTheFirstBulkPairOf64BytePackets) {
  struct Case {
    const char* name;
    std::vector<os::UsbEndpoint> bulk;
    bool ok;
    HotSyncEndpoints endpoints;
  };
  // An address with bit 0x80 set is an IN endpoint. In the second case the 16-byte pair is
  // skipped, 0x82 and 0x02 are the first of each direction with 64-byte packets, and the later
  // 0x83 does not replace 0x82. The size has to be exactly 64, so a 512-byte pair is refused.
  const Case cases[] = {
      {"a pair", {{0x81, 64}, {0x02, 64}}, true, {0x81, 0x02}},
      {"smaller packets passed over",
       {{0x81, 16}, {0x01, 16}, {0x82, 64}, {0x02, 64}, {0x83, 64}},
       true,
       {0x82, 0x02}},
      {"no OUT endpoint", {{0x81, 64}, {0x82, 64}}, false, {}},
      {"no IN endpoint", {{0x01, 64}}, false, {}},
      {"none", {}, false, {}},
      {"larger packets only", {{0x81, 512}, {0x02, 512}}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HotSyncEndpoints endpoints;
    std::string why;
    EXPECT_EQ(EndpointsFromDescriptors(c.bulk, &endpoints, &why), c.ok) << why;
    if (c.ok) {
      EXPECT_EQ(endpoints, c.endpoints);
    }
  }
}

// --- Asking a device, and the fallbacks ---

constexpr std::pair<uint8_t, uint8_t> kExtRequest{0xC2, 0x04};
constexpr std::pair<uint8_t, uint8_t> kBasicRequest{0xC2, 0x03};
// This request follows a usable basic answer, and its outcome does not matter. Several cases below
// leave it unscripted, so it stalls, and the endpoints are still found.
constexpr std::pair<uint8_t, uint8_t> kBytesRequest{0xC2, 0x01};

std::vector<std::pair<uint8_t, uint8_t>> Asked(const FakeUsb& fake) {
  std::vector<std::pair<uint8_t, uint8_t>> out;
  for (const os::UsbSetup& setup : fake.asked) {
    // The fake would answer a request whatever its value and index, so a wrong one would go
    // unnoticed if it were not checked here.
    EXPECT_EQ(setup.value, 0);
    EXPECT_EQ(setup.index, 0);
    out.emplace_back(setup.requestType, setup.request);
  }
  return out;
}

TEST(FindHotSyncEndpointsTest, TriesEachWayInTurn) {
  using Requests = std::vector<std::pair<uint8_t, uint8_t>>;
  // Each source names different endpoints, so the result alone shows which one was used: the
  // extended answer gives 0x83 and 0x04, the basic one 0x85 and 0x05, the descriptors 0x81 and
  // 0x01. Keep them distinct when adding cases.
  const Bytes ext = ExtAnswer(1, 1, {ExtPort("cnys", 0, 0x34), Bytes(8, 0)});
  const Bytes basic = {0x02, 0x00, 0x00, 0x01, 0x02, 0x05};
  const std::vector<os::UsbEndpoint> descriptors = {{0x81, 64}, {0x01, 64}};
  struct Case {
    const char* name;
    uint16_t productId;  // of a Palm (0x0830) device
    std::map<std::pair<uint8_t, uint8_t>, FakeUsb::Answer> answers;
    std::vector<os::UsbEndpoint> bulk;
    HotSyncEndpoints endpoints;
    // The expected text names the source that was finally used, while the list after it fixes
    // which requests were sent and in which order, including those that failed.
    std::string how;
    Requests asked;
  };
  // A refusal, a time-out, an overstated length and a well-formed answer without a HotSync port
  // all lead to the next source. The bytes request is expected only where the basic answer was
  // accepted. In the last case an extended answer is scripted on purpose, so an empty request list
  // proves that the device was never asked.
  const Case cases[] = {
      {"the extended answer",
       0x0070,
       {{kExtRequest, {os::UsbResult::kOk, ext, 0}},
        {kBasicRequest, {os::UsbResult::kOk, basic, 0}}},
       descriptors,
       {0x83, 0x04},
       "the extended connection info",
       {kExtRequest}},
      {"the basic answer when the extended one is refused",
       0x0070,
       {{kBasicRequest, {os::UsbResult::kOk, basic, 0}},
        {kBytesRequest, {os::UsbResult::kOk, {0, 1}, 0}}},
       descriptors,
       {0x85, 0x05},
       "the connection info",
       {kExtRequest, kBasicRequest, kBytesRequest}},
      {"the basic answer when the extended one has no HotSync port",
       0x0070,
       {{kExtRequest,
         {os::UsbResult::kOk, ExtAnswer(1, 0, {ExtPort("gbed", 1, 0), Bytes(8, 0)}), 0}},
        {kBasicRequest, {os::UsbResult::kOk, basic, 0}}},
       descriptors,
       {0x85, 0x05},
       "the connection info",
       {kExtRequest, kBasicRequest, kBytesRequest}},
      {"the basic answer when the extended one times out",
       0x0070,
       {{kExtRequest, {os::UsbResult::kTimedOut, {}, 0}},
        {kBasicRequest, {os::UsbResult::kOk, basic, 0}}},
       descriptors,
       {0x85, 0x05},
       "the connection info",
       {kExtRequest, kBasicRequest, kBytesRequest}},
      {"the descriptors when both are refused",
       0x0070,
       {},
       descriptors,
       {0x81, 0x01},
       "the descriptors",
       {kExtRequest, kBasicRequest}},
      {"the descriptors when an answer claims more than it could hold",
       0x0070,
       {{kExtRequest, {os::UsbResult::kOk, ext, 1}},
        {kBasicRequest, {os::UsbResult::kOk, basic, 1}}},
       descriptors,
       {0x81, 0x01},
       "the descriptors",
       {kExtRequest, kBasicRequest}},
      {"the descriptors when the basic answer is malformed",
       0x0070,
       {{kBasicRequest, {os::UsbResult::kOk, {0x02, 0x00, 0x02}, 0}}},
       descriptors,
       {0x81, 0x01},
       "the descriptors",
       {kExtRequest, kBasicRequest}},
      {"an m100 is not asked",
       0x0080,
       {{kExtRequest, {os::UsbResult::kOk, ext, 0}}},
       descriptors,
       {0x81, 0x01},
       "the descriptors",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeUsb>();
    // Only the product changes; the vendor stays at the default 0x0830, which is what Known is
    // asked for below.
    fake->id.productId = c.productId;
    fake->answers = c.answers;
    fake->bulkEndpoints = c.bulk;
    FakeUsbDevice device(fake);
    HotSyncEndpoints endpoints;
    std::string how, why;
    ASSERT_TRUE(FindHotSyncEndpoints(device, Known(0x0830, c.productId), kTimeoutMs, &endpoints,
                                     &how, &why))
        << why;
    EXPECT_EQ(endpoints, c.endpoints);
    EXPECT_EQ(how, c.how);
    EXPECT_EQ(Asked(*fake), c.asked);
  }
}

TEST(FindHotSyncEndpointsTest, AVisorIsAskedTheBasicRequestOnly) {
  auto fake = std::make_shared<FakeUsb>();
  fake->id = {0x082D, 0x0100, 1, 2};
  // This answer is valid and would give 0x84 and 0x04. It is there as a trap: if the extended
  // request were sent, both the endpoints and the request list would differ from what is expected.
  fake->answers[kExtRequest] = {os::UsbResult::kOk, ExtAnswer(1, 0, {ExtPort("cnys", 4, 0)}), 0};
  fake->answers[kBasicRequest] = {os::UsbResult::kOk, {0x02, 0x00, 0x00, 0x01, 0x02, 0x02}, 0};
  FakeUsbDevice device(fake);
  HotSyncEndpoints endpoints;
  std::string how, why;
  ASSERT_TRUE(
      FindHotSyncEndpoints(device, Known(0x082D, 0x0100), kTimeoutMs, &endpoints, &how, &why))
      << why;
  EXPECT_EQ(endpoints, (HotSyncEndpoints{0x82, 0x02}));
  EXPECT_EQ(Asked(*fake), (std::vector<std::pair<uint8_t, uint8_t>>{kBasicRequest, kBytesRequest}));
}

TEST(FindHotSyncEndpointsTest, AnEarlyClieIsAskedItsConfigurationAndInterface) {
  auto fake = std::make_shared<FakeUsb>();
  fake->id = {0x054C, 0x0038, 1, 2};
  // These are the standard requests for the current configuration and interface. Their answers
  // carry no endpoint numbers, so the endpoints still come from the descriptors set below.
  fake->answers[{0x80, 0x08}] = {os::UsbResult::kOk, {0x01}, 0};
  fake->answers[{0x81, 0x0A}] = {os::UsbResult::kOk, {0x00}, 0};
  fake->bulkEndpoints = {{0x82, 64}, {0x02, 64}};
  FakeUsbDevice device(fake);
  HotSyncEndpoints endpoints;
  std::string how, why;
  ASSERT_TRUE(
      FindHotSyncEndpoints(device, Known(0x054C, 0x0038), kTimeoutMs, &endpoints, &how, &why))
      << why;
  EXPECT_EQ(endpoints, (HotSyncEndpoints{0x82, 0x02}));
  EXPECT_EQ(how, "the descriptors");
  EXPECT_EQ(Asked(*fake), (std::vector<std::pair<uint8_t, uint8_t>>{{0x80, 0x08}, {0x81, 0x0A}}));
}

TEST(FindHotSyncEndpointsTest, FailsNamingTheDeviceWhenNothingGivesEndpoints) {
  auto fake = std::make_shared<FakeUsb>();
  // Both requests stall for want of an answer, and an IN endpoint alone makes no pair, so every
  // source fails in turn.
  fake->bulkEndpoints = {{0x81, 64}};
  FakeUsbDevice device(fake);
  HotSyncEndpoints endpoints;
  std::string how, why;
  EXPECT_FALSE(
      FindHotSyncEndpoints(device, Known(0x0830, 0x0070), kTimeoutMs, &endpoints, &how, &why));
  // Searching backwards from position 0 can only match at the start, so this is a prefix check.
  // The two checks after it require the text to keep the reasons of the earlier sources and not
  // just the last one.
  EXPECT_EQ(why.rfind("usb 3-7 (0830:0070): no HotSync endpoints", 0), 0u) << why;
  EXPECT_NE(why.find("extended connection info"), std::string::npos) << why;
  EXPECT_NE(why.find("no bulk OUT endpoint"), std::string::npos) << why;
}

TEST(FindHotSyncEndpointsTest, StopsWhenTheDeviceGoesAway) {
  auto fake = std::make_shared<FakeUsb>();
  fake->gone = true;
  // The descriptors hold a usable pair, so falling through to them would succeed. The test
  // requires that losing the device ends the search at the first request, unlike a refusal or a
  // time-out.
  fake->bulkEndpoints = {{0x81, 64}, {0x01, 64}};
  FakeUsbDevice device(fake);
  HotSyncEndpoints endpoints;
  std::string how, why;
  EXPECT_FALSE(
      FindHotSyncEndpoints(device, Known(0x0830, 0x0070), kTimeoutMs, &endpoints, &how, &why));
  EXPECT_NE(why.find("gone"), std::string::npos) << why;
  EXPECT_EQ(fake->asked.size(), 1u);
}

// --- The byte stream over the bulk pipes ---

Bytes Pattern(size_t size) {
  Bytes bytes(size);
  // Since 7 is odd, the product runs through all 256 byte values before repeating, and the shifted
  // term adds one more for each block of 256. Index 0 gives 0, 256 gives 1 and 257 gives 8, so a
  // lost, repeated or swapped block shows up in a comparison.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  return bytes;
}

TEST(UsbByteStreamTest, SendsEverythingInPiecesToTheOutEndpoint) {
  // The sizes sit on and just beside 4096, where splitting by one byte too many or too few would
  // show. With a limit of 64, the 4097 bytes need at least 65 writes, the last carrying a single
  // byte.
  const size_t sizes[] = {1, 64, 4095, 4096, 4097, 20000};
  const size_t limits[] = {0, 64, 1000};
  for (size_t size : sizes) {
    for (size_t limit : limits) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(limit) + " a write");
      auto fake = std::make_shared<FakeUsb>();
      fake->writeLimit = limit;
      UsbByteStream stream(DeviceOf(fake), {0x82, 0x02});
      const Bytes data = Pattern(size);
      std::string why;
      ASSERT_EQ(stream.SendAll(data.data(), data.size(), kTimeoutMs, &why), os::NetResult::kOk)
          << why;
      EXPECT_EQ(fake->bulkOut, data);
      EXPECT_LE(fake->largestWrite, UsbByteStream::kUsbWriteChunk);
    }
  }
}

TEST(UsbByteStreamTest, HandsOutEachTransferInPiecesOfTheRoomGiven) {
  auto fake = std::make_shared<FakeUsb>();
  // The empty transfer must be passed over: the second step expects 4, 5, 6, 7 and not a
  // successful read of nothing. The last entry is read after the loop, with more room than it
  // fills.
  fake->bulkIn = {{1, 2, 3}, {}, {4, 5, 6, 7, 8}, Pattern(4096)};
  UsbByteStream stream(DeviceOf(fake), {0x82, 0x02});
  struct Step {
    size_t room;
    Bytes expected;
  };
  // Transfers are not joined to fill the room, so the first read returns three bytes although it
  // has room for four. The five-byte transfer is split 4 and 1, which means the stream reads it
  // into a buffer of its own, as the fake fails the test if it is asked with less room than the
  // transfer.
  const Step steps[] = {{4, {1, 2, 3}}, {4, {4, 5, 6, 7}}, {4, {8}}};
  for (const Step& step : steps) {
    uint8_t buffer[8];
    size_t got = 0;
    std::string why;
    ASSERT_EQ(stream.ReceiveSome(buffer, step.room, kTimeoutMs, &got, &why), os::NetResult::kOk)
        << why;
    EXPECT_EQ(Bytes(buffer, buffer + got), step.expected);
  }
  Bytes big(5000);
  size_t got = 0;
  std::string why;
  ASSERT_EQ(stream.ReceiveSome(big.data(), big.size(), kTimeoutMs, &got, &why), os::NetResult::kOk);
  big.resize(got);
  EXPECT_EQ(big, Pattern(4096));
}

TEST(UsbByteStreamTest, ReadsOnlyTheInEndpoint) {
  auto fake = std::make_shared<FakeUsb>();
  fake->bulkIn = {{1}};
  // The device now listens on 0x81 while the stream was given 0x82. The byte is waiting, so a
  // stream that used some other endpoint could still find it; the expected result is a plain
  // failure.
  fake->inEndpoint = 0x81;
  UsbByteStream stream(DeviceOf(fake), {0x82, 0x02});
  uint8_t byte = 0;
  size_t got = 0;
  std::string why;
  EXPECT_EQ(stream.ReceiveSome(&byte, 1, kTimeoutMs, &got, &why), os::NetResult::kFailed);
}

TEST(UsbByteStreamTest, TimesOutWithinTheWait) {
  auto fake = std::make_shared<FakeUsb>();
  fake->writesStuck = true;
  UsbByteStream stream(DeviceOf(fake), {0x82, 0x02});
  uint8_t buffer[4];
  // Starting from 1 makes the later check for 0 meaningful, since it proves that the call reset
  // the count when it timed out.
  size_t got = 1;
  std::string why;
  Clock::time_point start = Clock::now();
  EXPECT_EQ(stream.ReceiveSome(buffer, sizeof buffer, 100, &got, &why), os::NetResult::kTimedOut);
  EXPECT_EQ(got, 0u);
  EXPECT_NE(why.find("usb 3-7 (0830:0070)"), std::string::npos) << why;
  const Bytes data = Pattern(100);
  start = Clock::now();
  EXPECT_EQ(stream.SendAll(data.data(), data.size(), 100, &why), os::NetResult::kTimedOut);
  // The bound is far above the 100 ms asked, to leave slack for a busy machine. It catches a
  // stream that starts its wait anew after each timed-out write and so never gives up.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  // The device took nothing, so the number left in the message is the full 100 bytes.
  EXPECT_NE(why.find("100 bytes not sent"), std::string::npos) << why;
}

TEST(UsbByteStreamTest, ADeviceThatGoesAwayClosesTheStream) {
  auto fake = std::make_shared<FakeUsb>();
  fake->bulkIn = {{9, 9}};
  UsbByteStream stream(DeviceOf(fake), {0x82, 0x02});
  uint8_t buffer[4];
  size_t got = 0;
  std::string why;
  // Room for one byte splits the two-byte transfer, which leaves the second 9 in the stream and no
  // longer in the device. That byte is what the next read can still deliver after the device is
  // gone.
  ASSERT_EQ(stream.ReceiveSome(buffer, 1, kTimeoutMs, &got, &why), os::NetResult::kOk);
  fake->gone = true;
  // What came before is still handed out; then the stream is closed.
  ASSERT_EQ(stream.ReceiveSome(buffer, 4, kTimeoutMs, &got, &why), os::NetResult::kOk);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(stream.ReceiveSome(buffer, 4, kTimeoutMs, &got, &why), os::NetResult::kClosed);
  EXPECT_NE(why.find("gone"), std::string::npos) << why;
  // Writing reports the loss as closed too, and the read after it checks that the state lasts and
  // is not a one-time result.
  EXPECT_EQ(stream.SendAll(buffer, 4, kTimeoutMs, &why), os::NetResult::kClosed);
  EXPECT_EQ(stream.ReceiveSome(buffer, 4, kTimeoutMs, &got, &why), os::NetResult::kClosed);
}

TEST(UsbByteStreamTest, RefusesALengthPastTheBuffer) {
  auto fake = std::make_shared<FakeUsb>();
  fake->bulkIn = {{1, 2, 3}};
  // The fake reports one byte more than the stream's own read buffer holds. Believing that length
  // would hand out memory past its end, so the whole read has to fail with nothing delivered.
  fake->readOverReport = 1;
  UsbByteStream stream(DeviceOf(fake), {0x82, 0x02});
  uint8_t buffer[4];
  size_t got = 0;
  std::string why;
  EXPECT_EQ(stream.ReceiveSome(buffer, sizeof buffer, kTimeoutMs, &got, &why),
            os::NetResult::kFailed);
  EXPECT_EQ(got, 0u);
}

TEST(UsbByteStreamTest, NothingPassesAfterClose) {
  auto fake = std::make_shared<FakeUsb>();
  // A byte is waiting on purpose: the read after Close must report closed because of the close,
  // not because there was nothing to read.
  fake->bulkIn = {{1}};
  UsbByteStream stream(DeviceOf(fake), {0x82, 0x02});
  stream.Close();
  uint8_t byte = 0;
  size_t got = 0;
  std::string why;
  EXPECT_EQ(stream.ReceiveSome(&byte, 1, kTimeoutMs, &got, &why), os::NetResult::kClosed);
  EXPECT_EQ(stream.SendAll(&byte, 1, kTimeoutMs, &why), os::NetResult::kClosed);
  EXPECT_TRUE(fake->bulkOut.empty());
}

// --- Which protocol ---

TEST(DetectLinkProtocolTest, TellsTheProtocolsApartByTheFirstBytes) {
  struct Case {
    const char* name;
    Bytes first;
    LinkProtocol protocol;
    // True means that more bytes could still settle the matter, so the caller should read on.
    // Unknown with false is final: no continuation would make these bytes either protocol.
    bool undecided;
  };
  // NetSync needs seven bytes: 0x01, the id 0xFF, a four-byte length with the high byte first (00
  // 00 00 16 is 22), and 0x90 opening the payload. With six the answer is still open. A length of
  // 0 or 0x7F000000 rules NetSync out, and so does a wrong id or payload byte. SLP is settled by
  // its three signature bytes, and the three zeros are rejected at once as they begin neither.
  const Case cases[] = {
      {"NetSync ritual 1",
       {0x01, 0xFF, 0x00, 0x00, 0x00, 0x16, 0x90},
       LinkProtocol::kNetSync,
       false},
      {"NetSync with more",
       {0x01, 0xFF, 0x00, 0x00, 0x00, 0x16, 0x90, 0x01},
       LinkProtocol::kNetSync,
       false},
      {"SLP", {0xBE, 0xEF, 0xED}, LinkProtocol::kSerial, false},
      {"SLP with more",
       {0xBE, 0xEF, 0xED, 0x03, 0x03, 0x02, 0x00, 0x0A},
       LinkProtocol::kSerial,
       false},
      {"nothing yet", {}, LinkProtocol::kUnknown, true},
      {"half an SLP signature", {0xBE, 0xEF}, LinkProtocol::kUnknown, true},
      {"a NetSync header alone",
       {0x01, 0xFF, 0x00, 0x00, 0x00, 0x16},
       LinkProtocol::kUnknown,
       true},
      {"a NetSync packet that is no ritual 1",
       {0x01, 0xFF, 0x00, 0x00, 0x00, 0x16, 0x92},
       LinkProtocol::kUnknown,
       false},
      {"a NetSync packet of another id",
       {0x01, 0x01, 0x00, 0x00, 0x00, 0x16, 0x90},
       LinkProtocol::kUnknown,
       false},
      {"an empty NetSync packet",
       {0x01, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x90},
       LinkProtocol::kUnknown,
       false},
      {"a NetSync length past the largest packet",
       {0x01, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x90},
       LinkProtocol::kUnknown,
       false},
      {"a broken SLP signature", {0xBE, 0xEF, 0xEE}, LinkProtocol::kUnknown, false},
      {"text", {'G', 'E', 'T', ' ', '/', ' ', 'H'}, LinkProtocol::kUnknown, false},
      {"zeros", {0x00, 0x00, 0x00}, LinkProtocol::kUnknown, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectLinkProtocol(c.first), c.protocol);
    EXPECT_EQ(LinkProtocolUndecided(c.first), c.undecided);
  }
}

// A stream over the fake device whose handheld sends `transfers`.
std::unique_ptr<os::ByteStream> StreamSending(std::vector<Bytes> transfers,
                                              std::shared_ptr<FakeUsb>* keep = nullptr) {
  auto fake = std::make_shared<FakeUsb>();
  fake->bulkIn = std::move(transfers);
  // A test that passes keep can alter the device after the stream exists, for example to unplug it
  // before the first read.
  if (keep != nullptr) *keep = fake;
  return std::make_unique<UsbByteStream>(DeviceOf(fake), HotSyncEndpoints{0x82, 0x02});
}

Bytes ReadAll(os::ByteStream& stream, size_t room) {
  Bytes out;
  uint8_t buffer[64];
  size_t got = 0;
  std::string why;
  // The loop ends on the first result other than success. With the fake that is the time-out once
  // its queue is empty, so the short 100 ms wait is paid once for each call.
  while (stream.ReceiveSome(buffer, std::min(room, sizeof buffer), 100, &got, &why) ==
         os::NetResult::kOk) {
    out.insert(out.end(), buffer, buffer + got);
  }
  return out;
}

TEST(PeekLinkProtocolTest, KeepsTheBytesItReadForTheProtocol) {
  struct Case {
    const char* name;
    std::vector<Bytes> transfers;
    LinkProtocol protocol;
  };
  // The cuts fall inside the header, right after it and inside the SLP signature, so the peek has
  // to gather several transfers before it can decide. Some transfers also run past the deciding
  // byte, and those surplus bytes have to be kept as well.
  const Case cases[] = {
      {"NetSync in pieces",
       {{0x01, 0xFF}, {0x00, 0x00, 0x00, 0x16}, {0x90, 0x01, 0x00}, {0x00, 0x00}},
       LinkProtocol::kNetSync},
      {"NetSync header and payload",
       {{0x01, 0xFF, 0x00, 0x00, 0x00, 0x16}, {0x90, 0x01, 0x00, 0x00}},
       LinkProtocol::kNetSync},
      {"SLP", {{0xBE}, {0xEF, 0xED, 0x03, 0x03}, {0x02}}, LinkProtocol::kSerial},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes all;
    for (const Bytes& transfer : c.transfers)
      all.insert(all.end(), transfer.begin(), transfer.end());
    // Reading back one, three and 64 bytes at a time moves the boundary between the peeked bytes
    // and the device's remaining transfers to different places within a read.
    for (size_t room : {size_t{1}, size_t{3}, size_t{64}}) {
      std::unique_ptr<os::ByteStream> stream = StreamSending(c.transfers);
      LinkProtocol protocol = LinkProtocol::kUnknown;
      std::string why;
      // The peek is given the owning pointer itself and not just the stream, so it may put another
      // stream in its place. Afterwards the bytes must be read through this pointer, as a
      // reference taken earlier could be stale.
      ASSERT_TRUE(PeekLinkProtocol(&stream, kTimeoutMs, &protocol, &why)) << why;
      EXPECT_EQ(protocol, c.protocol);
      EXPECT_EQ(ReadAll(*stream, room), all) << "reading " << room << " at a time";
    }
  }
}

TEST(PeekLinkProtocolTest, FailsOnGarbageAClosedStreamAndSilence) {
  std::shared_ptr<FakeUsb> fake;
  std::unique_ptr<os::ByteStream> stream =
      StreamSending({{0x47, 0x45, 0x54, 0x20, 0x2F, 0x20, 0x48, 0x54}}, &fake);
  // Beginning with a real protocol shows that a failed peek sets the value to kUnknown and does
  // not leave the caller's old one standing.
  LinkProtocol protocol = LinkProtocol::kNetSync;
  std::string why;
  EXPECT_FALSE(PeekLinkProtocol(&stream, kTimeoutMs, &protocol, &why));
  EXPECT_EQ(protocol, LinkProtocol::kUnknown);
  EXPECT_NE(why.find("neither"), std::string::npos) << why;

  // Three bytes that could begin NetSync, then nothing.
  stream = StreamSending({{0x01, 0xFF, 0x00}}, &fake);
  protocol = LinkProtocol::kNetSync;
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(PeekLinkProtocol(&stream, 150, &protocol, &why));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_EQ(protocol, LinkProtocol::kUnknown);
  // The message counts the bytes received, which tells a handheld that fell silent midway from one
  // that never spoke.
  EXPECT_NE(why.find("3 so far"), std::string::npos) << why;

  // The device gone before it said anything.
  stream = StreamSending({{0xBE}}, &fake);
  // BulkRead checks for a lost device before its queue, so the waiting 0xBE is never delivered and
  // the peek sees a closed stream at once.
  fake->gone = true;
  EXPECT_FALSE(PeekLinkProtocol(&stream, kTimeoutMs, &protocol, &why));
  EXPECT_NE(why.find("closed"), std::string::npos) << why;
}

// --- A recorded USB session ---

class RecordedUsbSessionTest : public ::testing::TestWithParam<const char*> {};

// Our desktop finds the recorded handheld's endpoints, tells NetSync from
// its first bytes and, over the fake device's pipes, goes through the
// handshake and every DLP exchange of the recording, sending exactly the
// recorded desktop's bytes in the recorded order.
TEST_P(RecordedUsbSessionTest, DesktopRunsTheSessionOverTheBulkPipes) {
  // The recordings are optional, so a machine without them skips the test. Once the folder exists,
  // a load error, a missing name or a recording not made over USB is a failure.
  if (testing::RecordingsFolder().empty()) {
    GTEST_SKIP() << "no recorded sessions at " << SORMEL_PALM_SYNC_TESTDATA;
  }
  std::vector<testing::Recording> all;
  std::string why;
  ASSERT_TRUE(testing::LoadRecordings(&all, &why)) << why;
  // This points into the vector above, and the fake's script will point into the same recording.
  // The vector must therefore stay unchanged and outlive the link that reads through the fake.
  const testing::Recording* recording = nullptr;
  for (const testing::Recording& r : all) {
    if (r.name == GetParam()) recording = &r;
  }
  ASSERT_NE(recording, nullptr) << GetParam() << " not among the recordings";
  ASSERT_TRUE(recording->overUsb);
  const auto& packets = recording->packets;
  constexpr size_t kHandshakePackets = 5;
  // The handshake takes packets 0 to 4, so more than six packets means that at least one request,
  // packet 5, is followed by its response, packet 6.
  ASSERT_GT(packets.size(), kHandshakePackets + 1);

  auto fake = std::make_shared<FakeUsb>();
  fake->id = {0x0830, 0x0061, 1, 5};
  // A Palm OS 4 handheld: HotSync on endpoint 2 both ways.
  fake->answers[kExtRequest] = {os::UsbResult::kOk,
                                ExtAnswer(1, 0, {ExtPort("cnys", 2, 0x00), Bytes(8, 0)}), 0};
  // The script covers the bulk pipes only. Control requests are still answered from the map above,
  // so finding the endpoints does not move the position in the recording.
  fake->script = &recording->chunks;
  auto device = DeviceOf(fake);
  HotSyncEndpoints endpoints;
  std::string how;
  ASSERT_TRUE(
      FindHotSyncEndpoints(*device, Known(0x0830, 0x0061), kTimeoutMs, &endpoints, &how, &why))
      << why;
  // The endpoints must be found before this line, because the stream takes over the device and
  // leaves the local pointer empty.
  std::unique_ptr<os::ByteStream> stream =
      std::make_unique<UsbByteStream>(std::move(device), endpoints);
  LinkProtocol protocol = LinkProtocol::kUnknown;
  ASSERT_TRUE(PeekLinkProtocol(&stream, kTimeoutMs, &protocol, &why)) << why;
  ASSERT_EQ(protocol, LinkProtocol::kNetSync);

  // The desktop's first ritual carries its own address, which would differ on each machine. Taking
  // it from packet 1 and announcing it again is what lets the handshake match the recording byte
  // for byte. It has to be set before the transport moves into the link.
  RitualAddress recordedDesktop;
  ASSERT_TRUE(CheckDesktopRitual1(packets[1].frame.payload, &recordedDesktop, &why)) << why;
  auto transport = std::make_unique<NetSyncTransport>(std::move(stream), kTimeoutMs);
  transport->SetAnnouncedAddress(recordedDesktop);
  DesktopLink link(std::move(transport));
  // A mismatch reaches the link only as a failed write, so the script's own text is printed beside
  // the link's reason to name the chunk and byte.
  ASSERT_TRUE(link.Handshake(&why)) << why << " / " << fake->scriptError;
  size_t exchanges = 0;
  // Requests and responses alternate from packet 5 on, hence the step of two. Testing i + 1 keeps
  // the response's index in range when the number of packets leaves the last one without a
  // partner.
  for (size_t i = kHandshakePackets; i + 1 < packets.size(); i += 2) {
    SCOPED_TRACE("packet " + std::to_string(i));
    ASSERT_TRUE(packets[i].fromDesktop);
    DlpRequest request;
    // The recorded request is decoded and then encoded again by the link. The fake compares the
    // result with the recording as it is written, so both directions of the request code are
    // tested here.
    ASSERT_TRUE(DecodeDlpRequest(packets[i].frame.payload, &request, &why)) << why;
    DlpResponse response;
    ASSERT_TRUE(link.Call(request, &response, &why)) << why << " / " << fake->scriptError;
    // The id is part of the frame, not of the payload, and has to advance as it did in the
    // recorded session.
    EXPECT_EQ(link.lastTransactionId(), packets[i].frame.transactionId);
    // Encoding the decoded response again and comparing it with the recorded payload shows that
    // decoding lost nothing.
    EXPECT_EQ(EncodeDlpResponse(response), packets[i + 1].frame.payload);
    ++exchanges;
  }
  EXPECT_GT(exchanges, 1u);
  EXPECT_EQ(fake->scriptError, "");
  // Successful calls alone would not reveal chunks left over at the end. This requires that every
  // recorded byte, in both directions, was used.
  EXPECT_TRUE(fake->ScriptDone()) << "stopped at chunk " << fake->scriptAt << " of "
                                  << recording->chunks.size();
}

INSTANTIATE_TEST_SUITE_P(Recordings, RecordedUsbSessionTest,
                         ::testing::Values("read-db-test.usb.json", "write-db-test.usb.json"),
                         [](const auto& param) {
                           std::string name = param.param;
                           // Test names may hold only letters, digits and underscores. The name is
                           // cut at its first dot and the hyphens are replaced, so
                           // "read-db-test.usb.json" becomes "read_db_test". Names must also be
                           // unique, so two recordings must not share the part before the dot.
                           name = name.substr(0, name.find('.'));
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace sormel::palm
