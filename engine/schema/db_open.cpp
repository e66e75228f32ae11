// Opening a database: the writer lock, the choice of superblock, the
// uncommitted tail, the storage state, the layout key and the sealed schema.
// An open changes the file only by cutting a tail it can prove uncommitted,
// and only under the lock.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/platform/fs.h"
#include "engine/platform/platform.h"
#include "engine/schema/system.h"
#include "engine/schema/db.h"
#include "engine/schema/open_refusal.h"
#include "engine/storage/format.h"
#include "engine/schema/internal.h"

namespace orvdb::db {

namespace {

using internal::num;

using error::Error;
using error::Kind;

// Bounds the attempts of an open without lock. Only a failure that carries a retry hint leads to
// another attempt, so this limit is reached only when the hint keeps changing from one attempt to
// the next.
constexpr int kOpenAttempts = 12;
// Bounds how often one attempt of a reader may move forward to a newer superblock. After that the
// attempt fails with a retry hint, and open_locked decides whether to start over.
constexpr int kCatchUps = 64;

// This text and kNoUsable are both written into refusals and searched for by the two predicates
// below, so each must stay a phrase that other corruption messages do not contain.
constexpr std::string_view kAmbiguous = ". The commit boundary is ambiguous: ";
constexpr std::string_view kNoUsable = "; no usable superblock. Nothing was changed; ";

// Text of a record cell, empty when absent or not text.
std::string cell_text(const val::Val& record, std::string_view key) {
  const val::Val* cells = record.get("cells");
  const val::Val* v = cells ? cells->get(key) : nullptr;
  const std::string* s = v ? v->if_str() : nullptr;
  return s ? *s : std::string();
}

// The sleep after a failed attempt (1-based) of an open without lock.
std::chrono::milliseconds retry_sleep(int attempt) {
  // Gives 2, 4, 8, 16 and 32 ms after attempts 1 to 5 and 64 ms from the sixth on. No sleep
  // follows the last attempt, so twelve attempts sleep 62 + 6 * 64 = 446 ms in all.
  return std::chrono::milliseconds(attempt <= 5 ? (1 << attempt) : 64);
}

}  // namespace

// Tests the kind as well as the text, so an error of another kind with the same message does not
// count.
bool is_ambiguous_boundary(const error::Error& e) {
  return e.kind() == Kind::Corruption && e.message().find(kAmbiguous) != std::string::npos;
}

bool is_no_usable_superblock(const error::Error& e) {
  return e.kind() == Kind::Corruption && e.message().find(kNoUsable) != std::string::npos;
}

// The file must exist before a lock is asked for, so that a mistyped path leaves no lock file
// behind. A reader keeps the empty lock from DbLock::none.
Result<Db::Handle> Db::open_with(const std::string& given, const OpenOptions& options) {
  ORV_ASSIGN(std::string path, platform::absolute(given));
  struct stat st;
  if (platform::fs().stat(path.c_str(), &st) != 0) return fail(Kind::NotFound, error::path_text(path));
  ORV_ASSIGN(OpenOptions opts, options.absolutized());
  ORV_ASSIGN(config::Config cfg, opts.resolve_config(path));
  platform::DbLock lock = platform::DbLock::none(path);
  if (!opts.readonly) {
    ORV_ASSIGN(lock, platform::DbLock::acquire(path, cfg.lock.timeout_ms, cfg.lock.enabled));
  }
  ORV_ASSIGN(Handle db, open_locked(path, opts, cfg, std::move(lock)));
  // Upkeep only; the database is open either way.
  if (db->lock.held()) (void)db->hooks->remove_compaction_leftover(*db);
  if (!db->readonly) (void)db->hooks->cleanup_exchange(*db);
  return db;
}

// A held or exempt lock means a single attempt, whose hint is dropped. Otherwise success, or a
// failure without hint, is returned at once. A hint equal to the previous one shows that nothing
// moved, so that failure is final too; a changed hint leads to a sleep and another attempt.
Result<Db::Handle> Db::open_locked(const std::string& path, const OpenOptions& options, const config::Config& cfg,
                                   platform::DbLock lock) {
  if (lock.held() || lock.exempt) {
    RetryHint hint;
    return open_attempt(path, options, cfg, std::move(lock), hint);
  }
  // Without the lock a writer in another process may be publishing while we
  // read: retry as long as what we see keeps moving.
  RetryHint previous;
  for (int attempt = 1;; ++attempt) {
    RetryHint hint;
    auto opened = open_attempt(path, options, cfg, platform::DbLock::none(path), hint);
    if (opened || !hint) return opened;
    if (attempt >= 2 && hint == previous) return opened;
    if (attempt == kOpenAttempts) break;
    previous = hint;
    std::this_thread::sleep_for(retry_sleep(attempt));
  }
  return fail(Kind::Locked, "a concurrent writer published new schema generations during each of " +
                                num(kOpenAttempts) +
                                " attempts to open the database without lock (readonly or lock disabled); retry "
                                "the open later");
}

// Judges the superblocks, builds the Db at the chosen commit boundary, loads record and key, then
// looks for the layout entry that the record names. The hint is set only where the plan is ahead
// of the record and no lock rules out another writer; other failures leave it empty and so end the
// retries.
Result<Db::Handle> Db::open_attempt(const std::string& path, const OpenOptions& options, const config::Config& cfg,
                                    platform::DbLock lock, RetryHint& hint) {
  ORV_ASSIGN(auto sides, options.sidecars(path, cfg));
  ORV_TRY(validate_paths(path, sides.first, sides.second));
  const bool readonly = options.readonly;
  ORV_ASSIGN(platform::Fd fd, platform::open_existing(path, !readonly));
  ORV_ASSIGN(const uint64_t file_len, platform::file_size(fd.get()));
  if (file_len < format::kBlocksStart) {
    return fail(Error::corruption("file is shorter than the superblock area (" + num(file_len) + " < " +
                                  num(format::kBlocksStart) + " bytes): not an Orvdb " + format::kVersionText +
                                  " database or truncated"));
  }
  // A read-only view starts at the superblock area and is extended to what
  // the open may see; a writable one covers the file and is cut below.
  storage::Storage st(fd.release(), readonly ? format::kBlocksStart : file_len, cfg.database.durability, readonly);
  ORV_ASSIGN(Slots slots, read_slots(st));
  const Judgement judged = judge_superblocks(slots, file_len);
  const std::string problems = judged.problems.value_or("");
  if (!judged.usable) {
    return fail(Error::corruption(problems + std::string(kNoUsable) +
                                  "inspect with Orvdb.inspect_tail() and run repair_file()"));
  }
  const uint64_t g = judged.state.generation;
  uint64_t b = judged.state.commit_boundary;
  // Length of the tail. The subtraction is unsigned and needs a boundary no greater than file_len,
  // the length also given to judge_superblocks.
  const uint64_t n = file_len - b;

  std::vector<std::string> notes;
  if (!judged.clean) {
    // Comes down to this: a reader goes on with a warning in either case, a writer only if
    // judged.newest holds and nothing follows the boundary. A writer that finds even one byte
    // there is refused, since cutting it could lose committed data.
    if ((!judged.newest && readonly) || (judged.newest && (n == 0 || readonly))) {
      notes.push_back(problems + "; opened at superblock generation " + num(g) + " (commit boundary " + num(b) + ")");
    } else {
      return fail(Error::corruption(
          problems + std::string(kAmbiguous) + "the " + num(n) + " bytes after the boundary " + num(b) +
          " of the usable superblock (generation " + num(g) +
          ") may contain committed data. Nothing was changed. Open with readonly=True to read the state of the "
          "usable superblock, or run repair_file() with keep_uncommitted=True (keep these blocks) or "
          "allow_data_loss=True (discard them)"));
    }
  }
  if (n > 0 && !readonly && !lock.held() && !lock.exempt) {
    return fail(Kind::Locked, num(n) + " uncommitted bytes after the commit boundary " + num(b) +
                                  " (possibly from a concurrent writer); with the lock disabled they cannot be "
                                  "discarded safely. Open with the lock enabled or readonly=True");
  }
  // Read-only: the tail stays in the file but out of sight.
  if (readonly) ORV_TRY(st.extend_view(b));

  // The storage and the lock move into the Db here, so later code must ask db->storage and
  // db->lock, not st and lock.
  auto db = std::make_unique<Db>(path, std::move(st), std::move(lock), cfg, options);
  db->hooks = &system::hooks();
  db->system.layout_path = std::move(sides.first);
  db->system.key_path = std::move(sides.second);
  db->active_slot = judged.slot;
  db->current_super = judged.state;
  // The slot not chosen: 0 when slot 1 is active, 1 when slot 0 is. It stays empty if that slot
  // could not be read.
  db->previous_super = slots[1 - judged.slot].state;
  db->pending_checkpoint = judged.state.checkpoint;
  db->data_end = b;
  db->next_block_id = judged.state.next_block_id;
  // Starting values, to be set before the blocks are loaded: a limit stored in the file replaces
  // this default later in the open.
  db->max_db_size = kDefaultMaxDbSize;
  db->checkpoint_info = val::Val::dict();
  db->pending_flush_mode = kFlushNone;

  ORV_ASSIGN(val::Val record, db->load_storage_state(b));
  const std::string bound_name = cell_text(record, "2");
  // Checked before the key is loaded, so a renamed file is reported as such even if its sidecars
  // no longer lie beside it. Internal opens skip the check.
  if (!options.internal && !platform::stored_name_is(path, bound_name)) {
    return fail(Error::corruption("DB file name '" + error::path_text(platform::file_name(path)) +
                                  "' does not match the name '" + bound_name +
                                  "' bound in R0,u1: the database file must keep the name it was created with "
                                  "(rename it back, or create a copy under a new name with compact_file(output=...))"));
  }
  db->system.record = std::move(record);
  const std::string db_id = db->system.db_id();

  ORV_ASSIGN(db->system.key, system::key_load(db->system.key_path, db_id, bound_name));
  if (auto w = system::key_permission_warning(db->system.key_path)) notes.push_back(std::move(*w));

  const val::Val* in_force = nullptr;
  for (int catch_ups = 0;;) {
    // Read anew on each pass, since the writer being followed may have replaced the plan as well.
    // This also ends the life of the entry in_force pointed to, hence the reset below.
    ORV_ASSIGN(db->system.entries, system::read_envelope(db->system.layout_path, db_id, db->system.key.bytes()));
    ORV_ASSIGN(const uint64_t generation, db->system.generation());
    const std::string hash = cell_text(db->system.record, "6");
    in_force = nullptr;
    int matches = 0;
    // An empty plan must not pass for one that is ahead of the record, so the flag starts false
    // for it. An entry whose generation cannot be read clears it too.
    bool all_newer = !db->system.entries.empty();
    for (const val::Val& e : db->system.entries) {
      auto eg = system::entry_generation(e);
      auto digest = system::entry_digest(e);
      // Generation and hash must both agree, and for exactly one entry; two matches are refused
      // like none. With the record at generation 0 and a single entry at 1, matches stays 0 and
      // all_newer stays true.
      if (eg && digest && *eg == generation && *digest == hash) {
        ++matches;
        in_force = &e;
      }
      if (!eg || *eg <= generation) all_newer = false;
    }
    if (matches == 1) break;
    const Error no_plan = Error::corruption("no layout plan matching R0,u1 generation and hash");
    // A plan ahead of the record: a writer elsewhere is between writing the
    // plan and publishing its superblock.
    if (!(all_newer && !db->lock.held() && !db->lock.exempt)) return fail(no_plan);
    // Only a reader follows the writer in place. A writer without lock falls through to the hint
    // and starts again with a fresh attempt.
    if (readonly && catch_ups < kCatchUps) {
      ORV_ASSIGN(auto newer, db->newer_clean_superblock(b));
      if (newer) {
        const uint64_t nb = newer->state.commit_boundary;
        // The view has to reach the new boundary before the scan reads the blocks between b and
        // nb. The scan continues from the current record, so blocks before b are not scanned
        // again.
        ORV_TRY(db->storage.extend_view(nb));
        ORV_ASSIGN(val::Val caught, db->open_scan_range(b, nb, db->system.record));
        db->system.record = std::move(caught);
        db->previous_super = newer->other.state;
        db->active_slot = newer->slot;
        db->current_super = newer->state;
        db->pending_checkpoint = newer->state.checkpoint;
        // Taking the maximum keeps the next block id from going backwards while catching up.
        db->next_block_id = std::max(db->next_block_id, newer->state.next_block_id);
        db->data_end = nb;
        b = nb;
        // The key was loaded for the first id and the envelope is read with it, so the record must
        // not switch to another database halfway.
        if (db->system.db_id() != db_id) return fail(Error::corruption("R0,u1 database id changed during the open"));
        ++catch_ups;
        continue;
      }
    }
    // Records the position reached, including steps forward made in this attempt. The caller
    // compares it with that of the attempt before.
    hint = std::pair(db->current_super.generation, b);
    return fail(no_plan);
  }

  db->system.entry_in_force = *in_force;
  ORV_ASSIGN(val::Val schema_value, system::open_entry(db_id, db->system.entry_in_force, db->system.key.bytes()));
  ORV_TRY(db->import_schema(schema_value));
  ORV_TRY(db->hooks->validate_math_layout_state(*db));
  ORV_TRY(db->check_segment_plausibility());

  // The cut waits until the checks above have passed, so a refusal by one of them leaves the tail
  // in the file. Only readers move b forward, so for a writer n and b still belong together.
  if (n > 0 && !readonly) {
    ORV_TRY(db->storage.truncate(b));
    // New blocks will be appended from b on, so anything cached for the old bytes at those offsets
    // has to go.
    invalidate_blocks_from(*db->caches, b);
  }
  // Notes of the open itself come first, so a superblock problem is the first warning a caller
  // sees.
  notes.insert(notes.end(), std::make_move_iterator(db->warnings.begin()), std::make_move_iterator(db->warnings.end()));
  db->warnings = std::move(notes);
  ORV_TRY(db->register_caches());
  return db;
}

}  // namespace orvdb::db
