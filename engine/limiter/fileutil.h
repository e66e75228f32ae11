// Small durable-file primitives: private files created exclusively without
// following links, complete writes, syncs, renames and folder syncs.
//
// A file that another run depends on is written as "<name>.part", synced,
// renamed into place and its folder synced (`write_file_durable`). Errors are
// IoPath errors naming the path that failed.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "engine/value/error.h"

namespace orvdb::fileutil {

// An owned file descriptor, closed on destruction.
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
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() noexcept;
  // Closes and reports a failing close (a deferred write error on some file
  // systems).
  Result<void> close(const std::string& path);

 private:
  int fd_ = -1;
};

// Creates a new file for writing; fails when the name exists (also as a
// symbolic link).
Result<Fd> create_exclusive(const std::string& path, mode_t mode = 0600);
// Opens a file for appending, creating it with `mode` when missing; refuses to
// follow a symbolic link.
Result<Fd> open_append(const std::string& path, mode_t mode = 0600);

// Writes every byte, retrying short writes and EINTR.
Result<void> write_all(int fd, std::string_view data, const std::string& path);
Result<void> sync_fd(int fd, const std::string& path);
// Syncs a folder so that renames and removals inside it are durable.
Result<void> sync_dir(const std::string& dir);
// Renames; with no_replace an existing target is an error (EEXIST).
Result<void> rename_file(const std::string& from, const std::string& to, bool no_replace);
// Creates a folder and its missing parents with `mode` (before the umask);
// existing folders are left as they are.
Result<void> create_dirs(const std::string& dir, mode_t mode = 0700);
Result<std::string> read_file(const std::string& path);
// The folder part of a path: "." when there is none.
std::string parent_dir(const std::string& path);

// Writes `data` to "<path>.part" (created exclusively, mode 0600; a stale
// ".part" left by a crash is removed first), syncs it, renames it to `path`
// (refusing to replace an existing file when no_replace) and syncs the folder.
// On failure the ".part" file is removed and `path` is untouched.
Result<void> write_file_durable(const std::string& path, std::string_view data, bool no_replace);

}  // namespace orvdb::fileutil
