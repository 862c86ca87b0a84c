/*
 * Works out from a systemd unit's text whether its sandbox and its user let the service write in
 * the folders a configuration names. ReadServiceUnit sends the unit and then its drop-ins through
 * ReadUnitFile and OnServiceKey into one ServiceUnit, so what is read later replaces or adds to
 * what came before. AccessUnder turns that record into folder rules and picks the one that decides
 * for a path. CheckUnderUnit asks it about each configured folder, tries the user's own rights
 * only where the unit permits writing, and gathers problems and the lines of a helpful drop-in.
 */
#include "host/service_unit.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "platform/os/os.h"

namespace sormel::host {

namespace {

namespace fs = std::filesystem;

// Text of blanks alone returns early; past that check a last non-blank character must exist, so
// the length below cannot go wrong.
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A value's words, as systemd splits them: at blanks, a word in quotes
// whole.
std::vector<std::string> Words(const std::string& value) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < value.size()) {
    if (value[i] == ' ' || value[i] == '\t') {
      ++i;
      continue;
    }
    std::string word;
    // Only a blank outside quotes ends a word, and quotes may open in its middle: a"b c"d is the
    // one word ab cd.
    while (i < value.size() && value[i] != ' ' && value[i] != '\t') {
      if (value[i] == '"' || value[i] == '\'') {
        const char quote = value[i++];
        while (i < value.size() && value[i] != quote) word += value[i++];
        // Steps over the closing quote. When the quote is never closed, i ends one past the size,
        // which both loops' i < value.size() still stops at.
        ++i;
      } else {
        word += value[i++];
      }
    }
    words.push_back(word);
  }
  return words;
}

// A path list's entry without its "-" (may be missing) and "+" (below
// RootDirectory=) marks.
std::string PathOf(std::string word) {
  while (!word.empty() && (word[0] == '-' || word[0] == '+')) word.erase(0, 1);
  // Works on the text alone: /srv/./a/../b becomes /srv/b, and no link on the disk is followed.
  return fs::path(word).lexically_normal().string();
}

// systemd's booleans, and the words of ProtectSystem= and ProtectHome=:
// "" for off, "yes" for on, else the word.
std::string Switch(const std::string& value) {
  // An empty value counts as off, so a drop-in with a bare ProtectHome= lifts what the unit set.
  for (const char* off : {"no", "false", "off", "0", ""})
    if (value == off) return "";
  for (const char* on : {"yes", "true", "on", "1"})
    if (value == on) return "yes";
  // Words such as strict, full, read-only and tmpfs come back as they are, for AccessUnder to
  // compare; an unknown word is not refused here.
  return value;
}

// Appends, so repeated lines and drop-ins add up: "-/srv/a +/srv/b" adds /srv/a and /srv/b to the
// list already there.
void AddPaths(const std::string& value, std::vector<std::string>* paths) {
  if (Trim(value).empty()) {
    paths->clear();  // an empty setting forgets the ones before it
    return;
  }
  for (const std::string& word : Words(value)) paths->push_back(PathOf(word));
}

// Takes one assignment at a time, in the order read: single values are replaced, lists grow. A key
// that no branch and no row of ownFolders knows changes nothing.
void OnServiceKey(ServiceUnit* unit, const std::string& key, const std::string& value) {
  const std::pair<const char*, const char*> ownFolders[] = {{"StateDirectory", "/var/lib/"},
                                                            {"LogsDirectory", "/var/log/"},
                                                            {"CacheDirectory", "/var/cache/"}};
  if (key == "User") {
    unit->user = value;
  } else if (key == "Group") {
    unit->group = value;
  } else if (key == "SupplementaryGroups") {
    // No return is needed after the clearing: an empty value has no words, so the loop adds none.
    if (value.empty()) unit->supplementaryGroups.clear();
    for (const std::string& word : Words(value)) unit->supplementaryGroups.push_back(word);
  } else if (key == "ProtectSystem") {
    unit->protectSystem = Switch(value);
  } else if (key == "ProtectHome") {
    unit->protectHome = Switch(value);
  } else if (key == "PrivateTmp") {
    unit->privateTmp = !Switch(value).empty();
  } else if (key == "ReadWritePaths") {
    AddPaths(value, &unit->readWritePaths);
  } else if (key == "ReadOnlyPaths") {
    AddPaths(value, &unit->readOnlyPaths);
  } else if (key == "InaccessiblePaths") {
    AddPaths(value, &unit->inaccessiblePaths);
  } else if (key == "ExecStart") {
    // Forgets the file of an earlier ExecStart=, so that a later one without --config leaves
    // config empty instead of keeping a stale name.
    unit->config.clear();
    const std::vector<std::string> words = Words(value);
    for (size_t i = 0; i < words.size(); ++i) {
      // Both spellings count, and the last on the line wins. A --config at the very end has no
      // word after it and is passed over; 9 below is the length of "--config=".
      if (words[i] == "--config" && i + 1 < words.size()) unit->config = words[i + 1];
      if (words[i].rfind("--config=", 0) == 0) unit->config = words[i].substr(9);
    }
  } else {
    for (const auto& [name, base] : ownFolders) {
      if (key != name) continue;
      if (value.empty()) {
        // Forgets only the folders of this key, told by the setting text kept beside each: an
        // empty LogsDirectory= leaves those of StateDirectory= alone.
        std::erase_if(unit->ownFolders,
                      [&](const auto& folder) { return folder.second.rfind(key + "=", 0) == 0; });
      }
      for (const std::string& word : Words(value)) {
        // Whatever follows a colon is cut off: StateDirectory=palm:old gives /var/lib/palm with
        // the setting StateDirectory=palm.
        const std::string folder = word.substr(0, word.find(':'));
        unit->ownFolders.push_back(
            {fs::path(std::string(base) + folder).lexically_normal().string(), key + "=" + folder});
      }
    }
  }
}

// Adds to what *unit already holds; ReadServiceUnit clears it once, before the first file. A file
// that cannot be opened returns false and leaves *unit as it was.
bool ReadUnitFile(const std::string& path, ServiceUnit* unit) {
  std::ifstream in(path);
  if (!in) return false;
  unit->files.push_back(path);
  // Starts empty for each file, so a drop-in needs its own [Service] header before its keys count.
  std::string section;
  std::string pending;  // a line continued with a backslash at its end
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    if (pending.empty() && (line.empty() || line[0] == '#' || line[0] == ';')) continue;
    if (!line.empty() && line.back() == '\\') {
      // The backslash gives way to a blank, which keeps the words apart: "ReadOnlyPaths=/a\"
      // followed by "/b" is read as "ReadOnlyPaths=/a /b".
      pending += line.substr(0, line.size() - 1) + " ";
      continue;
    }
    line = pending + line;
    pending.clear();
    if (line[0] == '[') {
      // For "[Service]" the bracket is at 8, so 7 characters are taken from position 1.
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    // The first equals sign splits, so one in the value, as in ExecStart=/usr/bin/x
    // --config=/etc/y, stays in the value.
    const size_t equals = line.find('=');
    if (section != "Service" || equals == std::string::npos) continue;
    OnServiceKey(unit, Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)));
  }
  return true;
}

// A bare prefix is not enough, the next character must be a slash: /var/lib covers /var/lib/palm
// but not /var/library. The root needs its own case, as it already ends in that slash.
bool Covers(const std::string& folder, const std::string& path) {
  if (folder == "/") return true;
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          path[folder.size()] == '/');
}

}  // namespace

bool ReadServiceUnit(const std::string& unitPath, const std::vector<std::string>& dropInFolders,
                     ServiceUnit* unit, std::string* why) {
  *unit = ServiceUnit{};
  if (!ReadUnitFile(unitPath, unit)) {
    *why = "the unit " + unitPath + " cannot be read";
    return false;
  }
  // By name, the first folder's file of each name.
  std::map<std::string, std::string> dropIns;
  for (const std::string& folder : dropInFolders) {
    std::error_code ec;
    // A folder that is missing or cannot be listed sets ec and adds nothing more; names found
    // before the error stay.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (it->path().extension() == ".conf" && dropIns.count(name) == 0)
        dropIns[name] = it->path().string();
    }
  }
  // The map goes by name, whichever folder a file came from: 10-a.conf from /usr is read before
  // 20-b.conf from /etc. A drop-in that cannot be opened is skipped and does not appear in
  // unit->files.
  for (const auto& [name, path] : dropIns) ReadUnitFile(path, unit);
  return true;
}

std::string InstalledServiceUnitPath() {
  const std::string local = std::string("/etc/systemd/system/") + kServiceUnitName;
  std::error_code ec;
  // The packaged path is returned without a look at the disk; when it is missing too,
  // ReadServiceUnit says so.
  return fs::is_regular_file(local, ec) ? local : kInstalledServiceUnit;
}

std::vector<std::string> InstalledDropInFolders() {
  std::vector<std::string> folders;
  for (const char* base : {"/etc/systemd/system/", "/run/systemd/system/",
                           "/usr/local/lib/systemd/system/", "/usr/lib/systemd/system/"}) {
    // The order matters to ReadServiceUnit, which keeps the first file of each name: one under
    // /etc hides its namesake under /usr/lib.
    folders.push_back(std::string(base) + kServiceUnitName + ".d");
    folders.push_back(std::string(base) + "service.d");
  }
  return folders;
}

SandboxAccess AccessUnder(const ServiceUnit& unit, const std::string& path, std::string* setting) {
  struct Rule {
    std::string folder;
    SandboxAccess access;
    std::string setting;
  };
  std::vector<Rule> rules;
  const std::string system = "ProtectSystem=" + unit.protectSystem;
  if (unit.protectSystem == "strict") {
    // The root covers every absolute path, but at length 1 it yields to any deeper rule, such as
    // one of ReadWritePaths=.
    rules.push_back({"/", SandboxAccess::kReadOnly, system});
  } else if (!unit.protectSystem.empty()) {
    for (const char* folder : {"/usr", "/boot", "/efi"})
      rules.push_back({folder, SandboxAccess::kReadOnly, system});
    if (unit.protectSystem == "full") rules.push_back({"/etc", SandboxAccess::kReadOnly, system});
  }
  if (!unit.protectHome.empty()) {
    // Both "yes" and "tmpfs" end as kHidden; read-only alone leaves the folders visible.
    const SandboxAccess home =
        unit.protectHome == "read-only" ? SandboxAccess::kReadOnly : SandboxAccess::kHidden;
    for (const char* folder : {"/home", "/root", "/run/user"})
      rules.push_back({folder, home, "ProtectHome=" + unit.protectHome});
  }
  if (unit.privateTmp) {
    for (const char* folder : {"/tmp", "/var/tmp"})
      rules.push_back({folder, SandboxAccess::kPrivate, "PrivateTmp=yes"});
  }
  for (const std::string& folder : unit.readOnlyPaths)
    rules.push_back({folder, SandboxAccess::kReadOnly, "ReadOnlyPaths=" + folder});
  for (const std::string& folder : unit.inaccessiblePaths)
    rules.push_back({folder, SandboxAccess::kHidden, "InaccessiblePaths=" + folder});
  for (const std::string& folder : unit.readWritePaths)
    rules.push_back({folder, SandboxAccess::kWrite, "ReadWritePaths=" + folder});
  for (const auto& [folder, name] : unit.ownFolders)
    rules.push_back({folder, SandboxAccess::kWrite, name});

  // Folders covering the same path are all prefixes of it, so the longest is the deepest. With
  // ProtectSystem=strict and StateDirectory=palm, /var/lib/palm/log matches "/" (1) and
  // /var/lib/palm (13): write. At equal length the rule added later wins, so the order of the
  // blocks above is part of the result.
  const Rule* deepest = nullptr;
  for (const Rule& rule : rules) {
    if (Covers(rule.folder, path) &&
        (deepest == nullptr || rule.folder.size() >= deepest->folder.size()))
      deepest = &rule;
  }
  *setting = deepest != nullptr ? deepest->setting : "";
  // Without a rule the unit does not stand in the way; whether the user may write is left to
  // CheckUnderUnit.
  return deepest != nullptr ? deepest->access : SandboxAccess::kWrite;
}

void CheckUnderUnit(const ServeConfig& config, const ServiceUnit& unit,
                    std::vector<std::string>* problems, std::vector<std::string>* dropIn) {
  problems->clear();
  dropIn->clear();
  std::vector<std::string> groups = unit.supplementaryGroups;
  if (!unit.group.empty()) groups.insert(groups.begin(), unit.group);
  const std::string user = unit.user.empty() ? "root" : unit.user;
  os::Account account;
  std::string why;
  // An unknown account is reported once here and its rights are then not asked about per folder;
  // the sandbox is still checked.
  const bool known = os::LookUpAccount(user, groups, &account, &why);
  if (!known) problems->push_back("the unit's User=" + user + ", Group=: " + why);

  // Each folder once, with what it is to the configuration.
  std::vector<std::pair<std::string, std::string>> folders;
  auto add = [&](const std::string& what, const std::string& path, bool file) {
    if (path.empty()) return;
    // A file is judged by the folder it lies in, while the message names the file itself.
    const std::string folder = file ? fs::path(path).parent_path().string() : path;
    folders.push_back({what + " " + path, folder});
  };
  add("log", config.log, true);
  add("state", config.state, true);
  for (const ServeUser& u : config.users) {
    const std::string section = "[user " + u.name + "]: ";
    add(section + "folder", u.folder, false);
    add(section + "profile", u.profile, true);
    add(section + "backup folder", u.backup, false);
    add(section + "install folder", u.install, false);
  }

  bool homeReadOnly = false;
  std::vector<std::string> allow;
  for (const auto& [what, folder] : folders) {
    std::error_code ec;
    // Follows links as far as the path exists and keeps the rest, since the rules compare text: a
    // link /srv/palm to /home/jane is judged as /home/jane.
    fs::path real = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    std::string setting;
    const SandboxAccess access = AccessUnder(unit, real.string(), &setting);
    if (access == SandboxAccess::kPrivate) {
      // Writing works here but in the wrong place, so this is a problem without a ReadWritePaths=
      // entry.
      problems->push_back(what + ": in the service's own " + real.string() + " (" + setting +
                          "), which nobody else sees and which goes when the service stops; "
                          "give a folder elsewhere");
    } else if (access != SandboxAccess::kWrite) {
      problems->push_back(what + ": the unit does not let the service write in " + real.string() +
                          " (" + setting + ")");
      homeReadOnly = homeReadOnly || setting.rfind("ProtectHome=", 0) == 0;
      // A folder not made yet: the one it will be made in.
      while (!fs::exists(real, ec) && real.has_relative_path()) real = real.parent_path();
      // Several missing folders can climb to the same parent: /srv/a/x and /srv/a/y both end at
      // /srv/a, which is listed once.
      if (std::find(allow.begin(), allow.end(), real.string()) == allow.end())
        allow.push_back(real.string());
    } else if (known && !os::AccountMayWriteIn(account, real.string(), &why)) {
      // Reached only when the unit permits the write, so a folder gets one line, and a user's
      // missing rights may show only after the sandbox is opened.
      problems->push_back(what + ": the service's user may not write there: " + why);
    }
  }
  if (allow.empty()) return;
  dropIn->push_back("[Service]");
  if (homeReadOnly) dropIn->push_back("ProtectHome=read-only");
  std::string line = "ReadWritePaths=";
  for (size_t i = 0; i < allow.size(); ++i) {
    // The value is split at blanks when read, so a path holding one goes in quotes.
    const bool blank = allow[i].find_first_of(" \t") != std::string::npos;
    line += (i ? " " : "") + (blank ? "\"" + allow[i] + "\"" : allow[i]);
  }
  dropIn->push_back(line);
}

}  // namespace sormel::host
