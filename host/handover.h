// The hand-over of a greeted handheld from the service to its worker: the
// texts a worker is given on its command line (the connection, what the
// greeting learnt, the line, the USB handheld) and what the worker opens
// from them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/line_open.h"
#include "palm/desktop/desktop_session.h"
#include "palm/link/usb_handheld.h"
#include "platform/os/usb.h"

namespace sormel::host {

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

}  // namespace sormel::host
