/*
 * Wraps another Fs so that chosen calls fail and a power loss can be played out on real files. A
 * call is counted, may get an injected errno, and otherwise goes to base_ while what it changes is
 * noted. Writes and truncations are logged for each inode with the bytes they replaced; names are
 * tracked for each folder as a last durable entry plus later steps. A successful sync drops the
 * notes it makes obsolete. A crash undoes bytes first and names second, after which changing calls
 * fail with EIO until reset.
 */
#include "engine/platform/fault_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <set>

namespace orvdb::platform {

namespace {

// Names the calls refused after a crash. Open is not among them because it depends on the flags,
// so open and openat test those themselves.
bool changes_files(FaultFs::Op op) {
  switch (op) {
    case FaultFs::Op::Write:
    case FaultFs::Op::Sync:
    case FaultFs::Op::Truncate:
    case FaultFs::Op::Rename:
    case FaultFs::Op::Link:
    case FaultFs::Op::Unlink:
    case FaultFs::Op::Chmod:
    case FaultFs::Op::Mkdir:
      return true;
    default:
      return false;
  }
}

// Full positional I/O on our own rollback descriptors.
bool write_full(Fs& fs, int fd, const uint8_t* p, size_t n, uint64_t off) {
  while (n > 0) {
    ssize_t w = fs.pwrite(fd, p, n, static_cast<off_t>(off));
    // A result of zero is treated as failure, so that a call making no progress cannot loop
    // forever.
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
    off += static_cast<uint64_t>(w);
  }
  return true;
}

bool read_full(Fs& fs, int fd, uint8_t* p, size_t n, uint64_t off) {
  while (n > 0) {
    ssize_t r = fs.pread(fd, p, n, static_cast<off_t>(off));
    // Zero means the file ended before n bytes were read, which counts as failure because the
    // caller needs the full range.
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return true;
}

// The folder and the last component of a path; false when the last
// component names no entry of its own ("", ".", "..").
bool split_path(std::string_view path, std::string* dir, std::string* name) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  *name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // Trailing slashes are gone by now, so "/a/b/" gives folder "/a" and name "b", while "/" leaves
  // an empty name and is refused.
  if (name->empty() || *name == "." || *name == "..") return false;
  if (slash == std::string_view::npos) {
    *dir = ".";
  } else {
    // For "/a" the part before the slash is empty and stands for the root; for "b" without a slash
    // the folder is ".".
    std::string_view d = path.substr(0, slash);
    while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
    *dir = d.empty() ? std::string("/") : std::string(d);
  }
  return true;
}

// The /proc link leads to the open file itself, so it still works after the file's path has
// changed.
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The name of a folder-descriptor call as a path the folder bookkeeping can
// open (through /proc, so the folder held is the one meant) ...
std::string at_proc(int dirfd, const char* name) {
  // As in the kernel's own calls, an absolute name ignores the folder descriptor.
  if (dirfd == AT_FDCWD || name[0] == '/') return name;
  return fd_path(dirfd) + "/" + name;
}

// ... and as a readable path for events.
std::string at_text(int dirfd, const char* name) {
  if (dirfd == AT_FDCWD || name[0] == '/') return name;
  char buf[4096];
  ssize_t n = ::readlink(fd_path(dirfd).c_str(), buf, sizeof buf);
  // readlink adds no terminating zero, so the length it returns sets the end. If it fails, the
  // /proc path serves as the text.
  std::string dir = n > 0 ? std::string(buf, static_cast<size_t>(n)) : fd_path(dirfd);
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + name;
}

// Copies a file's bytes into a new one; the kernel's calls, as for the rest
// of the crash's own work on folders.
void copy_bytes(int from, int to) {
  std::vector<uint8_t> buf(1 << 16);
  for (off_t off = 0;;) {
    ssize_t r = ::pread(from, buf.data(), buf.size(), off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    // A short write is continued from done, so the block is complete before the next one is read.
    for (ssize_t done = 0; done < r;) {
      ssize_t w = ::pwrite(to, buf.data() + done, static_cast<size_t>(r - done), off + done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      done += w;
    }
    off += r;
  }
}

}  // namespace

FaultFs::FaultFs(Fs& base) : base_(base) {}

// Two sets of descriptors are owned here: one for each file log and those kept for folders and
// their entries. No rollback takes place, and the files stay as they are.
FaultFs::~FaultFs() {
  for (auto& [k, log] : logs_)
    if (log.fd >= 0) base_.close(log.fd);
  forget_entries();
}

void FaultFs::fail_nth(Op op, uint64_t nth, int err, bool sticky) {
  std::lock_guard g(mu_);
  // The position counts from now on: with 5 calls made so far, nth 2 hits the seventh, and nth 0
  // is treated as 1. An operation has one fault at a time, so setting another replaces it.
  faults_[op] = Fault{counts_[op] + (nth == 0 ? 1 : nth), err, sticky};
}

void FaultFs::clear_faults() {
  std::lock_guard g(mu_);
  faults_.clear();
}

// Failed calls are included, since tick counts before it decides. The model's own work goes
// straight to base_ or the kernel and is not counted.
uint64_t FaultFs::count(Op op) const {
  std::lock_guard g(mu_);
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<FaultFs::Event> FaultFs::events() const {
  std::lock_guard g(mu_);
  return events_;
}

uint64_t FaultFs::bytes_read() const {
  std::lock_guard g(mu_);
  return bytes_read_;
}

// Adds up the writes and truncations that a crash could still undo, over all the files logged.
size_t FaultFs::unsynced_ops() const {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (auto& [k, log] : logs_) n += log.ops.size();
  return n;
}

// Counts calls, not names: a rename alters two names but is one change.
size_t FaultFs::unsynced_entries() const {
  std::lock_guard g(mu_);
  return changes_.size();
}

bool FaultFs::crashed() const {
  std::lock_guard g(mu_);
  return crashed_;
}

// Forgets the history without undoing anything on disk and lifts the crashed state. The remembered
// paths of descriptors stay, because those descriptors may still be open.
void FaultFs::reset() {
  std::lock_guard g(mu_);
  for (auto& [k, log] : logs_)
    if (log.fd >= 0) base_.close(log.fd);
  logs_.clear();
  forget_entries();
  faults_.clear();
  counts_.clear();
  bytes_read_ = 0;
  events_.clear();
  crashed_ = false;
}

// Decides the fate of one call and returns the errno to inject, or 0. The caller must hold mu_.
int FaultFs::tick(Op op) {
  uint64_t c = ++counts_[op];
  if (crashed_ && changes_files(op)) return EIO;
  auto it = faults_.find(op);
  if (it == faults_.end()) return 0;
  // Copied because erasing a one-time fault below destroys the map's own value before its errno is
  // returned.
  Fault f = it->second;
  if (c == f.at) {
    if (!f.sticky) faults_.erase(it);
    return f.err;
  }
  if (f.sticky && c > f.at) return f.err;
  return 0;
}

// Appends to the shared event list, so the caller must hold mu_.
void FaultFs::record(Op op, std::string path, uint64_t offset, uint64_t length, int err) {
  events_.push_back(Event{op, std::move(path), offset, length, err});
}

// Finds or starts the undo log of the file behind a descriptor. Logs are keyed by device and
// inode, so writes through different descriptors of one file form a single ordered history.
// Anything but a regular file, or a file that cannot be reopened or duplicated, gives null, and
// the call then goes ahead unlogged.
FaultFs::FileLog* FaultFs::log_for(int fd, Key* key) {
  struct stat st;
  if (base_.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  *key = Key(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  auto it = logs_.find(*key);
  if (it != logs_.end()) return &it->second;
  FileLog log;
  // A new open file description, so that no flock of the caller's is shared.
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // Opened for reading and writing whatever the caller's own mode is, because old bytes must be
  // read before a write and put back after a crash.
  log.fd = base_.open(proc.c_str(), O_RDWR | O_CLOEXEC, 0);
  // If reopening is refused, a duplicate has to do; it shares the caller's open file description
  // and therefore its access mode.
  if (log.fd < 0) log.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (log.fd < 0) return nullptr;
  auto p = open_paths_.find(fd);
  if (p != open_paths_.end()) {
    log.path = p->second;
  } else {  // opened before this Fs was installed
    char buf[4096];
    ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
    log.path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : proc;
  }
  return &logs_.emplace(*key, std::move(log)).first->second;
}

// Ends a file's history once its bytes are durable. The next write starts a new log, so a crash
// can roll back no further than this point.
void FaultFs::drop_log(int fd) {
  struct stat st;
  if (base_.fstat(fd, &st) != 0) return;
  auto it = logs_.find(Key(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)));
  if (it == logs_.end()) return;
  if (it->second.fd >= 0) base_.close(it->second.fd);
  logs_.erase(it);
}

int FaultFs::open(const char* path, int flags, mode_t mode) {
  std::lock_guard g(mu_);
  int err = tick(Op::Open);
  // On Linux O_TMPFILE contains the bits of O_DIRECTORY, so the whole pattern has to match;
  // testing for any common bit would also catch a plain folder open.
  bool creates = (flags & O_CREAT) || (flags & O_TRUNC) || (flags & O_TMPFILE) == O_TMPFILE;
  if (!err && crashed_ && creates) err = EIO;
  if (err) {
    record(Op::Open, path, 0, 0, err);
    errno = err;
    return -1;
  }
  // Only a name that was not there is made.
  std::vector<Touch> touched;
  // Must be settled before the real open, since afterwards the name exists whether or not this
  // call made it.
  bool made = false;
  if ((flags & O_CREAT) && touch(path, &touched))
    made = !ident_at(folders_[touched.back().folder].fd, touched.back().name).present;
  int fd = base_.open(path, flags, mode);
  // Saved at once, because the bookkeeping that follows makes system calls that can overwrite
  // errno.
  int e = fd < 0 ? errno : 0;
  if (fd >= 0 && made)
    changed(Op::Open, path, nullptr, touched);
  else
    untouch(touched);
  record(Op::Open, path, 0, 0, e);
  if (fd >= 0) open_paths_[fd] = path;
  errno = e;
  return fd;
}

// Closing makes nothing durable, so the file's log stays. It has its own descriptor and can still
// be rolled back later.
int FaultFs::close(int fd) {
  std::lock_guard g(mu_);
  open_paths_.erase(fd);
  int err = tick(Op::Close);
  // The descriptor is gone either way, as after a failing close(2).
  int r = base_.close(fd);
  if (err) {
    errno = err;
    return -1;
  }
  return r;
}

ssize_t FaultFs::pread(int fd, void* buf, size_t n, off_t off) {
  {
    std::lock_guard g(mu_);
    // Adds the size asked for, so reads that fail or come back short count in full.
    bytes_read_ += n;
    if (int err = tick(Op::Read)) {
      errno = err;
      return -1;
    }
  }
  // Made after the lock is released, so concurrent reads do not wait for one another.
  return base_.pread(fd, buf, n, off);
}

ssize_t FaultFs::pwrite(int fd, const void* buf, size_t n, off_t off) {
  std::lock_guard g(mu_);
  auto pit = open_paths_.find(fd);
  std::string path = pit != open_paths_.end() ? pit->second : std::string();
  int err = tick(Op::Write);
  if (err) {
    record(Op::Write, path, static_cast<uint64_t>(off), n, err);
    errno = err;
    return -1;
  }
  Key key;
  FileLog* log = log_for(fd, &key);
  // The old bytes have to be saved before the real write replaces them.
  Undo u;
  u.offset = static_cast<uint64_t>(off);
  if (log) {
    struct stat st;
    if (base_.fstat(fd, &st) == 0) u.old_size = static_cast<uint64_t>(st.st_size);
    // Only the part inside the old file has bytes to save. Writing 20 bytes at 90 into a file of
    // 100 saves the 10 bytes from 90 to 99 and the size 100; a pure append saves just the size.
    if (u.offset < u.old_size) {
      u.old.resize(static_cast<size_t>(std::min<uint64_t>(n, u.old_size - u.offset)));
      if (!read_full(base_, log->fd, u.old.data(), u.old.size(), u.offset)) u.old.clear();
    }
  }
  ssize_t w = base_.pwrite(fd, buf, n, off);
  int e = w < 0 ? errno : 0;
  record(Op::Write, path, static_cast<uint64_t>(off), w < 0 ? 0 : static_cast<uint64_t>(w), e);
  if (log && w > 0) {
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    // Keeps what was really written, for replaying a torn write. After a short write the saved
    // bytes are cut to the same length, so the undo covers exactly the range that changed.
    u.data.assign(p, p + w);
    if (u.old.size() > static_cast<size_t>(w)) u.old.resize(static_cast<size_t>(w));
    log->ops.push_back(std::move(u));
  }
  errno = e;
  return w;
}

int FaultFs::fsync(int fd) { return sync_op(fd, false); }

int FaultFs::fdatasync(int fd) { return sync_op(fd, true); }

// Both syncs make the file's writes so far durable.
int FaultFs::sync_op(int fd, bool data_only) {
  std::lock_guard g(mu_);
  auto pit = open_paths_.find(fd);
  int err = tick(Op::Sync);
  std::string path = pit != open_paths_.end() ? pit->second : std::string();
  if (err) {
    record(Op::Sync, path, 0, 0, err);
    errno = err;
    return -1;
  }
  int r = data_only ? base_.fdatasync(fd) : base_.fsync(fd);
  int e = r != 0 ? errno : 0;
  record(Op::Sync, path, 0, 0, e);
  // A failed sync leaves the logs alone, so a crash can still take those writes back. The
  // descriptor may be a file or a folder; whichever step does not apply finds nothing to do.
  if (r == 0) {
    drop_log(fd);
    folder_synced(fd);
  }
  errno = e;
  return r;
}

int FaultFs::ftruncate(int fd, off_t len) {
  std::lock_guard g(mu_);
  auto pit = open_paths_.find(fd);
  std::string path = pit != open_paths_.end() ? pit->second : std::string();
  int err = tick(Op::Truncate);
  if (err) {
    record(Op::Truncate, path, static_cast<uint64_t>(len), 0, err);
    errno = err;
    return -1;
  }
  Key key;
  FileLog* log = log_for(fd, &key);
  Undo u;
  // Marks the entry as a size change, which the rollback undoes in a different order from a write.
  u.is_write = false;
  u.offset = static_cast<uint64_t>(len);
  if (log) {
    struct stat st;
    if (base_.fstat(fd, &st) == 0) u.old_size = static_cast<uint64_t>(st.st_size);
    // Shrinking saves the tail that is cut off: going from 100 to 60 keeps 40 bytes. Growing needs
    // only the old size.
    if (u.offset < u.old_size) {
      u.old.resize(static_cast<size_t>(u.old_size - u.offset));
      if (!read_full(base_, log->fd, u.old.data(), u.old.size(), u.offset)) u.old.clear();
    }
  }
  int r = base_.ftruncate(fd, len);
  int e = r != 0 ? errno : 0;
  record(Op::Truncate, path, static_cast<uint64_t>(len), 0, e);
  if (log && r == 0) log->ops.push_back(std::move(u));
  errno = e;
  return r;
}

// The calls that fail without a record: a chosen fault or, for changing
// calls, the crashed state. Returns the errno, or 0 to go ahead.
int FaultFs::quiet_tick(Op op) {
  // Covers only the count and the decision; the caller makes its real call without the lock.
  std::lock_guard g(mu_);
  return tick(op);
}

int FaultFs::fstat(int fd, struct stat* st) {
  if (int err = quiet_tick(Op::Stat)) {
    errno = err;
    return -1;
  }
  return base_.fstat(fd, st);
}

int FaultFs::fchmod(int fd, mode_t mode) {
  if (int err = quiet_tick(Op::Chmod)) {
    errno = err;
    return -1;
  }
  return base_.fchmod(fd, mode);
}

int FaultFs::flock(int fd, int op) {
  std::lock_guard g(mu_);
  int err = tick(Op::Lock);
  if (err) {
    errno = err;
    return -1;
  }
  return base_.flock(fd, op);
}

int FaultFs::stat(const char* path, struct stat* st) {
  if (int err = quiet_tick(Op::Stat)) {
    errno = err;
    return -1;
  }
  return base_.stat(path, st);
}

int FaultFs::lstat(const char* path, struct stat* st) {
  if (int err = quiet_tick(Op::Stat)) {
    errno = err;
    return -1;
  }
  return base_.lstat(path, st);
}

// Shared path for calls that alter names. The names are noted before the call, then turned into a
// change on success or released on failure; an injected error skips both the noting and the call.
// The caller holds mu_ and lists the names whose entries change. errno is set last, after the
// bookkeeping.
template <class F>
int FaultFs::entry_change(Op op, const char* path, const char* to, std::initializer_list<const char*> names,
                          F&& call) {
  int err = tick(op);
  std::vector<Touch> touched;
  if (!err)
    for (const char* n : names) touch(n, &touched);
  int r = err ? -1 : call();
  int e = err ? err : (r != 0 ? errno : 0);
  if (r == 0)
    changed(op, path, to, touched);
  else
    untouch(touched);
  errno = e;
  return r;
}

int FaultFs::rename(const char* from, const char* to) {
  std::lock_guard g(mu_);
  int r = entry_change(Op::Rename, from, to, {from, to}, [&] { return base_.rename(from, to); });
  // Kept across record, whose allocations could disturb errno.
  int e = errno;
  record(Op::Rename, from, 0, 0, r == 0 ? 0 : e);
  errno = e;
  return r;
}

int FaultFs::rename_noreplace(const char* from, const char* to) {
  std::lock_guard g(mu_);
  int r = entry_change(Op::Rename, from, to, {from, to}, [&] { return base_.rename_noreplace(from, to); });
  int e = errno;
  record(Op::Rename, from, 0, 0, r == 0 ? 0 : e);
  errno = e;
  return r;
}

int FaultFs::link(const char* from, const char* to) {
  std::lock_guard g(mu_);
  // Only the new name is listed, because the entry of the source does not change.
  int r = entry_change(Op::Link, from, to, {to}, [&] { return base_.link(from, to); });
  int e = errno;
  record(Op::Link, from, 0, 0, r == 0 ? 0 : e);
  errno = e;
  return r;
}

int FaultFs::unlink(const char* path) {
  std::lock_guard g(mu_);
  int r = entry_change(Op::Unlink, path, nullptr, {path}, [&] { return base_.unlink(path); });
  int e = errno;
  record(Op::Unlink, path, 0, 0, r == 0 ? 0 : e);
  errno = e;
  return r;
}

int FaultFs::mkdir(const char* path, mode_t mode) {
  std::lock_guard g(mu_);
  // Leaves no event, unlike the other name changes, but the new folder still counts as a change
  // that a crash can undo.
  return entry_change(Op::Mkdir, path, nullptr, {path}, [&] { return base_.mkdir(path, mode); });
}

// Passed straight on, with no count, no fault and no effect from the crashed state.
int FaultFs::statvfs(const char* path, struct statvfs* st) { return base_.statvfs(path, st); }

int FaultFs::openat(int dirfd, const char* name, int flags, mode_t mode) {
  std::lock_guard g(mu_);
  std::string text = at_text(dirfd, name);
  int err = tick(Op::Open);
  bool creates = (flags & O_CREAT) || (flags & O_TRUNC) || (flags & O_TMPFILE) == O_TMPFILE;
  if (!err && crashed_ && creates) err = EIO;
  if (err) {
    record(Op::Open, text, 0, 0, err);
    errno = err;
    return -1;
  }
  // Two forms of the name are in use: the readable text for events, and the /proc form to reach
  // the folder that dirfd really holds.
  std::string proc = at_proc(dirfd, name);
  std::vector<Touch> touched;
  bool made = false;
  if ((flags & O_CREAT) && touch(proc.c_str(), &touched))
    made = !ident_at(folders_[touched.back().folder].fd, touched.back().name).present;
  int fd = base_.openat(dirfd, name, flags, mode);
  int e = fd < 0 ? errno : 0;
  if (fd >= 0 && made)
    changed(Op::Open, text.c_str(), nullptr, touched);
  else
    untouch(touched);
  record(Op::Open, text, 0, 0, e);
  if (fd >= 0) open_paths_[fd] = text;
  errno = e;
  return fd;
}

int FaultFs::fstatat(int dirfd, const char* name, struct stat* st, int flags) {
  if (int err = quiet_tick(Op::Stat)) {
    errno = err;
    return -1;
  }
  return base_.fstatat(dirfd, name, st, flags);
}

int FaultFs::renameat(int from_dir, const char* from, int to_dir, const char* to) {
  std::lock_guard g(mu_);
  std::string from_text = at_text(from_dir, from), to_text = at_text(to_dir, to);
  std::string from_proc = at_proc(from_dir, from), to_proc = at_proc(to_dir, to);
  int err = tick(Op::Rename);
  std::vector<Touch> touched;
  if (!err) {
    // Both entries are looked at before the rename, because their present state may be what a
    // crash has to bring back.
    touch(from_proc.c_str(), &touched);
    touch(to_proc.c_str(), &touched);
  }
  int r = err ? -1 : base_.renameat(from_dir, from, to_dir, to);
  int e = err ? err : (r != 0 ? errno : 0);
  if (r == 0)
    changed(Op::Rename, from_text.c_str(), to_text.c_str(), touched);
  else
    untouch(touched);
  record(Op::Rename, from_text, 0, 0, e);
  errno = e;
  return r;
}

int FaultFs::unlinkat(int dirfd, const char* name, int flags) {
  std::lock_guard g(mu_);
  std::string text = at_text(dirfd, name), proc = at_proc(dirfd, name);
  int err = tick(Op::Unlink);
  std::vector<Touch> touched;
  if (!err) touch(proc.c_str(), &touched);
  // With AT_REMOVEDIR in the flags this removes a folder, which is counted and recorded as an
  // Unlink too.
  int r = err ? -1 : base_.unlinkat(dirfd, name, flags);
  int e = err ? err : (r != 0 ? errno : 0);
  if (r == 0)
    changed(Op::Unlink, text.c_str(), nullptr, touched);
  else
    untouch(touched);
  record(Op::Unlink, text, 0, 0, e);
  errno = e;
  return r;
}

int FaultFs::mkdirat(int dirfd, const char* name, mode_t mode) {
  std::lock_guard g(mu_);
  std::string text = at_text(dirfd, name), proc = at_proc(dirfd, name);
  return entry_change(Op::Mkdir, text.c_str(), nullptr, {proc.c_str()},
                      [&] { return base_.mkdirat(dirfd, name, mode); });
}

// Asks the chooser how many operations of each file survive and undoes the rest. With 5 logged and
// 3 kept, operations 4 and 3 are undone in that order and 0 to 2 stand; operation 3 may then be
// partly written again. The caller holds mu_.
void FaultFs::apply_crash(const CutChooser& chooser, const EntryChooser& keep_entry, std::mt19937_64* rng) {
  for (auto& [key, log] : logs_) {
    size_t n = log.ops.size();
    Cut cut = chooser(log.path, n);
    size_t keep = std::min(cut.keep, n);
    // Runs newest first, since the saved bytes of an operation describe the file just before it.
    // Undoing in the other order would leave bytes from the middle of the history.
    for (size_t i = n; i-- > keep;) {
      const Undo& u = log.ops[i];
      if (u.is_write) {
        // For a write the old bytes go back first and the cut then removes what it had appended. A
        // truncation is undone the other way round, restoring the size before filling in the lost
        // tail.
        write_full(base_, log.fd, u.old.data(), u.old.size(), u.offset);
        base_.ftruncate(log.fd, static_cast<off_t>(u.old_size));
      } else {
        base_.ftruncate(log.fd, static_cast<off_t>(u.old_size));
        write_full(base_, log.fd, u.old.data(), u.old.size(), u.offset);
      }
    }
    // The first lost operation, if it is a write, may leave a prefix behind. With an engine the
    // length is drawn from zero up to the full size; otherwise the chooser's figure applies,
    // capped at the size.
    if (keep < n && log.ops[keep].is_write && (cut.torn > 0 || rng)) {
      const Undo& u = log.ops[keep];
      uint64_t torn = rng ? (*rng)() % (u.data.size() + 1) : cut.torn;
      size_t t = static_cast<size_t>(std::min<uint64_t>(torn, u.data.size()));
      write_full(base_, log.fd, u.data.data(), t, u.offset);
    }
    base_.close(log.fd);
  }
  logs_.clear();
  // The bytes first: a name brought back shows the durable contents.
  reconcile_entries(keep_entry);
  forget_entries();
  // From here on tick refuses changing calls, while reads still show the state left by the crash.
  crashed_ = true;
}

void FaultFs::crash(const CutChooser& chooser, const EntryChooser& keep_entry) {
  std::lock_guard g(mu_);
  // Both choosers run while mu_ is held, so they should not call back into this object.
  apply_crash(chooser, keep_entry, nullptr);
}

void FaultFs::crash(const CutChooser& chooser, Entries entries) {
  bool keep = entries == Entries::Keep;
  // Takes no lock itself, because the overload it calls does.
  crash(chooser, [keep](const EntryChange&) { return keep; });
}

void FaultFs::crash_to_synced(Entries entries) {
  // Keeping zero operations takes each logged file back to its last successful sync.
  crash([](const std::string&, size_t) { return Cut{0, 0}; }, entries);
}

void FaultFs::crash_random(uint64_t seed) {
  std::lock_guard g(mu_);
  std::mt19937_64 rng(seed);
  // One engine feeds the cuts, the torn lengths and the entry choices in turn. The torn figure of
  // 0 is not used here, because apply_crash draws its own when given an engine.
  apply_crash([&](const std::string&, size_t n) { return Cut{static_cast<size_t>(rng() % (n + 1)), 0}; },
              [&](const EntryChange&) { return (rng() & 1) != 0; }, &rng);
}

// ---- folder entries ----
// The model watches and repairs folders with the kernel's calls directly (by
// descriptor, so a folder renamed meanwhile is still found); only the calls
// under test go through base_.

FaultFs::Ident FaultFs::ident_at(int dirfd, const std::string& name) {
  struct stat st;
  // Looks at the entry itself and does not follow a symbolic link. Any failure reads as an absent
  // entry.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Ident{};
  return Ident{true, Key(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)),
               static_cast<uint32_t>(st.st_mode & S_IFMT)};
}

// Keeps a descriptor on the inode behind an entry, one for each inode. It keeps the contents alive
// after the last name is gone, so that a crash can bring the file back.
void FaultFs::hold(const Ident& id, int dirfd, const std::string& name) {
  if (!id.present || held_.count(id.key)) return;
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // Unreadable (or a symbolic link): enough to link it again.
  if (fd < 0) fd = ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  // The name may have passed to another inode between the look and the open; holding that one
  // under this key would restore the wrong file.
  if (::fstat(fd, &st) != 0 || Key(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)) != id.key) {
    ::close(fd);
    return;
  }
  held_.emplace(id.key, fd);
}

bool FaultFs::touch(const char* path, std::vector<Touch>* touched) {
  std::string dir, name;
  if (!split_path(path, &dir, &name)) return false;
  // O_PATH is enough to look up entries and needs no read permission on the folder.
  int dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  struct stat st;
  if (::fstat(dfd, &st) != 0) {
    ::close(dfd);
    return false;
  }
  Key fk(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  // One descriptor serves all the names of a folder, so a second one for the same folder is closed
  // again.
  auto [it, added] = folders_.try_emplace(fk);
  if (added)
    it->second.fd = dfd;
  else
    ::close(dfd);
  Touch t{fk, name, false};
  // Only the first touch after a sync may set the durable entry. Later touches see changes that
  // are not yet durable, and recording those would make the crash restore the wrong state.
  if (!it->second.durable.count(name)) {
    // Untouched since the last sync (or since installation): durable as it is.
    Ident now = ident_at(it->second.fd, name);
    it->second.durable.emplace(name, now);
    hold(now, it->second.fd, name);
    t.fresh = true;
  }
  touched->push_back(std::move(t));
  return true;
}

void FaultFs::changed(Op op, const char* path, const char* to, const std::vector<Touch>& touched) {
  if (touched.empty()) return;
  // The names altered by one call share an id, so a rename is kept or lost as a whole.
  uint64_t id = next_change_++;
  changes_.emplace(id, EntryChange{op, path, to ? to : ""});
  for (const Touch& t : touched) {
    Folder& f = folders_[t.folder];
    Ident after = ident_at(f.fd, t.name);
    // The resulting inode is held too, since a later change may take its name away while a crash
    // still chooses to keep this one.
    hold(after, f.fd, t.name);
    steps_.push_back(EntryStep{id, t.folder, t.name, after});
  }
}

// Takes back what touch noted for a call that then failed. Entries that were already there stay,
// because earlier changes still depend on them.
void FaultFs::untouch(const std::vector<Touch>& touched) {
  bool any = false;
  for (const Touch& t : touched) {
    if (!t.fresh) continue;
    folders_[t.folder].durable.erase(t.name);
    any = true;
  }
  if (any) release_unneeded();
}

// Closes inodes that neither a durable entry nor a pending step refers to, and folders with no
// durable entries left. A pending step implies a durable entry for the same name, so no folder
// with steps is closed.
void FaultFs::release_unneeded() {
  std::set<Key> needed;
  for (auto& [fk, f] : folders_)
    for (auto& [name, id] : f.durable)
      if (id.present) needed.insert(id.key);
  for (const EntryStep& s : steps_)
    if (s.after.present) needed.insert(s.after.key);
  for (auto it = held_.begin(); it != held_.end();) {
    if (needed.count(it->first)) {
      ++it;
      continue;
    }
    ::close(it->second);
    it = held_.erase(it);
  }
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (!it->second.durable.empty()) {
      ++it;
      continue;
    }
    ::close(it->second.fd);
    it = folders_.erase(it);
  }
}

// An fsync of a folder makes all its entries as they stand durable.
void FaultFs::folder_synced(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  auto f = folders_.find(Key(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)));
  if (f == folders_.end()) return;
  std::erase_if(steps_, [&](const EntryStep& s) { return s.folder == f->first; });
  std::set<uint64_t> left;
  // A change goes only when none of its steps remain. After a rename from folder A to B with just
  // A synced, the step in B is still pending, and so is the change.
  for (const EntryStep& s : steps_) left.insert(s.change);
  std::erase_if(changes_, [&](const auto& c) { return !left.count(c.first); });
  // With nothing noted, the next touch of a name takes its state at that moment as the durable
  // one.
  f->second.durable.clear();
  release_unneeded();
}

// Makes the folders look as if only the chosen changes had reached the disk. It works out the
// final entry of each touched name, prepares wanted inodes under spare names, moves folders back,
// puts the spares in place, and removes unwanted names last.
void FaultFs::reconcile_entries(const EntryChooser& keep_entry) {
  std::set<uint64_t> kept;
  for (const auto& [id, c] : changes_)
    if (keep_entry(c)) kept.insert(id);
  // What each changed name ends with: its last kept change, else its durable entry.
  std::map<std::pair<Key, std::string>, Ident> target;
  for (const auto& [fk, f] : folders_)
    for (const auto& [name, id] : f.durable) target[{fk, name}] = id;
  // Steps are in call order, so a later kept one overrides an earlier one. If f is created and
  // then renamed to g, keeping only the creation leaves f present and g absent.
  for (const EntryStep& s : steps_)
    if (kept.count(s.change)) target[{s.folder, s.name}] = s.after;

  auto same = [](const Ident& a, const Ident& b) { return a.present == b.present && (!a.present || a.key == b.key); };
  auto remove_name = [](int dfd, const std::string& name, const Ident& cur) {
    if (cur.type == S_IFDIR) {
      std::error_code ec;
      // A folder in the way goes with all it contains, as a plain unlink cannot remove it.
      std::filesystem::remove_all(fd_path(dfd) + "/" + name, ec);
    } else {
      ::unlinkat(dfd, name.c_str(), 0);
    }
  };

  // Every inode wanted somewhere is first linked under a spare name beside
  // its place, while all its present names still hold it; only then do names
  // change, so no inode is lost to the order of the repairs.
  std::map<Key, int> copies;  // inodes with no name left, made again
  struct Placed {
    int dfd;
    std::string name, spare;
  };
  std::vector<Placed> placed;
  std::vector<std::pair<int, std::pair<std::string, Key>>> dirs;  // folder, name, the folder to move back
  uint64_t seq = 0;
  for (const auto& [where, want] : target) {
    int dfd = folders_[where.first].fd;
    if (!want.present || same(ident_at(dfd, where.second), want)) continue;
    // Folders cannot be hard-linked, so they take no spare name and are moved back by a rename
    // below.
    if (want.type == S_IFDIR) {
      dirs.push_back({dfd, {where.second, want.key}});
      continue;
    }
    std::string spare = ".faultfs-restore-" + std::to_string(seq++);
    auto link_from = [&](int fd) {
      return ::linkat(AT_FDCWD, fd_path(fd).c_str(), dfd, spare.c_str(), AT_SYMLINK_FOLLOW) == 0;
    };
    auto h = held_.find(want.key);
    auto c = copies.find(want.key);
    // Tries the held inode first, then a copy made earlier in this loop. Thanks to the copy, two
    // names of one lost inode end up as links to the same new file and not as two files.
    bool ok = (h != held_.end() && link_from(h->second)) || (c != copies.end() && link_from(c->second));
    if (!ok && h != held_.end() && c == copies.end() && want.type == S_IFREG) {
      // No name of the inode is left: a new file with its bytes.
      struct stat st;
      int out = ::fstat(h->second, &st) != 0
                    ? -1
                    : ::openat(dfd, spare.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
      if (out >= 0) {
        copy_bytes(h->second, out);
        copies.emplace(want.key, out);
        ok = true;
      }
    }
    if (ok) placed.push_back({dfd, where.second, spare});
  }
  for (const auto& [dfd, d] : dirs) {
    auto h = held_.find(d.second);
    if (h == held_.end()) continue;
    char buf[4096];
    ssize_t n = ::readlink(fd_path(h->second).c_str(), buf, sizeof buf);
    // A result that fills the buffer may have been cut short and is not used as a path.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) continue;
    std::string from(buf, static_cast<size_t>(n));
    // The kernel marks the path of a removed folder in this way; there is no longer a place to
    // move it from.
    if (from.ends_with(" (deleted)")) continue;
    Ident cur = ident_at(dfd, d.first);
    // The name is cleared first, since a rename cannot put a folder over a file or over a folder
    // with contents.
    if (cur.present) remove_name(dfd, d.first, cur);
    ::renameat(AT_FDCWD, from.c_str(), dfd, d.first.c_str());
  }
  for (const Placed& p : placed) {
    Ident cur = ident_at(p.dfd, p.name);
    // Renaming replaces a file in one step but cannot replace a folder with a file, so a folder
    // has to go beforehand.
    if (cur.type == S_IFDIR) remove_name(p.dfd, p.name, cur);
    if (::renameat(p.dfd, p.spare.c_str(), p.dfd, p.name.c_str()) != 0) ::unlinkat(p.dfd, p.spare.c_str(), 0);
  }
  // Removal comes last because a folder moved back has by now left its newer name. Removing that
  // name earlier would have deleted the folder and its contents.
  for (const auto& [where, want] : target) {
    if (want.present) continue;
    int dfd = folders_[where.first].fd;
    Ident cur = ident_at(dfd, where.second);
    if (cur.present) remove_name(dfd, where.second, cur);
  }
  for (auto& [k, fd] : copies) ::close(fd);
}

// Drops the whole picture of folders and entries and closes its descriptors. Nothing on disk
// changes, so names as they stand become the starting point for later touches.
void FaultFs::forget_entries() {
  for (auto& [k, fd] : held_) ::close(fd);
  held_.clear();
  for (auto& [k, f] : folders_) ::close(f.fd);
  folders_.clear();
  steps_.clear();
  changes_.clear();
}

}  // namespace orvdb::platform
