// make_example: writes a small example handheld, a folder with the five
// databases of the Sormel application as .pdb files, for hotsync to serve.
//
// The Event database holds three records of a guard tour: two readers (the
// clocks 0A1B2C3D and 0A1B2C3E) log the buttons touched on the rounds of
// 4 to 6 March 2024, including a group of relayed events. The other four
// databases hold a few records of the kind the PC uploads, as a handheld
// would have them before its first HotSync.
//
// Records are built in the handheld's layout: the numbers that the conduit
// converts are most significant byte first, everything else byte by byte.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/record_layout.h"
#include "examples/record_images.h"
#include "palm/pdb/pdb_file.h"

namespace {

using sormel::PdbDatabase;
using sormel::PdbError;
using sormel::PdbRecord;
using Bytes = std::vector<uint8_t>;

// Record sizes of the five kinds.
constexpr size_t kClockSize = sormel::layout::kClockRecordSize;
constexpr size_t kButtonSize = sormel::layout::kButtonRecordSize;
constexpr size_t kEventSize = sormel::layout::kEventRecordSize;
constexpr size_t kUpdateSize = sormel::layout::kUpdateRecordSize;
constexpr size_t kPreferencesSize = sormel::layout::kPreferencesRecordSize;

// Fields shared by the kinds: the time at 0 and a second word at 4.
constexpr size_t kTimeOffset = 0;
constexpr size_t kSecondWordOffset = 4;
constexpr size_t kClockIdOffset = 8;
constexpr size_t kClockNameOffset = 12;
constexpr size_t kClockNumberOffset = 45;
constexpr size_t kButtonIdOffset = 8;
constexpr size_t kButtonNameOffset = 15;
constexpr size_t kUpdateIdOffset = 8;
constexpr size_t kUpdateNumberOffset = 12;
constexpr size_t kPrefIdOffset = 4;
constexpr size_t kPrefNumbersOffset = 12;  // six one-byte numbers
constexpr size_t kPrefHexByteOffset = 18;
constexpr size_t kPrefLastNumberOffset = 19;
constexpr size_t kPrefMarkerOffset = 20;
constexpr uint8_t kPrefMarker = 0xFF;
constexpr size_t kNameSize = 32;

// The Event record: a number at 0, the entry count at 4, the source id at 6
// and 9-byte entries from 20.
using sormel::layout::kEntryCapacity;
using sormel::layout::kEntrySize;
using sormel::layout::kEventCountOffset;
using sormel::layout::kEventEntriesOffset;
using sormel::layout::kEventNumberOffset;
using sormel::layout::kEventSourceOffset;
constexpr uint8_t kSkipEntry = sormel::layout::kSkipMarker;
constexpr uint32_t kEventYearBase = sormel::layout::kDateYearBase;

// Seconds since 1 January 1904 00:00 of a wall-clock time, the handheld's
// time count for the years 2001 to 2037 that the example uses.
uint32_t HandheldSeconds(int year, int month, int day, int hour, int minute, int second) {
  return uint32_t(sormel::DateTimeToPalmSeconds(year, month, day, hour, minute, second));
}

void PutBytes(Bytes& bytes, size_t at, const std::vector<uint8_t>& values) {
  for (size_t i = 0; i < values.size(); ++i) bytes.at(at + i) = values[i];
}

// A name field: the text, cut to 32 bytes, zero-filled after it.
void PutName(Bytes& bytes, size_t at, const char* name) {
  const size_t length = std::min(std::strlen(name), kNameSize);
  for (size_t i = 0; i < length; ++i) bytes.at(at + i) = uint8_t(name[i]);
}

// The seven code bytes of the buttons on the tour: family code 01 and the
// serial number. The same codes stand in the example's button file.
struct Button {
  uint8_t code[7];
  const char* name;
};
constexpr Button kButtons[] = {
    {{0x01, 0xA3, 0x5F, 0x0C, 0x12, 0x00, 0x00}, "Main entrance"},
    {{0x01, 0x7E, 0x21, 0x9B, 0x04, 0x00, 0x00}, "Loading dock"},
    {{0x01, 0xC4, 0x88, 0x31, 0x17, 0x00, 0x00}, "Server room"},
    {{0x01, 0x52, 0xE9, 0x6D, 0x02, 0x00, 0x00}, "Car park gate"},
    {{0x01, 0x0F, 0xB7, 0x44, 0x1D, 0x00, 0x00}, "Boiler house"},
};

// Builds the entries of one Event record.
class EventRecord {
 public:
  EventRecord(const uint8_t source[4], uint32_t number) : bytes_(kEventSize, 0) {
    sormel::images::PutBe32(bytes_, kEventNumberOffset, number);
    PutBytes(bytes_, kEventSourceOffset, {source[0], source[1], source[2], source[3]});
  }
  // e4 day, e5 month, e7 year - 1996; the rest zero.
  void Date(int year, int month, int day) {
    Entry({0, 0, 0, 0, uint8_t(day), uint8_t(month), 0, uint8_t(year - kEventYearBase), 0});
  }
  // The code bytes, then the time of day in 2-second steps, big-endian.
  void Touch(const Button& button, int hour, int minute, int second) {
    const uint16_t steps = uint16_t((hour * 3600 + minute * 60 + second) / 2);
    const uint8_t* c = button.code;
    Entry({c[0], c[1], c[2], c[3], c[4], c[5], c[6], uint8_t(steps >> 8), uint8_t(steps)});
  }
  void Skip() { Entry({kSkipEntry, 0, 0, 0, 0, 0, 0, 0, 0}); }
  // A group: its header (the member count in e1, a step count in e6 and
  // e7), the members (a source id and a time, least significant byte
  // first), then the button entry whose code the members share.
  struct Member {
    uint8_t source[4];
    uint32_t seconds;
  };
  void Group(const std::vector<Member>& members, const Button& button, int hour, int minute,
             int second) {
    const uint16_t steps = uint16_t((hour * 3600 + minute * 60 + second) / 2);
    Entry({0, uint8_t(members.size()), 0, 0, 0, 0, uint8_t(steps >> 8), uint8_t(steps), 0});
    for (const Member& m : members) {
      const uint32_t s = m.seconds;
      Entry({m.source[0], m.source[1], m.source[2], m.source[3], 0, uint8_t(s), uint8_t(s >> 8),
             uint8_t(s >> 16), uint8_t(s >> 24)});
    }
    Touch(button, hour, minute, second);
  }
  Bytes Finish() {
    sormel::images::PutBe16(bytes_, kEventCountOffset, uint16_t(count_));
    return bytes_;
  }

 private:
  void Entry(const std::vector<uint8_t>& entry) {
    if (count_ >= kEntryCapacity) return;  // the example stays far below this
    PutBytes(bytes_, kEventEntriesOffset + count_ * kEntrySize, entry);
    ++count_;
  }
  Bytes bytes_;
  size_t count_ = 0;
};

constexpr uint8_t kReader1[4] = {0x0A, 0x1B, 0x2C, 0x3D};
constexpr uint8_t kReader2[4] = {0x0A, 0x1B, 0x2C, 0x3E};

std::vector<Bytes> EventRecords() {
  std::vector<Bytes> records;

  EventRecord first(kReader1, 1);  // reader 1, morning and evening rounds
  first.Date(2024, 3, 4);
  first.Touch(kButtons[0], 6, 2, 14);
  first.Touch(kButtons[1], 6, 9, 40);
  first.Touch(kButtons[2], 6, 15, 2);
  first.Touch(kButtons[3], 6, 21, 48);
  first.Skip();  // an entry the handheld withdrew
  first.Touch(kButtons[4], 6, 30, 10);
  first.Date(2024, 3, 5);
  first.Touch(kButtons[0], 18, 0, 4);
  first.Touch(kButtons[2], 18, 11, 36);
  first.Touch(kButtons[1], 18, 20, 58);
  first.Touch(kButtons[4], 18, 34, 12);
  first.Touch(kButtons[3], 18, 45, 0);
  records.push_back(first.Finish());

  EventRecord second(kReader2, 2);  // reader 2, with events relayed from two others
  second.Date(2024, 3, 4);
  second.Touch(kButtons[3], 22, 5, 30);
  second.Touch(kButtons[4], 22, 14, 2);
  second.Group({{{0x0A, 0x1B, 0x2C, 0x40}, HandheldSeconds(2024, 3, 4, 21, 47, 18)},
                {{0x0A, 0x1B, 0x2C, 0x41}, HandheldSeconds(2024, 3, 4, 21, 52, 6)},
                {{0x0A, 0x1B, 0x2C, 0x40}, HandheldSeconds(2024, 3, 4, 22, 1, 44)}},
               kButtons[2], 22, 20, 16);
  second.Touch(kButtons[1], 22, 28, 50);
  second.Touch(kButtons[0], 22, 37, 8);
  second.Date(2024, 3, 5);
  second.Touch(kButtons[0], 2, 0, 0);
  second.Touch(kButtons[2], 2, 9, 22);
  second.Touch(kButtons[4], 2, 18, 40);
  records.push_back(second.Finish());

  EventRecord third(kReader1, 3);  // reader 1, the next day
  third.Date(2024, 3, 6);
  for (int round = 0; round < 3; ++round) {
    const int hour = 6 + 6 * round;
    third.Touch(kButtons[0], hour, 1, 2 * round);
    third.Touch(kButtons[1], hour, 8, 30);
    third.Touch(kButtons[2], hour, 14, 16);
    third.Touch(kButtons[3], hour, 22, 54);
  }
  records.push_back(third.Finish());
  return records;
}

Bytes ClockRecord(uint32_t time, const std::vector<uint8_t>& id, const char* name, uint8_t number) {
  Bytes r(kClockSize, 0);
  sormel::images::PutBe32(r, kTimeOffset, time);
  sormel::images::PutBe32(r, kSecondWordOffset, 0);
  PutBytes(r, kClockIdOffset, id);
  PutName(r, kClockNameOffset, name);
  r.at(kClockNumberOffset) = number;
  return r;
}

Bytes ButtonRecord(uint32_t time, const Button& button) {
  Bytes r(kButtonSize, 0);
  sormel::images::PutBe32(r, kTimeOffset, time);
  sormel::images::PutBe32(r, kSecondWordOffset, 0);
  PutBytes(r, kButtonIdOffset, {std::begin(button.code), std::end(button.code)});
  PutName(r, kButtonNameOffset, button.name);
  return r;
}

Bytes UpdateRecord(uint32_t time, const std::vector<uint8_t>& id, uint8_t number) {
  Bytes r(kUpdateSize, 0);
  sormel::images::PutBe32(r, kTimeOffset, time);
  sormel::images::PutBe32(r, kSecondWordOffset, 0);
  PutBytes(r, kUpdateIdOffset, id);
  r.at(kUpdateNumberOffset) = number;
  return r;
}

Bytes PreferencesRecord(uint32_t time, const std::vector<uint8_t>& id,
                        const std::vector<uint8_t>& numbers, uint8_t hexByte, uint8_t lastNumber) {
  Bytes r(kPreferencesSize, 0);
  sormel::images::PutBe32(r, kTimeOffset, time);
  PutBytes(r, kPrefIdOffset, id);
  PutBytes(r, kPrefNumbersOffset, numbers);
  r.at(kPrefHexByteOffset) = hexByte;
  r.at(kPrefLastNumberOffset) = lastNumber;
  r.at(kPrefMarkerOffset) = kPrefMarker;
  return r;
}

// The database header: fixed dates, so that every run writes the same files.
PdbDatabase Database(const char* name, std::vector<Bytes> records) {
  return sormel::images::ApplicationDatabase(name, std::move(records),
                                             HandheldSeconds(2024, 2, 26, 9, 0, 0),
                                             HandheldSeconds(2024, 3, 6, 23, 0, 0));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr,
                 "usage: make_example DIR\n"
                 "Writes the example handheld (KRZ7clok.pdb, KRZ7ibut.pdb, KRZ7evnt.pdb,\n"
                 "KRZ7updt.pdb, KRZ7pref.pdb) into DIR, creating the folder when needed.\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    std::fprintf(stderr, "make_example: cannot create folder %s: %s\n", folder.string().c_str(),
                 ec.message().c_str());
    return 1;
  }

  const uint32_t installed = HandheldSeconds(2024, 2, 26, 9, 30, 0);
  const std::vector<PdbDatabase> databases = {
      Database("KRZ7clok", {ClockRecord(installed, {0x0A, 0x1B, 0x2C, 0x3D}, "Reader 1", 1),
                            ClockRecord(installed, {0x0A, 0x1B, 0x2C, 0x3E}, "Reader 2", 2)}),
      Database("KRZ7ibut",
               {ButtonRecord(installed, kButtons[0]), ButtonRecord(installed, kButtons[1]),
                ButtonRecord(installed, kButtons[2])}),
      Database("KRZ7evnt", EventRecords()),
      Database("KRZ7updt", {UpdateRecord(installed, {0x0A, 0x1B, 0x2C, 0x3D}, 1)}),
      Database("KRZ7pref", {PreferencesRecord(installed, {0x0A, 0x1B, 0x2C, 0x3D, 0, 0, 0, 0},
                                              {5, 30, 1, 0, 12, 1}, 0x15, 15)}),
  };
  for (const PdbDatabase& db : databases) {
    const std::string path = (folder / (db.name + ".pdb")).string();
    std::string message;
    if (sormel::WritePdbFileAtomically(path, db, &message) != PdbError::kNone) {
      std::fprintf(stderr, "make_example: %s\n", message.c_str());
      return 1;
    }
    std::printf("%s: %zu records\n", path.c_str(), db.records.size());
  }
  return 0;
}
