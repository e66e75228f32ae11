// Undo of a failed write scope and the public rollback to the last commit.
// Both cut the file back and rebuild the in-memory state from the file; the
// undo keeps the schema defined meanwhile, the rollback reads the committed
// schema from the layout plan again.
#include <utility>

#include "engine/schema/system.h"
#include "engine/schema/db.h"

namespace orvdb::db {

namespace {

constexpr char kUnclearCommit[] =
    "security/durability state unclear after a failed commit (fsync or schema publication); reopen the database";

}  // namespace

Result<void> Db::rollback_math_tail(uint64_t position, uint64_t next_id, uint64_t tail, const val::Val& schema_value,
                                    bool schema_changed) {
  // A latched handle may have published a superblock past the mark (a
  // commit that failed half-way): cutting back would drop blocks it points
  // to.
  if (state_unclear) return fail(error::Error::orvdb(kUnclearCommit));
  // A failed cut latches the handle.
  ORV_TRY(cut_back(position));
  invalidate_blocks_from(*caches, position);
  reset_in_memory_state();
  next_block_id = next_id;
  // From here the in-memory state is empty or half rebuilt: a failure must
  // keep it from writing.
  auto reload = [&]() -> Result<void> {
    ORV_ASSIGN(val::Val record, load_storage_state(tail));
    system.record = std::move(record);
    return import_schema(schema_value);
  };
  if (auto reloaded = reload(); !reloaded) {
    state_unclear = true;
    return reloaded;
  }
  schema_dirty = schema_changed;
  return hooks->validate_math_layout_state(*this);
}

void Db::undo_to_mark(const Mark& m) {
  // Nothing appended: schema changes made meanwhile stay as they are.
  if (storage.len() == m.end && next_block_id == m.next_block_id) return;
  hooks->ixm_reset(*this);
  // Schema definitions live in memory only until the commit publishes them;
  // they survive the reload through this snapshot. Definitions made inside
  // the scope stay, so the flag must stay set too: cleared, the next commit
  // would not publish them and data written to them would outlive its schema.
  const val::Val schema = export_schema();
  const bool schema_changed = m.schema_changed || schema_dirty;
  auto undone = rollback_math_tail(m.end, m.next_block_id, m.working_end, schema, schema_changed);
  // The in-memory state no longer matches the file: refuse every write until
  // the database is opened again. The write's own error is what the caller
  // reports, so this one is dropped.
  if (!undone) state_unclear = true;
}

Result<uint64_t> Db::rollback() {
  if (closed) return fail(error::Error::orvdb("database is closed"));
  if (readonly) {
    return fail(error::Error::orvdb("database is opened read-only (readonly=True); rollback is not possible"));
  }
  if (state_unclear) {
    return fail(error::Error::orvdb(kUnclearCommit));
  }
  const uint64_t boundary = current_super.commit_boundary;
  if (storage.len() == boundary && data_end == boundary && pending_checkpoint == current_super.checkpoint &&
      !schema_dirty) {
    return boundary;
  }
  ORV_TRY(check_no_concurrent_writer());
  // A failed cut leaves the file in an unknown state; cut_back latches the
  // handle and drops cached blocks of the tail.
  ORV_TRY(cut_back(boundary));

  // From here the file is cut back while the in-memory state may still
  // describe the longer one (next block id, segments, working end); a later
  // append or commit would then write ids and offsets that do not match the
  // file. So any failure from here on latches the handle.
  auto restore = [&]() -> Result<void> {
    reset_in_memory_state();
    next_block_id = current_super.next_block_id;
    pending_checkpoint = current_super.checkpoint;
    data_end = boundary;
    // What a freshly opened handle starts with; the reload applies the meta
    // blocks below the boundary again.
    max_db_size = kDefaultMaxDbSize;
    checkpoint_info = val::Val::dict();
    ORV_ASSIGN(val::Val record, load_storage_state(boundary));
    system.record = std::move(record);
    ORV_ASSIGN(val::Val schema, system::open_entry(system.db_id(), system.entry_in_force, system.key.bytes()));
    ORV_TRY(import_schema(schema));
    schema_dirty = false;
    return hooks->validate_math_layout_state(*this);
  };
  if (auto restored = restore(); !restored) {
    state_unclear = true;
    return fail(std::move(restored).error());
  }
  return boundary;
}

}  // namespace orvdb::db
