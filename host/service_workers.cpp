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

void Service::RunWorker(const std::shared_ptr<const ServeConfig>& config, const ServeUser& user,
                        const palm::desktop::Greeting& greeting, uint8_t lastId,
                        uint32_t giveUserId, uint32_t learnId, const Handover& handover) {
  const std::string& handheldUser = greeting.user.userName;
  uint32_t pcId = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pcId = state_.pcId;
  }
  const Clock::time_point start = Clock::now();
  const std::string& peer = handover.peer;
  os::SpawnOptions spawn;
  spawn.program = program_;
  spawn.folder = user.folder;
  spawn.passHandle = handover.handle;
  spawn.passSocket = handover.socket;
  const bool passing = handover.handle != os::TcpSocket::kNoHandle;
  spawn.args = {"sync", "--served",
                ServedText(passing ? os::PassedHandleText(handover.handle, handover.socket) : "-",
                           lastId, greeting, peer),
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
  JsonLine line("hotsync");
  line.Text("user", user.name);
  if (handheldUser != user.name) line.Text("handheld_user", handheldUser);
  line.Text("transport", handover.transport).Text("peer", peer);

  std::unique_ptr<os::ChildProcess> worker;
  std::string why;
  // What the worker opens again itself is let go of first; what is handed
  // over, once the worker has its own copy (without one the handheld sees
  // the connection end).
  if (!passing) handover.release();
  const bool spawned = os::Spawn(spawn, &worker, &why);
  if (passing) handover.release();
  if (!spawned) {
    line.Null("result").Text("meaning", "no worker: " + why);
    log_.Write(line.Seconds("duration_s", 0));
    return;
  }

  const Clock::time_point limit = start + std::chrono::seconds(config->timeLimitSeconds);
  WorkerReport report;
  std::string ended;  // why the service ended the worker
  std::string pending;
  uint8_t buffer[4096];
  // The time the worker has left: the earlier of the time limit and, once
  // the service stops, the stop limit; at its end the worker is ended, and
  // *which says which limit it was.
  auto timeLeft = [&](std::string* which) {
    const bool stopFirst =
        stopping_.load() &&
        Clock::time_point(std::chrono::milliseconds(stopDeadlineMs_.load())) < limit;
    const Clock::time_point until =
        stopFirst ? Clock::time_point(std::chrono::milliseconds(stopDeadlineMs_.load())) : limit;
    *which = stopFirst ? "the service stopped"
                       : "time limit of " + std::to_string(config->timeLimitSeconds) + " s passed";
    return std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  };
  // Its output, line by line, until it closes (the worker ends, as a rule).
  for (;;) {
    std::string limitText;
    const int64_t left = timeLeft(&limitText);
    if (left <= 0) {
      ended = limitText;
      worker->Kill();
      break;
    }
    size_t got = 0;
    std::string error;
    const os::NetResult read = worker->ReadOutput(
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
      // The worker's report is for the service; its other lines for people.
      if (!ParseWorkerReport(text, &report)) log_.Say(user.name + ": " + text);
    }
    if (pending.size() > kMaxOutputLine) pending.clear();  // no line end: not a line we read
  }
  // Its end, under the same limits: a worker that closed its output and
  // hangs is ended too.
  os::ExitStatus status;
  while (!worker->Wait(kTickMs, &status)) {
    std::string limitText;
    if (ended.empty() && timeLeft(&limitText) <= 0) {
      ended = limitText;
      worker->Kill();
    }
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
