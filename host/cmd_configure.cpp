// hotsync configure: hands the conduit a configuration record holding a sync
// type, lets it show its action dialog (or answers the dialog from the
// command line) and prints what the conduit wrote back.
#include "host/cmd_configure.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/coding.h"
#include "conduit/configure.h"
#include "host/conduit_library.h"
#include "platform/os/os.h"
#include "standins/pdcmn/pdcmn.h"

namespace sormel::host {

namespace {

// The host's creator id for the records: the application's "KRZ7".
constexpr uint32_t kCreatorId =
    (uint32_t('K') << 24) | (uint32_t('R') << 16) | (uint32_t('Z') << 8) | uint32_t('7');
constexpr uint32_t kUserId = 0;

using CfgConduitFn = decltype(&::CfgConduit);
using ConfigureConduitFn = decltype(&::ConfigureConduit);

// How the dialog is answered: by the person at the terminal, or at once.
struct DialogAnswer {
  bool scripted = false;
  bool ok = false;
  int32_t choice = kPdcmnKeep;
  int32_t flag = kPdcmnKeep;
};

struct ConfigureOptions {
  std::string conduit;
  bool legacy = false;
  int32_t syncType = 0;
  std::string answer;
  DialogAnswer parsedAnswer;
};

bool ParseInt32(const std::string& text, int32_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX) return false;
  *value = static_cast<int32_t>(parsed);
  return true;
}

// "cancel", "ok" (the preselected choice, the dialog's flag), "CHOICE" or
// "CHOICE,FLAG" (the flag clear unless given). Returns an empty string or
// what is wrong.
std::string ParseAnswer(const std::string& text, DialogAnswer* answer) {
  *answer = DialogAnswer{};
  answer->scripted = true;
  if (text == "cancel") return {};
  answer->ok = true;
  if (text == "ok") return {};
  const size_t comma = text.find(',');
  const std::string choice = text.substr(0, comma);
  if (!ParseInt32(choice, &answer->choice)) {
    return "the choice \"" + choice + "\" is not a number (0 to 3)";
  }
  answer->flag = 0;
  if (comma != std::string::npos && !ParseInt32(text.substr(comma + 1), &answer->flag)) {
    return "the flag \"" + text.substr(comma + 1) + "\" is not a number (0 or 1)";
  }
  return {};
}

// The user whose record is configured: the login name, empty when unknown.
std::string UserName() {
  for (const char* variable : {"USER", "USERNAME", "LOGNAME"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

int RunConfigure(const ConfigureOptions& options) {
  std::unique_ptr<ConduitLibrary> conduit = LoadChosenConduit(options.conduit);
  if (!conduit) return kExitUsage;
  const char* entryName = options.legacy ? "ConfigureConduit" : "CfgConduit";
  // The configuration entries are not among the four that ConduitLibrary
  // finds: they are looked up in the same, already loaded, library.
  void* entry = os::FindEntryOfLoadedLibrary(conduit->path(), entryName);
  if (entry == nullptr) {
    std::fprintf(stderr, "hotsync: conduit library %s has no entry %s\n", conduit->path().c_str(),
                 entryName);
    return kExitUsage;
  }

  const DialogAnswer& answer = options.parsedAnswer;
  if (answer.scripted) {
    PdcmnSetScriptedAnswer(answer.ok ? 1 : 0, answer.choice, answer.flag);
  } else {
    PdcmnClearScriptedAnswer();
  }

  int32_t result = 0;
  int32_t syncType = 0;
  uint32_t preference = 0;
  if (options.legacy) {
    // The preference record: only the two words at its end are the
    // conduit's; the host's own fields stay zero here.
    uint8_t record[kPrefRecordMinSize] = {};
    WriteLe32(record + kPrefRecordSyncTypeOffset, uint32_t(options.syncType));
    result = reinterpret_cast<ConfigureConduitFn>(entry)(record);
    syncType = int32_t(ReadLe32(record + kPrefRecordSyncTypeOffset));
    preference = ReadLe32(record + kPrefRecordPreferenceOffset);
  } else {
    uint8_t record[kCfgInfoSize] = {};
    WriteLe32(record + kCfgInfoVersionOffset, kCfgInfoVersion);
    WriteLe32(record + kCfgInfoCreatorOffset, kCreatorId);
    WriteLe32(record + kCfgInfoUserIdOffset, kUserId);
    const std::string user = UserName();
    const size_t nameLength = std::min<size_t>(user.size(), kCfgInfoUserNameRoom - 1);
    std::memcpy(record + kCfgInfoUserNameOffset, user.data(), nameLength);
    WriteLe32(record + kCfgInfoCurrentTypeOffset, uint32_t(options.syncType));
    // What the record says when the conduit leaves it alone.
    WriteLe32(record + kCfgInfoChosenTypeOffset, uint32_t(options.syncType));
    WriteLe32(record + kCfgInfoPreferenceOffset, 0);
    uint32_t size = kCfgInfoSize;
    result = reinterpret_cast<CfgConduitFn>(entry)(kCfgTypeAction, record, &size);
    syncType = int32_t(ReadLe32(record + kCfgInfoChosenTypeOffset));
    preference = ReadLe32(record + kCfgInfoPreferenceOffset);
  }
  PdcmnClearScriptedAnswer();

  std::printf("result=%" PRId32 " synctype=%" PRId32 " pref=%" PRIu32 "\n", result, syncType,
              preference);
  std::fflush(stdout);
  return result == 0 ? kExitOk : kExitFailed;
}

}  // namespace

void AddConfigureCommand(CLI::App& app, CommandRunner* runner) {
  auto options = std::make_shared<ConfigureOptions>();
  CLI::App* configure = app.add_subcommand(
      "configure", "Let the conduit ask for its sync action and show its answer");
  configure->footer(
      "Prints \"result=R synctype=S pref=P\": the entry's result and the sync type and preference "
      "word read back from the record. Exit status 0 after OK, 1 when the entry returned anything "
      "else (-1: cancelled), 2 when the conduit cannot be used.");
  configure
      ->add_option("--conduit", options->conduit,
                   "Conduit library (default: the one installed beside hotsync)")
      ->type_name("LIBRARY");
  configure->add_flag("--legacy", options->legacy,
                      "Call ConfigureConduit with a preference record instead of CfgConduit");
  configure
      ->add_option("--sync-type", options->syncType,
                   "The current sync type the record holds (default 0)")
      ->type_name("N");
  configure
      ->add_option("--answer", options->answer,
                   "Answer the dialog without showing it: CHOICE (0 to 3) with the flag clear, "
                   "CHOICE,FLAG, ok (OK on what the dialog preselects) or cancel")
      ->type_name("CHOICE[,FLAG]|ok|cancel")
      ->check([](const std::string& text) {
        DialogAnswer ignored;
        return ParseAnswer(text, &ignored);
      });
  configure->callback([options, runner] {
    if (!options->answer.empty()) ParseAnswer(options->answer, &options->parsedAnswer);
    *runner = [options] { return RunConfigure(*options); };
  });
}

}  // namespace sormel::host
