// Putting a written file on stable storage: the one operating-system call the
// text-file code needs, kept behind this narrow interface.
#pragma once

#include <cstdio>

namespace sormel {

// Flushes the stream's buffer and asks the operating system to put the file's
// data on stable storage (fsync; _commit on Windows, which flushes the
// file's buffers to disk). False when either step failed.
bool FlushToStableStorage(std::FILE* file);

}  // namespace sormel
