// The engine's small durable-file primitives: an owned descriptor, opens that
// retry interruptions, complete writes, file and folder syncs, renames that
// never overwrite, private files created exclusively without following
// links, and durable whole-file writes. Every call reaches the OS through
// fs() (fs.h), so the limiter's files and the storage layer's (platform.h
// builds on these) are seen alike by a fault-injecting Fs.
//
// A file that another run depends on is written as "<name>.part", synced,
// renamed into place and its folder synced (`write_file_durable`).
//
// Errors: the primitives shared with the storage layer (open_file,
// pwrite_all, sync_file, sync_dir, rename_no_replace) give plain Io errors
// that callers wrap; the rest give IoPath errors naming the path that failed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/platform/durability.h"
#include "engine/value/error.h"

namespace orvdb::fileutil {

// An owned file descriptor, closed through fs() when dropped.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes, ignoring errors.
  void reset() noexcept;
  // Closes and reports a failing close (a deferred write error on some file
  // systems) as IoPath with the path.
  Result<void> close(const std::string& path);

 private:
  int fd_ = -1;
};

// open(2) with EINTR retried. Io.
Result<Fd> open_file(std::string_view path, int flags, mode_t mode = 0);

// A buffer for working through the file `fd` piece by piece: as large as
// the file (at least 4 KiB, at most 1 MiB) and not cleared, so a copy or
// hash of a small file touches only the memory it needs.
class PieceBuffer {
 public:
  explicit PieceBuffer(int fd);
  uint8_t* data() noexcept { return p_.get(); }
  char* chars() noexcept { return reinterpret_cast<char*>(p_.get()); }
  size_t size() const noexcept { return n_; }

 private:
  size_t n_;
  std::unique_ptr<uint8_t[]> p_;
};

// Writes n bytes at off; short writes continue, EINTR retries, a write that
// makes no progress is EIO. Io.
Result<void> pwrite_all(int fd, const void* data, size_t n, uint64_t off);
// The same at the file position (the end for O_APPEND). IoPath.
Result<void> write_all(int fd, std::string_view data, const std::string& path);

// Flushes a file or an opened folder to stable storage. Fsync: Io with the
// OS error. Full: Io of the same error number with the text
// "F_FULLFSYNC failed (durability='full' not guaranteed on this file system): "
// + the OS error text.
Result<void> sync_file(int fd, platform::Durability d);
// Opens the folder ("." for the empty path) read-only and syncs it, so that
// renames and removals inside it are durable. Io.
Result<void> sync_dir(std::string_view path, platform::Durability d);

// Moves source to a name that must not exist: renameat2(RENAME_NOREPLACE),
// else hard link + unlink, else (no hard links) a checked rename. Io carrying
// the errno. Success means the file is at target and no longer at source.
// EEXIST: another file was at target before the call; nothing changed.
// On the link road, when source cannot be removed after the link, the link
// is removed again and the error is the one of that unlink (should the
// link stay for lack of a working unlink, the file is at both names and a
// retry completes the move: a target that is the very file at source counts
// as the move half done, not as an existing target).
Result<void> rename_no_replace(std::string_view source, std::string_view target);
// Renames, replacing the target unless no_replace (then an existing target is
// EEXIST). IoPath with the target.
Result<void> rename_file(const std::string& from, const std::string& to, bool no_replace);
// A descriptor that only keeps the regular file at `path` alive (O_PATH,
// never through a link), or -1 when there is none. Taken straight from the
// kernel, past the process's Fs: it changes nothing and reads nothing.
int hold_regular(const std::string& path) noexcept;
// Closes a descriptor of hold_regular on a short-lived thread of its own (at
// once when no thread starts). The last close of a file that a rename has
// replaced frees its blocks, which on some file systems waits for the
// device; a writer that replaced it need not wait for that.
void close_in_background(int fd) noexcept;

// Creates a new file for writing; fails when the name exists (also as a
// symbolic link).
Result<Fd> create_exclusive(const std::string& path, mode_t mode = 0600);
// Opens a file for appending, creating it with `mode` when missing; refuses to
// follow a symbolic link.
Result<Fd> open_append(const std::string& path, mode_t mode = 0600);
// Creates a folder and its missing parents with `mode` (before the umask);
// existing folders are left as they are. The parent of each folder created is
// synced, so the new folders survive a crash once this returns.
Result<void> create_dirs(const std::string& dir, mode_t mode = 0700);
// Every file read whole names the most it may hold: a damaged or hostile
// file of a gigabyte must not be taken into memory. A file over the bound
// gives IoPath with EFBIG and the text of `too_large_text`.
Result<std::string> read_file(const std::string& path, uint64_t max_bytes);
// The whole content of an open file from its first byte (a pipe: what is
// left of it), at most max_bytes: a regular file is judged by its size
// before any byte is read, anything else stops reading one byte past the
// bound. IoPath with the path.
Result<std::string> read_all(int fd, const std::string& path, uint64_t max_bytes);
// A regular file opened for reading, never through a symbolic link, and its
// size when it was opened. A FIFO is not waited for and a device is not
// read: anything but a regular file gives IoPath with EINVAL and the text
// "not a regular file"; a link gives ELOOP.
struct RegularFile {
  Fd fd;
  uint64_t size = 0;
};
Result<RegularFile> open_regular(const std::string& path);
// Hands the file's bytes from its start to `piece`, a buffer at a time, and
// never more than the size it had when opened (a file that grew meanwhile
// is read to that size; one that shrank, to its end). The bytes handed
// over; IoPath with the path, or the error of `piece`.
using PieceFn = std::function<Result<void>(const uint8_t* data, size_t n)>;
Result<uint64_t> read_pieces(const RegularFile& file, const std::string& path, const PieceFn& piece);
// The whole content of the regular file at `path` (opened as open_regular
// does), at most max_bytes (EFBIG as read_file), read to its size.
Result<std::string> read_regular(const std::string& path, uint64_t max_bytes);
// "file of {size} bytes is larger than the {max_bytes} bytes it may hold";
// for a stream the size is "more than {max_bytes}".
std::string too_large_text(std::optional<uint64_t> size, uint64_t max_bytes);
// The parent folder, "." when the path has none.
std::string parent_dir(std::string_view path);

// Writes `data` to "<path>.part" (created exclusively, mode 0600; a stale
// ".part" left by a crash is removed first), syncs it, renames it to `path`
// (refusing to replace an existing file when no_replace) and syncs the folder.
// A failure before the rename removes the ".part" file and leaves `path`
// untouched; a failing folder sync is reported with the file in place.
Result<void> write_file_durable(const std::string& path, std::string_view data, bool no_replace);
// The same with the content written by `fill` into the open ".part" file
// (its descriptor and path), for content too large to hold in memory.
using FillFn = std::function<Result<void>(int fd, const std::string& part)>;
Result<void> write_file_durable_by(const std::string& path, const FillFn& fill, bool no_replace);

}  // namespace orvdb::fileutil
