#include "desktop/core/watchers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/backup/book.h"
#include "core/backup/settings.h"
#include "core/client/drafts.h"
#include "core/health/health.h"
#include "core/health/health_testutil.h"
#include "core/serve/shared.h"
#include "core/store/store.h"
#include "desktop/core/desktop_testutil.h"
#include "engine/platform/fileutil.h"
#include "testing/testing.h"

namespace orvalin::desktop {
namespace {

using namespace std::chrono_literals;
using model::Addr;
using model::Lane;
using server::testutil::eventually;
namespace fs = std::filesystem;

constexpr uint64_t kWatchV = 100000000;
const Addr kWatchA{3, 1, kWatchV, Lane::NL};
const Addr kWatchB{3, 1, kWatchV, Lane::NR};
const Addr kWatchOther{4, 1, kWatchV, Lane::NL};

std::vector<HeadlessPort::Event> named(const HeadlessPort& port, std::string_view name) {
  std::vector<HeadlessPort::Event> out;
  for (HeadlessPort::Event& ev : port.events())
    if (ev.name == name) out.push_back(std::move(ev));
  return out;
}

bool has_event(const HeadlessPort& port, std::string_view name, const Json& payload) {
  for (const HeadlessPort::Event& ev : port.events())
    if (ev.name == name && ev.payload == payload) return true;
  return false;
}

// The journal and change events in the order they came.
std::vector<std::string> journal_and_changes(const HeadlessPort& port) {
  std::vector<std::string> out;
  for (const HeadlessPort::Event& ev : port.events())
    if (ev.name != kHealthEvent) out.push_back(std::string(ev.name) + " " + ev.payload.dump());
  return out;
}

// Holds a slot on a thread of its own until released.
template <class T>
class HeldElsewhere {
 public:
  explicit HeldElsewhere(Slot<T>& slot)
      : thread_([this, &slot] {
          auto g = slot.lock();
          taken_.set_value();
          done_.get_future().wait();
        }) {
    taken_.get_future().wait();
  }
  ~HeldElsewhere() { release(); }
  void release() {
    if (!thread_.joinable()) return;
    done_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> taken_;
  std::promise<void> done_;
  std::thread thread_;
};

TEST(DesktopWatchChangeEvent, CopiesTheChangesAndNamesTheLanes) {
  watch::Changes c;
  c.realms = {3, 44450};
  c.addrs = {Addr{3, 7, 9, Lane::NR}, Addr{3, 1, 2, Lane::NL}};
  c.head = 41;
  c.system = true;
  const ChangeEvent ev = change_event(c);
  EXPECT_TRUE(ev.realm_list);
  EXPECT_EQ(ev.realms, (std::vector<uint64_t>{3, 44450}));
  EXPECT_EQ(ev.cells, (std::vector<CellRef>{{3, 7, 9, "NR"}, {3, 1, 2, "NL"}}));
  EXPECT_EQ(ev.head, 41u);
  // The shell's JSON writes members in byte order of their keys.
  EXPECT_EQ(ev.to_json().dump(),
            R"({"cells":[{"lane":"NR","realm":3,"u":7,"v":9},{"lane":"NL","realm":3,"u":1,"v":2}],"head":41,)"
            R"("realm_list":true,"realms":[3,44450]})");
  EXPECT_EQ(change_event(watch::Changes{}).to_json().dump(), R"({"cells":[],"head":0,"realm_list":false,"realms":[]})");
}

class DesktopWatchers : public testutil::DesktopServerFx {
 protected:
  uint64_t server_head() { return (*shared().lock())->journal_head(); }
  void server_put(const Addr& a, std::string_view text) {
    auto s = server_side();
    auto put = s.put_text(a, text);
    ASSERT_TRUE(put) << put.error();
  }
  // Subscribes realm 3 in the connection folder's drafts before a connect.
  void subscribe_before_connect() {
    auto d = drafts::Drafts::open(conn_dir_);
    ASSERT_TRUE(d) << d.error();
    ASSERT_TRUE(d->subscribe(3));
    ASSERT_TRUE(std::move(*d).close());
  }
  bool journal_seen(uint64_t head) {
    return eventually([&] { return has_event(port(), kJournalEvent, Json(head)); });
  }
  bool changed_seen(uint64_t head) {
    return eventually([&] {
      for (const auto& ev : named(port(), kChangedEvent))
        if (ev.payload.find("head") && *ev.payload.find("head") == Json(head)) return true;
      return false;
    });
  }
  std::optional<std::string> mirror_text(const Addr& a) {
    auto m = lock(state().mirror);
    if (!m || !**m) return std::nullopt;
    auto t = (**m)->get_text(a);
    return t ? *t : std::nullopt;
  }
};

TEST_F(DesktopWatchers, ForeignWritesAreReportedPulledAndDeduplicated) {
  ASSERT_NO_FATAL_FAILURE(server_put(kWatchA, "a0"));
  ASSERT_NO_FATAL_FAILURE(server_put(kWatchOther, "o0"));
  ASSERT_NO_FATAL_FAILURE(subscribe_before_connect());
  // What the mirror holds as each change event goes out.
  std::vector<std::optional<std::string>> at_change;
  port().on_event([&](const HeadlessPort::Event& ev) {
    if (ev.name == kChangedEvent) at_change.push_back(mirror_text(kWatchA));
  });
  ASSERT_EQ(testutil::key_of(connect_client()), "ok");

  // A change in the subscribed realm: the journal event, the pull, then the
  // change event. The pull waits for the mirror slot, held here, so the next
  // writes pile up for one later poll. (Held on a thread of its own: this one
  // reads the port meanwhile, and the sink takes the port's lock first.)
  HeldElsewhere<std::unique_ptr<store::Store>> held(state().mirror);
  ASSERT_NO_FATAL_FAILURE(server_put(kWatchA, "a1"));
  const uint64_t h1 = server_head();
  ASSERT_TRUE(journal_seen(h1));
  for (const char* t : {"a2", "a3", "a4"}) ASSERT_NO_FATAL_FAILURE(server_put(kWatchA, t));
  ASSERT_NO_FATAL_FAILURE(server_put(kWatchB, "b1"));
  const uint64_t h2 = server_head();
  held.release();
  ASSERT_TRUE(changed_seen(h2));

  ChangeEvent first{false, {3}, {{3, 1, kWatchV, "NL"}}, h1};
  ChangeEvent second{false, {3}, {{3, 1, kWatchV, "NL"}, {3, 1, kWatchV, "NR"}}, h2};
  EXPECT_EQ(journal_and_changes(port()),
            (std::vector<std::string>{std::string(kJournalEvent) + " " + Json(h1).dump(),
                                      std::string(kChangedEvent) + " " + first.to_json().dump(),
                                      std::string(kJournalEvent) + " " + Json(h2).dump(),
                                      std::string(kChangedEvent) + " " + second.to_json().dump()}));
  // Each change event went out after the mirror had the text.
  port().on_event(nullptr);
  ASSERT_EQ(at_change.size(), 2u);
  EXPECT_EQ(at_change[1], std::optional<std::string>("a4"));
  EXPECT_NE(at_change[0], std::optional<std::string>("a0"));
  EXPECT_EQ(mirror_text(kWatchB), std::optional<std::string>("b1"));
}

TEST_F(DesktopWatchers, UnsubscribedRealmsGiveOnlyTheJournalAndNewRealmsTheList) {
  ASSERT_NO_FATAL_FAILURE(server_put(kWatchA, "a0"));
  ASSERT_NO_FATAL_FAILURE(server_put(kWatchOther, "o0"));
  ASSERT_NO_FATAL_FAILURE(subscribe_before_connect());
  ASSERT_EQ(testutil::key_of(connect_client()), "ok");

  ASSERT_NO_FATAL_FAILURE(server_put(kWatchOther, "o1"));
  const uint64_t h1 = server_head();
  ASSERT_TRUE(journal_seen(h1));
  // A realm the user may read (without grants, every realm) is new.
  local(server::testutil::update(std::string(testutil::kUser), [](auto& u) { u.restricted = false; }));
  auto created = server_side().realm_create(6, "sechs");
  ASSERT_TRUE(created) << created.error();
  const uint64_t h2 = server_head();
  ASSERT_TRUE(changed_seen(h2)) << ::testing::PrintToString(journal_and_changes(port()));
  ASSERT_NO_FATAL_FAILURE(server_put(kWatchA, "a1"));
  const uint64_t h3 = server_head();
  ASSERT_TRUE(changed_seen(h3));

  const ChangeEvent realm_list{true, {}, {}, h2};
  const ChangeEvent content{false, {3}, {{3, 1, kWatchV, "NL"}}, h3};
  EXPECT_EQ(journal_and_changes(port()),
            (std::vector<std::string>{std::string(kJournalEvent) + " " + Json(h1).dump(),
                                      std::string(kJournalEvent) + " " + Json(h2).dump(),
                                      std::string(kChangedEvent) + " " + realm_list.to_json().dump(),
                                      std::string(kJournalEvent) + " " + Json(h3).dump(),
                                      std::string(kChangedEvent) + " " + content.to_json().dump()}));
  // Nothing of realm 4 reached the mirror.
  EXPECT_EQ(mirror_text(kWatchOther), std::nullopt);
  // The health generation goes out when it changes, never twice in a row.
  const auto health = named(port(), kHealthEvent);
  for (size_t i = 1; i < health.size(); ++i) EXPECT_NE(health[i].payload, health[i - 1].payload);
  if (health::generation() != 0) {
    ASSERT_FALSE(health.empty());
    EXPECT_TRUE(eventually([&] { return named(port(), kHealthEvent).back().payload == Json(health::generation()); }));
  }
}

TEST_F(DesktopWatchers, AfterASessionSwitchTheOldWatcherIsSilentAndEnds) {
  ASSERT_NO_FATAL_FAILURE(server_put(kWatchA, "a0"));
  ASSERT_NO_FATAL_FAILURE(subscribe_before_connect());
  ASSERT_EQ(testutil::key_of(connect_client()), "ok");
  ASSERT_EQ(background_->live(), 1u);
  ASSERT_EQ(testutil::key_of(open_single()), "ok");
  // Written while the old watcher may still be inside its poll.
  ASSERT_NO_FATAL_FAILURE(server_put(kWatchA, "a1"));
  ASSERT_NO_FATAL_FAILURE(server_put(kWatchOther, "o1"));
  ASSERT_TRUE(eventually([&] { return background_->live() == 0; }));
  EXPECT_EQ(journal_and_changes(port()), std::vector<std::string>{});
}

TEST_F(DesktopWatchers, AClientWithoutATokenRetriesSilentlyUntilOneIsThere) {
  auto cfg = client_cfg(addr(), testutil::kUser, conn_dir_.string());
  ASSERT_TRUE(cfg);
  const auto watch_logins = [&] {
    size_t n = 0;
    auto live = shared().live_sessions();
    if (!live) return n;
    for (const auto& s : *live)
      if (s.client == model::ClientKind::watch && s.instance == "watch" && s.user == testutil::kUser) ++n;
    return n;
  };
  start_client_watcher(port(), *cfg, server_head());
  std::this_thread::sleep_for(200ms);  // several retry periods
  EXPECT_EQ(watch_logins(), 0u);
  EXPECT_TRUE(port().events().empty());

  // A token appears: the next retry logs in with it as a watch client.
  auto issuer = connect(testutil::kUser, testutil::kPassword, server::testutil::opts(model::ClientKind::gui, true));
  ASSERT_TRUE(issuer) << issuer.error();
  ASSERT_TRUE(issuer->token());
  auto file = token_file(port(), cfg->server, cfg->user);
  ASSERT_TRUE(file);
  ASSERT_TRUE(orvdb::fileutil::create_dirs(file->parent_path().string(), 0700));
  ASSERT_TRUE(orvdb::fileutil::write_file_durable(file->string(), " " + issuer->token()->first + "\n", false));
  EXPECT_TRUE(eventually([&] { return watch_logins() == 1; }));
  ASSERT_NO_FATAL_FAILURE(server_put(kWatchOther, "o1"));
  EXPECT_TRUE(journal_seen(server_head()));
}

TEST_F(DesktopWatchers, TheHostedWatcherReportsEveryRealmOfTheServedStore) {
  ASSERT_NO_FATAL_FAILURE(server_put(kWatchA, "a0"));
  ASSERT_NO_FATAL_FAILURE(server_put(kWatchOther, "o0"));
  ASSERT_EQ(testutil::key_of(open_hosted()), "ok");
  start_hosted_watcher(port(), running_->shared());

  ASSERT_NO_FATAL_FAILURE(server_put(kWatchOther, "o1"));
  const uint64_t h1 = server_head();
  ASSERT_TRUE(changed_seen(h1));
  const ChangeEvent other{false, {4}, {{4, 1, kWatchV, "NL"}}, h1};
  EXPECT_EQ(journal_and_changes(port()),
            (std::vector<std::string>{std::string(kJournalEvent) + " " + Json(h1).dump(),
                                      std::string(kChangedEvent) + " " + other.to_json().dump()}));

  // After a switch the watcher ends silently.
  const size_t before = journal_and_changes(port()).size();
  ASSERT_EQ(testutil::key_of(open_single()), "ok");
  ASSERT_NO_FATAL_FAILURE(server_put(kWatchA, "a1"));
  ASSERT_TRUE(eventually([&] { return background_->live() == 0; }));
  EXPECT_EQ(journal_and_changes(port()).size(), before);
}

// Closing the session ends the hosted watcher's long-poll at once rather
// than at its time-out, so the served store is let go with the server.
TEST_F(DesktopWatchers, ClosingTheSessionEndsTheHostedLongPollAtOnce) {
  state().periods.long_poll = std::chrono::hours(1);
  const long holders = running_->shared().use_count();
  ASSERT_EQ(testutil::key_of(open_hosted()), "ok");
  start_hosted_watcher(port(), running_->shared());
  // A reported write shows the watcher in its loop; the pause lets it
  // settle into its next long-poll (it is no synchronisation: the close
  // must end the watcher either way).
  ASSERT_NO_FATAL_FAILURE(server_put(kWatchA, "a0"));
  ASSERT_TRUE(journal_seen(server_head()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(testutil::key_of(close_session(state())), "ok");
  EXPECT_TRUE(eventually([&] { return background_->live() == 0; }, std::chrono::seconds(5)));
  EXPECT_EQ(running_->shared().use_count(), holders) << "the watcher still holds the served store";
}

TEST_F(DesktopWatchers, TheHostedWatcherTellsEachHealthChange) {
  orvtest::TempDir dir;
  health_test::FakeLimiter lim;
  health::History history(lim.env());
  auto created = store::Store::create(dir.path() / "s", store::StoreRole::server);
  ASSERT_TRUE(created) << created.error();
  auto shared = server::Shared::create(std::move(*created), history);
  server::Shared::watch_health(shared);
  history.start("/x/orvalin.db");
  const uint64_t g1 = history.generation();
  ASSERT_NE(g1, 0u);
  start_hosted_watcher(port(), shared);
  ASSERT_TRUE(eventually([&] { return has_event(port(), kHealthEvent, Json(g1)); }));
  lim.zone = 2;
  history.sample();
  const uint64_t g2 = history.generation();
  ASSERT_NE(g2, g1);
  ASSERT_TRUE(eventually([&] { return has_event(port(), kHealthEvent, Json(g2)); }));
  // Quiet polls repeat nothing.
  std::this_thread::sleep_for(state().periods.long_poll * 2);
  std::vector<Json> seen;
  for (const auto& ev : named(port(), kHealthEvent)) seen.push_back(ev.payload);
  EXPECT_EQ(seen, (std::vector<Json>{Json(g1), Json(g2)}));
  (void)close_session(state());
  // The watcher drops its reference as it ends.
  EXPECT_TRUE(eventually([&] { return background_->live() == 0 && shared.use_count() == 1; }));
}

// ---- the backup schedule ----

class DesktopBackupSchedule : public testutil::DesktopServerFx {
 protected:
  // Rounds of the schedule, all under the current session, until `n` more
  // have run; how many of them asked whether a backup is due.
  uint64_t asks_over_rounds(uint64_t n) {
    const uint64_t rounds = background_->backup_rounds();
    const uint64_t asks = background_->backup_asks();
    EXPECT_TRUE(eventually([&] { return background_->backup_rounds() >= rounds + n; }));
    return background_->backup_asks() - asks;
  }
  std::optional<sicherung::Book> book() {
    auto b = sicherung::Book::load(sicherung::root_of(backup_dir_.string()));
    return b ? std::move(*b) : std::nullopt;
  }
  fs::path backup_dir_ = tmp_ / "sicherung";
};

TEST_F(DesktopBackupSchedule, BacksUpOnlyAWritableSingleUserStore) {
  state().periods.backup = 20ms;
  ASSERT_EQ(testutil::key_of(open_single()), "ok");
  auto set = on_local_store(state(), [&](store::Store& s) {
    store::sicherung::BackupSettings b;
    b.dir = backup_dir_.string();
    b.days = 1;
    return store::sicherung::set_backup_settings(s, b);
  });
  ASSERT_TRUE(set) << set.error().message;
  start_single_backup_schedule(port());
  EXPECT_GT(asks_over_rounds(2), 0u);
  ASSERT_TRUE(eventually([&] {
    auto b = book();
    return b && b->last_chain_item().has_value();
  }));

  // The same store opened read-only, a mirror (offline and on its own), a
  // hosted and a remote session, and none: never asked.
  struct Case {
    const char* what;
    std::function<CmdResult<SessionInfo>()> open;
  };
  const fs::path single = tmp_ / "single";
  const Case cases[] = {
      {"read-only",
       [&] {
         (void)close_session(state());
         auto s = session::Session::open_local_readonly(single, "tester");
         if (!s) return CmdResult<SessionInfo>(orvdb::unexpected(e(std::move(s.error()))));
         return set_session(state(), std::move(*s), nullptr, single.string());
       }},
      {"offline", [&] { return go_offline(); }},
      {"mirror",
       [&] {
         (void)close_session(state());
         auto m = open_mirror(tmp_ / "mirror");
         if (!m) return CmdResult<SessionInfo>(orvdb::unexpected(std::move(m.error())));
         return set_session(state(), session::Session::local(std::move(*m), "tester"), nullptr, "mirror");
       }},
      {"hosted", [&] { return open_hosted(); }},
      {"client", [&] { return connect_client(); }},
      {"none",
       [&] {
         auto closed = close_session(state());
         if (!closed) return CmdResult<SessionInfo>(orvdb::unexpected(std::move(closed.error())));
         return CmdResult<SessionInfo>(SessionInfo{});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(testutil::key_of(c.open()), "ok");
    EXPECT_EQ(asks_over_rounds(3), 0u);
  }
}

TEST(DesktopBackupScheduleAlone, WaitsAPeriodFirstAndEndsWithItsState) {
  struct Case {
    const char* what;
    bool poison;  // the session slot poisoned: the schedule ends by itself
  };
  for (const Case c : {Case{"state destroyed", false}, Case{"poisoned session slot", true}}) {
    SCOPED_TRACE(c.what);
    HeadlessPort port(1);
    std::shared_ptr<Background> bg;
    {
      AppState state;
      port.manage(state);
      state.periods.backup = c.poison ? 50ms : 1h;
      bg = state.background;
      start_single_backup_schedule(port);
      EXPECT_EQ(bg->live(), 1u);
      if (c.poison) {
        try {
          auto g = state.session.lock();
          throw std::runtime_error("holder dies");
        } catch (const std::runtime_error&) {
        }
        EXPECT_TRUE(eventually([&] { return bg->live() == 0; }));
        EXPECT_EQ(bg->backup_rounds(), 0u);
      } else {
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(bg->backup_rounds(), 0u);
      }
    }
    // Cut with the state: the hour's pause ends at once.
    EXPECT_TRUE(eventually([&] { return bg->live() == 0; }, 5s));
  }
}

}  // namespace
}  // namespace orvalin::desktop
