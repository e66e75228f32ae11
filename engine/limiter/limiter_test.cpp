/*
 * Drives the process RAM limiter through its public calls and checks zones, job signals, counters
 * and status records. Most cases own a Limiter built on a Fake environment: they set a footprint,
 * advance a fake clock and call `tick` themselves, so each policy decision falls on a known tick.
 * The thread cases switch to the real steady clock and poll with `eventually`, because the ticker
 * then runs beside the test. The last case uses the process-wide instance and forks to check what
 * a child inherits. Expected byte values derive from 1 GiB of RAM and the default settings unless
 * a test configures others.
 */
#include "engine/limiter/limiter.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "engine/limiter/test_env.h"
#include "testing/testing.h"

namespace orvdb::limiter {
namespace {

using testenv::at;
using testenv::eventually;
using testenv::Fake;
using testenv::GiB;
using testenv::MiB;
using testenv::num;
using testenv::text;

// With 1 GiB of RAM and the default settings.
constexpr uint64_t kLimit = 966367641;   // 90 %
// The warn margin is 5 % of the RAM base, not of the limit: 1073741824 * 5 / 100 is 53687091
// rounded down, and 966367641 - 53687091 = 912680550.
constexpr uint64_t kYellow = 912680550;  // limit - 5 %
// A quarter of the warn margin, rounded down: 53687091 / 4 = 13421772.
constexpr uint64_t kHyst = 13421772;     // 5 % / 4

// Returns the keys in iteration order, so a comparison with a list checks the order of a status
// record as well as its content. A value that is not a dict gives an empty list, which fails the
// comparison instead of dereferencing null.
std::vector<std::string> keys(const val::Val& v) {
  std::vector<std::string> out;
  if (const val::Dict* d = v.if_dict())
    for (const auto& [k, x] : *d) out.push_back(k);
  return out;
}

TEST(LimiterBounds, Thresholds) {
  // 16 GiB with 10 % in reserve and a 5 % warn margin. Every step rounds down: 90 % is
  // 15461882265.6, the margin is 858993459.2 and a quarter of it is 214748364.
  Bounds b = compute_bounds(17179869184ULL, std::nullopt, LimiterConfig{});
  EXPECT_EQ(b.ram, 17179869184ULL);
  EXPECT_EQ(b.limit, 15461882265ULL);
  EXPECT_EQ(b.yellow, 15461882265ULL - 858993459ULL);
  EXPECT_EQ(b.hysteresis, 214748364ULL);

  Bounds g = compute_bounds(GiB, std::nullopt, LimiterConfig{});
  EXPECT_EQ(g.limit, kLimit);
  EXPECT_EQ(g.yellow, kYellow);
  EXPECT_EQ(g.hysteresis, kHyst);

  LimiterConfig c;
  c.ram_bytes = 2 * GiB;  // above the RAM: ignored
  EXPECT_EQ(compute_bounds(GiB, std::nullopt, c).limit, kLimit);
  c.ram_bytes = 512 * MiB;  // lowers the base
  // 90 % of 536870912 is 483183820.8, so the limit rounds down to 483183820.
  EXPECT_EQ(compute_bounds(GiB, std::nullopt, c).limit, 483183820u);
  EXPECT_EQ(compute_bounds(GiB, 256 * MiB, LimiterConfig{}).limit, 241591910u);  // a cap lowers it too

  // Unreadable RAM: thresholds far above any footprint, without overflow.
  Bounds u = compute_bounds(std::nullopt, std::nullopt, LimiterConfig{});
  // 90 % of this base fits in 64 bits, but multiplying the base by 90 first would not, so the
  // percentage arithmetic must avoid that intermediate product.
  EXPECT_EQ(u.ram, kUnknownRam);
  EXPECT_EQ(u.limit, 8301034833169298226ULL);
}

// Checks both sides of each threshold. Zones are entered exactly at the threshold going up, but
// left only once the sample is more than the hysteresis below it, so a footprint hovering at an
// edge does not flip the zone on every tick.
TEST(LimiterBounds, ZoneRuleWithHysteresis) {
  Bounds b = compute_bounds(GiB, std::nullopt, LimiterConfig{});
  struct Case {
    uint64_t s;
    Zone before, want;
  };
  // In numbers: from green, 966367641 is red and 966367640 is yellow. Coming down, red holds at
  // 952945869 and ends at 952945868, while yellow holds at 899258778 and ends at 899258777.
  const Case cases[] = {
      {kLimit, Zone::Green, Zone::Red},
      {kLimit - 1, Zone::Green, Zone::Yellow},
      {kYellow - 1, Zone::Green, Zone::Green},
      {kYellow, Zone::Green, Zone::Yellow},
      {kLimit - kHyst, Zone::Red, Zone::Red},
      {kLimit - kHyst - 1, Zone::Red, Zone::Yellow},
      {kYellow - kHyst, Zone::Yellow, Zone::Yellow},
      {kYellow - kHyst - 1, Zone::Yellow, Zone::Green},
      {kYellow - kHyst - 1, Zone::Red, Zone::Green},  // red may fall straight to green
      {~uint64_t{0}, Zone::Red, Zone::Red},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zone_rule(c.s, c.before, b), c.want) << c.s << " from " << zone_name(c.before);
}

TEST(Limiter, FirstHandleConfiguresLaterOnesGetANote) {
  Fake f;
  Limiter l(f.env());
  LimiterConfig first;
  first.tick_ms = 50;
  first.reserve_percent = 20;
  EXPECT_FALSE(l.configure_for(first, std::string("/etc/orv/orvdb_config.toml"), std::nullopt));
  EXPECT_EQ(l.bounds().limit, 858993459u);  // 80 % of 1 GiB
  // Equality of the settings decides whether a note is due. The missing source path makes no
  // difference here.
  EXPECT_FALSE(l.configure_for(first, std::nullopt, std::nullopt));  // equal settings: silent

  LimiterConfig other = first;
  other.tick_ms = 30;
  const std::string note =
      "[limiter] settings of this handle ignored: the limiter of the process uses those of the first handle from "
      "/etc/orv/orvdb_config.toml (they apply from the next process start)";
  EXPECT_EQ(l.configure_for(other, std::nullopt, std::nullopt), note);
  // A repeated conflict returns the same note to its caller, but the status keeps one copy of it,
  // as the hint count of 1 below shows.
  EXPECT_EQ(l.configure_for(other, std::nullopt, std::nullopt), note);
  val::Val st = l.status();
  const val::List* hints = at(st, "hints").if_list();
  ASSERT_TRUE(hints);
  EXPECT_EQ(hints->size(), 1u);
  EXPECT_EQ(l.config().tick_ms, 50u);

  // Without a source path for the first handle, the note drops the "from" part instead of printing
  // an empty name.
  Limiter anon(f.env());
  ASSERT_FALSE(anon.configure_for(first, std::nullopt, std::nullopt));
  EXPECT_EQ(anon.configure_for(other, std::nullopt, std::nullopt),
            "[limiter] settings of this handle ignored: the limiter of the process uses those of the first handle "
            "(they apply from the next process start)");
}

// No tick runs in this test, so whatever the status shows comes from construction and from the
// sample that `status` takes itself.
TEST(LimiterStatus, FreshLimiter) {
  Fake f;
  f.footprint = 123 * MiB;
  Limiter l(f.env());
  val::Val st = l.status();
  // The order of the keys is part of the check, so a new status field has to be added here at its
  // exact position.
  EXPECT_EQ(keys(st), (std::vector<std::string>{
                          "enabled", "mode", "zone", "level_bytes", "limit_bytes", "yellow_bytes", "ram_bytes",
                          "ram_cap_bytes", "ram_source", "reserve_percent", "warn_percent", "tick_ms", "source",
                          "config_source",
                          "thread_running", "active_jobs", "jobs", "paths", "counters", "hints", "log", "error"}));
  EXPECT_EQ(text(st, "mode"), "active");
  EXPECT_EQ(text(st, "zone"), "green");
  EXPECT_EQ(num(st, "level_bytes"), static_cast<int64_t>(123 * MiB));  // a fresh sample
  EXPECT_EQ(num(st, "limit_bytes"), static_cast<int64_t>(kLimit));
  EXPECT_EQ(text(st, "source"), "phys_footprint");
  EXPECT_TRUE(at(st, "ram_cap_bytes").is_none());
  EXPECT_EQ(text(st, "ram_source"), "sysctl hw.memsize");
  EXPECT_TRUE(at(st, "config_source").is_none());
  EXPECT_FALSE(*at(st, "thread_running").if_bool());
  EXPECT_TRUE(at(st, "jobs").if_list()->empty());
  EXPECT_TRUE(at(st, "log").is_none());
  EXPECT_TRUE(at(st, "error").is_none());
  std::vector<std::string> path_keys = keys(at(st, "paths"));
  EXPECT_EQ(path_keys, (std::vector<std::string>{"collect", "py_convert", "sort", "candidates", "postings",
                                                 "text_verify", "index_build", "write", "compact", "export",
                                                 "import"}));
  EXPECT_EQ(keys(at(at(st, "paths"), "sort")), (std::vector<std::string>{"registered", "checkpoints", "max_step_bytes"}));
  const val::Dict* counters = at(st, "counters").if_dict();
  // An assertion rather than an expectation, since `front` and `back` below need a dict that is
  // not empty.
  ASSERT_EQ(counters->size(), kCounterCount);
  EXPECT_EQ(counters->front().first, "ticks");
  EXPECT_EQ(counters->back().first, "probes_invalid");
  for (const auto& [k, v] : *counters) EXPECT_EQ(v.as_i64(), 0) << k;

  // The stored level stands in when sampling fails.
  f.footprint_fails = true;
  // The stored level is still 0 because it is a tick that stores one. The 123 MiB sample taken by
  // the earlier `status` call was reported but not kept.
  EXPECT_EQ(num(l.status(), "level_bytes"), 0);
}

TEST(LimiterStatus, Modes) {
  Fake f;
  {
    Limiter l(f.env());
    LimiterConfig c;
    c.dry_run = true;
    l.configure_for(c, std::nullopt, std::nullopt);
    EXPECT_EQ(text(l.status(), "mode"), "dry_run");
  }
  {
    Limiter l(f.env());
    LimiterConfig c;
    c.enabled = false;
    l.configure_for(c, std::nullopt, std::nullopt);
    EXPECT_EQ(text(l.status(), "mode"), "observe");
    EXPECT_FALSE(*at(l.status(), "enabled").if_bool());
  }
  {
    Fake none;
    none.ram = std::nullopt;
    Limiter l(none.env());
    EXPECT_EQ(num(l.status(), "ram_bytes"), 9223372036854775807LL);
    EXPECT_TRUE(at(l.status(), "ram_cap_bytes").is_none());
    EXPECT_EQ(text(l.status(), "ram_source"), "unknown");
  }
}

// The cgroup limit reaches the limiter through its Env: it lowers the RAM
// base, and the status says which figure the thresholds come from.
TEST(LimiterStatus, RamBaseAndItsSource) {
  struct Case {
    std::optional<uint64_t> ram, cap;
    uint64_t ram_bytes;  // the setting
    uint64_t base;
    const char* source;
  } cases[] = {
      {GiB, std::nullopt, 0, GiB, "sysctl hw.memsize"},
      {GiB, 256 * MiB, 0, 256 * MiB, "cgroup memory.max"},
      {GiB, 2 * GiB, 0, GiB, "sysctl hw.memsize"},           // a cap above the RAM changes nothing
      {GiB, 256 * MiB, 128 * MiB, 128 * MiB, "limiter.ram_bytes"},  // the setting lowers it further
      {GiB, 256 * MiB, 512 * MiB, 256 * MiB, "cgroup memory.max"},  // ...but never raises it
      {std::nullopt, 256 * MiB, 0, 256 * MiB, "cgroup memory.max"},  // RAM unreadable, the cap still holds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Fake f;
    f.ram = c.ram;
    f.cap = c.cap;
    Limiter l(f.env());
    LimiterConfig cfg;
    cfg.ram_bytes = c.ram_bytes;
    l.configure_for(cfg, std::nullopt, std::nullopt);
    // The expected thresholds are those of a machine whose physical RAM is exactly the base. With
    // 1 GiB of RAM, a 256 MiB cap and a 128 MiB setting, the base is 128 MiB and the limit
    // 120795955.
    Bounds want = compute_bounds(c.base, std::nullopt, LimiterConfig{});
    EXPECT_EQ(l.bounds().limit, want.limit);
    EXPECT_EQ(l.bounds().yellow, want.yellow);
    // The cap is reported as it was read, even when it did not set the base, as in the case of a 2
    // GiB cap over 1 GiB of RAM.
    EXPECT_EQ(l.bounds().ram_cap, c.cap);
    val::Val st = l.status();
    EXPECT_EQ(text(st, "ram_source"), c.source);
    EXPECT_EQ(num(st, "limit_bytes"), static_cast<int64_t>(want.limit));
    if (c.cap)
      EXPECT_EQ(num(st, "ram_cap_bytes"), static_cast<int64_t>(*c.cap));
    else
      EXPECT_TRUE(at(st, "ram_cap_bytes").is_none());
  }
}

// Ticks with the fake clock advanced by one tick period before each.
Zone tick(Limiter& l, Fake& f, uint64_t footprint, int64_t ms = 20) {
  // The footprint and the clock must both be set before the call, because `tick` samples the
  // footprint itself and books the time elapsed since the previous tick.
  f.footprint = footprint;
  f.advance_ms(ms);
  return l.tick(f.mono());
}

// Follows two jobs through a whole pressure episode: shrink in yellow, wait for the newcomer,
// cancellation of the oldest in red, resumption of the other, and the way back to green. Later
// counter values build on the earlier ticks, so inserting or removing a tick shifts the
// expectations below it.
TEST(LimiterTick, ZonesShrinkAndCancelTheOldestJob) {
  Fake f;
  Limiter l(f.env());
  LimiterConfig cfg;
  cfg.probe_bytes = 0;
  l.configure_for(cfg, std::nullopt, std::nullopt);
  job::Meter m(job::ELASTIC, job::JobPath::IndexBuild, &l);
  m.pending_bytes = 9 * MiB;
  // The checkpoint has to come before the lookup of the slot, since it puts the job on the
  // limiter's list with its 9 MiB of growth.
  ASSERT_TRUE(m.checkpoint());
  auto slot = l.jobs().at(0);

  EXPECT_EQ(tick(l, f, 100 * MiB), Zone::Green);
  EXPECT_EQ(l.counters().get(C::green_ms), 0u);  // first tick after idle books nothing
  EXPECT_EQ(tick(l, f, 100 * MiB), Zone::Green);
  EXPECT_EQ(l.counters().get(C::green_ms), 20u);

  // Yellow: the grown elastic job is asked to shrink and does at its checkpoint.
  EXPECT_EQ(tick(l, f, kYellow + 1), Zone::Yellow);
  EXPECT_EQ(l.zone(), Zone::Yellow);
  EXPECT_EQ(slot->state(), job::SHRINK);
  EXPECT_EQ(l.counters().get(C::signals_shrink), 1u);
  auto shrink = m.checkpoint();
  ASSERT_TRUE(shrink);
  // Two separate facts are checked: the checkpoint succeeded, and the value it carries is true,
  // which tells the job to shrink. Delivering the request also returns the slot to running.
  EXPECT_TRUE(*shrink);
  EXPECT_EQ(slot->state(), job::RUNNING);

  // A second job arrives during the pressure and is told to wait.
  auto late = l.register_job(job::ELASTIC, static_cast<uint8_t>(job::JobPath::Export));
  tick(l, f, kYellow + 1);
  EXPECT_EQ(late->state(), job::WAIT);
  EXPECT_EQ(l.counters().get(C::signals_wait), 1u);

  // Red and over the limit while the oldest job keeps growing: cancelled on
  // the fifth tick, by the limiter.
  for (int i = 1; i <= 5; ++i) {
    // The streak of ticks over the limit is what counts. Ticks one to four leave the job running,
    // and its 1 MiB growth after each of them succeeds. The fifth tick cancels it, so growth after
    // that tick is tested separately as a failure.
    EXPECT_EQ(tick(l, f, kLimit + 10 * MiB), Zone::Red);
    if (i < 5) {
      EXPECT_EQ(slot->state(), job::RUNNING) << i;
      ASSERT_TRUE(m.grow(MiB));
    }
  }
  EXPECT_EQ(slot->state(), job::CANCEL);
  EXPECT_EQ(l.counters().get(C::signals_cancel), 1u);
  EXPECT_EQ(l.counters().get(C::over_limit_single_ticks), 5u);
  EXPECT_EQ(l.counters().get(C::peak_over_limit), 10 * MiB);
  auto r = m.grow(MiB);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::ResourceLimit);
  EXPECT_STREQ(r.error().code(), "cancelled_by_limiter");
  EXPECT_EQ(r.error().to_string(),
            "job 1 (index_build) was cancelled by the RAM limiter: it alone kept the process above its memory limit");

  // The cancelled job no longer counts: the waiting one may go on.
  EXPECT_EQ(late->state(), job::RUNNING);
  EXPECT_EQ(l.counters().get(C::signals_resume), 1u);

  // While the footprint stays within 64 MiB above the level at cancellation,
  // the hold keeps the next job from being cancelled.
  late->grown_bytes = 5 * MiB;
  // The job was cancelled at 10 MiB over the limit, so the hold reaches up to 74 MiB over it.
  // These six ticks at 60 MiB over stay inside, although five such ticks were enough to cancel the
  // first job.
  for (int i = 0; i < 6; ++i) tick(l, f, kLimit + 60 * MiB);
  EXPECT_EQ(l.counters().get(C::cancel_held_ticks), 6u);
  EXPECT_EQ(late->state(), job::RUNNING);
  EXPECT_EQ(l.counters().get(C::signals_cancel), 1u);

  // Back to green through the hysteresis; red time was booked per tick.
  EXPECT_EQ(tick(l, f, kLimit - kHyst - 1), Zone::Yellow);
  EXPECT_EQ(tick(l, f, kYellow - kHyst - 1), Zone::Green);
  // Eleven red ticks are the five up to the cancellation and the six under the hold, at 20 ms
  // each.
  EXPECT_EQ(l.counters().get(C::red_ms), 11u * 20u);
  // The four changes are green to yellow, yellow to red, red to yellow and yellow to green.
  EXPECT_EQ(l.counters().get(C::zone_changes), 4u);
  EXPECT_EQ(l.counters().get(C::peak_level), kLimit + 60 * MiB);
}

TEST(LimiterTick, ZoneTimeIsCappedAtTenTicks) {
  Fake f;
  Limiter l(f.env());
  l.register_job(job::ELASTIC, 0);
  tick(l, f, 100 * MiB);
  tick(l, f, 300 * MiB, 1000);  // 1 s after the previous tick
  // 1000 ms passed, but ten periods of 20 ms are the most that one tick may book, so a stalled
  // ticker or a sleeping machine cannot inflate the zone times. The rise in footprint is not
  // capped: 300 - 100 = 200 MiB.
  EXPECT_EQ(l.counters().get(C::green_ms), 200u);
  EXPECT_EQ(l.counters().get(C::max_rise_per_tick), 200 * MiB);
  EXPECT_EQ(l.level(), 300 * MiB);
}

TEST(LimiterTick, SampleFailureChangesNothing) {
  Fake f;
  Limiter l(f.env());
  tick(l, f, kYellow + 1);
  f.footprint_fails = true;
  // The footprint argument of 0 has no effect while sampling fails. Had it been taken as a sample,
  // the zone would have dropped to green and the level to 0.
  EXPECT_EQ(tick(l, f, 0), Zone::Yellow);
  EXPECT_EQ(l.counters().get(C::sample_errors), 1u);
  EXPECT_EQ(l.level(), kYellow + 1);
}

// The same pressure that would hold or shrink jobs leaves both slots running in dry-run mode, and
// the decisions go to the dry counters instead of the signal counters.
TEST(LimiterTick, DryRunOnlyCounts) {
  Fake f;
  Limiter l(f.env());
  LimiterConfig cfg;
  cfg.dry_run = true;
  l.configure_for(cfg, std::nullopt, std::nullopt);
  auto old = l.register_job(job::ELASTIC, 0);
  old->grown_bytes = 9 * MiB;
  tick(l, f, kYellow + 1);
  auto young = l.register_job(job::ELASTIC, 0);
  tick(l, f, kYellow + 1);
  tick(l, f, kLimit + 1);
  EXPECT_EQ(old->state(), job::RUNNING);
  EXPECT_EQ(young->state(), job::RUNNING);
  EXPECT_EQ(l.counters().get(C::dry_shrink), 2u);
  EXPECT_EQ(l.counters().get(C::dry_wait), 2u);
  EXPECT_EQ(l.counters().get(C::signals_shrink) + l.counters().get(C::signals_wait), 0u);
}

// A real thread blocks inside a checkpoint while the test moves the fake clock. The long-wait
// notice is set to 5 s and the timeout to 10 s, so the two events fall on different ticks.
TEST(LimiterTick, WaitTimeoutCancelsALongWait) {
  Fake f;
  Limiter l(f.env());
  LimiterConfig cfg;
  cfg.wait_timeout_s = 10;
  cfg.notify_wait_s = 5;
  cfg.probe_bytes = 0;
  l.configure_for(cfg, std::nullopt, std::nullopt);
  auto oldest = l.register_job(job::ELASTIC, 0);  // keeps running
  std::atomic<bool> registered{false}, go{false};
  std::optional<error::Error> err;
  std::thread t([&] {
    job::Meter m(job::ELASTIC, job::JobPath::Import, &l);
    (void)m.checkpoint();
    registered = true;
    while (!go) std::this_thread::yield();
    auto r = m.checkpoint();
    if (!r) err = r.error();
  });
  // A failed assertion returns early, and destroying a joinable std::thread would terminate the
  // process. Declared last, this guard runs first on the way out: it releases the spinning thread
  // and joins it before the locals it refers to go away.
  struct Joiner {
    std::thread& t;
    std::atomic<bool>& go;
    ~Joiner() {
      go = true;
      if (t.joinable()) t.join();
    }
  } joiner{t, go};
  ASSERT_TRUE(eventually([&] { return registered.load(); }));
  // The slot is shared, so it can be inspected here while the Meter that owns the job lives on the
  // other thread's stack.
  auto waiting = l.jobs().at(1);
  // The wait signal is set before `go`, so the thread's next checkpoint is certain to see it and
  // block.
  ASSERT_TRUE(waiting->signal(job::WAIT, job::REASON_NONE));
  go = true;
  // The clock must not move until the block has begun, or the wait would be measured from a later
  // start and the timeout would miss its tick.
  ASSERT_TRUE(eventually([&] { return waiting->waiting_for().has_value(); }));

  tick(l, f, kLimit + 1);  // red: the newer job stays held
  // This makes 20 + 9880 + 20 = 9920 ms of waiting at the next tick: past the 5 s notice but short
  // of the 10 s timeout. The final tick adds 100 ms, reaches 10020 ms and ends the wait.
  f.advance_ms(9900 - 20);
  tick(l, f, kLimit + 1);
  EXPECT_EQ(waiting->state(), job::WAIT);
  EXPECT_EQ(l.counters().get(C::long_waits), 1u);
  tick(l, f, kLimit + 1, 100);
  t.join();
  ASSERT_TRUE(err);
  EXPECT_STREQ(err->code(), "wait_timeout");
  EXPECT_EQ(err->to_string(), "job 2 (import) waited longer than [limiter] wait_timeout_s for memory");
  EXPECT_EQ(l.counters().get(C::wait_timeouts), 1u);
  EXPECT_EQ(l.counters().get(C::long_waits), 1u);  // once per block
  EXPECT_EQ(oldest->state(), job::RUNNING);
}

// An exception in a tick must not leave jobs stuck, since nobody would signal them afterwards.
// `run_tick` counts the failure, lets the waiting job go, records the message and turns the
// limiter to observing.
TEST(LimiterTick, FailureLeavesTheLimiterObserving) {
  Fake f;
  Limiter l(f.env());
  auto a = l.register_job(job::ELASTIC, 0);
  auto b = l.register_job(job::ELASTIC, 0);
  ASSERT_TRUE(b->signal(job::WAIT, job::REASON_NONE));
  f.footprint_throws = true;
  l.run_tick(f.mono());
  f.footprint_throws = false;
  EXPECT_EQ(l.counters().get(C::tick_panics), 1u);
  EXPECT_EQ(b->state(), job::RUNNING);
  val::Val st = l.status();
  EXPECT_EQ(text(st, "mode"), "observe");
  EXPECT_EQ(text(st, "error"), "limiter tick failed: footprint source broke");

  a->grown_bytes = 9 * MiB;
  // Sampling works again here, yet the limiter does not return to active: the pressure is counted
  // as a dry shrink and the grown job is not signalled.
  tick(l, f, kYellow + 1);
  EXPECT_EQ(a->state(), job::RUNNING);
  EXPECT_EQ(l.counters().get(C::dry_shrink), 1u);
}

TEST(LimiterTick, ProbesLetAWaitingJobTryToRun) {
  Fake f;
  Limiter l(f.env());
  LimiterConfig cfg;
  cfg.probe_bytes = 64 * MiB;
  // With cancelling off, the long run of ticks over the limit cannot remove the oldest job, which
  // has to stay in place while the others wait behind it.
  cfg.cancel_over_limit = false;
  l.configure_for(cfg, std::nullopt, std::nullopt);
  auto oldest = l.register_job(job::ELASTIC, 0);
  // This tick also stores the level that the later ones are compared with, so the following five
  // ticks at the same footprint make up the five steady ones.
  tick(l, f, kLimit + 1);
  auto w1 = l.register_job(job::ELASTIC, 0);
  auto w2 = l.register_job(job::ELASTIC, 0);
  // A steady footprint for five ticks starts a probe on the smallest waiting id.
  for (int i = 0; i < 4; ++i) tick(l, f, kLimit + 1);
  EXPECT_EQ(w1->state(), job::WAIT);
  tick(l, f, kLimit + 1);
  EXPECT_EQ(w1->state(), job::PROBE);
  EXPECT_EQ(w2->state(), job::WAIT);
  EXPECT_EQ(l.counters().get(C::probes), 1u);

  // Grew by the budget without moving the footprint: probed again.
  w1->grown_bytes = 64 * MiB;
  // The job's growth went from 0 to the 64 MiB budget while the footprint stayed flat, so it
  // reused memory the process already held. The verdict and the start of the next probe fall on
  // the same tick.
  tick(l, f, kLimit + 1);
  EXPECT_EQ(l.counters().get(C::probes_reused), 1u);
  EXPECT_EQ(l.counters().get(C::probes), 2u);
  EXPECT_EQ(w1->state(), job::PROBE);

  // Grew again and the footprint rose with it: back to waiting, and no new
  // probe until the footprint falls by the budget.
  w1->grown_bytes = 128 * MiB;
  // Growth is measured from the start of the second probe: 128 - 64 = 64 MiB, again the full
  // budget, but this time the footprint rose by 64 MiB as well.
  tick(l, f, kLimit + 1 + 64 * MiB);
  EXPECT_EQ(l.counters().get(C::probes_grew), 1u);
  EXPECT_EQ(w1->state(), job::WAIT);
  // Six ticks would be steady enough for a probe, so it is the block left by the failed one that
  // keeps the count at 2.
  for (int i = 0; i < 6; ++i) tick(l, f, kLimit + 1 + 64 * MiB);
  EXPECT_EQ(l.counters().get(C::probes), 2u);

  // Once it has fallen, a new probe; other jobs' growth spoils its verdict.
  for (int i = 0; i < 6; ++i) tick(l, f, kLimit + 1);
  EXPECT_EQ(l.counters().get(C::probes), 3u);
  EXPECT_EQ(w1->state(), job::PROBE);
  w1->grown_bytes = 192 * MiB;
  oldest->grown_bytes = 100 * MiB;
  // The probed job used its budget once more, but the oldest job grew by 100 MiB in the meantime,
  // so the footprint can no longer be attributed to the probe and the job goes back to waiting.
  tick(l, f, kLimit + 1);
  EXPECT_EQ(l.counters().get(C::probes_invalid), 1u);
  EXPECT_EQ(w1->state(), job::WAIT);
}

class FakePot : public CachePot {
 public:
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> target{kNoTarget};
  uint64_t total() const override { return bytes; }
  void set_limiter_target(uint64_t t) override { target = t; }
  // Frees at once, so the limiter can see the freed bytes within the same tick. A target at or
  // above the current total changes nothing.
  void reclaim_to(uint64_t t) override {
    if (bytes > t) bytes = t;
  }
};

TEST(LimiterTick, CacheRelief) {
  Fake f;
  Limiter l(f.env());
  FakePot pot;
  l.attach_cache_pot(&pot);
  pot.bytes = 100 * MiB;
  // The footprint is 50 MiB above the yellow threshold, so the pot is asked to give up that
  // excess: 100 - 50 = 50 MiB remain as its target.
  tick(l, f, kYellow + 50 * MiB);
  EXPECT_EQ(pot.target.load(), 50 * MiB);
  EXPECT_EQ(pot.bytes.load(), 50 * MiB);
  EXPECT_EQ(l.counters().get(C::cache_relief_requests), 1u);
  EXPECT_EQ(l.counters().get(C::cache_relief_bytes), 50 * MiB);

  // The footprint did not fall by half of the freed bytes: the relief is
  // judged ineffective and the target dropped.
  tick(l, f, kYellow + 50 * MiB);
  EXPECT_EQ(l.counters().get(C::cache_relief_ineffective), 1u);
  EXPECT_EQ(pot.target.load(), kNoTarget);
  EXPECT_EQ(l.counters().get(C::cache_relief_requests), 1u);

  // Green clears the flag; the next pressure relieves again.
  tick(l, f, 100 * MiB);
  pot.bytes = 100 * MiB;
  tick(l, f, kYellow + 10 * MiB);
  // The target follows the excess rather than a fixed share of the pot: 100 - 10 = 90 MiB.
  EXPECT_EQ(pot.target.load(), 90 * MiB);
  EXPECT_EQ(l.counters().get(C::cache_relief_requests), 2u);
}

TEST(LimiterThread, StartsOnceAndTicksOnlyWithJobs) {
  Fake f;
  Env env = f.env(/*spawn_thread=*/true);
  // The fake clock moves only when a test advances it, so a limiter with its own thread needs a
  // real one for elapsed time.
  env.mono_now = [] { return std::chrono::steady_clock::now(); };
  Limiter l(env);
  LimiterConfig cfg;
  cfg.tick_ms = 5;
  l.configure_for(cfg, std::nullopt, std::nullopt);
  // Configuring does not start the thread. The first registered job does, and the second one finds
  // it running, which is why the start count stays at 1.
  EXPECT_FALSE(*at(l.status(), "thread_running").if_bool());
  auto a = l.register_job(job::ELASTIC, 0);
  ASSERT_TRUE(eventually([&] { return l.counters().get(C::ticks) >= 3; }));
  auto b = l.register_job(job::ELASTIC, 0);
  EXPECT_EQ(l.counters().get(C::thread_starts), 1u);
  EXPECT_TRUE(*at(l.status(), "thread_running").if_bool());
  // The thread applies the policy: footprint in red, the newer job waits.
  f.footprint = kLimit + 1;
  ASSERT_TRUE(eventually([&] { return b->state() == job::WAIT; }));
  EXPECT_EQ(a->state(), job::RUNNING);
}

TEST(LimiterThread, IdleWithoutJobs) {
  Fake f;
  Env env = f.env(/*spawn_thread=*/true);
  env.mono_now = [] { return std::chrono::steady_clock::now(); };
  Limiter l(env);
  LimiterConfig cfg;
  cfg.tick_ms = 5;
  l.configure_for(cfg, std::nullopt, std::nullopt);
  {
    job::Meter m(job::ELASTIC, job::JobPath::Collect, &l);
    ASSERT_TRUE(m.checkpoint());
    ASSERT_TRUE(eventually([&] { return l.counters().get(C::ticks) >= 1; }));
  }
  // No job and green: the thread goes idle and stops ticking.
  uint64_t settled = 0;
  // Two equal counts 30 ms apart span six tick periods, so a ticker that was still active would
  // have moved the count. Polling allows for the last ticks that may follow the end of the job.
  ASSERT_TRUE(eventually([&] {
    uint64_t t0 = l.counters().get(C::ticks);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    settled = l.counters().get(C::ticks);
    return settled == t0;
  }));
  EXPECT_EQ(l.counters().get(C::thread_starts), 1u);
}

// stop() is what a program runs on its way out: the ticker ends, a job held
// for it runs on, the log's queued record reaches the file, and nothing
// starts again afterwards.
TEST(LimiterThread, StopEndsBothThreadsForGood) {
  // Declared before the limiter, so the folder outlives it and the log writer has ended before the
  // folder is removed.
  orvtest::TempDir dir;
  Fake f;
  Env env = f.env(/*spawn_thread=*/true);
  env.mono_now = [] { return std::chrono::steady_clock::now(); };
  Limiter l(env);
  LimiterConfig cfg;
  cfg.tick_ms = 5;
  cfg.log.path = (dir / "limiter.txt").string();
  l.configure_for(cfg, std::nullopt, std::nullopt);
  auto a = l.register_job(job::ELASTIC, 0);
  auto b = l.register_job(job::ELASTIC, 0);
  ASSERT_TRUE(eventually([&] { return l.counters().get(C::ticks) >= 1; }));
  f.footprint = kLimit + 1;
  ASSERT_TRUE(eventually([&] { return b->state() == job::WAIT; }));
  // The record is merely queued at this point. Reading the file is reliable only after `stop`,
  // which waits for the writer to drain its queue.
  ASSERT_TRUE(l.log_record(true));

  l.stop();
  EXPECT_EQ(a->state(), job::RUNNING);
  EXPECT_EQ(b->state(), job::RUNNING);
  EXPECT_FALSE(*at(l.status(), "thread_running").if_bool());
  const uint64_t ticks = l.counters().get(C::ticks);
  const std::string logged = orvtest::read_file(dir / "limiter.txt");
  EXPECT_NE(logged.find("\"final\":true"), std::string::npos) << logged;

  // Registration still works after the stop and hands out a running slot, so late work in a
  // closing program is not held by a limiter that can no longer release it.
  auto c = l.register_job(job::ELASTIC, 0);
  EXPECT_EQ(c->state(), job::RUNNING);
  EXPECT_FALSE(l.log_record(false));
  // Six tick periods, enough for a stray ticker or log writer to show up in the counters or the
  // file compared below.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(l.counters().get(C::thread_starts), 1u);
  EXPECT_EQ(l.counters().get(C::ticks), ticks);
  EXPECT_EQ(orvtest::read_file(dir / "limiter.txt"), logged);
  l.stop();  // again: nothing to do
}

TEST(GlobalLimiter, OneThreadPerProcessAndAForkStartsAfresh) {
  Limiter& g = global();
  EXPECT_EQ(&g, &global());
  EXPECT_TRUE(g.is_global());
  {
    job::Meter m(job::ELASTIC, job::JobPath::Write);
    ASSERT_TRUE(m.checkpoint());
    job::Meter other(job::ELASTIC, job::JobPath::Sort);
    // A job on another thread must share the ticker already started, so the start count below
    // stays at 1.
    std::thread([&] {
      job::Meter t(job::RIGID, job::JobPath::Compact);
      ASSERT_TRUE(t.checkpoint());
    }).join();
  }
  EXPECT_EQ(g.counters().get(C::thread_starts), 1u);
  EXPECT_TRUE(*at(g.status(), "thread_running").if_bool());
  uint64_t registered = g.counters().get(C::jobs_registered);
  // Two of the three meters reached a checkpoint, so at least two registrations are certain. Other
  // tests in the same process may have added more.
  EXPECT_GE(registered, 2u);

#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in a forked child";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in a forked child";
#endif
#endif
  // The limiter thread is running at this point, and fork copies only the calling thread. The
  // child therefore holds the limiter's memory without its ticker, and must reset that state
  // before it can start a thread of its own.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child: nothing inherited, and a new thread on its first job.
    int bad = 0;
    // Failures are collected as bits because a test expectation recorded in the child would not
    // reach the parent. An exit code of 5, for example, means a thread was reported as running (1)
    // and jobs were left over (4). The six bits add up to 63, which fits in an exit status.
    val::Val st = g.status();
    if (*at(st, "thread_running").if_bool()) bad |= 1;
    if (g.counters().get(C::jobs_registered) != 0 || g.counters().get(C::thread_starts) != 0) bad |= 2;
    if (!at(st, "jobs").if_list()->empty() || g.active_jobs() != 0) bad |= 4;
    {
      job::Meter m(job::ELASTIC, job::JobPath::Write);
      if (!m.checkpoint()) bad |= 8;
      if (g.counters().get(C::thread_starts) != 1) bad |= 16;
      if (!*at(g.status(), "thread_running").if_bool()) bad |= 32;
    }
    // Leaves without running atexit handlers or static destructors, so the child does not continue
    // the parent's test run or repeat its cleanup.
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child that crashed or was killed has no exit code, so this has to hold before the collected
  // bits are read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent is untouched.
  EXPECT_EQ(g.counters().get(C::jobs_registered), registered);
  EXPECT_EQ(g.counters().get(C::thread_starts), 1u);
}

}  // namespace
}  // namespace orvdb::limiter
