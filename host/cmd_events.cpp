// hotsync events: the events the HotSyncs brought back, one a row in file
// order, each with its button's name from the Button file.
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "host/commands.h"
#include "host/profile_folder.h"
#include "office/events_file.h"
#include "office/events_format.h"
#include "office/events_list.h"
#include "office/events_names.h"

namespace sormel::host {

namespace {

// An empty since or until leaves that end of the span open to the DaySpan default. The format is
// checked in RunEvents, not by the option.
struct EventsOptions {
  std::string profile;
  std::string since;
  std::string until;
  std::string format = "text";
};

// Returns the exit status so that a caller can report and leave in one statement.
int Usage(const std::string& text) {
  std::fprintf(stderr, "hotsync: %s\n", text.c_str());
  return kExitUsage;
}

// Rows to standard output as they come; the lines that are no event to
// standard error, by their number.
class PrintedListing final : public office::EventsListing {
 public:
  explicit PrintedListing(office::EventsFormat format) : format_(format) {}

  // Called once before the first row, and Tail once after the last, also when there are no rows.
  void Head() {
    Put([&](std::string* out) { office::AppendEventsHead(format_, out); });
  }
  void Tail() {
    Put([&](std::string* out) { office::AppendEventsTail(format_, rows_, out); });
  }
  void Row(const office::Event& event, std::string_view name) override {
    // rows_ is set only after this call, so !rows_ is true for the first row alone. Tail later
    // gets the same flag to tell an empty listing from one with rows.
    Put([&](std::string* out) { office::AppendEventRow(format_, event, name, !rows_, out); });
    rows_ = true;
  }
  // Goes to standard error so that CSV or JSON on standard output holds nothing but the listing.
  void Problem(uint64_t line, const std::string& problem) override {
    std::fprintf(stderr, "%s:%" PRIu64 ": %s\n", office::EventsFileName().c_str(), line,
                 problem.c_str());
  }

 private:
  // Each piece is built in text_, which is reused to save an allocation per row. The result of
  // fwrite is not looked at here: the stream remembers a failure, and RunEvents asks for it at the
  // end.
  template <typename Append>
  void Put(Append append) {
    text_.clear();
    append(&text_);
    std::fwrite(text_.data(), 1, text_.size(), stdout);
  }

  office::EventsFormat format_;
  bool rows_ = false;
  std::string text_;
};

int RunEvents(const EventsOptions& options) {
  office::DaySpan days;
  if (!options.since.empty() && !office::ParseIsoDay(options.since, &days.first))
    return Usage("--since " + options.since + ": not a day; give YYYY-MM-DD, e.g. 2024-03-01");
  if (!options.until.empty() && !office::ParseIsoDay(options.until, &days.last))
    return Usage("--until " + options.until + ": not a day; give YYYY-MM-DD, e.g. 2024-03-31");
  // Equal days pass, since both ends belong to the span: 2024-03-01 for both lists that one day.
  if (days.first > days.last)
    return Usage("--since " + options.since + " is after --until " + options.until);
  office::EventsFormat format = office::EventsFormat::kText;
  if (options.format == "csv") {
    format = office::EventsFormat::kCsv;
  } else if (options.format == "json") {
    format = office::EventsFormat::kJson;
  } else if (options.format != "text") {
    return Usage("--format " + options.format + ": expected text, csv or json");
  }

  std::string profile, folder, why;
  // The order matters: the data folder is looked up in the profile that ChooseProfile has just
  // set. Whichever call fails leaves its reason in why.
  if (!ChooseProfile(options.profile, &profile, &why) || !ProfileDataFolder(profile, &folder, &why))
    return Usage(why);
  // For messages only; the paths are built from folder, which may be empty.
  const std::string shownFolder = folder.empty() ? std::string("the current folder") : folder;

  office::ButtonNames names;
  // A failed load stops the command, but a missing Button file does not: found() is then false and
  // the events are listed without names.
  if (!names.Load(folder, &why)) return Usage(why);
  if (!names.found()) {
    std::fprintf(stderr, "hotsync: no %s in %s: the events are listed without names\n",
                 office::ButtonFileName().c_str(), shownFolder.c_str());
  }

  // Joined without a separator, so folder has to be empty or end in one.
  const std::string eventsPath = folder + office::EventsFileName();
  office::EventsFileReader reader;
  const bool opened = reader.Open(eventsPath, &why);
  std::error_code ec;
  // A file that is there but cannot be opened is an error. One that does not exist only gets a
  // note, and the listing goes on empty with status kExitOk.
  if (!opened && std::filesystem::exists(eventsPath, ec)) return Usage(why);
  if (!opened) {
    std::fprintf(stderr, "hotsync: no %s in %s yet: a HotSync brings the handheld's events there\n",
                 office::EventsFileName().c_str(), shownFolder.c_str());
  }

  PrintedListing listing(format);
  // Head and Tail are written even without an events file, so each format still comes out
  // complete.
  listing.Head();
  const office::ListingCount count =
      opened ? office::ListEvents(reader, names, days, listing) : office::ListingCount{};
  listing.Tail();
  // Lines that are no event do not stop the listing, but they do turn the exit status to
  // kExitFailed.
  int status = count.problems == 0 ? kExitOk : kExitFailed;
  // The rows read before the error are already written, so the line number tells how far the
  // listing can be relied on.
  if (count.readFailed) {
    std::fprintf(stderr, "hotsync: %s: a read error after line %" PRIu64 "\n", eventsPath.c_str(),
                 reader.lineNumber());
    status = kExitFailed;
  }
  // fflush pushes out what is still buffered, and ferror catches a write that failed earlier, as
  // on a full disk. Without both, a cut listing could end with kExitOk.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "hotsync: the listing could not be written whole\n");
    status = kExitFailed;
  }
  return status;
}

}  // namespace

void AddEventsCommand(CLI::App& app, CommandRunner* runner) {
  // Shared with the callback because the options are filled in after this function returns.
  auto options = std::make_shared<EventsOptions>();
  CLI::App* events = app.add_subcommand(
      "events",
      "List the events the HotSyncs brought back (the data folder's Events.TXT), one a row in "
      "file order, each with its button's name from KRZ7ibut.TXT");
  events->add_option("--profile", options->profile, kProfileOptionHelp)->type_name("FILE");
  events->add_option("--since", options->since, "Only the events of this day and later")
      ->type_name("YYYY-MM-DD");
  events->add_option("--until", options->until, "Only the events of this day and earlier")
      ->type_name("YYYY-MM-DD");
  events
      ->add_option("--format", options->format,
                   "An aligned table (text, the default), CSV with a header line, or a JSON "
                   "array of objects")
      ->type_name("text|csv|json");
  events->callback([options, runner] { *runner = [options] { return RunEvents(*options); }; });
}

}  // namespace sormel::host
