#include "engine/maint/tail_merge.h"

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "engine/maint/merge.h"
#include "engine/maint/verify.h"
#include "engine/schema/db.h"
#include "engine/schema/sparse.h"
#include "engine/value/varint.h"

namespace orvdb::db::maint {
namespace {

using nat::Nat;

// Merges one group of segments of (realm, lane) into new segments: written
// and registered, or, without `register_them`, only appended (into `out`).
Result<void> merge_group(Db& db, const LaneKey& key, std::vector<SparseSegment> group, bool register_them,
                         std::vector<SparseSegment>* out) {
  uint64_t limit = 0;
  for (const SparseSegment& s : group) limit = std::max(limit, s.block_id);
  merge::Core core = merge::empty_core(key.realm, key.lane, true, true);
  core.pending_ = merge::Pending{};
  core.pending_->blocks.list = std::move(group);
  core.pending_->limit = limit;

  sparse::SegmentBuilder builder;
  // The cells of the current u, as its record holds them after the count.
  std::vector<uint8_t> body, record;
  uint64_t count = 0;
  Nat prev_v;
  std::optional<Nat> u;
  auto write_block = [&]() -> Result<void> {
    if (builder.empty()) return {};
    if (register_them) {
      ORV_TRY(db.write_sparse_segment(key.realm, builder.finish(key.realm), key.lane));
    } else {
      ORV_ASSIGN(SparseSegment seg, db.append_sparse_segment(key.realm, builder.finish(key.realm), key.lane));
      out->push_back(std::move(seg));
    }
    return {};
  };
  auto end_u = [&]() -> Result<void> {
    if (!u || count == 0) return {};
    record.clear();
    nat::put_vu64(record, count);
    record.insert(record.end(), body.begin(), body.end());
    if (record.size() > sparse::kMaxRecordLen) return fail(error::Error::value("merged sparse record exceeds 4 GiB"));
    builder.add(*u, record, count);
    body.clear();
    count = 0;
    if (builder.stream_size() >= kTailMergeBlockBytes) ORV_TRY(write_block());
    return {};
  };

  // The merge gives the cells in (u, v) order: each goes into its u's
  // record as it comes, with the flags, type byte and value bytes it had.
  merge::MergedCell cell;
  for (;;) {
    ORV_ASSIGN(const bool got, core.next_into(db, cell));
    if (!got) break;
    if (!u || *u != cell.u) {
      ORV_TRY(end_u());
      u = cell.u;
      prev_v = Nat(0);
    }
    auto delta = Nat::checked_sub(cell.v, prev_v);
    if (!delta || *delta == Nat(0)) return fail(error::Error::corruption("merged sparse cells out of order"));
    sparse::put_cell_head(body, *delta, cell.flags);
    if ((cell.flags & 3) == 2) {
      if (!cell.type) return fail(error::Error::corruption("merged sparse cell without its type"));
      body.push_back(*cell.type);
    }
    if (!(cell.flags & sparse::kFlagTombstone) && !(cell.flags & sparse::kFlagNone)) {
      if (!cell.raw) return fail(error::Error::corruption("merged sparse cell without its value bytes"));
      body.insert(body.end(), cell.raw->begin(), cell.raw->end());
    }
    prev_v = std::move(cell.v);
    ++count;
  }
  ORV_TRY(end_u());
  return write_block();
}

// Whether a group (ascending start) is worth merging: at least
// kTailMergeAt segments, at most kTailMergeMaxBytes of payload, and no dense
// segment of the lane in its u range.
Result<bool> worth_merging(Db& db, const LaneKey& key, std::span<const SparseSegment> group) {
  if (group.size() < kTailMergeAt) return false;
  Nat hi = group.front().u_end;
  uint64_t bytes = 0;
  for (const SparseSegment& s : group) {
    if (hi < s.u_end) hi = s.u_end;
    bytes += s.payload_len;
  }
  if (bytes > kTailMergeMaxBytes) return false;
  auto d = db.dense.find(key);
  if (d == db.dense.end()) return true;
  ORV_ASSIGN(const bool dense, d->second.segments.any_overlap(db.source<DenseSegment>(), group.front().u_start, hi));
  return !dense;
}

// The groups of `entries` worth merging, each closed under overlap.
Result<std::vector<std::vector<SparseSegment>>> groups_of(Db& db, const LaneKey& key,
                                                          std::vector<SparseSegment> entries) {
  std::sort(entries.begin(), entries.end(), segindex::by_start_then_block<SparseSegment>);
  std::vector<std::vector<SparseSegment>> out;
  size_t i = 0;
  while (i < entries.size()) {
    size_t j = i + 1;
    Nat hi = entries[i].u_end;
    while (j < entries.size() && entries[j].u_start <= hi) {
      if (hi < entries[j].u_end) hi = entries[j].u_end;
      ++j;
    }
    const std::span<const SparseSegment> group(entries.data() + i, j - i);
    ORV_ASSIGN(const bool worth, worth_merging(db, key, group));
    if (worth) out.emplace_back(group.begin(), group.end());
    i = j;
  }
  return out;
}

// The block ids of the tail's dense segments of which every u is covered by
// a newer tail segment: a read resolves each u to the newest segment that
// covers it, so none of them is ever read. The typical case is a record
// rewritten again and again, one batch of one record each time.
std::set<uint64_t> covered_dense(const std::vector<DenseSegment>& entries) {
  std::vector<const DenseSegment*> newest_first;
  newest_first.reserve(entries.size());
  for (const DenseSegment& s : entries) newest_first.push_back(&s);
  std::sort(newest_first.begin(), newest_first.end(),
            [](const DenseSegment* a, const DenseSegment* b) { return a->block_id > b->block_id; });
  // Disjoint ranges covered so far, by start; touching ones are joined.
  std::map<Nat, Nat> cover;
  std::set<uint64_t> out;
  for (const DenseSegment* s : newest_first) {
    auto it = cover.upper_bound(s->u_start);
    if (it != cover.begin()) {
      auto prev = std::prev(it);
      if (s->u_end <= prev->second) {
        out.insert(s->block_id);
        continue;
      }
    }
    // Join the range with those it overlaps or touches.
    Nat lo = s->u_start, hi = s->u_end;
    auto first = cover.upper_bound(lo);
    if (first != cover.begin() && !(Nat::add_u64(std::prev(first)->second, 1) < lo)) --first;
    auto last = first;
    while (last != cover.end() && !(Nat::add_u64(hi, 1) < last->first)) {
      if (last->first < lo) lo = last->first;
      if (hi < last->second) hi = last->second;
      ++last;
    }
    cover.erase(first, last);
    cover.emplace(std::move(lo), std::move(hi));
  }
  return out;
}

// Drops the covered dense segments from the tail (nothing can fail).
void drop_covered_dense(Db& db) {
  for (auto& [key, idx] : db.dense) {
    if (idx.segments.entries().size() < 2) continue;
    if (db.hooks->math_owner_of_realm(db, key.realm)) continue;
    const std::set<uint64_t> covered = covered_dense(idx.segments.entries());
    if (covered.empty()) continue;
    for (const DenseSegment& s : idx.segments.entries()) {
      if (!covered.contains(s.block_id)) continue;
      idx.dropped_sum += DirFingerprint::dense_hash(s);
      idx.dropped_count += 1;
      db.dir.pending_entries -= std::min<uint64_t>(db.dir.pending_entries, 1);
      db.dir.pending_bytes -= std::min<uint64_t>(db.dir.pending_bytes, s.payload_len);
    }
    idx.segments.retain_entries([&covered](const DenseSegment& s) { return !covered.contains(s.block_id); });
  }
}

}  // namespace

Result<void> merge_sparse_tail(StorageDb& sdb) {
  Db& db = Db::of(sdb);
  if (db.readonly || db.closed || db.state_unclear) return {};
  drop_covered_dense(db);
  // The plan first: the tail changes as merged segments are registered.
  std::vector<std::pair<LaneKey, std::vector<std::vector<SparseSegment>>>> plan;
  for (const auto& [key, idx] : db.sparse) {
    if (idx.segments.entries().size() < kTailMergeAt) continue;
    if (db.hooks->math_owner_of_realm(db, key.realm)) continue;
    auto groups = groups_of(db, key, idx.segments.entries());
    if (!groups) return {};  // an unreadable directory page: leave the tail as it is
    if (!groups->empty()) plan.emplace_back(key, std::move(*groups));
  }
  if (plan.empty()) return {};

  const Mark mark = db.mark();
  for (auto& [key, groups] : plan) {
    for (auto& group : groups) {
      if (auto r = merge_group(db, key, group, true, nullptr); !r) {
        db.undo_to_mark(mark);
        if (db.state_unclear) return fail(std::move(r).error());
        return {};
      }
    }
  }

  // Nothing below fails: the tail lists the merged segments instead.
  for (const auto& [key, groups] : plan) {
    SparseKeyIndex& idx = db.sparse[key];
    std::set<uint64_t> replaced;
    for (const auto& group : groups) {
      for (const SparseSegment& s : group) {
        replaced.insert(s.block_id);
        idx.dropped_sum += DirFingerprint::sparse_hash(s);
        idx.dropped_count += 1;
        db.dir.pending_entries -= std::min<uint64_t>(db.dir.pending_entries, 1);
        db.dir.pending_bytes -= std::min<uint64_t>(db.dir.pending_bytes, s.payload_len);
      }
    }
    idx.segments.retain_entries([&replaced](const SparseSegment& s) { return !replaced.contains(s.block_id); });
  }
  return {};
}

Result<std::optional<SparseRewrite>> rewrite_sparse(StorageDb& sdb, const LaneKey& key,
                                                    const std::vector<SparseSegment>& group) {
  using None = std::optional<SparseRewrite>;
  Db& db = Db::of(sdb);
  if (db.readonly || db.closed || db.state_unclear) return None();
  if (db.hooks->math_owner_of_realm(db, key.realm)) return None();
  auto worth = worth_merging(db, key, group);
  if (!worth || !*worth) return None();

  const uint64_t start = db.storage.len(), start_id = db.next_block_id, start_data_end = db.data_end;
  SparseRewrite out;
  if (auto r = merge_group(db, key, group, false, &out.written); !r) {
    // Cut what this rewrite appended; the group stays as it was.
    if (db.storage.len() > start) ORV_TRY(db.cut_back(start));
    db.next_block_id = start_id;
    db.data_end = start_data_end;
    if (r.error().is_io()) return fail(std::move(r).error());
    return None();
  }
  for (const SparseSegment& s : group) out.dropped_sum += DirFingerprint::sparse_hash(s);
  return std::optional<SparseRewrite>(std::move(out));
}

void register_tail_merge_hooks() {
  db::register_hooks([](Hooks& h) {
    h.merge_sparse_tail = merge_sparse_tail;
    h.rewrite_sparse = rewrite_sparse;
  });
}

}  // namespace orvdb::db::maint
