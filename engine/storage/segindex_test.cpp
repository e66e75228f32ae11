/*
 * Checks the segment index against directory blocks kept in memory: Store writes entries through
 * the page writer and run codec, and Source decodes a page per request and logs it, so a test can
 * assert both what a query answers and which pages it read. The hand-made cases fix ties, page
 * skipping and errors with small numbers. Model then spreads random entries over the tail and
 * several runs and compares the queries with plain scans of the entry list. A Source only refers
 * to its Store, which has to outlive it.
 */
#include "engine/storage/segindex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

#include "engine/storage/dirent.h"
#include "engine/storage/format.h"

namespace orvdb::db::segindex {
namespace {

using directory::DelEntry;
using nat::Nat;

// Shared by the entry makers and the page writer, so that entries decoded from a page can compare
// equal to the ones that were made.
constexpr uint64_t kRealm = 3;

// big(0) is the largest 64-bit value and big(1) the first that needs more than 64 bits, so
// neighbouring arguments test the step across that border.
Nat big(uint64_t above) { return Nat::add(Nat(~uint64_t{0}), Nat(above)); }  // 2^64 - 1 + above

std::string message(const auto& r) { return r ? std::string("<ok>") : r.error().to_string(); }

// Entries as the page decoder gives them back (realm 3, lane 0).
DenseSegment dense(const Nat& u, uint64_t count, uint64_t bid) {
  // The end is inclusive: u 10 with count 5 ends at 14, and count 0 still covers u itself. The
  // offsets follow from the block id so that entries differ in a predictable way. Block 5 with
  // count 5 has block_off 8232, payload_off 8264, table_off 8272 and table_end 8296, and its
  // payload_len of 32 is exactly table_end - payload_off.
  DenseSegment e;
  e.realm = kRealm;
  e.u_start = u;
  e.u_end = count == 0 ? u : Nat::add_u64(u, count - 1);
  e.shape = 2;
  e.count = count;
  e.block_id = bid;
  e.block_off = 8192 + 8 * bid;
  e.payload_off = e.block_off + 32;
  e.table_off = e.payload_off + 8;
  e.table_end = e.table_off + 4 * (count + 1);
  e.payload_len = 8 + 4 * (count + 1);
  return e;
}

SparseSegment sparse(const Nat& u, const Nat& end, uint64_t bid) {
  SparseSegment e;
  e.realm = kRealm;
  e.u_start = u;
  e.u_end = end;
  e.groups = 1;
  e.cells = 2;
  e.block_id = bid;
  e.block_off = 8192 + 8 * bid;
  e.payload_off = e.block_off + 32;
  e.data_off = e.payload_off + 4;
  e.payload_len = 64;
  return e;
}

// States the (start, block id) order a second time, apart from by_start_then_block, so that the
// model does not take its expected order from the code under test.
template <class T>
bool key_less(const T& a, const T& b) {
  auto c = Nat::cmp(a.start(), b.start());
  return c != 0 ? c < 0 : a.block_id < b.block_id;
}

template <class T>
bool contains(const T& e, const Nat& u) {
  return e.start() <= u && u <= e.end();
}

// Directory blocks in memory: the page sink of the writers and the page
// source of the queries, which decodes every page it hands out.
struct Store : directory::PageSink {
  uint64_t next = format::kBlocksStart;
  std::map<uint64_t, std::vector<uint8_t>> blocks;

  // Blocks are keyed by the offset they were given, which is what a PageRef carries.
  // format::block_end decides where the next one begins, so the offsets are spaced as the format
  // demands.
  Result<uint64_t> append_page(std::span<const uint8_t> payload) override {
    uint64_t off = next;
    blocks[off].assign(payload.begin(), payload.end());
    next = format::block_end(off, payload.size());
    return off;
  }

  // Writes the entries (in key order) as pages of at most `per_page`
  // entries and one run block listing them; returns the run read back.
  template <class T>
  RunPtr write_run(std::vector<T> entries, size_t per_page = directory::kPageEntries) {
    // A page's entries and a run's pages must ascend by key, since the queries search both by
    // halving. Callers may therefore pass entries in any order.
    std::sort(entries.begin(), entries.end(), key_less<T>);
    directory::PageWriter<T> w(kRealm, 0);
    for (T& e : entries) {
      w.push(std::move(e));
      if (w.pending() == per_page) {
        EXPECT_TRUE(w.emit(*this));
      }
    }
    // finish writes the entries still pending after the last full page, so 5 entries at 2 a page
    // make pages of 2, 2 and 1.
    auto part = std::move(w).finish(*this);
    EXPECT_TRUE(part) << message(part);
    std::vector<directory::PartOut> parts = {*part};
    // The run goes through encode and decode instead of being built from the writer's output, so
    // the summaries the queries see have passed the codec too.
    auto bytes = directory::encode_run(0, parts);
    auto off = append_page(bytes);
    auto run = directory::decode_run(bytes, *off);
    EXPECT_TRUE(run) << message(run);
    return RunPart::make(*off, run->second.at(0).pages);
  }
};

template <class T>
struct Source : PageSource<T> {
  explicit Source(Store& s) : store(s) {}
  Store& store;
  // Holds one element per request, repeated and failing ones included, because load_page records
  // before it does anything else. Tests clear it before the query whose reads they count.
  std::vector<PageRef> loaded;
  // Offset of the page whose load is to fail; unset, no load fails on purpose.
  std::optional<uint64_t> fail_at;

  Result<PagePtr<T>> load_page(const PageRef& ref) override {
    loaded.push_back(ref);
    if (fail_at && *fail_at == ref.offset) return fail(error::Error::io(error::IoError::custom("page read failed")));
    auto it = store.blocks.find(ref.offset);
    if (it == store.blocks.end()) return fail(directory::corrupt("no page there"));
    // The summary goes along with the bytes, which lets the decoder refuse a page that disagrees
    // with it.
    return directory::decode_page<T>(it->second, ref);
  }
  size_t loads() const { return loaded.size(); }
};

std::vector<uint64_t> bids(const auto& entries) {
  std::vector<uint64_t> out;
  for (const auto& e : entries) out.push_back(e.block_id);
  return out;
}

// Takes the iterator by value, since draining uses it up. An error is reported as a test failure
// and ends the loop with the entries read so far.
template <class T>
std::vector<T> drain(ByStart<T> it, PageSource<T>& src) {
  std::vector<T> out;
  for (;;) {
    auto e = it.next(src);
    EXPECT_TRUE(e) << message(e);
    if (!e || !*e) return out;
    out.push_back(**e);
  }
}

// --- Construction ---

TEST(SegIndex, PageAndRunKeepPrefixMaximaAndTotals) {
  auto page = Page<SparseSegment>::make({sparse(1, 9, 1), sparse(2, 4, 2), sparse(3, 12, 3), sparse(5, 5, 4)});
  EXPECT_EQ(page.max_end, (std::vector<Nat>{9, 9, 12, 12}));

  // The fields are first start, largest end, offset, largest block id and count. The counts 3 + 32
  // + 1 give the total of 36, and the last page's end big(5) becomes the prefix maximum of the
  // only group.
  std::vector<PageRef> refs = {{1, 50, 8192, 4, 3}, {2, 10, 8256, 9, 32}, {big(0), big(5), 8320, 1, 1}};
  RunPtr run = RunPart::make(9000, refs);
  EXPECT_EQ(run->page_list(), refs);
  ASSERT_EQ(run->groups().size(), 1u);
  EXPECT_EQ(run->groups()[0].prefix_max_end, big(5));
  EXPECT_EQ(run->offset, 9000u);
  EXPECT_EQ(run->total, 36u);

  SegIndex<SparseSegment> ix;
  EXPECT_TRUE(ix.empty());
  ix.add_run(run);
  ix.add_run(RunPart::make(9100, {refs[0]}));
  // The second run adds its 3 entries to the 36. set_runs below replaces the runs, so the total
  // becomes 32 and is not added to the 39.
  EXPECT_EQ(ix.run_total(), 39u);
  ix.set_runs({RunPart::make(9200, {refs[1]})});
  EXPECT_EQ(ix.run_total(), 32u);
  EXPECT_EQ(ix.runs().size(), 1u);

  ix.push(sparse(4, 8, 70));
  ix.push(sparse(1, 2, 71));
  EXPECT_EQ(ix.entries().size(), 2u);
  EXPECT_EQ(ix.index().count(), 2u);
  ix.clear_entries();
  EXPECT_TRUE(ix.entries().empty());
  EXPECT_TRUE(ix.index().empty());
  ix.push(sparse(6, 6, 72));  // positions start again at 0
  EXPECT_EQ(ix.index().ids_by_start(), (std::vector<uint64_t>{0}));
}

// Summaries are kept coded in groups: every value comes back as it went in,
// also huge numbers, offsets and block ids that fall, ends before starts
// (a hand-made run), and each group knows its first start, its largest end
// and block id and the prefix maximum of the ends.
TEST(SegIndex, RunKeepsEverySummaryAcrossGroups) {
  std::vector<PageRef> refs;
  // 37 pages fill two groups of 16 and leave 5 for a third, so both full groups and a short last
  // one are tested.
  for (uint64_t i = 0; i < 2 * kGroupPages + 5; ++i) {
    PageRef r;
    // The first group stays within 64 bits and the later ones lie above, which puts a very large
    // step between pages 15 and 16.
    r.first_start = i < kGroupPages ? Nat(i * 40) : Nat::add_u64(big(i), i * 40);
    r.max_end = i % 7 == 3 ? Nat(i) : Nat::add_u64(r.first_start, i % 5 == 0 ? 100000 : i);
    // Every ninth offset jumps close to the 64-bit maximum and the next one falls back, so
    // differences between neighbours occur in both directions. The block ids fall and drop to 0 in
    // the same spirit.
    r.offset = i % 9 == 4 ? ~uint64_t{0} - i : 8192 + i * 4104;
    r.max_block = i % 6 == 1 ? 0 : ~uint64_t{0} / (i + 1);
    r.count = static_cast<uint32_t>(i % 32 + 1);
    refs.push_back(r);
  }
  // The largest 32-bit count, in the second group; the total has to be summed in 64 bits to hold
  // it.
  refs[kGroupPages + 2].count = ~uint32_t{0};
  RunPtr run = RunPart::make(1 << 30, refs);
  EXPECT_EQ(run->page_list(), refs);
  ASSERT_EQ(run->page_count(), refs.size());
  for (size_t i = 0; i < refs.size(); ++i) EXPECT_EQ(run->page(i), refs[i]) << i;
  ASSERT_EQ(run->groups().size(), 3u);
  uint64_t total = 0;
  Nat prefix;
  for (size_t g = 0; g < 3; ++g) {
    const RunPart::Group& sum = run->groups()[g];
    Nat max_end;
    uint64_t max_block = 0;
    // Group values are worked out again from the plain list. The prefix carries over from group to
    // group, while max_end and max_block start afresh in each.
    for (size_t i = g * kGroupPages; i < std::min(refs.size(), (g + 1) * kGroupPages); ++i) {
      if (max_end < refs[i].max_end) max_end = refs[i].max_end;
      max_block = std::max(max_block, refs[i].max_block);
      total += refs[i].count;
    }
    if (prefix < max_end) prefix = max_end;
    EXPECT_EQ(sum.first_start, refs[g * kGroupPages].first_start) << g;
    EXPECT_EQ(sum.max_end, max_end) << g;
    EXPECT_EQ(sum.prefix_max_end, prefix) << g;
    EXPECT_EQ(sum.max_block, max_block) << g;
  }
  EXPECT_EQ(run->total, total);
  EXPECT_EQ(RunPart::make(5, {})->page_count(), 0u);
}

TEST(SegIndex, EmptyIndexFindsNothing) {
  Store store;
  Source<DenseSegment> src(store);
  Source<SparseSegment> ssrc(store);
  SegIndex<DenseSegment> d;
  SegIndex<SparseSegment> s;
  EXPECT_FALSE(d.stab_newest(src, 5).value());
  std::vector<SparseSegment> out;
  EXPECT_TRUE(s.stab(ssrc, 5, out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(d.first_start_after(src, 0).value());
  EXPECT_FALSE(d.first_covered_from(src, 0).value());
  EXPECT_FALSE(d.any_overlap(src, 0, big(9)).value());
  EXPECT_TRUE(drain(d.iter_by_start(), src).empty());
  EXPECT_TRUE(s.collect_block_order(ssrc).value().empty());
  EXPECT_TRUE(d.collect_by_start(src).value().empty());
  // Without runs no query may turn to the page source at all.
  EXPECT_EQ(src.loads() + ssrc.loads(), 0u);
}

// --- Query rules ---

TEST(SegIndex, StabNewestTakesTheLargestBlockIdFromEitherLayer) {
  for (bool run_newer : {false, true}) {
    Store store;
    Source<DenseSegment> src(store);
    SegIndex<DenseSegment> ix;
    // The run entry covers 10 to 14 and the tail entry 12 alone. The block ids 7 and 9 are swapped
    // between the two layers, so neither layer can win merely by being asked first.
    ix.add_run(store.write_run<DenseSegment>({dense(10, 5, run_newer ? 9 : 7)}));
    ix.push(dense(12, 1, run_newer ? 7 : 9));
    auto r = ix.stab_newest(src, 12);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->block_id, 9u) << run_newer;
    // The run entry's end contains 14; the in-memory entry does not.
    EXPECT_EQ(ix.stab_newest(src, 14).value()->u_start, Nat(10));
    // 15 and 9 are the points just outside 10 to 14 and check both inclusive edges.
    EXPECT_FALSE(ix.stab_newest(src, 15).value());
    EXPECT_FALSE(ix.stab_newest(src, 9).value());
  }
}

TEST(SegIndex, DeleteEntriesHoldOnlyTheirOwnU) {
  Store store;
  Source<DelEntry> src(store);
  SegIndex<DelEntry> ix;
  // Each entry is a u and a block id. Two deletes share u = 5, so the stab has to pick block 8,
  // while iteration returns 3 before 8 because block ids ascend within a start.
  ix.add_run(store.write_run<DelEntry>({{5, 3}, {5, 8}, {7, 1}, {big(0), 2}}));
  EXPECT_EQ(ix.stab_newest(src, 5).value()->block_id, 8u);
  EXPECT_FALSE(ix.stab_newest(src, 6).value());
  EXPECT_EQ(ix.stab_newest(src, big(0)).value()->block_id, 2u);
  EXPECT_FALSE(ix.stab_newest(src, big(1)).value());
  EXPECT_EQ(bids(drain(ix.iter_by_start(), src)), (std::vector<uint64_t>{3, 8, 1, 2}));
}

TEST(SegIndex, StabNewestReadsOnlyPagesThatCanBeatTheBest) {
  Store store;
  Source<DenseSegment> src(store);
  SegIndex<DenseSegment> ix;
  // Page 0: a long entry with old block ids; page 1: a newer one.
  ix.add_run(store.write_run<DenseSegment>({dense(1, 100, 5), dense(2, 1, 4), dense(50, 10, 40), dense(51, 1, 41)}, 2));
  auto r = ix.stab_newest(src, 55);
  ASSERT_TRUE(r && *r);
  // The scan begins with page 1, where 51 to 51 misses 55 and 50 to 59 holds it. The best is then
  // 40, and page 0 with its 5 can no longer win, although its entry 1 to 100 holds 55 as well.
  EXPECT_EQ((*r)->block_id, 40u);
  EXPECT_EQ(src.loads(), 1u);  // page 0's largest block id is 5

  // An in-memory entry newer than every page: no page is read.
  ix.push(dense(55, 1, 90));
  src.loaded.clear();
  EXPECT_EQ(ix.stab_newest(src, 55).value()->block_id, 90u);
  EXPECT_EQ(src.loads(), 0u);

  // Equal block ids do not replace the best: a page whose largest block id
  // equals the best is skipped too.
  SegIndex<DenseSegment> eq;
  eq.add_run(ix.runs()[0]);
  // The block id 41 equals the largest in the run, so the whole group is turned down before any of
  // its pages is looked at.
  eq.push(dense(55, 1, 41));
  src.loaded.clear();
  EXPECT_EQ(eq.stab_newest(src, 55).value()->u_start, Nat(55));
  EXPECT_EQ(src.loads(), 0u);
}

TEST(SegIndex, RunScanSkipsPagesByTheirSummaries) {
  Store store;
  Source<DenseSegment> src(store);
  SegIndex<DenseSegment> ix;
  // Pages of two: a long entry with a short one, eight pages of short
  // entries, then a page beyond u = 500.
  std::vector<DenseSegment> es = {dense(1, 1000, 1)};
  // The ends run from 14 to 334 in steps of 20. Together with the entry 1 to 1000, its first short
  // neighbour and the two late entries this makes 20 entries, or 10 pages of two.
  for (uint64_t i = 0; i < 17; ++i) es.push_back(dense(10 + i * 20, 5, 100 + i));
  es.push_back(dense(600, 5, 300));
  es.push_back(dense(700, 5, 301));
  ix.add_run(store.write_run<DenseSegment>(es, 2));
  ASSERT_EQ(ix.runs()[0]->page_count(), 10u);

  // Only page 0 reaches 500; the pages after it end too early and the pages
  // starting after 500 are never considered.
  std::vector<DenseSegment> out;
  EXPECT_EQ(ix.stab_newest(src, 500).value()->block_id, 1u);
  ASSERT_EQ(src.loads(), 1u);
  EXPECT_EQ(src.loaded[0].offset, ix.runs()[0]->page(0).offset);

  // Nothing in the run reaches 2000: the prefix maximum ends the scan at once.
  src.loaded.clear();
  // The largest end in the run is 1000, which is below 1200, so the group's prefix maximum alone
  // gives the answer.
  EXPECT_FALSE(ix.any_overlap(src, 1200, 1500).value());
  EXPECT_EQ(src.loads(), 0u);

  // A range query reads the pages it overlaps, nothing else.
  src.loaded.clear();
  std::vector<uint64_t> seen;
  // 1001 is one above the longest entry's inclusive end, the closest point that must still read
  // nothing.
  auto stop = SegIndex<DenseSegment>::runs_overlapping(ix.runs(), src, 1001, 1001, [&](const DenseSegment& e) {
    seen.push_back(e.block_id);
    return false;
  });
  ASSERT_TRUE(stop);
  EXPECT_FALSE(*stop);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(src.loads(), 0u);  // page 0 ends at 1000, the others earlier or start later
}

TEST(SegIndex, VisitContainingHonoursMinBlock) {
  Store store;
  Source<SparseSegment> src(store);
  SegIndex<SparseSegment> ix;
  ix.add_run(
      store.write_run<SparseSegment>({sparse(1, 100, 5), sparse(2, 100, 6), sparse(3, 100, 20), sparse(4, 100, 9)}, 2));
  ix.push(sparse(10, 10, 30));
  ix.push(sparse(10, 11, 8));
  auto visit = [&](uint64_t min_block) {
    std::vector<uint64_t> got;
    auto r = ix.visit_containing(src, 10, min_block, [&](const SparseSegment& e) -> Result<void> {
      got.push_back(e.block_id);
      return {};
    });
    EXPECT_TRUE(r) << message(r);
    // Visits follow the layers and the scan, not the block ids, so the result is sorted before it
    // is compared.
    std::sort(got.begin(), got.end());
    return got;
  };
  EXPECT_EQ(visit(0), (std::vector<uint64_t>{5, 6, 8, 9, 20, 30}));
  src.loaded.clear();
  EXPECT_EQ(visit(6), (std::vector<uint64_t>{8, 9, 20, 30}));  // 6 itself is not visited
  EXPECT_EQ(src.loads(), 1u);                                  // page 0 holds block ids 5 and 6 only
  src.loaded.clear();
  // Page 1's largest block id is exactly 20 and the bound is exclusive, so neither page is read
  // and only the tail's 30 remains.
  EXPECT_EQ(visit(20), (std::vector<uint64_t>{30}));
  EXPECT_EQ(src.loads(), 0u);
}

TEST(SegIndex, VisitorErrorsEndTheScan) {
  Store store;
  Source<SparseSegment> src(store);
  SegIndex<SparseSegment> ix;
  ix.add_run(store.write_run<SparseSegment>({sparse(1, 100, 5), sparse(2, 100, 6)}, 1));
  ix.push(sparse(10, 10, 30));
  ix.push(sparse(9, 10, 31));
  int calls = 0;
  auto failing = [&](const SparseSegment&) -> Result<void> {
    ++calls;
    return fail(error::Error::value("stop here"));
  };
  EXPECT_EQ(message(ix.visit_containing(src, 10, 0, failing)), "stop here");
  // Two tail entries hold 10, yet the first error already ends the visit.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(src.loads(), 0u);  // returned before any run was read

  calls = 0;
  EXPECT_EQ(message(ix.visit_containing(src, 10, 31, failing)), "<ok>");  // nothing above block 31
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(src.loads(), 0u);
  EXPECT_EQ(message(ix.visit_containing(src, 10, 0,
                                        [&](const SparseSegment& e) -> Result<void> {
                                          ++calls;
                                          if (e.block_id == 6) return fail(error::Error::value("run entry"));
                                          return {};
                                        })),
            "run entry");
  // Page 1, with start 2 and block 6, comes before page 0, so block 5 is never visited.
  EXPECT_EQ(calls, 3);  // two in memory, then the higher page of the run first
}

TEST(SegIndex, RunsOverlappingStopsAtTheFirstYes) {
  Store store;
  Source<DenseSegment> src(store);
  std::vector<RunPtr> runs = {store.write_run<DenseSegment>({dense(1, 10, 1), dense(5, 10, 2)}, 1),
                              store.write_run<DenseSegment>({dense(3, 10, 3)})};
  int calls = 0;
  // The three entries 1 to 10, 5 to 14 and 3 to 12 all overlap 8 to 9. The scan meets the page
  // starting at 5 first, and its yes must stop the rest of that run and the second run as well.
  auto r = SegIndex<DenseSegment>::runs_overlapping(runs, src, 8, 9, [&](const DenseSegment& e) {
    ++calls;
    return true;
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(src.loads(), 1u);
}

TEST(SegIndex, FirstStartAfterPrefersTheSmallerBlockId) {
  const Nat u = big(100);
  const Nat at = Nat::add_u64(u, 5);
  struct Case {
    uint64_t mem;  // 0: none in memory
    std::vector<uint64_t> run_a, run_b;
  } cases[] = {{12, {4}, {}}, {4, {12}, {}}, {0, {12}, {4}}, {0, {4, 12}, {}}, {12, {}, {4}}};
  for (const Case& c : cases) {
    Store store;
    Source<DenseSegment> src(store);
    SegIndex<DenseSegment> ix;
    for (const auto* r : {&c.run_a, &c.run_b}) {
      std::vector<DenseSegment> es = {dense(u, 1, 50)};  // u itself does not count
      for (uint64_t b : *r) es.push_back(dense(at, 1, b));
      // Block 1 is smaller than 4 but starts at u + 9, so it must lose: the block id counts only
      // between equal starts.
      es.push_back(dense(Nat::add_u64(u, 9), 1, 1));
      // With one entry a page, the page holding u has no later start, so the query has to go on to
      // the following page.
      ix.add_run(store.write_run<DenseSegment>(es, 1));
    }
    if (c.mem) ix.push(dense(at, 3, c.mem));
    auto r = ix.first_start_after(src, u);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->u_start, at);
    EXPECT_EQ((*r)->block_id, 4u);
  }
}

TEST(SegIndex, FirstCoveredFrom) {
  Store store;
  Source<DenseSegment> src(store);
  SegIndex<DenseSegment> ix;
  ix.add_run(store.write_run<DenseSegment>({dense(10, 5, 1), dense(30, 1, 2)}));
  ix.push(dense(20, 2, 3));
  EXPECT_EQ(ix.first_covered_from(src, 12).value(), Nat(12));  // run entry only
  EXPECT_EQ(ix.first_covered_from(src, 21).value(), Nat(21));  // in-memory entry
  EXPECT_EQ(ix.first_covered_from(src, 15).value(), Nat(20));
  EXPECT_EQ(ix.first_covered_from(src, 27).value(), Nat(30));  // next start 3 above
  // The last entry ends at 30, so nothing is covered from 31 on.
  EXPECT_FALSE(ix.first_covered_from(src, 31).value());
  EXPECT_EQ(ix.first_covered_from(src, 0).value(), Nat(10));
}

TEST(SegIndex, ByStartTies) {
  Store store;
  Source<DenseSegment> src(store);
  SegIndex<DenseSegment> ix;
  ix.add_run(store.write_run<DenseSegment>({dense(5, 1, 10), dense(5, 1, 20), dense(6, 1, 1)}));
  ix.add_run(store.write_run<DenseSegment>({dense(5, 1, 15)}));
  ix.push(dense(5, 2, 12));
  ix.push(dense(5, 3, 20));  // same key as a run entry: the run entry first
  ix.push(dense(4, 1, 99));
  auto all = drain(ix.iter_by_start(), src);
  // The start decides first, which brings block 99 to the front and block 1 to the back. At start
  // 5 the block ids merge the two runs and the tail into 10, 12, 15, 20, 20.
  EXPECT_EQ(bids(all), (std::vector<uint64_t>{99, 10, 12, 15, 20, 20, 1}));
  // The two entries with block 20 differ only in count: 1 is from the run and 3 from the tail.
  EXPECT_EQ(all[4].count, 1u);
  EXPECT_EQ(all[5].count, 3u);
  EXPECT_EQ(bids(ix.collect_by_start(src).value()), bids(all));
}

TEST(SegIndex, ByStartSeesTheIndexAsItWasMade) {
  Store store;
  Source<DenseSegment> src(store);
  SegIndex<DenseSegment> ix;
  ix.add_run(store.write_run<DenseSegment>({dense(2, 1, 1)}));
  ix.push(dense(1, 1, 5));
  ByStart<DenseSegment> it = ix.iter_by_start();
  // Changes made after the iterator: the new tail entry must not appear, and the dropped run must
  // still be read, because the cursor keeps it alive.
  ix.push(dense(3, 1, 6));
  ix.set_runs({});
  EXPECT_EQ(bids(drain(std::move(it), src)), (std::vector<uint64_t>{5, 1}));
}

TEST(SegIndex, CollectBlockOrder) {
  Store store;
  Source<SparseSegment> src(store);
  SegIndex<SparseSegment> ix;
  for (uint64_t b : {9, 3, 7}) ix.push(sparse(b, b, b));
  EXPECT_EQ(bids(ix.collect_block_order(src).value()), (std::vector<uint64_t>{9, 3, 7}));  // registration order
  ix.add_run(store.write_run<SparseSegment>({sparse(1, 1, 8), sparse(2, 2, 2), sparse(20, 20, 5)}));
  auto all = ix.collect_block_order(src).value();
  // With a run present the registration order gives way to ascending block ids across both layers.
  EXPECT_EQ(bids(all), (std::vector<uint64_t>{2, 3, 5, 7, 8, 9}));
}

TEST(SegIndex, PageSourceErrorsPassThrough) {
  Store store;
  Source<DenseSegment> src(store);
  SegIndex<DenseSegment> ix;
  ix.add_run(store.write_run<DenseSegment>({dense(1, 10, 1), dense(3, 10, 2), dense(30, 1, 3)}, 1));
  ix.push(dense(2, 1, 9));
  src.fail_at = ix.runs()[0]->page(2).offset;
  const std::string want = "page read failed";
  // Page 1 starts at 3 and is the last one not above 4, but it has no later start, so page 2 is
  // needed and fails. For 20 the covering check reads nothing, since the ends reach only 12, and
  // the same search then runs into page 2.
  EXPECT_EQ(message(ix.first_start_after(src, 4)), want);
  EXPECT_EQ(message(ix.first_covered_from(src, 20)), want);
  EXPECT_EQ(message(ix.collect_by_start(src)), want);
  ByStart<DenseSegment> it = ix.iter_by_start();
  EXPECT_EQ(it.next(src).value()->block_id, 1u);
  EXPECT_EQ(it.next(src).value()->block_id, 9u);
  EXPECT_EQ(message(it.next(src)), want);  // advancing past block 2 reads the failing page

  // Page 1 covers 3 to 12 and is the first page scanned for both queries, so its error comes out
  // before page 0 is tried.
  src.fail_at = ix.runs()[0]->page(1).offset;
  EXPECT_EQ(message(ix.stab_newest(src, 5)), want);
  EXPECT_EQ(message(ix.any_overlap(src, 11, 12)), want);

  // A page that no longer agrees with its summary is refused by the decoder.
  src.fail_at.reset();
  PageRef wrong = ix.runs()[0]->page(0);
  // The page's only entry has block 1. The raised value still lets the query pick the page, so the
  // mismatch shows up only at decoding.
  wrong.max_block = 7;
  SegIndex<DenseSegment> bad;
  bad.add_run(RunPart::make(1 << 20, {wrong}));
  EXPECT_EQ(message(bad.stab_newest(src, 1)), "block directory: page at byte 8192 contradicts its summary");

  Source<SparseSegment> ssrc(store);
  SegIndex<SparseSegment> s;
  s.add_run(store.write_run<SparseSegment>({sparse(1, 5, 1), sparse(2, 5, 2)}, 1));
  s.push(sparse(3, 3, 3));
  ssrc.fail_at = s.runs()[0]->page(0).offset;
  std::vector<SparseSegment> out;
  EXPECT_EQ(message(s.stab(ssrc, 3, out)), want);
  // The tail's block 3 comes first, then page 1 with block 2; page 0 fails last.
  EXPECT_EQ(bids(out), (std::vector<uint64_t>{3, 2}));  // what came before the error stays
  EXPECT_EQ(message(s.collect_block_order(ssrc)), want);
}

// --- Model check ---

// Entries spread over the in-memory tail and several runs, every query
// checked against a scan of the plain entry list.
template <class T>
class Model {
 public:
  Model(uint64_t seed, const Nat& base, uint64_t span, size_t n, bool with_mem,
        std::function<T(std::mt19937_64&, const Nat&, uint64_t)> make)
      : rng_(seed), base_(base), span_(span), src_(store_) {
    // Unique block ids in random order.
    std::vector<uint64_t> ids(n);
    // Each i has its own three values, 1 to 3 for i = 0 and 4 to 6 for i = 1, so the ids never
    // repeat and stay at or below 3n. Uniqueness lets an entry be found by its block id alone.
    for (size_t i = 0; i < n; ++i) ids[i] = 1 + i * 3 + rng_() % 3;
    std::shuffle(ids.begin(), ids.end(), rng_);
    size_t nruns = 1 + rng_() % 5;
    std::vector<std::vector<T>> runs(nruns);
    for (size_t i = 0; i < n; ++i) {
      T e = make(rng_, Nat::add_u64(base, rng_() % span), ids[i]);
      all_.push_back(e);
      // About three in ten entries stay in the tail; the rest are spread over one to five runs.
      if (with_mem && rng_() % 10 < 3)
        mem_.push_back(std::move(e));
      else
        runs[rng_() % nruns].push_back(std::move(e));
    }
    // Registration follows block ids, as appends do.
    std::sort(mem_.begin(), mem_.end(), [](const T& a, const T& b) { return a.block_id < b.block_id; });
    for (auto& r : runs) {
      for (const T& e : r) run_entries_.push_back(e);
      // A random page size from 1 to the full page moves the page borders with every run.
      ix_.add_run(store_.write_run<T>(r, 1 + rng_() % directory::kPageEntries));
    }
    for (const T& e : mem_) ix_.push(e);
    EXPECT_EQ(ix_.run_total(), run_entries_.size());
  }

  // A point near the entries: often an entry's edge.
  Nat point() {
    const T& e = all_[rng_() % all_.size()];
    switch (rng_() % 5) {
      case 0:
        return e.start();
      case 1:
        return e.end();
      case 2:
        return Nat::add_u64(e.end(), 1);
      case 3:
        return Nat::checked_sub(e.start(), 1).value_or(Nat());
      default:
        // Ranges from 3 below the base to almost 4000 past the last possible start. Entries are at
        // most 2999 long, so points beyond every end occur too. A subtraction that would go below
        // zero gives 0.
        return Nat::checked_sub(Nat::add_u64(base_, rng_() % (span_ + 4000)), 3).value_or(Nat());
    }
  }

  // Block ids (unique here) of the entries overlapping [lo, hi], ascending.
  std::vector<uint64_t> hits(const Nat& lo, const Nat& hi, bool runs_only = false) const {
    std::vector<uint64_t> out;
    for (const T& e : runs_only ? run_entries_ : all_)
      if (e.start() <= hi && lo <= e.end()) out.push_back(e.block_id);
    std::sort(out.begin(), out.end());
    return out;
  }
  const T& by_bid(uint64_t bid) const {
    for (const T& e : all_)
      if (e.block_id == bid) return e;
    ADD_FAILURE() << "no block id " << bid;
    return all_.front();
  }

  static std::vector<uint64_t> sorted_bids(const std::vector<T>& es) {
    std::vector<uint64_t> b = bids(es);
    std::sort(b.begin(), b.end());
    return b;
  }

  // Every page a point query read could hold u.
  void expect_pages_hold(const Nat& u, const char* what) {
    // Correct answers alone would not reveal a page read for nothing, so each page read must have
    // bounds that admit u.
    for (const PageRef& r : src_.loaded)
      EXPECT_TRUE(r.first_start <= u && u <= r.max_end)
          << what << " read page " << r.offset << " for u " << u.to_string();
  }

  void check_stab_newest(const Nat& u) {
    std::vector<uint64_t> hit = hits(u, u);
    std::optional<uint64_t> mem_best;
    for (const T& e : mem_)
      if (contains(e, u) && (!mem_best || e.block_id > *mem_best)) mem_best = e.block_id;
    src_.loaded.clear();
    auto r = ix_.stab_newest(src_, u);
    ASSERT_TRUE(r) << message(r);
    if (hit.empty()) {
      EXPECT_FALSE(*r) << u.to_string();
    } else {
      ASSERT_TRUE(*r) << u.to_string();
      // hits is ascending, so its last id is the newest.
      EXPECT_EQ(**r, by_bid(hit.back())) << u.to_string();
    }
    expect_pages_hold(u, "stab_newest");
    for (const PageRef& p : src_.loaded)
      if (mem_best) {
        // The tail is searched before the runs, so a page that was read must have promised a block
        // id above the tail's best.
        EXPECT_GT(p.max_block, *mem_best) << "page cannot beat the in-memory entry";
      }
  }

  void check_stab(const Nat& u) {
    std::vector<T> out;
    src_.loaded.clear();
    ASSERT_TRUE(ix_.stab(src_, u, out));
    EXPECT_EQ(sorted_bids(out), hits(u, u)) << u.to_string();
    expect_pages_hold(u, "stab");

    // Ids end at 3n and the bound runs from 0 to 3n + 2, so it can let everything through or
    // nothing.
    uint64_t min_block = rng_() % (3 * all_.size() + 3);
    std::vector<T> visited;
    src_.loaded.clear();
    ASSERT_TRUE(ix_.visit_containing(src_, u, min_block, [&](const T& e) -> Result<void> {
      visited.push_back(e);
      return {};
    }));
    std::vector<uint64_t> want = hits(u, u);
    std::erase_if(want, [&](uint64_t b) { return b <= min_block; });
    EXPECT_EQ(sorted_bids(visited), want) << u.to_string() << " above " << min_block;
    expect_pages_hold(u, "visit_containing");
    for (const PageRef& p : src_.loaded) EXPECT_GT(p.max_block, min_block);
  }

  void check_ranges(const Nat& lo) {
    // At least a third of the ranges are single points.
    Nat hi = Nat::add_u64(lo, rng_() % 3 == 0 ? 0 : rng_() % 200);
    std::vector<T> run_hits;
    auto r = SegIndex<T>::runs_overlapping(ix_.runs(), src_, lo, hi, [&](const T& e) {
      run_hits.push_back(e);
      return false;
    });
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(sorted_bids(run_hits), hits(lo, hi, true));
    auto any = ix_.any_overlap(src_, lo, hi);
    ASSERT_TRUE(any);
    EXPECT_EQ(*any, !hits(lo, hi).empty());
  }

  void check_first(const Nat& u) {
    const T* want = nullptr;
    for (const T& e : all_)
      if (u < e.start() && (!want || key_less(e, *want))) want = &e;
    auto r = ix_.first_start_after(src_, u);
    ASSERT_TRUE(r) << message(r);
    EXPECT_EQ(r->has_value(), want != nullptr);
    if (want && *r) {
      EXPECT_EQ(**r, *want) << u.to_string();
    }

    std::optional<Nat> cover;
    if (!hits(u, u).empty())
      cover = u;
    else if (want)
      cover = want->start();
    auto c = ix_.first_covered_from(src_, u);
    ASSERT_TRUE(c) << message(c);
    EXPECT_EQ(*c, cover) << u.to_string();
  }

  void check_orders() {
    std::vector<T> sorted = all_;
    std::sort(sorted.begin(), sorted.end(), key_less<T>);
    EXPECT_EQ(drain(ix_.iter_by_start(), src_), sorted);
    auto c = ix_.collect_by_start(src_);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, sorted);
    std::vector<T> by_block = all_;
    std::sort(by_block.begin(), by_block.end(), [](const T& a, const T& b) { return a.block_id < b.block_id; });
    auto b = ix_.collect_block_order(src_);
    ASSERT_TRUE(b);
    // Without runs the index returns the tail in registration order, which mem_ holds. Otherwise
    // the order is unambiguous because the block ids are unique.
    if (ix_.runs().empty()) {
      EXPECT_EQ(*b, mem_);
    } else {
      EXPECT_EQ(*b, by_block);
    }
  }

  std::mt19937_64 rng_;
  Nat base_;
  uint64_t span_;
  Store store_;
  // Refers to store_, so a copied Model would go on reading the pages of the original.
  Source<T> src_;
  SegIndex<T> ix_;
  std::vector<T> all_, mem_, run_entries_;
};

// Mostly short intervals, a few long ones that keep the prefix maxima high.
uint64_t length(std::mt19937_64& rng) { return rng() % 40 == 0 ? rng() % 3000 : rng() % 25; }

struct Setting {
  uint64_t seed;
  Nat base;
  uint64_t span;
  size_t n;
};

// The first setting is plain small numbers, and the second lies wholly above 64 bits. The third
// starts 1500 below big(0) with a span of 3000, so its starts cross the 64-bit border halfway. The
// fourth puts 1500 entries on 200 starts, about 7 each, for many ties. The fifth begins just above
// 2^128.
std::vector<Setting> settings() {
  return {{1, 1, 5000, 3000},
          {2, big(0), 20000, 4000},
          {3, Nat::checked_sub(big(0), 1500).value(), 3000, 2500},
          {4, 1, 200, 1500},
          {5, Nat::mul(big(7), big(7)), 100000, 3000}};
}

TEST(SegIndexModel, Dense) {
  for (const Setting& s : settings()) {
    SCOPED_TRACE(s.seed);
    Model<DenseSegment> m(s.seed, s.base, s.span, s.n, true, [](std::mt19937_64& rng, const Nat& u, uint64_t bid) {
      uint64_t len = length(rng);
      // About one in thirty entries has count 0, which still covers its u. Otherwise len + 1 makes
      // the entry end at u + len, as in the sparse model.
      return dense(u, rng() % 30 == 0 ? 0 : len + 1, bid);
    });
    for (int q = 0; q < 400; ++q) {
      Nat u = m.point();
      m.check_stab_newest(u);
      m.check_ranges(u);
      m.check_first(u);
      // A failed ASSERT leaves only the helper it stands in, so the loop has to stop the test
      // itself.
      if (testing::Test::HasFatalFailure()) return;
    }
    m.check_orders();
  }
}

TEST(SegIndexModel, Sparse) {
  for (const Setting& s : settings()) {
    SCOPED_TRACE(s.seed);
    Model<SparseSegment> m(s.seed, s.base, s.span, s.n, true, [](std::mt19937_64& rng, const Nat& u, uint64_t bid) {
      return sparse(u, Nat::add_u64(u, length(rng)), bid);
    });
    for (int q = 0; q < 400; ++q) {
      Nat u = m.point();
      // Checks that every hit is returned, where the dense model checks the newest one.
      m.check_stab(u);
      m.check_ranges(u);
      if (testing::Test::HasFatalFailure()) return;
    }
    m.check_orders();
  }
}

TEST(SegIndexModel, Deletes) {
  for (const Setting& s : settings()) {
    SCOPED_TRACE(s.seed);
    // The span is cut to a quarter so that many deletes share a u: the fourth setting leaves 51
    // points for 1500 entries. The tail stays empty, so the answers come from pages alone.
    Model<DelEntry> m(s.seed, s.base, s.span / 4 + 1, s.n, false, [](std::mt19937_64&, const Nat& u, uint64_t bid) {
      return DelEntry{u, bid};
    });
    for (int q = 0; q < 400; ++q) {
      m.check_stab_newest(m.point());
      if (testing::Test::HasFatalFailure()) return;
    }
    m.check_orders();
  }
}

TEST(SegIndexModel, InMemoryOnly) {
  Model<SparseSegment> m(9, 1, 1000, 800, true, [](std::mt19937_64& rng, const Nat& u, uint64_t bid) {
    return sparse(u, Nat::add_u64(u, length(rng)), bid);
  });
  // The model was built with runs, so dropping them from the index means reducing the expected
  // entries to the tail as well. check_orders then takes its branch for an index without runs.
  m.ix_.set_runs({});
  m.all_ = m.mem_;
  m.run_entries_.clear();
  for (int q = 0; q < 200; ++q) m.check_stab(m.point());
  m.check_orders();
  EXPECT_EQ(m.src_.loads(), 0u);
}

}  // namespace
}  // namespace orvdb::db::segindex
