// What the backup, the install and the restore say: a line a database as
// each is done, and a closing line; where they are, on the live line.
#pragma once

#include <string>
#include <vector>

#include "host/terminal_output.h"
#include "palm/desktop/backup_install.h"

namespace sormel::host {

// A database's name as the lines show it: in double quotes.
std::string Quoted(const std::string& name);

// The closing line of a backup, an install or a restore (`what`), and
// whether it went through.
bool ShowSummary(TerminalOutput& output, const char* what,
                 const palm::desktop::TransferSummary& summary, const char* doneWord,
                 const char* failedWord);

// Installs every file of `folder` on the handheld, a line each; *installed
// the files installed. `what` is "install" or "restore".
palm::desktop::TransferSummary RunInstall(palm::desktop::HandheldExchange& handheld,
                                          const std::string& folder, TerminalOutput& output,
                                          std::vector<std::string>* installed,
                                          const std::string& what = "install");

// Moves the installed files once the handheld keeps their databases; false
// when one stayed.
bool MoveInstalled(const std::string& folder, const std::vector<std::string>& installed,
                   TerminalOutput& output);

// Backs up every database of the handheld that changed into `folder`, a
// line each.
palm::desktop::TransferSummary RunBackup(palm::desktop::HandheldExchange& handheld,
                                         const std::string& folder, TerminalOutput& output);

}  // namespace sormel::host
