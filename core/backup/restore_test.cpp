#include "core/backup/restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "core/backup/backup_testutil.h"
#include "core/backup/folders.h"
#include "core/attach/attach_ops.h"
#include "core/store/error_testutil.h"
#include "engine/platform/platform.h"
#include "testing/testing.h"

namespace orvalin::sicherung {
namespace {

using error_test::key_of;
using namespace sicherung_test;
namespace ss = store::sicherung;

// The store's state as a closed store folder opened afresh shows it.
State state_at(const std::filesystem::path& dir) {
  auto s = store::Store::open(dir);
  EXPECT_TRUE(s) << s.error();
  if (!s) return State{};
  State st = state_of(*s);
  EXPECT_TRUE(std::move(*s).close());
  return st;
}

// A little of everything a backup carries: cells, attachments, accounts.
struct Work {
  BackupFx& fx;
  uint64_t files_u = 0;
  int n = 0;
  explicit Work(BackupFx& f) : fx(f) {
    auto u = fx.s->ubahn_create(kRealm, "files", "", "ann");
    EXPECT_TRUE(u) << u.error();
    files_u = u.value_or(1);
  }
  void step() {
    ++n;
    fx.write(1 + n % 3, "text " + std::to_string(n));
    if (n % 2 == 0) {
      const auto in = fx.tmp / "upload";
      std::ofstream(in, std::ios::trunc) << "attachment " << n;
      auto imported = store::attach::store_blobs(*fx.s).import_file(in);
      ASSERT_TRUE(imported) << imported.error();
      auto added = store::attach::attach_add_checked(*fx.s, kRealm, files_u, std::nullopt,
                                                     "f" + std::to_string(n) + ".txt", imported->first,
                                                     imported->second, "ann");
      ASSERT_TRUE(added) << added.error();
    }
    if (n % 3 == 0) {
      ASSERT_TRUE(fx.s->add_user("user" + std::to_string(n), model::Role::user,
                                 model::AccountKind::human, "$h$" + std::to_string(n)));
    }
  }
};

TEST(Assembly, EveryItemOfChainsAndCompactionCopiesGivesTheSourceAtThatItem) {
  BackupFx fx(/*parts=*/3, /*chains=*/100, /*keep=*/100);
  Work work(fx);
  std::vector<std::pair<Item, State>> made;
  for (int round = 0; round < 8; ++round) {
    work.step();
    made.emplace_back(fx.run_done(), state_of(*fx.s));
    if (round == 4) {
      auto c = compact(*fx.s);
      ASSERT_TRUE(c) << c.error();
      EXPECT_EQ(c->item.kind, Kind::Kompakt);
      EXPECT_GT(c->bytes_before, 0u);
      made.emplace_back(c->item, state_of(*fx.s));
    }
  }
  std::vector<std::string> kinds;
  for (const auto& [it, _] : made) kinds.push_back(std::string(kind_text(it.kind)));
  EXPECT_EQ(kinds, (std::vector<std::string>{"voll", "teil", "teil", "voll", "teil", "kompakt", "teil", "voll", "teil"}));
  // Assembly writes nothing into the backup root.
  auto listing = [&] {
    std::vector<std::string> all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(fx.root)) all.push_back(e.path().string());
    std::sort(all.begin(), all.end());
    return all;
  };
  const auto root_before = listing();
  int i = 0;
  for (const auto& [it, want] : made) {
    const auto target = fx.tmp / ("a" + std::to_string(i++));
    auto got = assemble(fx.root, it.folder, target);
    ASSERT_TRUE(got) << it.folder << ": " << got.error();
    EXPECT_EQ(*got, it);
    // The meta realm differs in bookkeeping (search state, archive), the
    // rest must match.
    expect_same(state_at(target), want, it.folder, /*with_meta=*/false);
  }
  EXPECT_EQ(listing(), root_before);
  auto bad = verify(fx.root);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->empty());
}

TEST(Assembly, RefusalsWriteNothing) {
  BackupFx fx;
  fx.write(1, "a");
  const Item v = fx.run_done();
  fx.write(2, "b");
  const Item t = fx.run_done();
  fx.write(3, "c");
  const Item t2 = fx.run_done();
  // Onto an existing folder.
  std::filesystem::create_directories(fx.tmp / "exists");
  std::ofstream(fx.tmp / "exists" / "mine") << "mine";
  auto onto = assemble(fx.root, t.folder, fx.tmp / "exists");
  EXPECT_EQ(key_of(onto), "INVALID.file_exists");
  EXPECT_EQ(names_in(fx.tmp / "exists"), std::vector<std::string>{"mine"});
  // An altered partial item stops it before anything is written.
  {
    std::ofstream f(fx.root / t.folder / "orvalin.orvdb", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x5a');
  }
  auto altered = assemble(fx.root, t2.folder, fx.tmp / "t");
  ASSERT_FALSE(altered);
  EXPECT_EQ(key_of(altered.error()), "CONFLICT.backup_checksum");
  EXPECT_EQ(altered.error().message(),
            "Backup " + t.folder + " does not match its checksum (damaged); nothing was assembled");
  EXPECT_FALSE(std::filesystem::exists(fx.tmp / "t"));
  EXPECT_EQ(key_of(assemble(fx.root, "missing", fx.tmp / "t")), "NOT_FOUND.backup_item");
  EXPECT_EQ(key_of(assemble(fx.tmp.path(), v.folder, fx.tmp / "t")), "NOT_FOUND.backup_book");
  // Verification names the altered item and what follows only for its own
  // fault.
  auto bad = verify(fx.root);
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, std::vector<std::string>{t.folder});
}

TEST(Verify, FindsMissingAlteredAndBrokenItems) {
  BackupFx fx;
  std::vector<Item> items;
  for (uint64_t i = 1; i <= 4; ++i) {
    fx.write(i, "x");
    items.push_back(fx.run_done());
  }
  Book b = fx.book();
  ASSERT_TRUE(remove_below(fx.root, items[1].folder));  // deleted by hand
  b.items[2].sha256 = "";                  // unknown: passes while readable
  b.items[3].from = 999;                   // no longer follows on: a broken chain
  ASSERT_TRUE(b.save(fx.root));
  auto bad = verify(fx.root);
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, (std::vector<std::string>{items[1].folder, items[3].folder}));
  EXPECT_EQ(key_of(verify(fx.tmp.path())), "NOT_FOUND.backup_book");
}

// What stands in a backup folder is not trusted to be a file: an item
// database or a book that is a link (to a device that never ends) or a FIFO
// (that would wait for a writer) is damaged, found so at once without
// reading it.
TEST(Verify, LinksAndFifosAreDamagedWithoutBeingRead) {
  namespace fs = std::filesystem;
  BackupFx fx;
  std::vector<Item> items;
  for (uint64_t i = 1; i <= 3; ++i) {
    fx.write(i, "x");
    items.push_back(fx.run_done());
  }
  auto db_of = [&](size_t i) { return fx.root / items[i].folder / "orvalin.orvdb"; };
  fs::remove(db_of(0));
  fs::create_symlink("/dev/zero", db_of(0));
  fs::remove(db_of(2));
  ASSERT_EQ(::mkfifo(db_of(2).c_str(), 0600), 0);
  // Without a checksum in the book, nothing this process remembers of the
  // last item stands in for its database.
  Book listed = fx.book();
  listed.items[2].sha256.clear();
  ASSERT_TRUE(listed.save(fx.root));
  auto bad = verify(fx.root);
  ASSERT_TRUE(bad) << bad.error();
  EXPECT_EQ(*bad, (std::vector<std::string>{items[0].folder, items[2].folder}));
  for (size_t i : {0, 2}) {
    EXPECT_FALSE(assemble(fx.root, items[i].folder, fx.tmp / "a")) << i;
    EXPECT_FALSE(fs::exists(fx.tmp / "a"));
  }
  // Nothing changed since the last item, so a run compares the store with
  // it: the FIFO in its place is not opened, the comparison fails and the
  // chain goes on.
  const Item next = fx.run_done();
  EXPECT_EQ(next.kind, Kind::Teil);
  EXPECT_EQ(next.from, items[2].to);

  const fs::path book = fx.root / "kette.json";
  const fs::path saved = fx.tmp / "kette.json";
  fs::copy_file(book, saved);
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a link to a device", [&] { fs::create_symlink("/dev/zero", book); }},
      {"a link to a book", [&] { fs::create_symlink(saved, book); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(book.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    fs::remove(book);
    c.plant();
    auto refused = verify(fx.root);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(key_of(refused.error()), "INVALID.backup_book") << c.what;
    EXPECT_EQ(key_of(run(*fx.s)), "INVALID.backup_book") << c.what;
  }
}

TEST(Compaction, KeepsTheNewestCopies) {
  struct Case {
    uint64_t keep;
    int before;
    std::vector<uint64_t> left;
  };
  const Case cases[] = {{0, 0, {1}}, {0, 2, {3}}, {2, 3, {3, 4}}, {100, 2, {1, 2, 3}}};
  for (const Case& c : cases) {
    BackupFx fx(20, 3, c.keep);
    fx.write(1, "a");
    const Item chain = fx.run_done();
    for (int i = 0; i < c.before; ++i) ASSERT_TRUE(compact(*fx.s));
    auto made = compact(*fx.s);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->item.no, static_cast<uint64_t>(c.before + 1));
    EXPECT_NE(made->item.folder.find("_Orvalin_kompakt_" + std::to_string(made->item.no)), std::string::npos);
    std::vector<uint64_t> left;
    std::vector<std::string> folders = {"kette.json", chain.folder};
    for (const Item& it : fx.book().items) {
      if (it.kind == Kind::Kompakt) left.push_back(it.no);
      if (it.kind == Kind::Kompakt) folders.push_back(it.folder);
    }
    EXPECT_EQ(left, c.left) << c.keep << " " << c.before;
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(names_in(fx.root), folders);
    // The chain is untouched, and the store still works after its compaction.
    EXPECT_EQ(fx.book().items.front(), chain);
    fx.write(2, "after");
  }
}

TEST(Restore, PutsAnItemInPlaceAndKeepsTheFormerFiles) {
  BackupFx fx;
  fx.write(1, "before");
  const State at_item = state_of(*fx.s);
  const Item it = fx.run_done();
  fx.write(1, "after");
  auto r = restore(*fx.s, it.folder);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->item, it);
  ASSERT_FALSE(r->renamed.empty());
  for (const auto& p : r->renamed) {
    EXPECT_TRUE(std::filesystem::exists(p)) << p;
    EXPECT_NE(p.string().find(".vor_wiederherstellung_"), std::string::npos);
  }
  for (const auto& n : names_in(fx.tmp.path())) EXPECT_EQ(n.find(".wiederherstellung_"), std::string::npos) << n;
  fx.reopen();
  expect_same(state_of(*fx.s), at_item, "restored", false);
  // A new generation: the next run starts a chain.
  fx.write(2, "new");
  EXPECT_EQ(fx.run_done().kind, Kind::Voll);
}

TEST(Restore, RefusalsKeepTheStore) {
  BackupFx fx;
  fx.write(1, "a");
  // Another store's backups in this store's configured root.
  store::sicherung_test::Fx other;
  ASSERT_TRUE(ss::set_backup_settings(*other.s, {fx.target.string(), 7, 20, 3, 2}));
  other.put(model::Addr{kRealm, 1, 1, model::Lane::NL}, "theirs");
  auto theirs = run(*other.s);
  ASSERT_TRUE(theirs) << theirs.error();
  const std::string folder = std::get<Done>(*theirs).item.folder;
  const State before = state_of(*fx.s);
  auto r = restore(*fx.s, folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(key_of(r.error()), "INVALID.restore_other_db");
  for (const auto& n : names_in(fx.tmp.path())) EXPECT_EQ(n.find(".wiederherstellung_"), std::string::npos) << n;
  expect_same(state_of(*fx.s), before, "kept");
  EXPECT_EQ(key_of(restore(*fx.s, "missing")), "NOT_FOUND.backup_item");
  ASSERT_TRUE(ss::set_backup_settings(*fx.s, {"  ", 7, 20, 3, 2}));
  EXPECT_EQ(key_of(restore(*fx.s, folder)), "NOT_AVAILABLE.backup_dir");
  EXPECT_EQ(key_of(compact(*fx.s)), "NOT_AVAILABLE.backup_dir");
}


// A store whose newest chain is a full backup and two parts, written on
// after the last of them and closed; the database file as it was before
// that last write, to tear the write's superblock with.
struct Unopened {
  BackupFx fx;
  Item last;
  State at_last;
  std::filesystem::path db = store::Store::db_path(fx.dir);
  std::string before_write;

  Unopened() {
    Work work(fx);
    std::vector<std::string> kinds;
    for (int i = 0; i < 3; ++i) {
      work.step();
      last = fx.run_done();
      kinds.push_back(std::string(kind_text(last.kind)));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"voll", "teil", "teil"}));
    at_last = state_of(*fx.s);
    fx.reopen();
    before_write = orvtest::read_file(db);
    fx.write(1, "after the last backup");
    EXPECT_TRUE(std::move(*fx.s).close());
    fx.s.reset();
  }
  void zero_superblocks() {
    std::string bytes = orvtest::read_file(db);
    bytes.replace(0, 8192, std::string(8192, '\0'));
    orvtest::write_file(db, bytes);
  }
  // The last write's superblock half written: the slots as before it, one
  // of them torn, so that the store opens read-only only.
  void tear_last_write() {
    const std::string after = orvtest::read_file(db);
    for (size_t slot : {4096, 0}) {
      std::string bytes = after;
      bytes.replace(0, 8192, before_write.substr(0, 8192));
      bytes.replace(slot + 41, 4096 - 41, std::string(4096 - 41, '\0'));
      orvtest::write_file(db, bytes);
      if (!store::Store::open(fx.dir) && store::Store::open_readonly(fx.dir)) return;
    }
    ADD_FAILURE() << "no torn slot leaves a store that opens read-only only";
  }
  // Nothing beside the store's folder but what the test made.
  void expect_no_work_folder() {
    for (const auto& n : names_in(fx.tmp.path())) EXPECT_FALSE(n.starts_with(".wiederherstellung_")) << n;
  }
};

TEST(RestoreDir, PutsTheChainsLastStateInPlaceOfAStoreThatNoLongerOpens) {
  struct Case {
    std::string name;
    std::function<void(Unopened&)> damage;
    bool opens;
    bool opens_read_only;
    bool name_the_root;  // the root folder is named, not the backup target
  };
  const Case cases[] = {
      {"both superblocks zeroed", &Unopened::zero_superblocks, false, false, false},
      {"the last write's superblock torn", &Unopened::tear_last_write, false, true, true},
      {"a store that opens", [](Unopened&) {}, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Unopened u;
    c.damage(u);
    EXPECT_EQ(store::Store::open(u.fx.dir).has_value(), c.opens);
    EXPECT_EQ(store::Store::open_readonly(u.fx.dir).has_value(), c.opens_read_only);
    const std::string damaged = orvtest::read_file(u.db);

    auto r = restore_dir(u.fx.dir, given_root(c.name_the_root ? u.fx.root : u.fx.target), "");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->item, u.last);
    // The former files are kept beside the new ones, the database file byte
    // for byte.
    ASSERT_FALSE(r->renamed.empty());
    EXPECT_TRUE(r->renamed[0].filename().string().starts_with("orvalin.orvdb.vor_wiederherstellung_"))
        << r->renamed[0];
    EXPECT_TRUE(orvtest::read_file(r->renamed[0]) == damaged);
    for (const auto& p : r->renamed) EXPECT_EQ(p.parent_path(), u.fx.dir);
    u.expect_no_work_folder();
    EXPECT_FALSE(std::filesystem::exists(ss::restore_mark_path(u.db)));

    auto s = store::Store::open(u.fx.dir);
    ASSERT_TRUE(s) << s.error();
    expect_same(state_of(*s), u.at_last, "restored", /*with_meta=*/false);
    EXPECT_EQ(s->journal_head(), u.last.to);
    EXPECT_EQ(s->role(), store::StoreRole::local);
    EXPECT_EQ(s->generation().value_or("").size(), 16u);
    // Writable again, and the next run starts a chain of its own.
    u.fx.s.emplace(std::move(*s));
    u.fx.write(2, "after the restore");
    EXPECT_EQ(u.fx.run_done().kind, Kind::Voll);
  }
}

TEST(RestoreDir, RefusalsLeaveTheDamagedStoreAsItWas) {
  store::sicherung_test::Fx other;
  const auto theirs = other.tmp / "theirs";
  ASSERT_TRUE(ss::set_backup_settings(*other.s, {theirs.string(), 7, 20, 3, 2}));
  other.put(model::Addr{kRealm, 1, 1, model::Lane::NL}, "theirs");
  ASSERT_TRUE(run(*other.s));

  struct Case {
    std::string name;
    std::function<void(Unopened&)> damage;
    std::function<Result<Restored>(Unopened&)> restore;
    std::string key;
  };
  const Case cases[] = {
      {"another store's backups, the store's id still readable", &Unopened::tear_last_write,
       [&](Unopened& u) { return restore_dir(u.fx.dir, given_root(theirs), ""); }, "INVALID.restore_other_db"},
      {"a part that no longer matches the book", &Unopened::zero_superblocks,
       [](Unopened& u) {
         std::fstream f(u.fx.root / u.last.folder / "orvalin.orvdb", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100);
         f.put('\x5a');
         f.close();
         return restore_dir(u.fx.dir, u.fx.root, "");
       },
       "CONFLICT.backup_checksum"},
      {"a folder without backups", &Unopened::zero_superblocks,
       [](Unopened& u) { return restore_dir(u.fx.dir, given_root(u.fx.tmp / "nothing"), ""); },
       "NOT_FOUND.backup_book"},
      {"an item the book does not list", &Unopened::zero_superblocks,
       [](Unopened& u) { return restore_dir(u.fx.dir, u.fx.root, "missing"); }, "NOT_FOUND.backup_item"},
      {"a store another process writes", &Unopened::zero_superblocks,
       [](Unopened& u) {
         auto held = orvdb::platform::DbLock::acquire(u.db.string(), 0, true);
         EXPECT_TRUE(held);
         return restore_dir(u.fx.dir, u.fx.root, "");
       },
       "DB_ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Unopened u;
    c.damage(u);
    const std::vector<std::string> names = names_in(u.fx.dir);
    const std::string damaged = orvtest::read_file(u.db);
    auto r = c.restore(u);
    ASSERT_FALSE(r);
    EXPECT_EQ(key_of(r.error()), c.key) << r.error();
    EXPECT_EQ(names_in(u.fx.dir), names);
    EXPECT_TRUE(orvtest::read_file(u.db) == damaged);
    u.expect_no_work_folder();
  }
  EXPECT_EQ(key_of(restore_dir(other.tmp / "none", given_root(theirs), "")), "INVALID.not_orvalin_db");
}

}  // namespace
}  // namespace orvalin::sicherung
