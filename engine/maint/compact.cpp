/*
 * Rewrites a database into a fresh work file next to its destination, then renames that file over
 * the original or to a separate output name. compact_file resolves the paths and runs
 * compact_inner, a second time with a full scan if the source's block directory looks damaged.
 * compact_inner takes the locks, copies the schema and data through replay, verifies the result
 * before and after a reopen, and makes the backup, so the original stays untouched until the final
 * rename. Files it creates are listed in `created`, which it clears on success and compact_file
 * deletes on failure. A work file left by an interrupted run is reported or removed by separate
 * functions, one of them through a hook.
 */
#include "engine/maint/compact.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <set>
#include <utility>

#include "engine/index/build.h"
#include "engine/maint/cell_copy.h"
#include "engine/maint/checkpoint.h"
#include "engine/maint/fmt_bytes.h"
#include "engine/maint/verify.h"
#include "engine/math/math_state.h"
#include "engine/platform/fileutil.h"
#include "engine/platform/fs.h"
#include "engine/platform/platform.h"
#include "engine/schema/system.h"
#include "engine/value/crypto.h"

namespace orvdb::db::maint {

namespace {

using error::Error;
using error::Kind;
using val::Val;

// lstat does not follow links, so a dangling symlink also counts as a name that is taken.
bool exists_nofollow(const std::string& path) {
  struct stat st;
  return platform::fs().lstat(path.c_str(), &st) == 0;
}

void remove_quietly(const std::string& path) { (void)platform::fs().unlink(path.c_str()); }

// 0 stands for an error that carries no system code, so it never equals EEXIST.
int io_code(const Error& e) noexcept { return e.io_error() ? e.io_error()->code : 0; }

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A lock value for compaction's own handles: the writer lock is already held.
platform::DbLock exempt_lock(const std::string& path) {
  platform::DbLock lock = platform::DbLock::none(path);
  lock.exempt = true;
  return lock;
}

// Closes a handle on every way out; the first close wins.
struct Closing {
  Db::Handle db;
  bool commit = false;
  // `commit` is read only here, so the owner can still switch it off after a failure and have the
  // handle closed without committing.
  ~Closing() {
    if (db) (void)db->close(commit);
  }
};

// The verification report's "ok" as the value printer's truth.
Result<void> require_ok(const Val& report, const char* what) {
  const Val* ok = report.get("ok");
  // A report without an "ok" entry counts as failed.
  if (ok && ok->is_truthy()) return {};
  const Val* errors = report.get("errors");
  return fail(Error::corruption(std::string(what) + (errors ? errors->py_repr() : std::string())));
}

// Copies `source` to `target` through "<target>.part" so that the target
// name only ever holds a complete, synced copy. Exists when the ".part" or
// the target is taken.
Result<void> copy_in(const std::string& source, const std::string& target, platform::Durability d) {
  const std::string part = with_suffix_append(target, ".part");
  if (auto c = platform::durable_copy(source, part, d); !c) {
    // Ours unless the name was taken: a failed folder sync leaves the copy.
    if (c.error().kind() != Kind::Exists) remove_quietly(part);
    return fail(std::move(c).error());
  }
  if (auto r = fileutil::rename_no_replace(part, target); !r) {
    remove_quietly(part);
    // Turned into Kind::Exists, which backup_triad takes as a sign to try the next name.
    if (io_code(r.error()) == EEXIST) return fail(Kind::Exists, "[Errno 17] File exists: '" + error::path_text(target) + "'");
    return fail(std::move(r).error().at_path(target));
  }
  // The new name is sure to survive a crash only once its folder is synced.
  if (auto s = fileutil::sync_dir(fileutil::parent_dir(target), d); !s) return fail(std::move(s).error().at_path(target));
  return {};
}

// The schema of the source as ordinary schema operations on the target.
Result<void> replay_schema(Db& source, Db& target) {
  // Realms go first, because each shape names the realm it belongs to. The default shape id is
  // stored along with the realm, before that shape exists in the target.
  for (const auto& [id, def] : source.realms) {
    if (id == nat::Nat(0)) return fail(Error::value("realm_id must be > 0"));
    if (target.realms.contains(id)) return fail(Kind::Schema, "realm " + id.to_string() + " already exists");
    ORV_TRY(target.store_realm_def(id, def.name, def.description, def.default_shape_id, def.base_reserve_to));
  }
  for (const auto& [id, def] : source.shapes)
    ORV_TRY(target.create_shape(id, def.realm_id, def.name, def.fields, def.description));
  // Layouts, extensions, indexes and MATH states are taken as the snapshot
  // carries them: every field, already checked when the source defined them.
  Val rest = source.export_schema();
  // Realms and shapes were created above, so their lists are emptied to keep the import from
  // meeting them a second time.
  rest.set("realms", Val::list());
  rest.set("shapes", Val::list());
  ORV_TRY(target.import_schema(rest));
  // Marks the schema as changed when anything at all was carried over, so an entirely empty source
  // leaves the flag as it was.
  if (!source.realms.empty() || !source.shapes.empty() || !target.layouts.empty() || !target.indexes.empty() ||
      !target.extensions.empty() || !source.hooks->math_export(source).empty())
    target.schema_dirty = true;
  return {};
}

struct Counters {
  CopyStats stats;
};

Result<void> replay(Db& source, Db& target, const CompactOptions& options, uint64_t batch, const std::string& folder,
                    Counters& counters) {
  // Set before the copying, so the target works under the source's size limit and not its own.
  // With an output, the schema comes next, since the records need their realms and shapes; in
  // place, the work file shares the source's layout file.
  if (target.max_db_size != source.max_db_size) ORV_TRY(target.set_max_db_size(source.max_db_size, false));
  if (options.output) ORV_TRY(replay_schema(source, target));

  // The set merges dense and sparse keys, so a lane that has both is copied once and a lane with
  // only one kind is not missed.
  std::set<LaneKey> keys;
  for (const auto& entry : source.dense) keys.insert(entry.first);
  for (const auto& entry : source.sparse) keys.insert(entry.first);
  DbSink sink(target);
  for (const LaneKey& key : keys) ORV_TRY(compact_key(source, sink, key, batch, folder, counters.stats, CopyScope{}));

  // Built after the data is in and without a commit of their own; the checkpoint below commits
  // them.
  if (options.rebuild_indexes && !target.indexes.empty())
    ORV_TRY(index::build_indexes(target, std::nullopt, /*commit=*/false));
  // Must come before checkpoint(), which keeps a pending request but would otherwise ask for the
  // lower level.
  target.pending_flush_mode = kFlushCompaction;
  ORV_TRY(checkpoint(target));
  // Checks the target through the handle that wrote it. compact_inner verifies again through a new
  // handle.
  ORV_ASSIGN(const Val report, verify(target, true));
  return require_ok(report, "Compaction target file verify failed: ");
}

Result<uint64_t> size_of(const std::string& path) {
  struct stat st;
  if (platform::fs().stat(path.c_str(), &st) != 0)
    return fail(Error::io_path(error::IoError::from_errno(errno), path));
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

std::string with_suffix_append(std::string_view path, std::string_view text) {
  std::string out(path);
  out += text;
  return out;
}

Result<val::Val> compact_file(const std::string& given, const CompactOptions& options) {
  // Paths are made absolute once, here, so both attempts and all derived names refer to the same
  // files.
  ORV_ASSIGN(const std::string path, platform::absolute(given));
  struct stat st;
  if (platform::fs().stat(path.c_str(), &st) != 0) return fail(Kind::NotFound, error::path_text(path));
  CompactOptions opts = options;
  ORV_ASSIGN(opts.open, options.open.absolutized());
  if (opts.open.readonly) return fail(Error::value("compact_file() cannot be combined with readonly=True"));
  if (opts.output) {
    ORV_ASSIGN(opts.output, platform::absolute(*opts.output));
  }

  auto attempt = [&]() -> Result<val::Val> {
    // A new list for each attempt, so the second one never deletes by the first one's records.
    std::vector<std::string> created;
    auto r = compact_inner(path, opts, created);
    // Newest first, so the work file goes before the layout and key files it depends on.
    if (!r)
      for (auto it = created.rbegin(); it != created.rend(); ++it) remove_quietly(*it);
    return r;
  };
  auto first = attempt();
  // A source already opened with a full scan did not rely on the directory, so a second attempt
  // would gain nothing.
  if (first || opts.open.full_scan) return first;
  const Error& e = first.error();
  // Recognised by kind and message text, so rewording those messages elsewhere would silently turn
  // off the retry.
  const bool directory_damage = e.kind() == Kind::Corruption &&
                                (e.message().starts_with("block directory") ||
                                 e.message().find("contradicts its directory entry") != std::string::npos);
  if (!directory_damage) return first;
  opts.open.full_scan = true;
  return attempt();
}

Result<val::Val> compact_inner(const std::string& path, const CompactOptions& options,
                               std::vector<std::string>& created) {
  // A batch size of 0 is raised to 1.
  const uint64_t batch = std::max<uint64_t>(options.batch_records, 1);
  const std::string& target_path = options.output ? *options.output : path;
  // The work file sits in the destination's folder, so the final step is a rename within one
  // folder and not a copy.
  const std::string work = with_suffix_append(target_path, kWorkSuffix);
  const std::string folder = fileutil::parent_dir(work);

  ORV_ASSIGN(const config::Config cfg, options.open.resolve_config(path));
  const platform::Durability durability = cfg.database.durability;
  // The locks are held until the function returns, through verification, backup and rename. The
  // handles opened below therefore use exempt locks, as the writer lock is already taken.
  ORV_ASSIGN(platform::DbLock lock, platform::DbLock::acquire(path, cfg.lock.timeout_ms, cfg.lock.enabled));
  platform::DbLock output_lock;
  if (options.output) {
    auto l = platform::DbLock::acquire(*options.output, cfg.lock.timeout_ms, cfg.lock.enabled);
    if (!l) return fail(std::move(l).error().at_path(*options.output));
    output_lock = std::move(*l);
    // Checked while holding the output's lock, so another process that respects the lock cannot
    // create the database in between.
    if (exists_nofollow(*options.output))
      return fail(Kind::Exists, "[Errno 17] File exists: '" + error::path_text(*options.output) + "'");
  }
  // A work file from an interrupted run is removed under the lock. If that fails, the compaction
  // stops before reading anything.
  if (exists_nofollow(work) && platform::fs().unlink(work.c_str()) != 0)
    return fail(Error::io_path(error::IoError::from_errno(errno), work));

  ORV_ASSIGN(const uint64_t before_bytes, size_of(path));
  const auto started = std::chrono::steady_clock::now();

  Closing source;
  ORV_ASSIGN(source.db, Db::open_locked(path, options.open, cfg, exempt_lock(path)));
  // Only lowers the cache: a setting below the cap stays as configured.
  source.db->config.cache.block_cache_bytes =
      std::min<uint64_t>(source.db->config.cache.block_cache_bytes, kSourceBlockCacheBytes);

  OpenOptions work_opts = options.open;
  work_opts.internal = true;
  // The full scan is meant for a damaged source; the work file is new and has its own directory.
  work_opts.full_scan = false;
  if (!options.output) {
    // In place, the work file keeps using the source's layout and key files. They are not added to
    // `created`, so a failure cannot delete them.
    work_opts.layout_path = source.db->system.layout_path;
    work_opts.key_path = source.db->system.key_path;
    // Listed before the write, so a half-written file is removed as well.
    created.push_back(work);
    ORV_TRY(system::write_initial_db(work, system::initial_record_from(source.db->system.record, true), durability));
  } else {
    const std::string& output = *options.output;
    ORV_ASSIGN(const auto sides, options.open.sidecars(output, cfg));
    const auto& [plan_path, key_path] = sides;
    // A new database must not take over side files that already belong to something else, so
    // either one stops the run before anything is created.
    if (exists_nofollow(plan_path) || exists_nofollow(key_path))
      return fail(Kind::Exists, "Target database already has a layout or key file ('" + error::path_text(plan_path) +
                                    "' / '" + error::path_text(key_path) + "')");
    ORV_TRY(validate_paths(output, plan_path, key_path));
    work_opts.layout_path = plan_path;
    work_opts.key_path = key_path;
    ORV_ASSIGN(const std::string db_id, crypto::uuid4());
    const std::string db_name = error::path_text(platform::file_name(output));
    // The key is listed only after key_create succeeded, so a key file that was there first is not
    // deleted on failure.
    ORV_ASSIGN(const system::SecretKey key, system::key_create(key_path, db_id, db_name, durability));
    created.push_back(key_path);
    // The plan starts with an empty schema sealed under the new id and key, and the digest of that
    // entry goes into the bootstrap record. The real schema arrives later, through replay_schema.
    ORV_ASSIGN(const std::string schema_text, system::empty_schema().to_json());
    ORV_ASSIGN(const Val entry, system::seal_entry(db_id, 0, bytes_of(schema_text), key.bytes()));
    ORV_ASSIGN(const std::string envelope, system::envelope_bytes(db_id, std::span(&entry, 1), key.bytes()));
    // Created exclusively: a plan that appeared since the check is never
    // replaced.
    if (auto w = fileutil::write_file_durable(plan_path, envelope, /*no_replace=*/true); !w) {
      // A failed folder sync leaves the plan at its name; a plan that was
      // there first is not ours.
      if (w.error().kind() != Kind::Exists && io_code(w.error()) != EEXIST) created.push_back(plan_path);
      return fail(std::move(w).error().at_path(plan_path));
    }
    created.push_back(plan_path);
    ORV_ASSIGN(const std::string digest, system::entry_digest(entry));
    const Val record = system::bootstrap_record(db_id, db_name, error::path_text(platform::file_name(plan_path)),
                                                error::path_text(platform::file_name(key_path)), 0, digest,
                                                now_ns());
    created.push_back(work);
    if (auto w = system::write_initial_db(work, record, durability); !w)
      return fail(std::move(w).error().at_path(output));
  }

  Counters counters;
  {
    // Closes with a commit at the end of this scope, which has to happen before the file is opened
    // again below.
    Closing target{.db = nullptr, .commit = true};
    ORV_ASSIGN(target.db, Db::open_locked(work, work_opts, cfg, exempt_lock(work)));
    math::state(*target.db).math_bypass = true;
    target.db->cache_written_indexes = false;
    auto replayed = replay(*source.db, *target.db, options, batch, folder, counters);
    if (!replayed) {
      // Nothing further from a failed replay should be committed when the handle closes.
      target.commit = false;
      return fail(std::move(replayed).error());
    }
  }
  (void)source.db->close(false);
  // The source handle is released before its file is copied for the backup or replaced.
  source.db.reset();

  Val verify_report;
  {
    // Closing does not pass on the result of a close, so reading the file again through a new
    // handle is what proves that the target was written completely.
    Closing reopened;
    ORV_ASSIGN(reopened.db, Db::open_locked(work, work_opts, cfg, exempt_lock(work)));
    ORV_ASSIGN(verify_report, verify(*reopened.db, true));
    ORV_TRY(require_ok(verify_report, "Compaction reopen verify failed: "));
  }
  // Measured after both handles are closed, when the work file has its final length.
  ORV_ASSIGN(const uint64_t after_bytes, size_of(work));

  Val backup, backup_plan;
  if (!options.output && options.make_backup) {
    const std::string db_folder = fileutil::parent_dir(path);
    const std::optional<uint64_t> free = platform::free_space(db_folder);
    // The sum stops at the largest 64-bit value instead of wrapping round to a small number that
    // would pass the check.
    const uint64_t needed = before_bytes > std::numeric_limits<uint64_t>::max() - kBackupMarginBytes
                                ? std::numeric_limits<uint64_t>::max()
                                : before_bytes + kBackupMarginBytes;
    // When the free space cannot be determined, the copy is tried anyway and reports its own
    // error.
    if (free && *free < needed)
      return fail(Error::value("not enough free disk space for the backup copy of the compaction (" +
                               fmt_bytes(before_bytes) + " needed, " + fmt_bytes(*free) + " free in " +
                               error::path_text(db_folder) + "); free space or compact with make_backup=False"));
    // Made only after the work file passed verification and before the original is replaced.
    ORV_ASSIGN(const BackupPaths copies,
               backup_triad(path, options.open, cfg, std::string(kBackupInfix) + platform::local_timestamp()));
    backup = Val(copies.backup);
    if (copies.layout_plan) backup_plan = Val(*copies.layout_plan);
  }

  if (!options.output) {
    ORV_TRY(platform::atomic_replace(work, path, durability));
  } else {
    // The output name was free under its lock; a file that appeared there
    // anyway is never replaced.
    if (auto r = fileutil::rename_no_replace(work, *options.output); !r)
      return fail(std::move(r).error().at_path(*options.output));
    // Until its folder is synced the new database may vanish in a crash; on
    // failure it goes with its side files, as if never made.
    created.back() = *options.output;
    if (auto s = fileutil::sync_dir(fileutil::parent_dir(*options.output), durability); !s)
      return fail(std::move(s).error().at_path(*options.output));
  }
  // The result is in place, so from here on compact_file must not remove anything.
  created.clear();

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  Val lanes = Val::dict();
  lanes.set("NL", Val(counters.stats.lane_nl));
  lanes.set("NR", Val(counters.stats.lane_nr));
  Val report = Val::dict();
  report.set("ok", Val(true));
  report.set("file", Val(target_path));
  report.set("replaced_original", Val(!options.output));
  report.set("backup", std::move(backup));
  report.set("backup_layout_plan", std::move(backup_plan));
  report.set("before_bytes", Val(before_bytes));
  report.set("after_bytes", Val(after_bytes));
  // Signed 128-bit arithmetic, because a file can grow: 100 bytes before and 130 after give -30,
  // where unsigned subtraction would wrap. With a separate output nothing is saved, so the value
  // is null.
  report.set("saved_bytes", options.output ? Val() : Val::int_(static_cast<__int128>(before_bytes) -
                                                                static_cast<__int128>(after_bytes)));
  report.set("records_written", Val(counters.stats.records));
  report.set("lane_records", std::move(lanes));
  report.set("batches_written", Val(counters.stats.batches));
  report.set("indexes_rebuilt", Val(options.rebuild_indexes));
  report.set("seconds", Val(seconds));
  report.set("verify", std::move(verify_report));
  return report;
}

// Only looks and reports name and size. A failed lstat, whatever its reason, counts as no
// leftover, unlike in the removal below.
std::optional<Leftover> compaction_leftover(const Db& db) {
  const std::string work = with_suffix_append(db.path, kWorkSuffix);
  struct stat st;
  if (platform::fs().lstat(work.c_str(), &st) != 0) return std::nullopt;
  return Leftover{work, static_cast<uint64_t>(st.st_size)};
}

Result<std::optional<uint64_t>> remove_compaction_leftover_unchecked(Db& db) {
  const std::string work = with_suffix_append(db.path, kWorkSuffix);
  struct stat st;
  if (platform::fs().lstat(work.c_str(), &st) != 0) {
    // No leftover is a normal result, returned as an empty optional; other errors are passed on.
    if (errno == ENOENT) return std::optional<uint64_t>();
    return fail(Error::io_path(error::IoError::from_errno(errno), work));
  }
  // As lstat does not follow links, a symlink is refused here too, along with folders and devices.
  if (!S_ISREG(st.st_mode)) {
    std::string msg = "'";
    msg += error::path_text(work);
    msg += "' is not a regular file; not removed";
    return fail(Error::orvdb(std::move(msg)));
  }
  if (platform::fs().unlink(work.c_str()) != 0) return fail(Error::io_path(error::IoError::from_errno(errno), work));
  // The removal must not come back after a crash once the open went on.
  (void)fileutil::sync_dir(fileutil::parent_dir(work), db.config.database.durability);
  // The size was read before the unlink, so the caller learns how many bytes the file had.
  return std::optional<uint64_t>(static_cast<uint64_t>(st.st_size));
}

Result<BackupPaths> backup_triad(const std::string& path, const OpenOptions& options, const config::Config& cfg,
                                 std::string_view suffix) {
  const platform::Durability durability = cfg.database.durability;
  ORV_ASSIGN(const auto sides, options.sidecars(path, cfg));
  const std::string& plan = sides.first;
  // The layout plan is optional: without one only the database file is copied, and only its name
  // has to be free.
  const bool has_plan = exists_nofollow(plan);
  auto taken = [](const std::string& name) {
    return exists_nofollow(name) || exists_nofollow(with_suffix_append(name, ".part"));
  };
  // Tries the plain suffix first, then adds "_2", "_3" and so on up to the limit.
  for (int n = 1; n <= kBackupNameAttempts; ++n) {
    std::string candidate = with_suffix_append(path, suffix);
    if (n > 1) {
      candidate += '_';
      candidate += std::to_string(n);
    }
    const std::string candidate_plan = system::default_sidecars(candidate).first;
    // Both names must be free together, so that the database copy and its plan always share the
    // same number. A ".part" file counts as taken, since another copy may be using it.
    if (taken(candidate) || (has_plan && taken(candidate_plan))) continue;
    if (auto c = copy_in(path, candidate, durability); !c) {
      // Someone took the name after the check, so the next number is tried. Other errors end the
      // search.
      if (c.error().kind() == Kind::Exists) continue;
      return fail(std::move(c).error());
    }
    if (!has_plan) return BackupPaths{candidate, std::nullopt};
    auto c = copy_in(plan, candidate_plan, durability);
    if (c) return BackupPaths{candidate, candidate_plan};
    // A database copy without its plan is not kept, whether the next name is tried or the error is
    // returned.
    remove_quietly(candidate);
    if (c.error().kind() == Kind::Exists) continue;
    return fail(std::move(c).error());
  }
  return fail(Kind::Exists, "no free backup name '" + error::path_text(path) + std::string(suffix) +
                                "[_<n>]' after " + std::to_string(kBackupNameAttempts) + " attempts");
}

void register_compaction_hooks() {
  db::register_hooks([](Hooks& h) {
    // The hook has no place for the removed size, so it passes on only success or the error.
    h.remove_compaction_leftover = [](StorageDb& db) -> Result<void> {
      ORV_TRY(remove_compaction_leftover_unchecked(Db::of(db)));
      return {};
    };
  });
}

}  // namespace orvdb::db::maint
