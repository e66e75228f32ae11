// Sparse cell lookups: a point, a v range and the merged view of one u,
// over the u index and the block readers.
#include "engine/schema/sparse_lookup.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/schema/db.h"
#include "engine/schema/sparse.h"
#include "engine/schema/sparse_run.h"
#include "engine/schema/uindex.h"
#include "engine/schema/vindex.h"
#include "engine/storage/interval.h"
#include "engine/value/varint.h"

namespace orvdb::db {

using nat::Nat;
using interval::nat_le;
using interval::nat_lt;

namespace {

// The one error for a one-cell record that disagrees with the u index: its count is not 1, or its
// cell is not the v the index named.
error::Error changed_under_index() {
  return error::Error::corruption("SPARSE record changed under the v index");
}

// Bytes of the shortest LEB128 form of x.
uint32_t vu_len(uint64_t x) noexcept {
  // A LEB128 byte carries 7 bits, so the loop adds one byte per further 7-bit group. Zero still
  // takes one byte, 127 takes one, and 300 shifts once to 2 and so takes two.
  uint32_t n = 1;
  while (x >= 0x80) {
    x >>= 7;
    ++n;
  }
  return n;
}

// Reads the counters of caches shared through `CacheGuard`, so the callers here hold the lock
// while this runs.
uint64_t sparse_total(const Caches& c) noexcept {
  return c.sparse_groups.bytes() + c.sparse_records.bytes() + c.merged_cells.bytes();
}

// The shared trim of the three sparse caches after an insertion.
void trim_sparse(Caches& c, uint64_t budget) {
  // Evicts down to three quarters of the budget rather than just below it, which leaves room for
  // several insertions before the next trim. With a budget of 4096 the target is 3072.
  if (sparse_total(c) > budget) c.evict_sparse_to(budget - budget / 4);
}

uint64_t cell_heap(const Nat& v, const SVal& s) {
  // A tombstone's value is left out of the charge; just its v can add heap.
  return vindex::nat_heap(v) + (s.tombstone ? 0 : val_heap(s.value));
}

}  // namespace

// ---- record walks -----------------------------------------------------------

namespace vindex {

uint64_t nat_heap(const Nat& v) noexcept {
  if (v.is_small()) return 0;
  // 10^99 has 329 bits, so it is charged 32 + 41 = 73 bytes.
  return 32 + v.big_ptr()->bit_length() / 8;
}

uint64_t record_cells_charge(const RecordCells& r) {
  // The count is widened to 64 bits before multiplying. Two cells with small v's come to 48 + 96 =
  // 144 bytes plus the heap of their values.
  uint64_t size = 48 + 48 * static_cast<uint64_t>(r.cells.size());
  for (const auto& [v, s] : r.cells) size += cell_heap(v, s);
  return size;
}

uint64_t merged_cells_charge(const MergedCells& m) {
  // Same scheme as for a record but with 84 per cell: three cells with small v's cost 48 + 252 =
  // 300 bytes plus value heap.
  uint64_t size = 48 + 84 * static_cast<uint64_t>(m.cells.size());
  for (const auto& [v, cell] : m.cells) size += cell_heap(v, cell.first);
  return size;
}

// Narrows a record to the stretch between two marks, so a lookup reads and decodes that part
// instead of the whole record. The result may still hold cells outside [lo, hi] at both edges; the
// record walks filter those out.
Window window(const RecSpan& span, const Nat& lo, const Nat& hi) {
  Window w;
  if (span.marks.empty()) {
    // Without marks the walk begins at cell 0, which sits right behind the record's leading count.
    // `prev_v` stays at its default of zero, the base of the first cell. This relies on the count
    // being stored in its shortest form.
    w.start = vu_len(span.cells);
    w.first_index = 0;
    w.end = span.rec_len;
    w.end_index = span.cells;
    return w;
  }
  // The last mark at or below lo; the first one when lo lies below them all.
  auto after_lo = std::upper_bound(span.marks.begin(), span.marks.end(), lo,
                                   [](const Nat& x, const Ck& m) { return nat_lt(x, m.v); });
  // `upper_bound` gives the first mark above lo, so the one before it is at or below lo. With
  // marks at 10, 400 and 800, lo = 401 starts from 400, while lo = 1 has no predecessor and falls
  // back to 10.
  const Ck& from = after_lo == span.marks.begin() ? span.marks.front() : *(after_lo - 1);
  w.prev_v = from.prev_v;
  w.start = from.pos;
  w.first_index = from.index;
  // The first mark above hi.
  auto to = std::upper_bound(span.marks.begin(), span.marks.end(), hi,
                             [](const Nat& x, const Ck& m) { return nat_lt(x, m.v); });
  // No mark lies above hi, so cells up to the end of the record may still belong to the range.
  if (to == span.marks.end()) {
    w.end = span.rec_len;
    w.end_index = span.cells;
  } else if (to->index > from.index) {
    // The cell at this mark is itself above hi, so the window can end just before it: `end` and
    // `end_index` are exclusive.
    w.end = to->pos;
    w.end_index = to->index;
  } else {
    // Reached when even the first mark is above hi. For [1, 5] with a first mark at 10, both
    // searches land on that mark, and the equal bounds make `empty()` true, so the callers skip
    // the block read.
    w.end = w.start;
    w.end_index = w.first_index;
  }
  return w;
}

Result<std::optional<SVal>> find_in_record(const Window& w, std::span<const uint8_t> bytes, const Nat& v,
                                           const Nat& realm, LazyResolver& resolver) {
  // A single lookup has no later walk to resume, so the stop position is dropped.
  Cursor stop;
  return find_in_record_at(w, bytes, v, realm, resolver, stop);
}

// Walks heads in ascending v until it meets v or passes it, skipping the values in between without
// decoding them. `bytes` must begin at `w.start`. On success `stop` tells where a later walk for a
// larger v can continue.
Result<std::optional<SVal>> find_in_record_at(const Window& w, std::span<const uint8_t> bytes, const Nat& v,
                                              const Nat& realm, LazyResolver& resolver, Cursor& stop,
                                              TextOut* text) {
  size_t pos = 0;
  // A head is decoded against the v before it, so `prev` has to follow the walk cell by cell,
  // starting from the window's own base.
  Nat prev = w.prev_v;
  uint64_t i = w.first_index;
  std::optional<SVal> found;
  for (; i < w.end_index; ++i) {
    // Reading a head moves `pos` past it; the saved offset allows stepping back when the head
    // turns out to belong to a larger v.
    const size_t at = pos;
    ORV_ASSIGN(CellHead head, read_head(bytes, pos, prev, &realm));
    const auto c = Nat::cmp(head.v, v);
    if (c > 0) {
      pos = at;  // the next walk decodes this head again
      break;
    }
    if (c == 0) {
      std::optional<std::string_view> view;
      if (text) view = resolver.text_view(head, bytes, pos);
      if (view) {
        text->view = *view;
        text->set = true;
        // An empty placeholder that just says the cell exists. The content is in `text->view`, so
        // a caller that passes `text` must check `text->set` before using the returned value.
        found = SVal::of(val::Val());
      } else {
        ORV_ASSIGN(SVal value, resolver.decode(head, bytes, pos));
        found = std::move(value);
      }
      // After a hit the cursor stands behind the cell, with v itself as the base for the next
      // head.
      prev = std::move(head.v);
      ++i;
      break;
    }
    ORV_TRY(resolver.skip(head, bytes, pos));
    prev = std::move(head.v);
  }
  // `pos` counts from the window start while a cursor counts from the record start, hence the sum:
  // a window at 1700 left after 40 bytes gives 1740.
  stop = Cursor{i, static_cast<uint32_t>(w.start + pos), std::move(prev)};
  return found;
}

// Returns a pointer into `at`, or null when the span has no cursor yet. A later `set` may
// overwrite what it points to, so copy what is needed first, as `resume` does.
const Cursor* Cursors::find(uint64_t span_id) const noexcept {
  for (const auto& [id, c] : at) {
    if (id == span_id) return &c;
  }
  return nullptr;
}

// Keeps one cursor per span: a newer stop replaces the older one.
void Cursors::set(uint64_t span_id, Cursor c) {
  for (auto& [id, have] : at) {
    if (id == span_id) {
      have = std::move(c);
      return;
    }
  }
  at.emplace_back(span_id, std::move(c));
}

// Shortens a window by starting where an earlier walk of the same span stopped. When the cursor
// does not fit, the full window comes back, so a poor cursor costs time but does not change the
// answer.
Window resume(const Window& w, const Cursor& c, const Nat& v) {
  // The cursor must lie inside this window and strictly before v. After a hit on 400, asking for
  // 400 again uses the full window because the cell is already behind the cursor, while 401
  // resumes. A cursor short of the window is dropped too, since the marks already lead further.
  if (c.index < w.first_index || c.index > w.end_index || c.pos < w.start || c.pos > w.end || !nat_lt(c.prev_v, v)) {
    return w;
  }
  Window r = w;
  r.start = c.pos;
  r.first_index = c.index;
  r.prev_v = c.prev_v;
  return r;
}

Result<void> range_in_record(const Window& w, std::span<const uint8_t> bytes, const Nat& lo, const Nat& hi,
                             const Nat& realm, LazyResolver& resolver, std::map<Nat, SVal>& out) {
  size_t pos = 0;
  Nat prev = w.prev_v;
  for (uint64_t i = w.first_index; i < w.end_index; ++i) {
    ORV_ASSIGN(CellHead head, read_head(bytes, pos, prev, &realm));
    // Heads ascend, so the first one above hi ends the range.
    if (nat_lt(hi, head.v)) break;
    // The window starts at a mark at or below lo, so cells before lo can come first; their values
    // are stepped over to reach the next head.
    if (nat_lt(head.v, lo)) {
      ORV_TRY(resolver.skip(head, bytes, pos));
    } else {
      ORV_ASSIGN(SVal value, resolver.decode(head, bytes, pos));
      // Replaces an entry from an earlier call, so callers that go from older to newer records end
      // with the newest cell. The key is copied because `head.v` is still needed as the next base.
      out.insert_or_assign(head.v, std::move(value));
    }
    prev = std::move(head.v);
  }
  return {};
}

}  // namespace vindex

// ---- reads of one record ------------------------------------------------------

namespace {

// Records up to this length of blocks the block cache never holds whole are
// read whole and kept decoded for the point reads after them.
constexpr uint32_t kDecodedRecordMax = 64u << 10;

// Whether the block is known to lie above the block cache's per-block cap,
// so that every point read in it would read from the file.
bool above_block_cap(Db& db, uint64_t block_off) {
  CacheGuard g(*db.caches);
  const blockcache::VerifiedBlock* v = g->blocks.remembered(block_off);
  // False for a block that is not remembered, since its size is unknown here, and for one that is
  // cached despite its size. Both then take the normal windowed read.
  return v && v->payload_len > db.block_cache_cap() && !g->blocks.cached(block_off);
}

// The cell of v in a decoded record, or none.
std::optional<SVal> cell_of(const vindex::RecordCells& rec, const Nat& v) {
  // The binary search depends on `cells` being in ascending v order. The value is returned as a
  // copy, so it does not depend on the cached record staying alive.
  auto it = std::lower_bound(rec.cells.begin(), rec.cells.end(), v,
                             [](const std::pair<Nat, SVal>& c, const Nat& x) { return nat_lt(c.first, x); });
  if (it == rec.cells.end() || !(it->first == v)) return std::nullopt;
  return it->second;
}

// The cell of v from the decoded-record cache, reading and decoding the
// whole record on a miss; none (nothing cached) when the record does not
// decode, so the caller's windowed walk answers as it would have.
Result<std::optional<std::optional<SVal>>> point_in_decoded(Db& db, const vindex::RecSpan& span, const Nat& v,
                                                            const Nat& realm, const Nat& u,
                                                            std::optional<uint64_t> cells) {
  // The outer optional says whether this path could answer at all, the inner one whether v has a
  // cell. Keeping them apart lets a decoded record without v count as a final "no cell".
  const uint64_t budget = db.config.cache.sparse_cache_bytes;
  std::string key = sparse::record_cache_key(span.block_id, u);
  vindex::RecordCellsPtr rec;
  {
    // The lock covers just the cache probe; it is released before the block read and the decode
    // below.
    CacheGuard g(*db.caches);
    rec = std::dynamic_pointer_cast<const vindex::RecordCells>(g->sparse_records.get(key));
  }
  if (!rec) {
    ORV_ASSIGN(blockcache::BlockBytes bytes, db.block_range(span.block_off, span.rec_off, span.rec_len));
    auto decoded = db.decode_sparse_record(realm, u, bytes.bytes());
    // When the index supplied a cell count, a record that decodes to a different number is treated
    // like one that does not decode. A failed block read is different: it has already returned its
    // error above.
    if (!decoded || (cells && decoded->size() != *cells)) return std::optional<std::optional<SVal>>();
    auto fresh = std::make_shared<vindex::RecordCells>();
    fresh->cells.reserve(decoded->size());
    for (vindex::DecodedCell& d : *decoded) fresh->cells.emplace_back(std::move(d.v), std::move(d.value));
    // A larger record still answers this call from `fresh`, but the next point read has to decode
    // it again.
    if (fresh->cells.size() <= vindex::kMaxCachedCells) {
      const uint64_t size = vindex::record_cells_charge(*fresh);
      CacheGuard g(*db.caches);
      g->sparse_records.insert(std::move(key), fresh, size, budget);
      trim_sparse(*g, budget);
    }
    rec = std::move(fresh);
  }
  return std::optional<std::optional<SVal>>(cell_of(*rec, v));
}

}  // namespace

Result<std::optional<SVal>> Db::find_in_rec(const vindex::RecSpan& span, const Nat& v, const Nat& realm,
                                            vindex::LazyResolver& resolver, ReadAhead* ahead) {
  // The span's bounds rule out v without touching the block.
  if (nat_lt(v, span.lo) || nat_lt(span.hi, v)) return std::optional<SVal>();
  // Runs that use read-ahead stay with the windowed walk.
  if (!ahead && span.rec_len <= kDecodedRecordMax && above_block_cap(*this, span.block_off)) {
    ORV_ASSIGN(std::optional<std::optional<SVal>> kept,
               point_in_decoded(*this, span, v, realm, resolver.u(), span.cells));
    if (kept) return std::move(*kept);
  }
  const vindex::Window w = vindex::window(span, v, v);
  if (w.empty()) return std::optional<SVal>();
  // Widened before adding, so the sum of two 32-bit offsets cannot wrap.
  const uint64_t start = uint64_t{span.rec_off} + w.start;
  const uint64_t length = uint64_t{w.end} - w.start;
  ORV_ASSIGN(blockcache::BlockBytes bytes, ahead ? block_range(span.block_off, start, length, *ahead)
                                                 : block_range(span.block_off, start, length));
  return vindex::find_in_record(w, bytes.bytes(), v, realm, resolver);
}

Result<std::optional<SVal>> Db::read_single(const vindex::Single& single, const Nat& realm, const Nat& u,
                                            const Nat& v) {
  vindex::LazyResolver resolver(*this, realm, u);
  return read_single(single, realm, v, resolver, nullptr);
}

Result<std::optional<SVal>> Db::read_single(const vindex::Single& single, const Nat& realm, const Nat& v,
                                            vindex::LazyResolver& resolver, ReadAhead* ahead,
                                            vindex::TextOut* text) {
  ORV_ASSIGN(blockcache::BlockBytes rec, ahead ? block_range(single.block_off, single.rec_off, single.rec_len, *ahead)
                                               : block_range(single.block_off, single.rec_off, single.rec_len));
  const std::span<const uint8_t> bytes = rec.bytes();
  size_t pos = 0;
  ORV_ASSIGN(uint64_t n, nat::get_vu_u64(bytes, pos, "SPARSE count"));
  // A one-cell record starts with a count of 1; with another count, the index entry no longer
  // describes it.
  if (n != 1) return fail(changed_under_index());
  ORV_ASSIGN(vindex::CellHead head, vindex::read_head(bytes, pos, Nat(), &realm));
  // A different v is reported as "no cell" here. The lookups that took this record from the index
  // turn that into a corruption error.
  if (!(head.v == v)) return std::optional<SVal>();
  if (text) {
    if (std::optional<std::string_view> view = resolver.text_view(head, bytes, pos)) {
      text->view = *view;
      text->set = true;
      // Hands the block bytes to the caller together with the view, so they outlive this function.
      text->keep = std::move(rec);
      return std::optional<SVal>(SVal::of(val::Val()));
    }
  }
  ORV_ASSIGN(SVal value, resolver.decode(head, bytes, pos));
  return std::optional<SVal>(std::move(value));
}

// ---- point and range lookups ----------------------------------------------------

namespace {

// A point read of a u that lies in one segment only, which is what a batch
// leaves: the block's group index names the u's one record, read through the
// decoded-record cache without building a u index. None when the u has a
// current u index, lies in several segments or its record is long or does
// not decode: the u index answers then, as before.
Result<std::optional<std::optional<SVal>>> point_in_only_segment(Db& db, const Nat& realm, const Nat& u, const Nat& v,
                                                                 uint8_t lane) {
  using Answer = std::optional<std::optional<SVal>>;
  auto lane_it = db.sparse.find(LaneKey{realm, lane});
  // An empty `Answer()` means "undecided, ask the u index", whereas an `Answer` holding an empty
  // optional means "v has no cell". The two must not be swapped.
  if (lane_it == db.sparse.end()) return Answer();
  const SparseKeyIndex& idx = lane_it->second;
  const uint64_t total = idx.version();
  {
    CacheGuard g(*db.caches);
    auto it = g->uindex.map.find(sparse::cell_cache_key(realm, lane, u));
    if (it != g->uindex.map.end()) {
      const auto* index = dynamic_cast<const vindex::UIndex*>(it->second.value.get());
      // The index counts as current when it has seen as many segments as the lane's version
      // states; an older one does not stop this path.
      if (index && index->segments_seen == total) return Answer();
    }
  }
  // The walk stops at a second segment: a u of many versions is the u
  // index's to answer, and its walk is long.
  std::optional<SparseSegment> only;
  bool several = false;
  auto one_more = [&](const SparseSegment& s) -> Result<void> {
    if (only) {
      several = true;
      // The error serves just to stop the walk and does not reach the caller.
      return fail(error::Error::orvdb("second segment"));
    }
    only = s;
    return {};
  };
  auto walked = idx.segments.visit_containing(db.source<SparseSegment>(), u, 0, one_more);
  // Must be tested before `walked`, because stopping at a second segment also makes the walk
  // report failure.
  if (several) return Answer();
  if (!walked) return fail(std::move(walked).error());
  if (!only) return Answer(std::optional<SVal>());
  // Both caches warm: one look under the lock.
  std::string key = sparse::record_cache_key(only->block_id, u);
  {
    CacheGuard g(*db.caches);
    const auto* groups = dynamic_cast<const vindex::GroupIndex*>(g->sparse_groups.get(only->block_off).get());
    if (groups) {
      const sparse::GroupEntry* entry = groups->find(u);
      // The segment's range covers u, yet its block holds no record for it, so the absence is
      // final.
      if (!entry) return Answer(std::optional<SVal>());
      if (auto rec = std::dynamic_pointer_cast<const vindex::RecordCells>(g->sparse_records.get(key))) {
        return Answer(cell_of(*rec, v));
      }
    }
  }
  // Done outside the lock, because building the group index may have to read the block.
  ORV_ASSIGN(vindex::GroupIndexPtr groups, db.sparse_block_index(*only));
  const sparse::GroupEntry* entry = groups->find(u);
  if (!entry) return Answer(std::optional<SVal>());
  // The record offset is stored relative to the payload in 32 bits, so the entry must start at or
  // after the payload and the difference must fit.
  if (entry->len > kDecodedRecordMax || entry->offset < only->payload_off ||
      entry->offset - only->payload_off > std::numeric_limits<uint32_t>::max()) {
    return Answer();
  }
  // Fills just the four fields `point_in_decoded` reads. Bounds, cell count and marks keep their
  // defaults, so this span is not fit for `find_in_rec` or `window`.
  vindex::RecSpan span;
  span.block_off = only->block_off;
  span.block_id = only->block_id;
  span.rec_off = static_cast<uint32_t>(entry->offset - only->payload_off);
  span.rec_len = entry->len;
  return point_in_decoded(db, span, v, realm, u, std::nullopt);
}

}  // namespace

Result<std::optional<SVal>> Db::sparse_point(const Nat& realm, const Nat& u, const Nat& v, uint8_t lane) {
  ORV_ASSIGN(std::optional<std::optional<SVal>> quick, point_in_only_segment(*this, realm, u, v, lane));
  if (quick) return std::move(*quick);
  ORV_ASSIGN(vindex::UIndexPtr index, sparse_uindex(realm, u, lane));
  if (!index) return std::optional<SVal>();
  vindex::LazyResolver resolver(*this, realm, u);
  return sparse_point_in(*index, realm, v, resolver, nullptr);
}

namespace {

// The newest stored cell of v over the u's index: the newest span holding v
// that is newer than v's one-cell record, then older such spans, then the
// one-cell record. `in_span(id)` reads v from `index.spans[id]`.
template <typename InSpan>
Result<std::optional<SVal>> point_over(Db& db, const vindex::UIndex& index, const Nat& realm, const Nat& v,
                                       vindex::LazyResolver& resolver, ReadAhead* ahead, InSpan&& in_span,
                                       vindex::TextOut* text = nullptr, vindex::SingleHint* hint = nullptr) {
  const std::optional<vindex::Single> single = hint ? index.single(v, *hint) : index.single(v);
  // A span from the same block as the one-cell record or an older one cannot override it, so `c`
  // is the floor for the spans tried below.
  const uint64_t c = single ? single->block_id : 0;

  // Spans are appended in ascending block id: the highest position is the
  // newest span holding v in its range.
  std::optional<uint64_t> best;
  index.span_index.stab_each(v, [&](uint64_t id) {
    if (id >= index.spans.size() || index.spans[id].block_id <= c) return;
    if (!best || id > *best) best = id;
  });
  if (best) {
    // A tombstone is a filled optional as well, so it ends the search and hides older values.
    ORV_ASSIGN(std::optional<SVal> hit, in_span(*best));
    if (hit) return hit;
    // v lies inside the newest span's range without being stored there:
    // older spans (still newer than the single) may hold it.
    std::vector<uint64_t> ids;
    index.span_index.stab(v, ids);
    // Say 4 is in a span of block 1 and alone in block 2, and block 3 has a span over 2..9 without
    // it. Block 3 is tried first and misses, block 1 is dropped as older than the single, and
    // block 2 answers.
    std::erase_if(ids, [&](uint64_t id) {
      return id == *best || id >= index.spans.size() || index.spans[id].block_id <= c;
    });
    std::sort(ids.begin(), ids.end(), std::greater<>());
    for (uint64_t id : ids) {
      ORV_ASSIGN(std::optional<SVal> older, in_span(id));
      if (older) return older;
    }
  }
  if (!single) return std::optional<SVal>();
  ORV_ASSIGN(std::optional<SVal> cell, db.read_single(*single, realm, v, resolver, ahead, text));
  // The index names this record as the holder of v, so an empty result means a contradiction
  // rather than absence.
  if (!cell) return fail(changed_under_index());
  return cell;
}

}  // namespace

Result<std::optional<SVal>> Db::sparse_point_in(const vindex::UIndex& index, const Nat& realm, const Nat& v,
                                                vindex::LazyResolver& resolver, ReadAhead* ahead) {
  return point_over(*this, index, realm, v, resolver, ahead,
                    [&](uint64_t id) { return find_in_rec(index.spans[id], v, realm, resolver, ahead); });
}

// Point lookup for a run of v's over one u. It remembers per span where the last walk stopped,
// which pays off when the v's ascend; other orders give the same answers with longer walks.
Result<std::optional<SVal>> sparse_point_run(Db& db, const vindex::UIndex& index, const Nat& realm, const Nat& v,
                                             vindex::LazyResolver& resolver, ReadAhead& ahead,
                                             vindex::Cursors& cursors, vindex::TextOut* text) {
  auto in_span = [&](uint64_t id) -> Result<std::optional<SVal>> {
    const vindex::RecSpan& span = index.spans[id];
    if (nat_lt(v, span.lo) || nat_lt(span.hi, v)) return std::optional<SVal>();
    vindex::Window w = vindex::window(span, v, v);
    // The marks choose the stretch first, then the cursor shortens it. If the cursor already
    // stands at the window's end, the window is empty and v is absent without a read.
    if (const vindex::Cursor* from = cursors.find(id)) w = vindex::resume(w, *from, v);
    if (w.empty()) return std::optional<SVal>();
    ORV_ASSIGN(blockcache::BlockBytes bytes, db.block_range(span.block_off, uint64_t{span.rec_off} + w.start,
                                                            uint64_t{w.end} - w.start, ahead));
    vindex::Cursor stop;
    ORV_ASSIGN(std::optional<SVal> hit, vindex::find_in_record_at(w, bytes.bytes(), v, realm, resolver, stop, text));
    cursors.set(id, std::move(stop));
    // `bytes` is local to this lambda, so ownership moves to `text` to keep the view usable after
    // the return.
    if (text && text->set) text->keep = std::move(bytes);
    return hit;
  };
  return point_over(db, index, realm, v, resolver, &ahead, in_span, text, &cursors.single);
}

Result<std::vector<std::pair<Nat, SVal>>> Db::sparse_updates_for_u_range(const Nat& realm, const Nat& u,
                                                                        const Nat& lo, const Nat& hi,
                                                                        uint8_t lane) {
  std::vector<std::pair<Nat, SVal>> out;
  if (nat_lt(hi, lo)) return out;
  ORV_ASSIGN(vindex::UIndexPtr index, sparse_uindex(realm, u, lane));
  if (!index) return out;

  // A candidate record: a span (by position) or a one-cell record of v.
  struct Candidate {
    // The pointers refer into the u index, which `index` keeps alive until the function returns.
    // Either `span` is set, or `v` and `single` are.
    uint64_t block_id;
    const vindex::RecSpan* span;
    const Nat* v;
    const vindex::Single* single;
  };
  std::vector<Candidate> cands;
  {
    std::vector<uint64_t> ids;
    index->span_index.overlapping(lo, hi, ids);
    for (uint64_t id : ids) {
      if (id < index->spans.size()) cands.push_back({index->spans[id].block_id, &index->spans[id], nullptr, nullptr});
    }
  }
  auto first = std::lower_bound(index->singles.begin(), index->singles.end(), lo,
                                [](const auto& e, const Nat& x) { return nat_lt(e.first, x); });
  for (auto it = first; it != index->singles.end() && nat_le(it->first, hi); ++it) {
    // A v that is also in `late_singles` is taken from there by the next loop, so it is not read
    // twice.
    if (index->late_singles.count(it->first)) continue;
    cands.push_back({it->second.block_id, nullptr, &it->first, &it->second});
  }
  for (auto it = index->late_singles.lower_bound(lo); it != index->late_singles.end() && nat_le(it->first, hi);
       ++it) {
    cands.push_back({it->second.block_id, nullptr, &it->first, &it->second});
  }
  // One u has at most one record per block, so the order is total.
  std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) { return a.block_id < b.block_id; });

  // Candidates are applied from the oldest block to the newest and each overwrites what it holds.
  // A v stored as 'a' in block 1 and 'b' in block 2 ends as 'b', and tombstones stay in the result
  // as cells.
  std::map<Nat, SVal> cells;
  vindex::LazyResolver resolver(*this, realm, u);
  for (const Candidate& cand : cands) {
    if (cand.single) {
      ORV_ASSIGN(std::optional<SVal> cell, read_single(*cand.single, realm, u, *cand.v));
      if (!cell) return fail(changed_under_index());
      cells.insert_or_assign(*cand.v, std::move(*cell));
      continue;
    }
    const vindex::RecSpan& span = *cand.span;
    const vindex::Window w = vindex::window(span, lo, hi);
    if (w.empty()) continue;
    ORV_ASSIGN(blockcache::BlockBytes bytes,
               block_range(span.block_off, uint64_t{span.rec_off} + w.start, uint64_t{w.end} - w.start));
    ORV_TRY(vindex::range_in_record(w, bytes.bytes(), lo, hi, realm, resolver, cells));
  }
  out.reserve(cells.size());
  // The map yields ascending v. Its keys are const and get copied, while the values can be moved.
  for (auto& [v, s] : cells) out.emplace_back(v, std::move(s));
  return out;
}

// ---- merged view of one u --------------------------------------------------------

Result<vindex::MergedCellsPtr> Db::sparse_updates_for_u(const Nat& realm, const Nat& u, uint8_t lane) {
  const uint64_t budget = config.cache.sparse_cache_bytes;
  std::string key = sparse::cell_cache_key(realm, lane, u);
  {
    CacheGuard g(*caches);
    if (auto hit = std::dynamic_pointer_cast<const vindex::MergedCells>(g->merged_cells.get(key))) return hit;
  }
  auto lane_it = sparse.find(LaneKey{realm, lane});
  // A lane without segments gives an empty view rather than a null pointer, so callers can
  // dereference the result.
  if (lane_it == sparse.end()) return std::make_shared<const vindex::MergedCells>();

  std::vector<SparseSegment> segs;
  ORV_TRY(lane_it->second.segments.stab(source<SparseSegment>(), u, segs));
  // Ascending block id is what makes the later `insert_or_assign` leave the newest cell.
  std::sort(segs.begin(), segs.end(),
            [](const SparseSegment& a, const SparseSegment& b) { return a.block_id < b.block_id; });

  auto merged = std::make_shared<vindex::MergedCells>();
  for (const SparseSegment& seg : segs) {
    const std::string rkey = sparse::record_cache_key(seg.block_id, u);
    vindex::RecordCellsPtr rec;
    {
      CacheGuard g(*caches);
      rec = std::dynamic_pointer_cast<const vindex::RecordCells>(g->sparse_records.get(rkey));
    }
    if (!rec) {
      auto fresh = std::make_shared<vindex::RecordCells>();
      ORV_ASSIGN(std::optional<vindex::RecordBytes> bytes, read_sparse_record_bytes(seg, u));
      // Without a record for u in this block, `fresh` stays empty and is cached that way, so the
      // next view need not look again.
      if (bytes) {
        // Unlike the point path, a record that does not decode fails the whole view: there is no
        // other walk to fall back on.
        ORV_ASSIGN(std::vector<vindex::DecodedCell> decoded, decode_sparse_record(realm, u, bytes->bytes.bytes()));
        fresh->cells.reserve(decoded.size());
        for (vindex::DecodedCell& d : decoded) fresh->cells.emplace_back(std::move(d.v), std::move(d.value));
      }
      if (fresh->cells.size() <= vindex::kMaxCachedCells) {
        const uint64_t size = vindex::record_cells_charge(*fresh);
        CacheGuard g(*caches);
        g->sparse_records.insert(rkey, fresh, size, budget);
        trim_sparse(*g, budget);
      }
      rec = std::move(fresh);
    }
    // Cells are copied, not moved, because `rec` may be shared with the cache and other readers.
    for (const auto& [v, s] : rec->cells) merged->cells.insert_or_assign(v, std::make_pair(s, seg.block_id));
  }

  if (merged->cells.size() <= vindex::kMaxCachedCells) {
    const uint64_t size = vindex::merged_cells_charge(*merged);
    CacheGuard g(*caches);
    g->merged_cells.insert(std::move(key), merged, size, budget);
    // The trim may evict entries just inserted; `merged` holds its own reference, so the returned
    // view is unaffected.
    trim_sparse(*g, budget);
  }
  return vindex::MergedCellsPtr(std::move(merged));
}

}  // namespace orvdb::db
