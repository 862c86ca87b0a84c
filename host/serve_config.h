// The configuration of hotsync serve: an ini file with a [serve] section
// and one [user NAME] section per handheld user.
//
//   [serve]
//   listen = 127.0.0.1:14238, 14239   ; [ADDR:]PORT, comma-separated
//   ports = /dev/ttyS0, /dev/ttyUSB0  ; serial ports with a cradle
//   workers = 4                       ; HotSyncs at once
//   greetings = 64                    ; connections being greeted at once
//   time_limit = 600                  ; seconds for one HotSync
//   greet_limit = 20                  ; seconds for a connection to say whose handheld it is
//   stop_limit = 30                   ; seconds running HotSyncs get to end on a stop
//   unknown = refuse                  ; or the user an unknown handheld is served as
//   allow = 127.0.0.0/8, 192.168.1.0/24
//   log = serve.jsonl                 ; default: standard output
//   state = serve-state.ini           ; the service's PC id and the users' handheld ids
//
//   [user Jane Doe]
//   folder = jane                     ; the HotSync's working folder (required)
//   profile = jane/win.ini            ; as hotsync sync --profile
//   conduit = ...                     ; as --conduit
//   backup = ...                      ; as --backup
//   install = ...                     ; as --install
//   id = 12345                        ; the user id of the user's handheld: a handheld
//                                     ; that gives another is refused (default: the id
//                                     ; learnt at the first HotSync; any: no check)
//
// Relative paths are taken from the configuration file's folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sormel::host {

struct ServeAddress {
  std::string text;     // as written
  std::string address;  // "" = every address of the machine
  uint16_t port = 0;    // 0 = a free one
};

// Peers whose IPv4 address, masked, is `network`.
struct AllowRange {
  std::string text;
  uint32_t network = 0;
  uint32_t mask = 0;
};

// How the service knows a user's handheld by its user id.
enum class UserIdCheck {
  kLearn,  // the id of the first HotSync that ends well, kept in the state file
  kFixed,  // the id the configuration gives
  kAny,    // none: any handheld that gives the name is the user's
};

struct ServeUser {
  std::string name;  // the handheld's user name, as the handheld gives it
  int line = 0;      // of its section header
  UserIdCheck idCheck = UserIdCheck::kLearn;
  uint32_t id = 0;  // kFixed: the id, not 0
  std::string folder;
  std::string profile;
  std::string conduit;
  std::string backup;
  std::string install;
};

struct ServeConfig {
  std::string path;
  std::vector<ServeAddress> listen;
  std::vector<std::string> ports;  // serial ports, each waited on for its handheld
  int workers = 4;
  // Connections being greeted at once; one beyond them is closed at once.
  // A thread each, for at most greetLimitSeconds.
  int greetings = 64;
  int timeLimitSeconds = 600;
  int greetLimitSeconds = 20;
  int stopLimitSeconds = 30;
  std::string unknown;            // "" = refuse; else the user's name
  std::vector<AllowRange> allow;  // empty = any peer
  std::string log;                // "" = standard output
  // The service's state (its PC id, the user ids learnt): by default
  // kDefaultServeStateName beside the configuration.
  std::string state;
  std::vector<ServeUser> users;

  // The user a handheld of `name` is served as: its own section, else the
  // `unknown` user; nullptr when it is refused.
  const ServeUser* UserFor(const std::string& name) const;
  // Whether a peer at this IPv4 address may connect.
  bool Allows(uint32_t address) const;
};

inline constexpr char kDefaultServeStateName[] = "serve-state.ini";

// Reads and checks the file. False, with each problem a line of
// *problems ("serve.ini:12: workers = 0: give a number from 1 to 64"),
// for a file that cannot be served as it stands.
bool ReadServeConfig(const std::string& path, ServeConfig* config,
                     std::vector<std::string>* problems);

// What a configuration serves, a line each, for hotsync serve --check.
std::vector<std::string> DescribeServeConfig(const ServeConfig& config);

// "192.168.1.33" to 0xC0A80121. False for anything else.
bool ParseIpv4(const std::string& text, uint32_t* address);

}  // namespace sormel::host
