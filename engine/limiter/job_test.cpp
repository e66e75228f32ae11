/*
 * Checks slots and meters against a Limiter built on a fake environment whose clock the tests move
 * by hand. Some tests drive a slot or a few meters directly on the test's own thread: state
 * changes, error texts, joining, and who consumes a shrink request. A checkpoint that has to wait
 * would hang that thread, so the blocking cases run the job in a JobThread. There the test sends
 * signals and polls until the job has visibly reached the expected point before it goes on.
 */
#include "engine/limiter/job.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/limiter/limiter.h"
#include "engine/limiter/test_env.h"

namespace orvdb::limiter::job {
namespace {

using testenv::eventually;
using testenv::Fake;
using testenv::MiB;
using testenv::num;
using testenv::text;

// An index past the end of the list gives an empty value instead of an out-of-range access.
val::Val status_of(const Limiter& l, size_t i = 0) {
  val::Val st = l.status();
  const val::List* jobs = testenv::at(st, "jobs").if_list();
  return jobs && jobs->size() > i ? (*jobs)[i] : val::Val();
}

TEST(JobSlot, SignalsOnlyEscalate) {
  Fake f;
  Limiter l(f.env());
  // Registered without a meter, so no checkpoint runs and the states can be walked through on one
  // thread.
  auto s = l.register_job(ELASTIC, static_cast<uint8_t>(JobPath::Write));
  EXPECT_EQ(s->state(), RUNNING);
  EXPECT_FALSE(s->signal(RESUME, REASON_NONE));   // already running
  EXPECT_FALSE(s->start_probe(MiB));              // not waiting
  EXPECT_TRUE(s->signal(SHRINK, REASON_NONE));
  EXPECT_FALSE(s->signal(SHRINK, REASON_NONE));   // no change
  EXPECT_TRUE(s->signal(WAIT, REASON_NONE));      // wait over shrink
  EXPECT_FALSE(s->signal(SHRINK, REASON_NONE));   // shrink is below wait
  EXPECT_EQ(s->pending.load(), WAIT);
  // Growth must not be zero here: only 10 plus the largest 64-bit number overflows and shows the
  // saturation.
  s->grown_bytes = 10;
  EXPECT_TRUE(s->start_probe(~uint64_t{0}));
  EXPECT_EQ(s->state(), PROBE);
  EXPECT_EQ(s->snapshot().probe_limit, ~uint64_t{0});  // saturates
  EXPECT_TRUE(s->start_probe(5));                       // a probing job may be probed again
  EXPECT_EQ(s->snapshot().probe_limit, 15u);
  EXPECT_TRUE(s->signal(RESUME, REASON_NONE));
  // Confirms that a resume is stored as RUNNING, the value on which a checkpoint returns early.
  EXPECT_EQ(s->pending.load(), RUNNING);
  EXPECT_TRUE(s->signal(CANCEL, REASON_LIMITER));
  EXPECT_FALSE(s->signal(CANCEL, REASON_APP));  // final
  EXPECT_FALSE(s->signal(RESUME, REASON_NONE));
  // The refused second cancel must not have replaced the first reason.
  EXPECT_EQ(s->snapshot().reason, REASON_LIMITER);
}

TEST(JobSlot, CancellationErrors) {
  // A null owner is enough, because building the error text reads only the slot's id and path.
  Slot s(7, Mono{}, ELASTIC, static_cast<uint8_t>(JobPath::IndexBuild), nullptr, [] { return Mono{}; });
  struct Case {
    uint8_t reason;
    const char* code;
    const char* message;
  };
  // The last row pins the fallback: a reason without a case of its own reads as a cancel by the
  // application.
  const Case cases[] = {
      {REASON_LIMITER, "cancelled_by_limiter",
       "job 7 (index_build) was cancelled by the RAM limiter: it alone kept the process above its memory limit"},
      {REASON_WAIT_TIMEOUT, "wait_timeout", "job 7 (index_build) waited longer than [limiter] wait_timeout_s for memory"},
      {REASON_APP, "cancelled_by_app", "job 7 (index_build) was cancelled by the application (cancel_job)"},
      {REASON_NONE, "cancelled_by_app", "job 7 (index_build) was cancelled by the application (cancel_job)"},
  };
  for (const Case& c : cases) {
    error::Error e = s.cancelled_error(c.reason);
    EXPECT_EQ(e.kind(), error::Kind::ResourceLimit);
    EXPECT_STREQ(e.code(), c.code);
    EXPECT_EQ(e.to_string(), c.message);
  }
}

TEST(JobMeter, NestedMetersShareOneJob) {
  Fake f;
  Limiter l(f.env());
  {
    Meter outer(ELASTIC, JobPath::Write, &l);
    // Set directly, so that the checkpoint books 3 MiB as a single step; the "write" maximum below
    // depends on it.
    outer.pending_bytes = 3 * MiB;
    ASSERT_TRUE(outer.checkpoint());
    {
      Meter inner(RIGID, JobPath::Sort, &l);
      auto r = inner.grow(MiB);  // a full step: checkpoint
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
      EXPECT_EQ(l.active_jobs(), 1u);
      // Asking a bound meter for its slot again counts no further join, which is why `jobs_joined`
      // is 1 at the end.
      EXPECT_EQ(inner.slot().first, outer.slot().first);

      // Another thread's operation is a job of its own.
      std::thread([&] {
        Meter other(ELASTIC, JobPath::Export, &l);
        ASSERT_TRUE(other.checkpoint());
        // `other` is still alive here. Its job ends with the thread's scope, so after the join
        // only the first job is left.
        EXPECT_EQ(l.active_jobs(), 2u);
      }).join();
    }
    // The end of `inner` did not end the job, since it had only joined it.
    EXPECT_EQ(l.active_jobs(), 1u);
    // 3 MiB from `outer` plus 1 MiB from `inner`, in one checkpoint each; the exporting thread
    // booked into its own slot.
    EXPECT_EQ(num(status_of(l), "grown_bytes"), static_cast<int64_t>(4 * MiB));
    EXPECT_EQ(num(status_of(l), "checkpoints"), 2);
  }
  EXPECT_EQ(l.active_jobs(), 0u);
  const Counters& c = l.counters();
  EXPECT_EQ(c.get(C::jobs_registered), 2u);
  EXPECT_EQ(c.get(C::jobs_joined), 1u);
  EXPECT_EQ(c.get(C::jobs_finished), 2u);
  val::Val paths = testenv::at(l.status(), "paths");
  EXPECT_EQ(num(testenv::at(paths, "write"), "registered"), 1);
  EXPECT_EQ(num(testenv::at(paths, "sort"), "registered"), 1);
  EXPECT_EQ(num(testenv::at(paths, "sort"), "max_step_bytes"), static_cast<int64_t>(MiB));
  EXPECT_EQ(num(testenv::at(paths, "write"), "max_step_bytes"), static_cast<int64_t>(3 * MiB));
  // A checkpoint without any growth counts too.
  EXPECT_EQ(num(testenv::at(paths, "export"), "checkpoints"), 1);
}

TEST(JobMeter, GrowBelowAStepDoesNotCheckpoint) {
  Fake f;
  Limiter l(f.env());
  Meter m(ELASTIC, JobPath::Collect, &l);
  auto r = m.grow(MiB - 1);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(l.active_jobs(), 0u);  // a job registers at its first checkpoint
  EXPECT_EQ(m.pending_bytes, MiB - 1);
}

TEST(JobMeter, RigidNestedInElasticLeavesTheShrinkToTheOwner) {
  Fake f;
  Limiter l(f.env());
  Meter owner(ELASTIC, JobPath::IndexBuild, &l);
  owner.pending_bytes = 9 * MiB;
  ASSERT_TRUE(owner.checkpoint());
  Meter rigid(RIGID, JobPath::Postings, &l);
  auto slot = rigid.slot().first;
  EXPECT_FALSE(rigid.slot().second);
  // The request arrives while both meters share the slot. The rigid one checkpoints first and must
  // leave it untouched for the owner.
  ASSERT_TRUE(slot->signal(SHRINK, REASON_NONE));
  auto r1 = rigid.checkpoint();
  ASSERT_TRUE(r1);
  EXPECT_FALSE(*r1);
  EXPECT_EQ(slot->state(), SHRINK);
  auto r2 = owner.checkpoint();
  ASSERT_TRUE(r2);
  EXPECT_TRUE(*r2);
  EXPECT_EQ(slot->state(), RUNNING);
  // Consuming the request records the growth at that moment: the owner's 9 MiB, as the rigid meter
  // added nothing.
  EXPECT_EQ(slot->shrink_base.load(), 9 * MiB);
}

TEST(JobMeter, ElasticNestedInRigidMayShrink) {
  Fake f;
  Limiter l(f.env());
  Meter owner(RIGID, JobPath::Compact, &l);
  ASSERT_TRUE(owner.checkpoint());
  Meter nested(ELASTIC, JobPath::Sort, &l);
  EXPECT_TRUE(nested.slot().second);
  Meter rigid(RIGID, JobPath::Sort, &l);
  EXPECT_TRUE(rigid.slot().second);  // a rigid job's own requests reach rigid meters
}

TEST(JobMeter, JoinedMeterRegistersAgainAfterTheOwnerEnded) {
  Fake f;
  Limiter l(f.env());
  auto owner = std::make_unique<Meter>(ELASTIC, JobPath::Write, &l);
  ASSERT_TRUE(owner->checkpoint());
  Meter nested(ELASTIC, JobPath::Sort, &l);
  ASSERT_TRUE(nested.checkpoint());
  // Holding the old slot keeps its address from being reused, so the comparison below really tells
  // two jobs apart.
  auto first = nested.slot().first;
  // Ends the job and clears the thread's current one, which makes the nested meter's slot stale.
  owner.reset();
  EXPECT_EQ(l.active_jobs(), 0u);
  ASSERT_TRUE(nested.checkpoint());
  EXPECT_NE(nested.slot().first, first);
  EXPECT_EQ(l.active_jobs(), 1u);
  EXPECT_EQ(l.counters().get(C::jobs_registered), 2u);
}

// A job thread that a test steers step by step.
class JobThread {
 public:
  // The thread registers its job, then spins until `go`, so a test can place signals before `step`
  // runs its first checkpoint.
  JobThread(Limiter& l, std::function<Result<bool>(Meter&)> step) {
    t_ = std::thread([this, &l, step] {
      Meter m(ELASTIC, JobPath::IndexBuild, &l);
      (void)m.checkpoint();
      registered_ = true;
      while (!go_) std::this_thread::yield();
      auto r = step(m);
      if (!r) error_ = r.error();
      done_ = true;
    });
    eventually([&] { return registered_.load(); });
  }
  ~JobThread() {
    // A job that was never started would spin forever and the join would not return.
    go_ = true;
    if (t_.joinable()) t_.join();
  }
  void go() { go_ = true; }
  bool done() const { return done_; }
  void join() { t_.join(); }
  // To be read only after `join`: the job thread writes this plain member without a lock.
  const std::optional<error::Error>& error() const { return error_; }

 private:
  std::thread t_;
  std::atomic<bool> registered_{false}, go_{false}, done_{false};
  std::optional<error::Error> error_;
};

// The budget of 256 MiB starts at zero growth. 100 MiB stay below it and run on; another 156 MiB
// reach it exactly, and reaching it already blocks.
TEST(JobMeter, ProbeBudgetBlocksAgainAndWaitTimeIsBooked) {
  Fake f;
  Limiter l(f.env());
  std::atomic<int> stage{0};
  JobThread job(l, [&](Meter& m) -> Result<bool> {
    m.pending_bytes = 100 * MiB;
    ORV_ASSIGN(bool a, m.checkpoint());  // below the probe limit: runs on
    stage = a ? -1 : 1;
    m.pending_bytes = 156 * MiB;
    return m.checkpoint();  // reaches the limit: blocks
  });
  auto slot = l.jobs().at(0);
  ASSERT_TRUE(slot->signal(WAIT, REASON_NONE));
  EXPECT_EQ(text(status_of(l), "state"), "wait");  // told, not blocked yet
  EXPECT_TRUE(testenv::at(status_of(l), "waiting_s").is_none());
  ASSERT_TRUE(slot->start_probe(256 * MiB));
  job.go();
  // "waiting" shows only once the start time is taken, so the clock moves after that and the wait
  // is exactly 1500 ms.
  ASSERT_TRUE(eventually([&] { return text(status_of(l), "state") == "waiting"; }));
  EXPECT_EQ(stage.load(), 1);
  EXPECT_EQ(slot->grown_bytes.load(), 256 * MiB);
  f.advance_ms(1500);
  val::Val st = status_of(l);
  EXPECT_EQ(*testenv::at(st, "waiting_s").if_float(), 1.5);
  EXPECT_FALSE(*testenv::at(st, "waiting_long").if_bool());  // notify_wait_s is 300
  ASSERT_TRUE(slot->signal(RESUME, REASON_NONE));
  // The counters of the limiter receive the wait when the meter is destroyed, so the thread must
  // have finished first.
  job.join();
  EXPECT_FALSE(job.error());
  EXPECT_EQ(slot->wait_ms_total.load(), 1500u);
  EXPECT_EQ(slot->wait_ms_max.load(), 1500u);
  EXPECT_EQ(l.counters().get(C::wait_ms_total), 1500u);  // booked when the job ended
  EXPECT_EQ(l.counters().get(C::wait_ms_max), 1500u);
}

TEST(JobMeter, CancelWakesABlockedJob) {
  Fake f;
  Limiter l(f.env());
  JobThread job(l, [&](Meter& m) { return m.checkpoint(); });
  auto slot = l.jobs().at(0);
  ASSERT_TRUE(slot->signal(WAIT, REASON_NONE));
  job.go();
  // Makes sure the job is really blocked, so the cancel has to wake it and is not just found on
  // arrival.
  ASSERT_TRUE(eventually([&] { return slot->waiting_for().has_value(); }));
  ASSERT_TRUE(slot->signal(CANCEL, REASON_APP));
  job.join();
  ASSERT_TRUE(job.error());
  EXPECT_STREQ(job.error()->code(), "cancelled_by_app");
  EXPECT_EQ(job.error()->to_string(), "job 1 (index_build) was cancelled by the application (cancel_job)");
}

}  // namespace
}  // namespace orvdb::limiter::job
