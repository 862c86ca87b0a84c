// The DLP calls of the handheld itself: its user (ReadUserInfo,
// WriteUserInfo), its system (ReadSysInfo), its clock (GetSysDateTime,
// SetSysDateTime), its cards (ReadStorageInfo) and features (ReadFeature),
// and the course of a sync (OpenConduit, AddSyncLogEntry, EndOfSync,
// ResetSystem). Each request beside its result; ReadFeature came with DLP
// 1.1, the others with 1.0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "palm/dlp/dlp.h"
#include "palm/dlp/dlp_fields.h"

namespace sormel::palm {

inline constexpr size_t kDlpMaxUserName = 40;

// A sync log entry: a generous bound on the text a handheld keeps.
inline constexpr size_t kDlpMaxLogText = 4096;

// EndOfSync status.
inline constexpr uint16_t kDlpEndNormal = 0;
inline constexpr uint16_t kDlpEndOutOfMemory = 1;
inline constexpr uint16_t kDlpEndUserCancelled = 2;
inline constexpr uint16_t kDlpEndOther = 3;

// WriteUserInfo modify flags: the fields the handheld takes.
inline constexpr uint8_t kDlpUserModUserId = 0x80;
inline constexpr uint8_t kDlpUserModSyncPc = 0x40;
inline constexpr uint8_t kDlpUserModSyncDate = 0x20;
inline constexpr uint8_t kDlpUserModName = 0x10;
inline constexpr uint8_t kDlpUserModViewerId = 0x08;

// A call without arguments: ReadUserInfo, OpenConduit, GetSysDateTime,
// ReadNetSyncInfo, ResetSystem. Its calls answer differently; the NoArgCall
// types are the typed ones.
struct EmptyRequest {
  static constexpr DlpFunction kFunctions[] = {
      DlpFunction::kReadUserInfo, DlpFunction::kOpenConduit, DlpFunction::kGetSysDateTime,
      DlpFunction::kReadNetSyncInfo, DlpFunction::kResetSystem};
  DlpFunction function = DlpFunction::kReadUserInfo;

  template <class Io, class Self>
  static void Fields(Io& io, Self&) {
    io.NoArg();
  }
};

// A call of EmptyRequest's layout, its function and answer fixed.
template <DlpFunction F, class R>
struct NoArgCall {
  static constexpr DlpFunction kFunction = F;
  using Result = R;
  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    EmptyRequest::Fields(io, v);
  }
};

struct UserInfo {
  static constexpr DlpFunction kFunction = DlpFunction::kReadUserInfo;
  uint32_t userId = 0;
  uint32_t viewerId = 0;
  uint32_t lastSyncPc = 0;
  DlpDateTime lastGoodSync;
  DlpDateTime lastSync;
  std::string userName;  // empty: none
  std::vector<uint8_t> password;

  // Both lengths come before the name; the name's counts its NUL.
  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U32(v.userId, "user id");
    io.U32(v.viewerId, "viewer id");
    io.U32(v.lastSyncPc, "last sync PC");
    io.Date(v.lastGoodSync, "last good sync date");
    io.Date(v.lastSync, "last sync date");
    uint8_t nameLength = static_cast<uint8_t>(v.userName.empty() ? 0 : v.userName.size() + 1);
    uint8_t passwordLength = static_cast<uint8_t>(v.password.size());
    io.U8(nameLength, "name length");
    io.U8(passwordLength, "password length");
    io.CountedText(v.userName, nameLength, "user name", kDlpMaxUserName);
    io.Bytes(v.password, passwordLength, "password");
  }
};

using ReadUserInfoRequest = NoArgCall<DlpFunction::kReadUserInfo, UserInfo>;

struct WriteUserInfoRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kWriteUserInfo;
  using Result = NoResult;
  uint32_t userId = 0;
  uint32_t viewerId = 0;
  uint32_t lastSyncPc = 0;
  DlpDateTime lastSync;
  uint8_t modFlags = 0;  // kDlpUserMod*: the fields the handheld takes
  std::string userName;  // empty: none

  // The name's length counts its NUL.
  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U32(v.userId, "user id");
    io.U32(v.viewerId, "viewer id");
    io.U32(v.lastSyncPc, "last sync PC");
    io.Date(v.lastSync, "last sync date");
    io.U8(v.modFlags, "modify flags");
    uint8_t nameLength = static_cast<uint8_t>(v.userName.empty() ? 0 : v.userName.size() + 1);
    io.U8(nameLength, "name length");
    io.CountedText(v.userName, nameLength, "user name", kDlpMaxUserName);
  }
};

struct SysInfo {
  static constexpr DlpFunction kFunction = DlpFunction::kReadSysInfo;
  uint32_t romVersion = 0;  // 0xMMmmfsbb: major, minor, fix, stage, build
  uint32_t locale = 0;
  std::vector<uint8_t> productId;
  bool versionsGiven = false;  // argument 0x21 present (DLP 1.1 and later)
  uint16_t dlpMajor = 0;
  uint16_t dlpMinor = 0;
  uint16_t compatibleMajor = 0;
  uint16_t compatibleMinor = 0;
  uint32_t maxRecordSize = 0;

  // Without argument 0x21 the version fields are left as they were.
  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.ArgAndOptionalSecond(v.versionsGiven);
    io.U32(v.romVersion, "ROM version");
    io.U32(v.locale, "locale");
    io.Pad8("padding");
    U8LengthAndData(io, v.productId, "product id length", "product id");
    if (v.versionsGiven) {
      io.SecondArg();
      io.U16(v.dlpMajor, "DLP major version");
      io.U16(v.dlpMinor, "DLP minor version");
      io.U16(v.compatibleMajor, "compatible major version");
      io.U16(v.compatibleMinor, "compatible minor version");
      io.U32(v.maxRecordSize, "largest record size");
    }
  }
};

// The DLP version a handheld's system information says it speaks: 1.0
// when the second result is left out.
inline DlpVersion DlpVersionOfSystem(const SysInfo& info) {
  return info.versionsGiven ? DlpVersion{info.dlpMajor, info.dlpMinor} : kDlp10;
}

struct ReadSysInfoRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kReadSysInfo;
  using Result = SysInfo;
  bool hostVersionGiven = true;  // older desktops send no argument
  uint16_t hostDlpMajor = 1;
  uint16_t hostDlpMinor = 4;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    if (io.ArgIfGiven(v.hostVersionGiven)) {
      io.U16(v.hostDlpMajor, "host DLP major version");
      io.U16(v.hostDlpMinor, "host DLP minor version");
    } else {
      io.Absent(v.hostDlpMajor);
      io.Absent(v.hostDlpMinor);
    }
  }
};

// GetSysDateTime: the handheld's clock.
struct SysDateTime {
  static constexpr DlpFunction kFunction = DlpFunction::kGetSysDateTime;
  DlpDateTime dateTime;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.Date(v.dateTime, "date and time");
  }
};

using GetSysDateTimeRequest = NoArgCall<DlpFunction::kGetSysDateTime, SysDateTime>;

struct SetSysDateTimeRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kSetSysDateTime;
  using Result = NoResult;
  DlpDateTime dateTime;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.Date(v.dateTime, "date and time");
  }
};

// One card of a ReadStorageInfo result.
struct CardInfo {
  uint8_t card = 0;
  uint16_t version = 0;
  DlpDateTime created;
  uint32_t romSize = 0;
  uint32_t ramSize = 0;
  uint32_t freeRam = 0;      // free storage RAM (DLP 1.2 and later: without the heap)
  std::string name;          // at most 255 bytes, without a NUL
  std::string manufacturer;  // the same

  // The fields after the entry's size byte; both lengths come before the
  // names, which have no NUL.
  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.U8(v.card, "card number");
    io.U16(v.version, "card version");
    io.Date(v.created, "creation date");
    io.U32(v.romSize, "ROM size");
    io.U32(v.ramSize, "RAM size");
    io.U32(v.freeRam, "free RAM");
    uint8_t nameLength = static_cast<uint8_t>(v.name.size());
    uint8_t manufacturerLength = static_cast<uint8_t>(v.manufacturer.size());
    io.U8(nameLength, "card name length");
    io.U8(manufacturerLength, "manufacturer name length");
    io.Chars(v.name, nameLength, "card name");
    io.Chars(v.manufacturer, manufacturerLength, "manufacturer name");
  }
};
// The size byte and the fields before the names.
inline constexpr size_t kDlpCardInfoFixedSize = 26;

struct StorageInfo {
  static constexpr DlpFunction kFunction = DlpFunction::kReadStorageInfo;
  uint8_t lastCard = 0;         // the number of the last card listed
  uint8_t more = 0;             // not zero: more cards follow
  std::vector<CardInfo> cards;  // at most 255
  bool dbCountsGiven = false;   // argument 0x21 present (DLP 1.1 and later)
  uint16_t romDbCount = 0;
  uint16_t ramDbCount = 0;
  std::array<uint32_t, 4> reserved{};

  // Without argument 0x21 the counts are left as they were.
  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.ArgAndOptionalSecond(v.dbCountsGiven);
    io.U8(v.lastCard, "last card");
    io.U8(v.more, "more");
    io.Pad8("padding");
    uint8_t count = static_cast<uint8_t>(v.cards.size());
    io.U8(count, "count");
    io.Entries(v.cards, count, kDlpCardInfoFixedSize);
    if (v.dbCountsGiven) {
      io.SecondArg();
      io.U16(v.romDbCount, "ROM database count");
      io.U16(v.ramDbCount, "RAM database count");
      for (auto& word : v.reserved) io.U32(word, "reserved");
    }
  }
};

struct ReadStorageInfoRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kReadStorageInfo;
  using Result = StorageInfo;
  uint8_t card = 0;  // the first card to list

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U8(v.card, "card");
    io.Pad8("padding");
  }
};

struct FeatureResult {
  static constexpr DlpFunction kFunction = DlpFunction::kReadFeature;
  uint32_t value = 0;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U32(v.value, "feature value");
  }
};

// DLP 1.1 and later.
struct ReadFeatureRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kReadFeature;
  using Result = FeatureResult;
  FourCc creator{};
  uint16_t number = 0;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.Four(v.creator, "creator");
    io.U16(v.number, "feature number");
  }
};

using OpenConduitRequest = NoArgCall<DlpFunction::kOpenConduit, NoResult>;

struct AddSyncLogEntryRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kAddSyncLogEntry;
  using Result = NoResult;
  std::string text;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.Text(v.text, "text", kDlpMaxLogText);
  }
};

struct EndOfSyncRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kEndOfSync;
  using Result = NoResult;
  uint16_t status = kDlpEndNormal;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U16(v.status, "status");
  }
};

// The handheld resets itself once the sync has ended.
using ResetSystemRequest = NoArgCall<DlpFunction::kResetSystem, NoResult>;

}  // namespace sormel::palm
