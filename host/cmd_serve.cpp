// hotsync serve: the sync host as a service, and the check of its
// configuration.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/check_output.h"
#include "host/profile_folder.h"
#include "host/commands.h"
#include "host/desktop_state.h"
#include "host/serve_config.h"
#include "host/service.h"
#include "host/service_unit.h"
#include "platform/os/os.h"

namespace sormel::host {

namespace {

struct ServeOptions {
  std::string config;
  std::string check;
  std::string unit;
};

// The configuration files of a user's data folder, as `hotsync check` shows
// them, under the user's name. What they say does not fail the service's
// check: its HotSyncs run all the same.
void ShowUserCheck(const ServeUser& user) {
  namespace fs = std::filesystem;
  std::error_code error;
  // The worker runs in the user's folder, where win.ini is its profile when
  // the configuration names none.
  std::string profile = user.profile;
  if (profile.empty() && fs::is_regular_file(fs::path(user.folder) / "win.ini", error))
    profile = (fs::path(user.folder) / "win.ini").string();
  const std::string folder = DataFolderFor(profile, user.folder);
  if (!fs::is_directory(folder, error)) {
    std::printf("user %s: configuration files: the data folder %s cannot be read\n",
                user.name.c_str(), folder.c_str());
    return;
  }
  const office::ConfigCheck check = office::CheckConfigFolder(folder);
  const size_t problems = check.ProblemCount();
  const std::string count = std::to_string(problems) + (problems == 1 ? " problem" : " problems");
  std::printf("user %s: configuration files in %s: %s\n", user.name.c_str(), folder.c_str(),
              count.c_str());
  for (const std::string& line : CheckTextLines(check, "  ")) std::printf("%s\n", line.c_str());
}

// The configuration as the unit's service would have it: the unit given,
// else (for root) the installed one when it serves this file. True when
// nothing stands in the way.
bool CheckAsTheUnitHasIt(const ServeConfig& config, const std::string& unitOption) {
  ServiceUnit unit;
  std::string why;
  if (!unitOption.empty()) {
    if (!ReadServiceUnit(unitOption, {unitOption + ".d"}, &unit, &why)) {
      std::fprintf(stderr, "hotsync: %s\n", why.c_str());
      return false;
    }
  } else {
    // Only root sees the folders as the service's user and its sandbox
    // would: anyone else checks the file alone.
    if (!os::RunningAsAdministrator()) return true;
    if (!ReadServiceUnit(InstalledServiceUnitPath(), InstalledDropInFolders(), &unit, &why))
      return true;  // no unit installed
    std::error_code ec;
    if (unit.config.empty() || !std::filesystem::equivalent(unit.config, config.path, ec))
      return true;  // the unit serves another file
  }
  std::vector<std::string> problems, dropIn;
  CheckUnderUnit(config, unit, &problems, &dropIn);
  std::string files;
  for (const std::string& file : unit.files) files += (files.empty() ? "" : ", ") + file;
  if (problems.empty()) {
    std::printf("unit: %s: the service (user %s) may write in every folder above\n", files.c_str(),
                unit.user.empty() ? "root" : unit.user.c_str());
    return true;
  }
  for (const std::string& problem : problems)
    std::fprintf(stderr, "hotsync: %s\n", problem.c_str());
  std::fprintf(stderr, "hotsync: (the service as %s has it)\n", files.c_str());
  if (!dropIn.empty()) {
    std::fprintf(stderr,
                 "hotsync: a drop-in lets the service write there: systemctl edit %s, and "
                 "add\n",
                 kServiceUnitName);
    for (const std::string& line : dropIn) std::fprintf(stderr, "  %s\n", line.c_str());
  }
  return false;
}

int CheckConfig(const std::string& path, const std::string& unitOption) {
  ServeConfig config;
  std::vector<std::string> problems;
  if (!ReadServeConfig(path, &config, &problems)) {
    for (const std::string& problem : problems)
      std::fprintf(stderr, "hotsync: %s\n", problem.c_str());
    return kExitConfig;
  }
  // The state file is only read here: the service makes it at its start.
  DesktopState state;
  std::string why;
  if (!ReadDesktopState(config.state, &state, &why)) {
    std::fprintf(stderr, "hotsync: %s\n", why.c_str());
    return kExitConfig;
  }
  for (const std::string& line : DescribeServeConfig(config)) std::printf("%s\n", line.c_str());
  for (const ServeUser& user : config.users) ShowUserCheck(user);
  return CheckAsTheUnitHasIt(config, unitOption) ? kExitOk : kExitConfig;
}

}  // namespace

void AddServeCommand(CLI::App& app, CommandRunner* runner) {
  auto options = std::make_shared<ServeOptions>();
  CLI::App* serve = app.add_subcommand(
      "serve",
      "Serve an office's handhelds (network, cradles, USB), each HotSync in its user's folder, "
      "until stopped");
  serve->footer(
      "Each HotSync runs in a worker process of its own (hotsync sync) in the folder of\n"
      "the handheld's user. SIGHUP reads the configuration again (a configuration\n"
      "with problems is refused and the old one stays); SIGTERM or Ctrl+C stops\n"
      "accepting, gives running HotSyncs the stop limit to end and then ends them.\n"
      "The log has one JSON object a line.");
  auto* config = serve->add_option("--config", options->config, "The service's configuration")
                     ->type_name("FILE");
  auto* check = serve
                    ->add_option("--check", options->check,
                                 "Check a configuration, say what it would serve and check each "
                                 "user's configuration files (as hotsync check)")
                    ->type_name("FILE");
  auto* unit = serve
                   ->add_option("--unit", options->unit,
                                "With --check: the systemd unit (and its drop-ins in UNIT.d) "
                                "whose sandbox the service runs in (default for root: the "
                                "installed sormel-hotsync.service, when it serves this file)")
                   ->type_name("UNIT");
  config->excludes(check);
  check->excludes(config);
  unit->needs(check);
  serve->callback([options, runner] {
    *runner = [options] {
      if (!options->check.empty()) return CheckConfig(options->check, options->unit);
      if (options->config.empty()) {
        std::fprintf(stderr, "hotsync: serve: give the configuration with --config FILE\n");
        return kExitUsage;
      }
      return RunService(options->config);
    };
  });
}

}  // namespace sormel::host
