// Record-delete blocks: writing one, and which dense segment is in force at
// a u once deletes are taken into account.
#include "engine/storage/db.h"

namespace orvdb::db {

// The payload is realm, then u, as varuints; the lane travels only in the flags. Registration
// needs the block id, so it follows the append and a refused write registers nothing. An error
// from the directory flush is returned after the block is already written and registered.
Result<void> StorageDb::delete_record_block(const nat::Nat& realm, const nat::Nat& u, uint8_t lane) {
  std::vector<uint8_t> payload;
  realm.put_vu(payload);
  u.put_vu(payload);
  const uint16_t flags = lane == 1 ? format::kFlagLaneNR : 0;
  ORV_ASSIGN(auto placed, append_block_limit(format::kRecordDelete, {std::span<const uint8_t>(payload)}, flags,
                                             std::nullopt));
  register_delete(realm, lane, u, placed.second);
  return maybe_flush_directory(0);
}

// Looks in both the pending map and the flushed index and keeps the larger id, since a pending
// entry is not necessarily the newer one. No delete gives an empty optional, not an error.
Result<std::optional<uint64_t>> StorageDb::delete_block_id(const nat::Nat& realm, uint8_t lane, const nat::Nat& u) {
  auto it = deletes.find(LaneKey{realm, lane});
  if (it == deletes.end()) return std::optional<uint64_t>();
  const directory::DelIndex& idx = it->second;
  std::optional<uint64_t> newest;
  if (auto p = idx.pending.find(u); p != idx.pending.end()) newest = p->second;
  if (!idx.index.empty()) {
    ORV_ASSIGN(auto flushed, idx.index.stab_newest(source<directory::DelEntry>(), u));
    if (flushed && (!newest || *newest < flushed->block_id)) newest = flushed->block_id;
  }
  return newest;
}

bool StorageDb::has_deletes(const LaneKey& key) const {
  auto it = deletes.find(key);
  if (it == deletes.end()) return false;
  return !it->second.pending.empty() || !it->second.index.empty();
}

// Takes the newest segment covering u and compares block ids. Segment 3 with delete 4 gives
// nothing; once segment 5 covers u, it is returned.
Result<std::optional<DenseSegment>> StorageDb::resolve_segment(const nat::Nat& realm, const nat::Nat& u, uint8_t lane) {
  auto it = dense.find(LaneKey{realm, lane});
  if (it == dense.end()) return std::optional<DenseSegment>();
  ORV_ASSIGN(std::optional<DenseSegment> seg, it->second.segments.stab_newest(source<DenseSegment>(), u));
  if (!seg || deletes.empty()) return seg;
  ORV_ASSIGN(auto deleted, delete_block_id(realm, lane, u));
  // A delete written after the segment hides its record; a later batch shows it again.
  if (deleted && *deleted > seg->block_id) return std::optional<DenseSegment>();
  return seg;
}

}  // namespace orvdb::db
