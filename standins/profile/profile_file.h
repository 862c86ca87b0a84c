// Choosing the profile a conduit reads, for a sync host: on Windows the
// conduit reads the machine's own win.ini, elsewhere the file that
// ProfileSetIniFile names.
#pragma once

#include <string>

namespace sormel {

// Makes the value `key` of `section` in the win.ini-style file at path the
// one the conduit finds. Elsewhere than on Windows the file itself becomes the
// profile (an empty path names none). On Windows the value is copied into
// win.ini, and a file without it removes the key there, so that the conduit
// finds none, as it would elsewhere, and not one left by an earlier HotSync;
// an empty path leaves the machine's own setting. False, with *error, when
// win.ini could not be written.
bool UseProfileFile(const std::string& path, const char* section, const char* key,
                    std::string* error);

}  // namespace sormel
