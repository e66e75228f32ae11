// The limiter thread and its tick.
#include <unistd.h>

#include <exception>

#include "engine/limiter/limiter.h"
#include "engine/limiter/policy.h"
#include "engine/platform/thread.h"

namespace orvdb::limiter {
namespace {

constexpr uint64_t kCancelHoldSlack = 67108864;  // 64 MiB
constexpr uint64_t kStableDelta = 16777216;      // 16 MiB
constexpr uint32_t kStableTicks = 5;
constexpr uint32_t kMaxProbeRounds = 100;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > ~uint64_t{0} - b ? ~uint64_t{0} : a + b; }
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Lifts the value to v and never lowers it. A failed exchange reloads cur, so the loop also ends
// when another thread has stored something higher.
void raise_atomic(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_relaxed);
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

uint64_t grown(const job::Slot& s) { return s.grown_bytes.load(std::memory_order_relaxed); }

}  // namespace

// Starts the thread at most once per process, with thread_pid as the mark, and wakes it if it
// idles. Does not start one after shutdown or when the environment asks for none.
void Limiter::ensure_thread() {
  {
    std::lock_guard lk(mu_);
    pid_t me = ::getpid();
    // A forked child inherits the parent's state but not its threads.
    if (in_.thread_pid && *in_.thread_pid != me) reset_for_child_locked();
    if (!in_.thread_pid && env_.spawn_thread && !shutdown_) {
      std::string err;
      pthread_t t{};
      // Joined by stop(): by the destructor of a test instance, on the
      // program's way out for the process-wide one.
      if (spawn_thread("orvdb-limiter", kThreadStack, [this] { thread_main(); }, false, &t, &err)) {
        in_.thread_pid = me;
        counters_.add(C::thread_starts);
        thread_ = t;
        joinable_ = true;
      } else {
        // thread_pid stays unset here, so the next call tries again.
        in_.error = "monitor thread not started: " + err;
      }
    }
  }
  wake_.notify_all();
}

// Holds mu_ except around logging and ticks. With no active job in the green zone it sleeps in the
// inner loop and wakes for log records only; otherwise it ticks every tick_ms.
void Limiter::thread_main() {
  std::unique_lock lk(mu_);
  for (;;) {
    while (!shutdown_ && active_jobs_.load(std::memory_order_relaxed) == 0 && zone() == Zone::Green) {
      // Idle time is never booked as zone time.
      in_.last_tick.reset();
      if (!in_.next_log_at) {
        wake_.wait(lk);
        continue;
      }
      Mono now = env_.mono_now();
      if (now < *in_.next_log_at) {
        wake_.wait_for(lk, *in_.next_log_at - now);
        continue;
      }
      lk.unlock();
      now = env_.mono_now();
      lk.lock();
      // Judged again under the lock, since next_log_at may have changed while it was released.
      bool due = in_.next_log_at && now >= *in_.next_log_at;
      lk.unlock();
      if (due) log_record(false);
      lk.lock();
    }
    if (shutdown_) return;
    uint32_t tick_ms = in_.config.tick_ms;
    // Sleeps tick_ms; only stop() cuts it short.
    stop_cv_.wait_for(lk, std::chrono::milliseconds(tick_ms), [&] { return shutdown_; });
    if (shutdown_) return;
    Mono now = env_.mono_now();
    bool due = in_.next_log_at && now >= *in_.next_log_at;
    // tick() locks mu_ itself, so it must be free by then.
    lk.unlock();
    if (due) log_record(false);
    run_tick(env_.mono_now());
    lk.lock();
  }
}

// Keeps a throwing tick from ending the thread: the error is recorded, held jobs are released and
// the cache target is lifted, so that nothing stays throttled by a decision that was cut short.
// The next tick runs as usual.
void Limiter::run_tick(Mono now) {
  std::string failure;
  try {
    tick(now);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
  }
  if (failure.empty()) failure = "panic";
  counters_.add(C::tick_panics);
  {
    std::lock_guard lk(mu_);
    in_.error = "limiter tick failed: " + failure;
    // Nobody will resume these jobs any more.
    for (const auto& s : in_.jobs) s->release_to_running();
  }
  if (CachePot* pot = pot_.load(std::memory_order_acquire)) pot->set_limiter_target(kNoTarget);
}

// One control step: sample the footprint, derive the zone, update the shared state under mu_, let
// the policy decide, then apply signals, relief and probes. Returns the zone in force afterwards.
Zone Limiter::tick(Mono now) {
  counters_.add(C::ticks);
  uint64_t elapsed = 0;
  Bounds b;
  uint32_t tick_ms;
  {
    std::lock_guard lk(mu_);
    // Elapsed stays 0 on the first tick and on the first one after idling, where last_tick was
    // reset.
    if (in_.last_tick && now > *in_.last_tick)
      elapsed = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *in_.last_tick).count());
    in_.last_tick = now;
    b = in_.b;
    tick_ms = in_.config.tick_ms;
  }

  Zone old = zone();
  // A stall or a sleeping machine must not flood the zone times: with tick_ms 100, a gap of 5000
  // ms books 1000 ms. It goes to the old zone, which was in force during that time.
  uint64_t booked = std::min<uint64_t>(elapsed, 10 * uint64_t{tick_ms});
  counters_.add(old == Zone::Green ? C::green_ms : old == Zone::Yellow ? C::yellow_ms : C::red_ms, booked);

  std::optional<uint64_t> sample = env_.footprint();
  // Without a sample nothing is judged: zone, over-limit count and signals stay as they are.
  if (!sample) {
    counters_.add(C::sample_errors);
    return old;
  }
  const uint64_t s = *sample;
  uint64_t prev = level_.exchange(s, std::memory_order_relaxed);
  // After a gap the previous level is stale, so the difference would not be a rise per tick.
  if (elapsed != 0) {
    uint64_t rise = sat_sub(s, prev);
    counters_.raise_to(C::max_rise_per_tick, rise);
    raise_atomic(peaks_[PeakRise], rise);
  }
  counters_.raise_to(C::peak_level, s);
  raise_atomic(peaks_[PeakLevel], s);
  uint64_t over = sat_sub(s, b.limit);
  counters_.raise_to(C::peak_over_limit, over);
  raise_atomic(peaks_[PeakOverLimit], over);

  Zone nz = zone_rule(s, old, b);
  if (nz != old) {
    counters_.add(C::zone_changes);
    zone_.store(static_cast<uint8_t>(nz), std::memory_order_release);
  }

  bool active;
  std::vector<std::shared_ptr<job::Slot>> jobs;
  std::optional<Mono> pressure_since;
  bool relief_ineffective, cancel_over_limit;
  uint64_t notify_wait_s, wait_timeout_s, probe_bytes;
  uint32_t over_limit_ticks;
  {
    std::lock_guard lk(mu_);
    // Judges the relief of an earlier tick once. If 200 MiB were freed at 1000 MiB, a level above
    // 900 MiB marks relief as ineffective, and that holds until the zone is green again.
    if (in_.relief_check) {
      auto [at_level, freed] = *in_.relief_check;
      in_.relief_check.reset();
      // The footprint did not fall by at least half of what the caches freed.
      if (sat_add(s, freed / 2) > at_level) {
        in_.relief_ineffective = true;
        counters_.add(C::cache_relief_ineffective);
      }
    }
    if (nz == Zone::Green) {
      in_.pressure_since.reset();
      in_.relief_ineffective = false;
      in_.over_limit_ticks = 0;
      in_.cancel_hold.reset();
      // The first green tick goes on, so that the policy can resume held jobs and lift the cache
      // target; later ones have nothing left to undo.
      if (old == Zone::Green && !in_.relief_active) return nz;
    } else if (!in_.pressure_since) {
      in_.pressure_since = now;
    }
    if (s > b.limit) {
      // After a cancel at 1200 MiB, levels up to 1264 MiB do not count towards the next cancel. A
      // higher level ends the hold and starts a new count.
      if (in_.cancel_hold && s <= sat_add(*in_.cancel_hold, kCancelHoldSlack)) {
        // Give the cancelled job time to unwind before judging again.
        in_.over_limit_ticks = 0;
        counters_.add(C::cancel_held_ticks);
      } else {
        in_.cancel_hold.reset();
        // The first tick of an over-limit period fixes each job's base, so that only growth from
        // here on can justify a cancel.
        if (in_.over_limit_ticks == 0)
          for (const auto& j : in_.jobs) j->over_limit_base.store(grown(*j), std::memory_order_relaxed);
        // Stops at the maximum, because a wrap to 0 would look like a new period.
        if (in_.over_limit_ticks != ~uint32_t{0}) ++in_.over_limit_ticks;
      }
    } else {
      in_.over_limit_ticks = 0;
      in_.cancel_hold.reset();
    }
    active = tick_active_locked();
    // The copied shared pointers keep the slots alive for the rest of the tick, even if a job
    // leaves the list after the lock is released.
    jobs = in_.jobs;
    pressure_since = in_.pressure_since;
    relief_ineffective = in_.relief_ineffective;
    cancel_over_limit = in_.config.cancel_over_limit;
    notify_wait_s = in_.config.notify_wait_s;
    wait_timeout_s = in_.config.wait_timeout_s;
    probe_bytes = in_.config.probe_bytes;
    over_limit_ticks = in_.over_limit_ticks;
  }

  for (const auto& j : jobs) {
    auto w = j->waiting_for();
    if (!w) continue;
    auto secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*w).count());
    // The exchange counts a long wait once instead of on every tick.
    if (secs >= notify_wait_s && !j->long_wait_noted.exchange(true)) counters_.add(C::long_waits);
    // A wait_timeout_s of 0 switches the timeout off.
    if (active && wait_timeout_s != 0 && secs >= wait_timeout_s &&
        j->signal(job::CANCEL, job::REASON_WAIT_TIMEOUT))
      counters_.add(C::wait_timeouts);
  }

  // Limiter::decide: one view per job, in list order.
  std::vector<policy::JobView> views;
  views.reserve(jobs.size());
  for (const auto& j : jobs) {
    uint64_t g = grown(*j);
    policy::JobView v;
    v.id = j->id;
    v.grown_since_shrink = sat_sub(g, j->shrink_base.load(std::memory_order_relaxed));
    v.grown_since_over_limit = sat_sub(g, j->over_limit_base.load(std::memory_order_relaxed));
    v.state = j->state();
    v.kind = j->kind;
    v.registered_in_pressure = pressure_since && j->start >= *pressure_since;
    views.push_back(v);
  }

  CachePot* pot = pot_.load(std::memory_order_acquire);
  uint64_t cache_bytes = pot ? pot->total() : 0;

  policy::PolicyInput in;
  in.level = s;
  in.yellow = b.yellow;
  in.limit = b.limit;
  in.cache_bytes = cache_bytes;
  in.over_limit_ticks = over_limit_ticks;
  in.zone = nz;
  in.relief_ineffective = relief_ineffective;
  in.cancel_over_limit = cancel_over_limit;
  policy::PolicyDecision d = policy::policy(in, views);
  if (d.single_over_limit) counters_.add(C::over_limit_single_ticks);

  auto find = [&](uint64_t id) -> job::Slot* {
    for (const auto& j : jobs)
      if (j->id == id) return j.get();
    return nullptr;
  };

  // When inactive, the decision is only counted: no policy signal is sent, no cache is reclaimed
  // and no probe starts.
  if (!active) {
    for (auto [id, sig] : d.signals) {
      if (sig == job::SHRINK) counters_.add(C::dry_shrink);
      if (sig == job::WAIT) counters_.add(C::dry_wait);
      if (sig == job::RESUME) counters_.add(C::dry_resume);
    }
    if (d.relief && *d.relief < cache_bytes) counters_.add(C::dry_relief_bytes, cache_bytes - *d.relief);
    return nz;
  }

  for (auto [id, sig] : d.signals) {
    job::Slot* j = find(id);
    if (!j) continue;
    if (sig == job::CANCEL) {
      // Only a signal the job accepts is counted. An accepted cancel restarts the tick count and
      // opens the hold at the current level, so that the next job is not cancelled before this one
      // has had time to release memory.
      if (j->signal(job::CANCEL, job::REASON_LIMITER)) {
        counters_.add(C::signals_cancel);
        std::lock_guard lk(mu_);
        in_.over_limit_ticks = 0;
        in_.cancel_hold = s;
      }
    } else if (j->signal(sig, job::REASON_NONE)) {
      counters_.add(sig == job::SHRINK ? C::signals_shrink : sig == job::WAIT ? C::signals_wait : C::signals_resume);
    }
  }

  if (d.relief) {
    uint64_t target = *d.relief;
    if (target == kNoTarget) {
      std::lock_guard lk(mu_);
      // Lifts only a target that was set by an earlier relief, so repeated green ticks leave the
      // pot alone.
      if (in_.relief_active) {
        in_.relief_active = false;
        if (pot) pot->set_limiter_target(kNoTarget);
      }
    } else if (target < cache_bytes) {
      // pot is not null here: without a pot cache_bytes is 0, and no target is below that.
      pot->set_limiter_target(target);
      uint64_t before = pot->total();
      pot->reclaim_to(target);
      uint64_t freed = sat_sub(before, pot->total());
      counters_.add(C::cache_relief_requests);
      counters_.add(C::cache_relief_bytes, freed);
      std::lock_guard lk(mu_);
      in_.relief_active = true;
      // A later tick compares its level with this pair. If nothing was freed there is nothing to
      // judge.
      if (freed > 0) in_.relief_check = std::make_pair(s, freed);
    }
  }

  // Probes: let a waiting job run a little while the footprint is steady, to
  // learn whether its growth raises the footprint at all.
  std::lock_guard lk(mu_);
  // Ordered subtraction, since the levels are unsigned. A fall counts as unsteady just as a rise
  // does: 500 to 480 MiB exceeds the 16 MiB allowed and resets the count.
  uint64_t diff = s > in_.last_level ? s - in_.last_level : in_.last_level - s;
  if (diff <= kStableDelta) {
    if (in_.stable_ticks != ~uint32_t{0}) ++in_.stable_ticks;
  } else {
    in_.stable_ticks = 0;
  }
  in_.last_level = s;

  auto others_growth = [&](uint64_t id) {
    uint64_t sum = 0;
    for (const auto& j : jobs)
      if (j->id != id) sum = sat_add(sum, grown(*j));
    return sum;
  };

  if (in_.probe) {
    Probe p = *in_.probe;
    // Cleared up front and put back only if the probe goes on, so every return below ends it.
    in_.probe.reset();
    std::shared_ptr<job::Slot> j;
    for (const auto& r : in_.jobs)
      if (r->id == p.job_id) j = r;
    if (!j) {
      counters_.add(C::probes_reused);
      return nz;
    }
    uint64_t g = sat_sub(grown(*j), p.start_growth);
    uint8_t st = j->state();
    // The probe runs on while the job has grown by less than probe_bytes. The round cap brings a
    // job that hardly grows to a verdict too.
    if (g < probe_bytes && st == job::PROBE && nz != Zone::Green && p.rounds < kMaxProbeRounds) {
      ++p.rounds;
      in_.probe = p;
      return nz;
    }
    // WAIT is judged as well: the job may have been sent back to waiting during the probe, for
    // instance by the red zone's signals above. A job in any other state gets no verdict.
    if (nz == Zone::Green || (st != job::PROBE && st != job::WAIT)) return nz;
    uint64_t others_now = others_growth(p.job_id);
    uint64_t o = sat_sub(others_now, p.others_start_growth);
    uint64_t r = sat_sub(s, p.start_level);
    // With 64 MiB grown by the probed job, more than 16 MiB from the others spoils the
    // measurement. Resetting stable_ticks then demands a new steady stretch before another probe.
    if (o > g / 4) {
      // Other jobs grew too much to tell whose growth moved the footprint.
      counters_.add(C::probes_invalid);
      j->signal(job::WAIT, job::REASON_NONE);
      in_.stable_ticks = 0;
    } else if (r < (uint64_t{1} << 63) && 2 * r < g && j->start_probe(probe_bytes)) {
      counters_.add(C::probes_reused);
      counters_.add(C::probes);
      in_.probe = Probe{j->id, s, grown(*j), others_now, 0};
    } else {
      counters_.add(C::probes_grew);
      j->signal(job::WAIT, job::REASON_NONE);
      // Blocks new probes until the level has dropped by probe_bytes: after a verdict at 1000 MiB
      // with 64 MiB probes, none starts above 936 MiB.
      in_.probe_block = sat_sub(s, probe_bytes);
    }
    return nz;
  }

  if (nz == Zone::Green) {
    in_.probe_block.reset();
    return nz;
  }
  if (in_.probe_block && s > *in_.probe_block) return nz;
  in_.probe_block.reset();
  // A probe_bytes of 0 switches probing off. One probe runs at a time, and the waiting job with
  // the smallest id goes first.
  if (in_.stable_ticks >= kStableTicks && !jobs.empty() && probe_bytes != 0) {
    job::Slot* pick = nullptr;
    for (const auto& j : jobs)
      if (j->state() == job::WAIT && (!pick || j->id < pick->id)) pick = j.get();
    if (pick && pick->start_probe(probe_bytes)) {
      counters_.add(C::probes);
      // Stores the starting values that later ticks subtract to get the job's growth, the others'
      // growth and the rise of the level.
      in_.probe = Probe{pick->id, s, grown(*pick), others_growth(pick->id), 0};
    }
  }
  return nz;
}

}  // namespace orvdb::limiter
