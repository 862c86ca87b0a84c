// The desktop's end of a HotSync with a handheld it reaches over a link: a
// Network HotSync (one handheld waited for on a TCP port, NetSync) or a
// handheld in its cradle (a serial port, the serial stack or NetSync on
// the line). It opens a desktop session with it (the opening, the user's
// name), lends the session's DLP exchange to the Sync Manager for the
// conduit's calls, and at the end has the session send the HotSync log and
// end the sync.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "palm/desktop/backup_install.h"
#include "palm/desktop/desktop_session.h"
#include "palm/link/netsync.h"
#include "palm/link/serial_transport.h"
#include "palm/link/usb_handheld.h"
#include "platform/os/serial.h"
#include "platform/os/usb.h"

namespace sormel::host {

// [ADDR:]PORT: *address "" (every address of the machine) when no ADDR is
// given; port 0 asks for any free port (the listener says which). False,
// with *why, for anything else.
bool ParseListenAddress(const std::string& text, std::string* address, uint16_t* port,
                        std::string* why);
// HOST:PORT. False, with *why, for anything else.
bool ParseHostPort(const std::string& text, std::string* host, uint16_t* port, std::string* why);

// What a handheld in a cradle speaks on the line: the serial stack (SLP,
// PADP and CMP, every serial cradle) or NetSync (the USB cradles of later
// handhelds); or, for the desktop, whichever the handheld's first bytes
// begin.
enum class LineProtocol { kSerial, kNetSync, kAuto };
// "serial", "net" or "auto". False, with *why, for anything else.
bool ParseLineProtocol(const std::string& text, LineProtocol* protocol, std::string* why);

// The --port that names a USB handheld reached without a kernel driver.
inline constexpr char kUsbPort[] = "usb:";
// The speed a serial HotSync may reach, in bits per second: one a serial
// port takes. False, with *why, for anything else.
bool ParseLineSpeed(const std::string& text, uint32_t* speed, std::string* why);

// How long an end of a line waits. The desktop's end first waits for the
// handheld's first bytes (its HotSync button; a USB handheld first appears
// then), at most buttonMs (below 0: no limit); the handheld's end, which
// speaks first, does not. Every wait of the transport after that, each
// answer's, is at most answerMs.
struct LineWaits {
  int answerMs = 60000;
  bool forButton = false;
  int buttonMs = -1;
};

// The speeds of a serial line when the user gives none (`speed` 0 below).
// The serial stack starts at 9600 bit/s and agrees on a speed, at most
// kSerialStackTopSpeed, what every cradle takes. NetSync has no speed
// agreement: both ends must start at one speed and keep it, and 9600 bit/s
// is the one a desktop that tells the protocol by the first bytes listens
// at, and the one other desktops take NetSync on a serial line at.
inline constexpr uint32_t kSerialStackTopSpeed = 115200;
inline constexpr uint32_t kNetSyncLineSpeed = 9600;

// The message transport of a handheld's or a desktop's end on a serial
// port, or (the desktop's, `device` kUsbPort) of a USB handheld: the
// serial stack's starts at 9600 bit/s and switches the port to the speed the
// two ends agree on (at most `speed`, or kSerialStackTopSpeed when `speed`
// is 0); NetSync runs at `speed` from start to end (kNetSyncLineSpeed when
// 0). A USB handheld has no speed. With kAuto (the desktop's) it speaks what
// the handheld's first bytes begin, and NetSync heard so stays at the 9600
// bit/s it was heard at.
// `opened` (when set) is told what was opened once it is, before any wait
// for the handheld. nullptr, with *why naming the port, when it cannot be
// opened or the handheld is not heard from.
std::unique_ptr<palm::MessageTransport> OpenLine(
    const std::string& device, LineProtocol protocol, uint32_t speed, const LineWaits& waits,
    const std::function<void(const std::string& what)>& opened, std::string* why);

// Waits at most timeoutMs (below 0: no limit) for the first bytes on
// *stream and puts a stream that gives them again in its place: kOk, or
// why not (kTimedOut: nothing came; *why says what).
os::NetResult AwaitFirstBytes(std::unique_ptr<os::ByteStream>* stream, int timeoutMs,
                              std::string* why);

// The desktop's transport on a line that a handheld was heard on: NetSync,
// or the serial stack, which starts at 9600 bit/s and switches `port` (when
// there is one) to the speed the two ends agree on, at most `speed`.
// *serial (when asked) is the serial stack's transport, else nullptr.
std::unique_ptr<palm::MessageTransport> LineTransport(std::unique_ptr<os::ByteStream> stream,
                                                      os::SerialPort* port, LineProtocol protocol,
                                                      uint32_t speed, int answerMs,
                                                      palm::SerialTransport** serial);

// The worker's side of hotsync serve: `hotsync sync --served TEXT` takes up
// the connection a service greeted. TEXT is what ServedText makes: the
// connection's handle, the last transaction id, what the greeting learnt
// (the user's name, in hexadecimal: any bytes pass a command line; the
// user id; the DLP version) and the peer.
std::string ServedText(const std::string& handle, uint8_t lastTransactionId,
                       const palm::desktop::Greeting& greeting, const std::string& peer);
// False, with *why, for a text ServedText did not make.
bool ParseServedText(const std::string& text, std::string* handle, uint8_t* lastTransactionId,
                     palm::desktop::Greeting* greeting, std::string* peer, std::string* why);

// The worker's side of a serial port a service greeted a handheld on:
// `--served-line TEXT` beside `--served`, TEXT what ServedLineText makes
// (what the handheld speaks, the speed the line runs at, whether PADP's
// long form was agreed).
std::string ServedLineText(LineProtocol protocol, uint32_t baud, bool longForm);
// The transport over the line TEXT describes, opened by `open` (given the
// speed the line runs at): the handed-over port, or the USB handheld a
// service let go of. nullptr, with *why, for a text ServedLineText did not
// make, or when `open` fails.
std::unique_ptr<palm::MessageTransport> ServedLineTransport(
    const std::string& text,
    const std::function<std::unique_ptr<os::ByteStream>(uint32_t baud, std::string* why)>& open,
    int answerMs, std::string* why);

// A USB handheld a service greeted, for its worker: `--served-usb TEXT`
// beside `--served-line`, TEXT "BUS:ADDRESS:IN:OUT" (the device and its
// HotSync endpoints, in decimal).
std::string ServedUsbText(const os::UsbDeviceId& id, const palm::HotSyncEndpoints& endpoints);
// Opens that handheld again as a byte stream over its HotSync endpoints,
// asking it nothing (the service asked it for them). The service lets go
// of it as the worker starts: a device still held is tried again for up to
// kServedUsbOpenMs. nullptr, with *why, otherwise.
inline constexpr int kServedUsbOpenMs = 3000;
std::unique_ptr<os::ByteStream> OpenServedUsb(const std::string& text, std::string* why);

class RemoteHandheld final : public palm::desktop::HandheldExchange {
 public:
  // Listens on address:port, waits at most connectTimeoutMs (below 0: no
  // limit) for one handheld, performs the handshake and reads the
  // handheld's system and user (Greet); every answer of the handheld is
  // waited for at most answerTimeoutMs. Start then tells it a conduit
  // starts.
  // The listener is closed once the handheld is connected: one HotSync is
  // served. nullptr, with *why, on failure.
  static std::unique_ptr<RemoteHandheld> Accept(
      const std::string& address, uint16_t port, int connectTimeoutMs, int answerTimeoutMs,
      void (*listening)(const std::string& where, void* ctx), void* ctx, std::string* why);

  // Opens the session over a transport of a line already open (OpenLine):
  // the opening waits for the handheld in its cradle (its HotSync button),
  // every wait at most the transport's timeout. `peer` names the line in
  // messages. nullptr, with *why, on failure.
  static std::unique_ptr<RemoteHandheld> OverLine(std::unique_ptr<palm::MessageTransport> line,
                                                  std::string peer, std::string* why);

  // Takes up a connection a service greeted (the handshake, the handheld's
  // system and user are behind it; the last request carried lastId), over
  // the transport made for it. nullptr, with *why, on failure.
  static std::unique_ptr<RemoteHandheld> Resume(std::unique_ptr<palm::MessageTransport> transport,
                                                uint8_t lastId,
                                                const palm::desktop::Greeting& greeting,
                                                std::string peer, std::string* why);

  // Tells the handheld that a conduit starts (OpenConduit); its user may
  // have cancelled instead. False, with *why, then or when the link failed.
  bool Start(std::string* why) { return session_.Start(why); }
  // Ends the greeted sync as cancelled, `log` its HotSync log.
  bool Cancel(const std::string& log, std::string* why) { return session_.Cancel(log, why); }

  const palm::desktop::Greeting& greeting() const { return session_.greeting(); }
  const std::string& userName() const { return session_.userName(); }
  const std::string& peer() const { return peer_; }
  palm::DlpVersion dlpVersion() const override { return session_.dlpVersion(); }

  // Lends the link to the Sync Manager: from the next registration on, the
  // conduit's calls are DLP requests over it. Detach takes it back.
  void Attach();
  void Detach();

  // One request over the session's link, for the backup and the install
  // (while the link is not lent to the Sync Manager).
  bool Call(const palm::DlpRequest& request, palm::DlpResponse* answer, std::string* why) override;

  // Sends the HotSync log (each entry a line, cut to what a handheld keeps)
  // and ends the sync, as succeeded or not. False, with *why, when either
  // request failed.
  bool Finish(const std::string& log, bool succeeded, std::string* why);
  // One request whose answer carries no result: kOk, kRefused (a DLP
  // error, *why says which) or kBroken (the link failed).
  enum class Outcome { kOk, kRefused, kBroken };
  template <class Request>
  Outcome Send(const Request& request, std::string* why) {
    palm::DlpResponse answer;
    if (!Call(palm::Encode(request), &answer, why)) return Outcome::kBroken;
    if (answer.error == palm::kDlpErrNone) return Outcome::kOk;
    *why = std::string(palm::DlpFunctionName(answer.function)) + ": " +
           palm::DlpErrorAnswerText(answer.error);
    return Outcome::kRefused;
  }

 private:
  RemoteHandheld(palm::desktop::DesktopSession session, std::string peer);
  static int32_t Exchange(void* ctx, const uint8_t* request, uint32_t requestSize, uint8_t* answer,
                          uint32_t answerRoom, uint32_t* answerSize, char* why, uint32_t whyRoom);

  palm::desktop::DesktopSession session_;
  std::string peer_;
};

}  // namespace sormel::host
