// Where the service's HotSyncs come from: its listeners, its serial ports
// and USB bus, each watched on a thread of its own; reload, start and stop.
#include "host/service.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "host/commands.h"
#include "palm/link/usb_handheld.h"
#include "platform/os/os.h"
#include "platform/os/process.h"
#include "platform/os/serial.h"

namespace sormel::host {

using namespace service;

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

// The problems of a refused reload, as the log and standard error have
// them.
void Service::RefuseReload(const std::vector<std::string>& problems) {
  log_.Alert(JsonLine("reload refused").Text("config", configPath_).List("problems", problems),
             "reload refused, the configuration in use stays:", problems);
}

void Service::Reload() {
  // Every SIGHUP opens the log again, whatever the configuration says: a
  // log rotated away (renamed) is written on no more, the lines go to a
  // new file of its name.
  std::string reopenWhy;
  if (!log_.Reopen(&reopenWhy)) {
    log_.Alert(JsonLine("log").Text("reason", reopenWhy),
               reopenWhy + "; the lines go on to the file it was");
  }
  auto fresh = std::make_shared<ServeConfig>();
  std::vector<std::string> problems;
  DesktopState state;
  std::string stateWhy;
  if (ReadServeConfig(configPath_, fresh.get(), &problems) &&
      !LoadState(*fresh, &state, &stateWhy)) {
    problems.push_back(stateWhy);
  }
  if (!problems.empty()) {
    RefuseReload(problems);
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
      RefuseReload(problems);
      SayListening();
      return;
    }
    listeners_ = std::move(listeners);
    SayListening();
  }
  if (fresh->log != old->log) {
    std::string why;
    if (!log_.Open(fresh->log, &why)) {
      std::string again;
      log_.Open(old->log, &again);
      RefuseReload({why});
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

void Service::StartCounted(std::function<void()> work) {
  std::thread([this, work = std::move(work)] {
    work();
    std::lock_guard<std::mutex> lock(mu_);
    --connections_;
    ended_.notify_all();
  }).detach();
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
    StartCounted([this, device] {
      if (device == kUsbPort) {
        ServeUsb();
      } else {
        ServePort(device);
      }
      std::lock_guard<std::mutex> lock(mu_);
      ports_.erase(device);
    });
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
      StartCounted([this, id] { ServeUsbHandheld(id); });
    }
    std::erase_if(met, [&](const auto& key) { return present.count(key) == 0; });
    SleepUnlessStopping(kPortRetryMs);
  }
}

void Service::ServeUsbHandheld(os::UsbDeviceId id) {
  // The greeting under the configuration of the moment the handheld came.
  const std::shared_ptr<const ServeConfig> current = config();
  const int greetMs = current->greetLimitSeconds * 1000;
  palm::HotSyncEndpoints endpoints;
  std::string peer;
  UsbOpenFailure failure = UsbOpenFailure::kNone;
  std::string why;
  std::unique_ptr<palm::UsbByteStream> opened =
      OpenUsbHandheldAt(id, std::min(greetMs, 5000), &endpoints, &peer, &failure, &why);
  if (failure == UsbOpenFailure::kDevice) {
    log_.Write(JsonLine("port").Text("port", kUsbPort).Text("reason", why));
    return;
  }
  if (failure == UsbOpenFailure::kNotHotSync) {
    log_.Write(JsonLine("not a hotsync").Text("peer", peer).Text("reason", why));
    return;
  }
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
  StartCounted([this, s = std::make_shared<os::TcpSocket>(std::move(socket)), peer] {
    Serve(std::move(*s), peer);
  });
}

int Service::Run() {
  auto first = std::make_shared<ServeConfig>();
  std::vector<std::string> problems;
  if (!ReadServeConfig(configPath_, first.get(), &problems)) {
    for (const std::string& problem : problems)
      std::fprintf(stderr, "hotsync: %s\n", problem.c_str());
    return kExitConfig;
  }
  program_ = os::SelfProgramPath();
  if (program_.empty()) {
    std::fprintf(stderr, "hotsync: serve: cannot tell which program this is, to start workers\n");
    return kExitUsage;
  }
  std::string why;
  if (!LoadState(*first, &state_, &why)) {
    std::fprintf(stderr, "hotsync: serve: the service's state: %s\n", why.c_str());
    return kExitConfig;
  }
  if (!log_.Open(first->log, &why)) {
    std::fprintf(stderr, "hotsync: serve: %s\n", why.c_str());
    return kExitConfig;
  }
  // An address in use may be free at the next start: not a configuration's
  // problem.
  if (!OpenListeners(*first, &listeners_, &why)) {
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

int RunService(const std::string& configPath) {
  Service service(configPath);
  return service.Run();
}

}  // namespace sormel::host
