// The recorded HotSync sessions of real handhelds (palm-sync's test data,
// kept beside the project in ../shared/palm-sync-testdata and read at test
// time): a reader for their JSON and the packets they hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "palm/link/frame.h"

namespace sormel::palm::testing {

// One entry of a recording: bytes the desktop wrote or the handheld sent.
struct Chunk {
  bool fromDesktop = false;
  std::vector<uint8_t> bytes;
};

// Reads the one JSON shape the recordings have: a list of objects, each with
// "type" ("read" or "write") and "data" (hex). False, with *error, on
// anything else.
bool ParseRecording(std::string_view json, std::vector<Chunk>* chunks, std::string* error);

// A packet and who sent it, in the order the packets completed.
struct Packet {
  bool fromDesktop = false;
  Frame frame;
};

struct Recording {
  std::string name;  // the file name
  bool overUsb = false;  // *.usb.json
  std::vector<Chunk> chunks;
  std::vector<Packet> packets;  // cut by FrameDecoder, one per direction
};

// The folder of the recordings, or "" when it is not there.
std::string RecordingsFolder();

// Every *.json recording in the folder, sorted by name, read, parsed and cut
// into packets. False, with *error, when a file cannot be read or parsed or
// its bytes do not cut into whole packets.
bool LoadRecordings(std::vector<Recording>* recordings, std::string* error);

// Bytes from hex digits; spaces are skipped.
std::vector<uint8_t> FromHex(std::string_view hex);

}  // namespace sormel::palm::testing
