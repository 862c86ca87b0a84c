/*
 * Builds the user info writes for the end of a sync and for a restore, without sending them. Each
 * field filled in also gets its bit in modFlags, which marks what the write changes. The clock and
 * the random source are read in separate functions, so both builders depend on their arguments
 * alone.
 */
#include "palm/desktop/user_info.h"

#include <algorithm>
#include <random>

#include "palm/dlp/dlp_dates.h"
#include "palm/pdb/pdb_file.h"

namespace sormel::palm::desktop {

WriteUserInfoRequest EndOfSyncUserInfo(const UserInfo& handheld, uint32_t pcId, bool succeeded,
                                       uint32_t givenUserId, const DlpDateTime& now) {
  WriteUserInfoRequest write;
  write.lastSync = now;
  write.modFlags = kDlpUserModSyncDate;
  if (succeeded && pcId != 0) {
    write.lastSyncPc = pcId;
    write.modFlags |= kDlpUserModSyncPc;
  }
  if (succeeded) {
    // An id the handheld already has is never replaced.
    if (handheld.userId == 0 && givenUserId != 0) {
      write.userId = givenUserId;
      write.modFlags |= kDlpUserModUserId;
    }
  }
  return write;
}

WriteUserInfoRequest RestoredUserInfo(const UserInfo& handheld, const std::string& name,
                                      uint32_t givenUserId) {
  WriteUserInfoRequest write;
  if (!name.empty() && name != handheld.userName) {
    write.userName = name;
    write.modFlags |= kDlpUserModName;
  }
  if (handheld.userId == 0 && givenUserId != 0) {
    write.userId = givenUserId;
    write.modFlags |= kDlpUserModUserId;
  }
  return write;
}

DlpDateTime DesktopNow() {
  // Clamped before narrowing to 32 bits, so an early clock cannot wrap to a late date; the floor
  // is 1 because a date of 0 means never.
  return DlpDateOfPalmSeconds(uint32_t(std::clamp<int64_t>(LocalPalmNow(), 1, 0xFFFFFFFF)));
}

uint32_t RandomNonZeroId() {
  std::random_device source;
  // Both bounds are inclusive, so 0, which means no id, is never drawn.
  std::uniform_int_distribution<uint32_t> pick(1, 0xFFFFFFFF);
  return pick(source);
}

}  // namespace sormel::palm::desktop
