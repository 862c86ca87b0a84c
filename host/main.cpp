// hotsync: a small sync host. It loads the Sormel conduit, plays the HotSync
// Manager towards it and serves a handheld that is a folder of .pdb files or
// a handheld doing a Network HotSync; and it can play such a handheld.
#include <cstdio>

#include "host/cmd_configure.h"
#include "host/commands.h"

int main(int argc, char** argv) {
  using namespace sormel::host;
  CLI::App app{"hotsync: runs the Sormel conduit against a folder that plays the handheld"};
  app.require_subcommand(1);
  app.fallthrough(false);

  CommandRunner runner;
  AddSyncCommand(app, &runner);
  AddInfoCommand(app, &runner);
  AddPdbCommand(app, &runner);
  AddConfigureCommand(app, &runner);
  AddHandheldCommand(app, &runner);
  AddPortsCommand(app, &runner);
  AddServeCommand(app, &runner);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);  // prints the message and a pointer to --help
    return kExitUsage;
  }
  if (!runner) {
    std::fprintf(stderr, "hotsync: no command given; see hotsync --help\n");
    return kExitUsage;
  }
  return runner();
}
