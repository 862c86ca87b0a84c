/*
 * Generates the input of the measurements: event records in handheld byte order, four
 * configuration texts, and a folder that holds both kinds as databases and text files.
 * MakeEventRecords walks a clock forward from 1 January 2021, 06:00, and turns the passing time
 * into entries, which a RecordBuilder packs until the record is full. Reader ids and button codes
 * come from one shared table, so records and texts name the same devices. The contents depend on
 * the seeds: each draw advances the engine, so a draw added, removed or moved changes what follows
 * it. WriteWorkload calls the generators and writes the folder.
 */
#include "bench/workload.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <system_error>

#include "base/record_layout.h"
#include "examples/record_images.h"
#include "palm/pdb/pdb_file.h"

namespace sormel::bench {
namespace {

// Event record layout, handheld byte order.
using sormel::layout::kEntryCapacity;
using sormel::layout::kEntrySize;
using sormel::layout::kEventCountOffset;
using sormel::layout::kEventEntriesOffset;
using sormel::layout::kEventNumberOffset;
using sormel::layout::kEventRecordSize;
using sormel::layout::kEventSourceOffset;
using sormel::layout::kSkipMarker;
constexpr int kEventYearBase = sormel::layout::kDateYearBase;
constexpr int kMaxMembers = 8;

// Record sizes and the offsets used of the other four kinds.
constexpr size_t kClockSize = sormel::layout::kClockRecordSize;
constexpr size_t kButtonSize = sormel::layout::kButtonRecordSize;
constexpr size_t kUpdateSize = sormel::layout::kUpdateRecordSize;
constexpr size_t kPreferencesSize = sormel::layout::kPreferencesRecordSize;
constexpr size_t kTimeOffset = 0;     // 32-bit, most significant byte first
constexpr size_t kClockIdOffset = 8;  // 4 bytes
constexpr size_t kButtonCodeOffset = 8;  // 7 bytes
constexpr size_t kUpdateIdOffset = 8;    // 4 bytes
// WriteWorkload fills only the first four of these bytes with a reader id; the rest stay zero, as
// in the text that PreferencesText writes.
constexpr size_t kPrefIdOffset = 4;      // 8 bytes

constexpr uint32_t kSecondsPerDay = 86400;
// Must not exceed 256, because TheIds puts the reader's index into a single byte to keep the ids
// distinct.
constexpr size_t kReaderCount = 40;
constexpr size_t kButtonCount = 10000;

using Entry = std::array<uint8_t, kEntrySize>;

// Deterministic on every platform: only the engine's raw output is used,
// never a library distribution.
class Random {
 public:
  explicit Random(uint32_t seed) : engine_(seed) {}
  uint32_t Next() { return static_cast<uint32_t>(engine_()); }
  // n must not be zero. The result lies in 0 to n - 1.
  uint32_t Below(uint32_t n) { return Next() % n; }
  // True for n of the 1000 possible remainders: PerMille(40) holds for 0 to 39, about 4 draws in
  // 100.
  bool PerMille(uint32_t n) { return Below(1000) < n; }
  template <class T, size_t N>
  T Pick(const std::array<T, N>& values) {
    return values[Below(N)];
  }

 private:
  std::mt19937 engine_;
};

// A calendar day with its seconds count since 1 January 1904 at midnight,
// kept by counting days forward (the handheld's count from 2001 on).
struct Day {
  int year;
  int month;
  int day;
  uint32_t midnight;
};

bool Leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int MonthLength(int year, int month) {
  static constexpr int kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && Leap(year) ? 29 : kLengths[month - 1];
}

Day FirstDay() {
  // 1 January 2021: the days of 1904 to 2020, year by year.
  uint32_t days = 0;
  // These are 117 years, 30 of them leap years, so 42735 days. Times 86400 that makes 3692304000
  // seconds, which fits in 32 bits; the count reaches into February 2040 before it would wrap.
  for (int year = 1904; year < 2021; ++year) days += Leap(year) ? 366 : 365;
  return Day{2021, 1, 1, days * kSecondsPerDay};
}

Day NextDay(Day d) {
  d.midnight += kSecondsPerDay;
  // Carries from day to month to year. After 31 December 2021 the day becomes 32 and falls back to
  // 1, the month becomes 13 and falls back to 1, and the year becomes 2022.
  if (++d.day > MonthLength(d.year, d.month)) {
    d.day = 1;
    if (++d.month > 12) {
      d.month = 1;
      ++d.year;
    }
  }
  return d;
}

struct Ids {
  std::array<std::array<uint8_t, 4>, kReaderCount> readers;
  std::vector<std::array<uint8_t, 7>> buttons;
};

// Reader ids 0A1B2C00 and up; button codes of family 01 with a serial number
// and two zero bytes, like real iButtons.
const Ids& TheIds() {
  // Made once, with a seed of its own, so the codes stay the same whatever shape.seed is. That
  // lets event records and configuration texts refer to the same buttons.
  static const Ids ids = [] {
    Ids made{};
    for (size_t i = 0; i < kReaderCount; ++i) {
      made.readers[i] = {0x0A, 0x1B, 0x2C, static_cast<uint8_t>(i)};
    }
    Random random(7);
    made.buttons.resize(kButtonCount);
    for (auto& code : made.buttons) {
      code = {0x01, 0, 0, 0, 0, 0, 0};
      for (size_t b = 1; b < 5; ++b) code[b] = static_cast<uint8_t>(random.Next());
    }
    return made;
  }();
  return ids;
}

class RecordBuilder {
 public:
  RecordBuilder() : bytes_(kEventRecordSize, 0) {}
  size_t Room() const { return kEntryCapacity - used_; }
  void Put(const Entry& entry) {
    // An entry that finds the record full is dropped without notice. The odd groups rely on this,
    // since they are put without a check of the room left; the ordinary branch checks first, to
    // keep its line count right.
    if (used_ == kEntryCapacity) return;
    for (size_t b = 0; b < kEntrySize; ++b) {
      bytes_[kEventEntriesOffset + kEntrySize * used_ + b] = entry[b];
    }
    ++used_;
  }
  // Writes the header fields most significant byte first: number 258 becomes 0, 0, 1, 2. The count
  // is the caller's and is not compared with the entries put, which lets a record state a wrong
  // one. The bytes are moved out, so a builder serves for one record only.
  Bytes Finish(uint32_t number, uint16_t count, const std::array<uint8_t, 4>& source) {
    for (size_t b = 0; b < 4; ++b) {
      bytes_[kEventNumberOffset + b] = static_cast<uint8_t>(number >> (24 - 8 * b));
      bytes_[kEventSourceOffset + b] = source[b];
    }
    bytes_[kEventCountOffset] = static_cast<uint8_t>(count >> 8);
    bytes_[kEventCountOffset + 1] = static_cast<uint8_t>(count);
    return std::move(bytes_);
  }

 private:
  Bytes bytes_;
  size_t used_ = 0;
};

// Four leading zero bytes mark a date. A group header also starts with zero, but normally has its
// member count in the second byte. The year is stored as its distance from kEventYearBase, in one
// byte.
Entry DateEntry(const Day& d) {
  return {0, 0, 0, 0, static_cast<uint8_t>(d.day), static_cast<uint8_t>(d.month), 0,
          static_cast<uint8_t>(d.year - kEventYearBase), 0};
}

// The time of day follows the code as a count of two-second steps, high byte first. The last step
// of a day, 43199, is stored as 0xA8, 0xBF.
Entry ButtonEntry(const std::array<uint8_t, 7>& code, uint32_t steps) {
  return {code[0], code[1], code[2], code[3], code[4], code[5], code[6],
          static_cast<uint8_t>(steps >> 8), static_cast<uint8_t>(steps)};
}

// The steps sit in bytes 6 and 7 here, one place earlier than in a button entry. With zero members
// the first four bytes are all zero, as in a date entry.
Entry GroupHeader(uint32_t members, uint32_t steps) {
  return {0, static_cast<uint8_t>(members), 0, 0, 0, 0, static_cast<uint8_t>(steps >> 8),
          static_cast<uint8_t>(steps), 0};
}

// Unlike the other numbers in a record, seconds is stored least significant byte first: 0x01020304
// becomes 04, 03, 02, 01 in bytes 5 to 8.
Entry MemberEntry(const std::array<uint8_t, 4>& source, uint32_t seconds) {
  return {source[0],
          source[1],
          source[2],
          source[3],
          0,
          static_cast<uint8_t>(seconds),
          static_cast<uint8_t>(seconds >> 8),
          static_cast<uint8_t>(seconds >> 16),
          static_cast<uint8_t>(seconds >> 24)};
}

Entry RandomEntry(Random& random) {
  Entry entry;
  for (uint8_t& b : entry) b = static_cast<uint8_t>(random.Next());
  return entry;
}

// Entries at the edges of the format, for the oddities mix.
Entry OddDate(Random& random) {
  // Mixes valid days with impossible ones such as 0, 32 and 255; the month is drawn separately, so
  // 31 can also meet a month of 30 days.
  static constexpr std::array<uint8_t, 12> kDays = {0, 1, 9, 10, 28, 29, 30, 31, 32, 99, 100, 255};
  static constexpr std::array<uint8_t, 10> kMonths = {0, 1, 2, 4, 9, 12, 13, 99, 100, 255};
  Entry entry = RandomEntry(random);
  entry[0] = entry[1] = entry[2] = entry[3] = 0;
  entry[4] = random.Pick(kDays);
  entry[5] = random.Pick(kMonths);
  entry[7] = static_cast<uint8_t>(random.PerMille(500) ? random.Next() : random.Below(10));
  return entry;
}

uint32_t OddSteps(Random& random) {
  // A day has 43200 steps of two seconds, so 43199 is the last one within it, and 43200 and 43201
  // lie just past its end.
  static constexpr std::array<uint32_t, 7> kSteps = {0, 1, 43199, 43200, 43201, 65534, 65535};
  return random.PerMille(700) ? random.Pick(kSteps) : random.Below(65536);
}

uint32_t OddSeconds(Random& random) {
  // Many values stand in pairs on either side of a boundary, such as 86399 and 86400 around the
  // first full day, or 3061151999 and 3061152000 around the start of 2001.
  static constexpr std::array<uint32_t, 14> kSeconds = {
      0u,          1u,          86399u,      86400u,      3029615999u,
      3029616000u, 3061065600u, 3061151999u, 3061152000u, 4200359295u,
      4200359296u, 4200445695u, 4200445696u, 0xFFFFFFFFu};
  return random.PerMille(600) ? random.Pick(kSeconds) : random.Next();
}

}  // namespace

// Adds records until enough lines are counted. Each record is filled to kEntryCapacity, so the
// last one can carry the count past shape.events. When no events are asked for, a plain workload
// has no records and one with oddities has a single record.
EventDatabase MakeEventRecords(const WorkloadShape& shape) {
  const Ids& ids = TheIds();
  Random random(shape.seed);
  EventDatabase out;
  Day day = FirstDay();
  uint32_t timeOfDay = 6 * 3600;
  uint64_t lines = 0;
  uint32_t number = 1;

  while (lines < shape.events || (shape.oddities && out.records.empty())) {
    RecordBuilder record;
    const auto& source = ids.readers[number % kReaderCount];
    // A record opens with the date of its first event; with oddities some
    // do not, so that their first buttons fall on the base date.
    if (!shape.oddities || !random.PerMille(100)) record.Put(DateEntry(day));

    while (record.Room() > 0) {
      timeOfDay += 20 + random.Below(200);
      if (timeOfDay >= kSecondsPerDay) {
        timeOfDay -= kSecondsPerDay;
        day = NextDay(day);
        record.Put(DateEntry(day));
        // The date may have taken the last free entry, so the loop has to test the room again.
        // Going straight on could count a line whose entry was dropped. A time of 86390 plus 100
        // seconds becomes 90 on the next day, and the next round moves on from there.
        continue;
      }
      // Halving loses the odd second: 21601 gives step 10800, which stands for 21600. The result
      // stays below 43200 and fits the two bytes of an entry.
      const uint32_t steps = timeOfDay / 2;
      const auto& code = ids.buttons[random.Below(kButtonCount)];

      // The flag is tested before the draw, so a plain workload spends no random numbers on
      // oddities.
      if (shape.oddities && random.PerMille(40)) {
        switch (random.Below(5)) {
          case 0:
            record.Put(OddDate(random));
            break;
          case 1: {
            Entry entry = RandomEntry(random);
            // A first byte of zero would make this a date or a group header, and kSkipMarker a
            // skipped entry; 0x01 keeps it a button with odd steps.
            if (entry[0] == 0 || entry[0] == kSkipMarker) entry[0] = 0x01;
            const uint32_t odd = OddSteps(random);
            entry[7] = static_cast<uint8_t>(odd >> 8);
            entry[8] = static_cast<uint8_t>(odd);
            record.Put(entry);
            break;
          }
          case 2: {  // an empty group, or one whose header steps are out of range
            Entry header = RandomEntry(random);
            header[0] = 0;
            header[1] = static_cast<uint8_t>(random.Below(3));
            // Four leading zeros would turn the empty group into a date entry, so one byte is set.
            if (header[1] == 0 && header[2] == 0 && header[3] == 0) header[3] = 1;
            const uint32_t odd = OddSteps(random);
            header[6] = static_cast<uint8_t>(odd >> 8);
            header[7] = static_cast<uint8_t>(odd);
            record.Put(header);
            for (int k = 0; k < header[1]; ++k) record.Put(RandomEntry(random));
            break;
          }
          case 3: {  // members with unusual seconds counts and any first bytes
            const uint32_t members = 1 + random.Below(kMaxMembers);
            record.Put(GroupHeader(members, steps));
            for (uint32_t k = 0; k < members; ++k) {
              Entry member = RandomEntry(random);
              const uint32_t seconds = OddSeconds(random);
              for (size_t b = 0; b < 4; ++b) member[5 + b] = static_cast<uint8_t>(seconds >> (8 * b));
              record.Put(member);
            }
            record.Put(ButtonEntry(code, steps));
            break;
          }
          default:  // a group of up to 255 members wherever it lands
            // No members are written after this header, so whatever entries come next stand in
            // their places.
            record.Put(GroupHeader(random.Below(256), steps));
            break;
        }
        continue;
      }

      // Of 1000 draws, 5 give a skipped entry, 900 a single button and 95 a relayed group. A group
      // needs up to 10 entries: the header, 8 members and the button. With less room a button is
      // put instead, so these groups are never cut off and the line count holds.
      const uint32_t kind = random.Below(1000);
      if (kind < 5) {
        record.Put(Entry{kSkipMarker, 0, 0, 0, 0, 0, 0, 0, 0});
      } else if (kind < 905 || record.Room() < kMaxMembers + 2u) {
        record.Put(ButtonEntry(code, steps));
        ++lines;
      } else {
        // Events relayed by other readers earlier the same day, then the
        // button they were read from.
        const uint32_t members = 1 + random.Below(kMaxMembers);
        record.Put(GroupHeader(members, steps));
        for (uint32_t k = 0; k < members; ++k) {
          // Limited to the time of day, so that a member never falls before midnight. At 300
          // seconds into the day a draw of 700 is cut to 300, which gives midnight itself.
          const uint32_t before = std::min(timeOfDay, random.Below(900));
          record.Put(MemberEntry(ids.readers[random.Below(kReaderCount)],
                                 day.midnight + timeOfDay - before));
        }
        record.Put(ButtonEntry(code, steps));
        lines += members + 1;
      }
    }

    // The loop above has filled the record, so the full capacity is the true count. An odd count
    // changes only this number; the entries stay in place.
    uint16_t count = kEntryCapacity;
    if (shape.oddities && random.PerMille(150)) {
      static constexpr std::array<uint16_t, 5> kCounts = {0, 1, 5441, 0xFFFF, 5439};
      count = random.PerMille(500) ? random.Pick(kCounts)
                                   : static_cast<uint16_t>(random.Below(kEntryCapacity));
    }
    out.records.push_back(record.Finish(number++, count, source));
  }
  // Zero means that no line count is given, because the odd entries were put without being
  // counted.
  out.lines = shape.oddities ? 0 : lines;
  return out;
}

namespace {

// A time text for the configuration files: mostly four-digit years, some
// two-digit ones, as the desktop tools have written both.
std::string TimeText(Random& random) {
  char text[80];  // room for any int in each field
  const int year = 2020 + static_cast<int>(random.Below(10));
  const int month = 1 + static_cast<int>(random.Below(12));
  // Stopping at 28 gives a valid date in each month without looking up its length.
  const int day = 1 + static_cast<int>(random.Below(28));
  const int hour = static_cast<int>(random.Below(24));
  const int minute = static_cast<int>(random.Below(60));
  const int second = static_cast<int>(random.Below(60));
  if (random.PerMille(200)) {
    std::snprintf(text, sizeof text, "%02d:%02d:%02d %02d/%02d/%02d", hour, minute, second, month,
                  day, year % 100);
  } else {
    std::snprintf(text, sizeof text, "%02d:%02d:%02d %02d/%02d/%04d", hour, minute, second, month,
                  day, year);
  }
  return text;
}

std::string HexText(const uint8_t* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

// A name, sometimes quoted because it holds a comma.
std::string NameText(Random& random, const char* what, size_t n) {
  static constexpr std::array<const char*, 4> kWings = {"north wing", "south wing", "east gate",
                                                        "basement"};
  std::string name = std::string(what) + " " + std::to_string(n);
  // The quotes keep the added comma inside one field: "Reader 3, east gate" would otherwise split
  // into two.
  if (random.PerMille(300)) name = "\"" + name + ", " + random.Pick(kWings) + "\"";
  return name;
}

constexpr char kLineEnd[] = "\r\n";

}  // namespace

std::string ClockText(const WorkloadShape& shape) {
  // Each text has its own offset to the seed, so a change in the draws for one file leaves the
  // other files and the event records as they were.
  Random random(shape.seed + 1);
  std::string text;
  for (size_t i = 0; i < shape.clockLines; ++i) {
    const auto& id = TheIds().readers[i % kReaderCount];
    text += TimeText(random) + "," + HexText(id.data(), 4) + "," + NameText(random, "Reader", i) +
            "," + std::to_string(1 + i % 250) + kLineEnd;
  }
  return text;
}

std::string ButtonText(const WorkloadShape& shape) {
  Random random(shape.seed + 2);
  std::string text;
  for (size_t i = 0; i < shape.buttonLines; ++i) {
    const auto& code = TheIds().buttons[i % kButtonCount];
    text += TimeText(random) + "," + HexText(code.data(), 7) + "," +
            NameText(random, "Checkpoint", i) + kLineEnd;
  }
  return text;
}

std::string UpdateText(const WorkloadShape& shape) {
  Random random(shape.seed + 3);
  std::string text;
  for (size_t i = 0; i < shape.updateLines; ++i) {
    const auto& id = TheIds().readers[i % kReaderCount];
    text += TimeText(random) + "," + HexText(id.data(), 4) + ",Reader " +
            std::to_string(i % kReaderCount) + ": tour " + std::to_string(i) + "," +
            std::to_string(1 + random.Below(9)) + kLineEnd;
  }
  return text;
}

std::string PreferencesText(const WorkloadShape& shape) {
  Random random(shape.seed + 4);
  std::string text;
  for (size_t i = 0; i < shape.preferenceLines; ++i) {
    const auto& id = TheIds().readers[i % kReaderCount];
    // The four-byte reader id is padded with zeros to eight bytes, which HexText turns into 16
    // digits.
    const uint8_t wide[8] = {id[0], id[1], id[2], id[3], 0, 0, 0, 0};
    text += TimeText(random) + "," + HexText(wide, 8);
    for (int n = 0; n < 6; ++n) text += "," + std::to_string(random.Below(60));
    text += ",00," + std::to_string(random.Below(100)) + kLineEnd;
  }
  return text;
}

namespace {

PdbDatabase Database(const char* name, std::vector<Bytes> records) {
  // Passes the generator's fixed first day for both times instead of the current time, so that
  // these arguments do not change from run to run.
  return images::ApplicationDatabase(name, std::move(records), FirstDay().midnight,
                                     FirstDay().midnight);
}


// The handheld's copies of the configuration, as the last HotSync left them:
// one record per line, with its time and identifier filled in.
std::vector<Bytes> ConfigurationRecords(size_t count, size_t size, size_t idOffset,
                                        size_t idSize) {
  std::vector<Bytes> records;
  const Day day = FirstDay();
  for (size_t i = 0; i < count; ++i) {
    Bytes record(size, 0);
    // The times lie one second apart, starting at midnight of the first day. They are not the
    // random times of the matching text lines.
    images::PutBe32(record, kTimeOffset, day.midnight + static_cast<uint32_t>(i));
    // The size also selects the table: 7 means button codes, and anything else means reader ids,
    // which have only 4 bytes. Callers must therefore pass 4 or 7.
    const uint8_t* id = idSize == 7 ? TheIds().buttons[i % kButtonCount].data()
                                    : TheIds().readers[i % kReaderCount].data();
    for (size_t b = 0; b < idSize && b < 7; ++b) record[idOffset + b] = id[b];
    records.push_back(std::move(record));
  }
  return records;
}

bool WriteText(const std::filesystem::path& file, const std::string& text, std::string* error) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the test, because buffered text may reach the disk only now and a failed write
  // would otherwise go unnoticed.
  out.close();
  if (!out) {
    *error = file.string() + ": cannot be written";
    return false;
  }
  return true;
}

}  // namespace

// Creates the folders, then writes the databases, the texts and the profile, and stops at the
// first failure with the reason in error. Files already written stay there, and summary may be
// partly filled by then, so its figures count only when the result is true.
bool WriteWorkload(const std::filesystem::path& dir, const WorkloadShape& shape,
                   WorkloadSummary* summary, std::string* error) {
  const std::filesystem::path handheld = dir / "handheld";
  const std::filesystem::path data = dir / "data";
  for (const auto& folder : {handheld, data}) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      *error = folder.string() + ": cannot be created: " + ec.message();
      return false;
    }
  }

  EventDatabase events = MakeEventRecords(shape);
  // Taken before the records are moved into their database below, which leaves this vector without
  // them.
  summary->eventRecords = events.records.size();
  summary->eventLines = events.lines;
  const std::vector<PdbDatabase> databases = {
      Database("KRZ7clok", ConfigurationRecords(shape.clockLines, kClockSize, kClockIdOffset, 4)),
      Database("KRZ7ibut",
               ConfigurationRecords(shape.buttonLines, kButtonSize, kButtonCodeOffset, 7)),
      Database("KRZ7evnt", std::move(events.records)),
      Database("KRZ7updt", ConfigurationRecords(shape.updateLines, kUpdateSize, kUpdateIdOffset, 4)),
      Database("KRZ7pref",
               ConfigurationRecords(shape.preferenceLines, kPreferencesSize, kPrefIdOffset, 4)),
  };
  for (const PdbDatabase& db : databases) {
    const std::filesystem::path file = handheld / (db.name + ".pdb");
    std::string message;
    if (WritePdbFileAtomically(file.string(), db, &message) != PdbError::kNone) {
      *error = message;
      return false;
    }
    if (db.name == "KRZ7evnt") {
      std::error_code ec;
      summary->eventDatabaseBytes = std::filesystem::file_size(file, ec);
    }
  }

  // An absolute path keeps the profile valid whatever folder its reader is started from.
  const std::string absolute = std::filesystem::absolute(data).string();
  return WriteText(data / "KRZ7clok.TXT", ClockText(shape), error) &&
         WriteText(data / "KRZ7ibut.TXT", ButtonText(shape), error) &&
         WriteText(data / "KRZ7updt.TXT", UpdateText(shape), error) &&
         WriteText(data / "KRZ7pref.TXT", PreferencesText(shape), error) &&
         WriteText(dir / "win.ini",
                   "; Profile of the generated workload: the conduit's data folder is the\n"
                   "; folder of DatabasePath.\n"
                   "[Sormel]\nDatabasePath=" +
                       absolute + "/sormel.mdb\n",
                   error);
}

}  // namespace sormel::bench
