// What a desktop writes of the handheld's user (WriteUserInfo): at the end
// of every HotSync the last sync PC and date the handheld's HotSync screen
// shows, and after a hard reset the user's name and id put back.
//
// Every desktop knows a user by name and by the 32-bit user id the
// handheld keeps; a handheld that has a name but id 0 has never been given
// one, and the desktop gives it a random one at its first HotSync. A
// handheld with neither has been reset (a flat battery): it is nobody's
// until it is restored.
#pragma once

#include <cstdint>
#include <string>

#include "palm/dlp/dlp_calls.h"

namespace sormel::palm::desktop {

// No user name and user id 0: a handheld after a hard reset.
inline bool IsBlankHandheld(const UserInfo& user) {
  return user.userName.empty() && user.userId == 0;
}

// The write at the end of a HotSync: the last sync date (`now`) and, after
// a HotSync that went well, the last sync PC (this desktop's id); a handheld
// with user id 0 gets `givenUserId` in the same write (when not 0). The
// last good sync's date is the handheld's own to keep: WriteUserInfo has no
// field for it.
WriteUserInfoRequest EndOfSyncUserInfo(const UserInfo& handheld, uint32_t pcId, bool succeeded,
                                       uint32_t givenUserId, const DlpDateTime& now);

// The write of a restore: `name` (when not empty) and, when the handheld's
// user id is 0, `givenUserId`. Nothing when neither changes anything:
// modFlags is then 0.
WriteUserInfoRequest RestoredUserInfo(const UserInfo& handheld, const std::string& name,
                                      uint32_t givenUserId);

// This machine's local time as a handheld keeps dates.
DlpDateTime DesktopNow();

// A random 32-bit number that is not 0: a PC id, a user id.
uint32_t RandomNonZeroId();

}  // namespace sormel::palm::desktop
