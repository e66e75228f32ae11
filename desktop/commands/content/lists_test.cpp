// The realm, u-Bahn and anchor lists and the counts of local work, over
// real back ends, and over a scripted server for malformed replies.
#include <gtest/gtest.h>

#include "core/net/peer_testutil.h"
#include "desktop/commands/content/content.h"
#include "desktop/core/desktop_testutil.h"
#include "testing/testing.h"

namespace orvalin::desktop {
namespace {

using model::Addr;
using model::Lane;
using testutil::key_of;

// Doubles as the position of the first anchor and the step to the next, so n * kListS is anchor n;
// a position below it, such as 5 in the drafts test, is not listed as an anchor.
constexpr uint64_t kListS = 100000000;

class ListsFx : public testutil::DesktopServerFx {};

// Packs each row into one token, so a whole list compares as one string, order included: number,
// first letter of place, then s for shadowed, u for not subscribed and y for system. A shadowed,
// subscribed server realm 4 gives "4ss ", where the first s is the place and the second the flag.
// An empty place adds nothing, since substr(0, 1) does not throw on it.
std::string realm_rows_text(const std::vector<RealmRow>& rows) {
  std::string out;
  for (const RealmRow& r : rows) {
    out += std::to_string(r.realm) + r.place.substr(0, 1) + (r.shadowed ? "s" : "") + (r.subscribed ? "" : "u") +
           (r.system ? "y" : "") + " ";
  }
  return out;
}

TEST_F(ListsFx, RealmsPerMode) {
  // Client: 3 subscribed, 5 not; 4 shadowed by a realm created offline
  // with that number (which subscribes it), directly before it.
  ASSERT_EQ(key_of(connect_client()), "ok");
  // A fatal assertion inside a helper only returns from that helper; the wrapper stops the test
  // here as well.
  ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
  ASSERT_TRUE(drafts_db()->create_local_realm(4, "eigen", {}));
  auto rows = realms(state());
  ASSERT_TRUE(rows) << rows.error().key;
  // "5su " is a server realm without a subscription. Realm 4 appears twice, and only the server's
  // copy carries the shadowed mark.
  EXPECT_EQ(realm_rows_text(*rows), "3s 4l 4ss 5su ");
  const RealmRow& local = (*rows)[1];
  EXPECT_EQ(local.name, "eigen");
  EXPECT_EQ(local.state, "pending");
  // Compares the complete text, so a field added, renamed or dropped in the JSON fails here. An
  // unset message is written as null, while unset texts stay "".
  EXPECT_EQ(local.to_json().dump(),
            "{\"long\":\"\",\"message\":null,\"name\":\"eigen\",\"place\":\"local\",\"realm\":4,\"shadowed\":false,"
            "\"state\":\"pending\",\"subscribed\":true,\"suggest_name\":\"\",\"suggest_realm\":0,\"system\":false}");
  EXPECT_EQ((*rows)[0].name, "drei");
  EXPECT_EQ((*rows)[0].state, std::nullopt);

  // Hosted: every row subscribed, the system realms flagged.
  ASSERT_EQ(key_of(open_hosted()), "ok");
  rows = realms(state());
  ASSERT_TRUE(rows) << rows.error().key;
  std::string text = realm_rows_text(*rows);
  // Searches for a run of tokens instead of comparing the whole text, because the system realms
  // are listed as well. The run still proves that 3, 4 and 5 are neighbours without a shadowed or
  // unsubscribed mark.
  EXPECT_NE(text.find("3s 4s 5s "), std::string::npos) << text;
  for (const RealmRow& r : *rows) {
    EXPECT_TRUE(r.subscribed) << r.realm;
    // Checks both directions: the two system realms must carry the flag and no other row may.
    EXPECT_EQ(r.system, r.realm == 44451 || r.realm == 44452) << r.realm;
  }
  // Single: the store's own realms are "server" rows too.
  ASSERT_EQ(key_of(open_single()), "ok");
  ASSERT_EQ(key_of(realm_create(state(), 9, "neun", std::string("Lang"))), "ok");
  rows = realms(state());
  ASSERT_TRUE(rows);
  auto nine = std::find_if(rows->begin(), rows->end(), [](const RealmRow& r) { return r.realm == 9; });
  // Must be fatal, because the lines below dereference the iterator.
  ASSERT_NE(nine, rows->end());
  EXPECT_EQ(nine->place, "server");
  EXPECT_EQ(nine->long_, "Lang");
  EXPECT_TRUE(nine->subscribed);

  ASSERT_EQ(key_of(close_session(state())), "ok");
  EXPECT_EQ(key_of(realms(state())), "NOT_AVAILABLE.no_session");
}

// A server whose replies are not what they should be: the realm rows take
// zeros and empty texts, and an offline realm's anchors never ask it.
TEST(ListsScripted, MalformedRealmsAndAnOfflineRealmNotAsked) {
  client_test::PeerTls tls;
  ASSERT_TRUE(tls.ok());
  // The replies are used up in this order: login, store id with journal head, then two realm
  // lists. The first list holds an object with wrongly typed fields and a bare number; the second
  // has a text where the array belongs.
  client_test::Peer p(tls.config(), {
                                        client_test::reply(client_test::kLoginOk),
                                        client_test::reply(R"({"ok":true,"store_id":"s","journal_head":1})"),
                                        client_test::reply(R"({"ok":true,"realms":[{"realm":"x","name":5},7]})"),
                                        client_test::reply(R"({"ok":true,"realms":"none"})"),
                                    });
  orvtest::TempDir tmp;
  AppState st;
  {
    auto c = client::Client::connect_with(p.addr(), tls.ca(), protocol::req::TokenLogin{"t"}, {});
    ASSERT_TRUE(c) << c.error();
    auto d = drafts::Drafts::open(tmp.path() / "conn");
    ASSERT_TRUE(d) << d.error();
    ASSERT_TRUE(d->create_local_realm(7, "sieben", {}));
    ASSERT_TRUE(d->save(Addr{7, 1, kListS, Lane::NL}, "first line\nmore", std::nullopt));
    // Client and drafts are moved into the session state, so from here on they are reached only
    // through st.
    ASSERT_EQ(key_of(set_session(st, session::Session::remote(std::move(*c), "ann"),
                                 std::make_unique<drafts::Drafts>(std::move(*d)), "peer")),
              "ok");
  }
  auto rows = realms(st);
  ASSERT_TRUE(rows) << rows.error().key;
  // Both malformed elements still become rows with realm 0, ahead of the offline realm 7, which
  // makes three.
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].realm, 0u);
  EXPECT_EQ((*rows)[0].name, "");
  EXPECT_EQ((*rows)[1].realm, 0u);
  EXPECT_EQ((*rows)[2].place, "local");
  rows = realms(st);
  ASSERT_TRUE(rows);
  // A "realms" value that is not an array counts as no server rows, not as an error, so only realm
  // 7 is left.
  EXPECT_EQ(rows->size(), 1u);
  // The script is over: the next request would fail.
  auto listed = anchors(st, 7, 1);
  ASSERT_TRUE(listed) << listed.error().key;
  ASSERT_EQ(listed->size(), 1u);
  // The second line of the draft is not shown. The row is marked local but not pending, unlike one
  // made by anchor_new.
  EXPECT_EQ((*listed)[0], (AnchorRow{kListS, "first line", std::nullopt, true, false}));
  auto ub = ubahns(st, 7);
  ASSERT_TRUE(ub) << ub.error().key;
  ASSERT_EQ(ub->size(), 1u);
  EXPECT_EQ((*ub)[0].u, 1u);
  ASSERT_EQ(key_of(close_session(st)), "ok");
  p.join();
  // Login, store id and two realm lists make four; a fifth request would mean that anchors or
  // ubahns had asked the server about realm 7. The join comes first so that the count is final.
  EXPECT_EQ(p.requests.size(), 4u);
}

TEST_F(ListsFx, AnchorsWithDraftsLaidOver) {
  session::Session server = server_side();
  const std::string long_line(130, 'x');
  // The listed text is the first line that is not blank, trimmed and cut to 120 characters: here
  // two blank lines are skipped, the spaces around the 130 x go, and 120 x remain.
  ASSERT_TRUE(server.put_text(Addr{3, 1, kListS, Lane::NL}, "\n  \n  " + long_line + "  \nsecond"));
  ASSERT_TRUE(server.put_text(Addr{3, 1, kListS, Lane::NR}, "right"));
  ASSERT_TRUE(server.put_text(Addr{3, 1, 2 * kListS, Lane::NL}, "\n   \n"));
  ASSERT_TRUE(server.put_text(Addr{3, 1, 3 * kListS, Lane::NL}, "third"));

  // Without drafts: the session's rows as they are.
  ASSERT_EQ(key_of(open_hosted()), "ok");
  auto rows = anchors(state(), 3, 1);
  ASSERT_TRUE(rows) << rows.error().key;
  const std::vector<AnchorRow> plain = {
      {kListS, std::string(120, 'x'), "right", false, false},
      {2 * kListS, "", std::nullopt, false, false},  // blank lines only: listed with the empty text
      {3 * kListS, "third", std::nullopt, false, false},
  };
  EXPECT_EQ(*rows, plain);

  ASSERT_EQ(key_of(connect_client()), "ok");
  // An empty draft on NL of anchor 3 leaves the row by its local mark; a
  // new anchor is pending; a draft below the first anchor is not listed.
  ASSERT_EQ(key_of(cell_save(state(), Addr{3, 1, 3 * kListS, Lane::NL}, "", std::string("third"))), "ok");
  ASSERT_EQ(key_of(cell_save(state(), Addr{3, 1, kListS, Lane::NR}, "\n mine \n", std::string("right"))), "ok");
  ASSERT_EQ(key_of(cell_save(state(), Addr{3, 1, 5, Lane::NL}, "meta", std::nullopt)), "ok");
  auto made = anchor_new(state(), 3, 1, "new one");
  ASSERT_TRUE(made) << made.error().key;
  // The server's highest anchor is 3 * kListS, so the new one lands one step after it.
  EXPECT_EQ(made->v, 4 * kListS);
  EXPECT_TRUE(made->pending);
  rows = anchors(state(), 3, 1);
  ASSERT_TRUE(rows) << rows.error().key;
  // Drafts replace single lanes, not whole rows: anchor 1 keeps the server's left text beside the
  // local "mine". The emptied anchor 3 shows nullopt, whereas the blank server text of anchor 2
  // shows "".
  const std::vector<AnchorRow> laid = {
      {kListS, std::string(120, 'x'), "mine", true, false},
      {2 * kListS, "", std::nullopt, false, false},
      {3 * kListS, std::nullopt, std::nullopt, true, false},
      {4 * kListS, "new one", std::nullopt, true, true},
  };
  EXPECT_EQ(*rows, laid);
  // find(...) == 0 tests for a prefix, which avoids spelling out all 120 characters.
  EXPECT_EQ(rows_json(*rows).dump().find("[{\"local\":true,\"nl\":\"xxx"), 0u) << rows_json(*rows).dump();
}

TEST_F(ListsFx, UBahnsOfServerAndOfflineRealms) {
  ASSERT_EQ(key_of(connect_client()), "ok");
  ASSERT_TRUE(drafts_db()->create_local_realm(8, "acht", {}));
  auto made = ubahn_create(state(), 8, "zwei", "Zweite");
  ASSERT_TRUE(made) << made.error().key;
  auto local = ubahns(state(), 8);
  ASSERT_TRUE(local) << local.error().key;
  // One more than was created here, because an offline realm already comes with a u-Bahn of its
  // own; the new one follows it.
  ASSERT_EQ(local->size(), 2u);
  EXPECT_EQ((*local)[1].u, *made);
  EXPECT_EQ((*local)[1].short_, "zwei");
  EXPECT_EQ((*local)[1].long_, "Zweite");
  auto server = ubahns(state(), 3);
  ASSERT_TRUE(server) << server.error().key;
  ASSERT_FALSE(server->empty());
  EXPECT_EQ((*server)[0].u, 1u);
  EXPECT_EQ((*server)[0].to_json().dump().find("{\"anchors\":0,\"long\":"), 0u) << (*server)[0].to_json().dump();
}

// The three counts are drafts, conflicts and proposals, in that order.
TEST_F(ListsFx, LocalCount) {
  EXPECT_EQ(local_count(state()).value(), (std::array<uint64_t, 3>{0, 0, 0}));  // no session needed
  ASSERT_EQ(key_of(open_single()), "ok");
  EXPECT_EQ(local_count(state()).value(), (std::array<uint64_t, 3>{0, 0, 0}));
  ASSERT_EQ(key_of(connect_client()), "ok");
  ASSERT_EQ(key_of(cell_save(state(), Addr{3, 1, kListS, Lane::NL}, "a", std::nullopt)), "ok");
  ASSERT_EQ(key_of(cell_save(state(), Addr{3, 1, 2 * kListS, Lane::NL}, "b", std::nullopt)), "ok");
  {
    auto rows = drafts_db()->entries();
    ASSERT_TRUE(rows);
    // Sets the conflict flag by hand on a copy and writes it back, so no competing server change
    // is needed. Which of the two edits is hit does not matter, as only the number is checked.
    drafts::Draft in_conflict = rows->front().second;
    in_conflict.conflict = true;
    ASSERT_TRUE(drafts_db()->write(rows->front().first, in_conflict));
    auto made = drafts_db()->create_local_realm(8, "acht", {});
    ASSERT_TRUE(made);
    drafts::LocalRealm proposal = *made;
    proposal.state = drafts::LocalState::proposal;
    ASSERT_TRUE(drafts_db()->save_realm(proposal));
    // Realm 9 stays out of the proposal state, so a count of all offline realms would give 2 below
    // instead of 1.
    ASSERT_TRUE(drafts_db()->create_local_realm(9, "neun", {}));
  }
  // Two edits, one in conflict; the realms' head drafts count as drafts.
  auto n = local_count(state());
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)[1], 1u);
  EXPECT_EQ((*n)[2], 1u);
  // Compared with the database's own list because the realms add drafts beyond the two edits; the
  // lower bound below keeps two empty results from passing.
  EXPECT_EQ((*n)[0], drafts_db()->list()->size());
  EXPECT_GE((*n)[0], 2u);
}

}  // namespace
}  // namespace orvalin::desktop
