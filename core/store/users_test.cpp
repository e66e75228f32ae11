// User accounts: ids, names, the restricted marking, password changes and
// the refusals of read-only stores.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/store/error_testutil.h"
#include "core/store/store.h"
#include "core/store/store_testutil.h"
#include "engine/schema/db.h"
#include "testing/testing.h"

namespace orvalin::store {
namespace {

using error_test::coded;
using model::AccountKind;
using model::Role;
using model::User;
using orvdb::nat::Nat;
using orvdb::val::Val;
using store_test::digest;

// The two texts differ only in their last character, so a comparison shows which one a row holds.
// These tests treat them as plain text and verify no password against them.
const std::string kHashA = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaC1vZi1h";
const std::string kHashB = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaC1vZi1i";

// Gives each test a fresh server store in its own directory. The order of the members matters: dir
// is built from tmp and s is created in dir, and since destruction runs backwards the store goes
// before the directory it lives in.
class UsersTest : public ::testing::Test {
 protected:
  orvtest::TempDir tmp;
  std::filesystem::path dir = tmp / "store";
  Store s = make(StoreRole::server);

  Store make(StoreRole role) {
    auto r = Store::create(dir, role);
    EXPECT_TRUE(r) << r.error();
    return std::move(*r);
  }
  // The shortest call gives a plain human user with hash A. If the store refuses, the failure is
  // recorded and an empty User is returned, so the test goes on without reading a missing value.
  User add(std::string_view name, Role role = Role::user, AccountKind kind = AccountKind::human,
           std::string_view hash = kHashA) {
    auto u = s.add_user(name, role, kind, hash);
    EXPECT_TRUE(u) << u.error();
    return u ? *u : User{};
  }
  // A raw account row, written past every check (a damaged or foreign row).
  void raw_user(uint64_t u, std::string name, std::string role = "user", std::string kind = "human") {
    // The values follow the column order of user_row, with 5 as the creation time. Role and kind
    // are plain strings here, so a test can store words that the parsers reject.
    ASSERT_TRUE(s.put_row(kUsersRealm, 1, u,
                          {Val::str(name), Val::str(role), Val::str(kHashA), Val(uint64_t{5}), Val::str(kind), Val(0),
                           Val(uint64_t{0}), Val(0)}));
    // Committed at once, because put_row alone leaves the row pending and a rollback inside the
    // call under test would take it away.
    ASSERT_TRUE(s.db().commit());
  }
  // Writes the list as raw text, so tests can plant spacing, junk and repeats that join_ids would
  // never produce.
  void set_key38(std::string_view text) {
    ASSERT_TRUE(s.put_meta(meta::kRestrictedUsers, "restricted_users", text));
    ASSERT_TRUE(s.db().commit());
  }
  // Returns the exact stored text rather than the parsed ids, which lets a test tell an untouched
  // list from one rewritten with the same members. An absent key gives nullopt.
  std::optional<std::string> key38() {
    auto v = s.get_meta(meta::kRestrictedUsers);
    EXPECT_TRUE(v) << v.error();
    return v ? *v : std::nullopt;
  }
  // The marker stands for an account that is not found, so a missing account can be checked with
  // the same comparison as a hash.
  std::string hash_of(std::string_view name) {
    auto f = s.find_user(name);
    EXPECT_TRUE(f) << f.error();
    return f && *f ? (*f)->second : "<none>";
  }
  // Name and hash both come from the secret, so each token in a test needs a secret of its own.
  // Returns the id the store gave, or 0 after a recorded failure.
  uint64_t add_token(uint64_t user_id, token::TokenKind kind, std::string_view secret) {
    token::TokenRec rec;
    rec.user_id = user_id;
    rec.kind = kind;
    rec.name = std::string(secret);
    rec.hash = digest(secret);
    auto t = s.add_token(rec);
    EXPECT_TRUE(t) << t.error();
    return t ? t->id : 0;
  }
  // A token that cannot be read records a failure and counts as not revoked.
  bool revoked(uint64_t token_id) {
    auto t = s.token(token_id);
    EXPECT_TRUE(t && *t);
    return t && *t && (*t)->revoked;
  }
};

TEST_F(UsersTest, IdsFollowTheHighestIdPresent) {
  EXPECT_EQ(add("first").id, 1u);
  EXPECT_EQ(add("second").id, 2u);
  // Planting id 5 leaves 3 and 4 free. The next account must get 6, which tells the highest id
  // plus one apart from the first free id and from the number of rows plus one, 4.
  raw_user(5, "fifth");
  EXPECT_EQ(add("next").id, 6u);

  auto all = s.users();
  ASSERT_TRUE(all) << all.error();
  std::vector<uint64_t> ids;
  for (const User& u : *all) ids.push_back(u.id);
  // Also pins the order of the listing: ascending by id.
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 5, 6}));
}

TEST_F(UsersTest, NewAccountsTakeTheDefaultsOfTheirKindAndReadBackEqual) {
  struct Case {
    const char* name;
    Role role;
    AccountKind kind;
    bool headless;
    uint64_t max_sessions;
  };
  // People start with headless off and a max_sessions of 0; the two machine kinds start headless
  // with a max_sessions of 1.
  const Case cases[] = {{"anna", Role::admin, AccountKind::human, false, 0},
                        {"bot", Role::user, AccountKind::ai, true, 1},
                        {"ci-runner", Role::user, AccountKind::automation, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    User u = add(c.name, c.role, c.kind, kHashB);
    EXPECT_EQ(u.name, c.name);
    EXPECT_EQ(u.role, c.role);
    EXPECT_EQ(u.kind, c.kind);
    EXPECT_EQ(u.headless, c.headless);
    EXPECT_EQ(u.max_sessions, c.max_sessions);
    EXPECT_FALSE(u.disabled);
    EXPECT_FALSE(u.restricted);

    auto by_id = s.user_by_id(u.id);
    ASSERT_TRUE(by_id && *by_id);
    // Compares whole records, so a field that user_row writes and parse_user reads differently
    // shows up here even without a check of its own.
    EXPECT_EQ(**by_id, u);
    auto found = s.find_user(c.name);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->first, u);
    EXPECT_EQ((*found)->second, kHashB);
  }
  // The row carries its creation time; the account record does not.
  auto row = s.row(kUsersRealm, 1);
  ASSERT_TRUE(row && *row);
  auto created = field_u64(**row, "created_ms");
  ASSERT_TRUE(created);
  EXPECT_GT(*created, 0u);
}

TEST_F(UsersTest, ListingsCarryNoPasswordHash) {
  add("anna", Role::admin, AccountKind::human, kHashA);
  add("bot", Role::user, AccountKind::ai, kHashB);
  // Marks the second account directly in key 38, which shows that both read paths merge the
  // marking in from there.
  set_key38("2");
  // The expected records are built by hand with the ids 1 and 2 that a fresh store gives to its
  // first two accounts.
  User anna = User::new_(1, "anna", Role::admin, AccountKind::human);
  User bot = User::new_(2, "bot", Role::user, AccountKind::ai);
  bot.restricted = true;

  // The records equal ones built without any hash: nothing else rides along.
  auto all = s.users();
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, (std::vector<User>{anna, bot}));
  auto one = s.user_by_id(2);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, bot);
  // Only the login lookup hands the hash out.
  EXPECT_EQ(hash_of("bot"), kHashB);
}

TEST_F(UsersTest, AddUserChecksTheNameBeforeAnythingElse) {
  add("Anna");
  // One character over the limit: 65 is refused here, while the name of 64 characters further down
  // is accepted.
  const std::string long_name(65, 'a');
  struct Case {
    std::string name;
    std::string want;
  };
  // The first four fail the name check, the second because of a letter outside ASCII. The last is
  // well formed and gets as far as the lookup, so it is the only one reported as taken.
  const Case cases[] = {
      {"an na", "INVALID.user_name name=an na"},
      {"j\xC3\xBCrgen", "INVALID.user_name name=j\xC3\xBCrgen"},
      {long_name, "INVALID.user_name name=" + long_name},
      {"", "INVALID.user_name name="},
      {"Anna", "USER_TAKEN.name name=Anna"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(coded(s.add_user(c.name, Role::user, AccountKind::human, kHashA)), c.want);
  }
  auto all = s.users();
  ASSERT_TRUE(all);
  // Still one account: none of the refused calls left a row behind.
  EXPECT_EQ(all->size(), 1u);

  // Names are compared byte for byte: another letter case is another account.
  EXPECT_EQ(add("anna").id, 2u);
  // Ids 2 and 3 in sequence also show that the five refused attempts used up no id.
  EXPECT_EQ(add(std::string(64, 'z')).id, 3u);
  EXPECT_EQ(hash_of("ANNA"), "<none>");
}

TEST_F(UsersTest, DamagedRowsFailTheReadsThatDecodeThem) {
  add("good");
  // Each row is broken in a different way: a role in the wrong letter case, an unknown kind, and
  // both at once. The last shows which field is decoded first.
  raw_user(2, "bad-role", "Admin");
  raw_user(3, "bad-kind", "user", "robot");
  raw_user(4, "both-bad", "root", "robot");

  // The listing stops at the first bad row by id, so row 2 is reported and rows 3 and 4 are not
  // reached.
  EXPECT_EQ(coded(s.users()), "INVALID.role role=Admin");
  // find_user decodes only the row that matches.
  EXPECT_EQ(hash_of("good"), kHashA);
  EXPECT_EQ(coded(s.find_user("bad-kind")), "INVALID.account_kind kind=robot");
  EXPECT_EQ(coded(s.find_user("both-bad")), "INVALID.role role=root");
  EXPECT_EQ(coded(s.user_by_id(3)), "INVALID.account_kind kind=robot");
  // A name or id that does not exist is a successful empty answer, unlike a damaged row, which is
  // an error.
  auto nobody = s.find_user("nobody");
  ASSERT_TRUE(nobody);
  EXPECT_FALSE(*nobody);
  auto no_id = s.user_by_id(99);
  ASSERT_TRUE(no_id);
  EXPECT_FALSE(*no_id);
  // Without a readable list of accounts no id can be given.
  EXPECT_EQ(coded(s.add_user("new", Role::user, AccountKind::human, kHashA)), "INVALID.role role=Admin");

  // Built by hand because put_row takes a full set of columns. With the id present the first field
  // missing is the name; the empty record below already fails at the id, which is read before it.
  Val no_name = Val::dict();
  no_name.if_dict()->emplace_back("_u", Val(uint64_t{9}));
  no_name.if_dict()->emplace_back("role", Val::str("user"));
  EXPECT_EQ(coded(Store::parse_user(no_name)), "INVALID.record_field field=name");
  EXPECT_EQ(coded(Store::parse_user(Val::dict())), "INVALID.record_field field=_u");
}

TEST_F(UsersTest, RestrictedIdsAreReadLeniently) {
  struct Case {
    std::optional<std::string> text;
    std::set<uint64_t> want;
  };
  // The absent case has to come first, since the loop never removes key 38 once a later case has
  // set it. In the line of rejected numbers, 18446744073709551616 is one more than 64 bits can
  // hold; the final case is the largest id that still fits.
  const Case cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"3,5,9", {3, 5, 9}},
      {" 4 , x,2,4", {2, 4}},
      {"\t7\n,,8,", {7, 8}},
      {"-1,1.5,18446744073709551616,1e3", {}},
      {"18446744073709551615", {18446744073709551615ull}},
  };
  for (const Case& c : cases) {
    // Names the failing case in the output, with a marker for the one that has no text.
    SCOPED_TRACE(c.text.value_or("<absent>"));
    if (c.text) set_key38(*c.text);
    auto ids = s.restricted_ids();
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(*ids, c.want);
  }
}

TEST_F(UsersTest, UpdateUserKeepsNameHashAndCreationAndWritesKey38OnlyOnChange) {
  add("a");
  add("b");
  User c = add("c", Role::user, AccountKind::human, kHashB);
  // Keeps the row as first written, to compare its creation time after the update.
  auto before = s.row(kUsersRealm, 3);
  ASSERT_TRUE(before && *before);
  // The text holds 2 and 4 amid junk and a repeat. Account 3 is not in it and is not marked
  // either, so the first update has no reason to touch the key.
  set_key38(" 4 , x,2,4");

  // No change of the marking: key 38 keeps its exact text.
  User changed = c;
  // The new name is there to be ignored; the other fields set below must all be stored.
  changed.name = "renamed";
  changed.role = Role::admin;
  changed.kind = AccountKind::ai;
  changed.headless = true;
  changed.max_sessions = 3;
  ASSERT_TRUE(s.update_user(changed));
  EXPECT_EQ(key38(), " 4 , x,2,4");
  auto after = s.user_by_id(3);
  ASSERT_TRUE(after && *after);
  User want = changed;
  // The expected record is the changed one with its old name put back.
  want.name = "c";
  EXPECT_EQ(**after, want);
  EXPECT_EQ(hash_of("c"), kHashB);
  EXPECT_EQ(hash_of("renamed"), "<none>");
  auto row = s.row(kUsersRealm, 3);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(*field_u64(**row, "created_ms"), *field_u64(**before, "created_ms"));

  // Marking rewrites the list in order, without the junk.
  want.restricted = true;
  ASSERT_TRUE(s.update_user(want));
  // The ids 2 and 4 plus the new 3, sorted; the stray x, the blanks and the second 4 are gone.
  EXPECT_EQ(key38(), "2,3,4");
  auto marked = s.user_by_id(3);
  ASSERT_TRUE(marked && *marked);
  EXPECT_TRUE((*marked)->restricted);

  want.restricted = false;
  ASSERT_TRUE(s.update_user(want));
  // Removing the marking takes out 3 alone and leaves the other accounts marked.
  EXPECT_EQ(key38(), "2,4");

  User ghost = User::new_(99, "ghost", Role::user, AccountKind::human);
  EXPECT_EQ(coded(s.update_user(ghost)), "NOT_FOUND.user_id id=99");
  // Id 0 gets the same answer as an unknown id and is not taken as a request for a new account.
  ghost.id = 0;
  EXPECT_EQ(coded(s.update_user(ghost)), "NOT_FOUND.user_id id=0");
}

TEST_F(UsersTest, DisablingRevokesEveryTokenPasswordChangeOnlySessions) {
  User a = add("a");
  User b = add("b");
  // Two kinds of token for one account and a session of another: enough to see both the limit by
  // kind and the limit by account.
  const uint64_t a_session = add_token(a.id, token::TokenKind::session, "a-session");
  const uint64_t a_access = add_token(a.id, token::TokenKind::access, "a-access");
  const uint64_t b_session = add_token(b.id, token::TokenKind::session, "b-session");

  // The password comes first because the access token has to be seen surviving it before disabling
  // the account revokes that token too.
  ASSERT_TRUE(s.set_password("a", kHashB));
  EXPECT_EQ(hash_of("a"), kHashB);
  EXPECT_TRUE(revoked(a_session));
  EXPECT_FALSE(revoked(a_access));
  EXPECT_FALSE(revoked(b_session));
  auto still = s.user_by_id(a.id);
  ASSERT_TRUE(still && *still);
  // Apart from the hash nothing in the account may change, though set_password rewrites the whole
  // row.
  EXPECT_EQ(**still, a);

  User off = a;
  off.disabled = true;
  ASSERT_TRUE(s.update_user(off));
  EXPECT_TRUE(revoked(a_access));
  EXPECT_FALSE(revoked(b_session));

  EXPECT_EQ(coded(s.set_password("nobody", kHashA)), "NOT_FOUND.user name=nobody");
}

TEST_F(UsersTest, AFailedRevocationRollsTheWholeChangeBack) {
  User a = add("a");
  const uint64_t t = add_token(a.id, token::TokenKind::session, "a-session");
  // A token row that no longer decodes makes the revocation fail.
  ASSERT_TRUE(s.put_row(kTokensRealm, 4, 2,
                        {Val(a.id), Val::str("Session"), Val::str("x"), Val::str(digest("x")), Val(uint64_t{0}),
                         Val(uint64_t{0}), Val(uint64_t{0}), Val(uint64_t{0}), Val(0)}));
  ASSERT_TRUE(s.db().commit());

  // Asks for changes in three places: the account row, key 38 and the tokens. Revocation is the
  // last step in update_user, so the first two have been written by the time it fails.
  User off = a;
  off.disabled = true;
  off.restricted = true;
  off.role = Role::admin;
  EXPECT_EQ(coded(s.update_user(off)), "INVALID.token_kind kind=Session");
  auto now = s.user_by_id(a.id);
  ASSERT_TRUE(now && *now);
  EXPECT_EQ(**now, a);
  // The key did not exist before the call, so after the rollback it must be absent again and not
  // merely empty.
  EXPECT_EQ(key38(), std::nullopt);

  EXPECT_EQ(coded(s.set_password("a", kHashB)), "INVALID.token_kind kind=Session");
  // set_password stores the new hash before it revokes sessions, so finding the old one shows that
  // the row was rolled back.
  EXPECT_EQ(hash_of("a"), kHashA);
  EXPECT_FALSE(revoked(t));
}

// Every write of accounts, tokens and grants is refused by archives and
// mirrors before it writes anything.
TEST_F(UsersTest, ReadOnlyStoresRefuseEveryAccountTokenAndGrantWrite) {
  User a = add("a");
  const uint64_t t = add_token(a.id, token::TokenKind::session, "a-session");
  // Realm 5 has to exist so that the grant below is refused for the store's role and not for a
  // missing realm.
  ASSERT_TRUE(s.db().create_realm(Nat(5), "five", "", std::nullopt, Nat(0)));
  ASSERT_TRUE(s.db().commit());
  // Closed because the same directory is opened again below, first as an archive and then as a
  // mirror.
  ASSERT_TRUE(std::move(s).close());

  // Runs the same writes against both kinds of store; only the expected error differs.
  auto check = [&](Store& store, const std::string& want) {
    User changed = a;
    changed.role = Role::admin;
    changed.restricted = true;
    token::TokenRec rec;
    rec.user_id = a.id;
    rec.hash = digest("new");
    // Read through the store under test, so the token passed to update_token is a real one and a
    // refusal cannot come from an unknown id.
    auto stored = store.token(t);
    ASSERT_TRUE(stored && *stored);
    token::TokenRec revoke = **stored;
    revoke.revoked = true;

    EXPECT_EQ(coded(store.add_user("new", Role::user, AccountKind::human, kHashA)), want);
    EXPECT_EQ(coded(store.update_user(changed)), want);
    EXPECT_EQ(coded(store.set_password("a", kHashB)), want);
    EXPECT_EQ(coded(store.add_token(rec)), want);
    EXPECT_EQ(coded(store.update_token(revoke)), want);
    EXPECT_EQ(coded(store.set_grant(model::Grant{a.id, 5, true, true})), want);

    // Reading must keep working, and the contents must equal what was there before the refused
    // writes.
    auto users = store.users();
    ASSERT_TRUE(users);
    EXPECT_EQ(*users, (std::vector<User>{a}));
    auto f = store.find_user("a");
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->second, kHashA);
    auto tokens = store.tokens();
    ASSERT_TRUE(tokens);
    EXPECT_EQ(*tokens, (std::vector<token::TokenRec>{**stored}));
    auto grants = store.grants();
    ASSERT_TRUE(grants);
    EXPECT_TRUE(grants->empty());
  };

  {
    auto archive = Store::open_archive(dir);
    ASSERT_TRUE(archive) << archive.error();
    check(*archive, "READ_ONLY.archive");
  }
  {
    // The same content as a mirror: the meta role is all that changes.
    auto opened = Store::open(dir);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(opened->put_meta(meta::kRole, "role", "mirror"));
    // The store is closed and opened again, and its role is confirmed before the check, since a
    // store still acting as a server would accept the writes.
    ASSERT_TRUE(std::move(*opened).close());
    auto mirror = Store::open(dir);
    ASSERT_TRUE(mirror) << mirror.error();
    ASSERT_EQ(mirror->role(), StoreRole::mirror);
    check(*mirror, "READ_ONLY.users");
  }
}

}  // namespace
}  // namespace orvalin::store
