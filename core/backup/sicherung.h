// The store's side of backups: the database of a partial backup (the
// system realms as they stand, the journal rows since the previous backup
// and the current state of every cell those rows name), the copy of a
// store's database files for a full backup, and the listing and copying of
// attachment blobs between blob stores. Beside them (as `Store` members)
// live the operations that change a store as a whole: applying a part,
// replacing the database with an assembled one, resetting a mirror and
// compacting.
//
// Backups hold account hashes and token digests: every folder made here is
// 0700, every file 0600, nothing is opened through a symbolic link, and all
// file work goes through the engine's file layer. A copied file counts only
// once it and its folder are synced.
//
// The caller holds the store exclusively while a part is written: the
// journal head read at the start must be the one the exported meta realm
// carries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/attach/attach.h"
#include "core/store/error.h"
#include "core/store/model.h"
#include "core/store/restore_mark.h"
#include "engine/platform/platform.h"
#include "engine/value/val.h"

namespace orvalin::store::sicherung {

// What writing (or applying) a part covered.
struct PartInfo {
  std::vector<std::string> blobs;  // SHA-256 of each attachment among the cells, once, first met first
  uint64_t from = 0;               // the journal number the part starts after
  uint64_t to = 0;                 // the journal number it ends with
  uint64_t cells = 0;              // cells written, texts and deletions
  friend bool operator==(const PartInfo&, const PartInfo&) = default;
};

// The SHA-256 names of the blobs the store holds, ascending; empty when its
// root cannot be read. Folders that cannot be read are skipped.
std::vector<std::string> list_blobs(const attach::Blobs& blobs);

// True when the blob was copied; false when the target has it already or the
// source lacks it. The target's error otherwise.
Result<bool> copy_blob(const attach::Blobs& source, attach::Blobs& target, std::string_view sha256);

// The journal realm's fields of an entry, as the store writes them.
std::vector<orvdb::val::Val> journal_row(const model::JournalEntry& e);

// The readers of a part that `Store::apply_part` trusts no further than
// their checks.
// The part's end from its meta key 3 row (none: no such row): the field
// `value` as an unsigned 64-bit decimal text, a leading "+" allowed.
// INVALID.backup_part (`detail` "journal_head") otherwise.
Result<uint64_t> part_end(const std::optional<orvdb::val::Val>& meta_row);
// The entries of the part's journal rows read for u = head + 1 .. end
// (dicts with "_u"), parsed in order (the first parse error is returned).
// INVALID.backup_part_order (`from` head, `to` end) when end < head or the
// rows are not exactly head + 1 .. end.
Result<std::vector<model::JournalEntry>> part_entries(const std::vector<orvdb::val::Val>& rows, uint64_t head,
                                                      uint64_t end);

// The writer's lock of a database file.
using WriterLock = orvdb::platform::DbLock;

// Exchanges the database file set in the store folder `dir` for the one
// assembled in `source`: the source's blobs are copied in first, each former
// file moves to its name + ".vor_wiederherstellung_" + `stamp` (never over a
// file there), and the restore note (with `role`) stands from before the
// first move until the next writable open completes the new set (a new
// generation, that role). `writer` runs once the note is written and before
// anything moves: it lets go of the old database and hands over its
// writer's lock, held to the end. A failure before the moves removes the
// note; a failed move puts the old set back. Returns the moved-aside paths;
// nothing here opens a database, so the old one may be beyond opening.
// INVALID.file_name (`name`) for a stamp that is no plain name part.
Result<std::vector<std::filesystem::path>> exchange_db_set(const std::filesystem::path& dir,
                                                           const std::filesystem::path& source,
                                                           std::string_view stamp, std::string_view role,
                                                           const std::function<Result<WriterLock>()>& writer);

}  // namespace orvalin::store::sicherung
