#include "engine/platform/fault_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

namespace orvdb::platform {

namespace {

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

}  // namespace

FaultFs::FaultFs(Fs& base) : base_(base) {}

FaultFs::~FaultFs() {
  for (auto& [k, log] : logs_)
    if (log.fd >= 0) base_.close(log.fd);
}

void FaultFs::fail_nth(Op op, uint64_t nth, int err, bool sticky) {
  std::lock_guard g(mu_);
  faults_[op] = Fault{counts_[op] + (nth == 0 ? 1 : nth), err, sticky};
}

void FaultFs::clear_faults() {
  std::lock_guard g(mu_);
  faults_.clear();
}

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

size_t FaultFs::unsynced_ops() const {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (auto& [k, log] : logs_) n += log.ops.size();
  return n;
}

bool FaultFs::crashed() const {
  std::lock_guard g(mu_);
  return crashed_;
}

void FaultFs::reset() {
  std::lock_guard g(mu_);
  for (auto& [k, log] : logs_)
    if (log.fd >= 0) base_.close(log.fd);
  logs_.clear();
  faults_.clear();
  counts_.clear();
  bytes_read_ = 0;
  events_.clear();
  crashed_ = false;
}

int FaultFs::tick(Op op) {
  uint64_t c = ++counts_[op];
  if (crashed_ && changes_files(op)) return EIO;
  auto it = faults_.find(op);
  if (it == faults_.end()) return 0;
  Fault f = it->second;
  if (c == f.at) {
    if (!f.sticky) faults_.erase(it);
    return f.err;
  }
  if (f.sticky && c > f.at) return f.err;
  return 0;
}

void FaultFs::record(Op op, std::string path, uint64_t offset, uint64_t length, int err) {
  events_.push_back(Event{op, std::move(path), offset, length, err});
}

FaultFs::FileLog* FaultFs::log_for(int fd, Key* key) {
  struct stat st;
  if (base_.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  *key = Key(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  auto it = logs_.find(*key);
  if (it != logs_.end()) return &it->second;
  FileLog log;
  // A new open file description, so that no flock of the caller's is shared.
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  log.fd = base_.open(proc.c_str(), O_RDWR | O_CLOEXEC, 0);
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
  bool creates = (flags & O_CREAT) || (flags & O_TRUNC) || (flags & O_TMPFILE) == O_TMPFILE;
  if (!err && crashed_ && creates) err = EIO;
  if (err) {
    record(Op::Open, path, 0, 0, err);
    errno = err;
    return -1;
  }
  int fd = base_.open(path, flags, mode);
  int e = fd < 0 ? errno : 0;
  record(Op::Open, path, 0, 0, e);
  if (fd >= 0) open_paths_[fd] = path;
  errno = e;
  return fd;
}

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
    bytes_read_ += n;
    if (int err = tick(Op::Read)) {
      errno = err;
      return -1;
    }
  }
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
  Undo u;
  u.offset = static_cast<uint64_t>(off);
  if (log) {
    struct stat st;
    if (base_.fstat(fd, &st) == 0) u.old_size = static_cast<uint64_t>(st.st_size);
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
  if (r == 0) drop_log(fd);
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
  u.is_write = false;
  u.offset = static_cast<uint64_t>(len);
  if (log) {
    struct stat st;
    if (base_.fstat(fd, &st) == 0) u.old_size = static_cast<uint64_t>(st.st_size);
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

int FaultFs::rename(const char* from, const char* to) {
  std::lock_guard g(mu_);
  int err = tick(Op::Rename);
  int r = err ? -1 : base_.rename(from, to);
  int e = err ? err : (r != 0 ? errno : 0);
  record(Op::Rename, from, 0, 0, e);
  errno = e;
  return r;
}

int FaultFs::rename_noreplace(const char* from, const char* to) {
  std::lock_guard g(mu_);
  int err = tick(Op::Rename);
  int r = err ? -1 : base_.rename_noreplace(from, to);
  int e = err ? err : (r != 0 ? errno : 0);
  record(Op::Rename, from, 0, 0, e);
  errno = e;
  return r;
}

int FaultFs::link(const char* from, const char* to) {
  std::lock_guard g(mu_);
  int err = tick(Op::Link);
  int r = err ? -1 : base_.link(from, to);
  int e = err ? err : (r != 0 ? errno : 0);
  record(Op::Link, from, 0, 0, e);
  errno = e;
  return r;
}

int FaultFs::unlink(const char* path) {
  std::lock_guard g(mu_);
  int err = tick(Op::Unlink);
  int r = err ? -1 : base_.unlink(path);
  int e = err ? err : (r != 0 ? errno : 0);
  record(Op::Unlink, path, 0, 0, e);
  errno = e;
  return r;
}

int FaultFs::mkdir(const char* path, mode_t mode) {
  if (int err = quiet_tick(Op::Mkdir)) {
    errno = err;
    return -1;
  }
  return base_.mkdir(path, mode);
}

int FaultFs::statvfs(const char* path, struct statvfs* st) { return base_.statvfs(path, st); }

void FaultFs::apply_crash(const std::function<Cut(const std::string&, size_t)>& chooser, std::mt19937_64* rng) {
  for (auto& [key, log] : logs_) {
    size_t n = log.ops.size();
    Cut cut = chooser(log.path, n);
    size_t keep = std::min(cut.keep, n);
    for (size_t i = n; i-- > keep;) {
      const Undo& u = log.ops[i];
      if (u.is_write) {
        write_full(base_, log.fd, u.old.data(), u.old.size(), u.offset);
        base_.ftruncate(log.fd, static_cast<off_t>(u.old_size));
      } else {
        base_.ftruncate(log.fd, static_cast<off_t>(u.old_size));
        write_full(base_, log.fd, u.old.data(), u.old.size(), u.offset);
      }
    }
    if (keep < n && log.ops[keep].is_write && (cut.torn > 0 || rng)) {
      const Undo& u = log.ops[keep];
      uint64_t torn = rng ? (*rng)() % (u.data.size() + 1) : cut.torn;
      size_t t = static_cast<size_t>(std::min<uint64_t>(torn, u.data.size()));
      write_full(base_, log.fd, u.data.data(), t, u.offset);
    }
    base_.close(log.fd);
  }
  logs_.clear();
  crashed_ = true;
}

void FaultFs::crash(const std::function<Cut(const std::string&, size_t)>& chooser) {
  std::lock_guard g(mu_);
  apply_crash(chooser, nullptr);
}

void FaultFs::crash_to_synced() {
  crash([](const std::string&, size_t) { return Cut{0, 0}; });
}

void FaultFs::crash_random(uint64_t seed) {
  std::lock_guard g(mu_);
  std::mt19937_64 rng(seed);
  apply_crash([&](const std::string&, size_t n) { return Cut{static_cast<size_t>(rng() % (n + 1)), 0}; }, &rng);
}

}  // namespace orvdb::platform
