// The codecs on hand-built input: packet streams cut at every kind of
// boundary, argument forms at their size limits, the calls no recording
// holds (built from the protocol's layouts by hand), and a table of
// malformed packets, messages and handshakes, each rejected with an error
// that says what is wrong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "palm/dlp/dlp.h"
#include "palm/dlp/dlp_calls.h"
#include "palm/link/frame.h"
#include "palm/link/handshake.h"
#include "tests/palm/recordings.h"

namespace sormel::palm {
namespace {

using testing::FromHex;
using ::testing::HasSubstr;

// ---- Packets ----

TEST(FrameTest, TransactionIdsRunFromOneToFeAndWrapToOne) {
  // The ids 0 and 0xFF lie outside the range 1 to 0xFE, yet both still lead to 1. So a counter
  // that starts at 0 gets 1 as its first id, and a stray 0xFF finds its way back into the range.
  // 0x7F to 0x80 shows that the top bit of the byte gets no special treatment.
  const struct {
    uint8_t id, next;
  } cases[] = {{0, 1}, {1, 2}, {0x7F, 0x80}, {0xFD, 0xFE}, {0xFE, 1}, {0xFF, 1}};
  // The braces turn the byte into an int for the failure message; a uint8_t would be streamed as a
  // character, often an unprintable one.
  for (const auto& c : cases) EXPECT_EQ(NextTransactionId(c.id), c.next) << int{c.id};
}

// A packet is a type byte 01, the transaction id, a four-byte length with the high byte first,
// then the payload. With id 0x42 and two payload bytes that gives 01 42 00000002 0102. EncodeFrame
// appends to its output, which is why the 0xAA put there beforehand must still stand in front.
TEST(FrameTest, EncoderWritesTheHeaderAndRefusesAPayloadOverTheBound) {
  std::vector<uint8_t> out{0xAA};
  std::string error;
  ASSERT_TRUE(EncodeFrame(0x42, FromHex("0102"), &out, &error)) << error;
  EXPECT_EQ(out, FromHex("aa 01 42 00000002 0102"));

  // A payload of exactly the bound must still pass. 66560 is 0x00010400, so the header reads 01 07
  // 00010400 and the whole packet is the header size plus 66560 bytes.
  const std::vector<uint8_t> largest(kMaxFramePayload, 0x5A);
  // Needed because EncodeFrame appends: without it the first packet would still be in front and
  // the six bytes compared below would not be this packet's header.
  out.clear();
  ASSERT_TRUE(EncodeFrame(7, largest, &out, &error)) << error;
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 6), FromHex("01 07 00010400"));
  EXPECT_EQ(out.size(), kFrameHeaderSize + kMaxFramePayload);

  // Starting from an empty buffer lets the check below show that a refused payload leaves nothing
  // behind, not even a header. One byte over the bound is 66561, the number the error must name.
  out.clear();
  const std::vector<uint8_t> tooLarge(kMaxFramePayload + 1, 0);
  EXPECT_FALSE(EncodeFrame(7, tooLarge, &out, &error));
  EXPECT_TRUE(out.empty());
  EXPECT_THAT(error, HasSubstr("66561 bytes is longer than 66560"));
}

// Feeds the bytes in one piece; the status after the last Feed, the frames
// completed and the error.
struct FeedResult {
  // This value stands if the stream is empty, because FeedAll then never calls Feed.
  FrameDecoder::Status status = FrameDecoder::Status::kNeedMore;
  std::vector<Frame> frames;
  // Tells a stream that ended between packets from one that ended within a packet; the status
  // alone does not, since it describes just the last Feed.
  bool insidePacket = false;
  std::string error;
};

// Feed stops at the end of each packet, so the stream is offered again from where the last call
// stopped until it is used up or broken. For a six-byte empty packet followed by an eight-byte
// one, the first call uses 6 bytes and the second 8. The loop has no other exit, so each Feed that
// neither breaks the stream nor finishes it must use at least one byte.
FeedResult FeedAll(const std::vector<uint8_t>& stream) {
  FeedResult result;
  FrameDecoder decoder;
  std::span<const uint8_t> bytes(stream);
  while (!bytes.empty()) {
    size_t used = 0;
    result.status = decoder.Feed(bytes, &used);
    bytes = bytes.subspan(used);
    // The packet has to be taken before the next Feed. A decoder that still holds one uses 0
    // bytes, so the span would not get shorter and the loop would never end.
    if (result.status == FrameDecoder::Status::kFrame) result.frames.push_back(decoder.TakeFrame());
    // A broken decoder stays broken and uses no more bytes, so going on would loop for ever on the
    // rest of the stream.
    if (result.status == FrameDecoder::Status::kBroken) break;
  }
  // The decoder is local to this function, so its last state and its error text are copied into
  // the result before it goes away.
  result.insidePacket = decoder.InsidePacket();
  result.error = decoder.error();
  return result;
}

TEST(FrameTest, DecoderCutsPacketsAndRejectsBrokenStreams) {
  using S = FrameDecoder::Status;
  // The rows pair each limit with the step past it. A length of 00010400 (66560) with one payload
  // byte present waits for more; 00010401 (66561) is refused at once. The 4 GiB row has no payload
  // at all, so the length in the header is enough for the refusal. In the last row the good packet
  // is still delivered, and the type byte 00 after it breaks the stream. A broken stream counts as
  // being inside a packet.
  const struct {
    const char* name;
    const char* hex;
    S status;
    size_t frames;
    bool insidePacket;
    const char* error;
  } cases[] = {
      {"two packets, one empty", "01 05 00000000 01 06 00000002 aabb", S::kFrame, 2, false, ""},
      {"a header cut short", "01 05 0000", S::kNeedMore, 0, true, ""},
      {"a payload cut short", "01 05 00000003 aabb", S::kNeedMore, 0, true, ""},
      {"a packet then half a header", "01 05 00000001 aa 01", S::kNeedMore, 1, true, ""},
      {"a payload of the bound", "01 05 00010400 00", S::kNeedMore, 0, true, ""},
      {"a payload over the bound", "01 05 00010401 00", S::kBroken, 0, true,
       "announces a payload of 66561 bytes, more than the 66560 allowed"},
      {"a length of 4 GiB", "01 05 ffffffff", S::kBroken, 0, true, "4294967295"},
      {"a packet of type 2", "02 05 00000000", S::kBroken, 0, true, "packet of type 2, not 1"},
      {"a good packet then type 0", "01 05 00000001 aa 00 06 00000000", S::kBroken, 1, true,
       "type 0"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to each failure reported in this turn of the loop, as the checks
    // themselves would show nothing but values.
    SCOPED_TRACE(c.name);
    const FeedResult result = FeedAll(FromHex(c.hex));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.frames.size(), c.frames);
    EXPECT_EQ(result.insidePacket, c.insidePacket);
    EXPECT_THAT(result.error, HasSubstr(c.error));
    // HasSubstr with an empty string matches anything, so for rows that expect no error the check
    // above proves nothing. This one does: there is an error text exactly when the stream is
    // broken.
    EXPECT_EQ(result.status == S::kBroken, !result.error.empty());
  }
}

// One decoder goes through the whole test, because what it checks is the state kept between calls:
// a finished packet blocks the next one until it is taken, and a broken stream cannot be mended by
// good bytes.
TEST(FrameTest, DecoderStopsAtTheEndOfAPacketAndStaysBroken) {
  FrameDecoder decoder;
  const std::vector<uint8_t> two = FromHex("01 05 00000001 aa 01 06 00000001 bb");
  size_t used = 0;
  ASSERT_EQ(decoder.Feed(two, &used), FrameDecoder::Status::kFrame);
  // Six header bytes and one payload byte. The other seven bytes of the buffer belong to the
  // second packet and are left for the caller to offer again.
  EXPECT_EQ(used, 7u);
  // Until the packet is taken the decoder takes nothing more.
  EXPECT_EQ(decoder.Feed(std::span(two).subspan(7), &used), FrameDecoder::Status::kFrame);
  // The call above reports the same finished packet again and uses nothing, so a caller that
  // trusts the count loses no bytes of the second packet.
  EXPECT_EQ(used, 0u);
  const Frame first = decoder.TakeFrame();
  EXPECT_EQ(first.transactionId, 5);
  EXPECT_EQ(first.payload, FromHex("aa"));
  // The same seven bytes that were refused a moment ago are now accepted, since TakeFrame has
  // freed the decoder.
  ASSERT_EQ(decoder.Feed(std::span(two).subspan(7), &used), FrameDecoder::Status::kFrame);
  EXPECT_EQ(decoder.TakeFrame().payload, FromHex("bb"));

  // The type byte is 09 where 01 is due. The packet offered after it is well formed, yet it is
  // refused with 0 bytes used: once the decoder is broken, later input is not looked at as a fresh
  // start.
  const std::vector<uint8_t> bad = FromHex("09 01 00000000");
  EXPECT_EQ(decoder.Feed(bad, &used), FrameDecoder::Status::kBroken);
  EXPECT_EQ(decoder.Feed(FromHex("01 01 00000000"), &used), FrameDecoder::Status::kBroken);
  EXPECT_EQ(used, 0u);
}

// ---- DLP messages ----

TEST(DlpMessageTest, ArgumentFormFollowsTheLengthAndDecodesBack) {
  // The sizes sit on both sides of each change of form. Up to 0xFF the argument has a bare id and
  // a one-byte length: 20 ff. From 0x100 to 0xFFFF the id gets the bit 0x80, then a zero byte and
  // a two-byte length: a0 00 0100. From 0x10000 it gets the bit 0x40, a zero byte and a four-byte
  // length: 60 00 00010000.
  const struct {
    size_t size;
    const char* header;
  } cases[] = {
      {0, "20 00"},           {1, "20 01"},
      {0xFF, "20 ff"},        {0x100, "a0 00 0100"},
      {0xFFFF, "a0 00 ffff"}, {0x10000, "60 00 00010000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    DlpRequest request;
    request.function = static_cast<uint8_t>(DlpFunction::kWriteRecord);
    request.args.push_back(DlpArg{kDlpFirstArgId, std::vector<uint8_t>(c.size, 0x33)});
    const std::vector<uint8_t> bytes = EncodeDlpRequest(request);
    // Built without the encoder: function code 0x21, one argument, the header from the table, and
    // then the resize adds as many 0x33 bytes as the argument holds.
    std::vector<uint8_t> expected = FromHex(std::string("21 01 ") + c.header);
    expected.resize(expected.size() + c.size, 0x33);
    EXPECT_EQ(bytes, expected);
    DlpRequest back;
    std::string error;
    ASSERT_TRUE(DecodeDlpRequest(bytes, &back, &error)) << error;
    ASSERT_EQ(back.args.size(), 1u);
    // The form bits belong to the encoding and not to the id. Images starting with 20, a0 and 60
    // all have to decode to the id 0x20.
    EXPECT_EQ(back.args[0].id, kDlpFirstArgId);
    EXPECT_EQ(back.args[0].data.size(), c.size);
  }
}

// The first a1 in the image is the function 0x21 with the response bit 0x80. The later a1 is the
// argument id 0x21 with the short form's bit, which happens to be the same value. That argument
// has a two-byte length for a single byte of data, so the decoder accepts a form longer than the
// data needs, although the encoder would not pick it.
TEST(DlpMessageTest, ResponseCarriesTheErrorWordAndTheArguments) {
  DlpResponse response;
  std::string error;
  ASSERT_TRUE(DecodeDlpResponse(FromHex("a1 02 0004 20 01 07 a1 00 0001 09"), &response, &error))
      << error;
  EXPECT_EQ(response.function, 0x21);
  EXPECT_EQ(response.error, kDlpErrParam);
  ASSERT_EQ(response.args.size(), 2u);
  EXPECT_EQ(response.args[1].id, 0x21);
  EXPECT_EQ(response.args[1].data, FromHex("09"));
  // FindArg gives a pointer to the element inside the vector, not a copy, so the pointer is good
  // just as long as the vector is not changed. An id that is not there gives null.
  EXPECT_EQ(FindArg(response.args, 0x21), &response.args[1]);
  EXPECT_EQ(FindArg(response.args, 0x22), nullptr);
  EXPECT_STREQ(DlpErrorText(kDlpErrNotFound), "not found");
  EXPECT_STREQ(DlpErrorText(kDlpErrArgSize), "bad argument size");
  EXPECT_STREQ(DlpErrorText(200), "unknown error");
}

TEST(DlpMessageTest, MalformedMessagesAreRejectedWithAReason) {
  // The count byte 0x21 is 33, and 33 empty arguments really follow. The message is complete, so
  // the refusal can come from nothing but the limit of 32.
  std::string tooMany = "17 21";
  for (int i = 0; i < 33; ++i) tooMany += " 20 00";
  const struct {
    const char* name;
    // Chooses the decoder: true for DecodeDlpRequest, false for DecodeDlpResponse. The two headers
    // differ in size, 2 bytes for a request and 4 for a response, which has the error word as
    // well.
    bool request;
    std::string hex;
    // The texts state what was announced against what is there. In 17 01 20 05 00 80 41 the
    // argument claims 5 bytes and 3 follow. In the long form the length ffffffff is compared with
    // the 1 byte left, so the sum of position and length must not be allowed to wrap. The id byte
    // 0xE0 is 0x20 with both 0x80 and 0x40 set, which fits no form.
    const char* error;
  } cases[] = {
      {"empty request", true, "", "request of 0 bytes, shorter than its header"},
      {"one-byte request", true, "10", "shorter than its header"},
      {"request with the response bit", true, "97 00", "has the response bit set"},
      {"response without it", false, "17 00 0000", "lacks the response bit"},
      {"response cut in its header", false, "97 00 00", "response of 3 bytes"},
      {"argument missing", true, "17 01", "argument 1 of 1 is missing"},
      {"second argument missing", false, "97 02 0000 20 01 01 21", "argument 2 of 2 is missing"},
      {"tiny argument past the end", true, "17 01 20 05 00 80 41",
       "argument 1 (id 0x20) announces 5 bytes, only 3 follow"},
      {"short header cut", true, "17 01 a0 00 01", "ends inside its 4-byte header"},
      {"short argument past the end", true, "17 01 a0 00 0100 00", "announces 256 bytes, only 1"},
      {"long header cut", true, "17 01 60 00 0000", "ends inside its 6-byte header"},
      {"long argument of 4 GiB", true, "17 01 60 00 ffffffff 00",
       "announces 4294967295 bytes, only 1 follow"},
      {"both form bits", true, "17 01 e0 00", "id byte 0xE0 has both form bits set"},
      {"argument id below 0x20", true, "17 01 1f 00", "id 0x1F is below 0x20"},
      {"too many arguments", true, tooMany, "33 arguments, more than the 32"},
      {"bytes after the arguments", true, "17 01 20 00 ff", "1 bytes after the last argument"},
      {"bytes after a bare response", false, "99 00 0000 00", "1 bytes after the last argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const std::vector<uint8_t> bytes = FromHex(c.hex);
    // Both messages are made anew for each row, so nothing decoded for one row can be seen by the
    // next.
    DlpRequest request;
    DlpResponse response;
    const bool ok = c.request ? DecodeDlpRequest(bytes, &request, &error)
                              : DecodeDlpResponse(bytes, &response, &error);
    EXPECT_FALSE(ok);
    EXPECT_THAT(error, HasSubstr(c.error));
  }
}

// Each function code has its protocol name, from DLP 1.0 to the stream
// calls of DLP 1.4; codes outside them have none.
// Each function belongs to the DLP version that brought it; a handheld's
// version is its system information's second result, 1.0 without it.
TEST(DlpMessageTest, FunctionsBelongToTheVersionThatBroughtThem) {
  // The codes are the edges of each version's range: 0x31 is the last of 1.0 and 0x32 the first of
  // 1.1, 0x38 and 0x39 part 1.1 from 1.2, 0x3A and 0x3B part 1.2 from 1.3, and 0x5C and 0x5D part
  // 1.3 from 1.4.
  const struct {
    uint8_t code;
    DlpVersion version;
  } cases[] = {{0x10, kDlp10}, {0x31, kDlp10}, {0x32, kDlp11}, {0x38, kDlp11},
               {0x39, kDlp12}, {0x3A, kDlp12}, {0x3B, kDlp13}, {0x5C, kDlp13},
               {0x5D, kDlp14}, {0x61, kDlp14}};
  for (const auto& c : cases) {
    EXPECT_EQ(DlpVersionOf(c.code), c.version) << DlpFunctionName(c.code);
    EXPECT_TRUE(DlpHas(c.version, DlpFunction(c.code)));
    // Checks that the version just before does not have the function: for 0x39, which came with
    // 1.2, that is 1.1. Rows of version 1.0 are left out because its minor number 0 less one would
    // wrap to 65535 in a uint16_t.
    if (c.version > kDlp10) {
      EXPECT_FALSE(DlpHas(DlpVersion{1, uint16_t(c.version.minor - 1)}, DlpFunction(c.code)));
    }
  }
  // The major number counts first. 2.0 has a smaller minor number than 1.2, where SetDBInfo came
  // in, and still has the call.
  EXPECT_TRUE(DlpHas(DlpVersion{2, 0}, DlpFunction::kSetDbInfo));
  // A fresh SysInfo has no versions given, so it must read as 1.0. The version fields count once
  // versionsGiven is set, as the steps below show with 1.4.
  SysInfo info;
  EXPECT_EQ(DlpVersionOfSystem(info), kDlp10);
  info.versionsGiven = true;
  info.dlpMajor = 1;
  info.dlpMinor = 4;
  EXPECT_EQ(DlpVersionOfSystem(info), kDlp14);
  EXPECT_EQ(DlpVersionText(kDlp13), "1.3");
}

TEST(DlpMessageTest, FunctionCodesHaveTheirProtocolNames) {
  // 0x0F and 0x62 are the neighbours just outside the first and last known codes, and 0x80 is the
  // response bit with no function under it. All three must give "unknown" and not a null pointer,
  // as the name goes straight into error texts.
  const struct {
    uint8_t code;
    const char* name;
  } cases[] = {
      {0x0F, "unknown"},
      {0x10, "ReadUserInfo"},
      {0x11, "WriteUserInfo"},
      {0x15, "ReadStorageInfo"},
      {0x2C, "MoveCategory"},
      {0x2D, "ProcessRPC"},
      {0x30, "ResetRecordIndex"},
      {0x31, "ReadRecordIDList"},
      {0x32, "ReadNextRecInCategory"},
      {0x33, "ReadNextModifiedRecInCategory"},
      {0x34, "ReadAppPreference"},
      {0x35, "WriteAppPreference"},
      {0x36, "ReadNetSyncInfo"},
      {0x37, "WriteNetSyncInfo"},
      {0x38, "ReadFeature"},
      {0x39, "FindDB"},
      {0x3A, "SetDBInfo"},
      {0x3B, "LoopBackTest"},
      {0x3E, "ExpCardInfo"},
      {0x3F, "VFSCustomControl"},
      {0x4A, "VFSFileEOF"},
      {0x5C, "VFSFileSize"},
      {0x5D, "ExpSlotMediaType"},
      {0x61, "ReadRecordStream"},
      {0x62, "unknown"},
      {0x80, "unknown"},
  };
  for (const auto& c : cases) EXPECT_STREQ(DlpFunctionName(c.code), c.name) << int{c.code};
}

// The response's first byte 98 is the function 0x18, CreateDB, with the response bit. The same
// decoded message is then offered to several readers, and only those for CreateDB may accept it.
TEST(DlpMessageTest, AResponseToAnotherFunctionIsCaught) {
  DlpResponse response;
  std::string error;
  ASSERT_TRUE(DecodeDlpResponse(FromHex("98 01 0000 20 01 01"), &response, &error)) << error;
  EXPECT_TRUE(CheckResponseFunction(response, DlpFunction::kCreateDb, &error));
  EXPECT_FALSE(CheckResponseFunction(response, DlpFunction::kOpenDb, &error));
  EXPECT_EQ(error, "response to function 0x18, expected 0x17");
  DbHandleResult handle;
  EXPECT_TRUE(DecodeAnswer<CreateDbRequest>(response, &handle, &error)) << error;
  // OpenDB and CreateDB share this result type, so the result records which of the two calls it
  // came from.
  EXPECT_EQ(handle.function, DlpFunction::kCreateDb);
  OpenDbInfo info;
  // The message holds one argument 0x20 with a single byte, and the function code is looked at
  // first: the error names the wrong call and not the argument's size.
  EXPECT_FALSE(DecodeAnswer<ReadOpenDbInfoRequest>(response, &info, &error));
  EXPECT_THAT(error, HasSubstr("response of function 0x18 (CreateDB), expected ReadOpenDBInfo"));
}

// ---- Typed calls no recording holds, against images built by hand from
// the argument layouts ----

TEST(DlpCallsTest, CallsBuildTheProtocolsImagesAndReadThemBack) {
  DeleteRecordRequest deleteOne;
  deleteOne.handle = 3;
  deleteOne.recordId = 0x00457001;
  // The flag stands in for the record id, which is left unset and appears in the image as four
  // zero bytes: 04 80 00000000.
  DeleteRecordRequest deleteAll;
  deleteAll.handle = 4;
  deleteAll.flags = kDlpDeleteAll;
  // Closing all databases is told by the argument id. The image has an empty argument 0x21, where
  // closing one has an argument 0x20 with the handle in it.
  CloseDbRequest closeAll;
  closeAll.all = true;
  // Without the host's version the request has no argument at all, so its image is just 12 00.
  ReadSysInfoRequest bareSysInfo;
  bareSysInfo.hostVersionGiven = false;
  // One type serves both block-writing calls, so the function must be set to say which block is
  // meant. The argument is the handle, a zero byte, the two-byte data length 0003 and the three
  // bytes: 7 in all.
  WriteBlockRequest sortBlock;
  sortBlock.function = DlpFunction::kWriteSortBlock;
  sortBlock.handle = 2;
  sortBlock.data = {0xAB, 0xCD, 0xEF};
  // The flag byIndex picks the argument 0x21, in which a two-byte index takes the place of the
  // four-byte record id. Handle, zero byte, index, offset and count make 1 + 1 + 2 + 2 + 2 = 8
  // bytes.
  ReadRecordRequest byIndex;
  byIndex.byIndex = true;
  byIndex.handle = 1;
  byIndex.index = 0x0102;
  byIndex.maxBytes = 0x0010;

  const struct {
    const char* name;
    DlpRequest message;
    const char* hex;
    // Reads the message as its own type and compares the fields that matter to the row.
    // DecodeRequest gets the error string, so a failed read can say why.
    std::function<bool(const DlpRequest&, std::string*)> readBack;
  } cases[] = {
      {"DeleteRecord one", Encode(deleteOne), "22 01 20 06 03 00 00457001",
       [](const DlpRequest& m, std::string* e) {
         DeleteRecordRequest r;
         return DecodeRequest(m, &r, e) && r.handle == 3 && r.flags == 0 && r.recordId == 0x00457001;
       }},
      {"DeleteRecord all", Encode(deleteAll), "22 01 20 06 04 80 00000000",
       [](const DlpRequest& m, std::string* e) {
         DeleteRecordRequest r;
         return DecodeRequest(m, &r, e) && r.handle == 4 && r.flags == kDlpDeleteAll;
       }},
      {"AddSyncLogEntry", Encode(AddSyncLogEntryRequest{"OK Memo"}),
       "2a 01 20 08 4f4b204d656d6f 00",
       [](const DlpRequest& m, std::string* e) {
         AddSyncLogEntryRequest r;
         return DecodeRequest(m, &r, e) && r.text == "OK Memo";
       }},
      {"CloseDB all", Encode(closeAll), "19 01 21 00",
       [](const DlpRequest& m, std::string* e) {
         CloseDbRequest r;
         return DecodeRequest(m, &r, e) && r.all;
       }},
      {"ReadSysInfo without the host's version", Encode(bareSysInfo), "12 00",
       [](const DlpRequest& m, std::string* e) {
         // The reader must accept a request without arguments and set hostVersionGiven to false,
         // so that a caller can tell a missing version from version 0.0.
         ReadSysInfoRequest r;
         return DecodeRequest(m, &r, e) && !r.hostVersionGiven;
       }},
      {"WriteSortBlock", Encode(sortBlock), "1e 01 20 07 02 00 0003 abcdef",
       [](const DlpRequest& m, std::string* e) {
         // The function is recovered from the message's code 0x1E, since nothing inside the
         // argument tells a sort block from an application block.
         WriteBlockRequest r;
         return DecodeRequest(m, &r, e) && r.function == DlpFunction::kWriteSortBlock &&
                r.data == std::vector<uint8_t>{0xAB, 0xCD, 0xEF};
       }},
      {"ReadRecord by index", Encode(byIndex), "20 01 21 08 01 00 0102 0000 0010",
       [](const DlpRequest& m, std::string* e) {
         ReadRecordRequest r;
         return DecodeRequest(m, &r, e) && r.byIndex && r.index == 0x0102 && r.maxBytes == 0x10;
       }},
      {"EndOfSync cancelled", Encode(EndOfSyncRequest{kDlpEndUserCancelled}), "2f 01 20 02 0002",
       [](const DlpRequest& m, std::string* e) {
         EndOfSyncRequest r;
         return DecodeRequest(m, &r, e) && r.status == kDlpEndUserCancelled;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = EncodeDlpRequest(c.message);
    EXPECT_EQ(bytes, FromHex(c.hex));
    DlpRequest decoded;
    std::string error;
    // Decodes the image written in the table and not the bytes just built, so the reader is held
    // to the hand-made image even if the writer has gone wrong.
    ASSERT_TRUE(DecodeDlpRequest(FromHex(c.hex), &decoded, &error)) << error;
    EXPECT_TRUE(c.readBack(decoded, &error)) << error;
  }
}

// A request built over a message already used (more arguments, longer
// data) and into a buffer already holding bytes gives the image it gives
// alone: nothing of the old message or bytes is left.
TEST(DlpCallsTest, ARequestBuiltOverAnotherGivesItsOwnImage) {
  // The leftovers are larger than what follows in each respect: two arguments, one of 300 bytes,
  // and a buffer of 500. Any count, length or tail that is not reset shows up in the 12 bytes
  // expected next.
  DlpRequest message;
  message.function = 0x7F;
  message.args = {DlpArg{0x21, std::vector<uint8_t>(300, 0x11)}, DlpArg{0x22, {1, 2, 3}}};
  std::vector<uint8_t> bytes(500, 0x99);

  ReadRecordRequest byIndex;
  byIndex.byIndex = true;
  byIndex.handle = 1;
  byIndex.index = 0x0102;
  byIndex.maxBytes = 0x0010;
  Encode(byIndex, &message);
  // This form replaces what the buffer holds, unlike EncodeFrame, which appends. The 500 old bytes
  // must be gone, both those in front and those behind.
  EncodeDlpRequest(message, &bytes);
  EXPECT_EQ(bytes, FromHex("20 01 21 08 01 00 0102 0000 0010"));

  // The message still has one argument with 8 bytes from the ReadRecord before it. The new
  // argument has the same id 0x21 but no data, so the old data must be emptied and not merely
  // overwritten.
  CloseDbRequest closeAll;
  closeAll.all = true;
  Encode(closeAll, &message);
  EncodeDlpRequest(message, &bytes);
  EXPECT_EQ(bytes, FromHex("19 01 21 00"));

  // A call without arguments has nothing to write over the old one, so the argument list itself
  // has to shrink to none.
  Encode(OpenConduitRequest{}, &message);
  EncodeDlpRequest(message, &bytes);
  EXPECT_EQ(bytes, FromHex("2e 00"));
}

TEST(DlpCallsTest, ResultsOfTheHandheldSideBuildTheProtocolsImages) {
  DbList list;
  list.lastIndex = 7;
  list.flags = kDlpListMore;
  // This refers to an element inside the vector. Adding another database could move the elements
  // and leave the reference dangling, so the entry is filled in before anything else is added.
  DbInfo& memo = list.databases.emplace_back();
  memo.miscFlags = kDlpDbRamBased;
  memo.attributes = kDlpDbBackup;
  memo.type = {'D', 'A', 'T', 'A'};
  memo.creator = {'m', 'e', 'm', 'o'};
  memo.version = 1;
  memo.modificationNumber = 9;
  // A date takes eight bytes: the year in two, then month, day, hour, minute and second, then a
  // zero. This one is 07e8 02 1d 17 3b 3a 00. Dates left unset come out as eight zero bytes.
  memo.created = DlpDateTime{2024, 2, 29, 23, 59, 58};
  memo.index = 7;
  // The entry's size byte is thus 0x32, and it counts the padding. With the four bytes in front of
  // the entries the argument is 54 bytes, 0x36.
  memo.name = "Memo";  // 44 + 5 bytes: padded to 50

  UserInfo user;
  user.userId = 0x01020304;
  // Of the two dates in the image this is the second; the first, left unset here, is the last good
  // sync. The name length 04 counts the NUL after "Ann", and the 00 after it is the password's
  // length.
  user.lastSync = DlpDateTime{2001, 1, 2, 3, 4, 5};
  user.userName = "Ann";

  // The data goes after ten bytes of fields: id, index, size, attributes and category. With three
  // bytes of data the argument is 13 bytes, 0x0d.
  RecordResult record;
  record.recordId = 0x00ABCDEF;
  record.index = 2;
  record.size = 3;
  record.attributes = 0x40;
  record.category = 5;
  record.data = {'h', 'i', 0};

  const struct {
    const char* name;
    DlpResponse message;
    const char* hex;
  } cases[] = {
      {"ReadDBList, one entry with a padding byte", EncodeAnswer(ReadDbListRequest{}, list),
       "96 01 0000 20 36 0007 80 01"
       " 32 40 0008 44415441 6d656d6f 0001 00000009"
       " 07e8021d173b3a00 0000000000000000 0000000000000000 0007 4d656d6f00 00"},
      {"ReadUserInfo", EncodeAnswer(ReadUserInfoRequest{}, user),
       "90 01 0000 20 22 01020304 00000000 00000000"
       " 0000000000000000 07d1010203040500 04 00 416e6e00"},
      {"ReadRecord", EncodeAnswer(ReadRecordRequest{}, record), "a0 01 0000 20 0d 00abcdef 0002 0003 40 05 686900"},
      {"OpenDB failed", BareResponse(DlpFunction::kOpenDb, kDlpErrNotFound), "97 00 0005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeDlpResponse(c.message), FromHex(c.hex));
  }
}

TEST(DlpCallsTest, MalformedCallsAreRejectedWithAReason) {
  // A name may have up to 31 bytes, so 32 is the first length refused. Its argument is 2 bytes of
  // fields, 32 of name and the NUL, which is 35 or 0x23.
  const std::string longName(32, 'x');
  std::string longNameHex;
  for (size_t i = 0; i < longName.size(); ++i) longNameHex += "78";
  const struct {
    const char* name;
    bool request;
    std::string hex;
    // Gets both messages although a row fills just one of them; the reader uses the one that
    // matches the row's request flag and ignores the other.
    std::function<bool(const DlpRequest&, const DlpResponse&, std::string*)> read;
    const char* error;
  } cases[] = {
      {"OpenDB name without its NUL", true, "17 01 20 05 00 80 414243",
       [](const DlpRequest& m, const DlpResponse&, std::string* e) {
         // The five bytes are two fields and "ABC". The argument's length fits, so the reader must
         // look for the NUL within the argument and not trust that one follows.
         OpenDbRequest r;
         return DecodeRequest(m, &r, e);
       },
       "OpenDB request: argument 0x20 (5 bytes): name is not NUL-terminated"},
      {"OpenDB name of 32 bytes", true, "17 01 20 23 00 80 " + longNameHex + " 00",
       [](const DlpRequest& m, const DlpResponse&, std::string* e) {
         OpenDbRequest r;
         return DecodeRequest(m, &r, e);
       },
       "name of 32 bytes, more than 31"},
      {"OpenDB under another argument id", true, "17 01 21 03 00 80 00",
       [](const DlpRequest& m, const DlpResponse&, std::string* e) {
         OpenDbRequest r;
         return DecodeRequest(m, &r, e);
       },
       "argument id 0x21, expected 0x20"},
      {"OpenDB with two arguments", true, "17 02 20 03 00 80 00 21 00",
       [](const DlpRequest& m, const DlpResponse&, std::string* e) {
         // The second argument 21 00 is a sound, empty one, so the message itself decodes. It is
         // the count that the typed reader refuses.
         OpenDbRequest r;
         return DecodeRequest(m, &r, e);
       },
       "2 arguments, expected 1"},
      {"OpenDB read as CreateDB", true, "17 01 20 03 00 80 00",
       [](const DlpRequest& m, const DlpResponse&, std::string* e) {
         CreateDbRequest r;
         return DecodeRequest(m, &r, e);
       },
       "request of function 0x17 (OpenDB), expected CreateDB"},
      {"CloseDB with a byte too many", true, "19 01 20 02 01 00",
       [](const DlpRequest& m, const DlpResponse&, std::string* e) {
         CloseDbRequest r;
         return DecodeRequest(m, &r, e);
       },
       "1 bytes after the last field"},
      {"ReadRecord by id cut short", true, "20 01 20 04 01 00 0000",
       [](const DlpRequest& m, const DlpResponse&, std::string* e) {
         // The record id starts at byte 2 and needs four bytes, but two are left. The position in
         // the error is where the field begins, not where the data runs out.
         ReadRecordRequest r;
         return DecodeRequest(m, &r, e);
       },
       "ends before record id at byte 2"},
      {"WriteAppBlock length past its data", true, "1c 01 20 06 01 00 0010 aabb",
       [](const DlpRequest& m, const DlpResponse&, std::string* e) {
         // The block's own length says 0x10, 16 bytes, while two follow. The argument's length is
         // right, so this second, inner length needs its own check.
         WriteBlockRequest r;
         return DecodeRequest(m, &r, e);
       },
       "ends before block data at byte 4"},
      {"ReadUserInfo with arguments", true, "10 01 20 00",
       [](const DlpRequest& m, const DlpResponse&, std::string* e) {
         ReadUserInfoRequest r;
         return DecodeRequest(m, &r, e);
       },
       "ReadUserInfo request: 1 arguments, expected none"},
      {"ReadDBList entry smaller than its fields", false, "96 01 0000 20 05 0000 00 01 10",
       [](const DlpRequest&, const DlpResponse& m, std::string* e) {
         // The entry's size byte is 0x10, 16, less than the 44 bytes an entry has before its name.
         DbList r;
         return DecodeAnswer<ReadDbListRequest>(m, &r, e);
       },
       "entry 0 has size 16"},
      {"ReadDBList entry larger than what is left", false,
       "96 01 0000 20 06 0000 00 01 ff 00",
       [](const DlpRequest&, const DlpResponse& m, std::string* e) {
         // The two bytes left are ff 00, so the size byte counts itself as part of the entry.
         DbList r;
         return DecodeAnswer<ReadDbListRequest>(m, &r, e);
       },
       "entry 0 has size 255 with 2 bytes left"},
      {"ReadDBList count above the entries", false,
       "96 01 0000 20 32 0000 00 02 2e 00 0000 00000000 00000000 0000 00000000"
       " 0000000000000000 0000000000000000 0000000000000000 0000 4100",
       [](const DlpRequest&, const DlpResponse& m, std::string* e) {
         // One full entry of 0x2e, 46 bytes, is there: 44 of fields and the name "A" with its NUL.
         // The count byte says 02, so the reader must notice the end of the argument before it
         // starts a second entry.
         DbList r;
         return DecodeAnswer<ReadDbListRequest>(m, &r, e);
       },
       "2 entries announced, 1 present"},
      {"ReadUserInfo name length off by one", false,
       "90 01 0000 20 22 00000000 00000000 00000000 0000000000000000 0000000000000000"
       " 05 00 416e6e00",
       [](const DlpRequest&, const DlpResponse& m, std::string* e) {
         // The name "Ann" takes 4 bytes with its NUL, and the length byte says 5. The length and
         // the place of the NUL must agree.
         UserInfo r;
         return DecodeAnswer<ReadUserInfoRequest>(m, &r, e);
       },
       "user name length 5 does not match its NUL"},
      {"ReadSysInfo with a second argument of the wrong id", false,
       "92 02 0000 20 0a 00000000 00000000 00 00 22 00",
       [](const DlpRequest&, const DlpResponse& m, std::string* e) {
         SysInfo r;
         return DecodeAnswer<ReadSysInfoRequest>(m, &r, e);
       },
       "expected argument 0x20 and perhaps 0x21"},
      {"a result read from a failed call", false, "97 00 0005",
       [](const DlpRequest&, const DlpResponse& m, std::string* e) {
         // The error word 0005 is reported in place of a complaint that the handle's argument is
         // missing, so a caller sees the real cause.
         DbHandleResult r;
         return DecodeAnswer<OpenDbRequest>(m, &r, e);
       },
       "OpenDB result: the call failed with error 5 (not found)"},
      {"a handle result for CloseDB", false, "99 01 0000 20 01 01",
       [](const DlpRequest&, const DlpResponse& m, std::string* e) {
         DbHandleResult r;
         return DecodeAnswer<OpenDbRequest>(m, &r, e);
       },
       "response of function 0x19 (CloseDB), expected OpenDB or the like"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DlpRequest request;
    DlpResponse response;
    std::string error;
    const std::vector<uint8_t> bytes = FromHex(c.hex);
    // The message layer must accept the bytes first; otherwise the refusal below would come from
    // the wrong layer. As an ASSERT it leaves the test on failure, and later rows are then not
    // run.
    ASSERT_TRUE(c.request ? DecodeDlpRequest(bytes, &request, &error)
                          : DecodeDlpResponse(bytes, &response, &error))
        << error;
    EXPECT_FALSE(c.read(request, response, &error));
    EXPECT_THAT(error, HasSubstr(c.error));
  }
}

// ---- The typed path: each call's request and answer, built by its one
// layout and read back by it ----

std::string HexOf(const std::vector<uint8_t>& bytes) {
  std::string out;
  // Room for two hex digits and the NUL that snprintf writes. The 0 in the format keeps bytes
  // under 0x10 at two digits, so 0x0a gives "0a" and the text can be compared with the images by
  // eye.
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// The request builds the image `requestHex`, the answer built from `result`
// builds `answerHex`, and each image read back through the call's types
// builds itself again.
template <class Request>
::testing::AssertionResult CallRoundTrips(const Request& request, const char* requestHex,
                                          const typename Request::Result& result,
                                          const char* answerHex) {
  // The check goes both ways for the request and then for the answer: build from the fields and
  // compare, then read the image given in the test and build it again. It returns at the first
  // difference with the bytes that were built, so a failure shows the wrong image and not just
  // that there was one.
  const std::vector<uint8_t> requestImage = FromHex(requestHex);
  const std::vector<uint8_t> answerImage = FromHex(answerHex);
  std::string error;
  const std::vector<uint8_t> built = EncodeDlpRequest(Encode(request));
  if (built != requestImage) return ::testing::AssertionFailure() << "request " << HexOf(built);
  // Reading starts from the expected image and not from the bytes built above, which keeps the
  // reader's test apart from the writer's.
  DlpRequest message;
  Request requestBack;
  if (!DecodeDlpRequest(requestImage, &message, &error) ||
      !DecodeRequest(message, &requestBack, &error)) {
    return ::testing::AssertionFailure() << "request not read back: " << error;
  }
  // Images are compared, not fields, so the request types need no equality operator. A field that
  // the reader lost or changed shows up if it alters the rebuilt bytes.
  const std::vector<uint8_t> rebuilt = EncodeDlpRequest(Encode(requestBack));
  if (rebuilt != requestImage) {
    return ::testing::AssertionFailure() << "request read back builds " << HexOf(rebuilt);
  }

  // The answer's function code comes from the request, not from the result. In the ReadSortBlock
  // row the result names kReadAppBlock, yet the image must begin with 9d, which is 0x1d with the
  // response bit.
  const std::vector<uint8_t> answer = EncodeDlpResponse(EncodeAnswer(request, result));
  if (answer != answerImage) return ::testing::AssertionFailure() << "answer " << HexOf(answer);
  DlpResponse response;
  typename Request::Result resultBack;
  if (!DecodeDlpResponse(answerImage, &response, &error) ||
      !DecodeAnswer<Request>(response, &resultBack, &error)) {
    return ::testing::AssertionFailure() << "answer not read back: " << error;
  }
  // Uses the request that was read back, so a function lost while reading it would show here as a
  // wrong first byte in the answer.
  const std::vector<uint8_t> answerAgain =
      EncodeDlpResponse(EncodeAnswer(requestBack, resultBack));
  if (answerAgain != answerImage) {
    return ::testing::AssertionFailure() << "answer read back builds " << HexOf(answerAgain);
  }
  return ::testing::AssertionSuccess();
}

TEST(DlpTypedCallsTest, EveryCallsRequestAndAnswerBuildTheirImagesAndReadBack) {
  const DlpDateTime leapDay{2024, 2, 29, 23, 59, 58};
  UserInfo user;
  user.userId = 1;
  user.viewerId = 2;
  user.lastSyncPc = 3;
  user.lastGoodSync = DlpDateTime{2001, 1, 2, 3, 4, 5};
  user.userName = "Bo";
  // The password's length is 1 and its byte follows the name's NUL: 03 01 426f00 aa. Only the name
  // has a NUL.
  user.password = {0xAA};
  SysInfo sys;
  sys.romVersion = 0x03503000;
  sys.locale = 0x00010002;
  sys.productId = {0, 0, 0, 1};
  // Brings in the second argument, 0x21, of 12 bytes: two version pairs, 1.2 and 1.1, and the
  // record size as four bytes, 0000ffff. The row without arguments leaves this false, and its
  // answer ends after the first argument.
  sys.versionsGiven = true;
  sys.dlpMajor = 1;
  sys.dlpMinor = 2;
  sys.compatibleMajor = 1;
  sys.compatibleMinor = 1;
  sys.maxRecordSize = 0xFFFF;
  DbList list;
  list.lastIndex = 3;
  // This reference into the list is read again further down, when FindDB's result copies the
  // entry. Adding another database in between could move the entry and leave it dangling.
  DbInfo& db = list.databases.emplace_back();
  db.attributes = kDlpDbResource;
  db.type = {'D', 'A', 'T', 'A'};
  db.creator = {'a', 'b', 'c', 'd'};
  db.version = 2;
  db.modificationNumber = 5;
  db.created = leapDay;
  db.index = 3;
  db.name = "Ab";  // 44 + 3 bytes: padded to 48
  // The fields are given in the order function, id, index, size, attributes, category, data. The
  // same record serves calls other than ReadRecord as well, whose answers begin with 9f, b2 and
  // b3: the code again follows the request and not the function held here.
  const RecordResult record{DlpFunction::kReadRecord, 0x00400001, 0, 2, 0x40, 1, {'h', 'i'}};
  StorageInfo storage;
  CardInfo& card = storage.cards.emplace_back();
  card.version = 1;
  card.created = leapDay;
  card.romSize = 0x00200000;
  card.ramSize = 0x00800000;
  card.freeRam = 0x00400000;
  card.name = "Ab";
  // The card's names are stored with their lengths 02 and 03 and no NUL, so a NUL cannot be used
  // to find their ends. The entry's size of 32 with the four bytes before it makes the argument
  // 0x24.
  card.manufacturer = "Cde";  // 26 + 5 bytes: padded to 32
  // Adds the second argument, 0x21, of 20 bytes: the two counts 0050 and 000d, then 16 zero bytes.
  storage.dbCountsGiven = true;
  storage.romDbCount = 0x50;
  storage.ramDbCount = 0x0D;
  // With no card and no counts the answer is a single argument of four bytes, 00 01 00 00, where
  // the 01 is the flag set below and the last byte is the card count.
  StorageInfo noCards;
  noCards.more = 1;
  NetSyncInfo netSync;
  netSync.lanSync = 1;
  // The lengths in the image count the NUL: 8 characters give 0009 and the mask's 9 give 000a. The
  // host name is left empty and has length 0000, with no NUL for it among the texts. In all 2 + 16
  // + 6 + 9 + 10 = 43 bytes, 0x2b.
  netSync.hostAddress = "10.0.0.1";
  netSync.subnetMask = "255.0.0.0";
  WriteNetSyncInfoRequest writeNetSync;
  // The two flags combine to the c0 at the front of the argument. The address and the mask are not
  // set, so their lengths are 0000 and just "pc" with its NUL follows.
  writeNetSync.modFlags = kDlpNetSyncModLanSync | kDlpNetSyncModHostName;
  writeNetSync.lanSync = 1;
  writeNetSync.hostName = "pc";
  // Has both parts, so the answer is two arguments: 0x20 with 10 bytes of fields and the 48-byte
  // entry, 0x3a in all, and 0x21 with three four-byte numbers.
  FindDbResult found;
  found.infoGiven = true;
  found.localId = 0x00040300;
  found.info = db;
  found.sizesGiven = true;
  found.recordCount = 2;
  found.totalBytes = 0x100;
  found.dataBytes = 0x10;
  // Has no database entry, so its single argument is 0x21. The block sizes lengthen it from 12
  // bytes to 24; the sort block size is left unset and appears as zeros between 0x20 and 0x40.
  FindDbResult foundSizes;
  foundSizes.sizesGiven = true;
  foundSizes.recordCount = 2;
  foundSizes.totalBytes = 0x100;
  foundSizes.dataBytes = 0x10;
  foundSizes.blockSizesGiven = true;
  foundSizes.appBlockSize = 0x20;
  foundSizes.maxRecordSize = 0x40;
  // Taken from the result above and stripped of its sizes. The numbers are cleared along with the
  // flag so that the result holds nothing its image leaves out.
  FindDbResult foundInfo = found;
  foundInfo.sizesGiven = false;
  foundInfo.recordCount = foundInfo.totalBytes = foundInfo.dataBytes = 0;
  FindDbRequest byName;
  byName.options = kDlpFindGetAttributes | kDlpFindGetSize;
  byName.name = "Ab";
  // The field "by" decides which argument id and layout are used: 0x20 for a name, 0x21 for a
  // handle, 0x22 for type and creator. Here the argument is just two bytes, the options 60 and the
  // handle 02.
  FindDbRequest byHandle;
  byHandle.by = kDlpFindByHandle;
  byHandle.options = kDlpFindGetSize | kDlpFindGetMaxRecordSize;
  byHandle.handle = 2;
  // Options is left at its default here. The argument is two bytes of flags and two four-byte
  // codes, 10 bytes or 0x0a.
  FindDbRequest byTypeCreator;
  byTypeCreator.by = kDlpFindByTypeCreator;
  byTypeCreator.searchFlags = kDlpFindNewSearch | kDlpFindOnlyLatest;
  byTypeCreator.type = {'D', 'A', 'T', 'A'};
  byTypeCreator.creator = {'a', 'b', 'c', 'd'};
  // Fields that are not set still take their place in the image: the two other dates, the type and
  // the creator as zeros, and the number after the attributes as ffff. That makes 40 bytes, and
  // "Ab" with its NUL brings it to 43, 0x2b.
  SetDbInfoRequest setInfo;
  setInfo.handle = 1;
  setInfo.clearAttributes = kDlpDbBackup;
  setInfo.setAttributes = kDlpDbAppInfoDirty;
  setInfo.created = leapDay;
  setInfo.nameGiven = true;
  setInfo.name = "Ab";
  // Without a name the argument stops after the creator at 40 bytes, 0x28. There is no lone NUL at
  // the end, so a missing name differs from an empty one.
  SetDbInfoRequest setInfoWithoutName = setInfo;
  setInfoWithoutName.nameGiven = false;
  setInfoWithoutName.name.clear();
  const FourCc code{'c', 'o', 'd', 'e'};
  const FourCc tver{'t', 'v', 'e', 'r'};
  const FourCc memo{'m', 'e', 'm', 'o'};

  // Each round trip runs while the table is being built, and its result is kept in the row. One
  // failing call therefore does not keep the others from being tried.
  const struct {
    const char* name;
    ::testing::AssertionResult result;
  } cases[] = {
      {"ReadUserInfo",
       CallRoundTrips(ReadUserInfoRequest{}, "10 00", user,
                      "90 01 0000 20 22 00000001 00000002 00000003 07d1010203040500"
                      " 0000000000000000 03 01 426f00 aa")},
      {"OpenConduit", CallRoundTrips(OpenConduitRequest{}, "2e 00", NoResult{}, "ae 00 0000")},
      {"ReadSysInfo with both arguments",
       CallRoundTrips(ReadSysInfoRequest{true, 1, 2}, "12 01 20 04 0001 0002", sys,
                      "92 02 0000 20 0e 03503000 00010002 00 04 00000001"
                      " 21 0c 0001 0002 0001 0001 0000ffff")},
      {"ReadSysInfo without arguments",
       CallRoundTrips(ReadSysInfoRequest{false, 0, 0}, "12 00", SysInfo{0x03003000},
                      "92 01 0000 20 0a 03003000 00000000 00 00")},
      {"ReadDBList",
       CallRoundTrips(ReadDbListRequest{kDlpListRam, 0, 3}, "16 01 20 04 80 00 0003", list,
                      "96 01 0000 20 34 0003 00 01"
                      " 30 00 0001 44415441 61626364 0002 00000005 07e8021d173b3a00"
                      " 0000000000000000 0000000000000000 0003 416200 00")},
      {"OpenDB",
       CallRoundTrips(OpenDbRequest{0, kDlpOpenReadWrite, "Ab"}, "17 01 20 05 00 c0 416200",
                      DbHandleResult{DlpFunction::kOpenDb, 2}, "97 01 0000 20 01 02")},
      {"CreateDB",
       CallRoundTrips(CreateDbRequest{{'a', 'b', 'c', 'd'}, {'D', 'A', 'T', 'A'}, 0,
                                      kDlpDbBackup, 1, "Ab"},
                      "18 01 20 11 61626364 44415441 00 00 0008 0001 416200",
                      DbHandleResult{DlpFunction::kCreateDb, 4}, "98 01 0000 20 01 04")},
      {"CloseDB one",
       CallRoundTrips(CloseDbRequest{false, 2}, "19 01 20 01 02", NoResult{}, "99 00 0000")},
      {"CloseDB all",
       CallRoundTrips(CloseDbRequest{true, 0}, "19 01 21 00", NoResult{}, "99 00 0000")},
      {"DeleteDB",
       CallRoundTrips(DeleteDbRequest{0, "Ab"}, "1a 01 20 05 00 00 416200", NoResult{},
                      "9a 00 0000")},
      {"ReadSortBlock, the answer of the request's function",
       CallRoundTrips(ReadBlockRequest{DlpFunction::kReadSortBlock, 1, 0, kDlpReadToEnd},
                      "1d 01 20 06 01 00 0000 ffff",
                      BlockResult{DlpFunction::kReadAppBlock, 3, {1, 2, 3}},
                      "9d 01 0000 20 05 0003 010203")},
      {"WriteAppBlock",
       CallRoundTrips(WriteBlockRequest{DlpFunction::kWriteAppBlock, 1, {9, 8}},
                      "1c 01 20 06 01 00 0002 0908", NoResult{}, "9c 00 0000")},
      {"ReadRecord by id",
       CallRoundTrips(ReadRecordRequest{false, 1, 0x00400001, 0, 0, kDlpReadToEnd},
                      "20 01 20 0a 01 00 00400001 0000 ffff", record,
                      "a0 01 0000 20 0c 00400001 0000 0002 40 01 6869")},
      {"ReadRecord by index",
       CallRoundTrips(ReadRecordRequest{true, 1, 0, 7, 2, 0x10},
                      "20 01 21 08 01 00 0007 0002 0010", record,
                      "a0 01 0000 20 0c 00400001 0000 0002 40 01 6869")},
      {"WriteRecord",
       CallRoundTrips(WriteRecordRequest{1, kDlpWriteRecordData, 0, 0x40, 2, {'x'}},
                      "21 01 20 09 01 80 00000000 40 02 78", WriteRecordResult{0x00400002},
                      "a1 01 0000 20 04 00400002")},
      {"DeleteRecord",
       CallRoundTrips(DeleteRecordRequest{1, 0, 0x00400002}, "22 01 20 06 01 00 00400002",
                      NoResult{}, "a2 00 0000")},
      {"CleanUpDatabase",
       CallRoundTrips(CleanUpDatabaseRequest{1}, "26 01 20 01 01", NoResult{}, "a6 00 0000")},
      {"ResetSyncFlags",
       CallRoundTrips(ResetSyncFlagsRequest{1}, "27 01 20 01 01", NoResult{}, "a7 00 0000")},
      {"ReadOpenDBInfo",
       CallRoundTrips(ReadOpenDbInfoRequest{1}, "2b 01 20 01 01", OpenDbInfo{5},
                      "ab 01 0000 20 02 0005")},
      {"ReadNextModifiedRec",
       CallRoundTrips(ReadNextModifiedRecordRequest{1}, "1f 01 20 01 01", record,
                      "9f 01 0000 20 0c 00400001 0000 0002 40 01 6869")},
      {"AddSyncLogEntry",
       CallRoundTrips(AddSyncLogEntryRequest{"OK"}, "2a 01 20 03 4f4b00", NoResult{},
                      "aa 00 0000")},
      {"EndOfSync",
       CallRoundTrips(EndOfSyncRequest{kDlpEndOther}, "2f 01 20 02 0003", NoResult{},
                      "af 00 0000")},
      {"WriteUserInfo",
       CallRoundTrips(WriteUserInfoRequest{1, 2, 3, leapDay,
                                           kDlpUserModSyncDate | kDlpUserModName, "Bo"},
                      "11 01 20 19 00000001 00000002 00000003 07e8021d173b3a00 30 03 426f00",
                      NoResult{}, "91 00 0000")},
      {"WriteUserInfo without a name",
       CallRoundTrips(WriteUserInfoRequest{7, 0, 0, {}, kDlpUserModUserId, ""},
                      "11 01 20 16 00000007 00000000 00000000 0000000000000000 80 00",
                      NoResult{}, "91 00 0000")},
      {"GetSysDateTime",
       CallRoundTrips(GetSysDateTimeRequest{}, "13 00", SysDateTime{leapDay},
                      "93 01 0000 20 08 07e8021d173b3a00")},
      {"SetSysDateTime",
       CallRoundTrips(SetSysDateTimeRequest{leapDay}, "14 01 20 08 07e8021d173b3a00",
                      NoResult{}, "94 00 0000")},
      {"ReadStorageInfo with the database counts",
       CallRoundTrips(ReadStorageInfoRequest{0}, "15 01 20 02 00 00", storage,
                      "95 02 0000 20 24 00 00 00 01"
                      " 20 00 0001 07e8021d173b3a00 00200000 00800000 00400000 02 03 4162 436465 00"
                      " 21 14 0050 000d 00000000 00000000 00000000 00000000")},
      {"ReadStorageInfo without cards or counts",
       CallRoundTrips(ReadStorageInfoRequest{1}, "15 01 20 02 01 00", noCards,
                      "95 01 0000 20 04 00 01 00 00")},
      {"ReadFeature",
       CallRoundTrips(ReadFeatureRequest{{'p', 's', 'y', 's'}, 1}, "38 01 20 06 70737973 0001",
                      FeatureResult{0x05000000}, "b8 01 0000 20 04 05000000")},
      {"ReadNetSyncInfo",
       CallRoundTrips(ReadNetSyncInfoRequest{}, "36 00", netSync,
                      "b6 01 0000 20 2b 01 00 00000000 00000000 00000000 00000000"
                      " 0000 0009 000a 31302e302e302e3100 3235352e302e302e3000")},
      {"WriteNetSyncInfo",
       CallRoundTrips(writeNetSync,
                      "37 01 20 1b c0 01 00000000 00000000 00000000 00000000 0003 0000 0000 706300",
                      NoResult{}, "b7 00 0000")},
      {"ReadAppPreference",
       CallRoundTrips(ReadAppPreferenceRequest{memo, 1, kDlpReadToEnd, kDlpPreferenceBackedUp},
                      "34 01 20 0a 6d656d6f 0001 ffff 80 00", AppPreference{2, 3, {1, 2, 3}},
                      "b4 01 0000 20 09 0002 0003 0003 010203")},
      {"WriteAppPreference",
       CallRoundTrips(WriteAppPreferenceRequest{memo, 1, 2, 0, {9, 8}},
                      "35 01 20 0e 6d656d6f 0001 0002 0002 00 00 0908", NoResult{},
                      "b5 00 0000")},
      {"FindDB by name, attributes and sizes",
       CallRoundTrips(byName, "39 01 20 05 c0 00 416200", found,
                      "b9 02 0000 20 3a 00 00 00040300 00000000"
                      " 30 00 0001 44415441 61626364 0002 00000005 07e8021d173b3a00"
                      " 0000000000000000 0000000000000000 0003 416200 00"
                      " 21 0c 00000002 00000100 00000010")},
      {"FindDB by handle, sizes with the block sizes",
       CallRoundTrips(byHandle, "39 01 21 02 60 02", foundSizes,
                      "b9 01 0000 21 18 00000002 00000100 00000010 00000020 00000000 00000040")},
      {"FindDB by type and creator, attributes",
       CallRoundTrips(byTypeCreator, "39 01 22 0a 80 c0 44415441 61626364", foundInfo,
                      "b9 01 0000 20 3a 00 00 00040300 00000000"
                      " 30 00 0001 44415441 61626364 0002 00000005 07e8021d173b3a00"
                      " 0000000000000000 0000000000000000 0003 416200 00")},
      {"FindDB answered with neither part",
       CallRoundTrips(byName, "39 01 20 05 c0 00 416200", FindDbResult{}, "b9 00 0000")},
      {"SetDBInfo with a name",
       CallRoundTrips(setInfo,
                      "3a 01 20 2b 01 00 0008 0004 ffff 07e8021d173b3a00 0000000000000000"
                      " 0000000000000000 00000000 00000000 416200",
                      NoResult{}, "ba 00 0000")},
      {"SetDBInfo without a name",
       CallRoundTrips(setInfoWithoutName,
                      "3a 01 20 28 01 00 0008 0004 ffff 07e8021d173b3a00 0000000000000000"
                      " 0000000000000000 00000000 00000000",
                      NoResult{}, "ba 00 0000")},
      {"ReadResource by index",
       CallRoundTrips(ReadResourceRequest{false, 2, 0, {}, 0, 0, kDlpReadToEnd},
                      "23 01 20 08 02 00 0000 0000 ffff",
                      ResourceResult{code, 1, 0, 2, {0x4e, 0x75}},
                      "a3 01 0000 20 0c 636f6465 0001 0000 0002 4e75")},
      {"ReadResource by type and id",
       CallRoundTrips(ReadResourceRequest{true, 2, 0, code, 1, 0, 0x10},
                      "23 01 21 0c 02 00 636f6465 0001 0000 0010",
                      ResourceResult{code, 1, 0, 2, {0x4e, 0x75}},
                      "a3 01 0000 20 0c 636f6465 0001 0000 0002 4e75")},
      {"WriteResource",
       CallRoundTrips(WriteResourceRequest{2, tver, 1000, {'1', 0}},
                      "24 01 20 0c 02 00 74766572 03e8 0002 3100", NoResult{}, "a4 00 0000")},
      {"DeleteResource one",
       CallRoundTrips(DeleteResourceRequest{2, 0, tver, 1000}, "25 01 20 08 02 00 74766572 03e8",
                      NoResult{}, "a5 00 0000")},
      {"DeleteResource all",
       CallRoundTrips(DeleteResourceRequest{2, kDlpDeleteAllResources, {}, 0},
                      "25 01 20 08 02 80 00000000 0000", NoResult{}, "a5 00 0000")},
      {"ReadRecordIDList",
       CallRoundTrips(ReadRecordIdListRequest{1, kDlpRecordIdsSorted, 0, 500},
                      "31 01 20 06 01 80 0000 01f4", RecordIdList{{0x00400001, 0x00400002}},
                      "b1 01 0000 20 0a 0002 00400001 00400002")},
      {"ReadRecordIDList of none",
       CallRoundTrips(ReadRecordIdListRequest{1, 0, 3, 500}, "31 01 20 06 01 00 0003 01f4",
                      RecordIdList{}, "b1 01 0000 20 02 0000")},
      {"ResetRecordIndex",
       CallRoundTrips(ResetRecordIndexRequest{1}, "30 01 20 01 01", NoResult{}, "b0 00 0000")},
      {"MoveCategory",
       CallRoundTrips(MoveCategoryRequest{1, 2, 0}, "2c 01 20 04 01 02 00 00", NoResult{},
                      "ac 00 0000")},
      {"ReadNextRecInCategory",
       CallRoundTrips(ReadNextRecordInCategoryRequest{1, 2}, "32 01 20 02 01 02", record,
                      "b2 01 0000 20 0c 00400001 0000 0002 40 01 6869")},
      {"ReadNextModifiedRecInCategory",
       CallRoundTrips(ReadNextModifiedRecordInCategoryRequest{1, 2}, "33 01 20 02 01 02", record,
                      "b3 01 0000 20 0c 00400001 0000 0002 40 01 6869")},
  };
  // The assertion result brings its own message, such as the bytes that were built, and the row's
  // name is added to it.
  for (const auto& c : cases) EXPECT_TRUE(c.result) << c.name;
}

// Readers for the refusal tables: a request read as its own type, an
// answer read as the answer of `Request`.
template <class Request>
bool ReadsRequest(const DlpRequest& m, const DlpResponse&, std::string* e) {
  Request r;
  return DecodeRequest(m, &r, e);
}
template <class Request>
bool ReadsAnswer(const DlpRequest&, const DlpResponse& m, std::string* e) {
  // The result type follows from the request, but not the other way round, as several calls share
  // a result type. That is why the request has to be named when the answer is decoded.
  typename Request::Result r;
  return DecodeAnswer<Request>(m, &r, e);
}

// What a layout's writer never builds its reader refuses, naming the call
// and the field; an answer is read only as the answer of its request.
TEST(DlpTypedCallsTest, ReadersRefuseWhatTheirWritersNeverBuild) {
  // One character over the limit, 4097 bytes, and with its NUL 4098, which is the 10 02 written
  // into the header below. Those two bytes are typed in by hand and have to change with
  // kDlpMaxLogText; otherwise the message layer refuses the image before the text's limit is
  // tested.
  const std::string longText(kDlpMaxLogText + 1, 'x');
  std::string longTextHex = "2a 01 a0 00 10 02 ";
  for (size_t i = 0; i < longText.size(); ++i) longTextHex += "78";
  longTextHex += "00";
  const struct {
    const char* name;
    bool request;
    std::string hex;
    std::function<bool(const DlpRequest&, const DlpResponse&, std::string*)> read;
    const char* error;
  } cases[] = {
      {"OpenConduit with an argument", true, "2e 01 20 00",
       [](const DlpRequest& m, const DlpResponse&, std::string* e) {
         OpenConduitRequest r;
         return DecodeRequest(m, &r, e);
       },
       "OpenConduit request: 1 arguments, expected none"},
      {"ReadSysInfo with two arguments", true, "12 02 20 04 0001 0002 21 00",
       [](const DlpRequest& m, const DlpResponse&, std::string* e) {
         ReadSysInfoRequest r;
         return DecodeRequest(m, &r, e);
       },
       "ReadSysInfo request: 2 arguments, expected 1"},
      {"CloseDB all with a handle", true, "19 01 21 01 02",
       [](const DlpRequest& m, const DlpResponse&, std::string* e) {
         // Under id 0x21 the argument has no fields, so even one byte is too many; the handle 02
         // belongs under id 0x20.
         CloseDbRequest r;
         return DecodeRequest(m, &r, e);
       },
       "CloseDB request: argument 0x21 (1 bytes): 1 bytes after the last field"},
      {"ReadRecord by index with a record id's length", true,
       "20 01 21 0a 01 00 00400001 0000 ffff",
       [](const DlpRequest& m, const DlpResponse&, std::string* e) {
         // The id 0x21 fixes the layout at 8 bytes, and the reader does not guess from the length.
         // These 10 bytes are the other form's layout, so two are left over.
         ReadRecordRequest r;
         return DecodeRequest(m, &r, e);
       },
       "ReadRecord request: argument 0x21 (10 bytes): 2 bytes after the last field"},
      {"ReadRecord under id 0x22", true, "20 01 22 08 01 00 0007 0002 0010",
       [](const DlpRequest& m, const DlpResponse&, std::string* e) {
         // The data is good for the index form, but the id belongs to neither form. The error
         // names 0x20 alone, although 0x21 is accepted too.
         ReadRecordRequest r;
         return DecodeRequest(m, &r, e);
       },
       "ReadRecord request: argument id 0x22, expected 0x20"},
      {"AddSyncLogEntry text over its bound", true, longTextHex,
       [](const DlpRequest& m, const DlpResponse&, std::string* e) {
         AddSyncLogEntryRequest r;
         return DecodeRequest(m, &r, e);
       },
       "text of 4097 bytes, more than 4096"},
      {"CleanUpDatabase read as ReadOpenDBInfo", true, "26 01 20 01 01",
       [](const DlpRequest& m, const DlpResponse&, std::string* e) {
         // Both requests are a single handle byte under id 0x20, so the function code is all that
         // keeps one from passing as the other.
         ReadOpenDbInfoRequest r;
         return DecodeRequest(m, &r, e);
       },
       "request of function 0x26 (CleanUpDatabase), expected ReadOpenDBInfo"},
      {"CreateDB's answer read as OpenDB's", false, "98 01 0000 20 01 04",
       [](const DlpRequest&, const DlpResponse& m, std::string* e) {
         DbHandleResult r;
         return DecodeAnswer<OpenDbRequest>(m, &r, e);
       },
       "response of function 0x18 (CreateDB), expected OpenDB"},
      {"ReadRecord's answer read as ReadNextModifiedRec's", false,
       "a0 01 0000 20 0c 00400001 0000 0002 40 01 6869",
       [](const DlpRequest&, const DlpResponse& m, std::string* e) {
         // The two answers have the same layout, and the bytes would fit either call. The reader
         // must refuse on the function code alone.
         RecordResult r;
         return DecodeAnswer<ReadNextModifiedRecordRequest>(m, &r, e);
       },
       "response of function 0x20 (ReadRecord), expected ReadNextModifiedRec"},
      {"CloseDB answered with an argument", false, "99 01 0000 20 01 02",
       [](const DlpRequest&, const DlpResponse& m, std::string* e) {
         NoResult r;
         return DecodeAnswer<CloseDbRequest>(m, &r, e);
       },
       "CloseDB result: 1 arguments, expected none"},
      {"DeleteDB that failed", false, "9a 00 0005",
       [](const DlpRequest&, const DlpResponse& m, std::string* e) {
         NoResult r;
         return DecodeAnswer<DeleteDbRequest>(m, &r, e);
       },
       "DeleteDB result: the call failed with error 5 (not found)"},
      {"ReadUserInfo name bytes without a name length", false,
       "90 01 0000 20 22 00000000 00000000 00000000 0000000000000000 0000000000000000"
       " 00 00 416e6e00",
       [](const DlpRequest&, const DlpResponse& m, std::string* e) {
         // A name length of 0 means that no name is present, not even a NUL. The reader therefore
         // stops after the 30 bytes of fields, and the four bytes of "Ann" with its NUL are left
         // over.
         UserInfo r;
         return DecodeAnswer<ReadUserInfoRequest>(m, &r, e);
       },
       "4 bytes after the last field"},
      {"ReadSysInfo second argument cut short", false,
       "92 02 0000 20 0a 00000000 00000000 00 00 21 04 0001 0002",
       [](const DlpRequest&, const DlpResponse& m, std::string* e) {
         // The second argument may be missing, but if it is there it has to be whole. Its four
         // bytes hold the first version pair, and the next field would start at byte 4.
         SysInfo r;
         return DecodeAnswer<ReadSysInfoRequest>(m, &r, e);
       },
       "ReadSysInfo result: argument 0x21 (4 bytes): ends before compatible major version at "
       "byte 4"},
      {"ReadSysInfo product id past its argument", false,
       "92 01 0000 20 0b 00000000 00000000 00 04 01",
       [](const DlpRequest&, const DlpResponse& m, std::string* e) {
         // The product id's length byte says 4 and a single byte follows. Two four-byte fields and
         // two single bytes come before it, hence byte 10.
         SysInfo r;
         return DecodeAnswer<ReadSysInfoRequest>(m, &r, e);
       },
       "ends before product id at byte 10"},
      {"ReadDBList entry whose name runs past its size", false,
       "96 01 0000 20 33 0000 00 01 2e 00 0000 00000000 00000000 0000 00000000"
       " 0000000000000000 0000000000000000 0000000000000000 0000 414200",
       [](const DlpRequest&, const DlpResponse& m, std::string* e) {
         // The entry's size 0x2e, 46, leaves two bytes for the name, and they are "AB". The NUL is
         // the next byte, inside the argument but outside the entry, so the search for it must end
         // at the entry's size and not at the argument's.
         DbList r;
         return DecodeAnswer<ReadDbListRequest>(m, &r, e);
       },
       "entry 0's name runs past its size 46"},
      {"WriteUserInfo name without its NUL", true,
       "11 01 20 18 00000000 00000000 00000000 0000000000000000 10 02 4142",
       ReadsRequest<WriteUserInfoRequest>,
       "WriteUserInfo request: argument 0x20 (24 bytes): user name is not NUL-terminated"},
      {"WriteUserInfo name length beyond its NUL", true,
       "11 01 20 19 00000000 00000000 00000000 0000000000000000 10 05 416200",
       ReadsRequest<WriteUserInfoRequest>, "user name length 5 does not match its NUL"},
      {"SetSysDateTime date cut short", true, "14 01 20 07 07e8021d173b3a",
       ReadsRequest<SetSysDateTimeRequest>,
       "SetSysDateTime request: argument 0x20 (7 bytes): ends before date and time at byte 0"},
      {"GetSysDateTime asked with an argument", true, "13 01 20 00",
       ReadsRequest<GetSysDateTimeRequest>, "GetSysDateTime request: 1 arguments, expected none"},
      {"ReadStorageInfo without its padding", true, "15 01 20 01 00",
       ReadsRequest<ReadStorageInfoRequest>, "ends before padding at byte 1"},
      {"ReadStorageInfo announcing a card it does not hold", false,
       "95 01 0000 20 04 00 00 00 01", ReadsAnswer<ReadStorageInfoRequest>,
       "1 entries announced, 0 present"},
      {"ReadStorageInfo card names past the card's size", false,
       "95 01 0000 20 20 00 00 00 01 1a 00 0001 0000000000000000 00000000 00000000 00000000"
       " 02 00 4142",
       ReadsAnswer<ReadStorageInfoRequest>, "entry 0's name runs past its size 26"},
      {"ReadStorageInfo card smaller than its fixed fields", false,
       "95 01 0000 20 20 00 00 00 01 10 00 0001 0000000000000000 00000000 00000000 00000000"
       " 02 00 4142",
       ReadsAnswer<ReadStorageInfoRequest>, "entry 0 has size 16 with 28 bytes left"},
      {"ReadStorageInfo counts cut short", false,
       "95 02 0000 20 04 00 00 00 00 21 04 0050 000d", ReadsAnswer<ReadStorageInfoRequest>,
       "argument 0x21 (4 bytes): ends before reserved at byte 4"},
      {"ReadFeature without its number", true, "38 01 20 04 70737973",
       ReadsRequest<ReadFeatureRequest>, "ends before feature number at byte 4"},
      {"ReadNetSyncInfo address without its NUL", false,
       "b6 01 0000 20 1b 01 00 00000000 00000000 00000000 00000000 0000 0003 0000 313233",
       ReadsAnswer<ReadNetSyncInfoRequest>, "host address is not NUL-terminated"},
      {"ReadNetSyncInfo address shorter than its length", false,
       "b6 01 0000 20 1c 01 00 00000000 00000000 00000000 00000000 0000 0004 0000 313200 33",
       ReadsAnswer<ReadNetSyncInfoRequest>, "host address length 4 does not match its NUL"},
      {"WriteNetSyncInfo mask without a length", true,
       "37 01 20 1b f0 01 00000000 00000000 00000000 00000000 0000 0000 0000 313200",
       ReadsRequest<WriteNetSyncInfoRequest>, "3 bytes after the last field"},
      {"WriteAppPreference data shorter than its length", true,
       "35 01 20 0e 6d656d6f 0001 0002 0005 00 00 0908", ReadsRequest<WriteAppPreferenceRequest>,
       "ends before preference data at byte 12"},
      {"ReadAppPreference data longer than its length", false,
       "b4 01 0000 20 09 0002 0003 0002 010203", ReadsAnswer<ReadAppPreferenceRequest>,
       "1 bytes after the last field"},
      {"FindDB under an id of no form", true, "39 01 23 02 80 02", ReadsRequest<FindDbRequest>,
       "FindDB request: argument id 0x23, expected 0x20 to 0x22"},
      {"FindDB by name without its NUL", true, "39 01 20 04 80 00 4142",
       ReadsRequest<FindDbRequest>, "name is not NUL-terminated"},
      {"FindDB by handle with a name", true, "39 01 21 05 80 02 416200",
       ReadsRequest<FindDbRequest>, "3 bytes after the last field"},
      {"FindDB sizes given twice", false,
       "b9 02 0000 21 0c 00000002 00000100 00000010 21 0c 00000002 00000100 00000010",
       ReadsAnswer<FindDbRequest>, "FindDB result: argument 0x21 unexpected, or out of order"},
      {"FindDB sizes before the attributes", false,
       "b9 02 0000 21 0c 00000002 00000100 00000010 20 0a 00 00 00040300 00000000",
       ReadsAnswer<FindDbRequest>, "argument 0x20 unexpected, or out of order"},
      {"FindDB answering under an id of no part", false, "b9 01 0000 22 00",
       ReadsAnswer<FindDbRequest>, "argument 0x22 unexpected, or out of order"},
      {"FindDB block sizes cut short", false,
       "b9 01 0000 21 10 00000002 00000100 00000010 00000020", ReadsAnswer<FindDbRequest>,
       "ends before sort block size at byte 16"},
      {"FindDB attributes without the database's entry", false,
       "b9 01 0000 20 0a 00 00 00040300 00000000", ReadsAnswer<FindDbRequest>,
       "ends before entry size at byte 10"},
      {"FindDB entry smaller than its fixed fields", false,
       "b9 01 0000 20 3a 00 00 00040300 00000000"
       " 10 00 0001 44415441 61626364 0002 00000005 07e8021d173b3a00"
       " 0000000000000000 0000000000000000 0003 416200 00",
       ReadsAnswer<FindDbRequest>, "entry has size 16 with 48 bytes left"},
      {"SetDBInfo name without its NUL", true,
       "3a 01 20 29 01 00 0008 0004 ffff 07e8021d173b3a00 0000000000000000"
       " 0000000000000000 00000000 00000000 41",
       ReadsRequest<SetDbInfoRequest>, "name is not NUL-terminated"},
      {"SetDBInfo cut before the creator", true,
       "3a 01 20 24 01 00 0008 0004 ffff 07e8021d173b3a00 0000000000000000"
       " 0000000000000000 00000000",
       ReadsRequest<SetDbInfoRequest>, "ends before creator at byte 36"},
      {"ReadResource by index with a type and id", true,
       "23 01 20 0c 02 00 636f6465 0001 0000 0010", ReadsRequest<ReadResourceRequest>,
       "4 bytes after the last field"},
      {"ReadResource answer cut before its size", false, "a3 01 0000 20 08 636f6465 0001 0000",
       ReadsAnswer<ReadResourceRequest>, "ends before size at byte 8"},
      {"WriteResource data shorter than its length", true,
       "24 01 20 0c 02 00 74766572 03e8 0004 3100", ReadsRequest<WriteResourceRequest>,
       "ends before resource data at byte 10"},
      {"DeleteResource without its id", true, "25 01 20 06 02 80 00000000",
       ReadsRequest<DeleteResourceRequest>, "ends before id at byte 6"},
      {"ReadRecordIDList counting more ids than it holds", false,
       "b1 01 0000 20 0a 0003 00400001 00400002", ReadsAnswer<ReadRecordIdListRequest>,
       "ends before record ids at byte 2"},
      {"ReadRecordIDList counting fewer ids than it holds", false,
       "b1 01 0000 20 0a 0001 00400001 00400002", ReadsAnswer<ReadRecordIdListRequest>,
       "4 bytes after the last field"},
      {"ResetRecordIndex without a handle", true, "30 01 20 00",
       ReadsRequest<ResetRecordIndexRequest>, "ends before handle at byte 0"},
      {"MoveCategory without its padding", true, "2c 01 20 03 01 02 00",
       ReadsRequest<MoveCategoryRequest>, "ends before padding at byte 3"},
      {"ReadNextRecInCategory without a category", true, "32 01 20 01 01",
       ReadsRequest<ReadNextRecordInCategoryRequest>, "ends before category at byte 1"},
      {"ReadNextRecInCategory's answer read as ReadNextModifiedRecInCategory's", false,
       "b2 01 0000 20 0c 00400001 0000 0002 40 01 6869",
       ReadsAnswer<ReadNextModifiedRecordInCategoryRequest>,
       "response of function 0x32 (ReadNextRecInCategory), expected "
       "ReadNextModifiedRecInCategory"},
  };
  // Each row passes through two layers: the message must decode, and then the typed reader must
  // refuse it with the expected text. Many rows keep the outer length right and spoil an inner
  // length, count or NUL, so that no earlier check can catch them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DlpRequest request;
    DlpResponse response;
    std::string error;
    const std::vector<uint8_t> bytes = FromHex(c.hex);
    ASSERT_TRUE(c.request ? DecodeDlpRequest(bytes, &request, &error)
                          : DecodeDlpResponse(bytes, &response, &error))
        << error;
    EXPECT_FALSE(c.read(request, response, &error));
    EXPECT_THAT(error, HasSubstr(c.error));
  }
}

// ---- Handshake ----

TEST(HandshakeTest, ImagesHaveTheLayoutOfTheRitual) {
  // With little-endian word order chosen below, the address is still written as c0a80205 d18f,
  // high byte first. The order therefore does not reach the address or the number after it.
  const RitualAddress address{0xC0A80205, 0xD18F};
  // The image is 8 bytes of header, a two-byte id 0020, a four-byte length 0x24 and 36 bytes of
  // argument: 50 in all. The argument starts with ffffffff. The two words after 3c003c00 are zero
  // here, while the handheld's second message fills them.
  EXPECT_EQ(DesktopRitual1(RitualAddress{0x0A000001, 0x1234}),
            FromHex("12 01 000000000000 0020 00000024 ffffffff 3c003c00 00000000 00000000"
                    " 0a000001 1234 0000000000000000000000000000"));
  EXPECT_EQ(HandheldRitual2(address, RitualWordOrder::kLittleEndian),
            FromHex("92 01 000000000000 0020 00000024 ffffffff 3c003c00 00000040 00000002"
                    " c0a80205 d18f 0000000000000000000000000000"));
  // The last message has no argument, so it is the eight-byte header alone with a count of 00.
  EXPECT_EQ(HandheldRitual3(), FromHex("93 00 000000000000"));
}

TEST(HandshakeTest, ChecksRejectWhatIsNotTheExpectedMessage) {
  // Takes the message by value and so returns a changed copy with a single wrong byte. The
  // position is not checked and has to lie inside the message.
  const auto change = [](std::vector<uint8_t> bytes, size_t at, uint8_t value) {
    bytes[at] = value;
    return bytes;
  };
  // Makes 49 bytes of the 50. The length is what must be refused here, as all the bytes that
  // remain are right.
  std::vector<uint8_t> shortened = DesktopRitual1({});
  shortened.pop_back();
  std::vector<uint8_t> cutRitual1 = HandheldRitual1();
  cutRitual1.resize(10);
  // The checks need somewhere to put the address, but each message here is refused, so the value
  // is not looked at. The lambdas below hold a reference to it, so it must outlive the table.
  RitualAddress ignored;
  // Gives the three-argument check the two-argument shape that the table's column calls for.
  const auto desktop1 = [&](const std::vector<uint8_t>& m, std::string* e) {
    return CheckDesktopRitual1(m, &ignored, e);
  };
  const auto handheld2 = [&](const std::vector<uint8_t>& m, std::string* e) {
    return CheckHandheldRitual2(m, &ignored, e);
  };
  // The changed positions follow the layout: byte 0 is the function, byte 1 the argument count,
  // bytes 2 to 7 zero, 8 and 9 the argument id, 10 to 13 its length and 14 to 17 the marker.
  // Setting byte 13 to 0x23 makes the length 35, and clearing byte 15 spoils the marker. The
  // desktop's first message and the handheld's second are both 50 bytes long, so it is the
  // function byte that tells them apart.
  const struct {
    const char* name;
    std::vector<uint8_t> message;
    std::function<bool(const std::vector<uint8_t>&, std::string*)> check;
    const char* error;
  } cases[] = {
      {"a byte short", shortened, desktop1, "desktop ritual 1 (0x12): 49 bytes, not 50"},
      {"another function", change(DesktopRitual1({}), 0, 0x13), desktop1, "function 0x13"},
      {"two arguments", change(DesktopRitual1({}), 1, 2), desktop1, "2 arguments, not 1"},
      {"a non-zero byte in the header", change(DesktopRitual1({}), 5, 1), desktop1,
       "byte 5 is 0x01, not 0"},
      {"another argument id", change(DesktopRitual1({}), 9, 0x21), desktop1,
       "argument id 0x0021, not 0x0020"},
      {"another argument length", change(DesktopRitual1({}), 13, 0x23), desktop1,
       "argument length 35, not 36"},
      {"no marker", change(HandheldRitual2({}, RitualWordOrder::kBigEndian), 15, 0), handheld2,
       "does not begin with FF FF FF FF"},
      {"the desktop's message where the handheld's is due", DesktopRitual1({}), handheld2,
       "handheld ritual 2 (0x92): function 0x12"},
      {"a ritual 3 with an argument", change(HandheldRitual3(), 1, 1),
       [](const std::vector<uint8_t>& m, std::string* e) { return CheckHandheldRitual3(m, e); },
       "1 arguments, not 0"},
      {"a ritual 1 cut short", cutRitual1,
       [](const std::vector<uint8_t>& m, std::string* e) { return CheckHandheldRitual1(m, e); },
       "10 bytes, not 22"},
      {"nothing at all", {},
       [](const std::vector<uint8_t>& m, std::string* e) { return CheckDesktopRitual2(m, e); },
       "0 bytes, not 46"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // An empty message is among the rows, so a check has to compare the length before it reads
    // byte 0.
    EXPECT_FALSE(c.check(c.message, &error));
    EXPECT_THAT(error, HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace sormel::palm
