// The index upkeep after a commit: the renewal decision, and the commit's
// lane-by-lane maintenance against a fake index build.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/ixm_decide.h"
#include "engine/index/state.h"
#include "engine/limiter/limiter.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/system.h"
#include "testing/testing.h"

namespace orvdb::db::index {
namespace {

namespace ixm = ixmaint;
using nat::Nat;
using platform::FaultFs;
using lifecycle_test::append_config;
using lifecycle_test::outcome;

// ---- Maintenance decisions ----

config::Config::Index defaults() { return config::Config{}.index; }

// Stands in for the probes that maintain_lane builds, with fixed answers and a count of the range
// counts asked for. That count is how a test tells whether `decide` took a fresh figure or carried
// an earlier one forward.
struct ProbeLog {
  uint64_t changed = 0;
  limiter::Zone zone = limiter::Zone::Green;
  uint64_t jobs = 0;
  int changed_calls = 0;

  // The lambdas hold `this` and read the fields when called. A test can therefore change `changed`
  // between two decisions, but the log must outlive the probes and must not be moved while they
  // are in use.
  ixm::Probes probes() {
    ixm::Probes p;
    p.changed_len = [this] {
      ++changed_calls;
      return changed;
    };
    p.zone = [this] { return zone; };
    p.jobs = [this] { return jobs; };
    return p;
  }
};

// A built lane of n records with one due index.
ixm::LaneFacts lane_of(uint64_t n) {
  ixm::LaneFacts f;
  f.n = n;
  f.due = 1;
  return f;
}

// A state whose counter needs no recount. `changed - seen` is what the latest commit brought, so
// exact(1100, 1080) is a commit of 20, and equal arguments mean a commit that added nothing.
ixm::MaintState exact(uint64_t changed, uint64_t seen) {
  ixm::MaintState st;
  st.changed = changed;
  st.changed_seen = seen;
  st.changed_exact = true;
  return st;
}

// The expected rows fit a rebuild bar of a fiftieth of the records but at least 1024, a crisis
// bound of a quarter with the same floor, and a bulk size of a five-hundredth but at least 1. For
// 10,000 records a fiftieth is only 200, so the floor gives 1024, while the quarter gives 2500 and
// the five-hundredth 20.
TEST(IndexMaintenance, Thresholds) {
  struct Case {
    uint64_t n, rebuild, crisis, bulk;
  } cases[] = {
      {0, 1024, 1024, 1},              // an empty lane counts as one record
      {10000, 1024, 2500, 20},         //
      {100000, 2000, 25000, 200},      //
      {1000000, 20000, 250000, 2000},  //
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const auto t = ixm::thresholds(defaults(), c.n);
    EXPECT_EQ(t.rebuild, c.rebuild);
    EXPECT_EQ(t.crisis, c.crisis);
    EXPECT_EQ(t.bulk, c.bulk);
  }
}

// Each row differs from its neighbours in the one fact that should turn the decision, so a changed
// rule shows up under the row's name. The red rows expect a deferral even with `must` set: yellow
// and running jobs give way to a crisis or an unbuilt index, red does not.
TEST(IndexMaintenance, DecisionTable) {
  // `note` is what `decide` alone leaves in the state. It is empty for a rebuild because the text
  // of a rebuild comes later, from record_rebuilt or record_failed.
  struct Case {
    const char* name;
    ixm::MaintState st;
    ixm::LaneFacts facts;
    ProbeLog probe;
    ixm::Step step;
    std::string note;
    bool must = false;
  };
  auto facts = [](uint64_t n, bool unbuilt = false) {
    ixm::LaneFacts f;
    f.n = n;
    f.unbuilt = unbuilt;
    f.due = 1;
    return f;
  };
  auto probe = [](uint64_t changed, limiter::Zone zone = limiter::Zone::Green, uint64_t jobs = 0) {
    ProbeLog p;
    p.changed = changed;
    p.zone = zone;
    p.jobs = jobs;
    return p;
  };
  using Z = limiter::Zone;
  using S = ixm::Step;
  // A lane deferred at 1100 that has since gained 5. The figure is 1100 + (1105 - 1100) = 1105,
  // past the bar of 1024, and 5 is under the bulk size of 20, so the rebuild goes ahead. Its row
  // has a probe that answers 0, which would fall below the bar if it were asked.
  ixm::MaintState decided_1100 = exact(1105, 1100);
  decided_1100.decided = 1100;
  // 1500 lies between the rebuild bar of 1024 and the crisis bound of 2500, so `must` in this row
  // can only come from the overlay budget.
  ixm::MaintState over = exact(1500, 1500);
  std::vector<Case> cases = {
      {"150 of 10,000 stay quiet", exact(150, 0), facts(10000), probe(150), S::Quiet, ""},
      {"bulk commit of 1,100", exact(1100, 1080), facts(10000), probe(1100), S::Deferred,
       "deferred: bulk commit of 20 records (1100 changed u)"},
      {"next small commit rebuilds", decided_1100, facts(10000), probe(0), S::Rebuild, ""},
      {"crisis in yellow", exact(30000, 30000), facts(100000), probe(30000, Z::Yellow), S::Rebuild, "", true},
      {"crisis with jobs", exact(30000, 30000), facts(100000), probe(30000, Z::Green, 3), S::Rebuild, "", true},
      {"crisis in red", exact(30000, 30000), facts(100000), probe(30000, Z::Red), S::Deferred,
       "deferred: RAM limiter red (30000 changed u)", true},
      {"bulk of 500 into 100,000", exact(3000, 2500), facts(100000), probe(3000), S::Deferred,
       "deferred: bulk commit of 500 records (3000 changed u)"},
      {"yellow", exact(3000, 3000), facts(100000), probe(3000, Z::Yellow), S::Deferred,
       "deferred: RAM limiter yellow (3000 changed u)"},
      {"other jobs", exact(3000, 3000), facts(100000), probe(3000, Z::Green, 2), S::Deferred,
       "deferred: 2 other large job(s) running (3000 changed u)"},
      {"unbuilt in yellow", ixm::MaintState{}, facts(500, true), probe(0, Z::Yellow, 1), S::Rebuild, "", true},
      {"unbuilt in red", ixm::MaintState{}, facts(500, true), probe(0, Z::Red), S::Deferred,
       "deferred: RAM limiter red (500 changed u)", true},
      {"exact count past the bar, range count below", exact(1500, 1500), facts(10000), probe(900), S::Below,
       "900 changed u below the rebuild threshold 1024"},
      {"overlay budget", over, facts(10000), probe(1500), S::Rebuild, "", true},
  };
  // Patches the last row, so the overlay budget case has to stay at the end of the table. A row
  // added after it would get this size instead.
  cases.back().facts.per_u = 200000;  // 1500 × 200000 bytes ≥ 9/10 of 256 MiB
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ixm::MaintState st = c.st;
    const auto d = ixm::decide(st, defaults(), c.facts, c.probe.probes());
    EXPECT_EQ(d.step, c.step);
    EXPECT_EQ(d.must, c.must);
    EXPECT_EQ(st.note, c.note);
    // Holds for the rows that begin with an empty state too: whatever the step, a decision leaves
    // the counter exact, so later writes can be added to it.
    EXPECT_TRUE(st.changed_exact);
    // Each row starts with no deferrals, so a deferral counts exactly one and the other steps
    // count none.
    EXPECT_EQ(st.deferrals, c.step == S::Deferred ? 1u : 0u);
    // The figure is kept for a rebuild as well as a deferral. Quiet and Below are left out, as the
    // table makes no claim about `decided` for them.
    if (c.step == S::Deferred || c.step == S::Rebuild) {
      EXPECT_EQ(st.decided, d.figure);
    }
  }
}

TEST(IndexMaintenance, DeferredFigureGrowsWithEachCommit) {
  ProbeLog p;
  p.changed = 1100;
  // 50 new records reach the bulk size of 20 for this lane, so the commit defers although 1100 is
  // past the bar of 1024.
  ixm::MaintState st = exact(1100, 1050);  // this commit brought 50
  auto d = ixm::decide(st, defaults(), lane_of(10000), p.probes());
  ASSERT_EQ(d.step, ixm::Step::Deferred);
  EXPECT_EQ(d.figure, 1100u);
  EXPECT_EQ(st.changed_seen, 1100u);
  EXPECT_EQ(p.changed_calls, 1);

  // `changed_seen` is now 1100, so the next decision sees a commit of 5. The probe still answers
  // 1100, which makes the expected 1105 proof that the figure was carried forward and not counted
  // again.
  st.changed += 5;  // the write path
  d = ixm::decide(st, defaults(), lane_of(10000), p.probes());
  EXPECT_EQ(d.step, ixm::Step::Rebuild);
  EXPECT_EQ(d.figure, 1105u);
  EXPECT_EQ(p.changed_calls, 1);  // the figure grew from the decided one
  // Index 7 goes in as fully built, so `rebuilds` rises and `merge_rebuilds` does not. The 2.6 ms
  // are rounded to 3 in the note.
  ixm::record_rebuilt(st, d, std::vector<uint64_t>{}, std::vector<uint64_t>{7}, 2.6);
  EXPECT_EQ(st.note, "rebuilt after 1105 changed u: merge [], full [7] (3 ms)");
  EXPECT_EQ(st.rebuilds, 1u);
  EXPECT_EQ(st.merge_rebuilds, 0u);
  EXPECT_FALSE(st.decided);
  EXPECT_EQ(st.changed, 0u);
  EXPECT_EQ(st.changed_seen, 0u);
}

// The suffix appears only when `must` is set. With both flags set the overlay budget is named in
// place of the crisis bound. Merging two indexes counts as one merge rebuild, since the count is
// per renewal and not per index.
TEST(IndexMaintenance, NoteSuffixNamesWhyTheRebuildCouldNotWait) {
  ixm::MaintState st;
  ixm::Decision d;
  d.figure = 12;
  d.must = true;
  ixm::record_rebuilt(st, d, std::vector<uint64_t>{3, 4}, std::vector<uint64_t>{}, 0.4);
  EXPECT_EQ(st.note, "rebuilt after 12 changed u (crisis bound): merge [3, 4], full [] (0 ms)");
  EXPECT_EQ(st.merge_rebuilds, 1u);
  d.over_budget = true;
  ixm::record_rebuilt(st, d, std::vector<uint64_t>{}, std::vector<uint64_t>{1, 2}, 10.5);
  EXPECT_EQ(st.note, "rebuilt after 12 changed u (overlay budget): merge [], full [1, 2] (11 ms)");
}

TEST(IndexMaintenance, FailedRebuildWaitsForHalfAThresholdMore) {
  ProbeLog p;
  p.changed = 2000;
  // With no exact counter the figure comes from the probe. The 2000 are not taken for a bulk
  // commit, though they far exceed the bulk size of 20, because there was no earlier count to
  // compare them with.
  ixm::MaintState st;  // counted from ranges
  auto d = ixm::decide(st, defaults(), lane_of(10000), p.probes());
  ASSERT_EQ(d.step, ixm::Step::Rebuild);
  ixm::record_failed(st, d, "disk full", 1.0);
  // The retry mark is the failed figure plus half the rebuild bar: 2000 + 1024 / 2 = 2512.
  EXPECT_EQ(st.retry_at, 2512u);
  EXPECT_EQ(st.failures, 1u);
  EXPECT_EQ(st.last_error, "disk full");
  EXPECT_EQ(st.note, "rebuild failed after 2000 changed u: disk full");
  // The failure drops the exact counter, so the next decision counts from the ranges again.
  EXPECT_FALSE(st.changed_exact);
  EXPECT_FALSE(st.decided);

  // One short of the mark: 2511 is well past the bar of 1024, yet the lane stays quiet until 2512.
  p.changed = 2511;
  d = ixm::decide(st, defaults(), lane_of(10000), p.probes());
  EXPECT_EQ(d.step, ixm::Step::Quiet);
  // Only the lane's own counter moves here while the probe still answers 2511, so it is that
  // counter which clears the retry mark.
  st.changed = 2512;
  d = ixm::decide(st, defaults(), lane_of(10000), p.probes());
  EXPECT_EQ(d.step, ixm::Step::Rebuild);
}

TEST(IndexMaintenance, UncountableChangesForceARebuild) {
  ProbeLog p;
  // maintain_lane's probe gives this same value when ixm_changed_len returns an error, so an
  // uncountable lane is renewed and not left waiting.
  p.changed = ~uint64_t{0};  // what a failed count reads as
  ixm::MaintState st;
  const auto d = ixm::decide(st, defaults(), lane_of(10000), p.probes());
  EXPECT_EQ(d.step, ixm::Step::Rebuild);
  EXPECT_TRUE(d.must);
  EXPECT_TRUE(d.over_budget);  // the projection saturates
}

// ---- Maintenance through the commit, with index services that count ----

struct FakeIndex {
  // Call counters, canned answers and switches for the replaced services. The defaults describe an
  // index that is stale, cannot be merged and builds without error.
  int fresh_calls = 0;
  int changed_calls = 0;
  int merge_calls = 0;
  int build_calls = 0;
  uint64_t changed = 0;
  bool fresh = false;
  bool mergeable = false;
  std::optional<std::string> build_error;
  bool build_commits = false;
  bool build_appends = false;
  std::vector<uint64_t> built;
};
// The hook lambdas capture nothing and reach the fake through this global, so its contents would
// leak from one test into the next if MaintFx did not reset it.
FakeIndex g_fake;

const Hooks& fake_hooks() {
  // Static because each handle keeps a pointer to it. The real hooks are registered and copied
  // first and four entries replaced, so the commit itself still runs the real code.
  static const Hooks h = [] {
    register_hooks();
    Hooks x = system::hooks();
    x.index_is_fresh = [](StorageDb&, uint64_t, uint8_t) {
      ++g_fake.fresh_calls;
      return g_fake.fresh;
    };
    x.ixm_changed_len = [](StorageDb&, const LaneKey&, uint64_t) -> Result<uint64_t> {
      ++g_fake.changed_calls;
      return g_fake.changed;
    };
    x.ixm_try_merge = [](StorageDb&, uint64_t, uint8_t) -> Result<bool> {
      ++g_fake.merge_calls;
      return g_fake.mergeable;
    };
    x.build_indexes = [](StorageDb& db, std::span<const uint64_t> ids) -> Result<void> {
      ++g_fake.build_calls;
      // Replaces the earlier list, so `built` shows the latest build only.
      g_fake.built.assign(ids.begin(), ids.end());
      // The error comes before the append and the commit, so a failing build leaves nothing
      // written.
      if (g_fake.build_error) return fail(error::Error::orvdb(*g_fake.build_error));
      if (g_fake.build_appends) ORV_TRY(append_config(Db::of(db)));
      // An index build commits its blocks; that commit must not start the
      // upkeep again.
      if (g_fake.build_commits) ORV_TRY(db.hooks->commit(db));
      return {};
    };
    return x;
  }();
  return h;
}

// The upkeep asks the process limiter for its zone and its jobs; disabled,
// it reads green. The yellow and red cases go through `decide` above. The
// environment serves the whole index test binary: no test here wants the
// limiter's log writes or its reclaim.
[[maybe_unused]] ::testing::Environment* const g_disabled_limiter =
    ::testing::AddGlobalTestEnvironment(new lifecycle_test::DisabledLimiter);

constexpr uint64_t kMaintIndex = 7;

// Realm 1 lane 0 with 10,000 records and index 7 built at block 3.
struct MaintFx {
  // A lane is visited only if its newest data block is not 0, so the 5 set below brings lane 0 in,
  // while lane 1 stays out until a test gives it one. The 10,000 dense records give a rebuild bar
  // of 1024, a crisis bound of 2500 and a bulk size of 20.
  orvtest::TempDir dir;
  Db::Handle db = lifecycle_test::create_db(dir);
  LaneKey lane{Nat(1), 0};

  MaintFx() {
    g_fake = FakeIndex{};
    EXPECT_FALSE(limiter::global().config().enabled);
    EXPECT_TRUE(limiter::global().jobs().empty());
    // A failed creation leaves the handle empty, and a constructor cannot end the test, so each
    // test asserts `fx.db` before using it.
    if (!db) return;
    db->hooks = &fake_hooks();
    schema::IndexDef def;
    def.index_id = kMaintIndex;
    def.realm_id = Nat(1);
    def.name = "i";
    db->indexes.emplace(kMaintIndex, def);
    db->lane_data_max_bid[lane] = 5;
    db->dense[lane].dense_records = 10000;
    index::state(*db).index_built[{kMaintIndex, 0}] = 3;
  }
  // Creates the entry if there is none. Fetch it again after a commit: maintain_lane takes the map
  // node out and stores a new one when an index is due, which leaves an older reference dangling.
  ixm::MaintState& state() { return index::state(*db).index_maint[lane]; }
  // The write path's count of written u.
  void written(uint64_t n) {
    auto& st = index::state(*db).index_maint[lane];
    st.changed += n;
  }
};

TEST(IndexMaintenance, CommitFollowsTheLaneFromQuietToDeferredToRebuilt) {
  MaintFx fx;
  ASSERT_TRUE(fx.db);
  // 150 is more than the bulk size, but it is below the bar of 1024, so nothing is deferred and no
  // note is written.
  fx.state() = exact(150, 0);
  ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
  EXPECT_EQ(fx.state().note, "");
  EXPECT_EQ(fx.state().changed_seen, 150u);
  EXPECT_EQ(g_fake.build_calls, 0);

  // 150 + 950 = 1100 passes the bar. The commit counts as 950 records because the quiet commit
  // before it had moved `changed_seen` to 150.
  fx.written(950);
  g_fake.changed = 1100;
  ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
  EXPECT_EQ(fx.state().note, "deferred: bulk commit of 950 records (1100 changed u)");
  EXPECT_EQ(fx.state().deferrals, 1u);
  EXPECT_EQ(g_fake.build_calls, 0);

  {
    // Seeds the posting cache so that the clearing in rebuild_lane can be observed. The block ends
    // the guard before the commit, which takes its own.
    CacheGuard g(*fx.db->caches);
    g->postings.insert("p", std::make_shared<const Decoded>(), 100, 1 << 20);
  }
  fx.written(5);
  // The build commits from inside the upkeep. `maintenance_running` is set by then, so the nested
  // after_commit skips its lanes, and a second build call would show that this had broken.
  g_fake.build_commits = true;
  g_fake.build_appends = true;
  const uint64_t g_before = fx.db->current_super.generation;
  auto r = fx.db->commit();
  ASSERT_EQ(outcome(r), "<ok>");
  EXPECT_EQ(g_fake.build_calls, 1);
  EXPECT_EQ(g_fake.built, std::vector<uint64_t>{kMaintIndex});
  EXPECT_EQ(g_fake.merge_calls, 0);  // no persisted index to merge into
  const auto& st = fx.state();
  EXPECT_EQ(st.note.rfind("rebuilt after 1105 changed u: merge [], full [7] (", 0), 0u) << st.note;
  EXPECT_EQ(st.rebuilds, 1u);
  EXPECT_EQ(st.changed, 0u);
  EXPECT_FALSE(st.decided);
  EXPECT_FALSE(fx.db->maintenance_running);
  // The build's blocks were published, and the answer is the newest boundary.
  EXPECT_EQ(fx.db->current_super.generation, g_before + 1);
  EXPECT_EQ(*r, fx.db->current_super.commit_boundary);
  CacheGuard g(*fx.db->caches);
  EXPECT_TRUE(g->postings.empty());
  EXPECT_EQ(g->postings.bytes(), 0u);
}

TEST(IndexMaintenance, CurrentOverlayIsMergedNotRebuilt) {
  MaintFx fx;
  ASSERT_TRUE(fx.db);
  // Without a registered persisted index rebuild_lane sends the id straight to the full build and
  // never asks for a merge.
  index::state(*fx.db).secondary[{kMaintIndex, 0}] = SecondaryMeta{.index_id = kMaintIndex, .root_offset = 100};
  // Equal counts keep this from looking like a bulk commit, which would be deferred.
  fx.state() = exact(1500, 1500);
  g_fake.changed = 1500;
  g_fake.mergeable = true;
  ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
  EXPECT_EQ(g_fake.merge_calls, 1);
  EXPECT_EQ(g_fake.build_calls, 0);
  EXPECT_EQ(fx.state().merge_rebuilds, 1u);
  EXPECT_EQ(fx.state().note.rfind("rebuilt after 1500 changed u: merge [7], full [] (", 0), 0u) << fx.state().note;
}

TEST(IndexMaintenance, FailedRebuildIsRecordedNotReturned) {
  MaintFx fx;
  ASSERT_TRUE(fx.db);
  // Never built on a lane with data: rebuilt unless the zone is red.
  index::state(*fx.db).index_built.clear();
  g_fake.build_error = "no room";
  // The user's commit is already done when the upkeep runs, so the build error goes into the
  // lane's state and the commit still succeeds.
  ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
  const auto& st = fx.state();
  EXPECT_EQ(g_fake.build_calls, 1);
  // For an index that was never built the figure is the lane's record count, here 10,000, not the
  // counter of changes.
  EXPECT_EQ(st.note, "rebuild failed after 10000 changed u: no room");
  EXPECT_EQ(st.last_error, "no room");
  EXPECT_EQ(st.failures, 1u);
  EXPECT_EQ(st.retry_at, 10000u + 512u);
  EXPECT_FALSE(fx.db->maintenance_running);
  EXPECT_FALSE(fx.db->state_unclear);
}

TEST(IndexMaintenance, SkippedWhenManualFreshOrJustCreated) {
  MaintFx fx;
  ASSERT_TRUE(fx.db);
  fx.state() = exact(5000, 0);

  fx.db->config.index.maintenance = false;
  // No index 99 exists. It only shows that the set of created indexes is emptied even when the
  // upkeep is skipped.
  index::state(*fx.db).created_indexes.insert(99);
  ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
  EXPECT_EQ(g_fake.fresh_calls, 0);
  // Still 0, so no decision was made; one would have moved it up to `changed`.
  EXPECT_EQ(fx.state().changed_seen, 0u);
  EXPECT_TRUE(index::state(*fx.db).created_indexes.empty());
  fx.db->config.index.maintenance = true;

  // An index created since the last commit is left to its own build.
  index::state(*fx.db).created_indexes.insert(kMaintIndex);
  ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
  EXPECT_EQ(g_fake.build_calls, 0);
  EXPECT_EQ(fx.state().changed, 0u);  // no due index: counts start again
  EXPECT_TRUE(fx.state().changed_exact);
  EXPECT_TRUE(index::state(*fx.db).created_indexes.empty());

  // The commit before reset the counters, so they are filled again to show that a fresh index
  // clears them, the retry mark included.
  fx.state() = exact(5000, 0);
  fx.state().retry_at = 7000;
  g_fake.fresh = true;
  ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
  // One call over all three commits: the switched-off upkeep never asked, and a just created index
  // is passed over before its freshness is checked.
  EXPECT_EQ(g_fake.fresh_calls, 1);
  EXPECT_EQ(g_fake.build_calls, 0);
  EXPECT_EQ(fx.state().changed, 0u);
  EXPECT_EQ(fx.state().retry_at, 0u);
}

// A rebuild whose commit latches the handle stops the upkeep of the other
// lanes; the commit itself had succeeded.
TEST(IndexMaintenance, LatchingRebuildStopsTheOtherLanes) {
  // The fault file system is put in place before the fixture opens its handle and, by the order of
  // declaration, is taken away after the handle is gone.
  FaultFs fs;
  platform::ScopedFs scoped(fs);
  MaintFx fx;
  ASSERT_TRUE(fx.db);
  // Lanes are visited 0 first, so lane 1 is the one that must be left alone once lane 0 has
  // failed.
  LaneKey nr{Nat(1), 1};
  fx.db->lane_data_max_bid[nr] = 6;
  index::state(*fx.db).index_built.clear();  // both lanes due
  // Gives the commit at the end of rebuild_lane something to publish, and so a sync that can fail.
  g_fake.build_appends = true;
  // Done after the fixture is set up, so that the syncs of creating the database do not use up the
  // fault.
  fs.reset();
  fs.fail_nth(FaultFs::Op::Sync, 1);
  ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
  EXPECT_TRUE(fx.db->state_unclear);
  EXPECT_EQ(g_fake.build_calls, 1);
  EXPECT_EQ(fx.state().failures, 1u);
  // Looked up with `contains`, since indexing the map would create the very entry whose absence
  // shows that lane 1 was not reached.
  EXPECT_FALSE(index::state(*fx.db).index_maint.contains(nr));
}


}  // namespace
}  // namespace orvdb::db::index
