// The folder handheld answering what recorded desktops asked of real
// handhelds. Each recorded session's DLP requests go, in order, to a folder
// handheld over a folder made from the recorded device's own answers: the
// databases the desktop lists, opens or deletes, with the header, blocks,
// records and resources the device gave for them, and the user and network
// sync settings it gave. Each of the folder handheld's answers is then held
// to the device's: the same function and error word, the same arguments in
// the same order and of the same sizes, and what the folder holds as the
// device held it the same field for field. What is the handheld's own (its
// ROM, clock and memory, where its databases lie in memory) is compared in
// layout only; each place that leaves a field out says why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/civil_date.h"
#include "palm/device/folder_handheld.h"
#include "palm/device/handheld_state.h"
#include "palm/dlp/dlp.h"
#include "palm/dlp/dlp_calls.h"
#include "palm/link/frame.h"
#include "palm/pdb/pdb_file.h"
#include "tests/palm/recordings.h"
#include "tests/support/temp_dir.h"

namespace sormel::palm::device {
namespace {

using namespace sormel::palm;
using Bytes = std::vector<uint8_t>;
using F = DlpFunction;

// The handshake's packets come before the first DLP request.
constexpr size_t kHandshakePackets = 5;
// A DLP record attribute the file keeps as a deleted record with its data.
constexpr uint8_t kDlpRecordArchived = 0x08;

std::string Hex(std::span<const uint8_t> bytes, size_t most = 48) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < bytes.size() && i < most; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  if (bytes.size() > most) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

// ---- The recorded calls ----

// One DLP call of a recording: the desktop's request and the device's
// answer.
struct Exchange {
  size_t packet = 0;  // the request's place among the recording's packets
  DlpRequest request;
  DlpResponse answer;
  Bytes requestBytes;
  Bytes answerBytes;
};

bool CutExchanges(const testing::Recording& recording, std::vector<Exchange>* out,
                  std::string* error) {
  const auto& packets = recording.packets;
  for (size_t i = kHandshakePackets; i + 1 < packets.size(); i += 2) {
    Exchange e;
    e.packet = i;
    e.requestBytes = packets[i].frame.payload;
    e.answerBytes = packets[i + 1].frame.payload;
    if (!packets[i].fromDesktop || packets[i + 1].fromDesktop) {
      *error = "packet " + std::to_string(i) + " is no request and answer";
      return false;
    }
    if (!DecodeDlpRequest(e.requestBytes, &e.request, error) ||
        !DecodeDlpResponse(e.answerBytes, &e.answer, error)) {
      *error = "packet " + std::to_string(i) + ": " + *error;
      return false;
    }
    out->push_back(std::move(e));
  }
  return true;
}

template <class Request>
Request RequestOf(const Exchange& e) {
  Request out;
  std::string error;
  EXPECT_TRUE(DecodeRequest(e.request, &out, &error)) << "packet " << e.packet << ": " << error;
  return out;
}

template <class Request>
typename Request::Result ResultOf(const DlpResponse& answer, const char* whose) {
  typename Request::Result out{};
  std::string error;
  EXPECT_TRUE(DecodeAnswer<Request>(answer, &out, &error)) << whose << " answer: " << error;
  return out;
}

// The Palm seconds of a DLP date that is a date (1904 to 2039). Devices
// give bytes that are none in some places (a backup date of year 0 with
// other fields set, an emulator's year 3 and month 173).
std::optional<uint32_t> PalmSecondsOf(const DlpDateTime& d) {
  if (d.year < 1904 || d.year > 2039 || d.month < 1 || d.month > 12 || d.day < 1 ||
      d.day > DaysInMonth(d.year, d.month) || d.hour > 23 || d.minute > 59 || d.second > 59) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(
      DateTimeToPalmSeconds(d.year, d.month, d.day, d.hour, d.minute, d.second));
}
bool IsDate(const DlpDateTime& d) {
  return PalmSecondsOf(d).has_value();
}

// ---- What the device held when the session began ----

// A database of the device, as far as its answers show it.
struct HeldDatabase {
  std::string name;
  bool infoKnown = false;
  DbInfo info;  // its ReadDBList entry or FindDB answer
  bool resource = false;
  FourCc type{};  // without info: those of the database created in its place
  FourCc creator{};
  Bytes appInfo;
  Bytes sortInfo;
  std::map<uint16_t, RecordResult> records;  // by index
  std::map<uint16_t, uint32_t> ids;          // by index, from ReadRecordIDList
  size_t count = 0;                          // ReadOpenDBInfo, FindDB
  std::map<uint16_t, ResourceResult> resources;
};

struct Held {
  std::vector<HeldDatabase> databases;  // in the order of the recorded list, then as met
  std::optional<UserInfo> user;
  std::optional<NetSyncInfo> netSync;
  // The exchanges that read a database the session had not yet changed.
  std::set<size_t> readsOfHeld;
};

// Goes through the recorded calls: a database the desktop opens, lists or
// deletes before any is created under its name was on the device, and the
// reads of an open of it, until the desktop writes to that open, show what
// it held.
Held WhatTheDeviceHeld(const std::vector<Exchange>& exchanges) {
  Held held;
  std::set<std::string> seen;           // names met: held, created or found missing
  std::set<std::string> gone;           // names deleted or created this session
  std::map<uint8_t, size_t> heldOpens;  // handle -> databases index
  const auto find = [&](const std::string& name) -> HeldDatabase* {
    for (HeldDatabase& db : held.databases) {
      if (db.name == name) return &db;
    }
    return nullptr;
  };
  const auto add = [&](const std::string& name) -> HeldDatabase& {
    seen.insert(name);
    held.databases.push_back(HeldDatabase{});
    held.databases.back().name = name;
    return held.databases.back();
  };
  bool userWritten = false;
  bool netSyncWritten = false;
  for (size_t i = 0; i < exchanges.size(); ++i) {
    const Exchange& e = exchanges[i];
    const bool ok = e.answer.error == kDlpErrNone;
    const auto opened = [&](uint8_t handle) -> HeldDatabase* {
      const auto found = heldOpens.find(handle);
      if (!ok || found == heldOpens.end()) return nullptr;
      held.readsOfHeld.insert(i);
      return &held.databases[found->second];
    };
    switch (static_cast<F>(e.request.function)) {
      case F::kReadUserInfo:
        if (ok && !userWritten && !held.user) {
          held.user = ResultOf<ReadUserInfoRequest>(e.answer, "device's");
        }
        break;
      case F::kWriteUserInfo:
        userWritten = true;
        break;
      case F::kReadNetSyncInfo:
        if (ok && !netSyncWritten && !held.netSync) {
          held.netSync = ResultOf<ReadNetSyncInfoRequest>(e.answer, "device's");
        }
        break;
      case F::kWriteNetSyncInfo:
        netSyncWritten = true;
        break;
      case F::kReadDbList: {
        const auto in = RequestOf<ReadDbListRequest>(e);
        if (!ok || (in.flags & kDlpListRam) == 0) break;  // the folder holds no ROM
        for (const DbInfo& info : ResultOf<ReadDbListRequest>(e.answer, "device's").databases) {
          if (seen.count(info.name) != 0) continue;
          HeldDatabase& db = add(info.name);
          db.infoKnown = true;
          db.info = info;
          db.resource = (info.attributes & kDlpDbResource) != 0;
        }
        break;
      }
      case F::kOpenDb: {
        const auto in = RequestOf<OpenDbRequest>(e);
        if (!ok) break;
        if (seen.count(in.name) == 0) add(in.name);
        if (gone.count(in.name) != 0) break;
        const auto handle = ResultOf<OpenDbRequest>(e.answer, "device's").handle;
        heldOpens[handle] = static_cast<size_t>(find(in.name) - held.databases.data());
        break;
      }
      case F::kCreateDb: {
        const auto in = RequestOf<CreateDbRequest>(e);
        if (HeldDatabase* db = find(in.name); db != nullptr && !db->infoKnown) {
          db->type = in.type;
          db->creator = in.creator;
          db->resource = (in.attributes & kDlpDbResource) != 0;
        }
        seen.insert(in.name);
        gone.insert(in.name);
        break;
      }
      case F::kDeleteDb: {
        const auto in = RequestOf<DeleteDbRequest>(e);
        if (ok && seen.count(in.name) == 0) add(in.name);
        seen.insert(in.name);
        // A later open of the name is of a database created this session.
        gone.insert(in.name);
        break;
      }
      case F::kCloseDb: {
        const auto in = RequestOf<CloseDbRequest>(e);
        if (in.all) {
          heldOpens.clear();
        } else {
          heldOpens.erase(in.handle);
        }
        break;
      }
      case F::kFindDb: {
        const auto in = RequestOf<FindDbRequest>(e);
        if (in.by != kDlpFindByHandle) break;
        if (HeldDatabase* db = opened(in.handle)) {
          const auto found = ResultOf<FindDbRequest>(e.answer, "device's");
          if (found.infoGiven) {
            db->infoKnown = true;
            db->info = found.info;
            db->resource = (found.info.attributes & kDlpDbResource) != 0;
          }
          if (found.sizesGiven) db->count = std::max<size_t>(db->count, found.recordCount);
        }
        break;
      }
      case F::kReadAppBlock:
      case F::kReadSortBlock: {
        const auto in = RequestOf<ReadBlockRequest>(e);
        if (HeldDatabase* db = opened(in.handle)) {
          const auto block = ResultOf<ReadBlockRequest>(e.answer, "device's");
          (in.function == F::kReadAppBlock ? db->appInfo : db->sortInfo) = block.data;
        }
        break;
      }
      case F::kReadRecord: {
        const auto in = RequestOf<ReadRecordRequest>(e);
        if (HeldDatabase* db = opened(in.handle)) {
          const auto record = ResultOf<ReadRecordRequest>(e.answer, "device's");
          db->records[record.index] = record;
        }
        break;
      }
      case F::kReadNextModifiedRecord: {
        const auto in = RequestOf<ReadNextModifiedRecordRequest>(e);
        if (HeldDatabase* db = opened(in.handle)) {
          const auto record = ResultOf<ReadNextModifiedRecordRequest>(e.answer, "device's");
          db->records[record.index] = record;
        }
        break;
      }
      case F::kReadOpenDbInfo: {
        const auto in = RequestOf<ReadOpenDbInfoRequest>(e);
        if (HeldDatabase* db = opened(in.handle)) {
          db->count = std::max<size_t>(
              db->count, ResultOf<ReadOpenDbInfoRequest>(e.answer, "device's").recordCount);
        }
        break;
      }
      case F::kReadRecordIdList: {
        const auto in = RequestOf<ReadRecordIdListRequest>(e);
        if (HeldDatabase* db = opened(in.handle)) {
          const auto list = ResultOf<ReadRecordIdListRequest>(e.answer, "device's");
          for (size_t k = 0; k < list.ids.size(); ++k) {
            db->ids[static_cast<uint16_t>(in.startIndex + k)] = list.ids[k];
          }
        }
        break;
      }
      case F::kReadResource: {
        const auto in = RequestOf<ReadResourceRequest>(e);
        if (HeldDatabase* db = opened(in.handle)) {
          const auto resource = ResultOf<ReadResourceRequest>(e.answer, "device's");
          db->resources[resource.index] = resource;
          db->resource = true;
        }
        break;
      }
      default: {
        // A change through an open: its reads no longer show what the
        // device held.
        if (e.request.args.empty() || e.request.args[0].data.empty()) break;
        switch (static_cast<F>(e.request.function)) {
          case F::kWriteAppBlock:
          case F::kWriteSortBlock:
          case F::kWriteRecord:
          case F::kDeleteRecord:
          case F::kWriteResource:
          case F::kDeleteResource:
          case F::kCleanUpDatabase:
          case F::kResetSyncFlags:
          case F::kMoveCategory:
          case F::kSetDbInfo:
            heldOpens.erase(e.request.args[0].data[0]);
            break;
          default:
            break;
        }
      }
    }
  }
  return held;
}

// The folder holding what the device held: a file for each database, named
// by its place so that the folder lists them in the device's order, and the
// state file with the device's user and network sync settings.
void MakeFolder(const Held& held, const std::filesystem::path& folder) {
  for (size_t i = 0; i < held.databases.size(); ++i) {
    const HeldDatabase& h = held.databases[i];
    SCOPED_TRACE(h.name);
    PalmDatabaseHeader header;
    header.name = h.name;
    header.type = h.type;
    header.creator = h.creator;
    if (h.infoKnown) {
      header.attributes = static_cast<uint16_t>(h.info.attributes & ~kDlpDbOpen);
      header.version = h.info.version;
      header.modificationNumber = h.info.modificationNumber;
      header.type = h.info.type;
      header.creator = h.info.creator;
      header.creationDate = PalmSecondsOf(h.info.created).value_or(0);
      header.modificationDate = PalmSecondsOf(h.info.modified).value_or(0);
      header.backupDate = PalmSecondsOf(h.info.backedUp).value_or(0);
    }
    header.appInfo = h.appInfo;
    header.sortInfo = h.sortInfo;
    char file[32];
    std::snprintf(file, sizeof file, "db%03zu.%s", i, h.resource ? "prc" : "pdb");
    const std::string path = (folder / file).string();
    std::string message;
    if (h.resource) {
      PrcDatabase prc;
      static_cast<PalmDatabaseHeader&>(prc) = header;
      prc.attributes |= kPdbResourceDatabase;
      size_t count = h.count;
      if (!h.resources.empty()) count = std::max<size_t>(count, h.resources.rbegin()->first + 1u);
      for (size_t k = 0; k < count; ++k) {
        const auto known = h.resources.find(static_cast<uint16_t>(k));
        ASSERT_NE(known, h.resources.end()) << "resource " << k << " was not read";
        prc.resources.push_back(
            PrcResource{known->second.type, known->second.id, known->second.data});
      }
      ASSERT_EQ(WritePrcFileAtomically(path, prc, &message), PdbError::kNone) << message;
      continue;
    }
    PdbDatabase pdb;
    static_cast<PalmDatabaseHeader&>(pdb) = header;
    size_t count = std::max(h.count, h.ids.size());
    if (!h.records.empty()) count = std::max<size_t>(count, h.records.rbegin()->first + 1u);
    for (size_t k = 0; k < count; ++k) {
      const auto known = h.records.find(static_cast<uint16_t>(k));
      PdbRecord record;
      if (known != h.records.end()) {
        const RecordResult& r = known->second;
        ASSERT_EQ(r.data.size(), r.size) << "record " << k << " was read in part";
        record.attributes = r.attributes & (kPdbRecordDelete | kPdbRecordDirty | kPdbRecordSecret);
        if ((r.attributes & kDlpRecordArchived) != 0) record.attributes |= kPdbRecordDelete;
        record.category = r.category;
        record.uniqueId = r.recordId;
        record.data = r.data;
      } else {
        // Only its id was read, if that.
        const auto id = h.ids.find(static_cast<uint16_t>(k));
        if (id != h.ids.end()) record.uniqueId = id->second;
      }
      pdb.records.push_back(std::move(record));
    }
    ASSERT_EQ(WritePdbFileAtomically(path, pdb, &message), PdbError::kNone) << message;
  }

  HandheldState state = DefaultHandheldState();
  if (held.user) {
    state.userId = held.user->userId;
    state.viewerId = held.user->viewerId;
    state.lastSyncPc = held.user->lastSyncPc;
    state.userName = held.user->userName;
    state.password = held.user->password;
    // A date that is none the state cannot keep: it keeps its own, which
    // the comparison of ReadUserInfo leaves out.
    if (IsDate(held.user->lastSync)) state.lastSync = held.user->lastSync;
    if (IsDate(held.user->lastGoodSync)) state.lastGoodSync = held.user->lastGoodSync;
  }
  if (held.netSync) {
    state.lanSync = held.netSync->lanSync;
    state.hostName = held.netSync->hostName;
    state.hostAddress = held.netSync->hostAddress;
    state.subnetMask = held.netSync->subnetMask;
  }
  std::string message;
  ASSERT_TRUE(WriteHandheldState(folder.string(), state, &message)) << message;
}

// ---- Comparing an answer with the device's ----

// A number of any width, for Differences::Same.
uint64_t N(uint64_t n) {
  return n;
}

std::string Show(uint64_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu (0x%llx)", static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(n));
  return text;
}
std::string Show(const std::string& s) {
  return "\"" + s + "\"";
}
std::string Show(const Bytes& b) {
  return Hex(b, 24) + " (" + std::to_string(b.size()) + " bytes)";
}
std::string Show(const FourCc& c) {
  return "'" + std::string(c.begin(), c.end()) + "'";
}
std::string Show(const DlpDateTime& d) {
  char text[48];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", d.year, d.month, d.day, d.hour,
                d.minute, d.second);
  return text;
}
std::string Show(const std::vector<uint32_t>& ids) {
  std::string out = "[";
  for (uint32_t id : ids) out += (out.size() > 1 ? " " : "") + Show(id);
  return out + "]";
}

// The fields in which an answer differs from the device's.
class Differences {
 public:
  template <class T>
  void Same(const std::string& what, const T& device, const T& ours) {
    if (device == ours) return;
    Add(what + ": device " + Show(device) + ", ours " + Show(ours));
  }
  void Add(const std::string& text) { text_ += (text_.empty() ? "" : "; ") + text; }
  bool none() const { return text_.empty(); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

enum class Verdict {
  kAlike,      // as the device answered
  kOwn,        // the folder handheld's own answer, where it rightly differs
  kDifferent,  // a difference the folder handheld should not have
};

// The session as the comparison goes: the record ids each handheld chose
// for the same write, and the databases created this session.
struct Replay {
  const Held* held = nullptr;
  std::map<uint32_t, uint32_t> ids;  // device's -> ours
  uint32_t Ours(uint32_t deviceId) const {
    const auto found = ids.find(deviceId);
    return found == ids.end() ? deviceId : found->second;
  }
};

// An entry of a database list or a FindDB answer. listed: an entry of the
// list, where the device's "open" bit tells of its own opens (the system
// keeps a RAM disk open), which the folder has none of.
void SameDbInfo(Differences& d, const std::string& at, const DbInfo& device, const DbInfo& ours,
                bool asHeld, bool listed) {
  d.Same(at + "name", device.name, ours.name);
  d.Same(at + "type", device.type, ours.type);
  d.Same(at + "creator", device.creator, ours.creator);
  d.Same(at + "version", N(device.version), N(ours.version));
  // A database of the device's ROM is in the folder's RAM, and a ROM
  // database's header, which cannot be written, has no "open" bit.
  const bool inRam = (device.miscFlags & kDlpDbRamBased) != 0;
  if (inRam) d.Same(at + "misc flags", N(device.miscFlags), N(ours.miscFlags));
  const uint16_t compared = listed || !inRam ? static_cast<uint16_t>(~kDlpDbOpen) : 0xFFFF;
  d.Same(at + "attributes", N(device.attributes & compared), N(ours.attributes & compared));
  // The backup date is left out: the recorded devices give one that is no
  // date at all (year 0, other bytes set) for a database never backed up,
  // and their clock's for one this session synced.
  if (asHeld) {
    // A database the session changed or created has the modification
    // number and dates of its own changes: counted per change on a
    // handheld, per open by the folder handheld, and dated by its clock.
    d.Same(at + "modification number", N(device.modificationNumber), N(ours.modificationNumber));
    d.Same(at + "creation date", device.created, ours.created);
    d.Same(at + "modification date", device.modified, ours.modified);
  }
}

void SameRecord(Differences& d, const Replay& replay, const RecordResult& device,
                const RecordResult& ours) {
  const uint32_t id = replay.Ours(device.recordId);
  d.Same(id == device.recordId ? std::string("record id")
                               : "record id (the device's " + Show(device.recordId) + " as ours)",
         N(id), N(ours.recordId));
  d.Same("index", N(device.index), N(ours.index));
  d.Same("size", N(device.size), N(ours.size));
  d.Same("attributes", N(device.attributes), N(ours.attributes));
  d.Same("category", N(device.category), N(ours.category));
  d.Same("data", device.data, ours.data);
}

// Compares a successful answer's content field by field, for the fields
// that are not the handheld's own.
void SameContent(Differences& d, Replay& replay, size_t at, const Exchange& e,
                 const DlpResponse& ours) {
  const DlpResponse& device = e.answer;
  switch (static_cast<F>(e.request.function)) {
    case F::kReadSysInfo: {
      // The ROM version, locale and largest record are the folder
      // handheld's own (a Palm OS 4.1 ROM, records of up to 0xFFFF bytes).
      const auto a = ResultOf<ReadSysInfoRequest>(device, "device's");
      const auto b = ResultOf<ReadSysInfoRequest>(ours, "our");
      d.Same("versions given", N(a.versionsGiven), N(b.versionsGiven));
      d.Same("product id size", N(a.productId.size()), N(b.productId.size()));
      d.Same("DLP major", N(a.dlpMajor), N(b.dlpMajor));
      d.Same("DLP minor", N(a.dlpMinor), N(b.dlpMinor));
      d.Same("compatible major", N(a.compatibleMajor), N(b.compatibleMajor));
      d.Same("compatible minor", N(a.compatibleMinor), N(b.compatibleMinor));
      break;
    }
    case F::kReadUserInfo: {
      const auto a = ResultOf<ReadUserInfoRequest>(device, "device's");
      const auto b = ResultOf<ReadUserInfoRequest>(ours, "our");
      d.Same("user id", N(a.userId), N(b.userId));
      d.Same("viewer id", N(a.viewerId), N(b.viewerId));
      d.Same("last sync PC", N(a.lastSyncPc), N(b.lastSyncPc));
      d.Same("user name", a.userName, b.userName);
      d.Same("password", a.password, b.password);
      // A date that is none (an emulator's year 3, month 173) the state
      // file cannot keep: the folder handheld gives its own there.
      if (IsDate(a.lastSync)) d.Same("last sync", a.lastSync, b.lastSync);
      if (IsDate(a.lastGoodSync)) d.Same("last good sync", a.lastGoodSync, b.lastGoodSync);
      break;
    }
    case F::kGetSysDateTime:
      // The clock is the folder handheld's own: the machine's.
      ResultOf<GetSysDateTimeRequest>(ours, "our");
      break;
    case F::kReadStorageInfo: {
      // The card's name, maker, date, sizes and free memory, whether more
      // cards follow (the recorded Palm OS 4.1 device says so of its one
      // card) and the counts of ROM and RAM databases are the handheld's
      // own: the folder has no ROM and holds only the databases the session
      // shows.
      const auto a = ResultOf<ReadStorageInfoRequest>(device, "device's");
      const auto b = ResultOf<ReadStorageInfoRequest>(ours, "our");
      d.Same("last card", N(a.lastCard), N(b.lastCard));
      d.Same("cards", N(a.cards.size()), N(b.cards.size()));
      d.Same("database counts given", N(a.dbCountsGiven), N(b.dbCountsGiven));
      for (size_t k = 0; k < std::min(a.cards.size(), b.cards.size()); ++k) {
        d.Same("card number", N(a.cards[k].card), N(b.cards[k].card));
      }
      break;
    }
    case F::kReadNetSyncInfo: {
      const auto a = ResultOf<ReadNetSyncInfoRequest>(device, "device's");
      const auto b = ResultOf<ReadNetSyncInfoRequest>(ours, "our");
      d.Same("LAN sync", N(a.lanSync), N(b.lanSync));
      d.Same("host name", a.hostName, b.hostName);
      d.Same("host address", a.hostAddress, b.hostAddress);
      d.Same("subnet mask", a.subnetMask, b.subnetMask);
      break;
    }
    case F::kReadDbList: {
      // The indexes, last index and "more" flag are the handheld's own: the
      // device counts every database of its memory, ROM ones too, and has
      // more than the first answer shows; the folder holds those shown.
      // Entries are matched by name, and come in the device's order.
      const auto a = ResultOf<ReadDbListRequest>(device, "device's");
      const auto b = ResultOf<ReadDbListRequest>(ours, "our");
      d.Same("databases", N(a.databases.size()), N(b.databases.size()));
      std::string missing;
      size_t last = 0;
      bool inOrder = true;
      for (const DbInfo& entry : a.databases) {
        const auto found = std::find_if(b.databases.begin(), b.databases.end(),
                                        [&](const DbInfo& o) { return o.name == entry.name; });
        if (found == b.databases.end()) {
          missing += (missing.empty() ? "" : ", ") + Show(entry.name) +
                     ((entry.attributes & kDlpDbResource) != 0 ? " (resources)" : "");
          continue;
        }
        const size_t place = static_cast<size_t>(found - b.databases.begin());
        inOrder = inOrder && place >= last;
        last = place;
        SameDbInfo(d, Show(entry.name) + " ", entry, *found, true, true);
      }
      if (!missing.empty()) d.Add("not listed: " + missing);
      if (!inOrder) d.Add("not in the device's order");
      break;
    }
    case F::kOpenDb:
      d.Same("handle", N(ResultOf<OpenDbRequest>(device, "device's").handle),
             N(ResultOf<OpenDbRequest>(ours, "our").handle));
      break;
    case F::kCreateDb:
      d.Same("handle", N(ResultOf<CreateDbRequest>(device, "device's").handle),
             N(ResultOf<CreateDbRequest>(ours, "our").handle));
      break;
    case F::kFindDb: {
      // The local id and open reference are where the database lies in the
      // handheld's memory, and its total bytes count that memory's chunk
      // headers: the folder handheld's own.
      const auto in = RequestOf<FindDbRequest>(e);
      const auto a = ResultOf<FindDbRequest>(device, "device's");
      const auto b = ResultOf<FindDbRequest>(ours, "our");
      d.Same("info given", N(a.infoGiven), N(b.infoGiven));
      d.Same("sizes given", N(a.sizesGiven), N(b.sizesGiven));
      d.Same("block sizes given", N(a.blockSizesGiven), N(b.blockSizesGiven));
      if (a.infoGiven && b.infoGiven) {
        d.Same("card", N(a.card), N(b.card));
        d.Same("index", N(a.info.index), N(b.info.index));
        SameDbInfo(d, "", a.info, b.info, replay.held->readsOfHeld.count(at) != 0, false);
      }
      if (a.sizesGiven && b.sizesGiven) {
        d.Same("record count", N(a.recordCount), N(b.recordCount));
        d.Same("data bytes", N(a.dataBytes), N(b.dataBytes));
        d.Same("app block size", N(a.appBlockSize), N(b.appBlockSize));
        d.Same("sort block size", N(a.sortBlockSize), N(b.sortBlockSize));
        if ((in.options & kDlpFindGetMaxRecordSize) != 0) {
          d.Same("largest record", N(a.maxRecordSize), N(b.maxRecordSize));
        }
      }
      break;
    }
    case F::kReadAppBlock:
    case F::kReadSortBlock: {
      const auto a = ResultOf<ReadBlockRequest>(device, "device's");
      const auto b = ResultOf<ReadBlockRequest>(ours, "our");
      d.Same("block size", N(a.size), N(b.size));
      d.Same("block", a.data, b.data);
      break;
    }
    case F::kReadRecord:
      SameRecord(d, replay, ResultOf<ReadRecordRequest>(device, "device's"),
                 ResultOf<ReadRecordRequest>(ours, "our"));
      break;
    case F::kReadNextModifiedRecord:
      SameRecord(d, replay, ResultOf<ReadNextModifiedRecordRequest>(device, "device's"),
                 ResultOf<ReadNextModifiedRecordRequest>(ours, "our"));
      break;
    case F::kWriteRecord: {
      const auto in = RequestOf<WriteRecordRequest>(e);
      const uint32_t a = ResultOf<WriteRecordRequest>(device, "device's").recordId;
      const uint32_t b = ResultOf<WriteRecordRequest>(ours, "our").recordId;
      if (in.recordId == 0) {
        // A fresh id is each handheld's own choice; later answers name the
        // record by ours.
        if (b == 0) d.Add("a fresh record id of 0");
        replay.ids[a] = b;
      } else {
        d.Same("record id", N(a), N(b));
      }
      break;
    }
    case F::kReadOpenDbInfo:
      d.Same("record count", N(ResultOf<ReadOpenDbInfoRequest>(device, "device's").recordCount),
             N(ResultOf<ReadOpenDbInfoRequest>(ours, "our").recordCount));
      break;
    case F::kReadRecordIdList: {
      std::vector<uint32_t> a = ResultOf<ReadRecordIdListRequest>(device, "device's").ids;
      for (uint32_t& id : a) id = replay.Ours(id);
      d.Same("record ids", a, ResultOf<ReadRecordIdListRequest>(ours, "our").ids);
      break;
    }
    case F::kReadResource: {
      const auto a = ResultOf<ReadResourceRequest>(device, "device's");
      const auto b = ResultOf<ReadResourceRequest>(ours, "our");
      d.Same("type", a.type, b.type);
      d.Same("id", N(a.id), N(b.id));
      d.Same("index", N(a.index), N(b.index));
      d.Same("size", N(a.size), N(b.size));
      d.Same("data", a.data, b.data);
      break;
    }
    default:
      break;  // answered by the error word alone
  }
}

Verdict Judge(Replay& replay, size_t at, const Exchange& e, const DlpResponse& ours,
              std::string* why) {
  const DlpResponse& device = e.answer;
  Differences d;
  d.Same("function", N(e.request.function), N(ours.function));
  if (e.request.function == static_cast<uint8_t>(F::kReadDbList)) {
    // The folder has no ROM: a listing of ROM databases alone finds none.
    const auto in = RequestOf<ReadDbListRequest>(e);
    if ((in.flags & kDlpListRam) == 0) {
      d.Same("error (no ROM databases)", N(kDlpErrNotFound), N(ours.error));
      *why = d.text();
      return d.none() ? Verdict::kOwn : Verdict::kDifferent;
    }
  }
  d.Same("error", N(device.error), N(ours.error));
  if (d.none() && device.error == kDlpErrNone) {
    d.Same("arguments", N(device.args.size()), N(ours.args.size()));
    for (size_t k = 0; k < std::min(device.args.size(), ours.args.size()); ++k) {
      const std::string arg = "argument " + std::to_string(k) + " ";
      d.Same(arg + "id", N(device.args[k].id), N(ours.args[k].id));
      // A database list's size follows the entries, compared one by one.
      if (e.request.function != static_cast<uint8_t>(F::kReadDbList)) {
        d.Same(arg + "size", N(device.args[k].data.size()), N(ours.args[k].data.size()));
      }
    }
    const bool sameIds = device.args.size() == ours.args.size() &&
                         std::equal(device.args.begin(), device.args.end(), ours.args.begin(),
                                    [](const DlpArg& x, const DlpArg& y) { return x.id == y.id; });
    if (sameIds) SameContent(d, replay, at, e, ours);
  }
  *why = d.text();
  return d.none() ? Verdict::kAlike : Verdict::kDifferent;
}

// ---- The test ----

constexpr const char* kRecordings[] = {
    "create-delete-db-test.net.json", "device-info-test.net.json",
    "list-db-test.net.json",          "no-op-test.net.json",
    "read-db-test.usb.json",          "read-memo-test.net.json",
    "sync-db-test.net.json",          "write-db-test.usb.json",
};

const std::vector<testing::Recording>* Recordings(std::string* error) {
  static std::vector<testing::Recording> recordings;
  static bool loaded = false;
  static std::string loadError;
  if (!loaded) {
    loaded = true;
    if (!testing::LoadRecordings(&recordings, &loadError)) recordings.clear();
  }
  *error = loadError;
  return loadError.empty() ? &recordings : nullptr;
}

// How the folder handheld answered one kind of request.
struct Tally {
  size_t total = 0;
  size_t alike = 0;
  size_t own = 0;
  std::vector<std::string> differences;
};

class RecordedDesktopTest : public ::testing::TestWithParam<const char*> {};

// Every request of the session, in order, answered by the folder handheld
// and held to the device's answer. The kinds of request and how many of
// each were answered as the device answered are printed, and recorded as
// the test's "answers" property.
TEST_P(RecordedDesktopTest, FolderHandheldAnswersAsTheDeviceDid) {
  if (testing::RecordingsFolder().empty()) {
    GTEST_SKIP() << "no recorded sessions at " << SORMEL_PALM_SYNC_TESTDATA;
  }
  std::string error;
  const std::vector<testing::Recording>* recordings = Recordings(&error);
  ASSERT_NE(recordings, nullptr) << error;
  const auto recording = std::find_if(recordings->begin(), recordings->end(),
                                      [](const auto& r) { return r.name == GetParam(); });
  ASSERT_NE(recording, recordings->end()) << GetParam() << " is not among the recordings";
  std::vector<Exchange> exchanges;
  ASSERT_TRUE(CutExchanges(*recording, &exchanges, &error)) << error;
  ASSERT_FALSE(exchanges.empty());

  const Held held = WhatTheDeviceHeld(exchanges);
  test::TempDir dir;
  MakeFolder(held, dir.path());
  if (HasFatalFailure()) return;

  FolderHandheld handheld(dir.path().string(), "");
  Replay replay;
  replay.held = &held;
  std::map<std::string, Tally> tallies;
  std::vector<std::string> order;  // kinds as first met
  for (size_t i = 0; i < exchanges.size(); ++i) {
    const Exchange& e = exchanges[i];
    const std::string kind = DlpFunctionName(e.request.function);
    if (tallies.count(kind) == 0) order.push_back(kind);
    Tally& tally = tallies[kind];
    ++tally.total;
    // The answer as the desktop gets it: encoded, within one packet, decoded.
    const Bytes ourBytes = EncodeDlpResponse(handheld.Answer(e.request));
    DlpResponse ours;
    ASSERT_LE(ourBytes.size(), kMaxFramePayload) << "packet " << e.packet;
    ASSERT_TRUE(DecodeDlpResponse(ourBytes, &ours, &error))
        << "packet " << e.packet << ": " << error;
    std::string why;
    switch (Judge(replay, i, e, ours, &why)) {
      case Verdict::kAlike:
        ++tally.alike;
        break;
      case Verdict::kOwn:
        ++tally.own;
        break;
      case Verdict::kDifferent:
        tally.differences.push_back("packet " + std::to_string(e.packet) + ": " + why +
                                    "\n    request " + Hex(e.requestBytes) + "\n    device  " +
                                    Hex(e.answerBytes) + "\n    ours    " + Hex(ourBytes));
        break;
    }
  }

  std::string summary;
  for (const std::string& kind : order) {
    const Tally& t = tallies[kind];
    summary += kind + " " + std::to_string(t.total) + " (" + std::to_string(t.alike) + " alike";
    if (t.own != 0) summary += ", " + std::to_string(t.own) + " the folder's own";
    summary += "); ";
  }
  RecordProperty("answers", summary);
  std::printf("%s: %s\n", GetParam(), summary.c_str());
  for (const std::string& kind : order) {
    const Tally& t = tallies[kind];
    if (t.differences.empty()) continue;
    std::string first;
    for (size_t k = 0; k < t.differences.size() && k < 3; ++k) first += "\n  " + t.differences[k];
    ADD_FAILURE() << kind << ": " << t.differences.size() << " of " << t.total
                  << " answered unlike the device; the first:" << first;
  }
}

std::string TestNameOf(const ::testing::TestParamInfo<const char*>& info) {
  std::string name = info.param;
  name = name.substr(0, name.find(".json"));
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Recordings, RecordedDesktopTest, ::testing::ValuesIn(kRecordings),
                         TestNameOf);

// Every recording of the folder is replayed above.
TEST(RecordedDesktopListTest, EveryRecordingIsReplayed) {
  if (testing::RecordingsFolder().empty()) {
    GTEST_SKIP() << "no recorded sessions at " << SORMEL_PALM_SYNC_TESTDATA;
  }
  std::string error;
  const std::vector<testing::Recording>* recordings = Recordings(&error);
  ASSERT_NE(recordings, nullptr) << error;
  std::set<std::string> names;
  for (const auto& r : *recordings) names.insert(r.name);
  EXPECT_EQ(names, std::set<std::string>(std::begin(kRecordings), std::end(kRecordings)));
}

}  // namespace
}  // namespace sormel::palm::device
