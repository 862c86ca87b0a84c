// The handheld application's five record kinds and the layouts of their
// images: the database names, the record sizes, the fields that the
// handheld holds most significant byte first, and the named offsets that
// the conduit, the example and benchmark generators and the fuzz targets
// read and build records by. Written down once; tests keep hand-written
// images of their own as an independent check.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sormel::layout {

// The application's creator id, "KRZ7", as the four bytes of a header.
inline constexpr char kCreator[4] = {'K', 'R', 'Z', '7'};

// Database names and record sizes, in the order of the kinds (Clock 0,
// Button 1, Event 2, Update 3, Preferences 4).
inline constexpr const char* kDatabaseNames[5] = {"KRZ7clok", "KRZ7ibut", "KRZ7evnt", "KRZ7updt",
                                                  "KRZ7pref"};
inline constexpr uint32_t kClockRecordSize = 50;
inline constexpr uint32_t kButtonRecordSize = 81;
inline constexpr uint32_t kEventRecordSize = 48980;
inline constexpr uint32_t kUpdateRecordSize = 13;
inline constexpr uint32_t kPreferencesRecordSize = 573;

// Every kind starts with a time word: a DeviceSeconds value, most
// significant byte first on the handheld.
inline constexpr size_t kTimeOffset = 0;

// The Button record: the button's identifier, the first seven bytes of its
// code (a button entry's e0..e6), at 8; its name, kNameCapacity bytes
// (base/limits.h) with no terminator required, at 15.
inline constexpr size_t kButtonIdOffset = 8;
inline constexpr size_t kButtonNameOffset = 15;

// The Event record: a number at 0 (32-bit) and the entry count at 4
// (16-bit), both most significant byte first on the handheld and turned to
// the PC's order on transfer; the record's source id at 6; then the entry
// area of 5440 entries of 9 bytes from 20.
inline constexpr size_t kEventNumberOffset = 0;
inline constexpr size_t kEventCountOffset = 4;
inline constexpr size_t kEventSourceOffset = 6;
inline constexpr size_t kEventEntriesOffset = 20;
inline constexpr size_t kEntrySize = 9;
inline constexpr size_t kEntryCapacity = 5440;
static_assert(kEventEntriesOffset + kEntrySize * kEntryCapacity == kEventRecordSize);

// Bytes of an entry, e0 to e8.
inline constexpr uint8_t kSkipMarker = 0xFF;    // e0 of a skip entry
inline constexpr size_t kDateFieldOffset = 4;   // e4..e7 of a date entry: day, month, -, year
inline constexpr int kDateYearBase = 1996;      // a date entry's e7 is the year minus this
inline constexpr size_t kMemberCountByte = 1;   // e1 of a group header
inline constexpr size_t kHeaderStepsHigh = 6;   // e6, e7 of a group header: big-endian steps
inline constexpr size_t kMemberTimeOffset = 5;  // e5..e8 of a member: DeviceSeconds, LSB first
inline constexpr size_t kIdSize = 4;            // a source id: e0..e3 of a member, or the record's
inline constexpr size_t kButtonCodeSize = 7;    // e0..e6 of a button entry
inline constexpr size_t kButtonStepsHigh = 7;   // e7, e8 of a button entry: big-endian 2-s steps
inline constexpr uint32_t kMaxStepCount = 43200;  // one day of 2-second steps

}  // namespace sormel::layout
