// Replacing a whole file so that it is always either its old or its new
// version: the operating-system calls behind the handheld's database files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sormel {

// Takes the bytes of the new file, in order; false when a write failed.
class FileWriter {
 public:
  virtual bool Write(const uint8_t* data, size_t size) = 0;

 protected:
  ~FileWriter() = default;
};

// What failed, and for which path.
struct FileFailure {
  std::string path;
  std::string text;  // e.g. "flush failed: No space left on device"
};

// Replaces the file at path with the bytes emit(writer, context) writes, so
// that a failure or a crash at any moment leaves either the old file or the
// new one, never a mixture: the bytes go to path + ".tmp" in the same folder
// (an old leftover of that name is overwritten), which is flushed to stable
// storage and closed, then renamed over path, and the folder itself is
// flushed so that the new name survives a power cut (Windows: the rename is
// written through). emit returns false when it could not write everything.
// A failure up to the rename removes the temporary file and leaves the old
// one untouched; a failure to flush the folder is reported too, though the
// new file is then in place. True on success; else *failure says what failed
// ("create", "write", "flush", "close", "rename over PATH", then "open" or
// "flush" of the folder) with the system's reason, and for which path.
bool ReplaceFileAtomically(const std::string& path, bool (*emit)(FileWriter&, void*),
                           void* context, FileFailure* failure);

}  // namespace sormel
