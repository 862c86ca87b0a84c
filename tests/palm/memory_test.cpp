// The folder handheld with each allocation of each answer failing in turn:
// the answer is then kDlpErrMemory and nothing else happened, so that the
// same request asked again, and the rest of the sync, end exactly as a sync
// without the failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "palm/dlp/dlp.h"
#include "palm/dlp/dlp_calls.h"
#include "palm/device/folder_handheld.h"
#include "palm/pdb/pdb_file.h"
#include "tests/support/failing_allocator.h"
#include "tests/support/temp_dir.h"

namespace sormel::palm::device {
namespace {

using namespace sormel::palm;
using Bytes = std::vector<uint8_t>;

// Writes a.pdb and b.pdb, which differ only in the database name. Each holds a changed, an
// unchanged and a deleted record, with the ids 0x10000 to 0x10002 that the script's requests name.
void MakeFolder(const std::filesystem::path& folder) {
  PdbDatabase a;
  a.name = "A";
  a.type = {'D', 'A', 'T', 'A'};
  a.creator = {'t', 'e', 's', 't'};
  a.uniqueIdSeed = 0x10000;
  a.appInfo = {1, 2, 3};
  a.records = {{kPdbRecordDirty, 1, 0x10000, {'a'}},
               {0, 2, 0x10001, {'b', 'b'}},
               {kPdbRecordDelete, 0, 0x10002, {}}};
  PdbDatabase b = a;
  b.name = "B";
  std::string message;
  ASSERT_EQ(WritePdbFileAtomically((folder / "a.pdb").string(), a, &message), PdbError::kNone);
  ASSERT_EQ(WritePdbFileAtomically((folder / "b.pdb").string(), b, &message), PdbError::kNone);
}

// Builds one whole sync as encoded requests, to be answered in the order of the returned list.
// Requests name open databases by number: A is taken to be handle 1, C handle 2 and R handle 3,
// although A is closed before C is created. Adding, removing or moving an open or a create can
// therefore make later requests address the wrong database.
std::vector<DlpRequest> Script() {
  ReadRecordRequest byIndex;
  byIndex.byIndex = true;
  byIndex.handle = 1;
  ReadRecordRequest byId;
  byId.handle = 1;
  byId.recordId = 0x10001;
  // Three kinds of write: id 0 asks the handheld to choose a fresh id, 0x10001 is a record
  // MakeFolder wrote, and 0x00ABCD is an id MakeFolder gave to no record.
  WriteRecordRequest fresh{1, kDlpWriteRecordData, 0, 0x40, 3, {'n', 'e', 'w'}};
  WriteRecordRequest replace{1, kDlpWriteRecordData, 0x10001, 0, 4, {'B'}};
  WriteRecordRequest given{1, kDlpWriteRecordData, 0x00ABCD, 0, 5, {'g'}};
  CreateDbRequest create;
  create.name = "C";
  create.type = {'D', 'A', 'T', 'A'};
  WriteRecordRequest intoC{2, kDlpWriteRecordData, 0, 0, 0, Bytes(300, 'c')};
  CreateDbRequest createR;
  createR.name = "R";
  createR.attributes = kDlpDbResource;
  ReadResourceRequest resourceAt;
  resourceAt.handle = 3;
  resourceAt.index = 1;
  ReadResourceRequest resourceOf;
  resourceOf.byType = true;
  resourceOf.handle = 3;
  resourceOf.type = {'c', 'o', 'd', 'e'};
  FindDbRequest findByName;
  findByName.options = kDlpFindGetAttributes | kDlpFindGetSize;
  findByName.name = "B";
  FindDbRequest findByHandle;
  findByHandle.by = kDlpFindByHandle;
  findByHandle.options = kDlpFindGetAttributes | kDlpFindGetSize | kDlpFindGetMaxRecordSize;
  findByHandle.handle = 1;
  FindDbRequest findByTypeCreator;
  findByTypeCreator.by = kDlpFindByTypeCreator;
  findByTypeCreator.type = {'D', 'A', 'T', 'A'};
  FindDbRequest findNext = findByTypeCreator;
  findNext.searchFlags = kDlpFindOnlyLatest;
  // Renames the database open as handle 1, so a request placed after this one can no longer count
  // on finding it under the name A.
  SetDbInfoRequest setInfo;
  setInfo.handle = 1;
  setInfo.setAttributes = kDlpDbBackup;
  setInfo.version = 2;
  setInfo.created = {2001, 2, 3, 4, 5, 6, 0};
  setInfo.type = {'D', 'A', 'T', '2'};
  setInfo.nameGiven = true;
  setInfo.name = "Renamed A";
  WriteUserInfoRequest user;
  user.modFlags = kDlpUserModUserId | kDlpUserModName | kDlpUserModSyncDate;
  user.userId = 77;
  user.lastSync = {2024, 5, 6, 7, 8, 9, 0};
  // The test looks for this very name in the state file of the reference run, so the two must be
  // changed together.
  user.userName = "New Owner";
  WriteNetSyncInfoRequest netSync;
  netSync.modFlags = kDlpNetSyncModLanSync | kDlpNetSyncModHostName;
  netSync.lanSync = 1;
  netSync.hostName = "desk";
  // GetSysDateTime is left out: its answer follows the machine's clock, so
  // that two runs of the script cannot give the same bytes.
  return {
      Encode(ReadSysInfoRequest{}),
      Encode(ReadUserInfoRequest{}),
      Encode(OpenConduitRequest{}),
      Encode(ReadDbListRequest{}),
      Encode(OpenDbRequest{0, kDlpOpenReadWrite, "A"}),
      Encode(ReadOpenDbInfoRequest{1}),
      Encode(byIndex),
      Encode(byId),
      Encode(ReadRecordIdListRequest{1, 0, 0, 500}),
      Encode(ReadNextRecordInCategoryRequest{1, 2}),
      Encode(ReadNextModifiedRecordInCategoryRequest{1, 1}),
      Encode(ResetRecordIndexRequest{1}),
      Encode(MoveCategoryRequest{1, 1, 4}),
      Encode(findByName),
      Encode(findByHandle),
      Encode(findByTypeCreator),
      Encode(findNext),
      Encode(setInfo),
      Encode(fresh),
      Encode(replace),
      Encode(given),
      Encode(DeleteRecordRequest{1, 0, 0x10000}),
      Encode(ReadNextModifiedRecordRequest{1}),
      Encode(ResetSyncFlagsRequest{1}),
      Encode(CleanUpDatabaseRequest{1}),
      Encode(WriteBlockRequest{DlpFunction::kWriteAppBlock, 1, {7, 7}}),
      Encode(ReadBlockRequest{DlpFunction::kReadAppBlock, 1, 0, kDlpReadToEnd}),
      Encode(CloseDbRequest{false, 1}),
      Encode(DeleteDbRequest{0, "B"}),
      Encode(create),
      Encode(intoC),
      Encode(createR),
      Encode(WriteResourceRequest{3, {'c', 'o', 'd', 'e'}, 0, {1, 2, 3}}),
      Encode(WriteResourceRequest{3, {'c', 'o', 'd', 'e'}, 1, {4}}),
      Encode(WriteResourceRequest{3, {'c', 'o', 'd', 'e'}, 1, {4, 4}}),
      Encode(resourceAt),
      Encode(resourceOf),
      Encode(DeleteResourceRequest{3, 0, {'c', 'o', 'd', 'e'}, 0}),
      Encode(WriteAppPreferenceRequest{{'m', 'e', 'm', 'o'}, 1, 2, kDlpPreferenceBackedUp, {5}}),
      Encode(WriteAppPreferenceRequest{{'m', 'e', 'm', 'o'}, 1, 3, kDlpPreferenceBackedUp, {6}}),
      Encode(ReadAppPreferenceRequest{{'m', 'e', 'm', 'o'}, 1, kDlpReadToEnd,
                                      kDlpPreferenceBackedUp}),
      Encode(user),
      Encode(ReadUserInfoRequest{}),
      Encode(SetSysDateTimeRequest{{2010, 1, 2, 3, 4, 5, 0}}),
      Encode(ReadStorageInfoRequest{0}),
      Encode(ReadFeatureRequest{{'p', 's', 'y', 's'}, 1}),
      Encode(netSync),
      Encode(ReadNetSyncInfoRequest{}),
      Encode(AddSyncLogEntryRequest{"done"}),
      Encode(EndOfSyncRequest{}),
  };
}

// What the folder holds at the end, but for the dates of the sync and the
// handheld's state file (compared apart by StateOf).
std::map<std::string, std::string> Contents(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename() == kStateFileName) continue;
    PalmDatabase db;
    std::string message;
    if (ReadPalmDatabaseFile(entry.path().string(), &db, &message) != PdbError::kNone) {
      // An unreadable file keeps an entry with its message instead of being skipped, so that it
      // shows up as a difference when two folders are compared.
      out[entry.path().filename().string()] = "unreadable: " + message;
      continue;
    }
    std::vector<uint8_t> bytes;
    std::visit(
        [&](auto& read) {
          // The dates lie inside the file and follow the clock, so comparing raw file bytes would
          // fail between two runs. Each database is read, its dates set to 0, and serialized again
          // for the comparison.
          read.creationDate = read.modificationDate = read.backupDate = 0;
          PdbError error = PdbError::kNone;
          // The lambda is compiled once for each type the variant can hold. A plain if would have
          // to compile both calls for both types; this one keeps just the call that fits.
          if constexpr (std::is_same_v<std::decay_t<decltype(read)>, PdbDatabase>) {
            error = SerializePdb(read, &bytes, &message);
          } else {
            error = SerializePrc(read, &bytes, &message);
          }
          EXPECT_EQ(error, PdbError::kNone) << message;
        },
        db);
    out[entry.path().filename().string()] = std::string(bytes.begin(), bytes.end());
  }
  return out;
}

// The state file's lines but for the clock offset, which depends on when
// SetSysDateTime was answered; "" when there is no file.
std::string StateOf(const std::filesystem::path& folder) {
  std::ifstream in(folder / kStateFileName, std::ios::binary);
  std::string out, line;
  while (std::getline(in, line)) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test; a
    // line with the same text further on is kept.
    if (line.rfind("clock-offset=", 0) != 0) out += line + "\n";
  }
  return out;
}

// What the undisturbed run gave, as the measure for the others: answers[i] is the encoded answer
// to script[i], the rest is taken after the last request.
struct Sync {
  std::vector<Bytes> answers;
  std::string state;
  std::map<std::string, std::string> contents;
  std::vector<std::string> log;
};

// Runs the script once undisturbed for the reference, then again from a new folder for each pair
// of request and failing allocation. With step 5 and failAt 2, requests 0 to 4 are answered
// normally, the second allocation while answering request 5 fails, request 5 is asked again if its
// answer came out different, and the requests from 6 on must be answered as in the reference.
TEST(FolderHandheldMemoryTest, EachAllocationFailingAnswersMemoryAndChangesNothing) {
  const std::vector<DlpRequest> script = Script();
  Sync reference;
  {
    test::TempDir dir;
    MakeFolder(dir.path());
    FolderHandheld handheld(dir.path().string(), "Tester");
    for (const DlpRequest& request : script) {
      reference.answers.push_back(EncodeDlpResponse(handheld.Answer(request)));
    }
    ASSERT_TRUE(handheld.ended());
    reference.contents = Contents(dir.path());
    reference.state = StateOf(dir.path());
    reference.log = handheld.syncLog();
  }
  // a.pdb, c.pdb, R.prc and Saved Preferences.prc
  ASSERT_EQ(reference.contents.size(), 4u);
  ASSERT_NE(reference.state.find("user-name=New Owner\n"), std::string::npos);

  // Counts the answers that a failed allocation changed. Were it 0 at the end, the checks for a
  // failed answer would never have run, and the test would show nothing about them.
  int failures = 0;
  for (size_t step = 0; step < script.size(); ++step) {
    // How many allocations an answer makes is not known beforehand, so the loop runs until one
    // pass sees no failure. An answer with 3 allocations takes four passes: three that fail and a
    // last one that leaves the loop.
    for (int64_t failAt = 1;; ++failAt) {
      SCOPED_TRACE(::testing::Message() << "request " << step << " ("
                                        << DlpFunctionName(script[step].function)
                                        << "), allocation " << failAt);
      test::TempDir dir;
      MakeFolder(dir.path());
      FolderHandheld handheld(dir.path().string(), "Tester");
      for (size_t i = 0; i < step; ++i) handheld.Answer(script[i]);

      DlpResponse answer;
      bool threw = false;
      // Counting covers this one call only. The setup, the earlier requests and the test's own
      // checks allocate as well, and would shift the count or be hit by the failure themselves.
      test::StartCountingAllocations(failAt);
      try {
        answer = handheld.Answer(script[step]);
      } catch (...) {
        // Only noted here and asserted once counting has stopped, since reporting a failure
        // allocates too.
        threw = true;
      }
      const test::CountedAllocations counted = test::StopCountingAllocations();
      ASSERT_FALSE(threw);
      if (!counted.failed) break;  // every allocation of this answer has failed once

      // An answer equal to the reference means the failure was absorbed on the way. The request
      // must then not be asked again: a second write with id 0, for one, would ask for another new
      // record. The later requests and the final state are still checked.
      if (EncodeDlpResponse(answer) != reference.answers[step]) {
        // kDlpErrMemory; or, where the C library ran out (opening a folder
        // or a file), the error of a folder or file that cannot be read.
        ASSERT_TRUE(answer.error == kDlpErrMemory || answer.error == kDlpErrSystem ||
                    answer.error == kDlpErrCantOpen)
            << DlpErrorText(answer.error);
        ASSERT_TRUE(answer.args.empty());
        ++failures;
        if (handheld.ended()) {
          // EndOfSync answered that a write failed: each file is whole, old
          // or new, and the failure is said.
          EXPECT_NE(handheld.writeBackError(), "");
          // This run's own folder has been written to by now, so the old contents come from a
          // second folder made the same way.
          test::TempDir initial;
          MakeFolder(initial.path());
          const auto before = Contents(initial.path());
          const std::string state = StateOf(dir.path());
          // MakeFolder writes no state file, so the old state is an empty text; a file written in
          // part matches neither.
          EXPECT_TRUE(state.empty() || state == reference.state);
          // Files are judged one by one, as some may be new while others are still old. Only files
          // present are visited, so one that was not yet created is no failure.
          for (const auto& [file, content] : Contents(dir.path())) {
            const auto was = before.find(file);
            const auto want = reference.contents.find(file);
            EXPECT_TRUE((was != before.end() && was->second == content) ||
                        (want != reference.contents.end() && want->second == content))
                << file;
          }
          // The sync is over and its write failed, so neither asking again nor the comparison with
          // the reference below applies.
          continue;
        }
        // Counting is off, so this try has memory. Its answer must match to the byte, fresh record
        // ids included, which shows that the failed try used up nothing.
        answer = handheld.Answer(script[step]);
        ASSERT_EQ(EncodeDlpResponse(answer), reference.answers[step]) << "asked again";
      }
      // A failure could leave damage that the repeated answer does not show, such as a moved read
      // position or a lost record; the remaining requests and the folder's final contents bring it
      // out.
      for (size_t i = step + 1; i < script.size(); ++i) {
        ASSERT_EQ(EncodeDlpResponse(handheld.Answer(script[i])), reference.answers[i])
            << "request " << i << " after it";
      }
      EXPECT_EQ(Contents(dir.path()), reference.contents);
      EXPECT_EQ(StateOf(dir.path()), reference.state);
      EXPECT_EQ(handheld.syncLog(), reference.log);
    }
  }
  RecordProperty("memory_answers", failures);
  EXPECT_GT(failures, 0) << "no allocation failure reached an answer";
}

}  // namespace
}  // namespace sormel::palm::device
