/*
 * Holds the limiter's shared state: settings, memory bounds, the list of jobs, counters, the
 * status record, the periodic log record and the process-wide instance. The first `configure_for`
 * fixes settings and bounds for good; meters then add and remove jobs through `register_job` and
 * `end_job`, and `zone_rule` sorts a memory level into green, yellow or red. The compound state
 * sits under `mu_`, while counters, peaks and the zone are atomics that can be read without it.
 * Slot and logger mutexes are taken inside `mu_`, so code that holds one of them must not ask for
 * `mu_`. The process-wide instance also follows a fork, where the child starts with empty jobs and
 * counters.
 */
#include "engine/limiter/limiter.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "engine/platform/footprint.h"

namespace orvdb::limiter {
namespace {

// Indexed by the numeric value of C, so the names must stay in the order of that enum;
// `log_record` casts the index back to it.
constexpr const char* kCounterNames[kCounterCount] = {
    "ticks",
    "green_ms",
    "yellow_ms",
    "red_ms",
    "zone_changes",
    "peak_level",
    "peak_over_limit",
    "sample_errors",
    "thread_starts",
    "tick_panics",
    "max_rise_per_tick",
    "signals_shrink",
    "signals_wait",
    "signals_resume",
    "dry_shrink",
    "dry_wait",
    "dry_resume",
    "dry_relief_bytes",
    "cache_relief_requests",
    "cache_relief_bytes",
    "cache_relief_ineffective",
    "over_limit_single_ticks",
    "cancel_held_ticks",
    "signals_cancel",
    "waits_deferred",
    "long_waits",
    "wait_timeouts",
    "wait_ms_total",
    "wait_ms_max",
    "jobs_registered",
    "jobs_finished",
    "jobs_joined",
    "trims",
    "trim_ms_total",
    "probes",
    "probes_reused",
    "probes_grew",
    "probes_invalid",
};

uint64_t mul_div_100(uint64_t base, uint64_t pct) {
  // The product is formed in 128 bits, because a large base times a percentage can exceed 64; for
  // up to 100 percent the result fits again. It rounds down.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(base) * pct / 100);
}

}  // namespace

// ---- counters ---------------------------------------------------------------

void Counters::raise_to(C c, uint64_t n) noexcept {
  auto& a = v_[idx(c)];
  uint64_t cur = a.load(std::memory_order_relaxed);
  // A failed exchange reloads `cur`, so a higher value stored by another thread ends the loop and
  // is kept.
  while (cur < n && !a.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
  }
}

void Counters::reset() noexcept {
  for (auto& a : v_) a.store(0, std::memory_order_relaxed);
}

const char* Counters::name(size_t i) noexcept { return i < kCounterCount ? kCounterNames[i] : ""; }

std::vector<std::pair<const char*, uint64_t>> Counters::values() const {
  std::vector<std::pair<const char*, uint64_t>> out;
  out.reserve(kCounterCount);
  // Each value is loaded on its own, so counters that change meanwhile need not match each other
  // exactly.
  for (size_t i = 0; i < kCounterCount; ++i) out.emplace_back(kCounterNames[i], v_[i].load(std::memory_order_relaxed));
  return out;
}

val::Val Counters::to_val() const {
  val::Dict d;
  d.reserve(kCounterCount);
  for (auto& [name, v] : values()) d.emplace_back(name, val::Val(v));
  return val::Val(std::move(d));
}

// ---- settings and thresholds -------------------------------------------------

std::optional<std::string> LimiterConfig::check() const {
  if (reserve_percent < 1 || reserve_percent > 90)
    return std::string("'limiter.reserve_percent' must be between 1 and 90");
  // Added in 64 bits, so a huge warn_percent cannot wrap round to a small sum and pass.
  if (warn_percent < 1 || uint64_t{reserve_percent} + warn_percent >= 100)
    return std::string("'limiter.warn_percent' must be at least 1 and reserve_percent + warn_percent below 100");
  if (tick_ms < 5 || tick_ms > 1000) return std::string("'limiter.tick_ms' must be between 5 and 1000");
  if (ram_bytes != 0 && ram_bytes < 67108864)
    return std::string("'limiter.ram_bytes' must be 0 (physical RAM) or at least 64 MiB");
  return log.check();
}

// The smallest of physical RAM, cap and configured size is the base. For a base of 1000, a reserve
// of 20 and a warning band of 10 percent, the limit is 800, yellow starts at 700 and the
// hysteresis is 25. `b.ram` keeps the physical size even when a smaller base is used.
Bounds compute_bounds(std::optional<uint64_t> phys_ram, std::optional<uint64_t> ram_cap, const LimiterConfig& cfg) {
  Bounds b;
  b.ram = phys_ram.value_or(kUnknownRam);
  uint64_t base = b.ram;
  if (ram_cap && *ram_cap < base) base = *ram_cap;
  if (cfg.ram_bytes != 0 && cfg.ram_bytes < base) base = cfg.ram_bytes;
  // Clamped because this function does not run `check` itself; a reserve above 100 would make the
  // subtraction wrap.
  uint32_t reserve = std::min<uint32_t>(cfg.reserve_percent, 100);
  b.limit = mul_div_100(base, 100 - reserve);
  uint64_t warn = mul_div_100(base, cfg.warn_percent);
  // A band wider than the limit puts yellow at 0. Every level below the limit is then yellow, and
  // green cannot occur.
  b.yellow = warn > b.limit ? 0 : b.limit - warn;
  b.hysteresis = warn / 4;
  b.ram_cap = ram_cap;
  return b;
}

// Compares strictly, so of two equal sizes the earlier source is named. With 8 GiB of RAM, a cap
// of 4 GiB and a setting of 6 GiB the answer is the cap.
const char* ram_source(const Bounds& b, const LimiterConfig& cfg) {
  // The same choices as compute_bounds.
  uint64_t base = b.ram;
  const char* src = b.ram == kUnknownRam ? "unknown" : "sysctl hw.memsize";
  if (b.ram_cap && *b.ram_cap < base) {
    base = *b.ram_cap;
    src = "cgroup memory.max";
  }
  if (cfg.ram_bytes != 0 && cfg.ram_bytes < base) src = "limiter.ram_bytes";
  return src;
}

// Rising takes effect at the bound itself, falling only once the level is more than the hysteresis
// below it, so a level that hovers at a bound does not flip the zone. With a limit of 800, yellow
// at 700 and a hysteresis of 25, red holds down to 775 and turns yellow at 774; yellow holds down
// to 675 and turns green at 674.
Zone zone_rule(uint64_t s, Zone before, const Bounds& b) {
  // Saturates, since a wrapped sum would look small and drop the zone too early.
  auto sat_add = [](uint64_t a, uint64_t c) { return a > ~uint64_t{0} - c ? ~uint64_t{0} : a + c; };
  if (s >= b.limit) return Zone::Red;
  if (before == Zone::Red && sat_add(s, b.hysteresis) >= b.limit) return Zone::Red;
  if (s >= b.yellow) return Zone::Yellow;
  // From green there is nothing to hold on to: a level just under yellow stays green, where one
  // coming from above would still be yellow.
  if (before == Zone::Green) return Zone::Green;
  return sat_add(s, b.hysteresis) >= b.yellow ? Zone::Yellow : Zone::Green;
}

// ---- instance -----------------------------------------------------------------

Env Env::system() {
  Env e;
  e.footprint = footprint::footprint;
  e.phys_ram = footprint::phys_ram;
  e.ram_cap = footprint::ram_cap;
  e.mono_now = [] { return std::chrono::steady_clock::now(); };
  e.wall_now = [] { return std::chrono::system_clock::now(); };
  e.start_logger = [](const std::string& path, const log::LogConfig& cfg) { return log::Logger::start(path, cfg); };
  return e;
}

// Fills each function the caller left empty with the system's, so a test can replace just some of
// them.
Limiter::Limiter(Env env) : env_(std::move(env)) {
  Env sys = Env::system();
  if (!env_.footprint) env_.footprint = sys.footprint;
  if (!env_.phys_ram) env_.phys_ram = sys.phys_ram;
  if (!env_.ram_cap) env_.ram_cap = sys.ram_cap;
  if (!env_.mono_now) env_.mono_now = sys.mono_now;
  if (!env_.wall_now) env_.wall_now = sys.wall_now;
  if (!env_.start_logger) {
    // Captures a copy of the clock, so the log uses the same, possibly replaced, time as the
    // limiter.
    auto wall = env_.wall_now;
    env_.start_logger = [wall](const std::string& path, const log::LogConfig& cfg) {
      return log::Logger::start(path, cfg, wall);
    };
  }
  auto ram = env_.phys_ram();
  auto cap = env_.ram_cap();
  // Bounds for the default settings, so that they are usable before `configure_for` is called.
  in_.b = compute_bounds(ram, cap, in_.config);
}

Limiter::~Limiter() { stop(); }

void Limiter::stop() {
  bool join = false;
  pthread_t ticker{};
  std::optional<log::Logger> logger;
  {
    std::lock_guard lk(mu_);
    shutdown_ = true;
    // Claimed under the lock, so of several calls only one joins the thread; joining it twice
    // would be undefined.
    join = joinable_;
    ticker = thread_;
    joinable_ = false;
    // Nobody will resume these jobs any more.
    for (const auto& s : in_.jobs) s->release_to_running();
    logger = in_.logger;
  }
  wake_.notify_all();
  stop_cv_.notify_all();
  if (join) {
    // Joined with `mu_` free: holding it would deadlock if the ticker still needed the lock to
    // finish.
    pthread_join(ticker, nullptr);
    std::lock_guard lk(mu_);
    in_.thread_pid.reset();
  }
  // After the ticker, which may still have queued a record.
  if (logger) logger->stop();
}

Zone Limiter::zone() const noexcept {
  uint8_t z = zone_.load(std::memory_order_acquire);
  // A value other than 1 or 2 reads as green.
  return z == 1 ? Zone::Yellow : z == 2 ? Zone::Red : Zone::Green;
}

Bounds Limiter::bounds() const {
  std::lock_guard lk(mu_);
  return in_.b;
}

LimiterConfig Limiter::config() const {
  std::lock_guard lk(mu_);
  return in_.config;
}

void Limiter::attach_cache_pot(CachePot* pot) { pot_.store(pot, std::memory_order_release); }

// The registrations of all paths come first, then the checkpoints of all paths. `log_record`
// relies on this layout when it looks up path p at kPathCount + p.
std::vector<uint64_t> Limiter::path_values() const {
  std::vector<uint64_t> v;
  v.reserve(2 * job::kPathCount);
  for (auto& a : path_registered_) v.push_back(a.load(std::memory_order_relaxed));
  for (auto& a : path_checkpoints_) v.push_back(a.load(std::memory_order_relaxed));
  return v;
}

std::optional<Mono> Limiter::next_log_due_locked(uint64_t interval_min) const {
  using namespace std::chrono;
  // Saturate far beyond any process lifetime instead of overflowing.
  constexpr uint64_t kMaxSecs = uint64_t{1} << 40;
  uint64_t secs = interval_min > kMaxSecs / 60 ? kMaxSecs : interval_min * 60;
  return env_.mono_now() + seconds(static_cast<int64_t>(secs));
}

// The first call wins for the whole process. A later one with equal settings passes silently; one
// with different settings changes nothing and gets a note back.
std::optional<std::string> Limiter::configure_for(const LimiterConfig& cfg, std::optional<std::string> source,
                                                  const std::optional<std::string>& db_path) {
  std::lock_guard lk(mu_);
  if (in_.configured) {
    if (cfg == in_.config) return std::nullopt;
    std::string from = in_.config_source ? " from " + error::path_text(*in_.config_source) : std::string();
    std::string note = "[limiter] settings of this handle ignored: the limiter of the process uses those of the first handle" +
                       from + " (they apply from the next process start)";
    // The note is kept once, so opening the same handle again and again does not lengthen the
    // list; the caller still gets it each time.
    if (std::find(in_.hints.begin(), in_.hints.end(), note) == in_.hints.end()) in_.hints.push_back(note);
    return note;
  }
  auto ram = env_.phys_ram();
  auto cap = env_.ram_cap();
  in_.b = compute_bounds(ram, cap, cfg);
  in_.config = cfg;
  in_.config_source = std::move(source);
  in_.db_path = db_path;
  in_.configured = true;
  if (cfg.log.enabled) {
    if (auto file = cfg.log.file_for(db_path)) {
      // Starting the log may yield no logger. The settings stay in force and only the log is left
      // out.
      in_.logger = env_.start_logger(*file, cfg.log);
      if (in_.logger) {
        in_.next_log_at = next_log_due_locked(cfg.log.interval_min);
        in_.log_started_at = env_.wall_now();
        in_.counter_base.clear();
        // The present counts become the base, so the first record covers only what happens after
        // the log was started.
        for (auto& [name, v] : counters_.values()) in_.counter_base.push_back(v);
        in_.path_base = path_values();
      }
    }
  }
  return std::nullopt;
}

// ---- jobs ---------------------------------------------------------------------

std::shared_ptr<job::Slot> Limiter::register_job(uint8_t kind, uint8_t path) {
  // An unknown path is counted under index 0, and the slot gets that index too, so arrays indexed
  // by path stay in bounds.
  size_t p = path < job::kPathCount ? path : 0;
  std::shared_ptr<job::Slot> slot;
  {
    std::lock_guard lk(mu_);
    // Incremented before use, so the first job has id 1. Drawing it and adding the slot under one
    // lock keeps ids unique.
    uint64_t id = ++in_.next_job_id;
    slot = std::make_shared<job::Slot>(id, env_.mono_now(), kind, static_cast<uint8_t>(p), this, env_.mono_now);
    in_.jobs.push_back(slot);
  }
  path_registered_[p].fetch_add(1, std::memory_order_relaxed);
  counters_.add(C::jobs_registered);
  active_jobs_.fetch_add(1, std::memory_order_relaxed);
  ensure_thread();
  return slot;
}

std::vector<std::shared_ptr<job::Slot>> Limiter::jobs() const {
  std::lock_guard lk(mu_);
  return in_.jobs;
}

void Limiter::end_job(const std::shared_ptr<job::Slot>& slot) {
  bool found = false;
  {
    std::lock_guard lk(mu_);
    // Finds nothing when the list was cleared in between; the job is then neither booked nor
    // counted down.
    auto it = std::find_if(in_.jobs.begin(), in_.jobs.end(),
                           [&](const auto& s) { return s->id == slot->id && s.get() == slot.get(); });
    if (it != in_.jobs.end()) {
      // The last entry takes the freed place.
      *it = std::move(in_.jobs.back());
      // Removal does not shift the others, so after it the list is no longer in order of id.
      in_.jobs.pop_back();
      // Waits are booked only here, so the counters do not include those of jobs still running.
      counters_.add(C::wait_ms_total, slot->wait_ms_total.load(std::memory_order_relaxed));
      uint64_t mx = slot->wait_ms_max.load(std::memory_order_relaxed);
      counters_.raise_to(C::wait_ms_max, mx);
      // A second maximum beside the counter: each log record sets this one back to zero, while the
      // counter keeps the highest value.
      uint64_t cur = peaks_[PeakWait].load(std::memory_order_relaxed);
      while (cur < mx && !peaks_[PeakWait].compare_exchange_weak(cur, mx, std::memory_order_relaxed)) {
      }
      counters_.add(C::jobs_finished);
      found = true;
    }
  }
  // A job from before a fork's reset is no longer counted.
  if (found) active_jobs_.fetch_sub(1, std::memory_order_relaxed);
}

// ---- status -------------------------------------------------------------------

bool Limiter::tick_active_locked() const { return in_.config.enabled && !in_.config.dry_run && !in_.error; }

// Holds `mu_` throughout, so the job list, settings and hints come from one moment. The atomics
// can still move while the record is built.
val::Val Limiter::status() const {
  std::lock_guard lk(mu_);
  const LimiterConfig& c = in_.config;
  val::Dict d;
  d.emplace_back("enabled", val::Val(c.enabled));
  const char* mode = c.enabled && !in_.error ? (c.dry_run ? "dry_run" : "active") : "observe";
  d.emplace_back("mode", val::Val(mode));
  d.emplace_back("zone", val::Val(zone_name(zone())));
  // Measured now, with the last stored level as the fallback. The zone is the stored one, so the
  // level may already lie past a bound that the zone does not reflect yet.
  auto fresh = env_.footprint();
  d.emplace_back("level_bytes", val::Val(fresh ? *fresh : level()));
  d.emplace_back("limit_bytes", val::Val(in_.b.limit));
  d.emplace_back("yellow_bytes", val::Val(in_.b.yellow));
  d.emplace_back("ram_bytes", val::Val(in_.b.ram));
  d.emplace_back("ram_cap_bytes", in_.b.ram_cap ? val::Val(*in_.b.ram_cap) : val::Val());
  d.emplace_back("ram_source", val::Val(ram_source(in_.b, c)));
  d.emplace_back("reserve_percent", val::Val(c.reserve_percent));
  d.emplace_back("warn_percent", val::Val(c.warn_percent));
  d.emplace_back("tick_ms", val::Val(c.tick_ms));
  d.emplace_back("source", val::Val("phys_footprint"));
  d.emplace_back("config_source", in_.config_source ? val::Val(error::path_text(*in_.config_source)) : val::Val());
  // Compared with the current process, because a forked child can inherit the pid noted by its
  // parent but not the thread.
  d.emplace_back("thread_running", val::Val(in_.thread_pid && *in_.thread_pid == ::getpid()));
  d.emplace_back("active_jobs", val::Val(active_jobs()));
  val::List jobs;
  for (const auto& s : in_.jobs) jobs.push_back(job_status(*s, c.notify_wait_s));
  d.emplace_back("jobs", val::Val(std::move(jobs)));
  val::Dict paths;
  for (int p = 0; p < job::kPathCount; ++p) {
    val::Dict e;
    e.emplace_back("registered", val::Val(path_registered_[p].load(std::memory_order_relaxed)));
    e.emplace_back("checkpoints", val::Val(path_checkpoints_[p].load(std::memory_order_relaxed)));
    e.emplace_back("max_step_bytes", val::Val(path_max_step_[p].load(std::memory_order_relaxed)));
    paths.emplace_back(job::path_name(static_cast<uint8_t>(p)), val::Val(std::move(e)));
  }
  d.emplace_back("paths", val::Val(std::move(paths)));
  d.emplace_back("counters", counters_.to_val());
  val::List hints;
  for (const auto& h : in_.hints) hints.push_back(val::Val(h));
  d.emplace_back("hints", val::Val(std::move(hints)));
  if (in_.logger) {
    const auto& st = in_.logger->state();
    val::Dict l;
    // The logger's state has its own mutex, taken here while `mu_` is held.
    std::lock_guard slk(st->mu);
    l.emplace_back("file", val::Val(error::path_text(st->path)));
    l.emplace_back("interval_min", val::Val(c.log.interval_min));
    l.emplace_back("max_bytes", val::Val(c.log.max_bytes));
    l.emplace_back("lines_written", val::Val(st->lines_written));
    l.emplace_back("rotations", val::Val(st->rotations));
    l.emplace_back("dropped", val::Val(log_dropped_.load(std::memory_order_relaxed)));
    l.emplace_back("last_error", st->last_error ? val::Val(*st->last_error) : val::Val());
    d.emplace_back("log", val::Val(std::move(l)));
  } else {
    d.emplace_back("log", val::Val());
  }
  d.emplace_back("error", in_.error ? val::Val(*in_.error) : val::Val());
  return val::Val(std::move(d));
}

// ---- log records --------------------------------------------------------------

bool Limiter::log_record(bool final) {
  std::lock_guard lk(mu_);
  if (!in_.logger) return false;
  Wall now = env_.wall_now();

  val::Dict counters;
  counters.reserve(kCounterCount);
  std::vector<uint64_t> current;
  current.reserve(kCounterCount);
  auto vals = counters_.values();
  for (size_t i = 0; i < kCounterCount; ++i) {
    uint64_t v = vals[i].second;
    current.push_back(v);
    uint64_t out;
    switch (static_cast<C>(i)) {
      // Peaks cannot be subtracted like counts. Each is read and set to zero in one step, so a
      // value raised at the same time lands in this record or the next.
      case C::peak_level: out = peaks_[PeakLevel].exchange(0); break;
      case C::peak_over_limit: out = peaks_[PeakOverLimit].exchange(0); break;
      case C::max_rise_per_tick: out = peaks_[PeakRise].exchange(0); break;
      case C::wait_ms_max: out = peaks_[PeakWait].exchange(0); break;
      default: {
        uint64_t base = i < in_.counter_base.size() ? in_.counter_base[i] : 0;
        // Base 10 and value 14 give 4. A value below its base means the counter was reset: base 10
        // and value 3 give 3, where a subtraction would wrap.
        out = v >= base ? v - base : v;
      }
    }
    counters.emplace_back(vals[i].first, val::Val(out));
  }
  // Moved on before the line is offered, so the next record starts here even when this one is
  // dropped.
  in_.counter_base = std::move(current);

  std::vector<uint64_t> pv = path_values();
  val::Dict paths;
  for (int p = 0; p < job::kPathCount; ++p) {
    auto inc = [&](size_t at) {
      uint64_t base = at < in_.path_base.size() ? in_.path_base[at] : 0;
      return pv[at] >= base ? pv[at] - base : pv[at];
    };
    val::Dict e;
    e.emplace_back("registered", val::Val(inc(static_cast<size_t>(p))));
    e.emplace_back("checkpoints", val::Val(inc(static_cast<size_t>(job::kPathCount + p))));
    paths.emplace_back(job::path_name(static_cast<uint8_t>(p)), val::Val(std::move(e)));
  }
  in_.path_base = std::move(pv);

  Wall from = in_.log_started_at.value_or(now);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - from).count();
  val::Dict r;
  r.emplace_back("ts", val::Val(log::utc_stamp(now)));
  r.emplace_back("from", val::Val(log::utc_stamp(from)));
  // A wall clock that was set back would give a negative interval; it is reported as 0.
  r.emplace_back("interval_s", val::Val(static_cast<int64_t>(secs < 0 ? 0 : secs)));
  r.emplace_back("final", val::Val(final));
  r.emplace_back("pid", val::Val(static_cast<int64_t>(::getpid())));
  r.emplace_back("db", in_.db_path ? val::Val(error::path_text(*in_.db_path)) : val::Val());
  r.emplace_back("mode", val::Val(tick_active_locked() ? "active" : "observe"));
  r.emplace_back("source", val::Val("phys_footprint"));
  r.emplace_back("ram_bytes", val::Val(in_.b.ram));
  r.emplace_back("limit_bytes", val::Val(in_.b.limit));
  r.emplace_back("yellow_bytes", val::Val(in_.b.yellow));
  r.emplace_back("level_bytes", val::Val(level()));
  r.emplace_back("zone", val::Val(zone_name(zone())));
  r.emplace_back("jobs_now", val::Val(static_cast<uint64_t>(in_.jobs.size())));
  r.emplace_back("log_dropped", val::Val(log_dropped_.load(std::memory_order_relaxed)));
  r.emplace_back("counters", val::Val(std::move(counters)));
  r.emplace_back("paths", val::Val(std::move(paths)));

  in_.log_started_at = now;
  in_.next_log_at = next_log_due_locked(in_.config.log.interval_min);

  auto line = val::Val(std::move(r)).to_json_unsorted();
  // A record that cannot be turned into JSON counts as dropped, just like one the logger refuses.
  if (!line || !in_.logger->offer(std::move(*line))) {
    log_dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void Limiter::log_final() {
  if (!log_record(true)) return;
  std::optional<log::Logger> copy;
  {
    std::lock_guard lk(mu_);
    // Flushing works on a copy with `mu_` released, since it is given up to two seconds and would
    // otherwise hold up everyone who needs the lock.
    copy = in_.logger;
  }
  if (copy) copy->flush(std::chrono::seconds(2));
}

void Limiter::start_log_clock() {
  {
    std::lock_guard lk(mu_);
    if (!in_.logger) return;
  }
  // Called outside the scope of the lock above, as in `register_job`.
  ensure_thread();
}

// ---- process-wide instance ---------------------------------------------------

namespace {

Limiter* g_global = nullptr;
// Log writers inherited by a forked child: their writer thread does not
// exist there and their queue lock may be held, so they are never touched
// again.
std::vector<log::Logger>* g_orphans = nullptr;

}  // namespace

Limiter& global() {
  // Built on first use, exactly once even with several threads. The instance is never deleted, so
  // a job that ends during process exit still finds it; the exit handler only stops it.
  static Limiter* instance = [] {
    auto* l = new Limiter(Env::system());
    l->is_global_ = true;
    g_global = l;
    pthread_atfork(&Limiter::atfork_prepare, &Limiter::atfork_parent, &Limiter::atfork_child);
    std::atexit(&shutdown);
    return l;
  }();
  return *instance;
}

void shutdown() {
  // Looks at the pointer instead of calling `global`, which would create a limiter just to stop
  // it.
  if (g_global) g_global->stop();
}

// The lock is held across fork() so that the child inherits consistent
// state, then reset there.
void Limiter::atfork_prepare() {
  // Covers only the process-wide instance; any other Limiter gets no treatment across a fork.
  if (g_global) g_global->mu_.lock();
}

void Limiter::atfork_parent() {
  if (g_global) g_global->mu_.unlock();
}

void Limiter::atfork_child() {
  if (!g_global) return;
  // Only the forking thread exists in the child, and it holds the lock from the prepare step, so
  // the reset needs no locking of its own. The unlock must come after it.
  g_global->reset_for_child_locked();
  g_global->mu_.unlock();
}

// Drops what belonged to the parent's threads. Settings, bounds and hints stay, so the child
// counts as configured and a later `configure_for` does not replace them.
void Limiter::reset_for_child_locked() {
  active_jobs_.store(0, std::memory_order_relaxed);
  in_.jobs.clear();
  counters_.reset();
  for (auto& a : path_registered_) a.store(0, std::memory_order_relaxed);
  for (auto& a : path_checkpoints_) a.store(0, std::memory_order_relaxed);
  for (auto& a : path_max_step_) a.store(0, std::memory_order_relaxed);
  zone_.store(0, std::memory_order_release);
  in_.last_tick.reset();
  in_.error.reset();
  in_.probe.reset();
  in_.cancel_hold.reset();
  in_.over_limit_ticks = 0;
  in_.thread_pid.reset();
  // The ticker's handle means nothing in the child; with this false, `stop` does not try to join
  // it.
  joinable_ = false;
  if (in_.logger) {
    // Moving a logger touches no lock; the moved-from one owns nothing.
    if (!g_orphans) g_orphans = new std::vector<log::Logger>();
    g_orphans->push_back(std::move(*in_.logger));
    in_.logger.reset();
  }
  // The child has no logger any more, so no record may fall due.
  in_.next_log_at.reset();
}

}  // namespace orvdb::limiter
