// The configuration check as a person reads it and as a program reads it.
#pragma once

#include <string>
#include <vector>

#include "office/config_check.h"

namespace sormel::host {

// "KRZ7ibut.TXT: 12 lines, 11 records", then "KRZ7ibut.TXT:7: ..." for
// each problem, each line led by `lead`; control characters shown as \xNN.
std::vector<std::string> CheckTextLines(const office::ConfigCheck& check, const std::string& lead);

// {"folder": ..., "problems": N, "files": [{"name", "present", "lines",
// "records", "problems": [{"line", "kind", "message"}]}]}.
std::string CheckJson(const std::string& folder, const office::ConfigCheck& check);

}  // namespace sormel::host
