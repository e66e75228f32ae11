/*
 * Checks which journal rows an account sees and what the row builders put into their values. The
 * fixture writes five numbered journal entries over three realms and creates an account that may
 * read only realm 3; the journal tests then compare compact "op:realm" strings for different
 * readers, cursors and realm lists. The last test needs no store and feeds the builders hand-made
 * records.
 */
#include "core/ops/results.h"

#include <gtest/gtest.h>

#include "core/store/store.h"
#include "engine/schema/db.h"
#include "testing/testing.h"

namespace orvalin::ops {
namespace {

using model::Addr;
using model::Lane;
using orvdb::nat::Nat;
using orvdb::val::Val;

// Gives each test a fresh store in its own directory, so grants added in one test do not show in
// another.
class JournalForTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::create(tmp / "s", store::StoreRole::server);
    ASSERT_TRUE(s) << s.error();
    st.emplace(std::move(*s));
    // The realms have to exist and be committed before cells are written into them.
    for (uint64_t r : {3, 5, 7}) ASSERT_TRUE(st->db().create_realm(Nat(r), "r", "", std::nullopt, Nat(0)));
    ASSERT_TRUE(st->db().commit());
    // 1: put R3, 2: put R7, 3: head of realm 5, 4: realm_create of 7, 5: delete R3.
    uint64_t c = 0;
    ASSERT_TRUE(st->put_j(c, Addr{3, 1, 100000000, Lane::NL}, std::string("three"), "ann"));
    ASSERT_TRUE(st->put_j(c, Addr{7, 1, 100000000, Lane::NR}, std::string("seven"), "ann"));
    // The realm number sits in `u`, so this entry must follow the rights on realm 5.
    ASSERT_TRUE(st->put_j(c, Addr{store::kHeadsRealm, 5, 1, Lane::NL},
                          std::string(R"({"f":"orvalin-realm-1","k":"F","l":"","u":0})"), "ann"));
    // Built by hand with its own number, because a realm creation is no cell write; `++c` keeps
    // the numbering in step with the puts around it.
    model::JournalEntry rc = st->entry(model::Op::realm_create, Addr{7, 0, 0, Lane::NL}, "ann", "Seven");
    rc.seq = ++c;
    ASSERT_TRUE(st->journal(rc));
    // An absent text makes this a delete, which the tests expect as "delete:3".
    ASSERT_TRUE(st->put_j(c, Addr{3, 1, 100000001, Lane::NL}, std::nullopt, "ann"));
    ASSERT_TRUE(st->finish(c, {}));
    auto bot = st->add_user("bot", model::Role::user, model::AccountKind::ai, "x");
    ASSERT_TRUE(bot) << bot.error();
    reader = *bot;
    // Read without write on realm 3 is the reader's only grant here.
    ASSERT_TRUE(st->set_grant(model::Grant{reader.id, 3, true, false}));
  }
  // Renders a row as "put:3"; a hidden row becomes "hidden:0", since its realm is back at the
  // default.
  std::vector<std::string> ops_of(const orvdb::val::List& rows) {
    std::vector<std::string> out;
    for (const Val& r : rows) out.push_back(*r.get("op")->if_str() + ":" + std::to_string(*r.get("realm")->as_i64()));
    return out;
  }

  orvtest::TempDir tmp;
  std::optional<store::Store> st;
  model::User reader;
};

TEST_F(JournalForTest, HiddenRowsKeepOnlyTheirNumberAndTime) {
  auto rows = journal_for(*st, reader, 0, 100, false, std::nullopt);
  ASSERT_TRUE(rows) << rows.error();
  // Realm 3 is granted, so entries 1 and 5 stay. Entry 2 is in realm 7, entry 3 concerns realm 5
  // and entry 4 creates realm 7, so these three are hidden.
  EXPECT_EQ(ops_of(*rows), (std::vector<std::string>{"put:3", "hidden:0", "hidden:0", "hidden:0", "delete:3"}));
  const Val& h = rows->at(1);
  EXPECT_EQ(*h.get("seq"), Val(2));
  EXPECT_GT(*h.get("ts_ms")->as_i64(), 0);
  EXPECT_EQ(*h.get("user"), Val(""));
  EXPECT_EQ(*h.get("lane"), Val("NL"));
  // Without `values` the key is missing altogether, which differs from a key holding none.
  EXPECT_EQ(rows->at(0).get("value"), nullptr);

  // The realm list hides realm 7 without a rights check, but never heads or
  // realm creations, which still follow the rights.
  auto admin = model::User::new_(0, "root", model::Role::admin, model::AccountKind::human);
  auto listed = journal_for(*st, admin, 0, 100, false, std::vector<uint64_t>{3});
  EXPECT_EQ(ops_of(*listed), (std::vector<std::string>{"put:3", "hidden:0", "put:44450", "realm_create:7", "delete:3"}));
  // The list adds nothing here: the reader's rights already hide whatever lies outside realm 3.
  auto same = journal_for(*st, reader, 0, 100, false, std::vector<uint64_t>{3});
  EXPECT_EQ(ops_of(*same), ops_of(*rows));
  ASSERT_TRUE(st->set_grant(model::Grant{reader.id, 5, true, false}));
  // Cursor 2 with limit 1 picks entry 3 alone, the head of realm 5, which the new grant has just
  // made visible.
  auto heads = journal_for(*st, reader, 2, 1, false, std::nullopt);
  EXPECT_EQ(ops_of(*heads), (std::vector<std::string>{"put:44450"}));
}

TEST_F(JournalForTest, ValuesAreTheCurrentTexts) {
  auto admin = model::User::new_(0, "root", model::Role::admin, model::AccountKind::human);
  auto rows = journal_for(*st, admin, 0, 100, true, std::nullopt);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 5u);
  // Entry 1 still shows "three" because the later delete hit the neighbouring cell, v 100000001
  // instead of 100000000.
  EXPECT_EQ(*rows->at(0).get("value"), Val("three"));
  EXPECT_EQ(*rows->at(1).get("value"), Val("seven"));
  EXPECT_TRUE(rows->at(2).get("value")->is_str());  // the head cell's text
  EXPECT_TRUE(rows->at(3).get("value")->is_none());  // realm_create
  EXPECT_TRUE(rows->at(4).get("value")->is_none());  // deleted cell
  // Picks entry 2, a put in realm 7: hidden from the reader, it has the `value` key but no text.
  auto hidden = journal_for(*st, reader, 1, 1, true, std::nullopt);
  EXPECT_TRUE(hidden->at(0).get("value")->is_none());
}

TEST(ResultRows, TokensGrantsHitsAndAccounts) {
  model::User ann = model::User::new_(4, "ann", model::Role::user, model::AccountKind::ai);
  token::TokenRec t;
  t.id = 9;
  t.user_id = 4;
  t.kind = token::TokenKind::access;
  t.hash = "secret-digest";
  token::TokenRec orphan = t;
  // No account has id 77, so the owner's name must come out empty.
  orphan.user_id = 77;
  auto tokens = token_rows({t, orphan}, {ann});
  EXPECT_EQ(*tokens[0].get("user"), Val("ann"));
  EXPECT_EQ(*tokens[0].get("kind"), Val("access"));
  EXPECT_EQ(*tokens[1].get("user"), Val(""));
  for (const Val& r : tokens) {
    // Compares the values, not the keys, so the digest would be found under whatever name it was
    // added.
    for (const auto& [k, v] : *r.if_dict()) EXPECT_NE(v, Val("secret-digest")) << k;
  }
  // The grant with both flags off drops out, which leaves two of three; the second belongs to the
  // unknown account 6.
  auto grants = grant_rows({{4, 3, true, false}, {4, 5, false, false}, {6, 3, false, true}}, {ann}, std::nullopt);
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(*grants[1].get("user"), Val(""));
  EXPECT_EQ(grant_rows({{4, 3, true, false}, {6, 3, false, true}}, {ann}, 6).size(), 1u);
  auto hits = find_hits_val({store::AnchorHit{Addr{2, 1, 300000002, Lane::NL}, "Title"}});
  EXPECT_EQ(*hits[0].get("anchor"), Val(3));
  EXPECT_EQ(*hits[0].get("title"), Val("Title"));
  Val u = user_val(ann);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *u.if_dict()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "role", "kind", "headless", "max_sessions", "disabled",
                                            "restricted"}));
  // `new_` was given no headless flag, so for an AI account it must have set it by itself.
  EXPECT_EQ(*u.get("headless"), Val(true));
}

}  // namespace
}  // namespace orvalin::ops
