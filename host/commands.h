// The subcommands of the hotsync program. Each file adds one subcommand to
// the command line; when the user chooses it, its runner is stored and main
// runs it once the whole command line is parsed.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>

namespace sormel::host {

// Exit statuses of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // ran, and the conduit (or a file) reported an error
inline constexpr int kExitUsage = 2;   // could not start: bad usage or a missing input
// The HotSync succeeded, but the backup or the install left something out.
inline constexpr int kExitIncomplete = 3;
// hotsync serve: the configuration (or the service's state file) has
// problems, and starting again will not mend them (sysexits' EX_CONFIG, which
// the unit's RestartPreventExitStatus= names).
inline constexpr int kExitConfig = 78;

using CommandRunner = std::function<int()>;

void AddSyncCommand(CLI::App& app, CommandRunner* runner);
void AddInfoCommand(CLI::App& app, CommandRunner* runner);
void AddPdbCommand(CLI::App& app, CommandRunner* runner);
void AddHandheldCommand(CLI::App& app, CommandRunner* runner);
void AddPortsCommand(CLI::App& app, CommandRunner* runner);
void AddServeCommand(CLI::App& app, CommandRunner* runner);
void AddEventsCommand(CLI::App& app, CommandRunner* runner);
void AddCheckCommand(CLI::App& app, CommandRunner* runner);

}  // namespace sormel::host
