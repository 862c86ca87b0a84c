// The folder handheld's answers about its databases: the list, opening,
// creating, closing and deleting one, finding one and changing its header,
// its app and sort blocks, and the write-back at the end of the sync.
#include "palm/device/folder_handheld.h"

#include <algorithm>
#include <array>
#include <utility>

#include "palm/device/folder_handheld_internal.h"
#include "palm/dlp/dlp_dates.h"

namespace sormel::palm::device {

using palm::DlpFunction;
using palm::DlpResponse;

namespace {

// The attributes SetDbInfo may change: not "open" (the handheld's own
// state) nor "resource" (what the file holds cannot change kind).
constexpr uint16_t kFixedDbAttributes = palm::kDlpDbOpen | palm::kDlpDbResource;

bool IsZero(const FourCc& code) {
  return code == FourCc{};
}

}  // namespace

// ReadDbList: RAM databases of card 0 only (a ROM-only or other-card listing
// is kDlpErrNotFound). A database's index is its place in the list, which
// is the folder's files sorted by path, then the databases created this
// sync; a file that holds no database is left out, and one that cannot be
// read fails the list (kDlpErrSystem). A database file long enough for a
// header whose name cannot be read, or two files holding one database, fail
// every request that needs the folder (kDlpErrSystem). With the "multiple"
// flag up to kDbListBatch entries an answer, as recorded devices give, else
// one (always one below DLP 1.2, which brought the flag); the "more" flag
// says whether databases follow. A start past the last is kDlpErrNotFound.
DlpResponse FolderHandheld::ReadDbList(palm::ReadDbListRequest& in) {
  if (in.card != 0 || (in.flags & palm::kDlpListRam) == 0) {
    return Fail(in, palm::kDlpErrNotFound);
  }
  if (const uint16_t error = IndexFolder()) return Fail(in, error);
  std::vector<Database*> listed;
  if (const uint16_t error = Listed(&listed)) return Fail(in, error);
  if (in.startIndex >= listed.size()) return Fail(in, palm::kDlpErrNotFound);
  // The "multiple" flag came with DLP 1.2: an older handheld does not see it.
  const bool multiple = (in.flags & palm::kDlpListMultiple) != 0 && dlpVersion_ >= palm::kDlp12;
  const size_t batch = multiple ? kDbListBatch : 1;
  const size_t end = std::min(listed.size(), in.startIndex + batch);
  palm::DbList out;
  for (size_t i = in.startIndex; i < end; ++i) {
    out.databases.push_back(InfoOf(*listed[i], i));
  }
  out.lastIndex = static_cast<uint16_t>(end - 1);
  out.flags = end < listed.size() ? palm::kDlpListMore : 0;
  return palm::EncodeAnswer(in, out);
}

// OpenDb: card 0; read without the write mode bit is read-only, and so is
// any open of a database with the read-only attribute. Up to
// kMaxOpenDatabases at once (kDlpErrTooManyOpen past that); one open per
// database (kDlpErrAlreadyOpen). Handles count up from 1 through the sync,
// skipping those in use, as recorded devices give them. A file that cannot
// be read is kDlpErrCantOpen.
DlpResponse FolderHandheld::OpenDb(palm::OpenDbRequest& in) {
  Database* db = nullptr;
  if (const uint16_t error = Unopened(in.card, in.name, &db)) return Fail(in, error);
  if (open_.size() >= kMaxOpenDatabases) return Fail(in, palm::kDlpErrTooManyOpen);
  if (const uint16_t error = Load(*db)) return Fail(in, error);
  // The answer and the open made before anything changes: memory running out
  // then leaves the database closed.
  auto open = std::make_unique<OpenDatabase>();
  open->db = db;
  open->writable =
      (in.mode & palm::kDlpOpenWrite) != 0 && (db->db.attributes & palm::kDlpDbReadOnly) == 0;
  open->handle = NextHandle();
  DlpResponse answer = palm::EncodeAnswer(in, palm::DbHandleResult{in.kFunction, open->handle});
  lastHandle_ = open->handle;
  open->changedBefore = db->changed;
  db->changed = false;
  open_.push_back(std::move(open));  // within the reserved room: cannot throw
  return answer;
}

// CreateDb: a record database, or with the resource attribute a resource
// database, with the attributes given and the backup flag (recorded devices
// set it), opened read/write, its file NAME.pdb or NAME.prc with the bytes
// no file name may hold escaped (DatabaseFileNameFor); a name that can be
// no file of the folder (a path separator, "..", a drive, a device name,
// over 31 bytes) is kDlpErrParam, and nothing is made. A name in use, or a
// file of that name holding another database, is kDlpErrAlreadyExists.
DlpResponse FolderHandheld::CreateDb(palm::CreateDbRequest& in) {
  if (in.name.empty()) return Fail(in, palm::kDlpErrParam);
  if (in.card != 0) return Fail(in, palm::kDlpErrNotFound);
  const bool resource = (in.attributes & palm::kDlpDbResource) != 0;
  if (const uint16_t error = IndexFolder()) return Fail(in, error);
  if (Find(in.name) != nullptr) return Fail(in, palm::kDlpErrAlreadyExists);
  if (open_.size() >= kMaxOpenDatabases) return Fail(in, palm::kDlpErrTooManyOpen);

  // The file: NAME.pdb (NAME.prc) made safe, or the file of a database deleted this
  // sync that had that name (the new one replaces it). Another database's
  // file, or a file of the folder we do not know, is not taken. A name that
  // can be no file of the folder is refused before anything is done.
  const std::string fileName = DatabaseFileNameFor(in.name, resource);
  if (fileName.empty()) return Fail(in, palm::kDlpErrParam);
  if (!Fits(kPdbHeaderSize + kPdbPaddingSize)) return Fail(in, palm::kDlpErrNotEnoughSpace);
  std::string path;
  for (const auto& db : databases_) {
    if (!EqualIgnoringCase(FileNameOf(db->path), fileName)) continue;
    if (!db->deleted || db->unknown) return Fail(in, palm::kDlpErrAlreadyExists);
    path = db->path;
  }
  if (path.empty()) {
    path = PathIn(folder_, fileName);
    if (PathExists(path)) return Fail(in, palm::kDlpErrAlreadyExists);
  }

  auto db = Database::Made(in.name, std::move(path), resource);
  db->changed = true;
  // A database made over the link is backed up, as recorded devices mark
  // one created without the flag.
  db->db.attributes =
      static_cast<uint16_t>((in.attributes & ~palm::kDlpDbOpen) | palm::kDlpDbBackup);
  db->db.version = in.version;
  db->db.type = in.type;
  db->db.creator = in.creator;
  auto open = std::make_unique<OpenDatabase>();
  open->db = db.get();
  open->writable = true;
  open->handle = NextHandle();
  DlpResponse answer = palm::EncodeAnswer(in, palm::DbHandleResult{in.kFunction, open->handle});
  databases_.push_back(std::move(db));  // the one step that may fail; it changes nothing then
  lastHandle_ = open->handle;
  open_.push_back(std::move(open));  // within the reserved room: cannot throw
  return answer;
}

// CloseDb: one handle, or all; nothing is written.
DlpResponse FolderHandheld::CloseDb(palm::CloseDbRequest& in) {
  if (in.all) {
    for (const auto& open : open_) Closing(*open);
    open_.clear();
    return palm::EncodeAnswer(in, palm::NoResult{});
  }
  const auto found = std::find_if(open_.begin(), open_.end(),
                                  [&](const auto& open) { return open->handle == in.handle; });
  if (found == open_.end()) return Fail(in, palm::kDlpErrNoneOpen);
  Closing(**found);
  open_.erase(found);
  return palm::EncodeAnswer(in, palm::NoResult{});
}

void FolderHandheld::Closing(OpenDatabase& open) {
  Database& db = *open.db;
  if (db.changed) db.Counted(PalmNow());
  db.changed = db.changed || open.changedBefore;
}

// DeleteDb: an open database is kDlpErrAlreadyOpen.
DlpResponse FolderHandheld::DeleteDb(palm::DeleteDbRequest& in) {
  Database* db = nullptr;
  if (const uint16_t error = Unopened(in.card, in.name, &db)) return Fail(in, error);
  db->deleted = true;
  db->changed = false;
  return palm::EncodeAnswer(in, palm::NoResult{});
}

// ReadOpenDbInfo: the record count, deleted records included (the resource
// count of a resource database).
DlpResponse FolderHandheld::ReadOpenDbInfo(palm::ReadOpenDbInfoRequest& in) {
  OpenDatabase* open = Opened(in.handle);
  if (open == nullptr) return Fail(in, palm::kDlpErrNoneOpen);
  const Database& db = *open->db;
  return palm::EncodeAnswer(in, palm::OpenDbInfo{static_cast<uint16_t>(
                                    db.resource ? db.resources.size() : db.db.records.size())});
}

// ReadAppBlock, ReadSortBlock: the block of the file; reading one the
// database does not have is kDlpErrNotFound. The offset and byte count cut
// the data; the size is the whole block's.
DlpResponse FolderHandheld::ReadBlock(palm::ReadBlockRequest& in) {
  OpenDatabase* open = Opened(in.handle);
  if (open == nullptr) return Fail(in, palm::kDlpErrNoneOpen);
  const std::vector<uint8_t>& block =
      in.function == DlpFunction::kReadAppBlock ? open->db->db.appInfo : open->db->db.sortInfo;
  if (block.empty()) return Fail(in, palm::kDlpErrNotFound);
  if (block.size() > 0xFFFF) return Fail(in, palm::kDlpErrLimitExceeded);
  palm::BlockResult out;
  out.size = static_cast<uint16_t>(block.size());
  out.data = Cut(block, in.offset, in.maxBytes);
  return palm::EncodeAnswer(in, out);
}

// WriteAppBlock, WriteSortBlock: the block of the file; data above 0xFFFF
// bytes is kDlpErrParam.
DlpResponse FolderHandheld::WriteBlock(palm::WriteBlockRequest& in) {
  if (in.data.size() > 0xFFFF) return Fail(in, palm::kDlpErrParam);
  OpenDatabase* open = nullptr;
  if (const uint16_t error = OpenFor(in.handle, kEither, kChange, &open)) return Fail(in, error);
  std::vector<uint8_t>& block =
      in.function == DlpFunction::kWriteAppBlock ? open->db->db.appInfo : open->db->db.sortInfo;
  if (in.data.size() > block.size() && !Fits(in.data.size() - block.size())) {
    return Fail(in, palm::kDlpErrNotEnoughSpace);
  }
  DlpResponse answer = palm::EncodeAnswer(in, palm::NoResult{});
  block = std::move(in.data);
  open->db->Changed();
  return answer;
}

// ---- Finding a database, its header ----

// FindDb: by name (card 0; another card is kDlpErrNotFound), by open
// handle, or by type and creator (zero: any): a new search starts at the
// first database of the list, a search without the flag goes on after the
// database the last one found; "only latest" skips a database when another
// of the same type and creator has a higher version (or the same, listed
// earlier). The attributes part is the database's ReadDbList entry (its
// index 0xFFFF, as recorded devices give it), its local id its place in the
// list counted from 1 (the folder has no memory addresses), its open
// reference the handle it is open under (else 0). The sizes part: the
// record (or resource) count, the data bytes (of the records or resources
// alone, as recorded devices count them) and the total bytes as its file
// lays them out (a 78-byte header, 8 bytes a record entry or 10 a resource
// entry, a 2-byte gap and the data); found by handle, the block sizes too,
// and the largest record's size when kDlpFindGetMaxRecordSize asks for it
// (else 0). kDlpErrNotFound when none is found.
DlpResponse FolderHandheld::FindDb(palm::FindDbRequest& in) {
  if (in.by == palm::kDlpFindByName && in.card != 0) {
    return Fail(in, palm::kDlpErrNotFound);
  }
  if (const uint16_t error = IndexFolder()) return Fail(in, error);
  std::vector<Database*> listed;
  if (const uint16_t error = Listed(&listed)) return Fail(in, error);
  Database* found = nullptr;
  OpenDatabase* open = nullptr;
  if (const uint16_t error = FoundBy(in, listed, &found, &open)) return Fail(in, error);
  const size_t place =
      static_cast<size_t>(std::find(listed.begin(), listed.end(), found) - listed.begin());
  // A database named that is no record database is not listed: not found.
  if (place >= listed.size()) return Fail(in, palm::kDlpErrNotFound);
  if (open == nullptr) {
    for (const auto& o : open_) {
      if (o->db == found) open = o.get();
    }
  }

  palm::FindDbResult out;
  if ((in.options & palm::kDlpFindGetAttributes) != 0) {
    out.infoGiven = true;
    out.card = 0;
    out.localId = static_cast<uint32_t>(place + 1);
    out.openRef = open != nullptr ? open->handle : 0;
    out.info = InfoOf(*found, place);
    out.info.index = 0xFFFF;  // as recorded devices give it: no place in a list
  }
  if ((in.options & palm::kDlpFindGetSize) != 0) {
    // The sizes need the records' bytes.
    if (const uint16_t error = Load(*found)) return Fail(in, error);
    SizesOf(*found, in, &out);
  }
  DlpResponse answer = palm::EncodeAnswer(in, out);
  if (in.by == palm::kDlpFindByTypeCreator) nextFound_ = place + 1;
  return answer;
}

// The database FindDb asks for, and by handle the open it names:
// kDlpErrNoneOpen for a handle not open, kDlpErrNotFound for none.
uint16_t FolderHandheld::FoundBy(const palm::FindDbRequest& in,
                                 const std::vector<Database*>& listed, Database** found,
                                 OpenDatabase** open) {
  if (in.by == palm::kDlpFindByHandle) {
    *open = Opened(in.handle);
    if (*open == nullptr) return palm::kDlpErrNoneOpen;
    *found = (*open)->db;
  } else if (in.by == palm::kDlpFindByName) {
    *found = Find(in.name);
  } else {
    const size_t from = (in.searchFlags & palm::kDlpFindNewSearch) != 0 ? 0 : nextFound_;
    const size_t at = OfTypeAndCreator(in, listed, from);
    if (at >= listed.size()) {
      nextFound_ = listed.size();
      return palm::kDlpErrNotFound;
    }
    *found = listed[at];
  }
  return *found == nullptr ? palm::kDlpErrNotFound : palm::kDlpErrNone;
}

// The place of the first listed database from `from` on of the type and
// creator searched for (the latest of them when asked), or listed.size().
size_t FolderHandheld::OfTypeAndCreator(const palm::FindDbRequest& in,
                                        const std::vector<Database*>& listed, size_t from) {
  const auto matches = [&](const Database& db) {
    return (IsZero(in.type) || db.db.type == in.type) &&
           (IsZero(in.creator) || db.db.creator == in.creator);
  };
  // "Only latest": of the databases of one type and creator, the one of
  // the highest version (the first listed of equal versions).
  const auto latest = [&](size_t at) {
    const Database& db = *listed[at];
    for (size_t i = 0; i < listed.size(); ++i) {
      const Database& other = *listed[i];
      if (i == at || !matches(other) || other.db.type != db.db.type ||
          other.db.creator != db.db.creator) {
        continue;
      }
      if (other.db.version > db.db.version || (other.db.version == db.db.version && i < at)) {
        return false;
      }
    }
    return true;
  };
  const bool onlyLatest = (in.searchFlags & palm::kDlpFindOnlyLatest) != 0;
  size_t i = from;
  for (; i < listed.size(); ++i) {
    if (matches(*listed[i]) && (!onlyLatest || latest(i))) break;
  }
  return i;
}

// The sizes part of FindDb's answer, of a database whose records are read.
void FolderHandheld::SizesOf(const Database& found, const palm::FindDbRequest& in,
                             palm::FindDbResult* out) {
  // The data bytes are the records' (or resources') alone, as recorded
  // devices count them; the blocks have sizes of their own.
  const PdbDatabase& db = found.db;
  uint64_t data = 0;
  size_t largest = 0;
  const auto count = [&](const auto& entries) {
    for (const auto& entry : entries) {
      data += entry.data.size();
      largest = std::max(largest, entry.data.size());
    }
    return entries.size();
  };
  const size_t entries = found.resource ? count(found.resources) : count(db.records);
  out->sizesGiven = true;
  out->recordCount = static_cast<uint32_t>(entries);
  out->dataBytes = static_cast<uint32_t>(std::min<uint64_t>(data, 0xFFFFFFFF));
  out->totalBytes = static_cast<uint32_t>(std::min<uint64_t>(found.HandheldBytes(), 0xFFFFFFFF));
  if (in.by == palm::kDlpFindByHandle) {
    out->blockSizesGiven = true;
    out->appBlockSize = static_cast<uint32_t>(db.appInfo.size());
    out->sortBlockSize = static_cast<uint32_t>(db.sortInfo.size());
    if ((in.options & palm::kDlpFindGetMaxRecordSize) != 0) {
      out->maxRecordSize = static_cast<uint32_t>(std::min<size_t>(largest, 0xFFFFFFFF));
    }
  }
}

// SetDbInfo: on an open with the write bit: clears then sets the attributes
// given (but for "open" and "resource", which stay), sets the version
// (unless kDlpKeepVersion), the dates whose year is not 0 (a date outside
// 1904 to 2040, or no real date, is kDlpErrParam), a non-zero type and
// creator and, when given, the name (1..31 bytes, else kDlpErrParam;
// another database's name is kDlpErrAlreadyExists). The file keeps its
// path; a modification date given stands in place of the time of the close.
DlpResponse FolderHandheld::SetDbInfo(palm::SetDbInfoRequest& in) {
  if (in.nameGiven && in.name.empty()) return Fail(in, palm::kDlpErrParam);
  OpenDatabase* open = Opened(in.handle);
  if (open == nullptr) return Fail(in, palm::kDlpErrNoneOpen);
  // The dates: year 0 leaves one as it is.
  const palm::DlpDateTime* const given[3] = {&in.created, &in.modified, &in.backedUp};
  std::array<uint32_t, 3> seconds{};
  for (size_t i = 0; i < 3; ++i) {
    if (given[i]->year != 0 && !palm::PalmSecondsOfDlpDate(*given[i], &seconds[i])) {
      return Fail(in, palm::kDlpErrParam);
    }
  }
  if (!open->writable) return Fail(in, palm::kDlpErrReadOnly);
  Database& db = *open->db;
  if (in.nameGiven && in.name != db.name && Find(in.name) != nullptr) {
    return Fail(in, palm::kDlpErrAlreadyExists);
  }
  // The answer and the new name's copies first: memory running out then
  // changes nothing.
  DlpResponse answer = palm::EncodeAnswer(in, palm::NoResult{});
  std::string storedName = in.nameGiven ? in.name : db.db.name;
  std::string name = in.nameGiven ? std::move(in.name) : db.name;

  uint16_t attributes = static_cast<uint16_t>(db.db.attributes & ~in.clearAttributes);
  attributes = static_cast<uint16_t>(attributes | in.setAttributes);
  db.db.attributes = static_cast<uint16_t>((attributes & ~kFixedDbAttributes) |
                                           (db.db.attributes & kFixedDbAttributes));
  if (in.version != palm::kDlpKeepVersion) db.db.version = in.version;
  if (in.created.year != 0) db.db.creationDate = seconds[0];
  if (in.modified.year != 0) {
    db.db.modificationDate = seconds[1];
    db.modificationDateGiven = true;
  }
  if (in.backedUp.year != 0) db.db.backupDate = seconds[2];
  if (!IsZero(in.type)) db.db.type = in.type;
  if (!IsZero(in.creator)) db.db.creator = in.creator;
  db.db.name.swap(storedName);
  db.name.swap(name);
  db.changed = true;
  return answer;
}

// ---- The end of the sync ----

// EndOfSync: the write-back (folder_handheld.h), and of the state file when
// a request changed the state (never before EndOfSync), whatever the status
// word says (a handheld keeps what was done before a cancelled sync).
// kDlpErrSystem when a database or the state file could not be written or a
// file not removed; writeBackError() says which and why. Every other
// database is still written. After EndOfSync the sync is over and every
// request is kDlpErrSystem.
DlpResponse FolderHandheld::EndOfSync(palm::EndOfSyncRequest& in) {
  std::string failures;
  const uint32_t now = PalmNow();
  for (const auto& db : databases_) {
    // A database still open counts its open as closed here.
    const auto open =
        std::find_if(open_.begin(), open_.end(), [&](const auto& o) { return o->db == db.get(); });
    const bool openNow = open != open_.end();
    const bool changed = db->changed || (openNow && (*open)->changedBefore);
    if (db->deleted || !changed) continue;
    // A database still open with changes counts them as its close would; one
    // changed outside any open (a preference) counts them once. The write
    // counts them, so that a write that fails (or runs out of memory) leaves
    // the number and date as they were.
    const bool count = (openNow && db->changed) || (!openNow && db->changedOpens == 0);
    const uint32_t date = count && !db->modificationDateGiven ? now : db->db.modificationDate;
    std::string message;
    if (db->WriteBack(date, count ? 1 : 0, &message) != PdbError::kNone) {
      failures += "database \"" + db->name + "\" not written: " + message + "\n";
      continue;
    }
    db->changed = false;
    db->changedOpens = 0;
    if (openNow) (*open)->changedBefore = false;
    db->onDisk = true;
  }
  for (const auto& db : databases_) {
    if (!db->deleted || !db->onDisk) continue;
    const bool replaced = std::any_of(databases_.begin(), databases_.end(), [&](const auto& other) {
      return !other->deleted && !other->unknown && other->path == db->path;
    });
    if (replaced) continue;
    std::string message;
    if (!RemoveFile(db->path, &message)) {
      failures += "database \"" + db->name + "\" not deleted: " + message + "\n";
      continue;
    }
    db->onDisk = false;
  }
  if (stateChanged_) {
    std::string message;
    if (WriteHandheldState(folder_, state_, &message)) {
      stateChanged_ = false;
    } else {
      failures += "handheld state not written: " + message + "\n";
    }
  }
  open_.clear();
  ended_ = true;
  if (!failures.empty()) {
    failures.pop_back();
    writeBackError_ = failures;
    lastProblem_ = failures;
    return Fail(in, palm::kDlpErrSystem);
  }
  return palm::EncodeAnswer(in, palm::NoResult{});
}

}  // namespace sormel::palm::device
