// The operations `search` and `search_rebuild`: their rights as a table over roles, account kinds and restriction, and their replies.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/ops/dispatch.h"
#include "core/search/docs.h"
#include "core/store/error_testutil.h"
#include "core/store/store.h"
#include "testing/testing.h"

namespace orvalin::ops {
namespace {

using error_test::coded;
using model::AccountKind;
using model::Role;
using orvdb::val::Val;

// Fixture with a server store in a temporary directory and realms 7, 8 and 9, each holding one
// anchor that contains "Apfel". One hit per realm means the realm numbers among the hits show
// exactly what an account may read. Requests go in as JSON through the dispatch, so parsing,
// rights check and reply are tested together.
class SearchOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::search::install();
    auto s = store::Store::create(tmp / "s", store::StoreRole::server);
    ASSERT_TRUE(s) << s.error();
    store_.emplace(std::move(*s));
    for (uint64_t realm : {7, 8, 9}) {
      auto r = st().create_realm_owned(realm, "r" + std::to_string(realm), "", "anna", std::nullopt);
      ASSERT_TRUE(r) << r.error();
      auto a = st().anchor_create(realm, 1, "Apfel im Reich " + std::to_string(realm), "anna");
      ASSERT_TRUE(a) << a.error();
    }
  }
  // The upkeep hook is set by a free function and not through the store, so destroying store_
  // would not reset it; nullptr clears it for the next test.
  void TearDown() override { store::install_search_upkeep(nullptr); }
  store::Store& st() { return *store_; }

  // Creates the account, restricts it if asked, stores its grants and returns a context for it. In
  // a grant pair the flag picks one right: {7, true} is stored as read only, {7, false} as write
  // only.
  Ctx account(const std::string& name, Role role, AccountKind kind, bool restricted,
              const std::vector<std::pair<uint64_t, bool>>& grants, bool remote) {
    auto u = st().add_user(name, role, kind, "$argon2id$v=19$m=8,t=1,p=1$c2FsdA$aGFzaA");
    EXPECT_TRUE(u) << u.error();
    model::User user = *u;
    if (restricted) {
      user.restricted = true;
      EXPECT_TRUE(st().update_user(user));
    }
    for (auto [realm, read] : grants) EXPECT_TRUE(st().set_grant(model::Grant{user.id, realm, read, !read}));
    Ctx c;
    // The account is read back and passed through with_restriction because the checks judge the
    // user in the context, which must show the restriction as stored.
    c.user = st().with_restriction(*st().user_by_id(user.id).value()).value();
    c.remote = remote;
    return c;
  }

  // Takes the JSON through Val and Request to the store. A request that does not parse fails the
  // test and also comes back as an error, so the caller still gets a result.
  Result<Outcome> exec(const Ctx& ctx, const std::string& json) {
    auto v = Val::from_json(json);
    EXPECT_TRUE(v) << json;
    auto req = protocol::Request::from_val(*v);
    EXPECT_TRUE(req) << json << ": " << req.error();
    if (!req) return fail(req.error());
    return execute_on_store(st(), ctx, std::move(*req), std::nullopt);
  }

  // The realms of the hits of «apfel», or the error.
  std::string searched(const Ctx& ctx) {
    auto r = exec(ctx, R"({"op":"search","query":"apfel"})");
    if (!r) return coded(r);
    EXPECT_FALSE(r->changed);
    std::string out;
    // Hits keep the order of the reply, so the expected strings pin that order too. Hits in realms
    // 7 and 9 give "R7 R9 total 2"; no hits give "total 0".
    for (const Val& h : *r->reply.get("hits")->if_list()) out += "R" + std::to_string(*h.get("realm")->as_i64()) + " ";
    return out + "total " + std::to_string(*r->reply.get("total")->as_i64());
  }
  std::string rebuilt(const Ctx& ctx) {
    auto r = exec(ctx, R"({"op":"search_rebuild"})");
    if (!r) return coded(r);
    EXPECT_FALSE(r->changed);
    // The entries are checked by position: 0 is the "ok" field, 1 and 2 are the operation's own.
    // For "ms" only the type is checked, while the document count goes into the returned string.
    const orvdb::val::Dict& d = *r->reply.if_dict();
    EXPECT_EQ(d.size(), 3u);
    EXPECT_EQ(d[1].first, "docs");
    EXPECT_EQ(d[2].first, "ms");
    EXPECT_TRUE(d[2].second.is_float());
    return "docs " + std::to_string(*d[1].second.as_i64());
  }

  orvtest::TempDir tmp;
  std::optional<store::Store> store_;
};

TEST_F(SearchOpsTest, RightsTable) {
  struct Case {
    const char* name;
    Role role;
    AccountKind kind;
    bool restricted;
    std::vector<std::pair<uint64_t, bool>> grants;  // (realm, read; else write only)
    bool remote;
    const char* search;
    const char* rebuild;
  };
  // Search has no administrator check, so a remote administrator finds all three realms and is
  // refused only the rebuild. For role user the refusal is admin_only even when remote, because
  // the role is checked before the remote setting.
  const std::vector<Case> cases = {
      {"adm", Role::admin, AccountKind::human, false, {}, false, "R7 R8 R9 total 3", "docs 3"},
      {"admr", Role::admin, AccountKind::human, false, {}, true, "R7 R8 R9 total 3", "REMOTE_ADMIN_DISABLED.off"},
      {"admai", Role::admin, AccountKind::ai, false, {}, true, "R7 R8 R9 total 3", "REMOTE_ADMIN_DISABLED.off"},
      {"hum", Role::user, AccountKind::human, false, {}, true, "R7 R8 R9 total 3", "PERMISSION_DENIED.admin_only"},
      {"huml", Role::user, AccountKind::human, false, {}, false, "R7 R8 R9 total 3", "PERMISSION_DENIED.admin_only"},
      {"humres", Role::user, AccountKind::human, true, {{8, true}}, true, "R8 total 1",
       "PERMISSION_DENIED.admin_only"},
      {"humres0", Role::user, AccountKind::human, true, {}, true, "total 0", "PERMISSION_DENIED.admin_only"},
      {"ai", Role::user, AccountKind::ai, false, {{7, true}, {9, true}}, true, "R7 R9 total 2",
       "PERMISSION_DENIED.admin_only"},
      {"ai0", Role::user, AccountKind::ai, false, {}, true, "total 0", "PERMISSION_DENIED.admin_only"},
      // A write grant comes with read.
      {"aiw", Role::user, AccountKind::ai, false, {{7, false}}, true, "R7 total 1", "PERMISSION_DENIED.admin_only"},
      {"auto", Role::user, AccountKind::automation, false, {{9, true}}, true, "R9 total 1",
       "PERMISSION_DENIED.admin_only"},
  };
  // All rows share one store, so accounts and grants pile up; each row stays independent because
  // grants are matched by account id.
  for (const Case& c : cases) {
    const Ctx ctx = account(c.name, c.role, c.kind, c.restricted, c.grants, c.remote);
    EXPECT_EQ(searched(ctx), c.search) << c.name;
    EXPECT_EQ(rebuilt(ctx), c.rebuild) << c.name;
  }
  // Remote administration switched on lets a remote administrator rebuild.
  store::Settings set = *st().settings();
  // Only this field changes in the settings read from the store; the others are written back as
  // they were.
  set.remote_admin = true;
  ASSERT_TRUE(st().set_settings(set));
  EXPECT_EQ(rebuilt(account("adm2", Role::admin, AccountKind::human, false, {}, true)), "docs 3");
  EXPECT_EQ(rebuilt(Ctx::local("anna")), "docs 3");
}

// The limit cuts the hits but not the total: four anchors match "birne", and limit 2 returns two
// hits with total 4.
TEST_F(SearchOpsTest, SearchReplyAndLimit) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(st().anchor_create(7, 1, "Birne " + std::to_string(i), "anna"));
  const Ctx local = Ctx::local("anna");
  auto r = exec(local, R"({"op":"search","query":"birne","limit":2})");
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> keys;
  for (const auto& [k, v] : *r->reply.if_dict()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "hits", "total", "ms", "marks", "terms", "built"}));
  EXPECT_EQ(r->reply.get("hits")->if_list()->size(), 2u);
  EXPECT_EQ(*r->reply.get("total")->as_i64(), 4);
  // The store had no search data yet: the first search built it.
  ASSERT_TRUE(r->reply.get("built")->is_dict());
  // Counts what was indexed, not what matched: 3 "Apfel" anchors from the fixture plus 4 "Birne"
  // anchors make 7.
  EXPECT_EQ(*r->reply.get("built")->get("docs")->as_i64(), 7);
  // Without a limit the default of 300 applies, so all four hits come back, and "built" is none
  // because the search data now exists.
  r = exec(local, R"({"op":"search","query":"birne"})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->reply.get("built")->is_none());
  EXPECT_EQ(r->reply.get("hits")->if_list()->size(), 4u);
  // A two-character prefix is refused; the error names the term without its star.
  EXPECT_EQ(coded(exec(local, R"({"op":"search","query":"nu*"})")), "BAD_QUERY.prefix_short term=nu");
}

}  // namespace
}  // namespace orvalin::ops
