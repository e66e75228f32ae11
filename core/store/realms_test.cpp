/*
 * Checks the life of whole realms against real stores in a temporary directory: creation, the
 * number and name check, listing, renaming and clearing. Most tests share a fixture with one local
 * store, whose helpers also plant states that the normal calls would not produce, such as realms
 * without a head or with a damaged one. Results are compared by coded error text, by the exact
 * cell text and by the journal, whose head shows whether a refused call wrote anything. The last
 * test replaces the search upkeep with one that fails on request, to see that an operation broken
 * midway is undone as a whole.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/store/error_testutil.h"
#include "core/store/store.h"
#include "engine/schema/db.h"
#include "engine/value/nat.h"
#include "testing/testing.h"

namespace orvalin::store {
namespace {

using error_test::coded;
using model::Addr;
using model::Lane;
using model::Op;
using NamedRealms = std::vector<std::pair<uint64_t, std::string>>;

// Search upkeep that fails for chosen cells, to break an operation midway.
class FailingUpkeep : public SearchUpkeep {
 public:
  // Chosen by the test and swapped while the store is open; at first no cell fails.
  std::function<bool(const Addr&)> fails = [](const Addr&) { return false; };

  SearchState detect(Store&) override { return SearchState{true, 1}; }
  // The one method that can fail. Otherwise it reports that the cell has no document, and the
  // other methods answer with empty results, so the upkeep adds nothing of its own to the store.
  Result<std::optional<uint64_t>> doc_of(Store&, const Addr& addr) override {
    if (fails(addr)) return fail(error::Error::invalid("search down"));
    return std::optional<uint64_t>();
  }
  Result<std::optional<orvdb::val::Val>> doc_index(uint64_t, std::string_view) override {
    return std::optional<orvdb::val::Val>();
  }
  Result<std::vector<orvdb::val::Val>> doc_row(const Addr&, const orvdb::val::Val&, bool) override {
    return std::vector<orvdb::val::Val>{};
  }
  Result<void> map_set(Store&, const Addr&, bool, uint64_t) override { return {}; }
  Result<void> doc_delete(Store&, uint64_t) override { return {}; }
  Result<void> fix_current(Store&, uint64_t, uint64_t, uint64_t, Lane) override { return {}; }
};

class RealmsTest : public ::testing::Test {
 protected:
  // Every test starts with an empty local store, so the first journal number is 1.
  void SetUp() override { store_.emplace(make(StoreRole::local)); }

  // Different names let several stores lie side by side in one directory, as the test of server
  // and mirror needs.
  Store make(StoreRole role, std::string_view name = "s") {
    auto s = Store::create(dir_.path() / name, role);
    EXPECT_TRUE(s) << s.error().to_string();
    return std::move(*s);
  }
  Store& s() { return *store_; }

  // Returns 0 after a failed creation, a number that no realm can have, so later comparisons fail
  // visibly as well.
  uint64_t create(uint64_t number, std::string_view short_name, std::string_view long_name = "") {
    auto r = s().create_realm_owned(number, short_name, long_name, "tester", std::nullopt);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? r->first : 0;
  }
  // A realm the engine knows but the store never gave a head.
  void define_bare(uint64_t number, std::string name) {
    ASSERT_TRUE(s().db().create_realm(orvdb::nat::Nat(number), std::move(name), "", std::nullopt,
                                      orvdb::nat::Nat(0)));
    // Commits with the journal head unchanged: the definition gets no journal entry, and tests
    // that count entries need not allow for it.
    ASSERT_TRUE(s().finish(s().journal_head(), {}));
  }
  // Puts a raw text into a cell with a journal entry, past every guard.
  void put_raw(const Addr& a, std::string text) {
    uint64_t counter = s().journal_head();
    // put_j advances the counter that finish then receives, so each call adds one entry to the
    // journal.
    auto outcome = s().put_j(counter, a, std::move(text), "tester");
    ASSERT_TRUE(s().finish(counter, std::move(outcome)));
  }
  std::vector<model::JournalEntry> entries_after(uint64_t after) {
    // The limit of 1000 lies far above what these tests write, so the answer is complete.
    auto r = s().journal_since(after, 1000);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : std::vector<model::JournalEntry>{};
  }
  NamedRealms listed() {
    auto r = s().realms();
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : NamedRealms{};
  }

  // Declared before the store and therefore destroyed after it, so the files outlive the open
  // store.
  orvtest::TempDir dir_;
  std::optional<Store> store_;
};

TEST_F(RealmsTest, CreationWritesDefinitionUBahnOneAndHeadInThreeEntries) {
  // Number 0 asks for the first free number, and the spaces around both names must be gone from
  // everything written.
  auto r = s().create_realm_owned(0, "  Notes ", " All my notes ", "alice", std::nullopt);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->first, 1u);
  EXPECT_EQ(r->second, 3u);
  EXPECT_EQ(s().journal_head(), 3u);

  auto e = entries_after(0);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].op, Op::realm_create);
  EXPECT_EQ(e[0].addr, (Addr{1, 0, 0, Lane::NL}));
  EXPECT_EQ(e[0].name, "Notes");
  EXPECT_EQ(e[1].op, Op::put);
  EXPECT_EQ(e[1].addr, (Addr{1, 1, kUHeadV, Lane::NL}));
  EXPECT_EQ(e[2].op, Op::put);
  // The head of a realm is not kept in the realm itself but in the heads realm, where the realm's
  // number stands in place of the u-Bahn.
  EXPECT_EQ(e[2].addr, (Addr{kHeadsRealm, 1, 1, Lane::NL}));
  for (const auto& entry : e) EXPECT_EQ(entry.user, "alice");

  EXPECT_EQ(s().db().realms.at(orvdb::nat::Nat(1)).name, "Notes");
  auto u1 = s().read_raw(Addr{1, 1, kUHeadV, Lane::NL});
  ASSERT_TRUE(u1 && *u1);
  // The exact text matters, as it is the stored format: a new u-Bahn has no names and its anchor
  // counter is 0.
  EXPECT_EQ(**u1, R"({"a":0,"f":"orvalin-ubahn-1","k":"","l":""})");
  auto head = s().read_raw(Addr{kHeadsRealm, 1, 1, Lane::NL});
  ASSERT_TRUE(head && *head);
  // Here "u" is the u-Bahn counter, already 1 because u-Bahn 1 came with the realm.
  EXPECT_EQ(**head, R"({"f":"orvalin-realm-1","k":"Notes","l":"All my notes","u":1})");

  // All of it is committed.
  const auto path = s().dir();
  // The path was copied beforehand, since closing uses up the store. The optional is emptied
  // before the same directory is opened again.
  ASSERT_TRUE(std::move(*store_).close());
  store_.reset();
  auto reopened = Store::open(path);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  store_.emplace(std::move(*reopened));
  EXPECT_EQ(s().journal_head(), 3u);
  EXPECT_EQ(listed(), (NamedRealms{{1, "Notes"}}));
  auto ubahns = s().ubahn_list(1);
  ASSERT_TRUE(ubahns);
  // U-Bahn 1 is listed with empty names and anchor counter 0.
  EXPECT_EQ(*ubahns, (std::vector<structure::UBahn>{{1, "", "", 0}}));
}

TEST_F(RealmsTest, NumberZeroTakesTheFirstGap) {
  create(1, "One");
  create(2, "Two");
  create(5, "Five");
  // The gaps 3 and 4 are filled first; then 5 is taken already and the next creation gets 6.
  EXPECT_EQ(create(0, "Three"), 3u);
  EXPECT_EQ(create(0, "Four"), 4u);
  EXPECT_EQ(create(0, "Six"), 6u);
}

TEST_F(RealmsTest, RefusedCreationsWriteNothing) {
  // This creation accounts for the three journal entries that must still be the only ones at the
  // end.
  create(7, "Notes");
  struct Case {
    uint64_t number;
    std::string short_name;
    std::string long_name;
    std::string want;
  };
  // The first three rows cover a taken number, a taken name in another spelling and both at once,
  // each with its suggestion. For the two system numbers the next free one is 44452. The last rows
  // test names: blanks alone count as missing, and the lengths 25 and 201 lie one above their
  // limits.
  const std::vector<Case> cases = {
      {7, "Other", "", "REALM_TAKEN.number_this_db realm=7 next=8"},
      {8, " NOTES ", "", "NAME_TAKEN.name_this_db name=NOTES suggest=NOTES (2)"},
      {7, "notes", "", "REALM_TAKEN.both_this_db realm=7 name=notes next=8 suggest=notes (2)"},
      {44445, "Sys", "", "REALM_TAKEN.number_this_db realm=44445 next=44452"},
      {44451, "Snaps", "", "REALM_TAKEN.number_this_db realm=44451 next=44452"},
      {9, "   ", "", "INVALID.short_name_missing"},
      {9, std::string(25, 'x'), "", "INVALID.short_name_too_long max=24 len=25"},
      {9, "Fine", std::string(201, 'y'), "INVALID.long_name_too_long max=200"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(coded(s().create_realm_owned(c.number, c.short_name, c.long_name, "t", std::nullopt)), c.want)
        << c.number << " " << c.short_name;
  }
  // The journal head alone would not reveal a realm defined without an entry, so the engine's
  // definitions are checked too.
  EXPECT_EQ(s().journal_head(), 3u);
  EXPECT_EQ(entries_after(3).size(), 0u);
  EXPECT_FALSE(s().realm_defined(8));
  EXPECT_FALSE(s().realm_defined(9));
}

// The same three collisions as in a local store must carry the server's codes, while a mirror and
// an archive refuse every change.
TEST_F(RealmsTest, RefusalsByStoreKind) {
  Store server = make(StoreRole::server, "server");
  ASSERT_TRUE(server.create_realm_owned(3, "Notes", "", "t", std::nullopt));
  EXPECT_EQ(coded(server.create_realm_owned(3, "Else", "", "t", std::nullopt)),
            "REALM_TAKEN.number_server realm=3 next=4");
  EXPECT_EQ(coded(server.create_realm_owned(4, "notes", "", "t", std::nullopt)),
            "NAME_TAKEN.name_server name=notes suggest=notes (2)");
  EXPECT_EQ(coded(server.create_realm_owned(3, "NOTES", "", "t", std::nullopt)),
            "REALM_TAKEN.both_server realm=3 name=NOTES next=4 suggest=NOTES (2)");

  Store mirror = make(StoreRole::mirror, "mirror");
  EXPECT_EQ(coded(mirror.create_realm_owned(1, "Notes", "", "t", std::nullopt)), "READ_ONLY.mirror");
  EXPECT_EQ(coded(mirror.realm_set_names(1, "Notes", "", "t")), "READ_ONLY.mirror");
  // Even a dry run is refused, because the check for a writable store comes before anything else.
  EXPECT_EQ(coded(mirror.realm_clear(1, true, "t")), "READ_ONLY.mirror");

  // An archive refuses before it looks at anything else, even a bad name.
  create(1, "Notes");
  const auto path = s().dir();
  ASSERT_TRUE(std::move(*store_).close());
  store_.reset();
  auto archive = Store::open_archive(path);
  ASSERT_TRUE(archive) << archive.error().to_string();
  EXPECT_EQ(coded(archive->create_realm_owned(2, "", "", "t", std::nullopt)), "READ_ONLY.archive");
  EXPECT_EQ(coded(archive->realm_set_names(1, "New", "", "t")), "READ_ONLY.archive");
  EXPECT_EQ(coded(archive->realm_clear(1, true, "t")), "READ_ONLY.archive");
}

TEST_F(RealmsTest, OwnerGetsTheRealm) {
  auto r = s().create_realm_owned(0, "Mine", "", "alice", uint64_t{7});
  ASSERT_TRUE(r) << r.error().to_string();
  // The head is 3 as in a creation without an owner, so the grant added no entry.
  EXPECT_EQ(r->second, 3u) << "ownership is no journal entry";
  auto owned = s().owned_realms(7);
  ASSERT_TRUE(owned);
  EXPECT_EQ(*owned, 1u);
  auto grants = s().grants();
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->size(), 1u);
  // The owner's grant names the new realm, with both of its flags set.
  EXPECT_EQ((*grants)[0], (model::Grant{7, r->first, true, true}));
}

// The number check and the name suggestions, against the store and against
// caller-supplied lists; both must answer alike.
TEST_F(RealmsTest, CheckSuggestsNumbersAndNames) {
  create(1, "Notes");
  create(2, "notes (2)");
  create(4, "Diary");
  // Every realm is called "x" here, so the cases that ask for other names, and the first one that
  // asks for "x" itself, show that the names in the number list are ignored.
  const NamedRealms numbers = {{1, "x"}, {2, "x"}, {4, "x"}};
  const NamedRealms names = {{1, "Notes"}, {2, "notes (2)"}, {4, "Diary"}};

  struct Case {
    uint64_t number;
    std::string name;
    bool realm_free;
    bool name_free;
    uint64_t suggest_realm;
    std::string suggest_name;
  };
  // Worked cases: 0 starts at 1, passes 1 and 2 and ends at 3. "NOTES" collides with "Notes", and
  // since "notes (2)" is taken as well it gets (3). 44444 and 44450 both skip ahead to 44452,
  // which is free itself, while 44453 goes on to 44455.
  const std::vector<Case> cases = {
      {0, "x", false, true, 3, "x"},
      {1, "  Fresh  ", false, true, 3, "Fresh"},
      {3, "Other", true, true, 3, "Other"},
      {5, "  NOTES ", true, false, 5, "NOTES (3)"},
      {5, "diary", true, false, 5, "diary (2)"},
      {44444, "y", false, true, 44452, "y"},
      {44450, "y", false, true, 44452, "y"},
      {44453, "y", false, true, 44455, "y"},
      {44452, "y", true, true, 44452, "y"},
  };
  for (const Case& c : cases) {
    auto check = s().realm_check(c.number, c.name);
    ASSERT_TRUE(check);
    const RealmCheck in = realm_check_in(c.number, c.name, numbers, names);
    const RealmCheck& db = *check;
    // Both answers are held against the same expected row, so a difference between the two ways of
    // asking shows up as a failure of one of them.
    for (const RealmCheck* got : {&db, &in}) {
      EXPECT_EQ(got->realm_free, c.realm_free) << c.number << " " << c.name;
      EXPECT_EQ(got->name_free, c.name_free) << c.number << " " << c.name;
      EXPECT_EQ(got->suggest_realm, c.suggest_realm) << c.number << " " << c.name;
      EXPECT_EQ(got->suggest_name, c.suggest_name) << c.number << " " << c.name;
    }
  }

  // 44452 stays open to content realms; once it exists the suggestion passes
  // over the whole system block.
  EXPECT_EQ(create(44452, "Export"), 44452u);
  auto check = s().realm_check(44444, "z");
  ASSERT_TRUE(check);
  // From 44444 on everything up to 44454 is now either reserved or taken.
  EXPECT_EQ(check->suggest_realm, 44455u);
  EXPECT_EQ(realm_check_in(44444, "z", {{44452, "Export"}}, {}).suggest_realm, 44455u);

  // In the lists the numbers of the first count as taken, only the names of
  // the second are compared.
  const RealmCheck split = realm_check_in(1, "Notes", {{1, "Else"}}, {{9, "notes"}});
  EXPECT_FALSE(split.realm_free);
  EXPECT_FALSE(split.name_free);
  EXPECT_EQ(split.suggest_realm, 2u);
  EXPECT_EQ(split.suggest_name, "Notes (2)");
  // "Else" occurs in the first list only and therefore stays free as a name.
  EXPECT_TRUE(realm_check_in(9, "Else", {{1, "Else"}}, {{9, "notes"}}).name_free);

  // The top of the number range has no successor; the search resumes at 1.
  EXPECT_EQ(realm_check_in(UINT64_MAX, "a", {{UINT64_MAX, ""}, {1, ""}}, {}).suggest_realm, 2u);
}

TEST_F(RealmsTest, ListShowsContentRealmsByHeadOrDisplayName) {
  // Created before realm 2 on purpose: the list must come in number order, not in the order of
  // creation.
  create(3, "Notes");
  define_bare(2, "Bare display");
  define_bare(44451, "Snapshots");
  // This realm and 44453 are defined but must stay out of the list, while 44451 appears in it.
  define_bare(44449, "orvalin-system");
  define_bare(44453, "orvalin-suche");
  // Head names win; an empty head name or a damaged head falls back to the
  // engine's display name without an error.
  define_bare(5, "Empty head");
  // A readable head whose short name is empty, unlike the next one, which cannot be read at all.
  put_raw(Addr{kHeadsRealm, 5, 1, Lane::NL}, R"({"f":"orvalin-realm-1","k":"","u":0})");
  define_bare(6, "Damaged head");
  put_raw(Addr{kHeadsRealm, 6, 1, Lane::NL}, "not json");
  EXPECT_EQ(listed(), (NamedRealms{{2, "Bare display"},
                                   {3, "Notes"},
                                   {5, "Empty head"},
                                   {6, "Damaged head"},
                                   {44451, "Snapshots"}}));
}

TEST_F(RealmsTest, RenameKeepsCounterAndFurtherKeys) {
  const uint64_t r = create(0, "Notes", "long");
  // Raises the realm's u-Bahn counter to 2, which the head written below repeats, so the planted
  // text agrees with the store.
  ASSERT_TRUE(s().ubahn_create(r, "B", "", "t"));
  // Adds a key "x" that this code does not know, to see whether the rename carries it along.
  put_raw(Addr{kHeadsRealm, r, 1, Lane::NL}, R"({"f":"orvalin-realm-1","k":"Notes","l":"long","u":2,"x":[1,"y"]})");
  const uint64_t before = s().journal_head();

  auto head = s().realm_set_names(r, " Journal ", "The journal", "bob");
  ASSERT_TRUE(head) << head.error().to_string();
  EXPECT_EQ(*head, before + 1);
  auto text = s().read_raw(Addr{kHeadsRealm, r, 1, Lane::NL});
  ASSERT_TRUE(text && *text);
  // Only the two names differ from the text planted above; the counter and the further key are
  // unchanged.
  EXPECT_EQ(**text, R"({"f":"orvalin-realm-1","k":"Journal","l":"The journal","u":2,"x":[1,"y"]})");
  auto e = entries_after(before);
  // A rename is one put of the realm head and nothing else.
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].addr, (Addr{kHeadsRealm, r, 1, Lane::NL}));
  EXPECT_EQ(e[0].user, "bob");
  // The engine's display name stays; the list shows the head's name.
  EXPECT_EQ(s().db().realms.at(orvdb::nat::Nat(r)).name, "Notes");
  EXPECT_EQ(listed(), (NamedRealms{{r, "Journal"}}));

  // The own name in another spelling is no collision.
  EXPECT_TRUE(s().realm_set_names(r, "JOURNAL", "", "bob"));
}

TEST_F(RealmsTest, RenameRefusals) {
  create(1, "Notes");
  create(2, "Diary");
  const uint64_t before = s().journal_head();
  EXPECT_EQ(coded(s().realm_set_names(2, " notes", "", "t")), "NAME_TAKEN.realm_name name=notes realm=1");
  EXPECT_EQ(coded(s().realm_set_names(2, "", "", "t")), "INVALID.short_name_missing");
  EXPECT_EQ(coded(s().realm_set_names(44445, "X", "", "t")), "RESERVED.realm realm=44445");
  EXPECT_EQ(coded(s().realm_set_names(9, "X", "", "t")), "NOT_FOUND.realm realm=9");
  // Plants a head with the format mark of a u-Bahn in realm 2. The rename has to refuse it, as
  // overwriting would lose whatever the cell holds.
  put_raw(Addr{kHeadsRealm, 2, 1, Lane::NL}, R"({"f":"orvalin-ubahn-1"})");
  EXPECT_EQ(coded(s().realm_set_names(2, "X", "", "t")), "INVALID.head_cell_format format=orvalin-realm-1");
  // The one entry comes from the planted head; the refused renames added none.
  EXPECT_EQ(s().journal_head(), before + 1);
}

TEST_F(RealmsTest, RenameOfARealmWithoutHeadWritesOne) {
  define_bare(4, "Imported");
  // With no head to start from, the rename writes a new one in which every field but the names has
  // its default.
  ASSERT_TRUE(s().realm_set_names(4, "Mine", "", "t"));
  auto head = s().realm_head(4);
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->short_, "Mine");
  // Counter 0 sets this head apart from one written by a creation, which starts at 1.
  EXPECT_EQ((*head)->counter, 0u);
  EXPECT_EQ(listed(), (NamedRealms{{4, "Mine"}}));
}

TEST_F(RealmsTest, ClearEmptiesEveryUBahnAndKeepsTheHeads) {
  const uint64_t r = create(0, "Notes");
  ASSERT_TRUE(s().ubahn_create(r, "Two", "", "t"));
  // Four cells in two u-Bahns, but only two anchors: the side text in lane NR and the text at v5,
  // below the first anchor, count as cells alone.
  ASSERT_TRUE(s().put_text_if(Addr{r, 1, kAnchorStride, Lane::NL}, "a1", "t", std::nullopt));
  ASSERT_TRUE(s().put_text_if(Addr{r, 1, kAnchorStride, Lane::NR}, "a1 side", "t", std::nullopt));
  ASSERT_TRUE(s().put_text_if(Addr{r, 2, 3 * kAnchorStride, Lane::NL}, "a3", "t", std::nullopt));
  ASSERT_TRUE(s().put_text_if(Addr{r, 2, 5, Lane::NL}, "meta", "t", std::nullopt));
  const uint64_t before = s().journal_head();

  // The dry run must report the same counts as the real one further down, yet return the old
  // journal head and leave each cell in place.
  auto dry = s().realm_clear(r, true, "t");
  ASSERT_TRUE(dry) << dry.error().to_string();
  EXPECT_EQ(dry->ubahns, 2u);
  EXPECT_EQ(dry->anchors, 2u);
  EXPECT_EQ(dry->cells, 4u);
  EXPECT_EQ(dry->head, before);
  EXPECT_EQ(s().journal_head(), before);
  EXPECT_TRUE(entries_after(before).empty());
  auto still = s().get_text(Addr{r, 2, 5, Lane::NL});
  ASSERT_TRUE(still && *still);

  auto done = s().realm_clear(r, false, "t");
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->ubahns, 2u);
  EXPECT_EQ(done->anchors, 2u);
  EXPECT_EQ(done->cells, 4u);
  // Four deletes and both u-Bahn heads set back to anchor counter 0.
  EXPECT_EQ(done->head, before + 6);
  EXPECT_EQ(s().journal_head(), before + 6);
  for (uint64_t u : {1, 2}) {
    auto cells = s().live_cells(r, u, 1, UINT64_MAX);
    ASSERT_TRUE(cells);
    // Only the head of each u-Bahn is left, so the clearing also reached the cell below the first
    // anchor.
    EXPECT_EQ(*cells, (std::vector<Addr>{{r, u, kUHeadV, Lane::NL}}));
  }
  auto ubahns = s().ubahn_list(r);
  ASSERT_TRUE(ubahns);
  // The second u-Bahn keeps its name, and both anchor counters are back at 0.
  EXPECT_EQ(*ubahns, (std::vector<structure::UBahn>{{1, "", "", 0}, {2, "Two", "", 0}}));
  EXPECT_TRUE(s().realm_defined(r));
  EXPECT_EQ(listed(), (NamedRealms{{r, "Notes"}}));

  // A system realm and an unknown one are told apart by their codes.
  EXPECT_EQ(coded(s().realm_clear(44446, false, "t")), "RESERVED.realm realm=44446");
  EXPECT_EQ(coded(s().realm_clear(99, false, "t")), "NOT_FOUND.realm realm=99");
}

// A failure after the first write undoes the whole operation: the engine's
// realm definition, the journal rows and every cell.
TEST(RealmRollback, FailedCreationAndClearLeaveNothingBehind) {
  // Shared with the store's side, so the test can change the predicate after the installation.
  auto upkeep = std::make_shared<FailingUpkeep>();
  install_search_upkeep(upkeep);
  // The upkeep is installed outside of any store, so it must be removed even when an ASSERT leaves
  // the test early. Being declared before the store, this guard runs after the store is gone.
  struct Uninstall {
    ~Uninstall() { install_search_upkeep(nullptr); }
  } uninstall;
  orvtest::TempDir dir;
  auto created = Store::create(dir.path() / "s", StoreRole::local);
  ASSERT_TRUE(created) << created.error().to_string();
  std::optional<Store> s(std::move(*created));
  // Switches the search on for this store, so that its writes ask the upkeep and can fail there.
  s->search_state_mut().on = true;

  // The head of u-Bahn 1 is written after the definition and the first row.
  upkeep->fails = [](const Addr& a) { return a.realm == 1 && a.v == kUHeadV; };
  // The upkeep's error carries no code of its own, which is why the text starts with "not coded".
  EXPECT_EQ(coded(s->create_realm_owned(0, "Notes", "", "t", std::nullopt)), "not coded: INVALID: search down");
  EXPECT_EQ(s->journal_head(), 0u);
  EXPECT_FALSE(s->realm_defined(1));
  // Reads the first journal row directly, since a head of 0 would not show a row that was left
  // behind.
  auto row = s->row(kJournalRealm, 1);
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
  auto list = s->realms();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());

  upkeep->fails = [](const Addr&) { return false; };
  auto r = s->create_realm_owned(0, "Notes", "", "t", std::nullopt);
  ASSERT_TRUE(r) << r.error().to_string();
  // Realm number 1 and the journal numbers from 1 to 3 are free again, as if the failed attempt
  // had never happened.
  EXPECT_EQ(*r, (std::pair<uint64_t, uint64_t>{1, 3}));
  ASSERT_TRUE(s->put_text_if(Addr{1, 1, kAnchorStride, Lane::NL}, "a", "t", std::nullopt));
  ASSERT_TRUE(s->put_text_if(Addr{1, 1, 2 * kAnchorStride, Lane::NL}, "b", "t", std::nullopt));
  const uint64_t before = s->journal_head();

  // The clear fails at its last write, the reset of the u-Bahn head.
  upkeep->fails = [](const Addr& a) { return a.realm == 1 && a.v == kUHeadV; };
  // By then the deletes of both anchors are already written, so the undoing has real work to do.
  EXPECT_EQ(coded(s->realm_clear(1, false, "t")), "not coded: INVALID: search down");
  EXPECT_EQ(s->journal_head(), before);
  auto cells = s->live_cells(1, 1, 1, UINT64_MAX);
  ASSERT_TRUE(cells);
  // Both anchors and the u-Bahn head are there again.
  EXPECT_EQ(cells->size(), 3u);

  // What was committed survives a reopen, what was rolled back does not.
  upkeep->fails = [](const Addr&) { return false; };
  const auto path = s->dir();
  // A close and reopen compares the memory of the running store with what is on disk; a rollback
  // in memory alone would show here.
  ASSERT_TRUE(std::move(*s).close());
  s.reset();
  auto reopened = Store::open(path);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ(reopened->journal_head(), before);
  auto all = reopened->journal_since(0, 100);
  ASSERT_TRUE(all);
  // As many rows as the head says, so the failed clearing left neither a gap nor a surplus row in
  // the journal.
  EXPECT_EQ(all->size(), before);
  auto again = reopened->live_cells(1, 1, 1, UINT64_MAX);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 3u);
}

}  // namespace
}  // namespace orvalin::store
