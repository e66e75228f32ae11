/*
 * Exercises the superblock code on three levels: decoding the bytes of a slot, judging a pair of
 * slots against a file length, and driving StorageDb handles through commits, I/O faults and
 * competing writers. Slots are built by hand and written at offset 0, and a handle is then put on
 * one of them by setting its fields, without a real open. A competing writer is a second handle
 * over the same file, with neither holding the lock unless a test takes it. After a commit the
 * slots are read back through a separate read-only handle, so the comparison is with the file and
 * not with the committing handle's memory.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/platform/platform.h"
#include "engine/storage/db.h"
#include "engine/storage/db_testutil.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

namespace fsys = std::filesystem;
using db_test::kStart;
using platform::FaultFs;

// Repeats the end of the message built in check_no_concurrent_writer word for word; the two have
// to change together.
constexpr char kLockedTail[] =
    ". The database was opened with lock=False; nothing was committed and the commit boundary of the other writer "
    "was left unchanged. Use the lock for writers and readonly=True for readers";

// The error's own message, without its kind (or "<ok>").
std::string plain_message(const auto& r) { return r ? std::string("<ok>") : r.error().message(); }

// A state with just enough set to be told apart. created_ns and reserved are nonzero so that a
// commit that fails to carry them over is noticed.
format::SuperState super(uint64_t generation, uint64_t boundary) {
  format::SuperState s;
  s.generation = generation;
  s.commit_boundary = boundary;
  s.next_block_id = 1;
  s.created_ns = 1700000000000000000ULL;
  s.reserved = 7;
  return s;
}

// The superblock area holding the given slots (zeros for an absent one).
std::vector<uint8_t> area(std::optional<format::SuperState> s0, std::optional<format::SuperState> s1) {
  // kStart bytes hold exactly the two slots. An absent slot stays zero and decodes as an unknown
  // file signature.
  std::vector<uint8_t> a(kStart, 0);
  if (s0) std::ranges::copy(format::pack_super(*s0), a.begin());
  if (s1) std::ranges::copy(format::pack_super(*s1), a.begin() + format::kSuperSize);
  return a;
}

// These two build slots without any bytes, so the judgement can be tested apart from decoding.
// Damage texts given here must start like the real ones, because judge_superblocks matches on
// their beginnings.
SlotState decoded(format::SuperState s) { return SlotState{s, {}}; }
SlotState damaged(std::string why) { return SlotState{std::nullopt, std::move(why)}; }

// Makes the handle stand on `s` in `slot`, as an open would.
void adopt(StorageDb& db, const format::SuperState& s, uint64_t slot) {
  db.active_slot = slot;
  db.current_super = s;
  // No commit has happened on this handle yet, so there is no previous superblock; a leftover one
  // would blur the checks after the first commit.
  db.previous_super.reset();
  db.pending_checkpoint = s.checkpoint;
  db.data_end = s.commit_boundary;
  db.next_block_id = s.next_block_id;
}

// Fills a pattern that wraps at 256 and depends on the seed: seed 1 gives 1, 12, 23 and so on, so
// blocks with different seeds differ from their first byte.
std::vector<uint8_t> payload(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 11);
  return v;
}

// A database file whose slot 0 holds generation 4 at the end of the
// superblock area (slot 1 zero), and a writable handle standing on it.
struct SuperFx {
  orvtest::TempDir dir;
  std::unique_ptr<StorageDb> db = db_test::make_db(dir.path());
  format::SuperState base = super(4, kStart);

  // Writes the slots straight into the file and then aligns the handle with them. If the database
  // could not be made it returns early, which is why the tests check fx.db before using it.
  SuperFx() {
    EXPECT_TRUE(db);
    if (!db) return;
    auto w = db->storage.write_file_at(area(base, std::nullopt), 0);
    EXPECT_TRUE(w) << plain_message(w);
    adopt(*db, base, 0);
  }
  fsys::path path() const { return dir / db_test::kDbName; }

  // Another handle over the same file, standing on the same superblock.
  std::unique_ptr<StorageDb> second(bool readonly = false) const {
    // adopt gives this handle generation 4 in memory whatever the file holds by now, so call it
    // before the other handle commits if both are to start level.
    auto other = db_test::reopen(path(), std::nullopt, readonly);
    EXPECT_TRUE(other);
    if (other) adopt(*other, base, 0);
    return other;
  }
  // Returns the offset of the new block, which may still sit in the write buffer. 0 signals
  // failure and cannot be mistaken for a block, as those start at 8192.
  uint64_t append(StorageDb& h, uint8_t seed) {
    auto r = h.append_block_limit(format::kData, {payload(100, seed)}, 0, std::nullopt);
    EXPECT_TRUE(r) << plain_message(r);
    return r ? r->first : 0;
  }
  // Appends one block and publishes it as a commit does.
  void commit_one(StorageDb& h, uint8_t seed) {
    append(h, seed);
    // The flush has to come before commit_super, which publishes data_end; otherwise the boundary
    // would cover bytes that are not in the file yet.
    auto f = h.storage.flush();
    ASSERT_TRUE(f) << plain_message(f);
    auto c = h.commit_super();
    ASSERT_TRUE(c) << plain_message(c);
  }
  // Opens a new read-only handle each time, so the result shows what reached the file. On a failed
  // read it returns two empty slots, which then fail the caller's comparison.
  Slots on_disk() const {
    auto st = db_test::reopen(path(), std::nullopt, true);
    EXPECT_TRUE(st);
    auto s = read_slots(st->storage);
    EXPECT_TRUE(s) << plain_message(s);
    return s ? *s : Slots{};
  }
};

// ---- Slot decoding ----

TEST(Slots, DecodingReportsEachKindOfDamage) {
  auto valid = area(super(3, 9000), super(4, 9100));
  // Overwrites bytes of slot 0 in a valid area. With reseal the CRC over the first 4092 bytes is
  // stored again in the last four, so a check behind the CRC can be reached; without it the CRC
  // itself is what fails.
  auto patched = [&](size_t at, std::vector<uint8_t> bytes, bool reseal) {
    auto a = valid;
    std::ranges::copy(bytes, a.begin() + at);
    if (reseal) format::put_u32(a.data() + 4092, format::crc32({a.data(), 4092}));
    return a;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string damage;  // of slot 0; empty: decodes
  };
  // The signature and version cases are resealed, so their messages cannot come from a CRC error.
  // The version is printed as numbers for 0, 27, 1 but as text when its bytes are digits, hence
  // ORVDB123. The cut case has 4095 bytes, one short of a slot.
  const Case cases[] = {
      {"empty area", {}, "superblock incomplete"},
      {"cut inside the slot", std::vector<uint8_t>(valid.begin(), valid.begin() + 4095), "superblock incomplete"},
      {"zeros", std::vector<uint8_t>(kStart, 0), "unknown file signature"},
      {"fifth byte", patched(4, {'X'}, true), "unknown file signature"},
      {"text", orvtest::bytes(std::string(kStart, 'a')), "unknown file signature"},
      {"older version", patched(5, {0, 27, 1}, true), "unsupported file format ORVDB 0.27.1 (expected ORVDB 0.28.2)"},
      {"digits as version", patched(5, {'1', '2', '3'}, true),
       "unsupported file format ORVDB123 (expected ORVDB 0.28.2)"},
      {"CRC", patched(100, {1}, false), "superblock CRC mismatch"},
      {"header word", patched(8, {1}, true), "wrong Orvdb format ORVDB 0.28.2, expected 0.28.2"},
      {"size field", patched(12, {0, 0x20}, true), "unknown superblock size"},
      {"valid", valid, ""},
  };
  for (const auto& c : cases) {
    SlotState s = slots_from_bytes(c.bytes, 0);
    if (c.damage.empty()) {
      ASSERT_TRUE(s.state) << c.name << ": " << s.damage;
      EXPECT_EQ(*s.state, super(3, 9000)) << c.name;
    } else {
      EXPECT_FALSE(s.state) << c.name;
      EXPECT_EQ(s.damage, c.damage) << c.name;
    }
  }
}

TEST(Slots, SlotOneLiesAfterSlotZero) {
  auto a = area(std::nullopt, super(9, 12000));
  SlotState s0 = slots_from_bytes(a, 0);
  SlotState s1 = slots_from_bytes(a, 1);
  EXPECT_EQ(s0.damage, "unknown file signature");
  ASSERT_TRUE(s1.state) << s1.damage;
  EXPECT_EQ(*s1.state, super(9, 12000));
  // Slot 1 needs its whole 4096 bytes after the first 4096.
  a.resize(kStart - 1);
  EXPECT_EQ(slots_from_bytes(a, 1).damage, "superblock incomplete");
  EXPECT_EQ(slots_from_bytes(a, 0).damage, "unknown file signature");  // slot 0 is whole
}

TEST(Slots, ReadSlotsReadsOnlyTheVisibleArea) {
  orvtest::TempDir dir;
  auto db = db_test::make_db(dir.path());
  ASSERT_TRUE(db);
  auto w = db->storage.write_file_at(area(super(1, kStart), super(2, kStart)), 0);
  ASSERT_TRUE(w) << plain_message(w);
  auto slots = read_slots(db->storage);
  ASSERT_TRUE(slots) << plain_message(slots);
  EXPECT_EQ((*slots)[0].state, super(1, kStart));
  EXPECT_EQ((*slots)[1].state, super(2, kStart));

  // A view shorter than the area leaves slot 1 incomplete.
  auto fd = platform::open_existing((dir / db_test::kDbName).string(), false);
  ASSERT_TRUE(fd);
  // The Storage takes over the released descriptor and gets its view length separately from the
  // file's real size. 5000 bytes cover slot 0 and just 904 bytes of slot 1.
  storage::Storage short_view(fd->release(), 5000, platform::Durability::Fsync, true);
  slots = read_slots(short_view);
  ASSERT_TRUE(slots) << plain_message(slots);
  EXPECT_EQ((*slots)[0].state, super(1, kStart));
  EXPECT_EQ((*slots)[1].damage, "superblock incomplete");
}

// ---- Judgement ----

TEST(Judge, TableOfCases) {
  const SlotState zeros = damaged("unknown file signature");
  const SlotState foreign = damaged("unsupported file format ORVDB 0.27.1 (expected ORVDB 0.28.2)");
  const SlotState crc = damaged("superblock CRC mismatch");
  struct Case {
    const char* name;
    Slots slots;
    uint64_t file_len;
    bool usable;
    uint64_t slot;  // when usable
    bool newest;
    bool clean;
    std::optional<std::string> problems;
  };
  // Boundary 4096 is smaller than the file but inside the superblock area, so it counts as outside
  // as well. In the fallback case generation 2 ends at 20000 in a file of 10000 bytes, so
  // generation 1 at 9000 is used with newest false. At both limits, 8192 is the start of the
  // blocks and the file length at once and is still accepted.
  const Case cases[] = {
      {"clean", {decoded(super(0, kStart)), decoded(super(1, 9000))}, 9000, true, 1, true, true, std::nullopt},
      {"clean, slot 0 newer", {decoded(super(8, 9600)), decoded(super(7, 9000))}, 9600, true, 0, true, true,
       std::nullopt},
      {"both zero",
       {zeros, zeros},
       kStart,
       false,
       0,
       false,
       false,
       "not an Orvdb 0.28.2 database file; superblock slot 0 damaged (unknown file signature); superblock slot 1 "
       "damaged (unknown file signature)"},
      {"other format and zeros",
       {foreign, zeros},
       kStart,
       false,
       0,
       false,
       false,
       "not an Orvdb 0.28.2 database file; superblock slot 0 damaged (unsupported file format ORVDB 0.27.1 "
       "(expected ORVDB 0.28.2)); superblock slot 1 damaged (unknown file signature)"},
      {"both damaged",
       {zeros, crc},
       kStart,
       false,
       0,
       false,
       false,
       "both superblocks damaged; superblock slot 0 damaged (unknown file signature); superblock slot 1 damaged "
       "(superblock CRC mismatch)"},
      {"one slot damaged",
       {decoded(super(5, 9000)), zeros},
       9000,
       true,
       0,
       true,
       false,
       "superblock slot 1 damaged (unknown file signature)"},
      {"newest beyond the file, fallback",
       {decoded(super(1, 9000)), decoded(super(2, 20000))},
       10000,
       true,
       0,
       false,
       false,
       "newest superblock (slot 1, generation 2) points to commit boundary 20000 outside the file (10000 bytes; "
       "file truncated?)"},
      {"newest inside the superblock area, no fallback",
       {crc, decoded(super(2, 4096))},
       10000,
       false,
       0,
       false,
       false,
       "superblock slot 0 damaged (superblock CRC mismatch); newest superblock (slot 1, generation 2) points to "
       "commit boundary 4096 outside the file (10000 bytes; file truncated?)"},
      {"both beyond the file",
       {decoded(super(1, 12000)), decoded(super(2, 20000))},
       10000,
       false,
       0,
       false,
       false,
       "newest superblock (slot 1, generation 2) points to commit boundary 20000 outside the file (10000 bytes; "
       "file truncated?)"},
      {"newest ends before the older",
       {decoded(super(4, 10000)), decoded(super(5, 9000))},
       10000,
       true,
       1,
       true,
       false,
       "superblocks inconsistent: slot 1 (generation 5) ends at byte 9000, slot 0 (generation 4) at byte 10000"},
      {"equal generations, different ends",
       {decoded(super(3, 9000)), decoded(super(3, 9600))},
       9600,
       true,
       0,
       true,
       false,
       "superblocks inconsistent: slot 0 (generation 3) ends at byte 9000, slot 1 (generation 3) at byte 9600"},
      {"boundary at both limits", {decoded(super(0, kStart)), decoded(super(1, kStart))}, kStart, true, 1, true, true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    Judgement j = judge_superblocks(c.slots, c.file_len);
    EXPECT_EQ(j.usable, c.usable) << c.name;
    EXPECT_EQ(j.problems, c.problems) << c.name;
    EXPECT_EQ(j.newest, c.newest) << c.name;
    EXPECT_EQ(j.clean, c.clean) << c.name;
    // Slot and state mean nothing in an unusable judgement, so they are compared only when the
    // case expects a usable one.
    if (c.usable) {
      EXPECT_EQ(j.slot, c.slot) << c.name;
      EXPECT_EQ(j.state, *c.slots[c.slot].state) << c.name;
    }
  }
}

TEST(Judge, TextFileIsNotAnOrvdbFile) {
  orvtest::TempDir dir;
  auto db = db_test::make_db(dir.path());
  ASSERT_TRUE(db);
  // 12288 bytes of filler behind the note cover both slots, so each fails on its signature and not
  // for being too short.
  const std::string text(3 * 4096, 'x');
  auto w = db->storage.write_file_at(orvtest::bytes("Hello, this is just a note.\n" + text), 0);
  ASSERT_TRUE(w) << plain_message(w);
  auto reread = db_test::reopen(dir / db_test::kDbName, std::nullopt, true);
  ASSERT_TRUE(reread);
  auto slots = read_slots(reread->storage);
  ASSERT_TRUE(slots) << plain_message(slots);
  Judgement j = judge_superblocks(*slots, reread->storage.len());
  EXPECT_FALSE(j.usable);
  EXPECT_EQ(j.problems, "not an Orvdb 0.28.2 database file; superblock slot 0 damaged (unknown file signature); "
                        "superblock slot 1 damaged (unknown file signature)");
}

// ---- Superblock publication ----

TEST(CommitSuper, AlternatesSlotsAndCountsGenerations) {
  SuperFx fx;
  ASSERT_TRUE(fx.db);
  StorageDb& db = *fx.db;
  // Arbitrary values that no block has to match; the test only looks for them in the published
  // superblock.
  db.pending_checkpoint = 8200;
  db.dir.root_off = 8300;

  fx.commit_one(db, 1);
  const format::SuperState first = db.current_super;
  EXPECT_EQ(db.active_slot, 1u);
  EXPECT_TRUE(db.super_written);
  EXPECT_EQ(db.previous_super, fx.base);
  EXPECT_EQ(first.generation, 5u);
  EXPECT_EQ(first.commit_boundary, db.data_end);
  EXPECT_EQ(first.commit_boundary, db.storage.len());
  // The base starts at id 1 and one block was appended, so the next free id is 2.
  EXPECT_EQ(first.next_block_id, 2u);
  EXPECT_EQ(first.checkpoint, 8200u);
  EXPECT_EQ(first.dir_root, 8300u);
  EXPECT_EQ(first.created_ns, fx.base.created_ns);
  EXPECT_EQ(first.reserved, 7u);
  EXPECT_GT(first.committed_ns, 0u);
  Slots disk = fx.on_disk();
  EXPECT_EQ(disk[0].state, fx.base);  // the slot in force stays as it was
  EXPECT_EQ(disk[1].state, first);

  fx.commit_one(db, 2);
  EXPECT_EQ(db.active_slot, 0u);
  EXPECT_EQ(db.current_super.generation, 6u);
  EXPECT_EQ(db.previous_super, first);
  disk = fx.on_disk();
  EXPECT_EQ(disk[0].state, db.current_super);
  EXPECT_EQ(disk[1].state, first);
  // The two slots a normal pair of commits leaves behind must be judged clean, or the next open
  // would report a problem.
  Judgement j = judge_superblocks(disk, fsys::file_size(fx.path()));
  EXPECT_TRUE(j.usable && j.newest && j.clean) << j.problems.value_or("");
  EXPECT_EQ(j.slot, 0u);
}

TEST(CommitSuper, FailedSyncLatchesHandleAndStorage) {
  SuperFx fx;
  ASSERT_TRUE(fx.db);
  StorageDb& db = *fx.db;
  fx.append(db, 1);
  ASSERT_TRUE(db.storage.flush());
  {
    FaultFs faults;
    // Declared after faults so that it is destroyed first. Both end with this block, so the
    // refusals checked below come from latched state and not from a fault still in place.
    platform::ScopedFs guard(faults);
    faults.fail_nth(FaultFs::Op::Sync, 1, EIO);
    auto r = db.commit_super();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Io);
    // One sync and no second attempt: after a failed one, a later success would say nothing about
    // the bytes lost before.
    EXPECT_EQ(faults.count(FaultFs::Op::Sync), 1u);
  }
  EXPECT_TRUE(db.state_unclear);
  EXPECT_TRUE(db.storage.is_failed());
  // Nothing flipped: the handle still stands on the old superblock.
  EXPECT_EQ(db.active_slot, 0u);
  EXPECT_EQ(db.current_super, fx.base);
  EXPECT_FALSE(db.super_written);
  auto a = db.append_block_limit(format::kData, {payload(8, 3)}, 0, std::nullopt);
  // The append is refused by state_unclear, the flag set when the sync failed.
  EXPECT_EQ(plain_message(a), "security state unclear; reopen the database");
  // The storage refuses on its own too, so no later path can publish.
  EXPECT_FALSE(db.commit_super());
}

TEST(CommitSuper, FailedWriteLeavesTheSlotInForce) {
  SuperFx fx;
  ASSERT_TRUE(fx.db);
  StorageDb& db = *fx.db;
  fx.append(db, 1);
  ASSERT_TRUE(db.storage.flush());
  {
    FaultFs faults;
    platform::ScopedFs guard(faults);
    faults.fail_nth(FaultFs::Op::Write, 1, ENOSPC);
    auto r = db.commit_super();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Io);
    // The failed write ends the commit before any sync, so there is no doubt about the disk beyond
    // the spare slot.
    EXPECT_EQ(faults.count(FaultFs::Op::Sync), 0u);
  }
  EXPECT_EQ(db.active_slot, 0u);
  EXPECT_EQ(db.current_super, fx.base);
  // The write was aimed at slot 1, so slot 0 must still hold the base superblock.
  EXPECT_EQ(fx.on_disk()[0].state, fx.base);
}

// ---- Writer guard ----

TEST(WriterGuard, LockHolderNeverReadsTheSlots) {
  SuperFx fx;
  ASSERT_TRUE(fx.db);
  auto other = fx.second();
  ASSERT_TRUE(other);
  fx.commit_one(*other, 9);  // would be a concurrent writer if the slots were read
  // The order matters: the first round takes the lock, the second releases it again and sets
  // exempt, so each of the two conditions is tested without the other.
  for (bool exempt : {false, true}) {
    StorageDb& db = *fx.db;
    if (exempt) {
      db.lock.release();
      db.lock.exempt = true;
    } else {
      auto lock = platform::DbLock::acquire(fx.path().string(), 0, true);
      ASSERT_TRUE(lock) << plain_message(lock);
      db.lock = std::move(*lock);
    }
    // Installed after the lock has been acquired, so the file operations of the acquisition are
    // not counted.
    FaultFs faults;
    platform::ScopedFs guard(faults);
    auto r = db.concurrent_writer();
    ASSERT_TRUE(r) << plain_message(r);
    EXPECT_FALSE(*r) << **r;
    EXPECT_TRUE(db.check_no_concurrent_writer());
    // Zero reads and zero stats show that the guard returned early, not merely that it found
    // nothing.
    EXPECT_EQ(faults.count(FaultFs::Op::Read), 0u) << exempt;
    EXPECT_EQ(faults.count(FaultFs::Op::Stat), 0u) << exempt;
  }
}

// Before the flush the handle's end lies beyond the file, afterwards the two are equal. Neither
// counts as growth, which needs a file longer than the handle's view.
TEST(WriterGuard, SameSuperblockAndLengthIsNoReason) {
  SuperFx fx;
  ASSERT_TRUE(fx.db);
  fx.append(*fx.db, 1);  // buffered bytes of this handle are its own
  auto r = fx.db->concurrent_writer();
  ASSERT_TRUE(r) << plain_message(r);
  EXPECT_FALSE(*r) << **r;
  ASSERT_TRUE(fx.db->storage.flush());
  r = fx.db->concurrent_writer();
  ASSERT_TRUE(r) << plain_message(r);
  EXPECT_FALSE(*r) << **r;
}

TEST(WriterGuard, AnotherWritersCommitIsRefusedAndLatches) {
  SuperFx fx;
  ASSERT_TRUE(fx.db);
  auto other = fx.second();
  ASSERT_TRUE(other);
  fx.commit_one(*other, 9);
  // Copied before this handle tries to commit, to compare with what is on disk afterwards.
  const format::SuperState theirs = other->current_super;
  const uint64_t their_len = fsys::file_size(fx.path());

  StorageDb& db = *fx.db;
  const uint64_t mine = fx.append(db, 1);  // buffered, over the other writer's block
  // Reading the payload puts the block into the cache while its bytes exist only in this handle's
  // buffer; the check below makes sure of that, or the later eviction test would prove nothing.
  ASSERT_TRUE(db.block_payload(mine));
  {
    // Confined to its own block so that the guard is gone before commit_super works on the same
    // caches.
    CacheGuard g(*db.caches);
    ASSERT_NE(g->blocks.cached(mine), nullptr);
  }
  auto r = db.commit_super();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Locked);
  EXPECT_EQ(r.error().message(), "concurrent writer detected: the file has superblock generation 5 (commit boundary " +
                                     std::to_string(theirs.commit_boundary) +
                                     "), this handle is based on generation 4 (commit boundary 8192)" + kLockedTail);
  EXPECT_TRUE(db.state_unclear);
  EXPECT_EQ(db.storage.buffered(), 0u);
  // Dropping the buffer moves the end back to 8192, where this handle started, although the file
  // is longer because of the other writer.
  EXPECT_EQ(db.storage.len(), kStart);
  {
    CacheGuard g(*db.caches);
    EXPECT_EQ(g->blocks.cached(mine), nullptr);
    // The block must also leave the verified set. The other writer has its own block at the same
    // offset, and it must not count as checked on the strength of the discarded one.
    EXPECT_FALSE(g->blocks.verified_set().contains(mine));
  }
  EXPECT_EQ(db.current_super, fx.base);
  // The file keeps the other writer's state, untouched by this handle.
  EXPECT_EQ(fsys::file_size(fx.path()), their_len);
  Slots disk = fx.on_disk();
  EXPECT_EQ(disk[0].state, fx.base);
  EXPECT_EQ(disk[1].state, theirs);
  EXPECT_EQ(plain_message(db.append_block_limit(format::kData, {payload(8, 3)}, 0, std::nullopt)),
            "security state unclear; reopen the database");
}

// The second handle flushes a block but publishes no superblock, so generation and boundary still
// match and the file length alone gives the other writer away.
TEST(WriterGuard, GrownFileIsAReason) {
  SuperFx fx;
  ASSERT_TRUE(fx.db);
  auto other = fx.second();
  ASSERT_TRUE(other);
  fx.append(*other, 9);
  ASSERT_TRUE(other->storage.flush());  // written, not published
  const uint64_t grown = other->storage.len();

  auto r = fx.db->concurrent_writer();
  ASSERT_TRUE(r) << plain_message(r);
  EXPECT_EQ(*r, "the file has grown to " + std::to_string(grown) + " bytes behind this handle's end 8192");
  auto c = fx.db->check_no_concurrent_writer();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "concurrent writer detected: the file has grown to " + std::to_string(grown) +
                                     " bytes behind this handle's end 8192" + kLockedTail);
  EXPECT_TRUE(fx.db->state_unclear);
}

TEST(WriterGuard, NewestSlotOnDiskDecides) {
  SuperFx fx;
  ASSERT_TRUE(fx.db);
  StorageDb& db = *fx.db;
  struct Case {
    const char* name;
    std::vector<uint8_t> area;
    std::string reason;
  };
  // Equal generations: slot 1 is the one compared.
  const Case cases[] = {
      {"zeros", area(std::nullopt, std::nullopt), "no valid superblock in the file"},
      {"tie goes to slot 1", area(super(4, kStart), super(4, 9000)),
       "the file has superblock generation 4 (commit boundary 9000), this handle is based on generation 4 (commit "
       "boundary 8192)"},
      {"tie, slot 1 is ours", area(super(4, 9000), super(4, kStart)), ""},
      {"older slot damaged", area(std::nullopt, super(4, kStart)), ""},
  };
  for (const auto& c : cases) {
    // Rewrites just the superblock area, so the file does not grow and the length check cannot be
    // what answers.
    ASSERT_TRUE(db.storage.write_file_at(c.area, 0));
    auto r = db.concurrent_writer();
    ASSERT_TRUE(r) << c.name << ": " << plain_message(r);
    EXPECT_EQ(r->value_or(""), c.reason) << c.name;
  }
}

// ---- Catching up on a newer superblock ----

TEST(NewerClean, FollowsOnlyACleanNewerSuperblock) {
  SuperFx fx;
  ASSERT_TRUE(fx.db);
  auto reader = fx.second(true);
  ASSERT_TRUE(reader);
  auto expect_none = [&](uint64_t boundary, const char* why) {
    auto n = reader->newer_clean_superblock(boundary);
    ASSERT_TRUE(n) << why << ": " << plain_message(n);
    EXPECT_FALSE(*n) << why;
  };
  expect_none(kStart, "nothing newer");

  fx.commit_one(*fx.db, 1);
  fx.commit_one(*fx.db, 2);
  const format::SuperState first = *fx.db->previous_super;
  const format::SuperState second = fx.db->current_super;
  fx.append(*fx.db, 3);
  ASSERT_TRUE(fx.db->storage.flush());  // an uncommitted tail behind the new boundary
  auto n = reader->newer_clean_superblock(kStart);
  ASSERT_TRUE(n) << plain_message(n);
  ASSERT_TRUE(*n);
  EXPECT_EQ((*n)->slot, 0u);
  EXPECT_EQ((*n)->state, second);
  EXPECT_EQ((*n)->other.state, first);
  // The tail is what lies behind the new boundary, here the third block, which was flushed but not
  // committed.
  EXPECT_EQ((*n)->tail, fx.db->storage.len() - second.commit_boundary);
  EXPECT_GT((*n)->tail, 0u);

  // Eight bytes past the newest boundary: a superblock ending before what the caller already has
  // is not offered.
  expect_none(second.commit_boundary + 8, "boundary behind the given one");
  reader->current_super = second;
  expect_none(kStart, "same generation");
  // Puts the reader back on the old generation, so that in the next case the damaged slot is the
  // reason for finding nothing.
  reader->current_super = fx.base;
  // A damaged older slot makes the judgement unclean.
  ASSERT_TRUE(fx.db->storage.write_file_at(std::vector<uint8_t>(format::kSuperSize, 0), format::kSlot1));
  // Slot 0 still holds generation 6 and would be usable alone, but with one decoded slot the
  // judgement is not clean.
  expect_none(kStart, "other slot damaged");
}

// The handle holds no lock, so concurrent_writer does not return early and has to report the
// closed file too.
TEST(NewerClean, ClosedFileIsRefused) {
  SuperFx fx;
  ASSERT_TRUE(fx.db);
  ASSERT_TRUE(fx.db->storage.close());
  EXPECT_EQ(plain_message(fx.db->newer_clean_superblock(kStart)), "database is closed");
  EXPECT_EQ(plain_message(fx.db->concurrent_writer()), "database is closed");
}

}  // namespace
}  // namespace orvdb::db
