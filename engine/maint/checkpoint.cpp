// The checkpoint block: the record, its payload, the append and the commit.
#include "engine/maint/checkpoint.h"

#include <span>
#include <utility>

#include "engine/index/state.h"
#include "engine/storage/format.h"

namespace orvdb::db::maint {

using val::Val;

val::Val checkpoint_record(const Db& db) {
  Val realms = Val::dict();
  for (const auto& [realm, def] : db.realms) {
    Val entry = Val::dict();
    // Both lanes are written for each realm, with zeros where a lane has no dense state or no
    // recorded u end, so the record has the same shape for an empty realm as for a full one.
    for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
      const LaneKey key{realm, lane};
      uint64_t segments = 0;
      if (auto it = db.dense.find(key); it != db.dense.end()) {
        segments = it->second.segments.run_total() + it->second.segments.entries().size();
      }
      Val lane_entry = Val::dict();
      auto max_u = db.lane_max_u.find(key);
      lane_entry.set("max_u", max_u == db.lane_max_u.end() ? Val(0) : Val(max_u->second));
      lane_entry.set("segments", Val(static_cast<unsigned long long>(segments)));
      entry.set(lane == 0 ? "NL" : "NR", std::move(lane_entry));
    }
    realms.set(realm.to_string(), std::move(entry));
  }
  Val sources = Val::dict();
  // Without index state the object is written empty, not left out.
  if (const index::State* st = index::find_state(db)) {
    // The map is ordered by (index id, lane).
    for (const auto& [id_lane, block] : st->index_built) {
      // Index 7 in lane 1 becomes the key "7:1".
      sources.set(std::to_string(id_lane.first) + ":" + std::to_string(id_lane.second),
                  Val(static_cast<unsigned long long>(block)));
    }
  }
  Val record = Val::dict();
  record.set("version", Val(static_cast<long long>(kCheckpointVersion)));
  record.set("data_max_block_id", Val(static_cast<unsigned long long>(db.data_max_bid)));
  record.set("realms", std::move(realms));
  record.set("secondary_source_block", std::move(sources));
  return record;
}

Result<std::string> checkpoint_payload(const val::Val& record) {
  ORV_ASSIGN(std::string json, record.to_json());
  return std::string(kCheckpointTag) + json;
}

Result<uint64_t> checkpoint(Db& db) {
  val::Val record = checkpoint_record(db);
  ORV_ASSIGN(const std::string payload, checkpoint_payload(record));
  // A view into `payload`, not a copy, so the string has to stay alive and unchanged until the
  // append has returned.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  ORV_ASSIGN(const auto placed, db.append_block_limit(format::kCheckpoint, {bytes}, 0, std::nullopt));
  const uint64_t offset = placed.first;
  // Reached only when the append succeeded, so a refused append leaves the old offset and record
  // in place. All three fields are set before the commit, because the commit is what carries the
  // offset to the superblock.
  db.pending_checkpoint = offset;
  db.dir.checkpoint_off = offset;
  db.checkpoint_info = std::move(record);
  // A request already pending (compaction's level 3) stays as it is.
  if (db.pending_flush_mode == kFlushNone) db.pending_flush_mode = kFlushCheckpoint;
  ORV_TRY(db.commit());
  return offset;
}

}  // namespace orvdb::db::maint
