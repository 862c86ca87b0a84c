// The options of one HotSync (hotsync sync), and what they ask for once
// read and checked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/desktop_ids.h"
#include "host/line_open.h"
#include "palm/desktop/desktop_session.h"

namespace sormel::host {

// The command line as given.
struct SyncOptions {
  std::string handheld;
  std::string listen;
  std::string port;      // a serial port with the handheld's cradle
  std::string speed;     // empty: as the protocol starts (OpenLine)
  std::string protocol;  // empty: the serial stack
  int timeout = 0;       // seconds; 0: no limit to connect, a minute an answer
  std::string profile;
  std::string conduit;
  std::vector<std::string> faults;
  std::string backup;         // folder of database copies, written after the conduit
  std::string install;        // folder of database files, installed before the conduit
  std::string served;         // a connection hotsync serve greeted and handed over
  std::string servedLine;     // ... a serial port's: what it speaks, at what speed
  std::string servedUsb;      // ... a USB handheld's, which the worker opens again
  std::string servedDesktop;  // ... the service's PC id and the user id to give
  std::string restore;        // a backup put on the handheld before the conduit
  std::string user;           // with --restore: the user's name
  bool progress = false;      // the live line even when standard output is no terminal
  bool noProgress = false;    // no live line even on a terminal
};

// A failure staged in the Sync Manager: --fail OP:N:STATUS.
struct Fault {
  std::string text;  // as given: OP:N:STATUS
  std::string op;
  uint32_t nth = 0;
  int32_t status = 0;
};

// What the options ask for, read and checked.
struct SyncPlan {
  bool listening = false;
  bool cradle = false;
  bool served = false;
  // The handheld is reached over a link (not a folder).
  bool network() const { return listening || cradle || served; }
  std::string listenAddress;
  uint16_t listenPort = 0;
  std::string servedHandle;
  std::string servedPeer;
  palm::desktop::Greeting servedGreeting;
  uint8_t servedLastId = 0;
  uint64_t servedPort = 0;
  // What the handheld speaks on a line: told by its first bytes, unless given.
  LineProtocol lineProtocol = LineProtocol::kAuto;
  uint32_t lineSpeed = 0;  // not given: as the protocol starts (OpenLine)
  std::string profile;
  std::vector<Fault> faults;
  DesktopIds ids;
};

// Says what is wrong with the command on standard error: the exit status.
int UsageError(const std::string& text);

// Reads and checks the options, before anything is opened: kExitOk, or the
// exit status after saying what is wrong.
int CheckOptions(const SyncOptions& options, SyncPlan* plan);

}  // namespace sormel::host
