// Folder work inside a backup root: the check that a name from a book is one
// plain path component, removal of an item folder that never follows a
// symbolic link, the sync of a finished folder, its size, and the private
// folders the backups live in. Every call goes through the engine's file
// layer, so the fault layer sees it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/store/error.h"

namespace orvalin::sicherung {

// Not empty, not "." or "..", no "/" and no NUL: a name that joined to a
// folder stays directly inside it.
bool plain_name(std::string_view name);

// Removes root/name with everything below it, unlinking links instead of
// following them, then syncs the root. A missing entry is no failure; a name
// that is not plain is refused (INVALID) and nothing is touched.
Result<void> remove_below(const std::filesystem::path& root, std::string_view name);

// The folder and its missing parents, new ones 0700.
Result<void> make_private_folder(const std::filesystem::path& dir);

// Syncs every regular file and folder below `dir` and `dir` itself, so that
// a rename of `dir` publishes only content that is on disk.
Result<void> sync_tree(const std::filesystem::path& dir);

// Renames `from` to `to` (a folder or file in the same parent) and syncs the
// parent.
Result<void> rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether the path exists (as anything, links included).
bool path_exists(const std::filesystem::path& p);

// The sum of the sizes of the regular files below `dir`; links are not
// followed, unreadable entries count nothing.
uint64_t dir_bytes(const std::filesystem::path& dir);

}  // namespace orvalin::sicherung

namespace orvalin::sicherung {

// Copies the regular file `from` (not through a link) to the new file `to`
// (created exclusively with `mode`) and, unless told not to, syncs it. An
// unsynced copy is for a folder that `sync_tree` syncs whole before it is
// published. The copy ends at the size `from` had when it was opened.
Result<void> copy_private_file(const std::filesystem::path& from, const std::filesystem::path& to, bool synced = true,
                               unsigned mode = 0600);

// The SHA-256 (64 lower-case hex digits) of the regular file at `path`,
// opened without following a link and read to the size it had when opened:
// a link to a device or a FIFO planted in a backup folder is refused (an
// I/O error) instead of being read without end.
Result<std::string> file_sha256(const std::filesystem::path& path);

}  // namespace orvalin::sicherung
