#include "host/network_sync.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/netsync/dlp_calls.h"
#include "platform/syncmgr/syncmgr_host.h"

namespace sormel::host {

namespace {

// A port number, digits only: 1 to 65535, or 0 where anyZero allows it.
bool ParsePort(const std::string& text, uint16_t* port, bool anyZero = false) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint32_t(c - '0');
  }
  if ((value == 0 && !anyZero) || value > 0xFFFF) return false;
  *port = uint16_t(value);
  return true;
}

void CopyText(const std::string& text, char* out, uint32_t room) {
  if (out == nullptr || room == 0) return;
  const size_t n = std::min<size_t>(text.size(), room - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

bool ParseListenAddress(const std::string& text, std::string* address, uint16_t* port,
                        std::string* why) {
  const size_t colon = text.rfind(':');
  const std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
  const std::string portText = colon == std::string::npos ? text : text.substr(colon + 1);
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
  if (colon == std::string::npos || colon == 0 || !ParsePort(text.substr(colon + 1), port)) {
    *why = "--connect " + text + ": expected HOST:PORT, e.g. 127.0.0.1:14238";
    return false;
  }
  *host = text.substr(0, colon);
  return true;
}

NetworkHandheld::NetworkHandheld(netsync::DesktopLink link, std::string peer)
    : link_(std::move(link)), peer_(std::move(peer)) {}

std::unique_ptr<NetworkHandheld> NetworkHandheld::Accept(
    const std::string& address, uint16_t port, int connectTimeoutMs, int answerTimeoutMs,
    void (*listening)(const std::string& where, void* ctx), void* ctx, std::string* why) {
  os::TcpSocket listener;
  if (!os::ListenTcp(address, port, &listener, why)) return nullptr;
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
      new NetworkHandheld(netsync::DesktopLink(std::move(connection), answerTimeoutMs), peer));
  netsync::DesktopLink& link = handheld->link_;
  if (!link.Handshake(why)) return nullptr;

  // What every desktop asks first: the handheld's system, then its user.
  netsync::DlpResponse response;
  if (!link.Call(netsync::ToDlp(netsync::ReadSysInfoRequest{}), &response, why)) return nullptr;
  if (!link.Call(netsync::ToDlp(netsync::EmptyRequest{netsync::DlpFunction::kReadUserInfo}),
                 &response, why)) {
    return nullptr;
  }
  netsync::UserInfo user;
  std::string error;
  if (response.error != netsync::kDlpErrNone) {
    *why = "ReadUserInfo: " + netsync::DlpErrorAnswerText(response.error);
    return nullptr;
  }
  if (!netsync::FromDlp(response, &user, &error)) {
    *why = "ReadUserInfo: the handheld's answer is malformed: " + error;
    return nullptr;
  }
  handheld->userName_ = user.userName;
  // The handheld shows that a conduit now runs; it may also answer that its
  // user cancelled the sync.
  if (!link.Call(netsync::ToDlp(netsync::EmptyRequest{netsync::DlpFunction::kOpenConduit}),
                 &response, why)) {
    return nullptr;
  }
  if (response.error != netsync::kDlpErrNone) {
    *why = "OpenConduit: " + netsync::DlpErrorAnswerText(response.error);
    return nullptr;
  }
  return handheld;
}

int32_t NetworkHandheld::Exchange(void* ctx, const uint8_t* request, uint32_t requestSize,
                                  uint8_t* answer, uint32_t answerRoom, uint32_t* answerSize,
                                  char* why, uint32_t whyRoom) {
  auto* self = static_cast<NetworkHandheld*>(ctx);
  try {
    netsync::DlpRequest message;
    std::string error;
    if (!netsync::DecodeDlpRequest({request, requestSize}, &message, &error)) {
      CopyText("the request to send is malformed: " + error, why, whyRoom);
      return 1;
    }
    netsync::DlpResponse response;
    if (!self->link_.Call(message, &response, &error)) {
      CopyText(error, why, whyRoom);
      return 1;
    }
    const std::vector<uint8_t> bytes = netsync::EncodeDlpResponse(response);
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
  SyncHostSetLink(&NetworkHandheld::Exchange, this);
}

void NetworkHandheld::Detach() {
  SyncHostSetLink(nullptr, nullptr);
}

bool NetworkHandheld::Finish(const std::string& log, bool succeeded, std::string* why) {
  netsync::AddSyncLogEntryRequest entry;
  // What a handheld keeps of a log: the end is cut, at a line where it can.
  entry.text = log.substr(0, netsync::kDlpMaxLogText - 1);
  netsync::DlpResponse response;
  if (!link_.Call(netsync::ToDlp(entry), &response, why)) return false;
  if (response.error != netsync::kDlpErrNone) {
    *why = "AddSyncLogEntry: " + netsync::DlpErrorAnswerText(response.error);
    return false;
  }
  netsync::EndOfSyncRequest end;
  end.status = succeeded ? netsync::kDlpEndNormal : netsync::kDlpEndOther;
  if (!link_.Call(netsync::ToDlp(end), &response, why)) return false;
  if (response.error != netsync::kDlpErrNone) {
    *why = "EndOfSync: " + netsync::DlpErrorAnswerText(response.error);
    return false;
  }
  return true;
}

}  // namespace sormel::host
