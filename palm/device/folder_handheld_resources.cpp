// The folder handheld's answers about resources: those of an open
// resource database, and the applications' preferences, which a handheld
// keeps as resources of databases of its own.
#include "palm/device/folder_handheld.h"

#include <algorithm>
#include <span>
#include <utility>

#include "palm/device/folder_handheld_internal.h"

namespace sormel::palm::device {

using palm::DlpResponse;

namespace {

size_t ResourceIndex(const std::vector<PrcResource>& resources, const FourCc& type, uint16_t id) {
  for (size_t i = 0; i < resources.size(); ++i) {
    if (resources[i].type == type && resources[i].id == id) return i;
  }
  return resources.size();
}

// Where a handheld keeps applications' preferences: the ones backed up at a
// HotSync and the ones that are not, each a resource database of the
// system whose resources are named by the application's creator and the
// preference's id, their data the preference's version (2 bytes) and then
// its bytes.
struct PreferenceStore {
  const char* name;
  FourCc type;
  uint16_t attributes;
};
constexpr PreferenceStore kSavedPreferences{
    "Saved Preferences", {'s', 'p', 'r', 'f'}, palm::kDlpDbResource | palm::kDlpDbBackup};
constexpr PreferenceStore kUnsavedPreferences{
    "Unsaved Preferences", {'p', 'r', 'e', 'f'}, palm::kDlpDbResource};
constexpr FourCc kSystemCreator{'p', 's', 'y', 's'};
constexpr size_t kPreferenceVersionSize = 2;

const PreferenceStore& PreferenceStoreFor(uint8_t flags) {
  return (flags & palm::kDlpPreferenceBackedUp) != 0 ? kSavedPreferences : kUnsavedPreferences;
}

}  // namespace

// ReadResource: by index, or by type and id, of a resource database;
// kDlpErrNotFound past the last or for none of that type and id. The offset
// and byte count cut the data; the size is the whole resource's.
DlpResponse FolderHandheld::ReadResource(palm::ReadResourceRequest& in) {
  OpenDatabase* open = nullptr;
  if (const uint16_t error = OpenFor(in.handle, kResources, kRead, &open)) return Fail(in, error);
  const std::vector<PrcResource>& resources = open->db->resources;
  const size_t index = in.byType ? ResourceIndex(resources, in.type, in.id) : in.index;
  if (index >= resources.size()) return Fail(in, palm::kDlpErrNotFound);
  const PrcResource& resource = resources[index];
  if (resource.data.size() > 0xFFFF) return Fail(in, palm::kDlpErrLimitExceeded);
  palm::ResourceResult out;
  out.type = resource.type;
  out.id = resource.id;
  out.index = static_cast<uint16_t>(index);
  out.size = static_cast<uint16_t>(resource.data.size());
  out.data = Cut(resource.data, in.offset, in.maxBytes);
  return palm::EncodeAnswer(in, out);
}

uint16_t FolderHandheld::PutResource(Database& db, const FourCc& type, uint16_t id,
                                     std::vector<uint8_t>* data) {
  std::vector<PrcResource>& resources = db.resources;
  const size_t existing = ResourceIndex(resources, type, id);
  const bool append = existing == resources.size();
  if (append && resources.size() >= kPrcMaxResources) return palm::kDlpErrNotEnoughSpace;
  const int64_t growth = append ? int64_t{kPrcEntrySize} + static_cast<int64_t>(data->size())
                                : static_cast<int64_t>(data->size()) -
                                      static_cast<int64_t>(resources[existing].data.size());
  if (growth > 0 && !Fits(static_cast<uint64_t>(growth))) return palm::kDlpErrNotEnoughSpace;
  if (append) {
    PrcResource resource;
    resource.type = type;
    resource.id = id;
    resource.data = std::move(*data);
    resources.push_back(std::move(resource));  // changes nothing when it fails
  } else {
    resources[existing].data = std::move(*data);
  }
  db.Grew(growth);
  return palm::kDlpErrNone;
}

// WriteResource: replaces the resource of that type and id, or appends a
// new one; data above 0xFFFF bytes is kDlpErrParam.
DlpResponse FolderHandheld::WriteResource(palm::WriteResourceRequest& in) {
  if (in.data.size() > 0xFFFF) return Fail(in, palm::kDlpErrParam);
  OpenDatabase* open = nullptr;
  if (const uint16_t error = OpenFor(in.handle, kResources, kChange, &open)) return Fail(in, error);
  // The answer first: memory running out then leaves the database as it was.
  DlpResponse answer = palm::EncodeAnswer(in, palm::NoResult{});
  if (const uint16_t error = PutResource(*open->db, in.type, in.id, &in.data)) {
    return Fail(in, error);
  }
  return answer;
}

// DeleteResource: the one of that type and id (kDlpErrNotFound when there
// is none), or with kDlpDeleteAllResources every one.
DlpResponse FolderHandheld::DeleteResource(palm::DeleteResourceRequest& in) {
  OpenDatabase* open = nullptr;
  if (const uint16_t error = OpenFor(in.handle, kResources, kChange, &open)) return Fail(in, error);
  Database& db = *open->db;
  const bool all = (in.flags & palm::kDlpDeleteAllResources) != 0;
  const size_t index = all ? 0 : ResourceIndex(db.resources, in.type, in.id);
  if (!all && index >= db.resources.size()) return Fail(in, palm::kDlpErrNotFound);
  DlpResponse answer = palm::EncodeAnswer(in, palm::NoResult{});
  if (all) {
    db.resources.clear();
  } else {
    db.resources.erase(db.resources.begin() + static_cast<std::ptrdiff_t>(index));
  }
  db.Changed();
  return answer;
}

// ---- Applications' preferences ----

// ReadAppPreference, WriteAppPreference: kept as a handheld keeps them: in
// the resource database "Saved Preferences" (backed up; type 'sprf') or
// "Unsaved Preferences" ('pref'), creator 'psys', made at the first write,
// as the resource whose type is the application's creator and whose id is
// the preference's, its data the version (2 bytes, big-endian) and then the
// preference. A preference not there is kDlpErrNotFound; the read's byte
// count cuts the data, the size is the whole preference's.
DlpResponse FolderHandheld::ReadAppPreference(palm::ReadAppPreferenceRequest& in) {
  if (const uint16_t error = IndexFolder()) return Fail(in, error);
  Database* db = Find(PreferenceStoreFor(in.flags).name);
  if (db == nullptr) return Fail(in, palm::kDlpErrNotFound);
  if (const uint16_t error = Load(*db)) return Fail(in, error);
  if (!db->resource) return Fail(in, palm::kDlpErrNotFound);
  const size_t index = ResourceIndex(db->resources, in.creator, in.id);
  if (index >= db->resources.size()) return Fail(in, palm::kDlpErrNotFound);
  const std::vector<uint8_t>& stored = db->resources[index].data;
  // A resource too short for the version holds no preference.
  if (stored.size() < kPreferenceVersionSize || stored.size() - kPreferenceVersionSize > 0xFFFF) {
    return Fail(in, palm::kDlpErrNotFound);
  }
  palm::AppPreference out;
  out.version = static_cast<uint16_t>(stored[0] << 8 | stored[1]);
  out.size = static_cast<uint16_t>(stored.size() - kPreferenceVersionSize);
  out.data = Cut(std::span(stored).subspan(kPreferenceVersionSize), 0, in.maxBytes);
  return palm::EncodeAnswer(in, out);
}

// WriteAppPreference: data above 0xFFFF - 2 bytes (the version's) is
// kDlpErrParam; a record database of the store's name is kDlpErrSystem.
DlpResponse FolderHandheld::WriteAppPreference(palm::WriteAppPreferenceRequest& in) {
  if (in.data.size() > 0xFFFF - kPreferenceVersionSize) return Fail(in, palm::kDlpErrParam);
  if (const uint16_t error = IndexFolder()) return Fail(in, error);
  Database* db = Find(PreferenceStoreFor(in.flags).name);
  if (db != nullptr) {
    if (const uint16_t error = Load(*db)) return Fail(in, error);
    // A record database of that name is none of the system's.
    if (!db->resource) return Fail(in, palm::kDlpErrSystem);
  }
  std::vector<uint8_t> data;
  data.reserve(kPreferenceVersionSize + in.data.size());
  data.push_back(static_cast<uint8_t>(in.version >> 8));
  data.push_back(static_cast<uint8_t>(in.version & 0xFF));
  data.insert(data.end(), in.data.begin(), in.data.end());
  DlpResponse answer = palm::EncodeAnswer(in, palm::NoResult{});
  const uint16_t error =
      db != nullptr ? PutResource(*db, in.creator, in.id, &data)
                    : MakePreferences(in.flags, PrcResource{in.creator, in.id, std::move(data)});
  return error != palm::kDlpErrNone ? Fail(in, error) : answer;
}

// Makes the preferences' database of the flags, as a handheld has it, in a
// file of its own, holding `first`: kDlpErrSystem when its file is taken,
// kDlpErrNotEnoughSpace past the RAM size.
uint16_t FolderHandheld::MakePreferences(uint8_t flags, PrcResource first) {
  const PreferenceStore& store = PreferenceStoreFor(flags);
  const std::string fileName = DatabaseFileNameFor(store.name, true);
  std::string path = PathIn(folder_, fileName);
  for (const auto& other : databases_) {
    if (EqualIgnoringCase(FileNameOf(other->path), fileName) &&
        (!other->deleted || other->unknown)) {
      lastProblem_ = path + ": the file holds another database";
      return palm::kDlpErrSystem;
    }
  }
  if (PathExists(path) && std::none_of(databases_.begin(), databases_.end(),
                                       [&](const auto& other) { return other->path == path; })) {
    lastProblem_ = path + ": a file of that name is in the folder";
    return palm::kDlpErrSystem;
  }
  const uint64_t growth = kPdbHeaderSize + kPdbPaddingSize + kPrcEntrySize + first.data.size();
  if (!Fits(growth)) return palm::kDlpErrNotEnoughSpace;
  auto made = Database::Made(store.name, std::move(path), true);
  made->db.attributes = store.attributes;
  made->db.type = store.type;
  made->db.creator = kSystemCreator;
  made->resources.push_back(std::move(first));
  made->Changed();
  databases_.push_back(std::move(made));  // the one step that may fail; it changes nothing then
  return palm::kDlpErrNone;
}

}  // namespace sormel::palm::device
