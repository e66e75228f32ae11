// The account, grant and settings commands: the reply shaping with its
// defaults, the checks made before the session, every session mode, and
// each setter against a real server account (only its one field changes).
#include "desktop/core/accounts.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "desktop/core/desktop_testutil.h"
#include "engine/value/bigint.h"

namespace orvalin::desktop {
namespace {

using orvdb::val::Dict;
using orvdb::val::List;
using orvdb::val::Val;
using testutil::key_of;

// Wraps `list` under one key, as an operation's reply carries it. The value need not be a list:
// the tests also pass a dict or a text to reach the path where the readers find no list and give
// no rows.
Val acct_reply(std::string_view key, Val list) { return Val(Dict{{std::string(key), std::move(list)}}); }

// Runs every case alone in a one-element reply, so a failure names its case, then all of them
// together in one reply to check the order.
TEST(DesktopAccountRows, UserRowsTakeTheirDefaultsForMissingOrMistypedValues) {
  // 2^64-1 does not fit a signed 64-bit integer, so it goes in as a BigInt; the id must come out
  // whole, neither clipped nor replaced by 0.
  const Val big = Val::from_bigint(orvdb::big::BigInt::from_u64(std::numeric_limits<uint64_t>::max()));
  struct Case {
    const char* what;
    Val user;
    UserRow want;
  };
  // Numbers and texts go by type, flags by truth. So `max_sessions` of -1, or of 2.0 although it
  // is whole, gives 0, while `headless` of 1 gives true and `restricted` of "" gives false. The
  // key "disabled" has no field in UserRow and must not disturb the others.
  const Case cases[] = {
      {"complete",
       Val(Dict{{"id", Val(7)},
                {"name", Val("anna")},
                {"role", Val("admin")},
                {"kind", Val("ai")},
                {"headless", Val(true)},
                {"max_sessions", Val(3)},
                {"disabled", Val(true)},
                {"restricted", Val(true)}}),
       UserRow{7, "anna", "admin", "ai", true, 3, true}},
      {"empty object", Val::dict(), UserRow{}},
      {"no object", Val("anna"), UserRow{}},
      {"mistyped",
       Val(Dict{{"id", Val("7")},
                {"name", Val(5)},
                {"role", Val(true)},
                {"kind", Val::list()},
                {"max_sessions", Val(-1)},
                {"headless", Val(0)},
                {"restricted", Val("")}}),
       UserRow{}},
      // Truth as the engine has it: 1 and a text are true; integers reach 2^64-1.
      {"truth and width",
       Val(Dict{{"id", big}, {"headless", Val(1)}, {"max_sessions", Val(2.0)}, {"restricted", Val("yes")}}),
       UserRow{std::numeric_limits<uint64_t>::max(), "", "", "", true, 0, true}},
  };
  // Collects the inputs and the expected rows side by side, so the combined reply below expects
  // the very rows the single runs did.
  List all;
  std::vector<UserRow> want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<UserRow> got = user_rows(acct_reply("users", Val(List{c.user})));
    // Stops the test before `got[0]` would read from an empty vector.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want);
    all.push_back(c.user);
    want.push_back(c.want);
  }
  // The reply's order is kept.
  EXPECT_EQ(user_rows(acct_reply("users", Val(all))), want);
  // Three ways to have no list: the key is missing, its value is a dict, or the reply itself is a
  // list and has no keys. Each gives an empty result, not an error.
  EXPECT_TRUE(user_rows(Val::dict()).empty());
  EXPECT_TRUE(user_rows(acct_reply("users", Val::dict())).empty());
  EXPECT_TRUE(user_rows(Val(List{})).empty());

  // Compares the exact text, so a renamed, added or dropped key fails here. The keys come out in
  // alphabetical order, not in the order of the struct's fields.
  EXPECT_EQ(
      UserRow({1, "ulla", "user", "human", false, 0, true}).to_json().dump(),
      R"({"headless":false,"id":1,"kind":"human","max_sessions":0,"name":"ulla","restricted":true,"role":"user"})");
}

TEST(DesktopAccountRows, GrantRowsKeepOnlyTheNamedUserAndReadWhereTheyWrite) {
  // Takes Val for every part, not the proper C++ types, so that rows can carry a number as user or
  // a text as realm.
  auto grant = [](Val user, Val realm, Val read, Val write) {
    return Val(Dict{{"user", std::move(user)},
                    {"realm", std::move(realm)},
                    {"read", std::move(read)},
                    {"write", std::move(write)}});
  };
  // Asked for "anna", rows 1, 3, 5 and 7 match; "anna " with its trailing space does not, as names
  // are compared without trimming. The last row keeps its place although its realm "9" is
  // mistyped: realm becomes 0, read is true from 1, and write is false from null.
  const Val reply = acct_reply("grants", Val(List{grant(Val("anna"), Val(3), Val(true), Val(false)),
                                                  grant(Val("Anna"), Val(4), Val(true), Val(true)),  // another account
                                                  grant(Val("anna"), Val(5), Val(false), Val(true)),
                                                  grant(Val(7), Val(6), Val(true), Val(true)),  // no text: nobody's
                                                  Val(Dict{{"user", Val("anna")}}),             // all values missing
                                                  grant(Val("anna "), Val(8), Val(true), Val(true)),
                                                  grant(Val("anna"), Val("9"), Val(1), Val(nullptr))}));
  // Realm 5 was sent with read false and write true and is expected as readable, since writing
  // implies reading. A row with missing values still counts as a grant, with realm 0 and no
  // rights.
  const std::vector<GrantRow> want = {{3, true, false}, {5, true, true}, {0, false, false}, {0, true, false}};
  EXPECT_EQ(grant_rows(reply, "anna"), want);
  EXPECT_EQ(grant_rows(reply, "Anna"), (std::vector<GrantRow>{{4, true, true}}));
  // Matches neither "anna" nor "Anna": the name is not folded to one case.
  EXPECT_TRUE(grant_rows(reply, "ANNA").empty());
  // The value under "grants" is the very text asked for, yet it is no list and so yields nothing.
  EXPECT_TRUE(grant_rows(acct_reply("grants", Val("anna")), "anna").empty());
  EXPECT_EQ(rows_json(want).dump(), R"([{"read":true,"realm":3,"write":false},{"read":true,"realm":5,"write":true},)"
                                    R"({"read":false,"realm":0,"write":false},{"read":true,"realm":0,"write":false}])");
}

TEST(DesktopAccountRows, SettingsTakeTheirDefaultsForMissingOrMistypedValues) {
  struct Case {
    const char* what;
    Val reply;
    ServerSettings want;
  };
  // A limit of 0 is a given value and stays 0; only a missing or mistyped one falls back. So 7.0
  // and "7" both give 100, and true as `attach_max_mb` gives 500, while `headless_enabled` goes by
  // truth and takes 2 as true.
  const Case cases[] = {
      {"empty", Val::dict(), {100, 500, false}},
      {"no object", Val::list(), {100, 500, false}},
      {"given",
       Val(Dict{{"ai_realm_limit", Val(0)}, {"attach_max_mb", Val(12)}, {"headless_enabled", Val(true)}}),
       {0, 12, true}},
      {"mistyped",
       Val(Dict{{"ai_realm_limit", Val("7")}, {"attach_max_mb", Val(-3)}, {"headless_enabled", Val("")}}),
       {100, 500, false}},
      {"float and truth",
       Val(Dict{{"ai_realm_limit", Val(7.0)}, {"attach_max_mb", Val(true)}, {"headless_enabled", Val(2)}}),
       {100, 500, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ServerSettings::of(c.reply), c.want);
  }
}

using AcctCall = std::function<std::string(AppState&)>;
// A command bound to its arguments. Reducing the result to its key text lets commands with
// different result types share one list.
struct AcctNamed {
  const char* name;
  AcctCall call;
};
// Wraps `f` so that calling it gives "ok" or the error's key. `f` is captured by copy, because the
// list outlives the lambda passed in.
template <class F>
AcctNamed acct_call(const char* name, F f) {
  return {name, [f](AppState& s) { return key_of(f(s)); }};
}
// The arguments must pass the checks made before the session, such as the valid role "user" for
// user_add; otherwise that command would report its own error and not the state of the slot. A new
// command is covered by the test below only once it is added here.
std::vector<AcctNamed> acct_all_commands() {
  return {
      acct_call("users", [](AppState& s) { return users(s); }),
      acct_call("user_add", [](AppState& s) { return user_add(s, "otto", "pw-otto-1", "user", std::nullopt); }),
      acct_call("user_grants", [](AppState& s) { return user_grants(s, "ulla"); }),
      acct_call("grant_set", [](AppState& s) { return grant_set(s, "ulla", 3, true, false); }),
      acct_call("user_set_headless", [](AppState& s) { return user_set_headless(s, "ulla", true); }),
      acct_call("user_set_restricted", [](AppState& s) { return user_set_restricted(s, "ulla", false); }),
      acct_call("user_set_max_sessions", [](AppState& s) { return user_set_max_sessions(s, "ulla", 2); }),
      acct_call("ai_realm_limit_get", [](AppState& s) { return ai_realm_limit_get(s); }),
      acct_call("ai_realm_limit_set", [](AppState& s) { return ai_realm_limit_set(s, 4); }),
      acct_call("attach_max_get", [](AppState& s) { return attach_max_get(s); }),
      acct_call("attach_max_set", [](AppState& s) { return attach_max_set(s, 9); }),
      acct_call("server_headless", [](AppState& s) { return server_headless(s); }),
      acct_call("server_headless_set", [](AppState& s) { return server_headless_set(s, true); }),
      acct_call("server_remote_admin_set", [](AppState& s) { return server_remote_admin_set(s, true); }),
  };
}

// A poisoned slot stays poisoned, so one state of each sort serves the whole list; no command can
// change what the next one meets.
TEST(DesktopAccounts, NoSessionOrAPoisonedSlotFailsEveryCommand) {
  AppState empty;
  AppState poisoned;
  testutil::poison_slot(poisoned.session);
  for (const AcctNamed& c : acct_all_commands()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(empty), "NOT_AVAILABLE.no_session");
    EXPECT_EQ(c.call(poisoned), "INTERNAL.lock");
  }
}

TEST(DesktopAccounts, UserAddChecksRoleAndKindBeforeTheSession) {
  struct Case {
    std::string_view role;
    std::optional<std::string_view> kind;
    std::string key;
    std::string param;  // name=value of the error
  };
  // An empty kind is not a missing one: "" is refused, while nullopt goes on as "human". The last
  // two pairs are valid and get as far as the session, which shows that the checks let good values
  // through.
  const Case cases[] = {
      {"Admin", std::nullopt, "INVALID.role", "role=Admin"},   {"", "human", "INVALID.role", "role="},
      {"user", "Human", "INVALID.account_kind", "kind=Human"}, {"admin", "", "INVALID.account_kind", "kind="},
      {"Admin", "robot", "INVALID.role", "role=Admin"},  // the role first
      {"admin", std::nullopt, "NOT_AVAILABLE.no_session", ""}, {"user", "automation", "NOT_AVAILABLE.no_session", ""},
  };
  AppState poisoned;
  testutil::poison_slot(poisoned.session);
  for (const Case& c : cases) {
    // The "-" for a missing kind appears only in the trace; the command gets the optional itself.
    SCOPED_TRACE(std::string(c.role) + "/" + std::string(c.kind.value_or("-")));
    AppState none;
    auto r = user_add(none, "otto", "pw", c.role, c.kind);
    ASSERT_EQ(key_of(r), c.key);
    // An empty `param` marks the valid pairs. They would fail on the poisoned slot with
    // "INTERNAL.lock", so the comparison with it is made for refused pairs only.
    if (!c.param.empty()) {
      // Splits at the first '=': "role=Admin" gives the name "role". With "role=" the parameter
      // must be present and hold the empty text.
      const std::string name = c.param.substr(0, c.param.find('='));
      // Checked first because `at` throws when the name is missing.
      ASSERT_EQ(r.error().params.count(name), 1u);
      EXPECT_EQ(name + "=" + r.error().params.at(name), c.param);
      // Nothing of the session is touched: not even a poisoned slot is seen.
      EXPECT_EQ(key_of(user_add(poisoned, "otto", "pw", c.role, c.kind)), c.key);
    }
  }
}

// Reads accounts and settings straight from the server's store, without the commands under test,
// so that a command's reply and effect can be compared with an independent source.
class AccountsFx : public testutil::DesktopServerFx {
 protected:
  // Returns a copy, so the lock ends with this call and the next command can run against the
  // server.
  std::vector<model::User> server_users() {
    auto acc = shared().lock();
    EXPECT_TRUE(acc) << acc.error();
    auto u = (*acc)->users();
    EXPECT_TRUE(u) << u.error();
    return u ? *u : std::vector<model::User>{};
  }
  // Looks for the exact name, so "ulla" and "Ulla" are different accounts. An unknown name records
  // a failure and gives a default User, and the caller goes on with that.
  model::User server_user(std::string_view name) {
    for (model::User& u : server_users()) {
      if (u.name == name) return u;
    }
    ADD_FAILURE() << "no account " << name;
    return {};
  }
  store::Settings server_settings() {
    auto acc = shared().lock();
    EXPECT_TRUE(acc) << acc.error();
    auto s = (*acc)->settings();
    EXPECT_TRUE(s) << s.error();
    return s ? *s : store::Settings{};
  }
  // The administrator's own client session, allowed over the network.
  void connect_admin() {
    // The order matters: the switch is set through the hosted session, before the client session
    // takes over. With the switch off the administrator can still connect, but the commands are
    // then refused with "REMOTE_ADMIN_DISABLED.off". An ASSERT here leaves only this method, so
    // callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(open_hosted());
    ASSERT_TRUE(server_remote_admin_set(state(), true));
    auto c = connect_client(server::testutil::kAdmin, server::testutil::kAdminPassword);
    ASSERT_TRUE(c) << c.error().key;
    ASSERT_EQ(c->mode, "client");
  }
};

// Every mode: who may read and who may change, as the operations decide.
TEST_F(AccountsFx, CommandsRunInEveryMode) {
  struct Case {
    const char* mode;
    std::function<void()> open;
    std::string read;   // users, the settings getters, user_grants of the store's own accounts
    std::string write;  // a settings change
  };
  // An ordinary client may not even read, whereas the offline, mirror and archive sessions read
  // but refuse changes with a READ_ONLY key. The case without remote administration turns the
  // switch off itself and so does not depend on what an earlier case left.
  const Case cases[] = {
      {"single", [this] { ASSERT_TRUE(open_single()); }, "ok", "ok"},
      {"hosted", [this] { ASSERT_TRUE(open_hosted()); }, "ok", "ok"},
      {"client", [this] { ASSERT_TRUE(connect_client()); }, "PERMISSION_DENIED.admin_only",
       "PERMISSION_DENIED.admin_only"},
      {"client, administrator without remote administration",
       [this] {
         ASSERT_TRUE(open_hosted());
         ASSERT_TRUE(server_remote_admin_set(state(), false));
         ASSERT_TRUE(connect_client(server::testutil::kAdmin, server::testutil::kAdminPassword));
       },
       "REMOTE_ADMIN_DISABLED.off", "REMOTE_ADMIN_DISABLED.off"},
      {"client, administrator", [this] { connect_admin(); }, "ok", "ok"},
      {"offline",
       [this] {
         ASSERT_TRUE(connect_client());
         ASSERT_TRUE(go_offline());
       },
       "ok", "READ_ONLY.users"},
      {"mirror folder", [this] { ASSERT_TRUE(open_mirror_folder()); }, "ok", "READ_ONLY.users"},
      {"archive", [this] { ASSERT_TRUE(open_archive_store()); }, "ok", "READ_ONLY.archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // A failed ASSERT inside `open` returns from the lambda only; this stops the test before
    // commands run on a session that did not open.
    ASSERT_NO_FATAL_FAILURE(c.open());
    EXPECT_EQ(key_of(users(state())), c.read);
    EXPECT_EQ(key_of(ai_realm_limit_get(state())), c.read);
    EXPECT_EQ(key_of(attach_max_get(state())), c.read);
    EXPECT_EQ(key_of(server_headless(state())), c.read);
    EXPECT_EQ(key_of(ai_realm_limit_set(state(), 42)), c.write);
    auto limit = ai_realm_limit_get(state());
    // Where the change is allowed, 42 must read back, and 100 is restored for the modes that
    // follow. Where it is refused, the limit must still be 100; if reading is refused as well,
    // there is nothing to compare.
    if (c.write == "ok") {
      ASSERT_TRUE(limit);
      EXPECT_EQ(*limit, 42u);
      ASSERT_TRUE(ai_realm_limit_set(state(), 100));
    } else if (limit) {
      EXPECT_EQ(*limit, 100u);
    }
    ASSERT_TRUE(close_session(state()));
  }
}

// Each command's request and reply against the server's own accounts, in a
// hosted and in an administrator's client session: the reply matches the
// store, and a change touches only its one field.
TEST_F(AccountsFx, EachCommandChangesOnlyItsFieldOnTheServer) {
  // `expect` makes on copies of the stored values the one change that `call` should make on the
  // server.
  struct Setter {
    const char* name;
    std::function<CmdResult<void>(AppState&)> call;
    std::function<void(model::User&, store::Settings&)> expect;
  };
  // Order counts: an "off" entry comes after the entry that switched the flag on, and
  // "user_set_restricted on" after the one that cleared it, so each of these has a real change to
  // make.
  const Setter setters[] = {
      {"user_set_headless", [](AppState& s) { return user_set_headless(s, "ulla", true); },
       [](model::User& u, store::Settings&) { u.headless = true; }},
      {"user_set_max_sessions", [](AppState& s) { return user_set_max_sessions(s, "ulla", 3); },
       [](model::User& u, store::Settings&) { u.max_sessions = 3; }},
      {"user_set_restricted", [](AppState& s) { return user_set_restricted(s, "ulla", false); },
       [](model::User& u, store::Settings&) { u.restricted = false; }},
      {"user_set_headless off", [](AppState& s) { return user_set_headless(s, "ulla", false); },
       [](model::User& u, store::Settings&) { u.headless = false; }},
      {"ai_realm_limit_set", [](AppState& s) { return ai_realm_limit_set(s, 7); },
       [](model::User&, store::Settings& st) { st.ai_realm_limit = 7; }},
      {"attach_max_set", [](AppState& s) { return attach_max_set(s, 64); },
       [](model::User&, store::Settings& st) { st.attach_max_mb = 64; }},
      {"server_headless_set", [](AppState& s) { return server_headless_set(s, true); },
       [](model::User&, store::Settings& st) { st.headless_enabled = true; }},
      {"server_headless_set off", [](AppState& s) { return server_headless_set(s, false); },
       [](model::User&, store::Settings& st) { st.headless_enabled = false; }},
      {"user_set_restricted on", [](AppState& s) { return user_set_restricted(s, "ulla", true); },
       [](model::User& u, store::Settings&) { u.restricted = true; }},
  };
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "client" : "hosted");
    if (remote) {
      ASSERT_NO_FATAL_FAILURE(connect_admin());
    } else {
      ASSERT_TRUE(open_hosted());
    }
    for (const Setter& s : setters) {
      SCOPED_TRACE(s.name);
      // The copies are taken afresh before every call, since earlier setters have already changed
      // the store. For `ai_realm_limit_set` only `want_settings.ai_realm_limit` becomes 7;
      // comparing whole structs then exposes any other field that moved, and `admin_before` a
      // change that hit the wrong account.
      model::User want_user = server_user("ulla");
      store::Settings want_settings = server_settings();
      const model::User admin_before = server_user(server::testutil::kAdmin);
      s.expect(want_user, want_settings);
      ASSERT_TRUE(s.call(state()));
      EXPECT_EQ(server_user("ulla"), want_user);
      EXPECT_EQ(server_user(server::testutil::kAdmin), admin_before);
      EXPECT_EQ(server_settings(), want_settings);
    }
    // The getters read what the store holds.
    ASSERT_TRUE(attach_max_set(state(), 77));
    // The fallback differs from the expected value, so a failed getter fails the comparison. The
    // two headless checks below do the same with opposite fallbacks: false where true is expected,
    // and true where false is.
    EXPECT_EQ(attach_max_get(state()).value_or(0), 77u);
    EXPECT_EQ(ai_realm_limit_get(state()).value_or(0), server_settings().ai_realm_limit);
    ASSERT_TRUE(server_headless_set(state(), true));
    EXPECT_EQ(server_headless(state()).value_or(false), true);
    ASSERT_TRUE(server_headless_set(state(), false));
    EXPECT_EQ(server_headless(state()).value_or(true), false);
    // Zero is passed on, and the operation's own refusal comes back; the command does not check
    // the range.
    EXPECT_EQ(key_of(attach_max_set(state(), 0)), "INVALID.attach_max_mb");

    // users mirrors the store's accounts in its order.
    auto rows = users(state());
    ASSERT_TRUE(rows) << rows.error().key;
    const std::vector<model::User> stored = server_users();
    // Equal sizes are required before the loop indexes both lists by the same position.
    ASSERT_EQ(rows->size(), stored.size());
    for (size_t i = 0; i < stored.size(); ++i) {
      const model::User& u = stored[i];
      EXPECT_EQ((*rows)[i], (UserRow{u.id, u.name, std::string(u.role.name()), std::string(u.kind.name()), u.headless,
                                     u.max_sessions, u.restricted}));
    }
    ASSERT_TRUE(close_session(state()));
  }
}

TEST_F(AccountsFx, UserAddAndGrantsAgainstTheServer) {
  ASSERT_NO_FATAL_FAILURE(connect_admin());
  // kind absent: a human account; the id is the store's.
  auto id = user_add(state(), "otto", "otto-password", "user", std::nullopt);
  ASSERT_TRUE(id) << id.error().key;
  model::User otto = server_user("otto");
  // user_add gives 0 when the reply has no id, so success alone would not show that the id was
  // read; comparing it with the stored account does.
  EXPECT_EQ(*id, otto.id);
  EXPECT_EQ(otto.kind, model::AccountKind::human);
  EXPECT_EQ(otto.role, model::Role::user);
  auto bot = user_add(state(), "bot", "bot-password", "admin", "ai");
  ASSERT_TRUE(bot);
  EXPECT_EQ(server_user("bot").kind, model::AccountKind::ai);
  EXPECT_EQ(server_user("bot").role, model::Role::admin);
  EXPECT_NE(*bot, *id);
  // The operation's own refusal comes back unchanged.
  auto taken = user_add(state(), "otto", "x-password", "user", std::nullopt);
  // The same name is added directly on the server to obtain the error to expect. The password
  // differs, but the name alone is enough for the refusal.
  auto taken_there = server_side().execute(protocol::req::UserAdd{.name = "otto", .password = "otto-other-password"});
  ASSERT_FALSE(taken);
  ASSERT_FALSE(taken_there);
  // Compares the whole error and not just its key, so lost or altered parameters would show as
  // well.
  EXPECT_EQ(taken.error(), e(taken_there.error()));

  // Another account whose name differs only in case; a grant sent as writing only.
  ASSERT_TRUE(user_add(state(), "Ulla", "Ulla-password", "user", "human"));
  ASSERT_TRUE(grant_set(state(), "Ulla", 4, true, true));
  // Sent with read false, yet it must come back as {5, true, true}.
  ASSERT_TRUE(grant_set(state(), "ulla", 5, false, true));
  // A grant with neither right leaves no row: realm 4 is absent from ulla's list below, while
  // "Ulla" keeps hers. Realm 3 is not granted in this test; ulla holds it from the fixture's
  // setup.
  ASSERT_TRUE(grant_set(state(), "ulla", 4, false, false));
  auto rows = user_grants(state(), "ulla");
  ASSERT_TRUE(rows) << rows.error().key;
  EXPECT_EQ(*rows, (std::vector<GrantRow>{{3, true, true}, {5, true, true}}));
  EXPECT_EQ(*user_grants(state(), "Ulla"), (std::vector<GrantRow>{{4, true, true}}));
  // An unknown name is an error and not an empty list, which keeps it apart from an account
  // without grants. grant_set must refuse the same name with the same key.
  auto unknown = user_grants(state(), "nobody");
  auto unknown_there = server_side().execute(protocol::req::Grants{.user = "nobody"});
  ASSERT_FALSE(unknown);
  ASSERT_FALSE(unknown_there);
  EXPECT_EQ(unknown.error(), e(unknown_there.error()));
  EXPECT_EQ(key_of(grant_set(state(), "nobody", 3, true, true)), unknown.error().key);
}

}  // namespace
}  // namespace orvalin::desktop
