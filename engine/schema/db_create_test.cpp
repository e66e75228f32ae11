/*
 * Checks database creation by looking at what is left in the folder: names, file contents, and
 * whether the result opens. The first tests cover a plain creation and the refusals, the next ones
 * the leftovers of interrupted creations and the caller's first commit. The last group puts a
 * fault layer under Db::create to fail a chosen rename, to read the order of renames and folder
 * syncs from the recorded events, or to simulate a power loss before each rename in turn. A rename
 * is chosen by its call number, which a dry run finds or a loop steps through.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/platform/platform.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/system.h"
#include "engine/schema/db.h"
#include "engine/storage/format.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

namespace fsys = std::filesystem;
using lifecycle_test::create_db;
using lifecycle_test::created_path;
using lifecycle_test::db_path;
using lifecycle_test::folder_names;
using lifecycle_test::message;
using lifecycle_test::own_warnings;
using platform::FaultFs;

// The complete set a default creation leaves: the database, its two side files named after it, and
// the lock file, which stays after the handle is closed.
std::vector<std::string> set_names(const std::string& name = "t.orvdb") {
  return {name, name + ".layout.enc", name + ".layout.key", name + ".lock"};
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The superblocks lie back to back from the start of the file, so slot 1 begins at kSuperSize. The
// caller must pass at least slot + 1 of them, as the span is not checked against the string. A
// slot that cannot be unpacked counts as a failure but yields an empty state, so that the test
// runs on.
format::SuperState slot_at(const std::string& bytes, uint64_t slot) {
  auto s = format::unpack_super(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()) + slot * format::kSuperSize, format::kSuperSize));
  EXPECT_TRUE(s) << message(s);
  return s ? *s : format::SuperState{};
}

// Hands the limit over in a ready configuration; create checks it and then stores it in the new
// database.
OpenOptions with_limit(uint64_t bytes) {
  config::Config cfg;
  cfg.database.db_max_size_bytes = bytes;
  OpenOptions o;
  o.preloaded_config = cfg;
  return o;
}

// Reads the id from the file and not from a handle, so it also shows which database lies at a path
// after a replacement.
std::string db_id_of(const std::string& path) {
  auto id = system::read_db_identity(path);
  EXPECT_TRUE(id) << path;
  return id ? id->first : "";
}

TEST(DbCreate, NewDatabaseHasInitialSuperblockAndCommittedConfig) {
  orvtest::TempDir dir;
  // 1u << 20 is 1048576, the number looked for in the config payload at the end of the test.
  const uint64_t limit = 1u << 20;
  {
    auto db = create_db(dir, "t.orvdb", with_limit(limit));
    ASSERT_TRUE(db);
    EXPECT_TRUE(own_warnings(*db).empty());
    EXPECT_EQ(db->max_db_size, limit);
    // write_initial_db leaves generation 0 in slot 0. The private open then stores the size limit
    // and thereby commits generation 1 to slot 1, which is why a new handle already has a previous
    // superblock.
    EXPECT_EQ(db->active_slot, 1u);
    EXPECT_EQ(db->current_super.generation, 1u);
    ASSERT_TRUE(db->previous_super);
    EXPECT_EQ(db->previous_super->generation, 0u);
    EXPECT_TRUE(db->lock.held());
    ASSERT_TRUE(db->close(false));
  }
  // Only the file set and the lock file remain: no temporary siblings.
  EXPECT_EQ(folder_names(dir.path()), sorted(set_names()));

  const std::string bytes = orvtest::read_file(dir / "t.orvdb");
  const auto s0 = slot_at(bytes, 0);
  const auto s1 = slot_at(bytes, 1);
  EXPECT_EQ(s0.generation, 0u);
  // The system record took block id 1, so 2 is the next free one.
  EXPECT_EQ(s0.next_block_id, 2u);
  EXPECT_EQ(s1.generation, 1u);
  EXPECT_GT(s1.commit_boundary, s0.commit_boundary);
  EXPECT_EQ(s1.commit_boundary, bytes.size());  // nothing after the last commit
  EXPECT_EQ(s0.created_ns, s1.created_ns);

  // The first block starts at kBlocksStart and is the only one the initial superblock covers, so
  // that superblock's boundary must be exactly where the block ends.
  auto head = format::unpack_block_header(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()) + format::kBlocksStart, format::kHeaderSize));
  ASSERT_TRUE(head) << message(head);
  EXPECT_EQ(head->kind, format::kSystemRecord);
  EXPECT_EQ(head->block_id, 1u);
  EXPECT_EQ(s0.commit_boundary, format::block_end(format::kBlocksStart, head->payload_len));
  EXPECT_EQ(s0.commit_boundary % 8, 0u);

  // The DB_CONFIG block holds the configured limit, seen by a fresh open.
  auto again = Db::open_with(db_path(dir), {});
  ASSERT_TRUE(again) << message(again);
  EXPECT_TRUE(own_warnings(**again).empty());
  EXPECT_EQ((*again)->max_db_size, limit);
  // An offset of 0 cannot be a block, since the superblocks lie there, so it can stand for having
  // no config block.
  ASSERT_NE((*again)->dir.config_off, 0u);
  auto block = (*again)->read_block((*again)->dir.config_off);
  ASSERT_TRUE(block) << message(block);
  EXPECT_EQ(block->first.kind, format::kDbConfig);
  const std::string payload(block->second.begin(), block->second.end());
  EXPECT_NE(payload.find("\"max_db_size_bytes\":1048576"), std::string::npos) << payload;
}

TEST(DbCreate, RecordBindsNameAndSideFiles) {
  orvtest::TempDir dir;
  auto db = create_db(dir);
  ASSERT_TRUE(db);
  // The files still had temporary names when the record was written, so create passes the final
  // names on purpose. Taking them from the files at hand would have stored something like
  // ".t.orvdb.creating-" followed by a suffix.
  const auto* name = db->system.cell("2");
  const auto* plan = db->system.cell("3");
  const auto* key = db->system.cell("4");
  ASSERT_TRUE(name && plan && key);
  EXPECT_EQ(*name->if_str(), "t.orvdb");
  EXPECT_EQ(*plan->if_str(), "t.orvdb.layout.enc");
  EXPECT_EQ(*key->if_str(), "t.orvdb.layout.key");
  // A side file whose id cannot be read gives "?" here, which makes the comparison fail instead of
  // reading an empty optional.
  EXPECT_EQ(db->system.db_id(), system::sidecar_db_id(db->system.key_path).value_or("?"));
  EXPECT_EQ(db->system.db_id(), system::sidecar_db_id(db->system.layout_path).value_or("?"));
  // The handle refers to the final side files, not the temporary ones.
  EXPECT_EQ(db->system.layout_path, db_path(dir) + ".layout.enc");
  EXPECT_EQ(db->system.key_path, db_path(dir) + ".layout.key");
}

TEST(DbCreate, RefusesBadRequests) {
  orvtest::TempDir dir;
  OpenOptions readonly;
  readonly.readonly = true;
  const struct {
    std::string path;
    OpenOptions options;
    error::Kind kind;
    std::string text;
  } cases[] = {
      {"", {}, error::Kind::Value, "path must not be empty"},
      {db_path(dir), readonly, error::Kind::Value, "create() cannot be combined with readonly=True"},
      {db_path(dir), with_limit(1000), error::Kind::Value,
       "db_max_size_bytes must be at least 65536 bytes (got 1000)"},
  };
  for (const auto& c : cases) {
    auto r = Db::create(c.path, false, c.options);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
  }
  // Each of these requests is refused before the folder is made and the lock is taken, so not even
  // a lock file may appear.
  EXPECT_TRUE(folder_names(dir.path()).empty());
}

TEST(DbCreate, ExistingFilesWithoutOverwriteAreListed) {
  orvtest::TempDir dir;
  const std::string path = created_path(dir);
  const std::string before = orvtest::read_file(path);

  auto r = Db::create(path, false, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Exists);
  // The names come in the order of the array in create_locked: database, plan, key.
  EXPECT_EQ(r.error().message(), "DB or associated external file already exists: " + path + ", " + path +
                                     ".layout.enc, " + path + ".layout.key");

  // Only the database and its key file left: both named, in set order.
  fsys::remove(path + ".layout.enc");
  // The database file is still there, so the key file does not count as a leftover and is not
  // moved aside; the missing plan is merely absent from the list.
  r = Db::create(path, false, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "DB or associated external file already exists: " + path + ", " + path + ".layout.key");
  EXPECT_EQ(orvtest::read_file(path), before);
}

TEST(DbCreate, OverwriteReplacesOwnDatabase) {
  orvtest::TempDir dir;
  const std::string path = created_path(dir);
  const std::string old_id = db_id_of(path);

  auto r = Db::create(path, true, {});
  ASSERT_TRUE(r) << message(r);
  // An overwrite makes a new database with an id of its own; it does not empty the old one. Both
  // side files have to carry the new id, or they would not match the file.
  EXPECT_NE((*r)->system.db_id(), old_id);
  EXPECT_EQ(db_id_of(path), (*r)->system.db_id());
  EXPECT_EQ(system::sidecar_db_id(path + ".layout.key"), (*r)->system.db_id());
  ASSERT_TRUE((*r)->close(false));
  // The replaced files went away with the temporary ones.
  EXPECT_EQ(folder_names(dir.path()), sorted(set_names()));
}

TEST(DbCreate, OverwriteRefusesSideFilesOfAnotherDatabase) {
  orvtest::TempDir dir;
  const std::string path = created_path(dir, "a.orvdb");
  const std::string other = created_path(dir, "b.orvdb");
  const std::string other_id = db_id_of(other);
  const std::string plan = path + ".layout.enc";
  // Now the plan at a's name carries b's id. The ownership check compares it with the id read from
  // a's database file and refuses before any temporary file is made.
  fsys::copy_file(other + ".layout.enc", plan, fsys::copy_options::overwrite_existing);

  auto r = Db::create(path, true, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Exists);
  EXPECT_EQ(r.error().message(), "refusing to overwrite '" + plan + "': it does not belong to the database '" + path +
                                     "' being overwritten (it belongs to db_id " + other_id +
                                     ") \u2013 remove it manually or choose another layout_path/key_path");

  // Without a database to compare with, a side file names no owner.
  const std::string lone = db_path(dir, "c.orvdb");
  fsys::copy_file(other + ".layout.key", lone + ".layout.key");
  // Moving leftovers aside is only for creations without overwrite. With it, a side file that
  // cannot be matched to a database is refused even though no database is there.
  r = Db::create(lone, true, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to overwrite '" + lone + ".layout.key': it does not belong to the database '" +
                                     lone + "' being overwritten \u2013 remove it manually or choose another "
                                     "layout_path/key_path");
  EXPECT_FALSE(fsys::exists(lone));

  // A database file whose identity cannot be read still exists: the side
  // file's owner is named.
  const std::string broken = db_path(dir, "d.orvdb");
  { std::ofstream(broken) << "not a database"; }
  // Reading the identity fails for this file, so nothing can match it, but its name is taken, and
  // that alone decides whether the owner is added to the message.
  fsys::copy_file(other + ".layout.enc", broken + ".layout.enc");
  r = Db::create(broken, true, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to overwrite '" + broken + ".layout.enc': it does not belong to the database '" +
                                     broken + "' being overwritten (it belongs to db_id " + other_id +
                                     ") \u2013 remove it manually or choose another layout_path/key_path");
}

TEST(DbCreate, SecondWriterIsLockedOut) {
  orvtest::TempDir dir;
  auto db = create_db(dir);
  ASSERT_TRUE(db);
  // Overwrite is requested so that the existing files are no reason to refuse; the lock is taken
  // before they are looked at. The short timeout keeps the wait to 10 ms.
  OpenOptions o;
  o.lock_timeout_ms = 10;
  auto r = Db::create(db_path(dir), true, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Locked);
  EXPECT_EQ(r.error().message(), "database is already being written by another process (lock " + db_path(dir) +
                                     ".lock not acquired after 10 ms)");
}

// A creation that fails leaves no database, no temporary file and the lock
// file it made: removing that would let a waiter lock an orphaned inode.
TEST(DbCreate, FailureLeavesNoDatabaseAndKeepsLockFile) {
  orvtest::TempDir dir;
  // The key file's folder cannot be made: a file holds its name.
  { std::ofstream(dir / "blocker") << "x"; }
  OpenOptions o;
  // The lock depends only on the database's folder, so it is taken before this key path causes the
  // failure. That is why the lock file is among the names expected below.
  o.key_path = (dir / "blocker" / "k.key").string();
  auto r = Db::create(db_path(dir), false, o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io()) << message(r);
  EXPECT_EQ(folder_names(dir.path()), sorted({"blocker", "t.orvdb.lock"}));

  // The lock was released: a later creation succeeds.
  auto ok = Db::create(db_path(dir), false, {});
  EXPECT_TRUE(ok) << message(ok);
}

// A create cut short after naming its side files leaves them without a
// database. The next create keeps them under names that say what they are,
// never over another file, names them on the handle and proceeds.
TEST(DbCreate, SideFilesWithoutTheirDatabaseAreMovedAside) {
  orvtest::TempDir dir;
  const std::string path = db_path(dir);
  const std::string plan = path + ".layout.enc", key = path + ".layout.key";
  std::vector<std::string> names = set_names();
  created_path(dir);
  // The second round starts with the files the first one moved aside still in place, so the plain
  // suffix is taken and the move has to pick "-2".
  for (const std::string suffix : {".without-database", ".without-database-2"}) {
    const std::string old_plan = orvtest::read_file(plan), old_key = orvtest::read_file(key);
    // Removing just the database file gives the state of a creation that stopped between naming
    // its side files and naming the database.
    fsys::remove(path);

    auto r = Db::create(path, false, {});
    ASSERT_TRUE(r) << message(r);
    using Moves = std::vector<std::pair<std::string, std::string>>;
    // The plan is moved before the key, and each pair holds the old name first, then the new one.
    EXPECT_EQ((*r)->set_aside, (Moves{{plan, plan + suffix}, {key, key + suffix}}));
    EXPECT_EQ(orvtest::read_file(plan + suffix), old_plan);
    EXPECT_EQ(orvtest::read_file(key + suffix), old_key);
    // The file at the old name belongs to the new database; an equal content would mean that the
    // leftover key had been used again.
    EXPECT_NE(orvtest::read_file(key), old_key);
    ASSERT_TRUE((*r)->close(false));
    EXPECT_TRUE(Db::open_with(path, {}));
    names.push_back("t.orvdb.layout.enc" + std::string(suffix));
    names.push_back("t.orvdb.layout.key" + std::string(suffix));
    EXPECT_EQ(folder_names(dir.path()), sorted(names));
  }
  // A database file at the name still refuses the create, and a create
  // without leftovers moves nothing.
  EXPECT_EQ(Db::create(path, false, {}).error().kind(), error::Kind::Exists);
  orvtest::TempDir clean;
  auto fresh = Db::create(db_path(clean), false, {});
  ASSERT_TRUE(fresh) << message(fresh);
  EXPECT_TRUE((*fresh)->set_aside.empty());
}

// What creates that died left under temporary names goes; other files,
// hidden or not, stay.
TEST(DbCreate, TemporariesOfDeadCreatesAreRemoved) {
  orvtest::TempDir dir;
  // The first two have the form ".<name>.creating-"; the third has one more dot in front, as the
  // plan writer makes its own temporary from the temporary name. The clean-up looks for both
  // beginnings.
  const std::vector<std::string> dead = {".t.orvdb.creating-0123456789ab", ".t.orvdb.layout.key.creating-0123456789ab",
                                         "..t.orvdb.layout.enc.creating-0123456789ab.00112233aabb.tmp"};
  // These miss the beginning by one part each: "replaced" can be an old file that an interrupted
  // overwrite set aside, "u.orvdb" is another database, and the last has no leading dot.
  const std::vector<std::string> kept = {".t.orvdb.replaced-0123456789ab", ".u.orvdb.creating-0123456789ab",
                                         "t.orvdb.creating-notes"};
  for (const auto& group : {dead, kept})
    for (const std::string& n : group) std::ofstream(dir / n) << "x";
  auto r = Db::create(db_path(dir), false, {});
  ASSERT_TRUE(r) << message(r);
  std::vector<std::string> expected = set_names();
  expected.insert(expected.end(), kept.begin(), kept.end());
  EXPECT_EQ(folder_names(dir.path()), sorted(expected));
}

// The caller's first commit is made before the database file has its name:
// it is in the database from its first appearance, and a failing one leaves
// no database and no temporary file.
TEST(DbCreate, FirstCommitPrecedesTheName) {
  orvtest::TempDir dir;
  const std::string path = db_path(dir);
  // Starts as true so that the test also fails if the callback is never called.
  bool named_early = true;
  // The callback gets the privately opened database and does not commit; create_locked does that
  // once it returns without an error.
  auto r = Db::create(path, false, {}, [&](Db& db) -> Result<void> {
    named_early = fsys::exists(path);
    ORV_TRY(db.create_realm(nat::Nat(5), "notes", "", std::nullopt, nat::Nat(0)));
    return {};
  });
  ASSERT_TRUE(r) << message(r);
  EXPECT_FALSE(named_early);
  ASSERT_TRUE((*r)->close(false));
  auto reopened = Db::open_with(path, {});
  ASSERT_TRUE(reopened) << message(reopened);
  EXPECT_TRUE((*reopened)->has_realm(nat::Nat(5)));

  orvtest::TempDir other;
  // An error from the callback comes back unchanged, and the three temporary files are dropped
  // before create returns.
  auto refused = Db::create(db_path(other), false, {}, [](Db&) -> Result<void> {
    return fail(error::Error::value("setup refused"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "setup refused");
  EXPECT_EQ(folder_names(other.path()), sorted({"t.orvdb.lock"}));
}

// The call number of the first rename whose source starts with `prefix`.
std::optional<uint64_t> rename_number(const std::vector<FaultFs::Event>& events, const std::string& prefix) {
  // Counts all renames up to the match, whatever other calls lie between, because fail_nth counts
  // in the same way: for rename A, a write, rename B, the number of B is 2.
  uint64_t n = 0;
  for (const auto& e : events) {
    if (e.op != FaultFs::Op::Rename) continue;
    ++n;
    if (e.path.rfind(prefix, 0) == 0) return n;
  }
  return std::nullopt;
}

// The call number of the rename that moves the new database file into place
// in a creation (over an existing database when `overwrite`).
std::optional<uint64_t> db_rename_number(bool overwrite) {
  orvtest::TempDir dry;
  // An existing database is made before the fault layer is installed, so its own renames are not
  // counted. The number holds for another folder too, as the same request makes the same renames
  // in the same order.
  const std::string path = overwrite ? created_path(dry) : db_path(dry);
  FaultFs ffs;
  platform::ScopedFs scoped(ffs);
  auto r = Db::create(path, overwrite, {});
  if (!r) {
    ADD_FAILURE() << message(r);
    return std::nullopt;
  }
  EXPECT_TRUE((*r)->close(false));
  // This beginning fits only the database's temporary file; those of the side files have
  // ".layout.enc" or ".layout.key" before ".creating-".
  return rename_number(ffs.events(), (dry / ".t.orvdb.creating-").string());
}

TEST(DbCreate, FailedInstallationRestoresReplacedFiles) {
  const auto nth = db_rename_number(true);
  ASSERT_TRUE(nth);
  orvtest::TempDir dir;
  const std::string path = created_path(dir);
  const std::string old_db = orvtest::read_file(path);
  const std::string old_plan = orvtest::read_file(path + ".layout.enc");
  const std::string old_key = orvtest::read_file(path + ".layout.key");
  {
    // The layer ends with this block, so the checks after it read the folder directly.
    FaultFs ffs;
    platform::ScopedFs scoped(ffs);
    // The database's rename is the last of the installation. By then the old set has been moved
    // aside and both new side files are in place, so failing here gives the rollback the most to
    // undo.
    ffs.fail_nth(FaultFs::Op::Rename, *nth);
    auto r = Db::create(path, true, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::IoPath) << message(r);
    ASSERT_NE(r.error().path(), nullptr);
    // The caller is told the path it asked for, not the temporary name.
    EXPECT_EQ(*r.error().path(), path);
  }
  // The previous database and its side files are back, nothing else is left.
  EXPECT_EQ(orvtest::read_file(path), old_db);
  EXPECT_EQ(orvtest::read_file(path + ".layout.enc"), old_plan);
  EXPECT_EQ(orvtest::read_file(path + ".layout.key"), old_key);
  EXPECT_EQ(folder_names(dir.path()), sorted(set_names()));
  auto reopened = Db::open_with(path, {});
  EXPECT_TRUE(reopened) << message(reopened);
}

TEST(DbCreate, FailedInstallationOfNewDatabaseLeavesNothing) {
  // Without an old set to move aside there are fewer renames than in an overwrite, so the number
  // has to come from a dry run of the same kind.
  const auto nth = db_rename_number(false);
  ASSERT_TRUE(nth);
  orvtest::TempDir dir;
  FaultFs ffs;
  platform::ScopedFs scoped(ffs);
  ffs.fail_nth(FaultFs::Op::Rename, *nth);
  auto r = Db::create(db_path(dir), false, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(folder_names(dir.path()), sorted({"t.orvdb.lock"}));
}

// The side files reach their names durably before the database file does,
// and the database file's folder is synced after its rename.
TEST(DbCreate, RenamesAreFollowedByFolderSyncs) {
  orvtest::TempDir dir;
  FaultFs ffs;
  platform::ScopedFs scoped(ffs);
  auto r = Db::create(db_path(dir), false, {});
  ASSERT_TRUE(r) << message(r);
  const auto events = ffs.events();
  const std::string folder = dir.path().string();
  // Gives the index of the first matching event at or after from, or events.size() if there is
  // none, so comparing with the size tells whether it was found.
  auto find = [&](size_t from, auto pred) {
    for (size_t i = from; i < events.size(); ++i)
      if (pred(events[i])) return i;
    return events.size();
  };
  auto renamed = [&](const std::string& prefix) {
    return [prefix](const FaultFs::Event& e) { return e.op == FaultFs::Op::Rename && e.path.rfind(prefix, 0) == 0; };
  };
  // Compares the whole path, so the sync of a file inside the folder does not count as one of the
  // folder.
  auto folder_sync = [&](const FaultFs::Event& e) { return e.op == FaultFs::Op::Sync && e.path == folder; };
  const size_t key = find(0, renamed(folder + "/.t.orvdb.layout.key.creating-"));
  const size_t plan = find(0, renamed(folder + "/.t.orvdb.layout.enc.creating-"));
  const size_t db = find(0, renamed(folder + "/.t.orvdb.creating-"));
  ASSERT_LT(key, events.size());
  ASSERT_LT(plan, events.size());
  ASSERT_LT(db, events.size());
  EXPECT_LT(key, plan);
  // The search starts at the plan's rename, which follows the key's, so one sync of the shared
  // folder found there covers both. It has to come before the database's rename, or a crash could
  // keep the database without its side files.
  EXPECT_LT(find(plan, folder_sync), db);
  EXPECT_LT(find(db, folder_sync), events.size());
}


// Passes every call to a FaultFs and simulates a power loss with `crash`
// just before the n-th rename (counting from 1).
class CrashBeforeRenameFs final : public platform::Fs {
 public:
  // Keeps a reference to the FaultFs, which therefore has to outlive this object. An nth beyond
  // the renames made means that no crash happens.
  CrashBeforeRenameFs(FaultFs& f, uint64_t nth, std::function<void(FaultFs&)> crash)
      : f_(f), nth_(nth), crash_(std::move(crash)) {}
  // Tells the caller whether the n-th rename was reached, and so whether there are more crash
  // points to try.
  bool fired() const { return fired_; }
  uint64_t renames() const { return renames_; }

  int open(const char* p, int flags, mode_t mode) override { return f_.open(p, flags, mode); }
  int close(int fd) override { return f_.close(fd); }
  ssize_t pread(int fd, void* b, size_t n, off_t o) override { return f_.pread(fd, b, n, o); }
  ssize_t pwrite(int fd, const void* b, size_t n, off_t o) override { return f_.pwrite(fd, b, n, o); }
  int fsync(int fd) override { return f_.fsync(fd); }
  int fdatasync(int fd) override { return f_.fdatasync(fd); }
  int ftruncate(int fd, off_t len) override { return f_.ftruncate(fd, len); }
  int fstat(int fd, struct stat* st) override { return f_.fstat(fd, st); }
  int fchmod(int fd, mode_t mode) override { return f_.fchmod(fd, mode); }
  int flock(int fd, int op) override { return f_.flock(fd, op); }
  int stat(const char* p, struct stat* st) override { return f_.stat(p, st); }
  int lstat(const char* p, struct stat* st) override { return f_.lstat(p, st); }
  // The crash is run before the call is passed on, so the state it leaves is decided by the
  // earlier calls alone.
  int rename(const char* from, const char* to) override {
    maybe_crash();
    return f_.rename(from, to);
  }
  // Shares the counter with rename, so a crash point falls before either kind.
  int rename_noreplace(const char* from, const char* to) override {
    maybe_crash();
    return f_.rename_noreplace(from, to);
  }
  int link(const char* from, const char* to) override { return f_.link(from, to); }
  int unlink(const char* p) override { return f_.unlink(p); }
  int mkdir(const char* p, mode_t mode) override { return f_.mkdir(p, mode); }
  int statvfs(const char* p, struct statvfs* st) override { return f_.statvfs(p, st); }

 private:
  void maybe_crash() {
    // The test for equality lets the crash happen once; later renames only raise the counter.
    if (++renames_ != nth_) return;
    fired_ = true;
    crash_(f_);
  }
  FaultFs& f_;
  uint64_t nth_;
  std::function<void(FaultFs&)> crash_;
  uint64_t renames_ = 0;
  bool fired_ = false;
};

// Replacing a database, with the side files beside it or in another folder:
// a power loss before any rename of the creation leaves either no database
// at the name or one that opens (never the old database beside the new key).
TEST(DbCreate, CrashDuringOverwriteLeavesNoMismatchedSet) {
  // The same crash point is tried in several ways because unsynced renames may be lost, kept or
  // mixed after a power loss, and each can leave a different set of files.
  const struct {
    const char* what;
    std::function<void(FaultFs&)> crash;
  } crashes[] = {
      {"unsynced entries undone", [](FaultFs& f) { f.crash_to_synced(FaultFs::Entries::Undo); }},
      {"unsynced entries kept", [](FaultFs& f) { f.crash_to_synced(FaultFs::Entries::Keep); }},
      {"random 1", [](FaultFs& f) { f.crash_random(1); }},
      {"random 2", [](FaultFs& f) { f.crash_random(2); }},
  };
  // With the side files in another folder, syncing one folder no longer covers the other, so a
  // sync missing for either can show up.
  for (bool apart : {false, true}) {
    for (uint64_t nth = 1;; ++nth) {
      bool fired = false;
      for (const auto& c : crashes) {
        orvtest::TempDir dir;
        const fsys::path sides = apart ? dir / "sides" : dir.path();
        fsys::create_directories(sides);
        // The same options serve the old creation, the overwrite and the reopening, so all three
        // look for the side files in the same place.
        OpenOptions o;
        o.layout_path = (sides / "t.layout.enc").string();
        o.key_path = (sides / "t.layout.key").string();
        const std::string path = db_path(dir);
        {
          auto old = Db::create(path, false, o);
          ASSERT_TRUE(old) << message(old);
          ASSERT_TRUE((*old)->close(false));
        }
        {
          // The order matters: the crashing layer refers to ffs and is installed last, so it is
          // taken out before either object is destroyed.
          FaultFs ffs;
          CrashBeforeRenameFs crashing(ffs, nth, c.crash);
          platform::ScopedFs scoped(crashing);
          // After a crash the result is not checked, since what counts is the state on disk. The
          // handle, if there is one, goes at the end of the block, before the database is
          // reopened.
          auto r = Db::create(path, true, o);
          fired = crashing.fired();
          // No crash came, so this was an undisturbed overwrite and must have succeeded. The
          // renames before the crash point are the same for each kind of crash, so the other kinds
          // need not be tried.
          if (!fired) {
            EXPECT_TRUE(r) << message(r);
            break;
          }
        }
        const std::string what =
            std::string(c.what) + (apart ? ", side files apart" : "") + ", before rename " + std::to_string(nth);
        // Reopens on the real file system with whatever the crash left.
        auto reopened = Db::open_with(path, o);
        if (!reopened) {
          // A missing database is the one failure accepted. An old database beside a new key would
          // be found and fail to open for another reason, which gives another kind.
          EXPECT_EQ(reopened.error().kind(), error::Kind::NotFound) << what << ": " << message(reopened);
        }
      }
      // The break above left only the loop over the crashes; this one ends the loop over the
      // renames.
      if (!fired) break;
    }
  }
}

}  // namespace
}  // namespace orvdb::db
