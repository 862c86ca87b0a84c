#include "host/hotsync_run.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/data_folder.h"
#include "base/host_records.h"
#include "host/commands.h"
#include "host/conduit_library.h"
#include "host/desktop_ids.h"
#include "host/folder_exchange.h"
#include "host/handover.h"
#include "host/line_open.h"
#include "host/remote_handheld.h"
#include "host/results.h"
#include "host/terminal_output.h"
#include "host/transfer_output.h"
#include "host/worker_report.h"
#include "office/config_check.h"
#include "palm/desktop/backup_install.h"
#include "palm/desktop/user_info.h"
#include "palm/device/folder_handheld.h"
#include "palm/dlp/dlp_calls.h"
#include "palm/link/netsync.h"
#include "platform/os/os.h"
#include "standins/hslog/hslog.h"
#include "standins/profile/profile_file.h"
#include "standins/syncmgr/syncmgr_host.h"

namespace sormel::host {

namespace {

namespace fs = std::filesystem;

using palm::desktop::TransferSummary;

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

// The event file the conduit appends to: "Events.TXT" in the data folder.
std::string EventFilePath() {
  return DataFolder() + kEventsFileStem + kTextFileExtension;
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
      output.ErrorLine("hotsync: the Sync Manager refuses handheld folder " + options.handheld +
                       ": " + DescribeResult(status));
      return kExitUsage;
    }
  }
  for (const Fault& fault : plan.faults) {
    if (SyncHostInjectFault(fault.op.c_str(), fault.nth, fault.status) != 0) {
      output.ErrorLine("hotsync: the Sync Manager refuses the fault " + fault.op + ":" +
                       std::to_string(fault.nth) + ":" + std::to_string(fault.status));
      return kExitUsage;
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

}  // namespace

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

  // The live line: on a terminal, unless asked otherwise.
  TerminalOutput::Device device;
  device.columns = os::StdoutColumns;
  TerminalOutput output(options.progress || (!options.noProgress && os::StdoutIsTerminal()),
                        device);
  if (plan.served) output.ReportToService();
  ReportOnReturn worker(plan.served, output);
  char name[80] = {};
  conduit->getConduitName(name, sizeof name);
  name[sizeof name - 1] = '\0';  // whatever the library wrote, the text ends in the buffer
  output.Line("conduit: " + std::string(name) + ", version " +
              std::to_string(conduit->getConduitVersion()) + " (" + conduit->path() + ")");

  // The handheld.
  SyncHostReset();
  output.Phase("connect");
  std::unique_ptr<RemoteHandheld> remote;
  if (const int status = ConnectHandheld(options, plan, output, &remote); status != kExitOk)
    return status;
  // The user the handheld has, as this HotSync leaves it.
  palm::UserInfo handheldUser = remote ? remote->greeting().user : palm::UserInfo{};

  // Restore and install.
  Installs installs;
  if (remote && !options.restore.empty()) {
    output.Phase("restore");
    Restore(options, *remote, plan.ids, output, &handheldUser, &installs);
  }
  if (!options.install.empty()) {
    output.Phase("install");
    Install(options, remote.get(), output, &installs);
  }
  worker.report.installed = installs.installed;

  // The conduit; a service's worker says how many events it brought.
  const std::string eventFile = plan.served ? EventFilePath() : std::string();
  const uint64_t eventFileSize = plan.served ? FileSizeOrZero(eventFile) : 0;
  int32_t result = 0;
  output.Phase("conduit");
  if (const int status = RunConduit(*conduit, options, plan, remote.get(), output, &result);
      status != kExitOk) {
    return status;
  }

  // The backup.
  bool backedUp = true;
  if (!options.backup.empty()) {
    output.Phase("backup");
    backedUp = BackUp(options, remote.get(), output, &worker.report.backedUp);
  }

  // The end of the sync: the handheld shows the log and learns how the sync
  // went; only then are its changes final, and only then do the installed
  // files leave their folder.
  bool ended = true;
  output.Phase("end");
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
    // What the configuration files put on the handheld otherwise than they
    // say, for the service's log (hotsync check shows the lines).
    worker.report.configProblems = office::CheckConfigFolder(DataFolder()).ProblemCount();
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

}  // namespace sormel::host
