// The file set of a store's database, and the note a restore keeps in the
// store folder while it exchanges one file set for another. A process cut
// during the exchange leaves the note; the next writable open reads it and
// brings the folder back to one whole set: the old one when the new
// database file had not arrived yet, else the new one, which the open then
// completes (new generation, the former role) before the note goes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/error.h"

namespace orvalin::store::sicherung {

// The file set of a database: P, P + ".layout.enc", P + ".layout.key".
std::vector<std::filesystem::path> db_files(const std::filesystem::path& db_file);

// The name a replaced database file is moved to: its path followed by
// ".vor_wiederherstellung_" and the stamp.
std::filesystem::path moved_aside(const std::filesystem::path& file, std::string_view stamp);

struct RestoreMark {
  std::string stamp;                 // the moved-aside names' stamp
  std::string role;                  // the replaced store's role name
  std::vector<std::string> present;  // file names of the old set that existed
  friend bool operator==(const RestoreMark&, const RestoreMark&) = default;
};

// P + ".wiederherstellung".
std::filesystem::path restore_mark_path(const std::filesystem::path& db_file);
// Written durably (0600, through ".part", folder synced) and never over an
// existing note.
Result<void> write_restore_mark(const std::filesystem::path& db_file, const RestoreMark& mark);
// None when there is no note; INVALID.restore_mark (`path`) when it cannot be
// read as one.
Result<std::optional<RestoreMark>> read_restore_mark(const std::filesystem::path& db_file);
// Removes the note and syncs the folder; no note is no error.
Result<void> remove_restore_mark(const std::filesystem::path& db_file);
// Brings an interrupted exchange to one whole file set. False: the old set
// stands under its own names; true: the new set stands and the open has to
// complete it. The caller holds the database's writer lock. A store whose
// database file is neither in place nor moved aside gives
// INVALID.restore_incomplete (`path`) and keeps the note.
Result<bool> settle_restore(const std::filesystem::path& db_file, const RestoreMark& mark);

}  // namespace orvalin::store::sicherung
