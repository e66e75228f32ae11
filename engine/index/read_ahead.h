// Work done ahead of a caller that walks items in order: jobs go in, a few
// helper threads run `fn` on them, and the caller takes them back strictly
// in the order they went in. The merge uses it to inflate the old tree's
// postings while it writes earlier entries.
//
// Helpers start with the first job. When the caller takes a job no helper
// has claimed yet it runs it itself, so a busy machine is never slower
// than doing all the work on the calling thread. `fn` must only touch its
// job and data nobody changes meanwhile; it reports errors inside the job.
// The destructor stops and joins the helpers and drops the jobs left.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "engine/index/helper_threads.h"
#include "engine/value/error.h"

namespace orvdb::db::index {

// The helpers' thread name.
inline constexpr char kReadAheadThreadName[] = "orvdb-readahead";

template <class Job>
class ReadAhead {
 public:
  using Fn = std::function<void(Job&)>;

  // `helpers` threads at most (none: the caller runs every job).
  ReadAhead(unsigned helpers, Fn fn) : want_(helpers), fn_(std::move(fn)) {}
  ~ReadAhead() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  void put(Job job) {
    if (!started_ && want_ > 0) start();
    {
      std::lock_guard lk(mu_);
      q_.push_back(Slot{std::move(job), St::Waiting});
    }
    work_cv_.notify_one();
  }

  bool empty() const {
    std::lock_guard lk(mu_);
    return q_.empty();
  }

  // Whether the oldest job is done already.
  bool front_done() const {
    std::lock_guard lk(mu_);
    return !q_.empty() && (q_.front().st == St::Done || q_.front().st == St::Failed);
  }

  // The oldest job, done; waits for it or runs it here. Memory "index
  // merge: out of memory reading ahead" when `fn` found no memory. Not on
  // an empty queue.
  Result<Job> take() {
    std::unique_lock lk(mu_);
    Slot& s = q_.front();
    if (s.st == St::Waiting) {
      ++claimed_;
      run(s, lk);
    } else if (s.st == St::Working) {
      done_cv_.wait(lk, [&s] { return s.st != St::Working; });
    }
    const bool failed = s.st == St::Failed;
    Job job = std::move(s.job);
    q_.pop_front();
    --claimed_;
    lk.unlock();
    if (failed) return fail(error::Error::memory("index merge: out of memory reading ahead"));
    return job;
  }

 private:
  enum class St : unsigned char { Waiting, Working, Done, Failed };
  struct Slot {
    Job job;
    St st = St::Waiting;
  };

  void start() {
    started_ = true;
    start_helpers(threads_, want_, kReadAheadThreadName, [this] { work(); });
  }

  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      work_cv_.wait(lk, [this] { return stop_ || claimed_ < q_.size(); });
      if (stop_) return;
      // Jobs are claimed from the front, so the first `claimed_` slots
      // are taken (done, or being run by someone).
      Slot& s = q_[claimed_++];
      run(s, lk);
      done_cv_.notify_all();
    }
  }

  // Runs a claimed slot's job with `lk` released. Slots stay where they
  // are while it runs: only the caller removes them, and only done ones.
  void run(Slot& s, std::unique_lock<std::mutex>& lk) {
    s.st = St::Working;
    lk.unlock();
    bool ok = true;
    try {
      fn_(s.job);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    lk.lock();
    s.st = ok ? St::Done : St::Failed;
  }

  const unsigned want_;
  const Fn fn_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // a job to take, or stop
  std::condition_variable done_cv_;  // a job finished
  std::deque<Slot> q_;               // references stay valid while jobs are added
  size_t claimed_ = 0;               // the first `claimed_` slots are taken by someone
  bool stop_ = false;
  bool started_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvdb::db::index
