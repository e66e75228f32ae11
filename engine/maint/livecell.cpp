// The live-cell test: does a realm hold any live cell in a u range? It asks
// only what the segment indexes and the sparse cell store already know and
// stops at the first live cell.
#include <algorithm>
#include <optional>
#include <vector>

#include "engine/maint/livecell.h"

namespace orvdb::db {

using nat::Nat;

namespace {

// The overlap [a, b] of a segment with [lo, hi], or none.
std::optional<std::pair<Nat, Nat>> overlap(const Nat& start, const Nat& end, const Nat& lo,
                                           const std::optional<Nat>& hi) {
  Nat a = Nat::max(start, lo);
  Nat b = (hi && Nat::cmp(*hi, end) < 0) ? *hi : end;
  if (Nat::cmp(a, b) > 0) return std::nullopt;
  return std::pair{std::move(a), std::move(b)};
}

}  // namespace

Result<bool> maint::has_live_cells(Db& db, const Nat& realm, const Nat& lo, const std::optional<Nat>& hi) {
  for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
    const LaneKey key{realm, lane};
    // Dense records: without record deletions an overlapping segment is
    // enough; with them each u has to be resolved.
    if (auto it = db.dense.find(key); it != db.dense.end()) {
      const bool deleted = db.has_deletes(key);
      ORV_ASSIGN(std::vector<DenseSegment> segs, it->second.segments.collect_by_start(db.source<DenseSegment>()));
      for (const DenseSegment& seg : segs) {
        auto range = overlap(seg.u_start, seg.u_end, lo, hi);
        if (!range) continue;
        if (!deleted) return true;
        for (Nat u = range->first; Nat::cmp(u, range->second) <= 0; u = Nat::add_u64(u, 1)) {
          ORV_ASSIGN(std::optional<DenseSegment> live, db.resolve_segment(realm, u, lane));
          if (live) return true;
        }
      }
    }
    // Sparse cells: the newest version of some cell in range is a value.
    if (auto it = db.sparse.find(key); it != db.sparse.end()) {
      ORV_ASSIGN(std::vector<SparseSegment> segs, it->second.segments.collect_block_order(db.source<SparseSegment>()));
      for (const SparseSegment& seg : segs) {
        if (!overlap(seg.u_start, seg.u_end, lo, hi)) continue;
        ORV_ASSIGN(vindex::GroupIndexPtr index, db.sparse_block_index(seg));
        auto g = std::lower_bound(index->entries.begin(), index->entries.end(), lo,
                                  [](const sparse::GroupEntry& e, const Nat& k) { return Nat::cmp(e.u, k) < 0; });
        for (; g != index->entries.end(); ++g) {
          if (hi && Nat::cmp(g->u, *hi) > 0) break;
          ORV_ASSIGN(vindex::MergedCellsPtr merged, db.sparse_updates_for_u(realm, g->u, lane));
          for (const auto& [v, cell] : merged->cells) {
            if (!cell.first.is_tombstone()) return true;
          }
        }
      }
    }
  }
  return false;
}

}  // namespace orvdb::db
