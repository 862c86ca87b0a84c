// hotsync sync: one HotSync of the conduit with a handheld: its options.
#include <memory>

#include "host/commands.h"
#include "host/hotsync_run.h"
#include "host/profile_folder.h"
#include "host/sync_options.h"

namespace sormel::host {

namespace {

// Where the handheld is, and how it is reached.
void AddHandheldOptions(CLI::App* sync, SyncOptions* options) {
  // The ways to reach a handheld are registered without excludes() between them, so the parser
  // accepts them together and RunSync gets whatever combination was typed.
  sync->add_option("--handheld", options->handheld, "Folder of .pdb files that plays the handheld")
      ->type_name("DIR");
  sync->add_option("--listen", options->listen,
                   "Wait for one handheld's Network HotSync on this TCP port (the handheld's is "
                   "14238), on every address of the machine or on ADDR only")
      ->type_name("[ADDR:]PORT");
  sync->add_option("--port", options->port,
                   "HotSync with the handheld in its cradle on this serial port (/dev/ttyS0, "
                   "/dev/ttyUSB0, COM3; see hotsync ports), or usb: for a USB handheld without "
                   "a kernel driver")
      ->type_name("DEVICE");
  // The defaults named in these help texts are text only. An option left out keeps the value its
  // field has in SyncOptions, so a changed default must be changed in the help as well.
  sync->add_option("--speed", options->speed,
                   "With --port: the highest speed of the serial stack (default: 115200), or "
                   "NetSync's speed (default: 9600), bits per second")
      ->type_name("N");
  // type_name sets the label shown in the help and does not restrict the value; no check for the
  // three words is attached here.
  sync->add_option("--protocol", options->protocol,
                   "With --port: what the handheld speaks on the line, serial (SLP, PADP and "
                   "CMP) or net (NetSync, as the USB cradles of later handhelds); by default "
                   "whichever its first bytes begin")
      ->type_name("serial|net|auto");
  // One value covers two waits whose defaults differ. By the help, 30 limits both the connecting
  // and each answer to 30 seconds, while leaving it out means no limit for the first and 60
  // seconds for the second.
  sync->add_option("--timeout", options->timeout,
                   "Seconds to wait for the handheld to connect (with --listen) or for its "
                   "HotSync button (with --port) (default: no limit), and for each of its "
                   "answers (default: 60)")
      ->type_name("SECONDS");
}

// The conduit, its settings, and the failures staged for it.
void AddConduitOptions(CLI::App* sync, SyncOptions* options) {
  sync->add_option("--profile", options->profile, kProfileOptionHelp)->type_name("FILE");
  sync->add_option("--conduit", options->conduit,
                   "Conduit library (default: the one installed beside hotsync)")
      ->type_name("LIBRARY");
  // For example read:2:5 makes the second read call fail with status 5.
  sync->add_option("--fail", options->faults,
                   "Make the N-th call of OP fail with STATUS: OP:N:STATUS, OP one of register, "
                   "open, count, read, write, purge; STATUS decimal or 0x hex (repeatable)")
      ->type_name("OP:N:STATUS");
}

// What is put on the handheld before the conduit and copied after.
void AddTransferOptions(CLI::App* sync, SyncOptions* options) {
  // The footer in AddSyncCommand tells of the same install and backup steps, so the texts have to
  // change together.
  sync->add_option("--install", options->install,
                   "Before the conduit, install each .pdb and .prc file of DIR on the handheld "
                   "and move it to DIR/installed")
      ->type_name("DIR");
  sync->add_option("--backup", options->backup,
                   "After the conduit, copy every database of the handheld that changed since "
                   "its copy in DIR into DIR (made when missing)")
      ->type_name("DIR");
  sync->add_option("--restore", options->restore,
                   "Before the conduit, put every database of DIR (a backup) on the handheld, "
                   "replacing those of the same names, and its user back: for a handheld that "
                   "lost everything in a hard reset (DIR is not changed)")
      ->type_name("DIR");
  // The tie to --restore is stated in the help only; the parser also takes --user alone.
  sync->add_option("--user", options->user,
                   "With --restore: the user's name to give the handheld (needed when it has "
                   "none)")
      ->type_name("NAME");
}

// Whether the live line shows.
void AddOutputOptions(CLI::App* sync, SyncOptions* options) {
  // The pointer is kept so that the next flag can name this one in excludes(); the option itself
  // belongs to the subcommand.
  CLI::Option* on =
      sync->add_flag("--progress", options->progress,
                     "Show the live line (the phase, the database, how far, the rate) even when "
                     "standard output is no terminal (default: only on a terminal)");
  // Two flags give three states: neither leaves the choice to the terminal test, and each one
  // forces its side. Giving both is a parse error, so the command line cannot set both fields.
  sync->add_flag("--no-progress", options->noProgress, "Never show the live line")->excludes(on);
}

// The hidden options of a service's worker.
void AddServedOptions(CLI::App* sync, SyncOptions* options) {
  // Hidden options are still parsed like the others. Their names are what the service's workers
  // are started with, so a rename has to reach both sides.
  sync->add_option("--served-desktop", options->servedDesktop,
                   "With --served: the service's PC id and the user id to give (for hotsync "
                   "serve's workers)")
      ->group("");
  sync->add_option("--served", options->served,
                   "A connection handed over by hotsync serve (for its workers)")
      ->group("");
  // By the help texts these build on each other: --served-usb goes with --served-line, and that
  // with --served. The parser does not enforce the chain.
  sync->add_option("--served-line", options->servedLine,
                   "With --served: the connection is a serial port's (for hotsync serve's "
                   "workers)")
      ->group("");
  sync->add_option("--served-usb", options->servedUsb,
                   "With --served-line: the line is a USB handheld's, opened again (for hotsync "
                   "serve's workers)")
      ->group("");
}

}  // namespace

// Registers the subcommand and fills one SyncOptions through the helpers above. No HotSync starts
// here or during parsing: the callback only stores a runner, and calling that runs RunSync.
void AddSyncCommand(CLI::App& app, CommandRunner* runner) {
  auto options = std::make_shared<SyncOptions>();
  CLI::App* sync = app.add_subcommand(
      "sync",
      "Run one HotSync of the conduit with a handheld: a folder, the network, a cradle or USB");
  // The runner hands on RunSync's result unchanged, so the exit statuses listed here have to match
  // what RunSync returns.
  sync->footer(
      "Runs in the current folder, where the conduit writes its trace file Sormel.log.\n"
      "With --install DIR each .pdb and .prc file of DIR is installed on the handheld\n"
      "before the conduit runs (a database of that name is replaced) and then moved to\n"
      "DIR/installed; with --backup DIR every database of the handheld that changed\n"
      "since its copy in DIR is copied there after the conduit.\n"
      "On a terminal one live line says where the HotSync is: its phase, the database,\n"
      "how far, the rate and the time left (--progress, --no-progress).\n"
      "Exit status: 0 the conduit reported success, 1 it reported an error,\n"
      "2 the HotSync could not be started, 3 the conduit reported success but the\n"
      "backup or the install left something out.");
  // The helpers bind options to fields of this object, and CLI11 writes to them during parsing,
  // after this function has returned. The raw pointers stay valid because the callback stored in
  // the subcommand holds a shared pointer.
  AddHandheldOptions(sync, options.get());
  AddConduitOptions(sync, options.get());
  AddTransferOptions(sync, options.get());
  AddOutputOptions(sync, options.get());
  AddServedOptions(sync, options.get());
  // The runner takes its own copy of the shared pointer, so it does not depend on the callback
  // staying alive. The CommandRunner is held by plain pointer and must still exist when parsing
  // ends.
  sync->callback([options, runner] { *runner = [options] { return RunSync(*options); }; });
}

}  // namespace sormel::host
