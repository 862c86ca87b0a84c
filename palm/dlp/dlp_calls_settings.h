// The DLP calls of the settings a handheld keeps for syncing and for its
// applications: the network sync settings (ReadNetSyncInfo,
// WriteNetSyncInfo) and the application preferences (ReadAppPreference,
// WriteAppPreference), all of DLP 1.1. Each request beside its result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "palm/dlp/dlp.h"
#include "palm/dlp/dlp_calls_system.h"
#include "palm/dlp/dlp_fields.h"

namespace sormel::palm {

// WriteNetSyncInfo modify flags.
inline constexpr uint8_t kDlpNetSyncModLanSync = 0x80;
inline constexpr uint8_t kDlpNetSyncModHostName = 0x40;
inline constexpr uint8_t kDlpNetSyncModHostAddress = 0x20;
inline constexpr uint8_t kDlpNetSyncModSubnetMask = 0x10;
// A generous bound on the host name, address and mask of the sync settings.
inline constexpr size_t kDlpMaxNetSyncText = 255;

// The network sync settings after the first two bytes, which differ
// between ReadNetSyncInfo's result and WriteNetSyncInfo's request: four
// reserved words, the three lengths (each with its NUL; 0: none), then
// the texts.
template <class Io, class Self>
void NetSyncFields(Io& io, Self& v) {
  for (auto& word : v.reserved) io.U32(word, "reserved");
  uint16_t nameLength = static_cast<uint16_t>(v.hostName.empty() ? 0 : v.hostName.size() + 1);
  uint16_t addressLength =
      static_cast<uint16_t>(v.hostAddress.empty() ? 0 : v.hostAddress.size() + 1);
  uint16_t maskLength = static_cast<uint16_t>(v.subnetMask.empty() ? 0 : v.subnetMask.size() + 1);
  io.U16(nameLength, "host name length");
  io.U16(addressLength, "host address length");
  io.U16(maskLength, "subnet mask length");
  io.CountedText(v.hostName, nameLength, "host name", kDlpMaxNetSyncText);
  io.CountedText(v.hostAddress, addressLength, "host address", kDlpMaxNetSyncText);
  io.CountedText(v.subnetMask, maskLength, "subnet mask", kDlpMaxNetSyncText);
}

struct NetSyncInfo {
  static constexpr DlpFunction kFunction = DlpFunction::kReadNetSyncInfo;
  uint8_t lanSync = 0;  // not zero: network sync is on
  std::array<uint32_t, 4> reserved{};
  std::string hostName;  // empty: none
  std::string hostAddress;
  std::string subnetMask;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U8(v.lanSync, "LAN sync");
    io.Pad8("padding");
    NetSyncFields(io, v);
  }
};

// DLP 1.1 and later.
using ReadNetSyncInfoRequest = NoArgCall<DlpFunction::kReadNetSyncInfo, NetSyncInfo>;

// DLP 1.1 and later.
struct WriteNetSyncInfoRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kWriteNetSyncInfo;
  using Result = NoResult;
  uint8_t modFlags = 0;  // kDlpNetSyncMod*: the fields the handheld takes
  uint8_t lanSync = 0;
  std::array<uint32_t, 4> reserved{};
  std::string hostName;  // empty: none
  std::string hostAddress;
  std::string subnetMask;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U8(v.modFlags, "modify flags");
    io.U8(v.lanSync, "LAN sync");
    NetSyncFields(io, v);
  }
};

// ReadAppPreference, WriteAppPreference flags: the backed-up preferences
// rather than the others.
inline constexpr uint8_t kDlpPreferenceBackedUp = 0x80;

struct AppPreference {
  static constexpr DlpFunction kFunction = DlpFunction::kReadAppPreference;
  uint16_t version = 0;
  uint16_t size = 0;          // the preference's whole size, as the handheld reports it
  std::vector<uint8_t> data;  // at most 0xFFFF bytes

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U16(v.version, "version");
    io.U16(v.size, "preference size");
    U16LengthAndData(io, v.data, "length", "preference data");
  }
};

// DLP 1.1 and later.
struct ReadAppPreferenceRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kReadAppPreference;
  using Result = AppPreference;
  FourCc creator{};
  uint16_t id = 0;
  uint16_t maxBytes = kDlpReadToEnd;
  uint8_t flags = 0;  // kDlpPreferenceBackedUp

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.Four(v.creator, "creator");
    io.U16(v.id, "preference id");
    io.U16(v.maxBytes, "byte count");  // kDlpReadToEnd: the whole preference
    io.U8(v.flags, "flags");
    io.Pad8("padding");
  }
};

// DLP 1.1 and later.
struct WriteAppPreferenceRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kWriteAppPreference;
  using Result = NoResult;
  FourCc creator{};
  uint16_t id = 0;
  uint16_t version = 0;
  uint8_t flags = 0;          // kDlpPreferenceBackedUp
  std::vector<uint8_t> data;  // at most 0xFFFF bytes

  // The data's length comes before the flags.
  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.Four(v.creator, "creator");
    io.U16(v.id, "preference id");
    io.U16(v.version, "version");
    uint16_t length = static_cast<uint16_t>(v.data.size());
    io.U16(length, "length");
    io.U8(v.flags, "flags");
    io.Pad8("padding");
    io.Bytes(v.data, length, "preference data");
  }
};

}  // namespace sormel::palm
