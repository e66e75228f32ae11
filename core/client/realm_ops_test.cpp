/*
 * Runs the realm and u-Bahn operations against a live server, a stopped server, no session, a
 * mirror and a scripted peer. The fixture tests call an operation and then look at both sides, the
 * server's realm list and the drafts database, so that a write on the wrong side shows up as well
 * as a wrong result. Several tests loop over a table of cases within one database; they either
 * clear the offline realms at the start of each pass or rely on refused calls leaving nothing
 * behind.
 */
#include "core/client/realm_ops.h"

#include <gtest/gtest.h>

#include "core/client/remote_testutil.h"
#include "core/net/peer_testutil.h"
#include "core/store/error_testutil.h"
#include "core/store/store.h"
#include "testing/testing.h"

namespace orvalin::drafts {
namespace {

using client_fx::ok;
using error_test::coded;
using error_test::key_of;
using model::Addr;
using model::Lane;
namespace req = protocol::req;

// Null both for a failed call and for a realm made on the server; the callers' messages tell the
// two apart.
const CreatedRealm::Offline* offline_of(const Result<CreatedRealm>& r) {
  return r ? std::get_if<CreatedRealm::Offline>(&r->v) : nullptr;
}

class RealmOps : public client_fx::RemoteFx {
 protected:
  // Read from the server through the session, so it shows what really arrived there and needs a
  // running server.
  std::vector<uint64_t> server_numbers() {
    std::vector<uint64_t> out;
    for (const auto& [n, name] : ok(s().realms())) out.push_back(n);
    return out;
  }
  // A session of a non-admin account that may write nowhere.
  session::Session read_only_session() {
    run(req::UserAdd{.name = "bo", .password = "bo-password-1", .role = model::Role::user,
                     .kind = model::AccountKind::human});
    // The restriction is set before the account logs in, so the session works under it from its
    // first call.
    req::UserUpdate u;
    u.name = "bo";
    u.restricted = true;
    run(std::move(u));
    auto c = connect("bo", "bo-password-1");
    EXPECT_TRUE(c) << c.error();
    return session::Session::remote(std::move(*c), "bo");
  }
};

TEST_F(RealmOps, CreatedOnTheServerAndSubscribed) {
  auto made = create_realm_full(&s(), d(), {}, 12, "  Neu ", "Lang");
  ASSERT_TRUE(made) << made.error();
  const auto* on = std::get_if<CreatedRealm::OnServer>(&made->v);
  ASSERT_NE(on, nullptr);
  EXPECT_EQ(on->realm, 12u);
  // The creation is the latest entry in the server's journal at this point, so its number equals
  // the one status reports.
  EXPECT_EQ(on->seq, ok(s().status()).second);
  EXPECT_TRUE(ok(d().is_subscribed(12)));
  // Subscribed but not yet pulled: the realm stays among the unfilled ones until a pull brings its
  // content.
  EXPECT_EQ(ok(d().unfilled()), std::vector<uint64_t>{12});
  EXPECT_EQ(ok(s().realms()), (KnownRealms{{12, "Neu"}}));
  EXPECT_TRUE(ok(d().local_realms()).empty());

  // Number 0: the server chooses.
  auto chosen = create_realm_full(&s(), d(), {}, 0, "Zwei", "");
  ASSERT_TRUE(chosen) << chosen.error();
  const auto* second = std::get_if<CreatedRealm::OnServer>(&chosen->v);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->realm, 12u);
  EXPECT_TRUE(ok(d().is_subscribed(second->realm)));
}

// A server that answers with a refusal is still connected, so no offline realm may appear in place
// of the refused one and no subscription may be left behind.
TEST_F(RealmOps, RefusalsComeBackAndCreateNothing) {
  server_realm(5, "Fuenf");
  session::Session bo = read_only_session();
  struct Case {
    const char* name;
    session::Session* session;
    uint64_t wanted;
    std::string short_name;
    std::string prefix;
  };
  // "fuenf" differs from the server's "Fuenf" only in case and must still clash.
  const std::vector<Case> cases = {
      {"number taken on the server", &s(), 5, "Other", "REALM_TAKEN."},
      {"name taken on the server", &s(), 0, "fuenf", "NAME_TAKEN."},
      {"no right to create", &bo, 0, "Meins", "PERMISSION_DENIED."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The known realms are left empty and there are no offline realms, so the refusal can only
    // come from the server.
    auto made = create_realm_full(c.session, d(), {}, c.wanted, c.short_name, "");
    ASSERT_FALSE(made);
    EXPECT_EQ(key_of(made).substr(0, c.prefix.size()), c.prefix) << key_of(made);
    EXPECT_TRUE(ok(d().local_realms()).empty());
    EXPECT_TRUE(ok(d().subscriptions()).empty());
    EXPECT_EQ(server_numbers(), std::vector<uint64_t>{5});
  }
}

TEST_F(RealmOps, LostConnectionFallsBackOffline) {
  server_realm(1, "Eins");
  // Must come after server_realm, which runs its operation on the server itself.
  stop_server();
  // What a stopped server gives the live session counts as a lost connection.
  auto err = s().realms();
  ASSERT_FALSE(err);
  EXPECT_TRUE(connection_lost(err.error())) << err.error();

  // Wanted is 0 and realm 1 is known, so the offline realm gets number 2. The list has to be
  // passed in, as the stopped server can no longer supply it.
  auto made = create_realm_full(&s(), d(), {{1, "Eins"}}, 0, "Reise", "Long");
  const auto* off = offline_of(made);
  ASSERT_NE(off, nullptr) << (made ? "on server" : made.error().to_string());
  // Set because a session was given and failed; with a null session the flag stays false.
  EXPECT_TRUE(off->fallback);
  EXPECT_EQ(off->realm, 2u);
  EXPECT_EQ(off->local.name, "Reise");
  // The record returned is the one stored, not merely a similar one.
  EXPECT_EQ(ok(d().local_realm(2)), off->local);
  EXPECT_TRUE(ok(d().is_subscribed(2)));
  // u-Bahn 1 with empty names, as on a server.
  EXPECT_EQ(ok(d().local_ubahns(2)), (std::vector<structure::UBahn>{{1, "", "", 0}}));
}

// Without a session the number comes from the known and the offline realms together, or is the
// wanted one if that is not 0.
TEST_F(RealmOps, NumberOfAnOfflineRealm) {
  struct Case {
    const char* name;
    KnownRealms known;
    std::vector<uint64_t> offline;
    uint64_t wanted;
    uint64_t realm;
  };
  // In the third case the server holds 2 and the drafts database 1, so 3 is the first number free
  // in both. Looking at either side alone would give 1 or 2.
  const std::vector<Case> cases = {
      {"nothing known", {}, {}, 0, 1},
      {"after server and offline realms", {{1, "A"}, {2, "B"}}, {3}, 0, 4},
      {"the first gap", {{2, "B"}}, {1}, 0, 3},
      {"the wanted number", {{1, "A"}}, {}, 9, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one drafts database; a realm left from the case before would shift the next
    // free number.
    for (const LocalRealm& r : ok(d().local_realms())) ASSERT_TRUE(d().drop_local_realm(r.realm));
    for (uint64_t n : c.offline) ASSERT_TRUE(d().create_local_realm(n, "off" + std::to_string(n), c.known));
    auto made = create_realm_full(nullptr, d(), c.known, c.wanted, "Neu", "Long name");
    const auto* off = offline_of(made);
    ASSERT_NE(off, nullptr) << (made ? "on server" : made.error().to_string());
    EXPECT_FALSE(off->fallback);
    EXPECT_EQ(off->realm, c.realm);
    EXPECT_EQ(off->local.realm, c.realm);
    EXPECT_TRUE(ok(d().is_local_realm(c.realm)));
    // The long name is checked but kept nowhere.
    for (const Draft& x : ok(d().list())) EXPECT_EQ(x.text.find("Long name"), std::string::npos);
  }
}

// Each case must fail and leave the single offline realm 3 as it was. Clashes with offline realms
// are tested with and without a session, since they are found before the server is asked.
TEST_F(RealmOps, NumbersAndNamesTaken) {
  ASSERT_TRUE(d().create_local_realm(3, "Drei", {}));
  struct Case {
    const char* name;
    bool connected;
    KnownRealms known;
    uint64_t wanted;
    std::string short_name;
    std::string want;
  };
  // The "last_sync" errors come from creating the offline realm, which compares number and name
  // with the known realms: 7 with "Neu" clashes in the number alone, 7 with "sieben" in both. The
  // blank name in the last case is refused before the session is used.
  const std::vector<Case> cases = {
      {"number of an offline realm", false, {}, 3, "Neu", "REALM_TAKEN.local_pending realm=3 name=Drei"},
      {"number of an offline realm, connected", true, {}, 3, "Neu", "REALM_TAKEN.local_pending realm=3 name=Drei"},
      {"name of an offline realm", false, {}, 0, " drei ", "NAME_TAKEN.local_pending name=drei realm=3"},
      {"name of an offline realm, connected", true, {}, 0, "DREI", "NAME_TAKEN.local_pending name=DREI realm=3"},
      {"number of a known server realm", false, {{7, "Sieben"}}, 7, "Neu", "REALM_TAKEN.number_last_sync"},
      {"number and name of a known server realm", false, {{7, "Sieben"}}, 7, "sieben",
       "REALM_TAKEN.both_last_sync"},
      {"no short name", true, {}, 0, "  ", "INVALID.short_name_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = create_realm_full(c.connected ? &s() : nullptr, d(), c.known, c.wanted, c.short_name, "");
    ASSERT_FALSE(made);
    // Only the beginning is compared, so an expected text may name the key alone and leave out the
    // fields that follow it.
    EXPECT_EQ(coded(made).substr(0, c.want.size()), c.want) << coded(made);
    EXPECT_EQ(ok(d().local_realms()).size(), 1u);
    // Also holds for the connected cases: the refusal came before any request to create the realm.
    EXPECT_TRUE(server_numbers().empty());
  }
}

// Covers both ways of renaming: local_only realms are saved directly and keep their state, pending
// and proposal ones are renumbered to their own number and end up pending.
TEST_F(RealmOps, RenamingAnOfflineRealm) {
  struct Case {
    const char* name;
    LocalState state;
    bool started;
    LocalState after;
  };
  const std::vector<Case> cases = {
      {"pending", LocalState::pending, false, LocalState::pending},
      {"proposal", LocalState::proposal, false, LocalState::pending},
      {"local only stays local only", LocalState::local_only, false, LocalState::local_only},
      {"started", LocalState::pending, true, LocalState::pending},
      {"started and local only", LocalState::local_only, true, LocalState::local_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const LocalRealm& r : ok(d().local_realms())) ASSERT_TRUE(d().drop_local_realm(r.realm));
    // Created as an ordinary offline realm and then overwritten, as a state such as proposal or
    // started cannot be asked for at creation. Only a proposal carries a suggestion and a message,
    // which the rename has to clear.
    LocalRealm r = ok(d().create_local_realm(4, "Alt", {}));
    r.state = c.state;
    r.started = c.started;
    r.suggest_realm = c.state == LocalState::proposal ? 9 : 0;
    r.suggest_name = c.state == LocalState::proposal ? "Alt (2)" : "";
    r.message = c.state == LocalState::proposal ? "refused" : "";
    ASSERT_TRUE(d().save_realm(r));

    ASSERT_TRUE(realm_names(s(), &d(), 4, " Neu ", "A long name"));
    const LocalRealm now = ok(d().local_realm(4)).value_or(LocalRealm{});
    EXPECT_EQ(now.realm, 4u);
    EXPECT_EQ(now.name, "Neu");
    EXPECT_EQ(now.state, c.after);
    EXPECT_EQ(now.started, c.started);
    // The transfer id changes exactly when the realm had not been started; a started one must keep
    // its id.
    EXPECT_EQ(now.transfer != r.transfer, !c.started);
    EXPECT_EQ(now.message, "");
    EXPECT_EQ(now.created_ms, r.created_ms);
    for (const Draft& x : ok(d().list())) EXPECT_EQ(x.text.find("A long name"), std::string::npos);
  }
  // Nothing went to the server.
  EXPECT_TRUE(server_numbers().empty());
  // The name check runs against the server's realms.
  server_realm(6, "Sechs");
  // The last case left realm 4 as local_only, so this refusal comes from the name check on the
  // direct path. The list of server realms is fetched during the call, which is why a realm added
  // just now is seen.
  EXPECT_EQ(key_of(realm_names(s(), &d(), 4, "sechs", "")).substr(0, 11), "NAME_TAKEN.");
  EXPECT_EQ(ok(d().local_realm(4)).value_or(LocalRealm{}).name, "Neu");
}

TEST_F(RealmOps, UBahnsOfAnOfflineRealm) {
  ASSERT_TRUE(d().create_local_realm(4, "Reise", {}));
  // The new u-Bahn is number 2 because number 1 comes with the realm.
  EXPECT_EQ(ok(ubahn_create(s(), &d(), 4, "Zwei", "Der zweite")), 2u);
  ASSERT_TRUE(ubahn_names(s(), &d(), 4, 1, "Eins", ""));
  EXPECT_EQ(ok(ubahn_list(s(), &d(), 4)),
            (std::vector<structure::UBahn>{{1, "Eins", "", 0}, {2, "Zwei", "Der zweite", 0}}));
  // Names are compared without regard to case within the realm, so "zwei" clashes with u-Bahn 2,
  // "Zwei".
  EXPECT_EQ(key_of(ubahn_names(s(), &d(), 4, 1, "zwei", "")), "NAME_TAKEN.ubahn_short");
  EXPECT_TRUE(server_numbers().empty());
}

TEST_F(RealmOps, ServerRealmsGoToTheServer) {
  server_realm(5, "Fuenf");
  // The cast gives both list elements the same type; a bare nullptr beside a Drafts* would not
  // compile here.
  for (Drafts* dp : {static_cast<Drafts*>(nullptr), &d()}) {
    SCOPED_TRACE(dp ? "with drafts" : "without drafts");
    // Both passes add to the same realm 5, so each needs names of its own to avoid a clash with
    // the other.
    const uint64_t u = ok(ubahn_create(s(), dp, 5, dp ? "Mit" : "Ohne", ""));
    ASSERT_TRUE(ubahn_names(s(), dp, 5, u, dp ? "mit2" : "ohne2", "lang"));
    bool found = false;
    for (const structure::UBahn& b : ok(ubahn_list(s(), dp, 5))) {
      if (b.u == u) found = b.short_ == (dp ? "mit2" : "ohne2") && b.long_ == "lang";
    }
    EXPECT_TRUE(found);
  }
  ASSERT_TRUE(realm_names(s(), &d(), 5, "Five", "Long"));
  EXPECT_EQ(ok(s().realms()), (KnownRealms{{5, "Five"}}));
  EXPECT_TRUE(ok(d().local_realms()).empty());
  // The server's refusal passes through.
  EXPECT_FALSE(ubahn_create(s(), &d(), 77, "x", ""));
}

// An offline client works on its mirror: server realms are read-only there,
// but their u-Bahns are listed from the mirror's own store.
TEST(RealmOpsOffline, MirrorRefusesWritesToServerRealms) {
  // The mirror is prepared in two steps: realm 5 is written while the store has the role local,
  // then the stored role is changed to mirror. The store is closed before each reopening, and the
  // session opened afterwards takes up the new role.
  orvtest::TempDir tmp;
  {
    auto local = client_fx::local_session(tmp.path() / "mirror", store::StoreRole::local);
    ASSERT_TRUE(local) << local.error();
    ASSERT_TRUE(local->realm_create(5, "Fuenf"));
    ASSERT_TRUE(local->execute(req::UbahnCreate{.realm = 5, .short_ = "zwei", .long_ = "Zweite"}));
    ASSERT_TRUE(std::move(*local).close());
    auto st = store::Store::open(tmp.path() / "mirror");
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(st->commit_or_rollback(st->put_meta(store::meta::kRole, "role", "mirror")));
    ASSERT_TRUE(std::move(*st).close());
  }
  auto s = session::Session::open_local(tmp.path() / "mirror", "admin");
  ASSERT_TRUE(s) << s.error();
  // The refusals below depend on this mode name; with another one the writes would go to the
  // session.
  ASSERT_EQ(s->mode_name(), "mirror");
  auto d = Drafts::open(tmp.path() / "conn");
  ASSERT_TRUE(d) << d.error();

  EXPECT_EQ(coded(realm_names(*s, &*d, 5, "x", "")), "NOT_CONNECTED.rename");
  EXPECT_EQ(coded(ubahn_names(*s, &*d, 5, 1, "x", "")), "NOT_CONNECTED.rename");
  EXPECT_EQ(coded(ubahn_create(*s, &*d, 5, "x", "")), "NOT_CONNECTED.ubahn_create");
  const auto listed = ok(ubahn_list(*s, &*d, 5));
  // U-Bahn 1 that comes with the realm, and "zwei" added during the preparation.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].short_, "zwei");
  EXPECT_EQ(listed[1].long_, "Zweite");

  // An offline realm is still the client's own to change.
  ASSERT_TRUE(d->create_local_realm(8, "Reise", {}));
  ASSERT_TRUE(realm_names(*s, &*d, 8, "Trip", ""));
  EXPECT_EQ(ok(ubahn_create(*s, &*d, 8, "neu", "")), 2u);
  EXPECT_EQ(ok(d->local_realm(8)).value_or(LocalRealm{}).name, "Trip");

  // Creating a realm on the mirror's own session does not reach a server:
  // without a session the offline realm is made.
  auto made = create_realm_full(nullptr, *d, {{5, "Fuenf"}}, 0, "Neu", "");
  const auto* off = offline_of(made);
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(off->realm, 1u);
  EXPECT_TRUE(std::move(*d).close());
  EXPECT_TRUE(std::move(*s).close());
}

// A scripted peer sends replies a real server would not be made to give, one for each request in
// order, the login first. The calls below therefore have to stay in step with the script.
TEST(UBahnList, RepliesWithoutAList) {
  client_test::PeerTls tls;
  ASSERT_TRUE(tls.ok());
  using client_test::reply;
  client_test::Peer p(tls.config(), {
                                        reply(client_test::kLoginOk),
                                        reply(R"({"ok":true})"),
                                        reply(R"({"ok":true,"ubahns":{"u":1}})"),
                                        reply(R"({"ok":true,"ubahns":[{"u":3,"short":"a","long":"b","anchors":2}]})"),
                                        reply(R"({"ok":true})"),
                                    });
  {
    auto c = client::Client::connect_with(p.addr(), tls.ca(), req::TokenLogin{"t"}, {});
    ASSERT_TRUE(c) << c.error();
    session::Session s = session::Session::remote(std::move(*c), "ann");
    // The reply has no "ubahns" at all, which reads as an empty list.
    EXPECT_TRUE(ok(ubahn_list(s, nullptr, 4)).empty());
    // Here "ubahns" is an object instead of a list and is treated like a missing one.
    EXPECT_TRUE(ok(ubahn_list(s, nullptr, 4)).empty());
    // A proper list is converted field by field; "anchors" 2 becomes the last member.
    EXPECT_EQ(ok(ubahn_list(s, nullptr, 4)), (std::vector<structure::UBahn>{{3, "a", "b", 2}}));
    // Creating is stricter than listing: without a "u" in the reply there is no number to return,
    // so the call fails.
    EXPECT_EQ(coded(ubahn_create(s, nullptr, 4, "x", "")), "BAD_REQUEST.field_not_number field=u");
  }
}

}  // namespace
}  // namespace orvalin::drafts
