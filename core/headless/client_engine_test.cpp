/*
 * Tests the routing and the engine in three stages: route alone as a table, engines with no server
 * to reach, and engines against a server started inside the test. Requests go in as JSON text
 * through ask, and key reduces a reply to "ok" or to its error key for comparison. Both fixtures
 * keep profiles in temporary directories, so an engine opened again on the same directory finds
 * the token, CA and databases of the one before. An engine must be closed before another opens the
 * same mirror, because the first one holds its lock.
 */
#include "core/headless/client_engine.h"
#include "core/headless/profile_testutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/headless/client_ops_testutil.h"
#include "core/headless/lines.h"
#include "core/headless/loop.h"
#include "core/protocol/catalog.h"
#include "core/serve/server_testutil.h"
#include "testing/testing.h"

namespace orvalin::headless {
namespace {

namespace fs = std::filesystem;
using orvdb::val::Dict;
using orvdb::val::Val;
using server::testutil::ServerFixture;

using ops_fx::ask;
using ops_fx::key;
using orvtest::read_file;
// The parameter is an unsigned char because tolower is undefined for negative values other than
// EOF, which a plain char may hold.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Every name the routing table names, and one it does not.
const std::vector<std::string_view> kNames = {
    "quit", "login", "logout", "catalog", "profile", "put", "delete", "save", "sync", "list", "changes", "discard",
    "resolve", "get", "anchors", "realms", "status", "ubahn_list", "find_anchor", "ubahn_create", "ubahn_names",
    "realm_create", "realm_names", "anchor_new", "version_new", "journal", "diff", "append", "subscriptions",
    "subscribe", "unsubscribe", "watch", "local_realms", "local_realm_keep", "local_realm_retry",
    "local_realm_accept", "snapshot_save", "snapshot_export", "outline_export", "ladestation_test",
    "ladestation_apply", "users", "", "QUIT", "Login"};

// A refusal is shown by its error key, so one text tells both that a name is refused and why.
std::string show(const Route& r) {
  switch (r.kind) {
    case Route::loop: return "loop";
    case Route::login: return "login";
    case Route::logout: return "logout";
    case Route::catalog: return "catalog";
    case Route::profile: return "profile";
    case Route::forward: return "forward";
    case Route::pass_on: return "pass";
    case Route::engine: return "engine";
    case Route::refuse: return std::string(r.key);
    case Route::mirror_only: return "mirror_only";
  }
  return "?";
}

// Compares route with a full table, calling it directly and without an engine. Each name is tried
// in three modes, with and without "local", which makes six calls a row.
TEST(Routing, EveryNameInEveryMode) {
  // name: mirror, mirror with "local", remote, single.
  struct Row {
    std::string_view name;
    std::array<std::string_view, 4> where;
  };
  const std::string_view kSync = "BAD_REQUEST.sync_mirror_only", kNoDb = "BAD_REQUEST.remote_no_local_db",
                         kPut = "BAD_REQUEST.mirror_use_save_sync";
  // Names are matched exactly: "QUIT", "Login" and the empty name are not the operations they
  // resemble, and they travel on like the unknown "users".
  std::vector<Row> rows = {
      {"quit", {"loop", "loop", "loop", "loop"}},
      {"login", {"login", "login", "login", "BAD_REQUEST.single_no_login"}},
      {"logout", {"logout", "logout", "logout", "pass"}},
      {"catalog", {"catalog", "catalog", "catalog", "catalog"}},
      {"profile", {"profile", "profile", "profile", "profile"}},
      {"put", {kPut, kPut, "forward", "pass"}},
      {"delete", {kPut, kPut, "forward", "pass"}},
      {"save", {"engine", "engine", kNoDb, "engine"}},
      {"sync", {"engine", "engine", kSync, kSync}},
      {"anchors", {"engine", "engine", "engine", "engine"}},
      {"snapshot_export", {"engine", "engine", "engine", "engine"}},
      {"outline_export", {"engine", "engine", "engine", "engine"}},
      {"ladestation_test", {"engine", "engine", "engine", "engine"}},
      {"ladestation_apply", {"engine", "engine", kNoDb, "engine"}},
      {"realms", {"forward", "engine", "forward", "pass"}},
      {"status", {"forward", "engine", "forward", "pass"}},
      {"journal", {"forward", "engine", "forward", "pass"}},
      {"users", {"forward", "forward", "forward", "pass"}},
      {"", {"forward", "forward", "forward", "pass"}},
      {"QUIT", {"forward", "forward", "forward", "pass"}},
      {"Login", {"forward", "forward", "forward", "pass"}},
  };
  // In remote and single mode these are ordinary operations of the server or the store, while a
  // mirror answers them from its own databases.
  for (std::string_view n : {"list", "get", "ubahn_list", "find_anchor", "ubahn_create", "ubahn_names",
                             "realm_create", "realm_names", "diff", "append", "snapshot_save"}) {
    rows.push_back({n, {"engine", "engine", "forward", "pass"}});
  }
  // The client's own operations on drafts and mirror: refused elsewhere
  // with the mode that has them.
  for (std::string_view n : {"changes", "discard", "resolve", "anchor_new", "version_new", "subscriptions",
                             "subscribe", "unsubscribe", "watch", "local_realms", "local_realm_keep",
                             "local_realm_retry", "local_realm_accept"}) {
    rows.push_back({n, {"engine", "engine", "mirror_only", "mirror_only"}});
  }
  // 21 rows above and 11 and 13 from the loops make 45, the length of kNames. Only the counts are
  // compared, so a name added to one list must be added to the other by hand.
  ASSERT_EQ(rows.size(), kNames.size());
  for (const Row& row : rows) {
    EXPECT_EQ(show(route(Mode::mirror, row.name, false)), row.where[0]) << row.name;
    EXPECT_EQ(show(route(Mode::mirror, row.name, true)), row.where[1]) << row.name;
    // "local" means something only to a mirror.
    EXPECT_EQ(show(route(Mode::remote, row.name, false)), row.where[2]) << row.name;
    // Uses the same column as the line before: setting "local" must not change the route.
    EXPECT_EQ(show(route(Mode::remote, row.name, true)), row.where[2]) << row.name;
    EXPECT_EQ(show(route(Mode::single, row.name, false)), row.where[3]) << row.name;
    EXPECT_EQ(show(route(Mode::single, row.name, true)), row.where[3]) << row.name;
  }
}

// Engines over fresh profiles, without any server.
class OfflineEngine : public ::testing::Test {
 protected:
  // Each mode has a directory of its own, so engines of different modes can be open side by side
  // in one test.
  ClientEngine open(Mode mode) {
    const fs::path dir = tmp_ / std::string(mode.name());
    Profile p;
    p.mode = mode;
    // Nothing listens there: a connection attempt fails at once.
    p.server = mode == Mode::single ? "" : "127.0.0.1:1";
    p.user = "ada";
    p.instance = "inst";
    // The profile is written only the first time. A second call with the same mode reopens the
    // existing directory with whatever it holds.
    if (!fs::exists(dir / "profile.json")) {
      EXPECT_TRUE(profile_init(dir, p));
    }
    auto e = ClientEngine::open(dir);
    EXPECT_TRUE(e) << e.error().to_string();
    return std::move(*e);
  }
  orvtest::TempDir tmp_;
};

// Sends the same requests to one engine of each mode and compares the error keys, which shows the
// route taken and what the step behind it says when no server can be reached.
TEST_F(OfflineEngine, RoutedAnswersByMode) {
  ClientEngine single = open(Mode::single);
  ClientEngine remote = open(Mode::remote);
  ClientEngine mirror = open(Mode::mirror);
  struct Case {
    std::string request;
    std::array<std::string_view, 3> keys;  // single, remote, mirror
  };
  // For example, "status" with "local":1 is answered by the mirror because 1 is truthy, while the
  // remote engine ignores the member, finds no token file and reports not_logged_in. "QUIT" gives
  // UNKNOWN_OP even in remote mode, since the request is parsed before a session is needed. The
  // login fails with IO_ERROR at the probe, because no CA is saved yet.
  const std::vector<Case> cases = {
      // The request is read before a session is asked for.
      {R"({"id":1})", {"BAD_REQUEST.field_not_text", "BAD_REQUEST.field_not_text", "BAD_REQUEST.field_not_text"}},
      {R"({"op":5})", {"BAD_REQUEST.field_not_text", "BAD_REQUEST.field_not_text", "BAD_REQUEST.field_not_text"}},
      {R"({"op":"QUIT"})", {"UNKNOWN_OP.suggest", "UNKNOWN_OP.suggest", "UNKNOWN_OP.suggest"}},
      {R"({"op":"put","realm":1,"u":1,"v":1,"lane":"NL","text":"x"})",
       {"NOT_FOUND.realm", "NOT_CONNECTED.not_logged_in", "BAD_REQUEST.mirror_use_save_sync"}},
      {R"({"op":"status"})", {"ok", "NOT_CONNECTED.not_logged_in", "NOT_CONNECTED.not_logged_in"}},
      {R"({"op":"status","local":1})", {"ok", "NOT_CONNECTED.not_logged_in", "ok"}},
      {R"({"op":"watch"})", {"BAD_REQUEST.mirror_only", "BAD_REQUEST.mirror_only", "NOT_CONNECTED.not_logged_in"}},
      {R"({"op":"login","password":"p"})", {"BAD_REQUEST.single_no_login", "IO_ERROR", "IO_ERROR"}},
      {R"({"op":"logout"})", {"BAD_REQUEST.needs_server", "ok", "ok"}},
      {R"({"op":"sync"})", {"BAD_REQUEST.sync_mirror_only", "BAD_REQUEST.sync_mirror_only", "NOT_CONNECTED.not_logged_in"}},
      {R"({"op":"save"})", {"BAD_REQUEST.field_not_number", "BAD_REQUEST.remote_no_local_db", "BAD_REQUEST.field_not_number"}},
  };
  // The engines are shared by all cases, so the order would matter if a login succeeded. None
  // does, and the later cases still find no session.
  for (const Case& c : cases) {
    EXPECT_EQ(key(ask(single, c.request)), c.keys[0]) << c.request;
    EXPECT_EQ(key(ask(remote, c.request)), c.keys[1]) << c.request;
    EXPECT_EQ(key(ask(mirror, c.request)), c.keys[2]) << c.request;
  }
  // These two are answered alike in every mode. "connected" is false for the single engine too,
  // although it holds a live local session.
  for (ClientEngine* e : {&single, &remote, &mirror}) {
    auto p = ask(*e, R"({"op":"profile"})");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p->get("connected"), Val(false));
    EXPECT_EQ(*p->get("profile"), e->profile().to_val());
    auto cat = ask(*e, R"({"op":"catalog"})");
    ASSERT_TRUE(cat);
    constexpr std::array<ops::Place, 2> places{ops::Place::server, ops::Place::client};
    EXPECT_EQ(*cat, line_catalog(ops::catalog_val(places)));
  }
  // The single store answers what it is passed.
  ASSERT_TRUE(ask(single, R"({"op":"realm_create","realm":3,"name":"three"})"));
  // The new realm must show up in a second request, which proves that both reached the same store.
  auto realms = ask(single, R"({"op":"realms"})");
  ASSERT_TRUE(realms);
  EXPECT_NE(realms->to_json()->find("three"), std::string::npos);
  for (ClientEngine* e : {&single, &remote, &mirror}) ASSERT_TRUE(std::move(*e).close());
}

// Covers three failures of open: no profile, a single profile whose store is gone, and a mirror
// that is already open.
TEST_F(OfflineEngine, OpeningFailsWithoutAReadableProfileOrStore) {
  auto none = ClientEngine::open(tmp_ / "none");
  ASSERT_FALSE(none);
  EXPECT_EQ(error_test::key_of(none.error()), "INVALID.file_read");
  { ClientEngine e = open(Mode::single); ASSERT_TRUE(std::move(e).close()); }
  // The profile file remains, so only the store is missing. Single mode must report that and not
  // start with an empty store.
  fs::remove_all(tmp_ / "single" / "daten");
  EXPECT_FALSE(ClientEngine::open(tmp_ / "single"));
  // A second engine on the same mirror meets the first one's lock.
  ClientEngine m = open(Mode::mirror);
  EXPECT_FALSE(ClientEngine::open(tmp_ / "mirror"));
  // Closing gives the lock back, which the successful open below proves.
  ASSERT_TRUE(std::move(m).close());
  auto again = ClientEngine::open(tmp_ / "mirror");
  ASSERT_TRUE(again);
  ASSERT_TRUE(std::move(*again).close());
}

// A server on loopback with headless logins allowed for its administrator,
// and a remote profile pointing at it.
class EngineWithServer : public ServerFixture {
 protected:
  // The base fixture must be set up before the server starts. Headless use is switched on in two
  // places, the server's settings and the administrator's account.
  void SetUp() override {
    ServerFixture::SetUp();
    start();
    local(server::testutil::settings([](auto& s) { s.headless_enabled = true; }));
    local(server::testutil::update(std::string(server::testutil::kAdmin), [](auto& u) {
      u.headless = true;
      u.max_sessions = 10;
    }));
    // Read only now, because running_ holds a server only after start().
    fp_ = running_->fingerprint();
  }
  // The name is the directory under the temporary root, so one test can keep several profiles that
  // do not share a CA or a token.
  fs::path make_profile(std::string name, Mode mode = Mode::remote) {
    return testutil::make_profile_at(tmp_ / name, mode, addr());
  }
  ClientEngine open(const fs::path& dir) { return testutil::open_engine(dir); }
  // Builds the JSON by hand without escaping, so `trust` must hold no quote or backslash. An empty
  // `trust` leaves the member out altogether, which the engine answers with UNTRUSTED.confirm and
  // not with a mismatch.
  std::string password_login(std::string_view trust = "") {
    std::string r = R"({"op":"login","password":")" + std::string(server::testutil::kAdminPassword) + "\"";
    if (!trust.empty()) r += R"(,"trust":")" + std::string(trust) + "\"";
    return r + "}";
  }
  std::string fp_;
};

// Walks one profile from no trust to a saved CA. After each refusal ca.crt must still be missing;
// if it existed, the next login would skip the trust step and the checks after it would prove
// nothing.
TEST_F(EngineWithServer, TrustOnFirstUseIsAnExplicitStep) {
  const fs::path dir = make_profile("p");
  ClientEngine e = open(dir);

  auto first = ask(e, password_login());
  ASSERT_FALSE(first);
  EXPECT_EQ(error_test::key_of(first.error()), "UNTRUSTED.confirm");
  EXPECT_EQ(error_test::param(first.error(), "server"), addr());
  EXPECT_EQ(error_test::param(first.error(), "fingerprint"), fp_);
  EXPECT_FALSE(fs::exists(dir / "ca.crt"));

  // The word "first" is case-sensitive, so this is taken for a fingerprint. The error carries the
  // real one.
  auto wrong = ask(e, password_login("First"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(error_test::key_of(wrong.error()), "CERT_CHANGED.fingerprint_mismatch");
  EXPECT_EQ(error_test::param(wrong.error(), "fingerprint"), fp_);
  EXPECT_FALSE(fs::exists(dir / "ca.crt"));
  // One character off is no match either.
  std::string off = lower(fp_);
  // A final "0" becomes "1" and any other character becomes "0", so the text always differs in its
  // last place and keeps its length. The comparison has to run to the end to notice.
  off.back() = off.back() == '0' ? '1' : '0';
  EXPECT_EQ(key(ask(e, password_login(off))), "CERT_CHANGED.fingerprint_mismatch");
  EXPECT_FALSE(fs::exists(dir / "ca.crt"));

  // Lower case is accepted because letter case is ignored for fingerprints.
  auto in = ask(e, password_login(lower(fp_)));
  ASSERT_TRUE(in) << in.error().to_string();
  // The saved file must equal the server's own CA file byte for byte.
  EXPECT_EQ(read_file(dir / "ca.crt"), read_file(ca()));
  EXPECT_EQ(*in->get("user"), Val(server::testutil::kAdmin));
  EXPECT_EQ(*in->get("role"), Val("admin"));
  EXPECT_EQ(*in->get("kind"), Val("human"));
  EXPECT_EQ(*in->get("server_name"), Val("Test server"));
  EXPECT_TRUE(in->get("session_id")->as_i64().has_value());
  EXPECT_TRUE(in->get("protocol")->as_i64().has_value());
  EXPECT_TRUE(e.connected());

  // From now on the saved CA is used without asking.
  EXPECT_EQ(key(ask(e, password_login())), "ok");
  // A wrong "trust" no longer matters once the CA is saved.
  EXPECT_EQ(key(ask(e, password_login("nonsense"))), "ok");
  ASSERT_TRUE(std::move(e).close());

  // "first" takes whatever the server shows.
  const fs::path dir2 = make_profile("q");
  // A second profile is needed because the first has its CA by now and would not look at "trust".
  ClientEngine e2 = open(dir2);
  EXPECT_EQ(key(ask(e2, password_login("first"))), "ok");
  EXPECT_EQ(read_file(dir2 / "ca.crt"), read_file(ca()));
  ASSERT_TRUE(std::move(e2).close());
}

// Follows one token through its life: saved by a password login, used by later engines on the same
// directory, and ended by logout.
TEST_F(EngineWithServer, ThePasswordLoginSavesAPrivateTokenThatLaterRunsUse) {
  const fs::path dir = make_profile("p");
  ClientEngine e = open(dir);
  // With no mask every permission bit that is asked for takes effect, so the 0600 seen below comes
  // from the write itself. The mask belongs to the whole process, so it is put back before an
  // assertion can leave the test.
  const mode_t old = ::umask(0);
  auto in = ask(e, password_login("first"));
  ::umask(old);
  ASSERT_TRUE(in) << in.error().to_string();
  EXPECT_EQ(*in->get("token_saved"), Val(true));
  ASSERT_TRUE(in->get("token_expires_ms") != nullptr);
  // A value that is no number becomes 0 and fails here as well.
  EXPECT_GT(in->get("token_expires_ms")->as_i64().value_or(0), 0);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "token").c_str(), &st), 0);
  // The mask removes the file type bits, which leaves the nine permission bits to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string token = read_file(dir / "token");
  EXPECT_FALSE(token.empty());
  // The token is put into a JSON request further down as it is, where a raw newline would not be
  // valid.
  EXPECT_EQ(token.find('\n'), std::string::npos);
  // The temporary name must be gone once the file has been renamed into place.
  EXPECT_FALSE(fs::exists(dir / "token.part"));
  ASSERT_TRUE(std::move(e).close());

  // A new run logs in silently with the saved token when a request needs
  // the server.
  ClientEngine again = open(dir);
  // Opening reads the profile but does not log in; only the status request below makes the
  // connection.
  EXPECT_FALSE(again.connected());
  auto status = ask(again, R"({"op":"status"})");
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_TRUE(status->get("store_id") != nullptr);
  EXPECT_TRUE(again.connected());
  auto prof = ask(again, R"({"op":"profile"})");
  EXPECT_EQ(*prof->get("connected"), Val(true));
  ASSERT_TRUE(std::move(again).close());

  // {"op":"login"} alone uses the token too.
  ClientEngine third = open(dir);
  // With neither token nor password the login falls back on the saved file.
  auto used = ask(third, R"({"op":"login"})");
  ASSERT_TRUE(used) << used.error().to_string();
  // The exact text also shows that the user and session members of a full login are absent here.
  EXPECT_EQ(*used->to_json(), R"({"ok":true,"token_used":true})");
  // An explicit token logs in without saving anything new.
  auto by_token = ask(third, R"({"op":"login","token":")" + token + "\"}");
  ASSERT_TRUE(by_token) << by_token.error().to_string();
  // A login by token asks for no new one, so the member is missing rather than false.
  EXPECT_EQ(by_token->get("token_saved"), nullptr);

  // Logout ends the token and deletes the file.
  EXPECT_EQ(*ask(third, R"({"op":"logout"})")->to_json(), R"({"ok":true})");
  EXPECT_FALSE(fs::exists(dir / "token"));
  EXPECT_FALSE(third.connected());
  EXPECT_EQ(key(ask(third, R"({"op":"status"})")), "NOT_CONNECTED.not_logged_in");
  // A bare login depends on the deleted file as well, so it gives the same error as any other
  // request.
  EXPECT_EQ(key(ask(third, R"({"op":"login"})")), "NOT_CONNECTED.not_logged_in");
  ASSERT_TRUE(std::move(third).close());
}

// Shows that losing the server costs one failed request and no new password: the session is
// dropped, the token file stays, and the engine recovers by itself when the server is back.
TEST_F(EngineWithServer, AStoppedServerDropsTheSessionAndLaterRequestsLogInAgain) {
  const fs::path dir = make_profile("p");
  ClientEngine e = open(dir);
  ASSERT_TRUE(ask(e, password_login("first")));
  ASSERT_TRUE(ask(e, R"({"op":"status"})"));
  // Kept before the server goes away, because the restart must use the very address that the
  // profile names.
  const std::string at = addr();

  running_.reset();
  // The engine still holds its session here and learns of the loss only through this request,
  // which fails and drops it.
  auto lost = ask(e, R"({"op":"status"})");
  ASSERT_FALSE(lost);
  EXPECT_FALSE(e.connected()) << lost.error().to_string();
  // Without a server the next attempt fails to connect and keeps the token.
  EXPECT_FALSE(ask(e, R"({"op":"status"})"));
  EXPECT_TRUE(fs::exists(dir / "token"));

  // Started over the same data directory, so the saved token is still accepted afterwards.
  auto back = server::Running::start(dir_, at, limits());
  ASSERT_TRUE(back) << back.error().to_string();
  running_.emplace(std::move(*back));
  // No login is sent: the engine has no session and logs in with the token file before it forwards
  // this.
  auto status = ask(e, R"({"op":"status"})");
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_TRUE(e.connected());
  ASSERT_TRUE(std::move(e).close());
}

// The second engine has no session when it is asked to log out. Its login with the saved token
// fails because the server is gone, and the file must be deleted all the same.
TEST_F(EngineWithServer, LogoutWithTheServerDownStillForgetsTheToken) {
  const fs::path dir = make_profile("p");
  {
    ClientEngine e = open(dir);
    ASSERT_TRUE(ask(e, password_login("first")));
    ASSERT_TRUE(std::move(e).close());
  }
  running_.reset();
  ClientEngine e = open(dir);
  // Makes sure there is a token to forget, since logout also answers ok without one.
  ASSERT_TRUE(fs::exists(dir / "token"));
  EXPECT_EQ(*ask(e, R"({"op":"logout"})")->to_json(), R"({"ok":true})");
  EXPECT_FALSE(fs::exists(dir / "token"));
  // Logged out and without a file: still fine.
  EXPECT_EQ(key(ask(e, R"({"op":"logout"})")), "ok");
  ASSERT_TRUE(std::move(e).close());
}

// The remote engine creates the realm and the text that the mirror engine is then asked about, so
// the order of the two halves matters.
TEST_F(EngineWithServer, ForwardingInRemoteModeAndTheMirrorsRefusals) {
  const fs::path dir = make_profile("r");
  ClientEngine e = open(dir);
  ASSERT_TRUE(ask(e, password_login("first")));
  ASSERT_TRUE(ask(e, R"({"op":"realm_create","realm":4,"name":"four"})"));
  ASSERT_TRUE(ask(e, R"({"op":"put","realm":4,"u":1,"v":1,"lane":"NL","text":"über"})"));
  auto got = ask(e, R"({"op":"get","realm":4,"u":1,"v":1,"lane":"NL"})");
  ASSERT_TRUE(got) << got.error().to_string();
  // The text goes through JSON and the server and back, and must come out unchanged with its
  // non-ASCII letter.
  EXPECT_EQ(*got->get("text"), Val("über"));
  // A server refusal is the reply and keeps the session.
  EXPECT_EQ(key(ask(e, R"({"op":"put","realm":99,"u":1,"v":1,"lane":"NL","text":"x"})")), "NOT_FOUND.realm");
  EXPECT_TRUE(e.connected());
  // Refused by the route itself, even though the session is live.
  EXPECT_EQ(key(ask(e, R"({"op":"watch"})")), "BAD_REQUEST.mirror_only");
  ASSERT_TRUE(std::move(e).close());

  const fs::path m = make_profile("m", Mode::mirror);
  ClientEngine mirror = open(m);
  ASSERT_TRUE(ask(mirror, password_login("first")));
  // Without "local" the request is forwarded, so the mirror profile sees the realm although
  // nothing has been pulled.
  auto realms = ask(mirror, R"({"op":"realms"})");
  ASSERT_TRUE(realms) << realms.error().to_string();
  EXPECT_NE(realms->to_json()->find("four"), std::string::npos);
  // The realm exists and the session is live, so this error can come only from the routing rule
  // for mirrors.
  EXPECT_EQ(key(ask(mirror, R"({"op":"put","realm":4,"u":1,"v":1,"lane":"NL","text":"x"})")),
            "BAD_REQUEST.mirror_use_save_sync");
  ASSERT_TRUE(std::move(mirror).close());
}

// Calls pull directly, without a request, first offline, then with something to fetch, and then
// with nothing new.
TEST_F(EngineWithServer, ThePullStepNeedsALiveSessionAndFillsTheMirror) {
  const fs::path m = make_profile("m", Mode::mirror);
  {  // Realm 4 is subscribed; the pull fills only subscribed realms.
    // The subscription is written to the drafts database before the engine opens it, and that
    // handle is closed first.
    auto d = drafts::Drafts::open(m);
    ASSERT_TRUE(d) << d.error().to_string();
    ASSERT_TRUE(d->subscribe(4));
    ASSERT_TRUE(std::move(*d).close());
  }
  ClientEngine e = open(m);
  auto offline = e.pull();
  ASSERT_FALSE(offline);
  EXPECT_EQ(error_test::key_of(offline.error()), "INTERNAL.no_server_session");  // it does not log in
  ASSERT_TRUE(ask(e, password_login("first")));
  // Realm and text are created on the server's side after the login, so they can reach the mirror
  // only through the pull.
  local(protocol::req::RealmCreate{4, "four", ""});
  local(protocol::req::Put{model::Addr{4, 1, 100000000, model::Lane::NL}, "vier", std::nullopt});
  auto pulled = e.pull();
  ASSERT_TRUE(pulled) << pulled.error().to_string();
  // Something was applied, and the second member says that no rebuild was needed.
  EXPECT_GT(pulled->first, 0u);
  EXPECT_FALSE(pulled->second);
  auto again = e.pull();
  ASSERT_TRUE(again) << again.error().to_string();
  // The first pull took everything, so a repeat applies nothing and still succeeds.
  EXPECT_EQ(again->first, 0u);
  // The engine must let go of the mirror before the test opens the same store directly below.
  ASSERT_TRUE(std::move(e).close());
  // The mirror holds the server's text.
  auto st = store::Store::open(m / "spiegel");
  ASSERT_TRUE(st) << st.error().to_string();
  auto text = st->get_text(model::Addr{4, 1, 100000000, model::Lane::NL});
  ASSERT_TRUE(text) << text.error().to_string();
  // An absent text would turn into "" and fail the comparison.
  EXPECT_EQ(text->value_or(""), "vier");
  ASSERT_TRUE(std::move(*st).close());
}

// The operation reports the kind of session it was given, which shows where with_local_db ran it.
TEST_F(EngineWithServer, WithLocalDbUsesTheServerWhenItCanAndTheMirrorOtherwise) {
  const fs::path m = make_profile("m", Mode::mirror);
  ClientEngine e = open(m);
  auto where = [&] {
    // The return type is written out because the lambda would otherwise return a plain string and
    // not a Result.
    return e.with_local_db([](session::Session& s, drafts::Drafts&) -> Result<std::string> {
      return std::string(s.mode_name());
    });
  };
  // No token is saved yet, so the session step fails and the operation runs on the mirror.
  EXPECT_EQ(where().value_or("?"), "mirror");
  // The mirror store is moved into a temporary session for each call, so a second call works only
  // if it was put back.
  EXPECT_EQ(where().value_or("?"), "mirror");  // the mirror came back
  ASSERT_TRUE(ask(e, password_login("first")));
  // With a live server session the same operation runs there, and the mirror stays where it is.
  EXPECT_EQ(where().value_or("?"), "client");
  ASSERT_TRUE(std::move(e).close());
}

}  // namespace
}  // namespace orvalin::headless
