// Grants, the rights decision for every role and account kind, realm
// ownership and who may clear the snapshot realm.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/store/error_testutil.h"
#include "core/store/store.h"
#include "engine/schema/db.h"
#include "testing/testing.h"

namespace orvalin::store {
namespace {

using error_test::coded;
using model::AccountKind;
using model::Grant;
using model::Role;
using model::User;
using orvdb::nat::Nat;
using orvdb::val::Val;
using RW = std::pair<bool, bool>;

// Pairs are (read, write), in the order rights returns them.
constexpr RW kNone{false, false};
constexpr RW kRead{true, false};
constexpr RW kBoth{true, true};

// Gives each test a new store in a temporary directory of its own. `tmp` must stay declared before
// `s`: members are built in that order and make() needs the path, and they are destroyed in
// reverse, so the store goes before its directory.
class GrantsTest : public ::testing::Test {
 protected:
  orvtest::TempDir tmp;
  Store s = make();

  Store make() {
    auto r = Store::create(tmp / "store", StoreRole::server);
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void. The
    // same holds for the other helpers with a result.
    EXPECT_TRUE(r) << r.error();
    return std::move(*r);
  }
  // Goes straight to the engine and commits, so that the realm check in set_grant finds the realm.
  void define_realm(uint64_t realm) {
    ASSERT_TRUE(s.db().create_realm(Nat(realm), "r" + std::to_string(realm), "", std::nullopt, Nat(0)));
    ASSERT_TRUE(s.db().commit());
  }
  User add(std::string_view name, Role role, AccountKind kind, bool restricted = false) {
    auto u = s.add_user(name, role, kind, "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA");
    EXPECT_TRUE(u) << u.error();
    if (!u) return User{};
    // add_user takes no marking, so it is set by a second call. The returned record then carries
    // both the id and the marking.
    if (restricted) {
      u->restricted = true;
      EXPECT_TRUE(s.update_user(*u));
    }
    return *u;
  }
  // Reads the rows with their numbers, which grants() leaves out. The tests need them to tell a
  // rewritten row from an added one.
  std::vector<std::pair<uint64_t, Grant>> grant_rows() {
    std::vector<std::pair<uint64_t, Grant>> out;
    auto all = s.rows(kGrantsRealm, 1, UINT64_MAX);
    EXPECT_TRUE(all) << all.error();
    if (!all) return out;
    for (const Val& row : *all) {
      out.push_back({*field_u64(row, "_u"), Grant{*field_u64(row, "user_id"), *field_u64(row, "realm"),
                                                  *field_u64(row, "read") != 0, *field_u64(row, "write") != 0}});
    }
    return out;
  }
};

// Every role and account kind, marked or not, against a realm without a
// grant, with a read grant, a read-write grant, an empty grant, and the
// snapshot realm.
TEST_F(GrantsTest, RightsForEveryRoleAndKindWithAndWithoutGrants) {
  // Realm 5 stays without a grant for the accounts of the table, 6 gets read, 7 read and write,
  // and 8 a row that gives neither.
  for (uint64_t realm : {5, 6, 7, 8}) define_realm(realm);
  struct Case {
    const char* name;
    Role role;
    AccountKind kind;
    bool restricted;
    // The expected answer of grants_apply; the pairs below are those of rights for realms 5, 6, 7,
    // 8 and the snapshot realm.
    bool limited;
    RW no_grant, read_grant, both_grant, empty_grant, snapshots;
  };
  // Both roles with all three kinds, each unmarked and marked, make twelve rows. Five of them are
  // limited: the marked human user and the four rows of AI and automation users. The marking thus
  // changes the outcome for human users alone.
  const Case cases[] = {
      {"admin-human", Role::admin, AccountKind::human, false, false, kBoth, kBoth, kBoth, kBoth, kBoth},
      {"admin-human-r", Role::admin, AccountKind::human, true, false, kBoth, kBoth, kBoth, kBoth, kBoth},
      {"admin-ai", Role::admin, AccountKind::ai, false, false, kBoth, kBoth, kBoth, kBoth, kBoth},
      {"admin-ai-r", Role::admin, AccountKind::ai, true, false, kBoth, kBoth, kBoth, kBoth, kBoth},
      {"admin-auto", Role::admin, AccountKind::automation, false, false, kBoth, kBoth, kBoth, kBoth, kBoth},
      {"admin-auto-r", Role::admin, AccountKind::automation, true, false, kBoth, kBoth, kBoth, kBoth, kBoth},
      {"user-human", Role::user, AccountKind::human, false, false, kBoth, kBoth, kBoth, kBoth, kBoth},
      {"user-human-r", Role::user, AccountKind::human, true, true, kNone, kRead, kBoth, kNone, kBoth},
      {"user-ai", Role::user, AccountKind::ai, false, true, kNone, kRead, kBoth, kNone, kBoth},
      {"user-ai-r", Role::user, AccountKind::ai, true, true, kNone, kRead, kBoth, kNone, kBoth},
      {"user-auto", Role::user, AccountKind::automation, false, true, kNone, kRead, kBoth, kNone, kBoth},
      {"user-auto-r", Role::user, AccountKind::automation, true, true, kNone, kRead, kBoth, kNone, kBoth},
  };
  std::vector<User> users;
  for (const Case& c : cases) {
    // All accounts and grants are in place before the first question, so each decision must find
    // its own row among 37.
    users.push_back(add(c.name, c.role, c.kind, c.restricted));
    ASSERT_TRUE(s.set_grant(Grant{users.back().id, 6, true, false}));
    ASSERT_TRUE(s.set_grant(Grant{users.back().id, 7, true, true}));
    ASSERT_TRUE(s.set_grant(Grant{users.back().id, 8, false, false}));
  }
  // Someone else's grant on realm 5 must not count for anybody.
  User other = add("other", Role::user, AccountKind::ai);
  ASSERT_TRUE(s.set_grant(Grant{other.id, 5, true, true}));

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto rights = [&](uint64_t realm) {
      auto r = s.rights(users[i], realm);
      EXPECT_TRUE(r) << r.error();
      // A failed call gives write without read, a pair that no column expects, so it cannot pass
      // for a right answer.
      return r ? *r : RW{false, true};
    };
    auto limited = s.grants_apply(users[i]);
    ASSERT_TRUE(limited) << limited.error();
    EXPECT_EQ(*limited, c.limited);
    EXPECT_EQ(rights(5), c.no_grant);
    EXPECT_EQ(rights(6), c.read_grant);
    EXPECT_EQ(rights(7), c.both_grant);
    EXPECT_EQ(rights(8), c.empty_grant);
    EXPECT_EQ(rights(kSnapshotRealm), c.snapshots);
    // Existence of the realm is the operation's concern.
    EXPECT_EQ(rights(12345), c.no_grant);
  }
}

// grants_apply must go by the list in the meta row, since a record held by a caller can be older
// than the last change of the marking.
TEST_F(GrantsTest, TheMarkingIsReadAnewNotTakenFromTheRecord) {
  define_realm(5);
  User h = add("h", Role::user, AccountKind::human);
  // Writes the list directly, so that the store and the record h disagree.
  ASSERT_TRUE(s.put_meta(meta::kRestrictedUsers, "restricted_users", std::to_string(h.id)));
  ASSERT_TRUE(s.db().commit());
  // h still says unrestricted; the store's list says otherwise.
  EXPECT_FALSE(h.restricted);
  EXPECT_EQ(*s.grants_apply(h), true);
  EXPECT_EQ(*s.rights(h, 5), kNone);

  // The opposite case: the record claims the marking and the list does not. The list wins again,
  // and the account has full rights without any grant.
  User stale = h;
  stale.restricted = true;
  ASSERT_TRUE(s.put_meta(meta::kRestrictedUsers, "restricted_users", ""));
  ASSERT_TRUE(s.db().commit());
  EXPECT_EQ(*s.grants_apply(stale), false);
  EXPECT_EQ(*s.rights(stale, 5), kBoth);
}

TEST_F(GrantsTest, SettingAGrantAgainRewritesItsRowAndWriteBringsRead) {
  define_realm(5);
  define_realm(6);
  User a = add("a", Role::user, AccountKind::ai);
  User b = add("b", Role::user, AccountKind::ai);

  // The first three calls make rows 1, 2 and 3. The fourth names the pair of the first again, so
  // it rewrites row 1 and adds none.
  ASSERT_TRUE(s.set_grant(Grant{a.id, 5, false, true}));
  ASSERT_TRUE(s.set_grant(Grant{b.id, 5, true, false}));
  ASSERT_TRUE(s.set_grant(Grant{a.id, 6, true, false}));
  ASSERT_TRUE(s.set_grant(Grant{a.id, 5, true, false}));
  using Row = std::pair<uint64_t, Grant>;
  // A new grant replaces the old one and is not merged with it: row 1 held read and write and is
  // now read only.
  EXPECT_EQ(grant_rows(),
            (std::vector<Row>{
                {1, Grant{a.id, 5, true, false}}, {2, Grant{b.id, 5, true, false}}, {3, Grant{a.id, 6, true, false}}}));
  // Asks for write alone; the stored row has both rights, as the list below shows.
  ASSERT_TRUE(s.set_grant(Grant{b.id, 5, false, true}));
  auto all = s.grants();
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, (std::vector<Grant>{{a.id, 5, true, false}, {b.id, 5, true, true}, {a.id, 6, true, false}}));
  EXPECT_EQ(*s.rights(b, 5), kBoth);
}

TEST_F(GrantsTest, SetGrantChecksAccountThenRealmAndWritesNothingOnRefusal) {
  define_realm(5);
  User a = add("a", Role::user, AccountKind::ai);
  struct Case {
    Grant grant;
    std::string want;
  };
  // The third case fixes the order of the checks: the account is unknown and the realm reserved,
  // and the account is what gets reported. The last one shows that an ordinary realm must already
  // exist.
  const Case cases[] = {
      {{42, 5, true, true}, "NOT_FOUND.user_id id=42"},
      {{0, 5, true, true}, "NOT_FOUND.user_id id=0"},
      {{42, 44446, true, true}, "NOT_FOUND.user_id id=42"},
      {{a.id, 44446, true, true}, "RESERVED.realm realm=44446"},
      {{a.id, 44444, true, true}, "RESERVED.realm realm=44444"},
      {{a.id, 77, true, true}, "NOT_FOUND.realm realm=77"},
  };
  for (const Case& c : cases) EXPECT_EQ(coded(s.set_grant(c.grant)), c.want);
  EXPECT_TRUE(grant_rows().empty());
  // The snapshot realm is a content realm: grants on it are taken.
  define_realm(kSnapshotRealm);
  EXPECT_EQ(coded(s.set_grant(Grant{a.id, kSnapshotRealm, true, false})), "<ok>");
}

// Account 7 and its realms are never created here: take_ownership checks neither, unlike
// set_grant.
TEST_F(GrantsTest, OwnershipGrantsOnceAndCountsEveryRealm) {
  auto count = [&](uint64_t id) {
    auto n = s.owned_realms(id);
    EXPECT_TRUE(n) << n.error();
    // A failed read gives 999, a count no check expects.
    return n ? *n : 999;
  };
  EXPECT_EQ(count(7), 0u);
  ASSERT_TRUE(s.take_ownership(7, 5));
  // The same realm again: the grant row is found and rewritten, but the count still goes from 1 to
  // 2.
  ASSERT_TRUE(s.take_ownership(7, 5));
  // Passing a successful result makes this a plain commit, which take_ownership leaves to its
  // caller.
  ASSERT_TRUE(s.commit_or_rollback({}));
  EXPECT_EQ(count(7), 2u);
  ASSERT_TRUE(s.take_ownership(7, 6));
  ASSERT_TRUE(s.commit_or_rollback({}));
  EXPECT_EQ(count(7), 3u);
  EXPECT_EQ(count(8), 0u);
  using Row = std::pair<uint64_t, Grant>;
  EXPECT_EQ(grant_rows(), (std::vector<Row>{{1, Grant{7, 5, true, true}}, {2, Grant{7, 6, true, true}}}));
  auto meta_row = s.row(kMetaRealm, meta::kOwnedRealmsBase + 7);
  // The result may be an error and the row inside it may be missing, so both are checked before
  // the double dereference.
  ASSERT_TRUE(meta_row && *meta_row);
  EXPECT_EQ(*field_str(**meta_row, "key"), "owned_realms.7");
  EXPECT_EQ(*field_str(**meta_row, "value"), "3");

  // Without a commit of its own: the caller's rollback takes it all back.
  ASSERT_TRUE(s.take_ownership(7, 9));
  // Undoes both writes for realm 9 at once: the count falls from 4 back to 3 and the third grant
  // row disappears.
  ASSERT_TRUE(s.db().rollback());
  EXPECT_EQ(count(7), 3u);
  EXPECT_EQ(grant_rows().size(), 2u);

  // A damaged count reads as 0 and not as an error. "2x" shows that leading digits alone are not
  // taken.
  for (const char* junk : {"many", "", "-1", "2x"}) {
    ASSERT_TRUE(s.put_meta(meta::kOwnedRealmsBase + 7, "owned_realms.7", junk));
    ASSERT_TRUE(s.db().commit());
    EXPECT_EQ(count(7), 0u) << junk;
  }
}

// Clearing the snapshot realm or its u-Bahns would wipe everyone's
// snapshots; only administrators may.
TEST_F(GrantsTest, OnlyAdministratorsMayClearTheSnapshotRealm) {
  struct Case {
    Role role;
    AccountKind kind;
    uint64_t realm;
    const char* want;
  };
  // For the snapshot realm the role decides and the kind does not matter. An "<ok>" for another
  // realm only means that this check has no objection; whether the account may write there is for
  // rights to say.
  const Case cases[] = {
      {Role::admin, AccountKind::human, kSnapshotRealm, "<ok>"},
      {Role::admin, AccountKind::ai, kSnapshotRealm, "<ok>"},
      {Role::user, AccountKind::human, kSnapshotRealm, "PERMISSION_DENIED.no_write realm=44451"},
      {Role::user, AccountKind::ai, kSnapshotRealm, "PERMISSION_DENIED.no_write realm=44451"},
      {Role::user, AccountKind::automation, kSnapshotRealm, "PERMISSION_DENIED.no_write realm=44451"},
      {Role::user, AccountKind::human, 5, "<ok>"},
      {Role::user, AccountKind::ai, kExportRealm, "<ok>"},
  };
  for (const Case& c : cases) {
    // The record needs no row in the store, because require_clear_right looks only at the role and
    // the realm, and rights answers for the snapshot realm before it reads any grant.
    User u = User::new_(3, "x", c.role, c.kind);
    EXPECT_EQ(coded(Store::require_clear_right(u, c.realm)), c.want) << u.role.name() << " " << u.kind.name();
    // Writing snapshots stays open to everyone.
    EXPECT_EQ(*s.rights(u, kSnapshotRealm), kBoth);
  }
}

}  // namespace
}  // namespace orvalin::store
