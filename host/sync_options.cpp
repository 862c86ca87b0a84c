/*
 * Turns the text of the sync options into a checked SyncPlan, or into one message on standard
 * error and an exit status. CheckOptions first settles which single way leads to the handheld,
 * then parses what belongs to it, then tests options against each other and folders against the
 * disk, and takes the profile and the faults last. The first thing wrong ends the check. The plan
 * is filled in along the way, so it is complete only after kExitOk.
 */
#include "host/sync_options.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/numbers.h"
#include "base/text_fields.h"
#include "host/commands.h"
#include "host/handover.h"
#include "host/profile_folder.h"
#include "palm/dlp/dlp_calls.h"
#include "standins/syncmgr/fault_ops.h"

namespace sormel::host {

namespace {

namespace fs = std::filesystem;

// OP:N:STATUS. N counts from 1. STATUS is a signed decimal number or a 32-bit
// pattern in hexadecimal (0x...), and not 0, which would be no failure.
bool ParseFault(const std::string& faultText, Fault* fault, std::string* error) {
  // For read:3:0x4102 the fields are "read", "3" and "0x4102", which end as the third read and
  // status 16642.
  std::vector<std::string> fields;  // OP, N, STATUS
  if (!SplitFields(faultText, 3, &fields)) {
    *error = "--fail " + faultText + ": expected OP:N:STATUS, e.g. read:3:0x4102";
    return false;
  }
  fault->text = faultText;
  fault->op = fields[0];
  bool known = false;
  for (const char* op : kSyncFaultOpNames) known = known || fault->op == op;
  if (!known) {
    *error = "--fail " + faultText + ": unknown operation '" + fault->op +
             "' (one of register, open, count, read, write, purge)";
    return false;
  }
  uint64_t nth = 0;
  // The UINT32_MAX limit is what lets the cast to uint32_t below keep the whole number.
  if (!ParseUnsigned(fields[1], UINT32_MAX, &nth) || nth == 0) {
    *error = "--fail " + faultText + ": N must be a call number from 1 up";
    return false;
  }
  fault->nth = uint32_t(nth);
  std::string statusText = fields[2];
  // The sign is taken off first and put back at the end, so the digits are parsed as an unsigned
  // number.
  const bool negative = !statusText.empty() && statusText[0] == '-';
  if (negative) statusText.erase(0, 1);
  const bool hex = statusText.size() > 1 && (statusText[1] == 'x' || statusText[1] == 'X');
  uint64_t status = 0;
  // Decimal: -2147483648..2147483647; hexadecimal: any 32-bit pattern.
  const uint64_t limit = hex ? UINT32_MAX : (negative ? uint64_t(INT32_MAX) + 1 : INT32_MAX);
  // A minus before a hexadecimal pattern is refused, since the pattern carries its own sign bit.
  if ((negative && hex) || !ParseUnsigned(statusText, limit, &status) || status == 0) {
    *error =
        "--fail " + faultText + ": STATUS must be a non-zero 32-bit number (decimal or 0x hex)";
    return false;
  }
  // Negates in 64 bits, because 2147483648 does not fit an int32_t before it is negated. A pattern
  // is taken bit for bit: 0xFFFFFFFF becomes -1.
  fault->status = negative ? int32_t(-int64_t(status)) : int32_t(uint32_t(status));
  return true;
}

// PCID:USERID, both decimal, the PC id not 0.
bool ParseServedDesktop(const std::string& text, DesktopIds* ids, std::string* why) {
  std::vector<std::string> fields;
  uint64_t pc = 0, user = 0;
  // Takes what Service::WorkerCommand writes with std::to_string, such as 7:1001, hence no
  // hexadecimal. A user id of 0 passes; *ids is written only when both numbers are good.
  if (!SplitFields(text, 2, &fields) || !ParseUnsigned(fields[0], UINT32_MAX, &pc, false) ||
      pc == 0 || !ParseUnsigned(fields[1], UINT32_MAX, &user, false)) {
    *why = "--served-desktop " + text + ": not what a service hands over";
    return false;
  }
  ids->pcId = uint32_t(pc);
  ids->giveUserId = uint32_t(user);
  return true;
}

}  // namespace

// Says what is wrong with the command on standard error: the exit status.
int UsageError(const std::string& text) {
  // The text goes through %s, so a percent sign in a path is printed and not taken as a format.
  std::fprintf(stderr, "hotsync: %s\n", text.c_str());
  return kExitUsage;
}

// Reads and checks the options, before anything is opened: kExitOk, or the
// exit status after saying what is wrong.
int CheckOptions(const SyncOptions& options, SyncPlan* plan) {
  plan->listening = !options.listen.empty();
  plan->cradle = !options.port.empty();
  plan->served = !options.served.empty();
  // Counts the ways given, so none and two or more fail alike. The folder has no flag in the plan
  // set here.
  if (int(plan->listening) + int(plan->cradle) + int(plan->served) +
          int(!options.handheld.empty()) !=
      1) {
    return UsageError(
        "give the handheld, either a folder with --handheld DIR, a network HotSync with --listen "
        "[ADDR:]PORT or a cradle with --port DEVICE");
  }
  std::string why;
  // A port's handle is a number; a connection is found by the name it was
  // handed over under.
  if (plan->served &&
      (!ParseServedText(options.served, &plan->servedHandle, &plan->servedLastId,
                        &plan->servedGreeting, &plan->servedPeer, &why) ||
       (!options.servedDesktop.empty() &&
        !ParseServedDesktop(options.servedDesktop, &plan->ids, &why)) ||
       (!options.servedLine.empty() && options.servedUsb.empty() &&
        !ParseUnsigned(plan->servedHandle, INT64_MAX, &plan->servedPort, /*hex=*/false)))) {
    // ParseUnsigned gives no message, so an empty why gets its own text. It must also stay last in
    // the condition: it reads the servedHandle that ParseServedText fills in.
    return UsageError(why.empty() ? "--served: not a connection" : why);
  }
  if (plan->listening &&
      !ParseListenAddress(options.listen, &plan->listenAddress, &plan->listenPort, &why)) {
    return UsageError(why);
  }
  // An option not given is not parsed, and the plan keeps the value it came with.
  if ((!options.protocol.empty() &&
       !ParseLineProtocol(options.protocol, &plan->lineProtocol, &why)) ||
      (!options.speed.empty() && !ParseLineSpeed(options.speed, &plan->lineSpeed, &why))) {
    return UsageError(why);
  }
  if (options.timeout < 0) {
    return UsageError("--timeout " + std::to_string(options.timeout) +
                      ": give a number of seconds from 1 up");
  }
  std::error_code ec;
  // With ec a failed lookup returns false instead of throwing, so a missing folder and one that
  // cannot be looked up end in the same message.
  if (!plan->network() && !fs::is_directory(options.handheld, ec)) {
    return UsageError("handheld folder " + options.handheld +
                      " does not exist; give a folder of .pdb files with --handheld DIR");
  }
  if (!options.restore.empty() && !plan->listening && !plan->cradle)
    return UsageError("--restore puts a backup on a handheld on a link: give --listen or --port");
  if (!options.user.empty() && options.restore.empty())
    return UsageError("--user names the user of a restored handheld: give --restore");
  // The length 3 is needed: without it the string would end at its NUL and that character would go
  // unchecked. The size is counted in bytes, not letters.
  if (options.user.size() > palm::kDlpMaxUserName ||
      options.user.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
    return UsageError("--user: a user name is at most " + std::to_string(palm::kDlpMaxUserName) +
                      " bytes on one line");
  }
  if (!options.restore.empty() && !fs::is_directory(options.restore, ec)) {
    return UsageError("restore folder " + options.restore +
                      " does not exist; give a backup folder of .pdb and .prc files with "
                      "--restore DIR");
  }
  if (!options.install.empty() && !fs::is_directory(options.install, ec)) {
    return UsageError("install folder " + options.install +
                      " does not exist; give a folder of .pdb and .prc files with --install DIR");
  }
  // Unlike the restore and install folders, a backup folder may be missing; only something else
  // already standing under that name is refused.
  if (!options.backup.empty() && fs::exists(options.backup, ec) &&
      !fs::is_directory(options.backup, ec)) {
    return UsageError("backup folder " + options.backup +
                      " is a file; give a folder with --backup DIR");
  }
  if (!ChooseProfile(options.profile, &plan->profile, &why)) return UsageError(why);
  for (const std::string& faultText : options.faults) {
    Fault fault;
    // Faults keep the order of the command line; a bad one ends the check with the earlier ones
    // already in the plan.
    if (!ParseFault(faultText, &fault, &why)) return UsageError(why);
    plan->faults.push_back(fault);
  }
  return kExitOk;
}

}  // namespace sormel::host
