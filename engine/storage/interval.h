// In-memory index of closed intervals [start, end] over natural numbers, each
// with a 64-bit id. It answers which intervals contain a point or overlap a
// range (newest key first), where the first interval starting after a point
// lies and which is the first covered point at or after a point.
//
// Intervals are kept in ascending (start, id) order in blocks of at most 512,
// stored column-wise with a running maximum of the ends per block and one
// across blocks, so that a query finds its starting block by binary search
// and walks backwards, cutting off whole prefixes that end too early. The
// index only grows. The owner (a segment index, a u index) uses the id as
// the position of the entry in its own entry list; the helpers at the end of
// this header are those walks over such a list.
//
// Not synchronised: the owner does not share it while inserting; queries do
// not modify it. Callers must keep start <= end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/value/error.h"
#include "engine/value/nat.h"

namespace orvdb::db::interval {

// Order of naturals without the out-of-line call for two small values.
inline bool nat_lt(const nat::Nat& a, const nat::Nat& b) noexcept {
  if (a.is_small() && b.is_small()) return a.small() < b.small();
  return nat::Nat::cmp(a, b) < 0;
}
inline bool nat_le(const nat::Nat& a, const nat::Nat& b) noexcept { return !nat_lt(b, a); }

// Reached only through a broken invariant of the index.
[[noreturn]] void never_empty();

struct Block {
  std::vector<nat::Nat> starts;  // ascending
  std::vector<nat::Nat> ends;
  std::vector<uint64_t> ids;
  std::vector<nat::Nat> pmax;  // pmax[k] = largest of ends[0..k]

  size_t size() const noexcept { return ids.size(); }
  // Entries whose start is <= u.
  size_t count_le(const nat::Nat& u) const;
  // Recomputes pmax from `first` on, stopping once a value is unchanged.
  void fix_pmax(size_t first);

  const nat::Nat& first_start() const {
    if (starts.empty()) never_empty();
    return starts.front();
  }
  const nat::Nat& max_end() const {
    if (pmax.empty()) never_empty();
    return pmax.back();
  }
};

// A place in the block list: block number and index inside the block.
struct Pos {
  size_t block = 0;
  size_t index = 0;
  bool operator==(const Pos&) const = default;
};

class IntervalIndex {
 public:
  static constexpr size_t kBlockMax = 512;

  void insert(nat::Nat start, nat::Nat end, uint64_t id);

  // Ids of the intervals with start <= u <= end, appended in descending key
  // order; `out` is not cleared.
  void stab(const nat::Nat& u, std::vector<uint64_t>& out) const;
  // Ids of the intervals with start <= hi and end >= lo, descending key order.
  void overlapping(const nat::Nat& lo, const nat::Nat& hi, std::vector<uint64_t>& out) const;
  bool any_overlap(const nat::Nat& lo, const nat::Nat& hi) const;
  // Calls f(id) for every interval with start <= hi and end >= lo, in
  // descending key order.
  template <class F>
  void visit(const nat::Nat& lo, const nat::Nat& hi, F&& f) const {
    walk(lo, hi, [&](uint64_t id) {
      f(id);
      return true;
    });
  }
  template <class F>
  void stab_each(const nat::Nat& u, F&& f) const {
    visit(u, u, std::forward<F>(f));
  }

  // The first interval in key order whose start is greater than u.
  static std::optional<Pos> first_after(const std::vector<Block>& blocks, const nat::Nat& u);
  std::optional<Pos> first_after(const nat::Nat& u) const;
  // The smallest x >= u that some interval covers.
  std::optional<nat::Nat> first_covered_from(const nat::Nat& u) const;
  // All ids in key order.
  std::vector<uint64_t> ids_by_start() const;

  const std::vector<Block>& blocks() const noexcept { return blocks_; }
  const std::vector<nat::Nat>& block_pmax() const noexcept { return block_pmax_; }
  uint64_t count() const noexcept { return count_; }
  bool empty() const noexcept { return blocks_.empty(); }

 private:
  // Number of blocks whose first start is <= x.
  static size_t blocks_le(const std::vector<Block>& blocks, const nat::Nat& x);
  size_t blocks_le(const nat::Nat& x) const;
  // The range walk; f returns false to stop.
  template <class F>
  void walk(const nat::Nat& lo, const nat::Nat& hi, F&& f) const;

  std::vector<Block> blocks_;
  std::vector<nat::Nat> block_pmax_;
  // The first start of every block in one array, so that the block search
  // does not touch one allocation per probe.
  std::vector<nat::Nat> firsts_;
  uint64_t count_ = 0;
};

template <class F>
void IntervalIndex::walk(const nat::Nat& lo, const nat::Nat& hi, F&& f) const {
  size_t g = blocks_le(hi);
  for (size_t b = g; b-- > 0;) {
    if (nat_lt(block_pmax_[b], lo)) return;  // nothing in blocks 0..b reaches lo
    const Block& blk = blocks_[b];
    if (nat_lt(blk.max_end(), lo)) continue;
    size_t n = b + 1 == g ? blk.count_le(hi) : blk.size();
    for (size_t k = n; k-- > 0;) {
      if (nat_lt(blk.pmax[k], lo)) break;
      if (nat_lt(blk.ends[k], lo)) continue;
      if (!f(blk.ids[k])) return;
    }
  }
}

// Walks of an owner whose entry list is indexed by the interval ids. `bid`
// maps an entry to its block id; ids outside the list are skipped.

// Of the entries containing u, the one with the greatest block id; among
// equal block ids the first reported (greatest key) stays. Null when none.
template <class E, class Bid>
const E* stab_newest(const IntervalIndex& ix, std::span<const E> entries, const nat::Nat& u, Bid bid) {
  const E* best = nullptr;
  uint64_t best_bid = 0;
  ix.stab_each(u, [&](uint64_t id) {
    if (id >= entries.size()) return;
    const E& e = entries[id];
    uint64_t b = bid(e);
    if (!best || b > best_bid) {
      best = &e;
      best_bid = b;
    }
  });
  return best;
}

// Calls f(entry) -> Result<void> for every entry containing u whose block id
// is greater than min_bid. The first failure is the result; no later entry
// is passed to f.
template <class E, class Bid, class F>
Result<void> visit_containing(const IntervalIndex& ix, std::span<const E> entries, const nat::Nat& u,
                              uint64_t min_bid, Bid bid, F&& f) {
  Result<void> res;
  ix.stab_each(u, [&](uint64_t id) {
    if (!res || id >= entries.size()) return;
    const E& e = entries[id];
    if (bid(e) > min_bid) res = f(e);
  });
  return res;
}

// Copies of the entries in key order.
template <class E>
std::vector<E> iter_by_start(const IntervalIndex& ix, std::span<const E> entries) {
  std::vector<E> out;
  std::vector<uint64_t> ids = ix.ids_by_start();
  out.reserve(ids.size());
  for (uint64_t id : ids)
    if (id < entries.size()) out.push_back(entries[id]);
  return out;
}

// Number of entries whose u is <= the given u, for entries stored in
// ascending u order (the delete entries of a directory page).
template <class E, class U>
size_t count_u_le(std::span<const E> entries, const nat::Nat& u, U u_of) {
  auto it = std::partition_point(entries.begin(), entries.end(), [&](const E& e) { return nat_le(u_of(e), u); });
  return static_cast<size_t>(it - entries.begin());
}

}  // namespace orvdb::db::interval
