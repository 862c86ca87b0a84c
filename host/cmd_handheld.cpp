// hotsync handheld: a folder of .pdb files plays a Palm handheld that does a
// Network HotSync with a desktop: it connects, performs the handshake as a
// handheld, answers the desktop's DLP requests from the folder and writes
// the changed databases back when the desktop ends the sync. It plays a
// handheld of another DLP version when told (--dlp), and once the sync is
// over, ended or not, says how many requests of each function came.
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/numbers.h"
#include "base/text_fields.h"
#include "host/commands.h"
#include "host/line_open.h"
#include "palm/device/folder_handheld.h"
#include "palm/device/folder_store.h"
#include "palm/device/handheld_session.h"
#include "palm/dlp/dlp.h"
#include "palm/link/link.h"
#include "palm/link/netsync.h"

namespace sormel::host {

namespace {

namespace fs = std::filesystem;

// How long to wait for the desktop to accept, and then for each of its
// requests, unless --timeout says otherwise.
constexpr int kDefaultTimeoutSeconds = 60;

struct HandheldOptions {
  std::string connect;
  std::string port;      // a serial port: the handheld in its cradle
  std::string speed;     // empty: as the protocol starts (OpenLine)
  std::string protocol;  // empty: the serial stack
  std::string folder;
  std::string user;
  int timeout = 0;
  uint32_t cutAt = 0;
  std::vector<std::string> dlpErrors;
  std::string ramSize;  // empty: the default
  std::string dlp;      // empty: the folder handheld's own (DLP 1.2)
};

// 1.1 to 1.4: the DLP version the handheld speaks.
bool ParseDlpVersion(const std::string& text, palm::DlpVersion* version) {
  for (const palm::DlpVersion known : {palm::kDlp11, palm::kDlp12, palm::kDlp13, palm::kDlp14}) {
    if (text == palm::DlpVersionText(known)) {
      *version = known;
      return true;
    }
  }
  return false;
}

// "requests: ReadUserInfo 1, ReadSysInfo 1, ...": how many requests of each
// function came, in the order of the function numbers, those that came only
// ("requests: none" when none did).
std::string RequestCountsLine(const palm::device::FolderHandheld& handheld) {
  std::string line;
  for (unsigned f = 0; f < 0x80; ++f) {
    const uint32_t count = handheld.requestCount(palm::DlpFunction(f));
    if (count == 0) continue;
    line += (line.empty() ? "" : ", ") + std::string(palm::DlpFunctionName(uint8_t(f))) + " " +
            std::to_string(count);
  }
  return "requests: " + (line.empty() ? std::string("none") : line);
}

// BYTES, or a number of kibibytes or mebibytes with K or M after it; from
// 1 KiB to 4 GiB less a byte (what ReadStorageInfo can say).
bool ParseRamSize(const std::string& text, uint32_t* bytes) {
  std::string digits = text;
  uint64_t unit = 1;
  if (!digits.empty() && (digits.back() == 'K' || digits.back() == 'k')) unit = 1024;
  if (!digits.empty() && (digits.back() == 'M' || digits.back() == 'm')) unit = 1024 * 1024;
  if (unit != 1) digits.pop_back();
  uint64_t value = 0;
  if (!ParseUnsigned(digits, UINT32_MAX / unit, &value, /*hex=*/false)) return false;
  value *= unit;
  if (value < 1024 || value > UINT32_MAX) return false;
  *bytes = uint32_t(value);
  return true;
}

// FUNCTION:N:ERROR, FUNCTION by its DLP name (ReadRecord, OpenDB, ...).
bool ParseDlpError(const std::string& text, palm::device::DlpErrorInjection* staged,
                   std::string* why) {
  *why = "--dlp-error " + text +
         ": expected FUNCTION:N:ERROR, e.g. ReadRecord:3:1 (FUNCTION a DLP request's name, N "
         "from 1 up, ERROR a DLP error code from 1 to 255)";
  std::vector<std::string> fields;  // FUNCTION, N, ERROR
  if (!SplitFields(text, 3, &fields)) return false;
  const std::string& name = fields[0];
  bool found = false;
  for (unsigned f = 0; f < 0x80 && !found; ++f) {
    if (name == palm::DlpFunctionName(uint8_t(f))) {
      staged->function = palm::DlpFunction(f);
      found = true;
    }
  }
  // Decimal, from 1 up.
  const auto number = [](const std::string& digits, uint64_t limit, uint64_t* value) {
    return ParseUnsigned(digits, limit, value, /*hex=*/false) && *value != 0;
  };
  uint64_t nth = 0;
  uint64_t error = 0;
  if (!found || !number(fields[1], UINT32_MAX, &nth) || !number(fields[2], 0xFF, &error)) {
    return false;
  }
  staged->nth = uint32_t(nth);
  staged->error = uint16_t(error);
  return true;
}

// Says how the sync ended, on the standard output (its result) or error
// (what broke it), and gives the exit status. `cradlePort` is empty over the
// network.
int ReportEnd(const palm::device::HandheldSessionResult& result,
              const palm::device::FolderHandheld& handheld, const std::string& cradlePort) {
  using End = palm::device::HandheldSessionResult::End;
  switch (result.end) {
    case End::kEnded:
      break;
    case End::kNoHandshake:
      std::fprintf(stderr, "hotsync: no %s: %s\n",
                   !cradlePort.empty() ? ("HotSync on " + cradlePort).c_str() : "network HotSync",
                   result.why.c_str());
      return kExitFailed;
    case End::kClosedTooEarly:
    case End::kLinkFailed:
      std::fprintf(stderr, "hotsync: %s; nothing of this sync was written to the handheld folder\n",
                   result.end == End::kClosedTooEarly
                       ? "the desktop closed the connection before it ended the sync"
                       : result.why.c_str());
      return kExitFailed;
    case End::kCut:
      std::fprintf(stderr,
                   "hotsync: --cut-at %" PRIu32
                   ": the connection is closed instead of answering %s; nothing of this sync "
                   "was written to the handheld folder\n",
                   result.requests, palm::DlpFunctionName(result.cutFunction));
      return kExitFailed;  // the link closes with it
  }
  if (!handheld.writeBackError().empty()) {
    std::fprintf(stderr, "hotsync: the sync ended, but not every database was written back:\n%s\n",
                 handheld.writeBackError().c_str());
    return kExitFailed;
  }
  std::printf("result: the desktop ended the sync after %" PRIu32 " requests\n", result.requests);
  return kExitOk;
}

// What the options ask for, read and checked.
struct HandheldPlan {
  bool cradle = false;
  std::string host;
  uint16_t port = 0;
  LineProtocol lineProtocol = LineProtocol::kSerial;
  uint32_t lineSpeed = 0;  // not given: as the protocol starts (OpenLine)
  palm::DlpVersion dlpVersion{palm::device::kDlpMajor, palm::device::kDlpMinor};
  uint32_t ramSize = palm::device::kDefaultRamSize;
  std::vector<palm::device::DlpErrorInjection> dlpErrors;
};

// Says what is wrong with the command on standard error: the exit status.
int UsageError(const std::string& text) {
  std::fprintf(stderr, "hotsync: %s\n", text.c_str());
  return kExitUsage;
}

// Reads and checks the options, before anything is opened: kExitOk, or the
// exit status after saying what is wrong.
int CheckHandheldOptions(const HandheldOptions& options, HandheldPlan* plan) {
  std::string why;
  plan->cradle = !options.port.empty();
  if (plan->cradle == !options.connect.empty()) {
    return UsageError(
        "give the desktop, either over the network with --connect HOST:PORT or in a cradle "
        "with --port DEVICE");
  }
  if (!plan->cradle && !ParseHostPort(options.connect, &plan->host, &plan->port, &why))
    return UsageError(why);
  if ((!options.protocol.empty() &&
       !ParseLineProtocol(options.protocol, &plan->lineProtocol, &why)) ||
      (!options.speed.empty() && !ParseLineSpeed(options.speed, &plan->lineSpeed, &why))) {
    return UsageError(why);
  }
  if (!options.dlp.empty() && !ParseDlpVersion(options.dlp, &plan->dlpVersion))
    return UsageError("--dlp " + options.dlp + ": expected 1.1, 1.2, 1.3 or 1.4");
  // A handheld speaks first: it must know what.
  if (plan->lineProtocol == LineProtocol::kAuto || options.port == kUsbPort) {
    return UsageError(
        std::string(plan->lineProtocol == LineProtocol::kAuto ? "--protocol auto" : "--port usb:") +
        ": a handheld in its cradle speaks serial or net on a serial port");
  }
  std::error_code ec;
  if (!fs::is_directory(options.folder, ec)) {
    return UsageError("handheld folder " + options.folder +
                      " does not exist; give a folder of .pdb and .prc files with --handheld DIR");
  }
  if (options.timeout < 0) {
    return UsageError("--timeout " + std::to_string(options.timeout) +
                      ": give a number of seconds from 1 up");
  }
  // A folder where two files hold one database cannot play a handheld (which
  // of them a sync should change cannot be known): refused before any
  // connection, as a folder HotSync refuses it before the conduit runs.
  palm::device::FolderIndex index;
  std::string message;
  if (index.Read(options.folder, &message, /*resourcesToo=*/true) ==
      palm::device::FolderIndex::Result::kTwoFiles) {
    return UsageError(message);
  }
  if (!options.ramSize.empty() && !ParseRamSize(options.ramSize, &plan->ramSize)) {
    return UsageError("--ram-size " + options.ramSize +
                      ": give bytes, or kibibytes or mebibytes with K or M after them (1K to "
                      "4095M)");
  }
  for (const std::string& text : options.dlpErrors) {
    palm::device::DlpErrorInjection staged;
    if (!ParseDlpError(text, &staged, &why)) return UsageError(why);
    plan->dlpErrors.push_back(staged);
  }
  return kExitOk;
}

// Says what the handheld answered as it goes: the HotSync log the desktop
// sends, each normal answer worth a line, and every error.
void ShowAnswer(const palm::device::FolderHandheld& handheld, const palm::DlpRequest& request,
                const palm::DlpResponse& response) {
  if (request.function == uint8_t(palm::DlpFunction::kAddSyncLogEntry) &&
      !handheld.syncLog().empty()) {
    // Desktops send the log with or without a line end at its close.
    const std::string& text = handheld.syncLog().back();
    std::printf("log: %s%s", text.c_str(), !text.empty() && text.back() == '\n' ? "" : "\n");
    std::fflush(stdout);
  }
  if (const char* normal = palm::device::NormalAnswerText(request.function, response.error)) {
    // A normal answer; the end of the records a desktop reads through
    // comes once a database, and is not worth a line.
    if (request.function != uint8_t(palm::DlpFunction::kReadRecord)) {
      std::printf("%s: %s\n", palm::DlpFunctionName(request.function), normal);
      std::fflush(stdout);
    }
  } else if (response.error != palm::kDlpErrNone) {
    std::fprintf(stderr, "hotsync: %s answered DLP error %u (%s)%s%s\n",
                 palm::DlpFunctionName(request.function), unsigned(response.error),
                 palm::DlpErrorText(response.error), handheld.lastProblem().empty() ? "" : ": ",
                 handheld.lastProblem().c_str());
  }
}

// The link to the desktop: a cradle's line or a Network HotSync's
// connection; nullptr after saying why not.
std::unique_ptr<palm::MessageTransport> ConnectDesktop(const HandheldOptions& options,
                                                       const HandheldPlan& plan, int timeoutMs) {
  std::string why;
  const char* user = options.user.empty() ? "(no user name)" : options.user.c_str();
  std::unique_ptr<palm::MessageTransport> transport;
  if (plan.cradle) {
    // A handheld in its cradle starts the HotSync: its wakeup (or NetSync's
    // first message) goes out as soon as the link is up.
    transport = OpenLine(options.port, plan.lineProtocol, plan.lineSpeed,
                         LineWaits{.answerMs = timeoutMs}, nullptr, &why);
    if (!transport) {
      std::fprintf(stderr, "hotsync: no HotSync on %s: %s\n", options.port.c_str(), why.c_str());
      return nullptr;
    }
    std::printf("handheld: %s as %s, in a cradle on %s\n", options.folder.c_str(), user,
                options.port.c_str());
  } else {
    os::TcpSocket socket;
    if (!os::ConnectTcp(plan.host, plan.port, timeoutMs, &socket, &why)) {
      std::fprintf(stderr, "hotsync: no network HotSync: %s\n", why.c_str());
      return nullptr;
    }
    std::printf("handheld: %s as %s, connected to %s:%u\n", options.folder.c_str(), user,
                plan.host.c_str(), unsigned(plan.port));
    transport = palm::NetSyncTransport::OverTcp(std::move(socket), timeoutMs);
  }
  std::fflush(stdout);
  return transport;
}

int RunHandheld(const HandheldOptions& options) {
  HandheldPlan plan;
  if (const int status = CheckHandheldOptions(options, &plan); status != kExitOk) return status;
  palm::device::FolderHandheld handheld(options.folder, options.user);
  handheld.SetRamSize(plan.ramSize);
  handheld.SetDlpVersion(plan.dlpVersion);
  palm::device::HandheldSessionOptions serve;
  serve.cutAt = options.cutAt;
  serve.endWithTheSync = plan.cradle;
  serve.dlpErrors = plan.dlpErrors;
  serve.answered = [&handheld](const palm::DlpRequest& request, const palm::DlpResponse& response) {
    ShowAnswer(handheld, request, response);
  };

  const int timeoutMs = (options.timeout > 0 ? options.timeout : kDefaultTimeoutSeconds) * 1000;
  std::unique_ptr<palm::MessageTransport> transport = ConnectDesktop(options, plan, timeoutMs);
  if (!transport) return kExitUsage;
  palm::HandheldLink link(std::move(transport));
  const palm::device::HandheldSessionResult result =
      palm::device::RunHandheldSession(link, handheld, serve);
  const int status = ReportEnd(result, handheld, plan.cradle ? options.port : std::string());
  std::printf("%s\n", RequestCountsLine(handheld).c_str());
  return status;
}

}  // namespace

void AddHandheldCommand(CLI::App& app, CommandRunner* runner) {
  auto options = std::make_shared<HandheldOptions>();
  CLI::App* command = app.add_subcommand(
      "handheld",
      "Play a handheld doing a HotSync with a desktop, over the network or in a cradle, from a "
      "folder");
  command->footer(
      "The folder's databases are changed only when the desktop ends the sync.\n"
      "Exit status: 0 the desktop ended the sync and every change was written,\n"
      "1 the sync broke off or a change could not be written, 2 it could not be started.");
  command->add_option("--connect", options->connect, "The desktop that listens")
      ->type_name("HOST:PORT");
  command
      ->add_option("--port", options->port,
                   "Play a handheld in its cradle on this serial port, the desktop on the "
                   "other end of the line")
      ->type_name("DEVICE");
  command
      ->add_option("--protocol", options->protocol,
                   "With --port: speak the serial stack (SLP, PADP and CMP; default) or "
                   "NetSync (net) on the line")
      ->type_name("serial|net");
  command
      ->add_option("--speed", options->speed,
                   "With --port: the highest speed the handheld offers (default: 115200), or "
                   "NetSync's speed (default: 9600), bits per second")
      ->type_name("N");
  command
      ->add_option("--handheld", options->folder,
                   "Folder of .pdb and .prc files that plays the handheld")
      ->required()
      ->type_name("DIR");
  command->add_option("--user", options->user, "The handheld's user name (default: none)")
      ->type_name("NAME");
  command->add_option("--dlp", options->dlp, "The DLP version the handheld speaks (default: 1.2)")
      ->type_name("1.1|1.2|1.3|1.4");
  command
      ->add_option("--ram-size", options->ramSize,
                   "The handheld's RAM: its databases never take more (default: 16M)")
      ->type_name("BYTES|nK|nM");
  command
      ->add_option("--timeout", options->timeout,
                   "Seconds to wait for the desktop to accept, and then for each of its "
                   "requests (default: 60)")
      ->type_name("SECONDS");
  command
      ->add_option("--cut-at", options->cutAt,
                   "Close the connection instead of answering the N-th request, for trying "
                   "out a desktop")
      ->type_name("N");
  command
      ->add_option("--dlp-error", options->dlpErrors,
                   "Answer the N-th request of FUNCTION with DLP error ERROR, e.g. "
                   "ReadRecord:3:1 (repeatable)")
      ->type_name("FUNCTION:N:ERROR");
  command->callback([options, runner] { *runner = [options] { return RunHandheld(*options); }; });
}

}  // namespace sormel::host
