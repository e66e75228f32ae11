// Registration of data and delete blocks in the per-(realm, lane) indexes.
#include "engine/storage/db.h"

namespace orvdb::db {

// The overlap search is the only step here that can return an error, and it runs before any state
// changes, so a failed read leaves the counters and indexes as they were.
Result<void> StorageDb::register_segment(DenseSegment s) {
  LaneKey key{s.realm, s.lane};
  // Writing in ascending u skips the check: a segment that starts above every
  // dense segment of its lane cannot overlap one.
  bool overlap = false;
  // A lane stays in overlap_lanes once it is there, so another search would tell nothing new.
  if (!overlap_lanes.contains(key)) {
    auto max_u = lane_max_u.find(key);
    // Both ends are inclusive: with a largest u of 100, a start of 100 is searched and a start of
    // 101 is not.
    if (max_u != lane_max_u.end() && s.u_start <= max_u->second) {
      auto lane = dense.find(key);
      if (lane != dense.end()) {
        ORV_ASSIGN(overlap, lane->second.segments.any_overlap(source<DenseSegment>(), s.u_start, s.u_end));
      }
    }
  }
  if (overlap) {
    hooks->note_overlay(*this, key);
    overlap_lanes.insert(key);
  }
  nat::Nat& max_u = lane_max_u[key];
  if (max_u < s.u_end) max_u = s.u_end;
  dir.pending_entries += 1;
  dir.pending_bytes += s.payload_len;

  DenseKeyIndex& idx = dense[key];
  idx.dense_records += s.count;
  idx.shapes.insert(s.shape);
  const uint64_t block_id = s.block_id;
  const uint64_t count = s.count;
  idx.segments.push(std::move(s));
  note_data_block(key, block_id);
  hooks->ixm_note_written(*this, key, count);
  return {};
}

void StorageDb::register_sparse_segment(SparseSegment s) {
  LaneKey key{s.realm, s.lane};
  dir.pending_entries += 1;
  dir.pending_bytes += s.payload_len;
  SparseKeyIndex& idx = sparse[key];
  idx.sparse_groups += s.groups;
  idx.sparse_cells += s.cells;
  const uint64_t block_id = s.block_id;
  const uint64_t groups = s.groups;
  idx.segments.push(std::move(s));
  note_data_block(key, block_id);
  hooks->ixm_note_written(*this, key, groups);
  // Unlike a dense segment, a sparse one marks its lane as overlaid without any search.
  hooks->note_overlay(*this, key);
}

void StorageDb::register_delete(const nat::Nat& realm, uint8_t lane, const nat::Nat& u, uint64_t block_id) {
  LaneKey key{realm, lane};
  dir.pending_entries += 1;
  // A new entry starts at 0, and the larger block id wins whatever the order of arrival: 40 and
  // then 35 stays 40.
  uint64_t& newest = deletes[key].pending[u];
  if (newest < block_id) newest = block_id;
  note_data_block(key, block_id);
  hooks->ixm_note_written(*this, key, 1);
  hooks->note_overlay(*this, key);
}

}  // namespace orvdb::db
