// The merge of directory levels: the newest eight runs of one level become
// one run of the next level (fan-in 8), or, in full mode, all runs become
// one. Entries are rewritten unchanged, readers deciding which one wins,
// except that outside full mode overlapping sparse segments may be replaced
// by fewer that hold the same newest cells.
#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/storage/db.h"

namespace orvdb::db {

namespace {

using directory::PartOut;
using directory::RunMeta;

// Streams the entries of the chosen runs of one pair, in (start, block id)
// order, into pages of at most 32.
template <class T>
Result<PartOut> merge_part(StorageDb& db, const LaneKey& key, std::vector<segindex::RunPtr> runs) {
  segindex::SegIndex<T> merged;
  merged.set_runs(std::move(runs));
  auto it = merged.iter_by_start();
  auto& source = db.source<T>();
  directory::PageWriter<T> w(key.realm, key.lane);
  for (;;) {
    ORV_ASSIGN(std::optional<T> e, it.next(source));
    if (!e) break;
    w.push(std::move(*e));
    if (w.pending() >= directory::kPageEntries) ORV_TRY(w.emit(db));
  }
  return std::move(w).finish(db);
}

// The same for sparse segments, where overlapping ones may be rewritten
// into fewer: the chosen runs are the newest, so a group of segments that
// overlap only one another there holds the newest cells of its u range.
Result<PartOut> merge_sparse_part(StorageDb& db, const LaneKey& key, std::vector<segindex::RunPtr> runs) {
  segindex::SegIndex<SparseSegment> merged;
  merged.set_runs(std::move(runs));
  auto it = merged.iter_by_start();
  auto& source = db.source<SparseSegment>();
  directory::PageWriter<SparseSegment> w(key.realm, key.lane);
  std::vector<SparseSegment> group;
  nat::Nat group_end;
  auto put = [&](SparseSegment e) -> Result<void> {
    w.push(std::move(e));
    if (w.pending() >= directory::kPageEntries) ORV_TRY(w.emit(db));
    return {};
  };
  auto close_group = [&]() -> Result<void> {
    std::optional<SparseRewrite> rewrite;
    if (group.size() >= 2) {
      ORV_ASSIGN(rewrite, db.hooks->rewrite_sparse(db, key, group));
    }
    if (!rewrite) {
      for (SparseSegment& e : group) ORV_TRY(put(std::move(e)));
    } else {
      StorageDb::LevelRewrite r{key, rewrite->dropped_sum, group.size()};
      for (SparseSegment& e : rewrite->written) {
        r.groups += e.groups;
        r.cells += e.cells;
        r.max_block = std::max(r.max_block, e.block_id);
        ORV_TRY(put(std::move(e)));
      }
      db.level_rewrites.push_back(std::move(r));
    }
    group.clear();
    return {};
  };
  for (;;) {
    ORV_ASSIGN(std::optional<SparseSegment> e, it.next(source));
    if (!e) break;
    if (!group.empty() && group_end < e->u_start) ORV_TRY(close_group());
    if (group.empty() || group_end < e->u_end) group_end = e->u_end;
    group.push_back(std::move(*e));
  }
  ORV_TRY(close_group());
  return std::move(w).finish(db);
}

}  // namespace

Result<void> StorageDb::merge_levels(RunMap& run_map, std::vector<RunMeta>& runs, bool full) {
  for (;;) {
    size_t first = 0;
    uint32_t level = 0;
    if (full) {
      if (runs.size() < 2) return {};
      for (const RunMeta& r : runs) level = std::max(level, r.level);
    } else {
      if (runs.size() < 8) return {};
      first = runs.size() - 8;
      level = runs[first].level;
      if (!std::all_of(runs.begin() + static_cast<ptrdiff_t>(first), runs.end(),
                       [&](const RunMeta& r) { return r.level == level; }))
        return {};
    }
    std::unordered_set<uint64_t> group;
    for (size_t i = first; i < runs.size(); ++i) group.insert(runs[i].offset);
    auto in_group = [&](const auto& item) { return group.contains(item.first); };

    std::vector<PartOut> parts;
    for (const auto& [kind_key, items] : run_map) {
      const auto& [kind, key] = kind_key;
      std::vector<segindex::RunPtr> chosen;
      for (const auto& item : items)
        if (in_group(item)) chosen.push_back(item.second);
      if (chosen.empty()) continue;
      Result<PartOut> part = fail(directory::corrupt("run part kind invalid"));
      if (kind == directory::kPartDense)
        part = merge_part<DenseSegment>(*this, key, std::move(chosen));
      else if (kind == directory::kPartSparse && full)
        part = merge_part<SparseSegment>(*this, key, std::move(chosen));
      else if (kind == directory::kPartSparse)
        part = merge_sparse_part(*this, key, std::move(chosen));
      else if (kind == directory::kPartDel)
        part = merge_part<directory::DelEntry>(*this, key, std::move(chosen));
      if (!part) return fail(std::move(part).error());
      parts.push_back(std::move(*part));
    }

    // A level cannot grow past its type; such a run merges into its own level.
    const uint32_t next = level == std::numeric_limits<uint32_t>::max() ? level : level + 1;
    ORV_ASSIGN(auto placed, append_run(next, parts));
    const uint64_t off = placed.first;

    for (auto& kv : run_map) std::erase_if(kv.second, in_group);
    for (const PartOut& p : parts)
      run_map[{p.kind, LaneKey{p.realm, p.lane}}].emplace_back(off, segindex::RunPart::make(off, p.pages));
    std::erase_if(runs, [&](const RunMeta& r) { return group.contains(r.offset); });
    runs.push_back(RunMeta{off, next});
    dir.merges += 1;
  }
}

}  // namespace orvdb::db
