// The directory flush: pending entries become pages and a level-0 run, the
// levels are merged, and a new root lists the runs and the per-lane
// aggregates. A flush completes or is cut back without a trace in the file.
#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/db.h"
#include "engine/storage/flush_mode.h"
#include "engine/value/saturate.h"

namespace orvdb::db {

namespace {

using directory::PartOut;
using directory::RunMeta;

// Backlog of secondary pages since the last flush that makes a flush due in modes 1, 2, 3 and
// close, even with no entry pending. Mode 0 does not look at it.
constexpr uint64_t kTailSecondaryPages = 1024;
// Caps on the configured thresholds when directory_checkpoint_pending judges the tail: a
// flush_blocks of 5000 counts as 1024 there, while one of 64 stays 64. The byte cap, 64 MiB, works
// the same way.
constexpr uint64_t kCheckpointEntries = 1024;
constexpr uint64_t kCheckpointBytes = 67108864;


// Writes one pair's sorted entries as pages of at most 32.
template <class T>
Result<PartOut> write_part(directory::PageSink& sink, const LaneKey& key, std::vector<T> sorted) {
  // The entries must already be in order of start, then block id, since pages are cut in the order
  // given: 33 entries become a page of 32 and one of 1. The loop emits full pages, and finish
  // takes the rest and returns the part.
  directory::PageWriter<T> w(key.realm, key.lane);
  for (T& e : sorted) {
    w.push(std::move(e));
    if (w.pending() >= directory::kPageEntries) ORV_TRY(w.emit(sink));
  }
  return std::move(w).finish(sink);
}

// Fixes the order in which pairs are written, so the file does not depend on the map's own
// iteration order.
template <class V>
std::vector<LaneKey> sorted_keys(const LaneMap<V>& m) {
  std::vector<LaneKey> keys;
  keys.reserve(m.size());
  for (const auto& kv : m) keys.push_back(kv.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Collects the runs an index already holds under its kind and pair. An index without runs adds no
// key to the map.
template <class T>
void add_runs(StorageDb::RunMap& map, uint8_t kind, const LaneKey& key, const segindex::SegIndex<T>& index) {
  if (index.runs().empty()) return;
  auto& items = map[{kind, key}];
  for (const auto& run : index.runs()) items.emplace_back(run->offset, run);
}

std::vector<segindex::RunPtr> run_list(const std::vector<std::pair<uint64_t, segindex::RunPtr>>& items) {
  std::vector<segindex::RunPtr> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(item.second);
  return out;
}

}  // namespace

// Close looks at the entry count alone. Mode 3 is due as soon as there is something to fold: two
// runs, or one run plus pending entries. Otherwise the tail must reach the entry or the byte
// threshold and also hold enough entries per pair.
bool StorageDb::directory_checkpoint_pending(uint8_t mode) const {
  if (mode == kFlushClose) return dir.pending_entries >= kCloseFlushEntries;
  if (mode == 3 && (dir.runs.size() > 1 || (dir.runs.size() == 1 && dir.pending_entries > 0))) return true;
  if (dir.pending_entries == 0) return false;
  if (dir.pending_entries < std::min<uint64_t>(config.directory.flush_blocks, kCheckpointEntries) &&
      dir.pending_bytes < std::min<uint64_t>(config.directory.flush_bytes, kCheckpointBytes))
    return false;
  // A set, so a pair with both dense and delete entries counts once. Pairs with nothing pending
  // are left out, as they would get no page. With 2000 entries pending the quotient below is 250,
  // so 100 pairs pass and 300 wait.
  LaneSet pairs;
  for (const auto& [key, d] : dense)
    if (!d.segments.entries().empty()) pairs.insert(key);
  for (const auto& [key, s] : sparse)
    if (!s.segments.entries().empty()) pairs.insert(key);
  for (const auto& [key, del] : deletes)
    if (!del.pending.empty()) pairs.insert(key);
  // Waits until the pending entries average eight per pair.
  return dir.pending_entries / 8 >= pairs.size();
}

// Pages from write_part arrive here, since the handle is its sink. dir_bytes grows by payload plus
// header, without alignment padding.
Result<uint64_t> StorageDb::append_page(std::span<const uint8_t> payload) {
  ORV_ASSIGN(auto placed, append_block_limit(format::kDirectory, {payload}, 0, std::nullopt));
  dir.pages_written += 1;
  dir.dir_bytes += payload.size() + format::kHeaderSize;
  return placed.first;
}

// A run counts in dir_bytes but not in pages_written. Its level goes into the payload, so the root
// lists offsets alone.
Result<std::pair<uint64_t, uint64_t>> StorageDb::append_run(uint32_t level, std::span<const PartOut> parts) {
  std::vector<uint8_t> payload = directory::encode_run(level, parts);
  ORV_ASSIGN(auto placed, append_block_limit(format::kDirectory, {std::span<const uint8_t>(payload)}, 0, std::nullopt));
  dir.dir_bytes += payload.size() + format::kHeaderSize;
  return placed;
}

// Works on sorted copies, so the in-memory tail keeps its entries in case of an abort. An error
// part way returns at once and leaves the pages already appended for the caller to cut off.
Result<std::vector<PartOut>> StorageDb::write_directory() {
  std::vector<PartOut> parts;
  for (const LaneKey& key : sorted_keys(dense)) {
    const auto& entries = dense.at(key).segments.entries();
    if (entries.empty()) continue;
    std::vector<DenseSegment> sorted(entries);
    std::sort(sorted.begin(), sorted.end(), segindex::by_start_then_block<DenseSegment>);
    ORV_ASSIGN(PartOut part, write_part(*this, key, std::move(sorted)));
    parts.push_back(std::move(part));
  }
  for (const LaneKey& key : sorted_keys(sparse)) {
    const auto& entries = sparse.at(key).segments.entries();
    if (entries.empty()) continue;
    std::vector<SparseSegment> sorted(entries);
    std::sort(sorted.begin(), sorted.end(), segindex::by_start_then_block<SparseSegment>);
    ORV_ASSIGN(PartOut part, write_part(*this, key, std::move(sorted)));
    parts.push_back(std::move(part));
  }
  for (const LaneKey& key : sorted_keys(deletes)) {
    const auto& pending = deletes.at(key).pending;
    if (pending.empty()) continue;
    // The pending map holds one block id per u, so a flush writes at most one delete entry for a
    // u.
    std::vector<directory::DelEntry> sorted;
    sorted.reserve(pending.size());
    for (const auto& [u, bid] : pending) sorted.push_back(directory::DelEntry{u, bid});
    std::sort(sorted.begin(), sorted.end(), segindex::by_start_then_block<directory::DelEntry>);
    ORV_ASSIGN(PartOut part, write_part(*this, key, std::move(sorted)));
    parts.push_back(std::move(part));
  }
  return parts;
}

// Reads the aggregates as they stand, so the totals of rewritten sparse blocks must be added
// before this call.
Result<val::Val> StorageDb::encode_root(std::span<const RunMeta> runs) const {
  const IndexMarks marks = hooks->index_marks(*this);
  // A pair gets a record if any of the five maps knows it, even through a max_u alone. The ordered
  // set also puts the records in key order.
  std::set<LaneKey> pairs;
  for (const auto& kv : dense) pairs.insert(kv.first);
  for (const auto& kv : sparse) pairs.insert(kv.first);
  for (const auto& kv : deletes) pairs.insert(kv.first);
  for (const auto& kv : lane_data_max_bid) pairs.insert(kv.first);
  for (const auto& kv : lane_max_u) pairs.insert(kv.first);

  val::List keys;
  keys.reserve(pairs.size());
  for (const LaneKey& key : pairs) {
    val::Val rec = val::Val::dict();
    rec.set("realm", val::Val::nat(key.realm));
    rec.set("lane", val::Val(static_cast<int>(key.lane)));
    val::List shapes;
    uint64_t dense_records = 0, groups = 0, cells = 0;
    if (auto it = dense.find(key); it != dense.end()) {
      dense_records = it->second.dense_records;
      for (uint64_t s : it->second.shapes) shapes.emplace_back(s);
    }
    if (auto it = sparse.find(key); it != sparse.end()) {
      groups = it->second.sparse_groups;
      cells = it->second.sparse_cells;
    }
    rec.set("dense_records", val::Val(dense_records));
    rec.set("shapes", val::Val(std::move(shapes)));
    rec.set("sparse_groups", val::Val(groups));
    rec.set("sparse_cells", val::Val(cells));
    // A pair that dropped nothing gets neither field.
    if (auto it = dense.find(key); it != dense.end() && it->second.dropped_count != 0) {
      rec.set("dense_dropped_sum", val::Val::nat(nat::Nat(it->second.dropped_sum)));
      rec.set("dense_dropped_count", val::Val(it->second.dropped_count));
    }
    if (auto it = sparse.find(key); it != sparse.end() && it->second.dropped_count != 0) {
      rec.set("dropped_sum", val::Val::nat(nat::Nat(it->second.dropped_sum)));
      rec.set("dropped_count", val::Val(it->second.dropped_count));
    }
    auto mu = lane_max_u.find(key);
    // A missing max_u is written as null, which stays distinct from a stored 0, while a missing
    // data block id becomes 0.
    rec.set("max_u", mu != lane_max_u.end() ? val::Val::nat(mu->second) : val::Val());
    auto mb = lane_data_max_bid.find(key);
    rec.set("data_max_bid", val::Val(mb != lane_data_max_bid.end() ? mb->second : uint64_t{0}));
    rec.set("overlay", val::Val(marks.overlay_lanes.contains(key)));
    rec.set("dense_overlap", val::Val(overlap_lanes.contains(key)));
    keys.push_back(std::move(rec));
  }

  // Ordered by the Python text of each entry, so index 10 sorts before 2.
  std::vector<std::pair<std::string, val::Val>> sec;
  sec.reserve(marks.secondary.size());
  for (const auto& [id_lane, ref] : marks.secondary) {
    val::Val entry(
        val::List{val::Val(id_lane.first), val::Val(static_cast<int>(id_lane.second)), val::Val(ref.root_off)});
    // Taken before the entry is moved into the list.
    std::string text = entry.py_repr();
    sec.emplace_back(std::move(text), std::move(entry));
  }
  std::sort(sec.begin(), sec.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  val::List sec_list;
  sec_list.reserve(sec.size());
  for (auto& s : sec) sec_list.push_back(std::move(s.second));

  val::List run_offsets;
  run_offsets.reserve(runs.size());
  for (const RunMeta& r : runs) run_offsets.emplace_back(r.offset);

  val::Val root = val::Val::dict();
  root.set("v", val::Val(1));
  root.set("runs", val::Val(std::move(run_offsets)));
  root.set("system_off", val::Val(dir.system_off));
  root.set("config_off", val::Val(dir.config_off));
  root.set("checkpoint_off", val::Val(dir.checkpoint_off));
  root.set("math_constants_stored", val::Val(math_constants_stored));
  root.set("has_overlays", val::Val(marks.has_overlays));
  root.set("secondary", val::Val(std::move(sec_list)));
  root.set("keys", val::Val(std::move(keys)));
  root.set("data_max_bid", val::Val(data_max_bid));
  return root;
}

// Success does not mean that something was flushed: it is also returned when no flush is due and
// for errors that abort swallows. The counters flushes and failed_flushes tell the cases apart.
Result<void> StorageDb::maybe_flush_directory(uint8_t mode) {
  const auto& cfg = config.directory;
  // Entries or bytes suffice. After an abort the retry marks take over: with flush_blocks 64 and
  // retry_entries 100, 64 pending entries wait and 100 flush.
  bool due = dir.pending_entries > 0 && (dir.pending_entries >= std::max(dir.retry_entries, cfg.flush_blocks) ||
                                         dir.pending_bytes >= std::max(dir.retry_bytes, cfg.flush_bytes));
  if (!due && mode == 1) due = dir.tail_secondary_pages >= kTailSecondaryPages;
  if (!due && (mode == 2 || mode == 3 || mode == kFlushClose))
    due = directory_checkpoint_pending(mode) || dir.tail_secondary_pages >= kTailSecondaryPages;
  if (!due) return {};
  // Before the tail becomes a run: many small segments of one u range are
  // cheaper to read as one.
  ORV_TRY(hooks->merge_sparse_tail(*this));

  // Taken after the tail merge above, so an abort cuts back to this point and does not undo that
  // merge.
  const uint64_t start = storage.len();
  const uint64_t start_data_end = data_end;
  const uint64_t start_block_id = next_block_id;
  const uint64_t start_dir_bytes = dir.dir_bytes;
  const uint64_t start_pages = dir.pages_written;
  const uint64_t start_merges = dir.merges;

  // Leaves the file and the directory as before the flush. `cut_error` is a
  // failed cut-back that already latched the handle.
  auto abort = [&](error::Error err, std::optional<error::Error> cut_error = std::nullopt) -> Result<void> {
    // cut_back also drops whatever the caches hold of the cut tail.
    if (!cut_error && storage.len() > start) {
      if (auto cut = cut_back(start); !cut) cut_error = std::move(cut).error();
    }
    data_end = start_data_end;
    next_block_id = start_block_id;
    dir.dir_bytes = start_dir_bytes;
    dir.pages_written = start_pages;
    dir.merges = start_merges;
    dir.failed_flushes += 1;
    // Set above the present backlog so that the same failure is not repeated at once: with 2
    // pending and flush_blocks 1, the next try waits for 3. Saturation keeps a huge configured
    // limit from wrapping to a small one.
    dir.retry_entries = sat_add(dir.pending_entries, cfg.flush_blocks);
    dir.retry_bytes = sat_add(dir.pending_bytes, cfg.flush_bytes);
    if (err.kind() == error::Kind::Corruption)
      dir.flush_note = "block directory flush aborted, damaged block in the tail: " + err.message() +
                       "; the directory was not written (run verify())";
    // A file in an unknown state is never reported as a skipped flush.
    if (cut_error) return fail(std::move(*cut_error));
    // In the other modes the abort looks like success; the entries stay pending and a later flush
    // can write them.
    if (err.is_io() && (mode == 1 || mode == kFlushClose)) return fail(std::move(err));
    return {};
  };

  // Records left from an earlier flush would be added to the sparse counters again.
  level_rewrites.clear();
  auto parts = write_directory();
  if (!parts) return abort(std::move(parts).error());

  RunMap run_map;
  for (const auto& [key, d] : dense) add_runs(run_map, directory::kPartDense, key, d.segments);
  for (const auto& [key, s] : sparse) add_runs(run_map, directory::kPartSparse, key, s.segments);
  for (const auto& [key, del] : deletes) add_runs(run_map, directory::kPartDel, key, del.index);
  // A copy, so dir.runs still matches the last root if this flush is aborted.
  std::vector<RunMeta> work = dir.runs;

  // An empty tail, as with a backlog of secondary pages, writes no level-0 run and goes straight
  // on to the merge and the root.
  if (!parts->empty()) {
    auto run = append_run(0, *parts);
    if (!run) return abort(std::move(run).error());
    const uint64_t off = run->first;
    for (const PartOut& p : *parts)
      run_map[{p.kind, LaneKey{p.realm, p.lane}}].emplace_back(off, segindex::RunPart::make(off, p.pages));
    work.push_back(RunMeta{off, 0});
  }

  // Once merge_note is set, flushes go on adding level-0 runs but no longer merge. The second set
  // of marks lies behind the new run, so a failed merge can be undone without losing it.
  if (!dir.merge_note) {
    const uint64_t m_start = storage.len();
    const uint64_t m_data_end = data_end;
    const uint64_t m_block_id = next_block_id;
    const uint64_t m_dir_bytes = dir.dir_bytes;
    const uint64_t m_pages = dir.pages_written;
    const uint64_t m_merges = dir.merges;
    // merge_levels edits both in place, so going back needs copies.
    RunMap map_copy = run_map;
    std::vector<RunMeta> work_copy = work;
    auto merged = merge_levels(run_map, work, mode == 3);
    if (!merged) {
      // An I/O error ends the whole flush without setting merge_note, so the next flush tries the
      // merge again.
      if (merged.error().is_io()) return abort(std::move(merged).error());
      if (storage.len() > m_start) {
        if (auto cut = cut_back(m_start); !cut) {
          error::Error e = std::move(cut).error();
          // Passed twice so that abort does not cut a second time and returns the error in any
          // mode.
          return abort(e, e);
        }
      }
      data_end = m_data_end;
      next_block_id = m_block_id;
      dir.dir_bytes = m_dir_bytes;
      dir.pages_written = m_pages;
      dir.merges = m_merges;
      run_map = std::move(map_copy);
      work = std::move(work_copy);
      level_rewrites.clear();
      dir.merge_note = merged.error().to_string();
    }
  }

  // The rewritten sparse blocks count from the root that lists them on; a
  // failure before it is written takes them back with the file's tail.
  struct Before {
    LaneKey key;
    uint64_t groups, cells, dropped_sum, dropped_count, lane_max_bid;
    bool had_lane_max_bid;
  };
  std::vector<Before> before;
  const uint64_t data_max_bid_before = data_max_bid;
  for (const LevelRewrite& r : level_rewrites) {
    SparseKeyIndex& idx = sparse[r.key];
    auto mb = lane_data_max_bid.find(r.key);
    before.push_back(Before{r.key, idx.sparse_groups, idx.sparse_cells, idx.dropped_sum, idx.dropped_count,
                            mb == lane_data_max_bid.end() ? 0 : mb->second, mb != lane_data_max_bid.end()});
    idx.sparse_groups += r.groups;
    idx.sparse_cells += r.cells;
    idx.dropped_sum += r.dropped_sum;
    idx.dropped_count += r.dropped_count;
    note_data_block(r.key, r.max_block);
  }
  auto unwind = [&](error::Error e) -> Result<void> {
    // Newest first, since a pair may occur twice: from 5 groups, rewrites of 2 and 3 save 5 and
    // then 7, and restoring 7 before 5 ends at 5.
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
      SparseKeyIndex& idx = sparse[it->key];
      idx.sparse_groups = it->groups;
      idx.sparse_cells = it->cells;
      idx.dropped_sum = it->dropped_sum;
      idx.dropped_count = it->dropped_count;
      if (it->had_lane_max_bid)
        lane_data_max_bid[it->key] = it->lane_max_bid;
      else
        lane_data_max_bid.erase(it->key);
    }
    data_max_bid = data_max_bid_before;
    level_rewrites.clear();
    return abort(std::move(e));
  };

  // The root goes last, so it names only runs that were appended before it.
  auto root = encode_root(work);
  if (!root) return unwind(std::move(root).error());
  auto json = root->to_json();
  if (!json) return unwind(std::move(json).error());
  std::vector<uint8_t> frame = directory::encode_root_frame(*json);
  auto placed = append_block_limit(format::kDirectory, {std::span<const uint8_t>(frame)}, 0, std::nullopt);
  if (!placed) return unwind(std::move(placed).error());
  level_rewrites.clear();
  dir.dir_bytes += frame.size() + format::kHeaderSize;

  // Install: nothing below can fail.
  for (const auto& [kind_key, items] : run_map) {
    const auto& [kind, key] = kind_key;
    if (kind == directory::kPartDense)
      dense[key].segments.set_runs(run_list(items));
    else if (kind == directory::kPartSparse)
      sparse[key].segments.set_runs(run_list(items));
    else
      deletes[key].index.set_runs(run_list(items));
  }
  // The entries are now answered from the runs; left in the tail they would be found twice and
  // written again by the next flush.
  for (auto& kv : dense) kv.second.segments.clear_entries();
  for (auto& kv : sparse) kv.second.segments.clear_entries();
  for (auto& kv : deletes) kv.second.pending.clear();
  dir.runs = std::move(work);
  dir.root_off = placed->first;
  dir.pending_entries = 0;
  dir.pending_bytes = 0;
  dir.flushes += 1;
  dir.tail_secondary_pages = 0;
  // Zero hands the decision back to the configured thresholds.
  dir.retry_entries = 0;
  dir.retry_bytes = 0;
  return {};
}

}  // namespace orvdb::db
