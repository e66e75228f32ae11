/*
 * Checks what closing a database handle leaves in the file, the lock, the caches and the handle
 * itself. The tests work on a database in a temporary directory, change it through a handle, close
 * that handle, and then compare raw bytes, decoded superblock slots or a fresh open with values
 * recorded before the close. Failures come from a tight size limit, from the latch set by hand, or
 * from a FaultFs that fails a chosen sync or write. What a failed close must do depends on
 * state_unclear: with it set the handle ends up closed and unlocked, without it the handle stays
 * open and locked.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/platform/platform.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/db.h"
#include "engine/storage/flush_mode.h"
#include "engine/storage/format.h"
#include "engine/storage/mempot.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

namespace fsys = std::filesystem;
using nat::Nat;
using platform::FaultFs;
using lifecycle_test::append_config;
using lifecycle_test::file_slots;
using lifecycle_test::kUnclearCommit;
using lifecycle_test::outcome;

// Cuts the file off at kBlocksStart, so a test can show that the superblocks kept their bytes even
// though blocks were added behind them.
std::string superblock_area(const std::string& path) {
  return orvtest::read_file(path).substr(0, format::kBlocksStart);
}

// Whether another writer could take the lock now.
bool lock_free(const std::string& path) {
  auto l = platform::DbLock::acquire(path, 0, true);
  return l.has_value();
}

TEST(Close, WithCommitLeavesBothSlotsDescribingTheSameState) {
  orvtest::TempDir dir;
  auto db = lifecycle_test::create_db(dir);
  ASSERT_TRUE(db);
  const std::string path = db->path;
  ASSERT_EQ(outcome(append_config(*db)), "<ok>");
  ASSERT_EQ(outcome(db->commit()), "<ok>");
  // This second change is still uncommitted, so the close has to publish it itself before it
  // copies the superblock into the other slot.
  ASSERT_EQ(outcome(append_config(*db)), "<ok>");
  ASSERT_EQ(outcome(db->close(true)), "<ok>");
  EXPECT_TRUE(db->closed);
  EXPECT_TRUE(lock_free(path));

  const Slots slots = file_slots(path);
  ASSERT_TRUE(slots[0].state && slots[1].state);
  const auto& a = *slots[0].state;
  const auto& b = *slots[1].state;
  EXPECT_EQ(a.commit_boundary, b.commit_boundary);
  EXPECT_EQ(a.next_block_id, b.next_block_id);
  EXPECT_EQ(a.dir_root, b.dir_root);
  EXPECT_EQ(a.checkpoint, b.checkpoint);
  // Which slot is the newer one depends on how many superblocks were written before, so the
  // smaller generation is taken from the larger; a plain a - b could wrap around in unsigned
  // arithmetic. The difference is 1 because the copy is the very next superblock after the
  // commit's.
  EXPECT_EQ(std::max(a.generation, b.generation) - std::min(a.generation, b.generation), 1u);
  // The boundary reaches the end of the file: the close left no uncommitted bytes behind the last
  // commit.
  EXPECT_EQ(a.commit_boundary, fsys::file_size(path));
  const Judgement j = judge_superblocks(slots, fsys::file_size(path));
  EXPECT_TRUE(j.usable);
  EXPECT_TRUE(j.clean) << j.problems.value_or("");

  auto reopened = lifecycle_test::open_db(path);
  ASSERT_TRUE(reopened);
  // Other handles of the process may leave notes of their own here.
  for (const auto& w : reopened->warnings) EXPECT_EQ(w.find("superblock"), std::string::npos) << w;
}

// A handle that never published leaves the superblocks as they are, whether
// it was asked to commit or is read-only.
TEST(Close, HandleThatNeverWroteLeavesTheFileAlone) {
  orvtest::TempDir dir;
  const std::string path = lifecycle_test::created_path(dir);
  for (bool readonly : {false, true}) {
    SCOPED_TRACE(readonly ? "read-only" : "writable");
    const std::string before = orvtest::read_file(path);
    auto db = lifecycle_test::open_db(path, readonly);
    ASSERT_TRUE(db);
    // Both passes ask for a commit but stop at different points: the read-only handle skips the
    // whole commit branch, while the writable one runs a commit with nothing to publish and then
    // finds super_written false, which rules out the second copy.
    ASSERT_EQ(outcome(db->close(true)), "<ok>");
    EXPECT_FALSE(db->super_written);
    EXPECT_EQ(orvtest::read_file(path), before);
  }
}

TEST(Close, WithoutCommitUnderTheLockWritesTheBufferButNoSuperblock) {
  orvtest::TempDir dir;
  const std::string path = lifecycle_test::created_path(dir);
  auto db = lifecycle_test::open_db(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->lock.held());
  const uint64_t boundary = db->current_super.commit_boundary;
  const std::string supers = superblock_area(path);
  ASSERT_EQ(outcome(append_config(*db)), "<ok>");
  ASSERT_GT(db->storage.buffered(), 0u);
  // The length counts bytes still in the buffer, so it is already the size the file must have once
  // close has written them out. The check above makes sure there is something buffered to write.
  const uint64_t end = db->storage.len();
  ASSERT_EQ(outcome(db->close(false)), "<ok>");
  EXPECT_EQ(fsys::file_size(path), end);
  EXPECT_EQ(superblock_area(path), supers);

  // The next writer cuts the uncommitted tail.
  auto again = lifecycle_test::open_db(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(fsys::file_size(path), boundary);
}

TEST(Close, WithoutTheLockTheBufferIsDiscarded) {
  orvtest::TempDir dir;
  const std::string path = lifecycle_test::created_path(dir);
  OpenOptions options;
  // Without locking the handle neither holds the lock nor counts as exempt from it, which is the
  // case where release_file drops the buffer before closing the storage.
  options.lock_enabled = false;
  auto opened = Db::open_with(path, options);
  ASSERT_EQ(outcome(opened), "<ok>");
  auto db = std::move(*opened);
  ASSERT_FALSE(db->lock.held());
  const std::string before = orvtest::read_file(path);
  ASSERT_EQ(outcome(append_config(*db)), "<ok>");
  ASSERT_EQ(outcome(db->close(false)), "<ok>");
  EXPECT_EQ(orvtest::read_file(path), before);

  // Nothing was left behind that would block the next open without lock.
  auto again = Db::open_with(path, options);
  EXPECT_EQ(outcome(again), "<ok>");
}

// Without the lock another writer may have published since this handle's
// last commit: the copy of this handle's superblock would overwrite it.
TEST(Close, SecondSuperblockIsSkippedAfterAnotherWriter) {
  orvtest::TempDir dir;
  const std::string path = lifecycle_test::created_path(dir);
  OpenOptions unlocked;
  unlocked.lock_enabled = false;
  auto b = Db::open_with(path, unlocked);
  ASSERT_EQ(outcome(b), "<ok>");
  ASSERT_EQ(outcome(append_config(**b)), "<ok>");
  ASSERT_EQ(outcome((*b)->commit()), "<ok>");

  // This handle opens after the first one's commit and publishes on top of it, so the state held
  // by the first handle is now out of date.
  auto a = Db::open_with(path, unlocked);
  ASSERT_EQ(outcome(a), "<ok>");
  ASSERT_EQ(outcome(append_config(**a)), "<ok>");
  ASSERT_EQ(outcome((*a)->commit()), "<ok>");
  const auto published = (*a)->current_super;
  // Closing without commit keeps this handle from writing a second copy of its own, so the bytes
  // read next are exactly what its commit left.
  ASSERT_EQ(outcome((*a)->close(false)), "<ok>");
  const std::string file = orvtest::read_file(path);

  // Another writer is a reason to skip the copy, not an error: the close still succeeds and lets
  // go of the file.
  EXPECT_EQ(outcome((*b)->close(true)), "<ok>");
  EXPECT_TRUE((*b)->closed);
  EXPECT_EQ(orvtest::read_file(path), file);
  auto reopened = lifecycle_test::open_db(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->current_super, published);
}

TEST(Close, SecondCloseDoesNothing) {
  orvtest::TempDir dir;
  auto db = lifecycle_test::create_db(dir);
  ASSERT_TRUE(db);
  const std::string path = db->path;
  ASSERT_EQ(outcome(db->close(true)), "<ok>");
  const std::string after = orvtest::read_file(path);
  // The closed flag is tested before the commit request is looked at, so both forms of the call
  // return early and succeed.
  EXPECT_EQ(outcome(db->close(true)), "<ok>");
  EXPECT_EQ(outcome(db->close(false)), "<ok>");
  EXPECT_EQ(orvtest::read_file(path), after);
  EXPECT_EQ(outcome(append_config(*db)), "Orvdb: database is closed");
}

TEST(Close, EmptiesAndUnregistersTheCaches) {
  orvtest::TempDir dir;
  auto db = lifecycle_test::create_db(dir);
  ASSERT_TRUE(db);
  // Counted with this handle already registered. Only the difference is compared later, as other
  // handles in the process may be registered too.
  const size_t registered = mempot::POT.registered();
  {
    // The entry gives the close something to empty. The inner scope ends this guard before close
    // takes its own on the same caches.
    CacheGuard g(*db->caches);
    g->field_meta["probe"] = nullptr;
  }
  ASSERT_EQ(outcome(db->close(false)), "<ok>");
  EXPECT_EQ(mempot::POT.registered(), registered - 1);
  CacheGuard g(*db->caches);
  EXPECT_EQ(g->accounted_bytes(), 0u);
  EXPECT_TRUE(g->field_meta.empty());
}

// A commit that fails without latching leaves the handle open for another
// try; one that latches closes it.
TEST(Close, FailedCommitClosesOnlyALatchedHandle) {
  orvtest::TempDir dir;
  auto db = lifecycle_test::create_db(dir);
  ASSERT_TRUE(db);
  const std::string path = db->path;
  ASSERT_EQ(outcome(db->create_realm(Nat(1), "r1", "", std::nullopt, Nat(0))), "<ok>");
  db->max_db_size = db->storage.len() + 16;  // no room for the system record
  // The size limit stops the commit without setting state_unclear, so close returns the error and
  // keeps both file and lock for another try.
  auto refused = db->close(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::Kind::SizeLimit);
  EXPECT_FALSE(db->closed);
  EXPECT_FALSE(lock_free(path));

  // Setting the latch by hand makes the next commit fail with the unclear-state error although the
  // size limit is still in place; close then releases the file and the lock.
  db->state_unclear = true;
  EXPECT_EQ(outcome(db->close(true)), kUnclearCommit);
  EXPECT_TRUE(db->closed);
  EXPECT_TRUE(lock_free(path));
  EXPECT_EQ(outcome(db->close(true)), "<ok>");
}

TEST(Close, FailedSyncInTheLastCommitClosesTheHandle) {
  orvtest::TempDir dir;
  FaultFs fs;
  // Installed before the database is created, so that its file goes through the FaultFs. The
  // handle is declared later and is therefore destroyed first, while the FaultFs still exists.
  platform::ScopedFs scoped(fs);
  auto db = lifecycle_test::create_db(dir);
  ASSERT_TRUE(db);
  const std::string path = db->path;
  const Slots before = file_slots(path);
  ASSERT_EQ(outcome(append_config(*db)), "<ok>");
  // Armed only after creation and the append, so the sync that fails is one made by the closing
  // commit.
  fs.fail_nth(FaultFs::Op::Sync, 1);
  auto r = db->close(true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(db->state_unclear);
  EXPECT_TRUE(db->closed);
  EXPECT_TRUE(lock_free(path));
  fs.clear_faults();
  const Slots after = file_slots(path);
  ASSERT_TRUE(before[0].state && after[0].state && before[1].state && after[1].state);
  // The commit failed before it changed a superblock, so both slots still hold the state recorded
  // before the append.
  EXPECT_EQ(*after[0].state, *before[0].state);
  EXPECT_EQ(*after[1].state, *before[1].state);
}

// The second superblock is the one write of its own in a close; when it
// fails the handle is closed and latched.
TEST(Close, FailedSecondSuperblockLatchesAndCloses) {
  orvtest::TempDir dir;
  FaultFs fs;
  platform::ScopedFs scoped(fs);
  auto db = lifecycle_test::create_db(dir);
  ASSERT_TRUE(db);
  const std::string path = db->path;
  ASSERT_EQ(outcome(append_config(*db)), "<ok>");
  // With everything committed here, the commit inside close has nothing left to write, and the
  // first write to fail is that of the second superblock.
  ASSERT_EQ(outcome(db->commit()), "<ok>");
  const auto published = db->current_super;
  fs.fail_nth(FaultFs::Op::Write, 1);
  auto r = db->close(true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(db->state_unclear);
  EXPECT_TRUE(db->closed);
  fs.clear_faults();
  // The commit stands: the next open uses the published superblock.
  auto reopened = lifecycle_test::open_db(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->current_super, published);
}

// A closing commit flushes a directory tail of kCloseFlushEntries entries or
// more, even when every block was committed before, so that the next open
// reads the root instead of scanning; a shorter tail, and a close without
// commit, leave the tail to the next open's scan. Nothing read changes.
TEST(Close, WithCommitFlushesALongDirectoryTail) {
  struct Case {
    uint64_t puts;
    bool close_commits;
    uint64_t tail_after;
  };
  // The cases sit on both sides of the threshold: one entry fewer stays in the tail, exactly
  // kCloseFlushEntries is flushed down to 0, and the same number stays when the close does not
  // commit.
  const Case cases[] = {
      {kCloseFlushEntries - 1, true, kCloseFlushEntries - 1},
      {kCloseFlushEntries, true, 0},
      {kCloseFlushEntries, false, kCloseFlushEntries},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.puts) + (c.close_commits ? " puts, close with commit" : " puts, close without"));
    orvtest::TempDir dir;
    auto db = lifecycle_test::create_db(dir);
    ASSERT_TRUE(db);
    const std::string path = db->path;
    ASSERT_EQ(outcome(db->create_realm(Nat(1), "r", "", std::nullopt, Nat(0))), "<ok>");
    for (uint64_t i = 1; i <= c.puts; ++i) {
      std::vector<sparse::CellInput> one;
      // The second coordinate is i itself, so no put overwrites an earlier one, while the first
      // cycles through three values: i = 1, 2, 3 gives 2, 3, 1.
      one.push_back(sparse::CellInput{Nat(1 + i % 3), Nat(i), val::Val(static_cast<int64_t>(i)), false,
                                         static_cast<uint8_t>(codec::TypeCode::U64)});
      ASSERT_EQ(outcome(db->put_points(Nat(1), std::move(one), 0, true, 1)), "<ok>");
    }
    ASSERT_EQ(db->dir.pending_entries, c.puts);
    ASSERT_EQ(outcome(db->close(c.close_commits)), "<ok>");
    for (bool full_scan : {false, true}) {
      OpenOptions o;
      o.full_scan = full_scan;
      auto r = Db::open_with(path, o);
      ASSERT_TRUE(r) << r.error().to_string();
      Db& re = **r;
      // The tail length is compared only for the normal open; after a full scan just the values
      // have to match.
      if (!full_scan) {
        EXPECT_EQ(re.dir.pending_entries, c.tail_after);
      }
      for (uint64_t i = 1; i <= c.puts; ++i) {
        auto got = re.get_cell_value(Nat(1), Nat(1 + i % 3), Nat(i), 0);
        ASSERT_TRUE(got && *got) << i;
        EXPECT_EQ(**got, val::Val(static_cast<int64_t>(i)));
      }
      // Closed without commit, since a committing close would flush a long tail and change the
      // file before the full-scan pass opens it.
      EXPECT_EQ(outcome(re.close(false)), "<ok>");
    }
  }
}

}  // namespace
}  // namespace orvdb::db
