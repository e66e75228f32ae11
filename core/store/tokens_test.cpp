// Token records: ids, decoding, revocation by account and kind, and that only
// digests are stored and revocation cannot be undone.
#include <gtest/gtest.h>

#include <optional>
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
using orvdb::val::Val;
using store_test::digest;
using token::TokenKind;
using token::TokenRec;

// All values are fixed, so two calls with the same arguments give equal records. The id stays 0
// because add_token assigns it. The token expires 2'592'000'000 ms, or 30 days, after its
// creation.
TokenRec rec_of(uint64_t user_id, TokenKind kind, std::string_view label) {
  TokenRec r;
  r.user_id = user_id;
  r.kind = kind;
  r.name = std::string(label);
  r.hash = digest(label);
  r.created_ms = 1'700'000'000'000;
  r.expires_ms = 1'702'592'000'000;
  r.idle_s = 86400;
  r.last_used_ms = 1'700'000'000'500;
  return r;
}

class TokensTest : public ::testing::Test {
 protected:
  // Must stay declared before s: members are initialised in this order and make() needs the
  // directory. Destruction runs the other way, so the store goes before its directory.
  orvtest::TempDir tmp;
  Store s = make();

  Store make() {
    auto r = Store::create(tmp / "store", StoreRole::server);
    EXPECT_TRUE(r) << r.error();
    return std::move(*r);
  }
  // A failure is recorded and an empty record returned, so the test goes on without dereferencing
  // an error.
  TokenRec add(uint64_t user_id, TokenKind kind, std::string_view label) {
    auto t = s.add_token(rec_of(user_id, kind, label));
    EXPECT_TRUE(t) << t.error();
    return t ? *t : TokenRec{};
  }
  // Two layers to unwrap: the Result tells whether the read worked, the optional whether the row
  // exists.
  TokenRec get(uint64_t id) {
    auto t = s.token(id);
    EXPECT_TRUE(t && *t) << id;
    return t && *t ? **t : TokenRec{};
  }
  std::vector<uint64_t> revoked_ids() {
    auto all = s.tokens();
    EXPECT_TRUE(all) << all.error();
    std::vector<uint64_t> out;
    if (all) {
      for (const TokenRec& t : *all) {
        if (t.revoked) out.push_back(t.id);
      }
    }
    return out;
  }
};

TEST_F(TokensTest, IdsFollowTheHighestAndRecordsReadBackEqual) {
  TokenRec first = add(3, TokenKind::access, "laptop");
  EXPECT_EQ(first.id, 1u);
  // Built apart from the returned record, so the comparison covers each field; only the id comes
  // from the store.
  TokenRec want = rec_of(3, TokenKind::access, "laptop");
  want.id = 1;
  EXPECT_EQ(first, want);
  EXPECT_EQ(get(1), want);

  for (int i = 2; i <= 7; ++i) add(3, TokenKind::session, "s" + std::to_string(i));
  TokenRec seventh = get(7);
  seventh.revoked = true;
  ASSERT_TRUE(s.update_token(seventh));
  // The highest id belongs to a revoked token and still counts, so 7 is not handed out again.
  EXPECT_EQ(add(3, TokenKind::session, "eighth").id, 8u);

  auto all = s.tokens();
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 8u);
  for (size_t i = 0; i < all->size(); ++i) EXPECT_EQ((*all)[i].id, i + 1);
  EXPECT_EQ((*all)[0], want);
  EXPECT_EQ((*all)[6], seventh);

  // An unknown id is a successful read with an empty optional, not an error.
  auto none = s.token(99);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(TokensTest, OnlyDigestsAreStored) {
  // The forms a caller might pass by mistake: a token text, upper-case hex,
  // one digit short, nothing.
  const std::string d = digest("secret");
  std::string upper = d;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The first form contains a valid digest but is longer than 64 characters, and the third has 63.
  // The upper-case one has the right length and fails on its letters.
  for (const std::string& bad : {std::string("orv1.1.") + d, upper, d.substr(1), std::string()}) {
    SCOPED_TRACE(bad);
    TokenRec r = rec_of(1, TokenKind::access, "x");
    r.hash = bad;
    EXPECT_EQ(coded(s.add_token(r)), "INVALID.sha256");
  }
  auto all = s.tokens();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());

  TokenRec t = add(1, TokenKind::access, "x");
  TokenRec bad = t;
  bad.hash = "secret";
  EXPECT_EQ(coded(s.update_token(bad)), "INVALID.sha256");
  // update_token checks the digest before it writes, so the stored hash is still the old one.
  EXPECT_EQ(get(t.id).hash, digest("x"));
}

TEST_F(TokensTest, RevokeTokensOfTouchesOnlyTheAccountsUnrevokedTokensOfTheKind) {
  const uint64_t a_s1 = add(1, TokenKind::session, "a-s1").id;
  const uint64_t a_acc = add(1, TokenKind::access, "a-acc").id;
  const uint64_t a_s2 = add(1, TokenKind::session, "a-s2").id;
  const uint64_t b_s = add(2, TokenKind::session, "b-s").id;
  const uint64_t b_acc = add(2, TokenKind::access, "b-acc").id;

  ASSERT_TRUE(s.revoke_tokens_of(1, TokenKind::session));
  EXPECT_EQ(revoked_ids(), (std::vector<uint64_t>{a_s1, a_s2}));
  // No commit of its own: the caller's rollback takes it back.
  ASSERT_TRUE(s.db().rollback());
  EXPECT_TRUE(revoked_ids().empty());

  ASSERT_TRUE(s.revoke_tokens_of(1, TokenKind::session));
  // An empty success makes commit_or_rollback commit what revoke_tokens_of left pending.
  ASSERT_TRUE(s.commit_or_rollback({}));
  // Without a kind both kinds match. The two sessions are revoked already and skipped, so only
  // a_acc is written.
  ASSERT_TRUE(s.revoke_tokens_of(1, std::nullopt));
  ASSERT_TRUE(s.commit_or_rollback({}));
  EXPECT_EQ(revoked_ids(), (std::vector<uint64_t>{a_s1, a_acc, a_s2}));
  // The rest of a revoked record stays as it was.
  TokenRec want = rec_of(1, TokenKind::access, "a-acc");
  want.id = a_acc;
  want.revoked = true;
  EXPECT_EQ(get(a_acc), want);

  ASSERT_TRUE(s.revoke_tokens_of(2, TokenKind::access));
  ASSERT_TRUE(s.commit_or_rollback({}));
  // Account 1 keeps its state from before, and b_s stays valid because only access tokens were
  // asked for.
  EXPECT_EQ(revoked_ids(), (std::vector<uint64_t>{a_s1, a_acc, a_s2, b_acc}));
  EXPECT_FALSE(get(b_s).revoked);
}

TEST_F(TokensTest, RevocationCannotBeUndoneByAStaleCopy) {
  TokenRec t = add(1, TokenKind::access, "a");
  TokenRec stale = t;
  TokenRec revoke = t;
  revoke.revoked = true;
  ASSERT_TRUE(s.update_token(revoke));

  stale.last_used_ms = 1'800'000'000'000;
  // update_token reads the stored row first and carries its revoked flag over. The other fields
  // come from the caller, so the stale copy still moves last_used_ms.
  ASSERT_TRUE(s.update_token(stale));
  TokenRec now = get(t.id);
  EXPECT_TRUE(now.revoked);
  EXPECT_EQ(now.last_used_ms, 1'800'000'000'000u);
}

TEST_F(TokensTest, KindNamesAreMatchedExactly) {
  add(1, TokenKind::session, "fine");
  // Written with put_row because a TokenRec cannot hold the kind "Session". The 4 is the same
  // shape number the store uses for its own token rows, and put_row needs the commit below.
  ASSERT_TRUE(s.put_row(kTokensRealm, 4, 2,
                        {Val(uint64_t{1}), Val::str("Session"), Val::str("odd"), Val::str(digest("odd")),
                         Val(uint64_t{0}), Val(uint64_t{0}), Val(uint64_t{0}), Val(uint64_t{0}), Val(0)}));
  ASSERT_TRUE(s.db().commit());

  EXPECT_EQ(coded(s.token(2)), "INVALID.token_kind kind=Session");
  EXPECT_EQ(coded(s.tokens()), "INVALID.token_kind kind=Session");
  // revoke_tokens_of decodes all tokens before it writes, so one unreadable row stops it with
  // token 1 still unrevoked.
  EXPECT_EQ(coded(s.revoke_tokens_of(1, std::nullopt)), "INVALID.token_kind kind=Session");
  EXPECT_FALSE(get(1).revoked);
  // A damaged row still counts for the next id.
  EXPECT_EQ(add(1, TokenKind::access, "next").id, 3u);

  Val missing = Val::dict();
  missing.if_dict()->emplace_back("_u", Val(uint64_t{4}));
  missing.if_dict()->emplace_back("user_id", Val(uint64_t{1}));
  missing.if_dict()->emplace_back("kind", Val::str("access"));
  // parse_token reads the fields in a fixed order and stops at the first failure. _u, user_id and
  // kind are present, so name is the one reported.
  EXPECT_EQ(coded(Store::parse_token(missing)), "INVALID.record_field field=name");
}

}  // namespace
}  // namespace orvalin::store
