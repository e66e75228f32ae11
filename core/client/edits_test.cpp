/*
 * Exercises the edit calls against three kinds of session: a local store, a fixture with a real
 * server, and a scripted peer that records what the client sends. Most tests are tables: each row
 * sets up a cell or some drafts, makes one call, then compares the result, the stored text or
 * draft, and the journal number before and after. That number is how a test tells a write that
 * reached the store from a change kept only as a draft. Later tests break the connection or a file
 * sync and check that the drafts still hold the user's text.
 */
#include "core/client/edits.h"

#include <gtest/gtest.h>

#include "core/client/remote_testutil.h"
#include "core/net/peer_testutil.h"
#include "core/store/error_testutil.h"
#include "engine/platform/fault_fs.h"
#include "engine/value/crypto.h"
#include "testing/testing.h"

namespace orvalin::drafts {
namespace {

using client_fx::ok;
using error_test::coded;
using error_test::key_of;
using model::Addr;
using model::Lane;
namespace fs = std::filesystem;
namespace req = protocol::req;

// The step between anchors in v: version k of anchor n lies at n * S + k - 1. So S is the first
// version of anchor 1, and 2 * S + 4 is the fifth version of anchor 2.
constexpr uint64_t S = 100000000;

std::string sha_of(std::string_view t) { return orvdb::crypto::sha256_hex(orvdb::crypto::as_bytes(t)); }

// The journal number as the session reports it now. Two readings that are equal mean that no row
// was written between them.
uint64_t head(session::Session& s) { return ok(s.status()).second; }

// Saving without drafts on any session: what the cell holds before, what is
// saved, the outcome, what the cell holds after, and whether a journal row
// was written.
void save_cell_table(session::Session& s, uint64_t realm) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string text;
    Saved::Kind kind;
    std::optional<std::string> after;
  };
  const std::vector<Case> cases = {
      {"the same text", "abc", "abc", Saved::Kind::Unchanged, "abc"},
      {"empty text for an absent cell", std::nullopt, "", Saved::Kind::Unchanged, std::nullopt},
      {"text for an absent cell", std::nullopt, "new", Saved::Kind::Stored, "new"},
      {"empty text for a present cell", "abc", "", Saved::Kind::Stored, std::nullopt},
      {"another text for a present cell", "abc", "xyz", Saved::Kind::Stored, "xyz"},
  };
  // Each case gets its own cell, from v 100000000 to 100000004, so the text one case leaves behind
  // cannot become the starting state of the next.
  uint64_t v = S;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Addr a{realm, 1, v++, Lane::NL};
    if (c.before) {
      ASSERT_TRUE(s.put_text(a, *c.before));
    }
    // Read after the preparing put_text, which writes a journal row itself. Taken earlier, the
    // number would make every case with a `before` text look one row off.
    const uint64_t before = head(s);
    // Without drafts the base is not consulted.
    auto saved = save_cell(s, nullptr, a, c.text, std::string("unrelated base"));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->kind, c.kind);
    EXPECT_EQ(ok(s.get_text(a)), c.after);
    // A stored outcome must account for exactly one row and carry that row's number. An unchanged
    // one must leave the journal alone, which also shows that no needless write was sent.
    if (c.kind == Saved::Kind::Stored) {
      EXPECT_EQ(saved->seq, before + 1);
      EXPECT_EQ(head(s), before + 1);
    } else {
      EXPECT_EQ(head(s), before);
    }
  }
}

TEST(SaveCell, WithoutDraftsOnALocalSession) {
  orvtest::TempDir tmp;
  auto s = client_fx::local_session(tmp.path() / "store", store::StoreRole::local);
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->realm_create(4, "Notes"));
  save_cell_table(*s, 4);
  EXPECT_TRUE(std::move(*s).close());
}

using client_test::Peer;
using client_test::reply;

// What a client sends: the read, then the write with the precondition made
// from the text it read; a cell that changed in between is refused.
TEST(SaveCell, SendsThePreconditionOfWhatItRead) {
  client_test::PeerTls tls;
  ASSERT_TRUE(tls.ok());
  const char* changed =
      R"({"ok":false,"code":"CONFLICT","key":"CONFLICT.cell_changed","params":{"addr":"R3 u1 v100000000 NL"},"error":"x"})";
  // The replies are consumed in order: the login, then a read and a write for each of the three
  // saves. The reads answer "old", null and "old"; the writes answer with the conflict, seq 9 and
  // seq 10. A save that sent one request more or less would shift all later replies.
  Peer p(tls.config(), {
                           reply(client_test::kLoginOk),
                           reply(R"({"ok":true,"text":"old"})"),
                           reply(changed),
                           reply(R"({"ok":true,"text":null})"),
                           reply(R"({"ok":true,"seq":9})"),
                           reply(R"({"ok":true,"text":"old"})"),
                           reply(R"({"ok":true,"seq":10})"),
                       });
  const Addr a{3, 1, S, Lane::NL};
  {
    auto c = client::Client::connect_with(p.addr(), tls.ca(), req::TokenLogin{"t"}, {});
    ASSERT_TRUE(c) << c.error();
    session::Session s = session::Session::remote(std::move(*c), "ann");
    // The base is null here, yet the write must expect the hash of "old": without drafts the
    // precondition comes from the text just read, not from the argument.
    auto conflict = save_cell(s, nullptr, a, "mine", std::nullopt);
    EXPECT_EQ(key_of(conflict), "CONFLICT.cell_changed");
    EXPECT_EQ(ok(save_cell(s, nullptr, a, "first", std::nullopt)), Saved::stored(9));
    EXPECT_EQ(ok(save_cell(s, nullptr, a, "", std::nullopt)), Saved::stored(10));
  }
  // The block above has ended the session by now, and the recorded requests are looked at only
  // once the peer has finished.
  p.join();
  ASSERT_EQ(p.requests.size(), 7u);
  auto field = [&](size_t i, const char* k) {
    const orvdb::val::Val* v = p.requests[i].get(k);
    return v != nullptr && v->if_str() ? *v->if_str() : std::string("<none>");
  };
  // Request 0 is the login, so the three saves own the pairs 1 and 2, 3 and 4, 5 and 6, with the
  // read first in each pair.
  EXPECT_EQ(field(1, "op"), "get");
  EXPECT_EQ(field(2, "op"), "put");
  EXPECT_EQ(field(2, "expect"), "sha256:" + sha_of("old"));
  EXPECT_EQ(field(4, "op"), "put");
  EXPECT_EQ(field(4, "expect"), "absent");
  EXPECT_EQ(field(6, "op"), "delete");
  EXPECT_EQ(field(6, "expect"), "sha256:" + sha_of("old"));
}

// The pane's base decides what the write expects: a cell changed since the
// pane loaded it is refused and keeps the other writer's text.
TEST(SaveCellChecked, ExpectsWhatThePaneLoaded) {
  orvtest::TempDir tmp;
  auto opened = client_fx::local_session(tmp.path() / "store", store::StoreRole::local);
  ASSERT_TRUE(opened) << opened.error();
  session::Session& s = *opened;
  ASSERT_TRUE(s.realm_create(4, "Notes"));
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the cell when the save comes
    std::optional<std::string> base;    // what the pane loaded
    std::string text;
    std::string outcome;  // a result word or an error key
    std::optional<std::string> after;
  };
  // The stored text is compared before the base is. With "same" stored and the stale base "old",
  // saving "same" is unchanged, whereas saving "mine" over "theirs" with that base is a conflict.
  // Likewise an empty text over an absent cell is unchanged even though the base says "old".
  const std::vector<Case> cases = {
      {"current base", "old", "old", "new", "stored", "new"},
      {"stale base", "theirs", "old", "mine", "CONFLICT.cell_changed", "theirs"},
      {"null base over an absent cell", std::nullopt, std::nullopt, "new", "stored", "new"},
      {"empty base over an absent cell", std::nullopt, "", "new", "stored", "new"},
      {"null base over a cell created meanwhile", "theirs", std::nullopt, "mine", "CONFLICT.cell_changed", "theirs"},
      {"base over a cell deleted meanwhile", std::nullopt, "old", "mine", "CONFLICT.cell_changed", std::nullopt},
      {"stored text with a stale base", "same", "old", "same", "unchanged", "same"},
      {"empty text over an absent cell", std::nullopt, "old", "", "unchanged", std::nullopt},
      {"empty text deletes with the base", "old", "old", "", "stored", std::nullopt},
      {"empty text with a stale base", "theirs", "old", "", "CONFLICT.cell_changed", "theirs"},
  };
  uint64_t v = S;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Addr a{4, 1, v++, Lane::NL};
    if (c.before) {
      ASSERT_TRUE(s.put_text(a, *c.before));
    }
    const uint64_t before = head(s);
    auto saved = save_cell_checked(s, a, c.text, c.base);
    // Success and failure are folded into one string, so a single column of the table can name
    // either the result word or the error key.
    EXPECT_EQ(saved ? std::string(word(*saved)) : key_of(saved), c.outcome);
    if (saved && saved->kind == Saved::Kind::Stored) {
      EXPECT_EQ(saved->seq, before + 1);
    } else {
      // Reached for both unchanged and refused saves: a refused write must not leave a journal row
      // either.
      EXPECT_EQ(head(s), before);
    }
    EXPECT_EQ(ok(s.get_text(a)), c.after);
  }
  EXPECT_TRUE(std::move(s).close());
}

// Shared ground for the tests that need a server: s() is the client's session and d() its drafts
// database. The helpers below reset the drafts between table rows and read one back.
class EditsRemote : public client_fx::RemoteFx {
 protected:
  // A failed removal returns from this helper only, as ASSERT leaves just the function it stands
  // in; the calling test goes on with the drafts that remain.
  void clear_drafts() {
    for (const Draft& x : ok(d().list())) ASSERT_TRUE(d().remove(x.addr));
  }
  // get can fail, or succeed and hold no draft, so both levels are checked. Either way an empty
  // Draft comes back and the caller's comparisons fail instead of reading through an empty
  // optional. EXPECT is needed because ASSERT cannot be used in a function that returns a value.
  Draft draft_at(const Addr& a) {
    auto got = d().get(a);
    EXPECT_TRUE(got && *got) << "no draft at " << a;
    return got && *got ? **got : Draft{};
  }
};

TEST_F(EditsRemote, SaveCellWithoutDraftsOnARemoteSession) {
  server_realm(4, "Notes");
  save_cell_table(s(), 4);
}

TEST_F(EditsRemote, SaveCellWithDraftsKeepsItLocal) {
  server_realm(4, "Notes");
  const Addr a{4, 1, S, Lane::NL};
  ASSERT_TRUE(s().put_text(a, "server"));
  // Taken after the server text is in place, so an equal number later proves that the save itself
  // sent no write.
  const uint64_t before = head(s());
  EXPECT_EQ(ok(save_cell(s(), &d(), a, "mine", std::string("server"))), Saved::local());
  EXPECT_EQ(head(s()), before);
  EXPECT_EQ(ok(s().get_text(a)), "server");
  EXPECT_EQ(draft_at(a).base, "server");
}

TEST_F(EditsRemote, SaveLocal) {
  struct Case {
    const char* name;
    // Null means the cell has no draft before the call; a null second member means a draft made
    // over an absent cell.
    std::optional<std::pair<std::string, std::optional<std::string>>> existing;  // text, base
    std::string text;
    std::optional<std::string> base;
    Saved::Kind kind;
    std::optional<std::pair<std::string, std::optional<std::string>>> after;
  };
  using P = std::pair<std::string, std::optional<std::string>>;
  // An existing draft's own base decides, not the one passed in. With the draft "c" over "b",
  // saving "d" with base "other" keeps "b", and saving "b" removes the draft although the caller
  // passed "c". An absent base counts as an empty text, so emptying such a draft removes it as
  // well.
  const std::vector<Case> cases = {
      {"first edit equal to the loaded base", std::nullopt, "b", "b", Saved::Kind::Unchanged, std::nullopt},
      {"empty text for a cell that was absent", std::nullopt, "", std::nullopt, Saved::Kind::Unchanged,
       std::nullopt},
      {"first edit", std::nullopt, "c", "b", Saved::Kind::Local, P{"c", "b"}},
      {"first edit of an absent cell", std::nullopt, "c", std::nullopt, Saved::Kind::Local, P{"c", std::nullopt}},
      {"the base of the draft wins", P{"c", "b"}, "d", "other", Saved::Kind::Local, P{"d", "b"}},
      {"typing the base back", P{"c", "b"}, "b", "c", Saved::Kind::Unchanged, std::nullopt},
      {"emptying a draft without base", P{"c", std::nullopt}, "", std::nullopt, Saved::Kind::Unchanged,
       std::nullopt},
  };
  const Addr a{4, 1, S, Lane::NR};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A draft left by the row before would supply its base and change the outcome of the rows that
    // expect a first edit.
    clear_drafts();
    if (c.existing) {
      ASSERT_TRUE(d().save(a, c.existing->first, c.existing->second));
    }
    auto saved = save_local(d(), a, c.text, c.base);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->kind, c.kind);
    auto now = ok(d().get(a));
    ASSERT_EQ(now.has_value(), c.after.has_value());
    if (now) {
      EXPECT_EQ(now->text, c.after->first);
      EXPECT_EQ(now->base, c.after->second);
      EXPECT_EQ(now->kind, DraftKind::Edit);
    }
  }
}

// Numbers predicted from the drafts and the server's listings. The server
// holds u-Bahn 2 with anchors of 1 and 5 versions (the newest at
// v 200000004) and u-Bahn 3 with anchors of 1 and 3 versions (v 200000002).
TEST_F(EditsRemote, PredictedNumbers) {
  server_realm(1, "Eins", 3);
  server_anchors(1, 2, {1, 5});
  server_anchors(1, 3, {1, 3});
  struct Case {
    const char* name;
    std::vector<std::pair<Addr, DraftKind>> drafts;
    bool anchor;  // new_anchor in `at`'s u-Bahn, else new_version of `at`
    Addr at;
    uint64_t v;
  };
  // The highest number known from either source wins, and the next one is taken. A draft at 5 * S
  // + 7 belongs to anchor 5, so the new anchor is 6 * S whatever the draft's lane, kind or
  // version. For versions, 2 * S + 1 is an old version of an anchor whose fifth and newest is 2 *
  // S + 4, so the result is 2 * S + 5, not the number after the cell asked about.
  const std::vector<Case> cases = {
      {"the listings alone", {}, true, {1, 2, 1, Lane::NL}, 3 * S},
      {"a pending anchor beyond the listings", {{{1, 2, 3 * S, Lane::NL}, DraftKind::NewAnchor}}, true,
       {1, 2, 1, Lane::NL}, 4 * S},
      {"a draft on NR of a later anchor", {{{1, 2, 5 * S + 7, Lane::NR}, DraftKind::Edit}}, true,
       {1, 2, 1, Lane::NL}, 6 * S},
      {"drafts of another u-Bahn do not count", {{{1, 3, 9 * S, Lane::NL}, DraftKind::NewAnchor}}, true,
       {1, 2, 1, Lane::NL}, 3 * S},
      {"a version after the listed newest", {}, false, {1, 3, 2 * S + 2, Lane::NL}, 2 * S + 3},
      {"a version after a pending version", {{{1, 3, 2 * S + 3, Lane::NL}, DraftKind::NewVersion}}, false,
       {1, 3, 2 * S + 2, Lane::NL}, 2 * S + 4},
      {"a version of an older version", {}, false, {1, 2, 2 * S + 1, Lane::NR}, 2 * S + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The new cell of one row is itself a draft and would count in the next. The draft the first
    // row leaves at 3 * S, for example, would push the fourth row's answer from 3 * S to 4 * S.
    clear_drafts();
    for (const auto& [a, kind] : c.drafts) ASSERT_TRUE(d().save_pending(a, "pre", kind));
    const uint64_t before = head(s());
    auto made = c.anchor ? new_anchor(s(), &d(), c.at.realm, c.at.u, "text") : new_version(s(), &d(), c.at, "text");
    ASSERT_TRUE(made) << made.error();
    const Addr want{c.at.realm, c.at.u, c.v, Lane::NL};
    EXPECT_EQ(*made, (NewCell{want, true}));
    const Draft x = draft_at(want);
    EXPECT_EQ(x.kind, c.anchor ? DraftKind::NewAnchor : DraftKind::NewVersion);
    EXPECT_EQ(x.text, "text");
    // A new cell has no earlier text to compare with, so its draft carries no base.
    EXPECT_FALSE(x.base);
    // Nothing reached the server.
    EXPECT_EQ(head(s()), before);
  }
}

TEST_F(EditsRemote, ArgumentErrorsComeFirst) {
  server_realm(1, "Eins");
  struct Case {
    const char* name;
    bool anchor;
    Addr at;
    std::string text;
    std::string want;
  };
  // The second row breaks two rules at once, a v below 100000000 and an empty text, and so fixes
  // their order: the meta check comes before the text check.
  const std::vector<Case> cases = {
      {"anchor without text", true, {1, 1, 1, Lane::NL}, "", "INVALID.anchor_needs_text"},
      {"meta cell, even with an empty text", false, {1, 1, 50, Lane::NL}, "", "INVALID.meta_anchor_versions"},
      {"version without text", false, {1, 1, S, Lane::NL}, "", "INVALID.version_needs_text"},
  };
  for (const bool with_drafts : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_drafts ? " with drafts" : " without drafts"));
      Drafts* dp = with_drafts ? &d() : nullptr;
      auto made = c.anchor ? new_anchor(s(), dp, c.at.realm, c.at.u, c.text) : new_version(s(), dp, c.at, c.text);
      EXPECT_EQ(coded(made), c.want);
    }
  }
  // A predicted cell needs realm and u of at least 1 (the server checks
  // them itself when it numbers the cell).
  EXPECT_EQ(coded(new_anchor(s(), &d(), 0, 1, "t")), "INVALID.addr_min_1");
  EXPECT_EQ(coded(new_anchor(s(), &d(), 1, 0, "t")), "INVALID.addr_min_1");
  EXPECT_EQ(coded(new_version(s(), &d(), Addr{1, 0, S, Lane::NL}, "t")), "INVALID.addr_min_1");
  // Without drafts the refusal is the server's own, so only the failure is checked and not its
  // code.
  EXPECT_FALSE(new_anchor(s(), nullptr, 1, 0, "t"));
  // None of the refused calls may have left a draft behind.
  EXPECT_TRUE(ok(d().list()).empty());
}

TEST_F(EditsRemote, WithoutDraftsTheServerNumbers) {
  server_realm(1, "Eins");
  server_anchors(1, 1, {2});
  // Anchor 1 is the last on the server, so the new anchor starts at 2 * S. The version asked for
  // next follows the two that anchor 1 has, S and S + 1, and lands on S + 2 in lane NL although
  // the address given names NR.
  EXPECT_EQ(ok(new_anchor(s(), nullptr, 1, 1, "second")), (NewCell{{1, 1, 2 * S, Lane::NL}, false}));
  EXPECT_EQ(ok(new_version(s(), nullptr, Addr{1, 1, S, Lane::NR}, "third")),
            (NewCell{{1, 1, S + 2, Lane::NL}, false}));
  EXPECT_EQ(ok(s().get_text(Addr{1, 1, S + 2, Lane::NL})), "third");
  // The server's refusal comes back as it is.
  EXPECT_FALSE(new_anchor(s(), nullptr, 99, 1, "t"));
}

TEST_F(EditsRemote, ListingsThatFailCountForNothing) {
  // Realm 9 is neither on the server nor offline: both listings are refused,
  // and the numbers come from the drafts alone.
  EXPECT_EQ(ok(new_anchor(s(), &d(), 9, 2, "one")), (NewCell{{9, 2, S, Lane::NL}, true}));
  // The draft saved by the call before is what moves this anchor from S to 2 * S, since no listing
  // answers for the realm.
  EXPECT_EQ(ok(new_anchor(s(), &d(), 9, 2, "two")), (NewCell{{9, 2, 2 * S, Lane::NL}, true}));
  // A version of a cell the client shows lies after that cell even when
  // nothing else is known.
  EXPECT_EQ(ok(new_version(s(), &d(), Addr{9, 2, 3 * S + 1, Lane::NL}, "v")),
            (NewCell{{9, 2, 3 * S + 2, Lane::NL}, true}));
}

// Without the server's listing a new anchor would take a number the server
// has given out already: a lost connection fails the call, nothing is saved.
TEST_F(EditsRemote, LostConnectionWhileListingSavesNothing) {
  server_realm(1, "Eins", 2);
  // Three anchors make 4 * S the next free number. The draft below lies in anchor 1, so a
  // prediction from the drafts alone would give 2 * S, which the server has already used.
  server_anchors(1, 2, {1, 1, 1});
  ASSERT_TRUE(d().save(Addr{1, 2, S + 1, Lane::NL}, "mine", std::string("base")));
  stop_server();
  const auto drafts_before = ok(d().list());
  // This differs from a listing the server refuses: a refusal counts as nothing known and the call
  // goes on, while a lost connection ends it.
  auto anchor = new_anchor(s(), &d(), 1, 2, "one");
  ASSERT_FALSE(anchor);
  EXPECT_TRUE(connection_lost(anchor.error())) << anchor.error();
  auto version = new_version(s(), &d(), Addr{1, 2, 3 * S, Lane::NL}, "v");
  ASSERT_FALSE(version);
  EXPECT_TRUE(connection_lost(version.error())) << version.error();
  // Reading the server text for keep_mine is not optional either.
  EXPECT_FALSE(keep_mine(s(), d(), Addr{1, 2, S + 1, Lane::NL}, std::nullopt));
  EXPECT_EQ(ok(d().list()), drafts_before);
}

TEST_F(EditsRemote, OfflineRealmStoresPlainDraftsAndAsksNothing) {
  ASSERT_TRUE(d().create_local_realm(7, "Reise", {}));
  // A server that would answer every listing: the offline realm must not ask.
  server_realm(7, "Server seven", 1);
  // Four anchors in the same realm number and u-Bahn: had the client asked, the first new anchor
  // would come out as 5 * S and not as S.
  server_anchors(7, 1, {1, 1, 1, 1});
  auto first = new_anchor(s(), &d(), 7, 1, "one");
  EXPECT_EQ(ok(std::move(first)), (NewCell{{7, 1, S, Lane::NL}, false}));
  const Draft x = draft_at({7, 1, S, Lane::NL});
  // Cells of an offline realm are plain edits without a base, and NewCell reports them as not
  // pending.
  EXPECT_EQ(x.kind, DraftKind::Edit);
  EXPECT_FALSE(x.base);
  EXPECT_EQ(ok(new_version(s(), &d(), Addr{7, 1, S, Lane::NL}, "two")), (NewCell{{7, 1, S + 1, Lane::NL}, false}));
  // The edit of version 1 stays: in an offline realm every cell is a draft.
  EXPECT_EQ(draft_at({7, 1, S, Lane::NL}).text, "one");
  EXPECT_EQ(draft_at({7, 1, S + 1, Lane::NL}).kind, DraftKind::Edit);
}

// The client must send no request for an offline realm's new cells.
TEST(OfflineRealm, NewCellsSendNothing) {
  client_test::PeerTls tls;
  ASSERT_TRUE(tls.ok());
  orvtest::TempDir tmp;
  // One reply is scripted, for the login. The calls below must succeed without any other answer.
  Peer p(tls.config(), {reply(client_test::kLoginOk)});
  {
    auto c = client::Client::connect_with(p.addr(), tls.ca(), req::TokenLogin{"t"}, {});
    ASSERT_TRUE(c) << c.error();
    session::Session s = session::Session::remote(std::move(*c), "ann");
    auto d = Drafts::open(tmp.path());
    ASSERT_TRUE(d) << d.error();
    ASSERT_TRUE(d->create_local_realm(7, "Reise", {}));
    EXPECT_EQ(ok(new_anchor(s, &*d, 7, 1, "one")), (NewCell{{7, 1, S, Lane::NL}, false}));
    EXPECT_EQ(ok(new_version(s, &*d, Addr{7, 1, S, Lane::NL}, "two")), (NewCell{{7, 1, S + 1, Lane::NL}, false}));
    // Replaces the text "one" saved by new_anchor, so that keep_mine has a draft of this realm to
    // re-base. With no server text to fetch, it too must send nothing.
    ASSERT_TRUE(d->save(Addr{7, 1, S, Lane::NL}, "mine", std::nullopt));
    EXPECT_TRUE(keep_mine(s, *d, Addr{7, 1, S, Lane::NL}, std::nullopt));
    EXPECT_TRUE(std::move(*d).close());
  }
  p.join();
  EXPECT_EQ(p.requests.size(), 1u);  // the login alone
}

TEST_F(EditsRemote, ResolveAsVersion) {
  server_realm(3, "Drei", 2);
  server_anchors(3, 2, {1, 3});
  const Addr old{3, 2, 2 * S + 2, Lane::NL};
  // A conflict is built by hand: save makes the draft, the flag and the error are set on the copy
  // it returns, and write puts that copy back under the row number row_of finds.
  Draft cf = ok(d().save(old, "local text", std::string("server text")));
  cf.conflict = true;
  cf.error = R"({"code":"CONFLICT","key":"CONFLICT.cell_changed","params":{},"message":"x"})";
  const uint64_t row = ok(d().row_of(old))->first;
  ASSERT_TRUE(d().write(row, cf));

  // The anchor has three versions, the last being the conflicting cell at 2 * S + 2, so the local
  // text moves to 2 * S + 3 and no longer competes with the server's.
  EXPECT_EQ(ok(resolve_as_version(s(), d(), old)), (NewCell{{3, 2, 2 * S + 3, Lane::NL}, true}));
  EXPECT_FALSE(ok(d().get(old)));
  const Draft x = draft_at({3, 2, 2 * S + 3, Lane::NL});
  EXPECT_EQ(x.text, "local text");
  EXPECT_EQ(x.kind, DraftKind::NewVersion);
  EXPECT_FALSE(x.conflict);
  // The edit was replaced and not copied: one draft remains.
  EXPECT_EQ(ok(d().list()).size(), 1u);

  // The first call used up the draft, so a second one has nothing to settle and names the cell in
  // its error.
  EXPECT_EQ(coded(resolve_as_version(s(), d(), old)), "NOT_FOUND.local_change addr=R3 u2 v200000002 NL");
}

TEST_F(EditsRemote, NewVersionKeepsDraftsOfNewCells) {
  server_realm(3, "Drei", 2);
  // A pending new anchor stays when a version of it is made.
  const Addr anchor{3, 2, S, Lane::NL};
  // This draft is the only place where the anchor's first version exists. Dropping it as if it
  // were an edit of a stored cell would lose "first".
  ASSERT_TRUE(d().save_pending(anchor, "first", DraftKind::NewAnchor));
  EXPECT_EQ(ok(new_version(s(), &d(), anchor, "second")), (NewCell{{3, 2, S + 1, Lane::NL}, true}));
  EXPECT_EQ(draft_at(anchor).kind, DraftKind::NewAnchor);
  EXPECT_EQ(ok(d().list()).size(), 2u);
}

TEST_F(EditsRemote, KeepMine) {
  server_realm(3, "Drei");
  const Addr a{3, 1, S, Lane::NL};
  ASSERT_TRUE(s().put_text(a, "srv"));
  struct Case {
    const char* name;
    std::optional<std::string> replacement;
    bool kept;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"own text re-based", std::nullopt, true, "mine"},
      {"replacement re-based", std::string("other"), true, "other"},
      {"replacement equal to the server text", std::string("srv"), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_drafts();
    // The base "old" no longer matches the server's "srv", which is the state a conflict leaves.
    // Keeping the draft must replace that base and clear the flag.
    Draft cf = ok(d().save(a, "mine", std::string("old")));
    cf.conflict = true;
    ASSERT_TRUE(d().write(ok(d().row_of(a))->first, cf));
    auto kept = keep_mine(s(), d(), a, c.replacement);
    // Three layers are told apart here: the call may fail, it may succeed without a draft because
    // the text equals the server's, or it returns the re-based draft.
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_EQ(kept->has_value(), c.kept);
    EXPECT_EQ(ok(d().get(a)).has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ((*kept)->text, c.text);
      EXPECT_EQ((*kept)->base, "srv");
      EXPECT_FALSE((*kept)->conflict);
      // What is returned must be the draft as stored, so a caller may show it without reading it
      // again.
      EXPECT_EQ(draft_at(a), **kept);
    }
  }
  clear_drafts();
  EXPECT_EQ(coded(keep_mine(s(), d(), a, std::nullopt)), "NOT_FOUND.local_change addr=R3 u1 v100000000 NL");

  // In a realm created offline there is no server text: the draft loses its
  // base, and an empty replacement drops it.
  ASSERT_TRUE(d().create_local_realm(8, "Reise", {}));
  const Addr off{8, 1, S, Lane::NL};
  ASSERT_TRUE(d().save(off, "mine", std::string("base")));
  auto rebased = ok(keep_mine(s(), d(), off, std::nullopt));
  ASSERT_TRUE(rebased);
  EXPECT_FALSE(rebased->base);
  EXPECT_FALSE(ok(keep_mine(s(), d(), off, std::string(""))));
  EXPECT_FALSE(ok(d().get(off)));
}

// A new version replaces the old version's edit in one commit: whichever
// file sync fails, afterwards either the edit is there unchanged or the new
// version has taken its place; never is the local text gone.
TEST(ResolveAsVersion, FailedSaveKeepsTheEdit) {
  orvtest::TempDir tmp;
  auto s = client_fx::local_session(tmp.path() / "store", store::StoreRole::local);
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->realm_create(5, "Notes"));
  ASSERT_TRUE(s->execute(req::AnchorCreate{.realm = 5, .u = 1, .text = "server"}));
  const Addr a{5, 1, S, Lane::NL};
  const Addr next{5, 1, S + 1, Lane::NL};
  int failed = 0;
  // Each round lets a different sync fail, in a directory of its own that starts with just the
  // edit. Rounds whose number is beyond the syncs the call makes meet no fault and simply succeed.
  for (uint64_t nth = 1; nth <= 12; ++nth) {
    SCOPED_TRACE("sync " + std::to_string(nth) + " fails");
    const fs::path dir = tmp.path() / ("conn" + std::to_string(nth));
    bool resolved = false;
    {
      auto d = Drafts::open(dir);
      ASSERT_TRUE(d) << d.error();
      ASSERT_TRUE(d->save(a, "local", std::string("server")));
      orvdb::platform::FaultFs faults;
      {
        // The faults cover the one call only; the edit was saved before them and the database is
        // reopened after them.
        orvdb::platform::ScopedFs guard(faults);
        faults.fail_nth(orvdb::platform::FaultFs::Op::Sync, nth);
        resolved = resolve_as_version(*s, *d, a).has_value();
      }
    }
    // Opened anew after the first handle is gone, so the checks see what the files hold and not
    // what was in memory.
    auto d = Drafts::open(dir);
    ASSERT_TRUE(d) << d.error();
    const auto all = ok(d->list());
    // One draft in every round: two would mean the new version was saved without the edit being
    // removed, none that the text was lost.
    ASSERT_EQ(all.size(), 1u);
    // A sync that fails after the commit point leaves the new version
    // durable although the call reported the failure.
    const bool replaced = all[0].addr == next;
    // A call that reported success must have its new version on disk. A reported failure allows
    // either state.
    EXPECT_TRUE(replaced || !resolved);
    const Draft want = replaced ? Draft{next, "local", std::nullopt, 0, false, "", DraftKind::NewVersion}
                                : Draft{a, "local", std::string("server"), 0, false, "", DraftKind::Edit};
    EXPECT_EQ(all[0].addr, want.addr);
    EXPECT_EQ(all[0].text, want.text);
    EXPECT_EQ(all[0].base, want.base);
    EXPECT_EQ(all[0].kind, want.kind);
    if (!resolved) ++failed;
    if (!replaced) {
      // Once the file works again the same call succeeds.
      EXPECT_EQ(ok(resolve_as_version(*s, *d, a)), (NewCell{next, true}));
    }
    EXPECT_TRUE(std::move(*d).close());
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Makes sure at least one fault hit the call; otherwise the loop would have tested only the
  // undisturbed path.
  EXPECT_GT(failed, 0);
  EXPECT_TRUE(std::move(*s).close());
}

TEST(KnownTopVersion, MatchesRealmUAndAnchor) {
  // The drafts at 2 * S + 9 in u-Bahn 3 and in realm 2 are decoys: counted by mistake, they would
  // raise the first answer from 5 to 10. The highest match comes first in the list, so the last
  // match cannot pass for the largest.
  const std::vector<Draft> drafts = {
      Draft{{1, 2, 2 * S + 4, Lane::NR}, "", std::nullopt, 0, false, "", DraftKind::Edit},
      Draft{{1, 2, 2 * S + 1, Lane::NL}, "", std::nullopt, 0, false, "", DraftKind::NewVersion},
      Draft{{1, 2, 3 * S + 9, Lane::NL}, "", std::nullopt, 0, false, "", DraftKind::Edit},
      Draft{{1, 3, 2 * S + 9, Lane::NL}, "", std::nullopt, 0, false, "", DraftKind::Edit},
      Draft{{2, 2, 2 * S + 9, Lane::NL}, "", std::nullopt, 0, false, "", DraftKind::Edit},
  };
  // The remainder of v over S is 4, and versions count from 1, so the answer is 5; the draft is on
  // lane NR, which makes no difference.
  EXPECT_EQ(known_top_version(drafts, 1, 2, 2), 5u);
  EXPECT_EQ(known_top_version(drafts, 1, 2, 3), 10u);
  EXPECT_EQ(known_top_version(drafts, 1, 2, 1), 0u);
  EXPECT_EQ(known_top_version({}, 1, 2, 2), 0u);
}

}  // namespace
}  // namespace orvalin::drafts
