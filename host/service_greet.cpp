// A handheld greeted (the handshake and whose it is, in bounded time) and
// dispatched: one HotSync per user at once, users known by name and id, a
// handheld that cannot be served now told its HotSync is cancelled.
#include "host/service.h"

#include <algorithm>
#include <chrono>

#include "base/deadline.h"
#include "palm/desktop/user_info.h"
#include "palm/link/link.h"
#include "palm/link/link_probe.h"
#include "palm/link/netsync.h"
#include "palm/link/serial_transport.h"

namespace sormel::host {

using namespace service;

namespace {

// Why a greeted handheld of a served user cannot be served now.
enum class Busy { kNo, kStopping, kSyncing, kWorkers };

// What the log says of it.
std::string BusyReason(Busy busy, const ServeConfig& config) {
  switch (busy) {
    case Busy::kStopping:
      return "the service is stopping";
    case Busy::kSyncing:
      return "syncing already";
    case Busy::kWorkers:
      return "every worker is busy (" + std::to_string(config.workers) + ")";
    case Busy::kNo:
      break;
  }
  return "";
}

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

}  // namespace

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
  Busy busy = Busy::kNo;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // A HotSync of the same user that has just ended may still be in its
    // worker's last moments (the handheld is done before the worker is):
    // the next one waits that long for it before it is told the user is
    // syncing already.
    workerEnded_.wait_for(lock, std::chrono::milliseconds(kSameUserWaitMs),
                          [&] { return stopping_.load() || syncing_.count(user->name) == 0; });
    if (stopping_.load()) {
      busy = Busy::kStopping;
    } else if (syncing_.count(user->name) != 0) {
      busy = Busy::kSyncing;
    } else if (workers_ >= current->workers) {
      busy = Busy::kWorkers;
    } else {
      syncing_.insert(user->name);
      ++workers_;
    }
  }
  if (busy != Busy::kNo) {
    Cancel(session, handheldUser, handover.peer, BusyReason(busy, *current),
           busy == Busy::kSyncing ? user->name + " is syncing at this desktop already."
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

}  // namespace sormel::host
