// Compaction: rewrites a database file into a fresh file that holds only what
// a reader of the old one sees (every live record and cell once, the block
// directory and, on request, the secondary indexes built anew), and moves it
// into place with one rename. The fresh file is built beside its target as
// "<target>.compacting" through the cell copy (cell_copy.h), checkpointed,
// verified deep, reopened and verified again before the rename.
//
//   maint::CompactOptions o;
//   o.batch_records = 10000;
//   o.rebuild_indexes = true;
//   ORV_ASSIGN(val::Val report, maint::compact_file(path, o));
//
// In place (no `output`) the fresh file keeps the database's identity, layout
// plan and key file; with `make_backup` the old file (and its layout plan)
// is first copied to "<path>.before_compact_<stamp>[_n]". With `output` the
// fresh file becomes a new database (new id, key file and layout plan, the
// whole schema replayed) and the source stays as it is.
//
// Promises after a failure: the database file is unchanged and every file the
// attempt created (work file, with `output` the key file and layout plan) is
// removed; a finished backup stays. Only when the folder sync after the
// replacing rename fails is the database already the fresh file (same
// contents). A crash leaves at most a work file, which the next open under
// the writer lock (the `remove_compaction_leftover` hook) or the next
// compaction removes. A backup name never holds an incomplete copy: copies
// are made under "<name>.part", synced and moved into place without
// replacing anything; a name whose ".part" exists counts as taken.
//
// Errors of `compact_file`:
//   NotFound "{path}" when the database file does not exist;
//   Value "compact_file() cannot be combined with readonly=True";
//   Exists "[Errno 17] File exists: '{output}'";
//   Exists "Target database already has a layout or key file ('{plan}' / '{key}')";
//   Exists "no free backup name '{path}{suffix}[_<n>]' after 1000 attempts";
//   Value "not enough free disk space for the backup copy of the compaction
//     ({needed} needed, {free} free in {folder}); free space or compact with
//     make_backup=False";
//   Corruption "Compaction target file verify failed: {errors}" and
//     "Compaction reopen verify failed: {errors}";
//   Value "realm_id must be > 0", Schema "realm {realm} already exists";
//   and the errors of locking, opening, the cell copy (also the limiter's
//   cancellation), index building, checkpoint, verification and file I/O.
// A Corruption error about the source's block directory makes compact_file
// try once more with the source opened by a full block scan.
//
// The caller guarantees: no handle of this process holds the database open
// (compaction opens its own under the writer lock); one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/limiter/config.h"
#include "engine/schema/db.h"
#include "engine/value/error.h"
#include "engine/value/val.h"

namespace orvdb::db::maint {

inline constexpr char kWorkSuffix[] = ".compacting";
inline constexpr char kBackupInfix[] = ".before_compact_";
inline constexpr uint64_t kSourceBlockCacheBytes = 16777216;  // 16 MiB
inline constexpr uint64_t kBackupMarginBytes = 1048576;       // 1 MiB
inline constexpr int kBackupNameAttempts = 1000;

struct CompactOptions {
  // The source's open options; `full_scan` opens it by a block scan.
  OpenOptions open;
  // Path of a new database; none: compact in place.
  std::optional<std::string> output;
  // Records per dense batch (below 1 counts as 1).
  uint64_t batch_records = 10000;
  // In place only: copy the old file and its layout plan first.
  bool make_backup = false;
  bool rebuild_indexes = false;
};

// The path's bytes followed by the text's.
std::string with_suffix_append(std::string_view path, std::string_view text);

// Compacts the database at `path`; the report (keys "ok", "file",
// "replaced_original", "backup", "backup_layout_plan", "before_bytes",
// "after_bytes", "saved_bytes", "records_written", "lane_records",
// "batches_written", "indexes_rebuilt", "seconds", "verify").
Result<val::Val> compact_file(const std::string& path, const CompactOptions& options);

// One attempt on an absolute path with absolute options; `created` collects
// the files made so far (emptied on success), for the caller to remove.
Result<val::Val> compact_inner(const std::string& path, const CompactOptions& options,
                               std::vector<std::string>& created);

// The work file of the handle's database, when one exists (not following a
// symbolic link).
struct Leftover {
  std::string path;
  uint64_t size = 0;
};
std::optional<Leftover> compaction_leftover(const Db& db);

// Removes the handle's work file when it is a regular file and answers its
// size; none when there is none. The caller holds the writer lock.
// Orvdb "'{work path}' is not a regular file; not removed"; Io.
Result<std::optional<uint64_t>> remove_compaction_leftover_unchecked(Db& db);

// A backup copy of the database file (and of its layout plan when it has
// one) under `path` + `suffix` (then "_2" .. "_1000"). The key file is not
// copied.
struct BackupPaths {
  std::string backup;
  std::optional<std::string> layout_plan;
};
Result<BackupPaths> backup_triad(const std::string& path, const OpenOptions& options, const config::Config& cfg,
                                 std::string_view suffix);

// Writes the leftover removal into the process-wide hook table.
void register_compaction_hooks();

}  // namespace orvdb::db::maint
