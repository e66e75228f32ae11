// The engine's file-system primitives: the flush a durability setting
// selects, folder syncs, exclusive creation, durable copies and replacements,
// renames that never overwrite, unnamed temporary files, free space, paths,
// local time stamps for file names, and the writer's lock file.
//
// Everything above (storage file, containers, key file and layout plan, the
// database handle, compaction, backups) reaches the OS for these purposes
// only through here, and this module reaches it only through fs()
// (engine/platform/fs.h) and the primitives it shares with the limiter
// (engine/platform/fileutil.h).
//
// Linux: both durabilities use fsync(2); locks are flock(2) locks, which
// belong to the open file description, so two handles of one process
// exclude each other too. Files are created 0600 and never widened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/platform/durability.h"
#include "engine/platform/fileutil.h"
#include "engine/value/error.h"

namespace orvdb::platform {

// The descriptor, syncs, renames and paths shared with the limiter; see
// fileutil.h for what they do and how they fail.
using Fd = fileutil::Fd;
using fileutil::parent_dir;
using fileutil::rename_no_replace;
using fileutil::sync_dir;
using fileutil::sync_file;

// A new file opened for reading and writing; it must not exist. Created
// 0600 (also when not private; database copies and containers hold user
// data); private additionally pins the mode to exactly 0600.
// Exists: "[Errno 17] File exists: '{path}'"; other failures Io.
Result<Fd> create_new(std::string_view path, bool private_file);

// Opens an existing file, read-write or read-only; never creates it. Io.
Result<Fd> open_existing(std::string_view path, bool writable);
// The size of an open file. Io.
Result<uint64_t> file_size(int fd);

// Copies source to a destination that must not exist and syncs the copy and
// its folder. A failed copy or sync removes the destination; a failed folder
// sync keeps it. IoPath (source for opening it, destination afterwards);
// Exists from the creation passes unchanged.
Result<void> durable_copy(std::string_view source, std::string_view dest, Durability d);

// Renames temporary over target (replacing it) and syncs target's folder.
// Callers write and sync the temporary first. Rename failure: IoPath(target).
Result<void> atomic_replace(std::string_view temporary, std::string_view target, Durability d);

// An unnamed temporary file in the folder, open for reading and writing,
// mode 0600: O_TMPFILE where the file system has it, else a new file named
// "." + tag + "_" + pid + "_" + seq + "_" + 8 hex digits of the clock's
// nanoseconds + ".tmp" whose name is removed at once (16 attempts).
// IoPath with the last path tried.
Result<Fd> anonymous_temp(std::string_view folder, std::string_view tag);

// Bytes available to the process on the volume of the path; none when the
// path holds a zero byte or statvfs fails.
std::optional<uint64_t> free_space(std::string_view path);

// The last component of the path ("" when it has none).
std::string file_name(std::string_view path);
// path joined to the current folder when relative; the file system is not
// consulted otherwise. Value "path must not be empty"; Io when the current
// folder cannot be read.
Result<std::string> absolute(std::string_view path);
// Whether the file at path has a folder entry spelled exactly `name` (after
// lossy UTF-8 reading): true when the path's last component is the name,
// else when an entry of that spelling in the parent is the same file.
bool stored_name_is(std::string_view path, std::string_view name);
// Local time as YYYYMMDD_HHMMSS (the epoch for clocks before it).
std::string local_timestamp();

// The writer's lock file beside a database. flock(LOCK_EX) on
// database path + ".lock", opened O_NOFOLLOW and created 0600. The file stays
// on disk when released; the holder never unlinks it.
class DbLock {
 public:
  static std::string lock_path(std::string_view db_path);
  // Holds nothing (read-only opens, disabled locking).
  static DbLock none(std::string_view db_path);
  // Tries every 5 ms until the time-out (0 = one attempt). Not enabled: none().
  // Io "lock file {} is a symbolic link; refusing to follow it" (ELOOP);
  // Locked "database is already being written by another process (lock {} not
  // acquired after {} ms)"; other failures IoPath with the lock file.
  static Result<DbLock> acquire(std::string_view db_path, uint64_t timeout_ms, bool enabled);

  DbLock() = default;
  ~DbLock() { release(); }
  DbLock(DbLock&& o) noexcept;
  DbLock& operator=(DbLock&& o) noexcept;
  DbLock(const DbLock&) = delete;
  DbLock& operator=(const DbLock&) = delete;

  // Unlocks (errors ignored) and closes; the lock file stays. Idempotent.
  void release() noexcept;

  const std::string& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_; }
  bool held() const noexcept { return fd_ >= 0; }
  // Set only on the private reopen inside create: the holder neither waits
  // for nor checks against other writers.
  bool exempt = false;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace orvdb::platform
