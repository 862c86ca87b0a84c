/*
 * Turns the ini text of the service's configuration into a ServeConfig and answers questions about
 * it. ReadServeConfig feeds the file line by line through ReadLine, which opens sections with
 * StartSection and passes keys to OnKey, and from there to the handler for [serve] or for a user.
 * They share one Reading, which holds the current section, the keys seen so far and the place
 * where problems go. A bad entry is noted and reading goes on, so one run shows many mistakes at
 * once. Paths are resolved and checked against the file system only after the last line, as are
 * rules that span sections.
 */
#include "host/serve_config.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "base/numbers.h"
#include "host/line_open.h"
#include "platform/os/usb.h"

namespace sormel::host {

namespace {

namespace fs = std::filesystem;

// The upper bounds ParseCount is given; the messages print the same constants, so changing one
// here keeps both in step.
constexpr int kMaxWorkers = 64;
constexpr int kMaxGreetings = 1024;
constexpr int kMaxSeconds = 86400;
// The blank at the end is part of the prefix: [users] does not match it and is reported as an
// unknown section.
constexpr char kUserSection[] = "user ";

// Also cuts \r, which matters because the file is opened in binary mode and a CRLF file leaves one
// at the end of each line.
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Empty items are dropped, so "a, ,b," gives a and b, and an empty text gives an empty list.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string item =
        Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

// The file read line by line: the section headers, then KEY = VALUE (or
// KEY: VALUE) lines, as ini files are read everywhere (the profile's reader
// too): a ; after a blank starts a comment, so does a ; or # at the start
// of a line, and a file may begin with a UTF-8 byte order mark (Notepad
// writes one). Every problem names its line.
struct Reading {
  std::ifstream file;
  std::string where;  // the file's name, for messages
  int line = 0;
  // Empty until the first good header; OnKey relies on that to refuse a key that stands before any
  // section.
  std::string section;
  ServeConfig* config = nullptr;
  std::vector<std::string>* problems = nullptr;
  // Filled by OnKey for keys whether their value was good or not; ReadServeConfig looks here for
  // the line to name in its later checks.
  std::map<std::string, int> seen;  // "section\nkey" -> line
  // Set by a header that was refused as unknown, so that its keys do not each add a problem of
  // their own.
  bool inUnknownSection = false;

  void Problem(const std::string& text) const {
    problems->push_back(where + ":" + std::to_string(line) + ": " + text);
  }
};

// Longer lines are refused rather than read without bound.
constexpr size_t kMaxLine = 4096;

// Declared ahead because ReadLine calls it, while its definition needs the two key handlers
// further down.
void OnKey(Reading& reading, const std::string& key, const std::string& value);

void StartSection(Reading& reading, const std::string& text) {
  const size_t close = text.find(']');
  // The former section stays in force here, but the problem noted already keeps the file from
  // being accepted.
  if (close == std::string::npos) {
    reading.Problem(text + ": a section header ends with ]");
    return;
  }
  reading.section = Trim(text.substr(1, close - 1));
  reading.inUnknownSection = false;
  // rfind with position 0 only tests the start of the string, so this is a prefix check and not a
  // search.
  if (reading.section.rfind(kUserSection, 0) == 0) {
    ServeUser user;
    // Blanks around the name are cut and those inside it kept: "[user   Jane Doe]" names the same
    // user as "[user Jane Doe]".
    user.name = Trim(reading.section.substr(std::strlen(kUserSection)));
    user.line = reading.line;
    const auto same = std::find_if(reading.config->users.begin(), reading.config->users.end(),
                                   [&](const ServeUser& other) { return other.name == user.name; });
    if (user.name.empty()) {
      reading.Problem("[" + reading.section + "]: give the handheld's user name");
    } else if (same != reading.config->users.end()) {
      reading.Problem("[" + reading.section + "]: user " + user.name +
                      " is configured already, on line " + std::to_string(same->line));
    } else {
      // The user is added at its header, before any key is read, so a section with no keys at all
      // still reaches the check for a missing folder.
      reading.config->users.push_back(user);
    }
  } else if (reading.section != "serve") {
    reading.Problem("[" + reading.section +
                    "]: unknown section (sections are [serve] and [user NAME])");
    reading.inUnknownSection = true;
  }
}

void ReadLine(Reading& reading, std::string text) {
  // Counted before anything can return, so blank lines and comments count too and the numbers
  // match what an editor shows.
  ++reading.line;
  // Has to come before Trim and the tests on text[0]: the mark's bytes are not blanks, and a
  // [serve] header on the first line would not be seen as one behind them.
  if (reading.line == 1 && text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  // A line that starts with blanks is a line like any other, never the
  // rest of the line before it.
  text = Trim(text);
  if (text.size() > kMaxLine) {
    reading.Problem("the line is longer than " + std::to_string(kMaxLine) + " characters");
    return;
  }
  if (text.empty() || text[0] == ';' || text[0] == '#') return;
  if (text[0] == '[') {
    StartSection(reading, text);
    return;
  }
  // A ; after a blank starts a comment; the key ends at the first = or :
  // before it.
  for (size_t i = 1; i < text.size(); ++i) {
    // The blank is required, so "a;b" stays whole while "14238 ; home" becomes "14238". Cutting
    // here, before the key is split off, also keeps an = inside a comment from being taken for the
    // separator.
    if (text[i] == ';' && (text[i - 1] == ' ' || text[i - 1] == '\t')) {
      text = Trim(text.substr(0, i));
      break;
    }
  }
  const size_t end = text.find_first_of("=:");
  if (end == std::string::npos) {
    reading.Problem(text + ": expected KEY = VALUE");
    return;
  }
  OnKey(reading, Trim(text.substr(0, end)), Trim(text.substr(end + 1)));
}

// A whole number from 1 to `most`.
bool ParseCount(const std::string& value, int most, int* count) {
  // The number goes into a wide local first, and *count is written only on success, so a refused
  // value leaves the setting's default in place.
  uint64_t n = 0;
  if (!ParseUnsigned(value, uint64_t(most), &n, /*hex=*/false) || n == 0) return false;
  *count = int(n);
  return true;
}

// Takes ADDR or ADDR/BITS; without a slash the range is the single address, as /32. *range may be
// partly written when this returns false, so the caller must drop it then.
bool ParseAllow(const std::string& text, AllowRange* range) {
  const size_t slash = text.find('/');
  uint64_t bits = 32;
  if (!ParseIpv4(text.substr(0, slash), &range->network)) return false;
  if (slash != std::string::npos &&
      !ParseUnsigned(text.substr(slash + 1), 32, &bits, /*hex=*/false)) {
    return false;
  }
  range->text = text;
  // /0 is handled apart because shifting a 32-bit value by 32 is undefined. For /24 the shift is 8
  // and the mask 0xFFFFFF00.
  range->mask = bits == 0 ? 0 : uint32_t(0xFFFFFFFFu << (32 - bits));
  range->network &= range->mask;
  return true;
}

void OnServeKey(Reading& reading, const std::string& key, const std::string& value) {
  ServeConfig& config = *reading.config;
  const std::string setting = key + " = " + value;
  if (key == "listen") {
    config.listen.clear();
    for (const std::string& item : SplitList(value)) {
      ServeAddress address;
      std::string why;
      address.text = item;
      if (!ParseListenAddress(item, &address.address, &address.port, &why)) {
        reading.Problem("listen: " + item +
                        ": expected [ADDR:]PORT, e.g. 14238 or "
                        "127.0.0.1:14238");
        continue;
      }
      // Only the form of the address is checked, and the number is thrown away, since the listener
      // keeps the text. An empty address means every address of the machine and skips the check.
      uint32_t ignored = 0;
      if (!address.address.empty() && !ParseIpv4(address.address, &ignored)) {
        reading.Problem("listen: " + item +
                        ": the address is an IPv4 address such as "
                        "192.168.1.10");
        continue;
      }
      config.listen.push_back(address);
    }
  } else if (key == "ports") {
    config.ports.clear();
    for (const std::string& item : SplitList(value)) {
      if (item == kUsbPort && !os::UsbSupported()) {
        reading.Problem(
            "ports: usb: this hotsync was built without USB (libusb-1.0); a USB handheld "
            "under the kernel's visor driver is a serial port (/dev/ttyUSB1)");
      } else if (std::find(config.ports.begin(), config.ports.end(), item) != config.ports.end()) {
        reading.Problem("ports: " + item + " is named twice");
      } else {
        config.ports.push_back(item);
      }
    }
  } else if (key == "workers" || key == "greetings") {
    const bool workers = key == "workers";
    const int most = workers ? kMaxWorkers : kMaxGreetings;
    if (!ParseCount(value, most, workers ? &config.workers : &config.greetings))
      reading.Problem(setting + ": give a number from 1 to " + std::to_string(most));
  } else if (key == "time_limit" || key == "greet_limit" || key == "stop_limit") {
    int* target = key == "time_limit"    ? &config.timeLimitSeconds
                  : key == "greet_limit" ? &config.greetLimitSeconds
                                         : &config.stopLimitSeconds;
    if (!ParseCount(value, kMaxSeconds, target))
      reading.Problem(setting + ": give seconds from 1 to " + std::to_string(kMaxSeconds));
  } else if (key == "unknown") {
    // The word refuse is stored as the empty string, the value UserFor and the checks at the end
    // of ReadServeConfig take as no fallback user.
    config.unknown = value == "refuse" ? "" : value;
  } else if (key == "allow") {
    config.allow.clear();
    for (const std::string& item : SplitList(value)) {
      AllowRange range;
      if (!ParseAllow(item, &range)) {
        reading.Problem("allow: " + item + ": expected ADDR or ADDR/BITS, e.g. 192.168.1.0/24");
      } else {
        config.allow.push_back(range);
      }
    }
  } else if (key == "log") {
    config.log = value;
  } else if (key == "state") {
    if (value.empty()) reading.Problem("state: give the file the service keeps its state in");
    config.state = value;
  } else {
    reading.Problem(key +
                    ": unknown key of [serve] (listen, ports, workers, greetings, "
                    "time_limit, greet_limit, stop_limit, unknown, allow, log, state)");
  }
}

void OnUserKey(Reading& reading, const std::string& key, const std::string& value) {
  const std::string name = Trim(reading.section.substr(std::strlen(kUserSection)));
  auto user = std::find_if(reading.config->users.begin(), reading.config->users.end(),
                           [&](const ServeUser& u) { return u.name == name; });
  // A section whose header was refused has no user to fill, so its keys are passed over without a
  // further message.
  if (user == reading.config->users.end() || user->line > reading.line) return;  // said already
  if (key == "id") {
    uint64_t id = 0;
    if (value == "any") {
      // The user's id stays 0 here; it has a meaning only together with kFixed.
      user->idCheck = UserIdCheck::kAny;
    } else if (ParseUnsigned(value, UINT32_MAX, &id, /*hex=*/false) && id != 0) {
      user->idCheck = UserIdCheck::kFixed;
      user->id = uint32_t(id);
    } else {
      reading.Problem("id = " + value +
                      ": give the handheld's user id, a number from 1 to 4294967295, or any");
    }
    return;
  }
  // Picks the field by the key's name; the text is stored as written and made absolute only once
  // the whole file has been read.
  std::string* target = key == "folder"    ? &user->folder
                        : key == "profile" ? &user->profile
                        : key == "conduit" ? &user->conduit
                        : key == "backup"  ? &user->backup
                        : key == "install" ? &user->install
                                           : nullptr;
  if (target == nullptr) {
    reading.Problem(key +
                    ": unknown key of a user (folder, profile, conduit, backup, install, id)");
    return;
  }
  *target = value;
}

void OnKey(Reading& reading, const std::string& key, const std::string& value) {
  if (reading.inUnknownSection) return;
  if (reading.section.empty()) {
    reading.Problem(key + ": a key before any section");
    return;
  }
  // A newline can join the two because neither part can contain one, the file having been split at
  // newlines. The section's name is part of the key, so folder may appear once under each user,
  // and a second [serve] header may add keys but not repeat one.
  const std::string seenKey = reading.section + "\n" + key;
  const auto seen = reading.seen.find(seenKey);
  if (seen != reading.seen.end()) {
    reading.Problem(key + ": given already, on line " + std::to_string(seen->second));
    return;
  }
  // Recorded before the value is looked at, so a key with a bad value still counts as given and a
  // second one is reported as a repeat.
  reading.seen[seenKey] = reading.line;
  if (reading.section == "serve") {
    OnServeKey(reading, key, value);
  } else {
    OnUserKey(reading, key, value);
  }
}

// An empty path stays empty, which keeps its meaning of "not set" instead of turning into the
// configuration's folder. The rest is worked out on the text alone, so the path need not exist:
// with the folder /etc/sync, "jane/../bob" becomes /etc/sync/bob.
std::string FromConfigFolder(const fs::path& folder, const std::string& path) {
  if (path.empty()) return path;
  const fs::path p(path);
  return (p.is_absolute() ? p : folder / p).lexically_normal().string();
}

}  // namespace

// Builds the number with the first part in the highest byte, the order the masks of ParseAllow
// assume. *address is written only when the whole text is good.
bool ParseIpv4(const std::string& text, uint32_t* address) {
  uint32_t value = 0;
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    const size_t dot = text.find('.', start);
    // The first three parts must be followed by a dot and the fourth must not: "1.2.3" fails at
    // its third part, "1.2.3.4.5" at its fourth.
    if ((part < 3) != (dot != std::string::npos)) return false;
    uint64_t n = 0;
    const std::string digits = text.substr(start, part < 3 ? dot - start : std::string::npos);
    if (digits.empty() || digits.size() > 3 || !ParseUnsigned(digits, 255, &n, /*hex=*/false))
      return false;
    value = (value << 8) | uint32_t(n);
    // After the last part dot is npos and this wraps round to 0, which does no harm since the loop
    // ends there.
    start = dot + 1;
  }
  *address = value;
  return true;
}

// Names are compared exactly, upper and lower case included. The pointer is into this
// configuration's own users, so the caller must keep the configuration alive while using it.
const ServeUser* ServeConfig::UserFor(const std::string& name) const {
  for (const ServeUser& user : users)
    if (user.name == name) return &user;
  if (unknown.empty()) return nullptr;
  for (const ServeUser& user : users)
    if (user.name == unknown) return &user;
  return nullptr;
}

// The address must be in the form ParseIpv4 gives, first part highest. Ranges may overlap; the
// first match is enough.
bool ServeConfig::Allows(uint32_t address) const {
  if (allow.empty()) return true;
  for (const AllowRange& range : allow)
    if ((address & range.mask) == range.network) return true;
  return false;
}

// *config is reset first and filled as the file is read, so after a false return it holds a
// partial configuration that must not be put to use.
bool ReadServeConfig(const std::string& path, ServeConfig* config,
                     std::vector<std::string>* problems) {
  *config = ServeConfig{};
  config->path = path;
  problems->clear();
  Reading reading;
  reading.where = path;
  reading.config = config;
  reading.problems = problems;
  reading.file.open(path, std::ios::binary);
  if (!reading.file) {
    problems->push_back(path + ": cannot be read");
    return false;
  }
  // getline refills text on each round, so moving it into ReadLine is fine. A last line without a
  // newline is read like the others.
  for (std::string text; std::getline(reading.file, text);) ReadLine(reading, std::move(text));
  reading.line = 0;

  const std::string& where = path;
  // Line 0: the file as a whole.
  auto problem = [&](int line, const std::string& text) {
    problems->push_back(where + (line > 0 ? ":" + std::to_string(line) : "") + ": " + text);
  };
  if (config->listen.empty() && config->ports.empty() && reading.seen.count("serve\nlisten") == 0 &&
      reading.seen.count("serve\nports") == 0)
    problem(0, "[serve] listen, ports: give at least one [ADDR:]PORT to listen on or a port");
  if (config->users.empty()) problem(0, "no [user NAME] section: the service would serve nobody");

  std::error_code ec;
  // Made absolute before the parent is taken, because a bare "serve.ini" has an empty parent. The
  // paths built on it then stay right for a process with another working folder.
  const fs::path folder = fs::absolute(fs::path(path), ec).parent_path();
  config->log = FromConfigFolder(folder, config->log);
  config->state = FromConfigFolder(
      folder, config->state.empty() ? std::string(kDefaultServeStateName) : config->state);
  if (fs::is_directory(config->state, ec))
    problem(reading.seen["serve\nstate"], "state " + config->state + " is a folder");
  for (ServeUser& user : config->users) {
    const std::string section = "[user " + user.name + "]: ";
    user.folder = FromConfigFolder(folder, user.folder);
    user.profile = FromConfigFolder(folder, user.profile);
    user.conduit = FromConfigFolder(folder, user.conduit);
    user.backup = FromConfigFolder(folder, user.backup);
    user.install = FromConfigFolder(folder, user.install);
    // The folder is the one path a user must have; the others are checked only when they were
    // given.
    if (user.folder.empty()) {
      problem(user.line, section + "folder: give the folder the user's HotSyncs run in");
    } else if (!fs::is_directory(user.folder, ec)) {
      problem(user.line, section + "folder " + user.folder + " does not exist");
    }
    if (!user.profile.empty() && !fs::is_regular_file(user.profile, ec))
      problem(user.line, section + "profile " + user.profile + " does not exist");
    if (!user.conduit.empty() && !fs::is_regular_file(user.conduit, ec))
      problem(user.line, section + "conduit " + user.conduit + " does not exist");
    if (!user.install.empty() && !fs::is_directory(user.install, ec))
      problem(user.line, section + "install folder " + user.install + " does not exist");
    // Unlike the install folder, a backup folder may be missing; only something else in its place
    // is a problem.
    if (!user.backup.empty() && fs::exists(user.backup, ec) && !fs::is_directory(user.backup, ec))
      problem(user.line, section + "backup folder " + user.backup + " is a file");
  }
  // Checked here because the user's section may come after the unknown key. Without it a misspelt
  // name would make UserFor refuse each unknown handheld with nothing said about why.
  if (!config->unknown.empty() &&
      std::none_of(config->users.begin(), config->users.end(),
                   [&](const ServeUser& u) { return u.name == config->unknown; })) {
    problem(reading.seen["serve\nunknown"],
            "unknown = " + config->unknown + ": no [user " + config->unknown + "] section");
  }
  return problems->empty();
}

// Shows the values as they stand after reading: defaults filled in and paths absolute. Empty
// settings are put into words, such as "any peer" for an empty allow list.
std::vector<std::string> DescribeServeConfig(const ServeConfig& config) {
  std::vector<std::string> lines;
  for (const ServeAddress& address : config.listen) {
    lines.push_back("listen: " + (address.address.empty() ? "every address" : address.address) +
                    ", port " + std::to_string(address.port));
  }
  for (const std::string& port : config.ports) lines.push_back("port: " + port);
  std::string allow;
  for (const AllowRange& range : config.allow) allow += (allow.empty() ? "" : ", ") + range.text;
  lines.push_back("allow: " + (allow.empty() ? std::string("any peer") : allow));
  lines.push_back("workers: " + std::to_string(config.workers) + ", greetings at once " +
                  std::to_string(config.greetings) + ", time limit " +
                  std::to_string(config.timeLimitSeconds) + " s, greeting limit " +
                  std::to_string(config.greetLimitSeconds) + " s, stop limit " +
                  std::to_string(config.stopLimitSeconds) + " s");
  lines.push_back("unknown handhelds: " + (config.unknown.empty() ? std::string("refused")
                                                                  : "served as " + config.unknown));
  lines.push_back("log: " + (config.log.empty() ? std::string("standard output") : config.log));
  lines.push_back("state: " + config.state);
  for (const ServeUser& user : config.users) {
    std::string line = "user " + user.name + ": folder " + user.folder;
    if (!user.profile.empty()) line += ", profile " + user.profile;
    if (!user.conduit.empty()) line += ", conduit " + user.conduit;
    if (!user.backup.empty()) line += ", backup " + user.backup;
    if (!user.install.empty()) line += ", install " + user.install;
    // Nothing is added for kLearn, so a line without a word on the id means that it is learnt from
    // the first HotSync that ends well.
    if (user.idCheck == UserIdCheck::kFixed) line += ", user id " + std::to_string(user.id);
    if (user.idCheck == UserIdCheck::kAny) line += ", any user id";
    lines.push_back(line);
  }
  return lines;
}

}  // namespace sormel::host
