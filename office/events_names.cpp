/*
 * Loads the Button file into a sorted table and answers lookups of a name by identifier. Load
 * checks the path and probes the file before the conduit's reader parses it, then fills two
 * members that belong together: one string holding the names end to end, and entries pointing into
 * it by offset. NameOf searches those entries by binary search, so it relies on the order Load
 * leaves.
 */
#include "office/events_names.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/faults.h"
#include "base/limits.h"
#include "base/windows_1252.h"
#include "handheld/record_list.h"
#include "textfiles/config_readers.h"
#include "textfiles/text_io.h"

namespace sormel::office {

namespace {

constexpr const char* kButtonDatabase = layout::kDatabaseNames[int(RecordKind::Button)];

}  // namespace

std::string ButtonFileName() {
  return std::string(kButtonDatabase) + kTextFileExtension;
}

// Packs the bytes with the first one highest, so comparing keys orders identifiers as comparing
// their bytes would: 01 02 becomes 0x0102.
uint64_t ButtonNames::Key(const uint8_t* id) {
  uint64_t key = 0;
  for (size_t i = 0; i < layout::kButtonCodeSize; ++i) key = key << 8 | id[i];
  return key;
}

bool ButtonNames::Load(const std::string& dataFolder, std::string* why) {
  ids_.clear();
  text_.clear();
  const std::string stem = dataFolder + kButtonDatabase;
  const std::string path = dataFolder + ButtonFileName();
  // Only the length check uses this buffer; the reader is given the stem.
  char fits[kTextPathCapacity];
  if (!MakeTextFilePath(fits, stem.c_str())) {
    *why = path + ": longer than the " + std::to_string(kTextPathCapacity - 1) +
           " characters a path of the conduit holds";
    return false;
  }
  // The reader gives no list both for a missing file and for one without a
  // record; only the first is a file not found.
  errno = 0;
  std::FILE* probe = std::fopen(path.c_str(), "rb");
  // Saved at once, since later library calls may change errno.
  const int openError = errno;
  found_ = probe != nullptr || openError != ENOENT;
  if (probe == nullptr) {
    if (found_) *why = "cannot open " + path + ": " + std::strerror(openError);
    // A missing file counts as success with an empty table; other open failures return false.
    return !found_;
  }
  std::fclose(probe);

  // FaultCode is shared state: cleared so that an older fault is not taken for this read's, then
  // put back for the caller.
  const int32_t faultBefore = FaultCode;
  FaultCode = kFaultNone;
  int32_t count = 0;
  const RecordListPtr list(ReadBtnFromTextFile(stem.c_str(), &count));
  const int32_t fault = FaultCode;
  FaultCode = faultBefore;
  if (fault != kFaultNone) {
    *why = "cannot read " + path + (fault == kFaultNoMemory ? ": out of memory" : ": a read error");
    return false;
  }
  // Every line's name in file order; sorted by identifier (stably, so the
  // first line of an identifier named twice comes first) and the later
  // ones dropped.
  for (const RecordNode* node = list.get(); node != nullptr; node = node->next) {
    const uint8_t* payload = node->payload();
    const char* name = reinterpret_cast<const char*>(payload + layout::kButtonNameOffset);
    // A name that fills its field has no terminator, so the capacity bounds the scan as well.
    size_t length = 0;
    while (length < kNameCapacity && name[length] != '\0') ++length;
    if (length > 0 && name[length - 1] == '\n') --length;
    // An offset stays valid when text_ reallocates as it grows; a pointer would not.
    const size_t at = text_.size();
    AppendWindows1252AsUtf8(std::string_view(name, length), &text_);
    ids_.push_back({Key(payload + layout::kButtonIdOffset), at, text_.size() - at});
  }
  std::stable_sort(ids_.begin(), ids_.end(),
                   [](const Named& a, const Named& b) { return a.key < b.key; });
  // Dropped entries leave their text behind in text_, unreferenced.
  ids_.erase(std::unique(ids_.begin(), ids_.end(),
                         [](const Named& a, const Named& b) { return a.key == b.key; }),
             ids_.end());
  return true;
}

// The view points into text_, so it must not be used after another Load or after this object is
// gone.
std::string_view ButtonNames::NameOf(const uint8_t* id) const {
  const uint64_t key = Key(id);
  const auto found = std::lower_bound(ids_.begin(), ids_.end(), key,
                                      [](const Named& named, uint64_t k) { return named.key < k; });
  if (found == ids_.end() || found->key != key) return std::string_view();
  return std::string_view(text_).substr(found->at, found->length);
}

}  // namespace sormel::office
