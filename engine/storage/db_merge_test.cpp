/*
 * Checks how merge_levels folds the runs of a block directory, using runs written by hand. The
 * fixture writes pages for a few lanes, appends them as a run, and records the run in both the run
 * map and the run list, so the two must stay in step. A test adds its runs first, oldest to
 * newest, and then merges. Results are compared as text dumps read back through a segment index,
 * together with run levels, file offsets and the merge counter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/db.h"
#include "engine/storage/db_blocks_testutil.h"
#include "engine/storage/db_testutil.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

using db_test::message;
using directory::DelEntry;
using directory::PartOut;
using directory::RunMeta;
using nat::Nat;

const LaneKey kA{Nat(1), 0};  // dense and deletes in every run
const LaneKey kB{Nat(2), 1};  // dense in every third run
const LaneKey kC{Nat(3), 0};  // sparse in every run
const LaneKey kD{Nat(4), 0};  // dense in the oldest run only

DenseSegment lane_dense(const LaneKey& key, uint64_t u, uint64_t bid) {
  DenseSegment s;
  s.realm = key.realm;
  s.lane = key.lane;
  s.u_start = u;
  s.u_end = u + 9;
  s.count = 10;
  s.shape = 2;
  s.block_id = bid;
  // The modulus keeps block_off at or below 8 * 299 = 2392, so a payload ends by 2484 at the
  // latest. load_page_any refuses a page whose entries end behind it. Id 1000 gives 8 * 100 = 800.
  s.block_off = 8 * (bid % 300);
  s.payload_off = s.block_off + 32;
  s.table_off = s.payload_off;
  s.table_end = s.table_off + 44;
  s.payload_len = 60;
  return s;
}

SparseSegment lane_sparse(const LaneKey& key, uint64_t u, uint64_t bid) {
  SparseSegment s;
  s.realm = key.realm;
  s.lane = key.lane;
  s.u_start = u;
  s.u_end = u + 50;
  s.groups = 1;
  s.cells = 1;
  s.block_id = bid;
  s.block_off = 8 * (bid % 300);
  s.payload_off = s.block_off + 32;
  s.data_off = s.payload_off + 4;
  s.payload_len = 16;
  return s;
}

// Entries must come in sorted by start. A failed write is reported without stopping the test, and
// the caller then gets an empty PartOut.
template <class T>
PartOut write_part(StorageDb& db, const LaneKey& key, const std::vector<T>& sorted) {
  directory::PageWriter<T> w(key.realm, key.lane);
  for (const T& e : sorted) {
    w.push(e);
    // Full pages go out inside the loop; a remainder below the page size is left to finish.
    if (w.pending() == directory::kPageEntries) {
      EXPECT_TRUE(w.emit(db));
    }
  }
  auto part = std::move(w).finish(db);
  EXPECT_TRUE(part) << message(part);
  return part ? *part : PartOut{};
}

// The block id keeps entries with equal starts apart, such as the B entries of runs 0, 3 and 6.
// The first A entry of run 0 reads D1+10@1000/800.
std::string describe(const DenseSegment& s) {
  return "D" + s.u_start.to_string() + "+" + std::to_string(s.count) + "@" + std::to_string(s.block_id) + "/" +
         std::to_string(s.block_off);
}
std::string describe(const SparseSegment& s) {
  return "S" + s.u_start.to_string() + "-" + s.u_end.to_string() + "@" + std::to_string(s.block_id);
}
std::string describe(const DelEntry& e) { return "X" + e.u.to_string() + "@" + std::to_string(e.block_id); }

// Runs written by hand, with the run map and run list a flush would pass.
struct MergeFx {
  // Declared before db, so the directory exists when the database is made and is removed after the
  // database is destroyed.
  orvtest::TempDir tmp;
  std::unique_ptr<StorageDb> db = db_test::make_db(tmp.path());
  StorageDb::RunMap map;
  std::vector<RunMeta> runs;
  // Counts on across runs and kinds, so no two entries of a fixture share a block id.
  uint64_t bid = 1000;

  // A failed assertion here only returns from add_run, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void add_run(uint32_t level) {
    // The run's index sets its unit ranges, so runs are added before merging: a merge shortens the
    // list and later indexes would repeat.
    const uint64_t i = runs.size();
    std::vector<PartOut> parts;
    std::vector<DenseSegment> a, b, d;
    // Run i covers 1 + 1000 * i up to 400 + 1000 * i, so the A entries of different runs do not
    // overlap. Run 2 covers 2001 to 2400.
    for (uint64_t j = 0; j < 40; ++j) a.push_back(lane_dense(kA, 1 + 1000 * i + 10 * j, bid++));
    parts.push_back(write_part(*db, kA, a));
    if (i % 3 == 0) {
      b.push_back(lane_dense(kB, 5, bid++));  // the same start in every such run
      parts.push_back(write_part(*db, kB, b));
    }
    if (i == 0) {
      d.push_back(lane_dense(kD, 1, bid++));
      parts.push_back(write_part(*db, kD, d));
    }
    parts.push_back(write_part(*db, kC, std::vector{lane_sparse(kC, 1 + 100 * i, bid++)}));
    // Deletes of A, one at the start of a dense entry of A.
    parts.push_back(
        write_part(*db, kA, std::vector{DelEntry{Nat(1 + 1000 * i), bid++}, DelEntry{Nat(6 + 1000 * i), bid++}}));
    auto placed = db->append_run(level, parts);
    ASSERT_TRUE(placed) << message(placed);
    for (const PartOut& p : parts)
      map[{p.kind, LaneKey{p.realm, p.lane}}].emplace_back(placed->first,
                                                           segindex::RunPart::make(placed->first, p.pages));
    runs.push_back(RunMeta{placed->first, level});
  }
};

// Walks the given runs as one index. A read error fails the test and ends the walk, so the list
// returned is then too short.
template <class T>
std::vector<std::string> entries_of(StorageDb& db, const std::vector<std::pair<uint64_t, segindex::RunPtr>>& items) {
  segindex::SegIndex<T> idx;
  std::vector<segindex::RunPtr> rs;
  for (const auto& item : items) rs.push_back(item.second);
  idx.set_runs(rs);
  auto it = idx.iter_by_start();
  std::vector<std::string> out;
  for (;;) {
    auto e = it.next(db.source<T>());
    EXPECT_TRUE(e) << message(e);
    if (!e || !*e) break;
    out.push_back(describe(**e));
  }
  return out;
}

// Every entry the run map reaches, per (kind, pair), in start order.
std::map<std::pair<uint8_t, LaneKey>, std::vector<std::string>> dump(StorageDb& db, const StorageDb::RunMap& map) {
  std::map<std::pair<uint8_t, LaneKey>, std::vector<std::string>> out;
  for (const auto& [key, items] : map) {
    if (key.first == directory::kPartDense) out[key] = entries_of<DenseSegment>(db, items);
    if (key.first == directory::kPartSparse) out[key] = entries_of<SparseSegment>(db, items);
    if (key.first == directory::kPartDel) out[key] = entries_of<DelEntry>(db, items);
  }
  return out;
}

std::vector<uint32_t> levels(const std::vector<RunMeta>& runs) {
  std::vector<uint32_t> out;
  for (const RunMeta& r : runs) out.push_back(r.level);
  return out;
}

// Expands (level, count) groups into a level list, oldest run first: {{1, 1}, {0, 7}} gives one 1
// followed by seven 0s.
std::vector<uint32_t> rep(std::initializer_list<std::pair<uint32_t, size_t>> groups) {
  std::vector<uint32_t> out;
  for (auto [level, n] : groups) out.insert(out.end(), n, level);
  return out;
}

// Eight runs of one level fold into one run of the next. In the cascade case the eight 0s become a
// 1, which joins the seven older 1s; those eight become a 2 beside the existing 2, hence two
// merges.
TEST(DirectoryMerge, LevelsFoldLikeABase8Counter) {
  struct Case {
    const char* name;
    std::vector<uint32_t> levels;
    // A full merge folds all runs into one, a level above the highest: {2, 1, 1, 0} gives 3. A
    // single run is left as it is.
    bool full;
    std::vector<uint32_t> want;
    uint64_t merges;
  } cases[] = {
      {"eight of level 0", rep({{0, 8}}), false, {1}, 1},
      {"cascade", rep({{2, 1}, {1, 7}, {0, 8}}), false, {2, 2}, 2},
      {"nine of level 0", rep({{0, 9}}), false, {0, 1}, 1},
      {"newest eight of two levels", rep({{1, 1}, {0, 7}}), false, rep({{1, 1}, {0, 7}}), 0},
      {"seven", rep({{0, 7}}), false, rep({{0, 7}}), 0},
      {"full over two", {3, 0}, true, {4}, 1},
      {"full over mixed", {2, 1, 1, 0}, true, {3}, 1},
      {"full over one", {5}, true, {5}, 0},
      {"full over none", {}, true, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MergeFx fx;
    for (uint32_t level : c.levels) ASSERT_NO_FATAL_FAILURE(fx.add_run(level));
    const auto before = dump(*fx.db, fx.map);
    // A copy, because merge_levels changes the map in place and untouched parts are compared with
    // the old ones below.
    const StorageDb::RunMap map_before = fx.map;
    const std::vector<RunMeta> runs_before = fx.runs;
    const uint64_t len = fx.db->storage.len();

    auto r = fx.db->merge_levels(fx.map, fx.runs, c.full);
    ASSERT_TRUE(r) << message(r);
    EXPECT_EQ(levels(fx.runs), c.want);
    EXPECT_EQ(fx.db->dir.merges, c.merges);
    if (c.merges == 0) {
      EXPECT_EQ(fx.db->storage.len(), len);  // nothing written
      EXPECT_EQ(fx.runs, runs_before);
    }
    // Entries are rewritten unchanged, each kind in its own part.
    EXPECT_EQ(dump(*fx.db, fx.map), before);

    std::set<uint64_t> old_offsets, live;
    for (const RunMeta& m : runs_before) old_offsets.insert(m.offset);
    for (const RunMeta& m : fx.runs) live.insert(m.offset);
    for (const auto& [key, items] : fx.map) {
      uint64_t prev = 0;
      for (const auto& [off, part] : items) {
        EXPECT_TRUE(live.contains(off));
        EXPECT_GT(off, prev);  // ascending run offset
        prev = off;
        // A run outside every group keeps its very parts.
        if (old_offsets.contains(off)) {
          const auto& old = map_before.at(key);
          EXPECT_TRUE(std::any_of(old.begin(), old.end(), [&p = part](const auto& o) { return o.second == p; }));
        }
      }
    }
    // New runs on disk: their level and the parts the map holds.
    for (const RunMeta& m : fx.runs) {
      // Runs that were there before were compared through the map above; from here on only merged
      // runs are decoded.
      if (old_offsets.contains(m.offset)) continue;
      auto block = fx.db->read_block(m.offset);
      ASSERT_TRUE(block) << message(block);
      auto run = directory::decode_run(block->second, m.offset);
      ASSERT_TRUE(run) << message(run);
      EXPECT_EQ(run->first, m.level);
      for (const PartOut& p : run->second) {
        const auto& items = fx.map.at({p.kind, LaneKey{p.realm, p.lane}});
        auto it = std::find_if(items.begin(), items.end(), [&](const auto& x) { return x.first == m.offset; });
        ASSERT_NE(it, items.end());
        EXPECT_EQ(it->second->page_list(), p.pages);
      }
    }
  }
}

TEST(DirectoryMerge, NewestEightOfLevel0KeepTheOldestRun) {
  MergeFx fx;
  for (int i = 0; i < 9; ++i) ASSERT_NO_FATAL_FAILURE(fx.add_run(0));
  const RunMeta oldest = fx.runs[0];
  // Copied rather than referenced, so the comparison after the merge is against the earlier state.
  const auto d_part = fx.map.at({directory::kPartDense, kD});  // only in the oldest run
  ASSERT_TRUE(fx.db->merge_levels(fx.map, fx.runs, false));
  ASSERT_EQ(fx.runs.size(), 2u);
  EXPECT_EQ(fx.runs[0], oldest);
  EXPECT_EQ(fx.map.at({directory::kPartDense, kD}), d_part);
  // A's parts: the oldest run's, then one merged part of 8 x 40 entries.
  const auto& a = fx.map.at({directory::kPartDense, kA});
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].first, oldest.offset);
  EXPECT_EQ(a[1].first, fx.runs[1].offset);
  EXPECT_EQ(a[1].second->total, 320u);
  // The eight source parts take two pages each, 16 in all. Ten pages show that entries are packed
  // anew across run borders.
  EXPECT_EQ(a[1].second->page_count(), 10u);
}

// The eight level 0 runs merge first into a level 1 run. That makes eight of level 1, and this
// second group fails on the damaged page, so the first result must stand in both list and map.
TEST(DirectoryMerge, FailedGroupLeavesTheEarlierGroupsResult) {
  MergeFx fx;
  for (int i = 0; i < 7; ++i) ASSERT_NO_FATAL_FAILURE(fx.add_run(1));
  for (int i = 0; i < 8; ++i) ASSERT_NO_FATAL_FAILURE(fx.add_run(0));
  const auto before = dump(*fx.db, fx.map);
  // A page of the oldest run: read only by the second group.
  const auto& page = fx.map.at({directory::kPartDense, kA})[0].second->page(0);
  // Skips the 32 header bytes and changes payload byte 6, so the header still reads well and the
  // payload checksum fails.
  db_test::flip_byte(*fx.db, page.offset + 32 + 6);

  auto r = fx.db->merge_levels(fx.map, fx.runs, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Corruption);
  EXPECT_EQ(r.error().message().rfind("block directory: page at byte " + std::to_string(page.offset) + ": ", 0), 0u);
  EXPECT_EQ(levels(fx.runs), rep({{1, 8}}));
  EXPECT_EQ(fx.db->dir.merges, 1u);
  // The map reaches every entry through the first group's run; the damaged
  // page is left out of the comparison.
  auto after_map = fx.map;
  auto& a = after_map.at({directory::kPartDense, kA});
  a.erase(a.begin());
  auto want = before;
  auto& wa = want.at({directory::kPartDense, kA});
  // The oldest run holds the 40 lowest A starts, 1 to 391, so its entries lead the list. The whole
  // part is left out, though only its first page is damaged.
  wa.erase(wa.begin(), wa.begin() + 40);
  EXPECT_EQ(dump(*fx.db, after_map), want);
}

}  // namespace
}  // namespace orvdb::db
