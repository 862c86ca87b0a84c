/*
 * Runs the desktop side of one HotSync over TCP, as a series of DLP requests on a single link.
 * Accept returns an object only once the connection, the handshake and the opening requests have
 * succeeded; a failure on the way destroys what was built. Attach then registers the static
 * Exchange with the object's address, so a conduit's call arrives as bytes, is decoded, sent, and
 * its answer encoded back. Finish uses the same link for the log and the end of the sync, so it
 * comes last.
 */
#include "host/network_sync.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "host/numbers.h"
#include "palm/dlp/dlp_calls.h"
#include "standins/syncmgr/syncmgr_host.h"

namespace sormel::host {

namespace {

// A port number in decimal: 1 to 65535, or 0 where anyZero allows it.
bool ParsePort(const std::string& text, uint16_t* port, bool anyZero = false) {
  uint64_t value = 0;
  // The limit keeps the cast to 16 bits lossless: "65535" passes and "65536" is refused. With hex
  // off, "0x50" is refused at its 'x'. A refused text leaves *port as it was.
  if (!ParseUnsigned(text, 0xFFFF, &value, /*hex=*/false) || (value == 0 && !anyZero)) {
    return false;
  }
  *port = uint16_t(value);
  return true;
}

void CopyText(const std::string& text, char* out, uint32_t room) {
  // A room of 0 must be caught here, because room - 1 would wrap round to a huge count. Longer
  // text is cut to leave space for the NUL: "memory" in a room of 5 becomes "memo".
  if (out == nullptr || room == 0) return;
  const size_t n = std::min<size_t>(text.size(), room - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Sends a request whose answer must carry no error. False, with *why, when
// the link fails or the handheld answers with an error.
bool Ask(palm::DesktopLink& link, const palm::DlpRequest& request,
         palm::DlpResponse* response, std::string* why) {
  if (!link.Call(request, response, why)) return false;
  // The link worked, but the handheld may still have refused; the function's name goes before the
  // error text so that the message tells which request it was.
  if (response->error == palm::kDlpErrNone) return true;
  *why = std::string(palm::DlpFunctionName(request.function)) + ": " +
         palm::DlpErrorAnswerText(response->error);
  return false;
}

// What a handheld keeps of the HotSync log: at most kDlpMaxLogText bytes with
// the closing NUL, cut after the last whole line that fits.
std::string LogForHandheld(const std::string& log) {
  const size_t room = palm::kDlpMaxLogText - 1;
  if (log.size() <= room) return log;
  // The search starts at the last byte that may be kept. If room were 10, a line end at index 9
  // would keep all 10 bytes, while one at index 10 would not be considered.
  const size_t lineEnd = log.rfind('\n', room - 1);
  return log.substr(0, lineEnd == std::string::npos ? room : lineEnd + 1);
}

}  // namespace

bool ParseListenAddress(const std::string& text, std::string* address, uint16_t* port,
                        std::string* why) {
  // Splitting at the last colon lets the address hold colons itself: "::1:14238" gives "::1" and
  // 14238.
  const size_t colon = text.rfind(':');
  const std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
  const std::string portText = colon == std::string::npos ? text : text.substr(colon + 1);
  // An empty address is accepted only without a colon, so ":14238" is refused while "14238" means
  // every address.
  if (!ParsePort(portText, port, /*anyZero=*/true) ||
      (colon != std::string::npos && host.empty())) {
    *why = "--listen " + text + ": expected [ADDR:]PORT, e.g. 14238 or 127.0.0.1:14238";
    return false;
  }
  *address = host;
  return true;
}

bool ParseHostPort(const std::string& text, std::string* host, uint16_t* port, std::string* why) {
  const size_t colon = text.rfind(':');
  // Port 0 is refused here, unlike in ParseListenAddress, since it names no port to connect to.
  // The colon tests come first, so that colon + 1 is computed only from a real position.
  if (colon == std::string::npos || colon == 0 || !ParsePort(text.substr(colon + 1), port)) {
    *why = "--connect " + text + ": expected HOST:PORT, e.g. 127.0.0.1:14238";
    return false;
  }
  *host = text.substr(0, colon);
  return true;
}

NetworkHandheld::NetworkHandheld(palm::DesktopLink link, std::string peer)
    : link_(std::move(link)), peer_(std::move(peer)) {}

std::unique_ptr<NetworkHandheld> NetworkHandheld::Accept(
    const std::string& address, uint16_t port, int connectTimeoutMs, int answerTimeoutMs,
    void (*listening)(const std::string& where, void* ctx), void* ctx, std::string* why) {
  os::TcpSocket listener;
  if (!os::ListenTcp(address, port, &listener, why)) return nullptr;
  // Called once the port is open and before the wait for a handheld, so a caller can announce it
  // in time. The port is read back from the socket because a requested 0 is replaced by one the
  // system picks.
  if (listening != nullptr) {
    listening((address.empty() ? std::string("every address") : address) + ", port " +
                  std::to_string(os::LocalPort(listener)),
              ctx);
  }
  os::TcpSocket connection;
  std::string peer;
  if (!os::AcceptTcp(listener, connectTimeoutMs, &connection, &peer, why)) return nullptr;
  listener.Close();  // one HotSync is served

  std::unique_ptr<NetworkHandheld> handheld(
      new NetworkHandheld(palm::DesktopLink(std::move(connection), answerTimeoutMs), peer));
  palm::DesktopLink& link = handheld->link_;
  if (!link.Handshake(why)) return nullptr;

  // What every desktop asks first: the handheld's system, then its user.
  palm::DlpResponse response;
  // Call rather than Ask: only a failed link stops the sync here, an error answer does not, and
  // the answer's content is not read.
  if (!link.Call(palm::ToDlp(palm::ReadSysInfoRequest{}), &response, why)) return nullptr;
  if (!Ask(link, palm::ToDlp(palm::EmptyRequest{palm::DlpFunction::kReadUserInfo}),
           &response, why)) {
    return nullptr;
  }
  palm::UserInfo user;
  std::string error;
  if (!palm::FromDlp(response, &user, &error)) {
    *why = "ReadUserInfo: the handheld's answer is malformed: " + error;
    return nullptr;
  }
  handheld->userName_ = user.userName;
  // The handheld shows that a conduit now runs; it may also answer that its
  // user cancelled the sync.
  if (!Ask(link, palm::ToDlp(palm::EmptyRequest{palm::DlpFunction::kOpenConduit}),
           &response, why)) {
    return nullptr;
  }
  return handheld;
}

int32_t NetworkHandheld::Exchange(void* ctx, const uint8_t* request, uint32_t requestSize,
                                  uint8_t* answer, uint32_t answerRoom, uint32_t* answerSize,
                                  char* why, uint32_t whyRoom) {
  auto* self = static_cast<NetworkHandheld*>(ctx);
  try {
    palm::DlpRequest message;
    std::string error;
    if (!palm::DecodeDlpRequest({request, requestSize}, &message, &error)) {
      CopyText("the request to send is malformed: " + error, why, whyRoom);
      return 1;
    }
    palm::DlpResponse response;
    // An answer that carries a DLP error is not a failure at this level: it is encoded and passed
    // on like any other, and the return value 1 is kept for a malformed request, a broken link, an
    // oversized answer or exhausted memory.
    if (!self->link_.Call(message, &response, &error)) {
      CopyText(error, why, whyRoom);
      return 1;
    }
    const std::vector<uint8_t> bytes = palm::EncodeDlpResponse(response);
    // Must come before the copy, which would otherwise write past the caller's buffer.
    if (bytes.size() > answerRoom) {
      CopyText("the handheld's answer of " + std::to_string(bytes.size()) +
                   " bytes is larger than a packet",
               why, whyRoom);
      return 1;
    }
    std::memcpy(answer, bytes.data(), bytes.size());
    *answerSize = uint32_t(bytes.size());
    return 0;
  } catch (const std::bad_alloc&) {
    CopyText("memory ran out", why, whyRoom);
    return 1;
  }
}

void NetworkHandheld::Attach() {
  // The Sync Manager is given a bare pointer, so this object has to stay alive until Detach.
  SyncHostSetLink(&NetworkHandheld::Exchange, this);
}

void NetworkHandheld::Detach() {
  SyncHostSetLink(nullptr, nullptr);
}

bool NetworkHandheld::Finish(const std::string& log, bool succeeded, std::string* why) {
  palm::AddSyncLogEntryRequest entry;
  entry.text = LogForHandheld(log);
  palm::EndOfSyncRequest end;
  end.status = succeeded ? palm::kDlpEndNormal : palm::kDlpEndOther;
  palm::DlpResponse response;
  // The log has to go before the request that ends the sync. If the log entry fails, && skips the
  // end request and *why tells of the log.
  return Ask(link_, palm::ToDlp(entry), &response, why) &&
         Ask(link_, palm::ToDlp(end), &response, why);
}

}  // namespace sormel::host
