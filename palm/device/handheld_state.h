// What a handheld keeps besides its databases: the user it belongs to, its
// last syncs, its password, its clock and its network sync settings. The
// folder handheld keeps them in one text file of the folder, kStateFileName,
// whose name ends in no database extension, so that the folder's database
// listing never takes it for one.
//
// The file holds one "key=value" line per field, in any order:
//   user-name=NAME               at most 40 bytes, no NUL
//   user-id=N  viewer-id=N  last-sync-pc=N   decimal, 32 bits
//   last-sync=YYYY-MM-DD HH:MM:SS, last-good-sync=...  (empty: none)
//   password=HEX                 at most 255 bytes as pairs of hex digits
//   clock-offset=N               signed seconds added to the machine's clock
//   lan-sync=0|1, host-name=TEXT, host-address=TEXT, subnet-mask=TEXT
// A missing file gives the defaults (DefaultHandheldState). A line that
// cannot be read (no '=', an unknown key, a bad number or date, a text too
// long or holding a NUL) is ignored, and its field keeps its default; the
// other lines still count. Reading never fails otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "palm/dlp/dlp_calls.h"

namespace sormel::palm::device {

inline constexpr char kStateFileName[] = "Handheld.txt";
// A state file larger than this is not a state file: it is ignored whole.
inline constexpr size_t kMaxStateFileBytes = 64 * 1024;

struct HandheldState {
  std::string userName;
  uint32_t userId = 0;
  uint32_t viewerId = 0;
  uint32_t lastSyncPc = 0;
  palm::DlpDateTime lastSync;
  palm::DlpDateTime lastGoodSync;
  std::vector<uint8_t> password;  // at most 255 bytes
  int64_t clockOffset = 0;        // seconds
  uint8_t lanSync = 0;
  std::string hostName;
  std::string hostAddress;
  std::string subnetMask;
  bool operator==(const HandheldState&) const = default;
};

// The state of a handheld that has no file yet: the user ids, PC and dates
// of folder_handheld.h, no password, no clock offset, no NetSync settings.
HandheldState DefaultHandheldState();

// The state the text gives, over the defaults.
HandheldState ParseHandheldState(const std::string& text);
// The text of a state, which ParseHandheldState reads back as it is.
std::string FormatHandheldState(const HandheldState& state);

// Reads folder/kStateFileName; a missing or unreadable file gives the
// defaults. *found (if given) says whether the file could be read.
HandheldState ReadHandheldState(const std::string& folder, bool* found = nullptr);
// Replaces folder/kStateFileName atomically; false with *message on failure.
bool WriteHandheldState(const std::string& folder, const HandheldState& state,
                        std::string* message);

}  // namespace sormel::palm::device
