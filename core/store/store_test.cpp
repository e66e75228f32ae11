// The store's foundation: folder, opening, meta keys and settings, the
// journalled cell write and the head upkeep.
#include "core/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/store/error_testutil.h"
#include "engine/maint/delete.h"
#include "engine/schema/db.h"
#include "testing/testing.h"

namespace orvalin::store {
namespace {

using error_test::coded;
using model::Addr;
using model::Lane;
using orvdb::nat::Nat;
using orvdb::val::Val;

// Masks off the file type bits, leaving permissions plus setuid, setgid and sticky. A failed stat
// is recorded as a test failure and yields 0, since st starts zeroed.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Replaces (value) or removes (none) a meta record and commits.
void poke_meta(Store& s, uint64_t key, const std::optional<std::string>& value) {
  // The record gets "k" as its key name whatever its number is. The tests still see the poked
  // value through the normal readers, so those go by the record number, not the name.
  if (value) {
    ASSERT_TRUE(s.put_meta(key, "k", *value));
  } else {
    ASSERT_TRUE(orvdb::db::maint::delete_(s.db(), Nat(kMetaRealm), Nat(key), 0, false));
  }
  // Commits on the engine directly, without finish(), so no journal number is used. A test that
  // pokes the journal head reopens the store before relying on it.
  ASSERT_TRUE(s.db().commit());
}

std::string text_of(Store& s, const Addr& a) {
  auto v = s.db().get_cell_value(Nat(a.realm), Nat(a.u), Nat(a.v), a.lane.number());
  EXPECT_TRUE(v);
  if (!v || !*v || !(*v)->is_str()) return "<none>";
  return *(*v)->if_str();
}

// Fixture with one temporary folder per test. make() and reopen() both work on the current value
// of dir, so a test that needs several stores points dir at a new folder before each make().
class StoreTest : public ::testing::Test {
 protected:
  orvtest::TempDir tmp;
  // Two levels of parents that do not exist yet, so create has to make the whole chain. The
  // initialiser uses tmp, which must stay declared before dir.
  std::filesystem::path dir = tmp / "a" / "b" / "store";

  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so do not
  // compile in a function that returns one.
  Store make(StoreRole role = StoreRole::local) {
    auto s = Store::create(dir, role);
    EXPECT_TRUE(s) << s.error();
    return std::move(*s);
  }
  // Takes the store by value and closes it before opening the folder again, so what the caller
  // gets back was read from disk. dir must still name the folder of the store passed in.
  Store reopen(Store s) {
    EXPECT_TRUE(std::move(s).close());
    auto r = Store::open(dir);
    EXPECT_TRUE(r) << r.error();
    return std::move(*r);
  }
  // A content realm the engine knows, without any store bookkeeping.
  void define_realm(Store& s, uint64_t realm) {
    // Goes to the engine directly, so the journal head does not move: the first journalled write
    // after this call still gets number 1.
    ASSERT_TRUE(s.db().create_realm(Nat(realm), "r" + std::to_string(realm), "", std::nullopt, Nat(0)));
    ASSERT_TRUE(s.db().commit());
  }
};

TEST_F(StoreTest, CreateMakesPrivateFolderSystemRealmsAndMetaKeys) {
  Store s = make(StoreRole::server);
  // The parents that create makes on the way are as private as the store folder itself.
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  // For the database file only the group and other bits are checked; the owner bits are left open.
  EXPECT_EQ(mode_of(Store::db_path(dir)) & 0077, 0u);
  std::vector<uint64_t> realms;
  for (const auto& [id, def] : s.db().realms) realms.push_back(*id.to_u64());
  EXPECT_EQ(realms, (std::vector<uint64_t>{44444, 44445, 44446, 44447, 44448}));
  EXPECT_EQ(s.db().realms.at(Nat(44445)).name, "orvalin-journal");
  EXPECT_EQ(s.db().realms.at(Nat(44445)).description, "Orvalin (reserviert)");

  auto rows = s.rows(kMetaRealm, 0, 1000);
  ASSERT_TRUE(rows);
  // Exactly four records: a new store writes no settings, and settings() then answers with
  // defaults for the missing records.
  ASSERT_EQ(rows->size(), 4u);
  std::vector<std::pair<std::string, std::string>> kv;
  for (const Val& r : *rows) kv.emplace_back(*r.get("key")->if_str(), *r.get("value")->if_str());
  EXPECT_EQ(kv[0], (std::pair<std::string, std::string>{"format", "orvalin-store-3"}));
  EXPECT_EQ(kv[1], (std::pair<std::string, std::string>{"role", "server"}));
  EXPECT_EQ(kv[2], (std::pair<std::string, std::string>{"journal_head", "0"}));
  EXPECT_EQ(kv[3].first, "store_id");
  EXPECT_EQ(kv[3].second, s.store_id());
  ASSERT_EQ(s.store_id().size(), 32u);
  EXPECT_EQ(s.store_id().find_first_not_of("0123456789abcdef"), std::string::npos);
  // Each row carries its record number in _u; index 2 is the third record, number 3, which holds
  // the journal head.
  EXPECT_EQ(*rows->at(2).get("_u"), Val(3));
  EXPECT_EQ(s.journal_head(), 0u);
  EXPECT_FALSE(s.search_state().on);

  // A second create leaves the file alone.
  ASSERT_TRUE(std::move(s).close());
  // The bytes are taken after the close, so nothing the open store still had to write can blur the
  // comparison with the state after the refused create.
  const std::string before = orvtest::read_file(Store::db_path(dir));
  auto again = Store::create(dir, StoreRole::local);
  EXPECT_EQ(coded(again), "INVALID.file_exists path=" + Store::db_path(dir).string());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole database files.
  EXPECT_TRUE(orvtest::read_file(Store::db_path(dir)) == before);
}

TEST_F(StoreTest, OpenRolesAndArchive) {
  // Nothing exists at dir yet. The refusal names the store folder, while the refusal of a second
  // create names the database file.
  EXPECT_EQ(coded(Store::open(dir)), "INVALID.not_orvalin_db path=" + dir.string());
  Store s = make(StoreRole::mirror);
  const std::string id = s.store_id();
  s = reopen(std::move(s));
  EXPECT_EQ(s.role(), StoreRole::mirror);
  EXPECT_EQ(s.store_id(), id);
  EXPECT_FALSE(s.is_archive());
  ASSERT_TRUE(std::move(s).close());

  auto a = Store::open_archive(dir);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->role(), StoreRole::mirror);
  EXPECT_TRUE(a->is_archive());
  // The archive rule wins over the role: this store is a mirror, yet the code is READ_ONLY.archive
  // and not READ_ONLY.mirror.
  EXPECT_EQ(coded(a->require_content_writable()), "READ_ONLY.archive");
  EXPECT_EQ(coded(a->set_settings(Settings{})), "READ_ONLY.archive");
  EXPECT_EQ(coded(a->set_origin("x")), "READ_ONLY.archive");
  // The engine refuses writes into the read-only database as well.
  EXPECT_FALSE(a->put_meta(meta::kOrigin, "origin", "x"));
}


// What opening says about a damaged meta realm, checked in order.
TEST_F(StoreTest, FromDbRefusesDamagedMetaKeys) {
  // One damaged record per case; a value of none removes the record instead of replacing it.
  struct Case {
    uint64_t key;
    std::optional<std::string> value;
    std::string want;  // coded error, or "head=N" for a successful open
  };
  // Older format names get a code of their own, while a missing or foreign one is reported as
  // unknown, with quotes in it escaped. The role must match exactly, so "Local" is refused. The
  // journal head may carry a plus sign and go up to 2^64 - 1; one more is refused like a missing
  // record instead of wrapping to 0.
  const std::vector<Case> cases = {
      {meta::kFormat, "orvalin-store-2", "INVALID.db_format_old format=orvalin-store-2"},
      {meta::kFormat, "orvalin-store-1", "INVALID.db_format_old format=orvalin-store-1"},
      {meta::kFormat, std::nullopt, "INVALID.db_format_unknown format=None expected=orvalin-store-3"},
      {meta::kFormat, "orv\"x", "INVALID.db_format_unknown format=Some(\"orv\\\"x\") expected=orvalin-store-3"},
      {meta::kRole, "Local", "INVALID.store_role role=Local"},
      {meta::kRole, std::nullopt, "INVALID.store_role role="},
      {meta::kStoreId, std::nullopt, "INVALID.store_id_missing"},
      {meta::kJournalHead, "+5", "head=5"},
      {meta::kJournalHead, "18446744073709551615", "head=18446744073709551615"},
      {meta::kJournalHead, "18446744073709551616", "INVALID.journal_head_missing"},
      {meta::kJournalHead, "-1", "INVALID.journal_head_missing"},
      {meta::kJournalHead, "5a", "INVALID.journal_head_missing"},
      {meta::kJournalHead, "", "INVALID.journal_head_missing"},
      {meta::kJournalHead, std::nullopt, "INVALID.journal_head_missing"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A folder per case, since create refuses one that already holds a database.
    dir = tmp / ("case" + std::to_string(i));
    Store s = make();
    poke_meta(s, c.key, c.value);
    ASSERT_TRUE(std::move(s).close());
    auto r = Store::open(dir);
    // Success and failure become one string, so a case that opens when it should not also shows
    // which head it read.
    const std::string got = r ? "head=" + std::to_string(r->journal_head()) : coded(r);
    EXPECT_EQ(got, c.want) << "case " << i;
  }
}

TEST_F(StoreTest, RowsReadRangesAndSingleRecords) {
  Store s = make();
  // Both bounds are inclusive: 3 to 3 gives one record. Bounds past the last record or in reverse
  // order give an empty list, not an error, and UINT64_MAX is a valid upper bound.
  EXPECT_EQ(s.rows(kMetaRealm, 3, 3)->size(), 1u);
  EXPECT_EQ(*s.rows(kMetaRealm, 3, 3)->at(0).get("value"), Val("0"));
  EXPECT_TRUE(s.rows(kMetaRealm, 5, 900)->empty());
  EXPECT_TRUE(s.rows(kMetaRealm, 4, 3)->empty());
  EXPECT_TRUE(s.rows(kJournalRealm, 1, UINT64_MAX)->empty());
  // A missing record is a successful read without a value; the outer dereference takes the result,
  // and the check is on the optional inside.
  EXPECT_FALSE(*s.row(kMetaRealm, 9));
  EXPECT_EQ(*s.row(kMetaRealm, 2).value()->get("_u"), Val(2));
}

TEST_F(StoreTest, FinishCommitsOrRollsBack) {
  Store s = make();
  define_realm(s, 7);
  const Addr a{7, 1, 5, Lane::NL};
  // The caller holds the running number of the operation. put_j advances this copy, and the store
  // takes it over only when finish succeeds.
  uint64_t counter = s.journal_head();
  ASSERT_TRUE(s.put_j(counter, a, std::string("one"), "ann"));
  EXPECT_EQ(s.journal_head(), 0u);  // not before finish
  // The second argument is the outcome of the operation so far: an empty one commits, an error
  // rolls back and is handed back to the caller.
  ASSERT_EQ(*s.finish(counter, {}), 1u);
  EXPECT_EQ(s.journal_head(), 1u);

  counter = s.journal_head();
  ASSERT_TRUE(s.put_j(counter, a, std::string("two"), "ann"));
  // The write of "two" had moved counter to 2. The rollback undoes the cell and the head record
  // together, so the head stays 1 and the cell stays "one", and the reopen below finds the same on
  // disk.
  auto r = s.finish(counter, fail(error::Error::msg("CONFLICT.cell_changed", {{"addr", "x"}})));
  EXPECT_EQ(coded(r), "CONFLICT.cell_changed addr=x");
  EXPECT_EQ(s.journal_head(), 1u);
  EXPECT_EQ(text_of(s, a), "one");
  EXPECT_EQ(*s.get_meta(meta::kJournalHead), "1");
  s = reopen(std::move(s));
  EXPECT_EQ(s.journal_head(), 1u);
  EXPECT_EQ(text_of(s, a), "one");
}

TEST_F(StoreTest, SettingsDefaultsAndParsing) {
  Store s = make();
  EXPECT_EQ(*s.settings(), Settings{});
  // One day idle and thirty days at most, in seconds.
  EXPECT_EQ(s.settings()->session_idle_s, 86400u);
  EXPECT_EQ(s.settings()->session_max_s, 2592000u);
  EXPECT_EQ(s.settings()->attach_max_mb, 500u);
  EXPECT_EQ(s.settings()->ai_realm_limit, 100u);
  struct Case {
    uint64_t key;
    std::string value;
    bool flag;       // headless_enabled read back (key 10)
    uint64_t idle;   // session_idle_s read back (key 12)
  };
  // The switch is on only for exactly "1"; "true", "01" and " 1" read as off. The number accepts a
  // plus sign and leading zeros ("0120" gives 120), and text that does not parse falls back to the
  // default of 86400 without an error.
  const std::vector<Case> cases = {
      {meta::kHeadlessEnabled, "1", true, 86400},   {meta::kHeadlessEnabled, "true", false, 86400},
      {meta::kHeadlessEnabled, "01", false, 86400}, {meta::kHeadlessEnabled, " 1", false, 86400},
      {meta::kSessionIdle, "abc", false, 86400},    {meta::kSessionIdle, "+60", false, 60},
      {meta::kSessionIdle, "0120", false, 120},     {meta::kSessionIdle, "-5", false, 86400},
  };
  for (const Case& c : cases) {
    // Both keys are reset first, so no case depends on what the one before it left behind.
    poke_meta(s, meta::kHeadlessEnabled, "0");
    poke_meta(s, meta::kSessionIdle, "86400");
    poke_meta(s, c.key, c.value);
    auto got = s.settings();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->headless_enabled, c.flag) << c.value;
    EXPECT_EQ(got->session_idle_s, c.idle) << c.value;
  }

  // The four numbers all differ from their defaults, so a value that was not stored would show
  // after the reopen.
  Settings want{true, true, 120, 7200, 9, 3};
  ASSERT_TRUE(s.set_settings(want));
  s = reopen(std::move(s));
  EXPECT_EQ(*s.settings(), want);
  EXPECT_EQ(*s.get_meta(meta::kRemoteAdmin), "1");
  EXPECT_EQ(*s.get_meta(meta::kAttachMaxMb), "9");
}

TEST_F(StoreTest, MirrorRefusesSettingsAndExportConfig) {
  Store s = make(StoreRole::mirror);
  EXPECT_EQ(coded(s.set_settings(Settings{true, true, 1, 2, 3, 4})), "READ_ONLY.users");
  EXPECT_EQ(coded(s.set_export_config("x", std::nullopt, std::nullopt)), "READ_ONLY.users");
  // The refusals must come before any write: the settings still read as defaults and no export
  // folder record exists.
  EXPECT_EQ(*s.settings(), Settings{});
  EXPECT_FALSE(*s.get_meta(meta::kExportDir));
  EXPECT_EQ(coded(s.require_content_writable()), "READ_ONLY.mirror");
}

TEST_F(StoreTest, ServerNameOnlyForServers) {
  Store l = make(StoreRole::local);
  // The name is planted behind the setter's back: a local store reports none even when the record
  // is there, so the role decides before the value does.
  poke_meta(l, meta::kServerName, "Lab");
  EXPECT_FALSE(*l.server_name());
  EXPECT_EQ(coded(l.set_server_name("Lab")), "INVALID.not_server_db path=" + Store::db_path(dir).string());
  ASSERT_TRUE(std::move(l).close());

  dir = tmp / "server";
  Store s = make(StoreRole::server);
  EXPECT_FALSE(*s.server_name());
  // A name of blanks alone reads as no name, just as the setter refuses one.
  poke_meta(s, meta::kServerName, "   ");
  EXPECT_FALSE(*s.server_name());
  // The setter trims blanks and tabs and returns the name as stored, so a caller can show the
  // result without reading it again.
  EXPECT_EQ(*s.set_server_name("  Team Lab \t"), "Team Lab");
  EXPECT_EQ(**s.server_name(), "Team Lab");
  EXPECT_EQ(coded(s.set_server_name(" ")), "INVALID.server_title");
  EXPECT_EQ(coded(s.set_server_name(std::string(61, 'x'))), "INVALID.server_title");
  s = reopen(std::move(s));
  EXPECT_EQ(**s.server_name(), "Team Lab");
}

TEST_F(StoreTest, OriginOnlyOnceOnANewMirror) {
  Store m = make(StoreRole::mirror);
  ASSERT_TRUE(m.set_origin("abc"));
  EXPECT_EQ(**m.get_meta(meta::kOrigin), "abc");
  EXPECT_EQ(coded(m.set_origin("def")), "INVALID.origin_new_mirror");
  ASSERT_TRUE(std::move(m).close());

  dir = tmp / "m2";
  Store e = make(StoreRole::mirror);
  poke_meta(e, meta::kOrigin, "");  // even an empty origin counts
  EXPECT_EQ(coded(e.set_origin("x")), "INVALID.origin_new_mirror");
  ASSERT_TRUE(std::move(e).close());

  dir = tmp / "m3";
  Store j = make(StoreRole::mirror);
  // A mirror that already has journal entries is no longer new, even without an origin record. The
  // reopen makes the store load the poked head.
  poke_meta(j, meta::kJournalHead, "4");
  j = reopen(std::move(j));
  EXPECT_EQ(coded(j.set_origin("x")), "INVALID.origin_new_mirror");
  ASSERT_TRUE(std::move(j).close());

  for (StoreRole role : {StoreRole::server, StoreRole::local}) {
    dir = tmp / ("o" + std::string(role.name()));
    Store o = make(role);
    EXPECT_EQ(coded(o.set_origin("x")), "INVALID.origin_new_mirror");
  }
}

TEST_F(StoreTest, ExportConfigDefaultsAndPartialUpdates) {
  Store s = make();
  auto c = s.export_config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->export_dir, dir / "export");
  EXPECT_EQ(c->template_dir, dir / "vorlagen");
  EXPECT_FALSE(c->pandoc);

  // None leaves a value as it is, and text replaces it after trimming. The next call therefore
  // changes the template folder alone and keeps "/out" and the pandoc path.
  ASSERT_TRUE(s.set_export_config("  /out  ", std::nullopt, "/usr/bin/pandoc"));
  ASSERT_TRUE(s.set_export_config(std::nullopt, "/tpl", std::nullopt));
  c = s.export_config();
  EXPECT_EQ(c->export_dir, "/out");
  EXPECT_EQ(c->template_dir, "/tpl");
  EXPECT_EQ(c->pandoc, "/usr/bin/pandoc");
  // Blank text clears a value. It is stored as an empty string, the record is not removed, and
  // readers treat that as unset: no pandoc here, and the default folder for the export below.
  ASSERT_TRUE(s.set_export_config(std::nullopt, std::nullopt, "   "));
  c = s.export_config();
  EXPECT_FALSE(c->pandoc);
  EXPECT_EQ(**s.get_meta(meta::kPandoc), "");
  ASSERT_TRUE(s.set_export_config(" ", std::nullopt, std::nullopt));
  EXPECT_EQ(s.export_config()->export_dir, dir / "export");
}

// ---- journal ----

class JournalTest : public StoreTest {
 protected:
  // The store lives in an optional so that it can be made here, after the fixture's folder
  // members, and replaced when a test reopens it.
  void SetUp() override {
    s_.emplace(make());
    define_realm(*s_, 7);
  }
  Store& s() { return *s_; }
  // One operation of n journalled writes into realm 7, u 1.
  uint64_t write_n(uint64_t n, uint64_t first_v = 100) {
    // All n writes share one counter and one finish, so they commit together. Returns the new
    // head, or 0 if finish failed. The writes go to v = first_v up to first_v + n - 1, each with
    // the text "t" and its v.
    uint64_t counter = s().journal_head();
    for (uint64_t i = 0; i < n; ++i) {
      auto r = s().put_j(counter, Addr{7, 1, first_v + i, Lane::NL}, "t" + std::to_string(first_v + i), "ann");
      EXPECT_TRUE(r) << r.error();
    }
    auto r = s().finish(counter, {});
    EXPECT_TRUE(r) << r.error();
    return r.value_or(0);
  }
  // Belongs to the derived class, so it is destroyed before tmp in the base.
  std::optional<Store> s_;
};

TEST_F(JournalTest, NumberingIsGapFreeAndFailuresReuseNumbers) {
  // Entries 1 to 41, so the two good writes below take 42 and 43.
  ASSERT_EQ(write_n(41), 41u);
  uint64_t counter = s().journal_head();
  ASSERT_TRUE(s().put_j(counter, Addr{7, 1, 5, Lane::NL}, std::string("a"), "bob"));
  ASSERT_TRUE(s().put_j(counter, Addr{7, 1, 6, Lane::NR}, std::string("b"), "bob"));
  // The third write fails in the engine (realm 8 does not exist).
  auto third = s().put_j(counter, Addr{8, 1, 6, Lane::NL}, std::string("c"), "bob");
  ASSERT_FALSE(third);
  // The failed write has used up its number too: the counter moves before the engine refuses the
  // cell. That does no harm, because finish throws the counter away along with the writes.
  EXPECT_EQ(counter, 44u);
  auto r = s().finish(counter, fail(std::move(third.error())));
  ASSERT_FALSE(r);
  EXPECT_EQ(s().journal_head(), 41u);
  EXPECT_TRUE(s().rows(kJournalRealm, 42, 44)->empty());
  EXPECT_EQ(text_of(s(), Addr{7, 1, 5, Lane::NL}), "<none>");

  counter = s().journal_head();
  // The numbers 42 to 44 are given out again, which keeps the journal free of gaps after a failed
  // operation.
  for (uint64_t v : {5, 6, 7}) ASSERT_TRUE(s().put_j(counter, Addr{7, 1, v, Lane::NL}, std::string("x"), "bob"));
  ASSERT_EQ(*s().finish(counter, {}), 44u);
  s_.emplace(reopen(std::move(*s_)));
  EXPECT_EQ(s().journal_head(), 44u);
  EXPECT_EQ(**s().get_meta(meta::kJournalHead), "44");
  auto all = s().journal_since(0, 1000);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 44u);
  for (uint64_t i = 0; i < 44; ++i) EXPECT_EQ(all->at(i).seq, i + 1);
  // Index 41 holds entry 42, the first write of the operation that succeeded.
  const model::JournalEntry& e = all->at(41);
  EXPECT_EQ(e.op, model::Op::put);
  EXPECT_EQ(e.addr, (Addr{7, 1, 5, Lane::NL}));
  EXPECT_EQ(e.user, "bob");
  EXPECT_EQ(e.name, "");
  EXPECT_GT(e.ts_ms, 0u);
}

TEST_F(JournalTest, DeleteEntriesAndReaders) {
  write_n(12);
  uint64_t counter = s().journal_head();
  // Writing no value deletes the cell but still takes a journal number, here 13 after the twelve
  // puts.
  ASSERT_TRUE(s().put_j(counter, Addr{7, 1, 100, Lane::NL}, std::nullopt, "ann"));
  ASSERT_EQ(*s().finish(counter, {}), 13u);
  EXPECT_EQ(text_of(s(), Addr{7, 1, 100, Lane::NL}), "<none>");
  auto last = s().journal_since(12, 5);
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ(last->at(0).op, model::Op::delete_);

  // The first argument is exclusive and the second is a limit: two entries after 10 are 11 and 12.
  auto some = s().journal_since(10, 2);
  ASSERT_EQ(some->size(), 2u);
  EXPECT_EQ(some->at(0).seq, 11u);
  EXPECT_EQ(some->at(1).seq, 12u);
  EXPECT_TRUE(s().journal_since(13, 5)->empty());
  EXPECT_TRUE(s().journal_since(3, 0)->empty());
  // The largest limit must not overflow when combined with the start number; one entry, 13, is
  // left after 12.
  EXPECT_EQ(s().journal_since(12, UINT64_MAX)->size(), 1u);
}

TEST_F(JournalTest, LastEntryForWalksBackInWindows) {
  const Addr target{7, 1, 5, Lane::NR};
  uint64_t counter = s().journal_head();
  ASSERT_TRUE(s().put_j(counter, target, std::string("old"), "ann"));
  ASSERT_EQ(*s().finish(counter, {}), 1u);
  // Puts 2500 entries, numbers 2 to 2501, between the wanted entry and the head, so the search has
  // to go a long way back to number 1.
  write_n(2500, 1000);
  // A realm_create entry for the same address never matches.
  model::JournalEntry rc = s().entry(model::Op::realm_create, target, "ann", "R7");
  ASSERT_TRUE(s().journal(rc));
  // The entry carries its own number, so rc.seq serves as the counter: 1 + 2500 + 1 = 2502.
  ASSERT_EQ(*s().finish(rc.seq, {}), 2502u);

  auto found = s().last_entry_for(target);
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->seq, 1u);
  EXPECT_EQ((*found)->op, model::Op::put);
  EXPECT_FALSE(*s().last_entry_for(Addr{7, 2, 5, Lane::NR}));
  // The last filler: v = 1000 + 2499 = 3499, with number 2501.
  auto newest = s().last_entry_for(Addr{7, 1, 3499, Lane::NL});
  EXPECT_EQ((*newest)->seq, 2501u);
}

TEST_F(JournalTest, DamagedRowsFailTheReaders) {
  write_n(3);
  // Row 2 with a lane that is neither 0 nor 1, row 3 without a text op.
  ASSERT_TRUE(s().put_row(kJournalRealm, 2, 2, {Val("put"), Val(7), Val(1), Val(5), Val(2), Val("a"), Val(1), Val("")}));
  // Committed past finish(), so the damage is in the journal while the head stays 3.
  ASSERT_TRUE(s().db().commit());
  EXPECT_EQ(coded(s().journal_since(1, 1)), "INVALID.lane_number lane=2");
  // The wanted entry is number 1. The damaged row 2 on the way there fails the search instead of
  // being skipped, so damage cannot pass for "no entry".
  EXPECT_EQ(coded(s().last_entry_for(Addr{7, 1, 100, Lane::NL})), "INVALID.lane_number lane=2");
  ASSERT_TRUE(s().put_row(kJournalRealm, 2, 3, {Val("move"), Val(7), Val(1), Val(5), Val(0), Val("a"), Val(1), Val("")}));
  ASSERT_TRUE(s().db().commit());
  // Reads row 3 alone. Row 2 is still damaged but lies outside the range, so the error is the one
  // about the operation.
  EXPECT_EQ(coded(s().journal_since(2, 1)), "INVALID.journal_op op=move");
}

// ---- head cells ----

std::string head_text(Store& s, uint64_t realm, uint64_t u, uint64_t v) { return text_of(s, Addr{realm, u, v, Lane::NL}); }

TEST_F(JournalTest, RegisterRaisesHeadsOnlyWhenNeeded) {
  // The realm for the realm heads does not exist in a new store; the first register_ that needs it
  // creates it.
  EXPECT_FALSE(s().realm_defined(kHeadsRealm));
  uint64_t counter = s().journal_head();
  // First write into u-Bahn 5: u-Bahn head, then realm head.
  ASSERT_TRUE(s().register_(counter, 7, 5, 4, "ann"));
  ASSERT_EQ(*s().finish(counter, {}), 2u);
  EXPECT_TRUE(s().realm_defined(kHeadsRealm));
  // The u head sits at v 2 of its own u and holds the highest anchor in "a". The realm head sits
  // in the heads realm, with the realm number as its u, and holds the highest u.
  EXPECT_EQ(head_text(s(), 7, 5, 2), R"({"a":4,"f":"orvalin-ubahn-1","k":"","l":""})");
  EXPECT_EQ(head_text(s(), kHeadsRealm, 7, 1), R"({"f":"orvalin-realm-1","k":"","l":"","u":5})");
  auto j = s().journal_since(0, 10);
  EXPECT_EQ(j->at(0).addr, (Addr{7, 5, 2, Lane::NL}));
  EXPECT_EQ(j->at(1).addr, (Addr{kHeadsRealm, 7, 1, Lane::NL}));

  struct Case {
    uint64_t u, anchor;
    uint64_t entries;  // journal entries written
  };
  // The cases build on each other, starting from anchor 4 in u 5. Anchors 3 and 4 raise nothing; 7
  // raises only the u head. u 3 is new, so it gets a head even for anchor 0, but lies below the
  // realm's 5, and repeating it writes nothing. u 9 needs both heads, hence two entries.
  for (const Case& c : std::vector<Case>{{5, 3, 0}, {5, 4, 0}, {5, 7, 1}, {3, 0, 1}, {3, 0, 0}, {9, 1, 2}}) {
    const uint64_t before = s().journal_head();
    counter = before;
    ASSERT_TRUE(s().register_(counter, 7, c.u, c.anchor, "ann"));
    ASSERT_TRUE(s().finish(counter, {}));
    EXPECT_EQ(s().journal_head() - before, c.entries) << "u " << c.u << " anchor " << c.anchor;
  }
  EXPECT_EQ((*s().u_head(7, 5))->counter, 7u);
  EXPECT_EQ((*s().realm_head(7))->counter, 9u);

}

TEST_F(JournalTest, HeadsKeepUnknownKeysAndReadDamageAsTheyShould) {
  uint64_t counter = s().journal_head();
  ASSERT_TRUE(s().put_j(counter, Addr{kHeadsRealm, 7, 1, Lane::NL},
                        std::string(R"({"f":"orvalin-realm-1","k":"N","l":"Notes","u":2,"x":[1,true]})"), "ann"));
  ASSERT_TRUE(s().register_(counter, 7, 3, 0, "ann"));
  ASSERT_TRUE(s().finish(counter, {}));
  // Only "u" changes, from 2 to 3. The name, the label and the key "x", which the store does not
  // know, survive the rewrite.
  EXPECT_EQ(head_text(s(), kHeadsRealm, 7, 1), R"({"f":"orvalin-realm-1","k":"N","l":"Notes","u":3,"x":[1,true]})");

  struct Case {
    std::string text;
    std::string want;  // coded error or "counter=N"
  };
  // A counter that is missing, negative or not a number reads as 0, so the head stays usable. A
  // wrong format name or a value that is no object is an error, and the format error names the
  // expected format, not the one found.
  const std::vector<Case> cases = {
      {R"({"f":"orvalin-realm-1","u":"7"})", "counter=0"},
      {R"({"f":"orvalin-realm-1","u":-3})", "counter=0"},
      {R"({"f":"orvalin-realm-1","k":5})", "counter=0"},
      {R"({"f":"orvalin-ubahn-1","u":1})", "INVALID.head_cell_format format=orvalin-realm-1"},
      {R"([1])", "INVALID.head_cell_not_object"},
  };
  for (const Case& c : cases) {
    counter = s().journal_head();
    ASSERT_TRUE(s().put_j(counter, Addr{kHeadsRealm, 7, 1, Lane::NL}, c.text, "ann"));
    ASSERT_TRUE(s().finish(counter, {}));
    auto h = s().realm_head(7);
    EXPECT_EQ(h ? "counter=" + std::to_string((*h)->counter) : coded(h), c.want) << c.text;
  }
  // A cell holding no text reads as no head.
  counter = s().journal_head();
  ASSERT_TRUE(s().put_j(counter, Addr{kHeadsRealm, 7, 1, Lane::NL}, std::nullopt, "ann"));
  ASSERT_TRUE(s().finish(counter, {}));
  EXPECT_FALSE(*s().realm_head(7));
  EXPECT_FALSE(*s().u_head(99, 1));  // realm not defined
}

// ---- search upkeep hook ----

struct FakeUpkeep : SearchUpkeep {
  // Records the hook calls in order, so a test can compare the whole sequence. doc_row is the
  // exception among the document calls: it leaves no trace here.
  std::vector<std::string> calls;
  // What doc_of answers for every address: the number of an already indexed document, or none.
  std::optional<uint64_t> mapped;
  SearchState detect(Store&) override { return SearchState{true, 10}; }
  Result<std::optional<uint64_t>> doc_of(Store&, const Addr& a) override {
    calls.push_back("doc_of " + a.to_string());
    return mapped;
  }
  // Answers that there is nothing to index, which sends the store down the path that removes the
  // old document even when text was written.
  Result<std::optional<Val>> doc_index(uint64_t, std::string_view) override {
    calls.push_back("doc_index");
    return std::optional<Val>();
  }
  Result<std::vector<Val>> doc_row(const Addr&, const Val&, bool) override { return std::vector<Val>{}; }
  Result<void> map_set(Store&, const Addr& a, bool present, uint64_t) override {
    calls.push_back("map_set " + a.to_string() + (present ? " present" : " absent"));
    return {};
  }
  Result<void> doc_delete(Store&, uint64_t n) override {
    calls.push_back("doc_delete " + std::to_string(n));
    return {};
  }
  Result<void> fix_current(Store&, uint64_t realm, uint64_t u, uint64_t anchor, Lane lane) override {
    calls.push_back("fix_current " + std::to_string(realm) + " " + std::to_string(u) + " " +
                    std::to_string(anchor) + " " + std::string(lane.name()));
    return {};
  }
};

TEST_F(StoreTest, SearchUpkeepRunsOnlyForContentAnchorsAndUBahnHeads) {
  auto fake = std::make_shared<FakeUpkeep>();
  fake->mapped = 4;
  install_search_upkeep(fake);
  Store s = make();
  define_realm(s, 7);
  s = reopen(std::move(s));  // detection runs at open
  // The open store keeps the hook it was opened with, as the calls below show. Clearing the
  // installed one keeps it away from stores opened by later tests.
  install_search_upkeep(nullptr);
  ASSERT_TRUE(s.search_state().on);
  // None of these may reach the hook: a low v that is no head, the head position in the right
  // lane, a cell in the heads realm, and a u of 2^32, one more than 32 bits can hold.
  for (const Addr& a : {Addr{7, 1, 5, Lane::NL}, Addr{7, 1, 2, Lane::NR}, Addr{kHeadsRealm, 7, 1, Lane::NL},
                        Addr{7, uint64_t{1} << 32, 200000000, Lane::NL}}) {
    uint64_t counter = s.journal_head();
    ASSERT_TRUE(s.put_j(counter, a, std::string("x"), "ann"));
    ASSERT_TRUE(s.finish(counter, {}));
  }
  EXPECT_TRUE(fake->calls.empty());
  uint64_t counter = s.journal_head();
  ASSERT_TRUE(s.put_j(counter, Addr{7, 1, 200000003, Lane::NR}, std::string("x"), "ann"));
  ASSERT_TRUE(s.put_j(counter, Addr{7, 1, 2, Lane::NL}, std::nullopt, "ann"));
  ASSERT_TRUE(s.finish(counter, {}));
  // The first write asks for the indexed document (4), finds nothing to index, deletes 4, marks
  // the address absent and then fixes the current state for anchor 2. The deleted head cell has no
  // text, so doc_index is not called, and fix_current is not needed for a head.
  EXPECT_EQ(fake->calls, (std::vector<std::string>{
                             "doc_of R7 u1 v200000003 NR", "doc_index", "doc_delete 4",
                             "map_set R7 u1 v200000003 NR absent", "fix_current 7 1 2 NR",
                             "doc_of R7 u1 v2 NL", "doc_delete 4", "map_set R7 u1 v2 NL absent"}));
}

// The command a refusal names must run as shown when pasted into a shell.
TEST(StoreRepairCommand, QuotesFoldersAShellWouldSplit) {
  // A plain path stays as it is. Blanks, "$", a leading "~" and quotes force single quotes; a
  // quote inside closes them, adds an escaped quote and opens them again. An empty folder becomes
  // '' so that the argument does not vanish from the command.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/anna/notes", "/home/anna/notes"},
      {"~/notes", "'~/notes'"},  // quoted: the shell must not expand it a second time
      {"my notes", "'my notes'"},
      {"anna's $HOME", "'anna'\\''s $HOME'"},
      {"", "''"},
  };
  for (const auto& [dir, word] : cases) {
    EXPECT_EQ(repair_command(dir), "orvalin_headless local repair " + word) << dir;
    EXPECT_EQ(restore_command(dir), "orvalin_headless local restore " + word + " --from BACKUPDIR") << dir;
  }
}

}  // namespace
}  // namespace orvalin::store
