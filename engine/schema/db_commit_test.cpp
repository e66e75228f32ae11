/*
 * Checks commits on small databases in temporary folders, comparing the handle's memory, the
 * superblocks in the database file and the entries of the layout plan with one another. A test
 * makes a change through append_config, which takes the short data path, or through create_realm,
 * which marks the schema dirty and takes the path through the plan and the system record, then
 * commits and looks at the outcome. Failures come from a size limit, a failing sync or a second
 * handle, and those tests then check whether state_unclear latched and what stayed on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/limiter/limiter.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/system.h"
#include "engine/schema/db.h"
#include "engine/storage/format.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

namespace fsys = std::filesystem;
using lifecycle_test::append_config;
using lifecycle_test::file_slots;
using lifecycle_test::kUnclearCommit;
using lifecycle_test::kUnclearWrite;
using lifecycle_test::outcome;
using nat::Nat;
using platform::FaultFs;

// An entry whose generation cannot be read becomes the largest uint64_t instead of being skipped,
// so it keeps its place in the list and spoils a comparison with, say, {0, 1}.
std::vector<uint64_t> generations(const std::vector<val::Val>& entries) {
  std::vector<uint64_t> out;
  for (const auto& e : entries) {
    auto g = system::entry_generation(e);
    out.push_back(g ? *g : ~uint64_t{0});
  }
  return out;
}

// Reads the plan file anew with the handle's own id and key rather than taking system.entries, so
// that a test can hold the disk against memory.
Result<std::vector<val::Val>> plan_entries(const Db& db) {
  return system::read_envelope(db.system.layout_path, db.system.db_id(), db.system.key.bytes());
}

// A database created and opened under a fault layer that passes everything
// until told otherwise.
// Every handle of this binary runs with the process limiter disabled (see
// DisabledLimiter).
[[maybe_unused]] ::testing::Environment* const g_disabled_limiter =
    ::testing::AddGlobalTestEnvironment(new lifecycle_test::DisabledLimiter);

// The order of the members matters. They are built from top to bottom, so the fault layer is in
// place before create_db runs, and destroyed from bottom to top, so the handle goes while the
// layer and the folder still exist. Creation passes through fs as well, so a test that counts
// calls has to reset it first.
struct CommitFx {
  orvtest::TempDir dir;
  FaultFs fs;
  platform::ScopedFs scoped{fs};
  std::string path = lifecycle_test::db_path(dir);
  Db::Handle db = lifecycle_test::create_db(dir);
};

// ---- Commit core ----

TEST(Commit, NothingToCommitWritesNothing) {
  CommitFx fx;
  ASSERT_TRUE(fx.db);
  const std::string before = orvtest::read_file(fx.path);
  const auto super = fx.db->current_super;
  fx.fs.reset();
  EXPECT_EQ(outcome(fx.db->commit()), "<ok>");
  // With nothing pending, commit_core returns the storage length, which then equals the commit
  // boundary, before it reaches the writer check, the flush or the barrier.
  auto again = fx.db->commit();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, super.commit_boundary);
  EXPECT_EQ(fx.fs.count(FaultFs::Op::Write), 0u);
  EXPECT_EQ(fx.fs.count(FaultFs::Op::Sync), 0u);
  EXPECT_EQ(fx.db->current_super, super);
  EXPECT_EQ(orvtest::read_file(fx.path), before);
}

TEST(Commit, SuccessiveCommitsAlternateSlotsAndGenerations) {
  CommitFx fx;
  ASSERT_TRUE(fx.db);
  const uint64_t slot0 = fx.db->active_slot;
  const uint64_t g0 = fx.db->current_super.generation;

  ASSERT_EQ(outcome(append_config(*fx.db)), "<ok>");
  auto first = fx.db->commit();
  ASSERT_EQ(outcome(first), "<ok>");
  EXPECT_EQ(*first, fx.db->storage.len());
  // The slots are 0 and 1, so 1 - slot0 is the other one. Starting from slot 1 and generation 1,
  // the first commit gives slot 0 and generation 2, the second slot 1 and generation 3, and the
  // superblock of the commit before stays in the file.
  EXPECT_EQ(fx.db->active_slot, 1 - slot0);
  EXPECT_EQ(fx.db->current_super.generation, g0 + 1);
  EXPECT_EQ(fx.db->current_super.commit_boundary, fx.db->data_end);
  const auto after_first = fx.db->current_super;

  ASSERT_EQ(outcome(append_config(*fx.db)), "<ok>");
  ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
  EXPECT_EQ(fx.db->active_slot, slot0);
  EXPECT_EQ(fx.db->current_super.generation, g0 + 2);
  ASSERT_TRUE(fx.db->previous_super);
  EXPECT_EQ(*fx.db->previous_super, after_first);

  // What the file holds is what the handle published.
  const Slots slots = file_slots(fx.path);
  ASSERT_TRUE(slots[slot0].state && slots[1 - slot0].state);
  EXPECT_EQ(*slots[slot0].state, fx.db->current_super);
  EXPECT_EQ(*slots[1 - slot0].state, after_first);
  EXPECT_EQ(fx.db->pending_flush_mode, kFlushNone);
}

TEST(Commit, SchemaChangeWritesSystemRecordSuperblockAndTwoPlanEntries) {
  CommitFx fx;
  ASSERT_TRUE(fx.db);
  const uint64_t end = fx.db->storage.len();
  const uint64_t g0 = fx.db->current_super.generation;
  ASSERT_EQ(outcome(fx.db->create_realm(Nat(1), "r1", "", std::nullopt, Nat(0))), "<ok>");
  // Only the schema changed: no block was appended yet.
  EXPECT_EQ(fx.db->storage.len(), end);

  ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
  EXPECT_FALSE(fx.db->schema_dirty);
  EXPECT_EQ(fx.db->current_super.generation, g0 + 1);
  EXPECT_GT(fx.db->storage.len(), end);
  EXPECT_GE(fx.db->dir.system_off, end);
  auto header = fx.db->read_header_at(fx.db->dir.system_off);
  ASSERT_EQ(outcome(header), "<ok>");
  EXPECT_EQ(header->kind, format::kSystemRecord);
  EXPECT_EQ(outcome(fx.db->system.generation()), "<ok>");
  // A new database seals its empty schema as generation 0 and a schema commit seals the current
  // generation plus one. This count is separate from the superblock's, which data commits advance
  // too.
  EXPECT_EQ(*fx.db->system.generation(), 1u);

  auto on_disk = plan_entries(*fx.db);
  ASSERT_EQ(outcome(on_disk), "<ok>");
  EXPECT_EQ(generations(*on_disk), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(fx.db->system.entries, *on_disk);
  EXPECT_EQ(fx.db->system.entry_in_force, on_disk->back());

  // A second schema change drops generation 0 from the plan.
  ASSERT_EQ(outcome(fx.db->create_realm(Nat(2), "r2", "", std::nullopt, Nat(0))), "<ok>");
  ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
  on_disk = plan_entries(*fx.db);
  ASSERT_EQ(outcome(on_disk), "<ok>");
  // The plan is rebuilt from entry_in_force and the new entry, not from the whole old list: with
  // generation 1 in force, the next plan is 1 and 2.
  EXPECT_EQ(generations(*on_disk), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(fx.db->system.entries, *on_disk);

  ASSERT_EQ(outcome(fx.db->close(false)), "<ok>");
  auto reopened = lifecycle_test::open_db(fx.path);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->has_realm(Nat(1)));
  EXPECT_TRUE(reopened->has_realm(Nat(2)));
}

// The plan can hold an unused entry beside the one in force (a publication
// that stopped after the plan write); the next publication must keep the
// entry in force, in the file and in memory alike.
TEST(Commit, RefusedSystemRecordKeepsHandleUsableAndPlanConsistent) {
  CommitFx fx;
  ASSERT_TRUE(fx.db);
  ASSERT_EQ(outcome(fx.db->create_realm(Nat(1), "r1", "", std::nullopt, Nat(0))), "<ok>");
  const uint64_t end = fx.db->storage.len();
  const auto super = fx.db->current_super;
  // The plan is written before the record is appended, so this limit stops the commit midway:
  // generation 1 is in the plan while the database file still refers to generation 0.
  fx.db->max_db_size = end + 16;  // no room for the system record
  auto refused = fx.db->commit();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::Kind::SizeLimit);
  // The append fails before dir.system_off changes, so commit_core returns without latching and
  // leaves schema_dirty set for a later try.
  EXPECT_FALSE(fx.db->state_unclear);
  EXPECT_TRUE(fx.db->schema_dirty);
  EXPECT_EQ(fx.db->storage.len(), end);
  EXPECT_EQ(fx.db->current_super, super);
  auto on_disk = plan_entries(*fx.db);
  ASSERT_EQ(outcome(on_disk), "<ok>");
  EXPECT_EQ(generations(*on_disk), (std::vector<uint64_t>{0, 1}));

  // Reopened, the handle reads both entries of the plan.
  ASSERT_EQ(outcome(fx.db->close(false)), "<ok>");
  // The tight limit was set only on the old handle's field, so the commit below has room again.
  fx.db = lifecycle_test::open_db(fx.path);
  ASSERT_TRUE(fx.db);
  EXPECT_FALSE(fx.db->has_realm(Nat(1)));
  EXPECT_EQ(generations(fx.db->system.entries), (std::vector<uint64_t>{0, 1}));
  const val::Val in_force = fx.db->system.entry_in_force;

  ASSERT_EQ(outcome(fx.db->create_realm(Nat(1), "r1", "", std::nullopt, Nat(0))), "<ok>");
  ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
  on_disk = plan_entries(*fx.db);
  ASSERT_EQ(outcome(on_disk), "<ok>");
  ASSERT_EQ(on_disk->size(), 2u);
  // Generation 0 comes from entry_in_force, a fresh generation 1 is sealed, and the unused
  // generation 1 is left out. Building on the last entry of the list instead would drop the one
  // the file refers to until the superblock is published.
  EXPECT_EQ((*on_disk)[0], in_force);
  EXPECT_EQ(generations(fx.db->system.entries), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(fx.db->system.entries, *on_disk);
  EXPECT_EQ(*fx.db->system.generation(), 1u);

  ASSERT_EQ(outcome(fx.db->close(false)), "<ok>");
  auto reopened = lifecycle_test::open_db(fx.path);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->has_realm(Nat(1)));
}

// Every sync of the commit, one failing at a time: a failure on the database
// file latches the handle, one on the plan's files does not; either way the
// file keeps its published state.
TEST(Commit, FailedSyncLatchesOnlyForTheDatabaseFile) {
  for (bool schema : {false, true}) {
    int main_failures = 0;
    int side_failures = 0;
    // The loop has no upper bound: it ends at the first nth beyond the commit's syncs, where the
    // fault is not reached and the commit succeeds.
    for (uint64_t nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(schema ? "schema" : "data") + " sync " + std::to_string(nth));
      CommitFx fx;
      ASSERT_TRUE(fx.db);
      const auto super = fx.db->current_super;
      if (schema) {
        ASSERT_EQ(outcome(fx.db->create_realm(Nat(1), "r1", "", std::nullopt, Nat(0))), "<ok>");
      }
      ASSERT_EQ(outcome(append_config(*fx.db)), "<ok>");
      // Clears what creation recorded before the fault is armed, so that nth counts from the first
      // sync of the commit.
      fx.fs.reset();
      fx.fs.fail_nth(FaultFs::Op::Sync, nth);
      auto r = fx.db->commit();
      if (r) {
        ASSERT_GT(nth, 2u);  // at least the barrier and the superblock sync
        break;
      }
      std::string failed_path;
      for (const auto& e : fx.fs.events())
        if (e.op == FaultFs::Op::Sync && e.err != 0) failed_path = e.path;
      const bool main_file = failed_path == fx.path;
      ++(main_file ? main_failures : side_failures);
      // A failure while the plan is written returns before the database file is touched. Once the
      // barrier or the superblock is reached, it is unknown what the disk holds, so the handle
      // latches.
      EXPECT_EQ(fx.db->state_unclear, main_file) << failed_path;
      EXPECT_EQ(fx.db->current_super, super);
      if (main_file) {
        EXPECT_EQ(outcome(append_config(*fx.db)), std::string("Orvdb: ") + kUnclearWrite);
        EXPECT_EQ(outcome(fx.db->commit_core()), kUnclearCommit);
        EXPECT_EQ(outcome(fx.db->commit()), kUnclearCommit);
      } else {
        // The retry runs the whole commit again, since the failed one left its work pending; the
        // generation still rises by one only.
        fx.fs.clear_faults();
        EXPECT_EQ(outcome(fx.db->commit()), "<ok>");
        EXPECT_EQ(fx.db->current_super.generation, super.generation + 1);
      }
    }
    EXPECT_EQ(main_failures, 2);  // the barrier and the superblock
    EXPECT_EQ(side_failures > 0, schema);
  }
}

// Two handles without the lock: the one that publishes second finds the
// other's superblock and publishes nothing, not even its plan.
TEST(Commit, ConcurrentWriterIsRefusedBeforeAnythingIsPublished) {
  for (bool schema : {false, true}) {
    SCOPED_TRACE(schema ? "schema" : "data");
    orvtest::TempDir dir;
    const std::string path = lifecycle_test::created_path(dir);
    OpenOptions unlocked;
    unlocked.lock_enabled = false;
    auto a = Db::open_with(path, unlocked);
    auto b = Db::open_with(path, unlocked);
    ASSERT_EQ(outcome(a), "<ok>");
    ASSERT_EQ(outcome(b), "<ok>");
    // Both handles opened at generation g. The commit of a makes it g + 1 in the file, while b
    // still remembers g, and that difference is what the check finds.
    const uint64_t g = (*b)->current_super.generation;
    ASSERT_EQ(outcome(append_config(**a)), "<ok>");
    ASSERT_EQ(outcome((*a)->commit()), "<ok>");
    const std::string file = orvtest::read_file(path);
    const std::string plan = orvtest::read_file((*b)->system.layout_path);

    if (schema) {
      ASSERT_EQ(outcome((*b)->create_realm(Nat(1), "r1", "", std::nullopt, Nat(0))), "<ok>");
    }
    ASSERT_EQ(outcome(append_config(**b)), "<ok>");
    auto r = (*b)->commit();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Locked);
    EXPECT_NE(r.error().message().find("concurrent writer detected: the file has superblock generation " +
                                       std::to_string(g + 1)),
              std::string::npos)
        << r.error().message();
    // commit_core only passes this error on, so it is the writer check itself that latches the
    // handle.
    EXPECT_TRUE((*b)->state_unclear);
    // The block b had buffered must be gone: it was placed from b's outdated end of file, and
    // writing it at close would damage what a committed.
    EXPECT_EQ((*b)->storage.buffered(), 0u);
    EXPECT_EQ(outcome((*b)->close(false)), "<ok>");
    EXPECT_EQ(orvtest::read_file(path), file);
    EXPECT_EQ(orvtest::read_file((*b)->system.layout_path), plan);
  }
}

// commit_core tests closed, then read-only, then the latch, before it does any work. The latch is
// set by hand here, and cleared before the close so that the last refusal comes from the closed
// handle alone.
TEST(Commit, RefusalsOfClosedReadOnlyAndLatchedHandles) {
  orvtest::TempDir dir;
  const std::string path = lifecycle_test::created_path(dir);
  {
    auto ro = lifecycle_test::open_db(path, true);
    ASSERT_TRUE(ro);
    EXPECT_EQ(outcome(ro->commit()),
              "Orvdb: database is opened read-only (readonly=True); commit is not possible");
  }
  auto db = lifecycle_test::open_db(path);
  ASSERT_TRUE(db);
  db->state_unclear = true;
  EXPECT_EQ(outcome(db->commit()), kUnclearCommit);
  db->state_unclear = false;
  ASSERT_EQ(outcome(db->close(false)), "<ok>");
  EXPECT_EQ(outcome(db->commit()), "Orvdb: database is closed");
}

}  // namespace
}  // namespace orvdb::db
