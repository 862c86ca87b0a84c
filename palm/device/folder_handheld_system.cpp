// The folder handheld's answers about itself: its user and clock (kept in
// the folder's Handheld.txt, handheld_state.h), its system, storage,
// features and network sync settings, and the sync's log and conduits.
#include <algorithm>
#include <iterator>
#include <utility>

#include "palm/device/folder_handheld.h"
#include "palm/device/folder_handheld_internal.h"
#include "palm/dlp/dlp_dates.h"

namespace sormel::palm::device {

using palm::DlpResponse;

namespace {

bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

// ---- The handheld's own state: user, clock ----

HandheldState& FolderHandheld::State() {
  if (!stateRead_) {
    bool found = false;
    HandheldState state = ReadHandheldState(folder_, &found);
    // Without a file the handheld is the constructor's user's.
    if (!found) state.userName = userName_;
    state_ = std::move(state);
    nameOverridden_ = !userName_.empty();
    stateRead_ = true;
  }
  return state_;
}

// ReadUserInfo: the handheld's state, kept in the folder's Handheld.txt:
// without that file the user name given to the constructor (at most 40
// bytes), the values of kUserId and the others, no password. A user name
// given to the constructor overrides the file's for the sync (until
// WriteUserInfo sets one); an empty one means the file's.
DlpResponse FolderHandheld::ReadUserInfo(palm::ReadUserInfoRequest& in) {
  const HandheldState& state = State();
  palm::UserInfo out;
  out.userId = state.userId;
  out.viewerId = state.viewerId;
  out.lastSyncPc = state.lastSyncPc;
  out.lastGoodSync = state.lastGoodSync;
  out.lastSync = state.lastSync;
  out.userName = nameOverridden_ ? userName_ : state.userName;
  out.password = state.password;
  return palm::EncodeAnswer(in, out);
}

// WriteUserInfo: the fields its modify flags name (the sync date flag sets
// the last sync's date; the last good sync's stays, as recorded devices
// keep it); a name of more than 40 bytes, or holding a line break (the
// state file keeps one field a line), is kDlpErrParam.
DlpResponse FolderHandheld::WriteUserInfo(palm::WriteUserInfoRequest& in) {
  const bool setsName = (in.modFlags & palm::kDlpUserModName) != 0;
  if (setsName && (in.userName.size() > palm::kDlpMaxUserName || HasLineBreak(in.userName))) {
    return Fail(in, palm::kDlpErrParam);
  }
  HandheldState state = State();
  if ((in.modFlags & palm::kDlpUserModUserId) != 0) state.userId = in.userId;
  if ((in.modFlags & palm::kDlpUserModViewerId) != 0) state.viewerId = in.viewerId;
  if ((in.modFlags & palm::kDlpUserModSyncPc) != 0) state.lastSyncPc = in.lastSyncPc;
  // The date of the last sync only: a handheld keeps the date of its last
  // good sync as it was (recorded devices do).
  if ((in.modFlags & palm::kDlpUserModSyncDate) != 0) state.lastSync = in.lastSync;
  if (setsName) state.userName = in.userName;
  DlpResponse answer = palm::EncodeAnswer(in, palm::NoResult{});
  state_ = std::move(state);
  if (setsName) nameOverridden_ = false;
  stateChanged_ = true;
  return answer;
}

// GetSysDateTime: the machine's clock (as PalmNow gives it) plus the
// state's clock offset.
DlpResponse FolderHandheld::GetSysDateTime(palm::GetSysDateTimeRequest& in) {
  const int64_t seconds =
      std::clamp<int64_t>(LocalPalmNow() + State().clockOffset, 0, int64_t{0xFFFFFFFF});
  palm::SysDateTime out;
  out.dateTime = palm::DlpDateOfPalmSeconds(static_cast<uint32_t>(seconds));
  return palm::EncodeAnswer(in, out);
}

// SetSysDateTime: keeps the offset of the date given from the machine's
// clock; a date that is none, or outside 1904 to 2040, is kDlpErrParam.
DlpResponse FolderHandheld::SetSysDateTime(palm::SetSysDateTimeRequest& in) {
  uint32_t seconds = 0;
  // Year 0 is a header's "never", no time of day.
  if (in.dateTime.year == 0 || !palm::PalmSecondsOfDlpDate(in.dateTime, &seconds)) {
    return Fail(in, palm::kDlpErrParam);
  }
  State();
  DlpResponse answer = palm::EncodeAnswer(in, palm::NoResult{});
  state_.clockOffset = int64_t{seconds} - LocalPalmNow();
  stateChanged_ = true;
  return answer;
}

// ---- The system, storage, features, network sync settings ----

// ReadSysInfo: the kRom*/kDlp* values: a Palm OS 4.1 ROM, DLP 1.2, and both
// arguments, as a Palm OS 4.1 handheld answers. Set to another DLP version
// (SetDlpVersion), that version and the ROM of a handheld that speaks it
// (RomVersionFor).
DlpResponse FolderHandheld::ReadSysInfo(palm::ReadSysInfoRequest& in) {
  palm::SysInfo out;
  out.romVersion = RomVersionFor(dlpVersion_);
  out.locale = kLocale;
  out.productId.assign(std::begin(kProductId), std::end(kProductId));
  out.versionsGiven = true;
  out.dlpMajor = dlpVersion_.major;
  out.dlpMinor = dlpVersion_.minor;
  out.compatibleMajor = kDlpCompatibleMajor;
  out.compatibleMinor = kDlpCompatibleMinor;
  out.maxRecordSize = kMaxRecordSize;
  return palm::EncodeAnswer(in, out);
}

// ReadStorageInfo: card 0 only, one entry: kCardName by kCardManufacturer,
// version 1, created kCardCreated, kRomSize of ROM, the RAM size set
// (kDefaultRamSize unless SetRamSize), and as free RAM that size less what
// the databases take as a handheld counts them (FindDb's total bytes; the
// file's size for one whose records were not read); the second argument
// gives no ROM databases and the RAM databases listed. Another card, or a
// start past card 0, is kDlpErrNotFound.
DlpResponse FolderHandheld::ReadStorageInfo(palm::ReadStorageInfoRequest& in) {
  if (in.card != 0) return Fail(in, palm::kDlpErrNotFound);
  if (const uint16_t error = IndexFolder()) return Fail(in, error);
  std::vector<Database*> listed;
  if (const uint16_t error = Listed(&listed)) return Fail(in, error);
  const uint64_t used = UsedBytes();
  palm::CardInfo card;
  card.card = 0;
  card.version = kCardVersion;
  card.created = kCardCreated;
  card.romSize = kRomSize;
  card.ramSize = ramSize_;
  card.freeRam = used >= ramSize_ ? 0 : static_cast<uint32_t>(ramSize_ - used);
  card.name = kCardName;
  card.manufacturer = kCardManufacturer;
  palm::StorageInfo out;
  out.lastCard = 0;
  out.more = 0;
  out.cards.push_back(std::move(card));
  out.dbCountsGiven = true;
  out.romDbCount = 0;
  out.ramDbCount = static_cast<uint16_t>(std::min<size_t>(listed.size(), 0xFFFF));
  return palm::EncodeAnswer(in, out);
}

// ReadFeature: the ROM version feature ('psys' number 1) is the ROM version
// ReadSysInfo gives; any other is kDlpErrNotFound.
DlpResponse FolderHandheld::ReadFeature(palm::ReadFeatureRequest& in) {
  if (in.creator != kSystemFeatureCreator || in.number != kRomVersionFeature) {
    return Fail(in, palm::kDlpErrNotFound);
  }
  return palm::EncodeAnswer(in, palm::FeatureResult{RomVersionFor(dlpVersion_)});
}

// ReadNetSyncInfo: the state's LAN sync flag, host name, address and subnet
// mask.
DlpResponse FolderHandheld::ReadNetSyncInfo(palm::ReadNetSyncInfoRequest& in) {
  const HandheldState& state = State();
  return palm::EncodeAnswer(in, palm::NetSyncInfo{.lanSync = state.lanSync,
                                                  .hostName = state.hostName,
                                                  .hostAddress = state.hostAddress,
                                                  .subnetMask = state.subnetMask});
}

// WriteNetSyncInfo: the fields its modify flags name (a text with a line
// break is kDlpErrParam).
DlpResponse FolderHandheld::WriteNetSyncInfo(palm::WriteNetSyncInfoRequest& in) {
  if (HasLineBreak(in.hostName) || HasLineBreak(in.hostAddress) || HasLineBreak(in.subnetMask)) {
    return Fail(in, palm::kDlpErrParam);
  }
  HandheldState state = State();
  if ((in.modFlags & palm::kDlpNetSyncModLanSync) != 0) state.lanSync = in.lanSync != 0 ? 1 : 0;
  if ((in.modFlags & palm::kDlpNetSyncModHostName) != 0) state.hostName = in.hostName;
  if ((in.modFlags & palm::kDlpNetSyncModHostAddress) != 0) state.hostAddress = in.hostAddress;
  if ((in.modFlags & palm::kDlpNetSyncModSubnetMask) != 0) state.subnetMask = in.subnetMask;
  DlpResponse answer = palm::EncodeAnswer(in, palm::NoResult{});
  state_ = std::move(state);
  stateChanged_ = true;
  return answer;
}

// ---- The sync: its log, conduits, the reset ----

// AddSyncLogEntry: the text is kept (syncLog()), up to kMaxSyncLogBytes in
// all; later text is dropped.
DlpResponse FolderHandheld::AddSyncLogEntry(palm::AddSyncLogEntryRequest& in) {
  if (syncLogBytes_ + in.text.size() <= kMaxSyncLogBytes) {
    syncLog_.push_back(std::move(in.text));
    syncLogBytes_ += syncLog_.back().size();
  }
  return palm::EncodeAnswer(in, palm::NoResult{});
}

// OpenConduit: nothing to do.
DlpResponse FolderHandheld::OpenConduit(palm::OpenConduitRequest& in) {
  return palm::EncodeAnswer(in, palm::NoResult{});
}

// ResetSystem: nothing to do (a handheld resets once the sync ends; a
// folder has nothing to reset).
DlpResponse FolderHandheld::ResetSystem(palm::ResetSystemRequest& in) {
  return palm::EncodeAnswer(in, palm::NoResult{});
}

}  // namespace sormel::palm::device
