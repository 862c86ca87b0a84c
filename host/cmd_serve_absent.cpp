// hotsync serve in a build without worker processes (Windows, for now).
#include <cstdio>

#include "host/commands.h"

namespace sormel::host {

// Keeps serve as a known subcommand whose runner only explains why it cannot run here and returns
// kExitUsage.
void AddServeCommand(CLI::App& app, CommandRunner* runner) {
  CLI::App* serve = app.add_subcommand("serve",
                                       "Serve every handheld's Network HotSync (not in "
                                       "this build)");
  // Lets arguments such as --config through, so the user sees the message below and not a parse
  // error about an unknown option.
  serve->allow_extras();
  serve->callback([runner] {
    *runner = [] {
      std::fprintf(stderr,
                   "hotsync: serve is not in this build: its worker processes are built for "
                   "Linux and other POSIX systems; sync one handheld at a time with hotsync "
                   "sync --listen\n");
      return kExitUsage;
    };
  });
}

}  // namespace sormel::host
