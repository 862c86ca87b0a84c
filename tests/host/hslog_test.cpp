// The HotSync log stand-in: entries kept in order, shown through the sink.
#include "standins/hslog/hslog.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Seen = std::vector<std::pair<std::string, int32_t>>;

// Copies the text into a string, so what the test compares later does not depend on how long the
// log keeps its own.
void Record(const char* text, int32_t activity, void* ctx) {
  static_cast<Seen*>(ctx)->emplace_back(text, activity);
}

class HsLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is shared by the whole process, so entries left by another test would upset the
    // counts and indexes here.
    HsLogClear();
    HsLogSetSink(Record, &seen_);
  }
  void TearDown() override {
    // Detach the sink before seen_ is destroyed with the fixture, or the log would keep a pointer
    // to a dead vector.
    HsLogSetSink(nullptr, nullptr);
    HsLogClear();
  }
  Seen seen_;
};

TEST_F(HsLogTest, KeepsEntriesInOrderAndShowsEachOnce) {
  EXPECT_EQ(HsLogAddEntry("", 19, 0), 0);
  EXPECT_EQ(HsLogAddEntry("Sormel", 8, 0), 0);
  // A null text is accepted and comes back as an empty string, hence the third expected pair.
  EXPECT_EQ(HsLogAddEntry(nullptr, 21, 1), 0);

  const Seen expected = {{"", 19}, {"Sormel", 8}, {"", 21}};
  EXPECT_EQ(seen_, expected);
  ASSERT_EQ(HsLogEntryCount(), 3);
  for (int32_t i = 0; i < 3; ++i) {
    const char* text = nullptr;
    int32_t activity = -1;
    ASSERT_EQ(HsLogGetEntry(i, &text, &activity), 0);
    EXPECT_EQ(std::string(text), expected[size_t(i)].first);
    EXPECT_EQ(activity, expected[size_t(i)].second);
  }
}

TEST_F(HsLogTest, RefusesIndexesOutsideTheLog) {
  HsLogAddEntry("one", 20, 0);
  // With one entry only index 0 exists, so 1 is the first index past the end.
  for (int32_t index : {-1, 1, 1000}) {
    const char* text = "untouched";
    int32_t activity = 77;
    EXPECT_EQ(HsLogGetEntry(index, &text, &activity), -1) << index;
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(activity, 77);
  }
  int32_t activity = 0;
  // Either output pointer may be null when the caller wants only the other value.
  EXPECT_EQ(HsLogGetEntry(0, nullptr, &activity), 0);
  EXPECT_EQ(activity, 20);
}

// A text handed out stays readable while more entries are added.
TEST_F(HsLogTest, TextStaysValidUntilCleared) {
  HsLogAddEntry("Sormel", 20, 0);
  const char* first = nullptr;
  ASSERT_EQ(HsLogGetEntry(0, &first, nullptr), 0);
  // Enough additions to make a growing container move its elements, which could leave the first
  // pointer dangling.
  for (int i = 0; i < 1000; ++i) HsLogAddEntry(std::to_string(i).c_str(), 19, 0);
  EXPECT_STREQ(first, "Sormel");
  EXPECT_EQ(HsLogEntryCount(), 1001);

  HsLogClear();
  EXPECT_EQ(HsLogEntryCount(), 0);
  EXPECT_EQ(HsLogGetEntry(0, &first, nullptr), -1);
}

TEST_F(HsLogTest, NullSinkStopsTheCalls) {
  HsLogAddEntry("shown", 19, 0);
  HsLogSetSink(nullptr, nullptr);
  HsLogAddEntry("kept", 20, 0);
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(seen_, (Seen{{"shown", 19}}));
  EXPECT_EQ(HsLogEntryCount(), 2);
}

}  // namespace
