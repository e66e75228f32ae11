/*
 * Tests the backup schedule at three levels: single cycles called with chosen times, the real
 * thread at a 5 ms interval, and a compaction on a running server seen from a second connection.
 * The fixture builds a store with backup settings, and the log callback collects lines under a
 * mutex as the evidence of what ran. Where a run must be caught midway, the test holds the mutex
 * of sicherung::running() and lets go before it joins or waits for the result.
 */
#include "core/serve/schedule.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/backup/book.h"
#include "core/backup/runs.h"
#include "core/backup/settings.h"
#include "core/serve/server_testutil.h"
#include "core/store/store.h"
#include "engine/schema/db.h"
#include "testing/testing.h"

namespace orvalin::server {
namespace {

using testutil::eventually;

// One day in milliseconds: 24 * 60 * 60 * 1000.
constexpr uint64_t kDay = 86'400'000;

std::atomic<uint64_t> g_readings{0};
// Each reading moves time on by one second and is counted: the first gives the base value, the
// second the base plus 1000. A count above zero tells the test that the clock was read.
uint64_t counting_clock() { return 1'740'830'400'000 + 1000 * g_readings.fetch_add(1); }

// The lines a schedule wrote, safe to read while it runs.
struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  ScheduleOptions options(std::chrono::milliseconds every = std::chrono::milliseconds(60'000)) {
    ScheduleOptions o;
    o.every = every;
    // The callback keeps a pointer to this object and is called on the schedule's thread, so the
    // Lines object must outlive every schedule that got these options.
    o.log = [this](std::string_view peer, std::string_view text) {
      std::lock_guard<std::mutex> lk(mu);
      all.push_back(std::string(peer) + " " + std::string(text));
    };
    return o;
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lk(mu);
    return all;
  }
};

struct ScheduleFx {
  orvtest::TempDir tmp;
  std::shared_ptr<Shared> shared;
  std::filesystem::path root = sicherung::root_of((tmp / "b").string());

  ScheduleFx() {
    std::filesystem::create_directories(tmp / "s");
    std::ofstream(tmp / "s" / "orvdb_config.toml") << "[limiter_log]\nenabled = false\n";
    auto s = store::Store::create(tmp / "s", store::StoreRole::server);
    EXPECT_TRUE(s) << s.error();
    EXPECT_TRUE(store::sicherung::set_backup_settings(*s, {(tmp / "b").string(), 1, 20, 3, 2}));
    shared = Shared::create(std::move(*s));
  }
  // Holds the server lock until it returns, so no cycle can run in between. The journal head read
  // under that lock is the counter for both the put and the finish.
  void write(const std::string& text) {
    auto s = shared->lock();
    ASSERT_TRUE(s);
    uint64_t counter = (*s)->journal_head();
    // The first call creates realm 7 and commits it; later calls find it and the short-circuit
    // skips both steps.
    ASSERT_TRUE((*s)->db().has_realm(orvdb::nat::Nat(7)) ||
                ((*s)->db().create_realm(orvdb::nat::Nat(7), "notes", "", std::nullopt, orvdb::nat::Nat(0)) &&
                 (*s)->db().commit()));
    auto outcome = (*s)->put_j(counter, model::Addr{7, 1, 1, model::Lane::NL}, text, "ann");
    ASSERT_TRUE((*s)->finish(counter, std::move(outcome)));
  }
  std::vector<std::string> folders() {
    auto b = sicherung::Book::load(root);
    std::vector<std::string> out;
    // A book that fails to load and one that does not exist both give an empty list, so callers
    // check the size before they index.
    if (b && *b) {
      for (const auto& it : (*b)->items) out.push_back(it.folder);
    }
    return out;
  }
};

TEST(BackupSchedule, CyclesLogMadeAndFailedRunsOnly) {
  ScheduleFx fx;
  Lines lines;
  const ScheduleOptions o = lines.options();
  const uint64_t t0 = 1'740'830'400'000;
  fx.write("a");
  EXPECT_EQ(backup_cycle(fx.shared, t0, o), Cycle::Done);
  ASSERT_EQ(fx.folders().size(), 1u);
  EXPECT_EQ(lines.get(), std::vector<std::string>{"backup Sicherung " + fx.folders()[0] + " geschrieben"});
  // Unchanged: not due however late; nothing logged.
  EXPECT_EQ(backup_cycle(fx.shared, t0 + 400 * kDay, o), Cycle::NotDue);
  fx.write("b");
  // Changed, but the interval has not passed since the item.
  const uint64_t made = sicherung::Book::load(fx.root)->value().items[0].ts_ms;
  // The limit is exact: one millisecond short of a day is not due, while a full day, used twice
  // below, is.
  EXPECT_EQ(backup_cycle(fx.shared, made + kDay - 1, o), Cycle::NotDue);
  // Maintenance skips the cycle; the next one after it runs.
  ASSERT_TRUE(fx.shared->enter_maintenance("MAINTENANCE.compact"));
  // The time is already due here, so Skipped shows that the maintenance check comes before the due
  // check.
  EXPECT_EQ(backup_cycle(fx.shared, made + kDay, o), Cycle::Skipped);
  ASSERT_TRUE(fx.shared->leave_maintenance());
  EXPECT_EQ(lines.get().size(), 1u);
  EXPECT_EQ(backup_cycle(fx.shared, made + kDay, o), Cycle::Done);
  ASSERT_EQ(fx.folders().size(), 2u);
  EXPECT_EQ(lines.get().back(), "backup Sicherung " + fx.folders()[1] + " geschrieben");
  // A damaged book: due, and the failure is logged.
  std::ofstream(fx.root / "kette.json", std::ios::trunc) << "[]";
  // No time has passed since the last item, yet the cycle tries a run: a book it cannot read does
  // not count as not due.
  EXPECT_EQ(backup_cycle(fx.shared, made, o), Cycle::Failed);
  EXPECT_EQ(lines.get().back(),
            "backup Sicherung fehlgeschlagen: Backup list " + (fx.root / "kette.json").string() + " is damaged");
  // The state gone: the thread would end.
  std::weak_ptr<Shared> weak = fx.shared;
  // This was the last strong reference, so the weak one taken just before can no longer be locked.
  fx.shared.reset();
  EXPECT_EQ(backup_cycle(weak, made, o), Cycle::Gone);
}

TEST(BackupSchedule, TheThreadRunsEndsWithTheStateAndStopWaitsForACycle) {
  ScheduleFx fx;
  Lines lines;
  fx.write("a");
  {
    auto schedule = BackupSchedule::start(fx.shared, lines.options(std::chrono::milliseconds(5)));
    ASSERT_NE(schedule, nullptr);
    // Later cycles of this schedule find the store unchanged and stay silent, so the count can be
    // compared exactly.
    ASSERT_TRUE(eventually([&] { return lines.get().size() == 1; }));
  }
  // Stopping while a run is held inside its cycle waits for the run. A new
  // target makes the next cycle due; the clock tells when a cycle began.
  {
    auto s = fx.shared->lock();
    ASSERT_TRUE(s);
    ASSERT_TRUE(store::sicherung::set_backup_settings(**s, {(fx.tmp / "c").string(), 1, 20, 3, 2}));
  }
  g_readings = 0;
  sicherung::set_clock(&counting_clock);
  {
    // Taken before the thread starts, so its first due run blocks on this mutex however the
    // threads are timed.
    std::unique_lock<std::mutex> held(sicherung::running());
    auto schedule = BackupSchedule::start(fx.shared, lines.options(std::chrono::milliseconds(5)));
    // The loop reads the clock after its stop check, so from the first reading on it must finish
    // the whole cycle before it can see a stop.
    ASSERT_TRUE(eventually([&] { return g_readings.load() > 0; }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      schedule.reset();
      stopped = true;
    });
    // Gives the stopper time to reach the join; a stop that did not wait would have set the flag
    // by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(stopped.load()) << "stop returned while a run was in progress";
    // Must come before the join: the stopper waits for the cycle, and the cycle waits for this
    // mutex.
    held.unlock();
    stopper.join();
    // One line comes from the first schedule and one from the run just let go.
    ASSERT_EQ(lines.get().size(), 2u);
    EXPECT_NE(lines.get().back().find(" geschrieben"), std::string::npos);
  }
  sicherung::set_clock(nullptr);
  const size_t after = lines.get().size();
  // Ten intervals of 5 ms, enough for a thread still alive to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(lines.get().size(), after) << "nothing runs after stop";
  // Dropping the state ends a running schedule's thread by itself.
  auto schedule = BackupSchedule::start(fx.shared, lines.options(std::chrono::milliseconds(5)));
  fx.shared.reset();
  // Returns whether the thread left because the state was gone or because of the stop flag, since
  // both ways end in the join.
  schedule.reset();
}

class CompactOverServer : public testutil::ServerFixture {};

TEST_F(CompactOverServer, OtherConnectionsWaitOutTheMaintenance) {
  start();
  local(testutil::settings([](auto& s) { s.remote_admin = true; }));
  protocol::req::BackupSettingsSet b;
  b.dir = (tmp_ / "b").string();
  local(b);
  // Two connections are needed because the first is blocked in its compaction call while the
  // second asks for the status.
  auto first = connect(testutil::kAdmin, testutil::kAdminPassword);
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = connect(testutil::kAdmin, testutil::kAdminPassword);
  ASSERT_TRUE(second) << second.error().to_string();
  // Stops the compaction midway, after it has entered maintenance, so that the refusal can be
  // observed for as long as the test needs.
  std::unique_lock<std::mutex> held(sicherung::running());
  auto compaction = std::async(std::launch::async, [&] { return first->call(protocol::req::BackupCompact{}); });
  ASSERT_TRUE(eventually([&] { return !shared().check_maintenance(); }));
  auto refused = second->call(protocol::req::BackupStatus{});
  EXPECT_EQ(testutil::key_of(refused), "MAINTENANCE.compact");
  // Released before get(), which would otherwise wait for a compaction that waits for this mutex.
  held.unlock();
  auto compacted = compaction.get();
  ASSERT_TRUE(compacted) << compacted.error().to_string();
  EXPECT_EQ(*compacted->get("item")->get("kind"), orvdb::val::Val("kompakt"));
  // The connection refused during maintenance is still usable: the same request on it now
  // succeeds.
  auto served = second->call(protocol::req::BackupStatus{});
  ASSERT_TRUE(served) << served.error().to_string();
  EXPECT_EQ(served->get("items")->if_list()->size(), 1u);
}

}  // namespace
}  // namespace orvalin::server
