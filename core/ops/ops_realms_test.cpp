/*
 * Sends the realm, u-Bahn, anchor and version requests through execute_on_store on a fresh server
 * store and compares the replies as exact JSON, so field order counts. Setup runs as the local
 * administrator, while rights are tested with added accounts and explicit grants. The journal head
 * is the common witness: it is noted before a refusal or a dry run and must be the same
 * afterwards, and after a write it equals the seq in the reply. Deleted or kept texts are then
 * read back from the store directly.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ops/account_fixture_testutil.h"
#include "core/ops/dispatch.h"
#include "core/store/error_testutil.h"
#include "core/store/store.h"
#include "engine/schema/db.h"
#include "testing/testing.h"

namespace orvalin::ops {
namespace {

using error_test::coded;
using model::AccountKind;
using model::Role;
using model::User;
namespace req = protocol::req;
using testutil::js;

// Each test gets its own store, so realm numbers and journal positions do not carry over from one
// test to the next.
class RealmOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::create(tmp / "store", store::StoreRole::server);
    ASSERT_TRUE(s) << s.error();
    store_.emplace(std::move(*s));
  }
  store::Store& s() { return *store_; }

  Result<Outcome> run(const Ctx& ctx, protocol::Request r) { return execute_on_store(s(), ctx, std::move(r), std::nullopt); }
  // Runs as the local administrator and expects success.
  Outcome admin(protocol::Request r) {
    auto out = run(Ctx::local("anna"), std::move(r));
    EXPECT_TRUE(out) << out.error();
    return out ? std::move(*out) : Outcome{};
  }
  // A realm made straight in the engine: no head, no u-Bahns.
  void bare_realm(uint64_t realm) {
    ASSERT_TRUE(s().db().create_realm(orvdb::nat::Nat(realm), "bare" + std::to_string(realm), "", std::nullopt,
                                      orvdb::nat::Nat(0)));
    // Work done straight on the engine has to be committed by hand; the requests sent through
    // run() need no such step in these tests.
    ASSERT_TRUE(s().db().commit());
  }
  // The context is marked as remote, as for a caller that has logged in. A new account has no
  // grants until grant() gives it some.
  Ctx account(std::string name, Role role, AccountKind kind) {
    auto u = s().add_user(name, role, kind, "$argon2id$v=19$m=8,t=1,p=1$c2FsdA$aGFzaA");
    EXPECT_TRUE(u) << u.error();
    Ctx c;
    c.user = u ? *u : User{};
    c.remote = true;
    return c;
  }
  // Both flags may be false: the grant is then stored but gives no right.
  void grant(const Ctx& c, uint64_t realm, bool read, bool write) {
    auto r = s().set_grant(model::Grant{c.user.id, realm, read, write});
    ASSERT_TRUE(r) << r.error();
  }
  // Reads the store without going through an operation, so no rights apply. The result is empty
  // when there is no such cell.
  std::optional<std::string> text(uint64_t realm, uint64_t u, uint64_t v) {
    return s().get_text(model::Addr{realm, u, v, model::Lane::NL}).value();
  }

  orvtest::TempDir tmp;
  // Optional because the store is first made in SetUp. Declared after tmp, so it is destroyed
  // before the directory that holds its files.
  std::optional<store::Store> store_;
};

TEST_F(RealmOpsTest, CreateNameAndFillARealm) {
  Outcome o = admin(req::RealmCreate{.realm = 12, .name = "Notes", .long_ = "All my notes"});
  // The seq of the reply is the journal head once the request is done, so it is read from the
  // store and not fixed here.
  EXPECT_EQ(js(o.reply), R"({"ok":true,"realm":12,"seq":)" + std::to_string(s().journal_head()) + "}");
  EXPECT_TRUE(o.changed);

  // Number 0 lets the store choose; the reply carries the number it chose.
  o = admin(req::RealmCreate{.realm = 0, .name = "Other", .long_ = ""});
  ASSERT_TRUE(o.reply.get("realm"));
  const int64_t chosen = *o.reply.get("realm")->as_i64();
  EXPECT_GT(chosen, 0);
  EXPECT_NE(chosen, 12);
  ASSERT_TRUE(s().realm_head(static_cast<uint64_t>(chosen)).value());
  EXPECT_EQ(s().realm_head(static_cast<uint64_t>(chosen)).value()->short_, "Other");

  o = admin(req::RealmNames{.realm = 12, .short_ = "Notebook", .long_ = "Every note"});
  EXPECT_EQ(js(o.reply), R"({"ok":true,"seq":)" + std::to_string(s().journal_head()) + "}");
  EXPECT_TRUE(o.changed);

  o = admin(req::UbahnCreate{.realm = 12, .short_ = "drafts", .long_ = "Drafts"});
  // The new realm already came with u-Bahn 1, so the first one added is number 2.
  EXPECT_EQ(js(o.reply), R"({"ok":true,"u":2})");
  EXPECT_TRUE(o.changed);
  o = admin(req::UbahnNames{.realm = 12, .u = 2, .short_ = "wip", .long_ = "Work in progress"});
  EXPECT_EQ(js(o.reply), R"({"ok":true,"seq":)" + std::to_string(s().journal_head()) + "}");

  o = admin(req::AnchorCreate{.realm = 12, .u = 2, .text = "first"});
  // An anchor's first text stands at its number times 100000000, so anchor 1 gives 100000000.
  EXPECT_EQ(js(o.reply), R"({"ok":true,"v":100000000})");
  EXPECT_TRUE(o.changed);
  o = admin(req::VersionCreate{.realm = 12, .u = 2, .anchor = 1, .text = "second"});
  // The next version of anchor 1 is one higher. The request names the anchor by its number 1 and
  // not by its v.
  EXPECT_EQ(js(o.reply), R"({"ok":true,"v":100000001})");
  EXPECT_TRUE(o.changed);
  EXPECT_EQ(text(12, 2, 100000000), "first");
  EXPECT_EQ(text(12, 2, 100000001), "second");

  // The listing is each u-Bahn's own record, in the store's order.
  auto listed = s().ubahn_list(12).value();
  orvdb::val::List want;
  for (const auto& u : listed) want.push_back(u.to_val());
  // Number 1 from the creation of the realm and number 2 added above; index 1 is therefore the
  // renamed one.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].short_, "wip");
  o = admin(req::UbahnList{.realm = 12});
  EXPECT_EQ(js(o.reply), R"({"ok":true,"ubahns":)" + js(orvdb::val::Val(want)) + "}");
  EXPECT_FALSE(o.changed);

  // realms gives the head's names; the engine's own name is not shown.
  o = admin(req::Realms{});
  EXPECT_FALSE(o.changed);
  // The names set by RealmNames, not the "Notes" the realm was created with.
  const std::string r12 = R"({"realm":12,"name":"Notebook","long":"Every note"})";
  // Searched for as a part of the reply, because the realm whose number the store chose is listed
  // too.
  EXPECT_NE(js(o.reply).find(r12), std::string::npos) << js(o.reply);
}

// The account only sees realms it may read, ascending, plus the snapshot
// realm that everyone may read; a realm without a head has an empty long name.
TEST_F(RealmOpsTest, RealmsListsOnlyReadableRealms) {
  for (uint64_t r : {3, 5, 7}) bare_realm(r);
  bare_realm(store::kSnapshotRealm);
  // Gives realm 7 a head; 3 and 5 stay without one and keep the engine's name.
  ASSERT_TRUE(run(Ctx::local("anna"), req::RealmNames{.realm = 7, .short_ = "seven", .long_ = "Seventh"}));
  Ctx ai = account("bot", Role::user, AccountKind::ai);
  grant(ai, 7, true, false);
  grant(ai, 3, true, true);
  // A grant without the read flag must hide the realm just as a missing grant does.
  grant(ai, 5, false, false);

  auto o = run(ai, req::Realms{});
  ASSERT_TRUE(o) << o.error();
  // Realm 5 is absent, and 44451 is there without a grant because it is the snapshot realm.
  EXPECT_EQ(js(o->reply), R"({"ok":true,"realms":[)"
                          R"({"realm":3,"name":"bare3","long":""},)"
                          R"({"realm":7,"name":"seven","long":"Seventh"},)"
                          R"({"realm":44451,"name":"bare44451","long":""}]})");
  EXPECT_FALSE(o->changed);

  // With no grants at all the listing still succeeds and holds the snapshot realm alone.
  Ctx none = account("nobody", Role::user, AccountKind::automation);
  o = run(none, req::Realms{});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(js(o->reply), R"({"ok":true,"realms":[{"realm":44451,"name":"bare44451","long":""}]})");
}

// Every writer is refused on a realm the account may only read, before the
// store is touched; the read operation is refused without the read right.
TEST_F(RealmOpsTest, MissingRightsWriteNothing) {
  ASSERT_TRUE(run(Ctx::local("anna"), req::RealmCreate{.realm = 7, .name = "seven", .long_ = ""}));
  ASSERT_TRUE(run(Ctx::local("anna"), req::AnchorCreate{.realm = 7, .u = 1, .text = "keep"}));
  ASSERT_TRUE(run(Ctx::local("anna"), req::RealmCreate{.realm = 8, .name = "eight", .long_ = ""}));
  Ctx ai = account("bot", Role::user, AccountKind::ai);
  // Read but not write on realm 7, and nothing at all on realm 8.
  grant(ai, 7, true, false);
  const uint64_t head = s().journal_head();

  // The deleting requests are sent as real runs, so a missed rights check would show in the
  // journal head and in the text read back below.
  std::vector<protocol::Request> writers = {
      req::RealmNames{.realm = 7, .short_ = "x", .long_ = ""},
      req::UbahnCreate{.realm = 7, .short_ = "x", .long_ = ""},
      req::UbahnNames{.realm = 7, .u = 1, .short_ = "x", .long_ = ""},
      req::AnchorCreate{.realm = 7, .u = 1, .text = "x"},
      req::VersionCreate{.realm = 7, .u = 1, .anchor = 1, .text = "x"},
      req::AnchorDelete{.realm = 7, .u = 1, .anchor = 1, .dry_run = false},
      req::UbahnClear{.realm = 7, .u = 1, .dry_run = false},
      req::RealmClear{.realm = 7, .dry_run = false},
  };
  for (auto& w : writers) {
    // Copied before the request is moved into run(), because the failure message is built from it
    // afterwards.
    const std::string op(w.op());
    EXPECT_EQ(coded(run(ai, std::move(w))), "PERMISSION_DENIED.no_write realm=7") << op;
  }
  EXPECT_EQ(coded(run(ai, req::UbahnList{.realm = 8})), "PERMISSION_DENIED.no_read realm=8");
  // An unchanged head shows that none of the refused requests left a journal entry.
  EXPECT_EQ(s().journal_head(), head);
  EXPECT_EQ(text(7, 1, 100000000), "keep");

  // The read right on realm 7 does work, so the refusals above come from the missing write right
  // and not from a broken account.
  auto listed = run(ai, req::UbahnList{.realm = 7});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->reply.get("ubahns")->if_list()->size(), 1u);
}

// A dry run counts and deletes nothing; the real run then deletes what the
// dry run counted.
TEST_F(RealmOpsTest, DeletingAndClearingWithAndWithoutDryRun) {
  // The counts below follow from this layout: u-Bahn 1 gets anchor 1 with two versions and anchor
  // 2 with one, and u-Bahn 2 gets two anchors with one version each.
  ASSERT_TRUE(run(Ctx::local("anna"), req::RealmCreate{.realm = 9, .name = "nine", .long_ = ""}));
  ASSERT_TRUE(run(Ctx::local("anna"), req::UbahnCreate{.realm = 9, .short_ = "", .long_ = ""}));
  admin(req::AnchorCreate{.realm = 9, .u = 1, .text = "a1"});
  admin(req::VersionCreate{.realm = 9, .u = 1, .anchor = 1, .text = "a1 v2"});
  admin(req::AnchorCreate{.realm = 9, .u = 1, .text = "b1"});
  admin(req::AnchorCreate{.realm = 9, .u = 2, .text = "c1"});
  admin(req::AnchorCreate{.realm = 9, .u = 2, .text = "d1"});
  const uint64_t head = s().journal_head();

  Outcome o = admin(req::AnchorDelete{.realm = 9, .u = 1, .anchor = 1, .dry_run = true});
  EXPECT_FALSE(o.changed);
  // Both versions of anchor 1 have a text in NL and none in NR, hence 2, 2 and 0. The seq is the
  // head from before, since nothing was written.
  EXPECT_EQ(js(o.reply), R"({"ok":true,"versions":2,"nl":2,"nr":0,"seq":)" + std::to_string(head) + "}");
  EXPECT_EQ(s().journal_head(), head);
  EXPECT_EQ(text(9, 1, 100000000), "a1");

  o = admin(req::AnchorDelete{.realm = 9, .u = 1, .anchor = 1, .dry_run = false});
  EXPECT_TRUE(o.changed);
  EXPECT_GT(s().journal_head(), head);
  // The same counts as in the dry run, with the new journal head as seq.
  EXPECT_EQ(js(o.reply), R"({"ok":true,"versions":2,"nl":2,"nr":0,"seq":)" + std::to_string(s().journal_head()) + "}");
  EXPECT_EQ(text(9, 1, 100000000), std::nullopt);
  // Deleting anchor 1 does not renumber its neighbour: "b1" is still found at anchor 2.
  EXPECT_EQ(text(9, 1, 200000000), "b1");

  const uint64_t before_clear = s().journal_head();
  o = admin(req::UbahnClear{.realm = 9, .u = 2, .dry_run = true});
  EXPECT_FALSE(o.changed);
  EXPECT_EQ(js(o.reply), R"({"ok":true,"anchors":2,"cells":2,"seq":)" + std::to_string(before_clear) + "}");
  EXPECT_EQ(s().journal_head(), before_clear);
  EXPECT_EQ(text(9, 2, 100000000), "c1");

  o = admin(req::RealmClear{.realm = 9, .dry_run = true});
  EXPECT_FALSE(o.changed);
  // Anchor 1 of u-Bahn 1 is gone by now, which leaves b1, c1 and d1 in two u-Bahns: three anchors
  // with one cell each.
  EXPECT_EQ(js(o.reply), R"({"ok":true,"ubahns":2,"anchors":3,"cells":3,"seq":)" + std::to_string(before_clear) + "}");
  EXPECT_EQ(s().journal_head(), before_clear);

  o = admin(req::UbahnClear{.realm = 9, .u = 2, .dry_run = false});
  EXPECT_TRUE(o.changed);
  EXPECT_EQ(js(o.reply), R"({"ok":true,"anchors":2,"cells":2,"seq":)" + std::to_string(s().journal_head()) + "}");
  EXPECT_EQ(text(9, 2, 100000000), std::nullopt);
  // Clearing u-Bahn 2 must not reach into u-Bahn 1.
  EXPECT_EQ(text(9, 1, 200000000), "b1");

  o = admin(req::RealmClear{.realm = 9, .dry_run = false});
  EXPECT_TRUE(o.changed);
  // Only b1 was left to remove, so one anchor and one cell; the emptied u-Bahn 2 still counts
  // among the two.
  EXPECT_EQ(js(o.reply), R"({"ok":true,"ubahns":2,"anchors":1,"cells":1,"seq":)" + std::to_string(s().journal_head()) + "}");
  EXPECT_EQ(text(9, 1, 200000000), std::nullopt);
  // The heads survive a clear.
  EXPECT_EQ(s().ubahn_list(9).value().size(), 2u);
}

// Everyone may write the snapshot realm, but only administrators may clear
// it or one of its u-Bahns, dry run or not.
TEST_F(RealmOpsTest, OnlyAdministratorsClearTheSnapshotRealm) {
  bare_realm(store::kSnapshotRealm);
  Ctx human = account("carl", Role::user, AccountKind::human);
  Ctx ai = account("bot", Role::user, AccountKind::ai);
  const uint64_t head = s().journal_head();
  for (const Ctx* c : {&human, &ai}) {
    for (bool dry : {true, false}) {
      // The refusal has the key of a missing write right although both accounts may write here: it
      // comes from the clear check that follows the write check.
      EXPECT_EQ(coded(run(*c, req::RealmClear{.realm = store::kSnapshotRealm, .dry_run = dry})),
                "PERMISSION_DENIED.no_write realm=44451")
          << c->user.name << dry;
      EXPECT_EQ(coded(run(*c, req::UbahnClear{.realm = store::kSnapshotRealm, .u = 1, .dry_run = dry})),
                "PERMISSION_DENIED.no_write realm=44451")
          << c->user.name << dry;
    }
  }
  EXPECT_EQ(s().journal_head(), head);

  // This administrator is remote and the remote_admin setting was never switched on; clearing
  // looks at the user alone and not at ctx.remote.
  Ctx boss = account("boss", Role::admin, AccountKind::human);
  auto o = run(boss, req::RealmClear{.realm = store::kSnapshotRealm, .dry_run = true});
  ASSERT_TRUE(o) << o.error();
  EXPECT_FALSE(o->changed);
}

// Store refusals reach the caller unchanged, and nothing is written.
TEST_F(RealmOpsTest, StoreRefusalsPassThrough) {
  ASSERT_TRUE(run(Ctx::local("anna"), req::RealmCreate{.realm = 4, .name = "four", .long_ = ""}));
  ASSERT_TRUE(run(Ctx::local("anna"), req::AnchorCreate{.realm = 4, .u = 1, .text = "a"}));
  const uint64_t head = s().journal_head();
  struct Case {
    protocol::Request request;
    const char* key;
  };
  std::vector<Case> cases;
  // The name is free and the number is not, so the refusal is about the number and offers the next
  // one.
  cases.push_back({req::RealmCreate{.realm = 4, .name = "fresh", .long_ = ""}, "REALM_TAKEN.number_server realm=4 next=5"});
  // Names are compared without regard to case: "FOUR" collides with "four". The suggestion keeps
  // the spelling that was asked for.
  cases.push_back({req::RealmCreate{.realm = 0, .name = "FOUR", .long_ = ""}, "NAME_TAKEN.name_server name=FOUR suggest=FOUR (2)"});
  cases.push_back({req::UbahnNames{.realm = 4, .u = 9, .short_ = "x", .long_ = ""}, "NOT_FOUND.ubahn u=9 realm=4"});
  // The u-Bahn exists and holds only anchor 1, so the refusal names the anchor.
  cases.push_back({req::VersionCreate{.realm = 4, .u = 1, .anchor = 5, .text = "x"}, "NOT_FOUND.anchor anchor=5 realm=4 u=1"});
  cases.push_back({req::AnchorCreate{.realm = 4, .u = 1, .text = ""}, "INVALID.anchor_text"});
  cases.push_back({req::UbahnClear{.realm = 4, .u = 9, .dry_run = false}, "NOT_FOUND.ubahn u=9 realm=4"});
  cases.push_back({req::AnchorCreate{.realm = 6, .u = 1, .text = "x"}, "NOT_FOUND.realm realm=6"});
  for (auto& c : cases) {
    // Taken before the request is moved away, as the failure message needs it.
    const std::string op(c.request.op());
    EXPECT_EQ(coded(run(Ctx::local("anna"), std::move(c.request))), c.key) << op;
  }
  EXPECT_EQ(s().journal_head(), head);
}

TEST_F(RealmOpsTest, RealmCheckAnswersAnyAccount) {
  ASSERT_TRUE(run(Ctx::local("anna"), req::RealmCreate{.realm = 4, .name = "four", .long_ = ""}));
  Ctx nobody = account("nobody", Role::user, AccountKind::ai);  // no grant at all
  // Asked of the store directly, so the test does not fix how the store picks its suggestions.
  const auto expected = s().realm_check(4, "four").value();
  auto o = run(nobody, req::RealmCheck{.realm = 4, .name = "four"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_FALSE(o->changed);
  EXPECT_EQ(js(o->reply), R"({"ok":true,"realm_free":false,"name_free":false,"suggest_realm":)" +
                              std::to_string(expected.suggest_realm) + R"(,"suggest_name":")" + expected.suggest_name +
                              R"("})");
  // The suggested number must be another than the taken one.
  EXPECT_NE(expected.suggest_realm, 4u);

  o = run(nobody, req::RealmCheck{.realm = 40, .name = "forty"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(*o->reply.get("realm_free")->if_bool(), true);
  EXPECT_EQ(*o->reply.get("name_free")->if_bool(), true);
}

// A grant-limited creator owns what it creates: it may write there next.
TEST_F(RealmOpsTest, LimitedCreatorTakesOwnership) {
  bare_realm(3);
  Ctx ai = account("bot", Role::user, AccountKind::ai);
  // The write grant on another realm is part of the setup: an ai account without grants is refused
  // when it tries to create a realm.
  grant(ai, 3, true, true);
  auto o = run(ai, req::RealmCreate{.realm = 0, .name = "mine", .long_ = ""});
  ASSERT_TRUE(o) << o.error();
  EXPECT_TRUE(o->changed);
  const uint64_t realm = static_cast<uint64_t>(*o->reply.get("realm")->as_i64());
  // No grant was set for the new realm, so both rights come from the ownership taken at creation.
  EXPECT_EQ(s().rights(ai.user, realm).value(), std::pair(true, true));
  auto a = run(ai, req::AnchorCreate{.realm = realm, .u = 1, .text = "hello"});
  EXPECT_TRUE(a) << a.error();
  // The journal row names the account.
  auto entry = s().last_entry_for(model::Addr{realm, 1, 100000000, model::Lane::NL});
  // Two levels are checked: that the lookup succeeded and that it found an entry.
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->user, "bot");
}

}  // namespace
}  // namespace orvalin::ops
