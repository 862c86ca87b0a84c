// What the backup and the install (backup.cpp, install.cpp) share: the
// calls of one run made through one Caller, which keeps why the last one
// failed; the header of a database of either kind; the notes of outcomes;
// the folders they make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "palm/desktop/backup_install.h"
#include "palm/desktop/dlp_call.h"
#include "palm/dlp/dlp.h"
#include "palm/dlp/dlp_calls.h"
#include "palm/pdb/pdb_file.h"

namespace sormel::palm::desktop::backup_install_internal {

using Kind = TransferNote::Kind;

// How a call went: kRefused is a DLP error (why() says which), kBroken a
// failed link or an answer that is no answer (nothing more can be asked).
using Answer = CallOutcome;

// Makes the calls of one backup or install and keeps why the last failed;
// tells the observer (when there is one) where the run is.
class Caller {
 public:
  Caller(HandheldExchange& handheld, TransferObserver* observer)
      : handheld_(handheld), observer_(observer) {}

  template <class Request>
  Answer Ask(const Request& request, typename Request::Result* result) {
    const Answer answer =
        CallHandheld([this](const DlpRequest& message, DlpResponse* response,
                            std::string* why) { return handheld_.Call(message, response, why); },
                     request, result, &error_, &why_);
    if (answer == Answer::kBroken) broken_ = true;
    return answer;
  }

  uint16_t error() const { return error_; }
  DlpVersion version() const { return handheld_.dlpVersion(); }
  const std::string& why() const { return why_; }
  bool broken() const { return broken_; }

  // The run is at database `index` of `count`, named `name`, begun.
  void Begin(const std::string& name, size_t index, size_t count) {
    progress_ = TransferProgress{};
    progress_.name = name;
    progress_.index = index;
    progress_.count = count;
    Tell();
  }
  // The database holds `total` records or resources.
  void Total(uint32_t total, bool resources) {
    progress_.total = total;
    progress_.resources = resources;
    Tell();
  }
  // An info block of `bytes` came or went.
  void Block(size_t bytes) { progress_.bytes += bytes; }
  // One more record or resource of `bytes` came or went.
  void Step(size_t bytes) {
    ++progress_.done;
    progress_.bytes += bytes;
    Tell();
  }

 private:
  void Tell() {
    if (observer_ != nullptr) observer_->Transfer(progress_);
  }

  HandheldExchange& handheld_;
  TransferObserver* observer_;
  TransferProgress progress_;
  uint16_t error_ = kDlpErrNone;
  std::string why_;
  bool broken_ = false;
};

inline PalmDatabaseHeader& HeaderOf(PalmDatabase& db) {
  return std::visit([](auto& d) -> PalmDatabaseHeader& { return d; }, db);
}
inline const PalmDatabaseHeader& HeaderOf(const PalmDatabase& db) {
  return std::visit([](const auto& d) -> const PalmDatabaseHeader& { return d; }, db);
}

inline bool IsResource(const PalmDatabase& db) {
  return std::holds_alternative<PrcDatabase>(db);
}

inline void Note(const TransferSink& sink, Kind kind, std::string name, std::string path,
                 std::string why = {}, std::string to = {}) {
  if (!sink) return;
  TransferNote note;
  note.kind = kind;
  note.name = std::move(name);
  note.path = std::move(path);
  note.why = std::move(why);
  note.to = std::move(to);
  sink(note);
}

inline bool MakeFolder(const std::string& folder, std::string* why) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    *why = folder + ": " + error.message();
    return false;
  }
  return true;
}

}  // namespace sormel::palm::desktop::backup_install_internal
