// Creating, naming and deleting content, and settling conflicts and realms
// created offline, per session mode against a real server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "core/client/sync.h"
#include "desktop/commands/content/content.h"
#include "desktop/core/desktop_testutil.h"
#include "desktop/core/sync_cmds.h"

namespace orvalin::desktop {
namespace {

using model::Addr;
using model::Lane;
using testutil::key_of;

// Distance between the positions of neighbouring anchors. Versions are counted in the digits below
// it: the second anchor starts at 200000000 and its next version is 200000001.
constexpr uint64_t kChS = 100000000;

class ChangesFx : public testutil::DesktopServerFx {
 protected:
  // Gives "none" both when the query fails and when no session is open, so a comparison with a
  // mode name fails in either case.
  std::string mode() {
    auto info = session_info(state());
    return info && *info ? (*info)->mode : std::string("none");
  }
  // The first of the three counts is the number of drafts; ConflictsEndToEnd sees {2, 2, 0} for
  // two drafts that are both in conflict.
  uint64_t drafts_now() { return local_count(state()).value()[0]; }
  // The synchronisation over the session's own drafts and session.
  drafts::SyncResult sync_now() {
    // The drafts are locked before the session, the same order as in cell_load. Some tests call
    // this while another thread saves, and taking the two in opposite orders could deadlock. Both
    // stay held for the whole synchronisation.
    auto d = state().drafts.lock();
    auto s = state().session.lock();
    EXPECT_TRUE(d && **d && s && **s);
    auto r = drafts::sync(***s, ***d);
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : drafts::SyncResult{};
  }
  // The server's realm names, as its own computer lists them.
  std::string server_realm_name(uint64_t realm) {
    // A failed listing gives "?" and an unknown realm gives the empty string, so a failed
    // comparison shows which of the two happened.
    auto listed = server_side().realms();
    if (!listed) return "?";
    for (const auto& [n, name] : *listed) {
      if (n == realm) return name;
    }
    return "";
  }
};

// Compares the code and not the key, because a key can carry a detail after a dot, as in
// "NOT_CONNECTED.rename". One test demands such an error after the server stops, another tolerates
// it while synchronising in a loop.
bool lost_connection(const CmdError& err) {
  return err.code == "IO_ERROR" || err.code == "TLS_ERROR" || err.code == "NOT_CONNECTED" ||
         err.code == "MAINTENANCE";
}

// Refusals that come before anything is created, in every writable mode.
TEST_F(ChangesFx, TextAndMetaAnchorRefusalsComeFirst) {
  // The session is not closed between the passes: opening the next mode takes over from the one
  // before, and the check of mode() below makes sure that it did.
  for (const char* m : {"single", "server", "client", "offline"}) {
    SCOPED_TRACE(m);
    const std::string want = m;
    if (want == "single") {
      ASSERT_EQ(key_of(open_single()), "ok");
      ASSERT_EQ(key_of(realm_create(state(), 3, "drei", std::nullopt)), "ok");
    } else if (want == "server") {
      ASSERT_EQ(key_of(open_hosted()), "ok");
    } else if (want == "client") {
      ASSERT_EQ(key_of(connect_client()), "ok");
    } else {
      ASSERT_EQ(key_of(go_offline()), "ok");
    }
    ASSERT_EQ(mode(), want);
    // The journal head and the number of drafts are noted before the refusals and compared after
    // them. Together they show that a refused call wrote neither to the store nor to the drafts.
    const uint64_t head = session_info(state()).value()->journal_head;
    const uint64_t drafts_before = drafts_now();
    EXPECT_EQ(key_of(anchor_new(state(), 3, 1, "")), "INVALID.anchor_needs_text");
    // Position 5 lies below the first anchor at 100000000. The text is not empty, so the refusal
    // can only come from the position; the next line turns this round, with a good position and an
    // empty text.
    EXPECT_EQ(key_of(version_new(state(), Addr{3, 1, 5, Lane::NL}, "text")), "INVALID.meta_anchor_versions");
    EXPECT_EQ(key_of(version_new(state(), Addr{3, 1, kChS, Lane::NL}, "")), "INVALID.version_needs_text");
    EXPECT_EQ(session_info(state()).value()->journal_head, head);
    EXPECT_EQ(drafts_now(), drafts_before);
  }
  ASSERT_EQ(key_of(close_session(state())), "ok");
  // The arguments are now acceptable ones, so the missing session is the reason left for refusing.
  EXPECT_EQ(key_of(anchor_new(state(), 3, 1, "t")), "NOT_AVAILABLE.no_session");
  EXPECT_EQ(key_of(realm_create(state(), 0, "x", std::nullopt)), "NOT_AVAILABLE.no_session");
}

// Without drafts every creation is one operation of the store or server.
TEST_F(ChangesFx, CreatingAndNamingWithoutDrafts) {
  for (bool hosted : {false, true}) {
    SCOPED_TRACE(hosted ? "hosted" : "single");
    ASSERT_EQ(key_of(hosted ? open_hosted() : open_single()), "ok");
    // The new single-user store is empty, so 3 is free there. The hosted server already has realm
    // 3, which other tests use without creating it, so that pass takes 12.
    const uint64_t number = hosted ? 12 : 3;
    auto made = realm_create(state(), number, "neu", std::nullopt);
    ASSERT_TRUE(made) << made.error().key;
    EXPECT_EQ(made->to_json().dump(), "{\"fallback\":false,\"place\":\"stored\",\"realm\":" + std::to_string(number) + "}");
    // Compares the 11 letters of "REALM_TAKEN" and ignores whatever detail the key carries after
    // them.
    EXPECT_EQ(key_of(realm_create(state(), number, "anders", std::nullopt)).substr(0, 11), "REALM_TAKEN");
    // The escape ends after 01 because "n" is not a hexadecimal digit. A following letter from a
    // to f would be read as part of the escape and change the character under test.
    EXPECT_EQ(key_of(realm_create(state(), 0, "bad\x01name", std::nullopt)), "INVALID.name_control");
    auto u = ubahn_create(state(), number, "linie", "Lange Linie");
    ASSERT_TRUE(u) << u.error().key;
    auto anchor = anchor_new(state(), number, *u, "erster");
    ASSERT_TRUE(anchor) << anchor.error().key;
    // The first anchor of an empty u-Bahn gets the position 100000000, not 0.
    EXPECT_EQ(anchor->v, kChS);
    EXPECT_FALSE(anchor->pending);
    // The address names the right lane, yet the text turns up in nl of the second row below: the
    // address picks the anchor, and the new version's text goes to the left lane.
    auto version = version_new(state(), Addr{number, *u, kChS, Lane::NR}, "zweite");
    ASSERT_TRUE(version) << version.error().key;
    EXPECT_EQ(version->to_json().dump(), "{\"pending\":false,\"v\":" + std::to_string(kChS + 1) + "}");
    auto listed = anchors(state(), number, *u);
    ASSERT_TRUE(listed);
    // The list has a row for the anchor at 100000000 and another for its version at 100000001. The
    // u-Bahn's row further down counts both as one anchor.
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].nl, "erster");
    EXPECT_EQ((*listed)[1].nl, "zweite");
    EXPECT_EQ(key_of(realm_names(state(), number, "umbenannt", "Lang")), "ok");
    EXPECT_EQ(key_of(ubahn_names(state(), number, *u, "kurz", "lang")), "ok");
    auto rows = ubahns(state(), number);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->back().short_, "kurz");
    EXPECT_EQ(rows->back().anchors, 1u);
  }
  // The single-user pass never touched the server, so this checks the hosted pass: realm 12 was
  // created as "neu" and then renamed.
  EXPECT_EQ(server_realm_name(12), "umbenannt");
}

TEST_F(ChangesFx, CreatingAndNamingInAClient) {
  ASSERT_EQ(key_of(connect_client()), "ok");
  ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
  // New anchors and versions wait as pending drafts; the server is unchanged.
  ASSERT_TRUE(server_side().put_text(Addr{3, 1, kChS, Lane::NL}, "eins"));
  // "eins" was written after the pull above, so the mirror may not have it yet. The expected
  // position of 200000000 shows that the call takes the server's latest anchors into account
  // before it picks a number.
  auto anchor = anchor_new(state(), 3, 1, "neu");
  ASSERT_TRUE(anchor) << anchor.error().key;
  EXPECT_EQ(anchor->v, 2 * kChS);
  EXPECT_TRUE(anchor->pending);
  auto version = version_new(state(), Addr{3, 1, kChS, Lane::NL}, "zweite");
  ASSERT_TRUE(version) << version.error().key;
  EXPECT_EQ(version->v, kChS + 1);
  EXPECT_TRUE(version->pending);
  EXPECT_EQ(server_side().anchors(3, 1).value().size(), 1u);
  EXPECT_TRUE(cell_load(state(), Addr{3, 1, 2 * kChS, Lane::NL})->local->pending);

  // Realms, u-Bahns and names go to the server.
  auto made = realm_create(state(), 0, "Neues", std::string("Lang"));
  ASSERT_TRUE(made) << made.error().key;
  // The place tells where the realm was made: "stored" in a session without drafts, "server"
  // through a client, and "local" when it exists in the drafts alone.
  EXPECT_EQ(made->place, "server");
  EXPECT_FALSE(made->fallback);
  EXPECT_EQ(server_realm_name(made->realm), "Neues");
  // Creating a realm through the client also subscribes the client to it, with no separate call.
  EXPECT_TRUE(drafts_db()->is_subscribed(made->realm).value());
  auto u = ubahn_create(state(), 3, "linie", "");
  ASSERT_TRUE(u) << u.error().key;
  EXPECT_EQ(key_of(ubahn_names(state(), 3, *u, "kurz", "")), "ok");
  EXPECT_EQ(key_of(realm_names(state(), 3, "dreier", "")), "ok");
  EXPECT_EQ(server_realm_name(3), "dreier");

  // A realm created offline and not yet sent holds its name, in any case.
  ASSERT_TRUE(drafts_db()->create_local_realm(40, "Reise", {}));
  // The blanks around the name do not count either: "  rEISE " still collides with "Reise". The
  // next line takes a new name but the held number 40, so name and number are shown to be reserved
  // separately.
  EXPECT_EQ(key_of(realm_create(state(), 0, "  rEISE ", std::nullopt)), "NAME_TAKEN.local_pending");
  EXPECT_EQ(key_of(realm_create(state(), 40, "anders", std::nullopt)), "REALM_TAKEN.local_pending");
}

TEST_F(ChangesFx, CreatingOffline) {
  ASSERT_EQ(key_of(go_offline()), "ok");
  // The number 0 asks the command to choose one, so the steps below use made->realm instead of a
  // fixed number.
  auto made = realm_create(state(), 0, "lokal", std::nullopt);
  ASSERT_TRUE(made) << made.error().key;
  EXPECT_EQ(made->place, "local");
  EXPECT_FALSE(made->fallback);
  auto u = ubahn_create(state(), made->realm, "linie", "");
  ASSERT_TRUE(u) << u.error().key;
  auto anchor = anchor_new(state(), made->realm, *u, "text");
  ASSERT_TRUE(anchor) << anchor.error().key;
  EXPECT_FALSE(anchor->pending);  // travels with its realm
  // Realm 3 belongs to the server and was not made offline. New u-Bahns and new names there are
  // refused and not kept for later, unlike the u-Bahn made above in the local realm.
  EXPECT_EQ(key_of(ubahn_create(state(), 3, "x", "")), "NOT_CONNECTED.ubahn_create");
  EXPECT_EQ(key_of(realm_names(state(), 3, "x", "")), "NOT_CONNECTED.rename");
  EXPECT_EQ(key_of(ubahn_names(state(), 3, 1, "x", "")), "NOT_CONNECTED.rename");
  EXPECT_EQ(mode(), "offline");
}

// The server goes away under a client: anchors are refused rather than
// guessed, and a new realm is made locally with the session turned offline.
TEST_F(ChangesFx, ClientWhoseServerStopped) {
  ASSERT_EQ(key_of(connect_client()), "ok");
  ASSERT_TRUE(server_side().put_text(Addr{3, 1, kChS, Lane::NL}, "eins"));
  // Stops the server while the client's session stays open, so the commands below find out about
  // the loss by themselves.
  running_.reset();
  auto anchor = anchor_new(state(), 3, 1, "neu");
  ASSERT_FALSE(anchor);
  EXPECT_TRUE(lost_connection(anchor.error())) << anchor.error().key;
  // The refusal must come before a draft is written, or a later synchronisation could send an
  // anchor under a number the server has already given out.
  EXPECT_EQ(drafts_now(), 0u);
  auto made = realm_create(state(), 0, "notfall", std::nullopt);
  ASSERT_TRUE(made) << made.error().key;
  EXPECT_EQ(made->place, "local");
  // Tells this case from CreatingOffline, where the place is also "local" but fallback is false
  // because the session was offline before the call.
  EXPECT_TRUE(made->fallback);
  EXPECT_EQ(mode(), "offline");
  auto rows = realms(state());
  ASSERT_TRUE(rows) << rows.error().key;
  // Searches by name because the number was chosen by the call; it is then compared with the one
  // the call reported.
  auto local = std::find_if(rows->begin(), rows->end(), [](const RealmRow& r) { return r.name == "notfall"; });
  ASSERT_NE(local, rows->end());
  EXPECT_EQ(local->realm, made->realm);
  EXPECT_EQ(local->place, "local");
  EXPECT_EQ(local->state, "pending");
}

// A realm made locally because the server went away during the call takes
// a number the mirror does not know already.
TEST_F(ChangesFx, FallbackRealmMissesTheMirrorsRealms) {
  local(protocol::req::RealmCreate{.realm = 1, .name = "eins", .long_ = ""});
  local(protocol::req::GrantSet{.user = std::string(testutil::kUser), .realm = 1, .read = true, .write = true});
  ASSERT_EQ(key_of(connect_client()), "ok");
  auto before = realms(state());
  ASSERT_TRUE(before) << before.error().key;
  // Makes sure that the client knew realm 1 before the server stopped. Without it the comparison
  // of the numbers below would prove little.
  ASSERT_TRUE(std::any_of(before->begin(), before->end(), [](const RealmRow& r) { return r.realm == 1; }));
  running_.reset();
  auto made = realm_create(state(), 0, "notfall", std::nullopt);
  ASSERT_TRUE(made) << made.error().key;
  EXPECT_TRUE(made->fallback);
  for (const RealmRow& r : *before) EXPECT_NE(made->realm, r.realm) << r.name;
  auto rows = realms(state());
  ASSERT_TRUE(rows) << rows.error().key;
  for (const RealmRow& r : *rows) EXPECT_FALSE(r.shadowed) << r.realm;
}

// Takes two drafts through a conflict and settles them in the two possible ways. One keeps the
// local text for the same cell, the other moves it to a new version and leaves the cell to the
// server. The second synchronisation then has to send both without a new conflict.
TEST_F(ChangesFx, ConflictsEndToEnd) {
  const Addr kept{3, 1, kChS, Lane::NL};
  const Addr versioned{3, 1, 2 * kChS, Lane::NL};
  session::Session server = server_side();
  ASSERT_TRUE(server.put_text(kept, "base"));
  ASSERT_TRUE(server.put_text(versioned, "base 2"));
  ASSERT_EQ(key_of(connect_client()), "ok");
  ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
  ASSERT_EQ(cell_save(state(), kept, "mine", std::string("base")).value().kind, "local");
  ASSERT_EQ(cell_save(state(), versioned, "mine 2", std::string("base 2")).value().kind, "local");
  // Another party changes both cells on the server.
  ASSERT_TRUE(server.put_text(kept, "theirs"));
  ASSERT_TRUE(server.put_text(versioned, "theirs 2"));
  // Taken after both writes on the server and before the synchronisation, so the time shown in the
  // conflict must not be later than this: it belongs to the server's write and not to the moment
  // the conflict was found.
  const uint64_t before_ms = model::now_ms();
  drafts::SyncResult first = sync_now();
  EXPECT_EQ(first.conflicts.size(), 2u);
  EXPECT_EQ(local_count(state()).value(), (std::array<uint64_t, 3>{2, 2, 0}));

  auto view = cell_conflict(state(), kept);
  ASSERT_TRUE(view) << view.error().key;
  EXPECT_EQ(view->server_text, "theirs");
  EXPECT_EQ(view->server_user, std::string(server::testutil::kAdmin));
  ASSERT_TRUE(view->server_ts_ms);
  EXPECT_LE(*view->server_ts_ms, before_ms);
  EXPECT_EQ(view->local_text, "mine");
  EXPECT_EQ(view->base, "base");
  EXPECT_TRUE(cell_load(state(), kept)->local->conflict);

  // Keep mine: re-based on the server's text; the next sync writes it.
  EXPECT_EQ(conflict_keep(state(), kept, std::nullopt).value(), true);
  // With no text given, "mine" is kept and its base moves from "base" to "theirs". The base then
  // equals what the server holds, which is why the next synchronisation accepts the write.
  auto local = cell_load(state(), kept)->local;
  ASSERT_TRUE(local);
  EXPECT_EQ(local->base, "theirs");
  EXPECT_FALSE(local->conflict);
  // As a new version: a pending version of the same anchor.
  auto row = conflict_as_version(state(), versioned);
  ASSERT_TRUE(row) << row.error().key;
  // The cell belongs to the anchor at 200000000, so the version made from its draft is 200000001.
  EXPECT_EQ(row->v, 2 * kChS + 1);
  EXPECT_TRUE(row->pending);
  // The draft left the old cell when it became a version. If it stayed, the next synchronisation
  // would meet the same conflict again.
  EXPECT_FALSE(cell_load(state(), versioned)->local);

  drafts::SyncResult second = sync_now();
  EXPECT_TRUE(second.conflicts.empty());
  EXPECT_EQ(server.get_text(kept).value(), "mine");
  EXPECT_EQ(server.get_text(versioned).value(), "theirs 2");
  EXPECT_EQ(server.get_text(Addr{3, 1, 2 * kChS + 1, Lane::NL}).value(), "mine 2");
  EXPECT_EQ(drafts_now(), 0u);

  // Keeping a text equal to the server's leaves nothing to send.
  ASSERT_EQ(cell_save(state(), kept, "again", std::string("mine")).value().kind, "local");
  // The result tells whether a draft is left to send. It was true above; here the given text
  // "mine" equals the server's, so the draft goes and the answer is false.
  EXPECT_EQ(conflict_keep(state(), kept, std::string("mine")).value(), false);
  EXPECT_FALSE(cell_load(state(), kept)->local);
  // Discarding: true once, then false.
  ASSERT_EQ(cell_save(state(), kept, "again", std::string("mine")).value().kind, "local");
  EXPECT_EQ(local_discard(state(), kept).value(), true);
  EXPECT_EQ(local_discard(state(), kept).value(), false);
  // Both commands need a draft at the address, and the one before was just discarded. They report
  // its absence under different keys.
  EXPECT_EQ(key_of(cell_conflict(state(), kept)), "NOT_FOUND.local_change_here");
  EXPECT_EQ(key_of(conflict_keep(state(), kept, std::nullopt)), "NOT_FOUND.local_change");

  // A cell never written on the server: no server text, user or time.
  const Addr fresh{3, 1, 7 * kChS, Lane::NR};
  // This draft has not been synchronised and is not marked as a conflict. cell_conflict still
  // answers, because a draft at the address is enough for it.
  ASSERT_EQ(cell_save(state(), fresh, "new", std::nullopt).value().kind, "local");
  auto none = cell_conflict(state(), fresh);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->to_json().dump(),
            "{\"base\":null,\"local_text\":\"new\",\"server_text\":null,\"server_ts_ms\":null,\"server_user\":null}");
}

TEST_F(ChangesFx, WithoutDraftsTheLocalWorkCommandsRefuse) {
  ASSERT_EQ(key_of(open_single()), "ok");
  const Addr a{3, 1, kChS, Lane::NL};
  EXPECT_EQ(key_of(cell_conflict(state(), a)), "NOT_AVAILABLE.client_only");
  EXPECT_EQ(key_of(conflict_keep(state(), a, std::nullopt)), "NOT_AVAILABLE.client_only");
  EXPECT_EQ(key_of(conflict_as_version(state(), a)), "NOT_AVAILABLE.client_only");
  EXPECT_EQ(key_of(local_realm_drop(state(), 7)), "NOT_AVAILABLE.client_only");
  EXPECT_EQ(key_of(local_realm_state(state(), 7, true)), "NOT_AVAILABLE.client_only");
  EXPECT_EQ(key_of(local_realm_accept(state(), 7, 8, "x")), "NOT_AVAILABLE.client_only");
  // Discarding does not refuse like the commands above: without drafts there is nothing to remove,
  // which is the same answer as for a cell that has no draft.
  EXPECT_EQ(local_discard(state(), a).value(), false);
  ASSERT_EQ(key_of(close_session(state())), "ok");
  // With no session open the missing session is reported, not the missing drafts.
  EXPECT_EQ(key_of(local_realm_accept(state(), 7, 8, "x")), "NOT_AVAILABLE.no_session");
}

TEST_F(ChangesFx, OfflineRealmCommands) {
  ASSERT_EQ(key_of(go_offline()), "ok");
  ASSERT_TRUE(drafts_db()->create_local_realm(30, "reise", {}));
  ASSERT_TRUE(drafts_db()->save(Addr{30, 1, kChS, Lane::NL}, "text", std::nullopt));
  // A realm of 0 marks a step that must fail, and its outcome is then an error key. Otherwise the
  // outcome is the state of the returned row and realm is its number after the step.
  struct Step {
    const char* name;
    std::function<CmdResult<RealmRow>()> run;
    const char* outcome;  // state of the row, or the error key
    uint64_t realm;
  };
  // The steps share one realm, so their order matters. The first sets it to "local_only", the
  // second must bring it back to "pending", and the last moves it from 30 to 33, after which no
  // step could find it under 30.
  const Step steps[] = {
      {"keep", [&] { return local_realm_state(state(), 30, true); }, "local_only", 30},
      {"retry", [&] { return local_realm_state(state(), 30, false); }, "pending", 30},
      {"not local", [&] { return local_realm_state(state(), 31, true); }, "NOT_FOUND.local_realm", 0},
      {"accept a free number", [&] { return local_realm_accept(state(), 30, 33, "reise neu"); }, "pending", 33},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    CmdResult<RealmRow> r = s.run();
    if (s.realm == 0) {
      EXPECT_EQ(key_of(r), s.outcome);
      continue;
    }
    ASSERT_TRUE(r) << r.error().key;
    EXPECT_EQ(r->state, s.outcome);
    EXPECT_EQ(r->realm, s.realm);
    EXPECT_EQ(r->place, "local");
  }
  // The drafts moved along with the number.
  EXPECT_EQ(cell_load(state(), Addr{33, 1, kChS, Lane::NL})->local->text, "text");
  // A number another offline realm holds is refused with a suggestion;
  // nothing moves.
  ASSERT_TRUE(drafts_db()->create_local_realm(34, "andere", {}));
  // Realm 33 is the caller's own and 34 is held by the other one. The check of 33 below shows that
  // the refusal left the realm under its old number.
  auto taken = local_realm_accept(state(), 33, 34, "reise");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().key.substr(0, 11), "REALM_TAKEN");
  EXPECT_FALSE(taken.error().params.empty());
  EXPECT_TRUE(drafts_db()->is_local_realm(33).value());
  // True tells that a realm was removed, so the second call finds none. Its drafts go with it, as
  // the last line shows for the cell that moved from 30 to 33.
  EXPECT_EQ(local_realm_drop(state(), 33).value(), true);
  EXPECT_EQ(local_realm_drop(state(), 33).value(), false);
  EXPECT_FALSE(cell_load(state(), Addr{33, 1, kChS, Lane::NL})->local);
}

// A number the server has (as the client knows it) is refused with the
// next free number as suggestion.
TEST_F(ChangesFx, AcceptAgainstTheServersRealms) {
  ASSERT_EQ(key_of(connect_client()), "ok");
  ASSERT_TRUE(drafts_db()->create_local_realm(30, "reise", {}));
  auto taken = local_realm_accept(state(), 30, 3, "reise");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().key.substr(0, 11), "REALM_TAKEN");
  EXPECT_TRUE(drafts_db()->is_local_realm(30).value());
}

TEST_F(ChangesFx, ContentDelete) {
  // The kind must match letter for letter, and it is checked before the session: no session is
  // open here, yet "Anchor" is reported as a bad field, and only "anchor" gets as far as the
  // missing session.
  EXPECT_EQ(key_of(content_delete(state(), "Anchor", 3, 1, 1, true)), "BAD_REQUEST.field_missing");
  EXPECT_EQ(content_delete(state(), "Anchor", 3, 1, 1, true).error().params.at("field"), "what");
  EXPECT_EQ(key_of(content_delete(state(), "anchor", 3, 1, 1, true)), "NOT_AVAILABLE.no_session");

  ASSERT_EQ(key_of(open_hosted()), "ok");
  ASSERT_EQ(key_of(anchor_new(state(), 3, 1, "eins")), "ok");
  ASSERT_EQ(key_of(version_new(state(), Addr{3, 1, kChS, Lane::NL}, "zwei")), "ok");
  // Anchor 1 now has "eins" at 100000000 and, in its version at 100000001, "zwei" on the left and
  // "rechts" on the right. Anchor 2 follows with "drei". The counts below come from these four
  // cells.
  ASSERT_EQ(key_of(cell_save(state(), Addr{3, 1, kChS + 1, Lane::NR}, "rechts", std::nullopt)), "ok");
  ASSERT_EQ(key_of(anchor_new(state(), 3, 1, "drei")), "ok");
  const uint64_t head = session_info(state()).value()->journal_head;
  // The last number is the anchor's, not a position. Anchor 1 has two left cells, one right cell
  // and two versions; anchors and cells stay 0, as those counts are filled for larger deletions.
  auto dry = content_delete(state(), "anchor", 3, 1, 1, true);
  ASSERT_TRUE(dry) << dry.error().key;
  EXPECT_EQ(dry->to_json().dump(), "{\"anchors\":0,\"cells\":0,\"nl\":2,\"nr\":1,\"ubahns\":0,\"versions\":2}");
  // Asking again must give the same counts, and the journal head must stand still. A dry run that
  // removed something would fail both checks.
  EXPECT_EQ(content_delete(state(), "anchor", 3, 1, 1, true).value().to_json(), dry->to_json());
  EXPECT_EQ(session_info(state()).value()->journal_head, head);
  // For a u-Bahn the anchors and cells are counted instead: two anchors with the cells "eins",
  // "zwei", "rechts" and "drei", while versions stays 0.
  auto u_dry = content_delete(state(), "ubahn", 3, 1, 0, true);
  ASSERT_TRUE(u_dry);
  EXPECT_EQ(u_dry->anchors, 2u);
  EXPECT_EQ(u_dry->cells, 4u);
  EXPECT_EQ(u_dry->versions, 0u);
  // The content is still complete: two rows for the versions of anchor 1 and one for anchor 2.
  EXPECT_EQ(anchors(state(), 3, 1).value().size(), 3u);

  // Through a client the server deletes, and the mirror follows.
  ASSERT_EQ(key_of(connect_client()), "ok");
  ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
  auto done = content_delete(state(), "anchor", 3, 1, 1, false);
  ASSERT_TRUE(done) << done.error().key;
  EXPECT_EQ(done->versions, 2u);
  EXPECT_EQ(server_side().anchors(3, 1).value().size(), 1u);
  auto realm_dry = content_delete(state(), "realm", 3, 0, 0, true);
  ASSERT_TRUE(realm_dry) << realm_dry.error().key;
  // After anchor 1 is gone, the realm has one u-Bahn and the single cell "drei". Counts that still
  // included the deleted anchor would give four cells.
  EXPECT_EQ(realm_dry->ubahns, 1u);
  EXPECT_EQ(realm_dry->cells, 1u);

  // Offline, a mirror folder and a backup refuse even a dry run.
  ASSERT_EQ(key_of(go_offline()), "ok");
  // Anchor 2 still exists on the server, so the refusal comes from the session's mode and not from
  // a missing anchor.
  EXPECT_EQ(key_of(content_delete(state(), "anchor", 3, 1, 2, true)), "NOT_CONNECTED.delete");
  ASSERT_EQ(key_of(open_conn_mirror()), "ok");
  EXPECT_EQ(key_of(content_delete(state(), "ubahn", 3, 1, 0, true)), "NOT_CONNECTED.delete");
  // Creates the store's folder first, because the next line opens that same folder as a backup.
  ASSERT_EQ(key_of(open_single("arch")), "ok");
  ASSERT_EQ(key_of(open_archive_at(tmp_ / "arch")), "ok");
  EXPECT_EQ(key_of(content_delete(state(), "realm", 3, 0, 0, true)), "NOT_CONNECTED.delete");
  // An empty u-Bahn: nothing to empty.
  ASSERT_EQ(key_of(open_single("leer")), "ok");
  ASSERT_EQ(key_of(realm_create(state(), 3, "drei", std::nullopt)), "ok");
  EXPECT_EQ(content_delete(state(), "ubahn", 3, 1, 0, true).value().to_json().dump(),
            "{\"anchors\":0,\"cells\":0,\"nl\":0,\"nr\":0,\"ubahns\":0,\"versions\":0}");
}

// Saves and new anchors of one thread while another pulls the mirror and
// synchronises (the client watcher runs too): every text reaches the server.
TEST_F(ChangesFx, SavesAndCreationsWhileSyncing) {
  // Eight anchors exist before the threads start. The saves fill their right lanes, which are
  // still empty on the server, so a null base is correct and no save runs into a conflict.
  constexpr int kTurns = 8;
  for (int i = 0; i < kTurns; ++i) {
    ASSERT_TRUE(server_side().put_text(Addr{3, 1, (i + 1) * kChS, Lane::NL}, "left " + std::to_string(i)));
  }
  ASSERT_EQ(key_of(connect_client()), "ok");
  ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
  // Runs alongside the saves below. The two threads share the drafts and the session and meet at
  // their locks; sync_now reports its own failures, so its result can be dropped.
  std::thread syncer([&] {
    for (int i = 0; i < kTurns; ++i) {
      EXPECT_EQ(key_of(pull_mirror(state())), "ok");
      (void)sync_now();
    }
  });
  for (int i = 0; i < kTurns; ++i) {
    const Addr cell{3, 1, (i + 1) * kChS, Lane::NR};
    EXPECT_EQ(key_of(cell_save(state(), cell, "right " + std::to_string(i), std::nullopt)), "ok");
    auto anchor = anchor_new(state(), 3, 1, "anchor " + std::to_string(i));
    ASSERT_TRUE(anchor) << anchor.error().key;
    // The existing anchors end at 8 * 100000000, so a new one must lie above 800000000. A smaller
    // number would collide with a text already on the server.
    EXPECT_GT(anchor->v, kTurns * kChS);
  }
  // The syncer may finish its turns before the last saves are made. One more synchronisation after
  // the join sends what it missed, and only then must the number of drafts be 0.
  syncer.join();
  (void)sync_now();
  EXPECT_EQ(drafts_now(), 0u);
  session::Session server = server_side();
  auto listed = server.anchors(3, 1);
  ASSERT_TRUE(listed);
  // The texts are collected without their positions, because the numbers given to the new anchors
  // are not fixed in advance.
  std::set<std::string> lines;
  for (const session::Anchor& a : *listed) {
    if (a.nl) lines.insert(*a.nl);
    if (a.nr) lines.insert(*a.nr);
  }
  for (int i = 0; i < kTurns; ++i) {
    EXPECT_TRUE(lines.count("anchor " + std::to_string(i))) << i;
    EXPECT_TRUE(lines.count("right " + std::to_string(i))) << i;
  }
}

// The pane saves and creates while sync_all runs over and over and the
// watcher pulls the server's own writes into the mirror (the
// ThreadSanitizer run's case): nothing of the pane or the server is lost.
TEST_F(ChangesFx, SavesAndCreationsWhileTheWatcherPullsAndSyncAllRuns) {
  // The server, the pane's saves and the pane's new anchors work in separate u-Bahns, so they
  // never write the same cell. That is why the last synchronisation may expect no conflicts at
  // all.
  server_ubahn(3, "fremd");  // u 1: the server's own writes
  server_ubahn(3, "pane");   // u 2: the pane's saves
  server_ubahn(3, "neu");    // u 3: the pane's new anchors
  ASSERT_EQ(key_of(connect_client()), "ok");
  ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
  constexpr int kRounds = 12;

  // The flag is atomic because one thread sets it while another reads it. The error lists and the
  // set of numbers need no lock: one thread fills each of them, and they are read after the joins.
  std::atomic<bool> pane_done{false};
  std::vector<std::string> pane_errors;
  std::set<uint64_t> created;
  std::thread pane([&] {
    for (int i = 0; i < kRounds; ++i) {
      const Addr a{3, 2, kChS * uint64_t(i + 1), Lane::NL};
      auto saved = cell_save(state(), a, "pane " + std::to_string(i), std::nullopt);
      if (!saved) pane_errors.push_back(saved.error().key);
      auto made = anchor_new(state(), 3, 3, "new " + std::to_string(i));
      if (!made) {
        pane_errors.push_back(made.error().key);
      } else {
        created.insert(made->v);
      }
    }
    // Set after the last save and creation, so sync_all keeps running for the pane's whole work.
    // The last drafts may still miss its final pass.
    pane_done = true;
  });
  std::vector<std::string> sync_errors;
  std::thread syncer([&] {
    while (!pane_done) {
      auto r = sync_all(state(), false);
      // A lost connection is tolerated here, since the loop tries again while the pane works.
      // Other errors are kept and fail the test after the join.
      if (!r && !lost_connection(r.error())) sync_errors.push_back(r.error().key);
    }
  });
  // The server's own writes wake the watcher, which pulls them in.
  session::Session server = server_side();
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(server.put_text(Addr{3, 1, kChS * uint64_t(i + 1), Lane::NL}, "server " + std::to_string(i)));
  }
  pane.join();
  syncer.join();
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(pane_errors.empty()) << pane_errors.front();
  EXPECT_TRUE(sync_errors.empty()) << sync_errors.front();
  // The numbers are kept in a set, so two anchors given the same number would leave it with fewer
  // than 12 entries.
  EXPECT_EQ(created.size(), size_t(kRounds));  // each new anchor its own number

  // A last synchronisation hands over whatever is left.
  auto last = sync_all(state(), false);
  ASSERT_TRUE(last) << last.error().key;
  EXPECT_TRUE(last->conflicts.empty());
  EXPECT_TRUE(last->failed.empty());
  EXPECT_EQ(local_count(state()).value()[0], 0u);
  for (int i = 0; i < kRounds; ++i) {
    auto got = server.get_text(Addr{3, 2, kChS * uint64_t(i + 1), Lane::NL});
    // Checks two things: that the read succeeded, and that the cell has a text. The line below
    // needs both.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, "pane " + std::to_string(i));
  }
  // Every anchor the pane made exists on the server, each under its own number.
  auto listed = anchors(state(), 3, 3);
  ASSERT_TRUE(listed) << listed.error().key;
  std::set<std::string> nl_texts;
  for (const AnchorRow& row : *listed) {
    if (row.nl) nl_texts.insert(*row.nl);
  }
  for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(nl_texts.count("new " + std::to_string(i))) << i;
  // Exactly 12 rows: together with the texts checked above, this rules out an anchor that was sent
  // twice under different numbers.
  EXPECT_EQ(listed->size(), size_t(kRounds));
  // And the mirror holds the server's writes.
  auto mirrored = anchors(state(), 3, 1);
  ASSERT_TRUE(mirrored);
  // One row for each of the server's 12 writes, read through the client's own session.
  EXPECT_EQ(mirrored->size(), size_t(kRounds));
}

}  // namespace
}  // namespace orvalin::desktop
