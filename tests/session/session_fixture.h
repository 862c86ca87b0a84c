// A whole HotSync in one process: a handheld folder of .pdb files, a data
// folder of text files and a profile naming it, served by the real Sync
// Manager, HotSync log and profile stand-ins; the test's temporary folder is
// the current folder, so the trace file lands there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "conduit/entries.h"
#include "standins/hslog/hslog.h"
#include "standins/profile/profile.h"
#include "palm/pdb/pdb_file.h"
#include "standins/syncmgr/syncmgr_host.h"
#include "session/process_state.h"
#include "tests/support/temp_dir.h"

namespace sormel::test {

inline void PutBe32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  bytes[offset] = static_cast<uint8_t>(value >> 24);
  bytes[offset + 1] = static_cast<uint8_t>(value >> 16);
  bytes[offset + 2] = static_cast<uint8_t>(value >> 8);
  bytes[offset + 3] = static_cast<uint8_t>(value);
}

// An Event record as the handheld stores it: word, entry count, source id,
// then 9-byte entries from offset 20. Only as long as its entries need.
inline std::vector<uint8_t> EventRecord(const std::vector<uint8_t>& sourceId,
                                        const std::vector<std::vector<uint8_t>>& entries) {
  std::vector<uint8_t> bytes(20 + 9 * entries.size(), 0);
  bytes[4] = static_cast<uint8_t>(entries.size() >> 8);
  bytes[5] = static_cast<uint8_t>(entries.size());
  std::copy(sourceId.begin(), sourceId.end(), bytes.begin() + 6);
  for (size_t i = 0; i < entries.size(); ++i) {
    std::copy(entries[i].begin(), entries[i].end(), bytes.begin() + 20 + 9 * i);
  }
  return bytes;
}

// Writes database `name` into a handheld folder, its records with unique
// ids from 100 on.
inline void WriteHandheldDatabase(const std::filesystem::path& folder, const std::string& name,
                                  const std::vector<std::vector<uint8_t>>& records) {
  PdbDatabase db;
  db.name = name;
  db.type = {'D', 'A', 'T', 'A'};
  db.creator = {'K', 'R', 'Z', '7'};
  uint32_t id = 100;
  for (const auto& data : records) {
    PdbRecord record;
    record.uniqueId = id++;
    record.data = data;
    db.records.push_back(record);
  }
  std::string message;
  ASSERT_EQ(WritePdbFileAtomically((folder / (name + ".pdb")).string(), db, &message),
            PdbError::kNone)
      << message;
}

class SessionFixture : public ::testing::Test {
 protected:
  static constexpr const char* kDatabases[5] = {"KRZ7clok", "KRZ7ibut", "KRZ7evnt", "KRZ7updt",
                                                "KRZ7pref"};

  void SetUp() override {
    handheld_ = dir_.path() / "handheld";
    data_ = dir_.path() / "data";
    std::filesystem::create_directory(handheld_);
    std::filesystem::create_directory(data_);
    WriteFile(dir_.path() / "win.ini",
              "[Sormel]\nDatabasePath=" + (data_ / "sormel.mdb").string() + "\n");
    UseTestProfile();
    ResetProcessState();
    SyncHostReset();
    ASSERT_EQ(SyncHostSetHandheld(handheld_.string().c_str()), 0);
    HsLogClear();
    for (const char* name : kDatabases) PutDatabase(name, {});
  }

  void TearDown() override {
    SyncHostReset();
    HsLogClear();
    ResetProcessState();
  }

  void PutDatabase(const std::string& name, const std::vector<std::vector<uint8_t>>& records) {
    WriteHandheldDatabase(handheld_, name, records);
  }

  PdbDatabase GetDatabase(const std::string& name) {
    PdbDatabase db;
    std::string message;
    EXPECT_EQ(ReadPdbFile(PdbPath(name), &db, &message), PdbError::kNone) << message;
    return db;
  }

  std::vector<std::vector<uint8_t>> RecordsOf(const std::string& name) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& r : GetDatabase(name).records) out.push_back(r.data);
    return out;
  }

  std::string PdbPath(const std::string& name) const {
    return (handheld_ / (name + ".pdb")).string();
  }

  int32_t Sync() {
    UseTestProfile();
    SyncProperties properties{};
    properties.syncType = 12345;  // never consulted
    result_ = OpenConduit(&Progress, properties);
    syncTypeAfter_ = properties.syncType;
    return result_;
  }

  std::vector<std::pair<int32_t, std::string>> LogEntries() const {
    std::vector<std::pair<int32_t, std::string>> entries;
    for (int32_t i = 0; i < HsLogEntryCount(); ++i) {
      const char* text = nullptr;
      int32_t activity = 0;
      HsLogGetEntry(i, &text, &activity);
      entries.emplace_back(activity, text);
    }
    return entries;
  }

  // Line ends read back as '\n' on every platform.
  std::string Trace() const { return ReadTextFile(dir_.path() / "Sormel.log"); }
  std::string Events() const { return ReadTextFile(data_ / "Events.TXT"); }

  static void Progress(const char*) {}

  // Makes the test's win.ini the profile that the conduit reads. Windows'
  // own profile call reads the machine's win.ini, not the test's file: there
  // the value is copied (or removed), again before each HotSync, since tests
  // rewrite their file.
  void UseTestProfile() {
    const std::string testProfile = (dir_.path() / "win.ini").string();
#if defined(_WIN32)
    char value[1024];
    GetPrivateProfileStringA("Sormel", "DatabasePath", "", value, sizeof value,
                             testProfile.c_str());
    WriteProfileStringA("Sormel", "DatabasePath", value[0] != '\0' ? value : nullptr);
#else
    ProfileSetIniFile(testProfile.c_str());
#endif
  }

  TempDir dir_{/*enter=*/true};
  std::filesystem::path handheld_;
  std::filesystem::path data_;
  int32_t result_ = 0;
  int32_t syncTypeAfter_ = 0;
};

}  // namespace sormel::test
