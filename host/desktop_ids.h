// What this desktop tells a handheld of itself and of its user: its PC id,
// and the user id a handheld without one is given.
#pragma once

#include <cstdint>
#include <string>

#include "host/desktop_state.h"
#include "host/terminal_output.h"
#include "palm/dlp/dlp_calls.h"

namespace sormel::host {

// The conduit's data folder: the folder of the profile's database path (the
// conduit's own default when there is none), with its separator.
std::string DataFolder();

// Kept by `hotsync sync` in the data folder's state file; a service's
// worker is told them.
struct DesktopIds {
  uint32_t pcId = 0;
  uint32_t giveUserId = 0;  // for a handheld whose user id is 0
  std::string statePath;    // empty: a service keeps them
  DesktopState state;
};

// The desktop's state from the data folder's file, its PC id made (and the
// file written) the first time. False, with *why, when the file cannot be
// read or written.
bool LoadDesktopIds(DesktopIds* ids, std::string* why);

// The user id a handheld of `name` without one is given: the one this
// desktop knows for the user, else a new one.
uint32_t UserIdFor(const DesktopIds& ids, const std::string& name);

// Keeps the user id of a handheld that synced well, for its restore.
void RememberUser(DesktopIds& ids, const palm::UserInfo& user, TerminalOutput& output);

}  // namespace sormel::host
