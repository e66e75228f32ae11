/*
 * Checks the snapshot and outline operations by sending requests through execute_on_store and
 * comparing JSON replies and coded errors. The fixture builds a fresh server store per test, with
 * realms 5 and 6 holding one anchor each under u 1. Within a test the store carries over from
 * request to request, so later expectations rest on earlier writes and the order of the steps
 * counts. The first test follows the replies to a local user; the second runs a table of accounts
 * with different roles, kinds and grants.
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
using model::Addr;
using model::Lane;
using model::Role;
namespace req = protocol::req;
using testutil::js;
using testutil::S;

class DocOpsTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes gtest skip the test body, so store_ holds a store whenever a
  // test runs.
  void SetUp() override {
    auto s = store::Store::create(tmp / "store", store::StoreRole::server);
    ASSERT_TRUE(s) << s.error();
    store_.emplace(std::move(*s));
    for (uint64_t realm : {5, 6}) {
      ASSERT_TRUE(s_().create_realm_owned(realm, "r" + std::to_string(realm), "", "anna", std::nullopt));
      ASSERT_TRUE(s_().anchor_create(realm, 1, "# Head\ntext", "anna"));
    }
  }
  store::Store& s_() { return *store_; }
  Result<Outcome> run(const Ctx& ctx, protocol::Request r) {
    return execute_on_store(s_(), ctx, std::move(r), std::nullopt);
  }
  // Adds the user and returns a remote context for it. The check is EXPECT_TRUE because gtest's
  // ASSERT macros return without a value and can't stand in a function that returns a Ctx.
  Ctx account(std::string name, Role role, AccountKind kind) {
    auto u = s_().add_user(name, role, kind, "$argon2id$v=19$m=8,t=1,p=1$c2FsdA$aGFzaA");
    EXPECT_TRUE(u) << u.error();
    Ctx c;
    c.user = *u;
    c.remote = true;
    return c;
  }
  // A failed ASSERT here leaves just this helper, not the calling test, but still marks the test
  // as failed.
  void grant(const Ctx& c, uint64_t realm, bool read, bool write) {
    ASSERT_TRUE(s_().set_grant(model::Grant{c.user.id, realm, read, write}));
  }

  // Declared before store_, so the store is destroyed first, while its directory still exists.
  orvtest::TempDir tmp;
  std::optional<store::Store> store_;
};

TEST_F(DocOpsTest, RepliesOfTheSixOperations) {
  const Ctx local = Ctx::local("anna");
  auto init = run(local, req::SnapshotInit{});
  ASSERT_TRUE(init) << init.error();
  // The journal head is read after the call, so seq must match the head that init itself left
  // behind.
  EXPECT_EQ(js(init->reply), R"({"ok":true,"realm":44451,"seq":)" + std::to_string(s_().journal_head()) + "}");
  EXPECT_TRUE(init->changed);

  auto saved = run(local, req::SnapshotSave{.refs = {Addr{5, 1, S, Lane::NL}}, .u = 1, .name = "sent", .anchor = {}});
  ASSERT_TRUE(saved) << saved.error();
  // Saving a reference in lane NL freezes it: the request names v 100000000 and the reply lists
  // 100000001 under frozen. The snapshot itself keeps the address that was passed, as the get
  // below shows.
  EXPECT_EQ(js(saved->reply), R"({"ok":true,"u":1,"anchor":1,"v":100000000,"parts":1,"name":"sent",)"
                              R"("frozen":[{"realm":5,"u":1,"v":100000001,"lane":"NL"}]})");
  auto list = run(local, req::SnapshotList{.u = 1});
  ASSERT_TRUE(list);
  EXPECT_EQ(js(list->reply),
            R"({"ok":true,"snapshots":[{"anchor":1,"name":"sent","revisions":[{"v":100000000,"entries":1,"parts":1}]}]})");
  EXPECT_FALSE(list->changed);
  auto got = run(local, req::SnapshotGet{.u = 1, .v = S});
  ASSERT_TRUE(got);
  EXPECT_EQ(js(got->reply),
            R"({"ok":true,"name":"sent","parts":1,"refs":[{"realm":5,"u":1,"v":100000000,"lane":"NL"}]})");

  auto view = run(local, req::OutlineGet{.realm = 5, .u = 1, .lines = 1});
  ASSERT_TRUE(view) << view.error();
  // v is 100000001 here because of the save above; without that step this reply would differ.
  // lines = 1 cuts the excerpt to the first line, and with no outline stored yet the token is
  // "absent".
  EXPECT_EQ(js(view->reply), R"({"ok":true,"entries":[{"k":1,"v":100000001,"level":1,"heading":1,)"
                             R"("excerpt":["# Head"]}],"stored":false,"expect":"absent"})");
  auto set = run(local, req::OutlineSet{.realm = 5, .u = 1, .entries = {{1, 3}}, .expect = store::Expect::absent()});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(js(set->reply), R"({"ok":true,"seq":)" + std::to_string(s_().journal_head()) + "}");
  view = run(local, req::OutlineGet{.realm = 5, .u = 1, .lines = 0});
  const std::string expect = *view->reply.get("expect")->if_str();
  EXPECT_TRUE(expect.starts_with("sha256:")) << expect;
  // The token is the 7 characters of "sha256:" plus 64 hex digits, the length of a SHA-256 digest
  // in hex.
  EXPECT_EQ(expect.size(), 7u + 64u);
  // The same absent() condition that let the first write through now fails, as an outline is
  // stored; an empty entry list does not get past it either.
  EXPECT_EQ(coded(run(local, req::OutlineSet{.realm = 5, .u = 1, .entries = {}, .expect = store::Expect::absent()})),
            "CONFLICT.outline_changed realm=5 u=1");
}

// Who may run which operation: roles, account kinds and grants.
TEST_F(DocOpsTest, RightsTable) {
  const Ctx admin = account("boss", Role::admin, AccountKind::human);
  const Ctx human = account("hugo", Role::user, AccountKind::human);
  const Ctx ai_read = account("bot-r", Role::user, AccountKind::ai);  // read 5, nothing on 6
  grant(ai_read, 5, true, false);
  const Ctx ai_write = account("bot-w", Role::user, AccountKind::automation);  // read and write 5
  grant(ai_write, 5, true, true);
  // Has no grant at all, so the cases that pass for it need no right on a realm.
  const Ctx nobody = account("bot-0", Role::user, AccountKind::ai);

  // snapshot_list on a store without realm 44451 makes no check.
  EXPECT_EQ(coded(run(nobody, req::SnapshotList{.u = 1})), "<ok>");
  // Listing must not create the realm as a side effect. The init case at the head of the table
  // creates it, so the list case there runs with the realm in place.
  EXPECT_FALSE(s_().realm_defined(store::kSnapshotRealm));

  const Addr nl5{5, 1, S, Lane::NL}, nr5{5, 1, S, Lane::NR}, nl6{6, 1, S, Lane::NL};
  // Gives the NR address a text, so that the references to nr5 name something that exists.
  ASSERT_TRUE(s_().put_text_if(nr5, "side", "anna", std::nullopt));
  auto save = [](std::vector<Addr> refs) {
    return req::SnapshotSave{.refs = std::move(refs), .u = 1, .name = "", .anchor = {}};
  };
  struct Case {
    const char* what;
    const Ctx* who;
    protocol::Request request;
    std::string want;  // "<ok>" or the refusal
  };
  std::vector<Case> cases;
  cases.push_back({"init by anyone", &nobody, req::SnapshotInit{}, "<ok>"});
  cases.push_back({"NR reference to a readable realm", &ai_read, save({nr5}), "<ok>"});
  // An NL reference asks for write on its realm besides read, since saving freezes it; nr5 alone
  // passed for the same account in the case before.
  cases.push_back({"NL reference without write", &ai_read, save({nr5, nl5}), "PERMISSION_DENIED.no_write realm=5"});
  cases.push_back({"unreadable realm", &ai_read, save({nr5, nl6}), "PERMISSION_DENIED.no_read realm=6"});
  // Realm 6 stands first in the list and is the one reported, though realm 5 is closed to this
  // account too: the checks follow the order of the references, not the realm numbers.
  cases.push_back({"first failing realm wins", &nobody, save({nl6, nl5}), "PERMISSION_DENIED.no_read realm=6"});
  cases.push_back({"NL reference with write", &ai_write, save({nl5}), "<ok>"});
  cases.push_back({"unrestricted human", &human, save({nl5, nl6}), "<ok>"});
  cases.push_back({"admin", &admin, save({nl6}), "<ok>"});
  cases.push_back({"list by anyone", &nobody, req::SnapshotList{.u = 1}, "<ok>"});
  // Reads anchor 1, which an earlier save in this table has created, so this case has to stay
  // behind the saves.
  cases.push_back({"get by anyone", &nobody, req::SnapshotGet{.u = 1, .v = S}, "<ok>"});
  cases.push_back({"outline read", &ai_read, req::OutlineGet{.realm = 5, .u = 1, .lines = 0}, "<ok>"});
  cases.push_back({"outline read refused", &ai_read, req::OutlineGet{.realm = 6, .u = 1, .lines = 0},
                   "PERMISSION_DENIED.no_read realm=6"});
  cases.push_back({"outline write refused", &ai_read, req::OutlineSet{.realm = 5, .u = 1, .entries = {}, .expect = {}},
                   "PERMISSION_DENIED.no_write realm=5"});
  cases.push_back({"outline write", &ai_write, req::OutlineSet{.realm = 5, .u = 1, .entries = {{1, 2}}, .expect = {}},
                   "<ok>"});
  for (auto& c : cases) {
    // Taken anew for each case because accepted ones move the head on; a refusal has to leave it
    // where it was.
    const uint64_t head = s_().journal_head();
    auto r = run(*c.who, std::move(c.request));
    EXPECT_EQ(coded(r), c.want) << c.what;
    if (c.want != "<ok>") {
      EXPECT_EQ(s_().journal_head(), head) << c.what << ": a refusal wrote";
    }
  }
}

}  // namespace
}  // namespace orvalin::ops
