#include "engine/limiter/policy.h"

#include <gtest/gtest.h>

namespace orvdb::limiter::policy {
namespace {

using job::CANCEL;
using job::PROBE;
using job::RESUME;
using job::RUNNING;
using job::SHRINK;
using job::WAIT;
using Signals = std::vector<std::pair<uint64_t, uint8_t>>;

constexpr uint64_t MiB = 1048576;

JobView view(uint64_t id, uint8_t state, bool in_pressure = false, uint64_t grown = 0, uint8_t kind = job::ELASTIC) {
  JobView v;
  v.id = id;
  v.state = state;
  v.registered_in_pressure = in_pressure;
  v.grown_since_shrink = grown;
  v.grown_since_over_limit = grown;
  v.kind = kind;
  return v;
}

PolicyInput input(Zone z, uint64_t level = 0) {
  PolicyInput in;
  in.zone = z;
  in.yellow = 1000 * MiB;
  in.limit = 1100 * MiB;
  in.level = level;
  return in;
}

TEST(Policy, NoJobs) {
  PolicyDecision g = policy(input(Zone::Green), {});
  EXPECT_EQ(g.relief, kNoTarget);
  EXPECT_TRUE(g.signals.empty());
  for (Zone z : {Zone::Yellow, Zone::Red}) {
    PolicyInput in = input(z, 2000 * MiB);
    PolicyDecision d = policy(in, {});
    EXPECT_TRUE(d.signals.empty());
    EXPECT_FALSE(d.single_over_limit);
    EXPECT_FALSE(d.relief);  // no cache bytes: no relief
  }
}

TEST(Policy, GreenResumesEveryHeldJob) {
  PolicyDecision d = policy(input(Zone::Green),
                            {view(1, RUNNING), view(2, PROBE), view(3, SHRINK), view(4, WAIT), view(5, CANCEL)});
  EXPECT_EQ(d.signals, (Signals{{2, RESUME}, {3, RESUME}, {4, RESUME}}));
}

TEST(Policy, YellowShrinksTheBiggestGrower) {
  struct Case {
    std::vector<JobView> views;
    Signals want;
  };
  const Case cases[] = {
      {{view(1, RUNNING, false, 8 * MiB - 1)}, {}},
      {{view(1, RUNNING, false, 8 * MiB)}, {{1, SHRINK}}},
      // Equal growth: the smaller id.
      {{view(2, RUNNING, false, 9 * MiB), view(1, RUNNING, false, 9 * MiB)}, {{1, SHRINK}}},
      {{view(1, RUNNING, false, 9 * MiB), view(2, RUNNING, false, 20 * MiB)}, {{2, SHRINK}}},
      // Rigid jobs and jobs not running are never asked.
      {{view(1, RUNNING, false, 20 * MiB, job::RIGID), view(2, SHRINK, false, 20 * MiB)}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(policy(input(Zone::Yellow, 1001 * MiB), c.views).signals, c.want);
}

TEST(Policy, YellowHoldsJobsThatCameDuringPressure) {
  // Job 2 registered during the pressure waits; job 1 keeps running.
  EXPECT_EQ(policy(input(Zone::Yellow), {view(1, RUNNING), view(2, RUNNING, true)}).signals, (Signals{{2, WAIT}}));
  // The only live job keeps running even when it came during the pressure.
  EXPECT_TRUE(policy(input(Zone::Yellow), {view(1, CANCEL), view(3, RUNNING, true)}).signals.empty());
  // A job from before the pressure that waits is resumed.
  EXPECT_EQ(policy(input(Zone::Yellow), {view(1, RUNNING), view(2, WAIT)}).signals, (Signals{{2, RESUME}}));
  // Probing jobs are left alone.
  EXPECT_TRUE(policy(input(Zone::Yellow), {view(1, RUNNING), view(2, PROBE, true)}).signals.empty());
  // All waiting and all new: progress resumes the smallest id.
  EXPECT_EQ(policy(input(Zone::Yellow), {view(4, WAIT, true), view(3, WAIT, true)}).signals, (Signals{{3, RESUME}}));
  // A shrink request for a job that must wait: the wait comes last and wins.
  EXPECT_EQ(policy(input(Zone::Yellow, 1001 * MiB), {view(1, RUNNING), view(2, RUNNING, true, 9 * MiB)}).signals,
            (Signals{{2, SHRINK}, {2, WAIT}}));
}

TEST(Policy, RedLetsOnlyTheOldestRun) {
  EXPECT_EQ(policy(input(Zone::Red), {view(1, RUNNING), view(2, RUNNING), view(3, RUNNING)}).signals,
            (Signals{{2, WAIT}, {3, WAIT}}));
  EXPECT_EQ(policy(input(Zone::Red), {view(1, WAIT), view(2, RUNNING), view(3, PROBE)}).signals,
            (Signals{{1, RESUME}, {2, WAIT}, {3, WAIT}}));
  // A cancelled oldest job hands the turn to the next.
  EXPECT_EQ(policy(input(Zone::Red), {view(1, CANCEL), view(2, WAIT), view(3, RUNNING)}).signals,
            (Signals{{2, RESUME}, {3, WAIT}}));
}

TEST(Policy, RedCancelsTheOldestAfterFiveTicksOverTheLimit) {
  PolicyInput in = input(Zone::Red, 1200 * MiB);
  std::vector<JobView> views = {view(1, WAIT, false, 1), view(2, RUNNING)};
  in.over_limit_ticks = 4;
  PolicyDecision d4 = policy(in, views);
  EXPECT_TRUE(d4.single_over_limit);
  EXPECT_EQ(d4.signals, (Signals{{1, RESUME}, {2, WAIT}}));

  in.over_limit_ticks = 5;
  PolicyDecision d5 = policy(in, views);
  EXPECT_TRUE(d5.single_over_limit);
  // The cancel is job 1's only signal; job 2 is then the one that may go on,
  // so its wait is dropped again.
  EXPECT_EQ(d5.signals, (Signals{{1, CANCEL}}));
  std::vector<JobView> three = {view(1, RUNNING, false, 1), view(2, RUNNING), view(3, RUNNING)};
  EXPECT_EQ(policy(in, three).signals, (Signals{{3, WAIT}, {1, CANCEL}}));

  // Not grown since the period began, or cancelling switched off: no cancel.
  views[0].grown_since_over_limit = 0;
  EXPECT_EQ(policy(in, views).signals, (Signals{{1, RESUME}, {2, WAIT}}));
  views[0].grown_since_over_limit = 1;
  in.cancel_over_limit = false;
  EXPECT_EQ(policy(in, views).signals, (Signals{{1, RESUME}, {2, WAIT}}));

  // At the limit itself the process is not over it.
  in = input(Zone::Red, 1100 * MiB);
  in.over_limit_ticks = 9;
  EXPECT_FALSE(policy(in, views).single_over_limit);
}

TEST(Policy, Relief) {
  PolicyInput in = input(Zone::Yellow, 1050 * MiB);
  in.cache_bytes = 100 * MiB;
  EXPECT_EQ(policy(in, {}).relief, 50 * MiB);
  in.level = 1150 * MiB;
  EXPECT_EQ(policy(in, {}).relief, 0u);
  in.level = 1000 * MiB;  // not above yellow
  EXPECT_FALSE(policy(in, {}).relief);
  in.relief_ineffective = true;
  EXPECT_EQ(policy(in, {}).relief, kNoTarget);

  PolicyInput red = input(Zone::Red, 1150 * MiB);
  red.cache_bytes = 400 * MiB;
  EXPECT_EQ(policy(red, {}).relief, 250 * MiB);
  red.level = 900 * MiB;  // below yellow counts as 0 excess
  EXPECT_EQ(policy(red, {}).relief, 400 * MiB);
  red.relief_ineffective = true;
  EXPECT_EQ(policy(red, {}).relief, kNoTarget);
}

}  // namespace
}  // namespace orvdb::limiter::policy
