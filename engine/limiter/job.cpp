/*
 * Carries out the handshake between a limiter, which changes a job's state from outside, and the
 * thread doing the work, which obeys at its checkpoints. A meter adds up growth, finds its slot by
 * owning, joining or registering a job, and publishes the totals; the atomic `pending` then
 * decides whether `slow` has to take the slot's mutex. The state proper changes only under that
 * mutex and is mirrored into `pending`, and changes from outside also wake a blocked job. The
 * thread-local CURRENT ties nested meters to the outermost job and is cleared when that job ends.
 */
#include "engine/limiter/job.h"

#include "engine/limiter/limiter.h"

namespace orvdb::limiter {

const char* zone_name(Zone z) noexcept {
  switch (z) {
    case Zone::Yellow: return "yellow";
    case Zone::Red: return "red";
    default: return "green";
  }
}

}  // namespace orvdb::limiter

namespace orvdb::limiter::job {
namespace {

// The job that this thread's outermost metered operation registered.
thread_local std::shared_ptr<Slot> CURRENT;

// Never lowers the value: a failed exchange reloads `cur`, so the loop also ends once another
// thread has stored something at least as large.
void raise_to(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_relaxed);
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// Rounds down, so 1999 microseconds count as 1 ms. A negative duration gives 0, because the cast
// to unsigned would turn it into a huge number.
uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

const char* path_name(uint8_t path) noexcept {
  // Indexed by the numeric value of JobPath, so the names must stay in the order of that enum.
  static const char* const kNames[kPathCount] = {"collect",     "py_convert",  "sort",  "candidates",
                                                 "postings",    "text_verify", "index_build", "write",
                                                 "compact",     "export",      "import"};
  return path < kPathCount ? kNames[path] : "unknown";
}

const char* kind_name(uint8_t kind) noexcept { return kind == RIGID ? "rigid" : "elastic"; }

Slot::Slot(uint64_t id, Mono start, uint8_t kind, uint8_t path, const Limiter* owner, MonoFn now)
    : start(start), id(id), kind(kind), path(path), owner_(owner), now_(std::move(now)) {}

bool Slot::signal(uint8_t code, uint8_t reason) {
  {
    std::lock_guard lk(mu_);
    uint8_t c = inner_.state;
    if (c == CANCEL) return false;
    // The codes are compared as numbers, so their order is the order of escalation; RESUME is
    // exempt and is refused only when the job already runs.
    if (code != RESUME ? !(c < code) : c == RUNNING) return false;
    // The code itself becomes the state. RESUME must therefore have the value of RUNNING, or a
    // resumed job would reach the default case of `slow` and fail as cancelled.
    inner_.state = code;
    if (code == CANCEL) inner_.reason = reason;
    // Stored while the mutex is held, so two writers cannot leave `pending` and the state
    // disagreeing.
    pending.store(code, std::memory_order_release);
  }
  cv_.notify_all();
  return true;
}

bool Slot::start_probe(uint64_t budget) {
  {
    std::lock_guard lk(mu_);
    if (inner_.state != PROBE && inner_.state != WAIT) return false;
    inner_.state = PROBE;
    uint64_t g = grown_bytes.load(std::memory_order_relaxed);
    // The limit counts from the growth so far: 10 bytes grown and a budget of 5 give 15. A sum
    // that would overflow saturates; wrapping would give a limit that is already passed.
    inner_.probe_limit = g > ~uint64_t{0} - budget ? ~uint64_t{0} : g + budget;
    pending.store(PROBE, std::memory_order_release);
  }
  cv_.notify_all();
  return true;
}

std::optional<std::chrono::nanoseconds> Slot::waiting_for() const {
  std::lock_guard lk(mu_);
  // A job that was told to wait but has not reached a checkpoint has no start time yet, so it
  // gives none as well.
  if (!inner_.waiting_since) return std::nullopt;
  auto d = now_() - *inner_.waiting_since;
  if (d.count() < 0) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

uint8_t Slot::state() const {
  std::lock_guard lk(mu_);
  return inner_.state;
}

SlotInner Slot::snapshot() const {
  std::lock_guard lk(mu_);
  return inner_;
}

void Slot::release_to_running() {
  {
    std::lock_guard lk(mu_);
    // CANCEL is not among these states, so a cancelled job still fails at its next checkpoint.
    if (inner_.state != PROBE && inner_.state != SHRINK && inner_.state != WAIT) return;
    inner_.state = RUNNING;
    pending.store(RUNNING, std::memory_order_release);
  }
  cv_.notify_all();
}

error::Error Slot::cancelled_error(uint8_t reason) const {
  const char* code;
  const char* text;
  switch (reason) {
    case REASON_LIMITER:
      code = "cancelled_by_limiter";
      text = "was cancelled by the RAM limiter: it alone kept the process above its memory limit";
      break;
    case REASON_WAIT_TIMEOUT:
      code = "wait_timeout";
      text = "waited longer than [limiter] wait_timeout_s for memory";
      break;
    default:
      code = "cancelled_by_app";
      text = "was cancelled by the application (cancel_job)";
  }
  return error::Error::resource_limit(code,
                                      "job " + std::to_string(id) + " (" + path_name(path) + ") " + text);
}

void Slot::wait_out(std::unique_lock<std::mutex>& lk) {
  while (inner_.state == WAIT) {
    // Set once per wait, so a spurious wake-up does not restart the measured time.
    if (!inner_.waiting_since) inner_.waiting_since = now_();
    cv_.wait(lk);
  }
  if (inner_.waiting_since) {
    uint64_t ms = whole_ms(now_() - *inner_.waiting_since);
    inner_.waiting_since.reset();
    wait_ms_total.store(wait_ms_total.load(std::memory_order_relaxed) + ms, std::memory_order_relaxed);
    raise_to(wait_ms_max, ms);
    long_wait_noted.store(false, std::memory_order_relaxed);
  }
}

Result<bool> slow(Limiter& limiter, Slot& slot, bool may_shrink) {
  std::unique_lock lk(slot.mu_);
  // Decides by the state under the mutex, not by the `pending` value that led here, since a signal
  // may have come in between.
  switch (slot.inner_.state) {
    case RUNNING:
      return false;
    case PROBE:
      if (slot.grown_bytes.load(std::memory_order_relaxed) < slot.inner_.probe_limit) return false;
      // The probe budget is spent: back to waiting.
      slot.inner_.state = WAIT;
      slot.pending.store(WAIT, std::memory_order_release);
      [[fallthrough]];
    case WAIT:
      slot.wait_out(lk);
      if (slot.inner_.state == CANCEL) return fail(slot.cancelled_error(slot.inner_.reason));
      return false;
    case SHRINK:
      // The request stays in place and `pending` stays set, so the next checkpoint of a meter that
      // may shrink picks it up.
      if (!may_shrink) return false;
      slot.inner_.state = RUNNING;
      slot.pending.store(RUNNING, std::memory_order_release);
      slot.shrink_base.store(slot.grown_bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
      return true;
    default:
      return fail(slot.cancelled_error(slot.inner_.reason));
  }
}

Job::~Job() {
  // A moved-from Job has no slot; without this test the registration would be ended twice.
  if (!slot_) return;
  if (CURRENT == slot_) CURRENT.reset();
  limiter_->end_job(slot_);
}

Meter::Meter(uint8_t kind, JobPath path, Limiter* limiter, uint64_t step_bytes)
    : step_bytes(step_bytes), limiter_(limiter), kind_(kind), path_(static_cast<uint8_t>(path)) {}

Limiter& Meter::lim() { return limiter_ ? *limiter_ : global(); }

std::pair<std::shared_ptr<Slot>, bool> Meter::slot() {
  if (auto* joined = std::get_if<std::shared_ptr<Slot>>(&job_)) {
    // The job this meter joined has ended on this thread.
    if (!CURRENT || CURRENT != *joined) job_ = std::monostate{};
  }
  if (auto* owned = std::get_if<Job>(&job_)) return {owned->slot(), true};
  if (auto* joined = std::get_if<std::shared_ptr<Slot>>(&job_)) {
    // A rigid operation inside an elastic job leaves shrinking to the job's
    // own checkpoints.
    bool flag = kind_ == ELASTIC || (*joined)->kind == RIGID;
    return {*joined, flag};
  }
  Limiter& l = lim();
  // A job of another limiter is not joined; the meter then registers its own and leaves CURRENT as
  // it is.
  if (CURRENT && CURRENT->owner() == &l) {
    l.path_registered_[path_ < kPathCount ? path_ : 0].fetch_add(1, std::memory_order_relaxed);
    l.counters_.add(C::jobs_joined);
    job_ = CURRENT;
    std::shared_ptr<Slot> s = CURRENT;
    return {s, kind_ == ELASTIC || s->kind == RIGID};
  }
  std::shared_ptr<Slot> s = l.register_job(kind_, path_);
  if (!CURRENT) CURRENT = s;
  job_.emplace<Job>(l, s);
  return {s, true};
}

Result<bool> Meter::checkpoint() {
  uint64_t pending = pending_bytes;
  // Cleared first, so the growth is booked once even when the checkpoint ends in an error.
  pending_bytes = 0;
  auto [slot, flag] = this->slot();
  Limiter& l = lim();
  // Only this thread writes these two, so plain stores suffice.
  slot->grown_bytes.store(slot->grown_bytes.load(std::memory_order_relaxed) + pending, std::memory_order_relaxed);
  slot->checkpoints.store(slot->checkpoints.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  size_t p = path_ < kPathCount ? path_ : 0;
  l.path_checkpoints_[p].fetch_add(1, std::memory_order_relaxed);
  raise_to(l.path_max_step_[p], pending);
  // The usual case ends here without touching the mutex.
  if (slot->pending.load(std::memory_order_acquire) == RUNNING) return false;
  return slow(l, *slot, flag);
}

Result<bool> Meter::grow(uint64_t bytes) {
  pending_bytes += bytes;
  // With a step of 1048576 bytes, 1048575 are only remembered; one more byte books all 1048576 at
  // once.
  if (pending_bytes < step_bytes) return false;
  return checkpoint();
}

}  // namespace orvdb::limiter::job

namespace orvdb::limiter {

val::Val job_status(const job::Slot& slot, uint64_t notify_wait_s) {
  // One snapshot, so the state and the start of the wait belong together.
  job::SlotInner in = slot.snapshot();
  job::Mono now = slot.now();
  const char* state;
  switch (in.state) {
    case job::RUNNING: state = "running"; break;
    case job::PROBE: state = "probe"; break;
    case job::SHRINK: state = "shrink"; break;
    // "wait" means told but still running towards a checkpoint, "waiting" means blocked in it.
    case job::WAIT: state = in.waiting_since ? "waiting" : "wait"; break;
    default: state = "cancel";
  }
  auto secs = [](std::chrono::steady_clock::duration d) {
    if (d.count() < 0) return 0.0;
    return std::chrono::duration<double>(d).count();
  };
  val::Val waiting_s;
  bool waiting_long = false;
  if (in.waiting_since) {
    auto d = now - *in.waiting_since;
    waiting_s = secs(d);
    // Whole seconds, rounded down: with a threshold of 300, a wait of 299.9 s is not yet long.
    auto whole = d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(d).count();
    waiting_long = static_cast<uint64_t>(whole) >= notify_wait_s;
  }
  val::Dict d;
  d.emplace_back("id", val::Val(slot.id));
  d.emplace_back("path", val::Val(job::path_name(slot.path)));
  d.emplace_back("kind", val::Val(job::kind_name(slot.kind)));
  d.emplace_back("state", val::Val(state));
  d.emplace_back("running_s", val::Val(secs(now - slot.start)));
  d.emplace_back("waiting_s", std::move(waiting_s));
  d.emplace_back("waiting_long", val::Val(waiting_long));
  d.emplace_back("grown_bytes", val::Val(slot.grown_bytes.load(std::memory_order_relaxed)));
  d.emplace_back("checkpoints", val::Val(slot.checkpoints.load(std::memory_order_relaxed)));
  return val::Val(std::move(d));
}

}  // namespace orvdb::limiter
