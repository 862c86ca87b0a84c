// A handheld made for the reliability tests, with everything a HotSync of it
// must produce worked out beforehand and apart from the conduit: the line of
// every event (dates by plain Gregorian counting, the check byte by a CRC of
// our own), the record images that the configuration text files must become,
// and the checks that nothing was lost or torn.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "palm/pdb/pdb_file.h"
#include "tests/session/session_fixture.h"

namespace sormel::test::reliability {

using Bytes = std::vector<uint8_t>;

// Database names in visiting order; the index is the record kind.
inline constexpr const char* kDatabaseNames[5] = {"KRZ7clok", "KRZ7ibut", "KRZ7evnt", "KRZ7updt",
                                                  "KRZ7pref"};
inline constexpr int kClock = 0;
inline constexpr int kButton = 1;
inline constexpr int kEvent = 2;
inline constexpr int kUpdate = 3;
inline constexpr int kPrefs = 4;
inline constexpr size_t kRecordSizes[5] = {50, 81, 48980, 13, 573};

// Event record layout on the handheld.
inline constexpr size_t kEventCountOffset = 4;  // 16 bits, most significant first
inline constexpr size_t kEventSourceOffset = 6;
inline constexpr size_t kEventEntriesOffset = 20;
inline constexpr size_t kEntrySize = 9;
inline constexpr size_t kEntryCapacity = 5440;

// --- Independent arithmetic -------------------------------------------------

struct Civil {
  int year, month, day, hour, minute, second;
};

inline bool Leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

inline int MonthLength(int year, int month) {
  static constexpr int kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && Leap(year) ? 29 : kLengths[month - 1];
}

// Gregorian seconds since 1 January 1904 00:00, by counting whole years and
// months: slow and plain.
inline uint64_t SecondsSince1904(const Civil& t) {
  uint64_t days = 0;
  for (int y = 1904; y < t.year; ++y) days += Leap(y) ? 366 : 365;
  for (int m = 1; m < t.month; ++m) days += MonthLength(t.year, m);
  days += t.day - 1;
  return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

inline Civil CivilOf(uint64_t secondsSince1904) {
  Civil t{1904, 1, 1, 0, 0, 0};
  uint64_t days = secondsSince1904 / 86400;
  const uint64_t rest = secondsSince1904 % 86400;
  while (days >= static_cast<uint64_t>(Leap(t.year) ? 366 : 365)) {
    days -= Leap(t.year) ? 366 : 365;
    ++t.year;
  }
  while (days >= static_cast<uint64_t>(MonthLength(t.year, t.month))) {
    days -= MonthLength(t.year, t.month);
    ++t.month;
  }
  t.day = static_cast<int>(days) + 1;
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest % 3600 / 60);
  t.second = static_cast<int>(rest % 60);
  return t;
}

// hh:mm:ss mm/dd/yy, the time text of an event line.
inline std::string EventTimeText(const Civil& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d %02d/%02d/%02d", t.hour, t.minute, t.second,
                t.month, t.day, t.year % 100);
  return text;
}

inline std::string HexText(const uint8_t* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// Dallas/Maxim 1-Wire CRC-8 by its polynomial division, one bit at a time,
// most significant bit of the reflected register on the right.
inline uint8_t MaximCrc8(const Bytes& bytes) {
  uint8_t crc = 0;
  for (uint8_t byte : bytes) {
    for (int bit = 0; bit < 8; ++bit) {
      const bool mix = ((crc ^ (byte >> bit)) & 1) != 0;
      crc = static_cast<uint8_t>((crc >> 1) ^ (mix ? 0x8C : 0));
    }
  }
  return crc;
}

// The 16-digit button code text of code bytes c0..c6: the bytes, then the
// check byte of c0, c6, c5, ..., c1.
inline std::string ButtonCodeText(const uint8_t* code) {
  const Bytes reordered = {code[0], code[6], code[5], code[4], code[3], code[2], code[1]};
  const uint8_t check = MaximCrc8(reordered);
  return HexText(code, 7) + HexText(&check, 1);
}

inline std::string EventLine(const std::string& time, const std::string& id,
                             const std::string& code) {
  return time + "," + id + "," + code + "\n";
}

// --- The handheld -----------------------------------------------------------

struct Shape {
  int eventRecords = 3;
  int buttonsPerRecord = 3;
  bool groups = true;                            // one relayed group per odd record
  std::array<int, 5> oldRecords{2, 1, 0, 1, 1};  // configuration records already there
  std::array<int, 5> textLines{3, 2, 0, 2, 2};   // lines of each configuration file
};

struct TestHandheld {
  std::array<std::vector<Bytes>, 5> old;       // records before the HotSync, per kind
  std::vector<std::string> linesOfRecord;      // event lines each Event record must give
  std::array<std::string, 5> text;             // configuration file contents
  std::array<std::vector<Bytes>, 5> uploaded;  // what the upload must leave there

  std::string AllEventLines() const {
    std::string all;
    for (const std::string& lines : linesOfRecord) all += lines;
    return all;
  }
  std::string EventLinesOfFirst(size_t records) const {
    std::string lines;
    for (size_t i = 0; i < records && i < linesOfRecord.size(); ++i) lines += linesOfRecord[i];
    return lines;
  }
};

// Times the configuration lines carry, with the handheld's seconds count of
// each (most significant byte first, as the handheld stores it).
struct TimeText {
  const char* text;
  uint32_t deviceSeconds;
};
inline constexpr TimeText kTimeTexts[] = {
    {"00:00:00 01/01/96", 2903385600u},   {"23:59:59 12/31/1999", 3029615999u},
    {"00:00:00 12/31/2000", 3061152000u}, {"12:34:56 10/08/02", 3116925296u},
    {"00:00:00 02/29/2004", 3160857600u}, {"06:28:15 02/06/2037", 4200359295u},
};

inline void PutBigEndian32(Bytes& image, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

class HandheldMaker {
 public:
  explicit HandheldMaker(uint32_t seed) : random_(seed) {}

  TestHandheld Make(const Shape& shape) {
    TestHandheld h;
    for (int r = 0; r < shape.eventRecords; ++r) {
      AddEventRecord(h, shape.buttonsPerRecord, shape.groups && r % 2 == 1);
    }
    for (int kind : {kClock, kButton, kUpdate, kPrefs}) {
      for (int i = 0; i < shape.oldRecords[kind]; ++i)
        h.old[kind].push_back(RandomBytes(kRecordSizes[kind]));
      for (int i = 0; i < shape.textLines[kind]; ++i) AddConfigLine(h, kind, i);
    }
    return h;
  }

 private:
  uint8_t Byte() { return static_cast<uint8_t>(random_()); }
  int Between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  Bytes RandomBytes(size_t n) {
    Bytes bytes(n);
    for (auto& b : bytes) b = Byte();
    return bytes;
  }

  // A button entry: a code whose first byte marks it (neither 0 nor 0xFF)
  // and a time of day as a count of 2-second steps.
  Bytes ButtonEntry(int steps) {
    Bytes e = RandomBytes(kEntrySize);
    e[0] = static_cast<uint8_t>(Between(1, 0xFE));
    e[7] = static_cast<uint8_t>(steps >> 8);
    e[8] = static_cast<uint8_t>(steps);
    return e;
  }

  void AddEventRecord(TestHandheld& h, int buttons, bool withGroup) {
    const Bytes source = RandomBytes(4);
    const std::string sourceText = HexText(source.data(), 4);
    const Civil date{Between(2001, 2036), Between(1, 12), Between(1, 28), 0, 0, 0};
    std::vector<Bytes> entries;
    std::string lines;
    // The date entry: day, month, (unused), year - 1996, (unused).
    entries.push_back({0, 0, 0, 0, static_cast<uint8_t>(date.day), static_cast<uint8_t>(date.month),
                       Byte(), static_cast<uint8_t>(date.year - 1996), Byte()});
    // A button entry, after the members of a group that takes its code.
    const auto addButton = [&](const std::vector<std::pair<Bytes, uint64_t>>& members) {
      const int steps = Between(0, 43199);
      const Bytes e = ButtonEntry(steps);
      const std::string code = ButtonCodeText(e.data());
      for (const auto& [id, seconds] : members) {
        lines += EventLine(EventTimeText(CivilOf(seconds)), HexText(id.data(), 4), code);
      }
      lines +=
          EventLine(EventTimeText(CivilOf(SecondsSince1904(date) + 2u * steps)), sourceText, code);
      entries.push_back(e);
    };
    for (int b = 0; b < buttons; ++b) {
      if (withGroup && b == 1) {
        // A skip entry, then a group of two relayed events that take the
        // button code of the entry after them.
        Bytes skip = RandomBytes(kEntrySize);
        skip[0] = 0xFF;
        entries.push_back(skip);
        const int headerSteps = Between(0, 43200);
        entries.push_back({0, 2, Byte(), Byte(), Byte(), Byte(),
                           static_cast<uint8_t>(headerSteps >> 8),
                           static_cast<uint8_t>(headerSteps), Byte()});
        std::vector<std::pair<Bytes, uint64_t>> members;
        for (int m = 0; m < 2; ++m) {
          Bytes member = RandomBytes(kEntrySize);
          // Times from 2001 to 2036, where the handheld's count is the plain
          // Gregorian count since 1904; stored least significant byte first.
          const uint64_t seconds =
              SecondsSince1904({Between(2001, 2036), Between(1, 12), Between(1, 28), Between(0, 23),
                                Between(0, 59), Between(0, 59)});
          for (int i = 0; i < 4; ++i) member[5 + i] = static_cast<uint8_t>(seconds >> (8 * i));
          members.emplace_back(Bytes(member.begin(), member.begin() + 4), seconds);
          entries.push_back(member);
        }
        addButton(members);
      } else {
        addButton({});
      }
    }
    Bytes record(kEventEntriesOffset + kEntrySize * entries.size(), 0);
    record[kEventCountOffset] = static_cast<uint8_t>(entries.size() >> 8);
    record[kEventCountOffset + 1] = static_cast<uint8_t>(entries.size());
    std::copy(source.begin(), source.end(), record.begin() + kEventSourceOffset);
    for (size_t i = 0; i < entries.size(); ++i) {
      std::copy(entries[i].begin(), entries[i].end(),
                record.begin() + static_cast<long>(kEventEntriesOffset + kEntrySize * i));
    }
    h.old[kEvent].push_back(record);
    h.linesOfRecord.push_back(lines);
  }

  // One configuration line and the record image it must give on the
  // handheld: the time word most significant byte first, the identifier
  // bytes in text order, names as typed.
  void AddConfigLine(TestHandheld& h, int kind, int n) {
    const TimeText& time = kTimeTexts[random_() % std::size(kTimeTexts)];
    Bytes image(kRecordSizes[kind], 0);
    PutBigEndian32(image, 0, time.deviceSeconds);
    std::string line = std::string(time.text) + ",";
    const auto id = [&](size_t bytes, size_t at) {
      const Bytes value = RandomBytes(bytes);
      std::copy(value.begin(), value.end(), image.begin() + static_cast<long>(at));
      line += HexText(value.data(), bytes);
    };
    const auto name = [&](size_t at, const std::string& typed) {
      std::copy(typed.begin(), typed.end(), image.begin() + static_cast<long>(at));
    };
    const int number = Between(0, 255);
    const std::string label = "Item " + std::to_string(n) + " of " + kDatabaseNames[kind];
    switch (kind) {
      case kClock:
        id(4, 8);
        line += "," + label + "," + std::to_string(number) + "\n";
        name(12, label);
        image[45] = static_cast<uint8_t>(number);
        break;
      case kButton:
        id(7, 8);
        line += "," + label + "\n";
        name(15, label + "\n");  // the last field keeps the line feed
        break;
      case kUpdate:
        id(4, 8);
        line += ",anything at all," + std::to_string(number) + "\n";
        image[12] = static_cast<uint8_t>(number);
        break;
      case kPrefs: {
        id(8, 4);
        for (int i = 0; i < 6; ++i) {
          const int value = Between(0, 255);
          line += "," + std::to_string(value);
          image[12 + i] = static_cast<uint8_t>(value);
        }
        // The tenth field gives byte 18 as hexadecimal and byte 19 as
        // decimal; the ninth is not read.
        const int both = Between(10, 99);
        line += ",ignored," + std::to_string(both) + "\n";
        image[18] = static_cast<uint8_t>((both / 10) * 16 + both % 10);
        image[19] = static_cast<uint8_t>(both);
        image[20] = 0xFF;
        break;
      }
    }
    h.text[kind] += line;
    h.uploaded[kind].push_back(image);
  }

  std::mt19937 random_;
};

// Writes one database file of the handheld folder.
inline void WriteDatabase(const std::filesystem::path& folder, int kind,
                          const std::vector<Bytes>& records) {
  WriteHandheldDatabase(folder, kDatabaseNames[kind], records);
}

// --- Reading back and checking ----------------------------------------------

// The records of every database file of the handheld folder; a file that
// does not parse is a test failure (a torn or damaged database).
inline std::array<std::vector<Bytes>, 5> ReadHandheld(const std::filesystem::path& folder) {
  std::array<std::vector<Bytes>, 5> records;
  for (int kind = 0; kind < 5; ++kind) {
    PdbDatabase db;
    std::string message;
    const PdbError error = ReadPdbFile(
        (folder / (std::string(kDatabaseNames[kind]) + ".pdb")).string(), &db, &message);
    EXPECT_EQ(error, PdbError::kNone) << message;
    for (const PdbRecord& record : db.records) records[kind].push_back(record.data);
  }
  return records;
}

inline std::vector<Bytes> Concat(std::vector<Bytes> a, const std::vector<Bytes>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::vector<Bytes> FirstOf(const std::vector<Bytes>& records, size_t n) {
  return std::vector<Bytes>(records.begin(),
                            records.begin() + static_cast<long>(std::min(n, records.size())));
}

// The promise kept after any HotSync, finished or not: the event file still
// begins with what it held, and every event of the handheld is either still
// in the Event database (all of it, unchanged) or its whole line is in the
// file. A configuration database holds its old records or none, followed by
// some first records of its text file (all of them once its upload ran; the
// first few when a write failed part-way, as the records written before a
// failed write stay).
inline void ExpectNothingLost(const TestHandheld& h, const std::string& oldEvents,
                              const std::string& eventsNow,
                              const std::array<std::vector<Bytes>, 5>& handheldNow) {
  ASSERT_EQ(eventsNow.substr(0, oldEvents.size()), oldEvents)
      << "the event file lost or changed what it held";
  const std::string added = eventsNow.substr(oldEvents.size());
  const auto& events = handheldNow[kEvent];
  EXPECT_TRUE(events.empty() || events == h.old[kEvent])
      << "the Event database holds " << events.size() << " records, neither all nor none";
  if (events.empty()) {
    // Lines are written in the order of the events, so each is looked for
    // after the one before it.
    const std::string all = h.AllEventLines();
    size_t found = 0;
    for (size_t at = 0, end; at < all.size(); at = end + 1) {
      end = all.find('\n', at);
      const std::string line = all.substr(at, end - at + 1);
      const size_t where = added.find(line, found);
      if (where == std::string::npos) {
        ADD_FAILURE() << "event lost: " << line;
        break;
      }
      found = where + line.size();
    }
  }
  for (int kind : {kClock, kButton, kUpdate, kPrefs}) {
    const auto& now = handheldNow[kind];
    bool matches = false;
    for (const auto& base : {std::vector<Bytes>{}, h.old[kind]}) {
      for (size_t n = 0; n <= h.uploaded[kind].size(); ++n) {
        matches = matches || now == Concat(base, FirstOf(h.uploaded[kind], n));
      }
    }
    EXPECT_TRUE(matches) << kDatabaseNames[kind] << " holds " << now.size()
                         << " records that are neither old nor uploaded ones in order";
  }
}

}  // namespace sormel::test::reliability
