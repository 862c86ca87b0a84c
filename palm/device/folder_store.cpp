// A handheld kept as a folder of .pdb files; see folder_store.h.
#include "palm/device/folder_store.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "base/hex_text.h"

namespace sormel::palm::device {

// Works on local lists and moves them into the members only after the last file is read, so a
// failure return or a thrown std::bad_alloc leaves the index empty, as the Clear at the top made
// it.
FolderIndex::Result FolderIndex::Read(const std::string& folder, std::string* message,
                                      bool resourcesToo) {
  Clear();
  std::vector<std::string> paths;
  const bool listed = resourcesToo ? ListPalmDatabaseFiles(folder, &paths, message)
                                   : ListPdbFiles(folder, &paths, message);
  if (!listed) {
    *message = "handheld folder " + *message;
    return Result::kFolderUnreadable;
  }
  std::vector<FolderFile> files;
  std::map<std::string, size_t> byName;
  files.reserve(paths.size());
  for (std::string& path : paths) {
    FolderFile file;
    file.path = std::move(path);
    file.named = ReadPdbName(file.path, &file.name);
    if (!file.named) {
      // Too short for a header: no database. Long enough, the file could
      // not be read (memory running out in the C library looks the same);
      // a user of the index decides what that means for it.
      file.name.clear();
      std::error_code error;
      const uintmax_t size = std::filesystem::file_size(file.path, error);
      // A size that cannot be found leaves shortFile false: the file then counts as unreadable,
      // not as too short to be a database.
      file.shortFile = !error && size < kPdbHeaderSize;
    } else if (const auto [at, added] = byName.emplace(file.name, files.size()); !added) {
      *message = "database \"" + file.name + "\" is in two files, " + files[at->second].path +
                 " and " + file.path + ": move one of them out of the handheld folder";
      return Result::kTwoFiles;
    }
    // The map entry was given files.size() as its place, so the file must be pushed here, once,
    // before the next one is looked at. Files without a name are pushed too but get no map entry,
    // so PathOf never finds them.
    files.push_back(std::move(file));
  }
  files_ = std::move(files);
  byName_ = std::move(byName);
  return Result::kOk;
}

void FolderIndex::Clear() {
  files_.clear();
  byName_.clear();
}

// The pointer leads into files_ and holds only until the next Read or Clear.
const std::string* FolderIndex::PathOf(const std::string& name) const {
  const auto found = byName_.find(name);
  return found != byName_.end() ? &files_[found->second].path : nullptr;
}

const std::string* FolderIndex::UnnamedFile(const std::string& fileName) const {
  for (const FolderFile& file : files_) {
    if (!file.named && EqualIgnoringCase(FileNameOf(file.path), fileName)) {
      return &file.path;
    }
  }
  return nullptr;
}

namespace {

// Whether the name, up to its first dot and without the spaces before it,
// is a device of Windows: a file of that name is the device in every folder.
bool IsWindowsDeviceName(std::string_view name) {
  // Without a dot, find gives npos and substr takes the whole name. "con .txt" becomes "con " here
  // and "con" after the loop, which matches.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (const char* device : {"CON", "PRN", "AUX", "NUL"}) {
    if (EqualIgnoringCase(stem, device)) return true;
  }
  // Exactly four characters ending in 1 to 9: "COM1" matches, "COM0" and "COM10" do not.
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
    return EqualIgnoringCase(stem.substr(0, 3), "COM") ||
           EqualIgnoringCase(stem.substr(0, 3), "LPT");
  }
  return false;
}

constexpr size_t kMaxDatabaseName = 31;

}  // namespace

// Refuses names first, on their unescaped bytes, then escapes byte by byte. For "50% " plainEnd is
// 3, so the '%' is escaped as a special character and the space as a trailing one, giving
// "50%25%20.pdb".
std::string DatabaseFileNameFor(std::string_view name, bool resource) {
  const auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (name.empty() || name.size() > kMaxDatabaseName || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string_view::npos ||
      (name.size() >= 2 && isLetter(name[0]) && name[1] == ':') || IsWindowsDeviceName(name)) {
    return {};
  }
  // A name ending in dots or spaces: each of them escaped, not just the last.
  size_t plainEnd = name.size();
  while (plainEnd > 0 && (name[plainEnd - 1] == '.' || name[plainEnd - 1] == ' ')) --plainEnd;
  std::string out;
  // Room for the longest result: three characters for each byte if all are escaped, and four for
  // the extension.
  out.reserve(name.size() * 3 + 4);
  for (size_t i = 0; i < name.size(); ++i) {
    // char may be signed, which would make a byte such as 0xE9 negative; as unsigned it compares
    // as above 0x7E.
    const auto u = static_cast<unsigned char>(name[i]);
    if (u < 0x20 || u > 0x7E || i >= plainEnd ||
        std::string_view(":*?\"<>|%").find(name[i]) != std::string_view::npos) {
      out += '%';
      AppendHexByte(&out, u);
    } else {
      out += name[i];
    }
  }
  out += resource ? ".prc" : ".pdb";
  return out;
}

std::string FileNameOf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// The path operator drops the folder when fileName is itself an absolute path, so fileName must be
// a bare name.
std::string PathIn(const std::string& folder, const std::string& fileName) {
  return (std::filesystem::path(folder) / fileName).string();
}

// An error while checking also gives false, so false does not prove that the path is free.
bool PathExists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

uint64_t FileSizeOf(const std::string& path) {
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<uint64_t>(size);
}

// A file that is already gone is no error to std::filesystem::remove, so the result is true then
// as well.
bool RemoveFile(const std::string& path, std::string* message) {
  std::error_code error;
  std::filesystem::remove(path, error);
  if (!error) return true;
  *message = path + ": " + error.message();
  return false;
}

uint32_t StoredDatabase::FreshId() {
  // The seed comes from the file and may lie outside the range: 5 becomes 0x10000. If 0x10000 and
  // 0x10001 are taken, the loop ends at 0x10002; past kPdbMaxUniqueId it starts again at
  // kFirstFreshId.
  uint32_t id = std::clamp(db.uniqueIdSeed, kFirstFreshId, kPdbMaxUniqueId);
  const IdIndex& ids = Ids();
  while (ids.Find(id) != nullptr) id = FollowingId(id);
  return id;
}

void StoredDatabase::Reindex() {
  ids_.Clear();
  for (size_t i = 0; i < db.records.size(); ++i) {
    const uint32_t id = db.records[i].uniqueId;
    // Id 0 marks a free slot in IdIndex, so a record with that id stays in db but cannot be found
    // by id.
    if (id != 0) ids_.Insert(id, static_cast<uint32_t>(i));
  }
  // Set last: if an Insert throws, the index still counts as out of date and is rebuilt at its
  // next use.
  indexed_ = true;
}

PdbError StoredDatabase::ReadHeader(std::string* message, bool resourcesToo) {
  PdbFileReader reader;
  PdbDatabase header;
  PdbError error = reader.Open(path, &header, message);
  // Only a file that is not a record database is tried again as a resource database; any other
  // error is returned at once.
  if (error == PdbError::kNotRecordDatabase && resourcesToo) {
    PrcDatabase prc;
    error = reader.Open(path, &prc, message);
    if (error != PdbError::kNone) return error;
    // Moves only the header part of prc; its resources are untouched and are moved by the next
    // statement.
    static_cast<PalmDatabaseHeader&>(header) = std::move(prc);
    resources = std::move(prc.resources);
    resource = true;
  } else if (error != PdbError::kNone) {
    return error;
  } else {
    resources.clear();
    resource = false;
  }
  db = std::move(header);
  // The records were replaced, so positions in the old index no longer hold.
  Moved();
  return PdbError::kNone;
}

PdbError StoredDatabase::Load(std::string* message, bool resourcesToo) {
  if (!resourcesToo) {
    PdbDatabase loaded;
    const PdbError error = ReadPdbFile(path, &loaded, message);
    if (error != PdbError::kNone) return error;
    db = std::move(loaded);
    resources.clear();
    resource = false;
    Moved();
    return PdbError::kNone;
  }
  // The file's own kind decides which alternative the variant holds. Members change only after the
  // read has succeeded.
  PalmDatabase loaded;
  const PdbError error = ReadPalmDatabaseFile(path, &loaded, message);
  if (error != PdbError::kNone) return error;
  if (auto* records = std::get_if<PdbDatabase>(&loaded)) {
    db = std::move(*records);
    resources.clear();
    resource = false;
  } else {
    PrcDatabase& prc = std::get<PrcDatabase>(loaded);
    PdbDatabase header;
    static_cast<PalmDatabaseHeader&>(header) = std::move(prc);
    db = std::move(header);
    resources = std::move(prc.resources);
    resource = true;
  }
  Moved();
  return PdbError::kNone;
}

// With no blocks and two records of 100 and 50 bytes: 78 + 2 + 2 * 8 + 150 = 246.
uint64_t StoredDatabase::HandheldBytes() const {
  uint64_t bytes = kPdbHeaderSize + kPdbPaddingSize + db.appInfo.size() + db.sortInfo.size();
  if (resource) {
    bytes += uint64_t{kPrcEntrySize} * resources.size();
    for (const PrcResource& r : resources) bytes += r.data.size();
  } else {
    bytes += uint64_t{kPdbEntrySize} * db.records.size();
    for (const PdbRecord& r : db.records) bytes += r.data.size();
  }
  return bytes;
}

PdbError StoredDatabase::WriteBack(uint32_t now, uint32_t changes, std::string* message) {
  const uint32_t oldDate = db.modificationDate;
  const uint32_t oldNumber = db.modificationNumber;
  // The new values go into db before the write because the writers take the header from it. With
  // number 7 and 3 changes, a failed write puts back 7, and the next try writes 10, not 13.
  db.modificationDate = now;
  db.modificationNumber += changes;
  PdbError written = PdbError::kFileIo;
  try {
    if (resource) {
      // The resources are copied, not moved, so that memory running out
      // in the write leaves them in place.
      PrcDatabase prc;
      // Copies just the header part of db, with the new date and number already in it.
      static_cast<PalmDatabaseHeader&>(prc) = db;
      prc.resources = resources;
      written = WritePrcFileAtomically(path, prc, message);
    } else {
      written = WritePdbFileAtomically(path, db, message);
    }
  } catch (...) {
    // An exception skips the status check below, so the old values are put back here too before it
    // goes on to the caller.
    db.modificationDate = oldDate;
    db.modificationNumber = oldNumber;
    throw;
  }
  if (written != PdbError::kNone) {
    db.modificationDate = oldDate;
    db.modificationNumber = oldNumber;
  }
  return written;
}

}  // namespace sormel::palm::device
