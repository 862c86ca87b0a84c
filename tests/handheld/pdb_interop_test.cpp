// Files the stand-in writes are read correctly by another .pdb implementation
// (Perl's Palm::PDB), and files that Palm::PDB writes are read correctly by
// the stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "handheld_test_support.h"
#include "palm/pdb/pdb_file.h"

namespace sormel {
namespace {

using test::Bytes;

// Seconds from the start of 1904, where Palm dates begin, to the start of 1970: 24107 days of
// 86400 seconds. It is unsigned because sums pass the signed 32-bit range: 1600000000 becomes
// 3682844800.
constexpr uint32_t kUnixToPalm = 2082844800u;

// Perl exits with 0 only if both modules load, so the status alone answers the question and the
// output is dropped.
bool PalmPdbAvailable() {
  return std::system("perl -MPalm::PDB -MPalm::Raw -e 1 >/dev/null 2>&1") == 0;
}

// Runs a Perl script with one argument; its standard output, or a failure.
std::string RunPerl(const test::TempFolder& folder, const std::string& script,
                    const std::string& argument) {
  const std::string scriptPath = folder.File("script.pl");
  const std::string outPath = folder.File("script.out");
  // The temporary stream is closed at the end of this statement, so the whole script is written
  // out before Perl starts.
  std::ofstream(scriptPath) << script;
  // Perl's error text goes into the same file as its output, so that the failure message below can
  // show it.
  const std::string command =
      "perl '" + scriptPath + "' '" + argument + "' > '" + outPath + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(outPath);
  std::stringstream out;
  out << in.rdbuf();
  // Not an ASSERT, because a fatal assertion needs a function that returns void; the caller still
  // gets whatever was printed.
  EXPECT_EQ(status, 0) << command << "\n" << out.str();
  return out.str();
}

class PdbInteropTest : public test::SyncManagerTest {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, so neither the base class setup nor the test body runs.
    if (!PalmPdbAvailable()) GTEST_SKIP() << "perl with Palm::PDB (libpalm-perl) is not installed";
    SyncManagerTest::SetUp();
  }
};

// The modification time is printed last because it varies from run to run; all before it can be
// compared as fixed text. Data is printed in hex, so empty and binary records fit on a line.
constexpr const char* kDumpScript = R"PERL(
use strict; use warnings; use Palm::PDB; use Palm::Raw;
my $pdb = Palm::PDB->new;
$pdb->Load($ARGV[0]);
print "name=$pdb->{name}\n", "type=$pdb->{type}\n", "creator=$pdb->{creator}\n",
      "version=$pdb->{version}\n", "ctime=$pdb->{ctime}\n", "baktime=$pdb->{baktime}\n",
      "modnum=$pdb->{modnum}\n";
for my $r (@{$pdb->{records}}) {
  printf "record id=%d cat=%d dirty=%d secret=%d data=%s\n", $r->{id}, $r->{category},
    ($r->{attributes}{Dirty} ? 1 : 0), ($r->{attributes}{Secret} ? 1 : 0), unpack("H*", $r->{data});
}
print "mtime=$pdb->{mtime}\n";
)PERL";

TEST_F(PdbInteropTest, PalmPdbReadsWhatTheStandInWrites) {
  test::ImageHeader header;
  header.version = 3;
  // Both dates have the top bit set, so reading them as signed would show. In Unix time 0xE1000000
  // is 1692028800.
  header.created = 0xE1000000u;
  header.backedUp = 0xE1000100u;
  header.modNumber = 9;
  // The record written with id 0 below is expected to get this value as its id: 0x0002A000 is
  // 172032.
  header.seed = 0x0002A000;
  PutDb("Interop", {}, header);

  const uint8_t handle = Open("Interop");
  struct Write {
    uint32_t id;
    uint8_t attributes;
    uint16_t category;
    Bytes data;
  };
  // Between them the records cover an assigned id, Dirty (0x40), Secret (0x10), the highest
  // four-bit category and empty data.
  const Write writes[] = {
      {0, 0x40, 2, {0x01, 0x02, 0x03}},
      {0x000456, 0x50, 15, {'h', 'e', 'l', 'l', 'o'}},
      {0x000457, 0x00, 0, {}},
  };
  for (const Write& w : writes) {
    Bytes buffer = w.data;
    // The spare byte gives even the empty record a buffer to point at, and makes bufferSize one
    // more than recordSize, so storing the wrong length would show in the dump.
    buffer.push_back(0);
    RawRecordInfo info{};
    info.dbHandle = handle;
    info.recordId = w.id;
    info.attributes = w.attributes;
    info.category = w.category;
    info.recordSize = static_cast<uint32_t>(w.data.size());
    info.bufferSize = static_cast<uint16_t>(buffer.size());
    info.buffer = buffer.data();
    ASSERT_EQ(SyncWriteRec(&info), kSyncOk) << reports_.All();
  }
  // The two clock readings bracket the close, which is expected to stamp the modification time.
  const uint32_t before = test::PalmNow();
  ASSERT_EQ(SyncCloseDB(handle), kSyncOk);
  const uint32_t after = test::PalmNow();

  const std::string out = RunPerl(folder_, kDumpScript, DbPath("Interop"));
  const std::string expected =
      "name=Interop\ntype=DATA\ncreator=KRZ7\nversion=3\n"
      "ctime=" +
      std::to_string(0xE1000000u - kUnixToPalm) + "\n" +
      "baktime=" + std::to_string(0xE1000100u - kUnixToPalm) + "\n" +
      "modnum=10\n"
      "record id=172032 cat=2 dirty=1 secret=0 data=010203\n"
      "record id=1110 cat=15 dirty=1 secret=1 data=68656c6c6f\n"
      "record id=1111 cat=0 dirty=0 secret=0 data=\n";
  // If the output is shorter than expected, substr returns what there is and this fails; once it
  // passes, the next substr cannot be out of range.
  ASSERT_EQ(out.substr(0, expected.size()), expected) << out;
  const std::string mtime = out.substr(expected.size());
  ASSERT_EQ(mtime.rfind("mtime=", 0), 0u) << out;
  const unsigned long unixTime = std::stoul(mtime.substr(6));
  EXPECT_GE(unixTime, before - kUnixToPalm);
  EXPECT_LE(unixTime, after - kUnixToPalm);
}

// The three records cover each flag alone, no flags, an id that uses all 24 bits, and empty data.
constexpr const char* kWriteScript = R"PERL(
use strict; use warnings; use Palm::PDB; use Palm::Raw;
my $pdb = Palm::Raw->new;
@$pdb{qw(name type creator version ctime baktime modnum)} =
  ("FromPerl", "DATA", "KRZ7", 7, 1600000000, 1600000500, 4);
$pdb->{appinfo} = "\x01\x02\x03";
$pdb->{sort} = "\x04";
for my $r ([0x000101, 3, { Dirty => 1 }, "\x10\x20"],
           [0x000102, 0, { Secret => 1 }, "abcdef"],
           [0xFEDCBA, 15, {}, ""]) {
  my $rec = $pdb->append_Record;
  $rec->{id} = $r->[0];
  $rec->{category} = $r->[1];
  $rec->{attributes} = $r->[2];
  $rec->{data} = $r->[3];
}
# Appending moves the modification time and the seed; set them last.
$pdb->{mtime} = 1600000300;
$pdb->{uniqueIDseed} = 0x00ABC000;
$pdb->Write($ARGV[0]);
)PERL";

TEST_F(PdbInteropTest, StandInReadsWhatPalmPdbWrites) {
  RunPerl(folder_, kWriteScript, DbPath("FromPerl"));

  const uint8_t handle = Open("FromPerl");
  uint16_t count = 0;
  ASSERT_EQ(SyncGetDBRecordCount(handle, &count), kSyncOk);
  // Fatal, because the loop below uses the index to look up wants.
  ASSERT_EQ(count, 3);
  struct Want {
    uint32_t id;
    uint8_t attributes;
    uint16_t category;
    Bytes data;
  };
  const Want wants[] = {
      {0x000101, 0x40, 3, {0x10, 0x20}},
      {0x000102, 0x10, 0, {'a', 'b', 'c', 'd', 'e', 'f'}},
      {0xFEDCBA, 0x00, 15, {}},
  };
  Bytes buffer(16);
  for (uint16_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    RawRecordInfo info{};
    info.dbHandle = handle;
    info.recordIndex = i;
    info.bufferSize = static_cast<uint16_t>(buffer.size());
    info.buffer = buffer.data();
    ASSERT_EQ(SyncReadRecordByIndex(&info), kSyncOk) << reports_.All();
    EXPECT_EQ(test::Value(info.recordId), wants[i].id);
    EXPECT_EQ(test::Value(info.attributes), wants[i].attributes);
    EXPECT_EQ(test::Value(info.category), wants[i].category);
    // The buffer is reused, so bytes past recordSize may be left from the record before; for the
    // empty third record the range is empty.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + info.recordSize), wants[i].data);
  }
  ASSERT_EQ(SyncCloseDB(handle), kSyncOk);

  PdbDatabase db;
  std::string message;
  // The header is read straight from the file after the close. The dates and modification number
  // are still those Perl wrote, so a session that only reads must not change them.
  ASSERT_EQ(ReadPdbFile(DbPath("FromPerl"), &db, &message), PdbError::kNone) << message;
  EXPECT_EQ(db.name, "FromPerl");
  EXPECT_EQ(std::string(db.type.begin(), db.type.end()), "DATA");
  EXPECT_EQ(std::string(db.creator.begin(), db.creator.end()), "KRZ7");
  EXPECT_EQ(db.version, 7);
  EXPECT_EQ(db.creationDate, 1600000000u + kUnixToPalm);
  EXPECT_EQ(db.modificationDate, 1600000300u + kUnixToPalm);
  EXPECT_EQ(db.backupDate, 1600000500u + kUnixToPalm);
  EXPECT_EQ(db.modificationNumber, 4u);
  EXPECT_EQ(db.uniqueIdSeed, 0x00ABC000u);
  EXPECT_EQ(db.appInfo, (Bytes{0x01, 0x02, 0x03}));
  EXPECT_EQ(db.sortInfo, (Bytes{0x04}));
}

}  // namespace
}  // namespace sormel
