// The process RAM limiter. One instance per process (`limiter::global`)
// samples the process's memory footprint on its own thread "orvdb-limiter",
// classifies it into green, yellow and red zones, tells metered jobs (job.h)
// to shrink, wait, resume or stop through the policy (policy.h), asks the
// process cache pot to give memory back, counts what it does, reports a
// status record and writes the limiter log (log.h). The first database handle
// that configures it fixes its settings for the life of the process.
//
// Other instances (`Limiter(Env)`) are for tests: they take their
// measurements and clocks from the Env and may run without a thread, so that
// a test drives `tick` itself.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/limiter/codes.h"
#include "engine/limiter/job.h"
#include "engine/limiter/limiter_config.h"
#include "engine/limiter/log.h"
#include "engine/value/val.h"

namespace orvdb::limiter {

using Mono = std::chrono::steady_clock::time_point;
using Wall = std::chrono::system_clock::time_point;

inline constexpr uint64_t kNoTarget = ~uint64_t{0};
// The RAM base when the physical RAM cannot be read: far above any footprint.
inline constexpr uint64_t kUnknownRam = 9223372036854775807ULL;
inline constexpr size_t kThreadStack = 262144;

// The 38 counters, in their fixed order.
enum class C : size_t {
  ticks,
  green_ms,
  yellow_ms,
  red_ms,
  zone_changes,
  peak_level,
  peak_over_limit,
  sample_errors,
  thread_starts,
  tick_panics,
  max_rise_per_tick,
  signals_shrink,
  signals_wait,
  signals_resume,
  dry_shrink,
  dry_wait,
  dry_resume,
  dry_relief_bytes,
  cache_relief_requests,
  cache_relief_bytes,
  cache_relief_ineffective,
  over_limit_single_ticks,
  cancel_held_ticks,
  signals_cancel,
  waits_deferred,
  long_waits,
  wait_timeouts,
  wait_ms_total,
  wait_ms_max,
  jobs_registered,
  jobs_finished,
  jobs_joined,
  trims,
  trim_ms_total,
  probes,
  probes_reused,
  probes_grew,
  probes_invalid,
};
inline constexpr size_t kCounterCount = 38;

class Counters {
 public:
  void add(C c, uint64_t n = 1) noexcept { v_[idx(c)].fetch_add(n, std::memory_order_relaxed); }
  void raise_to(C c, uint64_t n) noexcept;
  uint64_t get(C c) const noexcept { return v_[idx(c)].load(std::memory_order_relaxed); }
  void reset() noexcept;
  static const char* name(size_t i) noexcept;

  std::vector<std::pair<const char*, uint64_t>> values() const;
  val::Val to_val() const;

 private:
  static size_t idx(C c) noexcept { return static_cast<size_t>(c); }
  std::array<std::atomic<uint64_t>, kCounterCount> v_{};
};

struct Bounds {
  std::optional<uint64_t> ram_cap;
  uint64_t ram = 0;
  uint64_t limit = 0;
  uint64_t yellow = 0;
  uint64_t hysteresis = 0;
  bool operator==(const Bounds&) const = default;
};

// Thresholds from the RAM figures and the settings.
Bounds compute_bounds(std::optional<uint64_t> phys_ram, std::optional<uint64_t> ram_cap, const LimiterConfig& cfg);
// The zone of a sample given the zone in force before it (with hysteresis).
Zone zone_rule(uint64_t sample, Zone before, const Bounds& b);
// Where the RAM base of the bounds came from, for the status: "sysctl
// hw.memsize" (the physical RAM), "cgroup memory.max" (a lower cap from
// outside the process), "limiter.ram_bytes" (a lower setting), or "unknown"
// (no figure could be read).
const char* ram_source(const Bounds& b, const LimiterConfig& cfg);

// The process cache pot as the limiter sees it. The storage layer attaches
// its pot to the process-wide limiter; the limiter reads the total and sets
// the target without the pot's lock.
class CachePot {
 public:
  virtual ~CachePot() = default;
  virtual uint64_t total() const = 0;
  virtual void set_limiter_target(uint64_t target) = 0;
  // Asks the caches to give memory back until the total is at the target.
  virtual void reclaim_to(uint64_t target) = 0;
};

// Where a limiter takes its measurements, clocks and log writer from.
struct Env {
  std::function<std::optional<uint64_t>()> footprint;
  std::function<std::optional<uint64_t>()> phys_ram;
  std::function<std::optional<uint64_t>()> ram_cap;
  std::function<Mono()> mono_now;
  std::function<Wall()> wall_now;
  std::function<std::optional<log::Logger>(const std::string& path, const log::LogConfig& cfg)> start_logger;
  // False: no limiter thread; the owner calls `tick` itself.
  bool spawn_thread = true;

  // The operating system's measurements and clocks; empty members of a
  // given Env are filled from here.
  static Env system();
};

class Limiter {
 public:
  explicit Limiter(Env env);
  ~Limiter();
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  bool is_global() const noexcept { return is_global_; }
  // A fresh footprint sample.
  std::optional<uint64_t> sample() const { return env_.footprint(); }
  Mono mono_now() const { return env_.mono_now(); }

  // Applies a database handle's settings; the first handle wins, later ones
  // with other settings get the returned note.
  std::optional<std::string> configure_for(const LimiterConfig& cfg, std::optional<std::string> source,
                                           const std::optional<std::string>& db_path);
  Zone zone() const noexcept;
  uint64_t level() const noexcept { return level_.load(std::memory_order_relaxed); }
  Bounds bounds() const;
  LimiterConfig config() const;
  const Counters& counters() const noexcept { return counters_; }

  // Jobs (job.h). `register` is a keyword, hence the name.
  std::shared_ptr<job::Slot> register_job(uint8_t kind, uint8_t path);
  std::vector<std::shared_ptr<job::Slot>> jobs() const;
  uint64_t active_jobs() const noexcept { return active_jobs_.load(std::memory_order_relaxed); }

  // Thread and tick.
  void ensure_thread();
  // Ends the limiter's threads and waits for them: the ticker stops, jobs
  // waiting for it run on, and the log writer writes what is queued
  // (finishing a rotation in progress) before it ends. Afterwards no thread
  // starts again and log records are dropped. Also run by the destructor.
  void stop();
  Zone tick(Mono now);
  // One tick as the thread runs it: a failure inside leaves the limiter
  // observing for the rest of the process.
  void run_tick(Mono now);

  val::Val status() const;

  // Log.
  bool log_record(bool final);
  void log_final();
  void start_log_clock();

  void attach_cache_pot(CachePot* pot);
  // The 11 registrations and then the 11 checkpoints per job path.
  std::vector<uint64_t> path_values() const;

 private:
  friend class job::Job;
  friend class job::Meter;
  friend Limiter& global();

  struct Probe {
    uint64_t job_id = 0;
    uint64_t start_level = 0;
    uint64_t start_growth = 0;
    uint64_t others_start_growth = 0;
    uint32_t rounds = 0;
  };
  // Members guarded by the limiter lock.
  struct Inner {
    Bounds b;
    std::optional<std::pair<uint64_t, uint64_t>> relief_check;  // (level, freed)
    std::optional<Probe> probe;
    std::optional<uint64_t> probe_block;
    std::optional<uint64_t> cancel_hold;
    std::optional<log::Logger> logger;
    std::vector<std::string> hints;
    std::vector<std::shared_ptr<job::Slot>> jobs;
    std::vector<uint64_t> counter_base;
    std::vector<uint64_t> path_base;
    LimiterConfig config;
    std::optional<std::string> config_source;
    std::optional<std::string> error;
    std::optional<std::string> db_path;
    std::optional<pid_t> thread_pid;
    std::optional<Mono> last_tick;
    std::optional<Mono> pressure_since;
    std::optional<Mono> next_log_at;
    std::optional<Wall> log_started_at;
    uint64_t next_job_id = 0;
    uint64_t last_level = 0;
    uint32_t stable_ticks = 0;
    uint32_t over_limit_ticks = 0;
    bool configured = false;
    bool relief_ineffective = false;
    bool relief_active = false;
  };
  enum Peak { PeakLevel, PeakOverLimit, PeakRise, PeakWait };

  void thread_main();
  void reset_for_child_locked();
  static void atfork_prepare();
  static void atfork_parent();
  static void atfork_child();
  bool tick_active_locked() const;
  std::optional<Mono> next_log_due_locked(uint64_t interval_min) const;
  void end_job(const std::shared_ptr<job::Slot>& slot);

  Env env_;
  bool is_global_ = false;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable stop_cv_;
  Inner in_;

  std::array<std::atomic<uint64_t>, 4> peaks_{};
  Counters counters_;
  std::atomic<uint64_t> level_{0};
  std::atomic<uint64_t> active_jobs_{0};
  std::array<std::atomic<uint64_t>, job::kPathCount> path_registered_{};
  std::array<std::atomic<uint64_t>, job::kPathCount> path_checkpoints_{};
  std::array<std::atomic<uint64_t>, job::kPathCount> path_max_step_{};
  std::atomic<uint64_t> log_dropped_{0};
  std::atomic<uint8_t> zone_{0};
  std::atomic<CachePot*> pot_{nullptr};

  // Set by stop(): no thread runs or starts any more.
  bool shutdown_ = false;
  bool joinable_ = false;
  pthread_t thread_{};
};

// The process-wide limiter, created on first use and never destroyed. A
// forked child starts it afresh: no jobs, zero counters, no log, and a new
// thread on the next job.
Limiter& global();

// Stops the process-wide limiter's threads (Limiter::stop) when it exists.
// Every program runs it on its way out, before static objects that the
// threads may use are destroyed: main calls it before returning, and the
// limiter registers it with atexit when it is first used, for exit().
void shutdown();

}  // namespace orvdb::limiter
