// hotsync serve: a sync host that is always there. It listens for Network
// HotSyncs, greets each handheld (the handshake and its user's name) and
// hands the connection to a worker process of its own, a `hotsync sync`
// that runs the HotSync in that user's folder; a crash or a hang of one
// HotSync touches no other, nor the service.
//
//   accept -> allowed peer? -> greeting (bounded time) -> user known and not
//   syncing, a worker free? -> worker (bounded time) -> one JSON log line
//
// Whatever is refused is refused promptly: a connection beyond the limit is
// closed at once, a handheld that cannot be served now is told its HotSync
// is cancelled.
//
// The service by role: service_sources.cpp (listeners, serial ports, USB,
// reload, start and stop), service_greet.cpp (greeting, one HotSync per
// user, users by name and id, cancel and refuse), service_workers.cpp
// (a worker started, supervised and its outcome logged), service_log.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/desktop_state.h"
#include "host/handover.h"
#include "host/line_open.h"
#include "host/remote_handheld.h"
#include "host/serve_config.h"
#include "host/service_log.h"
#include "host/worker_report.h"
#include "palm/desktop/desktop_session.h"
#include "platform/os/net.h"
#include "platform/os/process.h"
#include "platform/os/usb.h"

namespace sormel::host {

// Serves until SIGTERM or SIGINT (SIGHUP reads the configuration again).
// The exit status of the command.
int RunService(const std::string& configPath);

namespace service {

using Clock = std::chrono::steady_clock;

// How often the service looks at its listeners, its signals and its clock.
inline constexpr int kTickMs = 100;
// A serial port is looked at for its handheld's first bytes this long at a
// time (the port stays open), and opened again this long after it could not
// be (a USB cradle's port appears when its handheld's HotSync starts).
inline constexpr int kPortWaitMs = 500;
inline constexpr int kPortRetryMs = 200;
// The speed a serial HotSync reaches, as hotsync sync --port's default.
inline constexpr uint32_t kPortSpeed = 115200;
// How long a greeted handheld waits for its user's HotSync that is ending.
inline constexpr int kSameUserWaitMs = 500;
// A worker's output kept for its log line: the lines that say how it went.
inline constexpr size_t kMaxOutputLine = 4096;

}  // namespace service

class Service {
 public:
  explicit Service(std::string configPath) : configPath_(std::move(configPath)) {}
  int Run();

 private:
  struct Listener {
    ServeAddress address;
    os::TcpSocket socket;
  };

  bool OpenListeners(const ServeConfig& config, std::vector<Listener>* listeners, std::string* why);
  void SayListening();
  void Reload();
  void RefuseReload(const std::vector<std::string>& problems);
  void Accept(os::TcpSocket socket, const std::string& peer);
  // What a greeted connection hands to its worker.
  struct Handover {
    std::string transport;  // for the log: "network", "serial", "net on a serial port"
    std::string peer;
    intptr_t handle = -1;           // the connection, the port
    bool socket = true;             // a connection's socket, not a port's handle
    std::vector<std::string> args;  // what the worker needs besides --served
    std::function<void()> release;  // lets go of the service's own copy
  };

  void Serve(os::TcpSocket socket, std::string peer);
  void ServePort(std::string device);
  // Watches the USB bus for handhelds (usb:), each served on a thread of
  // its own.
  void ServeUsb();
  void ServeUsbHandheld(os::UsbDeviceId id);
  // Greets a handheld heard on a line (a serial port's, a USB handheld's;
  // `port` when it is a serial port) under `current`, and dispatches it;
  // `fill` completes the hand-over once what the handheld speaks is known.
  void GreetLine(std::unique_ptr<os::ByteStream> stream, os::SerialPort* port,
                 const std::string& peer, const std::shared_ptr<const ServeConfig>& current,
                 const std::function<void(Handover*, LineProtocol, palm::SerialTransport*)>& fill);
  // Whether a port (a device, usb:) is still to be served: one taken out
  // of the configuration is let go of.
  bool PortWanted(const std::string& port);
  // A port's trouble, logged once until it changes (*lastTrouble), then a
  // pause before the port is tried again.
  void PortTrouble(const std::string& port, const std::string& why, std::string* lastTrouble);
  // Starts a thread for each configured port not served yet.
  void StartPorts(const ServeConfig& config);
  void SleepUnlessStopping(int ms);
  // Runs `work` on a thread of its own, counted among the connections_
  // (which the caller counted it in, under the lock): the stop waits for it.
  void StartCounted(std::function<void()> work);
  // A greeted handheld: its user's HotSync in a worker, or cancelled.
  void Dispatch(const std::shared_ptr<const ServeConfig>& current,
                palm::desktop::DesktopSession& session, const Handover& handover);
  // Runs the user's HotSync in a worker, which gives a handheld without a
  // user id `giveUserId`; when it ends well, the user is known by `learnId`
  // from then on (0: not learnt), before its log line is written.
  void RunWorker(const std::shared_ptr<const ServeConfig>& config, const ServeUser& user,
                 const palm::desktop::Greeting& greeting, uint8_t lastId, uint32_t giveUserId,
                 uint32_t learnId, const Handover& handover);
  os::SpawnOptions WorkerCommand(const ServeUser& user, const palm::desktop::Greeting& greeting,
                                 uint8_t lastId, uint32_t giveUserId, const Handover& handover);
  int64_t WorkerTimeLeft(const ServeConfig& config, service::Clock::time_point start,
                         std::string* which);
  std::string SuperviseWorker(os::ChildProcess& worker, const ServeConfig& config,
                              service::Clock::time_point start, const ServeUser& user,
                              WorkerReport* report, os::ExitStatus* status);
  // Tells a greeted handheld its HotSync is cancelled, and logs why (as
  // `event`: "cancelled", or "refused" with `ids` for a handheld the
  // service knows by another id).
  void Cancel(palm::desktop::DesktopSession& session, const std::string& handheldUser,
              const std::string& peer, const std::string& reason, const std::string& logText,
              const char* event = "cancelled",
              const std::vector<std::pair<const char*, uint32_t>>& ids = {});
  // The state file of `config`, read (its PC id made and written the first
  // time). False, with *why, when it cannot be read or written.
  static bool LoadState(const ServeConfig& config, DesktopState* state, std::string* why);
  // The user id the service knows `user`'s handheld by (0: none yet).
  uint32_t KnownUserId(const ServeUser& user);
  // Keeps the id of a user's first HotSync that ended well.
  void LearnUserId(const ServeConfig& config, const ServeUser& user, uint32_t id);
  std::shared_ptr<const ServeConfig> config() {
    std::lock_guard<std::mutex> lock(mu_);
    return config_;
  }

  std::string configPath_;
  std::string program_;
  ServiceLog log_;
  std::vector<Listener> listeners_;  // the main thread's alone
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> stopDeadlineMs_{0};  // since the clock's epoch; set once stopping

  std::mutex mu_;  // guards what follows
  std::condition_variable ended_;
  std::condition_variable workerEnded_;  // a worker's HotSync has ended
  std::shared_ptr<const ServeConfig> config_;
  std::set<std::string> syncing_;  // users whose HotSync runs
  std::set<std::string> ports_;    // serial ports being served, a thread each
  DesktopState state_;             // the PC id, the user ids learnt
  int connections_ = 0;            // threads serving a connection
  int greetings_ = 0;              // of which greeting
  int workers_ = 0;                // HotSyncs running (or being started)
  // Where each running HotSync is, by user, as its worker last said (for
  // a page of running HotSyncs).
  std::map<std::string, WorkerProgress> progress_;
};

}  // namespace sormel::host
