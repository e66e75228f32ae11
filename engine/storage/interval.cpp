/*
 * Stores closed intervals sorted by key in bounded blocks and answers point, range and successor
 * queries on them. An insert chooses a block, places the entry, splits the block if it has
 * outgrown the limit and then repairs the running maxima, so the blocks, their first starts and
 * the maxima across blocks change together and stay parallel. Overlap queries go through the walk
 * in the header, which stops as soon as a running maximum lies below the range; a maximum that is
 * too small would hide intervals.
 */
#include "engine/storage/interval.h"

#include <cstdio>
#include <cstdlib>

namespace orvdb::db::interval {

namespace {

// (sa, ia) <= (sb, ib) in key order.
bool key_le(const nat::Nat& sa, uint64_t ia, const nat::Nat& sb, uint64_t ib) {
  if (nat_lt(sa, sb)) return true;
  if (nat_lt(sb, sa)) return false;
  return ia <= ib;
}

// Number of entries of b whose key is <= (start, id): the insert position
// after every equal key.
size_t upper_bound_key(const Block& b, const nat::Nat& start, uint64_t id) {
  // Entries before lo have a key <= the given one and entries from hi on have a greater one, so
  // the two meet at the insert position. With ids 3 and 7 under one start, a second 7 gets
  // position 2, behind its equal.
  size_t lo = 0, hi = b.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (key_le(b.starts[mid], b.ids[mid], start, id))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

Block cut_upper(Block& b, size_t m) {
  Block nb;
  nb.starts.assign(std::make_move_iterator(b.starts.begin() + m), std::make_move_iterator(b.starts.end()));
  nb.ends.assign(std::make_move_iterator(b.ends.begin() + m), std::make_move_iterator(b.ends.end()));
  nb.ids.assign(b.ids.begin() + m, b.ids.end());
  nb.pmax.resize(nb.ids.size());
  b.starts.resize(m);
  b.ends.resize(m);
  b.ids.resize(m);
  b.pmax.resize(m);  // a prefix of running maxima stays valid
  nb.fix_pmax(0);
  return nb;
}

}  // namespace

void never_empty() {
  std::fputs("blocks are never empty\n", stderr);
  std::abort();
}

size_t Block::count_le(const nat::Nat& u) const {
  auto it = std::partition_point(starts.begin(), starts.end(), [&](const nat::Nat& s) { return nat_le(s, u); });
  return static_cast<size_t>(it - starts.begin());
}

void Block::fix_pmax(size_t first) {
  for (size_t k = first; k < ends.size(); ++k) {
    const nat::Nat& v = (k == 0 || nat_le(pmax[k - 1], ends[k])) ? ends[k] : pmax[k - 1];
    // After an insert, slot first holds only a placeholder, so it is written without comparing.
    // Later slots still hold their old maxima, and once one of them is unchanged the new end no
    // longer affects anything behind it.
    if (k > first && pmax[k] == v) return;
    pmax[k] = v;
  }
}

size_t IntervalIndex::blocks_le(const nat::Nat& x) const {
  auto it = std::partition_point(firsts_.begin(), firsts_.end(), [&](const nat::Nat& f) { return nat_le(f, x); });
  return static_cast<size_t>(it - firsts_.begin());
}

size_t IntervalIndex::blocks_le(const std::vector<Block>& blocks, const nat::Nat& x) {
  auto it = std::partition_point(blocks.begin(), blocks.end(), [&](const Block& b) { return nat_le(b.first_start(), x); });
  return static_cast<size_t>(it - blocks.begin());
}

void IntervalIndex::insert(nat::Nat start, nat::Nat end, uint64_t id) {
  ++count_;
  if (blocks_.empty()) {
    Block b;
    b.starts.push_back(std::move(start));
    b.ends.push_back(end);
    b.ids.push_back(id);
    b.pmax.push_back(end);
    // The first start is copied here, before the block is moved away.
    firsts_.push_back(b.starts[0]);
    blocks_.push_back(std::move(b));
    block_pmax_.push_back(std::move(end));
    return;
  }

  // Ascending inserts go to the last block without a search.
  size_t j = blocks_.size() - 1;
  {
    const Block& last = blocks_.back();
    if (last.size() == 0) never_empty();
    if (!key_le(last.starts.back(), last.ids.back(), start, id)) {
      // Finds the last block whose first key is <= the new one. Comparing the whole key and not
      // just the start matters when a run of equal starts crosses a block border. A key below all
      // others gives n == 0 and goes to block 0.
      auto it = std::partition_point(blocks_.begin(), blocks_.end(), [&](const Block& b) {
        return key_le(b.first_start(), b.ids.front(), start, id);
      });
      size_t n = static_cast<size_t>(it - blocks_.begin());
      j = n == 0 ? 0 : n - 1;
    }
  }

  Block& b = blocks_[j];
  size_t p = upper_bound_key(b, start, id);
  b.starts.insert(b.starts.begin() + p, std::move(start));
  b.ends.insert(b.ends.begin() + p, std::move(end));
  b.ids.insert(b.ids.begin() + p, id);
  b.pmax.insert(b.pmax.begin() + p, nat::Nat());
  b.fix_pmax(p);
  // Only block 0 can get here, since any other chosen block begins with a key <= the new one. The
  // copy in firsts_ must follow, or the block search would miss the new smallest start.
  if (p == 0) firsts_[j] = b.starts[0];

  if (b.size() > kBlockMax) {
    // A block of 513 entries is cut into 256 and 257. The new block's maximum and first start are
    // copied out before the block is moved, and the reference b must not be used once blocks_ has
    // been inserted into.
    Block nb = cut_upper(b, b.size() / 2);
    nat::Nat top = nb.max_end();
    firsts_.insert(firsts_.begin() + j + 1, nb.first_start());
    blocks_.insert(blocks_.begin() + j + 1, std::move(nb));
    block_pmax_.insert(block_pmax_.begin() + j + 1, std::move(top));
  }

  for (size_t i = j; i < blocks_.size(); ++i) {
    const nat::Nat& own = blocks_[i].max_end();
    const nat::Nat& v = (i == 0 || nat_le(block_pmax_[i - 1], own)) ? own : block_pmax_[i - 1];
    // Slots j and j + 1 are always rewritten, because after a split j may have lost its largest
    // end and j + 1 holds only its own. From j + 2 on, an unchanged value means the rest is
    // unchanged too.
    if (i >= j + 2 && block_pmax_[i] == v) break;
    block_pmax_[i] = v;
  }
}

void IntervalIndex::stab(const nat::Nat& u, std::vector<uint64_t>& out) const {
  walk(u, u, [&](uint64_t id) {
    out.push_back(id);
    return true;
  });
}

void IntervalIndex::overlapping(const nat::Nat& lo, const nat::Nat& hi, std::vector<uint64_t>& out) const {
  walk(lo, hi, [&](uint64_t id) {
    out.push_back(id);
    return true;
  });
}

bool IntervalIndex::any_overlap(const nat::Nat& lo, const nat::Nat& hi) const {
  bool found = false;
  walk(lo, hi, [&](uint64_t) {
    found = true;
    return false;
  });
  return found;
}

std::optional<Pos> IntervalIndex::first_after(const std::vector<Block>& blocks, const nat::Nat& u) {
  size_t b = blocks_le(blocks, u);
  if (b > 0) {
    size_t l = blocks[b - 1].count_le(u);
    // If every start in block b - 1 is <= u, the answer is the first entry of block b, whose start
    // is already known to be greater.
    if (l < blocks[b - 1].size()) return Pos{b - 1, l};
  }
  if (b < blocks.size()) return Pos{b, 0};
  return std::nullopt;
}

std::optional<Pos> IntervalIndex::first_after(const nat::Nat& u) const {
  size_t b = blocks_le(u);
  if (b > 0) {
    size_t l = blocks_[b - 1].count_le(u);
    if (l < blocks_[b - 1].size()) return Pos{b - 1, l};
  }
  if (b < blocks_.size()) return Pos{b, 0};
  return std::nullopt;
}

std::optional<nat::Nat> IntervalIndex::first_covered_from(const nat::Nat& u) const {
  if (!blocks_.empty()) {
    size_t c = blocks_le(u);
    // Blocks 0 to c - 2 hold only starts <= u, so one maximum reaching u proves that u is covered.
    // Block c - 1 may also hold later starts, so only its first l entries count. With [10, 20] and
    // [30, 40], u = 21 fails both tests and the next start, 30, is the answer.
    if (c >= 2 && nat_le(u, block_pmax_[c - 2])) return u;
    if (c >= 1) {
      const Block& b = blocks_[c - 1];
      size_t l = b.count_le(u);
      if (l > 0 && nat_le(u, b.pmax[l - 1])) return u;
    }
  }
  std::optional<Pos> p = first_after(u);
  if (!p) return std::nullopt;
  return blocks_[p->block].starts[p->index];
}

std::vector<uint64_t> IntervalIndex::ids_by_start() const {
  std::vector<uint64_t> out;
  out.reserve(count_);
  for (const Block& b : blocks_) out.insert(out.end(), b.ids.begin(), b.ids.end());
  return out;
}

}  // namespace orvdb::db::interval
