// The commit: schema publication into the layout plan and the system record,
// the directory flush, the superblock, and then the upkeep the layers above
// run after a commit (the index layer's, through its hook entry).
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/schema/db.h"

namespace orvdb::db {

namespace {

error::Error state_unclear_error() {
  return error::Error::orvdb(
      "security/durability state unclear after a failed commit (fsync or schema publication); reopen the database");
}

std::span<const uint8_t> text_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The requested directory flush mode, reset for the next commit.
uint8_t take_flush_mode(Db& db) {
  const uint8_t m = db.pending_flush_mode;
  db.pending_flush_mode = kFlushNone;
  return m == kFlushNone ? 1 : m;
}

}  // namespace

Result<uint64_t> Db::commit_core() {
  if (closed) return fail(error::Error::orvdb("database is closed"));
  if (readonly) {
    return fail(error::Error::orvdb("database is opened read-only (readonly=True); commit is not possible"));
  }
  if (state_unclear) return fail(state_unclear_error());

  if (schema_dirty) {
    ORV_TRY(check_no_concurrent_writer());
    ORV_ASSIGN(const uint64_t g, system.generation());
    const std::string db_id = system.db_id();
    ORV_ASSIGN(const std::string snapshot, export_schema().to_json());
    ORV_ASSIGN(val::Val entry, system::seal_entry(db_id, g + 1, text_bytes(snapshot), system.key.bytes()));
    // The plan holds the entry the file refers to and the new one, so that
    // either outcome of this commit finds its schema.
    std::vector<val::Val> entries;
    if (!system.entry_in_force.is_none()) entries.push_back(system.entry_in_force);
    entries.push_back(entry);
    ORV_ASSIGN(const std::string plan, system::envelope_bytes(db_id, entries, system.key.bytes()));
    ORV_TRY(system::atomic_write(system.layout_path, text_bytes(plan), storage.durability()));
    ORV_ASSIGN(const std::string digest, system::entry_digest(entry));
    val::Val record = system::next_record(system.record, g + 1, digest);
    ORV_ASSIGN(const std::string record_text, record.to_json());
    ORV_ASSIGN(auto placed, append_block_limit(format::kSystemRecord, {text_bytes(record_text)}, 0, std::nullopt));

    const uint64_t old_system_off = dir.system_off;
    dir.system_off = placed.first;
    const uint8_t mode = take_flush_mode(*this);
    if (auto f = maybe_flush_directory(mode); !f) {
      dir.system_off = old_system_off;
      state_unclear = true;
      return fail(std::move(f).error());
    }
    auto publish = [&]() -> Result<void> {
      ORV_TRY(storage.flush());
      ORV_TRY(storage.fsync_barrier());
      return commit_super();
    };
    if (auto p = publish(); !p) {
      state_unclear = true;
      return fail(std::move(p).error());
    }
    system.entries = std::move(entries);
    system.record = std::move(record);
    system.entry_in_force = std::move(entry);
    schema_dirty = false;
    return current_super.commit_boundary;
  }

  const uint8_t mode = take_flush_mode(*this);
  const uint64_t end = storage.len();
  if (end == current_super.commit_boundary && data_end == end && pending_checkpoint == current_super.checkpoint &&
      (mode == 1 || !directory_checkpoint_pending(mode))) {
    return end;
  }
  ORV_TRY(check_no_concurrent_writer());
  ORV_TRY(maybe_flush_directory(mode));
  ORV_TRY(storage.flush());
  auto publish = [&]() -> Result<void> {
    ORV_TRY(storage.fsync_barrier());
    return commit_super();
  };
  if (auto p = publish(); !p) {
    state_unclear = true;
    return fail(std::move(p).error());
  }
  return current_super.commit_boundary;
}

Result<uint64_t> Db::commit() {
  ORV_ASSIGN(const uint64_t first, commit_core());
  hooks->after_commit(*this);
  return std::max(first, current_super.commit_boundary);
}

}  // namespace orvdb::db
