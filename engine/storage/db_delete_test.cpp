/*
 * Checks that record deletes are written, registered and weighed against dense segments by block
 * id. The fixture writes DATA blocks for realm 1 and asks the handle which segment or delete
 * counts at a given u. Deletes can sit in the pending map or in the flushed index, and the
 * directory's flush_blocks setting steers which, so the tests change it to cover both places. Ids
 * grow with each appended block, so the order of the calls in a test decides what hides what.
 */
#include <gtest/gtest.h>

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

struct DelFx {
  orvtest::TempDir dir;
  std::unique_ptr<StorageDb> db;
  // The large default keeps deletes pending in these small tests; passing 1 makes a delete flush
  // at once.
  explicit DelFx(uint64_t flush_blocks = 65536) {
    config::Config cfg;
    cfg.directory.flush_blocks = flush_blocks;
    db = db_test::make_db(dir.path(), cfg);
    EXPECT_TRUE(db_test::append_system_record(*db));
  }
  // A DATA block [lo, lo + count) of realm 1, registered as the writer does.
  uint64_t write_dense(uint64_t lo, uint64_t count, uint8_t lane = 0) {
    // The start is noted before the append so that the scan covers just the new block. Appending
    // alone does not register the segment; the scan over this range does.
    uint64_t from = db->storage.len();
    db_test::add(*db, format::kData, db_test::dense_payload(1, 1, lo, count), lane ? format::kFlagLaneNR : 0);
    auto r = db->open_scan_range(from, db->storage.len(), val::Val::dict());
    EXPECT_TRUE(r) << message(r);
    // The append advanced next_block_id past the new block, so its id is one less.
    return db->next_block_id - 1;
  }
  // A failed lookup also returns nullopt, but it is recorded as a test failure first, so it cannot
  // pass for "no delete".
  std::optional<uint64_t> newest_delete(uint64_t u, uint8_t lane = 0) {
    auto r = db->delete_block_id(Nat(1), lane, Nat(u));
    EXPECT_TRUE(r) << message(r);
    return r ? *r : std::nullopt;
  }
  std::optional<uint64_t> in_force(uint64_t u, uint8_t lane = 0) {
    auto r = db->resolve_segment(Nat(1), Nat(u), lane);
    EXPECT_TRUE(r) << message(r);
    if (!r || !*r) return std::nullopt;
    return (*r)->block_id;
  }
};

TEST(DeleteBlock, PayloadAndRegistration) {
  DelFx fx;
  const uint64_t at = fx.db->storage.len();
  ASSERT_TRUE(fx.db->delete_record_block(Nat(1), Nat(300), 1));
  auto block = fx.db->read_block(at);
  ASSERT_TRUE(block) << message(block);
  EXPECT_EQ(block->first.kind, format::kRecordDelete);
  EXPECT_EQ(block->first.flags, format::kFlagLaneNR);
  // Realm 1 is 01. For u = 300 the low seven bits are 44 (2c), which with the continuation bit
  // becomes ac, and the remaining 300 / 128 = 2 follows as 02. The lane is absent here and shows
  // in the flags.
  EXPECT_EQ(block->second, orvtest::unhex("01 ac 02"));
  EXPECT_EQ(fx.db->deletes.at(LaneKey{Nat(1), 1}).pending.at(Nat(300)), block->first.block_id);
  EXPECT_TRUE(fx.db->has_deletes(LaneKey{Nat(1), 1}));
  EXPECT_FALSE(fx.db->has_deletes(LaneKey{Nat(1), 0}));
  EXPECT_FALSE(fx.db->has_deletes(LaneKey{Nat(2), 1}));

  // Big numbers are written over all their bits and read back by the scan.
  Nat big = Nat::pow10(40);
  ASSERT_TRUE(fx.db->delete_record_block(big, big, 0));
  // The second handle reads the file, so a block still in this handle's write buffer would be
  // missing from its scan.
  ASSERT_TRUE(fx.db->storage.flush());
  auto again = db_test::reopen(fx.dir / db_test::kDbName);
  auto r = again->open_scan_range(8192, again->storage.len(), std::nullopt);
  ASSERT_TRUE(r) << message(r);
  EXPECT_TRUE(again->deletes.at(LaneKey{big, 0}).pending.contains(big));
  EXPECT_TRUE(again->deletes.at(LaneKey{Nat(1), 1}).pending.contains(Nat(300)));
}

TEST(DeleteBlock, RefusedWritesRegisterNothing) {
  DelFx fx;
  fx.db->readonly = true;
  EXPECT_EQ(message(fx.db->delete_record_block(Nat(1), Nat(2), 0)),
            "database is opened read-only (readonly=True); writing is not possible");
  fx.db->readonly = false;
  // A delete of two payload bytes needs 32 + 2 = 34 bytes, padded to 40, so 8 bytes of room are
  // too few and the append refuses it.
  fx.db->max_db_size = fx.db->storage.len() + 8;
  auto r = fx.db->delete_record_block(Nat(1), Nat(2), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::SizeLimit);
  EXPECT_TRUE(fx.db->deletes.empty());
  EXPECT_EQ(fx.db->dir.pending_entries, 0u);
}

// Builds the order segment, delete, segment, delete for u = 5 and asks after each step. u = 6 is
// covered by the first segment and has no delete, so it must stay visible.
TEST(DeleteBlock, DeletesHideOlderSegmentsOnly) {
  DelFx fx;
  uint64_t b1 = fx.write_dense(1, 10);
  EXPECT_EQ(fx.in_force(5), b1);
  ASSERT_TRUE(fx.db->delete_record_block(Nat(1), Nat(5), 0));
  EXPECT_EQ(fx.in_force(5), std::nullopt);
  EXPECT_EQ(fx.in_force(6), b1);
  // A batch written after the delete shows the record again ...
  uint64_t b2 = fx.write_dense(5, 1);
  EXPECT_EQ(fx.in_force(5), b2);
  // ... and a delete after that batch hides it again.
  ASSERT_TRUE(fx.db->delete_record_block(Nat(1), Nat(5), 0));
  EXPECT_EQ(fx.in_force(5), std::nullopt);
  // Deletes of one lane do not touch the other.
  uint64_t b3 = fx.write_dense(1, 10, 1);
  EXPECT_EQ(fx.in_force(5, 1), b3);
  EXPECT_FALSE(fx.db->has_deletes(LaneKey{Nat(1), 1}));
  EXPECT_EQ(fx.newest_delete(5, 1), std::nullopt);
  // No dense index at all: nothing in force.
  auto none = fx.db->resolve_segment(Nat(9), Nat(5), 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Puts one delete for u = 7 in the flushed index and another in the pending map, with either one
// being the newer, so that preferring one place would fail in one of the two rounds.
TEST(DeleteBlock, NewestDeleteAcrossFlushedAndPendingEntries) {
  for (bool flushed_newer : {false, true}) {
    SCOPED_TRACE(flushed_newer);
    DelFx fx;
    StorageDb& d = *fx.db;
    // With a threshold of 1 the delete is flushed as part of its own write. The threshold is
    // raised again afterwards so that the second delete stays pending.
    d.config.directory.flush_blocks = 1;
    ASSERT_TRUE(d.delete_record_block(Nat(1), Nat(7), 0));
    ASSERT_EQ(d.dir.flushes, 1u);
    d.config.directory.flush_blocks = 65536;
    if (flushed_newer) {
      // A pending delete whose block is older than the flushed one (as a
      // catch-up scan of another writer's blocks could register it).
      d.register_delete(Nat(1), 0, Nat(7), 1);
    } else {
      ASSERT_TRUE(d.delete_record_block(Nat(1), Nat(7), 0));
    }
    const directory::DelIndex& idx = d.deletes.at(LaneKey{Nat(1), 0});
    ASSERT_FALSE(idx.index.runs().empty());
    ASSERT_FALSE(idx.pending.empty());
    uint64_t flushed = 0;
    auto all = idx.index.collect_by_start(d.source<directory::DelEntry>());
    ASSERT_TRUE(all) << message(all);
    for (const auto& e : *all) flushed = std::max(flushed, e.block_id);
    const uint64_t pending = idx.pending.at(Nat(7));
    // Confirms that the setup really produced the order this round is meant to test.
    EXPECT_EQ(flushed_newer, flushed > pending);
    EXPECT_EQ(fx.newest_delete(7), std::max(flushed, pending));
    EXPECT_EQ(fx.newest_delete(8), std::nullopt);
    EXPECT_TRUE(d.has_deletes(LaneKey{Nat(1), 0}));
  }
}

// The pending map is empty after the flush, so hiding u = 4 depends on the flushed index alone.
// Its neighbour u = 3 must still resolve to the segment.
TEST(DeleteBlock, FlushedDeletesStillHideSegments) {
  DelFx fx(1);
  uint64_t b1 = fx.write_dense(1, 10);
  ASSERT_TRUE(fx.db->delete_record_block(Nat(1), Nat(4), 0));
  ASSERT_GE(fx.db->dir.flushes, 1u);
  EXPECT_TRUE(fx.db->deletes.at(LaneKey{Nat(1), 0}).pending.empty());
  EXPECT_EQ(fx.in_force(4), std::nullopt);
  EXPECT_EQ(fx.in_force(3), b1);
}

}  // namespace
}  // namespace orvdb::db
