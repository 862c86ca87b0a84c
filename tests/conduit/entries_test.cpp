// The host's queries: the conduit's name, version and information.
#include "conduit/entries.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Not zero, so that zero padding written by an entry and bytes left alone can be told apart.
constexpr uint8_t kFill = 0xEE;

// A buffer of n bytes gets at most n-1 letters, then zeros to its end: length 3 gives So and one
// zero, length 80 gives Sormel and 74 zeros, and length 0 writes nothing. The bytes from the
// length up to 100 must keep the fill.
TEST(GetConduitNameTest, FillsBufferWithTruncatedTerminatedName) {
  const struct {
    uint16_t length;
    std::string written;  // the first `length` bytes afterwards
  } cases[] = {
      {0, ""},
      {1, std::string(1, '\0')},
      {3, std::string("So\0", 3)},
      {6, std::string("Sorme\0", 6)},
      {7, std::string("Sormel\0", 7)},
      {80, std::string("Sormel") + std::string(74, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    Bytes buffer(100, kFill);
    EXPECT_EQ(GetConduitName(reinterpret_cast<char*>(buffer.data()), c.length), 0);
    Bytes expected(100, kFill);
    std::memcpy(expected.data(), c.written.data(), c.written.size());
    EXPECT_EQ(buffer, expected);
  }
}

TEST(GetConduitVersionTest, Is257) {
  EXPECT_EQ(GetConduitVersion(), 257);
}

enum class Request { kValid, kNull, kVersion2, kSize79 };

// The version and size words are little-endian, so setting the low byte of each in a zeroed record
// is enough for values below 256. kNull builds a valid record here; the test passes a null pointer
// in its place.
Bytes RequestRecord(Request kind) {
  Bytes r(80, 0);
  r[0] = kind == Request::kVersion2 ? 2 : 1;
  r[4] = kind == Request::kSize79 ? 79 : 80;
  std::memcpy(&r[16], "Ada", 3);
  return r;
}

// Type 0 cuts the name to the given size, while types 1 and 2 take size 4 and reject 8 and 2 with
// 4211. A row that breaks two rules fixes their order: a null answer gives 4209 even when the size
// is null too. Types 1 and 2 succeed with a null request, which type 0 rejects with 4212. The
// version bytes 00 06 00 00 read as 0x0600.
TEST(GetConduitInfoTest, AnswersEachTypeOrRejectsInOrder) {
  const struct {
    const char* name;
    int32_t type;
    Request request;
    bool nullAnswer;
    bool nullSize;
    uint32_t size;
    int32_t expected;
    Bytes answer;  // the first 12 bytes of the answer buffer afterwards
  } cases[] = {
      {"name",
       0,
       Request::kValid,
       false,
       false,
       8,
       0,
       {'S', 'o', 'r', 'm', 'e', 'l', 0, 0, kFill, kFill, kFill, kFill}},
      {"name cut to size 4",
       0,
       Request::kValid,
       false,
       false,
       4,
       0,
       {'S', 'o', 'r', 0, kFill, kFill, kFill, kFill, kFill, kFill, kFill, kFill}},
      {"name of size 0", 0, Request::kValid, false, false, 0, 0, Bytes(12, kFill)},
      {"framework version",
       1,
       Request::kNull,
       false,
       false,
       4,
       0,
       {0x00, 0x06, 0, 0, kFill, kFill, kFill, kFill, kFill, kFill, kFill, kFill}},
      {"default action",
       2,
       Request::kNull,
       false,
       false,
       4,
       0,
       {0, 0, 0, 0, kFill, kFill, kFill, kFill, kFill, kFill, kFill, kFill}},
      {"null answer and size", 0, Request::kValid, true, true, 4, 4209, Bytes(12, kFill)},
      {"null size", 1, Request::kValid, false, true, 4, 4215, Bytes(12, kFill)},
      {"null request", 0, Request::kNull, false, false, 8, 4212, Bytes(12, kFill)},
      {"request version 2", 0, Request::kVersion2, false, false, 8, 4213, Bytes(12, kFill)},
      {"request size 79", 0, Request::kSize79, false, false, 8, 4213, Bytes(12, kFill)},
      {"version with size 8", 1, Request::kValid, false, false, 8, 4211, Bytes(12, kFill)},
      {"action with size 2", 2, Request::kValid, false, false, 2, 4211, Bytes(12, kFill)},
      {"type 3", 3, Request::kValid, false, false, 4, 4208, Bytes(12, kFill)},
      {"type -1", -1, Request::kValid, false, false, 4, 4208, Bytes(12, kFill)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes request = RequestRecord(c.request);
    Bytes answer(12, kFill);
    uint32_t size = c.size;
    const int32_t result =
        GetConduitInfo(c.type, c.request == Request::kNull ? nullptr : request.data(),
                       c.nullAnswer ? nullptr : answer.data(), c.nullSize ? nullptr : &size);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(size, c.size);
    // Compared with a freshly built record, so a write into the caller's request shows.
    EXPECT_EQ(request, RequestRecord(c.request));
  }
}

}  // namespace
