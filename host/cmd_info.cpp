// hotsync info: what the conduit says about itself through its query entries.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include "base/coding.h"
#include "host/commands.h"
#include "host/conduit_library.h"

namespace sormel::host {

namespace {

// Loads one conduit library and prints what it answers about itself: name and version through
// their own calls, then the name again and two numbers through getConduitInfo. AddInfoCommand only
// registers the option and stores a runner; RunInfo does the work when that runner is called. Once
// the library is loaded, a failed question does not stop the later ones, but it makes the exit
// status kExitFailed.
struct InfoOptions {
  std::string conduit;
};

// The host's creator id for the request record: the application's "KRZ7".
constexpr uint32_t kCreatorId =
    (uint32_t('K') << 24) | (uint32_t('R') << 16) | (uint32_t('Z') << 8) | uint32_t('7');
constexpr uint32_t kRequestVersion = 1;
constexpr uint32_t kNameAnswerSize = 256;
constexpr uint32_t kWordAnswerSize = 4;

// Asks for one word-sized piece of information; prints it or the error.
bool ShowWord(ConduitLibrary& conduit, int32_t type, const char* label) {
  uint8_t answer[kWordAnswerSize] = {};
  uint32_t size = kWordAnswerSize;
  const int32_t result = conduit.getConduitInfo(type, nullptr, answer, &size);
  if (result != 0) {
    std::fprintf(stderr, "hotsync: %s: GetConduitInfo type %" PRId32 " returned %" PRId32 "\n",
                 conduit.path().c_str(), type, result);
    return false;
  }
  // The answer is read as little-endian whatever the host's byte order: bytes 01 00 03 00 print as
  // 196609 (0x30001).
  const uint32_t value = ReadLe32(answer);
  std::printf("info %" PRId32 " (%s): %" PRIu32 " (0x%04" PRIX32 ")\n", type, label, value, value);
  return true;
}

int RunInfo(const InfoOptions& options) {
  std::unique_ptr<ConduitLibrary> conduit = LoadChosenConduit(options.conduit);
  if (!conduit) return kExitUsage;

  char name[80];
  const int32_t nameResult = conduit->getConduitName(name, sizeof name);
  // Set whatever the call did, so that a name filling all 80 bytes still ends inside the buffer.
  name[sizeof name - 1] = '\0';
  const int32_t version = conduit->getConduitVersion();
  std::printf("library: %s\n", conduit->path().c_str());
  std::printf("name: %s\n", nameResult == 0 ? name : "(GetConduitName failed)");
  std::printf("version: %" PRId32 " (0x%04" PRIX32 ")\n", version, uint32_t(version));

  bool ok = nameResult == 0;
  // Type 0: the conduit's name, asked with a request record as the HotSync
  // Manager sends it.
  uint8_t request[kInfoRequestSize] = {};
  WriteLe32(request + kInfoRequestVersionOffset, kRequestVersion);
  WriteLe32(request + kInfoRequestSizeOffset, kInfoRequestSize);
  WriteLe32(request + kInfoRequestCreatorOffset, kCreatorId);
  char answer[kNameAnswerSize] = {};
  uint32_t size = kNameAnswerSize;
  const int32_t result = conduit->getConduitInfo(kInfoConduitName, request, answer, &size);
  answer[kNameAnswerSize - 1] = '\0';
  if (result == 0) {
    std::printf("info 0 (name): %s\n", answer);
  } else {
    std::fprintf(stderr, "hotsync: %s: GetConduitInfo type 0 returned %" PRId32 "\n",
                 conduit->path().c_str(), result);
    ok = false;
  }
  // ShowWord stands left of && so that it is called even when ok is already false; the other order
  // would skip this question after an earlier failure.
  ok = ShowWord(*conduit, kInfoFrameworkVersion, "framework version") && ok;
  ok = ShowWord(*conduit, kInfoDefaultAction, "default sync action") && ok;
  return ok ? kExitOk : kExitFailed;
}

}  // namespace

void AddInfoCommand(CLI::App& app, CommandRunner* runner) {
  auto options = std::make_shared<InfoOptions>();
  CLI::App* info = app.add_subcommand("info", "Show the conduit's name, version and information");
  info->add_option("--conduit", options->conduit,
                   "Conduit library (default: the one installed beside hotsync)")
      ->type_name("LIBRARY");
  // Both lambdas hold the shared pointer by value, so the options outlive this function and are
  // still there when the runner is called.
  info->callback([options, runner] { *runner = [options] { return RunInfo(*options); }; });
}

}  // namespace sormel::host
