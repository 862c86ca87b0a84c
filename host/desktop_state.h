// What a HotSync desktop keeps of itself and of its users from one HotSync
// to the next: its PC id (a random non-zero 32-bit number made once, which
// every handheld it syncs keeps as its last sync PC) and, for each user it
// knows, the user id of that user's handheld. `hotsync sync` keeps them in
// kDesktopStateFileName in the profile's data folder, `hotsync serve` in
// its state file.
//
// The file is text, one "key = value" line each, written whole and
// atomically by the desktop; lines starting with '#' or ';' are comments:
//   pc_id = 3735928559
//   user = 12345 Jane Doe        the id, a space, the user's name
// A name's bytes below 0x20, 0x7F, '%' and spaces at its ends are written
// as %XX (a handheld's name may hold any byte but NUL), so that each user is one
// line.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace sormel::host {

inline constexpr char kDesktopStateFileName[] = "hotsync-state.ini";

struct DesktopState {
  uint32_t pcId = 0;                        // 0: none made yet
  std::map<std::string, uint32_t> userIds;  // by user name; never 0
  bool operator==(const DesktopState&) const = default;
};

// Reads the state at path; a missing file is the empty state. False, with
// *why naming the file and the line, for a file that cannot be read or a
// line that is none of the above (the state is not guessed at: a PC id or
// user id made anew would make every handheld look like another's).
bool ReadDesktopState(const std::string& path, DesktopState* state, std::string* why);
// Replaces the file at path atomically. False, with *why, when it failed.
bool WriteDesktopState(const std::string& path, const DesktopState& state, std::string* why);

// The text of a state, which ReadDesktopState reads back as it is.
std::string FormatDesktopState(const DesktopState& state);
bool ParseDesktopState(const std::string& text, DesktopState* state, std::string* why);

}  // namespace sormel::host
