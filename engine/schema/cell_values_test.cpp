// get_cell_values against get_cell_value: for every layout the many-cell
// read must answer what one point read per cell answers, in the order asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/schema/db.h"
#include "engine/schema/dense_testutil.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse.h"
#include "engine/schema/sparse_testutil.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

using lifecycle_test::outcome;
using nat::Nat;
using sparse_test::cell;
using sparse_test::tomb;

std::string shown(const Result<std::optional<val::Val>>& r) {
  if (!r) return outcome(r);
  return *r ? (*r)->py_repr() : "-";
}

CellKey cell_key(uint64_t u, uint64_t v, uint8_t lane = 0, uint64_t realm = 1) {
  return CellKey{Nat(realm), Nat(u), Nat(v), lane};
}

// Every key of u in [0, us], v in [0, vs], both lanes, twice over (so that
// duplicates are asked), shuffled.
std::vector<CellKey> grid(uint64_t us, uint64_t vs, uint32_t seed) {
  std::vector<CellKey> keys;
  for (int twice = 0; twice < 2; ++twice) {
    for (uint64_t u = 0; u <= us; ++u) {
      for (uint64_t v = 0; v <= vs; ++v) {
        for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) keys.push_back(cell_key(u, v, lane));
      }
    }
  }
  std::mt19937 rng(seed);
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

// The batch equals the point reads key by key; answers how many keys hold
// a value, so that a case cannot pass by reading nothing.
size_t expect_same(Db& db, const std::vector<CellKey>& keys) {
  auto batch = db.get_cell_values(keys);
  EXPECT_TRUE(batch) << outcome(batch);
  if (!batch) return 0;
  EXPECT_EQ(batch->size(), keys.size());
  if (batch->size() != keys.size()) return 0;
  size_t values = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    const CellKey& k = keys[i];
    const std::string want = shown(db.get_cell_value(k.realm, k.u, k.v, k.lane));
    const std::string got = (*batch)[i] ? (*batch)[i]->py_repr() : "-";
    EXPECT_EQ(got, want) << "realm " << k.realm.to_string() << " u " << k.u.to_string() << " v " << k.v.to_string()
                         << " lane " << int(k.lane);
    if (got != "-") ++values;
  }
  // The visit reads the same, each key once, a text as a view or a value.
  std::vector<std::string> visited(keys.size());
  std::vector<int> times(keys.size(), 0);
  auto r = db.visit_cell_values(keys, [&](Db::CellRead& c) -> Result<void> {
    ++times.at(c.index);
    if (c.text) visited[c.index] = val::Val(std::string(*c.text)).py_repr();
    else visited[c.index] = *c.value ? (*c.value)->py_repr() : "-";
    return {};
  });
  EXPECT_TRUE(r) << outcome(r);
  for (size_t i = 0; i < keys.size() && r; ++i) {
    EXPECT_EQ(times[i], 1) << i;
    EXPECT_EQ(visited[i], (*batch)[i] ? (*batch)[i]->py_repr() : "-") << i;
  }
  return values;
}

// How many of the keys' answers come as text views, once each.
size_t views_of(Db& db, const std::vector<CellKey>& keys) {
  size_t views = 0;
  auto r = db.visit_cell_values(keys, [&](Db::CellRead& c) -> Result<void> {
    if (c.text) ++views;
    return {};
  });
  EXPECT_TRUE(r) << outcome(r);
  return views;
}

std::string text_of(uint64_t u, uint64_t v, size_t len) {
  std::string t = "u" + std::to_string(u) + "v" + std::to_string(v) + ":";
  while (t.size() < len) t += static_cast<char>('a' + (t.size() * 7 + u + v) % 26);
  return t;
}

TEST(CellValues, SparseCellsOverSeveralBlocks) {
  sparse_test::RealmFx fx;
  ASSERT_TRUE(fx.db);
  // Short records, a None, a tombstone, values and tombstones over older
  // blocks, a u with one cell per block, the other lane.
  fx.put({cell(1, 1, val::Val("a"), 14), cell(1, 2, val::Val(5), 8), cell(1, 3, val::Val(), 14), tomb(1, 4),
          cell(2, 7, val::Val("x"), 14), cell(3, 1, val::Val("only"), 14)});
  fx.put({cell(1, 1, val::Val("b"), 14), tomb(1, 2), cell(2, 8, val::Val("y"), 14)});
  fx.put({cell(1, 4, val::Val("back"), 14), cell(3, 1, val::Val("newer"), 14)});
  fx.put({cell(1, 1, val::Val("lane1"), 14), cell(4, 9, val::Val("z"), 14)}, 1);
  EXPECT_GE(expect_same(*fx.db, grid(5, 10, 1)), 10u);
  ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
  // Committed, then written again without a commit.
  fx.put({tomb(1, 1), cell(5, 5, val::Val("late"), 14)});
  EXPECT_GE(expect_same(*fx.db, grid(5, 10, 2)), 10u);
  // After a reopen only what the commit kept.
  const std::string path = fx.db->path;
  fx.db.reset();
  fx.db = lifecycle_test::open_db(path);
  ASSERT_TRUE(fx.db);
  EXPECT_GE(expect_same(*fx.db, grid(5, 10, 3)), 10u);
}

TEST(CellValues, LongRecordsWithMarksAndOverlappingSpans) {
  sparse_test::RealmFx fx;
  ASSERT_TRUE(fx.db);
  // 700 cells of u 1 in one record (marks every 128 cells), then spans over
  // parts of it, tombstones and single cells in later blocks.
  std::vector<sparse::CellInput> first;
  for (uint64_t v = 1; v <= 1400; v += 2) first.push_back(cell(1, v, val::Val(text_of(1, v, 40)), 14));
  fx.put(std::move(first));
  std::vector<sparse::CellInput> over;
  for (uint64_t v = 300; v <= 700; v += 3) over.push_back(v % 2 ? tomb(1, v) : cell(1, v, val::Val(text_of(9, v, 9)), 14));
  fx.put(std::move(over));
  fx.put({cell(1, 501, val::Val("single"), 14)});
  fx.put({cell(1, 2, val::Val("lo"), 14), cell(1, 1500, val::Val("hi"), 14)});
  std::vector<CellKey> keys;
  for (uint64_t v = 0; v <= 1501; ++v) keys.push_back(cell_key(1, v));
  std::mt19937 rng(4);
  std::shuffle(keys.begin(), keys.end(), rng);
  EXPECT_GE(expect_same(*fx.db, keys), 700u);
}

// Keys of one u asked in ascending v walk its long records on from where
// the last one stopped; every layout must still answer as the point reads.
TEST(CellValues, AscendingRunsThroughLongRecords) {
  struct Layout {
    const char* name;
    uint64_t cells;         // v = first, first + step, ... in one put
    uint64_t step;
    size_t value_len;       // large values spread a record over big blocks
    uint64_t tomb_every;    // a later put deletes every n-th cell (0: none)
    uint64_t rewrite_every; // a later, uncommitted put rewrites every n-th v (0: none)
    bool commit;
    bool small_cache;       // a block cache that holds none of the blocks whole
  };
  const Layout layouts[] = {
      {"dense", 3000, 1, 12, 0, 0, true, false},
      {"sparse", 700, 7, 12, 0, 0, true, false},
      {"deleted cells", 1500, 2, 20, 5, 0, true, false},
      {"large blocks", 600, 3, 1500, 0, 0, true, true},
      {"writes not yet merged", 1200, 1, 16, 0, 9, false, false},
      {"deleted and rewritten, small cache", 900, 2, 700, 4, 11, true, true},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    sparse_test::RealmFx fx;
    ASSERT_TRUE(fx.db);
    const uint64_t last = 1 + (l.cells - 1) * l.step;
    std::vector<sparse::CellInput> first;
    for (uint64_t v = 1; v <= last; v += l.step) first.push_back(cell(1, v, val::Val(text_of(1, v, l.value_len)), 14));
    fx.put(std::move(first));
    if (l.tomb_every) {
      std::vector<sparse::CellInput> gone;
      for (uint64_t v = 1; v <= last; v += l.step * l.tomb_every) gone.push_back(tomb(1, v));
      fx.put(std::move(gone));
    }
    if (l.commit) {
      ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
    }
    if (l.small_cache && l.commit) {
      const std::string path = fx.db->path;
      fx.db.reset();
      fx.db = lifecycle_test::open_db(path);
      ASSERT_TRUE(fx.db);
      fx.db->config.cache.block_cache_bytes = 16u << 10;
    }
    if (l.rewrite_every) {
      std::vector<sparse::CellInput> again;
      for (uint64_t v = 3; v <= last + 2; v += l.rewrite_every) again.push_back(cell(1, v, val::Val(text_of(8, v, 10)), 14));
      fx.put(std::move(again));
    }
    // Every v, each second v (every cell or none of them, by the step), a
    // sparse random subset with repeats, and the whole range shuffled.
    std::vector<std::vector<CellKey>> runs(4);
    for (uint64_t v = 0; v <= last + 3; ++v) runs[0].push_back(cell_key(1, v));
    for (uint64_t v = 2; v <= last + 3; v += 2) runs[1].push_back(cell_key(1, v));
    std::mt19937 rng(static_cast<uint32_t>(l.cells));
    for (uint64_t v = 1; v <= last + 3; ++v) {
      if (rng() % 13 == 0) runs[2].push_back(cell_key(1, v));
      if (rng() % 97 == 0) runs[2].push_back(cell_key(1, v));
    }
    runs[3] = runs[0];
    std::shuffle(runs[3].begin(), runs[3].end(), rng);
    const size_t live = l.cells - (l.tomb_every ? (l.cells + l.tomb_every - 1) / l.tomb_every : 0);
    EXPECT_GE(expect_same(*fx.db, runs[0]), live);
    EXPECT_GE(expect_same(*fx.db, runs[1]), l.step % 2 ? live / 3 : 0);
    EXPECT_GE(expect_same(*fx.db, runs[2]), live / 40);
    EXPECT_GE(expect_same(*fx.db, runs[3]), live);
  }
}

// Random layouts in both lanes: long records (marks every 128 cells) under
// spans, tombstones and one-cell records written one put each, some of them
// after the u index was built (so that reads refresh it), with and without
// commits. Keys are asked ascending, as a sparse subset and shuffled.
TEST(CellValues, RandomLayoutsMatchThePointReads) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    sparse_test::RealmFx fx;
    ASSERT_TRUE(fx.db);
    constexpr uint64_t kUs = 3, kVs = 900;
    size_t live_floor = 0;  // cells of the first long records nothing deletes
    for (int round = 0; round < 5; ++round) {
      for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
        // A long record per u: a random start and step over the v range.
        for (uint64_t u = 1; u <= kUs; ++u) {
          if (round > 0 && rng() % 2) continue;
          const uint64_t step = 1 + rng() % 4;
          const uint64_t from = 1 + rng() % 60;
          const uint64_t count = 130 + rng() % 200;
          std::vector<sparse::CellInput> cells;
          for (uint64_t k = 0; k < count && from + k * step <= kVs; ++k) {
            const uint64_t v = from + k * step;
            if (round > 0 && rng() % 9 == 0) {
              cells.push_back(tomb(u, v));
            } else {
              cells.push_back(cell(u, v, val::Val(text_of(u * 10 + round, v, 8 + rng() % 40)), 14));
            }
          }
          if (round == 0 && lane == 0) live_floor += cells.size() / 4;
          fx.put(std::move(cells), lane);
        }
        // Cells written one put each: each its own one-cell record.
        for (int n = 0; n < 40; ++n) {
          const uint64_t u = 1 + rng() % kUs;
          const uint64_t v = 1 + rng() % kVs;
          if (rng() % 5 == 0) {
            fx.put({tomb(u, v)}, lane);
          } else {
            fx.put({cell(u, v, val::Val(text_of(u, v + 7 * round, 5 + rng() % 20)), 14)}, lane);
          }
        }
      }
      if (rng() % 2) {
        ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
      }
      // Read between rounds: the u indexes are built now and refreshed by
      // the next round's writes.
      std::vector<CellKey> ascending, subset;
      for (uint64_t u = 0; u <= kUs + 1; ++u) {
        for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
          for (uint64_t v = 0; v <= kVs + 1; ++v) {
            ascending.push_back(cell_key(u, v, lane));
            if (rng() % 11 == 0) subset.push_back(cell_key(u, v, lane));
            if (rng() % 53 == 0) subset.push_back(cell_key(u, v, lane));
          }
        }
      }
      std::vector<CellKey> shuffled = subset;
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      EXPECT_GE(expect_same(*fx.db, ascending), live_floor);
      EXPECT_GE(expect_same(*fx.db, subset), live_floor / 20);
      EXPECT_GE(expect_same(*fx.db, shuffled), live_floor / 20);
    }
  }
}

TEST(CellValues, BlocksTheCacheDoesNotHoldWhole) {
  sparse_test::RealmFx fx;
  ASSERT_TRUE(fx.db);
  // Cap 64 KiB: each of these blocks (about 300 KB) is read from the file.
  for (uint64_t round = 0; round < 3; ++round) {
    std::vector<sparse::CellInput> cells;
    for (uint64_t u = 1; u <= 6; ++u) {
      for (uint64_t v = 1 + round; v <= 120; v += 3) cells.push_back(cell(u, v, val::Val(text_of(u, v, 200 + v * 3)), 14));
    }
    fx.put(std::move(cells));
  }
  ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
  const std::string path = fx.db->path;
  fx.db.reset();
  fx.db = lifecycle_test::open_db(path);
  ASSERT_TRUE(fx.db);
  fx.db->config.cache.block_cache_bytes = 64u << 10;
  ASSERT_EQ(fx.db->block_cache_cap(), 64u << 10);
  EXPECT_GE(expect_same(*fx.db, grid(7, 121, 5)), 1000u);
  {
    CacheGuard g(*fx.db->caches);
    EXPECT_EQ(g->blocks.bytes_used(), 0u);
  }
}

TEST(CellValues, DenseRecordsWithSparseCellsAndExtensions) {
  dense_test::DenseFx fx;
  ASSERT_TRUE(fx.db);
  fx.put(1, dense_test::rows1(1, 20));
  fx.put_rows(30, {dense_test::row2(30), dense_test::row2(31), dense_test::row2(32)}, dense_test::kShape2);
  // Sparse cells over the batch, an extension value and a u without a batch.
  fx.put_cells({cell(3, 1, val::Val(99), codec::TypeCode::U32), cell(4, dense_test::kNoteV, val::Val("note"), 14),
                tomb(5, 1), cell(25, 1, val::Val(7), codec::TypeCode::U32)});
  fx.put(10, dense_test::rows1(100, 3));  // a newer batch over u 10..12
  EXPECT_GE(expect_same(*fx.db, grid(40, 14, 6)), 50u);
}

TEST(CellValues, DamagedBlockFailsAsThePointRead) {
  std::string path;
  uint64_t damaged = 0;
  sparse_test::RealmFx fx;  // its folder outlives the handle
  {
    ASSERT_TRUE(fx.db);
    fx.put({cell(1, 1, val::Val("kept"), 14)});
    fx.put({cell(2, 1, val::Val(text_of(2, 1, 3000)), 14), cell(2, 2, val::Val("b"), 14)});
    ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
    auto it = fx.db->sparse.find(LaneKey{Nat(1), 0});
    ASSERT_NE(it, fx.db->sparse.end());
    auto segs = it->second.segments.collect_block_order(fx.db->source<SparseSegment>());
    ASSERT_TRUE(segs);
    ASSERT_EQ(segs->size(), 2u);
    damaged = (*segs)[1].payload_off + 1000;
    path = fx.db->path;
    fx.db.reset();
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    f.seekg(static_cast<std::streamoff>(damaged));
    const char b = static_cast<char>(f.get() ^ 0x40);
    f.seekp(static_cast<std::streamoff>(damaged));
    f.put(b);
  }
  std::string want;
  {
    auto db = lifecycle_test::open_db(path);
    ASSERT_TRUE(db);
    want = shown(db->get_cell_value(Nat(1), Nat(2), Nat(2), 0));
  }
  ASSERT_NE(want.find("CRC"), std::string::npos) << want;
  // Asked after a sound cell, or before it: the same error.
  for (const std::vector<CellKey>& keys :
       {std::vector<CellKey>{cell_key(1, 1), cell_key(2, 2)}, std::vector<CellKey>{cell_key(2, 2), cell_key(1, 1)}}) {
    auto db = lifecycle_test::open_db(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(outcome(db->get_cell_values(keys)), want);
  }
  // The sound block still reads.
  auto db = lifecycle_test::open_db(path);
  ASSERT_TRUE(db);
  auto sound = db->get_cell_values(std::vector<CellKey>{cell_key(1, 1)});
  ASSERT_TRUE(sound) << outcome(sound);
  ASSERT_TRUE((*sound)[0]);
  EXPECT_EQ((*sound)[0]->py_repr(), "'kept'");
}

TEST(CellValues, DamagedLongRecordFailsAsThePointRead) {
  sparse_test::RealmFx fx;  // its folder outlives the handle
  ASSERT_TRUE(fx.db);
  std::vector<sparse::CellInput> cells;
  for (uint64_t v = 1; v <= 1000; ++v) cells.push_back(cell(1, v, val::Val(text_of(1, v, 30)), 14));
  fx.put(std::move(cells));
  ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
  auto it = fx.db->sparse.find(LaneKey{Nat(1), 0});
  ASSERT_NE(it, fx.db->sparse.end());
  auto segs = it->second.segments.collect_block_order(fx.db->source<SparseSegment>());
  ASSERT_TRUE(segs);
  ASSERT_EQ(segs->size(), 1u);
  const uint64_t damaged = (*segs)[0].payload_off + 20000;
  const std::string path = fx.db->path;
  fx.db.reset();
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    f.seekg(static_cast<std::streamoff>(damaged));
    const char b = static_cast<char>(f.get() ^ 0x10);
    f.seekp(static_cast<std::streamoff>(damaged));
    f.put(b);
  }
  std::string want;
  {
    auto db = lifecycle_test::open_db(path);
    ASSERT_TRUE(db);
    want = shown(db->get_cell_value(Nat(1), Nat(1), Nat(900), 0));
  }
  ASSERT_NE(want.find("CRC"), std::string::npos) << want;
  // Cells before and after the damage, asked in ascending runs and with
  // the cache too small for the block.
  for (uint64_t cache : {uint64_t{64} << 20, uint64_t{16} << 10}) {
    std::vector<CellKey> keys;
    for (uint64_t v = 1; v <= 1000; v += 3) keys.push_back(cell_key(1, v));
    auto db = lifecycle_test::open_db(path);
    ASSERT_TRUE(db);
    db->config.cache.block_cache_bytes = cache;
    EXPECT_EQ(outcome(db->get_cell_values(keys)), want) << cache;
  }
}

// Texts of sparse cells come as views of the bytes read, other values as
// values; an error of the visitor ends the reads and is returned.
TEST(CellValues, TextsAreVisitedAsViews) {
  sparse_test::RealmFx fx;
  ASSERT_TRUE(fx.db);
  fx.put({cell(1, 1, val::Val("a"), 14), cell(1, 2, val::Val(5), 8), cell(1, 3, val::Val(), 14),
          cell(2, 7, val::Val(text_of(2, 7, 3000)), 14)});
  fx.put({cell(1, 4, val::Val("single"), 14)});
  const std::vector<CellKey> keys = {cell_key(2, 7), cell_key(1, 2), cell_key(1, 1), cell_key(1, 3),
                                     cell_key(1, 4), cell_key(1, 9), cell_key(0, 1)};
  EXPECT_EQ(expect_same(*fx.db, keys), 5u);
  EXPECT_EQ(views_of(*fx.db, keys), 3u);

  int calls = 0;
  auto stopped = fx.db->visit_cell_values(keys, [&](Db::CellRead&) -> Result<void> {
    if (++calls == 2) return fail(error::Error::value("enough"));
    return {};
  });
  EXPECT_EQ(outcome(stopped), "Value: enough");
  EXPECT_EQ(calls, 2);
}

TEST(CellValues, EmptyAndClosed) {
  sparse_test::RealmFx fx;
  ASSERT_TRUE(fx.db);
  auto none = fx.db->get_cell_values({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A realm that does not exist, u = 0 and v = 0 read as no cell.
  fx.put({cell(1, 1, val::Val("a"), 14)});
  EXPECT_EQ(expect_same(*fx.db, {cell_key(1, 1, 0, 7), cell_key(0, 1), cell_key(1, 0), cell_key(1, 1)}), 1u);
  ASSERT_EQ(outcome(fx.db->close(true)), "<ok>");
  EXPECT_EQ(outcome(fx.db->get_cell_values(std::vector<CellKey>{cell_key(0, 0)})), "Orvdb: database is closed");
}

}  // namespace
}  // namespace orvdb::db
