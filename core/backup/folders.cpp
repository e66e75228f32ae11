/*
 * Removal, syncing and measuring walk a folder tree recursively from a root that the public
 * functions open, looking at each entry without following links. Removal and syncing descend
 * through open folder descriptors, while measuring reopens each folder by its path. Copying and
 * hashing pass a regular file through a callback piece by piece. To publish a finished folder, a
 * caller runs `sync_tree` on it first and `rename_synced` afterwards, so the new name never
 * reaches the disk ahead of the content.
 */
#include "core/backup/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <vector>

#include "engine/platform/fileutil.h"
#include "engine/platform/folder.h"
#include "engine/platform/fs.h"
#include "engine/platform/writeback.h"
#include "engine/value/crypto.h"

namespace orvalin::sicherung {

namespace {

using error::Error;
using orvdb::fileutil::Fd;
using orvdb::platform::fs;

// Removes `name` inside the open folder `dirfd`; depth bounds a hostile tree.
Result<void> remove_at(int dirfd, const std::string& name, const std::string& path, int depth) {
  struct stat st {};
  if (fs().fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // An entry that is already gone counts as removed, so a removal that was interrupted can
    // simply be run again.
    if (errno == ENOENT) return {};
    return fail(Error::io_errno(errno));
  }
  // A symbolic link to a folder lands here too, because the stat above describes the link itself;
  // only the link is unlinked and its destination stays.
  if (!S_ISDIR(st.st_mode)) {
    if (fs().unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(Error::io_errno(errno));
    return {};
  }
  // The entry named by the caller has depth 0, so 65 nested folders (0 to 64) are accepted and the
  // next one fails with ELOOP. Each level holds a descriptor open. Whatever was removed before the
  // failure stays removed.
  if (depth > 64) return fail(Error::io_errno(ELOOP));
  // O_NOFOLLOW repeats the link check at the open: if the entry was swapped for a link after the
  // stat, the open fails instead of leaving the tree.
  const int raw = fs().openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (raw < 0) return fail(Error::io_errno(errno));
  Fd sub(raw);
  const std::string sub_path = path + "/" + name;
  auto names = orvdb::platform::folder_names(sub.get(), sub_path);
  if (!names) return fail(Error::from_engine(std::move(names.error())));
  for (const std::string& child : *names) ORV_TRY(remove_at(sub.get(), child, sub_path, depth + 1));
  sub.reset();
  // AT_REMOVEDIR only removes an empty folder, so the children have to go first; an entry added in
  // the meantime makes this fail.
  if (fs().unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(Error::io_errno(errno));
  return {};
}

Result<void> sync_fd(int fd) {
  if (fs().fsync(fd) != 0) return fail(Error::io_errno(errno));
  return {};
}

// Works bottom up: files and subfolders are synced before the folder that lists them. Links and
// special files are not opened; their names become durable with the folder's own sync. Unlike in
// removal, an entry that vanishes during the walk is an error, so the tree must be left alone
// while this runs.
Result<void> sync_at(int dirfd, const std::string& path, int depth) {
  auto names = orvdb::platform::folder_names(dirfd, path);
  if (!names) return fail(Error::from_engine(std::move(names.error())));
  for (const std::string& name : *names) {
    struct stat st {};
    if (fs().fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::io_errno(errno));
    if (S_ISDIR(st.st_mode)) {
      if (depth > 64) return fail(Error::io_errno(ELOOP));
      const int raw = fs().openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
      if (raw < 0) return fail(Error::io_errno(errno));
      Fd sub(raw);
      ORV_TRY(sync_at(sub.get(), path + "/" + name, depth + 1));
    } else if (S_ISREG(st.st_mode)) {
      const int raw = fs().openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
      if (raw < 0) return fail(Error::io_errno(errno));
      Fd file(raw);
      ORV_TRY(sync_fd(file.get()));
    }
  }
  return sync_fd(dirfd);
}

// A best-effort figure: a folder that can't be opened or listed adds 0, and so do subfolders
// beyond the depth limit, with no error reported. It adds up file lengths, not disk blocks, and a
// file with two hard links in the tree counts twice.
uint64_t bytes_at(const std::string& path, int depth) {
  auto folder = orvdb::platform::open_folder(path);
  if (!folder) return 0;
  auto names = orvdb::platform::folder_names(folder->get(), path);
  if (!names) return 0;
  uint64_t sum = 0;
  for (const std::string& name : *names) {
    struct stat st {};
    if (fs().fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      sum += static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode) && depth < 64) {
      sum += bytes_at(path + "/" + name, depth + 1);
    }
  }
  return sum;
}

}  // namespace

bool plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The NUL check matters because the name later goes to system calls through `c_str()`: "a", NUL,
  // "b" would pass as three characters here but act on "a" there.
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The root is synced even when the entry was already missing, so a repeat after a failed sync
// still makes the earlier removal durable. A missing root returns success with nothing to sync.
Result<void> remove_below(const std::filesystem::path& root, std::string_view name) {
  if (!plain_name(name)) return fail(Error::invalid("not a plain folder name: " + std::string(name)));
  auto folder = orvdb::platform::open_folder(root.string());
  if (!folder) {
    if (folder.error().io_error() && folder.error().io_error()->code == ENOENT) return {};
    return fail(Error::from_engine(std::move(folder.error())));
  }
  ORV_TRY(remove_at(folder->get(), std::string(name), root.string(), 0));
  return sync_fd(folder->get());
}

Result<void> make_private_folder(const std::filesystem::path& dir) {
  auto made = orvdb::platform::make_folder(dir.string());
  if (!made) return fail(Error::from_engine(std::move(made.error())));
  return {};
}

Result<void> sync_tree(const std::filesystem::path& dir) {
  auto folder = orvdb::platform::open_folder(dir.string());
  if (!folder) return fail(Error::from_engine(std::move(folder.error())));
  return sync_at(folder->get(), dir.string(), 0);
}

// An error does not prove that the rename failed: when only the sync fails, `to` is already in
// place. Only the parent of `to` is synced, which is why both paths have to share it.
Result<void> rename_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (fs().rename(from.c_str(), to.c_str()) != 0) return fail(Error::io_errno(errno));
  auto synced = orvdb::fileutil::sync_dir(to.parent_path().string(), orvdb::platform::Durability::Fsync);
  if (!synced) return fail(Error::from_engine(std::move(synced.error())));
  return {};
}

// A dangling link counts as existing. Every lstat failure gives false, a denied permission as much
// as a missing entry.
bool path_exists(const std::filesystem::path& p) {
  struct stat st {};
  return fs().lstat(p.c_str(), &st) == 0;
}

uint64_t dir_bytes(const std::filesystem::path& dir) { return bytes_at(dir.string(), 0); }

}  // namespace orvalin::sicherung

namespace orvalin::sicherung {

Result<void> copy_private_file(const std::filesystem::path& from, const std::filesystem::path& to, bool synced,
                               unsigned mode) {
  using orvdb::platform::fs;
  auto src = orvdb::fileutil::open_regular(from.string());
  if (!src) return fail(Error::from_engine(std::move(src.error())));
  auto dst = orvdb::fileutil::create_exclusive(to.string(), mode);
  if (!dst) return fail(Error::from_engine(std::move(dst.error())));
  uint64_t off = 0;
  // Each piece is written at an explicit offset, so pieces of 100 and 50 bytes land at 0 and 100.
  // If a step fails, the partial `to` remains, and another copy to that name is refused because
  // creation is exclusive.
  auto copied = orvdb::fileutil::read_pieces(*src, from.string(), [&](const uint8_t* p, size_t n) -> orvdb::Result<void> {
    ORV_TRY(orvdb::fileutil::pwrite_all(dst->get(), p, n, off));
    off += n;
    return {};
  });
  if (!copied) return fail(Error::from_engine(std::move(copied.error())));
  if (synced) {
    if (fs().fsync(dst->get()) != 0) return fail(error::Error::io_errno(errno));
  } else {
    // Start writing the copy out now, so the later sync of the whole
    // folder finds most of it on disk; only a hint, it makes nothing durable.
    orvdb::platform::start_writeback(dst->get());
  }
  // Closed by hand so that an error reported at close reaches the caller.
  auto closed = dst->close(to.string());
  if (!closed) return fail(Error::from_engine(std::move(closed.error())));
  return {};
}

Result<std::string> file_sha256(const std::filesystem::path& path) {
  auto file = orvdb::fileutil::open_regular(path.string());
  if (!file) return fail(Error::from_engine(std::move(file.error())));
  orvdb::crypto::Sha256 h;
  auto read = orvdb::fileutil::read_pieces(*file, path.string(), [&h](const uint8_t* p, size_t n) -> orvdb::Result<void> {
    h.update(std::span<const uint8_t>(p, n));
    return {};
  });
  if (!read) return fail(Error::from_engine(std::move(read.error())));
  return h.hex_digest();
}

}  // namespace orvalin::sicherung
