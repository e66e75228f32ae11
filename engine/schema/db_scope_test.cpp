#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/db.h"
#include "engine/storage/db_payloads_testutil.h"
#include "engine/storage/format.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

namespace fsys = std::filesystem;
using lifecycle_test::kUnclearWrite;
using lifecycle_test::outcome;
using nat::Nat;
using platform::FaultFs;

constexpr char kUnclearRollback[] =
    "security/durability state unclear after a failed commit (fsync or schema publication); reopen the database";

// Appends a DATA block of `count` records from u_start and registers its
// segment, as the dense writer does. Returns the block's offset.
Result<uint64_t> put_dense(Db& db, uint64_t realm, uint64_t shape, uint64_t u_start, uint64_t count,
                           std::optional<uint64_t> limit = std::nullopt) {
  const auto payload = db_test::dense_payload(Nat(realm), shape, Nat(u_start), count);
  ORV_ASSIGN(auto placed, db.append_block_limit(format::kData, {std::span<const uint8_t>(payload)}, 0, limit));
  const uint64_t table_len = 4 * (count + 1);
  DenseSegment s;
  s.realm = Nat(realm);
  s.u_start = Nat(u_start);
  s.u_end = count == 0 ? Nat(u_start) : Nat(u_start + count - 1);
  s.shape = shape;
  s.count = count;
  s.block_id = placed.second;
  s.block_off = placed.first;
  s.payload_off = placed.first + format::kHeaderSize;
  s.table_off = s.payload_off + (payload.size() - table_len - count);
  s.table_end = s.table_off + table_len;
  s.payload_len = payload.size();
  ORV_TRY(db.register_segment(std::move(s)));
  return placed.first;
}

// Whether a dense record of realm 1 at u is visible.
bool visible(Db& db, uint64_t u) {
  auto seg = db.resolve_segment(Nat(1), Nat(u), 0);
  EXPECT_TRUE(seg) << seg.error().to_string();
  return seg && seg->has_value();
}

// A created database with realm 1, its shape 10 and records u 1..3, all
// committed.
struct ScopeFx {
  orvtest::TempDir dir;
  fsys::path path = lifecycle_test::db_path(dir);
  Db::Handle db = lifecycle_test::create_db(dir);

  ScopeFx() {
    if (!db) return;
    codec::FieldDef f;
    f.v = Nat(1);
    f.name = "f1";
    f.type = codec::TypeCode::U32;
    EXPECT_EQ(outcome(db->create_realm(Nat(1), "r1", "", std::nullopt, Nat(0))), "<ok>");
    EXPECT_EQ(outcome(db->create_shape(10, Nat(1), "s10", {f}, "")), "<ok>");
    EXPECT_EQ(outcome(db->set_realm_default_shape(Nat(1), 10)), "<ok>");
    EXPECT_EQ(outcome(put_dense(*db, 1, 10, 1, 3)), "<ok>");
    EXPECT_EQ(outcome(db->commit()), "<ok>");
  }

  // Drops the handle (no commit) and opens the database again.
  void reopen(bool readonly = false) {
    db.reset();
    db = lifecycle_test::open_db(path.string(), readonly);
    ASSERT_TRUE(db);
  }
};

// ---- Write scopes ----

TEST(WriteScope, FailureBeforeAnyAppendLeavesTheHandleAlone) {
  ScopeFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  // An uncommitted block before the scope, held in the block cache, which a
  // reload would empty.
  auto kept = put_dense(db, 1, 10, 5, 2);
  ASSERT_EQ(outcome(kept), "<ok>");
  ASSERT_EQ(outcome(db.block_payload(*kept)), "<ok>");
  {
    CacheGuard g(*db.caches);
    ASSERT_TRUE(g->blocks.remembered(*kept) != nullptr);
  }
  const Mark before = db.mark();
  auto r = db.write_scope([&]() -> Result<int> {
    ORV_TRY(db.create_realm(Nat(2), "r2", "", std::nullopt, Nat(0)));
    return fail(error::Error::value("bad batch"));
  });
  EXPECT_EQ(outcome(r), "Value: bad batch");
  EXPECT_EQ(db.storage.len(), before.end);
  EXPECT_EQ(db.next_block_id, before.next_block_id);
  EXPECT_EQ(db.data_end, before.working_end);
  EXPECT_TRUE(db.has_realm(Nat(2)));  // schema changes made meanwhile stay
  EXPECT_TRUE(db.schema_dirty);
  EXPECT_TRUE(visible(db, 5));
  {
    CacheGuard g(*db.caches);
    EXPECT_TRUE(g->blocks.remembered(*kept) != nullptr);
  }
  EXPECT_FALSE(db.state_unclear);
}

TEST(WriteScope, SuccessKeepsItsBlocks) {
  ScopeFx fx;
  ASSERT_TRUE(fx.db);
  auto r = fx.db->write_scope([&] { return put_dense(*fx.db, 1, 10, 10, 2); });
  ASSERT_EQ(outcome(r), "<ok>");
  EXPECT_TRUE(visible(*fx.db, 11));
  EXPECT_EQ(fx.db->data_end, fx.db->storage.len());
}

// A batch whose second block fails (over the size limit): the first block
// goes again, whether it still sat in the write buffer or reached the file.
TEST(WriteScope, FailedBatchIsCutBackToTheMark) {
  for (bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "flushed" : "buffered");
    ScopeFx fx;
    ASSERT_TRUE(fx.db);
    Db& db = *fx.db;
    ASSERT_EQ(outcome(put_dense(db, 1, 10, 5, 2)), "<ok>");  // uncommitted, before the mark
    const Mark before = db.mark();
    const uint64_t pending = db.dir.pending_entries;
    std::optional<uint64_t> first;
    auto r = db.write_scope([&]() -> Result<uint64_t> {
      ORV_ASSIGN(first, put_dense(db, 1, 10, 10, 3));
      if (flushed) ORV_TRY(db.storage.flush());
      return put_dense(db, 1, 10, 13, 3, db.storage.len());
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::SizeLimit) << r.error().to_string();
    ASSERT_TRUE(first);
    EXPECT_FALSE(db.state_unclear);
    EXPECT_EQ(db.storage.len(), before.end);
    EXPECT_EQ(db.next_block_id, before.next_block_id);
    EXPECT_EQ(db.data_end, before.working_end);
    EXPECT_EQ(db.dir.pending_entries, pending);
    EXPECT_FALSE(db.schema_dirty);
    EXPECT_FALSE(visible(db, 10));
    EXPECT_FALSE(visible(db, 12));
    EXPECT_TRUE(visible(db, 6));
    EXPECT_TRUE(visible(db, 2));
    EXPECT_FALSE(db.block_payload(*first));
    if (flushed) {
      EXPECT_EQ(fsys::file_size(fx.path), before.end);
    }

    // The handle writes on from the mark and commits a consistent file.
    auto again = put_dense(db, 1, 10, 20, 1);
    ASSERT_EQ(outcome(again), "<ok>");
    EXPECT_EQ(*again, before.end);
    ASSERT_EQ(outcome(db.commit()), "<ok>");
    fx.reopen();
    EXPECT_TRUE(visible(*fx.db, 20));
    EXPECT_TRUE(visible(*fx.db, 6));
    EXPECT_FALSE(visible(*fx.db, 10));
  }
}

// Definitions made inside a failed scope stay in memory; they must then also
// reach the next commit, or data written to them would have no schema on disk.
TEST(WriteScope, SchemaDefinedInAFailedScopeIsStillPublished) {
  ScopeFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  ASSERT_FALSE(db.schema_dirty);
  auto r = db.write_scope([&]() -> Result<uint64_t> {
    ORV_TRY(db.create_realm(Nat(2), "r2", "", std::nullopt, Nat(0)));
    ORV_TRY(put_dense(db, 1, 10, 10, 1));
    return fail(error::Error::value("late failure"));
  });
  EXPECT_EQ(outcome(r), "Value: late failure");
  EXPECT_FALSE(visible(db, 10));
  EXPECT_TRUE(db.has_realm(Nat(2)));
  EXPECT_TRUE(db.schema_dirty);
  ASSERT_EQ(outcome(db.commit()), "<ok>");
  fx.reopen();
  EXPECT_TRUE(fx.db->has_realm(Nat(2)));
}

// A failed undo latches the handle: the cut-back (truncate) or the reload
// behind it (read) fails.
TEST(WriteScope, FailedUndoLatchesTheHandle) {
  for (FaultFs::Op op : {FaultFs::Op::Truncate, FaultFs::Op::Read}) {
    SCOPED_TRACE(op == FaultFs::Op::Truncate ? "truncate" : "read");
    ScopeFx fx;
    ASSERT_TRUE(fx.db);
    Db& db = *fx.db;
    {
      FaultFs ffs;
      platform::ScopedFs guard(ffs);
      auto r = db.write_scope([&]() -> Result<uint64_t> {
        ORV_TRY(put_dense(db, 1, 10, 10, 3));
        // On the file, so that the undo has to truncate it.
        ORV_TRY(db.storage.flush());
        ffs.fail_nth(op, 1, 5, true);
        return fail(error::Error::value("write failed"));
      });
      EXPECT_EQ(outcome(r), "Value: write failed");  // the write's error, not the undo's
    }
    EXPECT_TRUE(db.state_unclear);
    auto append = put_dense(db, 1, 10, 30, 1);
    EXPECT_EQ(outcome(append), std::string("Orvdb: ") + kUnclearWrite);
    EXPECT_EQ(outcome(db.rollback()), std::string("Orvdb: ") + kUnclearRollback);

    // Reopening clears it and shows the committed state.
    fx.reopen();
    EXPECT_FALSE(fx.db->state_unclear);
    EXPECT_TRUE(visible(*fx.db, 2));
    EXPECT_FALSE(visible(*fx.db, 10));
  }
}

// ---- Rollback ----

TEST(Rollback, NothingToDiscardReturnsTheBoundary) {
  ScopeFx fx;
  ASSERT_TRUE(fx.db);
  auto check = [](Db& db) {
    const uint64_t boundary = db.current_super.commit_boundary;
    const uint64_t next = db.next_block_id;
    {
      CacheGuard g(*db.caches);
      g->field_meta["probe"] = nullptr;
    }
    auto r = db.rollback();
    ASSERT_EQ(outcome(r), "<ok>");
    EXPECT_EQ(*r, boundary);
    EXPECT_EQ(db.storage.len(), boundary);
    EXPECT_EQ(db.next_block_id, next);
    EXPECT_TRUE(db.has_realm(Nat(1)));
    EXPECT_TRUE(visible(db, 1));
    CacheGuard g(*db.caches);
    EXPECT_TRUE(g->field_meta.contains("probe"));  // nothing was reloaded
  };
  {
    SCOPED_TRACE("after commit");
    check(*fx.db);
  }
  {
    SCOPED_TRACE("after open");
    fx.reopen();
    check(*fx.db);
  }
}

TEST(Rollback, RightAfterCreateReturnsTheBoundary) {
  orvtest::TempDir dir;
  Db::Handle created = lifecycle_test::create_db(dir);
  ASSERT_TRUE(created);
  Db& db = *created;
  const uint64_t boundary = db.current_super.commit_boundary;
  auto r = db.rollback();
  ASSERT_EQ(outcome(r), "<ok>");
  EXPECT_EQ(*r, boundary);
  EXPECT_EQ(db.storage.len(), boundary);
}

TEST(Rollback, DropsUncommittedSchema) {
  ScopeFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  ASSERT_EQ(outcome(db.create_realm(Nat(2), "r2", "", std::nullopt, Nat(0))), "<ok>");
  ASSERT_TRUE(db.schema_dirty);
  const uint64_t boundary = db.current_super.commit_boundary;
  auto r = db.rollback();
  ASSERT_EQ(outcome(r), "<ok>");
  EXPECT_EQ(*r, boundary);
  EXPECT_FALSE(db.has_realm(Nat(2)));
  EXPECT_TRUE(db.has_realm(Nat(1)));
  EXPECT_TRUE(db.shapes.contains(10));
  EXPECT_FALSE(db.schema_dirty);
  EXPECT_TRUE(visible(db, 1));
  // The realm id is free again.
  EXPECT_EQ(outcome(db.create_realm(Nat(2), "again", "", std::nullopt, Nat(0))), "<ok>");
}

TEST(Rollback, CutsOffUncommittedBlocks) {
  ScopeFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  const format::SuperState committed = db.current_super;
  const val::Val record = db.system.record;
  auto first = put_dense(db, 1, 10, 10, 3);
  ASSERT_EQ(outcome(first), "<ok>");
  ASSERT_EQ(outcome(db.storage.flush()), "<ok>");
  ASSERT_EQ(outcome(put_dense(db, 1, 10, 13, 3)), "<ok>");  // still buffered
  ASSERT_GT(fsys::file_size(fx.path), committed.commit_boundary);

  auto r = db.rollback();
  ASSERT_EQ(outcome(r), "<ok>");
  EXPECT_EQ(*r, committed.commit_boundary);
  EXPECT_EQ(db.storage.len(), committed.commit_boundary);
  EXPECT_EQ(fsys::file_size(fx.path), committed.commit_boundary);
  EXPECT_EQ(db.data_end, committed.commit_boundary);
  EXPECT_EQ(db.next_block_id, committed.next_block_id);
  EXPECT_EQ(db.pending_checkpoint, committed.checkpoint);
  EXPECT_EQ(db.system.record, record);
  EXPECT_FALSE(db.state_unclear);
  EXPECT_FALSE(visible(db, 10));
  EXPECT_FALSE(visible(db, 14));
  EXPECT_TRUE(visible(db, 3));
  EXPECT_FALSE(db.block_payload(*first));

  // The next block takes the committed next id at the boundary.
  ASSERT_EQ(outcome(put_dense(db, 1, 10, 20, 1)), "<ok>");
  EXPECT_EQ(db.next_block_id, committed.next_block_id + 1);
  fx.reopen();
  EXPECT_TRUE(visible(*fx.db, 3));
  EXPECT_FALSE(visible(*fx.db, 10));
  EXPECT_FALSE(visible(*fx.db, 20));  // never committed
  EXPECT_EQ(fx.db->current_super.commit_boundary, committed.commit_boundary);
}

// The size limit held in memory returns to the committed DB_CONFIG block.
TEST(Rollback, RestoresTheCommittedSizeLimit) {
  ScopeFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  constexpr uint64_t kCommitted = uint64_t{1} << 30;
  ASSERT_EQ(outcome(db.set_max_db_size(kCommitted, true)), "<ok>");
  ASSERT_EQ(outcome(db.set_max_db_size(kCommitted * 2, false)), "<ok>");
  ASSERT_EQ(db.max_db_size, kCommitted * 2);
  ASSERT_EQ(outcome(db.rollback()), "<ok>");
  EXPECT_EQ(db.max_db_size, kCommitted);
}

TEST(Rollback, RefusedOnClosedAndReadOnlyHandles) {
  ScopeFx fx;
  ASSERT_TRUE(fx.db);
  fx.reopen(true);
  EXPECT_EQ(outcome(fx.db->rollback()),
            "Orvdb: database is opened read-only (readonly=True); rollback is not possible");
  fx.reopen();
  ASSERT_EQ(outcome(fx.db->close(false)), "<ok>");
  EXPECT_EQ(outcome(fx.db->rollback()), "Orvdb: database is closed");
}

// A rollback that fails after the file was cut back latches the handle: its
// next block id and storage state describe a file that no longer exists.
TEST(Rollback, FailureAfterTheCutLatchesTheHandle) {
  ScopeFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  const uint64_t boundary = db.current_super.commit_boundary;
  ASSERT_EQ(outcome(put_dense(db, 1, 10, 10, 3)), "<ok>");
  ASSERT_EQ(outcome(db.storage.flush()), "<ok>");
  {
    FaultFs ffs;
    platform::ScopedFs guard(ffs);
    // The reads of the writer check come first; fail the first read after
    // them, which is the reload's.
    ASSERT_EQ(outcome(db.check_no_concurrent_writer()), "<ok>");
    const uint64_t check_reads = ffs.count(FaultFs::Op::Read);
    ffs.fail_nth(FaultFs::Op::Read, check_reads + 1, 5, true);
    auto r = db.rollback();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_io()) << r.error().to_string();
    EXPECT_EQ(ffs.count(FaultFs::Op::Truncate), 1u);  // the cut happened
  }
  EXPECT_EQ(fsys::file_size(fx.path), boundary);
  EXPECT_TRUE(db.state_unclear);
  EXPECT_EQ(outcome(put_dense(db, 1, 10, 30, 1)), std::string("Orvdb: ") + kUnclearWrite);
  EXPECT_EQ(outcome(db.rollback()), std::string("Orvdb: ") + kUnclearRollback);
  fx.reopen();
  EXPECT_TRUE(visible(*fx.db, 2));
  EXPECT_FALSE(visible(*fx.db, 10));
}

// A failed cut leaves the file in an unknown state: refused and latched.
TEST(Rollback, FailedCutLatchesTheHandle) {
  ScopeFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  ASSERT_EQ(outcome(put_dense(db, 1, 10, 10, 3)), "<ok>");
  ASSERT_EQ(outcome(db.storage.flush()), "<ok>");
  {
    FaultFs ffs;
    platform::ScopedFs guard(ffs);
    ffs.fail_nth(FaultFs::Op::Truncate, 1, 5, true);
    auto r = db.rollback();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_io()) << r.error().to_string();
  }
  EXPECT_TRUE(db.state_unclear);
  EXPECT_EQ(outcome(db.rollback()), std::string("Orvdb: ") + kUnclearRollback);
}

}  // namespace
}  // namespace orvdb::db
