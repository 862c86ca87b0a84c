// What every HotSync desktop does besides the application's conduit: it
// backs up the handheld's databases into a folder of .pdb and .prc files,
// and installs the database files a user put into a folder onto the
// handheld. Both speak DLP only, over a HandheldExchange, and so run alike
// over any link and against any handheld.
//
// Backup (BackUpHandheld): the RAM databases of card 0, as ReadDBList lists
// them ("multiple" flag, paged by last index + 1 until "not found"), each
// compared with its copy in the folder (found by the database name in the
// copy's header, whatever the file is called). A copy with the handheld's
// modification number and modification date is left as it is; any other
// database is opened read-only, read whole (app and sort info blocks, every
// record or resource by index) and closed, and its copy written atomically:
// into the file of the old copy, else into the file DatabaseFileNameFor
// gives. The handheld is never changed.
//
// Install (InstallFolder): each .pdb and .prc file of the folder (not of
// its subfolders), by file name: a database of that name on the handheld is
// deleted, the file's is created on card 0 and filled (blocks, records or
// resources, then its dates with SetDBInfo) and closed. MoveInstalledFiles
// then moves the installed files into the folder's "installed" folder; the
// caller does that once the handheld keeps what it was sent. A database
// that asks for it (the reset-after-install attribute, or a system patch,
// creator 'ptch') makes the handheld reset when the sync ends: the summary
// says so, and the caller sends ResetSystem before the end.
//
// Both ask nothing of the handheld that its DLP version lacks: below 1.2
// the database list is read an entry an answer (no "multiple" flag) and an
// installed database keeps the dates the handheld gave it (no SetDBInfo;
// nor when a handheld answers SetDBInfo "not supported": the database is
// installed all the same, and its note says so); below 1.4 a file with a
// record or resource over 65535 bytes is not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "palm/dlp/dlp.h"
#include "palm/dlp/dlp_calls.h"

namespace sormel::palm::desktop {

// A handheld as the backup and the install reach it: a request in, the
// handheld's answer out. An answer with a DLP error is an answer (true);
// false, with *why, when the link failed (nothing more can be asked then).
class HandheldExchange {
 public:
  virtual bool Call(const DlpRequest& request, DlpResponse* answer, std::string* why) = 0;
  // The DLP version the handheld speaks (its system information's).
  virtual DlpVersion dlpVersion() const = 0;

 protected:
  ~HandheldExchange() = default;
};

// What became of one database (backup) or one file (install).
struct TransferNote {
  enum class Kind {
    kBackedUp,   // backup: its copy was written to `path`
    kUnchanged,  // backup: its copy in `path` is the handheld's database still
    kInstalled,  // install: the file at `path` is now the handheld's `name`
    kMoved,      // install: the file at `path` went to `to`
    kFailed,     // `why` says what failed; `name` or `path` say what
  };
  Kind kind = Kind::kFailed;
  std::string name;  // the database's name, when known
  std::string path;  // the copy's file (backup), the file in the folder (install)
  std::string to;    // kMoved: where the file went
  std::string why;   // kFailed; kInstalled: what of the file the handheld did not take, if anything
};
using TransferSink = std::function<void(const TransferNote&)>;

// Where a backup or an install is within the database it is at, told as it
// moves: when the database is begun (done 0; total known once the handheld
// or the file said how many records or resources it holds) and after each
// record or resource.
struct TransferProgress {
  std::string name;        // the database's name
  size_t index = 0;        // the database (or file) among those of the run, from 0
  size_t count = 0;        // the databases (or files) of the run
  uint32_t done = 0;       // records or resources sent or received
  uint32_t total = 0;      // of the database's
  bool resources = false;  // a resource database: done and total count resources
  uint64_t bytes = 0;      // record, resource and info block bytes of this database so far
};

// Told the progress of a backup or an install; it must not call back.
class TransferObserver {
 public:
  virtual void Transfer(const TransferProgress& progress) = 0;

 protected:
  ~TransferObserver() = default;
};

struct TransferSummary {
  size_t done = 0;       // backed up, installed or moved
  size_t unchanged = 0;  // backup: copies left as they were
  size_t failed = 0;     // databases or files that failed
  // Why the whole run stopped (the link failed, the list could not be
  // read, the folder cannot be used); empty when it went through.
  std::string stopped;
  // Install: the databases installed that make the handheld reset when the
  // sync ends.
  std::vector<std::string> resetAfter;
  bool complete() const { return failed == 0 && stopped.empty(); }
};

// The database attribute that asks the handheld to reset once it is
// installed, and the creator of system patches, which take effect only then.
inline constexpr uint16_t kDlpDbResetAfterInstall = 0x0020;
inline constexpr FourCc kPatchCreator{'p', 't', 'c', 'h'};

// A file of more bytes than this is no database a handheld can hold: it is
// not installed.
inline constexpr uint64_t kMaxInstallFileBytes = 128u * 1024 * 1024;

// Backs up every changed database of the handheld into folder (made when
// missing). Each database's outcome goes to sink as it is decided; its
// progress, while it is read, to observer (when not null).
TransferSummary BackUpHandheld(HandheldExchange& handheld, const std::string& folder,
                               const TransferSink& sink, TransferObserver* observer = nullptr);

// Installs every .pdb and .prc file of folder onto the handheld; *installed
// gets the paths of the files installed, in order, for MoveInstalledFiles.
// A folder that cannot be read stops the install before anything is sent.
// Each file's progress, while it is sent, goes to observer (when not null).
TransferSummary InstallFolder(HandheldExchange& handheld, const std::string& folder,
                              const TransferSink& sink, std::vector<std::string>* installed,
                              TransferObserver* observer = nullptr);

// Moves each file of paths (files of folder) into folder/installed (made
// when missing), replacing a file of that name there.
TransferSummary MoveInstalledFiles(const std::string& folder, const std::vector<std::string>& paths,
                                   const TransferSink& sink);

// The folder installed files go to.
std::string InstalledFolderOf(const std::string& folder);

}  // namespace sormel::palm::desktop
