// The calls of the operating system whose failure a HotSync must survive,
// behind one narrow object: memory for the record lists, the early flush of
// the events file, the rename that puts a database file in place. The code
// above calls them through CurrentEnv(); the system's own implementation is
// DefaultEnv() (env_posix.cpp, env_win32.cpp). A program (a test above all)
// may stand an Env of its own in front, most often an EnvWrapper that fails
// chosen calls and passes the rest on, so that no switch for faults is
// compiled into the product.
#pragma once

#include <cstddef>

namespace sormel::os {

class Env {
 public:
  virtual ~Env() = default;

  // One heap block of `bytes` bytes, every byte zero (calloc); nullptr when
  // memory ran out. Released with FreeZeroed.
  virtual void* AllocZeroed(size_t bytes) = 0;
  virtual void FreeZeroed(void* block) = 0;

  // A block of at least `bytes` bytes straight from the system, every byte
  // zero, aligned to a page; nullptr when the system has no memory for it
  // (or bytes is 0). The pages come already cleared, so nothing is written
  // to clear them; a block of a megabyte or more is backed by large pages
  // where the system offers them, so it is brought in with a few faults
  // instead of one per 4 KiB page. Released with FreeBulk and the same size.
  virtual void* AllocBulk(size_t bytes) = 0;
  virtual void FreeBulk(void* block, size_t bytes) = 0;

  // Puts the data written to the file so far on stable storage (fdatasync);
  // see FlushWrittenData in platform/os/stable_storage.h. False when the
  // system reported a failed write.
  virtual bool FlushWrittenData(int fileNumber) = 0;

  // Renames the file `from` over `to`, replacing it in one step (Windows:
  // written through to the disk). False on failure, with the system's error
  // left where the system keeps it (errno; GetLastError on Windows).
  virtual bool RenameOver(const char* from, const char* to) = 0;
};

// The system's own Env; lives as long as the process.
Env& DefaultEnv();

// The Env every call above goes through: DefaultEnv() unless another is
// installed.
Env& CurrentEnv();

// Makes env the current Env (nullptr: DefaultEnv() again). The caller keeps
// it alive while it is installed, and installs one only while no HotSync
// runs: the calls of a HotSync must all meet the same Env.
void InstallEnv(Env* env);

// Passes every call on to another Env; a wrapper overrides only what it
// changes.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}
  Env& target() const { return target_; }

  void* AllocZeroed(size_t bytes) override { return target_.AllocZeroed(bytes); }
  void FreeZeroed(void* block) override { target_.FreeZeroed(block); }
  void* AllocBulk(size_t bytes) override { return target_.AllocBulk(bytes); }
  void FreeBulk(void* block, size_t bytes) override { target_.FreeBulk(block, bytes); }
  bool FlushWrittenData(int fileNumber) override { return target_.FlushWrittenData(fileNumber); }
  bool RenameOver(const char* from, const char* to) override {
    return target_.RenameOver(from, to);
  }

 private:
  Env& target_;
};

}  // namespace sormel::os
