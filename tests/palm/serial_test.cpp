// The serial HotSync stack: SLP packets against images written out by hand,
// the packet decoder over damaged lines, PADP's fragments, acknowledgements
// and retransmissions against a scripted line, CMP's messages, and our
// desktop and handheld with each other over a line in memory, clean and
// lossy.
//
// The CRCs in the images were worked out apart from our code, with
// Python's binascii.crc_hqx(bytes, 0): the same CCITT CRC (polynomial
// 0x1021, most significant bit first, starting from 0).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "palm/dlp/dlp.h"
#include "palm/link/cmp.h"
#include "palm/link/link.h"
#include "palm/link/padp.h"
#include "palm/link/serial_transport.h"
#include "palm/link/slp.h"
#include "platform/os/net.h"
#include "tests/palm/loopback.h"
#include "tests/palm/memory_stream.h"

namespace sormel::palm {
namespace {

using testing::MemoryStreamPair;
using testing::MillisecondsSince;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each byte is i * 31 + seed + (i >> 8), cut to its low byte. The last term keeps consecutive
// 256-byte blocks apart: with seed 3, bytes 0, 256 and 1024 are 3, 4 and 7. Without it the
// 1024-byte fragments of a long message would hold the same data, and a swap of two would go
// unseen.
Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 8));
  return bytes;
}

// The handheld's wakeup (57600 bit/s) as a PADP message with id 0xFF to
// the DLP socket.
const Bytes kWakeupPacket = {
    0xBE, 0xEF, 0xED, 0x03, 0x03, 0x02, 0x00, 0x0E, 0xFF, 0xAF,  // header
    0x01, 0xC0, 0x00, 0x0A,                                      // PADP: data, first+last, 10
    0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0xE1, 0x00,  // CMP wakeup 1.1, 57600
    0x3A, 0xB6};
// Its acknowledgement.
const Bytes kAckPacket = {0xBE, 0xEF, 0xED, 0x03, 0x03, 0x02, 0x00, 0x04,
                          0xFF, 0xA5, 0x02, 0xC0, 0x00, 0x0A, 0x1A, 0x85};
// A loopback packet, id 0x11, 3 bytes.
const Bytes kLoopbackPacket = {0xBE, 0xEF, 0xED, 0x03, 0x03, 0x03, 0x00, 0x03,
                               0x11, 0xB7, 0x01, 0x02, 0x03, 0xB9, 0xB2};
// An empty system packet between sockets 0, id 0.
const Bytes kEmptyPacket = {0xBE, 0xEF, 0xED, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x9A, 0xAB, 0x36};

// `image` points at one of the constants above, which live as long as the program. `packet` is the
// same packet by fields: destination, source, type, transaction id, body.
struct PacketCase {
  const char* name;
  const Bytes* image;
  SlpPacket packet;
};

// The bodies leave out what the SLP layer adds: the 10-byte header in front and the 2 CRC bytes
// behind. The wakeup's 26 bytes therefore leave a body of 14, the 0x000E in its header.
std::vector<PacketCase> PacketCases() {
  return {
      {"wakeup", &kWakeupPacket,
       {kSlpSocketDlp, kSlpSocketDlp, kSlpTypePadp, 0xFF,
        {0x01, 0xC0, 0x00, 0x0A, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0xE1, 0x00}}},
      {"ack", &kAckPacket,
       {kSlpSocketDlp, kSlpSocketDlp, kSlpTypePadp, 0xFF, {0x02, 0xC0, 0x00, 0x0A}}},
      {"loopback", &kLoopbackPacket,
       {kSlpSocketDlp, kSlpSocketDlp, kSlpTypeLoopback, 0x11, {0x01, 0x02, 0x03}}},
      {"empty", &kEmptyPacket, {kSlpSocketDebugger, kSlpSocketDebugger, kSlpTypeSystem, 0, {}}},
  };
}

// Uses EXPECT throughout, so one run shows each field that differs; `name` tells which case it
// was.
void ExpectSamePacket(const SlpPacket& got, const SlpPacket& want, const char* name) {
  EXPECT_EQ(got.destination, want.destination) << name;
  EXPECT_EQ(got.source, want.source) << name;
  EXPECT_EQ(got.type, want.type) << name;
  EXPECT_EQ(got.transactionId, want.transactionId) << name;
  EXPECT_EQ(got.body, want.body) << name;
}

// Every packet the decoder cuts from `bytes`, fed in pieces of `piece`.
std::vector<SlpPacket> DecodeAll(SlpDecoder& decoder, const Bytes& bytes, size_t piece) {
  std::vector<SlpPacket> packets;
  size_t at = 0;
  // Ends only when the decoder has no whole packet and the input is used up. After a packet that
  // ends with the input, one more round feeds zero bytes, which lets out a packet the decoder
  // still holds. Each Feed must take bytes or yield a packet, or this loop would not end.
  for (;;) {
    const size_t n = std::min(piece, bytes.size() - at);
    size_t used = 0;
    // Feed may stop partway through a piece when a packet is whole. `used` tells how far it got,
    // and the next round starts from there.
    const bool whole = decoder.Feed(std::span<const uint8_t>(bytes.data() + at, n), &used);
    // The bound is checked after each Feed and before the packet is taken, when the decoder holds
    // the most.
    EXPECT_LE(decoder.held(), kSlpMaxPacket);
    at += used;
    if (whole) {
      packets.push_back(decoder.TakePacket());
    } else if (at == bytes.size()) {
      return packets;
    }
  }
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(SlpTest, CrcIsTheCcittVariantOfThePalmStacks) {
  // The check value of this CRC variant in the catalogues.
  const std::string check = "123456789";
  EXPECT_EQ(SlpCrc16(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(check.data()),
                                              check.size())),
            0x31C3);
  // The header checksum is the low byte of the sum of the nine bytes before it: for the wakeup
  // they add up to 0x3AF, so 0xAF.
  EXPECT_EQ(SlpHeaderChecksum(kWakeupPacket.data()), 0xAF);
}

TEST(SlpTest, PacketsEncodeToAndDecodeFromTheirImages) {
  for (const PacketCase& c : PacketCases()) {
    Bytes encoded;
    std::string error;
    ASSERT_TRUE(EncodeSlpPacket(c.packet, &encoded, &error)) << c.name << ": " << error;
    EXPECT_EQ(encoded, *c.image) << c.name;
    // Single bytes put a cut at each possible place, fives split the 10-byte header in the middle,
    // and the last size gives the image in one go. The result must not depend on how the line cuts
    // the bytes.
    for (const size_t piece : {size_t{1}, size_t{5}, c.image->size()}) {
      SlpDecoder decoder;
      const std::vector<SlpPacket> packets = DecodeAll(decoder, *c.image, piece);
      ASSERT_EQ(packets.size(), 1u) << c.name << " in pieces of " << piece;
      ExpectSamePacket(packets[0], c.packet, c.name);
      EXPECT_FALSE(decoder.Holding()) << c.name;
      EXPECT_EQ(decoder.droppedPackets(), 0u) << c.name;
    }
  }
  // One byte past the largest body. The limit of 1030 is a full 1024-byte fragment behind PADP's
  // 6-byte long header. A refusal must leave the output empty, so no half-made packet can be sent.
  SlpPacket tooLarge;
  tooLarge.body.resize(kSlpMaxBody + 1);
  Bytes encoded;
  std::string error;
  EXPECT_FALSE(EncodeSlpPacket(tooLarge, &encoded, &error));
  EXPECT_TRUE(encoded.empty());
  EXPECT_TRUE(Contains(error, "more than 1030")) << error;
}

TEST(SlpTest, DecoderSkipsGarbageAndDropsDamagedPackets) {
  Bytes badChecksum = kAckPacket;
  // Flips one bit of the checksum, 0xA5 to 0xA4, so the header alone must be enough to refuse the
  // packet.
  badChecksum[kSlpChecksumOffset] ^= 0x01;
  Bytes badBody = kWakeupPacket;
  // Byte 6 of the body is the CMP major version, which turns from 0x01 into 0x41. The header stays
  // right, so only the CRC can tell.
  badBody[kSlpHeaderSize + 6] ^= 0x40;
  Bytes badCrc = kAckPacket;
  badCrc.back() ^= 0x80;
  // A header announcing a body past the largest, with the right checksum.
  Bytes tooLong = {0xBE, 0xEF, 0xED, 0x03, 0x03, 0x02, 0x04, 0x07, 0x01, 0x00};
  // The announced size is 0x0407 = 1031, one more than the largest. The checksum is filled in
  // afterwards so that the header passes it and the size itself must be what gets the packet
  // refused.
  tooLong[kSlpChecksumOffset] = SlpHeaderChecksum(tooLong.data());
  // A packet that lost its last 5 bytes on the line: the next packet's
  // first bytes complete its body, and the next packet must still come out.
  const Bytes cutShort(kWakeupPacket.begin(), kWakeupPacket.end() - 5);
  // Holds 0xBE 0xEF broken off by 0x42, then 0xBE 0xBE 0xEF broken off by 0xEE. The doubled 0xBE
  // is there because a failed match may itself be the start of a new one.
  const Bytes garbage = {0x00, 0xBE, 0xEF, 0x42, 0xBE, 0xBE, 0xEF, 0xEE, 0xED, 0xFF};

  struct Case {
    const char* name;
    Bytes line;
    // Expected droppedPackets(). Garbage that never becomes a signature is skipped and not counted
    // here, hence 0 in the first case.
    size_t dropped;
  };
  const Case cases[] = {
      {"garbage and half signatures", Join({garbage, kAckPacket, garbage}), 0},
      {"header checksum", Join({badChecksum, kAckPacket}), 1},
      {"body byte", Join({badBody, kAckPacket}), 1},
      {"CRC byte", Join({badCrc, kAckPacket}), 1},
      {"size past the largest", Join({tooLong, kAckPacket}), 1},
      {"cut short", Join({cutShort, kAckPacket}), 1},
  };
  for (const Case& c : cases) {
    for (const size_t piece : {size_t{1}, size_t{7}, c.line.size()}) {
      // A new decoder for each piece size, since the drop count runs on over a decoder's life.
      SlpDecoder decoder;
      const std::vector<SlpPacket> packets = DecodeAll(decoder, c.line, piece);
      ASSERT_EQ(packets.size(), 1u) << c.name << " in pieces of " << piece;
      // In each case only the acknowledgement at the end may come out; a damaged wakeup would show
      // here by its longer body.
      EXPECT_EQ(packets[0].body, (Bytes{0x02, 0xC0, 0x00, 0x0A})) << c.name;
      EXPECT_EQ(decoder.droppedPackets(), c.dropped) << c.name;
    }
  }
  // Garbage ending in what may yet begin a signature: that much is held.
  SlpDecoder decoder;
  // The ten garbage bytes can be given up, but the closing 0xBE 0xEF would become a signature if
  // 0xED came next, so those two must stay held.
  DecodeAll(decoder, Join({garbage, {0xBE, 0xEF}}), 3);
  EXPECT_EQ(decoder.skippedBytes(), garbage.size());
  EXPECT_EQ(decoder.held(), 2u);
}

TEST(SlpTest, DecoderHoldsAtMostOnePacketWhateverComes) {
  // Random bytes salted with signatures and plausible headers.
  std::mt19937 random(7);
  // The fixed seed above makes the same line on each run, so a failure can be repeated.
  Bytes line;
  for (int i = 0; i < 20000; ++i) {
    // About one round in 50, so some 400 headers among the 20000 random bytes.
    if (random() % 50 == 0) {
      // Announces a body of 0x0400 = 1024 bytes, which is allowed, so the decoder has to collect
      // nearly a full packet before the CRC can refuse it.
      line.insert(line.end(), {0xBE, 0xEF, 0xED, 0x03, 0x03, 0x02, 0x04, 0x00, 0x01});
      // The checksum covers the nine bytes just inserted, hence the start at size() - 9. It makes
      // the header acceptable.
      line.push_back(SlpHeaderChecksum(line.data() + line.size() - 9));
    }
    line.push_back(static_cast<uint8_t>(random()));
  }
  SlpDecoder decoder;
  DecodeAll(decoder, line, 13);  // checks held() <= kSlpMaxPacket at each step
  // Shows that the salted headers got as far as being taken for packets; without this the bound
  // above could hold just because all was skipped.
  EXPECT_GT(decoder.droppedPackets(), 0u);
}

// --- PADP over a scripted line ---

// A line whose packets from the peer are queued up front or made by a
// responder as ours go out; a receive with nothing queued times out at once.
class ScriptedChannel final : public SlpChannel {
 public:
  // The packet is recorded before the responder runs, and the responder's replies go into the
  // inbox, where the session's next receive finds them. Sender and peer thus take turns on one
  // thread.
  bool SendPacket(const SlpPacket& packet, std::string*) override {
    sent.push_back(packet);
    // With no responder set, the peer is silent and each send goes unanswered.
    if (respond) respond(packet, inbox);
    return true;
  }
  // The wait time is ignored, so tests of lost acknowledgements take no real time. `closed` is
  // reported only after the queue is empty: packets that came before the close are still
  // delivered.
  Result ReceivePacket(int, SlpPacket* packet, std::string*) override {
    if (inbox.empty()) return closed ? Result::kClosed : Result::kTimedOut;
    *packet = std::move(inbox.front());
    inbox.pop_front();
    return Result::kPacket;
  }
  // Packets are queued whole here, so there is never a half-received one.
  bool InsidePacket() const override { return false; }

  std::deque<SlpPacket> inbox;
  std::vector<SlpPacket> sent;
  // Called with each packet we send and the inbox to put replies in.
  std::function<void(const SlpPacket&, std::deque<SlpPacket>&)> respond;
  bool closed = false;
};

// A packet between the two DLP sockets. `body` starts with the PADP header, which the tests spell
// out by hand.
SlpPacket PadpPacket(uint8_t id, Bytes body) {
  return SlpPacket{kSlpSocketDlp, kSlpSocketDlp, kSlpTypePadp, id, std::move(body)};
}

// Takes the header by value and appends data[from, from + n) to the copy, so the constant headers
// stay as they are. The range must lie within `data`.
Bytes WithData(Bytes header, const Bytes& data, size_t from, size_t n) {
  header.insert(header.end(), data.begin() + static_cast<std::ptrdiff_t>(from),
                data.begin() + static_cast<std::ptrdiff_t>(from + n));
  return header;
}

// The 5 ms are a real wait on the in-memory line only; on a scripted line they just show up in the
// error text. Few tries keep the failing cases short.
PadpOptions FastOptions(int tries = 3) {
  PadpOptions options;
  options.ackWaitMs = 5;
  options.maxTries = tries;
  return options;
}

// 3000 bytes in three fragments, headers by hand: 3000 = 0x0BB8, offsets
// 1024 = 0x0400 and 2048 = 0x0800.
const Bytes kFirstHeader = {0x01, 0x80, 0x0B, 0xB8};
// Neither first (0x80) nor last (0x40) is set. In such a fragment the size field holds the offset
// of its data, where the first fragment gives the size of the whole message.
const Bytes kMiddleHeader = {0x01, 0x00, 0x04, 0x00};
// Flag 0x40 marks the last fragment. It carries the remaining 3000 - 2048 = 952 bytes.
const Bytes kLastHeader = {0x01, 0x40, 0x08, 0x00};

TEST(PadpTest, ReceivesAFragmentedMessageAcknowledgingEachFragment) {
  const Bytes message = Pattern(3000, 3);
  ScriptedChannel line;
  line.inbox.push_back(PadpPacket(0x21, WithData(kFirstHeader, message, 0, 1024)));
  // The tickle sits between two fragments and must neither break the message being put together
  // nor be acknowledged.
  line.inbox.push_back(PadpPacket(0x21, {0x04, 0x00, 0x00, 0x00}));  // a tickle on the way
  line.inbox.push_back(PadpPacket(0x21, WithData(kMiddleHeader, message, 1024, 1024)));
  line.inbox.push_back(PadpPacket(0x21, WithData(kLastHeader, message, 2048, 952)));
  PadpSession padp(line, FastOptions(), "desktop");
  LinkMessage got;
  std::string detail;
  ASSERT_EQ(padp.Receive(1000, &got, &detail), MessageTransport::Status::kMessage) << detail;
  EXPECT_EQ(got.transactionId, 0x21);
  EXPECT_EQ(got.payload, message);
  // Each acknowledgement echoes the fragment's id, flags and size field.
  const Bytes acks[] = {{0x02, 0x80, 0x0B, 0xB8}, {0x02, 0x00, 0x04, 0x00}, {0x02, 0x40, 0x08, 0x00}};
  // Four packets came in but only three acknowledgements go out: none for the tickle.
  ASSERT_EQ(line.sent.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(line.sent[i].transactionId, 0x21);
    EXPECT_EQ(line.sent[i].type, kSlpTypePadp);
    EXPECT_EQ(line.sent[i].body, acks[i]) << "ack " << i;
  }
}

// Acknowledges each data fragment, but for the sends `drop` picks out.
std::function<void(const SlpPacket&, std::deque<SlpPacket>&)> Acknowledger(
    std::function<bool(size_t)> drop) {
  // std::function copies what it holds, so the counter is shared; with a plain captured number
  // each copy would count on its own.
  auto count = std::make_shared<size_t>(0);
  return [drop, count](const SlpPacket& packet, std::deque<SlpPacket>& inbox) {
    // Dropped sends count too, so `drop` sees 1, 2, 3 and so on for the sends in order,
    // retransmissions included.
    if (drop(++*count)) return;
    // The header: 6 bytes in the long form (flag 0x10), else 4.
    const size_t headerSize = (packet.body[1] & 0x10) != 0 ? 6 : 4;
    // An acknowledgement is the fragment's own header with only the type changed and no data: 01
    // 80 0B B8 is answered by 02 80 0B B8.
    Bytes ack(packet.body.begin(), packet.body.begin() + static_cast<std::ptrdiff_t>(headerSize));
    ack[0] = kPadpTypeAck;
    inbox.push_back(PadpPacket(packet.transactionId, ack));
  };
}

TEST(PadpTest, SendsAFragmentedMessageAndRetransmitsWhatWasNotAcknowledged) {
  const Bytes message = Pattern(3000, 9);
  struct Case {
    const char* name;
    std::function<bool(size_t)> drop;  // by send, counted from 1
    std::vector<Bytes> headers;        // of each send
  };
  const Case cases[] = {
      {"clean line", [](size_t) { return false; }, {kFirstHeader, kMiddleHeader, kLastHeader}},
      {"second fragment's acknowledgement lost once", [](size_t n) { return n == 2; },
       {kFirstHeader, kMiddleHeader, kMiddleHeader, kLastHeader}},
      {"last lost twice", [](size_t n) { return n == 3 || n == 4; },
       {kFirstHeader, kMiddleHeader, kLastHeader, kLastHeader, kLastHeader}},
  };
  for (const Case& c : cases) {
    ScriptedChannel line;
    line.respond = Acknowledger(c.drop);
    PadpSession padp(line, FastOptions(), "handheld");
    std::string why;
    ASSERT_TRUE(padp.Send(0x42, message, 1000, &why)) << c.name << ": " << why;
    // Must hold before the loop below, which indexes the expected headers by send.
    ASSERT_EQ(line.sent.size(), c.headers.size()) << c.name;
    Bytes sentBytes;
    for (size_t i = 0; i < line.sent.size(); ++i) {
      const Bytes& body = line.sent[i].body;
      EXPECT_EQ(line.sent[i].transactionId, 0x42) << c.name;
      EXPECT_EQ(Bytes(body.begin(), body.begin() + 4), c.headers[i]) << c.name << " send " << i;
      // Takes the data of only the last in a run of equal sends, so retransmitted fragments count
      // once. Neighbouring fragments have different headers and cannot be taken for a repeat. With
      // the last fragment sent three times, only the third adds its 952 bytes.
      if (i + 1 == line.sent.size() || line.sent[i + 1].body != body) {
        sentBytes.insert(sentBytes.end(), body.begin() + 4, body.end());
      }
    }
    EXPECT_EQ(sentBytes, message) << c.name;
    // Three sends are the least for 3000 bytes; each further one is a retransmission, so the cases
    // expect 0, 1 and 2.
    EXPECT_EQ(padp.retransmissions(), c.headers.size() - 3) << c.name;
  }
}

TEST(PadpTest, GivesUpAfterItsTriesNamingWhatItWaitedFor) {
  ScriptedChannel line;
  PadpSession padp(line, FastOptions(4), "handheld");
  std::string why;
  // 2000 bytes are two fragments, but all four sends are tries of the first: the second does not
  // go out until the first is acknowledged.
  EXPECT_FALSE(padp.Send(0x07, Pattern(2000, 1), 1000, &why));
  EXPECT_EQ(line.sent.size(), 4u);
  EXPECT_EQ(why, "no acknowledgement of the first fragment of message 0x07 from the handheld "
                 "after 4 tries, 5 ms each");
  // Acknowledged once, then silence.
  ScriptedChannel second;
  // Only the first send is acknowledged, so the failure must name the second fragment, at offset
  // 1024.
  second.respond = Acknowledger([](size_t n) { return n > 1; });
  PadpSession padp2(second, FastOptions(2), "desktop");
  EXPECT_FALSE(padp2.Send(0x08, Pattern(2000, 1), 1000, &why));
  EXPECT_TRUE(Contains(why, "of the fragment at offset 1024 of message 0x08 from the desktop "
                            "after 2 tries"))
      << why;
  // An acknowledgement telling the peer had no memory.
  ScriptedChannel third;
  third.respond = [](const SlpPacket& packet, std::deque<SlpPacket>& inbox) {
    // The flags are 0xC0, first and last, with 0x20 added, which in an acknowledgement says the
    // peer had no memory. It must make the send fail even though it otherwise fits the fragment.
    inbox.push_back(PadpPacket(packet.transactionId, {0x02, 0xE0, 0x00, 0x05}));
  };
  PadpSession padp3(third, FastOptions(), "handheld");
  EXPECT_FALSE(padp3.Send(0x09, Pattern(5, 1), 1000, &why));
  EXPECT_EQ(why, "the handheld had no memory for the first fragment of message 0x09");
  // Too large for a message: nothing is sent.
  ScriptedChannel fourth;
  PadpSession padp4(fourth, FastOptions(), "handheld");
  // 0x10401 = 66561 is one byte more than 65 full fragments of 1024 bytes.
  EXPECT_FALSE(padp4.Send(0x0A, Pattern(0x10401, 1), 1000, &why));
  EXPECT_TRUE(fourth.sent.empty());
  EXPECT_EQ(why, "message of 66561 bytes, more than 66560");
}

TEST(PadpTest, ADuplicateIsAcknowledgedAgainButNotDeliveredTwice) {
  ScriptedChannel line;
  line.inbox.push_back(PadpPacket(0x05, {0x01, 0xC0, 0x00, 0x03, 'a', 'b', 'c'}));
  // The same message again, as a peer sends it when our acknowledgement was lost.
  line.inbox.push_back(PadpPacket(0x05, {0x01, 0xC0, 0x00, 0x03, 'a', 'b', 'c'}));
  line.inbox.push_back(PadpPacket(0x06, {0x01, 0xC0, 0x00, 0x02, 'd', 'e'}));
  PadpSession padp(line, FastOptions(), "desktop");
  LinkMessage got;
  std::string detail;
  ASSERT_EQ(padp.Receive(1000, &got, &detail), MessageTransport::Status::kMessage) << detail;
  EXPECT_EQ(got.transactionId, 0x05);
  // This one call meets the duplicate first. It must acknowledge it, or the peer would go on
  // retransmitting, then pass over it and return message 0x06.
  ASSERT_EQ(padp.Receive(1000, &got, &detail), MessageTransport::Status::kMessage) << detail;
  EXPECT_EQ(got.transactionId, 0x06);
  EXPECT_EQ(got.payload, (Bytes{'d', 'e'}));
  ASSERT_EQ(line.sent.size(), 3u);
  EXPECT_EQ(line.sent[1].transactionId, 0x05);
  EXPECT_EQ(line.sent[1].body, (Bytes{0x02, 0xC0, 0x00, 0x03}));
  EXPECT_EQ(padp.duplicates(), 1u);
  // Nothing more is queued, so a message here could only be a second delivery.
  EXPECT_EQ(padp.Receive(1000, &got, &detail), MessageTransport::Status::kTimedOut);
}

TEST(PadpTest, AnAnswerInPlaceOfTheLastAcknowledgementCountsAsOne) {
  // The peer's acknowledgement is lost; its answer, with our id, comes
  // instead and is the next message received.
  ScriptedChannel line;
  line.respond = [](const SlpPacket& packet, std::deque<SlpPacket>& inbox) {
    // Answers only our data. Our acknowledgement of the answer also comes through here, and
    // replying to that would queue yet another message.
    if (packet.body[0] == kPadpTypeData) {
      inbox.push_back(PadpPacket(packet.transactionId, {0x01, 0xC0, 0x00, 0x01, 0x77}));
    }
  };
  PadpSession padp(line, FastOptions(), "handheld");
  std::string why;
  ASSERT_TRUE(padp.Send(0x30, Pattern(10, 0), 1000, &why)) << why;
  // One send means the answer was taken as the acknowledgement, with no retransmission. It also
  // means Send keeps the answer without acknowledging it; that happens on the way to Receive's
  // result.
  EXPECT_EQ(line.sent.size(), 1u);
  LinkMessage got;
  ASSERT_EQ(padp.Receive(1000, &got, &why), MessageTransport::Status::kMessage) << why;
  EXPECT_EQ(got.transactionId, 0x30);
  EXPECT_EQ(got.payload, (Bytes{0x77}));
  ASSERT_EQ(line.sent.size(), 2u);
  EXPECT_EQ(line.sent[1].body, (Bytes{0x02, 0xC0, 0x00, 0x01}));
}

// A message over 0xFFFF bytes: every fragment carries flag 0x10 and a
// 4-byte size field (the whole size in the first, the offset in the
// others); one of 0xFFFF bytes keeps the short form. Headers by hand:
// 65537 = 0x00010001 bytes in 65 fragments, the last of 1 byte at offset
// 65536; 65535 = 0xFFFF bytes in 64, the last of 1023 at 64512 = 0xFC00.
TEST(PadpTest, AMessageOver0xFFFFGoesWithTheLongSizeEachWay) {
  const struct {
    size_t size;
    size_t fragments;
    Bytes first, second, last;  // headers
  } cases[] = {
      {65537, 65, {0x01, 0x90, 0x00, 0x01, 0x00, 0x01}, {0x01, 0x10, 0x00, 0x00, 0x04, 0x00},
       {0x01, 0x50, 0x00, 0x01, 0x00, 0x00}},
      {65535, 64, {0x01, 0x80, 0xFF, 0xFF}, {0x01, 0x00, 0x04, 0x00}, {0x01, 0x40, 0xFC, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes message = Pattern(c.size, 7);
    // Sending: the fragments' headers, and the bytes after them.
    ScriptedChannel out;
    out.respond = Acknowledger([](size_t) { return false; });
    PadpSession sender(out, FastOptions(), "handheld");
    std::string why;
    ASSERT_TRUE(sender.Send(0x33, message, 1000, &why)) << why;
    ASSERT_EQ(out.sent.size(), c.fragments);
    // Taken from the expected row: 6 bytes for the long form, 4 for the short one. If the session
    // chose the other form, the header and data checks below would both miss.
    const size_t headerSize = c.first.size();
    const auto header = [&](size_t i) {
      const Bytes& body = out.sent[i].body;
      return Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(headerSize));
    };
    EXPECT_EQ(header(0), c.first);
    EXPECT_EQ(header(1), c.second);
    EXPECT_EQ(header(c.fragments - 1), c.last);
    Bytes sentBytes;
    // Nothing is dropped on this line, so each fragment was sent once and the data can simply be
    // put end to end.
    for (const SlpPacket& fragment : out.sent) {
      sentBytes.insert(sentBytes.end(), fragment.body.begin() + static_cast<std::ptrdiff_t>(headerSize),
                       fragment.body.end());
    }
    EXPECT_EQ(sentBytes, message);

    // Receiving the same fragments: the message, each acknowledged with its
    // own header.
    ScriptedChannel in;
    // The receiver is given the sender's own packets, but their first, second and last headers
    // have been checked against hand-written ones above, so an error shared by both ends would
    // still show there.
    in.inbox.assign(out.sent.begin(), out.sent.end());
    PadpSession receiver(in, FastOptions(), "desktop");
    LinkMessage got;
    ASSERT_EQ(receiver.Receive(1000, &got, &why), MessageTransport::Status::kMessage) << why;
    EXPECT_EQ(got.transactionId, 0x33);
    EXPECT_EQ(got.payload, message);
    ASSERT_EQ(in.sent.size(), c.fragments);
    // The expected acknowledgement is the whole header, all 6 bytes in the long form, with the
    // type changed from 1 to 2. An acknowledgement cut to 4 bytes would lose half of the size
    // field.
    Bytes firstAck = c.first;
    firstAck[0] = 0x02;
    Bytes lastAck = c.last;
    lastAck[0] = 0x02;
    EXPECT_EQ(in.sent.front().body, firstAck);
    EXPECT_EQ(in.sent.back().body, lastAck);
  }
}

TEST(PadpTest, FragmentsThatDoNotMakeAMessageAreRejected) {
  struct Case {
    const char* name;
    std::vector<SlpPacket> packets;
    MessageTransport::Status status;
    // A part of the error text, enough to show that the fragment was refused for this reason and
    // not for another.
    const char* detail;
  };
  // The size is judged from the announcement: the first case announces 0x00010401 = 66561 bytes
  // and carries one. In the second, the first fragment brings 2 of 4 bytes, so the next is due at
  // offset 2 and one at 3 is refused.
  const Case cases[] = {
      {"message over 0x10400 (long size)",
       {PadpPacket(1, {0x01, 0xD0, 0x00, 0x01, 0x04, 0x01, 0xAA})},
       MessageTransport::Status::kMalformed, "of 66561 bytes, more than 66560"},
      {"fragment at the wrong offset",
       {PadpPacket(1, {0x01, 0x80, 0x00, 0x04, 1, 2}), PadpPacket(1, {0x01, 0x40, 0x00, 0x03, 3, 4})},
       MessageTransport::Status::kMalformed, "at offset 3 of message 0x01 where 2 was due"},
      {"past the announced size",
       {PadpPacket(1, {0x01, 0xC0, 0x00, 0x01, 1, 2})},
       MessageTransport::Status::kMalformed, "runs past the message's 1 bytes"},
      {"last before the message is whole",
       {PadpPacket(1, {0x01, 0xC0, 0x00, 0x03, 1, 2})},
       MessageTransport::Status::kMalformed, "marked last before the message is whole"},
      {"whole but not marked last",
       {PadpPacket(1, {0x01, 0x80, 0x00, 0x02, 1, 2})},
       MessageTransport::Status::kMalformed, "not marked last"},
      {"a later fragment without its first",
       {PadpPacket(1, {0x01, 0x40, 0x00, 0x02, 1, 2})},
       MessageTransport::Status::kMalformed, "without its first"},
      {"header cut short", {PadpPacket(1, {0x01, 0x80, 0x00})},
       MessageTransport::Status::kMalformed, "PADP header cut short"},
      {"abort", {PadpPacket(1, {0x08, 0x00, 0x00, 0x00})}, MessageTransport::Status::kFailed,
       "the handheld aborted"},
  };
  for (const Case& c : cases) {
    ScriptedChannel line;
    line.inbox.assign(c.packets.begin(), c.packets.end());
    // A session for each case, so that nothing left from a refused message reaches the next one.
    PadpSession padp(line, FastOptions(), "handheld");
    LinkMessage got;
    std::string detail;
    EXPECT_EQ(padp.Receive(1000, &got, &detail), c.status) << c.name;
    EXPECT_TRUE(Contains(detail, c.detail)) << c.name << ": " << detail;
  }
  // Other sockets, other packet types and stray acknowledgements pass by.
  ScriptedChannel line;
  line.inbox.push_back(SlpPacket{kSlpSocketDlp, kSlpSocketDlp, kSlpTypeLoopback, 1, {1, 2, 3}});
  // A whole and well-formed PADP message, but for another socket, so only the socket numbers can
  // rule it out.
  line.inbox.push_back(SlpPacket{kSlpSocketConsole, kSlpSocketConsole, kSlpTypePadp, 1,
                                 {0x01, 0xC0, 0x00, 0x01, 9}});
  // An acknowledgement while nothing of ours is being sent.
  line.inbox.push_back(PadpPacket(1, {0x02, 0xC0, 0x00, 0x01}));
  // Gives Receive an end after the three packets: kClosed then shows that it read past them all.
  line.closed = true;
  PadpSession padp(line, FastOptions(), "handheld");
  LinkMessage got;
  std::string detail;
  EXPECT_EQ(padp.Receive(1000, &got, &detail), MessageTransport::Status::kClosed);
  EXPECT_EQ(padp.ignoredPackets(), 3u);
  // Not even the console message is acknowledged, since it was not meant for this session.
  EXPECT_TRUE(line.sent.empty());
}

// --- CMP ---

TEST(CmpTest, MessagesMatchTheirImages) {
  struct Case {
    const char* name;
    CmpMessage message;
    Bytes image;
  };
  // The speed is the last four bytes, most significant first: 57600 = 0x0000E100 and 115200 =
  // 0x0001C200.
  const Case cases[] = {
      {"wakeup 57600", CmpWakeup(57600), {0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0xE1, 0x00}},
      {"init 115200", {kCmpTypeInit, kCmpInitChangeBaud, 1, 1, 115200},
       {0x02, 0x80, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0xC2, 0x00}},
      {"abort", {kCmpTypeAbort, kCmpAbortVersionMismatch, 1, 1, 0},
       {0x03, 0x80, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    // Encoding and decoding are each held against the hand-written image; a plain round trip would
    // not notice the same mistake made in both.
    EXPECT_EQ(EncodeCmp(c.message), c.image) << c.name;
    CmpMessage got;
    std::string error;
    ASSERT_TRUE(DecodeCmp(c.image, &got, &error)) << c.name << ": " << error;
    EXPECT_EQ(got.type, c.message.type) << c.name;
    EXPECT_EQ(got.flags, c.message.flags) << c.name;
    EXPECT_EQ(got.major, c.message.major) << c.name;
    EXPECT_EQ(got.minor, c.message.minor) << c.name;
    EXPECT_EQ(got.baud, c.message.baud) << c.name;
  }
  // In order: one byte short, one byte too many, an unknown type (4), and nothing at all.
  const Bytes rejected[] = {
      {0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0xE1},
      {0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0xE1, 0x00, 0x00},
      {0x04, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0xE1, 0x00},
      {},
  };
  for (const Bytes& bytes : rejected) {
    CmpMessage got;
    std::string error;
    EXPECT_FALSE(DecodeCmp(bytes, &got, &error)) << bytes.size();
    EXPECT_FALSE(error.empty());
  }
}

TEST(CmpTest, TheDesktopAnswersWithTheLowerSpeed) {
  struct Case {
    uint8_t major;
    uint32_t handheld, desktop;
    CmpMessage answer;
  };
  // Flag 0x80 in an init asks for a change of speed, so it is set for 57600 and 38400 but clear
  // for 9600, where the line already is. In the abort the same bit stands for the version
  // mismatch.
  const Case cases[] = {
      {1, 57600, 115200, {kCmpTypeInit, 0x80, 1, 1, 57600}},
      {1, 115200, 38400, {kCmpTypeInit, 0x80, 1, 1, 38400}},
      {1, 9600, 115200, {kCmpTypeInit, 0x00, 1, 1, 9600}},
      {2, 57600, 115200, {kCmpTypeAbort, 0x80, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    // CmpWakeup makes a version 1.1 message; the major number is then replaced to play a newer
    // handheld.
    CmpMessage wakeup = CmpWakeup(c.handheld);
    wakeup.major = c.major;
    const CmpMessage answer = CmpAnswerToWakeup(wakeup, c.desktop, kCmpInitialBaud);
    // Comparing the encoded bytes covers all the fields at once.
    EXPECT_EQ(EncodeCmp(answer), EncodeCmp(c.answer)) << c.handheld << " / " << c.desktop;
  }
  uint32_t baud = 0;
  std::string why;
  EXPECT_TRUE(CmpSpeedFromAnswer({kCmpTypeInit, 0x80, 1, 1, 57600}, 9600, &baud, &why));
  EXPECT_EQ(baud, 57600u);
  // With flag 0x80 clear the speed in the message does not count: 57600 is announced, yet the
  // result is the current 9600.
  EXPECT_TRUE(CmpSpeedFromAnswer({kCmpTypeInit, 0x00, 1, 1, 57600}, 9600, &baud, &why));
  EXPECT_EQ(baud, 9600u);
  EXPECT_FALSE(CmpSpeedFromAnswer({kCmpTypeAbort, 0x80, 1, 1, 0}, 9600, &baud, &why));
  EXPECT_EQ(why, "the desktop aborted: it does not speak our CMP version");
  // A wakeup is no answer to a wakeup, so it must be refused as well.
  EXPECT_FALSE(CmpSpeedFromAnswer(CmpWakeup(9600), 9600, &baud, &why));
}

// --- Our desktop and our handheld over a line in memory ---

// Passes bytes on, but for a byte now and then (at `rate`, from a seeded
// generator) that is dropped, changed or sent twice: a noisy serial line.
class LossyStream final : public os::ByteStream {
 public:
  LossyStream(std::unique_ptr<os::ByteStream> inner, double rate, uint32_t seed)
      : inner_(std::move(inner)), rate_(rate), random_(seed) {}

  os::NetResult SendAll(const uint8_t* data, size_t size, int timeoutMs,
                        std::string* why) override {
    Bytes out;
    // A little room for doubled bytes; the vector still grows by itself if more are doubled.
    out.reserve(size + 8);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    for (size_t i = 0; i < size; ++i) {
      // The draw lies in [0, 1), so a rate of 0 passes all bytes and 1.0 / 3000 damages about one
      // in 3000.
      if (chance(random_) >= rate_) {
        out.push_back(data[i]);
        continue;
      }
      switch (random_() % 3) {
        case 0: break;  // dropped
        // % binds tighter than <<, so the shift is 0 to 7 and exactly one bit changes: 0xBE with
        // bit 0 flipped becomes 0xBF.
        case 1: out.push_back(static_cast<uint8_t>(data[i] ^ (1u << random_() % 8))); break;
        default: out.insert(out.end(), {data[i], data[i]}); break;
      }
    }
    // `out` may be shorter or longer than `size`. The caller only gets the inner stream's result,
    // so it does not learn of the damage, just as on a real line.
    return inner_->SendAll(out.data(), out.size(), timeoutMs, why);
  }
  os::NetResult ReceiveSome(uint8_t* buffer, size_t room, int timeoutMs, size_t* got,
                            std::string* why) override {
    // Received bytes pass unchanged. MakeLine wraps both ends, so each direction is damaged once,
    // by the end that sends.
    return inner_->ReceiveSome(buffer, room, timeoutMs, got, why);
  }
  void Shutdown() override { inner_->Shutdown(); }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<os::ByteStream> inner_;
  double rate_;
  std::mt19937 random_;
};

struct LineSetup {
  double lossRate = 0;
  int timeoutMs = testing::kTestTimeoutMs;
  PadpOptions padp;
  // The two speeds differ so that a test can tell which was chosen: the lower, here the desktop's
  // 57600.
  uint32_t handheldBaud = 115200;
  uint32_t desktopBaud = 57600;
  bool handheldOffersLongForm = false;
};

void MakeLine(const LineSetup& setup, std::unique_ptr<SerialTransport>* desktop,
              std::unique_ptr<SerialTransport>* handheld) {
  std::unique_ptr<os::ByteStream> a, b;
  MemoryStreamPair(&a, &b);
  if (setup.lossRate > 0) {
    // Different seeds, so the two directions are not damaged in the same pattern.
    a = std::make_unique<LossyStream>(std::move(a), setup.lossRate, 11);
    b = std::make_unique<LossyStream>(std::move(b), setup.lossRate, 23);
  }
  // The desktop leaves out the long-form offer, the last field; that is for the handheld to make
  // in its wakeup.
  SerialOptions desktopOptions{setup.desktopBaud, kCmpInitialBaud, setup.padp};
  SerialOptions handheldOptions{setup.handheldBaud, kCmpInitialBaud, setup.padp,
                                setup.handheldOffersLongForm};
  *desktop = std::make_unique<SerialTransport>(std::move(a), setup.timeoutMs, desktopOptions);
  *handheld = std::make_unique<SerialTransport>(std::move(b), setup.timeoutMs, handheldOptions);
}

// Filled in on the handheld's thread without a lock, so a test may read it only after joining that
// thread.
struct HandheldRun {
  bool shookHands = false;
  std::vector<uint8_t> ids;
  bool endedClosed = false;
  std::string why;
};

// Answers every request with its own function and arguments until the
// desktop closes.
void EchoHandheld(std::unique_ptr<SerialTransport> transport, HandheldRun* run) {
  HandheldLink link(std::move(transport));
  if (!link.Handshake(&run->why)) return;
  run->shookHands = true;
  for (;;) {
    DlpRequest request;
    bool closed = false;
    // A failed request ends the loop either way; `closed` tells the desktop's orderly end from an
    // error, whose text is then in `why`.
    if (!link.NextRequest(&request, &closed, &run->why)) {
      run->endedClosed = closed;
      return;
    }
    run->ids.push_back(link.transactionId());
    if (!link.Respond(DlpResponse{request.function, kDlpErrNone, request.args}, &run->why)) return;
  }
}

::testing::AssertionResult EchoCall(DesktopLink& link, uint8_t function, const Bytes& arg) {
  const DlpRequest request{function, {DlpArg{kDlpFirstArgId, arg}}};
  DlpResponse response;
  std::string why;
  if (!link.Call(request, &response, &why)) return ::testing::AssertionFailure() << why;
  // Function, error code and the one argument must all match; checking the number of arguments
  // first keeps args[0] within bounds.
  if (response.function != function || response.error != kDlpErrNone ||
      response.args.size() != 1 || response.args[0].data != arg) {
    return ::testing::AssertionFailure() << "not the echo of the request";
  }
  return ::testing::AssertionSuccess();
}

const uint8_t kReadRecord = static_cast<uint8_t>(DlpFunction::kReadRecord);
const uint8_t kWriteRecord = static_cast<uint8_t>(DlpFunction::kWriteRecord);

// Both ends open, agree on a speed and pass messages of every size both
// ways; a message over 0xFFFF bytes goes in PADP's long form when the
// handheld's wakeup said it reads it, and is refused before anything is
// sent otherwise.
TEST(SerialTransportTest, DesktopAndHandheldOpenAgreeOnASpeedAndCallBothWays) {
  for (const bool longForm : {false, true}) {
    SCOPED_TRACE(longForm ? "long form offered" : "short form only");
    LineSetup setup;
    setup.handheldOffersLongForm = longForm;
    std::unique_ptr<SerialTransport> desktopTransport, handheldTransport;
    MakeLine(setup, &desktopTransport, &handheldTransport);
    std::vector<uint32_t> desktopSpeeds, handheldSpeeds;
    // Both callbacks have to be set before the transports move into their links, as the handshake
    // calls them. They hold references to the vectors, which outlive both transports.
    desktopTransport->SetSpeedChange([&](uint32_t baud, std::string*) {
      desktopSpeeds.push_back(baud);
      return true;
    });
    handheldTransport->SetSpeedChange([&](uint32_t baud, std::string*) {
      handheldSpeeds.push_back(baud);
      return true;
    });
    // The links take over the transports, but moving a unique_ptr does not move the object, so
    // these references stay good until the link that owns it is gone.
    const SerialTransport& desktopSide = *desktopTransport;
    const SerialTransport& handheldSide = *handheldTransport;
    EXPECT_EQ(desktopSide.maxPayload(), 0xFFFFu);  // until the handheld says more

    HandheldRun run;
    // The handheld blocks waiting for the desktop, so it needs a thread of its own.
    std::thread handheld(EchoHandheld, std::move(handheldTransport), &run);
    {
      DesktopLink link(std::move(desktopTransport));
      std::string why;
      ASSERT_TRUE(link.Handshake(&why)) << why;
      EXPECT_EQ(link.lastTransactionId(), kCmpTransactionId);
      EXPECT_EQ(desktopSide.baud(), 57600u);
      EXPECT_EQ(desktopSide.maxPayload(), longForm ? 0x10400u : 0xFFFFu);  // NetSync's largest
      EXPECT_TRUE(EchoCall(link, kReadRecord, Pattern(20, 1)));
      // Read only after the first echo: the handheld answers requests after its handshake, so by
      // now it has seen the init and settled on the form.
      EXPECT_EQ(handheldSide.longForm(), longForm);  // the init repeated the flag
      EXPECT_TRUE(EchoCall(link, kWriteRecord, Pattern(3000, 2)));  // 3 fragments each way
      EXPECT_TRUE(EchoCall(link, kWriteRecord, Pattern(60000, 3)));
      EXPECT_TRUE(EchoCall(link, kReadRecord, {}));
      // A message over 0xFFFF bytes each way.
      DlpResponse unused;
      if (longForm) {
        // The argument alone is 0xFFFF bytes; with the DLP headers around it the message goes over
        // the short form's limit.
        EXPECT_TRUE(EchoCall(link, kWriteRecord, Pattern(0xFFFF, 4)));
      } else {
        EXPECT_FALSE(link.Call(DlpRequest{kWriteRecord, {DlpArg{kDlpFirstArgId, Pattern(0xFFFF, 4)}}},
                               &unused, &why));
        EXPECT_NE(why.find("does not fit a packet (at most 65535)"), std::string::npos) << why;
      }
      // Too large for a PADP message: refused before anything is sent.
      EXPECT_FALSE(link.Call(
          DlpRequest{kWriteRecord, {DlpArg{kDlpFirstArgId, Pattern(0x10400, 4)}}}, &unused, &why));
      EXPECT_NE(why.find("does not fit a packet"), std::string::npos) << why;
      // A refusal must leave the session usable, so an ordinary call follows.
      EXPECT_TRUE(EchoCall(link, kReadRecord, Pattern(5, 5)));
      EXPECT_EQ(desktopSide.padp().retransmissions(), 0u);
    }  // closes the desktop's end
    handheld.join();
    EXPECT_TRUE(run.shookHands) << run.why;
    // Ids seen by the handheld. The long form has one more call that gets through, hence six
    // against five. The numbers have no gap, so a refused call uses up no id.
    EXPECT_EQ(run.ids, longForm ? (std::vector<uint8_t>{1, 2, 3, 4, 5, 6})
                                : (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(run.endedClosed) << run.why;
    // Exactly one change of speed on each side, both to the lower of 115200 and 57600.
    EXPECT_EQ(desktopSpeeds, std::vector<uint32_t>{57600});
    EXPECT_EQ(handheldSpeeds, std::vector<uint32_t>{57600});
  }
}

TEST(SerialTransportTest, OpeningFailsCleanly) {
  // No desktop answers the wakeup.
  {
    std::unique_ptr<SerialTransport> desktop, handheld;
    LineSetup setup;
    setup.padp = FastOptions(3);
    MakeLine(setup, &desktop, &handheld);
    std::string why;
    // The desktop's end exists but nobody reads it, so the handheld meets silence and not a closed
    // line.
    EXPECT_FALSE(handheld->OpenAsHandheld(&why));
    EXPECT_EQ(why, "no acknowledgement of the first fragment of message 0xFF from the desktop "
                   "after 3 tries, 5 ms each");
  }
  // No handheld wakes the desktop.
  {
    std::unique_ptr<SerialTransport> desktop, handheld;
    LineSetup setup;
    // Here it is the wait for a message that runs out, not the wait for an acknowledgement, so the
    // transport's own timeout is cut to 100 ms.
    setup.timeoutMs = 100;
    MakeLine(setup, &desktop, &handheld);
    std::string why;
    uint8_t last = 0;
    EXPECT_FALSE(desktop->OpenAsDesktop(&last, &why));
    EXPECT_EQ(why, "waiting for the wakeup: no answer within 100 ms");
  }
  // The port cannot switch speed.
  {
    std::unique_ptr<SerialTransport> desktop, handheld;
    MakeLine(LineSetup{}, &desktop, &handheld);
    desktop->SetSpeedChange([](uint32_t, std::string* why) {
      *why = "cannot set 57600 bit/s";
      return false;
    });
    std::string handheldWhy;
    // The desktop only comes to switch its speed after a wakeup, so a live handheld is needed. Its
    // own result is not checked.
    std::thread side([&] { handheld->OpenAsHandheld(&handheldWhy); });
    std::string why;
    uint8_t last = 0;
    EXPECT_FALSE(desktop->OpenAsDesktop(&last, &why));
    // The thread writes to `handheldWhy` and uses `handheld`, so it must end before they go out of
    // scope.
    side.join();
    EXPECT_EQ(why, "cannot set 57600 bit/s");
  }
}

// Takes `size` bytes from the stream, each wait at most the test timeout.
bool ReceiveBytes(os::ByteStream& stream, size_t size, Bytes* out) {
  // Bytes already in `out` count towards `size`. On a timeout or a closed stream the result is
  // false and `out` keeps what had come.
  while (out->size() < size) {
    uint8_t buffer[256];
    size_t got = 0;
    std::string why;
    // Asks for no more than is still missing, so later bytes stay in the stream for the next
    // reader.
    if (stream.ReceiveSome(buffer, std::min(sizeof buffer, size - out->size()),
                           testing::kTestTimeoutMs, &got, &why) != os::NetResult::kOk) {
      return false;
    }
    out->insert(out->end(), buffer, buffer + got);
  }
  return true;
}

TEST(SerialTransportTest, TheDesktopAbortsForAHandheldOfAnotherCmpVersion) {
  // A wakeup of CMP 2.0, 57600 bit/s, with the CRC worked out by hand.
  const Bytes wakeup2 = {0xBE, 0xEF, 0xED, 0x03, 0x03, 0x02, 0x00, 0x0E, 0xFF, 0xAF,
                         0x01, 0xC0, 0x00, 0x0A, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0xE1, 0x00, 0x4A, 0xA2};
  // Our acknowledgement of it, and the abort (version mismatch) we answer with.
  const Bytes abort = {0xBE, 0xEF, 0xED, 0x03, 0x03, 0x02, 0x00, 0x0E, 0xFF, 0xAF,
                       0x01, 0xC0, 0x00, 0x0A, 0x03, 0x80, 0x01, 0x01, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x78, 0x0D};
  std::unique_ptr<os::ByteStream> desktopEnd, handheldEnd;
  MemoryStreamPair(&desktopEnd, &handheldEnd);
  SerialOptions options;
  // Nobody here acknowledges the abort, so the desktop uses up its tries; two keep the expected
  // bytes short.
  options.padp = FastOptions(2);
  SerialTransport desktop(std::move(desktopEnd), testing::kTestTimeoutMs, options);
  std::string why;
  // The wakeup is put on the line before the desktop opens, which lets the whole test run on one
  // thread.
  ASSERT_EQ(handheldEnd->SendAll(wakeup2.data(), wakeup2.size(), testing::kTestTimeoutMs, &why),
            os::NetResult::kOk);
  uint8_t last = 0;
  EXPECT_FALSE(desktop.OpenAsDesktop(&last, &why));
  // The version is what gets reported, although the abort itself went unacknowledged.
  EXPECT_EQ(why, "the handheld speaks CMP 2.0; aborted");
  Bytes sent;
  // 16 bytes of acknowledgement and twice the 26 of the abort, 68 in all. kAckPacket serves here
  // too, because an acknowledgement echoes only the PADP header and that does not depend on the
  // CMP version.
  ASSERT_TRUE(ReceiveBytes(*handheldEnd, kAckPacket.size() + 2 * abort.size(), &sent));
  EXPECT_EQ(sent, Join({kAckPacket, abort, abort}));  // the abort, tried twice
}

TEST(SerialTransportTest, ALossyLineSlowsTheExchangeOrEndsItCleanly) {
  struct Case {
    const char* name;
    double rate;
    bool completes;
  };
  // At one byte in 20 a 16-byte acknowledgement arrives whole about 44 times in 100, but a packet
  // with 1000 bytes of data practically never does, so the exchange cannot finish.
  const Case cases[] = {
      {"one byte in 3000 damaged", 1.0 / 3000, true},
      {"one byte in 20 damaged", 1.0 / 20, false},
  };
  for (const Case& c : cases) {
    LineSetup setup;
    setup.lossRate = c.rate;
    setup.timeoutMs = 2000;
    // Ten tries of 30 ms come to about 300 ms for a fragment, well below the 2000 ms a side waits
    // for a message.
    setup.padp.ackWaitMs = 30;
    setup.padp.maxTries = 10;
    std::unique_ptr<SerialTransport> desktopTransport, handheldTransport;
    MakeLine(setup, &desktopTransport, &handheldTransport);
    const SerialTransport& desktopSide = *desktopTransport;
    const Clock::time_point start = Clock::now();
    HandheldRun run;
    std::thread handheld(EchoHandheld, std::move(handheldTransport), &run);
    std::string why;
    bool completed = false;
    uint64_t retransmissions = 0;
    {
      DesktopLink link(std::move(desktopTransport));
      completed = link.Handshake(&why);
      // Arguments of 200 to 4600 bytes, 28800 in all each way, so at one byte in 3000 some ten
      // bytes are damaged in each direction. The loop stops at the first call that fails.
      for (size_t k = 0; completed && k < 12; ++k) {
        const ::testing::AssertionResult call =
            EchoCall(link, kWriteRecord, Pattern(200 + 400 * k, static_cast<uint8_t>(k)));
        completed = call;
        if (!completed) why = call.message();
      }
      // Read inside the block, while the link still owns the transport. Dropped packets are added
      // because damage on the way to the desktop may show there and not as a retransmission of its
      // own.
      retransmissions = desktopSide.padp().retransmissions() + desktopSide.droppedPackets();
    }
    handheld.join();
    const int64_t elapsed = MillisecondsSince(start);
    EXPECT_EQ(completed, c.completes) << c.name << ": " << why;
    if (c.completes) {
      // Guards against a run in which the generator hit nothing and the recovery was not tried at
      // all.
      EXPECT_GT(retransmissions, 0u) << c.name << ": the line damaged nothing";
    } else {
      // Which of these ends the exchange depends on where the damage falls and which side gives up
      // first.
      EXPECT_TRUE(Contains(why, "no acknowledgement of") || Contains(why, "no answer within") ||
                  Contains(why, "closed the connection"))
          << c.name << ": " << why;
    }
    // A generous limit: it is there to show that a hopeless line ends in an error and does not
    // hang.
    EXPECT_LT(elapsed, 20000) << c.name;
  }
}

}  // namespace
}  // namespace sormel::palm
