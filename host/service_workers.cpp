// A HotSync's worker: a `hotsync sync --served` process started in its
// user's folder with the connection handed over, supervised within its time
// limit, and its outcome (its report) written to the log.
#include "host/service.h"

#include <algorithm>
#include <chrono>

#include "host/commands.h"
#include "host/results.h"
#include "host/worker_report.h"
#include "platform/os/process.h"

namespace sormel::host {

using namespace service;

// The worker's command: `hotsync sync --served` with the connection, the
// greeting, the ids to tell the handheld and the user's files.
os::SpawnOptions Service::WorkerCommand(const ServeUser& user,
                                        const palm::desktop::Greeting& greeting, uint8_t lastId,
                                        uint32_t giveUserId, const Handover& handover) {
  uint32_t pcId = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pcId = state_.pcId;
  }
  os::SpawnOptions spawn;
  spawn.program = program_;
  spawn.folder = user.folder;
  spawn.passHandle = handover.handle;
  spawn.passSocket = handover.socket;
  const bool passing = handover.handle != os::TcpSocket::kNoHandle;
  spawn.args = {"sync", "--served",
                ServedText(passing ? os::PassedHandleText(handover.handle, handover.socket) : "-",
                           lastId, greeting, handover.peer),
                "--served-desktop", std::to_string(pcId) + ":" + std::to_string(giveUserId)};
  spawn.args.insert(spawn.args.end(), handover.args.begin(), handover.args.end());
  const std::pair<const char*, const std::string*> passed[] = {{"--profile", &user.profile},
                                                               {"--conduit", &user.conduit},
                                                               {"--backup", &user.backup},
                                                               {"--install", &user.install}};
  for (const auto& [option, value] : passed) {
    if (!value->empty()) {
      spawn.args.push_back(option);
      spawn.args.push_back(*value);
    }
  }
  return spawn;
}

// The time a worker started at `start` has left: the earlier of the time
// limit and, once the service stops, the stop limit; *which says which
// limit it is.
int64_t Service::WorkerTimeLeft(const ServeConfig& config, Clock::time_point start,
                                std::string* which) {
  const Clock::time_point limit = start + std::chrono::seconds(config.timeLimitSeconds);
  const bool stopFirst =
      stopping_.load() &&
      Clock::time_point(std::chrono::milliseconds(stopDeadlineMs_.load())) < limit;
  const Clock::time_point until =
      stopFirst ? Clock::time_point(std::chrono::milliseconds(stopDeadlineMs_.load())) : limit;
  *which = stopFirst ? "the service stopped"
                     : "time limit of " + std::to_string(config.timeLimitSeconds) + " s passed";
  return std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
}

// Reads the worker's output line by line until it closes (the worker ends,
// as a rule) and waits for its end, ending it once its time is up: *report
// from its report line, *status its exit; the limit it was ended at, or ""
// when it ended by itself. Its other lines go to the service's output.
std::string Service::SuperviseWorker(os::ChildProcess& worker, const ServeConfig& config,
                                     Clock::time_point start, const ServeUser& user,
                                     WorkerReport* report, os::ExitStatus* status) {
  std::string ended;
  std::string pending;
  uint8_t buffer[4096];
  for (;;) {
    std::string limitText;
    const int64_t left = WorkerTimeLeft(config, start, &limitText);
    if (left <= 0) {
      ended = limitText;
      worker.Kill();
      break;
    }
    size_t got = 0;
    std::string error;
    const os::NetResult read = worker.ReadOutput(
        buffer, sizeof buffer, int(std::min<int64_t>(left, kTickMs)), &got, &error);
    if (read == os::NetResult::kTimedOut) continue;
    if (read != os::NetResult::kOk) break;
    pending.append(reinterpret_cast<const char*>(buffer), got);
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      // A Windows worker ends its lines with CR LF.
      const size_t end = newline > 0 && pending[newline - 1] == '\r' ? newline - 1 : newline;
      const std::string text = pending.substr(0, std::min(end, kMaxOutputLine));
      pending.erase(0, newline + 1);
      // The worker's report and progress are for the service; its other
      // lines for people.
      WorkerProgress progress;
      if (ParseWorkerProgress(text, &progress)) {
        std::lock_guard<std::mutex> lock(mu_);
        progress_[user.name] = std::move(progress);
      } else if (!ParseWorkerReport(text, report)) {
        log_.Say(user.name + ": " + text);
      }
    }
    if (pending.size() > kMaxOutputLine) pending.clear();  // no line end: not a line we read
  }
  // Its end, under the same limits: a worker that closed its output and
  // hangs is ended too.
  while (!worker.Wait(kTickMs, status)) {
    std::string limitText;
    if (ended.empty() && WorkerTimeLeft(config, start, &limitText) <= 0) {
      ended = limitText;
      worker.Kill();
    }
  }
  return ended;
}

void Service::RunWorker(const std::shared_ptr<const ServeConfig>& config, const ServeUser& user,
                        const palm::desktop::Greeting& greeting, uint8_t lastId,
                        uint32_t giveUserId, uint32_t learnId, const Handover& handover) {
  const Clock::time_point start = Clock::now();
  const os::SpawnOptions spawn = WorkerCommand(user, greeting, lastId, giveUserId, handover);
  const std::string& handheldUser = greeting.user.userName;
  JsonLine line("hotsync");
  line.Text("user", user.name);
  if (handheldUser != user.name) line.Text("handheld_user", handheldUser);
  line.Text("transport", handover.transport).Text("peer", handover.peer);

  std::unique_ptr<os::ChildProcess> worker;
  std::string why;
  // What the worker opens again itself is let go of first; what is handed
  // over, once the worker has its own copy (without one the handheld sees
  // the connection end).
  const bool passing = handover.handle != os::TcpSocket::kNoHandle;
  if (!passing) handover.release();
  const bool spawned = os::Spawn(spawn, &worker, &why);
  if (passing) handover.release();
  if (!spawned) {
    line.Null("result").Text("meaning", "no worker: " + why);
    log_.Alert(line.Seconds("duration_s", 0),
               "the HotSync of " + user.name + " from " + handover.peer + " has no worker: " + why);
    return;
  }

  WorkerReport report;
  os::ExitStatus status;
  const std::string ended = SuperviseWorker(*worker, *config, start, user, &report, &status);
  {
    std::lock_guard<std::mutex> lock(mu_);
    progress_.erase(user.name);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (report.haveResult && ended.empty()) {
    const char* meaning = ResultMeaning(int32_t(report.result));
    line.Number("result", report.result)
        .Text("meaning", meaning != nullptr   ? meaning
                         : report.result == 0 ? "succeeded"
                                              : "failed");
  } else {
    line.Null("result").Text("meaning", ended.empty() ? "the worker ended without a result (" +
                                                            os::ExitStatusText(status) + ")"
                                                      : "the worker was ended: " + ended);
  }
  line.Number("events", report.events)
      .Number("backed_up", report.backedUp)
      .Number("installed", report.installed)
      .Number("config_problems", report.configProblems)
      .Seconds("duration_s", seconds)
      .Text("exit", os::ExitStatusText(status));
  if (!report.error.empty()) line.Text("error", report.error);
  // Ended well: the conduit's result 0 and the sync ended on the handheld
  // (exit status 3 says only that the backup or install left something out).
  if (report.haveResult && ended.empty() && report.result == 0 && !status.signalled &&
      !status.unknown && (status.code == kExitOk || status.code == kExitIncomplete)) {
    LearnUserId(*config, user, learnId);
  }
  log_.Write(line);
}

}  // namespace sormel::host
