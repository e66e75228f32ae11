/*
 * Sends diff and realm transfer requests through execute_on_store on a fresh store and checks
 * reply, error code and rights for accounts of different roles and kinds. The fixture fills realms
 * 3 and 5, account() creates a user with grants and returns the Ctx to call with, and run()
 * executes a request as that user. Both tests walk a table of cases over one store, so accounts
 * and created realms pile up from case to case. The journal head shows whether a refused request
 * wrote anything.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ops/account_fixture_testutil.h"
#include "core/ops/dispatch.h"
#include "core/store/error_testutil.h"
#include "core/store/store.h"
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

class BulkOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::create(tmp / "store", store::StoreRole::server);
    ASSERT_TRUE(s) << s.error();
    store_.emplace(std::move(*s));
    // Each realm gets one text cell on top of what creating it writes. The diff tests count on
    // this: three rows per realm (cell, realm, ubahn), six in all.
    for (uint64_t realm : {3, 5}) {
      ASSERT_TRUE(st().create_realm_owned(realm, "R" + std::to_string(realm), "", "anna", std::nullopt));
      ASSERT_TRUE(st().put_text_if(Addr{realm, 1, S, Lane::NL}, "Text of " + std::to_string(realm), "anna",
                                   std::nullopt));
    }
  }
  store::Store& st() { return *store_; }
  Result<Outcome> run(const Ctx& ctx, protocol::Request r) {
    return execute_on_store(st(), ctx, std::move(r), std::nullopt);
  }
  // The failures here are EXPECT, not ASSERT, because ASSERT needs a function returning void.
  Ctx account(std::string name, Role role, AccountKind kind, std::vector<model::Grant> grants) {
    auto u = st().add_user(name, role, kind, "$argon2id$v=19$m=8,t=1,p=1$c2FsdA$aGFzaA");
    EXPECT_TRUE(u) << u.error();
    Ctx c;
    c.user = *u;
    c.remote = true;
    for (model::Grant g : grants) {
      // The case tables leave user_id at 0, since the id exists only once add_user has run. The
      // loop variable is a copy, so filling it in does not touch the table.
      g.user_id = c.user.id;
      EXPECT_TRUE(st().set_grant(g));
    }
    return c;
  }

  // Declared before store_, so the store is destroyed first and its directory object outlives it.
  orvtest::TempDir tmp;
  std::optional<store::Store> store_;
};

// The rows of the diff as "realm:target", sorted (which head writes fold
// depends on the time between the setup's commits), and the count.
std::string realms_of(const orvdb::val::Val& reply) {
  std::vector<std::string> rows;
  for (const auto& row : *reply.get("rows")->if_list()) {
    rows.push_back(std::to_string(*row.get("realm")->as_i64()) + ":" + *row.get("target")->if_str());
  }
  // The order is that of text, not of numbers: "12:cell" would come before "3:cell". The expected
  // strings must be written in that order.
  std::sort(rows.begin(), rows.end());
  std::string out;
  // The space after each row also separates the last one from the count. With no rows the result
  // is just "count 0".
  for (const std::string& r : rows) out += r + " ";
  return out + "count " + std::to_string(*reply.get("count")->as_i64());
}

// A grant reads {user id, realm, read, write}. The write-only grant on 5 still shows realm 5, and
// an admin sees both realms even as an ai account. The count covers the visible rows only: 3 for
// one realm, 0 for none.
TEST_F(BulkOpsTest, DiffShowsOnlyReadableRealms) {
  struct Case {
    const char* name;
    Role role;
    AccountKind kind;
    std::vector<model::Grant> grants;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"admin", Role::admin, AccountKind::human, {},
       "3:cell 3:realm 3:ubahn 5:cell 5:realm 5:ubahn count 6"},
      {"human", Role::user, AccountKind::human, {}, "3:cell 3:realm 3:ubahn 5:cell 5:realm 5:ubahn count 6"},
      {"ai reading 3", Role::user, AccountKind::ai, {{0, 3, true, false}}, "3:cell 3:realm 3:ubahn count 3"},
      {"automation without grants", Role::user, AccountKind::automation, {}, "count 0"},
      {"automation writing 5", Role::user, AccountKind::automation, {{0, 5, false, true}}, "5:cell 5:realm 5:ubahn count 3"},
      {"admin ai", Role::admin, AccountKind::ai, {},
       "3:cell 3:realm 3:ubahn 5:cell 5:realm 5:ubahn count 6"},
  };
  int i = 0;
  for (const Case& c : cases) {
    // The running number keeps the account names distinct, as all cases share one store.
    const Ctx ctx = account("acct" + std::to_string(i++), c.role, c.kind, c.grants);
    auto out = run(ctx, req::Diff{});
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    EXPECT_FALSE(out->changed);
    EXPECT_EQ(realms_of(out->reply), c.want) << c.name;
  }
  // The reply is the difference's own fields behind "ok".
  diff::Query q;
  // Only the row list is dropped: rows is empty while count is still the full 6. The reply is
  // compared as a string, so the names and values of all its fields are fixed here.
  q.count_only = true;
  auto out = run(Ctx::local("anna"), req::Diff{q});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(js(out->reply), R"({"ok":true,"rows":[],"from_seq":0,"to_seq":0,"journal_head":)" +
                                std::to_string(st().journal_head()) + R"(,"truncated":false,"count":6})");
}

TEST_F(BulkOpsTest, RealmTransferRights) {
  // Realm 12 exists as a transfer under "t" for the continued attempts.
  ASSERT_TRUE(st().transfer_realm_owned(12, "Trip", "t", true, {{1, S, Lane::NL, "a"}}, "anna", std::nullopt));
  // With a limit of one realm, "full" reaches it by taking ownership of realm 5 below. The other
  // ai accounts own nothing yet, so their first creation still fits.
  ASSERT_TRUE(st().set_settings(store::Settings{.ai_realm_limit = 1}));
  const Ctx at_limit = account("full", Role::user, AccountKind::ai, {{0, 3, true, true}});
  ASSERT_TRUE(st().take_ownership(at_limit.user.id, 5));
  // Ends the ownership change with a successful empty result, before the cases run their own
  // requests.
  ASSERT_TRUE(st().commit_or_rollback(Result<void>{}));

  struct Case {
    const char* name;
    std::optional<Ctx> ctx;
    bool create;
    std::string want;
  };
  int i = 0;
  // Each call makes a new account. Sharing one ai account between cases would let a realm made in
  // an earlier case use up the limit of a later one.
  auto acct = [&](Role r, AccountKind k, std::vector<model::Grant> g) {
    return account("acct" + std::to_string(i++), r, k, std::move(g));
  };
  // To create, an ai account needs a write grant on some realm; to continue, it needs write on the
  // target itself. That is why a grant on 3 creates a new realm but is refused on 12.
  const std::vector<Case> cases = {
      {"admin creates", acct(Role::admin, AccountKind::human, {}), true, "<ok>"},
      {"admin continues", acct(Role::admin, AccountKind::human, {}), false, "<ok>"},
      {"human creates", acct(Role::user, AccountKind::human, {}), true, "<ok>"},
      {"ai writing elsewhere creates", acct(Role::user, AccountKind::ai, {{0, 3, true, true}}), true, "<ok>"},
      {"ai writing elsewhere continues", acct(Role::user, AccountKind::ai, {{0, 3, true, true}}), false,
       "PERMISSION_DENIED.no_write realm=12"},
      {"ai writing 12 continues", acct(Role::user, AccountKind::ai, {{0, 12, true, true}}), false, "<ok>"},
      {"ai reading only", acct(Role::user, AccountKind::ai, {{0, 3, true, false}}), true,
       "PERMISSION_DENIED.realm_read_only"},
      {"automation without grants", acct(Role::user, AccountKind::automation, {}), true,
       "PERMISSION_DENIED.realm_read_only"},
      {"ai at its limit", at_limit, true, "PERMISSION_DENIED.realm_limit limit=1 user=full"},
  };
  // New realms start at 20, clear of 3, 5 and 12. The number moves on for refused creations too,
  // so the six creating cases use 20 to 25 and no two share a target.
  uint64_t realm = 20;
  for (const Case& c : cases) {
    const uint64_t target = c.create ? realm++ : 12;
    // Taken anew for each case, because successful cases before it have moved the head.
    const uint64_t head = st().journal_head();
    // Continued cases must use the tag "t" that realm 12 was set up with. They send the cell and
    // text it already holds, which still counts as written 1 and as changed.
    auto out = run(*c.ctx, req::RealmTransfer{.realm = target,
                                              .name = "T" + std::to_string(target),
                                              .transfer = c.create ? "n" : "t",
                                              .create = c.create,
                                              .cells = {{1, S, Lane::NL, "a"}}});
    EXPECT_EQ(coded(out), c.want) << c.name;
    if (!out) {
      EXPECT_EQ(st().journal_head(), head) << c.name;
      continue;
    }
    EXPECT_TRUE(out->changed);
    EXPECT_EQ(js(out->reply), R"({"ok":true,"journal_head":)" + std::to_string(st().journal_head()) + R"(,"written":1})");
    // A limited creator owns what it made.
    if (c.create && c.ctx->user.kind != AccountKind::human) {
      EXPECT_EQ(st().rights(c.ctx->user, target).value(), (std::pair{true, true})) << c.name;
    }
  }
  // A continued transfer that writes nothing changes nothing watchers follow.
  auto out = run(Ctx::local("anna"), req::RealmTransfer{.realm = 12, .name = "Trip", .transfer = "t", .create = false, .cells = {}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->changed);
}

}  // namespace
}  // namespace orvalin::ops
