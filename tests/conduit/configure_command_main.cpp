// A host with the configure command only: the command's tests run it
// against the built conduit library.
#include <cstdio>

#include "host/cmd_configure.h"

int main(int argc, char** argv) {
  using namespace sormel::host;
  CLI::App app{"hotsync with the configure command only"};
  app.require_subcommand(1);
  CommandRunner runner;
  AddConfigureCommand(app, &runner);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : kExitUsage;
  }
  return runner ? runner() : kExitUsage;
}
