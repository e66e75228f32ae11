// Change tracking for the index maintenance (see change_tracking.h).
#include "engine/index/change_tracking.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>

#include "engine/index/state.h"
#include "engine/value/saturate.h"

namespace orvdb::db::index::ixmaint {

namespace {

// Answers which u of a lane were written after a given block, and keeps the per-lane state that
// written records are counted into. A query gathers newer entries from the lane's dense, sparse
// and delete indexes, turns them into u ranges and merges these into normal form; `ranges_len`
// then gives their size. Block ids serve as the clock throughout: an entry counts as changed when
// its id is strictly above `since`. Counting and resetting touch only the maintenance state and
// read no index.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

}  // namespace

uint64_t lane_data_max(const Db& db, const nat::Nat& realm, uint8_t lane) {
  return db.lane_data_max(LaneKey{realm, lane});
}

void ixm_note_written(Db& db, const nat::Nat& realm, uint8_t lane, uint64_t count) {
  // Without an index nothing reads the counts; no state is made for them.
  if (db.indexes.empty()) return;
  // The lookup inserts a missing lane, so even a count of 0 leaves a state behind.
  MaintState& st = state(db).index_maint[LaneKey{realm, lane}];
  st.changed = sat_add(st.changed, count);
}

void ixm_reset(Db& db) {
  if (!db.index_part) return;
  State& ix = state(db);
  // Empty first: no overlay computed from the dropped data survives.
  ix.overlays.empty();
  // Everything derived from range counts is recounted at the next commit;
  // the written counts (`changed`) stay, as do the notes and counters.
  for (auto& [key, st] : ix.index_maint) {
    // The written count is not rolled back with undone data: at 9, a failed write scope holding
    // one delete leaves it at 10.
    st.changed_exact = false;
    st.changed_seen = 0;
    st.decided.reset();
  }
}

// Block ids are tested per group, per page and per entry, since a maximum above `since` shows only
// that something inside is newer. With `since` 3, a page holding blocks 2 and 4 is loaded but
// yields only the entry of block 4. If a load fails, `out` keeps what was appended before it.
template <class T>
Result<void> newer_entries(segindex::PageSource<T>& source, const segindex::SegIndex<T>& index, uint64_t since,
                           std::vector<T>& out) {
  for (const T& e : index.entries()) {
    if (e.block_id > since) out.push_back(e);
  }
  segindex::PageGroup group;
  for (const segindex::RunPtr& run : index.runs()) {
    for (size_t g = 0; g < run->groups().size(); ++g) {
      if (run->groups()[g].max_block <= since) continue;
      run->decode_group(g, group);
      for (size_t j = 0; j < group.n; ++j) {
        const segindex::PageRef& ref = group.refs[j];
        if (ref.max_block <= since) continue;
        ORV_ASSIGN(segindex::PagePtr<T> page, source.load_page(ref));
        for (const T& e : page->entries) {
          if (e.block_id > since) out.push_back(e);
        }
      }
    }
  }
  return {};
}

// The template body is visible only in this source file, so another entry type needs its own
// instantiation here to link.
template Result<void> newer_entries(segindex::PageSource<DenseSegment>&, const segindex::SegIndex<DenseSegment>&,
                                    uint64_t, std::vector<DenseSegment>&);
template Result<void> newer_entries(segindex::PageSource<SparseSegment>&, const segindex::SegIndex<SparseSegment>&,
                                    uint64_t, std::vector<SparseSegment>&);
template Result<void> newer_entries(segindex::PageSource<directory::DelEntry>&,
                                    const segindex::SegIndex<directory::DelEntry>&, uint64_t,
                                    std::vector<directory::DelEntry>&);

Result<URanges> ixm_changed_since(Db& db, const nat::Nat& realm, uint8_t lane, uint64_t since) {
  const LaneKey key{realm, lane};
  URanges out;
  if (auto it = db.dense.find(key); it != db.dense.end()) {
    std::vector<DenseSegment> segs;
    ORV_TRY(newer_entries(db.source<DenseSegment>(), it->second.segments, since, segs));
    for (DenseSegment& s : segs) out.emplace_back(std::move(s.u_start), std::move(s.u_end));
  }
  if (auto it = db.sparse.find(key); it != db.sparse.end()) {
    std::vector<SparseSegment> segs;
    ORV_TRY(newer_entries(db.source<SparseSegment>(), it->second.segments, since, segs));
    // One range per u the block holds; a block's span may have gaps.
    for (const SparseSegment& s : segs) {
      ORV_ASSIGN(vindex::GroupIndexPtr groups, db.sparse_block_index(s));
      for (const sparse::GroupEntry& g : groups->entries) out.emplace_back(g.u, g.u);
    }
  }
  if (auto it = db.deletes.find(key); it != db.deletes.end()) {
    const directory::DelIndex& del = it->second;
    std::vector<directory::DelEntry> flushed;
    ORV_TRY(newer_entries(db.source<directory::DelEntry>(), del.index, since, flushed));
    for (const directory::DelEntry& e : flushed) out.emplace_back(e.u, e.u);
    // Pending deletes lie outside `del.index`, so the walk above does not see them.
    for (const auto& [u, block_id] : del.pending) {
      if (block_id > since) out.emplace_back(u, u);
    }
  }
  return merge_ranges(std::move(out));
}

URanges merge_ranges(URanges list) {
  // Pairs sort by first u, then last u, so comparing with the last merged range is enough.
  std::sort(list.begin(), list.end());
  size_t n = 0;  // merged ranges at the front of `list`
  for (size_t i = 0; i < list.size(); ++i) {
    // Adding 1 makes neighbours join: (1,3) and (4,6) become (1,6), while (5,6) would stay apart.
    // `Nat` does not wrap at 2^64, so ranges touching there merge too.
    if (n > 0 && list[i].first <= nat::Nat::add_u64(list[n - 1].second, 1)) {
      // Overlaps or touches the last merged range.
      if (list[n - 1].second < list[i].second) list[n - 1].second = std::move(list[i].second);
      continue;
    }
    if (n != i) list[n] = std::move(list[i]);
    ++n;
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(n), list.end());
  return list;
}

// Ranges are summed one by one, so a u in two overlapping ranges counts twice unless the list is
// in normal form.
uint64_t ranges_len(std::span<const URange> list) {
  uint64_t total = 0;
  for (const auto& [first, last] : list) {
    const std::optional<nat::Nat> diff = nat::Nat::checked_sub(last, first);
    const std::optional<uint64_t> d = diff ? diff->to_u64() : std::nullopt;
    if (!d) return kMax;
    // Both ends are inclusive, hence the extra 1: (1,3) and (10,10) give 3 + 1 = 4.
    total = sat_add(total, sat_add(*d, 1));
  }
  return total;
}

}  // namespace orvdb::db::index::ixmaint
