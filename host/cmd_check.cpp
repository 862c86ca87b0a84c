// hotsync check: the office's four configuration files, read as a HotSync
// reads them, with every line that does not become what it says.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "host/check_output.h"
#include "host/commands.h"
#include "host/profile_folder.h"
#include "office/config_check.h"

namespace sormel::host {

namespace {

// An empty profile leaves the choice to ChooseProfile. RunCheck compares format with json alone,
// because the option's IsMember check lets nothing but text and json through.
struct CheckOptions {
  std::string profile;
  std::string format = "text";
};

int RunCheck(const CheckOptions& options) {
  namespace fs = std::filesystem;
  std::error_code error;
  std::string profile, why;
  if (!ChooseProfile(options.profile, &profile, &why)) {
    std::fprintf(stderr, "hotsync: check: %s\n", why.c_str());
    return kExitUsage;
  }
  const std::string folder = DataFolderFor(profile, "");
  // An empty folder name stands for the current folder, but is_directory needs a real path, hence
  // the dot. With the error code passed in, a folder that cannot be queried ends in the message
  // below instead of an exception.
  if (!fs::is_directory(folder.empty() ? "." : folder, error)) {
    // The joined DatabasePath string is a temporary that lives until fprintf returns, so its
    // c_str() is valid here.
    std::fprintf(stderr,
                 "hotsync: check: the data folder %s cannot be read (%s); give the profile "
                 "that names it with --profile FILE\n",
                 folder.c_str(),
                 profile.empty() ? "no profile: win.ini is not in the current folder"
                                 : ("DatabasePath of " + profile).c_str());
    return kExitUsage;
  }

  const office::ConfigCheck check = office::CheckConfigFolder(folder);
  if (options.format == "json") {
    std::printf("%s\n", CheckJson(folder, check).c_str());
  } else {
    std::printf("data folder: %s\n", folder.empty() ? "." : folder.c_str());
    for (const std::string& line : CheckTextLines(check, "")) std::printf("%s\n", line.c_str());
  }
  // One problem in one file is enough for kExitFailed, whichever format was printed.
  return check.ProblemCount() == 0 ? kExitOk : kExitFailed;
}

}  // namespace

void AddCheckCommand(CLI::App& app, CommandRunner* runner) {
  // CLI11 fills these fields while it parses, after this function has returned, so they live on
  // the heap, shared with the callback.
  auto options = std::make_shared<CheckOptions>();
  CLI::App* check = app.add_subcommand(
      "check", "Check the configuration files of the data folder, read as a HotSync reads them");
  check->footer(
      "For each of KRZ7clok.TXT, KRZ7ibut.TXT, KRZ7updt.TXT and KRZ7pref.TXT: its\n"
      "lines and the records a HotSync puts on the handheld, then each line that does\n"
      "not become what it says (FILE:LINE: what is wrong and what the handheld gets\n"
      "instead).\n"
      "Exit status: 0 every line becomes what it says, 1 something is skipped or\n"
      "changed, 2 the check cannot run (no profile, no data folder).");
  check->add_option("--profile", options->profile, kProfileOptionHelp)->type_name("FILE");
  check->add_option("--format", options->format, "text (default) or json")
      ->check(CLI::IsMember({"text", "json"}))
      ->type_name("text|json");
  // Parsing only stores the work in *runner, and the check runs when the runner is called. The
  // inner lambda holds its own share of the options for that time.
  check->callback([options, runner] { *runner = [options] { return RunCheck(*options); }; });
}

}  // namespace sormel::host
