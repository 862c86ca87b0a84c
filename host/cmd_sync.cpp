// hotsync sync: one HotSync of the conduit against a handheld folder.
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/data_folder.h"
#include "base/host_records.h"
#include "base/numbers.h"
#include "host/commands.h"
#include "host/conduit_library.h"
#include "host/desktop_state.h"
#include "host/handover.h"
#include "host/line_open.h"
#include "host/remote_handheld.h"
#include "host/results.h"
#include "host/terminal_output.h"
#include "host/worker_report.h"
#include "palm/desktop/backup_install.h"
#include "palm/desktop/user_info.h"
#include "palm/device/folder_handheld.h"
#include "palm/dlp/dlp_calls.h"
#include "palm/link/netsync.h"
#include "platform/os/os.h"
#include "standins/hslog/hslog.h"
#include "standins/profile/profile.h"
#include "standins/profile/profile_file.h"
#include "standins/syncmgr/fault_ops.h"
#include "standins/syncmgr/syncmgr_host.h"

namespace sormel::host {

namespace {

namespace fs = std::filesystem;

constexpr char kDefaultProfile[] = "win.ini";

struct SyncOptions {
  std::string handheld;
  std::string listen;
  std::string port;      // a serial port with the handheld's cradle
  std::string speed;     // empty: as the protocol starts (OpenLine)
  std::string protocol;  // empty: the serial stack
  int timeout = 0;       // seconds; 0: the defaults below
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
};

struct Fault {
  std::string text;  // as given: OP:N:STATUS
  std::string op;
  uint32_t nth = 0;
  int32_t status = 0;
};

// OP:N:STATUS. N counts from 1. STATUS is a signed decimal number or a 32-bit
// pattern in hexadecimal (0x...), and not 0, which would be no failure.
bool ParseFault(const std::string& faultText, Fault* fault, std::string* error) {
  const size_t first = faultText.find(':');
  const size_t second = first == std::string::npos ? first : faultText.find(':', first + 1);
  if (second == std::string::npos) {
    *error = "--fail " + faultText + ": expected OP:N:STATUS, e.g. read:3:0x4102";
    return false;
  }
  fault->text = faultText;
  fault->op = faultText.substr(0, first);
  bool known = false;
  for (const char* op : kSyncFaultOpNames) known = known || fault->op == op;
  if (!known) {
    *error = "--fail " + faultText + ": unknown operation '" + fault->op +
             "' (one of register, open, count, read, write, purge)";
    return false;
  }
  uint64_t nth = 0;
  if (!ParseUnsigned(faultText.substr(first + 1, second - first - 1), UINT32_MAX, &nth) ||
      nth == 0) {
    *error = "--fail " + faultText + ": N must be a call number from 1 up";
    return false;
  }
  fault->nth = uint32_t(nth);
  std::string statusText = faultText.substr(second + 1);
  const bool negative = !statusText.empty() && statusText[0] == '-';
  if (negative) statusText.erase(0, 1);
  const bool hex = statusText.size() > 1 && (statusText[1] == 'x' || statusText[1] == 'X');
  uint64_t status = 0;
  // Decimal: -2147483648..2147483647; hexadecimal: any 32-bit pattern.
  const uint64_t limit = hex ? UINT32_MAX : (negative ? uint64_t(INT32_MAX) + 1 : INT32_MAX);
  if ((negative && hex) || !ParseUnsigned(statusText, limit, &status) || status == 0) {
    *error =
        "--fail " + faultText + ": STATUS must be a non-zero 32-bit number (decimal or 0x hex)";
    return false;
  }
  fault->status = negative ? int32_t(-int64_t(status)) : int32_t(uint32_t(status));
  return true;
}

// The progress function is a plain function pointer without a context, so it
// finds the output through this, set while OpenConduit runs.
TerminalOutput* g_output = nullptr;

void ShowProgressText(const char* text) {
  if (g_output == nullptr) return;
  g_output->Line(std::string("progress: ") + (text != nullptr ? text : ""));
}

void ShowLogEntry(const char* text, int32_t activity, void* ctx) {
  static_cast<TerminalOutput*>(ctx)->Line("log: [" + std::to_string(activity) + "] " + text);
}

void ShowSyncMessage(const char* message, void* ctx) {
  static_cast<TerminalOutput*>(ctx)->ErrorLine(std::string("syncmgr: ") + message);
}

void ShowTransfer(const char* dbName, uint32_t recordsRead, uint32_t recordsWritten, void* ctx) {
  static_cast<TerminalOutput*>(ctx)->Progress(dbName, recordsRead, recordsWritten);
}

std::string DescribeResult(int32_t result) {
  std::string text = std::to_string(result);
  const char* meaning = ResultMeaning(result);
  if (result >= 0x4000) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04" PRIX32, uint32_t(result));
    text += std::string(" (") + hex + (meaning != nullptr ? std::string(", ") + meaning : "") + ")";
  } else if (meaning != nullptr) {
    text += std::string(" (") + meaning + ")";
  }
  return text;
}

// Without --timeout: a handheld may take its time to connect (or its user
// to press the HotSync button), but each of its answers must come within a
// minute.
constexpr int kDefaultAnswerTimeoutSeconds = 60;

void ShowListening(const std::string& where, void* ctx) {
  static_cast<TerminalOutput*>(ctx)->Line("listening: " + where +
                                          ", waiting for a handheld's Network HotSync");
}

// The HotSync log of this run, an entry a line, as the handheld shows it.
std::string HotSyncLogText() {
  std::string text;
  for (int32_t i = 0; i < HsLogEntryCount(); ++i) {
    const char* entry = nullptr;
    if (HsLogGetEntry(i, &entry, nullptr) == 0 && entry != nullptr)
      text += std::string(entry) + "\n";
  }
  return text;
}

// The folder handheld answering in-process: what `--handheld DIR` gives the
// backup and the install, through the same DLP calls as a network handheld.
class FolderExchange final : public palm::desktop::HandheldExchange {
 public:
  // Asks the handheld's system first, as over a link.
  explicit FolderExchange(palm::device::FolderHandheld& handheld) : handheld_(handheld) {
    palm::SysInfo system;
    std::string error;
    if (palm::DecodeAnswer<palm::ReadSysInfoRequest>(
            handheld_.Answer(palm::Encode(palm::ReadSysInfoRequest{})), &system, &error)) {
      version_ = palm::DlpVersionOfSystem(system);
    }
  }
  bool Call(const palm::DlpRequest& request, palm::DlpResponse* answer, std::string*) override {
    *answer = handheld_.Answer(request);
    return true;
  }
  palm::DlpVersion dlpVersion() const override { return version_; }

 private:
  palm::device::FolderHandheld& handheld_;
  palm::DlpVersion version_ = palm::kDlp10;
};

using palm::desktop::TransferNote;
using palm::desktop::TransferSummary;

std::string Quoted(const std::string& name) {
  return "\"" + name + "\"";
}

void ShowBackupNote(TerminalOutput& output, const TransferNote& note) {
  switch (note.kind) {
    case TransferNote::Kind::kBackedUp:
      output.Line("backup: " + Quoted(note.name) + " -> " + note.path);
      break;
    case TransferNote::Kind::kUnchanged:
      output.Line("backup: " + Quoted(note.name) + " unchanged");
      break;
    default:
      output.ErrorLine("hotsync: backup: " + Quoted(note.name) + " not backed up: " + note.why);
      break;
  }
}

// `what` is "install" or "restore".
void ShowInstallNote(TerminalOutput& output, const TransferNote& note,
                     const std::string& what = "install") {
  switch (note.kind) {
    case TransferNote::Kind::kInstalled:
      output.Line(what + ": " + note.path + " -> " + Quoted(note.name) +
                  (note.why.empty() ? "" : " (" + note.why + ")"));
      break;
    case TransferNote::Kind::kMoved:
      output.Line(what + ": " + note.path + " moved to " + note.to);
      break;
    default:
      output.ErrorLine("hotsync: " + what + ": " + note.path + " not " +
                       (what == "install" ? "installed" : "restored") + ": " + note.why);
      break;
  }
}

// The files installed but not moved stay in the folder, and the next
// HotSync installs them again.
void ShowMoveFailure(TerminalOutput& output, const TransferNote& note) {
  if (note.kind == TransferNote::Kind::kMoved) {
    ShowInstallNote(output, note);
  } else {
    output.ErrorLine("hotsync: install: " + note.path + " installed, but " + note.why);
  }
}

// The closing line of a backup or an install, and whether it went through.
bool ShowSummary(TerminalOutput& output, const char* what, const TransferSummary& summary,
                 const char* doneWord, const char* failedWord) {
  std::string line = std::string(what) + ": " + std::to_string(summary.done) + " " + doneWord;
  if (std::string(what) == "backup")
    line += ", " + std::to_string(summary.unchanged) + " unchanged";
  line += ", " + std::to_string(summary.failed) + " " + failedWord;
  output.Line(line);
  if (!summary.stopped.empty())
    output.ErrorLine("hotsync: " + std::string(what) + " stopped: " + summary.stopped);
  if (!summary.complete()) output.ErrorLine("hotsync: the " + std::string(what) + " is incomplete");
  return summary.complete();
}

TransferSummary RunInstall(palm::desktop::HandheldExchange& handheld, const std::string& folder,
                           TerminalOutput& output, std::vector<std::string>* installed,
                           const std::string& what = "install") {
  return palm::desktop::InstallFolder(
      handheld, folder, [&](const TransferNote& note) { ShowInstallNote(output, note, what); },
      installed);
}

// Moves the installed files once the handheld keeps their databases; false
// when one stayed.
bool MoveInstalled(const std::string& folder, const std::vector<std::string>& installed,
                   TerminalOutput& output) {
  const TransferSummary moved = palm::desktop::MoveInstalledFiles(
      folder, installed, [&](const TransferNote& note) { ShowMoveFailure(output, note); });
  return moved.complete();
}

TransferSummary RunBackup(palm::desktop::HandheldExchange& handheld, const std::string& folder,
                          TerminalOutput& output) {
  return palm::desktop::BackUpHandheld(
      handheld, folder, [&](const TransferNote& note) { ShowBackupNote(output, note); });
}

// The conduit's data folder: the folder of the profile's database path (the
// conduit's own default when there is none), with its separator.
std::string DataFolder() {
  char path[kPathCapacity] = {};
  GetProfileStringA(kSettingsSection, kDatabasePathKey, kDefaultDatabasePath, path, sizeof path);
  path[kPathCapacity - 1] = '\0';
  DriveAndFolderOf(path, path);
  return path;
}

// The event file the conduit appends to: "Events.TXT" in the data folder.
std::string EventFilePath() {
  return DataFolder() + kEventsFileStem + kTextFileExtension;
}

// What this desktop says to the handheld of itself and its user: its PC id,
// and the user id a handheld without one is given. `hotsync sync` keeps
// them in the data folder's state file; a service's worker is told them.
struct DesktopIds {
  uint32_t pcId = 0;
  uint32_t giveUserId = 0;  // for a handheld whose user id is 0
  std::string statePath;    // empty: a service keeps them
  DesktopState state;
};

// PCID:USERID, both decimal, the PC id not 0.
bool ParseServedDesktop(const std::string& text, DesktopIds* ids, std::string* why) {
  const size_t colon = text.find(':');
  uint64_t pc = 0, user = 0;
  if (colon == std::string::npos || !ParseUnsigned(text.substr(0, colon), UINT32_MAX, &pc, false) ||
      pc == 0 || !ParseUnsigned(text.substr(colon + 1), UINT32_MAX, &user, false)) {
    *why = "--served-desktop " + text + ": not what a service hands over";
    return false;
  }
  ids->pcId = uint32_t(pc);
  ids->giveUserId = uint32_t(user);
  return true;
}

// The desktop's state from the data folder's file, its PC id made (and the
// file written) the first time. False, with *why, when the file cannot be
// read or written.
bool LoadDesktopIds(DesktopIds* ids, std::string* why) {
  ids->statePath = DataFolder() + kDesktopStateFileName;
  if (!ReadDesktopState(ids->statePath, &ids->state, why)) return false;
  if (ids->state.pcId == 0) {
    ids->state.pcId = palm::desktop::RandomNonZeroId();
    if (!WriteDesktopState(ids->statePath, ids->state, why)) return false;
  }
  ids->pcId = ids->state.pcId;
  return true;
}

// The user id a handheld of `name` without one is given: the one this
// desktop knows for the user, else a new one.
uint32_t UserIdFor(const DesktopIds& ids, const std::string& name) {
  if (!ids.statePath.empty()) {
    const auto known = ids.state.userIds.find(name);
    if (known != ids.state.userIds.end()) return known->second;
    return palm::desktop::RandomNonZeroId();
  }
  return ids.giveUserId;
}

// The HotSync log a handheld without a user gets: it was reset, and is
// restored at the desktop.
constexpr char kBlankHandheldLog[] =
    "This handheld has no user: it was reset. Restore it from its backup at the desktop "
    "(hotsync sync --restore BACKUP --user NAME), then HotSync again.\n";

// The size of a file, 0 when it is not there.
uint64_t FileSizeOrZero(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : uint64_t(size);
}

// The lines of a file from offset `from` on.
uint64_t LinesFrom(const std::string& path, uint64_t from) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return 0;
  uint64_t lines = 0;
  if (os::SeekFile(file, from)) {
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
      for (size_t i = 0; i < n; ++i) lines += buffer[i] == '\n' ? 1 : 0;
  }
  std::fclose(file);
  return lines;
}

// What every desktop tells a handheld before it ends the sync: its user
// information (the last sync date; after a HotSync that went well this
// desktop's PC id, and a user id when it has none), and that it resets once
// the sync ends when a database installed asks for it. A handheld that
// refuses either fails nothing; *user gets the id given.
void EndOnHandheld(RemoteHandheld& remote, TerminalOutput& output, const DesktopIds& ids,
                   palm::UserInfo* user, bool succeeded,
                   const std::vector<std::string>& resetAfter) {
  std::string why;
  const uint32_t give = succeeded && user->userId == 0 && !user->userName.empty()
                            ? UserIdFor(ids, user->userName)
                            : 0;
  const palm::WriteUserInfoRequest write = palm::desktop::EndOfSyncUserInfo(
      *user, ids.pcId, succeeded, give, palm::desktop::DesktopNow());
  const RemoteHandheld::Outcome wrote = remote.Send(write, &why);
  if (wrote == RemoteHandheld::Outcome::kOk && (write.modFlags & palm::kDlpUserModUserId) != 0) {
    user->userId = write.userId;
    output.Line("user: " + Quoted(user->userName) + " was given user id " +
                std::to_string(write.userId));
  } else if (wrote == RemoteHandheld::Outcome::kRefused) {
    output.ErrorLine("hotsync: the handheld did not take its user information: " + why);
  }
  if (resetAfter.empty() || wrote == RemoteHandheld::Outcome::kBroken) return;
  if (remote.Send(palm::ResetSystemRequest{}, &why) == RemoteHandheld::Outcome::kOk) {
    output.Line("install: the handheld resets when the sync ends (" + Quoted(resetAfter.front()) +
                " asks for it)");
  } else {
    output.ErrorLine("hotsync: install: the handheld was asked to reset and did not: " + why);
  }
}

// Keeps the user id of a handheld that synced well, for its restore.
void RememberUser(DesktopIds& ids, const palm::UserInfo& user, TerminalOutput& output) {
  if (ids.statePath.empty() || user.userName.empty() || user.userId == 0) return;
  const auto known = ids.state.userIds.find(user.userName);
  if (known != ids.state.userIds.end() && known->second == user.userId) return;
  ids.state.userIds[user.userName] = user.userId;
  std::string why;
  if (!WriteDesktopState(ids.statePath, ids.state, &why))
    output.ErrorLine("hotsync: this desktop's state could not be written: " + why);
}

// A service's worker ends with its report for the service, however its
// HotSync ends once it has begun to say anything.
class ReportOnReturn {
 public:
  ReportOnReturn(bool served, TerminalOutput& output) : served_(served), output_(output) {}
  ~ReportOnReturn() {
    if (!served_) return;
    report.error = output_.firstProblem();
    output_.Line(FormatWorkerReport(report));
  }
  ReportOnReturn(const ReportOnReturn&) = delete;
  ReportOnReturn& operator=(const ReportOnReturn&) = delete;

  WorkerReport report;

 private:
  bool served_;
  TerminalOutput& output_;
};

// ---- One HotSync, in phases ----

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
int UsageError(const std::string& text) {
  std::fprintf(stderr, "hotsync: %s\n", text.c_str());
  return kExitUsage;
}

// Reads and checks the options, before anything is opened: kExitOk, or the
// exit status after saying what is wrong.
int CheckOptions(const SyncOptions& options, SyncPlan* plan) {
  plan->listening = !options.listen.empty();
  plan->cradle = !options.port.empty();
  plan->served = !options.served.empty();
  if (int(plan->listening) + int(plan->cradle) + int(plan->served) +
          int(!options.handheld.empty()) !=
      1) {
    return UsageError(
        "give the handheld, either a folder with --handheld DIR, a network HotSync with --listen "
        "[ADDR:]PORT or a cradle with --port DEVICE");
  }
  std::string why;
  // A port's handle is a number; a connection is found by the name it was
  // handed over under.
  if (plan->served &&
      (!ParseServedText(options.served, &plan->servedHandle, &plan->servedLastId,
                        &plan->servedGreeting, &plan->servedPeer, &why) ||
       (!options.servedDesktop.empty() &&
        !ParseServedDesktop(options.servedDesktop, &plan->ids, &why)) ||
       (!options.servedLine.empty() && options.servedUsb.empty() &&
        !ParseUnsigned(plan->servedHandle, INT64_MAX, &plan->servedPort, /*hex=*/false)))) {
    return UsageError(why.empty() ? "--served: not a connection" : why);
  }
  if (plan->listening &&
      !ParseListenAddress(options.listen, &plan->listenAddress, &plan->listenPort, &why)) {
    return UsageError(why);
  }
  if ((!options.protocol.empty() &&
       !ParseLineProtocol(options.protocol, &plan->lineProtocol, &why)) ||
      (!options.speed.empty() && !ParseLineSpeed(options.speed, &plan->lineSpeed, &why))) {
    return UsageError(why);
  }
  if (options.timeout < 0) {
    return UsageError("--timeout " + std::to_string(options.timeout) +
                      ": give a number of seconds from 1 up");
  }
  std::error_code ec;
  if (!plan->network() && !fs::is_directory(options.handheld, ec)) {
    return UsageError("handheld folder " + options.handheld +
                      " does not exist; give a folder of .pdb files with --handheld DIR");
  }
  if (!options.restore.empty() && !plan->listening && !plan->cradle)
    return UsageError("--restore puts a backup on a handheld on a link: give --listen or --port");
  if (!options.user.empty() && options.restore.empty())
    return UsageError("--user names the user of a restored handheld: give --restore");
  if (options.user.size() > palm::kDlpMaxUserName ||
      options.user.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
    return UsageError("--user: a user name is at most " + std::to_string(palm::kDlpMaxUserName) +
                      " bytes on one line");
  }
  if (!options.restore.empty() && !fs::is_directory(options.restore, ec)) {
    return UsageError("restore folder " + options.restore +
                      " does not exist; give a backup folder of .pdb and .prc files with "
                      "--restore DIR");
  }
  if (!options.install.empty() && !fs::is_directory(options.install, ec)) {
    return UsageError("install folder " + options.install +
                      " does not exist; give a folder of .pdb and .prc files with --install DIR");
  }
  if (!options.backup.empty() && fs::exists(options.backup, ec) &&
      !fs::is_directory(options.backup, ec)) {
    return UsageError("backup folder " + options.backup +
                      " is a file; give a folder with --backup DIR");
  }
  plan->profile = options.profile;
  if (!plan->profile.empty() && !fs::is_regular_file(plan->profile, ec)) {
    return UsageError("profile file " + plan->profile +
                      " does not exist; give a win.ini-style file");
  }
  if (plan->profile.empty() && fs::is_regular_file(kDefaultProfile, ec))
    plan->profile = kDefaultProfile;
  for (const std::string& faultText : options.faults) {
    Fault fault;
    if (!ParseFault(faultText, &fault, &why)) return UsageError(why);
    plan->faults.push_back(fault);
  }
  return kExitOk;
}

// The transport of a connection a service handed over, or nullptr with
// *why.
std::unique_ptr<palm::MessageTransport> ServedTransport(const SyncOptions& options,
                                                        const SyncPlan& plan, int answerMs,
                                                        std::string* why) {
  if (options.servedLine.empty()) {
    os::TcpSocket socket;
    if (!os::AdoptTcpSocket(plan.servedHandle, &socket, why)) return nullptr;
    return palm::NetSyncTransport::OverTcp(std::move(socket), answerMs);
  }
  if (!options.servedUsb.empty()) {
    return ServedLineTransport(
        options.servedLine,
        [&](uint32_t, std::string* failure) { return OpenServedUsb(options.servedUsb, failure); },
        answerMs, why);
  }
  return ServedLineTransport(
      options.servedLine,
      [&](uint32_t baud, std::string*) -> std::unique_ptr<os::ByteStream> {
        return os::AdoptSerialPort(intptr_t(plan.servedPort), plan.servedPeer, baud);
      },
      answerMs, why);
}

// Connects the handheld on a link (*remote; a folder handheld needs none),
// greets it and starts the sync: kExitOk, or the exit status after saying
// why not. A handheld without a user (a hard reset) is nobody's: it is
// touched only to be restored, and then needs a name; otherwise its
// HotSync is cancelled.
int ConnectHandheld(const SyncOptions& options, const SyncPlan& plan, TerminalOutput& output,
                    std::unique_ptr<RemoteHandheld>* remote) {
  const std::string profileText =
      plan.profile.empty() ? ", no profile" : ", profile " + plan.profile;
  if (!plan.network()) {
    output.Line("handheld: " + options.handheld + profileText);
    return kExitOk;
  }
  const std::string failed = plan.cradle   ? "hotsync: no HotSync on " + options.port + ": "
                             : plan.served ? "hotsync: the HotSync could not start: "
                                           : "hotsync: no network HotSync: ";
  const int connectMs = options.timeout > 0 ? options.timeout * 1000 : -1;
  const int answerMs =
      (options.timeout > 0 ? options.timeout : kDefaultAnswerTimeoutSeconds) * 1000;
  std::string why;
  if (plan.served) {
    std::unique_ptr<palm::MessageTransport> transport =
        ServedTransport(options, plan, answerMs, &why);
    if (transport) {
      *remote = RemoteHandheld::Resume(std::move(transport), plan.servedLastId, plan.servedGreeting,
                                       plan.servedPeer, &why);
    }
  } else if (plan.cradle) {
    std::unique_ptr<palm::MessageTransport> line = OpenLine(
        options.port, plan.lineProtocol, plan.lineSpeed,
        LineWaits{.answerMs = answerMs, .forButton = true, .buttonMs = connectMs},
        [&output](const std::string& what) {
          output.Line("waiting: " + what + ", for the handheld's HotSync button");
        },
        &why);
    if (line) *remote = RemoteHandheld::OverLine(std::move(line), options.port, &why);
  } else {
    *remote = RemoteHandheld::Accept(plan.listenAddress, plan.listenPort, connectMs, answerMs,
                                     ShowListening, &output, &why);
  }
  if (!*remote) {
    const std::string where = options.port == kUsbPort ? "USB" : options.port;
    output.ErrorLine((plan.cradle ? "hotsync: no HotSync on " + where + ": " : failed) + why);
    return kExitUsage;
  }
  RemoteHandheld& handheld = **remote;
  output.Line(
      "handheld: " + (handheld.userName().empty() ? "(no user name)" : handheld.userName()) +
      " at " + handheld.peer() + profileText);
  const palm::UserInfo& user = handheld.greeting().user;
  std::string problem;
  if (palm::desktop::IsBlankHandheld(user) && options.restore.empty()) {
    problem =
        "the handheld has no user (it was reset): restore it with --restore BACKUP --user NAME";
  } else if (user.userName.empty() && options.user.empty() && !options.restore.empty()) {
    problem = "the handheld has no user name: give the one to restore with --user NAME";
  }
  if (!problem.empty()) {
    if (!handheld.Cancel(kBlankHandheldLog, &why))
      output.ErrorLine("hotsync: the sync could not be cancelled on the handheld: " + why);
    output.ErrorLine("hotsync: the HotSync was cancelled: " + problem);
    return kExitUsage;
  }
  if (!handheld.Start(&why)) {
    output.ErrorLine(failed + why);
    return kExitUsage;
  }
  return kExitOk;
}

// What the restore and the install did: whether they went through, the
// files installed (moved once the handheld keeps them), the databases that
// make the handheld reset once the sync ends.
struct Installs {
  bool complete = true;
  uint64_t installed = 0;
  std::vector<std::string> files;
  std::vector<std::string> resetAfter;
};

// A restore puts every database of the backup back, nothing of the folder
// moved, and then the user the handheld lost (*user as the handheld has it
// then).
void Restore(const SyncOptions& options, RemoteHandheld& remote, const DesktopIds& ids,
             TerminalOutput& output, palm::UserInfo* user, Installs* installs) {
  std::vector<std::string> restored;
  const TransferSummary summary = RunInstall(remote, options.restore, output, &restored, "restore");
  installs->complete = ShowSummary(output, "restore", summary, "restored", "not restored");
  installs->resetAfter = summary.resetAfter;
  const std::string userName = options.user.empty() ? user->userName : options.user;
  const palm::WriteUserInfoRequest write = palm::desktop::RestoredUserInfo(
      *user, userName, user->userId == 0 ? UserIdFor(ids, userName) : 0);
  if (write.modFlags == 0) return;
  std::string why;
  if (remote.Send(write, &why) != RemoteHandheld::Outcome::kOk) {
    output.ErrorLine("hotsync: restore: the handheld's user could not be written: " + why);
    installs->complete = false;
    return;
  }
  if ((write.modFlags & palm::kDlpUserModName) != 0) user->userName = userName;
  if ((write.modFlags & palm::kDlpUserModUserId) != 0) user->userId = write.userId;
  output.Line("restore: the handheld's user is " + Quoted(user->userName) + ", user id " +
              std::to_string(user->userId));
}

// The install comes before the conduit, as on every desktop. When it fails
// the conduit still runs: what the install left out waits in its folder for
// the next HotSync, and the conduit's sync does not depend on it; the exit
// status says the install was incomplete.
void Install(const SyncOptions& options, RemoteHandheld* remote, TerminalOutput& output,
             Installs* installs) {
  if (remote != nullptr) {
    const TransferSummary summary = RunInstall(*remote, options.install, output, &installs->files);
    installs->installed = summary.done;
    installs->complete =
        ShowSummary(output, "install", summary, "installed", "not installed") && installs->complete;
    installs->resetAfter.insert(installs->resetAfter.end(), summary.resetAfter.begin(),
                                summary.resetAfter.end());
    return;
  }
  // The folder handheld keeps the databases once it has written them back,
  // at the end of its sync; only then are the files moved.
  palm::device::FolderHandheld handheld(options.handheld, "");
  FolderExchange exchange(handheld);
  installs->complete = ShowSummary(output, "install",
                                   RunInstall(exchange, options.install, output, &installs->files),
                                   "installed", "not installed") &&
                       installs->complete;
  const palm::DlpResponse end = handheld.Answer(palm::Encode(palm::EndOfSyncRequest{}));
  if (end.error != palm::kDlpErrNone) {
    const std::string& problem =
        handheld.writeBackError().empty() ? handheld.lastProblem() : handheld.writeBackError();
    output.ErrorLine(
        "hotsync: install: the handheld folder did not keep the installed databases: " + problem);
    installs->files.clear();
    installs->complete = false;
  } else if (!MoveInstalled(options.install, installs->files, output)) {
    installs->complete = false;
  }
}

// Runs the conduit against the handheld (the link lent to the Sync
// Manager, or the folder named to it), with the staged faults: kExitOk and
// *result, or the exit status after saying why it could not run.
int RunConduit(ConduitLibrary& conduit, const SyncOptions& options, const SyncPlan& plan,
               RemoteHandheld* remote, TerminalOutput& output, int32_t* result) {
  if (remote != nullptr) {
    remote->Attach();
  } else {
    const int32_t status = SyncHostSetHandheld(options.handheld.c_str());
    if (status != 0) {
      return UsageError("the Sync Manager refuses handheld folder " + options.handheld + ": " +
                        DescribeResult(status));
    }
  }
  for (const Fault& fault : plan.faults) {
    if (SyncHostInjectFault(fault.op.c_str(), fault.nth, fault.status) != 0) {
      return UsageError("the Sync Manager refuses the fault " + fault.op + ":" +
                        std::to_string(fault.nth) + ":" + std::to_string(fault.status));
    }
  }
  SyncHostSetMessageSink(ShowSyncMessage, &output);
  SyncHostSetProgressSink(ShowTransfer, &output);
  HsLogSetSink(ShowLogEntry, &output);
  // The host's record; the conduit sets the sync type and the name slots
  // itself and reads nothing else, so it starts out all zero.
  SyncProperties properties{};
  g_output = &output;
  *result = conduit.openConduit(ShowProgressText, properties);
  g_output = nullptr;
  HsLogSetSink(nullptr, nullptr);
  SyncHostSetProgressSink(nullptr, nullptr);
  SyncHostSetMessageSink(nullptr, nullptr);
  if (remote != nullptr) remote->Detach();
  return kExitOk;
}

// The backup comes after the conduit, so that it holds what the conduit
// left on the handheld, and before the end of the sync; whether it went
// through changes nothing of the conduit's result. False when it left
// something out; *done the databases backed up.
bool BackUp(const SyncOptions& options, RemoteHandheld* remote, TerminalOutput& output,
            uint64_t* done) {
  TransferSummary summary;
  if (remote != nullptr) {
    summary = RunBackup(*remote, options.backup, output);
  } else {
    palm::device::FolderHandheld handheld(options.handheld, "");
    FolderExchange exchange(handheld);
    summary = RunBackup(exchange, options.backup, output);
  }
  *done = summary.done;
  return ShowSummary(output, "backup", summary, "backed up", "not backed up");
}

// The closing lines: the result and, on standard error, what failed and
// the staged faults that never fired.
void ReportResult(int32_t result, const std::vector<Fault>& faults, TerminalOutput& output) {
  output.Line("result: " + DescribeResult(result));
  // What failed goes to standard error: the Sync Manager's own messages came
  // as they happened; the result and what it means close them.
  if (result != 0)
    output.ErrorLine("hotsync: the HotSync failed: result " + DescribeResult(result));
  // A fault that never fired tried nothing out: say so.
  for (const Fault& fault : faults) {
    const uint32_t made = SyncHostCallCount(fault.op.c_str());
    if (made < fault.nth) {
      output.ErrorLine("hotsync: --fail " + fault.text + " never fired: the HotSync made " +
                       std::to_string(made) + " " + fault.op + " call" + (made == 1 ? "" : "s"));
    }
  }
}

int RunSync(const SyncOptions& options) {
  // The options, the conduit, the profile and this desktop's own ids (a
  // handheld on a link is told them at the end).
  SyncPlan plan;
  if (const int status = CheckOptions(options, &plan); status != kExitOk) return status;
  std::unique_ptr<ConduitLibrary> conduit = LoadChosenConduit(options.conduit);
  if (!conduit) return kExitUsage;
  std::string why;
  if (!UseProfileFile(plan.profile, kSettingsSection, kDatabasePathKey, &why))
    return UsageError(why);
  if ((plan.listening || plan.cradle) && !LoadDesktopIds(&plan.ids, &why))
    return UsageError("this desktop's state: " + why);

  TerminalOutput output(os::StdoutIsTerminal());
  ReportOnReturn worker(plan.served, output);
  char name[80] = {};
  conduit->getConduitName(name, sizeof name);
  name[sizeof name - 1] = '\0';  // whatever the library wrote, the text ends in the buffer
  output.Line("conduit: " + std::string(name) + ", version " +
              std::to_string(conduit->getConduitVersion()) + " (" + conduit->path() + ")");

  // The handheld.
  SyncHostReset();
  std::unique_ptr<RemoteHandheld> remote;
  if (const int status = ConnectHandheld(options, plan, output, &remote); status != kExitOk)
    return status;
  // The user the handheld has, as this HotSync leaves it.
  palm::UserInfo handheldUser = remote ? remote->greeting().user : palm::UserInfo{};

  // Restore and install.
  Installs installs;
  if (remote && !options.restore.empty())
    Restore(options, *remote, plan.ids, output, &handheldUser, &installs);
  if (!options.install.empty()) Install(options, remote.get(), output, &installs);
  worker.report.installed = installs.installed;

  // The conduit; a service's worker says how many events it brought.
  const std::string eventFile = plan.served ? EventFilePath() : std::string();
  const uint64_t eventFileSize = plan.served ? FileSizeOrZero(eventFile) : 0;
  int32_t result = 0;
  if (const int status = RunConduit(*conduit, options, plan, remote.get(), output, &result);
      status != kExitOk) {
    return status;
  }

  // The backup.
  bool backedUp = true;
  if (!options.backup.empty())
    backedUp = BackUp(options, remote.get(), output, &worker.report.backedUp);

  // The end of the sync: the handheld shows the log and learns how the sync
  // went; only then are its changes final, and only then do the installed
  // files leave their folder.
  bool ended = true;
  if (remote) {
    EndOnHandheld(*remote, output, plan.ids, &handheldUser, result == 0, installs.resetAfter);
    ended = remote->Finish(HotSyncLogText(), result == 0, &why);
    if (ended && result == 0) RememberUser(plan.ids, handheldUser, output);
    if (ended && !MoveInstalled(options.install, installs.files, output)) installs.complete = false;
  }

  // The report.
  worker.report.haveResult = true;
  worker.report.result = result;
  if (plan.served) {
    worker.report.events = LinesFrom(eventFile, eventFileSize);
    output.Line("events: " + std::to_string(worker.report.events) + " appended to " + eventFile);
  }
  ReportResult(result, plan.faults, output);
  if (!ended) {
    output.ErrorLine("hotsync: the sync could not be ended on the handheld: " + why);
    if (!installs.files.empty()) {
      output.ErrorLine("hotsync: install: the installed files stay in " + options.install +
                       ", to be installed again");
    }
  }
  if (result != 0 || !ended) return kExitFailed;
  return installs.complete && backedUp ? kExitOk : kExitIncomplete;
}

}  // namespace

void AddSyncCommand(CLI::App& app, CommandRunner* runner) {
  auto options = std::make_shared<SyncOptions>();
  CLI::App* sync = app.add_subcommand(
      "sync",
      "Run one HotSync of the conduit with a handheld: a folder, the network, a cradle or USB");
  sync->footer(
      "Runs in the current folder, where the conduit writes its trace file Sormel.log.\n"
      "With --install DIR each .pdb and .prc file of DIR is installed on the handheld\n"
      "before the conduit runs (a database of that name is replaced) and then moved to\n"
      "DIR/installed; with --backup DIR every database of the handheld that changed\n"
      "since its copy in DIR is copied there after the conduit.\n"
      "Exit status: 0 the conduit reported success, 1 it reported an error,\n"
      "2 the HotSync could not be started, 3 the conduit reported success but the\n"
      "backup or the install left something out.");
  sync->add_option("--handheld", options->handheld, "Folder of .pdb files that plays the handheld")
      ->type_name("DIR");
  sync->add_option("--listen", options->listen,
                   "Wait for one handheld's Network HotSync on this TCP port (the handheld's is "
                   "14238), on every address of the machine or on ADDR only")
      ->type_name("[ADDR:]PORT");
  sync->add_option("--port", options->port,
                   "HotSync with the handheld in its cradle on this serial port (/dev/ttyS0, "
                   "/dev/ttyUSB0, COM3; see hotsync ports), or usb: for a USB handheld without "
                   "a kernel driver")
      ->type_name("DEVICE");
  sync->add_option("--speed", options->speed,
                   "With --port: the highest speed of the serial stack (default: 115200), or "
                   "NetSync's speed (default: 9600), bits per second")
      ->type_name("N");
  sync->add_option("--protocol", options->protocol,
                   "With --port: what the handheld speaks on the line, serial (SLP, PADP and "
                   "CMP) or net (NetSync, as the USB cradles of later handhelds); by default "
                   "whichever its first bytes begin")
      ->type_name("serial|net|auto");
  sync->add_option("--timeout", options->timeout,
                   "Seconds to wait for the handheld to connect (with --listen) or for its "
                   "HotSync button (with --port) (default: no limit), and for each of its "
                   "answers (default: 60)")
      ->type_name("SECONDS");
  sync->add_option("--profile", options->profile,
                   "win.ini-style file with [Sormel] DatabasePath (default: win.ini in the "
                   "current folder, when there)")
      ->type_name("FILE");
  sync->add_option("--conduit", options->conduit,
                   "Conduit library (default: the one installed beside hotsync)")
      ->type_name("LIBRARY");
  sync->add_option("--fail", options->faults,
                   "Make the N-th call of OP fail with STATUS: OP:N:STATUS, OP one of register, "
                   "open, count, read, write, purge; STATUS decimal or 0x hex (repeatable)")
      ->type_name("OP:N:STATUS");
  sync->add_option("--install", options->install,
                   "Before the conduit, install each .pdb and .prc file of DIR on the handheld "
                   "and move it to DIR/installed")
      ->type_name("DIR");
  sync->add_option("--backup", options->backup,
                   "After the conduit, copy every database of the handheld that changed since "
                   "its copy in DIR into DIR (made when missing)")
      ->type_name("DIR");
  sync->add_option("--restore", options->restore,
                   "Before the conduit, put every database of DIR (a backup) on the handheld, "
                   "replacing those of the same names, and its user back: for a handheld that "
                   "lost everything in a hard reset (DIR is not changed)")
      ->type_name("DIR");
  sync->add_option("--user", options->user,
                   "With --restore: the user's name to give the handheld (needed when it has "
                   "none)")
      ->type_name("NAME");
  sync->add_option("--served-desktop", options->servedDesktop,
                   "With --served: the service's PC id and the user id to give (for hotsync "
                   "serve's workers)")
      ->group("");
  sync->add_option("--served", options->served,
                   "A connection handed over by hotsync serve (for its workers)")
      ->group("");
  sync->add_option("--served-line", options->servedLine,
                   "With --served: the connection is a serial port's (for hotsync serve's "
                   "workers)")
      ->group("");
  sync->add_option("--served-usb", options->servedUsb,
                   "With --served-line: the line is a USB handheld's, opened again (for hotsync "
                   "serve's workers)")
      ->group("");
  sync->callback([options, runner] { *runner = [options] { return RunSync(*options); }; });
}

}  // namespace sormel::host
