/*
 * Merges sorted sources through a heap that holds one entry per open source, keyed by u, v, block
 * and slot. build fills a Core in one of two ways: it leaves the segments pending, or it spills
 * them in batches into runs and admits the runs. Each step of next_into first lets open_pending
 * admit the segments that may reach the smallest u, then pops the entries at the smallest (u, v),
 * takes the newest cell and moves those sources on. Sources live in slots_ and heap entries name
 * them by index, with free_ recycling the indices. same_u_ carries the single-source shortcut from
 * one call to the next.
 */
#include "engine/maint/merge.h"

#include <algorithm>
#include <filesystem>
#include <queue>
#include <system_error>
#include <utility>

#include "engine/schema/sparse.h"
#include "engine/schema/vindex.h"
#include "engine/schema/db.h"

namespace orvdb::db::merge {

using error::Error;

namespace {

// The count is raised to at least 1 because open_pending asks for a size while nothing is open
// yet.
size_t buffer_for(size_t sources) noexcept { return run_buffer_size(std::max<size_t>(sources, 1)); }

vindex::CellHead cell_head(const nat::Nat& v, uint8_t flags, std::optional<uint8_t> type) {
  vindex::CellHead ch;
  ch.v = v;
  ch.tombstone = (flags & sparse::kFlagTombstone) != 0;
  ch.typed = (flags & sparse::kFlagTyped) != 0;
  ch.null = (flags & sparse::kFlagNone) != 0;
  ch.type_code = type.value_or(0);
  return ch;
}

std::optional<val::Val> value_of(SVal s) {
  if (s.is_tombstone()) return std::nullopt;
  return std::move(s.value);
}

}  // namespace

namespace {

// to = from, without the general copy for a word (nor any work when they
// are the same word).
inline void assign(nat::Nat& to, const nat::Nat& from) {
  if (from.is_small()) {
    if (!to.is_small() || to.small() != from.small()) to = nat::Nat(from.small());
  } else {
    to = from;
  }
}

}  // namespace

// A segment stream finds its next cell here once the current one was taken, dropped or skipped. A
// run stream moves only through advance, so callers advance it before they ask for the head.
Result<std::optional<CellKey>> Src::head(Db& db, size_t buf_size) {
  if (auto* seg = std::get_if<SegStream>(&s)) return seg->head(db, buf_size);
  const auto& h = std::get<TempStream>(s).head();
  if (!h) return std::optional<CellKey>{};
  return std::optional<CellKey>{CellKey{h->u, h->v, h->block_id}};
}

// The index walk takes precedence; the list serves only when by_start is unset.
Result<std::optional<SparseSegment>> Blocks::next(Db& db) {
  if (by_start) return by_start->next(db.source<SparseSegment>());
  if (next_in_list >= list.size()) return std::optional<SparseSegment>{};
  return std::optional<SparseSegment>{list[next_in_list++]};
}

// Ordered so that std heap functions keep the smallest entry on top.
bool Core::Later::operator()(const Entry& a, const Entry& b) const noexcept {
  // The comparisons are reversed because the std heap functions keep the largest element on top.
  // Among equal addresses the lower block comes off first: blocks 3 and 9 at (5, 1) pop as 3, then
  // 9, which lets next_into treat the last one popped as the newest.
  if (auto c = nat::Nat::cmp(a.u, b.u); c != 0) return c > 0;
  if (auto c = nat::Nat::cmp(a.v, b.v); c != 0) return c > 0;
  if (a.block != b.block) return a.block > b.block;
  return a.slot > b.slot;
}

Core empty_core(nat::Nat realm, uint8_t lane, bool check_stream, bool keep_raw) {
  Core c;
  c.realm_ = std::move(realm);
  c.lane_ = lane;
  c.check_stream_ = check_stream;
  c.keep_raw_ = keep_raw;
  return c;
}

// The source is counted before its buffer is sized, so the size already allows for it. Clearing
// same_u_ makes the next next_into look at the heap and the pending segments again.
Result<void> Core::add(Db& db, Src src) {
  same_u_ = false;
  ++active_;
  const size_t buf = buffer_for(active_);
  // Open segment streams are trimmed to the smaller share only when the number of sources has
  // doubled, first at 32, then at 64 if the first trim came at 32. Trimming on each call would
  // make admitting many sources quadratic.
  if (active_ >= 2 * std::max<size_t>(last_rebalance_, 16)) {
    for (auto& slot : slots_) {
      if (!slot) continue;
      if (auto* seg = std::get_if<SegStream>(&slot->s)) seg->trim(buf);
    }
    last_rebalance_ = active_;
  }
  auto key = src.head(db, buf);
  // Both an error and an empty source undo the count; src is then destroyed without ever having
  // had a slot or a heap entry.
  if (!key || !*key) {
    --active_;
    if (!key) return fail(key.error());
    return {};
  }
  size_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
    slots_[slot] = std::move(src);
  } else {
    slot = slots_.size();
    slots_.push_back(std::move(src));
  }
  heap_.push_back(Entry{std::move((*key)->u), std::move((*key)->v), (*key)->block_id, slot});
  std::push_heap(heap_.begin(), heap_.end(), Later{});
  return {};
}

// Opens pending segments until the next one starts after the smallest open u, or until none is
// left. This relies on segments arriving in ascending u_start, since the first one that starts too
// late ends the search.
Result<void> Core::open_pending(Db& db) {
  if (!pending_ || pending_->exhausted) return {};
  Pending& p = *pending_;
  // The segment waiting for the merge to reach its start (it passed the
  // checks below when it was peeked): nothing to open yet.
  if (p.peeked && !heap_.empty() && p.peeked->u_start > heap_.front().u) return {};
  for (;;) {
    std::optional<SparseSegment> seg = std::move(p.peeked);
    p.peeked.reset();
    if (!seg) {
      ORV_ASSIGN(seg, p.blocks.next(db));
      if (!seg) {
        p.exhausted = true;
        return {};
      }
    }
    if (seg->block_id > p.limit) continue;
    if (seg->realm != realm_ || seg->lane != lane_) continue;
    // u_end is inclusive: a segment that ends exactly at from is still merged.
    if (p.from && seg->u_end < *p.from) continue;
    // A segment that starts at the front's own u must be opened now, because it may hold a newer
    // cell for the same (u, v). With an empty heap the next segment is opened wherever it starts.
    // The front is read afresh each round, as add may have lowered it.
    if (!heap_.empty() && seg->u_start > heap_.front().u) {
      p.peeked = std::move(seg);
      return {};
    }
    ORV_ASSIGN(SegStream s, SegStream::open(db, *seg, buffer_for(active_), check_stream_, keep_raw_));
    // stored_values_ is read only at opening, so changing it later does not affect streams already
    // open.
    if (stored_values_) s.keep_stored_values();
    ORV_TRY(add(db, Src{std::move(s)}));
  }
}

Result<std::optional<MergedCell>> Core::next(Db& db) {
  MergedCell out;
  ORV_ASSIGN(const bool got, next_into(db, out));
  if (!got) return std::optional<MergedCell>{};
  // The move keeps stored_view valid: a moved vector hands over its buffer, so a view of
  // stored_bytes still points at the same bytes.
  return std::optional<MergedCell>{std::move(out)};
}

// Fills only the value parts of out; u, v and block are the caller's. As out is reused between
// calls, each path must set or reset value, and raw and stored are cleared first.
Result<void> Core::take_winner(Db& db, Src& winner, MergedCell& out) {
  out.raw.reset();
  out.stored = false;
  if (auto* seg = std::get_if<SegStream>(&winner.s); seg && seg->front().stored) {
    const Head& h = seg->front();
    out.flags = h.flags;
    out.type = h.type;
    out.len = h.value_end - h.cell_start;
    out.value.reset();
    out.stored = true;
    const uint8_t* at = nullptr;
    size_t len = 0;
    // Bytes that can be viewed in the stream's window are not copied here. Otherwise take_stored
    // gets stored_bytes as the buffer to use.
    if (seg->take_stored_here(at, len)) {
      out.stored_view = std::span<const uint8_t>(at, len);
      return {};
    }
    ORV_ASSIGN(out.stored_view, seg->take_stored(db, out.stored_bytes));
    return {};
  } else if (seg) {
    ORV_ASSIGN(Head h, seg->take(db));
    out.flags = h.flags;
    out.type = h.type;
    out.len = h.value_end - h.cell_start;
    if (h.value && !h.value->tombstone)
      out.value = std::move(h.value->value);
    else
      out.value.reset();
    if (keep_raw_) out.raw = std::move(h.raw);
    return {};
  }
  auto& ts = std::get<TempStream>(winner.s);
  const TempHead h = *ts.head();
  ORV_ASSIGN(std::vector<uint8_t> data, ts.take_bytes(h.data_len, buffer_for(active_)));
  vindex::LazyResolver resolver(db, realm_, h.u);
  size_t pos = 0;
  ORV_ASSIGN(SVal decoded, resolver.decode(cell_head(h.v, h.flags, h.type), data, pos));
  // The decoder must use up exactly the recorded bytes; a remainder means the record's length and
  // its value disagree.
  if (pos != data.size()) return fail(run_damaged("value length"));
  out.flags = h.flags;
  out.type = h.type;
  out.len = h.data_len + 4;
  out.value = value_of(std::move(decoded));
  if (keep_raw_) out.raw = std::move(data);
  return {};
}

void Core::keep_stored(MergedCell& out) {
  // A view that already starts at stored_bytes needs no copy, and assigning a vector from its own
  // elements would not be allowed.
  if (!out.stored || out.stored_view.data() == out.stored_bytes.data()) return;
  out.stored_bytes.assign(out.stored_view.begin(), out.stored_view.end());
  out.stored_view = out.stored_bytes;
}

// On an error the heap, the slots and active_ may be left halfway through a step, so the core
// cannot be continued.
Result<bool> Core::next_into(Db& db, MergedCell& out) {
  // At the u of the last call with one source, no pending segment can open.
  gave_same_u_ = same_u_;
  if (!same_u_) ORV_TRY(open_pending(db));
  same_u_ = false;
  if (heap_.empty()) return false;
  // One open source (and none pending that starts at its u): its cell wins
  // without comparisons, and its heap entry is updated in place.
  if (heap_.size() == 1) {
    Entry& e = heap_.front();
    Src& src = *slots_[e.slot];
    assign(out.u, e.u);
    assign(out.v, e.v);
    out.block = e.block;
    ORV_TRY(take_winner(db, src, out));
    if (auto* seg = std::get_if<SegStream>(&src.s)) {
      // A cell still queued shares the u and the block of the one taken.
      if (const Head* h = seg->queued()) {
        // Only v changes in the entry. The window stays in place, so the stored view can be
        // returned without a copy, and same_u_ spares the next call its look at the pending
        // segments.
        assign(e.v, h->v);
        same_u_ = true;
        return true;
      }
    }
    keep_stored(out);
    const size_t buf = buffer_for(active_);
    if (auto* ts = std::get_if<TempStream>(&src.s)) ORV_TRY(ts->advance(buf));
    ORV_ASSIGN(std::optional<CellKey> key, src.head(db, buf));
    if (!key) {
      slots_[e.slot].reset();
      free_.push_back(e.slot);
      --active_;
      heap_.pop_back();
      return true;
    }
    e.u = std::move(key->u);
    e.v = std::move(key->v);
    e.block = key->block_id;
    return true;
  }

  std::vector<size_t>& taking = taking_;
  taking.clear();
  std::pop_heap(heap_.begin(), heap_.end(), Later{});
  Entry first = std::move(heap_.back());
  heap_.pop_back();
  taking.push_back(first.slot);
  uint64_t win_block = first.block;
  // Each open source has one entry, so equal addresses come from different sources. With blocks 3,
  // 7 and 9 at the same (u, v), taking lists their slots in that order and win_block ends as 9.
  while (!heap_.empty() && heap_.front().u == first.u && heap_.front().v == first.v) {
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    taking.push_back(heap_.back().slot);
    win_block = heap_.back().block;
    heap_.pop_back();
  }

  // The last popped is the newest.
  out.u = std::move(first.u);
  out.v = std::move(first.v);
  out.block = win_block;
  ORV_TRY(take_winner(db, *slots_[taking.back()], out));
  keep_stored(out);
  // The losing segment streams must drop their cell, or head would offer the same address again.
  // Losing runs are moved past theirs by advance in the loop below.
  for (size_t i = 0; i + 1 < taking.size(); ++i) {
    if (auto* seg = std::get_if<SegStream>(&slots_[taking[i]]->s)) seg->drop();
  }

  const size_t buf = buffer_for(active_);
  // The sources go back into the heap only now, with their next keys; those at their end give up
  // their slot for reuse by add.
  for (size_t slot : taking) {
    Src& src = *slots_[slot];
    if (auto* ts = std::get_if<TempStream>(&src.s)) ORV_TRY(ts->advance(buf));
    ORV_ASSIGN(std::optional<CellKey> key, src.head(db, buf));
    if (!key) {
      slots_[slot].reset();
      free_.push_back(slot);
      --active_;
      continue;
    }
    heap_.push_back(Entry{std::move(key->u), std::move(key->v), key->block_id, slot});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
  }
  return true;
}

// The result points into heap_ and slots_, so it must not be used after a call that changes the
// core.
Core::Queued Core::queued() const noexcept {
  if (!same_u_ || heap_.size() != 1) return {};
  const Entry& e = heap_.front();
  const auto* seg = std::get_if<SegStream>(&slots_[e.slot]->s);
  if (!seg) return {};
  return Queued{&e.u, seg, seg->queued_heads()};
}

// The caller must have a non-empty queued() result from the core's present state; neither that nor
// the range of n is checked here. With 5 cells queued, n = 3 leaves the entry at the fourth and
// same_u_ set, while n = 5 goes on to the stream's next head.
Result<void> Core::skip_queued(Db& db, size_t n) {
  Entry& e = heap_.front();
  Src& src = *slots_[e.slot];
  auto& seg = std::get<SegStream>(src.s);
  seg.skip(n);
  gave_same_u_ = true;
  if (const Head* h = seg.queued()) {
    assign(e.v, h->v);
    return {};
  }
  // The last queued cell is gone: next_into's step past it.
  same_u_ = false;
  ORV_ASSIGN(std::optional<CellKey> key, src.head(db, buffer_for(active_)));
  if (!key) {
    slots_[e.slot].reset();
    free_.push_back(e.slot);
    --active_;
    heap_.pop_back();
    return {};
  }
  e.u = std::move(key->u);
  e.v = std::move(key->v);
  e.block = key->block_id;
  return {};
}

// The core is taken by value, so its sources are released on return. Block ids and deleted cells
// are written too: a later merge needs the block to choose the newest cell, and a lost tombstone
// would let an older value in another run reappear.
Result<std::optional<TempRun>> spill(Db& db, Core core, const std::shared_ptr<TempFile>& file) {
  TempWriter w(file);
  for (;;) {
    ORV_ASSIGN(std::optional<MergedCell> c, core.next(db));
    if (!c) break;
    static const std::vector<uint8_t> kNone;
    const std::vector<uint8_t>& data = c->raw ? *c->raw : kNone;
    ORV_TRY(w.record(c->u, c->v, c->block, c->flags, c->type, data));
  }
  return w.finish();
}

Result<void> add_runs(Db& db, Core& core, const std::vector<TempRun>& runs) {
  // Buffers are sized for all the runs at once, since they will be open together. Their order does
  // not matter, because the block in each record decides who wins.
  const size_t buf = buffer_for(runs.size());
  for (const TempRun& run : runs) {
    ORV_ASSIGN(TempStream ts, TempStream::open(run, buf));
    ORV_TRY(core.add(db, Src{std::move(ts)}));
  }
  return {};
}

Result<SparseMerge> build(Db& db, const nat::Nat& realm, uint8_t lane, uint64_t limit,
                          const std::optional<nat::Nat>& from, bool check_stream,
                          const std::vector<std::string>& folders, size_t fan_in) {
  // Merging runs one at a time would never bring their number down.
  fan_in = std::max<size_t>(fan_in, 2);
  SparseMerge m{empty_core(realm, lane, check_stream, false), nullptr};
  auto it = db.sparse.find(LaneKey{realm, lane});
  // An unknown lane gives a core with neither sources nor pending segments, whose first call
  // reports the end.
  if (it == db.sparse.end()) return m;
  const auto& index = it->second.segments;

  bool spill_path = false;
  // Measures the overlap by a sweep in start order, where ends holds the u_end of the segments
  // still open at the current start. With fan_in 2, segments 1..4, 3..8 and 5..9 fit, as the end 4
  // is popped before 9 is added. An end equal to the next start still counts as overlapping.
  if (index.entries().size() + index.run_total() > fan_in) {
    std::priority_queue<nat::Nat, std::vector<nat::Nat>, std::greater<>> ends;
    auto walk = index.iter_by_start();
    for (;;) {
      ORV_ASSIGN(std::optional<SparseSegment> s, walk.next(db.source<SparseSegment>()));
      if (!s) break;
      if (s->block_id > limit) continue;
      while (!ends.empty() && ends.top() < s->u_start) ends.pop();
      ends.push(s->u_end);
      if (ends.size() > fan_in) {
        spill_path = true;
        break;
      }
    }
  }
  if (!spill_path) {
    Pending p;
    p.blocks.by_start = index.iter_by_start();
    p.from = from;
    p.limit = limit;
    m.core.pending_ = std::move(p);
    return m;
  }

  if (folders.empty()) return fail(Error::value("no directory for temporary merge runs"));
  // Folders are tried in order, and if all fail the error of the first is reported.
  std::optional<Error> first_error;
  for (const std::string& folder : folders) {
    auto f = TempFile::create(folder);
    if (f) {
      m.temp = std::move(*f);
      break;
    }
    if (!first_error) first_error = f.error();
  }
  if (!m.temp) return fail(std::move(*first_error));

  std::vector<TempRun> runs;
  std::vector<SparseSegment> batch;
  auto spill_batch = [&]() -> Result<void> {
    // Batches keep raw bytes because spill writes those, and they check their streams whatever
    // check_stream says.
    Core c = empty_core(realm, lane, true, true);
    Pending p;
    p.blocks.list = std::move(batch);
    // A moved-from vector has no specified content, so it is cleared before the walk fills it
    // again.
    batch.clear();
    p.limit = limit;
    c.pending_ = std::move(p);
    ORV_ASSIGN(std::optional<TempRun> run, spill(db, std::move(c), m.temp));
    if (run) runs.push_back(std::move(*run));
    return {};
  };
  auto walk = index.iter_by_start();
  for (;;) {
    ORV_ASSIGN(std::optional<SparseSegment> s, walk.next(db.source<SparseSegment>()));
    if (!s) break;
    if (s->block_id > limit) continue;
    if (from && s->u_end < *from) continue;
    batch.push_back(std::move(*s));
    if (batch.size() == fan_in) ORV_TRY(spill_batch());
  }
  if (!batch.empty()) ORV_TRY(spill_batch());

  // Each pass merges groups of up to fan_in runs into one. With fan_in 2, 7 segments give 4 runs,
  // one pass makes 2, and the final core merges those.
  while (runs.size() > fan_in) {
    std::vector<TempRun> merged;
    for (size_t at = 0; at < runs.size(); at += fan_in) {
      std::vector<TempRun> group(runs.begin() + at, runs.begin() + std::min(runs.size(), at + fan_in));
      Core c = empty_core(realm, lane, true, true);
      ORV_TRY(add_runs(db, c, group));
      ORV_ASSIGN(std::optional<TempRun> run, spill(db, std::move(c), m.temp));
      if (run) merged.push_back(std::move(*run));
    }
    runs = std::move(merged);
  }
  ORV_TRY(add_runs(db, m.core, runs));
  return m;
}

namespace {

// The highest block id in use at set-up, guarded so that 0 does not wrap round to the largest
// uint64_t.
uint64_t block_limit(const Db& db) { return db.next_block_id > 0 ? db.next_block_id - 1 : 0; }

}  // namespace

Result<SparseMerge> SparseMerge::with_temp_dir_from(Db& db, const nat::Nat& realm, uint8_t lane,
                                                    const std::string& temp_dir, const std::optional<nat::Nat>& from) {
  return build(db, realm, lane, block_limit(db), from, true, {temp_dir});
}

Result<SparseMerge> SparseMerge::new_from(Db& db, const nat::Nat& realm, uint8_t lane, bool check_stream,
                                          const std::optional<nat::Nat>& from) {
  std::vector<std::string> folders;
  std::error_code ec;
  std::filesystem::path sys = std::filesystem::temp_directory_path(ec);
  if (!ec && !sys.empty()) folders.push_back(sys.string());
  std::string parent = std::filesystem::path(db.path).parent_path().string();
  // A database path without a directory part has an empty parent, which stands for the current
  // directory.
  folders.push_back(parent.empty() ? "." : parent);
  return build(db, realm, lane, block_limit(db), from, check_stream, folders);
}

}  // namespace orvdb::db::merge
