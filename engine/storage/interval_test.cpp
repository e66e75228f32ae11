/*
 * Checks the interval index with hand-made edge cases and against a slow model. The small tests
 * fix closed bounds, ties, block splits, an interval reaching over many later blocks and naturals
 * around 2^64. The randomised test feeds the same intervals to the index and to a flat sorted
 * list, then compares their answers, with the structural check run between inserts. The last test
 * covers the walks over an owner's entry list, where each id is a position in that list.
 */
#include "engine/storage/interval.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>

namespace orvdb::db::interval {
namespace {

using nat::Nat;

Nat big(uint64_t above) { return Nat::add(Nat(~uint64_t{0}), Nat(above)); }  // 2^64 - 1 + above

std::vector<uint64_t> stab(const IntervalIndex& ix, const Nat& u) {
  std::vector<uint64_t> out;
  ix.stab(u, out);
  return out;
}

std::vector<size_t> block_sizes(const IntervalIndex& ix) {
  std::vector<size_t> out;
  for (const Block& b : ix.blocks()) out.push_back(b.size());
  return out;
}

// Every structural promise of the index: block sizes, key order, both
// running maxima, the count.
void check_invariants(const IntervalIndex& ix) {
  // A failed ASSERT leaves only this helper, not the test that called it, so the caller carries on
  // with the failure recorded.
  const auto& blocks = ix.blocks();
  ASSERT_EQ(blocks.size(), ix.block_pmax().size());
  uint64_t total = 0;
  // These three live outside the block loop, so that key order and the running maximum are also
  // checked across block borders. The maximum m, in contrast, starts afresh in every block.
  const Nat* prev_start = nullptr;
  uint64_t prev_id = 0;
  const Nat* run = nullptr;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    ASSERT_GE(b.size(), 1u);
    ASSERT_LE(b.size(), IntervalIndex::kBlockMax);
    ASSERT_EQ(b.starts.size(), b.size());
    ASSERT_EQ(b.ends.size(), b.size());
    ASSERT_EQ(b.pmax.size(), b.size());
    const Nat* m = nullptr;
    for (size_t k = 0; k < b.size(); ++k) {
      if (prev_start) {
        bool ordered = *prev_start < b.starts[k] || (*prev_start == b.starts[k] && prev_id <= b.ids[k]);
        ASSERT_TRUE(ordered) << "block " << i << " entry " << k;
      }
      prev_start = &b.starts[k];
      prev_id = b.ids[k];
      // Both maxima are recomputed from the ends alone as pointers into the blocks, so they do not
      // depend on the values under test.
      m = (!m || *m < b.ends[k]) ? &b.ends[k] : m;
      ASSERT_EQ(b.pmax[k], *m) << "block " << i << " entry " << k;
    }
    run = (!run || *run < *m) ? m : run;
    ASSERT_EQ(ix.block_pmax()[i], *run) << "block " << i;
    total += b.size();
  }
  EXPECT_EQ(total, ix.count());
}

// With no blocks the block search gives 0, so the walk never starts and first_after has no
// position to return.
TEST(IntervalIndex, EmptyIndexAnswersNothing) {
  IntervalIndex ix;
  EXPECT_TRUE(stab(ix, 0).empty());
  std::vector<uint64_t> out;
  ix.overlapping(0, ~uint64_t{0}, out);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(ix.any_overlap(0, big(5)));
  EXPECT_FALSE(ix.first_after(0));
  EXPECT_FALSE(ix.first_covered_from(0));
  EXPECT_TRUE(ix.ids_by_start().empty());
  EXPECT_EQ(ix.count(), 0u);
}

// One interval [5, 9] is probed on and just outside both bounds, so that an accidental < in place
// of <= shows up. Where lo equals hi the range is a point, and stab has to agree with overlapping.
TEST(IntervalIndex, ClosedBounds) {
  IntervalIndex ix;
  ix.insert(5, 9, 1);
  struct Case {
    uint64_t lo, hi;
    bool hit;
  };
  for (Case c : {Case{4, 4, false}, Case{5, 5, true}, Case{9, 9, true}, Case{10, 10, false}, Case{9, 20, true},
                 Case{10, 20, false}, Case{0, 4, false}, Case{0, 5, true}, Case{6, 7, true}}) {
    std::vector<uint64_t> out;
    ix.overlapping(c.lo, c.hi, out);
    EXPECT_EQ(out, c.hit ? std::vector<uint64_t>{1} : std::vector<uint64_t>{}) << c.lo << ".." << c.hi;
    EXPECT_EQ(ix.any_overlap(c.lo, c.hi), c.hit) << c.lo << ".." << c.hi;
    if (c.lo == c.hi) {
      EXPECT_EQ(stab(ix, c.lo).size(), c.hit ? 1u : 0u) << c.lo;
    }
  }
}

TEST(IntervalIndex, EqualStartsOrderByIdAndReportNewestKeyFirst) {
  IntervalIndex ix;
  ix.insert(4, 8, 7);
  ix.insert(4, 6, 3);
  ix.insert(4, 8, 7);  // an equal pair goes after the earlier one
  ASSERT_EQ(ix.blocks().size(), 1u);
  EXPECT_EQ(ix.blocks()[0].ids, (std::vector<uint64_t>{3, 7, 7}));
  EXPECT_EQ(ix.blocks()[0].ends, (std::vector<Nat>{6, 8, 8}));
  EXPECT_EQ(stab(ix, 5), (std::vector<uint64_t>{7, 7, 3}));
  // At 7 the walk meets both entries ending at 8 and stops at the first entry, whose running
  // maximum is only 6.
  EXPECT_EQ(stab(ix, 7), (std::vector<uint64_t>{7, 7}));
  EXPECT_EQ(ix.ids_by_start(), (std::vector<uint64_t>{3, 7, 7}));
}

// The 513th entry causes the first split, into 256 and 257. Ascending keys then fill only the last
// block, which needs 256 more entries to reach 513 again, hence the next splits at 769 and 1025.
TEST(IntervalIndex, BlocksSplitInHalves) {
  struct Case {
    uint64_t n;
    std::vector<size_t> sizes;
  };
  for (const Case& c : {Case{512, {512}}, Case{513, {256, 257}}, Case{769, {256, 256, 257}},
                        Case{1025, {256, 256, 256, 257}}}) {
    IntervalIndex ix;
    for (uint64_t i = 0; i < c.n; ++i) ix.insert(i, i, i);
    EXPECT_EQ(block_sizes(ix), c.sizes) << c.n;
    EXPECT_EQ(ix.count(), c.n);
    check_invariants(ix);
  }
}

// Both late inserts miss the shortcut to the last block. The key (100, 0) equals the first key of
// block 0 and lands at index 1; the key (5, 5000) is smaller than every first key and lands at
// index 0, its large id being irrelevant because the start is compared first.
TEST(IntervalIndex, SmallestKeyGoesToTheFrontOfBlockZero) {
  IntervalIndex ix;
  for (uint64_t i = 0; i < 1000; ++i) ix.insert(100 + i, 100 + i, i);
  ix.insert(100, 100, 0);  // equal key: after the existing (100, 0), still block 0
  ix.insert(5, 6, 5000);
  ASSERT_GE(ix.blocks().size(), 2u);
  EXPECT_EQ(ix.blocks()[0].ids[0], 5000u);
  EXPECT_EQ(ix.blocks()[0].starts[0], Nat(5));
  EXPECT_EQ(ix.blocks()[0].ids[1], 0u);
  EXPECT_EQ(ix.blocks()[0].ids[2], 0u);
  check_invariants(ix);
}

TEST(IntervalIndex, LongIntervalFromBlockZeroIsFoundEverywhere) {
  IntervalIndex ix;
  ix.insert(0, 1'000'000, 99);
  for (uint64_t i = 1; i <= 512; ++i) ix.insert(10 * i, 10 * i + 2, i);
  // Right after the first split the new block's running maximum must carry
  // the long interval of block 0.
  ASSERT_EQ(block_sizes(ix), (std::vector<size_t>{256, 257}));
  EXPECT_EQ(ix.block_pmax()[1], Nat(1'000'000));
  // The last interval so far is [5120, 5122], so block 1 has nothing for 5125. The walk must skip
  // it by its own maximum and still go on to block 0, which it does only because the maximum
  // across blocks is 1000000.
  EXPECT_EQ(stab(ix, 5125), (std::vector<uint64_t>{99}));
  for (uint64_t i = 513; i <= 2000; ++i) ix.insert(10 * i, 10 * i + 2, i);
  ASSERT_GE(ix.blocks().size(), 4u);
  EXPECT_EQ(stab(ix, 15005), (std::vector<uint64_t>{99}));
  // Interval 1500 is [15000, 15002], so it contains 15001 but not 15005.
  EXPECT_EQ(stab(ix, 15001), (std::vector<uint64_t>{1500, 99}));  // newest key first
  EXPECT_EQ(stab(ix, 1'000'001), std::vector<uint64_t>{});
  EXPECT_EQ(ix.first_covered_from(15005), Nat(15005));
  EXPECT_EQ(ix.first_covered_from(999'999), Nat(999'999));
  EXPECT_EQ(ix.first_covered_from(1'000'001), std::nullopt);
}

TEST(IntervalIndex, FirstCoveredAndFirstAfter) {
  IntervalIndex ix;
  ix.insert(10, 20, 1);
  ix.insert(30, 40, 2);
  struct Case {
    uint64_t u;
    std::optional<uint64_t> covered;
    std::optional<uint64_t> after_id;
  };
  // At u = 10 the interval starting there covers u but does not count as after it, since
  // first_after wants a strictly greater start. At 20 the closed end still covers; at 21 the gap
  // begins and the answer jumps to 30.
  for (Case c : {Case{0, 10, 1}, Case{10, 10, 2}, Case{15, 15, 2}, Case{20, 20, 2}, Case{21, 30, 2},
                 Case{35, 35, std::nullopt}, Case{41, std::nullopt, std::nullopt}}) {
    auto cov = ix.first_covered_from(c.u);
    EXPECT_EQ(cov ? std::optional<uint64_t>(cov->small()) : std::nullopt, c.covered) << c.u;
    auto p = ix.first_after(c.u);
    std::optional<uint64_t> id;
    if (p) id = ix.blocks()[p->block].ids[p->index];
    EXPECT_EQ(id, c.after_id) << c.u;
  }
}

// In plain numbers the intervals are [7, 9], [2^64 - 6, 2^64 + 1] and [2^64 + 9, 2^64 + 19]. They
// are inserted in the reverse of key order, and big(5), which is 2^64 + 4, falls into the gap
// between the last two.
TEST(IntervalIndex, NaturalsBeyond64BitsOrderAgainstSmallOnes) {
  IntervalIndex ix;
  ix.insert(big(10), big(20), 1);
  ix.insert(~uint64_t{0} - 5, big(2), 2);  // crosses 2^64
  ix.insert(7, 9, 3);
  EXPECT_EQ(ix.ids_by_start(), (std::vector<uint64_t>{3, 2, 1}));
  EXPECT_EQ(stab(ix, big(1)), (std::vector<uint64_t>{2}));
  EXPECT_EQ(stab(ix, big(15)), (std::vector<uint64_t>{1}));
  EXPECT_EQ(stab(ix, ~uint64_t{0}), (std::vector<uint64_t>{2}));
  EXPECT_TRUE(stab(ix, big(5)).empty());
  EXPECT_EQ(ix.first_covered_from(big(5)), big(10));
  EXPECT_EQ(ix.first_covered_from(100), Nat(~uint64_t{0} - 5));
  std::vector<uint64_t> out;
  ix.overlapping(8, big(10), out);
  EXPECT_EQ(out, (std::vector<uint64_t>{1, 2, 3}));
}

TEST(IntervalIndexDeathTest, AnEmptyBlockIsAnInternalError) {
  // A list holding one default-constructed block cannot arise through insert, so the test hands it
  // to the static overload. The block search asks that block for its first start, which aborts
  // with the message matched below.
  std::vector<Block> broken(1);
  EXPECT_DEATH(IntervalIndex::first_after(broken, 5), "blocks are never empty");
}

// The randomised comparison with a plain list of intervals.
struct Ref {
  Nat start, end;
  uint64_t id;
  // Insertion number, used as the last tie-break so that equal keys stay in insertion order as
  // they do in the index.
  size_t seq;
};

bool key_less(const Ref& a, const Ref& b) {
  if (a.start != b.start) return a.start < b.start;
  if (a.id != b.id) return a.id < b.id;
  return a.seq < b.seq;
}

// The reference answers come from plain scans over one sorted vector, without blocks or running
// maxima, so a mistake in those cannot be repeated here.
struct Model {
  std::vector<Ref> all;  // kept in key order

  void insert(const Nat& s, const Nat& e, uint64_t id) {
    // Nothing is ever removed, so the current size is a fresh and growing number.
    Ref r{s, e, id, all.size()};
    all.insert(std::upper_bound(all.begin(), all.end(), r, key_less), r);
  }
  std::vector<uint64_t> overlapping(const Nat& lo, const Nat& hi) const {
    std::vector<uint64_t> out;
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->start <= hi && it->end >= lo) out.push_back(it->id);
    return out;
  }
  std::optional<std::pair<Nat, uint64_t>> first_after(const Nat& u) const {
    for (const Ref& r : all)
      if (r.start > u) return std::make_pair(r.start, r.id);
    return std::nullopt;
  }
  std::optional<Nat> first_covered_from(const Nat& u) const {
    std::optional<Nat> best;
    for (const Ref& r : all) {
      if (r.end < u) continue;
      // Each interval that ends at or after u offers the larger of its start and u, and the
      // smallest offer wins. For u = 21, [10, 20] is skipped and [30, 40] offers 30.
      Nat x = r.start < u ? u : r.start;
      if (!best || x < *best) best = x;
    }
    return best;
  }
  std::vector<uint64_t> ids() const {
    std::vector<uint64_t> out;
    for (const Ref& r : all) out.push_back(r.id);
    return out;
  }
};

TEST(IntervalIndex, MatchesBruteForceOnRandomIntervals) {
  struct Config {
    const char* name;
    uint64_t count;
    uint64_t span;     // starts drawn below this (ascending: the step)
    uint64_t max_ids;  // ids drawn below this: small values give equal keys
    bool ascending;
    bool beyond_64;
  };
  // The ascending case steps by 0 to 3, so starts repeat there too and a smaller random id can
  // still force a search. The equal starts case has only 20 * 5 = 100 possible keys for 1500
  // entries.
  const Config configs[] = {
      {"random", 2500, 3000, 200, false, false},
      {"ascending", 3000, 4, 1u << 30, true, false},
      {"equal starts", 1500, 20, 5, false, false},
      {"beyond 64 bits", 2000, 4000, 1000, false, true},
  };
  // The fixed seed makes each run draw the same intervals and queries, so a failure can be
  // repeated.
  std::mt19937_64 rng(20240917);
  for (const Config& cfg : configs) {
    SCOPED_TRACE(cfg.name);
    // The base is 2^64 - 2001, so offsets up to 2000 still fit in 64 bits and those from 2001 to
    // 3999 do not.
    Nat base = cfg.beyond_64 ? Nat(~uint64_t{0} - 2000) : Nat(0);  // straddles 2^64
    IntervalIndex ix;
    Model m;
    uint64_t at = 0;
    for (uint64_t i = 0; i < cfg.count; ++i) {
      uint64_t s = cfg.ascending ? (at += rng() % cfg.span) : rng() % cfg.span;
      // About one interval in twenty may be up to 1499 long while the rest stay below 30. The long
      // ones reach over many later entries and so exercise the running maxima.
      uint64_t len = rng() % 20 == 0 ? rng() % 1500 : rng() % 30;
      Nat start = Nat::add(base, Nat(s));
      Nat end = Nat::add(start, Nat(len));
      uint64_t id = rng() % cfg.max_ids;
      ix.insert(start, end, id);
      m.insert(start, end, id);
      if (i % 500 == 0) check_invariants(ix);
    }
    check_invariants(ix);
    // Without several blocks the comparisons below would not test the steps from one block to
    // another.
    EXPECT_GT(ix.blocks().size(), 2u);
    EXPECT_EQ(ix.ids_by_start(), m.ids());

    // Ends lie less than 1500 above the last start, so the extra 1600 lets some queries fall
    // beyond every interval.
    uint64_t top = cfg.ascending ? at + 1600 : cfg.span + 1600;
    for (int q = 0; q < 400; ++q) {
      Nat u = Nat::add(base, Nat(rng() % top));
      auto want = m.overlapping(u, u);
      ASSERT_EQ(stab(ix, u), want) << "stab " << u.to_string();
      std::vector<uint64_t> each;
      ix.stab_each(u, [&](uint64_t id) { each.push_back(id); });
      ASSERT_EQ(each, want);

      Nat hi = Nat::add(u, Nat(rng() % 50));
      std::vector<uint64_t> ov;
      ix.overlapping(u, hi, ov);
      auto want_ov = m.overlapping(u, hi);
      ASSERT_EQ(ov, want_ov) << "overlapping " << u.to_string() << ".." << hi.to_string();
      ASSERT_EQ(ix.any_overlap(u, hi), !want_ov.empty());

      auto p = ix.first_after(u);
      auto want_after = m.first_after(u);
      ASSERT_EQ(p.has_value(), want_after.has_value()) << "first_after " << u.to_string();
      if (p) {
        const Block& b = ix.blocks()[p->block];
        ASSERT_EQ(b.starts[p->index], want_after->first);
        ASSERT_EQ(b.ids[p->index], want_after->second);
      }
      ASSERT_EQ(ix.first_covered_from(u), m.first_covered_from(u)) << "first_covered_from " << u.to_string();
    }
  }
}

// The walks of an owner whose entry list is indexed by the ids.
struct Seg {
  Nat start, end;
  uint64_t bid;
};

// The ids are positions in segs, and key order visits positions 0, 4, 2, 1, 3. At u = 16 the walk
// runs backwards over positions 1, 2, 4, 0 with block ids 9, 9, 3, 5, which explains the sequences
// expected below.
TEST(IntervalIndex, OwnerWalks) {
  std::vector<Seg> segs = {{10, 20, 5}, {15, 30, 9}, {12, 18, 9}, {40, 50, 2}, {10, 25, 3}};
  IntervalIndex ix;
  for (size_t i = 0; i < segs.size(); ++i) ix.insert(segs[i].start, segs[i].end, i);
  std::span<const Seg> view(segs);
  auto bid = [](const Seg& s) { return s.bid; };

  // Block ids 9 twice at u = 16: the first reported (greatest key, start 15) wins.
  const Seg* newest = stab_newest(ix, view, 16, bid);
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(newest->start, Nat(15));
  // At 11 the entry with block id 3 is reported first and then replaced by the one with 5, so the
  // block id decides and not the key.
  EXPECT_EQ(stab_newest(ix, view, 11, bid)->bid, 5u);
  EXPECT_EQ(stab_newest(ix, view, 35, bid), nullptr);

  std::vector<uint64_t> seen;
  auto ok = visit_containing(ix, view, 16, 3, bid, [&](const Seg& s) -> Result<void> {
    seen.push_back(s.bid);
    return {};
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(seen, (std::vector<uint64_t>{9, 9, 5}));  // bid 3 is not above the minimum

  seen.clear();
  auto bad = visit_containing(ix, view, 16, 0, bid, [&](const Seg& s) -> Result<void> {
    seen.push_back(s.bid);
    if (s.bid == 9) return fail(error::Error::corruption("page " + std::to_string(seen.size())));
    return {};
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "page 1");
  EXPECT_EQ(seen, (std::vector<uint64_t>{9}));  // no callback after the failure

  std::vector<Seg> ordered = iter_by_start(ix, view);
  std::vector<uint64_t> bids;
  for (const Seg& s : ordered) bids.push_back(s.bid);
  EXPECT_EQ(bids, (std::vector<uint64_t>{5, 3, 9, 9, 2}));

  // Directory-page delete entries in ascending u.
  std::vector<Seg> dels = {{3, 3, 1}, {7, 7, 1}, {7, 7, 2}, {big(1), big(1), 3}};
  // Returning a reference spares a copy of the natural at each probe of the binary search.
  auto u_of = [](const Seg& s) -> const Nat& { return s.start; };
  std::span<const Seg> dv(dels);
  EXPECT_EQ(count_u_le(dv, 2, u_of), 0u);
  EXPECT_EQ(count_u_le(dv, 7, u_of), 3u);
  // The last entry starts at 2^64, one above the largest 64-bit value, so it is not counted here.
  EXPECT_EQ(count_u_le(dv, ~uint64_t{0}, u_of), 3u);
  EXPECT_EQ(count_u_le(dv, big(1), u_of), 4u);
}

}  // namespace
}  // namespace orvdb::db::interval
