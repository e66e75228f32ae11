// The overlay of unmerged index changes and the lookups through it: a model
// of random writes after a build checked against a brute force (incremental
// against cold overlays, across commits, rollbacks and a reopen), the rules
// case by case, the byte budget, a failing read, and two threads publishing
// one overlay through one cache.
#include "engine/index/overlay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/index/doclen.h"
#include "engine/index/lookup.h"
#include "engine/index/overlay_lookup.h"
#include "engine/index/overlay_testutil.h"
#include "engine/index/state.h"
#include "engine/index/textindex.h"
#include "engine/index/tree_build_testutil.h"
#include "engine/index/value_map.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/schema/dense_testutil.h"
#include "engine/schema/layout_create.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/value/query.h"


namespace orvdb::db::index::ixmaint {
namespace {

using namespace ov_test;  // NOLINT: the fixture's names are this file's vocabulary
using platform::FaultFs;

// ---- apply_overlay ----

TEST(IndexOverlay, ApplyOverlay) {
  struct Case {
    const char* name;
    Us persisted;
    URanges ranges;
    Us added;
    Us want;
  } cases[] = {
      {"re-indexed u dropped, added united", us_of({1, 2, 3, 7}), {{2, 3}}, us_of({3, 9}), us_of({1, 3, 7, 9})},
      {"nothing to apply", us_of({1, 2}), {}, {}, us_of({1, 2})},
      {"all covered", us_of({4, 5, 6}), {{1, 10}}, {}, {}},
      {"several ranges", us_of({1, 3, 5, 7, 9}), {{2, 3}, {6, 8}}, us_of({2}), us_of({1, 2, 5, 9})},
      {"only added", {}, {{1, 1}}, us_of({1}), us_of({1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_overlay(c.persisted, c.ranges, c.added), c.want);
  }
}

// The content of an overlay, without its version and byte estimate (an
// extension counts bytes differently from a cold computation).
std::string content(const Overlay& ov) {
  std::string out = "ranges";
  for (const auto& [a, b] : ov.ranges) out += " " + a.to_string() + "-" + b.to_string();
  out += " changed " + std::to_string(ov.changed_u) + " upto " + std::to_string(ov.upto_block) + " base " +
         std::to_string(ov.base_block) + (ov.over_budget ? " over" : "") + "\n";
  for (const auto& [id, map] : ov.entries) {
    out += "index " + std::to_string(id) + ":";
    for (const auto& [k, us] : map) {
      out += " " + secindex::decode_key(k).value().py_repr() + "=";
      for (const Nat& u : us) out += u.to_string() + ",";
    }
    out += "\n";
  }
  for (const auto& [id, ft] : ov.fulltext) {
    out += "ft " + std::to_string(id) + " base " + std::to_string(ft.base_docs) + "/" +
           std::to_string(ft.base_length) + ":";
    const std::map<std::string, std::vector<textindex::FtPosting>> terms(ft.terms.begin(), ft.terms.end());
    for (const auto& [t, ps] : terms) {
      out += " " + t + "=";
      for (const auto& p : ps) {
        out += p.u.to_string() + "(";
        for (uint64_t x : p.positions) out += std::to_string(x) + " ";
        out += ")";
      }
    }
    for (const auto& [u, n] : ft.doc_lengths) out += " len" + u.to_string() + "=" + std::to_string(n);
    out += "\n";
  }
  std::map<Nat, size_t> docs;
  for (const auto& [u, keys] : ov.doc_keys) docs[u] = keys.size();
  for (const auto& [u, n] : docs) out += "u" + u.to_string() + ":" + std::to_string(n) + " ";
  return out;
}

// ---- The model ----

TEST(IndexOverlay, RandomWritesAfterABuildMatchABruteForce) {
  lifecycle_test::DisabledLimiter().SetUp();
  OvFx fx;
  ASSERT_TRUE(fx.db);
  fx.dense_batch(1, 60, 1);
  fx.dense_batch(61, 20, 2);
  fx.cells(40, 30);
  fx.commit();
  fx.build_all();
  fx.check_lookups();

  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fx.random_round();
    if (round % 3 == 2) fx.commit();
    if (round % 7 == 6) {
      // The uncommitted writes go; the overlay cache with them.
      ASSERT_EQ(outcome(fx.db->rollback()), "<ok>");
      fx.model = fx.committed;
    }
    if (round == 15) {
      fx.commit();
      fx.reopen();
      ASSERT_TRUE(fx.db);
    }
    if (round == 20) fx.build(std::vector<uint64_t>{kById, kTok});  // two source blocks from now on
    fx.check_lookups();
    ASSERT_FALSE(::testing::Test::HasFailure());

    // The incremental overlay equals a cold one of the same data.
    std::set<uint64_t> bases;
    for (const IndexSpec& s : kIndexes) {
      auto ov = ixm_overlay(*fx.db, s.id, 0);
      ASSERT_TRUE(ov) << outcome(ov);
      if (!*ov) continue;
      if (!bases.insert((*ov)->base_block).second) continue;
      auto cold = ov_compute(*fx.db, Nat(1), 0, (*ov)->base_block, nullptr);
      ASSERT_TRUE(cold) << outcome(cold);
      EXPECT_EQ(content(**ov), content(**cold));
    }
    // The statistics the commit reads are those of the overlays computed.
    OverlayStats want;
    state(*fx.db).overlays.visit(Nat(1), 0, [&](uint64_t base, const OverlayPtr& ov) {
      EXPECT_TRUE(bases.contains(base));
      if (ov->changed_u == 0) return;
      want.per_u = std::max(want.per_u.value_or(0), ov->bytes / ov->changed_u);
    });
    const OverlayStats got = fx.db->hooks->overlay_stats(*fx.db, LaneKey{Nat(1), 0});
    EXPECT_FALSE(got.over_budget);
    EXPECT_EQ(got.per_u, want.per_u);
  }
}


// ---- The rules, case by case ----

TEST(IndexOverlay, Rules) {
  RulesFx fx;
  ASSERT_TRUE(fx.db);
  // Fresh: no overlay is asked for; the overlay itself holds nothing.
  auto fresh = ixm_for_query(*fx.db, kById, 0, "is not fresh");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, nullptr);
  auto empty = ixm_overlay(*fx.db, kById, 0);
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->ranges.empty());
  EXPECT_TRUE((*empty)->entries.at(kById).empty());
  // No tree at lane 1: no overlay; unknown index: none either.
  EXPECT_EQ(ixm_overlay(*fx.db, kById, 1).value(), nullptr);
  EXPECT_EQ(ixm_overlay(*fx.db, 99, 0).value(), nullptr);

  // u 5 moves from id 5 to id 7; its old key goes with it.
  fx.row(5, 7);
  EXPECT_EQ(fx.eq(kById, Val(5)), Us{});
  EXPECT_EQ(fx.eq(kById, Val(7)), us_of({5, 7}));
  auto ov = ixm_overlay(*fx.db, kById, 0).value();
  ASSERT_NE(ov, nullptr);
  EXPECT_FALSE(ov->entries.at(kById).contains(tree_test::key_of(Val(5))));
  // All indexes of the realm share the one overlay.
  for (const IndexSpec& s : kIndexes) EXPECT_EQ(ixm_overlay(*fx.db, s.id, 0).value(), ov) << s.name;

  struct Case {
    const char* name;
    std::vector<sparse::CellInput> cells;
    uint64_t index;
    Val value;
    Us want;
  } cases[] = {
      {"a newer sparse cell beats the record", {cell(3, 1, Val(42), codec::TypeCode::U32)}, kById, Val(42),
       us_of({3})},
      {"a newer tombstone leaves no value", {tomb(4, 1)}, kById, Val(4), {}},
      {"a BASE field without a record takes its sparse cell", {cell(50, 1, Val(43), codec::TypeCode::U32)}, kById,
       Val(43), us_of({50})},
      {"a field outside the BASE set takes its sparse cell", {cell(51, 9, Val("tag7"), codec::TypeCode::Utf8)},
       kByTag, Val("tag7"), us_of({51})},
      {"a cell under the PACKED layout gives no key", {cell(kPackedFrom, 9, Val("tag8"), codec::TypeCode::Utf8)},
       kByTag, Val("tag8"), {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx.put(std::move(c.cells));
    EXPECT_EQ(fx.eq(c.index, c.value), c.want);
  }
  // The record written after the cell wins again.
  fx.row(3, 3);
  EXPECT_EQ(fx.eq(kById, Val(42)), Us{});
  EXPECT_EQ(fx.eq(kById, Val(3)), us_of({3}));
  // A deleted record has no values any more, though the tree still lists it.
  fx.delete_record(2);
  EXPECT_EQ(fx.eq(kById, Val(2)), Us{});
  EXPECT_EQ(fx.eq(kTok, Val("alpha")), us_of({1, 4, 6, 7, 8, 9, 10}));
  // The PACKED u counted its 96 bytes though it gave no key.
  ov = ixm_overlay(*fx.db, kById, 0).value();
  EXPECT_TRUE(ov->doc_keys.at(Nat(kPackedFrom)).empty());

  // Ranges: mixed bounds walk every key, and no Int orders against "z";
  // an empty range takes nothing.
  EXPECT_EQ(fx.query(kById, index::Cond::range(Val(1), Val("z"))).value(), Us{});
  EXPECT_EQ(fx.query(kById, index::Cond::range(Val(true), Val(6.5))).value(), us_of({1, 3, 6}));
  EXPECT_EQ(fx.query(kById, index::Cond::range(Val(5), Val(3))).value(), Us{});
  EXPECT_EQ(fx.query(kById, index::Cond::range(Val(42), Val(43))).value(), us_of({50}));

  // Equality through the posting cache: NaN is neither matched nor cached;
  // a new overlay misses the entries of the old one.
  const size_t before = fx.cached_postings();
  EXPECT_EQ(fx.eq(kById, Val(std::nan(""))), Us{});
  EXPECT_EQ(fx.cached_postings(), before);
  EXPECT_EQ(fx.eq(kById, Val(7)), us_of({5, 7}));
  fx.row(7, 8);
  EXPECT_EQ(fx.eq(kById, Val(7)), us_of({5}));

  // After a rebuild of one index the others keep the old overlay.
  fx.build(std::vector<uint64_t>{kById});
  EXPECT_EQ(fx.query(kById, index::Cond::eq(Val(8))).value(), us_of({7, 8}));
  fx.row(9, 8);
  auto mine = ixm_overlay(*fx.db, kById, 0).value();
  auto theirs = ixm_overlay(*fx.db, kTok, 0).value();
  ASSERT_TRUE(mine && theirs);
  EXPECT_NE(mine->base_block, theirs->base_block);
  EXPECT_FALSE(theirs->entries.contains(kById));
  EXPECT_EQ(fx.eq(kById, Val(8)), us_of({7, 8, 9}));
}

// The changed records are read block by block: blocks that follow each
// other in the file (one record each, rising u), blocks of falling u and a
// block larger than any read ahead, warm and after a reopen; a damaged
// block is an error, never a wrong answer.
TEST(IndexOverlay, ChangedRecordsOfManyBlocks) {
  RulesFx fx;
  ASSERT_TRUE(fx.db);
  for (uint64_t u = 11; u <= 300; ++u) fx.row(u, static_cast<int64_t>(u % 20));
  for (uint64_t u = 500; u > 400; --u) fx.row(u, static_cast<int64_t>(u % 7));
  fx.row(5, 19);
  std::vector<std::vector<Val>> big;
  for (int64_t k = 0; k < 12; ++k) {
    std::vector<Val> r = dense_test::row1(k);
    r[1] = Val(std::string(256 * 1024, static_cast<char>('a' + k)));
    std::map<uint64_t, Val> values;
    for (size_t i = 0; i < r.size(); ++i) values[i + 1] = r[i];
    fx.model.put_dense(static_cast<uint64_t>(1000 + k), 1, values);
    big.push_back(std::move(r));
  }
  fx.put_rows(1000, std::move(big));
  fx.commit();
  auto check_ids = [&](const std::string& when) {
    for (int64_t i = 0; i < 20; ++i) {
      fx.expect_query(kById, index::Cond::eq(Val(i)), fx.brute(kById, [&](const Val& k) { return k == Val(i); }),
                      when + ": id " + std::to_string(i));
    }
  };
  check_ids("warm");

  fx.reopen();
  ASSERT_TRUE(fx.db);
  // One byte of a record in the middle of the rising blocks flipped.
  auto seg = fx.db->resolve_segment(Nat(1), Nat(150), 0);
  ASSERT_TRUE(seg && *seg) << outcome(seg);
  const uint64_t at = (*seg)->table_end;
  auto byte = fx.db->storage.read_vec(at, 1);
  ASSERT_TRUE(byte) << outcome(byte);
  const std::vector<uint8_t> flipped{static_cast<uint8_t>((*byte)[0] ^ 0x40)};
  ASSERT_EQ(outcome(fx.db->storage.write_file_at(flipped, at)), "<ok>");
  auto bad = ixm_overlay(*fx.db, kById, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), error::Kind::Corruption);
  EXPECT_NE(bad.error().to_string().find("payload CRC mismatch"), std::string::npos) << outcome(bad);
  ASSERT_EQ(outcome(fx.db->storage.write_file_at(*byte, at)), "<ok>");
  check_ids("cold");
}

TEST(IndexOverlay, EqualityAroundTheSpanOfTheOverlaysKeys) {
  RulesFx fx;
  ASSERT_TRUE(fx.db);
  // u 4 takes id 6 and u 5 id 8: the overlay's keys are 6 and 8, and the
  // persisted ids 4 and 5 lose their u.
  fx.row(4, 6);
  fx.row(5, 8);
  const struct {
    Val value;
    Us want;
  } cases[] = {
      {Val(0), {}},          {Val(1), us_of({1})}, {Val(true), us_of({1})},  {Val(4), {}},
      {Val(5), {}},          {Val(6), us_of({4, 6})}, {Val(6.0), us_of({4, 6})}, {Val(7), us_of({7})},
      {Val(8), us_of({5, 8})}, {Val(10), us_of({10})}, {Val(11), {}},           {Val("8"), {}},
  };
  // Twice each: computed, then through the posting cache.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) EXPECT_EQ(fx.eq(kById, c.value), c.want) << c.value.py_repr() << " round " << round;
  }
}

TEST(IndexOverlay, OverBudgetEveryPathFailsStale) {
  RulesFx fx;
  ASSERT_TRUE(fx.db);
  fx.db->config.index.overlay_max_bytes = 1;
  fx.put_rows(5, {dense_test::row1(7)});
  for (const IndexSpec& s : kIndexes) {
    SCOPED_TRACE(s.name);
    auto q = ixm_for_query(*fx.db, s.id, 0, "is not fresh");
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().kind(), error::Kind::StaleIndex);
    EXPECT_EQ(q.error().message(), "Index '" + std::string(s.name) + "'/NL is not fresh");
    EXPECT_EQ(ixm_overlay(*fx.db, s.id, 0).value(), nullptr);
  }
  auto ft = ixm_ft_overlay(*fx.db, kFt, 0);
  ASSERT_FALSE(ft);
  EXPECT_EQ(ft.error().message(), "Index 'ft'/NL is not fresh");
  // Lane 1 has no tree: stale as soon as it holds data.
  fx.put_rows(1, {dense_test::row1(1)}, std::nullopt, 1);
  EXPECT_EQ(outcome(ixm_for_query(*fx.db, kById, 1, "is not fresh")), "StaleIndex: Index 'by_id'/NR is not fresh");
  EXPECT_EQ(stale_index_error(*fx.db, 99, 0, "x").message(), "Index ''/NL x");

  // The over-budget overlay stays cached, empty, and the commit sees it.
  auto cached = state(*fx.db).overlays.find(Nat(1), 0, fx.db->indexes.empty() ? 0 : state(*fx.db).index_built.at({kById, 0}));
  ASSERT_NE(cached, nullptr);
  EXPECT_TRUE(cached->over_budget);
  EXPECT_TRUE(cached->entries.empty() && cached->doc_keys.empty() && cached->ranges.empty());
  EXPECT_EQ(cached->bytes, 0u);
  EXPECT_TRUE(fx.db->hooks->overlay_stats(*fx.db, LaneKey{Nat(1), 0}).over_budget);
  // A rollback empties the cache; with room again the overlay answers.
  ASSERT_EQ(outcome(fx.db->rollback()), "<ok>");
  EXPECT_FALSE(fx.db->hooks->overlay_stats(*fx.db, LaneKey{Nat(1), 0}).over_budget);
  fx.db->config.index.overlay_max_bytes = 1 << 20;
  fx.put_rows(5, {dense_test::row1(7)});
  EXPECT_EQ(fx.eq(kById, Val(7)), us_of({5, 7}));
}

TEST(IndexOverlay, AFailedReadLeavesTheCacheUnchanged) {
  RulesFx fx;
  ASSERT_TRUE(fx.db);
  fx.put_rows(5, {dense_test::row1(7)});
  fx.put_cells({cell(6, 2, Val("beta"), codec::TypeCode::Utf8)});
  fx.commit();
  const std::string path = fx.db->path;
  ASSERT_EQ(outcome(fx.db->close(false)), "<ok>");
  fx.db = lifecycle_test::open_db(path);
  ASSERT_TRUE(fx.db);
  const uint64_t base = state(*fx.db).index_built.at({kById, 0});
  for (uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    Result<OverlayPtr> got = OverlayPtr();
    {
      FaultFs faults;
      platform::ScopedFs guard(faults);
      faults.fail_nth(FaultFs::Op::Read, nth);
      got = ixm_overlay(*fx.db, kTok, 0);
      if (got) {
        // Past the last read: the whole computation ran.
        EXPECT_LT(faults.count(FaultFs::Op::Read), nth);
        break;
      }
    }
    EXPECT_EQ(got.error().kind(), error::Kind::Io) << outcome(got);
    EXPECT_EQ(state(*fx.db).overlays.find(Nat(1), 0, base), nullptr);
    ASSERT_LT(nth, 100u);
  }
  EXPECT_EQ(fx.eq(kTok, Val("beta")), us_of({6}));
  EXPECT_NE(state(*fx.db).overlays.find(Nat(1), 0, base), nullptr);
}

// Two threads, each with its own database holding the same writes, compute
// the overlay of each stage and publish it through one cache: whatever the
// cache keeps or hands back is a whole overlay of that stage.
TEST(IndexOverlay, TwoThreadsPublishThroughOneCache) {
  RulesFx a, b;
  ASSERT_TRUE(a.db && b.db);
  ASSERT_EQ(state(*a.db).index_built.at({kById, 0}), state(*b.db).index_built.at({kById, 0}));
  const uint64_t base = state(*a.db).index_built.at({kById, 0});
  const OverlayKey key{Nat(1), 0, base};
  OverlayCache cache;
  constexpr int kStages = 12;
  std::barrier sync(2);
  std::vector<std::string> seen[2];
  std::vector<std::string> want[2];
  auto run = [&](RulesFx& fx, int me) {
    for (int stage = 0; stage < kStages; ++stage) {
      fx.random_round();
      sync.arrive_and_wait();
      const uint64_t upto = fx.db->lane_data_max(LaneKey{Nat(1), 0});
      OverlayPtr prev = cache.find(Nat(1), 0, base);
      auto fresh = ov_compute(*fx.db, Nat(1), 0, base, prev && prev->upto_block <= upto ? prev : nullptr);
      auto cold = ov_compute(*fx.db, Nat(1), 0, base, nullptr);
      if (!fresh || !cold) {
        ADD_FAILURE() << outcome(fresh) << " " << outcome(cold);
        return;
      }
      OverlayPtr got = ov_publish(cache, key, upto, *fresh);
      seen[me].push_back(got ? content(*got) : "none");
      want[me].push_back(content(**cold));
      sync.arrive_and_wait();
    }
  };
  std::thread t1(run, std::ref(a), 0);
  std::thread t2(run, std::ref(b), 1);
  t1.join();
  t2.join();
  EXPECT_EQ(seen[0], want[0]);
  EXPECT_EQ(seen[1], want[1]);
  EXPECT_EQ(want[0], want[1]);
}

}  // namespace
}  // namespace orvdb::db::index::ixmaint
