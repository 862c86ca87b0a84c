// Fields of a text separated by colons, as the command line's and the
// hand-over's values are written (OP:N:STATUS, BUS:ADDRESS:IN:OUT, ...).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sormel {

// The `count` colon-separated fields of text, the last taking the rest
// (colons and all). False when there are fewer.
inline bool SplitFields(const std::string& text, size_t count, std::vector<std::string>* fields) {
  fields->clear();
  size_t from = 0;
  while (fields->size() + 1 < count) {
    const size_t colon = text.find(':', from);
    if (colon == std::string::npos) return false;
    fields->push_back(text.substr(from, colon - from));
    from = colon + 1;
  }
  fields->push_back(text.substr(from));
  return true;
}

}  // namespace sormel
