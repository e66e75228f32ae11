// The hosted server: making a server folder, starting it as the session,
// refusing a second start, stopping, renaming, and the reach of listen
// addresses.
#include "desktop/core/hosted.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/protocol/request.h"
#include "core/serve/server.h"
#include "core/serve/session.h"
#include "desktop/core/headless_port.h"
#include "desktop/core/settings.h"
#include "desktop/core/watchers.h"
#include "testing/testing.h"

namespace orvalin::desktop {
namespace {

namespace fs = std::filesystem;

// Both fields are checked per row because they are not opposites: "host:80" is neither local only
// nor given a LAN address.
TEST(HostedReach, ListenAddressesAsTheNetworkSeesThem) {
  struct Case {
    std::string addr;
    bool local_only;
    std::optional<std::string> lan;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", true, std::nullopt},
      {"127.9.9.9:5000", true, std::nullopt},
      {"[::1]:5000", true, std::nullopt},
      {"192.168.1.20:7000", false, "192.168.1.20:7000"},
      {"[fd00::5]:7000", false, "[fd00::5]:7000"},
      {"localhost:8080", true, std::nullopt},  // not parseable: judged by its text
      {"localhost", false, std::nullopt},
      {"localhost:", true, std::nullopt},
      {"host:80", false, std::nullopt},
      {"1.2.3.4:99999", false, std::nullopt},
      {"1.2.3.4", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const Case& c : cases) {
    Reach r = listen_reach(c.addr);
    EXPECT_EQ(r.local_only, c.local_only) << c.addr;
    EXPECT_EQ(r.lan, c.lan) << c.addr;
  }
  // The unspecified address: the outgoing interface's address with the
  // listen port; loopback or no route gives none.
  Reach looped = listen_reach("0.0.0.0:49494", "127.0.0.1:9");
  // Listening on all interfaces is never local only, even when no LAN address can be found for it.
  EXPECT_FALSE(looped.local_only);
  EXPECT_FALSE(looped.lan);
  Reach unroutable = listen_reach("0.0.0.0:49494", "not-an-address");
  EXPECT_FALSE(unroutable.local_only);
  EXPECT_FALSE(unroutable.lan);
  Reach any6 = listen_reach("[::]:7000", "127.0.0.1:9");
  EXPECT_FALSE(any6.local_only);
  EXPECT_FALSE(any6.lan);
  Reach routed = listen_reach("0.0.0.0:49494");
  // Without a second argument the answer depends on the routes of the machine running the test, so
  // a machine without a network passes with nothing checked here.
  if (routed.lan) {
    EXPECT_TRUE(routed.lan->ends_with(":49494")) << *routed.lan;
    EXPECT_FALSE(routed.lan->starts_with("127.")) << *routed.lan;
  }
}

// Gives each test a fresh temp folder, port and AppState, with helpers that make a server folder
// and read back what session and server are doing. The tests call the free functions on state_ and
// then look at it through mode() and server_runs().
class HostedFx : public ::testing::Test {
 protected:
  void SetUp() override {
    port_.manage(state_);
    // Short waits keep the tests quick. The 400 ms pause in TheStartedSessionWatchesTheServedStore
    // is chosen against this value and must stay longer than it.
    state_.periods.long_poll = std::chrono::milliseconds(300);
    state_.periods.hosted_retry = std::chrono::milliseconds(50);
  }
  // Results are dropped because a test may already have closed its session or stopped its server.
  // The wait for live() to reach 0 comes last, so that background work has ended before the
  // members it may use are destroyed.
  void TearDown() override {
    (void)close_session(state_);
    (void)server_stop(state_);
    auto link = state_.background;
    EXPECT_TRUE(eventually_true([&] { return link->live() == 0; }));
  }
  template <class F>
  static bool eventually_true(F ok) {
    // Polls up to 2000 times with 5 ms between, so it gives up after ten seconds or a little more.
    // The condition is asked once more at the end, so it must still hold after it first came true.
    for (int i = 0; i < 2000 && !ok(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ok();
  }
  size_t events_named(const std::string& name) {
    size_t n = 0;
    // The comparison adds 0 or 1.
    for (const auto& ev : port_.events()) n += ev.name == name;
    return n;
  }
  fs::path make_server(const std::string& name) {
    fs::path dir = tmp_.path() / name;
    // The list holds an entry with blanks around it and an empty one; init has to succeed with
    // both.
    auto fp = server_init(dir.string(), "admin", "admin-password", {" 127.0.0.1 ", ""}, "Haus");
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot stand in a
    // function that returns a path. After a failure fingerprint_ is empty.
    EXPECT_TRUE(fp) << fp.error().message;
    fingerprint_ = fp ? *fp : "";
    return dir;
  }
  // session_info answers in two layers: an error, which fails the test, or an optional that is
  // empty when no session is open. Both read as "none".
  std::string mode() {
    auto i = session_info(state_);
    EXPECT_TRUE(i);
    return i && *i ? (*i)->mode : std::string("none");
  }
  bool server_runs() {
    // A lock that was not obtained counts as no server; otherwise the guarded pointer decides.
    auto g = state_.server.lock();
    return g && **g != nullptr;
  }

  orvtest::TempDir tmp_;
  HeadlessPort port_;
  // Declared after tmp_ and port_, so it is destroyed before them and the folder and the port
  // outlive the state.
  AppState state_;
  std::string fingerprint_;
};

TEST_F(HostedFx, InitMakesTheFolderAndOpensNothing) {
  fs::path dir = make_server("srv");
  EXPECT_FALSE(fingerprint_.empty());
  EXPECT_TRUE(fs::exists(dir / "tls" / "ca.crt"));
  // server_init is not handed state_, so neither a session nor a server may show up there.
  EXPECT_EQ(mode(), "none");
  EXPECT_FALSE(server_runs());
  // A second init of the same folder is refused and changes nothing.
  auto again = server_init(dir.string(), "admin", "admin-password", {}, "Haus");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().key, "INVALID.file_exists");
}

TEST_F(HostedFx, StartStopAndTheSessionAround) {
  fs::path dir = make_server("srv");
  // The last argument is true on the first open, when "single" does not exist yet, and false when
  // the same folder is opened again.
  ASSERT_TRUE(local_open(state_, (tmp_.path() / "single").string(), true));
  // A folder that is no server folder: refused, and the earlier session is closed.
  auto bad = server_start(port_, state_, (tmp_.path() / "single").string(), std::string("127.0.0.1:0"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(mode(), "none");
  EXPECT_FALSE(server_runs());

  // Open a single-user session again, so that the successful start also has one to replace.
  ASSERT_TRUE(local_open(state_, (tmp_.path() / "single").string(), false));
  auto info = server_start(port_, state_, dir.string(), std::string("127.0.0.1:0"));
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->mode, "server");
  // The session runs as the operating system's user, not as the "admin" account that init created.
  EXPECT_EQ(info->user, os_user());
  EXPECT_TRUE(info->admin);
  EXPECT_EQ(info->server_name, "Haus");
  EXPECT_TRUE(info->target.starts_with("127.0.0.1:")) << info->target;
  // Port 0 asks the system for a free port; the target must name the port actually bound.
  EXPECT_NE(info->target, "127.0.0.1:0");
  // A second start is refused and changes neither the session nor the server.
  auto twice = server_start(port_, state_, dir.string(), std::string("127.0.0.1:0"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().key, "INVALID.server_running");
  EXPECT_EQ(mode(), "server");

  // Closing the session leaves the server serving.
  ASSERT_TRUE(close_session(state_));
  EXPECT_TRUE(server_runs());
  ASSERT_TRUE(local_open(state_, (tmp_.path() / "single").string(), false));
  ASSERT_TRUE(server_stop(state_));
  EXPECT_FALSE(server_runs());
  // Stopping a running server also closes the session open at that moment, here the single-user
  // one opened after the hosted session was closed.
  EXPECT_EQ(mode(), "none");
  // Without a server the stop succeeds and the session stays.
  ASSERT_TRUE(local_open(state_, (tmp_.path() / "single").string(), false));
  ASSERT_TRUE(server_stop(state_));
  EXPECT_EQ(mode(), "single");
  // The folder opens again once stopped: the hosted session let it go.
  auto restarted = server_start(port_, state_, dir.string(), std::optional<std::string>("127.0.0.1:0"));
  ASSERT_TRUE(restarted) << restarted.error().message;
}

TEST_F(HostedFx, TheStartedSessionWatchesTheServedStore) {
  fs::path dir = make_server("srv");
  ASSERT_TRUE(server_start(port_, state_, dir.string(), std::string("127.0.0.1:0")));
  auto made = with_session(state_, [](session::Session& s) {
    return s.execute(protocol::req::RealmCreate{.realm = 7, .name = "sieben", .long_ = ""});
  });
  ASSERT_TRUE(made) << made.error().message;
  // The event arrives from the background, so the test waits for it instead of looking once.
  ASSERT_TRUE(eventually_true([&] { return events_named("orvalin:changed") == 1; }));
  std::optional<Json> listed;
  for (const auto& ev : port_.events())
    if (ev.name == "orvalin:changed" && ev.payload.find("realm_list")) listed = *ev.payload.find("realm_list");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->dump(), "true");
  // After the session closed, the server's writes reach no one.
  ASSERT_TRUE(close_session(state_));
  const size_t before = port_.events().size();
  auto served = server_status(state_);
  ASSERT_TRUE(served && served->running);
  // Longer than the 300 ms long poll set in SetUp, so a poll still under way when the session
  // closed has time to run out.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(port_.events().size(), before);
}

TEST_F(HostedFx, StatusWithAndWithoutAServer) {
  auto idle = server_status(state_);
  ASSERT_TRUE(idle);
  // Comparing the whole text pins every key and its idle value; the keys come in byte order
  // because Json objects are kept sorted.
  EXPECT_EQ(idle->to_json().dump(),
            "{\"addr\":null,\"ca_file\":null,\"dir\":null,\"fingerprint\":null,\"journal_head\":null,"
            "\"lan\":null,\"local_only\":false,\"remote_admin\":false,\"running\":false,\"server_name\":null,"
            "\"users\":[]}");
  fs::path dir = make_server("srv");
  ASSERT_TRUE(server_start(port_, state_, dir.string(), std::string("127.0.0.1:0")));
  // The status stays while the session moves on.
  ASSERT_TRUE(local_open(state_, (tmp_.path() / "single").string(), true));
  auto st = server_status(state_);
  ASSERT_TRUE(st) << st.error().message;
  // The open session is a single-user one by now, so these values must come from the server and
  // not from the session.
  EXPECT_TRUE(st->running);
  EXPECT_EQ(st->dir, dir.string());
  ASSERT_TRUE(st->addr);
  EXPECT_TRUE(st->addr->starts_with("127.0.0.1:"));
  EXPECT_EQ(st->fingerprint, fingerprint_);
  EXPECT_EQ(st->ca_file, (dir / "tls" / "ca.crt").string());
  ASSERT_TRUE(st->journal_head);
  ASSERT_EQ(st->users.size(), 1u);
  EXPECT_EQ(st->users[0].name, "admin");
  EXPECT_EQ(st->users[0].role, "admin");
  EXPECT_EQ(st->server_name, "Haus");
  EXPECT_TRUE(st->local_only);
  EXPECT_FALSE(st->lan);
  EXPECT_FALSE(st->remote_admin);
  Json j = st->to_json();
  EXPECT_EQ(j.find("users")->if_array()->size(), 1u);
  EXPECT_EQ(j.find("journal_head")->dump(), std::to_string(*st->journal_head));
}

TEST_F(HostedFx, RenameGoesThroughTheSessionInEveryMode) {
  // A rename needs an open session; without one it is refused before any server matters.
  EXPECT_EQ(server_rename(state_, "Neu").error().key, "NOT_AVAILABLE.no_session");
  fs::path dir = make_server("srv");
  ASSERT_TRUE(server_start(port_, state_, dir.string(), std::string("127.0.0.1:0")));
  auto renamed = server_rename(state_, "  Werkstatt ");
  ASSERT_TRUE(renamed) << renamed.error().message;
  // Blanks around the new name are cut off, and the open session reports the new name at once.
  EXPECT_EQ(*renamed, "Werkstatt");
  EXPECT_EQ(session_info(state_).value()->server_name, "Werkstatt");
  // A control character in the name makes the rename fail.
  auto bad = server_rename(state_, "a\x01");
  ASSERT_FALSE(bad);
  ASSERT_TRUE(local_open(state_, (tmp_.path() / "single").string(), true));
  // A single-user store has no server name: the operation's own refusal.
  auto local = server_rename(state_, "Lokal");
  ASSERT_FALSE(local);
  EXPECT_NE(local.error().message.find("not a server database"), std::string::npos) << local.error().message;
}

}  // namespace
}  // namespace orvalin::desktop
