/*
 * Creates, copies, replaces and locks files, and answers questions about paths, free space and
 * time. File calls go mostly through fs() and fileutil, so a substituted file system sees them.
 * Failures travel as Result values whose OS code is taken from errno before any cleanup call can
 * overwrite it. Operations that build a file remove it again if they fail before its contents are
 * complete, and folders are synced only after the entry in them has changed. DbLock keeps a raw
 * descriptor and passes it on by moves, so one object at a time is responsible for unlocking.
 */
#include "engine/platform/platform.h"

#include <dirent.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "engine/platform/fs.h"
#include "engine/value/utf8.h"

namespace orvdb::platform {

namespace {

using error::Error;
using error::IoError;

// A string_view need not end in a zero byte, which the c_str() calls below rely on.
std::string zstr(std::string_view s) { return std::string(s); }

// Call it directly after the failing call: a close or unlink in between may replace errno.
Error io_now() { return Error::io_errno(errno); }

std::string lossy(std::string_view s) { return utf8::lossy(s); }

// Gives 0 for an error without an OS code, which matches none of the errno constants it is
// compared with.
int code_of(const Error& e) { return e.io_error() ? e.io_error()->code : 0; }

// Shared by all threads. Relaxed order is enough, since only the distinctness of the numbers
// matters and no other data is published through them.
std::atomic<uint64_t> g_temp_seq{0};

}  // namespace

Result<Fd> create_new(std::string_view path, bool private_file) {
  std::string p = zstr(path);
  // O_EXCL makes the existence check and the creation one step, so two creators cannot both
  // succeed.
  auto opened = fileutil::open_file(p, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!opened) {
    if (code_of(opened.error()) == EEXIST)
      return fail(error::Kind::Exists, "[Errno 17] File exists: '" + lossy(path) + "'");
    return fail(std::move(opened).error());
  }
  Fd f = std::move(*opened);
  // The umask can take bits away from the 0600 given to open; fchmod is not subject to it and sets
  // the mode exactly.
  if (private_file && fs().fchmod(f.get(), 0600) != 0) {
    Error e = io_now();
    f.reset();
    // The name may be removed because O_EXCL has shown that this call created it.
    fs().unlink(p.c_str());
    return fail(std::move(e));
  }
  return f;
}

Result<Fd> open_existing(std::string_view path, bool writable) {
  return fileutil::open_file(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
}

Result<uint64_t> file_size(int fd) {
  struct stat st;
  if (fs().fstat(fd, &st) != 0) return fail(io_now());
  return static_cast<uint64_t>(st.st_size);
}

Result<void> durable_copy(std::string_view source, std::string_view dest, Durability d) {
  std::string src = zstr(source), dst = zstr(dest);
  auto opened = fileutil::open_file(src, O_RDONLY | O_CLOEXEC);
  if (!opened) return fail(std::move(opened).error().at_path(src));
  Fd in = std::move(*opened);
  auto created = create_new(dst, false);
  if (!created) {
    // Returned before any cleanup can run: an existing destination is not ours and must not be
    // deleted.
    if (created.error().kind() == error::Kind::Exists) return fail(created.error());
    return fail(std::move(created).error().at_path(dst));
  }
  Fd out = std::move(*created);
  // For failures after the creation. The error comes in ready made, so closing and unlinking
  // cannot disturb its code.
  auto remove_dest = [&](Error e) -> Result<void> {
    out.reset();
    fs().unlink(dst.c_str());
    return fail(std::move(e).at_path(dst));
  };
  fileutil::PieceBuffer buf(in.get());
  uint64_t off = 0;
  for (;;) {
    // A short read is fine: the offset moves on by the bytes received, and only a return of 0 ends
    // the copy. EINTR repeats the read at the same offset.
    ssize_t r = fs().pread(in.get(), buf.data(), buf.size(), static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return remove_dest(io_now());
    }
    if (r == 0) break;
    if (auto w = fileutil::pwrite_all(out.get(), buf.data(), static_cast<size_t>(r), off); !w)
      return remove_dest(std::move(w).error());
    off += static_cast<uint64_t>(r);
  }
  // Contents first, folder entry second, so that a name on disk does not precede the data it
  // stands for. From here on the copy is complete, which is why a failed folder sync does not
  // remove it.
  if (auto s = sync_file(out.get(), d); !s) return remove_dest(std::move(s).error());
  out.reset();
  if (auto s = sync_dir(parent_dir(dest), d); !s) return fail(std::move(s).error().at_path(dst));
  return {};
}

Result<void> atomic_replace(std::string_view temporary, std::string_view target, Durability d) {
  ORV_TRY(fileutil::rename_file(zstr(temporary), zstr(target), /*no_replace=*/false));
  return sync_dir(parent_dir(target), d);
}

Result<Fd> anonymous_temp(std::string_view folder, std::string_view tag) {
  // An empty folder means the current one. It also keeps path.back() below from being called on an
  // empty string.
  std::string dir = folder.empty() ? std::string(".") : zstr(folder);
#ifdef O_TMPFILE
  // O_EXCL: the file can never be given a name through linkat.
  if (auto t = fileutil::open_file(dir, O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0600)) return std::move(*t);
  // No O_TMPFILE on this file system (or the folder is unusable, which the
  // named attempt below reports with a path).
#endif
  std::string path;
  // The pid separates processes and the sequence number separates calls within one; the
  // nanoseconds help against leftovers of an earlier process with the same pid. Folder "/d", tag
  // "t", pid 42, sequence 0 and 255 ns give "/d/.t_42_0_000000ff.tmp". Only a taken name leads to
  // another attempt.
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint64_t seq = g_temp_seq.fetch_add(1, std::memory_order_relaxed);
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    char nanos[16];
    std::snprintf(nanos, sizeof nanos, "%08x", static_cast<unsigned>(ts.tv_nsec));
    path = dir;
    if (path.back() != '/') path += '/';
    path += '.';
    path += tag;
    path += '_';
    path += std::to_string(::getpid());
    path += '_';
    path += std::to_string(seq);
    path += '_';
    path += nanos;
    path += ".tmp";
    auto created = fileutil::open_file(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (!created) {
      if (code_of(created.error()) == EEXIST) continue;
      return fail(std::move(created).error().at_path(path));
    }
    Fd f = std::move(*created);
    // The open descriptor keeps the file usable without a name; its space is freed at the last
    // close.
    if (fs().unlink(path.c_str()) != 0) {
      Error e = Error::io_path(IoError::from_errno(errno), path);
      return fail(std::move(e));
    }
    return f;
  }
  return fail(Error::io_path(IoError::from_errno(EEXIST), path));
}

std::optional<uint64_t> free_space(std::string_view path) {
  // c_str() would be read only up to the zero byte, and the answer would be for a different path.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  struct statvfs st;
  std::string p = zstr(path);
  if (fs().statvfs(p.c_str(), &st) != 0) return std::nullopt;
  // The product of two 64-bit numbers fits in 128 bits, so it can be compared with the limit
  // before narrowing; larger values saturate.
  unsigned __int128 v = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  if (v > std::numeric_limits<uint64_t>::max()) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

std::string file_name(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // "dir//sub/" becomes "dir//sub" and yields "sub"; "/" becomes empty and yields "".
  std::string_view p = path.substr(0, end);
  size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name == "." || name == "..") return "";
  return std::string(name);
}

Result<std::string> absolute(std::string_view path) {
  if (path.empty()) return fail(error::Kind::Value, "path must not be empty");
  if (path.front() == '/') return std::string(path);
  // ERANGE means the buffer is too small, so it doubles (4096, 8192, ...) until the folder's path
  // fits.
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return fail(io_now());
    buf.resize(buf.size() * 2);
  }
  std::string cwd(buf.data());
  // A current folder of "/" already ends in the separator, so "x" becomes "/x" and not "//x".
  if (cwd.empty() || cwd.back() != '/') cwd += '/';
  return cwd + std::string(path);
}

bool stored_name_is(std::string_view path, std::string_view name) {
  // Matching text is answered without asking whether the file exists.
  if (lossy(file_name(path)) == name) return true;
  struct stat target;
  std::string p = zstr(path);
  if (fs().stat(p.c_str(), &target) != 0) return false;
  std::string dir = parent_dir(path);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool result = false;
  while (struct dirent* e = ::readdir(d)) {
    if (lossy(e->d_name) != name) continue;
    std::string entry = dir;
    if (entry.back() != '/') entry += '/';
    entry += e->d_name;
    struct stat st;
    // Device and inode together identify a file, whatever its spelling.
    result = fs().stat(entry.c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino;
    break;
  }
  ::closedir(d);
  return result;
}

std::string local_timestamp() {
  // time() reports failure as -1, which the clamp also turns into the epoch.
  time_t now = ::time(nullptr);
  if (now < 0) now = 0;
  struct tm tm;
  if (!::localtime_r(&now, &tm)) {
    now = 0;
    ::gmtime_r(&now, &tm);
  }
  char buf[32];
  // tm_year counts from 1900 and tm_mon from 0: 2 January 2025, 03:04:05 gives "20250102_030405".
  std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// ---- lock file ----

std::string DbLock::lock_path(std::string_view db_path) { return std::string(db_path) + ".lock"; }

DbLock DbLock::none(std::string_view db_path) {
  DbLock l;
  l.path_ = lock_path(db_path);
  return l;
}

Result<DbLock> DbLock::acquire(std::string_view db_path, uint64_t timeout_ms, bool enabled) {
  if (!enabled) return none(db_path);
  DbLock l = none(db_path);
  auto opened = fileutil::open_file(l.path_, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!opened) {
    if (code_of(opened.error()) == ELOOP)
      return fail(
          Error::io(IoError{ELOOP, "lock file " + lossy(l.path_) + " is a symbolic link; refusing to follow it"}));
    // The path tells a user which file of a read-only store refused them.
    return fail(std::move(opened).error().at_path(l.path_));
  }
  Fd f = std::move(*opened);
  auto start = std::chrono::steady_clock::now();
  // Capped at about 30 years so the deadline cannot overflow the clock.
  constexpr uint64_t kMaxMs = 1000000000000ull;
  auto deadline = start + std::chrono::milliseconds(static_cast<int64_t>(std::min(timeout_ms, kMaxMs)));
  for (;;) {
    // Non-blocking, so the loop keeps control of the deadline. The clock is checked only after a
    // refusal, which is how a time-out of 0 still gets its one attempt.
    if (fs().flock(f.get(), LOCK_EX | LOCK_NB) == 0) {
      // The descriptor changes owner here; from now on DbLock::release() closes it.
      l.fd_ = f.release();
      return l;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return fail(Error::io_path(IoError::from_errno(err), l.path_));
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(error::Kind::Locked, "database is already being written by another process (lock " +
                                           lossy(l.path_) + " not acquired after " + std::to_string(timeout_ms) +
                                           " ms)");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The source gives up the descriptor, otherwise its destructor would unlock what the new object
// holds.
DbLock::DbLock(DbLock&& o) noexcept : exempt(o.exempt), path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }

DbLock& DbLock::operator=(DbLock&& o) noexcept {
  if (this != &o) {
    // Drops the lock held so far before its descriptor is overwritten; the self check keeps an
    // assignment to itself from giving up its own lock.
    release();
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    exempt = o.exempt;
    o.fd_ = -1;
  }
  return *this;
}

void DbLock::release() noexcept {
  if (fd_ < 0) return;
  fs().flock(fd_, LOCK_UN);
  fs().close(fd_);
  fd_ = -1;
}

}  // namespace orvdb::platform
