// CfgConduit and ConfigureConduit, answered by scripted dialogs: argument
// checks, the choice shown for each sync type, the sync type and preference
// word written for each answer, and the records left alone otherwise.
#include "conduit/configure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "standins/pdcmn/pdcmn.h"
#include "tests/conduit/failing_nothrow_new.h"

namespace {

using Bytes = std::vector<uint8_t>;

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Every byte of a record starts as this, so a stray write shows.
constexpr uint8_t kFill = 0xA5;

// A configuration information record: version 1, creator 'KRZ7', user id
// 0x01020304, user "Ada", the given current sync type; the out words keep
// the fill.
Bytes InfoRecord(int32_t currentType, uint32_t version = 1) {
  Bytes r(352, kFill);
  PutLe32(&r[0], version);
  PutLe32(&r[8], 0x4B525A37);
  PutLe32(&r[12], 0x01020304);
  std::memcpy(&r[16], "Ada", 4);
  PutLe32(&r[340], static_cast<uint32_t>(currentType));
  return r;
}

// A preference record of exactly the bytes the entry may touch, with the
// given sync type at 520.
Bytes PreferenceRecord(int32_t syncType) {
  Bytes r(524, kFill);
  PutLe32(&r[520], static_cast<uint32_t>(syncType));
  return r;
}

struct ShownDialog {
  std::string text;
  int32_t choice = 0;
  int32_t flag = 0;
};

ShownDialog LastShown() {
  ShownDialog shown;
  char text[CHotSyncActionDlg::kTextCapacity] = {};
  EXPECT_EQ(PdcmnLastDialog(text, sizeof text, &shown.choice, &shown.flag, nullptr), 0);
  shown.text = text;
  return shown;
}

class ConfigureTest : public ::testing::Test {
 protected:
  void SetUp() override { runsBefore_ = PdcmnDialogRunCount(); }
  void TearDown() override { PdcmnClearScriptedAnswer(); }
  int32_t DialogsRun() const { return PdcmnDialogRunCount() - runsBefore_; }

 private:
  int32_t runsBefore_ = 0;
};

// --- CfgConduit ---------------------------------------------------------------

struct ArgumentCase {
  const char* name;
  int32_t cfgType;
  bool nullRecord;
  bool nullSize;
  uint32_t size;
  uint32_t version;
  int32_t expected;
};

// The tests run in the order 4212, 4216, 4218, 4217, 4219: each row breaks
// the rule it names and, where it can, the later ones too.
const ArgumentCase kArgumentCases[] = {
    {"null record and size", 0, true, true, 352, 1, 4212},
    {"null record, bad type", 5, true, false, 100, 2, 4212},
    {"null size, bad type and version", 1, false, true, 352, 2, 4216},
    {"size 351 and type 1", 1, false, false, 351, 1, 4218},
    {"size 353 and version 2", 0, false, false, 353, 2, 4218},
    {"size 0", 0, false, false, 0, 1, 4218},
    {"type 1", 1, false, false, 352, 1, 4217},
    {"type -1 and version 2", -1, false, false, 352, 2, 4217},
    {"version 2", 0, false, false, 352, 2, 4219},
    {"version 0", 0, false, false, 352, 0, 4219},
};

TEST_F(ConfigureTest, CfgConduitChecksArgumentsInOrderWithoutDialogOrWrites) {
  // Were any check missed, this answer would write the record.
  PdcmnSetScriptedAnswer(1, 1, 1);
  for (const ArgumentCase& c : kArgumentCases) {
    SCOPED_TRACE(c.name);
    Bytes record = InfoRecord(0, c.version);
    const Bytes before = record;
    uint32_t size = c.size;
    const int32_t result =
        CfgConduit(c.cfgType, c.nullRecord ? nullptr : record.data(), c.nullSize ? nullptr : &size);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(record, before);
    EXPECT_EQ(size, c.size);
  }
  EXPECT_EQ(DialogsRun(), 0);
}

TEST_F(ConfigureTest, CfgConduitShowsNameAndPreselectsChoiceForCurrentType) {
  const struct {
    int32_t currentType;
    int32_t shownChoice;
  } cases[] = {
      {0, 0}, {1, 0}, {2, 2}, {3, 1}, {4, 3}, {5, 3}, {6, 3}, {-1, 3}, {INT32_MIN, 3}, {256, 3},
  };
  PdcmnSetScriptedAnswer(0, kPdcmnKeep, kPdcmnKeep);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.currentType);
    Bytes record = InfoRecord(c.currentType);
    const Bytes before = record;
    uint32_t size = 352;
    const int32_t runs = DialogsRun();
    // Cancelled: -1, and not a byte of the record changes.
    EXPECT_EQ(CfgConduit(0, record.data(), &size), -1);
    EXPECT_EQ(DialogsRun(), runs + 1);
    const ShownDialog shown = LastShown();
    EXPECT_EQ(shown.text, "Sormel");
    EXPECT_EQ(shown.choice, c.shownChoice);
    EXPECT_EQ(record, before);
  }
}

TEST_F(ConfigureTest, CfgConduitWritesChosenTypeAndPreferenceAfterOk) {
  const struct {
    int32_t currentType;
    int32_t choice;  // kPdcmnKeep: OK on the preselected choice
    int32_t flag;    // kPdcmnKeep: the dialog's flag, which starts clear
    uint32_t chosenType;
    uint32_t preference;
  } cases[] = {
      {0, 0, 1, 0, 1},          {0, 1, 0, 3, 2},          {0, 2, 1, 2, 1},
      {0, 3, 0, 6, 2},          {3, -1, 1, 6, 1},   // no choice selected
      {3, 4, 0, 6, 2},          {3, 100, 7, 6, 1},  // any non-zero flag sets the preference
      {1, kPdcmnKeep, 0, 0, 2}, {5, kPdcmnKeep, 1, 6, 1}, {-1, kPdcmnKeep, 1, 6, 1},
      {2, kPdcmnKeep, 0, 2, 2}, {3, kPdcmnKeep, 1, 3, 1}, {0, 0, kPdcmnKeep, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "type " << c.currentType << " choice " << c.choice << " flag " << c.flag);
    PdcmnSetScriptedAnswer(1, c.choice, c.flag);
    Bytes record = InfoRecord(c.currentType);
    Bytes expected = record;
    PutLe32(&expected[344], c.chosenType);
    PutLe32(&expected[348], c.preference);
    uint32_t size = 352;
    EXPECT_EQ(CfgConduit(0, record.data(), &size), 0);
    EXPECT_EQ(record, expected);
    EXPECT_EQ(size, 352u);
  }
}

TEST_F(ConfigureTest, CfgConduitReadsUnterminatedNameOnlyInsideRecord) {
  // Exactly 352 heap bytes, no zero byte past the version: a read past the
  // end trips the address sanitizer. The current type reads 0x6E6E6E6E.
  auto record = std::make_unique<uint8_t[]>(352);
  std::memset(record.get(), 'n', 352);
  PutLe32(&record[0], 1);
  uint32_t size = 352;
  PdcmnSetScriptedAnswer(1, 1, 1);
  EXPECT_EQ(CfgConduit(0, record.get(), &size), 0);
  const uint8_t expectedOut[8] = {3, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&record[344], expectedOut, 8), 0);
  EXPECT_EQ(LastShown().choice, 3);
}

// --- The request record for the conduit's name ---------------------------------

TEST(BuildInfoRequestTest, CopiesIdsAndCutsUserNameTo63Characters) {
  const std::string hundred(100, 'u');
  const struct {
    const char* name;
    std::string userName;  // written at 16, then the fill, no terminator
    std::string expectedName;
  } cases[] = {
      {"short name", std::string("Ada\0zz", 6), "Ada"},
      {"empty name", std::string(1, '\0'), ""},
      {"62 characters", std::string(62, 'a') + '\0', std::string(62, 'a')},
      {"63 characters", std::string(63, 'b') + '\0', std::string(63, 'b')},
      {"64 characters", std::string(64, 'c') + '\0', std::string(63, 'c')},
      {"100 characters", hundred + '\0', hundred.substr(0, 63)},
      {"unterminated to offset 340", std::string(324, 'd'), std::string(63, 'd')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Heap-allocated at its exact size so any overrun is caught.
    auto info = std::make_unique<uint8_t[]>(352);
    std::memset(info.get(), 'x', 352);
    PutLe32(&info[0], 1);
    PutLe32(&info[4], 0x11111111);
    PutLe32(&info[8], 0x4B525A37);
    PutLe32(&info[12], 0x01020304);
    std::memcpy(&info[16], c.userName.data(), c.userName.size());
    PutLe32(&info[340], 3);

    uint8_t request[80];
    std::memset(request, 0xEE, sizeof request);
    sormel::BuildInfoRequest(info.get(), request);

    uint8_t expected[80] = {1, 0, 0, 0, 80, 0, 0, 0, 0x37, 0x5A, 0x52, 0x4B, 4, 3, 2, 1};
    std::memcpy(&expected[16], c.expectedName.data(), c.expectedName.size());
    EXPECT_EQ(Bytes(request, request + 80), Bytes(expected, expected + 80));
  }
}

// --- ConfigureConduit -----------------------------------------------------------

TEST_F(ConfigureTest, ConfigureConduitPreselectsFirstChoiceOnlyForType3) {
  // The dialog starts on its first choice, so every type shows choice 0:
  // type 3 because it is preselected so, the others because the dialog
  // keeps its own start (CfgConduit would show 2, 3 and 3 for these).
  PdcmnSetScriptedAnswer(0, kPdcmnKeep, kPdcmnKeep);
  for (const int32_t syncType : {3, 0, 1, 2, 5, -1}) {
    SCOPED_TRACE(syncType);
    Bytes record = PreferenceRecord(syncType);
    Bytes expected = record;
    PutLe32(&expected[516], 0);  // written before the dialog, kept on Cancel
    const int32_t runs = DialogsRun();
    EXPECT_EQ(ConfigureConduit(record.data()), -1);
    EXPECT_EQ(DialogsRun(), runs + 1);
    const ShownDialog shown = LastShown();
    EXPECT_EQ(shown.text, "Sormel");
    EXPECT_EQ(shown.choice, 0);
    EXPECT_EQ(record, expected);
  }
}

TEST_F(ConfigureTest, ConfigureConduitWritesType3OnlyForSecondChoice) {
  const struct {
    int32_t syncType;
    int32_t choice;
    int32_t flag;
    int32_t expectedType;
    uint32_t preference;
  } cases[] = {
      {3, kPdcmnKeep, 1, 3, 1},  // OK on the preselected first choice keeps 3
      {3, 0, 0, 3, 2},          {3, 2, 0, 3, 2},
      {0, 1, 0, 3, 2},          {2, 1, 1, 3, 1},
      {-1, 1, 0, 3, 2},         {2, 0, 0, 2, 2},
      {2, 2, 1, 2, 1},          {5, 3, 1, 5, 1},
      {1, -1, 9, 1, 1},         {0, kPdcmnKeep, kPdcmnKeep, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "type " << c.syncType << " choice " << c.choice << " flag " << c.flag);
    PdcmnSetScriptedAnswer(1, c.choice, c.flag);
    Bytes record = PreferenceRecord(c.syncType);
    Bytes expected = record;
    PutLe32(&expected[516], c.preference);
    PutLe32(&expected[520], static_cast<uint32_t>(c.expectedType));
    EXPECT_EQ(ConfigureConduit(record.data()), 0);
    EXPECT_EQ(record, expected);
  }
}

TEST_F(ConfigureTest, NoMemoryForTheDialogEndsWithoutWrites) {
  PdcmnSetScriptedAnswer(1, 1, 1);
  Bytes info = InfoRecord(0);
  const Bytes infoBefore = info;
  Bytes preferences = PreferenceRecord(0);
  const Bytes preferencesBefore = preferences;
  uint32_t size = 352;
  sormel::test::SetNothrowNewFails(true);
  const int32_t cfgResult = CfgConduit(0, info.data(), &size);
  const int32_t configureResult = ConfigureConduit(preferences.data());
  sormel::test::SetNothrowNewFails(false);
  EXPECT_EQ(cfgResult, -1);
  EXPECT_EQ(configureResult, -1);
  EXPECT_EQ(info, infoBefore);
  EXPECT_EQ(preferences, preferencesBefore);
  EXPECT_EQ(DialogsRun(), 0);
}

TEST_F(ConfigureTest, ConfigureConduitWithoutRecordDoesNothing) {
  PdcmnSetScriptedAnswer(1, 1, 1);
  EXPECT_EQ(ConfigureConduit(nullptr), -1);
  EXPECT_EQ(DialogsRun(), 0);
}

}  // namespace
