// The system-call seam of the engine's file access (in the manner of
// LevelDB's Env). Every open, read, write, sync, truncate, rename, link,
// unlink and lock of the file primitives (fileutil.h), the limiter's log, the
// platform module, the storage file and the containers goes through the
// process's current Fs. The default passes straight to the kernel; tests
// install another one (see engine/platform/fault_fs.h) to inject failures and
// simulate crashes.
//
// The calls mirror POSIX: they return -1 (or a negative count) and set errno
// on failure. Descriptors are real kernel descriptors in every
// implementation, so a file opened under one Fs stays usable under another.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>

namespace orvdb::platform {

class Fs {
 public:
  virtual ~Fs() = default;

  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual int close(int fd) = 0;
  virtual ssize_t pread(int fd, void* buf, size_t n, off_t off) = 0;
  virtual ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) = 0;
  // Reads and writes at the file position (writes at the end for O_APPEND),
  // for descriptors that are streamed rather than addressed. By default a
  // pread or pwrite at that place followed by moving the position, so that
  // an Fs which only models the positional calls sees these too. On a pipe,
  // which has no position, they go straight to the kernel.
  virtual ssize_t read(int fd, void* buf, size_t n);
  virtual ssize_t write(int fd, const void* buf, size_t n);
  virtual int fsync(int fd) = 0;
  virtual int fdatasync(int fd) = 0;
  // Starts writing back the range's dirty pages without waiting for them: a
  // hint that leaves less for a later sync, never a sync itself. By default
  // sync_file_range(SYNC_FILE_RANGE_WRITE).
  virtual int start_writeback(int fd, off_t off, off_t len);
  virtual int ftruncate(int fd, off_t len) = 0;
  virtual int fstat(int fd, struct stat* st) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int flock(int fd, int op) = 0;
  virtual int stat(const char* path, struct stat* st) = 0;
  virtual int lstat(const char* path, struct stat* st) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  // renameat2(RENAME_NOREPLACE); EINVAL/ENOSYS where the file system lacks it.
  virtual int rename_noreplace(const char* from, const char* to) = 0;
  virtual int link(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
  virtual int mkdir(const char* path, mode_t mode) = 0;
  virtual int statvfs(const char* path, struct statvfs* st) = 0;
  // Calls relative to a folder descriptor, for work inside folders that other
  // processes share: a name is looked up in the folder held, never through a
  // path that may have changed since. By default straight to the kernel.
  virtual int openat(int dirfd, const char* name, int flags, mode_t mode);
  virtual int fstatat(int dirfd, const char* name, struct stat* st, int flags);
  virtual int renameat(int from_dir, const char* from, int to_dir, const char* to);
  virtual int unlinkat(int dirfd, const char* name, int flags);
  virtual int mkdirat(int dirfd, const char* name, mode_t mode);
};

// The kernel.
Fs& real_fs();

// The Fs in force for the process (real_fs() unless replaced).
Fs& fs();

// Replaces the process's Fs for the life of the guard. Only for tests; the
// caller keeps the Fs alive and swaps it while no other thread does file work.
class ScopedFs {
 public:
  explicit ScopedFs(Fs& f);
  ~ScopedFs();
  ScopedFs(const ScopedFs&) = delete;
  ScopedFs& operator=(const ScopedFs&) = delete;

 private:
  Fs* prev_;
};

}  // namespace orvdb::platform
