/*
 * Runs the single-cell, listing, anchor and journal operations from JSON request to reply. A
 * request string is parsed, turned into a protocol::Request and executed on a real store, and the
 * tests compare the reply text, the error code or the stored cell. Two callers carry the
 * permission checks: anna, a local context that may do everything tried here, and bot, a remote ai
 * account with one read grant. Many tests note the journal head first and derive expected sequence
 * numbers from it, so an extra write in between would shift them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/protocol/auth.h"
#include "core/ops/dispatch.h"
#include "core/store/error_testutil.h"
#include "core/store/store.h"
#include "testing/testing.h"

namespace orvalin::ops {
namespace {

using error_test::coded;
using orvdb::val::Val;

// Realms 7 and 8 (u-Bahn 1 each); "bot" is an ai account that may read 7
// and nothing else, calling over the network.
class CellOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::create(tmp / "s", store::StoreRole::server);
    ASSERT_TRUE(s) << s.error();
    store_.emplace(std::move(*s));
    for (uint64_t realm : {7, 8}) {
      auto r = st().create_realm_owned(realm, "r" + std::to_string(realm), "", "anna", std::nullopt);
      ASSERT_TRUE(r) << r.error();
    }
    auto u =
        st().add_user("bot", model::Role::user, model::AccountKind::ai, "$argon2id$v=19$m=8,t=1,p=1$c2FsdA$aGFzaA");
    ASSERT_TRUE(u) << u.error();
    // The grant reads {user id, realm, read, write}: read on 7, no write. Realm 8 gets no grant,
    // so it stands for a realm bot cannot see.
    ASSERT_TRUE(st().set_grant(model::Grant{u->id, 7, true, false}));
    bot.user = *u;
    bot.remote = true;
  }
  store::Store& st() { return *store_; }

  // The request as a client sends it, read like the server reads it.
  Result<Outcome> exec(const Ctx& ctx, const std::string& json) {
    auto v = Val::from_json(json);
    EXPECT_TRUE(v) << json;
    auto req = protocol::Request::from_val(*v);
    EXPECT_TRUE(req) << json << ": " << req.error();
    // A request that does not parse has already failed the test above; returning its error keeps
    // the code below from using an empty result.
    if (!req) return fail(req.error());
    return execute_on_store(st(), ctx, std::move(*req), std::nullopt);
  }
  // The reply in the order it was built.
  std::string ok(const Ctx& ctx, const std::string& json, bool changed = false) {
    auto r = exec(ctx, json);
    if (!r) {
      ADD_FAILURE() << json << ": " << r.error();
      return "";
    }
    // The flag defaults to false, so tests of writes must pass true. A read that reported a change
    // would fail here.
    EXPECT_EQ(r->changed, changed) << json;
    // Unsorted output keeps the order of the keys, so the expected strings fix that order as well
    // as the values.
    return r->reply.to_json_unsorted().value();
  }
  // For tests that look at single fields. On failure it returns an empty Val, so callers that go
  // on should check what get() gives them.
  Val reply(const Ctx& ctx, const std::string& json) {
    auto r = exec(ctx, json);
    EXPECT_TRUE(r) << json << ": " << (r ? "" : r.error().to_string());
    return r ? r->reply : Val();
  }
  // The "cells" of list on u-Bahn 1 without its head cell, after checking
  // the reply's keys.
  std::string listed(const Ctx& ctx, uint64_t realm, const char* lane) {
    auto r = exec(ctx, R"({"op":"list","realm":)" + std::to_string(realm) + R"(,"u":1,"lane":")" + lane + R"("})");
    if (!r) {
      ADD_FAILURE() << r.error();
      return "";
    }
    EXPECT_FALSE(r->changed);
    const orvdb::val::Dict& d = *r->reply.if_dict();
    EXPECT_EQ(d.size(), 2u);
    EXPECT_EQ(d.back().first, "cells");
    orvdb::val::List cells;
    for (const Val& c : *d.back().second.if_list()) {
      // Drops the u-Bahn's own cell at v 2, which the setup created, so the expected strings hold
      // just what the test wrote.
      if (c.get("v")->as_i64() != 2) cells.push_back(c);
    }
    return Val(std::move(cells)).to_json_unsorted().value();
  }
  // Reads from the store directly, past dispatch and its permission checks, so a test can see what
  // is really stored. An empty cell gives nullopt.
  std::optional<std::string> text_at(uint64_t realm, uint64_t u, uint64_t v) {
    return st().get_text(model::Addr::new_(realm, u, v, model::Lane::NL).value()).value();
  }

  orvtest::TempDir tmp;
  std::optional<store::Store> store_;
  const Ctx anna = Ctx::local("anna");
  Ctx bot;
};

// Gives the address fields without braces, to be spliced between "op" and further fields. The
// u-Bahn is always 1. at(7, 5) yields "realm":7,"u":1,"v":5,"lane":"NL".
std::string at(uint64_t realm, uint64_t v, const char* lane = "NL") {
  return R"("realm":)" + std::to_string(realm) + R"(,"u":1,"v":)" + std::to_string(v) + R"(,"lane":")" + lane + '"';
}

TEST_F(CellOpsTest, PutGetAndDeleteWithDigestExpectations) {
  const std::string cell = at(7, 5);
  EXPECT_EQ(ok(anna, R"({"op":"get",)" + cell + "}"), R"({"ok":true,"text":null,"sha256":null})");

  // A write adds one journal entry, so its seq is the head before it plus one.
  const uint64_t seq1 = st().journal_head() + 1;
  EXPECT_EQ(ok(anna, R"({"op":"put",)" + cell + R"(,"text":"hello"})", true),
            R"({"ok":true,"seq":)" + std::to_string(seq1) + "}");
  EXPECT_EQ(st().journal_head(), seq1);
  // The SHA-256 of "hello" written out, so that the hash function is checked against a fixed value
  // and not against itself.
  const std::string digest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  EXPECT_EQ(ok(anna, R"({"op":"get",)" + cell + "}"), R"({"ok":true,"text":"hello","sha256":")" + digest + R"("})");

  // The digest of get is what a client expects in its next write.
  EXPECT_TRUE(exec(anna, R"({"op":"put",)" + cell + R"(,"text":"second","expect":"sha256:)" + digest + R"("})"));
  const uint64_t head = st().journal_head();
  // Both expectations are stale by now: the digest belongs to "hello" and the cell holds "second",
  // so it is not absent either. Put and delete must each refuse both.
  for (const std::string& expect : {"\"sha256:" + digest + "\"", std::string("\"absent\"")}) {
    EXPECT_EQ(coded(exec(anna, R"({"op":"put",)" + cell + R"(,"text":"third","expect":)" + expect + "}")),
              "CONFLICT.cell_changed addr=R7 u1 v5 NL")
        << expect;
    EXPECT_EQ(coded(exec(anna, R"({"op":"delete",)" + cell + R"(,"expect":)" + expect + "}")),
              "CONFLICT.cell_changed addr=R7 u1 v5 NL")
        << expect;
  }
  // Four refused writes later neither the journal nor the text has moved.
  EXPECT_EQ(st().journal_head(), head);
  EXPECT_EQ(text_at(7, 1, 5), "second");

  EXPECT_EQ(
      ok(anna, R"({"op":"delete",)" + cell + R"(,"expect":"sha256:)" + token::text_hash("second") + R"("})", true),
      R"({"ok":true,"seq":)" + std::to_string(head + 1) + "}");
  EXPECT_EQ(text_at(7, 1, 5), std::nullopt);
  // Deleting an empty cell is an error even without an expectation, not a silent success.
  EXPECT_EQ(coded(exec(anna, R"({"op":"delete",)" + cell + "}")), "NOT_FOUND.cell_empty addr=R7 u1 v5 NL");
  // "absent" lets a write into an empty cell pass.
  EXPECT_TRUE(exec(anna, R"({"op":"put",)" + cell + R"(,"text":"again","expect":"absent"})"));
  EXPECT_EQ(text_at(7, 1, 5), "again");
}

TEST_F(CellOpsTest, StoreRefusalsPassThroughUnchanged) {
  EXPECT_EQ(coded(exec(anna, R"({"op":"put",)" + at(9, 5) + R"(,"text":"x"})")), "NOT_FOUND.realm realm=9");
  EXPECT_EQ(coded(exec(anna, R"({"op":"get",)" + at(9, 5) + "}")), "NOT_FOUND.realm realm=9");
  // One byte more than the largest text allowed, 8388608.
  std::string big(8388609, 'a');
  EXPECT_EQ(coded(exec(anna, R"({"op":"put",)" + at(7, 5) + R"(,"text":")" + big + R"("})")),
            "INVALID.text_too_long bytes=8388609 max=8388608");
}

TEST_F(CellOpsTest, AppendJoinsWithTheDefaultOrTheGivenSeparator) {
  const std::string cell = at(7, 5);
  // The first append meets an empty cell and stores the text alone, with no separator in front.
  const uint64_t seq = st().journal_head() + 1;
  EXPECT_EQ(ok(anna, R"({"op":"append",)" + cell + R"(,"text":"one"})", true),
            R"({"ok":true,"seq":)" + std::to_string(seq) + "}");
  EXPECT_EQ(text_at(7, 1, 5), "one");
  EXPECT_TRUE(exec(anna, R"({"op":"append",)" + cell + R"(,"text":"two"})"));
  EXPECT_EQ(text_at(7, 1, 5), "one\n\ntwo");
  EXPECT_TRUE(exec(anna, R"({"op":"append",)" + cell + R"(,"text":"three","sep":" | "})"));
  EXPECT_EQ(text_at(7, 1, 5), "one\n\ntwo | three");
  // An empty separator differs from a missing one: it joins directly, where leaving it out would
  // insert the default blank line.
  EXPECT_TRUE(exec(anna, R"({"op":"append",)" + cell + R"(,"text":"four","sep":""})"));
  EXPECT_EQ(text_at(7, 1, 5), "one\n\ntwo | threefour");
}

TEST_F(CellOpsTest, CellInfoReportsTheLastWriterOfTheCell) {
  const std::string cell = at(7, 5);
  EXPECT_EQ(ok(anna, R"({"op":"cell_info",)" + cell + "}"), R"({"ok":true,"text":null,"sha256":null,"last":null})");

  ASSERT_TRUE(exec(anna, R"({"op":"put",)" + cell + R"(,"text":"hello"})"));
  const Ctx bob = Ctx::local("bob");
  ASSERT_TRUE(exec(bob, R"({"op":"put",)" + cell + R"(,"text":"hi"})"));
  const uint64_t bob_seq = st().journal_head();
  // A later write to another cell moves the journal head past bob's entry. Reporting the newest
  // entry of the whole journal would therefore be caught.
  ASSERT_TRUE(exec(anna, R"({"op":"put",)" + at(7, 6) + R"(,"text":"other cell"})"));

  Val r = reply(anna, R"({"op":"cell_info",)" + cell + "}");
  const Val* last = r.get("last");
  ASSERT_TRUE(last && last->is_dict());
  // The time cannot be predicted, so it is checked to be positive and then put into the expected
  // reply.
  const int64_t ts = last->get("ts_ms")->as_i64().value();
  EXPECT_GT(ts, 0);
  EXPECT_EQ(r.to_json_unsorted().value(), R"({"ok":true,"text":"hi","sha256":")" + token::text_hash("hi") +
                                              R"(","last":{"seq":)" + std::to_string(bob_seq) +
                                              R"(,"user":"bob","ts_ms":)" + std::to_string(ts) + "}}");

  // A deleted cell is empty but has a history.
  ASSERT_TRUE(exec(anna, R"({"op":"delete",)" + cell + "}"));
  r = reply(anna, R"({"op":"cell_info",)" + cell + "}");
  EXPECT_TRUE(r.get("text")->is_none());
  EXPECT_TRUE(r.get("sha256")->is_none());
  // The last entry is now the deletion itself, which is also the head of the journal.
  EXPECT_EQ(r.get("last")->get("seq")->as_i64(), static_cast<int64_t>(st().journal_head()));
  EXPECT_EQ(*r.get("last")->get("user")->if_str(), "anna");
}

TEST_F(CellOpsTest, ListGivesOneLaneOfOneUBahnInAscendingV) {
  // Written out of order, with one cell on the other lane, so that both the sorting and the lane
  // filter have something to do. The write to realm 8 below does the same for the realm filter.
  for (const auto& [v, lane, text] : std::vector<std::tuple<uint64_t, const char*, const char*>>{
           {9, "NL", "nine"}, {3, "NL", "three"}, {4, "NR", "right"}, {300000000, "NL", "anchor"}}) {
    ASSERT_TRUE(exec(anna, R"({"op":"put",)" + at(7, v, lane) + R"(,"text":")" + text + R"("})"));
  }
  ASSERT_TRUE(exec(anna, R"({"op":"put",)" + at(8, 3) + R"(,"text":"elsewhere"})"));
  // The store lists the u-Bahn head (v 2) among the cells; the rest follow in v order.
  EXPECT_EQ(listed(anna, 7, "NL"), R"([{"v":3,"text":"three"},{"v":9,"text":"nine"},{"v":300000000,"text":"anchor"}])");
  // The head cell lies on NL, so the NR listing needs no filtering and can be compared whole.
  EXPECT_EQ(ok(anna, R"({"op":"list","realm":7,"u":1,"lane":"NR"})"),
            R"({"ok":true,"cells":[{"v":4,"text":"right"}]})");
  // The test never created u-Bahn 2; listing it gives an empty list and no error.
  EXPECT_EQ(ok(anna, R"({"op":"list","realm":7,"u":2,"lane":"NL"})"), R"({"ok":true,"cells":[]})");
}

// bot may read realm 7 and write nowhere: every refusal names the realm and
// leaves the cell and the journal as they were.
TEST_F(CellOpsTest, PermissionRefusalsWriteNothing) {
  ASSERT_TRUE(exec(anna, R"({"op":"put",)" + at(7, 5) + R"(,"text":"kept"})"));
  ASSERT_TRUE(exec(anna, R"({"op":"put",)" + at(8, 5) + R"(,"text":"secret"})"));
  const uint64_t head = st().journal_head();
  struct Case {
    std::string request;
    std::string error;
  };
  // The second case targets an empty cell with "absent", an expectation that would hold, so the
  // refusal can only come from the missing right. A write to realm 8 reports no_write although bot
  // cannot read it either, because writes check the write right alone.
  const std::vector<Case> cases = {
      {R"({"op":"put",)" + at(7, 5) + R"(,"text":"x"})", "PERMISSION_DENIED.no_write realm=7"},
      {R"({"op":"put",)" + at(7, 6) + R"(,"text":"x","expect":"absent"})", "PERMISSION_DENIED.no_write realm=7"},
      {R"({"op":"append",)" + at(7, 5) + R"(,"text":"x"})", "PERMISSION_DENIED.no_write realm=7"},
      {R"({"op":"delete",)" + at(7, 5) + "}", "PERMISSION_DENIED.no_write realm=7"},
      {R"({"op":"put",)" + at(8, 5) + R"(,"text":"x"})", "PERMISSION_DENIED.no_write realm=8"},
      {R"({"op":"get",)" + at(8, 5) + "}", "PERMISSION_DENIED.no_read realm=8"},
      {R"({"op":"cell_info",)" + at(8, 5) + "}", "PERMISSION_DENIED.no_read realm=8"},
      {R"({"op":"list","realm":8,"u":1,"lane":"NL"})", "PERMISSION_DENIED.no_read realm=8"},
      {R"({"op":"find_anchor","text":"s","realm":8})", "PERMISSION_DENIED.no_read realm=8"},
  };
  // The cases share one store, and the head and both texts are compared once after all of them.
  for (const Case& c : cases) EXPECT_EQ(coded(exec(bot, c.request)), c.error) << c.request;
  EXPECT_EQ(st().journal_head(), head);
  EXPECT_EQ(text_at(7, 1, 5), "kept");
  EXPECT_EQ(text_at(8, 1, 5), "secret");

  // Reading realm 7 is allowed.
  EXPECT_EQ(ok(bot, R"({"op":"get",)" + at(7, 5) + "}"),
            R"({"ok":true,"text":"kept","sha256":")" + token::text_hash("kept") + R"("})");
  EXPECT_EQ(listed(bot, 7, "NL"), R"([{"v":5,"text":"kept"}])");
  EXPECT_TRUE(exec(bot, R"({"op":"cell_info",)" + at(7, 5) + "}"));
}

TEST_F(CellOpsTest, FindAnchorSearchesTheReadableRealms) {
  // The titles differ in case and the search text is lower case, so a match has to ignore case. Of
  // the text, just the first line becomes the title.
  ASSERT_TRUE(st().anchor_create(7, 1, "Alpha seven\nbody", "anna"));
  ASSERT_TRUE(st().anchor_create(8, 1, "alpha eight", "anna"));
  auto u2 = st().ubahn_create(7, "two", "", "anna");
  ASSERT_TRUE(u2) << u2.error();
  ASSERT_TRUE(st().anchor_create(7, *u2, "ALPHA in u2", "anna"));
  ASSERT_TRUE(st().anchor_create(7, 1, "beta", "anna"));

  // Extra request fields are passed with a leading comma. Hits keep the order of the reply, which
  // the expectations fix as by realm and then by u-Bahn.
  auto titles = [&](const Ctx& ctx, const std::string& fields) {
    std::vector<std::string> out;
    Val r = reply(ctx, R"({"op":"find_anchor","text":"alpha")" + fields + "}");
    if (const Val* hits = r.get("anchors"); hits && hits->is_list()) {
      for (const Val& h : *hits->if_list()) out.push_back(*h.get("title")->if_str());
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(titles(anna, ""), (V{"Alpha seven", "ALPHA in u2", "alpha eight"}));
  EXPECT_EQ(titles(anna, R"(,"realm":8)"), (V{"alpha eight"}));
  // A u-Bahn without a realm filters in each readable realm, so u 1 matches in both 7 and 8.
  EXPECT_EQ(titles(anna, R"(,"u":1)"), (V{"Alpha seven", "alpha eight"}));
  EXPECT_EQ(titles(anna, R"(,"realm":7,"u":1)"), (V{"Alpha seven"}));
  // Without "realm" the unreadable realm is left out rather than refused.
  EXPECT_EQ(titles(bot, ""), (V{"Alpha seven", "ALPHA in u2"}));
  // A limit of 0 asks for one hit, not for none and not for the default.
  EXPECT_EQ(titles(anna, R"(,"limit":0)"), (V{"Alpha seven"}));
  EXPECT_EQ(titles(anna, R"(,"limit":2)"), (V{"Alpha seven", "ALPHA in u2"}));

  // One hit in full.
  EXPECT_EQ(ok(anna, R"({"op":"find_anchor","text":"eight"})"),
            R"({"ok":true,"anchors":[{"realm":8,"u":1,"v":100000000,"lane":"NL","anchor":1,"title":"alpha eight"}]})");
  // Text made of spaces alone is refused as empty instead of matching everything.
  EXPECT_EQ(coded(exec(anna, R"({"op":"find_anchor","text":"  "})")), "INVALID.find_anchor_empty");
}

// Limits above the cap are lowered to it, an absent limit is the default:
// both need more entries than the cap to show.
TEST_F(CellOpsTest, FindAnchorAndJournalCapTheirLimits) {
  // One anchor more than the cap of 1000. Anchor a sits at v = a * 100000000, so anchor 1 is at
  // 100000000 and the last at 100100000000, which needs 64 bits.
  for (uint64_t a = 1; a <= 1001; ++a) {
    auto r =
        st().put_text_if(model::Addr::new_(7, 1, a * 100000000, model::Lane::NL).value(), "item", "anna", std::nullopt);
    ASSERT_TRUE(r) << r.error();
  }
  auto count = [&](const std::string& json, const char* key) -> size_t {
    Val r = reply(anna, json);
    const Val* l = r.get(key);
    // A missing or mistyped list counts as 0, which no expectation below accepts.
    return l && l->is_list() ? l->if_list()->size() : 0;
  };
  EXPECT_EQ(count(R"({"op":"find_anchor","text":"item"})", "anchors"), 50u);
  EXPECT_EQ(count(R"({"op":"find_anchor","text":"item","limit":5000})", "anchors"), 1000u);
  EXPECT_EQ(count(R"({"op":"find_anchor","text":"item","limit":1000})", "anchors"), 1000u);
  // The writes above left at least 1001 journal entries, so 1000 can only be the cap.
  EXPECT_EQ(count(R"({"op":"journal","since":0,"limit":5000})", "entries"), 1000u);
  EXPECT_EQ(count(R"({"op":"journal","since":0,"limit":0})", "entries"), 1u);
  EXPECT_EQ(count(R"({"op":"journal","since":0,"limit":7})", "entries"), 7u);
}

TEST_F(CellOpsTest, JournalHidesWhatTheAccountMayNotReadAndReportsTheHead) {
  // Listing from here leaves out the entries of the setup and makes the three writes since + 1 to
  // since + 3.
  const uint64_t since = st().journal_head();
  ASSERT_TRUE(exec(anna, R"({"op":"put",)" + at(7, 5) + R"(,"text":"seven"})"));
  ASSERT_TRUE(exec(anna, R"({"op":"put",)" + at(8, 5) + R"(,"text":"eight"})"));
  ASSERT_TRUE(exec(anna, R"({"op":"put",)" + at(7, 6) + R"(,"text":"later"})"));
  ASSERT_EQ(st().journal_head(), since + 3);

  // (seq, op, value) per entry, and the head.
  auto listing = [&](const Ctx& ctx, const std::string& fields) {
    std::vector<std::string> out;
    Val r = reply(ctx, R"({"op":"journal","since":)" + std::to_string(since) + fields + "}");
    if (const Val* es = r.get("entries"); es && es->is_list()) {
      for (const Val& e : *es->if_list()) {
        std::string row = std::to_string(e.get("seq")->as_i64().value()) + " " + *e.get("op")->if_str();
        // The value is added only if the key is there, so rows without values show that the key is
        // absent, while a null value shows up as "null".
        if (const Val* value = e.get("value")) row += " " + value->to_json().value();
        out.push_back(row);
      }
    }
    std::vector<std::string> keys;
    if (r.if_dict()) {
      for (const auto& [k, v] : *r.if_dict()) keys.push_back(k);
    }
    // Checked on each listing, including the one cut short by its limit, and in the order the
    // reply was built.
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "entries", "journal_head"}));
    EXPECT_EQ(r.get("journal_head")->as_i64(), static_cast<int64_t>(st().journal_head())) << fields;
    return out;
  };
  const std::string s1 = std::to_string(since + 1), s2 = std::to_string(since + 2), s3 = std::to_string(since + 3);
  using V = std::vector<std::string>;
  EXPECT_EQ(listing(anna, R"(,"limit":100)"), (V{s1 + " put", s2 + " put", s3 + " put"}));
  // The head is the store's, not the last listed entry's.
  EXPECT_EQ(listing(anna, R"(,"limit":1)"), (V{s1 + " put"}));
  EXPECT_EQ(listing(bot, R"(,"limit":100)"), (V{s1 + " put", s2 + " hidden", s3 + " put"}));
  // The realm filter hides entries instead of dropping them, so the sequence numbers stay without
  // gaps, just as for rights that are missing.
  EXPECT_EQ(listing(anna, R"(,"limit":100,"realms":[8])"), (V{s1 + " hidden", s2 + " put", s3 + " hidden"}));
  // Values are the cells' current texts; hidden rows carry none.
  ASSERT_TRUE(exec(anna, R"({"op":"put",)" + at(7, 5) + R"(,"text":"seven, edited"})"));
  // The edit is the fourth entry and limit 3 cuts it off, yet the first row already shows the
  // edited text.
  EXPECT_EQ(listing(bot, R"(,"limit":3,"values":true)"),
            (V{s1 + R"( put "seven, edited")", s2 + " hidden null", s3 + R"( put "later")"}));
}

}  // namespace
}  // namespace orvalin::ops
