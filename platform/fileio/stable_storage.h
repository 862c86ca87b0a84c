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

// Puts the data written to the file so far on stable storage (fdatasync),
// so that the closing FlushToStableStorage has only the rest left to do.
// Made to run on a thread of its own while another thread goes on writing
// the file through an unbuffered stream: it never touches the stream's
// buffer. False when the system reported a failed write; the caller must
// then count the whole file as failed, since the system may report that
// failure only once, here, and not again to the closing flush. Where the
// system has no such call that leaves the writes running (Windows: _commit
// would hold the file while the disk works) it does nothing and gives true.
bool FlushWrittenData(std::FILE* file);

namespace testing {
// From now on FlushWrittenData fails without asking the system when fail is
// true; false turns that off.
void FailFlushWrittenData(bool fail);
// How many times FlushWrittenData has been called since the process began.
int FlushWrittenDataCalls();
}  // namespace testing

}  // namespace sormel
