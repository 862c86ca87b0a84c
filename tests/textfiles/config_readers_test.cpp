#include "textfiles/config_readers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "handheld/record_list.h"
#include "session/process_state.h"
#include "tests/support/fault_env.h"
#include "tests/support/temp_dir.h"

namespace sormel {
namespace {

using Reader = RecordNode* (*)(const char*, int32_t*);
using Bytes = std::vector<uint8_t>;

struct ReaderInfo {
  const char* name;
  Reader read;
  const char* database;
  RecordKind kind;
  size_t payloadRoom;
  int fieldCount;
};

const ReaderInfo kClock{"Clock", ReadClkFromTextFile, "KRZ7clok", RecordKind::Clock, 50, 4};
const ReaderInfo kButton{"Button", ReadBtnFromTextFile, "KRZ7ibut", RecordKind::Button, 82, 3};
const ReaderInfo kUpdate{"Update", ReadUpdFormTextFile, "KRZ7updt", RecordKind::Update, 14, 4};
const ReaderInfo kPrefs{
    "Preferences", ReadprfFormTextFile, "KRZ7pref", RecordKind::Preferences, 574, 10};
const ReaderInfo kAllReaders[] = {kClock, kButton, kUpdate, kPrefs};

// 12:34:56 10/08/02 is DeviceSeconds 3116925296 = 0xB9C88170, held least
// significant byte first on the PC.
const Bytes kTime = {0x70, 0x81, 0xC8, 0xB9};

Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Open file descriptors of the process (Linux); -1 elsewhere.
int OpenFileCount() {
#if defined(__linux__)
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
#else
  return -1;
#endif
}

// A zero image of the given size with byte strings placed at offsets.
Bytes Image(size_t size, const std::vector<std::pair<size_t, Bytes>>& parts) {
  Bytes image(size, 0);
  for (const auto& [offset, bytes] : parts) {
    for (size_t i = 0; i < bytes.size(); ++i) image.at(offset + i) = bytes[i];
  }
  return image;
}

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetProcessState(); }
  test::FaultEnv env_;

  std::string Base(const ReaderInfo& r) const { return (dir_.path() / r.database).string(); }

  // Writes the reader's text file and reads it back into a list.
  RecordListPtr Read(const ReaderInfo& r, const std::string& content, int32_t* count) {
    test::WriteFile(dir_.path() / (std::string(r.database) + ".TXT"), content);
    return RecordListPtr(r.read(Base(r).c_str(), count));
  }

  // The payloads of a list, checking its links and kinds on the way.
  static std::vector<Bytes> Payloads(const ReaderInfo& r, const RecordNode* first) {
    std::vector<Bytes> out;
    const RecordNode* previous = nullptr;
    for (const RecordNode* n = first; n != nullptr; n = n->next) {
      EXPECT_EQ(n->kind, r.kind);
      EXPECT_EQ(n->previous, previous);
      EXPECT_EQ(n->recordId, 0u);
      EXPECT_EQ(n->reserved, 0u);
      out.emplace_back(n->payload(), n->payload() + r.payloadRoom);
      previous = n;
    }
    return out;
  }

  test::TempDir dir_;
};

// One full record per kind, every payload byte checked.
TEST_F(ReaderTest, FullRecordOfEachKind) {
  const struct {
    const ReaderInfo& reader;
    std::string line;
    Bytes image;
  } cases[] = {
      {kClock, "12:34:56 10/08/02,0A1B2C3D,Hall clock,7\n",
       Image(50, {{0, kTime}, {8, {0x0A, 0x1B, 0x2C, 0x3D}}, {12, Text("Hall clock")}, {45, {7}}})},
      // The name is the last field: the line feed follows it.
      {kButton, "12:34:56 10/08/2002,0A0B0C0D0E0F10,Front door\n",
       Image(82, {{0, kTime},
                  {8, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}},
                  {15, Text("Front door\n")}})},
      {kUpdate, "12:34:56 10/08/02,0A1B2C3D,\"anything, at all\",300\n",
       Image(14, {{0, kTime}, {8, {0x0A, 0x1B, 0x2C, 0x3D}}, {12, {44}}})},
      // Field 9 is never read; field 10 gives byte 18 as hexadecimal and
      // byte 19 as a decimal number; byte 20 is always 0xFF.
      {kPrefs, "12:34:56 10/08/02,0102030405060708,1,2,3,-1,255,300,99,4F\n",
       Image(574, {{0, kTime},
                   {4, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
                   {12, {1, 2, 3, 0xFF, 0xFF, 44}},
                   {18, {0x4F, 4, 0xFF}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reader.name);
    int32_t count = -1;
    RecordListPtr list = Read(c.reader, c.line, &count);
    EXPECT_EQ(count, 1);
    const std::vector<Bytes> payloads = Payloads(c.reader, list.get());
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0], c.image);
  }
  EXPECT_EQ(FaultCode, 0);
}

// Field conversions of the Clock and Button records, one line each.
TEST_F(ReaderTest, FieldConversions) {
  const std::string t = "12:34:56 10/08/02,";
  const std::string name33(33, 'N');
  const struct {
    const char* what;
    const ReaderInfo& reader;
    std::string line;
    Bytes image;
  } cases[] = {
      {"16-digit button id keeps 14", kButton, t + "0A0B0C0D0E0F1011,B\n",
       Image(82, {{0, kTime}, {8, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}}, {15, Text("B\n")}})},
      {"6-digit clock id", kClock, t + "A1B2C3,N,1\n",
       Image(50, {{0, kTime}, {8, {0xA1, 0xB2, 0xC3}}, {12, Text("N")}, {45, {1}}})},
      {"odd-length id", kClock, t + "A1B2C,N,1\n",
       Image(50, {{0, kTime}, {8, {0xA1, 0xB2, 0xBF}}, {12, Text("N")}, {45, {1}}})},
      {"bad hex digits", kClock, t + "zz0g,N,1\n",
       Image(50, {{0, kTime}, {8, {0xEF, 0xFF}}, {12, Text("N")}, {45, {1}}})},
      {"clock name over 32", kClock, t + "01," + name33 + ",2\n",
       Image(50, {{0, kTime}, {8, {0x01}}, {12, Text(std::string(32, 'N'))}, {45, {2}}})},
      {"button name over 32", kButton, t + "01," + name33 + "\n",
       Image(82, {{0, kTime}, {8, {0x01}}, {15, Text(std::string(32, 'N'))}})},
      {"quoted clock name", kClock, t + "01,\"Hall, upstairs\",3\n",
       Image(50, {{0, kTime}, {8, {0x01}}, {12, Text("Hall, upstairs")}, {45, {3}}})},
      {"fifth clock field ignored", kClock, t + "01,N,4,99\n",
       Image(50, {{0, kTime}, {8, {0x01}}, {12, Text("N")}, {45, {4}}})},
      {"four-digit year", kClock, "12:34:56 10/08/2002,01,N,5\n",
       Image(50, {{0, kTime}, {8, {0x01}}, {12, Text("N")}, {45, {5}}})},
      // 00:00:00 01/01/96 is 2903385600 = 0xAD0E2600.
      {"other time", kUpdate, "00:00:00 01/01/96,,,\n", Image(14, {{0, {0x00, 0x26, 0x0E, 0xAD}}})},
      {"update field 3 unread", kUpdate, t + "01,\"x,y,z\",6\n",
       Image(14, {{0, kTime}, {8, {0x01}}, {12, {6}}})},
      {"lone carriage return kept", kButton, t + "01,A\rB\n",
       Image(82, {{0, kTime}, {8, {0x01}}, {15, Text("A\rB\n")}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t count = -1;
    RecordListPtr list = Read(c.reader, c.line, &count);
    const std::vector<Bytes> payloads = Payloads(c.reader, list.get());
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(payloads[0], c.image);
  }
}

TEST(DecimalLowByte, ReadsLikeTheDocumentedNumberRule) {
  const struct {
    const char* text;
    uint8_t value;
  } cases[] = {
      {"300", 44},
      {"-1", 0xFF},
      {"", 0},
      {"abc", 0},
      {"  +12x", 12},
      {"\t\n-0", 0},
      {"7\n", 7},
      {"-300", 0xD4},
      {"- 5", 0},
      {"4294967296", 0},
      {"99999999999999999999", 255},
      {"-99999999999999999999", 1},
      {"255", 255},
      {"1 2", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(DecimalLowByte(c.text), c.value) << '"' << c.text << '"';
}

// Which lines become records, and how the count follows.
TEST_F(ReaderTest, LinesAcceptedSkippedAndSplit) {
  const std::string t = "12:34:56 10/08/02,";
  // A 79-character line followed by a piece without separators.
  const std::string head = t + "01020304," + std::string(50, 'n') + ",5";
  const struct {
    const char* what;
    std::string content;
    std::vector<uint8_t> numbers;  // payload byte 45 of each record
  } cases[] = {
      {"three fields skipped", t + "01,N\n" + t + "01,N,1\n", {1}},
      {"crlf lines", t + "01,N,1\r\n" + t + "01,N,2\r\n", {1, 2}},
      {"no final line feed", t + "01,N,1\n" + t + "01,N,2", {1, 2}},
      {"blank lines skipped", "\n\r\n" + t + "01,N,3\n\n", {3}},
      {"second piece without separators", head + std::string(20, 'x') + "\n", {5}},
  };
  ASSERT_EQ(head.size(), 79u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t count = -1;
    RecordListPtr list = Read(kClock, c.content, &count);
    const std::vector<Bytes> payloads = Payloads(kClock, list.get());
    ASSERT_EQ(payloads.size(), c.numbers.size());
    EXPECT_EQ(count, static_cast<int32_t>(c.numbers.size()));
    for (size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ(payloads[i][45], c.numbers[i]) << i;
  }
}

TEST_F(ReaderTest, LongLineSecondPieceIsARecordOfItsOwn) {
  const std::string head = "12:34:56 10/08/02,01020304," + std::string(50, 'n') + ",5";
  int32_t count = 0;
  RecordListPtr list = Read(kClock, head + "00:00:00 01/01/96,,,\n", &count);
  const std::vector<Bytes> payloads = Payloads(kClock, list.get());
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], Image(50, {{0, kTime},
                                    {8, {0x01, 0x02, 0x03, 0x04}},
                                    {12, Text(std::string(32, 'n'))},
                                    {45, {5}}}));
  EXPECT_EQ(payloads[1], Image(50, {{0, {0x00, 0x26, 0x0E, 0xAD}}}));
}

// The observer of ReadConfigTextFile sees every piece in order, the pieces
// it rejected with what they held, and for the others the very records of
// the list; the list is the plain reader's.
TEST_F(ReaderTest, ObserverSeesEachPieceAndItsRecord) {
  struct Seen {
    std::string text;
    int fieldsFound;
    std::vector<int> lengths;
    Bytes record;  // empty: rejected
  };
  struct Recorder : ConfigPieceObserver {
    std::vector<Seen> pieces;
    void Piece(const ConfigPiece& piece) override {
      pieces.push_back({piece.text, piece.fieldsFound,
                        std::vector<int>(piece.fieldLengths, piece.fieldLengths + piece.fieldCount),
                        piece.record == nullptr
                            ? Bytes()
                            : Bytes(piece.record, piece.record + piece.recordSize)});
    }
  } recorder;
  const std::string head = "12:34:56 10/08/02,01020304," + std::string(50, 'n') + ",5";
  const std::string content =
      head + "00:00:00 01/01/96,,,\n" + "a,b\n" + "t,\"x,y\",Name,9,extra\n";
  int32_t plainCount = 0;
  RecordListPtr plain = Read(kClock, content, &plainCount);
  int32_t count = 0;
  RecordListPtr list(
      ReadConfigTextFile(RecordKind::Clock, Base(kClock).c_str(), &count, &recorder));
  EXPECT_EQ(count, plainCount);
  EXPECT_EQ(Payloads(kClock, list.get()), Payloads(kClock, plain.get()));

  ASSERT_EQ(recorder.pieces.size(), 4u);
  EXPECT_EQ(recorder.pieces[0].text, content.substr(0, 79));
  EXPECT_EQ(recorder.pieces[0].lengths, (std::vector<int>{17, 8, 50, 1}));
  EXPECT_EQ(recorder.pieces[1].text, content.substr(79, 21));
  EXPECT_EQ(recorder.pieces[2].text, "a,b\n");
  EXPECT_EQ(recorder.pieces[2].fieldsFound, 2);
  EXPECT_TRUE(recorder.pieces[2].record.empty());
  // More fields than the four: one more is said, the rest ignored; quotes
  // are not counted.
  EXPECT_EQ(recorder.pieces[3].fieldsFound, 5);
  EXPECT_EQ(recorder.pieces[3].lengths, (std::vector<int>{1, 3, 4, 1}));
  const std::vector<Bytes> payloads = Payloads(kClock, list.get());
  ASSERT_EQ(payloads.size(), 3u);
  for (size_t i : {0u, 1u})
    EXPECT_EQ(Bytes(payloads[i].begin(), payloads[i].begin() + 50), recorder.pieces[i].record);
  EXPECT_EQ(Bytes(payloads[2].begin(), payloads[2].begin() + 50), recorder.pieces[3].record);
}

TEST_F(ReaderTest, CrLfFoldedAtThePieceBoundary) {
  // 78 characters, then CR LF: the folded line feed is the 79th character,
  // so the name ends in a line feed, not a carriage return. The quote pairs
  // pad the line without adding to the name.
  const std::string line = "12:34:56 10/08/02,0A0B0C0D0E0F10," + std::string(40, '"') + "Front";
  ASSERT_EQ(line.size(), 78u);
  int32_t count = 0;
  RecordListPtr list = Read(kButton, line + "\r\n", &count);
  const std::vector<Bytes> payloads = Payloads(kButton, list.get());
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0], Image(82, {{0, kTime},
                                    {8, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}},
                                    {15, Text("Front\n")}}));
}

// The file is read in chunks: a CR LF pair, or a lone CR, may fall on
// either side of a chunk's end. Each shift of the same lines moves every
// pair by one more character, and a long file ends many chunks, so every
// position is met; the CR LF text must always read like its LF copy.
TEST_F(ReaderTest, CrLfAndLoneCrReadTheSameWherever) {
  std::string crlf;
  std::string lf;
  for (int i = 0; i < 1500; ++i) {
    // Lines of 25 to 36 characters with a lone CR inside the name.
    const std::string line = "12:34:56 10/08/02,0102,A\rB" + std::string(i % 12, 'x');
    crlf += line + "\r\n";
    lf += line + "\n";
  }
  for (size_t shift = 0; shift < 40; ++shift) {
    SCOPED_TRACE(shift);
    const std::string pad(shift, 'p');  // a piece without separators: skipped
    int32_t crlfCount = 0;
    int32_t lfCount = 0;
    RecordListPtr fromCrlf = Read(kButton, pad + "\r\n" + crlf, &crlfCount);
    const std::vector<Bytes> expected = Payloads(kButton, fromCrlf.get());
    RecordListPtr fromLf = Read(kButton, pad + "\n" + lf, &lfCount);
    EXPECT_EQ(Payloads(kButton, fromLf.get()), expected);
    EXPECT_EQ(crlfCount, 1500);
    EXPECT_EQ(lfCount, 1500);
  }
}

TEST_F(ReaderTest, NoFileOrEmptyFileGivesNoList) {
  for (const ReaderInfo& r : kAllReaders) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(dir_.path() / (std::string(r.database) + ".TXT"));
    int32_t count = -1;
    EXPECT_EQ(r.read(Base(r).c_str(), &count), nullptr);
    EXPECT_EQ(count, 0);
    count = -1;
    EXPECT_EQ(Read(r, "", &count), nullptr);
    EXPECT_EQ(count, 0);
    count = -1;
    EXPECT_EQ(Read(r, "no separators here\n\n", &count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(FaultCode, 0);
  }
}

TEST_F(ReaderTest, PathLongerThan259CharactersIsNotOpened) {
  // Build folders until the base path is exactly 255 characters (259 with
  // ".TXT"); then a one character longer base names a file that exists but
  // is refused.
  std::filesystem::path folder = dir_.path();
  while (folder.string().size() < 200) folder /= std::string(40, 'd');
  const size_t room = 255 - folder.string().size() - 1;
  std::filesystem::create_directories(folder);
  const std::string fits = (folder / std::string(room, 'c')).string();
  const std::string tooLong = (folder / std::string(room + 1, 'c')).string();
  ASSERT_EQ(fits.size(), 255u);
  const std::string line = "12:34:56 10/08/02,01,N,1\n";
  test::WriteFile(fits + ".TXT", line);
  test::WriteFile(tooLong + ".TXT", line);

  int32_t count = -1;
  RecordListPtr list(ReadClkFromTextFile(fits.c_str(), &count));
  EXPECT_NE(list, nullptr);
  EXPECT_EQ(count, 1);
  count = -1;
  EXPECT_EQ(ReadClkFromTextFile(tooLong.c_str(), &count), nullptr);
  EXPECT_EQ(count, 0);
  const std::string huge(5000, 'h');
  EXPECT_EQ(ReadClkFromTextFile(huge.c_str(), &count), nullptr);
  EXPECT_EQ(ReadClkFromTextFile(nullptr, &count), nullptr);
}

// The nodes come a block at a time; memory running out for the second
// block releases the nodes of the first.
TEST_F(ReaderTest, OutOfMemoryPartWayReleasesEverything) {
  for (const ReaderInfo& r : kAllReaders) {
    SCOPED_TRACE(r.name);
    ResetProcessState();
    std::string lines;
    for (int i = 0; i < 3000; ++i) lines += "12:34:56 10/08/02,01,2,3,4,5,6,7,8,9\n";
    test::WriteFile(dir_.path() / (std::string(r.database) + ".TXT"), lines);
    const int filesBefore = OpenFileCount();
    env_.FailAllocationAt(2);
    int32_t count = 1234;
    EXPECT_EQ(r.read(Base(r).c_str(), &count), nullptr);
    EXPECT_EQ(FaultCode, kFaultNoMemory);
    EXPECT_EQ(count, 1234) << "the count is not written";
    EXPECT_EQ(OpenFileCount(), filesBefore) << "the file is closed";
    EXPECT_EQ(env_.LiveBulkBlocks(), 0) << "the blocks of the nodes went back";
    env_.FailAllocationAt(0);
    RecordListPtr again(r.read(Base(r).c_str(), &count));
    EXPECT_EQ(count, 3000);
    EXPECT_EQ(env_.LiveBulkBlocks(), 2) << "the file takes two blocks";
  }
}

// Every line length from 0 to 200, with fields of 2, 41 and 44 characters:
// the count is the number of 79-character pieces that hold enough
// separators, worked out here by counting commas.
TEST_F(ReaderTest, EveryLineLength) {
  const struct {
    const char* what;
    size_t period;  // a comma every period characters, hex digits between
  } patterns[] = {{"short fields", 3}, {"full-width fields", 42}, {"over-long fields", 45}};
  for (const auto& p : patterns) {
    for (size_t length = 0; length <= 200; ++length) {
      std::string line;
      for (size_t i = 0; i < length; ++i) {
        line += (i % p.period == p.period - 1) ? ',' : "0123456789ABCDEF"[i % 16];
      }
      line += '\n';
      for (const ReaderInfo& r : kAllReaders) {
        int32_t expected = 0;
        for (size_t start = 0; start < line.size(); start += 79) {
          const std::string piece = line.substr(start, 79);
          const long commas = std::count(piece.begin(), piece.end(), ',');
          if (commas >= r.fieldCount - 1) ++expected;
        }
        int32_t count = -1;
        RecordListPtr list = Read(r, line, &count);
        ASSERT_EQ(count, expected) << p.what << ", " << r.name << ", length " << length;
        ASSERT_EQ(Payloads(r, list.get()).size(), static_cast<size_t>(expected));
      }
    }
  }
}

}  // namespace
}  // namespace sormel
