// The sparse u index: the record scan of a block, building and refreshing
// the index of a u, and the u-index cache's budget.
#include "engine/schema/uindex.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/schema/sparse.h"
#include "engine/schema/vindex.h"
#include "engine/schema/db.h"
#include "engine/storage/format.h"
#include "engine/value/varint.h"

namespace orvdb::db {

namespace {

using vindex::Ck;
using vindex::RecSpan;
using vindex::Scanned;
using vindex::Single;
using vindex::UIndex;
using vindex::UIndexPtr;

constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
// The most u's of the oldest block for which neighbours are batched.
constexpr size_t kBatchLimit = 64;
// Segment copies a build holds at once: a u of more segments is walked
// twice (block ids first, then the records, kKeepLimit at a time).
constexpr size_t kKeepLimit = 16384;
// Small one-group blocks (one put each) are read through one window: a run
// of them costs one read, a gap of up to kWindowGap between two is read
// along.
constexpr uint64_t kWindowBytes = uint64_t{1} << 18;
constexpr uint64_t kWindowGap = uint64_t{1} << 14;

uint64_t sub_floor(uint64_t a, uint64_t b) noexcept { return a > b ? a - b : 0; }

error::Error trailing_bytes() { return error::Error::corruption("SPARSE record trailing bytes"); }
error::Error too_large() { return error::Error::corruption("SPARSE record too large"); }

bool contains(const SparseSegment& s, const nat::Nat& u) {
  return interval::nat_le(s.u_start, u) && interval::nat_le(u, s.u_end);
}

// Walks one record of u: its cell count, every head (values skipped), the
// marks of a long record. None for a record of 0 cells.
Result<std::optional<Scanned>> scan_record(const Db& db, const nat::Nat& realm, const nat::Nat& u,
                                           std::span<const uint8_t> b, const SparseSegment& entry, uint64_t rec_off) {
  size_t pos = 0;
  ORV_ASSIGN(uint64_t n, nat::get_vu_u64(b, pos, "SPARSE count"));
  if (n == 0) {
    if (pos != b.size()) return fail(trailing_bytes());
    return std::optional<Scanned>{};
  }
  if (rec_off > kMax32 || b.size() > kMax32) return fail(too_large());

  vindex::LazyResolver resolver(db, realm, u);
  std::vector<Ck> marks;
  const bool marked = n > vindex::kMarkEvery || b.size() > vindex::kMarkedBytes;
  if (marked) {
    marks.reserve(static_cast<size_t>(std::min<uint64_t>(n, b.size()) / vindex::kMarkEvery +
                                      b.size() / vindex::kMarkBytes + 1));
  }
  nat::Nat first;
  nat::Nat prev(0);
  for (uint64_t i = 0; i < n; ++i) {
    const size_t head_pos = pos;
    ORV_ASSIGN(vindex::CellHead h, vindex::read_head(b, pos, prev, &realm));
    if (marked && (marks.empty() || i - marks.back().index >= vindex::kMarkEvery ||
                   head_pos - marks.back().pos >= vindex::kMarkBytes)) {
      if (head_pos > kMax32) return fail(too_large());
      marks.push_back(Ck{h.v, prev, i, static_cast<uint32_t>(head_pos)});
    }
    ORV_TRY(resolver.skip(h, b, pos));
    if (i == 0) first = h.v;
    prev = std::move(h.v);
  }
  if (pos != b.size()) return fail(trailing_bytes());

  const auto off = static_cast<uint32_t>(rec_off);
  const auto len = static_cast<uint32_t>(b.size());
  if (n == 1) return Scanned{Scanned::One{std::move(first), Single{entry.block_off, entry.block_id, off, len}}};
  return Scanned{
      RecSpan{std::move(first), std::move(prev), std::move(marks), entry.block_off, entry.block_id, n, off, len}};
}

bool windowable(const Db& db, const SparseSegment& s) {
  return s.groups < 2 && s.payload_len <= kWindowBytes - format::kHeaderSize &&
         s.payload_off == s.block_off + format::kHeaderSize && s.block_off <= db.storage.len();
}

// Scans one block of `entry` from `bytes` (its header and payload), as
// Db::scan_block_groups does from the file. False, with nothing appended,
// when the bytes do not check out: the caller then takes the ordinary path,
// which reports what is wrong.
Result<bool> scan_block_bytes(Db& db, const nat::Nat& realm, std::span<const nat::Nat> us, const SparseSegment& entry,
                              std::span<const uint8_t> bytes, std::span<std::vector<Scanned>> out) {
  auto info = db.header_info(entry.block_off, bytes.first(format::kHeaderSize), db.storage.len());
  if (!info || info->payload_len != entry.payload_len || info->block_id != entry.block_id) return false;
  const std::span<const uint8_t> payload = bytes.subspan(format::kHeaderSize, entry.payload_len);
  if (format::crc32(payload) != info->payload_crc) return false;
  // Verified as a block load verifies it; the group index checks the header
  // facts remembered here instead of reading them again.
  {
    CacheGuard g(*db.caches);
    g->blocks.mark_verified(blockcache::BlockFacts{info->offset, info->block_id, info->payload_len, info->flags,
                                                   info->kind});
  }
  auto groups = db.sparse_group_index(entry, payload);
  if (!groups) return false;
  std::vector<const sparse::GroupEntry*> found(us.size(), nullptr);
  for (size_t i = 0; i < us.size(); ++i) {
    const sparse::GroupEntry* g = groups->find(us[i]);
    if (g == nullptr) continue;
    const uint64_t rec_off = g->offset - entry.payload_off;
    if (rec_off > payload.size() || g->len > payload.size() - rec_off) return false;
    found[i] = g;
  }
  for (size_t i = 0; i < us.size(); ++i) {
    const sparse::GroupEntry* g = found[i];
    if (g == nullptr || g->len == 0) continue;
    const uint64_t rec_off = g->offset - entry.payload_off;
    ORV_ASSIGN(std::optional<Scanned> sc,
               scan_record(db, realm, us[i], payload.subspan(static_cast<size_t>(rec_off), static_cast<size_t>(g->len)),
                           entry, rec_off));
    if (sc) out[i].push_back(std::move(*sc));
  }
  return true;
}

// Db::scan_block_groups over every segment, in file order, reading runs of
// nearby small one-group blocks with one read each.
Result<void> scan_segments(Db& db, const nat::Nat& realm, std::span<const nat::Nat> us,
                           std::vector<SparseSegment>& segs, std::span<std::vector<Scanned>> out) {
  std::sort(segs.begin(), segs.end(),
            [](const SparseSegment& a, const SparseSegment& b) { return a.block_off < b.block_off; });
  std::vector<uint8_t> window;
  uint64_t win_off = 0;
  for (size_t i = 0; i < segs.size(); ++i) {
    const SparseSegment& s = segs[i];
    if (windowable(db, s)) {
      const uint64_t end = s.payload_off + s.payload_len;
      if (s.block_off < win_off || end > win_off + window.size()) {
        uint64_t stop = end;
        for (size_t j = i + 1; j < segs.size() && windowable(db, segs[j]); ++j) {
          const uint64_t t_end = segs[j].payload_off + segs[j].payload_len;
          if (segs[j].block_off > stop + kWindowGap || t_end - s.block_off > kWindowBytes) break;
          stop = std::max(stop, t_end);
        }
        window.resize(static_cast<size_t>(stop - s.block_off));
        win_off = s.block_off;
        if (!db.storage.read_exact_at(win_off, window)) window.clear();
      }
      if (s.block_off >= win_off && end <= win_off + window.size()) {
        const std::span<const uint8_t> bytes(window.data() + (s.block_off - win_off),
                                             static_cast<size_t>(end - s.block_off));
        ORV_ASSIGN(bool done, scan_block_bytes(db, realm, us, s, bytes, out));
        if (done) continue;
      }
    }
    ORV_TRY(db.scan_block_groups(realm, us, s, out));
  }
  return {};
}

uint64_t max_block_now(const Db& db) { return db.next_block_id == 0 ? 0 : db.next_block_id - 1; }

// Block ids of the segments containing u, ascending.
Result<std::vector<uint64_t>> block_ids_of(Db& db, const SparseKeyIndex& idx, const nat::Nat& u) {
  std::vector<uint64_t> ids;
  ORV_TRY(idx.segments.visit_containing(db.source<SparseSegment>(), u, 0, [&](const SparseSegment& s) -> Result<void> {
    ids.push_back(s.block_id);
    return {};
  }));
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool current_in_cache(Db& db, const std::string& key, uint64_t total) {
  CacheGuard g(*db.caches);
  auto it = g->uindex.map.find(key);
  if (it == g->uindex.map.end()) return false;
  const auto* idx = dynamic_cast<const UIndex*>(it->second.value.get());
  return idx != nullptr && idx->segments_seen == total;
}

// The index of u from scratch, together with the u's of its oldest block
// whose segments are exactly u's; every index built is stored.
Result<UIndexPtr> build_uindex(Db& db, const SparseKeyIndex& idx, const nat::Nat& realm, uint8_t lane,
                               const nat::Nat& u, uint64_t total) {
  auto& source = db.source<SparseSegment>();
  std::vector<uint64_t> ids;
  std::vector<SparseSegment> kept;
  auto first_oldest = [](const std::vector<SparseSegment>& segs) {
    return std::min_element(segs.begin(), segs.end(),
                            [](const SparseSegment& a, const SparseSegment& b) { return a.block_id < b.block_id; });
  };
  ORV_TRY(idx.segments.visit_containing(source, u, 0, [&](const SparseSegment& s) -> Result<void> {
    ids.push_back(s.block_id);
    if (ids.size() <= kKeepLimit) {
      kept.push_back(s);
      return {};
    }
    // Past the limit only the oldest copy stays.
    if (ids.size() == kKeepLimit + 1) {
      SparseSegment oldest = *first_oldest(kept);
      kept.clear();
      kept.push_back(std::move(oldest));
    }
    if (s.block_id < kept.front().block_id) kept.front() = s;
    return {};
  }));
  std::optional<SparseSegment> oldest;
  if (!kept.empty()) oldest = *first_oldest(kept);
  std::sort(ids.begin(), ids.end());

  std::vector<nat::Nat> members{u};
  if (oldest) {
    ORV_ASSIGN(vindex::GroupIndexPtr groups, db.sparse_block_index(*oldest));
    if (groups->entries.size() <= kBatchLimit) {
      for (const sparse::GroupEntry& g : groups->entries) {
        if (g.u == u) continue;
        if (current_in_cache(db, sparse::cell_cache_key(realm, lane, g.u), total)) continue;
        ORV_ASSIGN(std::vector<uint64_t> other, block_ids_of(db, idx, g.u));
        if (other == ids) members.push_back(g.u);
      }
    }
  }

  std::vector<std::vector<Scanned>> results(members.size());
  if (ids.size() > kKeepLimit) {
    kept.clear();
    ORV_TRY(idx.segments.visit_containing(source, u, 0, [&](const SparseSegment& s) -> Result<void> {
      kept.push_back(s);
      if (kept.size() < kKeepLimit) return {};
      ORV_TRY(scan_segments(db, realm, members, kept, results));
      kept.clear();
      return {};
    }));
  }
  ORV_TRY(scan_segments(db, realm, members, kept, results));

  // The first member is stored last: it is the one just asked for.
  UIndexPtr answer;
  for (size_t m = members.size(); m-- > 0;) {
    std::vector<Scanned>& found = results[m];
    std::stable_sort(found.begin(), found.end(),
                     [](const Scanned& a, const Scanned& b) { return a.block_id() < b.block_id(); });
    auto index = std::make_shared<UIndex>();
    std::vector<std::pair<nat::Nat, Single>> singles;
    for (Scanned& s : found) {
      if (auto* one = std::get_if<Scanned::One>(&s.item)) {
        singles.emplace_back(std::move(one->v), one->single);
      } else {
        index->push_rec(std::move(std::get<RecSpan>(s.item)));
      }
    }
    std::stable_sort(singles.begin(), singles.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return interval::nat_lt(a.first, b.first);
      return a.second.block_id < b.second.block_id;
    });
    // Of equal v the newest (last) stays.
    for (auto& e : singles) {
      if (!index->singles.empty() && index->singles.back().first == e.first) {
        index->singles.back().second = e.second;
      } else {
        index->singles.push_back(std::move(e));
      }
    }
    index->segments_seen = total;
    index->dropped_seen = idx.dropped_count;
    index->max_block = max_block_now(db);
    UIndexPtr done = std::move(index);
    db.store_uindex(realm, lane, members[m], done);
    if (m == 0) answer = std::move(done);
  }
  return answer;
}

// Brings a stale index up to the current segment total with the segments
// added since it was built; updates it in place when nobody else holds it.
Result<UIndexPtr> refresh_uindex(Db& db, const SparseKeyIndex& idx, const nat::Nat& realm, uint8_t lane,
                                 const nat::Nat& u, uint64_t total, UIndexPtr stale) {
  const auto& segs = idx.segments;
  const uint64_t in_runs = segs.run_total();
  const auto& in_memory = segs.entries();
  std::vector<SparseSegment> added;
  // The tail only grew since the index was built (no merge replaced any of
  // it): the new segments are the tail's last ones.
  const uint64_t appended = stale->segments_seen - stale->dropped_seen;
  if (stale->dropped_seen == idx.dropped_count && appended >= in_runs && appended - in_runs <= in_memory.size()) {
    for (size_t i = static_cast<size_t>(appended - in_runs); i < in_memory.size(); ++i) {
      if (contains(in_memory[i], u)) added.push_back(in_memory[i]);
    }
  } else {
    ORV_TRY(segs.visit_containing(db.source<SparseSegment>(), u, stale->max_block,
                                  [&](const SparseSegment& s) -> Result<void> {
                                    added.push_back(s);
                                    return {};
                                  }));
  }

  // Only this call holds a stale index taken out of the cache when the count
  // is 1: nobody can reach it any more, so no reader sees it change.
  std::shared_ptr<UIndex> index =
      stale.use_count() == 1 ? std::const_pointer_cast<UIndex>(std::move(stale)) : std::make_shared<UIndex>(*stale);
  const nat::Nat wanted[1] = {u};
  std::vector<Scanned> found[1];
  ORV_TRY(scan_segments(db, realm, wanted, added, found));
  // Spans go in by ascending block id; a block holds one record of u.
  std::stable_sort(found[0].begin(), found[0].end(),
                   [](const Scanned& a, const Scanned& b) { return a.block_id() < b.block_id(); });
  for (Scanned& f : found[0]) index->add(std::move(f));
  index->fold_late();
  for (const SparseSegment& s : added) index->max_block = std::max(index->max_block, s.block_id);
  index->segments_seen = total;
  index->dropped_seen = idx.dropped_count;
  UIndexPtr done = std::move(index);
  db.store_uindex(realm, lane, u, done);
  return done;
}

}  // namespace

namespace vindex {

uint64_t Scanned::block_id() const noexcept {
  if (const auto* one = std::get_if<One>(&item)) return one->single.block_id;
  return std::get<RecSpan>(item).block_id;
}

void UIndex::add(Scanned s) {
  if (auto* one = std::get_if<Scanned::One>(&s.item)) {
    std::optional<Single> cur = single(one->v);
    if (!cur || one->single.block_id >= cur->block_id) late_singles.insert_or_assign(std::move(one->v), one->single);
    return;
  }
  push_rec(std::move(std::get<RecSpan>(s.item)));
}

std::optional<Single> UIndex::single(const nat::Nat& v) const {
  if (auto it = late_singles.find(v); it != late_singles.end()) return it->second;
  auto it = std::lower_bound(singles.begin(), singles.end(), v,
                             [](const auto& e, const nat::Nat& x) { return interval::nat_lt(e.first, x); });
  if (it != singles.end() && it->first == v) return it->second;
  return std::nullopt;
}

std::optional<Single> UIndex::single(const nat::Nat& v, SingleHint& hint) const {
  using interval::nat_lt;
  if (hint.index != this) hint = SingleHint{this, 0, late_singles.begin()};
  // Everything before the hint lies below the last v; when it does not lie
  // below this one too, the v's went back: search afresh.
  auto late = hint.late;
  if (late != late_singles.begin() && !nat_lt(std::prev(late)->first, v)) {
    late = late_singles.lower_bound(v);
  } else {
    // A few steps forward, then a search of the rest.
    for (int step = 0; late != late_singles.end() && nat_lt(late->first, v); ++step) {
      if (step == 8) {
        late = late_singles.lower_bound(v);
        break;
      }
      ++late;
    }
  }
  hint.late = late;
  size_t at = hint.at;
  if (at > singles.size() || (at > 0 && !nat_lt(singles[at - 1].first, v))) at = 0;
  // Gallop from `at`: every entry before `lo` lies below v, and so does
  // none from `bound` on once the loop ends inside the vector.
  size_t lo = at, bound = at, step = 1;
  while (bound < singles.size() && nat_lt(singles[bound].first, v)) {
    lo = bound + 1;
    bound = lo + step;
    step *= 2;
  }
  const auto it = std::lower_bound(singles.begin() + static_cast<std::ptrdiff_t>(lo),
                                   singles.begin() + static_cast<std::ptrdiff_t>(std::min(bound, singles.size())), v,
                                   [](const auto& e, const nat::Nat& x) { return nat_lt(e.first, x); });
  hint.at = static_cast<size_t>(it - singles.begin());
  if (late != late_singles.end() && late->first == v) return late->second;
  if (it != singles.end() && it->first == v) return it->second;
  return std::nullopt;
}

void UIndex::fold_late() {
  if (late_singles.size() < kFoldLate || late_singles.size() * kFoldShare < singles.size()) return;
  std::vector<std::pair<nat::Nat, Single>> merged;
  merged.reserve(singles.size() + late_singles.size());
  auto old = singles.begin();
  for (auto& [v, s] : late_singles) {
    for (; old != singles.end() && interval::nat_lt(old->first, v); ++old) merged.push_back(std::move(*old));
    if (old != singles.end() && old->first == v) ++old;
    merged.emplace_back(v, s);
  }
  for (; old != singles.end(); ++old) merged.push_back(std::move(*old));
  singles = std::move(merged);
  late_singles.clear();
}

void UIndex::push_rec(RecSpan span) {
  mark_count += span.marks.size();
  span_index.insert(span.lo, span.hi, spans.size());
  spans.push_back(std::move(span));
}

uint64_t UIndex::weight() const noexcept {
  return kSingleWeight * singles.size() + kLateWeight * late_singles.size() + kSpanWeight * spans.size() +
         kMarkWeight * mark_count;
}

uint64_t evict_uindex_to(Caches& caches, uint64_t target) { return caches.uindex.evict_to(target); }

}  // namespace vindex

Result<void> Db::scan_block_groups(const nat::Nat& realm, std::span<const nat::Nat> us, const SparseSegment& entry,
                                   std::span<std::vector<vindex::Scanned>> out) {
  if (out.size() != us.size()) {
    return fail(error::Error::orvdb("scan_block_groups: one result list per wanted u is required"));
  }
  vindex::GroupIndexPtr groups;
  if (entry.groups < 2) {
    // A one-group block is read once per build of its u: not worth a cache entry.
    if (auto hit = cached_block_index(*caches, entry.block_off)) {
      groups = std::move(*hit);
    } else {
      ORV_ASSIGN(blockcache::Payload payload, block_payload(entry.block_off));
      auto parsed = sparse_group_index(entry, *payload);
      if (!parsed) {
        forget_verified(*caches, entry.block_off);
        return fail(std::move(parsed.error()));
      }
      groups = std::make_shared<const vindex::GroupIndex>(std::move(*parsed));
    }
  } else {
    ORV_ASSIGN(groups, sparse_block_index(entry));
  }

  ORV_ASSIGN(auto opened, block_access_fresh_len(entry.block_off, entry.payload_len));
  const BlockAccess& access = opened.first;
  for (size_t i = 0; i < us.size(); ++i) {
    const sparse::GroupEntry* g = groups->find(us[i]);
    if (g == nullptr) continue;
    // The index lies inside the payload; a wrapped difference fails the range check.
    const uint64_t rec_off = g->offset - entry.payload_off;
    ORV_ASSIGN(blockcache::BlockBytes rec, access_range(access, entry.block_off, rec_off, g->len));
    if (rec.size() == 0) continue;
    ORV_ASSIGN(std::optional<vindex::Scanned> s, scan_record(*this, realm, us[i], rec.bytes(), entry, rec_off));
    if (s) out[i].push_back(std::move(*s));
  }
  return {};
}

Result<vindex::UIndexPtr> Db::sparse_uindex(const nat::Nat& realm, const nat::Nat& u, uint8_t lane) {
  auto lane_it = sparse.find(LaneKey{realm, lane});
  if (lane_it == sparse.end()) return vindex::UIndexPtr{};
  const SparseKeyIndex& idx = lane_it->second;
  const uint64_t total = idx.version();
  const std::string key = sparse::cell_cache_key(realm, lane, u);

  UIndexPtr stale;
  {
    CacheGuard g(*caches);
    UIndexCache& c = g->uindex;
    const uint64_t tick = ++c.clock;
    if (auto it = c.map.find(key); it != c.map.end()) {
      auto cached = std::dynamic_pointer_cast<const UIndex>(it->second.value);
      if (cached && cached->segments_seen == total) {
        it->second.stamp = tick;
        return cached;
      }
      if (cached && cached->segments_seen < total) {
        c.bytes = sub_floor(c.bytes, it->second.size);
        c.map.erase(it);
        stale = std::move(cached);
      }
    }
  }
  if (stale) return refresh_uindex(*this, idx, realm, lane, u, total, std::move(stale));
  return build_uindex(*this, idx, realm, lane, u, total);
}

void Db::store_uindex(const nat::Nat& realm, uint8_t lane, const nat::Nat& u, vindex::UIndexPtr index) {
  const uint64_t marks = config.cache.vindex_max_marks;
  const uint64_t budget = marks > std::numeric_limits<uint64_t>::max() / UIndex::kMarkWeight
                              ? std::numeric_limits<uint64_t>::max()
                              : marks * UIndex::kMarkWeight;
  const uint64_t limit = config.cache.vindex_max_indexes;
  const uint64_t w = index->weight();
  std::string key = sparse::cell_cache_key(realm, lane, u);

  CacheGuard g(*caches);
  UIndexCache& c = g->uindex;
  if (auto it = c.map.find(key); it != c.map.end()) {
    c.bytes = sub_floor(c.bytes, it->second.size);
    c.map.erase(it);
  }
  if (w > budget) {
    c.map.clear();
    c.bytes = 0;
  } else if (!c.map.empty() && (c.map.size() >= limit || c.bytes + w > budget)) {
    const uint64_t n_floor = std::max<uint64_t>(limit, 1);
    const uint64_t keep_entries = n_floor - n_floor / 4;
    const uint64_t keep_bytes = sub_floor(budget - budget / 4, w);
    std::vector<uint64_t> ticks;
    while (!c.map.empty() && (c.map.size() >= keep_entries || c.bytes > keep_bytes)) {
      ticks.clear();
      for (const auto& [k, slot] : c.map) ticks.push_back(slot.stamp);
      const size_t n = ticks.size();
      const size_t k = std::min(n > 7 ? n / 4 : size_t{1}, n - 1);
      std::nth_element(ticks.begin(), ticks.begin() + static_cast<ptrdiff_t>(k), ticks.end());
      const uint64_t cut = ticks[k];
      uint64_t removed = 0;
      std::erase_if(c.map, [&](const auto& kv) {
        if (kv.second.stamp > cut) return false;
        removed += kv.second.size;
        return true;
      });
      c.bytes = sub_floor(c.bytes, removed);
    }
  }
  const uint64_t tick = ++c.clock;
  c.bytes += w;
  c.map.insert_or_assign(std::move(key), UIndexCache::Slot{std::move(index), w, tick});
}

}  // namespace orvdb::db
