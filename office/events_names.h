// The Button file's names, by the identifier a button code begins with:
// read with the conduit's own reader, so a name is what a HotSync puts on
// the handheld, shown as UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record_layout.h"

namespace sormel::office {

// The Button file's name in the data folder ("KRZ7ibut.TXT").
std::string ButtonFileName();

class ButtonNames {
 public:
  // Reads the Button file of dataFolder (a folder path that ends in its
  // separator, or empty for the current folder). A missing file gives no
  // names (found() false). False, with *why, when it cannot be read whole.
  bool Load(const std::string& dataFolder, std::string* why);

  bool found() const { return found_; }
  size_t size() const { return ids_.size(); }

  // The name of the identifier (the first seven bytes of a button code),
  // Windows-1252 read as UTF-8, without the line end the reader keeps;
  // empty when the file names none. A code the file names twice has the
  // name of its first line.
  std::string_view NameOf(const uint8_t* id) const;

 private:
  static uint64_t Key(const uint8_t* id);

  bool found_ = false;
  // The identifiers in order, each with where its name lies in text_: one
  // block for the lookups of a million events, not a node each.
  struct Named {
    uint64_t key;
    size_t at;
    size_t length;
  };
  std::vector<Named> ids_;
  std::string text_;
};

}  // namespace sormel::office
