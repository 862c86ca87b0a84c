// Test helpers for the handheld side: temporary handheld folders, a fixture
// around the Sync Manager stand-in, and a small byte-level builder and reader
// of .pdb images that is written apart from the production code so that it
// can check it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "palm/pdb/pdb_file.h"
#include "standins/syncmgr/syncmgr.h"
#include "standins/syncmgr/syncmgr_host.h"
#include "tests/support/pdb_checks.h"

namespace sormel::test {

using Bytes = std::vector<uint8_t>;

// The value of a field of the packed record descriptor: gtest's checks take
// their operands by reference, which a packed field cannot give.
template <class T>
T Value(T field) {
  return field;
}

// --- Files ------------------------------------------------------------------

class TempFolder {
 public:
  TempFolder() {
    std::random_device seed;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = base / ("sormel-hh-" + std::to_string(seed()));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// --- .pdb images, byte by byte ------------------------------------------------

inline void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline uint32_t Get16(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 8) | b[at + 1];
}
inline uint32_t Get32(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

struct ImageRecord {
  uint8_t attributeByte = 0;  // flags | category, as stored in the entry
  uint32_t id = 0;
  Bytes data;
  bool operator==(const ImageRecord&) const = default;
};

struct ImageHeader {
  std::string name = "TestDB";
  uint32_t attributes = 0;
  uint32_t version = 1;
  uint32_t created = 0xE0000001u;  // seconds since 1904
  uint32_t modified = 0xE0000002u;
  uint32_t backedUp = 0xE0000003u;
  uint32_t modNumber = 9;
  std::string type = "DATA";
  std::string creator = "KRZ7";
  uint32_t seed = 0x0002A000;
  Bytes appInfo;
  Bytes sortInfo;
};

// The image as a Palm writer lays it out: header, entries, two zero bytes,
// app info, sort info, records.
inline Bytes BuildImage(const ImageHeader& h, const std::vector<ImageRecord>& records) {
  const size_t entries = 78 + 8 * records.size();
  Bytes b(entries + 2, 0);
  for (size_t i = 0; i < h.name.size() && i < 32; ++i) b[i] = static_cast<uint8_t>(h.name[i]);
  Put16(b, 32, h.attributes);
  Put16(b, 34, h.version);
  Put32(b, 36, h.created);
  Put32(b, 40, h.modified);
  Put32(b, 44, h.backedUp);
  Put32(b, 48, h.modNumber);
  for (size_t i = 0; i < 4; ++i) {
    b[60 + i] = static_cast<uint8_t>(h.type[i]);
    b[64 + i] = static_cast<uint8_t>(h.creator[i]);
  }
  Put32(b, 68, h.seed);
  Put16(b, 76, static_cast<uint32_t>(records.size()));
  if (!h.appInfo.empty()) {
    Put32(b, 52, static_cast<uint32_t>(b.size()));
    b.insert(b.end(), h.appInfo.begin(), h.appInfo.end());
  }
  if (!h.sortInfo.empty()) {
    Put32(b, 56, static_cast<uint32_t>(b.size()));
    b.insert(b.end(), h.sortInfo.begin(), h.sortInfo.end());
  }
  for (size_t i = 0; i < records.size(); ++i) {
    const size_t entry = 78 + 8 * i;
    Put32(b, entry, static_cast<uint32_t>(b.size()));
    b[entry + 4] = records[i].attributeByte;
    b[entry + 5] = static_cast<uint8_t>(records[i].id >> 16);
    b[entry + 6] = static_cast<uint8_t>(records[i].id >> 8);
    b[entry + 7] = static_cast<uint8_t>(records[i].id);
    b.insert(b.end(), records[i].data.begin(), records[i].data.end());
  }
  return b;
}

// Reads back what a well-formed image holds (blocks in file order, each up to
// the next one's offset).
struct ImageContents {
  ImageHeader header;
  std::vector<ImageRecord> records;
};

inline ImageContents ReadImage(const Bytes& b) {
  ImageContents c;
  EXPECT_GE(b.size(), 78u);
  if (b.size() < 78) return c;
  ImageHeader& h = c.header;
  h.name.clear();
  for (size_t i = 0; i < 32 && b[i] != 0; ++i) h.name += static_cast<char>(b[i]);
  h.attributes = Get16(b, 32);
  h.version = Get16(b, 34);
  h.created = Get32(b, 36);
  h.modified = Get32(b, 40);
  h.backedUp = Get32(b, 44);
  h.modNumber = Get32(b, 48);
  h.type.assign(b.begin() + 60, b.begin() + 64);
  h.creator.assign(b.begin() + 64, b.begin() + 68);
  h.seed = Get32(b, 68);
  const size_t count = Get16(b, 76);
  std::vector<uint32_t> starts;
  const uint32_t app = Get32(b, 52);
  const uint32_t sort = Get32(b, 56);
  if (app != 0) starts.push_back(app);
  if (sort != 0) starts.push_back(sort);
  for (size_t i = 0; i < count; ++i) starts.push_back(Get32(b, 78 + 8 * i));
  auto block = [&](size_t k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : b.size();
    return Bytes(b.begin() + starts[k], b.begin() + end);
  };
  size_t k = 0;
  if (app != 0) h.appInfo = block(k++);
  if (sort != 0) h.sortInfo = block(k++);
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = 78 + 8 * i;
    c.records.push_back(
        {b[entry + 4],
         (uint32_t{b[entry + 5]} << 16) | (uint32_t{b[entry + 6]} << 8) | b[entry + 7],
         block(k++)});
  }
  return c;
}

// Seconds since 1904 now, computed from the Unix clock.
inline uint32_t PalmNow() {
  return static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)) + 2082844800u);
}

// --- Malformed images ---------------------------------------------------------

struct MalformedImage {
  const char* label;
  Bytes bytes;
  const char* messagePart;  // what the message must say
};

// A well-formed base (app info, sort info, three records) and the ways it is
// spoiled. Offsets of the base: entries at 78, 86, 94; app info at 104
// (4 bytes), sort info at 108 (2 bytes), records at 110, 113, 115; 120 bytes.
inline Bytes WellFormedBase() {
  ImageHeader h;
  h.appInfo = {1, 2, 3, 4};
  h.sortInfo = {5, 6};
  return BuildImage(h, {{0x40, 0x000101, {0xA1, 0xA2, 0xA3}},
                        {0x41, 0x000102, {0xB1, 0xB2}},
                        {0x42, 0x000103, {0xC1, 0xC2, 0xC3, 0xC4, 0xC5}}});
}

inline std::vector<MalformedImage> MalformedImages() {
  const Bytes base = WellFormedBase();
  auto with = [&](auto change) {
    Bytes b = base;
    change(b);
    return b;
  };
  return {
      {"EmptyFile", {}, "0 bytes, a database header needs 78"},
      {"HeaderCutShort", Bytes(base.begin(), base.begin() + 77),
       "77 bytes, a database header needs 78"},
      {"ResourceDatabase", with([](Bytes& b) { b[33] = 0x01; }), "resource database"},
      {"ChainedRecordList", with([](Bytes& b) { Put32(b, 72, 0x00000200); }),
       "chained record list"},
      {"HugeRecordCount", with([](Bytes& b) { Put16(b, 76, 0xFFFF); }),
       "record count 65535 needs record entries up to byte 524358, past the end of the file (120 "
       "bytes)"},
      {"EntriesPastEnd", Bytes(base.begin(), base.begin() + 100),
       "record count 3 needs record entries up to byte 102"},
      {"RecordPastEnd", with([](Bytes& b) { Put32(b, 86, 121); }),
       "record 1 offset 121 is past the end of the file (120 bytes)"},
      {"RecordInsideEntries", with([](Bytes& b) { Put32(b, 78, 90); }),
       "record 0 offset 90 lies inside the header and record entries"},
      {"RecordsOutOfOrder", with([](Bytes& b) { Put32(b, 94, 112); }),
       "record 2 offset 112 is before record 1 offset 113"},
      {"SortInfoBeforeAppInfo", with([](Bytes& b) { Put32(b, 56, 103); }),
       "sort info offset 103 is before app info offset 104"},
      {"AppInfoAfterRecords", with([](Bytes& b) { Put32(b, 52, 119); }),
       "sort info offset 108 is before app info offset 119"},
      {"DuplicateUniqueIds", with([](Bytes& b) { b[94 + 7] = 0x01; }),
       "records 0 and 2 share unique id 0x000101"},
  };
}

// --- The Sync Manager stand-in ----------------------------------------------

// Collects what the stand-in reports.
struct Reports {
  std::vector<std::string> messages;
  struct Progress {
    std::string db;
    uint32_t read;
    uint32_t written;
    bool operator==(const Progress&) const = default;
  };
  std::vector<Progress> progress;
  // Called from the progress sink, after the entry is noted.
  std::function<void()> onProgress;

  std::string All() const {
    std::string all;
    for (const auto& m : messages) all += m + "\n";
    return all;
  }
};

// A fresh stand-in over an empty temporary handheld folder, a conduit
// registered, every report collected.
class SyncManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SyncHostReset();
    SyncHostSetMessageSink(
        [](const char* m, void* ctx) { static_cast<Reports*>(ctx)->messages.push_back(m); },
        &reports_);
    SyncHostSetProgressSink(
        [](const char* db, uint32_t read, uint32_t written, void* ctx) {
          auto* r = static_cast<Reports*>(ctx);
          r->progress.push_back({db, read, written});
          if (r->onProgress) r->onProgress();
        },
        &reports_);
    ASSERT_EQ(SyncHostSetHandheld(folder_.path().string().c_str()), kSyncOk);
    ASSERT_EQ(SyncRegisterConduit(&conduit_), kSyncOk);
  }
  void TearDown() override {
    SyncHostReset();
    SyncHostSetMessageSink(nullptr, nullptr);
    SyncHostSetProgressSink(nullptr, nullptr);
  }

  std::string DbPath(const std::string& name) const { return folder_.File(name + ".pdb"); }
  void PutDb(const std::string& name, const std::vector<ImageRecord>& records,
             ImageHeader header = {}) {
    header.name = name;
    WriteFile(DbPath(name), BuildImage(header, records));
  }
  uint8_t Open(const std::string& name, uint8_t mode = 0xE0) {
    uint8_t handle = 0;
    EXPECT_EQ(SyncOpenDB(name.c_str(), 0, &handle, mode), kSyncOk) << reports_.All();
    return handle;
  }

  TempFolder folder_;
  Reports reports_;
  CONDHANDLE conduit_ = 0;
};

}  // namespace sormel::test
