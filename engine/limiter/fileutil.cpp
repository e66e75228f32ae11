/*
 * Wraps the POSIX file calls so that a failure comes back as a Result error with its errno and
 * path, and descriptors are owned by Fd. Opening, reading, writing and fsync are repeated when a
 * signal interrupts them. The pieces come together in write_file_durable, which fills a ".part"
 * file, syncs and closes it, renames it into place and then syncs the folder. That order matters:
 * the final name must not appear before the content is on disk, and the rename itself lasts only
 * once the folder is synced.
 */
#include "engine/limiter/fileutil.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvdb::fileutil {
namespace {

error::Error io_err(int err, const std::string& path) {
  return error::Error::io_path(error::IoError::from_errno(err), path);
}

}  // namespace

// The old descriptor is closed before the new one is taken over, and release() empties the source,
// so one owner remains. Without the self check, a move onto itself would close the descriptor it
// should keep.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Unlike reset, this reports a failed close, which can be the first sign of a lost write. The
// descriptor is given up first, so it is not closed a second time after an error. EINTR counts as
// closed, because Linux has already freed the number by then.
Result<void> Fd::close(const std::string& path) {
  int f = release();
  if (f >= 0 && ::close(f) != 0 && errno != EINTR) return fail(io_err(errno, path));
  return {};
}

// O_EXCL makes an existing name fail with EEXIST, even a dangling link; write_file_durable relies
// on that code.
Result<Fd> create_exclusive(const std::string& path, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(io_err(errno, path));
  return Fd(fd);
}

// O_NOFOLLOW refuses a symbolic link only as the last part of the path; links among the folders
// are still followed.
Result<Fd> open_append(const std::string& path, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(io_err(errno, path));
  return Fd(fd);
}

Result<void> write_all(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // A write may take less than asked: of 10 bytes with 4 written, the next round starts at the
    // fifth with 6 left.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_err(errno, path));
    }
    // No progress without an error would otherwise loop forever.
    if (n == 0) return fail(io_err(EIO, path));
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Result<void> sync_fd(int fd, const std::string& path) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return fail(io_err(errno, path));
  return {};
}

Result<void> sync_dir(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(io_err(errno, dir));
  Fd owned(fd);
  ORV_TRY(sync_fd(owned.get(), dir));
  return owned.close(dir);
}

Result<void> rename_file(const std::string& from, const std::string& to, bool no_replace) {
  if (!no_replace) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(io_err(errno, to));
    return {};
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  // These codes mean that the flag or call is not supported; any other, such as EEXIST, is the
  // real answer.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return fail(io_err(err, to));
  // File systems without RENAME_NOREPLACE: a hard link fails on an existing
  // target just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return fail(io_err(errno, to));
  // Between link and unlink both names exist, so a failure here leaves the target already in
  // place.
  if (::unlink(from.c_str()) != 0) return fail(io_err(errno, from));
  return {};
}

Result<void> create_dirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(io_err(ENOTDIR, dir));
  }
  // Every prefix ending before a "/" is a parent to create first.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    // Skips repeated slashes: "a//b" creates "a" and then "a//b".
    if (i < dir.size() && dir[i - 1] == '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), mode) != 0) {
      int err = errno;
      // An existing name is fine if it is a folder, which also covers another process creating it
      // at the same moment.
      if (err != EEXIST) return fail(io_err(err, part));
      if (::stat(part.c_str(), &st) != 0) return fail(io_err(errno, part));
      if (!S_ISDIR(st.st_mode)) return fail(io_err(ENOTDIR, part));
    }
  }
  return {};
}

Result<std::string> read_file(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(io_err(errno, path));
  Fd owned(fd);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(owned.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_err(errno, path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".", so the result can always be opened as a
// folder.
std::string parent_dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<void> write_file_durable(const std::string& path, std::string_view data, bool no_replace) {
  std::string part = path + ".part";
  auto created = create_exclusive(part);
  if (!created && created.error().io_error() && created.error().io_error()->code == EEXIST) {
    // Only a crashed earlier write leaves this name behind.
    ::unlink(part.c_str());
    created = create_exclusive(part);
  }
  if (!created) return fail(std::move(created).error());
  Fd fd = std::move(*created);
  // Run as a lambda so that an early return from a failed step ends only this block and the
  // cleanup below still happens.
  auto written = [&]() -> Result<void> {
    ORV_TRY(write_all(fd.get(), data, part));
    ORV_TRY(sync_fd(fd.get(), part));
    ORV_TRY(fd.close(part));
    return rename_file(part, path, no_replace);
  }();
  if (!written) {
    // Still open if writing or syncing failed; already empty, and so a no-op, after the close
    // step.
    fd.reset();
    ::unlink(part.c_str());
    return written;
  }
  // An error from here does not undo the rename: the new content is already visible under its
  // final name.
  return sync_dir(parent_dir(path));
}

}  // namespace orvdb::fileutil
