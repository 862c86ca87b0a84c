/*
 * Turns what a backup, an install or a restore reports into lines on the terminal. RunInstall and
 * RunBackup give palm::desktop a callback that prints each note, and pass the output itself as
 * observer, so the live line follows the same transfer. The list of names that RunInstall fills is
 * what MoveInstalled takes afterwards, and ShowSummary prints the closing totals. Successes go to
 * standard output; failures go to standard error with the lead "hotsync: ", by which
 * TerminalOutput picks out the first problem.
 */
#include "host/transfer_output.h"

namespace sormel::host {

using palm::desktop::TransferNote;
using palm::desktop::TransferSummary;

std::string Quoted(const std::string& name) {
  return "\"" + name + "\"";
}

namespace {

void ShowBackupNote(TerminalOutput& output, const TransferNote& note) {
  switch (note.kind) {
    case TransferNote::Kind::kBackedUp:
      output.Line("backup: " + Quoted(note.name) + " -> " + note.path);
      break;
    case TransferNote::Kind::kUnchanged:
      output.Line("backup: " + Quoted(note.name) + " unchanged");
      break;
    // Any kind but the two above counts as a failure, so a new kind that is no failure needs a
    // case of its own.
    default:
      output.ErrorLine("hotsync: backup: " + Quoted(note.name) + " not backed up: " + note.why);
      break;
  }
}

// `what` is "install" or "restore".
void ShowInstallNote(TerminalOutput& output, const TransferNote& note, const std::string& what) {
  switch (note.kind) {
    case TransferNote::Kind::kInstalled:
      // For an installed database `why` is only a remark, shown in brackets when there is one.
      output.Line(what + ": " + note.path + " -> " + Quoted(note.name) +
                  (note.why.empty() ? "" : " (" + note.why + ")"));
      break;
    case TransferNote::Kind::kMoved:
      output.Line(what + ": " + note.path + " moved to " + note.to);
      break;
    default:
      output.ErrorLine("hotsync: " + what + ": " + note.path + " not " +
                       (what == "install" ? "installed" : "restored") + ": " + note.why);
      break;
  }
}

// The files installed but not moved stay in the folder, and the next
// HotSync installs them again.
void ShowMoveFailure(TerminalOutput& output, const TransferNote& note) {
  // Only an install moves its files, so the word is fixed here.
  if (note.kind == TransferNote::Kind::kMoved) {
    ShowInstallNote(output, note, "install");
  } else {
    output.ErrorLine("hotsync: install: " + note.path + " installed, but " + note.why);
  }
}

}  // namespace

// The result is summary.complete(), not the failed count. With 3 done, 1 failed and the words
// "installed" and "failed", an install closes with "install: 3 installed, 1 failed".
bool ShowSummary(TerminalOutput& output, const char* what, const TransferSummary& summary,
                 const char* doneWord, const char* failedWord) {
  std::string line = std::string(what) + ": " + std::to_string(summary.done) + " " + doneWord;
  if (std::string(what) == "backup")
    line += ", " + std::to_string(summary.unchanged) + " unchanged";
  line += ", " + std::to_string(summary.failed) + " " + failedWord;
  output.Line(line);
  if (!summary.stopped.empty())
    output.ErrorLine("hotsync: " + std::string(what) + " stopped: " + summary.stopped);
  if (!summary.complete()) output.ErrorLine("hotsync: the " + std::string(what) + " is incomplete");
  return summary.complete();
}

TransferSummary RunInstall(palm::desktop::HandheldExchange& handheld, const std::string& folder,
                           TerminalOutput& output, std::vector<std::string>* installed,
                           const std::string& what) {
  // The callback holds `output` and `what` by reference, so it is good only during this call.
  return palm::desktop::InstallFolder(
      handheld, folder, [&](const TransferNote& note) { ShowInstallNote(output, note, what); },
      installed, &output);
}

bool MoveInstalled(const std::string& folder, const std::vector<std::string>& installed,
                   TerminalOutput& output) {
  const TransferSummary moved = palm::desktop::MoveInstalledFiles(
      folder, installed, [&](const TransferNote& note) { ShowMoveFailure(output, note); });
  return moved.complete();
}

TransferSummary RunBackup(palm::desktop::HandheldExchange& handheld, const std::string& folder,
                          TerminalOutput& output) {
  return palm::desktop::BackUpHandheld(
      handheld, folder, [&](const TransferNote& note) { ShowBackupNote(output, note); }, &output);
}

}  // namespace sormel::host
