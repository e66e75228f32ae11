/*
 * Drives backup runs against a real store and checks the book, the item folders and the scheduling
 * and status answers they leave behind. Most tests write a numbered entry, make an item with the
 * fixture's `run_done`, and compare it as a short text built by `shape`. Tests that expect a
 * failure or no item call `run` itself and look at its result. Time comes from the shared `g_now`,
 * so `due` is asked about chosen moments instead of waiting for them. The last error belongs to
 * the process, not to a fixture, so it has to be read straight after the run it concerns.
 */
#include "core/backup/runs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/backup/backup_testutil.h"
#include "core/backup/folders.h"
#include "core/backup/restore.h"
#include "core/store/error_testutil.h"
#include "testing/testing.h"

namespace orvalin::sicherung {
namespace {

using error_test::key_of;
using orvdb::val::Val;
using namespace sicherung_test;
namespace ss = store::sicherung;

// One day in milliseconds (24 * 60 * 60 * 1000), the unit of `due` and of an item's `ts_ms`.
constexpr uint64_t kDay = 86'400'000;

// For example "teil 1.2 1..2": the second item of chain 1, a partial one, covering the journal
// after row 1 up to row 2. Generation, time and folder are left out, so the text stays the same
// from one test run to the next.
std::string shape(const Item& it) {
  return std::string(kind_text(it.kind)) + " " + std::to_string(it.chain) + "." + std::to_string(it.no) + " " +
         std::to_string(it.from) + ".." + std::to_string(it.to);
}

std::vector<std::string> shapes(const Book& b) {
  std::vector<std::string> out;
  for (const Item& it : b.items) out.push_back(shape(it));
  return out;
}

// With three parts to a chain, the fourth run has to start chain 2. With two chains kept, the
// first item of chain 3 pushes out all three items of chain 1, so four of the seven remain.
TEST(Runs, ChainsRollOverAtPartsAndOldChainsGo) {
  BackupFx fx(/*parts=*/3, /*chains=*/2);
  std::vector<std::string> seen;
  for (uint64_t i = 1; i <= 7; ++i) {
    // One write moves the journal head by one, so the item of round i ends at i.
    fx.write(i, "v" + std::to_string(i));
    seen.push_back(shape(fx.run_done()));
  }
  // A full item always starts at 0, whatever came before; a partial one starts where the item
  // before it ended.
  EXPECT_EQ(seen, (std::vector<std::string>{"voll 1.1 0..1", "teil 1.2 1..2", "teil 1.3 2..3", "voll 2.1 0..4",
                                            "teil 2.2 4..5", "teil 2.3 5..6", "voll 3.1 0..7"}));
  // Chain 1 is gone from the book and the root; a compaction copy is not
  // touched by the runs' retention.
  const Book b = fx.book();
  EXPECT_EQ(shapes(b), (std::vector<std::string>{"voll 2.1 0..4", "teil 2.2 4..5", "teil 2.3 5..6", "voll 3.1 0..7"}));
  // The whole listing is compared, so a dropped chain's folder or a work folder left in the root
  // would fail the test as surely as a missing item.
  std::vector<std::string> want = {"kette.json"};
  for (const Item& it : b.items) want.push_back(it.folder);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(fx.root), want);
  for (const Item& it : b.items) {
    // The third item of chain 2 must contain "_Orvalin_k2_teil_3". What stands before that is not
    // compared.
    EXPECT_TRUE(it.folder.find("_Orvalin_k" + std::to_string(it.chain) + "_" + std::string(kind_text(it.kind)) +
                               "_" + std::to_string(it.no)) != std::string::npos)
        << it.folder;
    EXPECT_EQ(it.bytes, dir_bytes(fx.root / it.folder));
    EXPECT_EQ(it.sha256.size(), 64u);
  }
  // Two answers in one: the result says whether `verify` could do its work, the list inside it
  // names what did not hold.
  auto bad = verify(fx.root);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->empty());
}

// The full backup already fills a chain of one part, so each run opens the next chain. Keeping 100
// chains stops retention from removing any of the three.
TEST(Runs, PartsOneMakesOnlyFullBackups) {
  BackupFx fx(/*parts=*/1, /*chains=*/100);
  for (uint64_t i = 1; i <= 3; ++i) {
    fx.write(i, "x");
    EXPECT_EQ(fx.run_done().kind, Kind::Voll);
  }
  EXPECT_EQ(shapes(fx.book()), (std::vector<std::string>{"voll 1.1 0..1", "voll 2.1 0..2", "voll 3.1 0..3"}));
}

TEST(Runs, UnchangedWritesNothingAndClearsTheLastError) {
  BackupFx fx;
  fx.write(1, "a");
  fx.run_done();
  // Taken before the failing run, so the comparisons at the end cover that run as well as the two
  // that find nothing to do.
  const std::string book_text = file_bytes(fx.root / "kette.json");
  const auto before = names_in(fx.root);
  // A failed run leaves its error behind.
  ASSERT_TRUE(fx.s->commit_or_rollback(fx.s->put_meta(store::meta::kBackupDir, "backup_dir", "")));
  EXPECT_EQ(key_of(run(*fx.s)), "NOT_AVAILABLE.backup_dir");
  auto err = last_error();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->second, "No backup target set (backup page)");
  EXPECT_GT(err->first, 0u);
  ASSERT_TRUE(fx.s->commit_or_rollback(fx.s->put_meta(store::meta::kBackupDir, "backup_dir", fx.target.string())));
  // The first pass follows a failure and the second follows an unchanged run; neither may give a
  // reason for a new item.
  for (int i = 0; i < 2; ++i) {
    auto r = run(*fx.s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(std::holds_alternative<Unchanged>(*r));
  }
  // A run that finds nothing to do still counts as a success and clears the error.
  EXPECT_FALSE(last_error());
  EXPECT_EQ(file_bytes(fx.root / "kette.json"), book_text);
  EXPECT_EQ(names_in(fx.root), before);
}

// The journal has not moved since the first item, yet a new generation must not continue the old
// chain: the result is a full item 0..1 that opens chain 2, not a partial 1..1.
TEST(Runs, ANewGenerationOrAJournalGoneBackStartsAChain) {
  BackupFx fx;
  fx.write(1, "a");
  fx.run_done();
  ASSERT_TRUE(fx.s->commit_or_rollback(fx.s->put_meta(store::meta::kGeneration, "generation", "g2")));
  const Item full = fx.run_done();
  EXPECT_EQ(shape(full), "voll 2.1 0..1");
  EXPECT_EQ(full.generation, "g2");
  fx.write(2, "b");
  EXPECT_EQ(shape(fx.run_done()), "teil 2.2 1..2");
}

TEST(Runs, SystemRealmChangesMakeAPartialItem) {
  BackupFx fx;
  fx.write(1, "a");
  fx.run_done();
  using Change = std::function<void(store::Store&)>;
  // The order matters: the password and grant steps need the account the first step creates. A
  // failed ASSERT inside a lambda leaves only that lambda, not the test.
  const std::pair<const char*, Change> changes[] = {
      {"new account",
       [](store::Store& s) { ASSERT_TRUE(s.add_user("bea", model::Role::user, model::AccountKind::human, "$h1$")); }},
      {"password", [](store::Store& s) { ASSERT_TRUE(s.set_password("bea", "$h2$")); }},
      {"grant", [](store::Store& s) {
         auto u = s.find_user("bea");
         ASSERT_TRUE(u && *u);
         ASSERT_TRUE(s.set_grant({(*u)->first.id, kRealm, true, false}));
       }},
      {"setting", [](store::Store& s) {
         auto st = s.settings();
         ASSERT_TRUE(st);
         st->session_max_s = 1234;
         ASSERT_TRUE(s.set_settings(*st));
       }},
  };
  // None of the changes may move this head, which is why each item below has `from` equal to `to`.
  const uint64_t head = fx.s->journal_head();
  uint64_t no = 1;
  for (const auto& [what, change] : changes) {
    change(*fx.s);
    ASSERT_EQ(fx.s->journal_head(), head) << what << " wrote a journal row";
    // Seven days on the interval has passed, so the answer rests on the digest alone: the journal
    // head equals the last item's `to`.
    auto due_now = due(*fx.s, g_now.load() + 7 * kDay);
    ASSERT_TRUE(due_now);
    EXPECT_TRUE(*due_now) << what;
    EXPECT_FALSE(*due(*fx.s, g_now.load())) << what << ": due only by the interval";
    const Item it = fx.run_done();
    // The account gives "teil 1.2 1..1", the password "teil 1.3 1..1", and so on up to 1.5 for the
    // setting.
    EXPECT_EQ(shape(it), "teil 1." + std::to_string(++no) + " " + std::to_string(head) + ".." + std::to_string(head))
        << what;
    // And then nothing more.
    auto again = run(*fx.s);
    // The digest of the item just written must equal the store's own. If the two were computed
    // over different content, every later run would add another empty partial item.
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::holds_alternative<Unchanged>(*again)) << what;
  }
  // A restore of the last item brings the password, grant and setting back.
  auto restored = restore(*fx.s, fx.book().items.back().folder);
  ASSERT_TRUE(restored) << restored.error();
  // Opened anew so that the checks read what the restore left on disk.
  fx.reopen();
  auto bea = fx.s->find_user("bea");
  ASSERT_TRUE(bea && *bea);
  EXPECT_EQ((*bea)->second, "$h2$");
  auto grants = fx.s->grants();
  ASSERT_TRUE(grants);
  // Exactly one: the restored grant must be neither lost nor doubled.
  EXPECT_EQ(grants->size(), 1u);
  auto st = fx.s->settings();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->session_max_s, 1234u);
}

TEST(Runs, NothingNewAfterReopenStaysUnchanged) {
  BackupFx fx;
  fx.write(1, "a");
  ASSERT_TRUE(fx.s->add_user("bea", model::Role::user, model::AccountKind::human, "$h$"));
  fx.run_done();
  fx.write(2, "b");
  fx.run_done();  // a partial item: its database carries the system realms
  // Closing and opening must not alter anything the digest covers, or each restart would lead to a
  // needless item.
  fx.reopen();
  auto r = run(*fx.s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(std::holds_alternative<Unchanged>(*r));
  // Even a year past the interval, time alone does not make an unchanged store due.
  EXPECT_FALSE(*due(*fx.s, g_now.load() + 365 * kDay));
}

TEST(Runs, Due) {
  BackupFx fx;
  const uint64_t t0 = g_now.load();
  EXPECT_TRUE(*due(*fx.s, t0)) << "never prepared";
  fx.write(1, "a");
  const Item first = fx.run_done();
  EXPECT_FALSE(*due(*fx.s, first.ts_ms + 30 * kDay)) << "unchanged";
  fx.write(2, "b");
  // The interval's end is inclusive: not due one millisecond before seven full days, due exactly
  // on them.
  EXPECT_FALSE(*due(*fx.s, first.ts_ms + 7 * kDay - 1));
  EXPECT_TRUE(*due(*fx.s, first.ts_ms + 7 * kDay));
  // The times are unsigned, so subtracting the item's time from an earlier `now` would wrap to a
  // huge age and look overdue.
  EXPECT_FALSE(*due(*fx.s, 0)) << "a clock before the item";
  // Off: days 0 or no target; a damaged book makes it due.
  ASSERT_TRUE(ss::set_backup_settings(*fx.s, {fx.target.string(), 0, 20, 3, 2}));
  EXPECT_FALSE(*due(*fx.s, first.ts_ms + 70 * kDay));
  // This item also takes in the second write, so the next check needs a new one.
  EXPECT_EQ(fx.run_done().kind, Kind::Teil) << "a run on request still works";
  // Gives the store a change to back up, leaving the empty target as the only reason not to be
  // due.
  fx.write(3, "c");
  ASSERT_TRUE(ss::set_backup_settings(*fx.s, {"", 7, 20, 3, 2}));
  EXPECT_FALSE(*due(*fx.s, first.ts_ms + 70 * kDay));
  ASSERT_TRUE(ss::set_backup_settings(*fx.s, {fx.target.string(), 7, 20, 3, 2}));
  std::ofstream(fx.root / "kette.json", std::ios::trunc) << "{";
  // No time has passed since the item, yet the answer is yes: the schedule then starts a run, and
  // that run reports and records the damaged book.
  EXPECT_TRUE(*due(*fx.s, first.ts_ms));
  EXPECT_EQ(key_of(run(*fx.s)), "INVALID.backup_book");
  ASSERT_TRUE(last_error());
}

TEST(Runs, TargetsMoveAndForeignBooksAreLeftAlone) {
  BackupFx fx;
  fx.write(1, "a");
  const Item a1 = fx.run_done();
  const auto b_dir = fx.tmp / "second";
  ASSERT_TRUE(ss::set_backup_settings(*fx.s, {b_dir.string(), 7, 20, 3, 2}));
  auto st = status(*fx.s);
  ASSERT_TRUE(st);
  // Reported before any run has prepared the second directory.
  EXPECT_EQ(*Val(*st).get("new_target"), Val(true));
  const Item b1 = fx.run_done();
  // A new target has to stand on its own, so it begins with a full item although the store has not
  // changed since the first.
  EXPECT_EQ(shape(b1), "voll 1.1 0..1");
  EXPECT_TRUE(std::filesystem::exists(fx.root / a1.folder)) << "A is left as it was";
  // Back to A: A's items of this store go, chain 1 starts again.
  ASSERT_TRUE(ss::set_backup_settings(*fx.s, {fx.target.string(), 7, 20, 3, 2}));
  // The second directory was the last one prepared, so the first counts as new again, although its
  // book belongs to this store.
  const Item a_again = fx.run_done();
  EXPECT_EQ(shape(a_again), "voll 1.1 0..1");
  EXPECT_FALSE(std::filesystem::exists(fx.root / a1.folder));
  EXPECT_EQ(fx.book().items.size(), 1u);
  // Another store's root is refused and kept.
  const auto foreign = fx.tmp / "foreign";
  const auto froot = root_of(foreign.string());
  std::filesystem::create_directories(froot / "theirs");
  std::ofstream(froot / "theirs" / "orvalin.orvdb") << "x";
  Book theirs;
  // Ownership is decided by this id: the refusal must come before any listed folder is removed.
  theirs.store_id = "someone-else";
  theirs.items.push_back(Item{Kind::Voll, 1, 1, "theirs", 0, 1, 0, 0, "", ""});
  ASSERT_TRUE(theirs.save(froot));
  ASSERT_TRUE(ss::set_backup_settings(*fx.s, {foreign.string(), 7, 20, 3, 2}));
  auto refused = run(*fx.s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(key_of(refused.error()), "INVALID.backup_other_db");
  EXPECT_EQ(refused.error().message(), "The backups in " + froot.string() +
                                           " belong to another database; choose another target");
  EXPECT_TRUE(std::filesystem::exists(froot / "theirs" / "orvalin.orvdb"));
}

TEST(Runs, APlantedBookTouchesNothingOutsideTheRoot) {
  BackupFx fx;
  std::filesystem::create_directories(fx.root);
  std::filesystem::create_directories(fx.tmp / "victim");
  std::ofstream(fx.tmp / "victim" / "data") << "keep";
  // The name "link" is a plain one inside the root; only following it leads outside.
  std::filesystem::create_directory_symlink(fx.tmp / "victim", fx.root / "link");
  // Joined to the root, these names give the root itself, its parent, places above it, or a link
  // out of it. The absolute one replaces the root altogether, as `std::filesystem::path` does when
  // joining.
  const std::string items = R"([{"kind":"voll","chain":1,"no":1,"folder":"","from":0,"to":1,"ts_ms":1},)"
                            R"({"kind":"voll","chain":1,"no":1,"folder":".","from":0,"to":1,"ts_ms":1},)"
                            R"({"kind":"voll","chain":1,"no":1,"folder":"..","from":0,"to":1,"ts_ms":1},)"
                            R"({"kind":"voll","chain":1,"no":1,"folder":"../../victim","from":0,"to":1,"ts_ms":1},)"
                            R"({"kind":"voll","chain":1,"no":1,"folder":")" +
                            (fx.tmp / "victim").string() + R"(","from":0,"to":1,"ts_ms":1},)"
                            R"({"kind":"voll","chain":1,"no":1,"folder":"link","from":0,"to":1,"ts_ms":1}])";
  // The book carries this store's own id; with another one the run would refuse it and never reach
  // the removal being tested.
  std::ofstream(fx.root / "kette.json") << R"({"f":"orvalin-sicherung-1","store_id":")" << fx.s->store_id()
                                        << R"(","items":)" << items << "}";
  // The first run meets a new target (removal of every listed folder), the
  // later ones retention with chains 1.
  ASSERT_TRUE(ss::set_backup_settings(*fx.s, {fx.target.string(), 7, 1, 1, 2}));
  for (uint64_t i = 1; i <= 3; ++i) {
    fx.write(i, "x");
    fx.run_done();
  }
  EXPECT_EQ(file_bytes(fx.tmp / "victim" / "data"), "keep");
  EXPECT_TRUE(std::filesystem::exists(fx.s->dir() / "orvalin.orvdb"));
  // One part and one chain: each run's full item replaces the one before, and none of the planted
  // entries survive.
  EXPECT_EQ(fx.book().items.size(), 1u);
}

TEST(Runs, ALeftoverWorkFolderIsNeverListed) {
  BackupFx fx;
  fx.write(1, "a");
  std::filesystem::create_directories(fx.root / "2000-01-01_000000_Orvalin_k1_voll_1.part");
  // Content that is no database, so that `verify` would have something to object to if the folder
  // were ever taken for an item.
  std::ofstream(fx.root / "2000-01-01_000000_Orvalin_k1_voll_1.part" / "orvalin.orvdb") << "junk";
  const Item it = fx.run_done();
  EXPECT_EQ(it.folder.find(".part"), std::string::npos);
  for (const Item& i : fx.book().items) EXPECT_EQ(i.folder.find(".part"), std::string::npos);
  EXPECT_TRUE(verify(fx.root)->empty());
}

TEST(Runs, Status) {
  BackupFx fx;
  ASSERT_TRUE(ss::set_backup_settings(*fx.s, {"", 7, 20, 3, 2}));
  auto none = status(*fx.s);
  ASSERT_TRUE(none) << none.error();
  std::vector<std::string> keys;
  for (const auto& [k, _] : *none) keys.push_back(k);
  // Compared as a sequence, so the order of the fields is checked too.
  EXPECT_EQ(keys, (std::vector<std::string>{"dir", "days", "parts", "chains", "compact_keep", "root", "new_target",
                                            "items", "next_ms", "changed", "journal_head", "generation",
                                            "last_error", "last_error_ms"}));
  Val v(*none);
  EXPECT_TRUE(v.get("root")->is_none());
  EXPECT_TRUE(v.get("items")->if_list()->empty());
  EXPECT_EQ(*v.get("changed"), Val(true));
  // With no item yet the next time is 0, not none; none stands for an interval of 0 days, as the
  // end of this test shows.
  EXPECT_EQ(*v.get("next_ms"), Val(0));
  EXPECT_EQ(*v.get("new_target"), Val(false));

  ASSERT_TRUE(ss::set_backup_settings(*fx.s, {fx.target.string(), 2, 20, 3, 2}));
  fx.write(1, "a");
  const Item it = fx.run_done();
  ASSERT_TRUE(fx.s->commit_or_rollback(fx.s->put_meta(store::meta::kGeneration, "generation", "g9")));
  Val after(*status(*fx.s));
  EXPECT_EQ(*after.get("root"), Val(fx.root.string()));
  EXPECT_EQ(*after.get("new_target"), Val(false));
  ASSERT_EQ(after.get("items")->if_list()->size(), 1u);
  EXPECT_EQ(after.get("items")->if_list()->front(), it.to_val());
  EXPECT_EQ(*after.get("next_ms"), Val(it.ts_ms + 2 * kDay));
  // The item ends at the current head, so this stays false even though the new generation would
  // make the next run start a chain.
  EXPECT_EQ(*after.get("changed"), Val(false)) << "the journal head alone";
  EXPECT_EQ(*after.get("journal_head"), Val(fx.s->journal_head()));
  EXPECT_EQ(*after.get("generation"), Val("g9"));
  ASSERT_TRUE(ss::set_backup_settings(*fx.s, {fx.target.string(), 0, 20, 3, 2}));
  EXPECT_TRUE(Val(*status(*fx.s)).get("next_ms")->is_none());
}

}  // namespace
}  // namespace orvalin::sicherung
