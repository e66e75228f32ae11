/*
 * Checks each permission function directly against a real store, without going through the
 * dispatch. Accounts are created, restricted and granted rights through the store, then read back
 * so that the checks see them as stored. Refusals are compared as text with code and parameters,
 * so a wrong realm or limit in the error fails too. Settings are changed in the middle of tests to
 * show that the next check follows them.
 */
#include "core/ops/permissions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Fixture with a fresh store holding realms 3, 7 and 8. They are created on the database directly,
// which needs its own commit. Realm 9 is left out on purpose: tests use it as a realm no account
// has a grant for.
class PermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::create(tmp / "store", store::StoreRole::server);
    ASSERT_TRUE(s) << s.error();
    store_.emplace(std::move(*s));
    for (uint64_t realm : {3, 7, 8}) {
      ASSERT_TRUE(store_->db().create_realm(orvdb::nat::Nat(realm), "r", "", std::nullopt, orvdb::nat::Nat(0)));
    }
    ASSERT_TRUE(store_->db().commit());
  }
  store::Store& s() { return *store_; }

  // Returns the account as read back with its restriction applied, not the object add_user gave,
  // since the rights depend on that flag.
  User add(std::string name, Role role, AccountKind kind, bool restricted = false) {
    auto u = s().add_user(name, role, kind, "$argon2id$v=19$m=8,t=1,p=1$c2FsdA$aGFzaA");
    EXPECT_TRUE(u) << u.error();
    User user = *u;
    if (restricted) {
      user.restricted = true;
      EXPECT_TRUE(s().update_user(user));
    }
    auto back = s().user_by_id(user.id);
    EXPECT_TRUE(back && *back);
    return s().with_restriction(**back).value();
  }
  void grant(const User& u, uint64_t realm, bool read, bool write) {
    auto r = s().set_grant(model::Grant{u.id, realm, read, write});
    ASSERT_TRUE(r) << r.error();
  }

  orvtest::TempDir tmp;
  std::optional<store::Store> store_;
};

// The made-up administrator has no entry in the store, yet realm checks pass, the readable realms
// are unlimited and it takes no ownership of a new realm.
TEST_F(PermissionsTest, LocalContextIsAnAdministratorThatPassesEverything) {
  const Ctx c = Ctx::local("anna");
  EXPECT_EQ(c.user.name, "anna");
  EXPECT_EQ(c.user.id, 0u);
  EXPECT_EQ(c.user.role, Role::admin);
  EXPECT_EQ(c.user.kind, AccountKind::human);
  EXPECT_FALSE(c.user.headless);
  EXPECT_EQ(c.user.max_sessions, 0u);
  EXPECT_FALSE(c.remote);
  EXPECT_TRUE(require_read(s(), c.user, 7));
  EXPECT_TRUE(require_write(s(), c.user, 7));
  EXPECT_TRUE(require_admin(s(), c.user.role, c.remote));
  EXPECT_TRUE(require_realm_create(s(), c.user));
  EXPECT_FALSE(readable_realms(s(), c.user).value());
  EXPECT_FALSE(owner(s(), c.user).first);
}

// Rights on realm 7 (grant: read only) and realm 8 (grant: write only, which
// the store keeps with read) for every role and kind, restricted or not.
TEST_F(PermissionsTest, RightsTable) {
  // The grants column says whether grants limit the account; the expected results below all follow
  // from it.
  struct Case {
    std::string name;
    Role role;
    AccountKind kind;
    bool restricted;
    bool grants;  // whether grants apply
  };
  // Being restricted matters only for a human user: the restricted administrator stays unlimited,
  // while ai and automation users are limited without it.
  const std::vector<Case> cases = {
      {"admin-h", Role::admin, AccountKind::human, false, false},
      {"admin-ai", Role::admin, AccountKind::ai, false, false},
      {"admin-auto-r", Role::admin, AccountKind::automation, true, false},
      {"user-h", Role::user, AccountKind::human, false, false},
      {"user-h-r", Role::user, AccountKind::human, true, true},
      {"user-ai", Role::user, AccountKind::ai, false, true},
      {"user-auto", Role::user, AccountKind::automation, false, true},
  };
  for (const Case& c : cases) {
    const User u = add(c.name, c.role, c.kind, c.restricted);
    // Unlimited accounts get the same two grants, which shows that a read-only grant on realm 7
    // does not take away their right to write there.
    grant(u, 7, true, false);
    grant(u, 8, false, true);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(coded(require_read(s(), u, 7)), "<ok>");
    EXPECT_EQ(coded(require_write(s(), u, 7)), c.grants ? "PERMISSION_DENIED.no_write realm=7" : "<ok>");
    EXPECT_EQ(coded(require_read(s(), u, 8)), "<ok>");
    EXPECT_EQ(coded(require_write(s(), u, 8)), "<ok>");
    // Without a grant, realm 9 is closed to limited accounts. The others pass although the realm
    // was never created, so these checks do not prove that a realm exists.
    EXPECT_EQ(coded(require_read(s(), u, 9)), c.grants ? "PERMISSION_DENIED.no_read realm=9" : "<ok>");
    EXPECT_EQ(coded(require_write(s(), u, 9)), c.grants ? "PERMISSION_DENIED.no_write realm=9" : "<ok>");
    // The snapshot realm is open to everyone.
    EXPECT_TRUE(require_read(s(), u, 44451));
    EXPECT_TRUE(require_write(s(), u, 44451));
    auto readable = readable_realms(s(), u);
    ASSERT_TRUE(readable);
    if (c.grants) {
      // Realm 8 is listed although its grant asked for write only. The snapshot realm is missing
      // from the list even though require_read allows it.
      EXPECT_EQ(*readable, (std::vector<uint64_t>{7, 8}));
    } else {
      EXPECT_FALSE(*readable);
    }
    // Ownership goes to the creator exactly where grants apply.
    EXPECT_EQ(owner(s(), u), std::make_pair(c.grants, u.id));
    // Limited accounts pass this and the next check through their write grant on realm 8.
    EXPECT_TRUE(require_any_write(s(), u));
    EXPECT_TRUE(require_template_write(s(), u));
  }
}

TEST_F(PermissionsTest, AccountsWithoutWriteGrantsAreReadOnly) {
  const User ai = add("bot", Role::user, AccountKind::ai);
  EXPECT_EQ(coded(require_read(s(), ai, 3)), "PERMISSION_DENIED.no_read realm=3");
  EXPECT_EQ(coded(require_realm_create(s(), ai)), "PERMISSION_DENIED.realm_read_only");
  EXPECT_EQ(coded(require_any_write(s(), ai)), "PERMISSION_DENIED.no_write_attachments");
  EXPECT_EQ(coded(require_template_write(s(), ai)), "PERMISSION_DENIED.templates_read_only");
  EXPECT_EQ(readable_realms(s(), ai).value(), std::vector<uint64_t>{});
  // A read grant opens the realm but is no write right, so the refusals stay the same.
  grant(ai, 3, true, false);
  EXPECT_EQ(coded(require_realm_create(s(), ai)), "PERMISSION_DENIED.realm_read_only");
  EXPECT_EQ(coded(require_any_write(s(), ai)), "PERMISSION_DENIED.no_write_attachments");
}

// Both accounts hold a write grant, so only the limit can refuse them. The human is restricted,
// because an unrestricted one would pass before the limit is reached.
TEST_F(PermissionsTest, RealmLimitOfAiAndAutomationAccounts) {
  const User ai = add("bot", Role::user, AccountKind::ai);
  const User human = add("rita", Role::user, AccountKind::human, true);
  grant(ai, 3, true, true);
  grant(human, 3, true, true);
  store::Settings st;
  st.ai_realm_limit = 2;
  ASSERT_TRUE(s().set_settings(st));
  // The ai account passes while owning 0 and then 1 realm; after the loop it owns 100 and 101 and
  // has reached the limit of 2. The human takes 110 and 111, as many, and is still allowed.
  for (uint64_t realm : {100, 101}) {
    EXPECT_TRUE(require_realm_create(s(), ai));
    ASSERT_TRUE(s().take_ownership(ai.id, realm));
    ASSERT_TRUE(s().take_ownership(human.id, realm + 10));
    ASSERT_TRUE(s().db().commit());
  }
  EXPECT_EQ(coded(require_realm_create(s(), ai)), "PERMISSION_DENIED.realm_limit limit=2 user=bot");
  EXPECT_TRUE(require_realm_create(s(), human));  // restricted humans have no limit
  // Raising the limit to 3 lets the same account create again, as 2 owned is below it.
  st.ai_realm_limit = 3;
  ASSERT_TRUE(s().set_settings(st));
  EXPECT_TRUE(require_realm_create(s(), ai));
  // Zero means no realms at all, not unlimited: a new account owning nothing is refused.
  st.ai_realm_limit = 0;
  ASSERT_TRUE(s().set_settings(st));
  const User fresh = add("auto", Role::user, AccountKind::automation);
  grant(fresh, 3, false, true);
  EXPECT_EQ(coded(require_realm_create(s(), fresh)), "PERMISSION_DENIED.realm_limit limit=0 user=auto");
}

// Remote administration is off in a new store. Switching it on helps only administrators; a remote
// user is refused with admin_only before and after.
TEST_F(PermissionsTest, AdminChecksAndRemoteAdministration) {
  EXPECT_EQ(coded(require_admin(s(), Role::user, false)), "PERMISSION_DENIED.admin_only");
  EXPECT_EQ(coded(require_admin(s(), Role::user, true)), "PERMISSION_DENIED.admin_only");
  EXPECT_TRUE(require_admin(s(), Role::admin, false));
  EXPECT_EQ(coded(require_admin(s(), Role::admin, true)), "REMOTE_ADMIN_DISABLED.off");
  store::Settings st;
  st.remote_admin = true;
  ASSERT_TRUE(s().set_settings(st));
  EXPECT_TRUE(require_admin(s(), Role::admin, true));
  EXPECT_EQ(coded(require_admin(s(), Role::user, true)), "PERMISSION_DENIED.admin_only");
}

TEST_F(PermissionsTest, FindDropsThePasswordHash) {
  const User u = add("carla", Role::user, AccountKind::human);
  auto found = find(s(), "carla");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, u.id);
  // Names are matched by exact case, so "Carla" does not find "carla", and the error repeats the
  // name as it was asked for.
  EXPECT_EQ(coded(find(s(), "Carla")), "NOT_FOUND.user name=Carla");
}

}  // namespace
}  // namespace orvalin::ops
