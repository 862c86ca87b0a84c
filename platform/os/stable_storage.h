// Putting a written file on stable storage: the operating-system calls the
// text-file code needs, kept behind this narrow interface.
#pragma once

#include <cstdio>
#include <string>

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

// The file number of a stream, for FlushWrittenData: taken once, on the
// thread that owns the stream, before another thread flushes the file.
int FileNumberOf(std::FILE* file);

// Puts the data written to the file so far on stable storage (fdatasync),
// so that the closing FlushToStableStorage has only the rest left to do.
// Made to run on a thread of its own while another thread goes on writing
// the file: it is given the file's number (FileNumberOf) and never touches
// the stream. False when the system reported a failed write; the caller
// must then count the whole file as failed, since the system may report
// that failure only once, here, and not again to the closing flush. Where
// the system has no such call that leaves the writes running (Windows:
// _commit would hold the file while the disk works) it does nothing and
// gives true.
bool FlushWrittenData(int fileNumber);

// The last byte of a file whose stream can read: true with *last set to it
// (0 to 255), or to EOF when the file is empty; false when the file could
// not be positioned or read. Works at any file size; leaves the stream
// positioned at the end of the file.
bool ReadLastByte(std::FILE* file, int* last);

// Puts the entry of the file at path in its folder on stable storage, so
// that a file just made (or renamed into place) is still there after a
// power cut, not only its data. False when the folder could not be opened
// or flushed; then, when `why` is given, *why says which folder and step
// ("FOLDER: flush failed: REASON"). Windows keeps a file's folder entry with
// the file's own flush: there it does nothing.
bool FlushFolderOf(const char* path, std::string* why = nullptr);

}  // namespace sormel
