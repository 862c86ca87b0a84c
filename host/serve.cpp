#include "host/serve.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/civil_date.h"
#include "base/deadline.h"
#include "base/numbers.h"
#include "host/commands.h"
#include "host/desktop_state.h"
#include "host/remote_handheld.h"
#include "host/results.h"
#include "host/serve_config.h"
#include "host/worker_report.h"
#include "palm/desktop/desktop_session.h"
#include "palm/desktop/user_info.h"
#include "palm/link/link.h"
#include "palm/link/netsync.h"
#include "palm/link/serial_transport.h"
#include "palm/link/usb_handheld.h"
#include "platform/os/net.h"
#include "platform/os/os.h"
#include "platform/os/process.h"

namespace sormel::host {

namespace {

using Clock = std::chrono::steady_clock;

// How often the service looks at its listeners, its signals and its clock.
constexpr int kTickMs = 100;
// A serial port is looked at for its handheld's first bytes this long at a
// time (the port stays open), and opened again this long after it could not
// be (a USB cradle's port appears when its handheld's HotSync starts).
constexpr int kPortWaitMs = 500;
constexpr int kPortRetryMs = 200;
// The speed a serial HotSync reaches, as hotsync sync --port's default.
constexpr uint32_t kPortSpeed = 115200;
// How long a greeted handheld waits for its user's HotSync that is ending.
constexpr int kSameUserWaitMs = 500;
// A worker's output kept for its log line: the lines that say how it went.
constexpr size_t kMaxOutputLine = 4096;

// ---------------------------------------------------------------------------
// The log: one JSON object a line.

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Control bytes, and bytes past ASCII (a handheld's user name is in
        // its own code page, Latin-1 as a rule), as \u00XX: the line stays
        // valid UTF-8 whatever the handheld sent.
        if (byte < 0x20 || byte >= 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// "2026-12-17T13:45:01.123Z".
std::string UtcTimeText() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  const int64_t seconds = ms / 1000;
  const int64_t days = seconds / kSecondsPerCivilDay;
  const int64_t inDay = seconds % kSecondsPerCivilDay;
  const CivilDate date = CivilFromDays(days);
  char text[40];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ",
                static_cast<long long>(date.year), date.month, date.day, int(inDay / 3600),
                int(inDay / 60 % 60), int(inDay % 60), int(ms % 1000));
  return text;
}

class JsonLine {
 public:
  explicit JsonLine(const std::string& event) {
    text_ = "{\"time\":" + JsonString(UtcTimeText()) + ",\"event\":" + JsonString(event);
  }
  JsonLine& Text(const char* key, const std::string& value) {
    text_ += std::string(",\"") + key + "\":" + JsonString(value);
    return *this;
  }
  JsonLine& Number(const char* key, int64_t value) {
    text_ += std::string(",\"") + key + "\":" + std::to_string(value);
    return *this;
  }
  JsonLine& Null(const char* key) {
    text_ += std::string(",\"") + key + "\":null";
    return *this;
  }
  JsonLine& Seconds(const char* key, double value) {
    char number[32];
    std::snprintf(number, sizeof number, "%.3f", value);
    text_ += std::string(",\"") + key + "\":" + number;
    return *this;
  }
  JsonLine& List(const char* key, const std::vector<std::string>& values) {
    text_ += std::string(",\"") + key + "\":[";
    for (size_t i = 0; i < values.size(); ++i) text_ += (i ? "," : "") + JsonString(values[i]);
    text_ += "]";
    return *this;
  }
  std::string Done() const { return text_ + "}"; }

 private:
  std::string text_;
};

// Where the lines go: the log file, or standard output. Each line is
// written whole and flushed, whichever thread writes it.
class ServiceLog {
 public:
  ~ServiceLog() { Close(); }
  bool Open(const std::string& path, std::string* why) {
    std::lock_guard<std::mutex> lock(mu_);
    std::FILE* file = nullptr;
    if (!path.empty()) {
      file = std::fopen(path.c_str(), os::kOwnAppendMode);
      if (file == nullptr) {
        *why = "cannot open the log " + path + " for appending";
        return false;
      }
    }
    if (file_ != nullptr) std::fclose(file_);
    file_ = file;
    path_ = path;
    failing_ = false;
    return true;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }
  void Write(const JsonLine& line) {
    const std::string text = line.Done() + "\n";
    std::lock_guard<std::mutex> lock(mu_);
    std::FILE* out = file_ != nullptr ? file_ : stdout;
    const bool written = std::fputs(text.c_str(), out) >= 0 && std::fflush(out) == 0;
    // A log that cannot be written (a full disk) is said on standard error
    // once for each run of failed writes; the service goes on serving.
    if (!written && !failing_) {
      std::fprintf(stderr, "hotsync: serve: the log %s cannot be written; lines are lost\n",
                   path_.empty() ? "(standard output)" : path_.c_str());
    }
    if (!written) std::clearerr(out);
    failing_ = !written;
  }
  // A line of the service's own output (listening:, a worker's lines).
  void Say(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
  std::FILE* file_ = nullptr;
  std::string path_;
  bool failing_ = false;
};

// ---------------------------------------------------------------------------
// A greeting's connection: the accepted socket, borrowed (it goes to the
// worker afterwards), every wait cut to what is left of the greeting's time
// and ended early when the service stops.
class GreetingStream final : public os::ByteStream {
 public:
  GreetingStream(os::TcpSocket& socket, Deadline deadline, const std::atomic<bool>& stopping)
      : socket_(socket), deadline_(deadline), stopping_(stopping) {}

  os::NetResult SendAll(const uint8_t* data, size_t size, int timeoutMs,
                        std::string* why) override {
    return socket_.SendAll(data, size, Cut(timeoutMs), why);
  }
  os::NetResult ReceiveSome(uint8_t* buffer, size_t room, int timeoutMs, size_t* got,
                            std::string* why) override {
    const Deadline end(timeoutMs);
    for (;;) {
      if (stopping_.load()) {
        *got = 0;
        *why = "the service is stopping";
        return os::NetResult::kFailed;
      }
      const int slice = std::min(Cut(timeoutMs < 0 ? kTickMs : end.RemainingMs()), kTickMs);
      const os::NetResult result = socket_.ReceiveSome(buffer, room, slice, got, why);
      if (result != os::NetResult::kTimedOut) return result;
      if (end.Expired() || deadline_.Expired()) return result;
    }
  }
  void Shutdown() override { socket_.Shutdown(); }
  void Close() override {}  // the socket stays for the worker

 private:
  int Cut(int timeoutMs) const {
    const int left = deadline_.RemainingMs();
    return timeoutMs < 0 ? left : std::min(timeoutMs, left);
  }

  os::TcpSocket& socket_;
  Deadline deadline_;
  const std::atomic<bool>& stopping_;
};

// ---------------------------------------------------------------------------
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
  // A greeted handheld: its user's HotSync in a worker, or cancelled.
  void Dispatch(const std::shared_ptr<const ServeConfig>& current,
                palm::desktop::DesktopSession& session, const Handover& handover);
  // Runs the user's HotSync in a worker, which gives a handheld without a
  // user id `giveUserId`; when it ends well, the user is known by `learnId`
  // from then on (0: not learnt), before its log line is written.
  void RunWorker(const std::shared_ptr<const ServeConfig>& config, const ServeUser& user,
                 const palm::desktop::Greeting& greeting, uint8_t lastId, uint32_t giveUserId,
                 uint32_t learnId, const Handover& handover);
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
};

bool Service::OpenListeners(const ServeConfig& config, std::vector<Listener>* listeners,
                            std::string* why) {
  listeners->clear();
  for (const ServeAddress& address : config.listen) {
    Listener listener;
    listener.address = address;
    std::string error;
    if (!os::ListenTcp(address.address, address.port, &listener.socket, &error)) {
      *why = "listen " + address.text + ": " + error;
      listeners->clear();
      return false;
    }
    listeners->push_back(std::move(listener));
  }
  return true;
}

void Service::SayListening() {
  for (const Listener& listener : listeners_) {
    log_.Say("listening: " +
             (listener.address.address.empty() ? std::string("every address")
                                               : listener.address.address) +
             ", port " + std::to_string(os::LocalPort(listener.socket)) +
             ", serving Network HotSyncs");
  }
}

void Service::Reload() {
  auto fresh = std::make_shared<ServeConfig>();
  std::vector<std::string> problems;
  DesktopState state;
  std::string stateWhy;
  if (ReadServeConfig(configPath_, fresh.get(), &problems) &&
      !LoadState(*fresh, &state, &stateWhy)) {
    problems.push_back(stateWhy);
  }
  if (!problems.empty()) {
    log_.Write(JsonLine("reload refused").Text("config", configPath_).List("problems", problems));
    return;
  }
  const std::shared_ptr<const ServeConfig> old = config();
  std::vector<std::string> oldListen, newListen;
  for (const ServeAddress& a : old->listen) oldListen.push_back(a.text);
  for (const ServeAddress& a : fresh->listen) newListen.push_back(a.text);
  if (oldListen != newListen) {
    // The old addresses are let go first, so that a set that shares a port
    // with them can take it; when the new set cannot be opened the old one
    // is opened again.
    std::vector<Listener> listeners;
    std::string why;
    listeners_.clear();
    if (!OpenListeners(*fresh, &listeners, &why)) {
      problems = {why};
      std::string again;
      if (!OpenListeners(*old, &listeners_, &again))
        problems.push_back("the old addresses again: " + again);
      log_.Write(JsonLine("reload refused").Text("config", configPath_).List("problems", problems));
      SayListening();
      return;
    }
    listeners_ = std::move(listeners);
    SayListening();
  }
  if (fresh->log != old->log) {
    std::string why;
    if (!log_.Open(fresh->log, &why)) {
      log_.Open(old->log, &why);
      log_.Write(JsonLine("reload refused").Text("config", configPath_).List("problems", {why}));
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    config_ = fresh;
    state_ = std::move(state);
  }
  StartPorts(*fresh);
  log_.Write(JsonLine("reload")
                 .Text("config", configPath_)
                 .List("listen", newListen)
                 .List("ports", fresh->ports));
}

void Service::SleepUnlessStopping(int ms) {
  for (int slept = 0; slept < ms && !stopping_.load(); slept += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void Service::StartPorts(const ServeConfig& config) {
  for (const std::string& device : config.ports) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!ports_.insert(device).second) continue;
      ++connections_;
    }
    std::thread([this, device] {
      if (device == kUsbPort) {
        ServeUsb();
      } else {
        ServePort(device);
      }
      std::lock_guard<std::mutex> lock(mu_);
      ports_.erase(device);
      --connections_;
      ended_.notify_all();
    }).detach();
  }
}

bool Service::PortWanted(const std::string& port) {
  const std::shared_ptr<const ServeConfig> now = config();
  return !stopping_.load() &&
         std::find(now->ports.begin(), now->ports.end(), port) != now->ports.end();
}

void Service::PortTrouble(const std::string& port, const std::string& why,
                          std::string* lastTrouble) {
  if (why != *lastTrouble) log_.Write(JsonLine("port").Text("port", port).Text("reason", why));
  *lastTrouble = why;
  SleepUnlessStopping(kPortRetryMs);
}

void Service::ServePort(std::string device) {
  std::string lastTrouble;
  auto trouble = [&](const std::string& why) { PortTrouble(device, why, &lastTrouble); };
  while (PortWanted(device)) {
    std::string why;
    std::unique_ptr<os::SerialPort> opened =
        os::OpenSerialPort(device, palm::kCmpInitialBaud, &why);
    if (!opened) {
      trouble("waiting for the port: " + why);
      continue;
    }
    os::SerialPort* port = opened.get();  // owned by the stream, then by the transport
    std::unique_ptr<os::ByteStream> stream = std::move(opened);
    // The HotSync button, waited for a slice at a time, so that a stop or
    // a changed configuration is seen.
    os::NetResult heard = os::NetResult::kTimedOut;
    while (heard == os::NetResult::kTimedOut && PortWanted(device))
      heard = AwaitFirstBytes(&stream, kPortWaitMs, &why);
    if (heard != os::NetResult::kOk) {
      if (heard != os::NetResult::kTimedOut) trouble("the port failed: " + why);
      continue;
    }
    lastTrouble.clear();
    // The greeting under the configuration of the moment the handheld came.
    GreetLine(std::move(stream), port, device, config(),
              [port](Handover* handover, LineProtocol line, palm::SerialTransport* serial) {
                handover->transport = serial != nullptr ? "serial" : "serial-netsync";
                handover->handle = port->handle();
                handover->args = {
                    "--served-line",
                    ServedLineText(line, serial != nullptr ? serial->baud() : port->speed(),
                                   serial != nullptr && serial->longForm())};
                handover->release = [port] { port->Close(); };
              });
  }
}

void Service::ServeUsb() {
  std::string lastTrouble;
  // The handhelds met while they stay on the bus: each is served once (a
  // handheld comes back at a new address for its next HotSync).
  std::set<std::pair<uint8_t, uint8_t>> met;
  while (PortWanted(kUsbPort)) {
    std::vector<os::UsbDeviceId> devices;
    std::string why;
    if (!os::ListUsbDevices(&devices, &why)) {
      PortTrouble(kUsbPort, why, &lastTrouble);
      continue;
    }
    lastTrouble.clear();
    std::set<std::pair<uint8_t, uint8_t>> present;
    for (const os::UsbDeviceId& id : palm::KnownHandheldsAmong(devices)) {
      present.insert({id.bus, id.address});
      if (!met.insert({id.bus, id.address}).second) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++connections_;
      }
      std::thread([this, id] {
        ServeUsbHandheld(id);
        std::lock_guard<std::mutex> lock(mu_);
        --connections_;
        ended_.notify_all();
      }).detach();
    }
    std::erase_if(met, [&](const auto& key) { return present.count(key) == 0; });
    SleepUnlessStopping(kPortRetryMs);
  }
}

void Service::ServeUsbHandheld(os::UsbDeviceId id) {
  const palm::KnownHandheld* known = palm::FindKnownHandheld(id.vendorId, id.productId);
  const std::string peer = os::UsbDeviceText(id) + ", " + known->name;
  std::string why;
  std::unique_ptr<os::UsbDevice> device;
  if (!os::OpenUsbDevice(id.bus, id.address, &device, &why)) {
    log_.Write(JsonLine("port").Text("port", kUsbPort).Text("reason", why));
    return;
  }
  // The greeting under the configuration of the moment the handheld came.
  const std::shared_ptr<const ServeConfig> current = config();
  const int greetMs = current->greetLimitSeconds * 1000;
  palm::HotSyncEndpoints endpoints;
  std::string how;
  if (!palm::FindHotSyncEndpoints(*device, *known, std::min(greetMs, 5000), &endpoints, &how,
                                  &why)) {
    log_.Write(JsonLine("not a hotsync").Text("peer", peer).Text("reason", why));
    return;
  }
  auto opened = std::make_unique<palm::UsbByteStream>(std::move(device), endpoints);
  palm::UsbByteStream* usb = opened.get();  // owned by the stream, then by the transport
  GreetLine(std::move(opened), nullptr, peer, current,
            [&](Handover* handover, LineProtocol line, palm::SerialTransport* serial) {
              handover->transport = serial != nullptr ? "usb-serial" : "usb";
              // Nothing is handed over: the worker opens the handheld again,
              // once the service has let go of it.
              handover->args = {
                  "--served-line",
                  ServedLineText(line, serial != nullptr ? serial->baud() : palm::kCmpInitialBaud,
                                 serial != nullptr && serial->longForm()),
                  "--served-usb", ServedUsbText(id, endpoints)};
              handover->release = [usb] { usb->HandOn(); };
            });
}

void Service::GreetLine(
    std::unique_ptr<os::ByteStream> stream, os::SerialPort* port, const std::string& peer,
    const std::shared_ptr<const ServeConfig>& current,
    const std::function<void(Handover*, LineProtocol, palm::SerialTransport*)>& fill) {
  const int greetMs = current->greetLimitSeconds * 1000;
  std::string why;
  palm::LinkProtocol protocol = palm::LinkProtocol::kUnknown;
  if (!palm::PeekLinkProtocol(&stream, greetMs, &protocol, &why)) {
    log_.Write(JsonLine("not a hotsync").Text("peer", peer).Text("reason", why));
    return;
  }
  const LineProtocol line =
      protocol == palm::LinkProtocol::kSerial ? LineProtocol::kSerial : LineProtocol::kNetSync;
  palm::SerialTransport* serial = nullptr;
  palm::desktop::DesktopSession session{palm::DesktopLink(
      LineTransport(std::move(stream), port, line, kPortSpeed, greetMs, &serial))};
  if (!session.Greet(&why)) {
    log_.Write(JsonLine("not a hotsync").Text("peer", peer).Text("reason", why));
    return;
  }
  Handover handover;
  handover.peer = peer;
  handover.socket = false;
  fill(&handover, line, serial);
  Dispatch(current, session, handover);
}

void Service::Accept(os::TcpSocket socket, const std::string& peer) {
  const std::shared_ptr<const ServeConfig> current = config();
  uint32_t address = 0;
  const std::string host = peer.substr(0, peer.rfind(':'));
  if (!ParseIpv4(host, &address) || !current->Allows(address)) {
    log_.Write(JsonLine("refused").Text("peer", peer).Text("reason", "not an allowed peer"));
    return;  // the socket closes
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (greetings_ >= current->greetings) {
      log_.Write(JsonLine("refused")
                     .Text("peer", peer)
                     .Text("reason", "too many connections at once (" +
                                         std::to_string(current->greetings) + " being greeted)"));
      return;
    }
    ++greetings_;
    ++connections_;
  }
  std::thread([this, s = std::move(socket), peer]() mutable {
    Serve(std::move(s), peer);
    std::lock_guard<std::mutex> lock(mu_);
    --connections_;
    ended_.notify_all();
  }).detach();
}

void Service::Cancel(palm::desktop::DesktopSession& session, const std::string& handheldUser,
                     const std::string& peer, const std::string& reason, const std::string& logText,
                     const char* event, const std::vector<std::pair<const char*, uint32_t>>& ids) {
  std::string why;
  const bool told = session.Cancel(logText + "\n", &why);
  JsonLine line(event);
  line.Text("user", handheldUser).Text("peer", peer).Text("reason", reason);
  for (const auto& [name, id] : ids) line.Number(name, id);
  if (!told) line.Text("error", why);
  log_.Write(line);
}

bool Service::LoadState(const ServeConfig& config, DesktopState* state, std::string* why) {
  if (!ReadDesktopState(config.state, state, why)) return false;
  if (state->pcId != 0) return true;
  state->pcId = palm::desktop::RandomNonZeroId();
  return WriteDesktopState(config.state, *state, why);
}

uint32_t Service::KnownUserId(const ServeUser& user) {
  if (user.idCheck == UserIdCheck::kFixed) return user.id;
  if (user.idCheck == UserIdCheck::kAny) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  const auto known = state_.userIds.find(user.name);
  return known == state_.userIds.end() ? 0 : known->second;
}

void Service::LearnUserId(const ServeConfig& config, const ServeUser& user, uint32_t id) {
  if (user.idCheck != UserIdCheck::kLearn || id == 0) return;
  // The file is written under the lock, so that two users' first HotSyncs
  // ending at once cannot write over each other's id.
  std::lock_guard<std::mutex> lock(mu_);
  if (state_.userIds.count(user.name) != 0) return;
  DesktopState next = state_;
  next.userIds[user.name] = id;
  std::string why;
  if (!WriteDesktopState(config.state, next, &why)) {
    log_.Write(JsonLine("state not written").Text("user", user.name).Text("error", why));
    return;
  }
  state_ = std::move(next);
}

void Service::Serve(os::TcpSocket socket, std::string peer) {
  const std::shared_ptr<const ServeConfig> current = config();
  const Clock::time_point greetEnd =
      Clock::now() + std::chrono::seconds(current->greetLimitSeconds);
  auto stream = std::make_unique<GreetingStream>(socket, Deadline(greetEnd), stopping_);
  auto transport = std::make_unique<palm::NetSyncTransport>(std::move(stream),
                                                            current->greetLimitSeconds * 1000);
  os::Ipv4Endpoint local;
  if (os::LocalEndpoint(socket, &local))
    transport->SetAnnouncedAddress(palm::RitualAddress{local.address, local.port});
  palm::desktop::DesktopSession session{palm::DesktopLink(std::move(transport))};
  std::string why;
  const bool greeted = session.Greet(&why);
  {
    std::lock_guard<std::mutex> lock(mu_);
    --greetings_;
  }
  if (!greeted) {
    log_.Write(JsonLine("not a hotsync").Text("peer", peer).Text("reason", why));
    return;
  }
  Handover handover;
  handover.transport = "network";
  handover.peer = peer;
  handover.handle = socket.handle();
  handover.release = [&socket] { socket.Close(); };
  Dispatch(current, session, handover);
}

void Service::Dispatch(const std::shared_ptr<const ServeConfig>& current,
                       palm::desktop::DesktopSession& session, const Handover& handover) {
  const std::string handheldUser = session.userName();
  const palm::UserInfo& handheld = session.greeting().user;
  // A handheld after a hard reset is nobody's: it is restored at a desktop
  // of its own, never synced as anyone.
  if (palm::desktop::IsBlankHandheld(handheld)) {
    Cancel(session, handheldUser, handover.peer, "the handheld has no user (it was reset)",
           "This handheld has no user: it was reset. Restore it from its backup at the desktop "
           "(hotsync sync --port PORT --restore BACKUP --user NAME), then HotSync again.");
    return;
  }
  const ServeUser* user = current->UserFor(handheldUser);
  if (user == nullptr) {
    Cancel(session, handheldUser, handover.peer, "unknown user",
           "This desktop does not serve " + handheldUser + ".");
    return;
  }
  // A handheld served as the `unknown` user is no handheld of that user's:
  // its id is neither checked nor learnt.
  const bool ownUser = user->name == handheldUser;
  const uint32_t known = ownUser ? KnownUserId(*user) : 0;
  if (known != 0 && handheld.userId != 0 && handheld.userId != known) {
    Cancel(session, handheldUser, handover.peer, "another handheld's user id",
           "This desktop knows " + user->name + " by another handheld.", "refused",
           {{"handheld_id", handheld.userId}, {"known_id", known}});
    return;
  }
  std::string busy;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // A HotSync of the same user that has just ended may still be in its
    // worker's last moments (the handheld is done before the worker is):
    // the next one waits that long for it before it is told the user is
    // syncing already.
    workerEnded_.wait_for(lock, std::chrono::milliseconds(kSameUserWaitMs),
                          [&] { return stopping_.load() || syncing_.count(user->name) == 0; });
    if (stopping_.load()) {
      busy = "the service is stopping";
    } else if (syncing_.count(user->name) != 0) {
      busy = "syncing already";
    } else if (workers_ >= current->workers) {
      busy = "every worker is busy (" + std::to_string(current->workers) + ")";
    } else {
      syncing_.insert(user->name);
      ++workers_;
    }
  }
  if (!busy.empty()) {
    Cancel(session, handheldUser, handover.peer, busy,
           busy == "syncing already" ? user->name + " is syncing at this desktop already."
                                     : "The desktop is busy; try again.");
    return;
  }
  // A handheld with a name but no id is given the one the service knows
  // the user by, else a new one, which its first good HotSync makes known.
  const uint32_t give =
      handheld.userId != 0 ? 0 : (known != 0 ? known : palm::desktop::RandomNonZeroId());
  RunWorker(current, *user, session.greeting(), session.lastTransactionId(), give,
            ownUser ? (handheld.userId != 0 ? handheld.userId : give) : 0, handover);
  std::lock_guard<std::mutex> lock(mu_);
  syncing_.erase(user->name);
  --workers_;
  workerEnded_.notify_all();
}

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

int Service::Run() {
  auto first = std::make_shared<ServeConfig>();
  std::vector<std::string> problems;
  if (!ReadServeConfig(configPath_, first.get(), &problems)) {
    for (const std::string& problem : problems)
      std::fprintf(stderr, "hotsync: %s\n", problem.c_str());
    return kExitUsage;
  }
  program_ = os::SelfProgramPath();
  if (program_.empty()) {
    std::fprintf(stderr, "hotsync: serve: cannot tell which program this is, to start workers\n");
    return kExitUsage;
  }
  std::string why;
  if (!LoadState(*first, &state_, &why)) {
    std::fprintf(stderr, "hotsync: serve: the service's state: %s\n", why.c_str());
    return kExitUsage;
  }
  if (!log_.Open(first->log, &why) || !OpenListeners(*first, &listeners_, &why)) {
    std::fprintf(stderr, "hotsync: serve: %s\n", why.c_str());
    return kExitUsage;
  }
  config_ = first;
  os::CatchServiceSignals();
  std::vector<std::string> listen;
  for (const Listener& l : listeners_)
    listen.push_back((l.address.address.empty() ? "" : l.address.address + ":") +
                     std::to_string(os::LocalPort(l.socket)));
  SayListening();
  log_.Write(JsonLine("start")
                 .Text("config", configPath_)
                 .List("listen", listen)
                 .List("ports", first->ports));
  for (const std::string& port : first->ports)
    log_.Say("waiting: " + port + ", for handhelds' HotSync buttons");
  StartPorts(*first);

  for (;;) {
    const os::ServiceSignal signal = os::TakeServiceSignal();
    if (signal == os::ServiceSignal::kStop) break;
    if (signal == os::ServiceSignal::kReload) Reload();
    const int wait = listeners_.empty() ? kTickMs : std::max(1, kTickMs / int(listeners_.size()));
    if (listeners_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    for (Listener& listener : listeners_) {
      os::TcpSocket connection;
      std::string peer;
      std::string error;
      if (os::AcceptTcp(listener.socket, wait, &connection, &peer, &error))
        Accept(std::move(connection), peer);
    }
  }

  // Stop: no more connections; running HotSyncs get the stop limit to end,
  // then their workers are ended (what a HotSync ended so leaves is what a
  // cut connection leaves: nothing is lost).
  listeners_.clear();
  const std::shared_ptr<const ServeConfig> last = config();
  const auto deadline = Clock::now() + std::chrono::seconds(last->stopLimitSeconds);
  stopDeadlineMs_.store(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()).count());
  stopping_.store(true);
  int running = 0;
  {
    std::unique_lock<std::mutex> lock(mu_);
    running = workers_;
    ended_.wait(lock, [this] { return connections_ == 0; });
  }
  log_.Write(JsonLine("stop").Number("hotsyncs_running_at_stop", running));
  return kExitOk;
}

}  // namespace

int RunService(const std::string& configPath) {
  Service service(configPath);
  return service.Run();
}

}  // namespace sormel::host
