/*
 * Holds the process's current Fs and the kernel-backed one it starts as. fs() loads the current
 * pointer on every call, so a ScopedFs redirects the calls made after it. The base class builds
 * streamed read and write from the positional calls, which lets an Fs that overrides only those
 * see streamed traffic too; RealFs overrides both to reach the kernel directly.
 */
#include "engine/platform/fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace orvdb::platform {

// The position moves by what was read, not by what was asked: at 100, a request for 50 that yields
// 20 leaves it at 120.
ssize_t Fs::read(int fd, void* buf, size_t n) {
  off_t at = ::lseek(fd, 0, SEEK_CUR);
  // ESPIPE marks a descriptor without a position, such as a pipe; other lseek errors go to the
  // caller in errno.
  if (at < 0) return errno == ESPIPE ? ::read(fd, buf, n) : -1;
  ssize_t r = pread(fd, buf, n, at);
  if (r > 0) ::lseek(fd, at + r, SEEK_SET);
  return r;
}

ssize_t Fs::write(int fd, const void* buf, size_t n) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return errno == ESPIPE ? ::write(fd, buf, n) : -1;
  if (flags & O_APPEND) {
    // An append lands at the file's end, so the offset handed to pwrite comes from the size, not
    // from the position.
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    at = st.st_size;
  }
  // Linux appends an O_APPEND pwrite whatever the offset; `at` is where it
  // lands unless another writer appends at the same moment.
  ssize_t w = pwrite(fd, buf, n, at);
  // The position stays put after an append, since the next one takes its offset from the size
  // again.
  if (w > 0 && !(flags & O_APPEND)) ::lseek(fd, at + w, SEEK_SET);
  return w;
}

int Fs::start_writeback(int fd, off_t off, off_t len) { return ::sync_file_range(fd, off, len, SYNC_FILE_RANGE_WRITE); }

int Fs::openat(int dirfd, const char* name, int flags, mode_t mode) { return ::openat(dirfd, name, flags, mode); }
int Fs::fstatat(int dirfd, const char* name, struct stat* st, int flags) { return ::fstatat(dirfd, name, st, flags); }
int Fs::renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat(from_dir, from, to_dir, to);
}
int Fs::unlinkat(int dirfd, const char* name, int flags) { return ::unlinkat(dirfd, name, flags); }
int Fs::mkdirat(int dirfd, const char* name, mode_t mode) { return ::mkdirat(dirfd, name, mode); }

namespace {

class RealFs final : public Fs {
 public:
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  int close(int fd) override { return ::close(fd); }
  ssize_t pread(int fd, void* buf, size_t n, off_t off) override { return ::pread(fd, buf, n, off); }
  ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) override { return ::pwrite(fd, buf, n, off); }
  ssize_t read(int fd, void* buf, size_t n) override { return ::read(fd, buf, n); }
  ssize_t write(int fd, const void* buf, size_t n) override { return ::write(fd, buf, n); }
  int fsync(int fd) override { return ::fsync(fd); }
  int fdatasync(int fd) override { return ::fdatasync(fd); }
  int ftruncate(int fd, off_t len) override { return ::ftruncate(fd, len); }
  int fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
  int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int flock(int fd, int op) override { return ::flock(fd, op); }
  int stat(const char* path, struct stat* st) override { return ::stat(path, st); }
  int lstat(const char* path, struct stat* st) override { return ::lstat(path, st); }
  int rename(const char* from, const char* to) override { return ::rename(from, to); }
  int rename_noreplace(const char* from, const char* to) override {
    // AT_FDCWD resolves relative paths against the working directory, as plain rename does.
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  }
  int link(const char* from, const char* to) override { return ::link(from, to); }
  int unlink(const char* path) override { return ::unlink(path); }
  int mkdir(const char* path, mode_t mode) override { return ::mkdir(path, mode); }
  int statvfs(const char* path, struct statvfs* st) override { return ::statvfs(path, st); }
};

// Never destroyed: threads still running while the process exits (the
// limiter's log writer, say) may reach it through fs() until the very end.
union RealFsHolder {
  RealFs fs;
  // constexpr, so that g_real needs no run-time setup and fs() works even from static
  // initializers.
  constexpr RealFsHolder() : fs() {}
  // A union does not destroy its members by itself, so the empty body leaves fs alive.
  ~RealFsHolder() {}
};
constinit RealFsHolder g_real;
constinit std::atomic<Fs*> g_current{&g_real.fs};

}  // namespace

Fs& real_fs() { return g_real.fs; }
Fs& fs() { return *g_current.load(std::memory_order_acquire); }

// exchange installs f and returns the Fs it displaces in one step; nested guards must end in
// reverse order to restore the first.
ScopedFs::ScopedFs(Fs& f) : prev_(g_current.exchange(&f, std::memory_order_acq_rel)) {}
ScopedFs::~ScopedFs() { g_current.store(prev_, std::memory_order_release); }

}  // namespace orvdb::platform
