#include "engine/schema/sparse_lookup.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/platform/fault_fs.h"
#include "engine/schema/db.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/schema/uindex.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

using lifecycle_test::outcome;
using nat::Nat;
using platform::FaultFs;
using sparse::CellInput;
using sparse_test::show;
using sparse_test::tomb;
using vindex::Ck;
using vindex::RecSpan;
using vindex::Window;

constexpr char kChanged[] = "Corruption: SPARSE record changed under the v index";

CellInput text(const Nat& u, const Nat& v, std::string s) {
  CellInput c;
  c.u = u;
  c.v = v;
  c.value = val::Val(std::move(s));
  c.type_code = 14;
  return c;
}

std::string show(const std::vector<std::pair<Nat, SVal>>& list) {
  std::string out;
  for (const auto& [v, s] : list) out += v.to_string() + "=" + show(std::optional<SVal>(s)) + " ";
  return out;
}

std::string show(const vindex::MergedCells& m) {
  std::string out;
  for (const auto& [v, cell] : m.cells) out += v.to_string() + "=" + show(std::optional<SVal>(cell.first)) + " ";
  return out;
}

// The realm-1 database, read through the sparse lookups.
struct LookupFx : sparse_test::RealmFx {
  std::string point(const Nat& u, const Nat& v, uint8_t lane = 0) {
    auto r = db->sparse_point(Nat(1), u, v, lane);
    return r ? show(*r) : outcome(r);
  }
  std::string range(const Nat& u, const Nat& lo, const Nat& hi, uint8_t lane = 0) {
    auto r = db->sparse_updates_for_u_range(Nat(1), u, lo, hi, lane);
    return r ? show(*r) : outcome(r);
  }
  std::string merged(const Nat& u, uint8_t lane = 0) {
    auto r = db->sparse_updates_for_u(Nat(1), u, lane);
    return r ? show(**r) : outcome(r);
  }
  // The block id a merged view gives v.
  uint64_t block_of(const Nat& u, const Nat& v) {
    auto r = db->sparse_updates_for_u(Nat(1), u, 0);
    if (!r) return 0;
    auto it = (*r)->cells.find(v);
    return it == (*r)->cells.end() ? 0 : it->second.second;
  }
};

// ---- windows of a long record ----

TEST(SparseWindow, FollowsTheMarksAroundTheRange) {
  RecSpan span;
  span.lo = Nat(10);
  span.hi = Nat(900);
  span.cells = 300;
  span.rec_len = 5000;
  // Marks before cells 0, 128 and 256, at v 10, 400 and 800.
  span.marks = {Ck{Nat(10), Nat(0), 0, 2}, Ck{Nat(400), Nat(398), 128, 1700}, Ck{Nat(800), Nat(797), 256, 4100}};
  struct Case {
    uint64_t lo, hi;
    uint64_t prev_v, start, first, end, end_index;
  };
  const Case cases[] = {
      {10, 10, 0, 2, 0, 1700, 128},          // inside the first stretch
      {1, 5, 0, 2, 0, 2, 0},                 // below every mark: empty
      {1, 10, 0, 2, 0, 1700, 128},           // lo below the marks, hi on the first
      {399, 400, 0, 2, 0, 4100, 256},        // across the second mark
      {400, 400, 398, 1700, 128, 4100, 256}, // exactly on a mark
      {401, 799, 398, 1700, 128, 4100, 256},
      {800, 5000, 797, 4100, 256, 5000, 300},  // the last stretch runs to the end
      {10, 900, 0, 2, 0, 5000, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + std::to_string(c.lo) + ", " + std::to_string(c.hi) + "]");
    const Window w = vindex::window(span, Nat(c.lo), Nat(c.hi));
    EXPECT_EQ(w.prev_v, Nat(c.prev_v));
    EXPECT_EQ(w.start, c.start);
    EXPECT_EQ(w.first_index, c.first);
    EXPECT_EQ(w.end, c.end);
    EXPECT_EQ(w.end_index, c.end_index);
  }
  // Without marks the window skips the leading count (300 takes two bytes).
  span.marks.clear();
  const Window whole = vindex::window(span, Nat(400), Nat(400));
  EXPECT_EQ(whole.prev_v, Nat(0));
  EXPECT_EQ(whole.start, 2u);
  EXPECT_EQ(whole.first_index, 0u);
  EXPECT_EQ(whole.end, 5000u);
  EXPECT_EQ(whole.end_index, 300u);
}

// ---- point, range and merged lookups ----

TEST(SparseLookup, NewestRecordWinsBetweenSpansAndSingles) {
  LookupFx fx;
  ASSERT_TRUE(fx.db);
  const Nat u(5);
  std::vector<CellInput> first;
  for (uint64_t v = 1; v <= 10; ++v) first.push_back(text(u, Nat(v), "a"));
  fx.put(std::move(first));                    // a span over 1..10
  fx.put({text(u, Nat(4), "b")});              // a single, newer
  EXPECT_EQ(fx.point(u, Nat(4)), "'b'");
  EXPECT_EQ(fx.point(u, Nat(5)), "'a'");
  // A newer span whose range covers 4 without holding it is passed over.
  fx.put({text(u, Nat(2), "c"), text(u, Nat(9), "c")});
  EXPECT_EQ(fx.point(u, Nat(4)), "'b'");
  EXPECT_EQ(fx.point(u, Nat(5)), "'a'");
  EXPECT_EQ(fx.point(u, Nat(9)), "'c'");
  EXPECT_EQ(fx.range(u, Nat(1), Nat(10)), "1='a' 2='c' 3='a' 4='b' 5='a' 6='a' 7='a' 8='a' 9='c' 10='a' ");
  // A newer span that holds 4 wins over the single.
  fx.put({text(u, Nat(3), "d"), text(u, Nat(4), "d")});
  EXPECT_EQ(fx.point(u, Nat(4)), "'d'");
  EXPECT_EQ(fx.point(u, Nat(11)), "-");
  EXPECT_EQ(fx.range(u, Nat(3), Nat(5)), "3='d' 4='d' 5='a' ");
  EXPECT_EQ(fx.merged(u), "1='a' 2='c' 3='d' 4='d' 5='a' 6='a' 7='a' 8='a' 9='c' 10='a' ");
  // Another u and the other lane see nothing of it.
  EXPECT_EQ(fx.point(Nat(6), Nat(4)), "-");
  EXPECT_EQ(fx.point(u, Nat(4), 1), "-");
  EXPECT_EQ(fx.range(u, Nat(1), Nat(10), 1), "");
  EXPECT_EQ(fx.merged(u, 1), "");
}

TEST(SparseLookup, OlderSpanHoldsWhatTheNewerOneSkips) {
  LookupFx fx;
  ASSERT_TRUE(fx.db);
  const Nat u(6);
  fx.put({text(u, Nat(1), "old"), text(u, Nat(5), "old"), text(u, Nat(9), "old")});
  fx.put({text(u, Nat(2), "new"), text(u, Nat(8), "new")});
  EXPECT_EQ(fx.point(u, Nat(5)), "'old'");
  EXPECT_EQ(fx.point(u, Nat(2)), "'new'");
  EXPECT_EQ(fx.point(u, Nat(3)), "-");
  EXPECT_EQ(fx.range(u, Nat(2), Nat(8)), "2='new' 5='old' 8='new' ");
}

TEST(SparseLookup, TombstoneHidesTheValueItFollows) {
  LookupFx fx;
  ASSERT_TRUE(fx.db);
  const Nat u(7);
  fx.put({text(u, Nat(3), "x"), text(u, Nat(4), "y")});
  const uint64_t before = fx.block_of(u, Nat(3));
  fx.put({tomb(u, Nat(3))});
  EXPECT_EQ(fx.point(u, Nat(3)), "X");
  EXPECT_EQ(fx.range(u, Nat(1), Nat(9)), "3=X 4='y' ");
  EXPECT_EQ(fx.merged(u), "3=X 4='y' ");
  EXPECT_GT(fx.block_of(u, Nat(3)), before);
  // A value written after the tombstone shows again.
  fx.put({text(u, Nat(3), "z"), tomb(u, Nat(4))});
  EXPECT_EQ(fx.point(u, Nat(3)), "'z'");
  EXPECT_EQ(fx.point(u, Nat(4)), "X");
  EXPECT_EQ(fx.merged(u), "3='z' 4=X ");
}

TEST(SparseLookup, LongRecordsAreReadBetweenMarks) {
  LookupFx fx;
  ASSERT_TRUE(fx.db);
  const Nat u(8);
  std::vector<CellInput> cells;
  for (uint64_t v = 2; v <= 2000; v += 2) cells.push_back(text(u, Nat(v), "x" + std::to_string(v)));
  fx.put(std::move(cells));  // 1000 cells: marks before cells 0, 128, ...
  for (uint64_t v : {2u, 4u, 254u, 256u, 258u, 512u, 1000u, 1998u, 2000u}) {
    EXPECT_EQ(fx.point(u, Nat(v)), "'x" + std::to_string(v) + "'") << v;
  }
  for (uint64_t v : {1u, 3u, 255u, 257u, 1999u, 2001u, 5000u}) EXPECT_EQ(fx.point(u, Nat(v)), "-") << v;
  EXPECT_EQ(fx.range(u, Nat(255), Nat(259)), "256='x256' 258='x258' ");
  EXPECT_EQ(fx.range(u, Nat(1), Nat(3)), "2='x2' ");
  EXPECT_EQ(fx.range(u, Nat(1999), Nat(9000)), "2000='x2000' ");
  EXPECT_EQ(fx.range(u, Nat(2001), Nat(9000)), "");
  auto wide = fx.db->sparse_updates_for_u_range(Nat(1), u, Nat(500), Nat(1500), 0);
  ASSERT_TRUE(wide);
  ASSERT_EQ(wide->size(), 501u);
  EXPECT_EQ(wide->front().first, Nat(500));
  EXPECT_EQ(wide->back().first, Nat(1500));
  // A newer short span inside the long one.
  fx.put({text(u, Nat(300), "new"), text(u, Nat(301), "new")});
  EXPECT_EQ(fx.point(u, Nat(300)), "'new'");
  EXPECT_EQ(fx.point(u, Nat(302)), "'x302'");
  EXPECT_EQ(fx.range(u, Nat(299), Nat(302)), "300='new' 301='new' 302='x302' ");
}

TEST(SparseLookup, DeclaredTypesDecodeAndSkip) {
  LookupFx fx;
  ASSERT_TRUE(fx.db);
  ASSERT_EQ(outcome(fx.db->define_extension(Nat(1), Nat(100), "u32", "count", val::Val(), "", false)), "<ok>");
  ASSERT_EQ(outcome(fx.db->define_extension(Nat(1), Nat(101), "utf8", "label", val::Val(), "", false)), "<ok>");
  const Nat u(9);
  CellInput n;
  n.u = u;
  n.v = Nat(100);
  n.value = val::Val(7);
  CellInput l;
  l.u = u;
  l.v = Nat(101);
  l.value = val::Val("seven");
  CellInput none;
  none.u = u;
  none.v = Nat(102);
  none.type_code = 3;  // u32, value None
  fx.put({n, l, none, text(u, Nat(103), "t")});
  EXPECT_EQ(fx.point(u, Nat(100)), "7");
  EXPECT_EQ(fx.point(u, Nat(101)), "'seven'");
  EXPECT_EQ(fx.point(u, Nat(102)), "None");
  EXPECT_EQ(fx.point(u, Nat(103)), "'t'");
  EXPECT_EQ(fx.range(u, Nat(101), Nat(103)), "101='seven' 102=None 103='t' ");
  EXPECT_EQ(fx.merged(u), "100=7 101='seven' 102=None 103='t' ");
}

TEST(SparseLookup, LargeUAndV) {
  LookupFx fx;
  ASSERT_TRUE(fx.db);
  const Nat u = Nat::mul(Nat(1ull << 40), Nat(1ull << 40));  // 2^80
  const Nat far = Nat::pow10(99);
  fx.put({text(u, Nat(1), "low"), text(u, far, "far")});
  fx.put({text(u, Nat::add_u64(far, 1), "single")});
  EXPECT_EQ(fx.point(u, Nat(1)), "'low'");
  EXPECT_EQ(fx.point(u, far), "'far'");
  EXPECT_EQ(fx.point(u, Nat::add_u64(far, 1)), "'single'");
  EXPECT_EQ(fx.point(u, Nat(2)), "-");
  EXPECT_EQ(fx.range(u, Nat(2), Nat::pow10(100)), far.to_string() + "='far' " +
                                                      Nat::add_u64(far, 1).to_string() + "='single' ");
  EXPECT_EQ(fx.point(Nat::add_u64(u, 1), Nat(1)), "-");
}

TEST(SparseLookup, LaneWithoutSegmentsAndEmptyRanges) {
  LookupFx fx;
  ASSERT_TRUE(fx.db);
  EXPECT_EQ(fx.point(Nat(1), Nat(1)), "-");
  EXPECT_EQ(fx.range(Nat(1), Nat(1), Nat(10)), "");
  auto m = fx.db->sparse_updates_for_u(Nat(1), Nat(1), 0);
  ASSERT_TRUE(m);
  ASSERT_TRUE(*m);
  EXPECT_TRUE((*m)->cells.empty());

  fx.put({text(Nat(3), Nat(5), "x"), text(Nat(3), Nat(6), "y")});
  size_t indexes = 0;
  {
    CacheGuard g(*fx.db->caches);
    indexes = g->uindex.map.size();
  }
  // hi < lo answers at once, without building an index.
  EXPECT_EQ(fx.range(Nat(3), Nat(6), Nat(5)), "");
  {
    CacheGuard g(*fx.db->caches);
    EXPECT_EQ(g->uindex.map.size(), indexes);
  }
  EXPECT_EQ(fx.range(Nat(3), Nat(6), Nat(6)), "6='y' ");
}

// A stored u index that points at a record which no longer holds what it
// claims makes both lookups fail rather than answer from the wrong cell.
TEST(SparseLookup, IndexThatContradictsTheRecordIsCorruption) {
  LookupFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  const Nat u(10);
  fx.put({text(u, Nat(2), "two")});
  fx.put({text(Nat(11), Nat(1), "a"), text(Nat(11), Nat(2), "b")});
  auto real = db.sparse_uindex(Nat(1), u, 0);
  ASSERT_TRUE(real && *real);
  ASSERT_EQ((*real)->singles.size(), 1u);
  const vindex::Single single = (*real)->singles[0].second;
  auto other = db.sparse_uindex(Nat(1), Nat(11), 0);
  ASSERT_TRUE(other && *other);
  ASSERT_EQ((*other)->spans.size(), 1u);
  const RecSpan& span = (*other)->spans[0];

  // The one-cell record read for another v: no cell from read_single, an
  // error from the lookups that trusted the index.
  EXPECT_EQ(show(*db.read_single(single, Nat(1), u, Nat(2))), "'two'");
  EXPECT_EQ(show(*db.read_single(single, Nat(1), u, Nat(3))), "-");
  auto forged = std::make_shared<vindex::UIndex>(**real);
  forged->singles[0].first = Nat(3);
  db.store_uindex(Nat(1), 0, u, forged);
  EXPECT_EQ(fx.point(u, Nat(3)), kChanged);
  EXPECT_EQ(fx.range(u, Nat(1), Nat(5)), kChanged);

  // A record of two cells read as a one-cell record.
  const vindex::Single as_single{span.block_off, span.block_id, span.rec_off, span.rec_len};
  EXPECT_EQ(outcome(db.read_single(as_single, Nat(1), Nat(11), Nat(1))), kChanged);
}

// ---- the merged view's caches ----

TEST(SparseMerged, CachedUntilTheUIsWrittenAgain) {
  LookupFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  const Nat u(12);
  fx.put({text(u, Nat(1), "a"), text(u, Nat(2), "b")});
  fx.put({text(u, Nat(2), "c")});
  ASSERT_EQ(outcome(db.commit()), "<ok>");
  auto m1 = db.sparse_updates_for_u(Nat(1), u, 0);
  ASSERT_TRUE(m1);
  EXPECT_EQ(show(**m1), "1='a' 2='c' ");
  auto m2 = db.sparse_updates_for_u(Nat(1), u, 0);
  ASSERT_TRUE(m2);
  EXPECT_EQ(m1->get(), m2->get());
  const uint64_t b1 = (*m1)->cells.at(Nat(1)).second;
  const uint64_t b2 = (*m1)->cells.at(Nat(2)).second;
  EXPECT_LT(b1, b2);
  {
    // One decoded record per block, charged 48 + 48 per cell + string heap.
    CacheGuard g(*db.caches);
    auto size = g->sparse_records.entry_size(sparse::record_cache_key(b1, u));
    ASSERT_TRUE(size.has_value());
    auto rec = std::dynamic_pointer_cast<const vindex::RecordCells>(
        g->sparse_records.get(sparse::record_cache_key(b1, u)));
    ASSERT_TRUE(rec);
    uint64_t heap = 0;
    for (const auto& [v, s] : rec->cells) heap += val_heap(s.value);
    EXPECT_EQ(*size, mempot::kSparseRecordOverhead + 48 + 48 * 2 + heap);
    EXPECT_TRUE(g->sparse_records.entry_size(sparse::record_cache_key(b2, u)).has_value());
    EXPECT_TRUE(g->merged_cells.entry_size(sparse::cell_cache_key(Nat(1), 0, u)).has_value());
  }
  // A write to the u drops its merged view; the decoded records stay valid.
  fx.put({tomb(u, Nat(1))});
  auto m3 = db.sparse_updates_for_u(Nat(1), u, 0);
  ASSERT_TRUE(m3);
  EXPECT_NE(m3->get(), m1->get());
  EXPECT_EQ(show(**m3), "1=X 2='c' ");
  EXPECT_EQ(show(**m1), "1='a' 2='c' ");  // the old view is unchanged
  // A rollback forgets the uncommitted write and the caches built on it.
  ASSERT_EQ(outcome(db.rollback()), "<ok>");
  EXPECT_EQ(fx.merged(u), "1='a' 2='c' ");
  EXPECT_EQ(fx.point(u, Nat(1)), "'a'");
}

TEST(SparseMerged, StaysWithinTheSparseBudget) {
  LookupFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  db.config.cache.sparse_cache_bytes = 4096;
  std::vector<CellInput> cells;
  for (uint64_t u = 1; u <= 60; ++u) {
    for (uint64_t v = 1; v <= 3; ++v) cells.push_back(text(Nat(u), Nat(v), std::string(20, 'a' + (u % 26))));
  }
  fx.put(std::move(cells));
  for (uint64_t u = 1; u <= 60; ++u) {
    const std::string want(20, 'a' + (u % 26));
    const std::string q = "'" + want + "'";
    ASSERT_EQ(fx.merged(Nat(u)), "1=" + q + " 2=" + q + " 3=" + q + " ") << u;
    CacheGuard g(*db.caches);
    EXPECT_LE(g->sparse_groups.bytes() + g->sparse_records.bytes() + g->merged_cells.bytes(), 4096u) << u;
  }
}

// Point reads answered from decoded records (a u in one segment only, and
// records of blocks above the block cache's cap) against the merged view:
// values, tombstones, absent v, u's of several segments and a u index built
// first. A second pass reads nothing from the file.
TEST(SparseLookup, DecodedRecordsAnswerAsTheRecordWalk) {
  LookupFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  db.config.cache.block_cache_bytes = 64u << 10;  // cap 64 KiB: the batch's block lies above it
  std::vector<CellInput> batch;
  for (uint64_t u = 1; u <= 300; ++u) {
    for (uint64_t v = 1; v <= 12; v += (u % 3) + 1) {
      if ((u + v) % 7 == 0)
        batch.push_back(tomb(Nat(u), Nat(v)));
      else
        batch.push_back(text(Nat(u), Nat(v), std::string(60, static_cast<char>('a' + (u + v) % 26))));
    }
  }
  batch.push_back(text(Nat::pow10(30), Nat(2), "wide u"));
  fx.put(std::move(batch));
  // Later segments for some u's: newer values, a tombstone over a value.
  fx.put({text(Nat(5), Nat(1), "newer"), tomb(Nat(7), Nat(2)), text(Nat(9), Nat(40), "beyond")});
  ASSERT_EQ(outcome(db.commit()), "<ok>");
  // A u index first for one u of several segments and one of one segment.
  ASSERT_TRUE(db.sparse_uindex(Nat(1), Nat(5), 0));
  ASSERT_TRUE(db.sparse_uindex(Nat(1), Nat(11), 0));

  std::vector<Nat> us;
  for (uint64_t u = 1; u <= 302; ++u) us.push_back(Nat(u));
  us.push_back(Nat::pow10(30));
  auto expected = [&](const Nat& u, const Nat& v) {
    auto m = db.sparse_updates_for_u(Nat(1), u, 0);
    if (!m) return outcome(m);
    auto it = (*m)->cells.find(v);
    return it == (*m)->cells.end() ? std::string("-") : show(std::optional<SVal>(it->second.first));
  };
  std::map<std::pair<Nat, Nat>, std::string> want;
  for (const Nat& u : us) {
    for (uint64_t v = 0; v <= 41; ++v) want[{u, Nat(v)}] = expected(u, Nat(v));
  }
  {
    // The merged views would answer the reads below by themselves.
    CacheGuard g(*db.caches);
    g->merged_cells.clear();
    g->sparse_records.clear();
  }
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    FaultFs faults;
    platform::ScopedFs guard(faults);
    for (const auto& [key, shown] : want) {
      EXPECT_EQ(fx.point(key.first, key.second), shown) << key.first.to_string() << "," << key.second.to_string();
    }
    if (pass == 1) {
      EXPECT_EQ(faults.count(FaultFs::Op::Read), 0u);
    }
  }
  CacheGuard g(*db.caches);
  EXPECT_GT(g->sparse_records.size(), 290u);
}

TEST(SparseMerged, HugeRecordIsAnsweredButNotCached) {
  LookupFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  const Nat u(13);
  std::vector<CellInput> cells;
  cells.reserve(vindex::kMaxCachedCells + 1);
  for (uint64_t v = 1; v <= vindex::kMaxCachedCells + 1; ++v) cells.push_back(tomb(u, Nat(v)));
  fx.put(std::move(cells));
  auto m = db.sparse_updates_for_u(Nat(1), u, 0);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->cells.size(), vindex::kMaxCachedCells + 1);
  CacheGuard g(*db.caches);
  EXPECT_EQ(g->sparse_records.size(), 0u);
  EXPECT_EQ(g->merged_cells.size(), 0u);
}

}  // namespace
}  // namespace orvdb::db
