// hotsync: the Sormel HotSync desktop. It loads the Sormel conduit, plays
// the HotSync Manager towards it and syncs a handheld with it: a folder of
// .pdb files, a handheld doing a Network HotSync, one in its cradle or on
// USB; it serves an office's handhelds, plays a handheld from a folder, and
// looks into database files.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include "host/cmd_configure.h"
#include "host/commands.h"
#include "host/conduit_library.h"

namespace {

// The build's version, and the product version the conduit that hotsync
// loads by default reports.
std::string VersionText() {
  using namespace sormel::host;
  std::string text = "hotsync " SORMEL_VERSION "\n";
  std::string path, error;
  if (!ChooseConduit("", &path, &error)) return text + "conduit: none found: " + error;
  std::unique_ptr<ConduitLibrary> conduit = LoadChosenConduit("");
  if (!conduit) return text + "conduit: " + path + " cannot be loaded";
  char name[80] = {};
  conduit->getConduitName(name, sizeof name);
  name[sizeof name - 1] = '\0';
  const int32_t version = conduit->getConduitVersion();
  char number[16];
  std::snprintf(number, sizeof number, "0x%04" PRIX32, uint32_t(version));
  return text + "conduit: " + name + ", version " + std::to_string(version) + " (" + number + ", " +
         conduit->path() + ")";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sormel::host;
  CLI::App app{
      "hotsync: the Sormel HotSync desktop. It syncs a handheld with the Sormel conduit (a "
      "folder of .pdb files, the network, a cradle or USB), serves an office's handhelds, plays "
      "a handheld from a folder and looks into database files"};
  app.set_version_flag("--version", VersionText,
                       "Show hotsync's version and the conduit's, and exit");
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
  AddEventsCommand(app, &runner);
  AddCheckCommand(app, &runner);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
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
