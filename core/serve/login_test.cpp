/*
 * Runs client connections over loopback against a served store and checks how logins, tokens,
 * session limits and account changes are answered. The tests start from the accounts the fixture
 * adds, change the store through local() or by writing token records under the shared lock, then
 * connect and compare the error key, or "ok". Connections are kept in local variables, so a later
 * request on one shows whether a change reached a session that was already logged in. Helpers that
 * take the shared lock release it before they return, which lets one test chain them with further
 * connections.
 */
#include <gtest/gtest.h>

#include "core/protocol/auth.h"
#include "core/serve/server.h"
#include "core/serve/server_testutil.h"

namespace orvalin::server {
namespace {

using namespace testutil;
using namespace std::chrono_literals;
namespace req = protocol::req;
using model::ClientKind;

class Login : public ServerFixture {
 protected:
  // The server starts first and the accounts are added to it afterwards. bert is created like the
  // others and disabled by a second request; lim is cut to one session the same way. robo is the
  // one account of kind ai, which the headless rules treat apart from human accounts.
  void SetUp() override {
    ServerFixture::SetUp();
    start();
    local(req::UserAdd{.name = "anna", .password = "anna-password"});
    local(req::UserAdd{.name = "bert", .password = "bert-password"});
    local(update("bert", [](auto& u) { u.disabled = true; }));
    local(req::UserAdd{.name = "robo", .password = "robo-password", .kind = model::AccountKind::ai});
    local(req::UserAdd{.name = "lim", .password = "lim-password"});
    local(update("lim", [](auto& u) { u.max_sessions = 1; }));
  }
  // Builds the login as a plain frame, so a test can offer whatever protocol list it likes, even
  // an empty one, and read the server's raw answer to it.
  Val login_val(std::vector<int64_t> protocols, std::string user, std::string password) {
    return protocol::Request(login_req(std::move(protocols), req::PasswordLogin{std::move(user), std::move(password)}))
        .to_val();
  }
  // Folds the three possible outcomes into one comparable string: an empty optional means the peer
  // closed without answering, ok set to true gives "ok", and otherwise the error carried in the
  // reply gives its key.
  std::string reply_key(const std::optional<Val>& reply) {
    if (!reply) return "<closed>";
    if (*reply->get("ok") == Val(true)) return "ok";
    return key_of(protocol::error_of(*reply));
  }
  // Returns 0 both when the lookup fails and when the name is unknown: the first test covers the
  // Result, the second the optional inside it. The lock is dropped on return, so a call used as an
  // argument of add_token is finished before add_token locks.
  uint64_t user_id(std::string_view name) {
    auto st = shared().lock();
    auto u = (*st)->find_user(name);
    return u && *u ? (*u)->first.id : 0;
  }
  // A token written straight into the store, its secret returned as text.
  std::string add_token(uint64_t user, uint64_t created, uint64_t last_used, uint64_t idle_s, uint64_t expires = 0) {
    auto secret = token::new_secret();
    token::TokenRec rec;
    rec.user_id = user;
    rec.kind = token::TokenKind::access;
    rec.name = "test";
    // The record gets the second half of the pair, the hash; the first half, the secret, leaves
    // only in the returned text.
    rec.hash = secret->second;
    rec.created_ms = created;
    rec.last_used_ms = last_used;
    // Zero sets no limit in the cases below: a token unused for two hours with idle_s 0 and
    // expires 0 still logs in.
    rec.idle_s = idle_s;
    rec.expires_ms = expires;
    auto st = shared().lock();
    auto added = (*st)->add_token(rec);
    EXPECT_TRUE(added);
    // The text needs the id the store assigned, so it can be formed only after add_token has
    // succeeded.
    return token::format(added->id, secret->first);
  }
};

// The first table runs with headless access off and the second with it on, so the same accounts
// show both the server's switch and the account's own.
TEST_F(Login, PasswordTable) {
  struct Case {
    const char* what;
    std::string user, password;
    ClientKind client;
    std::string want;
  };
  const auto run = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      auto r = connect(c.user, c.password, opts(c.client));
      EXPECT_EQ(key_of(r), c.want) << c.what;
    }
  };
  // A wrong password and an unknown name must give the same key, so the answer does not reveal
  // which names exist. robo is refused although it connects as gui: the kind of the account is
  // enough to bring in the headless rule, just as the headless client kind is for anna.
  run({
      {"right password", "anna", "anna-password", ClientKind::gui, "ok"},
      {"wrong password", "anna", "anna-passwort", ClientKind::gui, "AUTH_FAILED.login"},
      {"unknown name", "nobody", "anna-password", ClientKind::cli, "AUTH_FAILED.login"},
      {"disabled account", "bert", "bert-password", ClientKind::cli, "ACCOUNT_DISABLED.disabled"},
      {"ai account as gui, headless off", "robo", "robo-password", ClientKind::gui, "HEADLESS_DISABLED.server"},
      {"headless client, headless off", "anna", "anna-password", ClientKind::headless, "HEADLESS_DISABLED.server"},
  });
  // With the server's switch on, anna's headless login moves from HEADLESS_DISABLED.server to
  // HEADLESS_DISABLED.account, while robo gets in without any further change to its account.
  local(settings([](auto& s) { s.headless_enabled = true; }));
  run({
      {"headless client, account without it", "anna", "anna-password", ClientKind::headless,
       "HEADLESS_DISABLED.account"},
      {"ai account, headless on", "robo", "robo-password", ClientKind::gui, "ok"},
  });

  // The false passed to opts asks for no token, which is why token() must be empty at the end of
  // this test.
  auto c = connect("anna", "anna-password", opts(ClientKind::gui, false, "desk"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->protocol(), 2);
  EXPECT_EQ(c->server_name(), std::optional<std::string>("Test server"));
  EXPECT_EQ(c->user().name, "anna");
  EXPECT_EQ(c->user().role, model::Role::user);
  EXPECT_EQ(c->user().kind, model::AccountKind::human);
  EXPECT_GT(c->session_id(), 0u);
  EXPECT_FALSE(c->token().has_value());
}

// Sends hand-built first frames, because a first frame that is no login, or offers unusual
// versions, is what is being tested.
TEST_F(Login, FirstFrameRules) {
  struct Case {
    const char* what;
    Val frame;
    std::string want;
  };
  // Version 2 must be among those offered. {1} and {} fail, while {2, 5} succeeds and the reply
  // names 2, so versions the server does not speak do no harm beside one it does.
  const Case cases[] = {
      {"not a login", protocol::Request(req::Status{}).to_val(), "NOT_LOGGED_IN.first"},
      {"unknown operation", protocol::map({{"op", Val("frobnicate")}}), "UNKNOWN_OP.op"},
      {"version 1 only", login_val({1}, "anna", "anna-password"), "PROTOCOL_UNSUPPORTED.versions"},
      {"no version", login_val({}, "anna", "anna-password"), "PROTOCOL_UNSUPPORTED.versions"},
      {"2 among others", login_val({2, 5}, "anna", "anna-password"), "ok"},
  };
  for (const Case& c : cases) {
    // Each case needs a connection of its own, since a refused first frame leaves the old one
    // unusable.
    auto s = raw();
    ASSERT_TRUE(s) << c.what;
    auto reply = exchange(*s, c.frame);
    ASSERT_TRUE(reply) << c.what << ": " << reply.error().to_string();
    EXPECT_EQ(reply_key(*reply), c.want) << c.what;
    if (c.want == "ok") {
      EXPECT_EQ(*(*reply)->get("protocol"), Val(2));
      continue;
    }
    // Refused: nothing more is read.
    auto after = exchange(*s, protocol::Request(req::Status{}).to_val());
    // A transport error and an empty reply both count as closed; which of them appears depends on
    // how far the close has come when the second frame is sent.
    EXPECT_TRUE(!after || !*after) << c.what;
  }
  // With 1 and 3 offered there is nothing in common with the server's 2, and the error must carry
  // both lists so the user can see the mismatch.
  auto s = raw();
  auto reply = exchange(*s, login_val({1, 3}, "anna", "anna-password"));
  ASSERT_TRUE(reply && *reply);
  const error::Error e = protocol::error_of(**reply);
  EXPECT_EQ(param(e, "offered"), "[1, 3]");
  EXPECT_EQ(param(e, "supported"), "[2]");

  // While a compaction runs, logins are refused.
  ASSERT_TRUE(shared().enter_maintenance("MAINTENANCE.compact"));
  // The password is right, so the refusal can only come from maintenance; its key is the one
  // handed to enter_maintenance.
  EXPECT_EQ(key_of(connect("anna", "anna-password")), "MAINTENANCE.compact");
  ASSERT_TRUE(shared().leave_maintenance());
}

// Equal work for both names keeps the response time from telling whether an account exists. The
// counter is compared by difference, so verifications made earlier do not matter.
TEST_F(Login, UnknownNamesCostOneVerificationLikeKnownOnes) {
  for (const char* user : {"nobody", "anna"}) {
    const int before = verifications_.load();
    EXPECT_EQ(key_of(connect(user, "not-the-password")), "AUTH_FAILED.login") << user;
    EXPECT_EQ(verifications_.load() - before, 1) << user;
  }
}

TEST_F(Login, RefusalsLogTheCodeAndTheNameTriedButNeverTheSecret) {
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(connect("anna", "Sekret-Passwort-42"));
  // This token is well formed, so its id 77 can be logged while its secret may not be. The next
  // one cannot be parsed, so there is no id to log and the line says malformed instead.
  EXPECT_FALSE(connect_token(token::format(77, std::string(64, 'c'))));
  EXPECT_FALSE(connect_token("no token at all"));
  // A name from the wire cannot forge a line of its own, and a long one is cut.
  EXPECT_FALSE(connect("mallory\n[2020-01-01 00:00:00 UTC] ? logged in: root", "Sekret-Passwort-42"));
  EXPECT_FALSE(connect(std::string(200, 'n'), "Sekret-Passwort-42"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The expected lines show the newline written out as a backslash and an n, which keeps the
  // forged text inside the quotes, and the name of 200 letters cut to 64 with the ellipsis after
  // the closing quote.
  for (const std::string& line : std::vector<std::string>{"login rejected: AUTH_FAILED (user \"anna\")\n",
                                 "login rejected: TOKEN_INVALID (token 77)\n",
                                 "login rejected: TOKEN_INVALID (malformed token)\n",
                                 "login rejected: AUTH_FAILED (user \"mallory\\n[2020-01-01 00:00:00 UTC] ? logged in: "
                                 "root\")\n",
                                 "login rejected: AUTH_FAILED (user \"" + std::string(64, 'n') + "\"…)\n"})
    EXPECT_NE(err.find(line), std::string::npos) << line << err;
  // Each password tried here contains "Sekret", and eight letters c are a short piece of the
  // token's secret, so even a part of it in the log would be found.
  EXPECT_EQ(err.find("Sekret"), std::string::npos) << err;
  EXPECT_EQ(err.find("cccccccc"), std::string::npos) << err;
  // Every line starts with its UTC time.
  for (size_t at = 0; at < err.size(); at = err.find('\n', at) + 1) {
    ASSERT_EQ(err.compare(at, 1, "["), 0) << err.substr(at);
    // The bracket plus a time such as 2020-01-01 00:00:00 take 1 + 19 = 20 characters, so the zone
    // begins at offset 20.
    EXPECT_EQ(err.compare(at + 20, 6, " UTC] "), 0) << err.substr(at);
  }
}

// Both tokens were made three hours ago. The stale one was last used two hours ago and must be
// updated by its login; the fresh one was used 600,000 ms, or ten minutes, ago and must keep its
// old time although it logs in too.
TEST_F(Login, TokenUseReachesTheStoreOnceAnHour) {
  const uint64_t now = model::now_ms();
  const std::string stale = add_token(user_id("anna"), now - 3 * 3'600'000, now - 2 * 3'600'000, 0);
  const std::string fresh = add_token(user_id("anna"), now - 3 * 3'600'000, now - 600'000, 0);
  ASSERT_TRUE(connect_token(stale));
  ASSERT_TRUE(connect_token(fresh));
  auto st = shared().lock();
  auto stale_rec = (*st)->token(token::parse(stale)->first);
  auto fresh_rec = (*st)->token(token::parse(fresh)->first);
  ASSERT_TRUE(stale_rec && *stale_rec && fresh_rec && *fresh_rec);
  // The login happened after now was read, so the stored time can only be bounded from below; the
  // fresh token's time is compared exactly.
  EXPECT_GE((*stale_rec)->last_used_ms, now);
  EXPECT_EQ((*fresh_rec)->last_used_ms, now - 600'000);
}

TEST_F(Login, Tokens) {
  // The moment of issue is not visible to the test, so the clock is read on both sides of the
  // login and the expiry must lie between the two readings plus the longest session time, turned
  // from seconds into milliseconds.
  const uint64_t before = model::now_ms();
  auto a = connect("anna", "anna-password", opts(ClientKind::gui, true, "desk"));
  const uint64_t after = model::now_ms();
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_TRUE(a->token().has_value());
  const auto expires = static_cast<uint64_t>(a->token()->second);
  const uint64_t max_ms = store::Settings{}.session_max_s * 1000;
  EXPECT_GE(expires, before + max_ms);
  EXPECT_LE(expires, after + max_ms);
  {
    // The block ends the lock before the next login. The stored name joins client kind and
    // instance, here "gui" and "desk".
    auto id = token::parse(a->token()->first);
    ASSERT_TRUE(id);
    auto st = shared().lock();
    auto rec = (*st)->token(id->first);
    ASSERT_TRUE(rec && *rec);
    EXPECT_EQ((*rec)->name, "gui desk");
    EXPECT_EQ((*rec)->kind, token::TokenKind::session);
    EXPECT_EQ((*rec)->idle_s, store::Settings{}.session_idle_s);
  }

  // A token login never issues another token.
  auto b = connect_token(a->token()->first, opts(ClientKind::cli, true, ""));
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_FALSE(b->token().has_value());
  EXPECT_EQ(b->user().name, "anna");

  const uint64_t now = model::now_ms();
  const uint64_t day_ms = 86'400'000;
  const uint64_t anna = user_id("anna");
  // Keeps the id of a real token and replaces only the secret. The answer must match that for an
  // unknown id, so it does not tell which ids exist.
  const std::string wrong_secret = token::format(token::parse(a->token()->first)->first, std::string(64, 'a'));
  struct Case {
    const char* what;
    std::string token;
    std::string want;
  };
  // With idle_s at 86,400, one day, the token unused for a day and one second is expired, while
  // the one with 60 seconds left is accepted; that minute leaves the test time to run. The case
  // named expired sets idle_s to 0, so only its fixed end, one millisecond ago, can refuse it.
  const Case cases[] = {
      {"not a token", "orv1.x.y", "TOKEN_INVALID.form"},
      {"unknown id", token::format(999'999, std::string(64, '0')), "TOKEN_INVALID.unknown"},
      {"wrong secret", wrong_secret, "TOKEN_INVALID.unknown"},
      {"idle a whole day", add_token(anna, now - 2 * day_ms, now - day_ms - 1000, 86'400), "TOKEN_INVALID.expired"},
      {"idle just under a day", add_token(anna, now - 2 * day_ms, now - day_ms + 60'000, 86'400), "ok"},
      {"expired", add_token(anna, now - 1000, now - 1000, 0, now - 1), "TOKEN_INVALID.expired"},
      {"account gone", add_token(424'242, now, now, 0), "TOKEN_INVALID.account_missing"},
      {"disabled account", add_token(user_id("bert"), now, now, 0), "ACCOUNT_DISABLED.disabled"},
  };
  for (const Case& c : cases) EXPECT_EQ(key_of(connect_token(c.token)), c.want) << c.what;
}

// issued and by_token are two connections tied to one token, and by_password has none, so revoking
// the token must reach exactly the first two.
TEST_F(Login, RevokingAndDisablingEndConnectionsAtTheirNextRequest) {
  auto issued = connect("anna", "anna-password", opts(ClientKind::cli, true, ""));
  ASSERT_TRUE(issued);
  const std::string tok = issued->token()->first;
  auto by_token = connect_token(tok);
  ASSERT_TRUE(by_token);
  auto by_password = connect("anna", "anna-password");
  ASSERT_TRUE(by_password);

  local(req::TokenRevoke{.id = token::parse(tok)->first});
  // The first request after the revocation is answered with the reason, and the following one
  // finds the connection closed.
  EXPECT_EQ(key_of(by_token->status()), "TOKEN_INVALID.revoked");
  EXPECT_FALSE(by_token->status());  // closed
  EXPECT_EQ(key_of(issued->status()), "TOKEN_INVALID.revoked");
  EXPECT_TRUE(by_password->status());
  // A new login with the revoked token reports expired; the key revoked is what a session already
  // running gets.
  EXPECT_EQ(key_of(connect_token(tok)), "TOKEN_INVALID.expired");

  // Disabling the account also ends the password session, which the revoked token had left alone.
  local(update("anna", [](auto& u) { u.disabled = true; }));
  EXPECT_EQ(key_of(by_password->status()), "TOKEN_INVALID.revoked");
  EXPECT_FALSE(by_password->status());
}

// The logout is sent on the second connection, which logged in with the token the first was
// issued. That connection keeps answering, but the token no longer opens a new one.
TEST_F(Login, LogoutKeepsTheConnectionButEndsTheToken) {
  auto a = connect("anna", "anna-password", opts(ClientKind::cli, true, ""));
  ASSERT_TRUE(a);
  const std::string tok = a->token()->first;
  auto b = connect_token(tok);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->logout());
  EXPECT_TRUE(b->status());
  EXPECT_EQ(key_of(connect_token(tok)), "TOKEN_INVALID.expired");

  // An access token outlives a logout.
  const std::string access = add_token(user_id("anna"), model::now_ms(), model::now_ms(), 0);
  auto c = connect_token(access);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->logout());
  EXPECT_TRUE(connect_token(access));
}

// The role is judged at each request and not fixed at login: one connection is allowed, refused
// and allowed again as the account changes. remote_admin must be on first, or the call would be
// refused for another reason.
TEST_F(Login, RoleChangesApplyToTheNextRequest) {
  local(settings([](auto& s) { s.remote_admin = true; }));
  local(req::UserAdd{.name = "chef", .password = "chef-password", .role = model::Role::admin});
  auto chef = connect("chef", "chef-password");
  ASSERT_TRUE(chef);
  EXPECT_TRUE(chef->call(req::Sessions{}));
  local(update("chef", [](auto& u) { u.role = model::Role::user; }));
  EXPECT_EQ(key_of(chef->call(req::Sessions{})), "PERMISSION_DENIED.admin_only");
  EXPECT_TRUE(chef->status());  // the refusal does not end the connection
  local(update("chef", [](auto& u) { u.role = model::Role::admin; }));
  EXPECT_TRUE(chef->call(req::Sessions{}));
}

// Three sessions of one account are held open, two tied to a token and one not, and the change is
// made from the one without.
TEST_F(Login, PasswordChangeEndsTheAccountsTokenSessions) {
  auto a = connect("anna", "anna-password", opts(ClientKind::cli, true, ""));
  ASSERT_TRUE(a);
  auto by_token = connect_token(a->token()->first);
  ASSERT_TRUE(by_token);
  auto plain = connect("anna", "anna-password");
  ASSERT_TRUE(plain);

  // A wrong old password is an ordinary refusal: the connection stays usable and the right one can
  // be given on it next.
  EXPECT_EQ(key_of(plain->call(req::Password{.old = "wrong-one", .new_ = "anna-new-password"})),
            "AUTH_FAILED.old_password");
  EXPECT_TRUE(plain->status());
  ASSERT_TRUE(plain->call(req::Password{.old = "anna-password", .new_ = "anna-new-password"}));
  // The token session is cut off although it did not make the change, while the connection that
  // made it goes on working.
  EXPECT_EQ(key_of(by_token->status()), "TOKEN_INVALID.revoked");
  EXPECT_TRUE(plain->status());
  EXPECT_EQ(key_of(connect("anna", "anna-password")), "AUTH_FAILED.login");
  EXPECT_TRUE(connect("anna", "anna-new-password"));
}

// lim may hold one session. The gui connection fills that place, the watcher is still admitted,
// and a second gui connection is refused with the limit and the name in its parameters.
TEST_F(Login, SessionLimitsCountWatchersApart) {
  auto gui = connect("lim", "lim-password", opts(ClientKind::gui, false, ""));
  ASSERT_TRUE(gui);
  auto watch = connect("lim", "lim-password", opts(ClientKind::watch, false, ""));
  ASSERT_TRUE(watch);
  auto second = connect("lim", "lim-password", opts(ClientKind::gui, false, ""));
  ASSERT_FALSE(second);
  EXPECT_EQ(key_of(second.error()), "SESSION_LIMIT.max");
  EXPECT_EQ(param(second.error(), "max"), "1");
  EXPECT_EQ(param(second.error(), "user"), "lim");
  // Once the first leaves, its place is free again.
  gui = fail(error::Error::msg("NOT_CONNECTED.closed"));
  // The server notices the close some time later, so the login is retried until it succeeds; the
  // connection each try makes is a temporary and closes at once.
  EXPECT_TRUE(eventually([&] { return connect("lim", "lim-password", opts(ClientKind::gui, false, "")).has_value(); }));
}

TEST_F(Login, WatchersWaitAndReadOnly) {
  local(req::RealmCreate{.realm = 3, .name = "notes", .long_ = ""});
  auto w = connect(kAdmin, kAdminPassword, opts(ClientKind::watch, false, ""));
  ASSERT_TRUE(w);
  // The account is the admin's, so the refusal comes from the watch client kind and not from
  // missing rights.
  EXPECT_EQ(key_of(w->put_text_if({3, 1, 100'000'000, model::Lane::NL}, "x", std::nullopt)),
            "PERMISSION_DENIED.watch_only");
  EXPECT_TRUE(w->journal(0, 10));
  auto st = w->status();
  ASSERT_TRUE(st);
  // Nothing has been written since status, so this short wait must run out and report false.
  auto waited = w->wait_health(st->second, 1, std::nullopt);
  ASSERT_TRUE(waited) << waited.error().to_string();
  EXPECT_FALSE(std::get<1>(*waited));
  EXPECT_TRUE(w->realms());

  // A write elsewhere wakes a waiting watcher.
  auto writer = connect(kAdmin, kAdminPassword);
  ASSERT_TRUE(writer);
  std::optional<Result<std::tuple<uint64_t, bool, uint64_t>>> woke;
  // The wait blocks, so it needs its own thread. It starts from the position status returned, and
  // the test depends on that: the write may land before the thread has begun to wait.
  std::thread t([&] { woke = w->wait_health(st->second, 30'000, std::nullopt); });
  ASSERT_TRUE(writer->put_text_if({3, 1, 100'000'000, model::Lane::NL}, "x", std::nullopt));
  // woke is written by the thread and may be read only after the join.
  t.join();
  ASSERT_TRUE(woke && *woke);
  EXPECT_TRUE(std::get<1>(**woke));
}

TEST_F(Login, SessionsListAndRepeatedLogin) {
  local(settings([](auto& s) { s.remote_admin = true; }));
  auto admin = connect(kAdmin, kAdminPassword, opts(ClientKind::gui, false, "desk"));
  ASSERT_TRUE(admin);
  auto anna = connect("anna", "anna-password");
  ASSERT_TRUE(anna);
  EXPECT_EQ(key_of(anna->call(req::Sessions{})), "PERMISSION_DENIED.admin_only");
  // The password "x" is wrong, yet the answer is already_logged_in, so the repeated login is
  // refused before the password counts. anna's row in the list below shows that the session
  // survives it.
  EXPECT_EQ(key_of(anna->call(login_req({2}, req::PasswordLogin{"anna", "x"}))),
            "BAD_REQUEST.already_logged_in");

  auto list = admin->call(req::Sessions{});
  ASSERT_TRUE(list) << list.error().to_string();
  const auto& rows = *list->get("sessions")->if_list();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(*rows[0].get("id"), Val(admin->session_id()));
  EXPECT_EQ(*rows[0].get("user"), Val("admin"));
  EXPECT_EQ(*rows[0].get("client"), Val("gui"));
  EXPECT_EQ(*rows[0].get("instance"), Val("desk"));
  // The port differs from run to run, so only the start is compared; rfind with position 0 matches
  // nowhere but at the beginning.
  EXPECT_EQ(rows[0].get("peer")->if_str()->rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(*rows[1].get("id"), Val(anna->session_id()));
  EXPECT_EQ(*rows[1].get("kind"), Val("human"));

  anna = fail(error::Error::msg("NOT_CONNECTED.closed"));
  // The row goes once the server has seen the close, hence the polling for a list that holds the
  // admin alone.
  EXPECT_TRUE(eventually([&] {
    auto l = admin->call(req::Sessions{});
    return l && l->get("sessions")->if_list()->size() == 1;
  }));

  // The switch also applies to an admin session opened while it was still on.
  local(settings([](auto& s) { s.remote_admin = false; }));
  EXPECT_EQ(key_of(admin->call(req::Sessions{})), "REMOTE_ADMIN_DISABLED.off");
}

}  // namespace
}  // namespace orvalin::server
