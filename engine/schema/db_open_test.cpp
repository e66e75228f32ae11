/*
 * Exercises Db::open_with on real files in temporary directories: clean opens, refusals with their
 * exact messages, damaged superblocks, uncommitted tails and races with a writer. A test usually
 * creates a database, changes its bytes or sidecars, opens it with some options, and then checks
 * the handle or the error, often also that the file is unchanged. The races need no second
 * process: SlotReadFs stands between the code and the real file system and alters what a
 * superblock read returns. Its read counter also shows how many attempts an open made. Slot states
 * are read straight from the file, so expected boundaries do not depend on the open under test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/platform/fs.h"
#include "engine/platform/platform.h"
#include "engine/schema/open_refusal.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/system.h"
#include "engine/schema/db.h"
#include "engine/storage/format.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

namespace fsys = std::filesystem;
using lifecycle_test::created_path;
using lifecycle_test::db_path;
using lifecycle_test::message;
using lifecycle_test::open_db;
using lifecycle_test::open_options;
using lifecycle_test::own_warnings;

std::string read_all(const std::string& path) { return orvtest::read_file(path); }

void write_all(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << path;
}

// Opening for both input and output keeps the existing content; output alone would empty the file
// and lose the bytes around the patch.
void overwrite_at(const std::string& path, uint64_t offset, const std::string& bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << path;
}

// Slots lie one after the other from the start of the file, so slot 1 begins kSuperSize bytes in.
// If the slot does not unpack, the test is marked failed and a default state returned, because a
// fatal assertion cannot be used in a function that returns a value.
format::SuperState slot_state(const std::string& path, uint64_t slot) {
  const std::string bytes = read_all(path);
  auto s = format::unpack_super(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()) + slot * format::kSuperSize, format::kSuperSize));
  EXPECT_TRUE(s) << message(s);
  return s ? *s : format::SuperState{};
}

// A slot of zero bytes no longer has the file signature, so the open reports it as damaged with an
// unknown signature.
void zero_slot(const std::string& path, uint64_t slot) {
  overwrite_at(path, slot * format::kSuperSize, std::string(format::kSuperSize, '\0'));
}

// Returns the message of the expected refusal. An open that succeeds gives a marker that matches
// no expected text, so the comparison in the caller fails and shows what happened. The handle, if
// there is one, is gone on return and holds no lock for later steps.
std::string corruption_of(const std::string& path, const OpenOptions& options) {
  auto r = Db::open_with(path, options);
  if (r) return "<ok>";
  EXPECT_EQ(r.error().kind(), error::Kind::Corruption) << r.error().to_string();
  return r.error().message();
}

// A database whose last writer appended a DB_CONFIG block of `limit` and
// died before committing it: the block is in the file after the boundary.
std::string with_uncommitted_tail(const orvtest::TempDir& dir, uint64_t limit) {
  const std::string path = created_path(dir);
  auto db = open_db(path);
  EXPECT_TRUE(db);
  if (db) {
    // With false the new limit is appended but not committed. A later test passes true and finds
    // its limit again after reopening.
    auto r = db->set_max_db_size(limit, false);
    EXPECT_TRUE(r) << message(r);
    // Dropped without close: the lock holder's buffer reaches the file.
  }
  return path;
}

// Fixes the layout the other tests build on: a new database has generation 0 in slot 0 and
// generation 1 in slot 1, with slot 1 active. The writer goes first and is gone before the reader
// opens; both must find the data ending at the size measured beforehand, so neither open leaves or
// cuts a tail.
TEST(DbOpen, NewDatabaseOpensClean) {
  orvtest::TempDir dir;
  const std::string path = created_path(dir);
  const uint64_t size = fsys::file_size(path);
  for (bool readonly : {false, true}) {
    auto db = open_db(path, readonly);
    ASSERT_TRUE(db);
    EXPECT_TRUE(own_warnings(*db).empty());
    EXPECT_EQ(db->active_slot, 1u);
    EXPECT_EQ(db->current_super.generation, 1u);
    ASSERT_TRUE(db->previous_super);
    EXPECT_EQ(db->previous_super->generation, 0u);
    // The older slot ends earlier than the newer one. This is why losing slot 1 leaves bytes after
    // the boundary of slot 0 in the torn superblock test.
    EXPECT_LT(db->previous_super->commit_boundary, db->current_super.commit_boundary);
    EXPECT_EQ(db->data_end, size);
    EXPECT_EQ(db->lock.held(), !readonly);
    EXPECT_EQ(db->readonly, readonly);
    EXPECT_EQ(db->hooks, &system::hooks());
    EXPECT_FALSE(db->system.key.empty());
    EXPECT_EQ(db->system.entries.size(), 1u);
  }
}

TEST(DbOpen, MissingPath) {
  orvtest::TempDir dir;
  auto r = Db::open_with(db_path(dir, "nope.orvdb"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::NotFound);
  EXPECT_EQ(r.error().message(), db_path(dir, "nope.orvdb"));
  // The default options ask for a writable open, which would take the lock, so this shows that the
  // missing file was noticed first.
  EXPECT_FALSE(fsys::exists(db_path(dir, "nope.orvdb.lock")));

  // An empty path is refused with a message of its own instead of being reported as a file that
  // was not found.
  r = Db::open_with("", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "path must not be empty");
}

TEST(DbOpen, ShortFile) {
  orvtest::TempDir dir;
  const std::string path = db_path(dir);
  // One byte less than the 8192 of the superblock area, the longest file that the length check
  // still refuses.
  write_all(path, std::string(8191, 'A'));
  for (bool readonly : {false, true}) {
    EXPECT_EQ(corruption_of(path, open_options(readonly)),
              "file is shorter than the superblock area (8191 < 8192 bytes): not an Orvdb 0.28.2 database or "
              "truncated");
  }
}

TEST(DbOpen, ForeignFile) {
  orvtest::TempDir dir;
  const std::string path = db_path(dir);
  std::string text;
  while (text.size() < 9000) text += "Just some text, not a database.\n";
  // The text has 32 bytes per line, so the loop stops at 282 lines or 9024 bytes. That is past the
  // length check, so the refusal has to come from the contents of both slots.
  write_all(path, text);
  EXPECT_EQ(corruption_of(path, {}),
            "not an Orvdb 0.28.2 database file; superblock slot 0 damaged (unknown file signature); superblock slot "
            "1 damaged (unknown file signature); no usable superblock. Nothing was changed; inspect with "
            "Orvdb.inspect_tail() and run repair_file()");
  // The refused open was a writable one, and still not a byte may differ.
  EXPECT_EQ(read_all(path), text);
}

TEST(DbOpen, WrongVersion) {
  orvtest::TempDir dir;
  const std::string path = created_path(dir);
  // The length is given because the first byte is zero; without it the string would be built
  // empty.
  const std::string old_version("\x00\x1b\x01", 3);  // 0.27.1
  // The bytes before offset 5 stay as they are, so the refusal is about the version and not about
  // an unknown signature. Both slots are changed, since one good slot would still be usable.
  overwrite_at(path, 5, old_version);
  overwrite_at(path, format::kSuperSize + 5, old_version);
  const std::string m = corruption_of(path, {});
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // version text that follows in the message is left unchecked.
  EXPECT_EQ(m.rfind("not an Orvdb 0.28.2 database file; superblock slot 0 damaged (unsupported file format ", 0), 0u)
      << m;
  EXPECT_NE(m.find("(expected ORVDB 0.28.2)); superblock slot 1 damaged (unsupported file format "), std::string::npos)
      << m;
}

// The first handle stays open throughout, so both waits must run out: 0 ms gives up without
// waiting, 15 ms after a short wait. Both tries are made in the same process as the holder, and
// are refused all the same.
TEST(DbOpen, SecondWriterWaitsThenIsRefused) {
  orvtest::TempDir dir;
  const std::string path = created_path(dir);
  auto first = open_db(path);
  ASSERT_TRUE(first);
  for (uint64_t wait : {0u, 15u}) {
    OpenOptions o;
    o.lock_timeout_ms = wait;
    auto r = Db::open_with(path, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Locked);
    EXPECT_EQ(r.error().message(), "database is already being written by another process (lock " + path +
                                       ".lock not acquired after " + std::to_string(wait) + " ms)");
  }
  // Readers take no lock.
  EXPECT_TRUE(open_db(path, true));
}

TEST(DbOpen, DamagedSlotWithOtherValidWarns) {
  for (uint64_t damaged : {0u, 1u}) {
    orvtest::TempDir dir;
    const std::string path = created_path(dir);
    // Must be read before the damage is done. With slot 1 damaged this is the older state, and the
    // resize below cuts the blocks of the newer one; with slot 0 damaged the file already ends at
    // the boundary. Either way the tail is empty, which is what lets a writer open with no more
    // than a warning.
    const format::SuperState kept = slot_state(path, 1 - damaged);
    // Nothing after the boundary of the slot left.
    fsys::resize_file(path, kept.commit_boundary);
    zero_slot(path, damaged);
    auto db = open_db(path);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->warnings.empty());
    EXPECT_EQ(db->warnings.front(), "superblock slot " + std::to_string(damaged) +
                                        " damaged (unknown file signature); opened at superblock generation " +
                                        std::to_string(kept.generation) + " (commit boundary " +
                                        std::to_string(kept.commit_boundary) + ")");
    EXPECT_EQ(db->active_slot, 1 - damaged);
    // The damaged slot has no state to offer, so there is no previous superblock.
    EXPECT_FALSE(db->previous_super);
  }
}

// A crash while writing the newest superblock, with the blocks it would
// have committed after the older boundary.
TEST(DbOpen, TornNewestSuperblockWithTail) {
  orvtest::TempDir dir;
  const std::string path = created_path(dir);
  const format::SuperState older = slot_state(path, 0);
  // Unlike the test above, the blocks stay in the file. Only the superblock that would have
  // covered them is lost, so the open cannot tell whether they were committed.
  zero_slot(path, 1);
  // Taken after the damage, so that the comparisons below measure only what the opens do.
  const std::string before = read_all(path);
  const uint64_t tail = before.size() - older.commit_boundary;
  ASSERT_GT(tail, 0u);

  EXPECT_EQ(corruption_of(path, {}),
            "superblock slot 1 damaged (unknown file signature). The commit boundary is ambiguous: the " +
                std::to_string(tail) + " bytes after the boundary " + std::to_string(older.commit_boundary) +
                " of the usable superblock (generation 0) may contain committed data. Nothing was changed. Open "
                "with readonly=True to read the state of the usable superblock, or run repair_file() with "
                "keep_uncommitted=True (keep these blocks) or allow_data_loss=True (discard them)");
  EXPECT_EQ(read_all(path), before);
  // Told apart from other refusals, so that a program can read instead.
  auto refused = Db::open_with(path, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_ambiguous_boundary(refused.error()));
  EXPECT_FALSE(is_ambiguous_boundary(error::Error::corruption("no layout plan matching R0,u1 generation and hash")));
  // The same text under another error kind must not be recognised.
  EXPECT_FALSE(is_ambiguous_boundary(error::Error::value(refused.error().message())));

  // What a writer is refused, a reader may have: it opens at the older generation, and its view
  // ends at that boundary although the file goes on.
  auto db = open_db(path, true);
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->warnings.empty());
  EXPECT_EQ(db->warnings.front(), "superblock slot 1 damaged (unknown file signature); opened at superblock "
                                  "generation 0 (commit boundary " +
                                      std::to_string(older.commit_boundary) + ")");
  EXPECT_EQ(db->storage.len(), older.commit_boundary);
  EXPECT_EQ(db->max_db_size, kDefaultMaxDbSize);  // the DB_CONFIG block lies beyond the view
  // The handle is dropped before the file is compared, so a write made while closing would be
  // noticed too.
  db.reset();
  EXPECT_EQ(read_all(path), before);
}

TEST(DbOpen, UncommittedTailIsCutOnlyUnderTheLock) {
  orvtest::TempDir dir;
  const std::string path = with_uncommitted_tail(dir, 1u << 20);
  // Slot 1 is still the active one, because the uncommitted limit published no superblock. Its
  // boundary marks where the tail begins.
  const format::SuperState s = slot_state(path, 1);
  const std::string before = read_all(path);
  const uint64_t tail = before.size() - s.commit_boundary;
  ASSERT_GT(tail, 0u);

  // A reader neither sees nor touches the tail.
  {
    auto db = open_db(path, true);
    ASSERT_TRUE(db);
    EXPECT_TRUE(own_warnings(*db).empty());
    EXPECT_EQ(db->storage.len(), s.commit_boundary);
    EXPECT_EQ(db->max_db_size, kDefaultMaxDbSize);
  }
  EXPECT_EQ(read_all(path), before);

  // A writer without the lock cannot tell it from another writer's bytes.
  OpenOptions unlocked;
  // This open holds no lock, so the bytes might belong to a live writer and are refused instead of
  // cut.
  unlocked.lock_enabled = false;
  auto r = Db::open_with(path, unlocked);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Locked);
  EXPECT_EQ(r.error().message(), std::to_string(tail) + " uncommitted bytes after the commit boundary " +
                                     std::to_string(s.commit_boundary) +
                                     " (possibly from a concurrent writer); with the lock disabled they cannot be "
                                     "discarded safely. Open with the lock enabled or readonly=True");
  EXPECT_EQ(read_all(path), before);

  // Under the lock the tail goes.
  auto db = open_db(path);
  ASSERT_TRUE(db);
  EXPECT_TRUE(own_warnings(*db).empty());
  // The file shrinks to exactly the committed boundary, and the limit of 1048576 in the cut block
  // is not taken over.
  EXPECT_EQ(fsys::file_size(path), s.commit_boundary);
  EXPECT_EQ(db->storage.len(), s.commit_boundary);
  EXPECT_EQ(db->max_db_size, kDefaultMaxDbSize);
  // Appends continue at the boundary.
  auto w = db->set_max_db_size(1u << 21, true);
  ASSERT_TRUE(w) << message(w);
  // Closing gives up the lock, so the next writable open succeeds although this handle still
  // exists.
  ASSERT_TRUE(db->close(false));
  auto again = open_db(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->max_db_size, 1u << 21);
}

TEST(DbOpen, RenamedDatabaseFile) {
  orvtest::TempDir dir;
  const std::string path = created_path(dir);
  const std::string moved = db_path(dir, "u.orvdb");
  // Only the database file is moved; the sidecars keep the old name. The name check precedes the
  // loading of the key, so the message is about the name and not about a missing key.
  fsys::rename(path, moved);
  EXPECT_EQ(corruption_of(moved, open_options(true)),
            "DB file name 'u.orvdb' does not match the name 't.orvdb' bound in R0,u1: the database file must keep "
            "the name it was created with (rename it back, or create a copy under a new name with "
            "compact_file(output=...))");
  OpenOptions internal;
  // An internal open skips the name check. The sidecars still lie beside the old name, so their
  // paths have to be given.
  internal.internal = true;
  internal.layout_path = path + ".layout.enc";
  internal.key_path = path + ".layout.key";
  auto r = Db::open_with(moved, internal);
  EXPECT_TRUE(r) << message(r);
}

// The plan names a generation the record does not: as if a writer elsewhere
// had written its plan and not yet published the superblock.
void put_plan_ahead(const std::string& path) {
  // A reader is enough here: the open supplies the database id and the key with which a new entry
  // can be sealed.
  auto db = open_db(path, true);
  ASSERT_TRUE(db);
  const std::string id = db->system.db_id();
  ASSERT_TRUE(db->system.key.size() == system::kKeySize);
  auto text = system::empty_schema().to_json();
  ASSERT_TRUE(text);
  // The record of a new database is at schema generation 0, so an entry at 1 counts as newer.
  auto entry = system::seal_entry(id, 1, std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()),
                                  db->system.key.bytes());
  ASSERT_TRUE(entry) << message(entry);
  // The envelope holds this entry alone. With no entry left that matches the record, an open takes
  // the plan for one written ahead.
  auto env = system::envelope_bytes(id, std::span(&*entry, 1), db->system.key.bytes());
  ASSERT_TRUE(env) << message(env);
  write_all(path + ".layout.enc", *env);
}

// Counts the superblock reads of one file and lets a test change what each
// read returns (edit(area, read number)), as another process writing
// between the reads would.
class SlotReadFs final : public platform::Fs {
 public:
  using Edit = std::function<void(uint8_t* area, int read)>;
  SlotReadFs(std::string path, Edit edit = {}) : path_(std::move(path)), edit_(std::move(edit)) {}
  int reads() const { return reads_; }

  // Notes for each opened descriptor whether it belongs to the watched file. The path must equal
  // path_ exactly, so the test has to give it in the form the open uses. Other files are noted as
  // false, which also overwrites an old entry when a descriptor number is used again.
  int open(const char* p, int flags, mode_t mode) override {
    int fd = base_.open(p, flags, mode);
    std::lock_guard g(mu_);
    if (fd >= 0) watched_[fd] = path_ == p;
    return fd;
  }
  // The entry is erased before the descriptor is closed. Afterwards another thread could be given
  // the same number, and its new entry would be the one erased.
  int close(int fd) override {
    {
      std::lock_guard g(mu_);
      watched_.erase(fd);
    }
    return base_.close(fd);
  }
  ssize_t pread(int fd, void* buf, size_t n, off_t off) override {
    ssize_t r = base_.pread(fd, buf, n, off);
    std::lock_guard g(mu_);
    // A superblock read is recognised by starting at offset 0 and returning at least the whole
    // area. Block reads, short reads and failed ones pass through uncounted.
    if (off != 0 || r < static_cast<ssize_t>(format::kBlocksStart) || !watched_[fd]) return r;
    ++reads_;
    // Changes only the buffer handed to the caller, not the file. The mutex is held meanwhile, so
    // an edit must not open, close or read files through this object.
    if (edit_) edit_(static_cast<uint8_t*>(buf), reads_);
    return r;
  }
  ssize_t pwrite(int fd, const void* b, size_t n, off_t o) override { return base_.pwrite(fd, b, n, o); }
  int fsync(int fd) override { return base_.fsync(fd); }
  int fdatasync(int fd) override { return base_.fdatasync(fd); }
  int ftruncate(int fd, off_t len) override { return base_.ftruncate(fd, len); }
  int fstat(int fd, struct stat* st) override { return base_.fstat(fd, st); }
  int fchmod(int fd, mode_t mode) override { return base_.fchmod(fd, mode); }
  int flock(int fd, int op) override { return base_.flock(fd, op); }
  int stat(const char* p, struct stat* st) override { return base_.stat(p, st); }
  int lstat(const char* p, struct stat* st) override { return base_.lstat(p, st); }
  int rename(const char* f, const char* t) override { return base_.rename(f, t); }
  int rename_noreplace(const char* f, const char* t) override { return base_.rename_noreplace(f, t); }
  int link(const char* f, const char* t) override { return base_.link(f, t); }
  int unlink(const char* p) override { return base_.unlink(p); }
  int mkdir(const char* p, mode_t mode) override { return base_.mkdir(p, mode); }
  int statvfs(const char* p, struct statvfs* st) override { return base_.statvfs(p, st); }

 private:
  platform::Fs& base_ = platform::real_fs();
  std::string path_;
  Edit edit_;
  std::mutex mu_;
  // Guarded by mu_, like the counter below.
  std::map<int, bool> watched_;
  // Raised before the edit is called, so the first read has number 1.
  int reads_ = 0;
};

TEST(DbOpen, PlanAheadOfRecordWithoutProgressStopsRetrying) {
  orvtest::TempDir dir;
  const std::string path = created_path(dir);
  // Done before the counting file system is installed, so its own reads do not count.
  put_plan_ahead(path);
  OpenOptions unlocked;
  unlocked.lock_enabled = false;
  OpenOptions readonly = open_options(true);
  // A read of both slots happens once per attempt, and a reader adds one more when it looks for a
  // newer superblock. Nothing changes between attempts, so the second hint equals the first: the
  // reader ends at 2 attempts * 2 reads = 4.
  const struct {
    const char* what;
    OpenOptions options;
    int attempts;  // superblock reads
  } cases[] = {
      {"locked writer: one attempt", {}, 1},
      // Without the lock a second attempt that sees the same superblock
      // ends the retries.
      {"writer without lock", unlocked, 2},
      // A reader also looks for a newer superblock once per attempt.
      {"reader", readonly, 4},
  };
  for (const auto& c : cases) {
    // A new object for each case starts the count at zero. It is declared before the scope that
    // installs it, and so outlives that scope.
    SlotReadFs fs(path);
    platform::ScopedFs scoped(fs);
    EXPECT_EQ(corruption_of(path, c.options), "no layout plan matching R0,u1 generation and hash") << c.what;
    EXPECT_EQ(fs.reads(), c.attempts) << c.what;
  }
}

TEST(DbOpen, WriterPublishingDuringEveryAttemptGivesUp) {
  orvtest::TempDir dir;
  const std::string path = created_path(dir);
  put_plan_ahead(path);
  OpenOptions unlocked;
  unlocked.lock_enabled = false;
  // Every read shows slot 1 at a newer generation.
  SlotReadFs fs(path, [](uint8_t* area, int read) {
    auto* p = area + format::kSuperSize;
    auto s = format::unpack_super(std::span<const uint8_t>(p, format::kSuperSize));
    ASSERT_TRUE(s);
    // Slot 1 is at generation 1, so read 1 shows 2 and read 12 shows 13. No two attempts in a row
    // get the same hint, and the retries go on to their limit. The boundary is left alone, so the
    // generation is all that moves.
    s->generation += static_cast<uint64_t>(read);
    // Packing the whole state again keeps the slot valid; changing the number in place could make
    // it count as damaged.
    const auto packed = format::pack_super(*s);
    std::copy(packed.begin(), packed.end(), p);
  });
  platform::ScopedFs scoped(fs);
  auto r = Db::open_with(path, unlocked);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Locked);
  EXPECT_EQ(r.error().message(),
            "a concurrent writer published new schema generations during each of 12 attempts to open the database "
            "without lock (readonly or lock disabled); retry the open later");
  // A writer does not look for newer superblocks within an attempt, so reads and attempts are
  // equal in number.
  EXPECT_EQ(fs.reads(), 12);
}

// A reader that first sees the superblocks from before two schema commits of
// a writer (whose plan no longer holds the generation it sees) follows the
// newer clean superblock forward instead of failing.
TEST(DbOpen, ReaderCatchesUpWithWriterThatPublishedMeanwhile) {
  orvtest::TempDir dir;
  const std::string path = created_path(dir);
  // Keeps the superblock area as it was before the commits, to be shown to the reader later.
  const std::string stale = read_all(path).substr(0, format::kBlocksStart);
  {
    auto writer = open_db(path);
    ASSERT_TRUE(writer);
    for (uint64_t id : {1u, 2u}) {
      auto r = writer->create_realm(nat::Nat(id), "r" + std::to_string(id), "", std::nullopt, nat::Nat(0));
      ASSERT_TRUE(r) << message(r);
      auto c = writer->commit();
      ASSERT_TRUE(c) << message(c);
    }
    ASSERT_TRUE(writer->close(false));
  }
  // The new database had slot 1 active, and two commits bring the newest superblock back to slot
  // 1.
  const format::SuperState newest = slot_state(path, 1);
  SlotReadFs fs(path, [&](uint8_t* area, int read) {
    // Only the first read is stale. The blocks and the plan on disk are already the new ones, so
    // the reader finds the plan ahead of its record; its second read then shows the real
    // superblocks.
    if (read == 1) std::copy(stale.begin(), stale.end(), area);
  });
  platform::ScopedFs scoped(fs);
  auto db = open_db(path, true);
  ASSERT_TRUE(db);
  // Two reads mean a single attempt with one step forward: both commits are caught up at once,
  // with no retry.
  EXPECT_EQ(fs.reads(), 2);
  EXPECT_EQ(db->current_super, newest);
  EXPECT_EQ(db->active_slot, 1u);
  // The view was extended past the stale boundary, and the realms below come from the plan entry
  // that matches the record after catching up.
  EXPECT_EQ(db->storage.len(), newest.commit_boundary);
  EXPECT_TRUE(db->has_realm(nat::Nat(1)));
  EXPECT_TRUE(db->has_realm(nat::Nat(2)));
  EXPECT_TRUE(own_warnings(*db).empty());
}

}  // namespace
}  // namespace orvdb::db
