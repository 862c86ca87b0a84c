// Putting a written file on stable storage: the operating-system calls the
// text-file code needs, kept behind this narrow interface.
#pragma once

#include <cstdio>

namespace sormel {

// Flushes the stream's buffer and asks the operating system to put the file's
// data on stable storage (fsync; _commit on Windows, which flushes the
// file's buffers to disk). False when either step failed.
bool FlushToStableStorage(std::FILE* file);

// A hint, not a promise: asks the operating system to start writing the
// file's data written so far to the disk now, without waiting for it, so
// that the disk works while more is being written and the final
// FlushToStableStorage has less left to wait for. The stream must hold no
// buffered bytes (an unbuffered stream, or one just flushed). Durability
// still comes only from FlushToStableStorage; where the system has no such
// call (Windows) this does nothing.
void StartWriteBack(std::FILE* file);

}  // namespace sormel
