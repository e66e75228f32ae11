// Limiter jobs: long engine operations meter the memory they grow by and call
// `Meter::checkpoint` after each step. The first meter on a thread registers
// a job (a shared `Slot`); meters nested inside it on the same thread join
// that job. The limiter thread sends signals into the slot; the job obeys at
// its next checkpoint: it shrinks, blocks until resumed, or fails with a
// ResourceLimit error.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "engine/limiter/codes.h"
#include "engine/value/error.h"
#include "engine/value/val.h"

namespace orvdb::limiter {
class Limiter;
}

namespace orvdb::limiter::job {

using Mono = std::chrono::steady_clock::time_point;
using MonoFn = std::function<Mono()>;

// Growth after which every operation of this system checkpoints.
inline constexpr uint64_t kStepBytes = 1048576;

// The members that change only under the slot's mutex.
struct SlotInner {
  std::optional<Mono> waiting_since;
  uint64_t probe_limit = 0;
  uint8_t reason = REASON_NONE;
  uint8_t state = RUNNING;
};

class Slot {
 public:
  Slot(uint64_t id, Mono start, uint8_t kind, uint8_t path, const Limiter* owner, MonoFn now);

  const Mono start;
  const uint64_t id;
  const uint8_t kind;
  const uint8_t path;

  // Written only by the job's own thread.
  std::atomic<uint64_t> grown_bytes{0};
  std::atomic<uint64_t> shrink_base{0};
  std::atomic<uint64_t> checkpoints{0};
  std::atomic<uint64_t> wait_ms_total{0};
  std::atomic<uint64_t> wait_ms_max{0};
  // Written only by the limiter thread.
  std::atomic<uint64_t> over_limit_base{0};
  // The state last set by a signal, a probe start or a checkpoint; the
  // checkpoint's fast path reads only this.
  std::atomic<uint8_t> pending{0};
  std::atomic<bool> long_wait_noted{false};

  // Whether the state changed: signals only escalate, resume only leaves a
  // non-running state, and cancel is final.
  bool signal(uint8_t code, uint8_t reason);
  // Lets a waiting or probing job run until it has grown by `budget`.
  bool start_probe(uint64_t budget);
  // Time blocked so far; none when the job is not blocked.
  std::optional<std::chrono::nanoseconds> waiting_for() const;
  error::Error cancelled_error(uint8_t reason) const;
  uint8_t state() const;
  // A copy of the inner members, taken under the mutex.
  SlotInner snapshot() const;
  // Sets a probing, shrinking or waiting job back to running (the limiter
  // gives up control after a failure).
  void release_to_running();

  const Limiter* owner() const noexcept { return owner_; }
  // The monotonic clock of the slot's limiter.
  Mono now() const { return now_(); }

 private:
  friend Result<bool> slow(Limiter& limiter, Slot& slot, bool may_shrink);
  // Blocks while the state is `wait`; books the blocked time.
  void wait_out(std::unique_lock<std::mutex>& lk);

  const Limiter* owner_;
  MonoFn now_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  SlotInner inner_;
};

// An owned registration; ending it removes the job from the limiter.
class Job {
 public:
  Job(Limiter& limiter, std::shared_ptr<Slot> slot) : limiter_(&limiter), slot_(std::move(slot)) {}
  Job(Job&& o) noexcept : limiter_(o.limiter_), slot_(std::move(o.slot_)) {}
  Job& operator=(Job&&) = delete;
  Job(const Job&) = delete;
  ~Job();
  const std::shared_ptr<Slot>& slot() const { return slot_; }

 private:
  Limiter* limiter_;
  std::shared_ptr<Slot> slot_;
};

// The slow path of a checkpoint, taken when a signal is pending.
Result<bool> slow(Limiter& limiter, Slot& slot, bool may_shrink);

class Meter {
 public:
  // `limiter` none: the process-wide limiter.
  Meter(uint8_t kind, JobPath path, Limiter* limiter = nullptr, uint64_t step_bytes = kStepBytes);
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;
  ~Meter() = default;

  uint64_t step_bytes;
  uint64_t pending_bytes = 0;

  // The job's slot (registering or joining on first use) and whether this
  // meter may consume a shrink request.
  std::pair<std::shared_ptr<Slot>, bool> slot();
  // Books the pending growth; true asks the caller to release memory now;
  // the error is the cancellation of the job.
  Result<bool> checkpoint();
  // Adds growth and runs a checkpoint once a step is full; false otherwise.
  Result<bool> grow(uint64_t bytes);

 private:
  Limiter& lim();
  std::variant<std::monostate, Job, std::shared_ptr<Slot>> job_;
  Limiter* limiter_;
  uint8_t kind_;
  uint8_t path_;
};

}  // namespace orvdb::limiter::job

namespace orvdb::limiter {
// The status record of one job.
val::Val job_status(const job::Slot& slot, uint64_t notify_wait_s);
}  // namespace orvdb::limiter
