/*
 * Wraps a desktop session with a handheld, whichever way the connection came about. Accept,
 * OverLine and Resume each build a DesktopLink over a transport and return the object only when
 * the session has opened. From then on requests take one of two ways into that session: Call for
 * the desktop's own messages, or Attach and the static Exchange for the conduit's raw bytes. Both
 * share one link, so they must not be mixed while it is lent out.
 */
#include "host/remote_handheld.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "host/line_open.h"
#include "palm/link/netsync.h"
#include "platform/os/net.h"
#include "standins/syncmgr/syncmgr_host.h"

namespace sormel::host {

namespace {

void CopyText(const std::string& text, char* out, uint32_t room) {
  // Without this test a room of 0 would make room - 1 wrap round and the copy overrun the buffer.
  if (out == nullptr || room == 0) return;
  const size_t n = std::min<size_t>(text.size(), room - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

std::unique_ptr<RemoteHandheld> RemoteHandheld::OverLine(
    std::unique_ptr<palm::MessageTransport> line, std::string peer, std::string* why) {
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<RemoteHandheld> handheld(new RemoteHandheld(
      palm::desktop::DesktopSession(palm::DesktopLink(std::move(line))), std::move(peer)));
  if (!handheld->session_.Greet(why)) return nullptr;
  return handheld;
}

RemoteHandheld::RemoteHandheld(palm::desktop::DesktopSession session, std::string peer)
    : session_(std::move(session)), peer_(std::move(peer)) {}

std::unique_ptr<RemoteHandheld> RemoteHandheld::Accept(
    const std::string& address, uint16_t port, int connectTimeoutMs, int answerTimeoutMs,
    void (*listening)(const std::string& where, void* ctx), void* ctx, std::string* why) {
  os::TcpSocket listener;
  if (!os::ListenTcp(address, port, &listener, why)) return nullptr;
  if (listening != nullptr) {
    // Names the port actually bound, which differs from the requested one when that was 0.
    listening((address.empty() ? std::string("every address") : address) + ", port " +
                  std::to_string(os::LocalPort(listener)),
              ctx);
  }
  os::TcpSocket connection;
  std::string peer;
  if (!os::AcceptTcp(listener, connectTimeoutMs, &connection, &peer, why)) return nullptr;
  listener.Close();  // one HotSync is served

  std::unique_ptr<RemoteHandheld> handheld(new RemoteHandheld(
      palm::desktop::DesktopSession(palm::DesktopLink(
          palm::NetSyncTransport::OverTcp(std::move(connection), answerTimeoutMs))),
      peer));
  // On failure the handheld object is destroyed on return, and the session it holds goes with it.
  if (!handheld->session_.Greet(why)) return nullptr;
  return handheld;
}

std::unique_ptr<RemoteHandheld> RemoteHandheld::Resume(
    std::unique_ptr<palm::MessageTransport> transport, uint8_t lastId,
    const palm::desktop::Greeting& greeting, std::string peer, std::string* why) {
  std::unique_ptr<RemoteHandheld> handheld(new RemoteHandheld(
      palm::desktop::DesktopSession(palm::DesktopLink(std::move(transport))), std::move(peer)));
  // Resume takes the place of Greet here, because the greeting was already exchanged and is passed
  // in.
  if (!handheld->session_.Resume(lastId, greeting, why)) return nullptr;
  return handheld;
}

int32_t RemoteHandheld::Exchange(void* ctx, const uint8_t* request, uint32_t requestSize,
                                 uint8_t* answer, uint32_t answerRoom, uint32_t* answerSize,
                                 char* why, uint32_t whyRoom) {
  // ctx is the pointer Attach registered, so it must still point to a live object.
  auto* self = static_cast<RemoteHandheld*>(ctx);
  try {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!self->session_.Exchange({request, requestSize}, &bytes, &error)) {
      CopyText(error, why, whyRoom);
      return 1;
    }
    // Tested before the copy, since answerRoom is all the caller's buffer holds; *answerSize is
    // left unset on this path.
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

void RemoteHandheld::Attach() {
  SyncHostSetLink(&RemoteHandheld::Exchange, this);
}

void RemoteHandheld::Detach() {
  // Clears the registration whichever object made it, as no owner is compared.
  SyncHostSetLink(nullptr, nullptr);
}

bool RemoteHandheld::Call(const palm::DlpRequest& request, palm::DlpResponse* answer,
                          std::string* why) {
  return session_.Call(request, answer, why);
}

bool RemoteHandheld::Finish(const std::string& log, bool succeeded, std::string* why) {
  return session_.Finish(log, succeeded, why);
}

}  // namespace sormel::host
