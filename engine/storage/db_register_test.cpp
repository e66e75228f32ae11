/*
 * Checks what registering dense segments, sparse segments and deletes does to the counters, the
 * lane maxima and the overlap and overlay marks. Most tests hand made-up segments straight to a
 * fresh database whose hooks record what they are told. The later ones first append real blocks,
 * scan them and flush them into a directory run, so that the overlap search has to read pages from
 * disk. The last test damages such a page to show that a failed search changes nothing, and that
 * registrations which need no search still succeed.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "engine/storage/db.h"
#include "engine/storage/db_blocks_testutil.h"
#include "engine/storage/db_testutil.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

using db_test::message;
using nat::Nat;

// The helpers below build their segments for this realm, and lane 0 is their default lane.
const LaneKey kRegKey{Nat(5), 0};

// A dense segment as the writer of a DATA block at `block_off` describes it.
DenseSegment seg(uint64_t lo, uint64_t hi, uint64_t block_id, uint64_t shape = 1, uint8_t lane = 0) {
  DenseSegment s;
  s.realm = Nat(5);
  s.lane = lane;
  s.u_start = lo;
  s.u_end = hi;
  // The range includes both ends, so 1 to 100 holds 100 records.
  s.count = hi - lo + 1;
  s.shape = shape;
  s.block_id = block_id;
  // The offsets follow from the block id. For records 1 to 100 in block 2, the block is at 8208,
  // the payload at 8240 and the table at 8252, and the table ends at 8252 + 4 * 101 = 8656.
  s.block_off = 8192 + 8 * block_id;
  s.payload_off = s.block_off + 32;
  s.table_off = s.payload_off + 12;
  s.table_end = s.table_off + 4 * (s.count + 1);
  // The length differs from block to block, so a sum of pending bytes shows which segments were
  // counted.
  s.payload_len = 100 + block_id;
  return s;
}

SparseSegment sparse_seg(uint64_t lo, uint64_t hi, uint64_t block_id) {
  SparseSegment s;
  s.realm = Nat(5);
  s.u_start = lo;
  s.u_end = hi;
  // Groups and cells differ so that a test can tell which of the two a counter added up.
  s.groups = 2;
  s.cells = 7;
  s.block_id = block_id;
  s.block_off = 8192 + 8 * block_id;
  s.payload_off = s.block_off + 32;
  s.data_off = s.payload_off + 14;
  s.payload_len = 50;
  return s;
}

// Counts what the index maintenance is told.
std::map<uint8_t, uint64_t> g_written;
void note_written(StorageDb&, const LaneKey& key, uint64_t count) { g_written[key.lane] += count; }

// The directory is declared before the database, so it is destroyed after it.
struct RegFx {
  orvtest::TempDir dir;
  std::unique_ptr<StorageDb> db;
  Hooks hooks = db_test::marking_hooks();
  explicit RegFx(std::optional<config::Config> cfg = std::nullopt) : db(db_test::make_db(dir.path(), cfg)) {
    hooks.ixm_note_written = note_written;
    db->hooks = &hooks;
    // The counts are global and outlive a fixture, so each new one has to start them from zero.
    g_written.clear();
  }
  bool overlap() const { return db->overlap_lanes.contains(kRegKey); }
  bool overlay() const { return db_test::marks(*db).overlay_lanes.contains(kRegKey); }
};

TEST(Register, AscendingDenseSegmentsKeepCountersAndNoOverlap) {
  RegFx fx;
  ASSERT_TRUE(fx.db->register_segment(seg(1, 100, 2, 1)));
  // This starts one above the lane's largest u of 100, so the search is skipped altogether.
  ASSERT_TRUE(fx.db->register_segment(seg(101, 200, 3, 4)));
  StorageDb& d = *fx.db;
  EXPECT_FALSE(db_test::marks(d).has_overlays);
  EXPECT_FALSE(fx.overlay());
  EXPECT_FALSE(fx.overlap());
  EXPECT_EQ(d.lane_max_u.at(kRegKey), Nat(200));
  const DenseKeyIndex& idx = d.dense.at(kRegKey);
  EXPECT_EQ(idx.dense_records, 200u);
  EXPECT_EQ(idx.shapes, (std::set<uint64_t>{1, 4}));
  EXPECT_EQ(idx.segments.entries().size(), 2u);
  EXPECT_EQ(d.dir.pending_entries, 2u);
  // The payload lengths are 100 plus the block ids 2 and 3.
  EXPECT_EQ(d.dir.pending_bytes, 102u + 103u);
  EXPECT_EQ(d.data_max_bid, 3u);
  EXPECT_EQ(d.lane_data_max_bid.at(kRegKey), 3u);
  EXPECT_EQ(g_written[0], 200u);
}

TEST(Register, DenseOverlapCases) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    bool overlap;
  };
  // The two negative cases still run the search, because their last range starts at or below the
  // lane's largest u: 101 against 300, and 1 against 300. They pass only if the search itself
  // finds no overlap.
  std::vector<Case> cases = {
      {"inside", {{1, 100}, {50, 60}}, true},
      {"same range", {{1, 100}, {1, 100}}, true},
      {"touching the end", {{1, 100}, {100, 120}}, true},
      {"gap filled", {{1, 100}, {151, 300}, {101, 150}}, false},
      {"below everything", {{200, 300}, {1, 199}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegFx fx;
    uint64_t bid = 2;
    for (auto [lo, hi] : c.ranges) ASSERT_TRUE(fx.db->register_segment(seg(lo, hi, bid++)));
    EXPECT_EQ(fx.overlap(), c.overlap);
    EXPECT_EQ(fx.overlay(), c.overlap);
    EXPECT_EQ(db_test::marks(*fx.db).has_overlays, c.overlap);
    // Every segment is registered, overlapping or not.
    EXPECT_EQ(fx.db->dense.at(kRegKey).segments.entries().size(), c.ranges.size());
  }
  // The newest of two equal ranges is the one in force.
  RegFx fx;
  // The higher block id is registered first, so the lookup has to go by id and not by order of
  // insertion.
  ASSERT_TRUE(fx.db->register_segment(seg(1, 100, 9)));
  ASSERT_TRUE(fx.db->register_segment(seg(1, 100, 4)));
  auto newest = fx.db->dense.at(kRegKey).segments.stab_newest(fx.db->source<DenseSegment>(), Nat(50));
  // The result can hold an error or an empty match, so both levels are checked before the segment
  // is read.
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ((*newest)->block_id, 9u);
  // Another lane of the realm is untouched.
  EXPECT_FALSE(fx.db->overlap_lanes.contains(LaneKey{Nat(5), 1}));
}

TEST(Register, SparseAndDeletesMarkOverlaysButNotOverlap) {
  RegFx fx;
  StorageDb& d = *fx.db;
  fx.db->register_sparse_segment(sparse_seg(3, 9, 2));
  EXPECT_TRUE(db_test::marks(d).has_overlays);
  EXPECT_TRUE(fx.overlay());
  EXPECT_FALSE(fx.overlap());
  const SparseKeyIndex& sp = d.sparse.at(kRegKey);
  EXPECT_EQ(sp.sparse_groups, 2u);
  EXPECT_EQ(sp.sparse_cells, 7u);
  EXPECT_EQ(d.dir.pending_bytes, 50u);
  // The hook is given the 2 groups, not the 7 cells.
  EXPECT_EQ(g_written[0], 2u);
  // A sparse segment does not move the dense high-water mark.
  EXPECT_FALSE(d.lane_max_u.contains(kRegKey));

  LaneKey nr{Nat(5), 1};
  d.register_delete(Nat(5), 1, Nat(12), 40);
  // The lower id arrives second and must not replace 40.
  d.register_delete(Nat(5), 1, Nat(12), 35);
  EXPECT_EQ(d.deletes.at(nr).pending.at(Nat(12)), 40u);
  EXPECT_EQ(d.dir.pending_entries, 3u);
  EXPECT_EQ(d.dir.pending_bytes, 50u);  // deletes add no bytes
  EXPECT_TRUE(db_test::marks(d).overlay_lanes.contains(nr));
  EXPECT_FALSE(d.overlap_lanes.contains(nr));
  EXPECT_EQ(d.lane_data_max_bid.at(nr), 40u);
  EXPECT_EQ(d.data_max_bid, 40u);
  // Each delete reports 1, even when it repeats the same u.
  EXPECT_EQ(g_written[1], 2u);
}

// Segments written through the scan and flushed into directory runs; the
// run holding [1, 100] then gets its page damaged on disk.
struct RunFx : RegFx {
  uint64_t page_off = 0;
  // Static because it supplies the base constructor's argument, before the members of this object
  // exist.
  static config::Config flush_always() {
    config::Config cfg;
    cfg.directory.flush_blocks = 1;
    return cfg;
  }
  RunFx() : RegFx(flush_always()) {
    // The scan fails if it ends without a system record, so one is appended along with the data.
    EXPECT_TRUE(db_test::append_system_record(*db));
    db_test::add(*db, format::kData, db_test::dense_payload(5, 1, 1, 100));
    // This covers 151 to 300 and leaves 101 to 150 free, a gap that the tests below rely on.
    db_test::add(*db, format::kData, db_test::dense_payload(5, 1, 151, 150));
    auto r = db->open_scan_range(8192, db->storage.len(), std::nullopt);
    EXPECT_TRUE(r) << message(r);
    auto f = db->maybe_flush_directory(1);
    EXPECT_TRUE(f) << message(f);
    const DenseKeyIndex& idx = db->dense.at(kRegKey);
    // With no entries left in memory, an overlap can only be found through the run.
    EXPECT_TRUE(idx.segments.entries().empty());
    EXPECT_EQ(idx.segments.runs().size(), 1u);
    if (!idx.segments.runs().empty()) page_off = idx.segments.runs()[0]->page(0).offset;
  }
};

TEST(Register, OverlapIsFoundInTheRuns) {
  {
    RunFx fx;
    // The start is below the lane maximum of 300, so the run is searched, but the range fits the
    // gap exactly.
    ASSERT_TRUE(fx.db->register_segment(seg(101, 150, 50)));
    EXPECT_FALSE(fx.overlap());
  }
  RunFx fx;
  ASSERT_TRUE(fx.db->register_segment(seg(90, 95, 50)));
  EXPECT_TRUE(fx.overlap());
  EXPECT_TRUE(db_test::marks(*fx.db).has_overlays);
}

TEST(Register, PageErrorDuringTheCheckRegistersNothing) {
  RunFx fx;
  db_test::flip_byte(*fx.db, fx.page_off + 32 + 6);  // page payload: CRC mismatch
  StorageDb& d = *fx.db;
  const uint64_t pending = d.dir.pending_entries;
  auto r = d.register_segment(seg(90, 95, 50));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Corruption);
  EXPECT_EQ(d.dir.pending_entries, pending);
  // Still the maximum from the fixture's second block, since the failed call returned before
  // updating it.
  EXPECT_EQ(d.lane_max_u.at(kRegKey), Nat(300));
  EXPECT_TRUE(d.dense.at(kRegKey).segments.entries().empty());
  EXPECT_FALSE(db_test::marks(d).has_overlays);
  // A segment above the lane's largest u never reads a page.
  ASSERT_TRUE(d.register_segment(seg(301, 400, 51)));
  EXPECT_EQ(d.lane_max_u.at(kRegKey), Nat(400));
  // Nor does one of a lane whose overlap is already known.
  d.overlap_lanes.insert(kRegKey);
  // A start of 90 is below the maximum of 400, so without the mark this call would search and hit
  // the damaged page.
  EXPECT_TRUE(d.register_segment(seg(90, 95, 52)));
}

}  // namespace
}  // namespace orvdb::db
