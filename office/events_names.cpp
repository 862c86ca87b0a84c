#include "office/events_names.h"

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

uint64_t ButtonNames::Key(const uint8_t* id) {
  uint64_t key = 0;
  for (size_t i = 0; i < layout::kButtonCodeSize; ++i) key = key << 8 | id[i];
  return key;
}

bool ButtonNames::Load(const std::string& dataFolder, std::string* why) {
  names_.clear();
  const std::string stem = dataFolder + kButtonDatabase;
  const std::string path = dataFolder + ButtonFileName();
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
  const int openError = errno;
  found_ = probe != nullptr || openError != ENOENT;
  if (probe == nullptr) {
    if (found_) *why = "cannot open " + path + ": " + std::strerror(openError);
    return !found_;
  }
  std::fclose(probe);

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
  for (const RecordNode* node = list.get(); node != nullptr; node = node->next) {
    const uint8_t* payload = node->payload();
    const char* name = reinterpret_cast<const char*>(payload + layout::kButtonNameOffset);
    size_t length = 0;
    while (length < kNameCapacity && name[length] != '\0') ++length;
    if (length > 0 && name[length - 1] == '\n') --length;
    const uint64_t key = Key(payload + layout::kButtonIdOffset);
    if (names_.count(key) != 0) continue;
    std::string text;
    AppendWindows1252AsUtf8(std::string_view(name, length), &text);
    names_.emplace(key, std::move(text));
  }
  return true;
}

std::string_view ButtonNames::NameOf(const uint8_t* id) const {
  const auto found = names_.find(Key(id));
  return found == names_.end() ? std::string_view() : std::string_view(found->second);
}

}  // namespace sormel::office
