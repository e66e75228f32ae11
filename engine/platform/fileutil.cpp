#include "engine/platform/fileutil.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "engine/platform/aside.h"
#include "engine/platform/fs.h"
#include "engine/platform/thread.h"

namespace orvdb::fileutil {
namespace {

using error::Error;
using error::IoError;
using platform::fs;
using platform::real_fs;

Error io_err(int err, const std::string& path) { return Error::io_path(IoError::from_errno(err), path); }

// Io becomes IoPath with the path.
template <class T>
Result<T> at_path(Result<T> r, const std::string& path) {
  if (!r) return fail(std::move(r).error().at_path(path));
  return r;
}

// One loop for positioned writes (off) and writes at the file position.
Result<void> write_loop(int fd, const char* p, size_t n, std::optional<uint64_t> off) {
  while (n > 0) {
    ssize_t w = off ? fs().pwrite(fd, p, n, static_cast<off_t>(*off)) : fs().write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io_errno(errno));
    }
    if (w == 0) return fail(Error::io_errno(EIO));
    p += w;
    n -= static_cast<size_t>(w);
    if (off) *off += static_cast<uint64_t>(w);
  }
  return {};
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void Fd::reset() noexcept {
  if (fd_ >= 0) fs().close(fd_);
  fd_ = -1;
}

Result<void> Fd::close(const std::string& path) {
  int f = release();
  // Linux frees the descriptor even when close reports EINTR.
  if (f >= 0 && fs().close(f) != 0 && errno != EINTR) return fail(io_err(errno, path));
  return {};
}

Result<Fd> open_file(std::string_view path, int flags, mode_t mode) {
  std::string p(path);
  int fd;
  do fd = fs().open(p.c_str(), flags, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::io_errno(errno));
  return Fd(fd);
}

PieceBuffer::PieceBuffer(int fd) {
  constexpr size_t kMin = 4096, kMax = size_t{1} << 20;
  // Only a size hint, so not through the fault-injecting seam: its failure
  // changes nothing but the buffer's size.
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0 && st.st_size >= 0;
  n_ = known ? std::clamp(static_cast<size_t>(st.st_size), kMin, kMax) : kMax;
  p_ = std::make_unique_for_overwrite<uint8_t[]>(n_);
}

Result<void> pwrite_all(int fd, const void* data, size_t n, uint64_t off) {
  return write_loop(fd, static_cast<const char*>(data), n, off);
}

Result<void> write_all(int fd, std::string_view data, const std::string& path) {
  return at_path(write_loop(fd, data.data(), data.size(), std::nullopt), path);
}

Result<void> sync_file(int fd, platform::Durability d) {
  int r;
  do r = fs().fsync(fd);
  while (r != 0 && errno == EINTR);
  if (r == 0) return {};
  int err = errno;
  if (d == platform::Durability::Full) {
    IoError io = IoError::from_errno(err);
    io.text = "F_FULLFSYNC failed (durability='full' not guaranteed on this file system): " + io.text;
    return fail(Error::io(std::move(io)));
  }
  return fail(Error::io_errno(err));
}

Result<void> sync_dir(std::string_view path, platform::Durability d) {
  ORV_ASSIGN(Fd dir, open_file(path.empty() ? std::string_view(".") : path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return sync_file(dir.get(), d);
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The second half of a move by hard link: the file is at `to` as well; the
// old name goes. Success also when the old name is already gone.
Result<void> drop_old_name(const std::string& from) {
  if (fs().unlink(from.c_str()) == 0) return {};
  int err = errno;
  struct stat st;
  if (fs().lstat(from.c_str(), &st) != 0 && errno == ENOENT) return {};
  return fail(Error::io_errno(err));
}

}  // namespace

Result<void> rename_no_replace(std::string_view source, std::string_view target) {
  std::string from(source), to(target);
  if (fs().rename_noreplace(from.c_str(), to.c_str()) == 0) return {};
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP && err != EOPNOTSUPP) return fail(Error::io_errno(err));
  // The file system has no RENAME_NOREPLACE. A hard link fails on an existing
  // target just the same.
  if (fs().link(from.c_str(), to.c_str()) == 0) {
    auto dropped = drop_old_name(from);
    // Back to the old state: the file under its old name only.
    if (!dropped) fs().unlink(to.c_str());
    return dropped;
  }
  err = errno;
  if (err == EEXIST) {
    // An earlier call that linked but could not drop the old name left the
    // same file at both names: finish that move.
    struct stat a, b;
    if (fs().lstat(from.c_str(), &a) == 0 && fs().lstat(to.c_str(), &b) == 0 && same_file(a, b) &&
        S_ISREG(a.st_mode))
      return drop_old_name(from);
    return fail(Error::io_errno(EEXIST));
  }
  // No hard links either.
  struct stat st;
  if (fs().lstat(to.c_str(), &st) == 0) return fail(Error::io_errno(EEXIST));
  if (fs().rename(from.c_str(), to.c_str()) != 0) return fail(Error::io_errno(errno));
  return {};
}

Result<void> rename_file(const std::string& from, const std::string& to, bool no_replace) {
  if (no_replace) return at_path(rename_no_replace(from, to), to);
  if (fs().rename(from.c_str(), to.c_str()) != 0) return fail(io_err(errno, to));
  return {};
}

Result<std::string> move_aside(const std::string& path, std::string_view suffix) {
  for (int n = 1;; ++n) {
    std::string aside = path;
    aside += suffix;
    if (n > 1) {
      aside += '-';
      aside += std::to_string(n);
    }
    struct stat st;
    if (fs().lstat(aside.c_str(), &st) == 0) continue;
    auto r = rename_no_replace(path, aside);
    if (r) return aside;
    const error::IoError* io = r.error().io_error();
    if (!io || io->code != EEXIST) return fail(std::move(r).error().at_path(path));
  }
}

int hold_regular(const std::string& path) noexcept {
  int fd;
  do fd = real_fs().open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  if (real_fs().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    real_fs().close(fd);
    return -1;
  }
  return fd;
}

void close_in_background(int fd) noexcept {
  if (fd < 0) return;
  std::string error;
  try {
    if (limiter::spawn_thread("orv-release", 0, [fd] { real_fs().close(fd); }, true, nullptr, &error)) return;
  } catch (...) {
  }
  real_fs().close(fd);
}

Result<Fd> create_exclusive(const std::string& path, mode_t mode) {
  return at_path(open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode), path);
}

Result<Fd> open_append(const std::string& path, mode_t mode) {
  return at_path(open_file(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode), path);
}

Result<void> create_dirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (fs().stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(io_err(ENOTDIR, dir));
  }
  // Every prefix ending before a "/" is a parent to create first.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    if (i < dir.size() && dir[i - 1] == '/') continue;
    std::string part = dir.substr(0, i);
    if (fs().mkdir(part.c_str(), mode) != 0) {
      int err = errno;
      if (err != EEXIST) return fail(io_err(err, part));
      if (fs().stat(part.c_str(), &st) != 0) return fail(io_err(errno, part));
      if (!S_ISDIR(st.st_mode)) return fail(io_err(ENOTDIR, part));
      continue;
    }
    // A new folder's name lasts only once its parent is synced; files made
    // durable inside it would otherwise vanish with it in a crash.
    std::string parent = parent_dir(part);
    ORV_TRY(at_path(sync_dir(parent, platform::Durability::Fsync), parent));
  }
  return {};
}

std::string too_large_text(std::optional<uint64_t> size, uint64_t max_bytes) {
  const std::string n = size ? std::to_string(*size) : "more than " + std::to_string(max_bytes);
  return "file of " + n + " bytes is larger than the " + std::to_string(max_bytes) + " bytes it may hold";
}

Result<std::string> read_all(int fd, const std::string& path, uint64_t max_bytes) {
  auto too_large = [&](std::optional<uint64_t> size) {
    return fail(Error::io_path(IoError{EFBIG, too_large_text(size, max_bytes)}, path));
  };
  struct stat st;
  if (fs().fstat(fd, &st) != 0) return fail(io_err(errno, path));
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max_bytes)
    return too_large(static_cast<uint64_t>(st.st_size));
  std::string out;
  // A regular file's size is known: one allocation instead of doublings
  // (a file that grew meanwhile still grows the string).
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size) + 1);
  char buf[65536];
  bool streamed = false;  // a pipe has no offsets
  for (;;) {
    // One byte past the bound tells a file that grew (or a stream) apart
    // from one that ends there.
    const uint64_t left = max_bytes - out.size();
    const size_t want = left < sizeof buf ? static_cast<size_t>(left) + 1 : sizeof buf;
    ssize_t n = streamed ? fs().read(fd, buf, want) : fs().pread(fd, buf, want, static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ESPIPE && !streamed && out.empty()) {
        streamed = true;
        continue;
      }
      return fail(io_err(errno, path));
    }
    if (n == 0) break;
    if (static_cast<uint64_t>(n) > left) return too_large(std::nullopt);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> read_file(const std::string& path, uint64_t max_bytes) {
  ORV_ASSIGN(Fd fd, at_path(open_file(path, O_RDONLY | O_CLOEXEC), path));
  return read_all(fd.get(), path, max_bytes);
}

Result<RegularFile> open_regular(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
  ORV_ASSIGN(Fd fd, at_path(open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), path));
  struct stat st {};
  if (fs().fstat(fd.get(), &st) != 0) return fail(io_err(errno, path));
  if (!S_ISREG(st.st_mode)) return fail(Error::io_path(IoError{EINVAL, "not a regular file"}, path));
  return RegularFile{std::move(fd), static_cast<uint64_t>(st.st_size)};
}

Result<uint64_t> read_pieces(const RegularFile& file, const std::string& path, const PieceFn& piece) {
  PieceBuffer buf(file.fd.get());
  uint64_t off = 0;
  while (off < file.size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), file.size - off));
    const ssize_t n = fs().pread(file.fd.get(), buf.data(), want, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_err(errno, path));
    }
    if (n == 0) break;
    ORV_TRY(piece(buf.data(), static_cast<size_t>(n)));
    off += static_cast<uint64_t>(n);
  }
  return off;
}

Result<std::string> read_regular(const std::string& path, uint64_t max_bytes) {
  ORV_ASSIGN(RegularFile file, open_regular(path));
  if (file.size > max_bytes) return fail(Error::io_path(IoError{EFBIG, too_large_text(file.size, max_bytes)}, path));
  std::string out;
  out.reserve(static_cast<size_t>(file.size));
  ORV_TRY(read_pieces(file, path, [&out](const uint8_t* p, size_t n) -> Result<void> {
    out.append(reinterpret_cast<const char*>(p), n);
    return {};
  }));
  return out;
}

std::string parent_dir(std::string_view path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // trailing separators
  std::string_view p = path.substr(0, end);
  if (p == "/") return ".";
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  size_t pe = slash;
  while (pe > 0 && p[pe - 1] == '/') --pe;
  if (pe == 0) return "/";
  return std::string(p.substr(0, pe));
}

Result<void> write_file_durable(const std::string& path, std::string_view data, bool no_replace) {
  return write_file_durable_by(
      path, [&](int fd, const std::string& part) { return at_path(pwrite_all(fd, data.data(), data.size(), 0), part); },
      no_replace);
}

Result<void> write_file_durable_by(const std::string& path, const FillFn& fill, bool no_replace) {
  std::string part = path + ".part";
  auto created = create_exclusive(part);
  if (!created && created.error().io_error() && created.error().io_error()->code == EEXIST) {
    // Only a crashed earlier write leaves this name behind.
    fs().unlink(part.c_str());
    created = create_exclusive(part);
  }
  if (!created) return fail(std::move(created).error());
  Fd fd = std::move(*created);
  auto written = [&]() -> Result<void> {
    ORV_TRY(fill(fd.get(), part));
    ORV_TRY(at_path(sync_file(fd.get(), platform::Durability::Fsync), part));
    ORV_TRY(fd.close(part));
    return rename_file(part, path, no_replace);
  }();
  if (!written) {
    fd.reset();
    fs().unlink(part.c_str());
    return written;
  }
  std::string dir = parent_dir(path);
  return at_path(sync_dir(dir, platform::Durability::Fsync), dir);
}

}  // namespace orvdb::fileutil
