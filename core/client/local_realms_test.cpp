/*
 * Runs the handling of offline realms against a drafts database in a temporary directory, from
 * creating and renumbering to dropping, along with their u-Bahn heads. The usual pattern is to
 * note the draft rows, make one call and compare the rows, records and subscriptions afterwards,
 * often after closing and opening the database again so that the answer comes from disk. Refusals
 * are compared as text, the error key followed by its parameters, and several tests also check
 * that a refused call wrote nothing. One test makes a file sync fail to show that renumbering
 * leaves the old state behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/client/drafts.h"
#include "core/store/error_testutil.h"
#include "core/store/store.h"
#include "engine/maint/delete.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/schema/db.h"
#include "testing/testing.h"

namespace orvalin::drafts {
namespace {

using error_test::coded;
using model::Addr;
using model::Lane;
using orvdb::nat::Nat;
using orvdb::val::Val;

// The database sits in an optional so that a test can close it and open it again on the same
// directory. tmp is declared first, hence destroyed last, after the database that lives in it.
struct LocalFx : ::testing::Test {
  orvtest::TempDir tmp;
  std::optional<Drafts> d;
  void SetUp() override {
    auto opened = Drafts::open(tmp.path());
    ASSERT_TRUE(opened) << opened.error();
    d.emplace(std::move(*opened));
  }
  // Closing must succeed here. What a test reads afterwards comes from the files and not from
  // state held in memory.
  void reopen() {
    ASSERT_TRUE(std::move(*d).close());
    d.reset();
    auto opened = Drafts::open(tmp.path());
    ASSERT_TRUE(opened) << opened.error();
    d.emplace(std::move(*opened));
  }
  // A failure is recorded without stopping the test, because ASSERT cannot be used in a function
  // that returns a value; the caller then gets an empty record.
  LocalRealm create(uint64_t realm, std::string_view name, const KnownRealms& known = {}) {
    auto r = d->create_local_realm(realm, name, known);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : LocalRealm{};
  }
  // (row, key) of every draft.
  std::vector<std::pair<uint64_t, std::string>> rows() {
    std::vector<std::pair<uint64_t, std::string>> out;
    auto all = d->entries();
    EXPECT_TRUE(all) << all.error();
    if (all) {
      // The key is built from address and kind, without the text. Equal lists therefore show that
      // no draft moved, appeared or vanished, but not that the texts are the same.
      for (const auto& e : *all) out.emplace_back(e.first, draft_key(e.second.addr, e.second.kind));
    }
    return out;
  }
  // Reads the subscription row of realm 3 directly. Three answers are possible for a realm: no
  // row, 0 for not filled yet, 1 once mark_filled has run.
  std::optional<int64_t> sub_filled(uint64_t realm) {
    auto rec = d->db().get(Nat(3), Nat(realm), 0, std::nullopt, std::nullopt, false).value();
    if (!rec) return std::nullopt;
    return rec->get("filled")->as_i64();
  }
};

bool is_transfer_id(const std::string& t) {
  return t.size() == 24 &&
         std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One create call must leave a pending record with a trimmed name, a subscription not yet filled
// and u-Bahn 1 with an empty head.
TEST_F(LocalFx, CreateWritesRecordSubscriptionAndUBahnOne) {
  const LocalRealm r = create(12, "  Reise ");
  EXPECT_EQ(r.realm, 12u);
  EXPECT_EQ(r.name, "Reise");
  EXPECT_EQ(r.state, LocalState::pending);
  EXPECT_TRUE(is_transfer_id(r.transfer)) << r.transfer;
  EXPECT_FALSE(r.started);
  EXPECT_GT(r.created_ms, 0u);
  EXPECT_EQ(r.suggest_realm, 0u);
  EXPECT_EQ(r.suggest_name, "");
  EXPECT_EQ(r.message, "");
  reopen();
  EXPECT_EQ(d->local_realm(12).value(), r);
  EXPECT_TRUE(d->is_local_realm(12).value());
  EXPECT_FALSE(d->is_local_realm(13).value());
  EXPECT_EQ(sub_filled(12), 0);
  auto head = d->get(Addr{12, 1, 2, Lane::NL}).value();
  ASSERT_TRUE(head);
  // The head was saved with std::nullopt as its base: there is no earlier server text it was
  // edited from.
  EXPECT_FALSE(head->base.has_value());
  EXPECT_EQ(structure::Head::parse_ubahn(head->text).value(), structure::Head{});
  EXPECT_EQ(d->local_ubahns(12).value(), (std::vector<structure::UBahn>{{1, "", "", 0}}));
  EXPECT_EQ(d->local_ubahn_create(12, "Tag 1", "").value(), 2u);

  // Stored as the engine's record of realm 2, field by field.
  auto rec = d->db().get(Nat(2), Nat(12), 0, std::nullopt, std::nullopt, false).value();
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec->get("state")->if_str(), "pending");
  EXPECT_EQ(*rec->get("transfer")->if_str(), r.transfer);
  EXPECT_EQ(rec->get("started")->as_i64(), 0);
}

// Fields that are missing, of the wrong type or unknown must fall back to defaults instead of
// failing the read: the number 3 as a name gives an empty name. The state text has to match
// exactly, so upper case or a trailing space reads as pending.
TEST_F(LocalFx, RecordsReadBackLeniently) {
  Val rec = Val::dict();
  rec.set("_u", Val(7));
  rec.set("state", Val("PROPOSAL"));
  rec.set("name", Val(3));
  // This is 2^64 - 1, the largest uint64_t; a detour through a signed 64-bit integer would not
  // give it back.
  rec.set("suggest_realm", Val(18446744073709551615ull));
  LocalRealm r = Drafts::realm_row(rec);
  EXPECT_EQ(r.realm, 7u);
  EXPECT_EQ(r.state, LocalState::pending);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.name, "");
  EXPECT_EQ(r.suggest_realm, 18446744073709551615ull);
  for (const auto& [text, state] : std::vector<std::pair<std::string, LocalState>>{
           {"proposal", LocalState::proposal}, {"local_only", LocalState::local_only}, {"pending", LocalState::pending},
           {"", LocalState::pending}, {"local_only ", LocalState::pending}}) {
    rec.set("state", Val(text));
    EXPECT_EQ(Drafts::realm_row(rec).state, state) << text;
  }
  // A big suggestion survives the engine's big integers.
  LocalRealm big = create(8, "Gross");
  big.suggest_realm = 18446744073709551615ull;
  // This is 2^63, one more than a signed 64-bit integer can hold.
  big.created_ms = 9223372036854775808ull;
  ASSERT_TRUE(d->save_realm(big));
  reopen();
  EXPECT_EQ(d->local_realm(8).value(), big);
}

// Follows a refused realm through its states: proposal can be stored with save_realm but not set
// through set_local_state, and accepting the suggestion is a renumbering.
TEST_F(LocalFx, StateChangesAndTheirFields) {
  LocalRealm r = create(20, "Atlas");
  // What the synchronisation writes: a refusal with suggestions.
  r.state = LocalState::proposal;
  r.suggest_realm = 21;
  r.suggest_name = "Atlas (2)";
  r.message = error::ErrorInfo::of("REALM_TAKEN.number_server", {{"realm", "20"}, {"next", "21"}}).to_json();
  ASSERT_TRUE(d->save_realm(r));
  EXPECT_EQ(d->local_realm(20).value()->message_info()->key, "REALM_TAKEN.number_server");

  EXPECT_EQ(coded(d->set_local_state(20, LocalState::proposal)), "INVALID.local_state_proposal");
  EXPECT_EQ(coded(d->set_local_state(99, LocalState::pending)), "NOT_FOUND.local_realm realm=99");
  // The second round starts from what the first one stored. Both results are still built from r,
  // because the suggestions outlast a change of state while the message does not.
  for (LocalState to : {LocalState::local_only, LocalState::pending}) {
    auto s = d->set_local_state(20, to);
    ASSERT_TRUE(s) << s.error();
    LocalRealm want = r.clone();
    want.state = to;
    want.message.clear();
    EXPECT_EQ(*s, want);
    EXPECT_EQ(d->local_realm(20).value(), want);
  }

  // Accepting the suggestion: renumber, pending again, suggestions gone.
  auto moved = d->renumber_local_realm(20, 21, "Atlas (2)", {{20, "Atlas"}});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->state, LocalState::pending);
  EXPECT_EQ(moved->suggest_realm, 0u);
  EXPECT_EQ(moved->suggest_name, "");
  EXPECT_EQ(moved->message, "");
  // The transfer had not started, so the identifier is new, whereas the creation time moves along
  // unchanged.
  EXPECT_NE(moved->transfer, r.transfer);
  EXPECT_EQ(moved->created_ms, r.created_ms);
  EXPECT_FALSE(d->is_local_realm(20).value());
  EXPECT_EQ(d->local_realm(21).value(), *moved);
}

// Renumbering a realm to its own number works as a rename: the drafts and the subscription row
// have to stay untouched.
TEST_F(LocalFx, RenumberToTheSameNumberRewritesOnlyTheRecord) {
  LocalRealm r = create(30, "Buch");
  ASSERT_TRUE(d->save(Addr{30, 1, 100000000, Lane::NL}, "text", std::nullopt));
  // Sets the mark to 1. A subscription row written anew would read 0, which the check further down
  // would notice.
  ASSERT_TRUE(d->mark_filled(30));
  const auto before = rows();
  // " buch " is trimmed and then equals "Buch" once folded; that is allowed because realm 30
  // itself is left out of the check.
  auto same = d->renumber_local_realm(30, 30, " buch ", {});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->name, "buch");
  EXPECT_NE(same->transfer, r.transfer);
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(sub_filled(30), 1) << "the subscription row was rewritten";

  // A started record keeps its identifier and may not move.
  r = *same;
  r.started = true;
  ASSERT_TRUE(d->save_realm(r));
  EXPECT_EQ(coded(d->renumber_local_realm(30, 31, "Buch", {})), "INVALID.local_realm_transferring realm=30");
  EXPECT_EQ(d->local_realm(30).value(), r);
  EXPECT_FALSE(d->is_local_realm(31).value());
  // The number stays, so a started record may still take a new name.
  auto kept = d->renumber_local_realm(30, 30, "Buch 2", {});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->transfer, r.transfer);
  EXPECT_TRUE(kept->started);
  EXPECT_EQ(coded(d->renumber_local_realm(77, 78, "x", {})), "NOT_FOUND.local_realm realm=77");
}

// Moves realm 40 to 50 amid drafts of other realms. Its drafts must keep their rows and kinds, and
// the drafts of 41 and 5 must not change.
TEST_F(LocalFx, RenumberMovesDraftsAndSubscriptionInOneCommit) {
  create(40, "Alpha");
  create(41, "Beta");
  ASSERT_TRUE(d->save(Addr{41, 1, 100000000, Lane::NL}, "beta", std::nullopt));
  // A draft of another kind than the plain ones, to show that the kind survives the move.
  ASSERT_TRUE(d->save_pending(Addr{40, 1, 200000000, Lane::NL}, "anchor", DraftKind::NewAnchor));
  ASSERT_TRUE(d->save(Addr{5, 1, 2, Lane::NL}, "server realm", std::string("b")));
  const auto before = rows();  // 40 head, 41 head, 41 cell, 40 anchor, 5 cell

  auto moved = d->renumber_local_realm(40, 50, "Alpha", {});
  ASSERT_TRUE(moved) << moved.error();
  reopen();
  std::vector<std::pair<uint64_t, std::string>> want = before;
  for (auto& [row, key] : want) {
    // Swaps the three characters "40/" for "50/" and keeps the rest of the key; the row numbers in
    // the expected list stay as they were.
    if (key.starts_with("40/")) key = "50/" + key.substr(3);
  }
  EXPECT_EQ(rows(), want);
  EXPECT_EQ(d->get(Addr{50, 1, 200000000, Lane::NL}).value()->kind, DraftKind::NewAnchor);
  EXPECT_FALSE(sub_filled(40).has_value());
  // The row for 50 is a new one and starts as not filled.
  EXPECT_EQ(sub_filled(50), 0);
  EXPECT_EQ(d->subscriptions().value(), (std::vector<uint64_t>{41, 50}));
  EXPECT_FALSE(d->is_local_realm(40).value());

  // Without a subscription row, none appears.
  ASSERT_TRUE(orvdb::db::maint::delete_(d->db(), Nat(3), Nat(41), 0, true));
  ASSERT_TRUE(d->renumber_local_realm(41, 42, "Beta", {}));
  EXPECT_EQ(d->subscriptions().value(), (std::vector<uint64_t>{50}));

  // Number and name of others: refused, nothing written.
  const auto now = rows();
  // Realm 42 is the one being moved and is left out, so 50 is the highest number taken and 51 is
  // proposed. In the next call "ALPHA" folds to the same key as "Alpha" of realm 50.
  EXPECT_EQ(coded(d->renumber_local_realm(42, 50, "Beta", {})), "REALM_TAKEN.number_local realm=50 next=51");
  EXPECT_EQ(coded(d->renumber_local_realm(42, 43, "ALPHA", {})), "NAME_TAKEN.name_local name=ALPHA suggest=ALPHA (2)");
  EXPECT_EQ(rows(), now);
}

// The first sync inside the guard fails, and with it the renumbering. Record, drafts and
// subscription of realm 40 must all be found again on disk, with nothing under 60.
TEST_F(LocalFx, RenumberFailingInTheEngineLeavesTheOldState) {
  create(40, "Alpha");
  ASSERT_TRUE(d->save(Addr{40, 3, 100000000, Lane::NL}, "x", std::nullopt));
  const auto before = rows();
  const LocalRealm old = d->local_realm(40).value().value();
  orvdb::platform::FaultFs faults;
  {
    orvdb::platform::ScopedFs guard(faults);
    faults.fail_nth(orvdb::platform::FaultFs::Op::Sync, 1);
    EXPECT_FALSE(d->renumber_local_realm(40, 60, "Alpha", {}));
  }
  // Drops the handle without the successful close that reopen() insists on, then opens the
  // directory again outside the guard's block.
  d.reset();
  auto opened = Drafts::open(tmp.path());
  ASSERT_TRUE(opened) << opened.error();
  d.emplace(std::move(*opened));
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(d->local_realm(40).value(), old);
  EXPECT_FALSE(d->is_local_realm(60).value());
  EXPECT_EQ(d->subscriptions().value(), (std::vector<uint64_t>{40}));
}

// The neighbours are chosen to resemble realm 70: it appears as the u of a draft in realm 7 and as
// the first digits of 700. Neither may be deleted.
TEST_F(LocalFx, DropRemovesRecordAndExactlyItsDrafts) {
  create(70, "Eins");
  create(71, "Zwei");
  ASSERT_TRUE(d->save(Addr{70, 1, 100000000, Lane::NL}, "a", std::nullopt));
  ASSERT_TRUE(d->save(Addr{71, 1, 100000000, Lane::NL}, "b", std::nullopt));
  ASSERT_TRUE(d->save(Addr{7, 70, 2, Lane::NL}, "c", std::nullopt));  // u 70 of realm 7: not this realm
  ASSERT_TRUE(d->save(Addr{700, 1, 100000000, Lane::NL}, "d", std::nullopt));
  EXPECT_FALSE(d->drop_local_realm(72).value());
  const auto before = rows();
  EXPECT_TRUE(d->drop_local_realm(70).value());
  reopen();
  std::vector<std::pair<uint64_t, std::string>> want;
  for (const auto& e : before) {
    if (!e.second.starts_with("70/")) want.push_back(e);
  }
  EXPECT_EQ(rows(), want);
  EXPECT_FALSE(d->is_local_realm(70).value());
  EXPECT_TRUE(d->is_local_realm(71).value());
  // The subscription outlives the drop; ending it is left to other calls.
  EXPECT_TRUE(d->is_subscribed(70).value());
  EXPECT_FALSE(d->drop_local_realm(70).value());
}

// Each case asks for a number and a name against two sources: a list standing for the last sync,
// with realms 1 and 2, and the offline realm 3.
TEST_F(LocalFx, CheckFree) {
  create(3, "Notizen");
  const KnownRealms server = {{1, "Inbox"}, {2, "Archiv"}};
  // want holds the outcome as coded() writes it, with "<ok>" for success. leave_out names the
  // offline realm to be ignored, as renumbering does with its old number.
  struct Case {
    uint64_t realm;
    std::string name;
    std::optional<uint64_t> leave_out;
    std::string want;
  };
  // Where next=4 is expected, 1 and 2 are taken by the list and 3 by the offline realm. A
  // suggested name is the trimmed one with " (2)" added, so " inbox " leads to "inbox (2)".
  const std::vector<Case> cases = {
      {4, "Neu", std::nullopt, "<ok>"},
      {1, "Neu", std::nullopt, "REALM_TAKEN.number_last_sync realm=1 next=4"},
      {4, " inbox ", std::nullopt, "NAME_TAKEN.name_last_sync name=inbox suggest=inbox (2)"},
      {2, "Inbox", std::nullopt, "REALM_TAKEN.both_last_sync realm=2 name=Inbox next=4 suggest=Inbox (2)"},
      // The offline realm takes part too; a server hit decides the wording.
      {3, "Neu", std::nullopt, "REALM_TAKEN.number_local realm=3 next=4"},
      {4, "NOTIZEN", std::nullopt, "NAME_TAKEN.name_local name=NOTIZEN suggest=NOTIZEN (2)"},
      {3, "Inbox", std::nullopt, "REALM_TAKEN.both_last_sync realm=3 name=Inbox next=4 suggest=Inbox (2)"},
      // Leaving the realm itself out.
      {3, "notizen", 3, "<ok>"},
      // Numbers no realm may take.
      {0, "Neu", std::nullopt, "REALM_TAKEN.number_local realm=0 next=4"},
      {store::kSnapshotRealm, "Neu", std::nullopt, "REALM_TAKEN.number_local realm=44451 next=44452"},
      {store::kUsersRealm, "Neu", std::nullopt, "REALM_TAKEN.number_local realm=44444 next=44452"},
      // The name rules come first.
      {4, "  ", std::nullopt, "INVALID.short_name_missing"},
      {4, std::string(25, 'x'), std::nullopt, "INVALID.short_name_too_long max=24 len=25"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(coded(d->check_free(c.realm, c.name, server, c.leave_out)), c.want) << c.realm << " " << c.name;
  }
  // Refused creations write nothing.
  const auto before = rows();
  EXPECT_EQ(coded(d->create_local_realm(0, "Neu", server)), "REALM_TAKEN.number_local realm=0 next=4");
  EXPECT_EQ(coded(d->create_local_realm(store::kSnapshotRealm, "Neu", server)),
            "REALM_TAKEN.number_local realm=44451 next=44452");
  EXPECT_EQ(coded(d->create_local_realm(1, "Neu", server)), "REALM_TAKEN.number_last_sync realm=1 next=4");
  EXPECT_EQ(rows(), before);
  // Only realm 3 from the start of the test may be there after the three refused calls.
  EXPECT_EQ(d->local_realms().value().size(), 1u);
  EXPECT_EQ(d->subscriptions().value(), (std::vector<uint64_t>{3}));
}

// The u-Bahns of an offline realm are read out of its drafts, so this saves anchors and heads in
// mixed order and checks numbering, name clashes and the listing.
TEST_F(LocalFx, UBahnsOfAnOfflineRealm) {
  EXPECT_EQ(d->local_ubahn_create(9, "", "").value(), 1u);  // a realm without drafts
  create(10, "Karte");
  // 300000001 / 100000000 gives 3. The later draft of anchor 1 must not lower it, and the result
  // is the highest anchor number, not the number of anchors drafted.
  ASSERT_TRUE(d->save(Addr{10, 1, 300000001, Lane::NL}, "anchor 3, version 2", std::nullopt));
  ASSERT_TRUE(d->save(Addr{10, 1, 100000000, Lane::NL}, "anchor 1", std::nullopt));
  // This has the v of a head but the other lane. Parsing it as one would fail the listing; instead
  // it counts as anchor 0.
  ASSERT_TRUE(d->save(Addr{10, 1, 2, Lane::NR}, "not a head", std::nullopt));
  auto list = d->local_ubahns(10);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, (std::vector<structure::UBahn>{{1, "", "", 3}}));

  EXPECT_EQ(d->local_ubahn_create(10, " Nord ", "Der Norden").value(), 2u);
  EXPECT_EQ(d->local_ubahn_create(10, "Sued", "").value(), 3u);
  EXPECT_EQ(coded(d->local_ubahn_create(10, "NORD", "")), "NAME_TAKEN.ubahn_short name=NORD u=2");
  EXPECT_EQ(coded(d->write_local_head(10, 3, " nord", "")), "NAME_TAKEN.ubahn_short name=nord u=2");
  // Its own name in other letters is no clash, unlike the same name for u-Bahn 3 just before.
  auto renamed = d->write_local_head(10, 2, "NORD", "");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(*renamed, (structure::UBahn{2, "NORD", "", 0}));
  // An empty short name never collides and is stored as an empty "k".
  ASSERT_TRUE(d->write_local_head(10, 1, "", "Start"));
  ASSERT_TRUE(d->write_local_head(10, 3, "", ""));
  auto head = d->get(Addr{10, 3, 2, Lane::NL}).value();
  ASSERT_TRUE(head);
  // Parsed as plain JSON, so that a missing "k" can be told from an empty one.
  const Val parsed = Val::from_json(head->text).value();
  ASSERT_NE(parsed.get("k"), nullptr);
  EXPECT_EQ(*parsed.get("k")->if_str(), "");
  EXPECT_EQ(*parsed.get("f")->if_str(), "orvalin-ubahn-1");
  EXPECT_EQ(parsed.get("a")->as_i64(), 0);

  // u-Bahn 1 still shows 3 anchors although its head was rewritten with a count of 0: the listing
  // takes the count from the drafts.
  EXPECT_EQ(d->local_ubahns(10).value(),
            (std::vector<structure::UBahn>{{1, "", "Start", 3}, {2, "NORD", "", 0}, {3, "", "", 0}}));
  EXPECT_EQ(coded(d->write_local_head(10, 0, "x", "")), "INVALID.addr_min_1");
  EXPECT_EQ(coded(d->write_local_head(0, 4, "", "")), "INVALID.addr_min_1");
  EXPECT_EQ(coded(d->write_local_head(10, 4, std::string(25, 'y'), "")), "INVALID.short_name_too_long max=24 len=25");

  // A damaged head fails the listing and every call that needs it.
  ASSERT_TRUE(d->save(Addr{10, 4, 2, Lane::NL}, "{\"f\":\"other\"}", std::nullopt));
  // The first 25 characters are the error key and the space after it; the parameters are not
  // compared.
  EXPECT_EQ(coded(d->local_ubahns(10)).substr(0, 25), "INVALID.head_cell_format ");
  EXPECT_EQ(coded(d->local_ubahn_create(10, "", "")).substr(0, 25), "INVALID.head_cell_format ");
  EXPECT_EQ(coded(d->write_local_head(10, 2, "West", "")).substr(0, 25), "INVALID.head_cell_format ");
  EXPECT_TRUE(d->write_local_head(10, 2, "", ""));  // no short name: no listing
}

// With 12 random bytes a repeat among 64 identifiers is practically ruled out, so a smaller set
// would point to a source that is not random.
TEST(TransferId, TwentyFourLowerHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = new_transfer_id();
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(is_transfer_id(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace orvalin::drafts
