/*
 * Drives ReadAhead with zero to three helpers and checks the order of results, that jobs run once,
 * how a failed job is reported, and that the helpers end with the reader. A job brings its results
 * back by value but counts its runs through a pointer into the test. Those counters are declared
 * before the reader, so its destructor joins the helpers while the counters still exist.
 */
#include "engine/index/read_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "engine/index/page_deflate_testutil.h"

namespace orvdb::db::index {
namespace {

using secindex::deflate_test::threads_named;

struct Job {
  uint64_t id = 0;
  uint64_t square = 0;
  // A pointer keeps Job movable, which put() and take() need; an atomic member could not be moved.
  std::atomic<int>* runs = nullptr;  // per job, counted by the test
  std::thread::id ran_on;
};

size_t helper_threads(size_t want) { return threads_named(kReadAheadThreadName, want); }

TEST(ReadAhead, JobsComeBackInOrderEachRunOnce) {
  struct Case {
    const char* name;
    unsigned helpers;
    size_t jobs;
    size_t ahead;  // jobs put before the first take
  };
  const Case cases[] = {
      {"caller alone", 0, 300, 40}, {"one helper", 1, 300, 1},         {"one helper, far ahead", 1, 2000, 500},
      {"three helpers", 3, 2000, 64}, {"more helpers than jobs", 3, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::atomic<int>> runs(c.jobs);
    {
      ReadAhead<Job> ra(c.helpers, [](Job& j) {
        j.square = j.id * j.id;
        j.ran_on = std::this_thread::get_id();
        j.runs->fetch_add(1);
      });
      EXPECT_TRUE(ra.empty());
      size_t put = 0;
      for (size_t taken = 0; taken < c.jobs; ++taken) {
        // Tops the queue up to `ahead` jobs before each take: with 1 there is a single job to
        // take, with 500 a long line of waiting ones.
        for (; put < c.jobs && put < taken + c.ahead; ++put) ra.put(Job{put, 0, &runs[put], {}});
        EXPECT_FALSE(ra.empty());
        auto j = ra.take();
        ASSERT_TRUE(j);
        EXPECT_EQ(j->id, taken);
        EXPECT_EQ(j->square, taken * taken);
        // Without helpers take() must run each job itself. With helpers either side may have run
        // it, so the thread is not checked.
        if (c.helpers == 0) {
          EXPECT_EQ(j->ran_on, std::this_thread::get_id());
        }
      }
      EXPECT_TRUE(ra.empty());
      EXPECT_FALSE(ra.front_done());
      // Helpers outlive an empty queue and wait for more work, so all of them are still there,
      // even three for two jobs.
      EXPECT_EQ(helper_threads(c.helpers), c.helpers);
    }
    for (size_t i = 0; i < c.jobs; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_EQ(helper_threads(0), 0u);
  }
}

TEST(ReadAhead, AHelperWorksAheadOfTheCaller) {
  std::atomic<bool> started{false}, go{false};
  std::atomic<int> runs{0};
  ReadAhead<Job> ra(1, [&](Job& j) {
    started = true;
    while (!go) std::this_thread::yield();
    j.ran_on = std::this_thread::get_id();
    j.runs->fetch_add(1);
  });
  ra.put(Job{7, 0, &runs, {}});
  // The job runs while the caller does not ask for it.
  while (!started) std::this_thread::yield();
  // The helper is inside the job and held there by `go`, so the job has been claimed but is not
  // done.
  EXPECT_FALSE(ra.front_done());
  go = true;
  while (!ra.front_done()) std::this_thread::yield();
  auto j = ra.take();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->id, 7u);
  EXPECT_NE(j->ran_on, std::this_thread::get_id());
  EXPECT_EQ(runs.load(), 1);
}

TEST(ReadAhead, AJobWithoutMemoryFailsAloneAsAValue) {
  for (unsigned helpers : {0u, 2u}) {
    SCOPED_TRACE(helpers);
    std::vector<std::atomic<int>> runs(50);
    ReadAhead<Job> ra(helpers, [](Job& j) {
      j.runs->fetch_add(1);
      // Jobs 5, 15, 25, 35 and 45 throw. Each still takes its turn in the queue, so the jobs after
      // it keep their places.
      if (j.id % 10 == 5) throw std::bad_alloc();
      j.square = j.id * j.id;
    });
    for (uint64_t i = 0; i < 50; ++i) ra.put(Job{i, 0, &runs[i], {}});
    for (uint64_t i = 0; i < 50; ++i) {
      auto j = ra.take();
      if (i % 10 == 5) {
        ASSERT_FALSE(j);
        EXPECT_EQ(j.error().kind(), error::Kind::Memory);
        EXPECT_EQ(j.error().to_string(), "index merge: out of memory reading ahead");
      } else {
        ASSERT_TRUE(j);
        EXPECT_EQ(j->id, i);
        EXPECT_EQ(j->square, i * i);
      }
    }
  }
}

TEST(ReadAhead, GoingAwayWithJobsLeftStopsTheHelpers) {
  std::atomic<int> runs{0};
  {
    ReadAhead<Job> ra(3, [](Job& j) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      j.runs->fetch_add(1);
    });
    // At 1 ms or more each, 500 jobs keep three helpers busy for over 160 ms, far longer than the
    // single take before the reader goes away.
    for (uint64_t i = 0; i < 500; ++i) ra.put(Job{i, 0, &runs, {}});
    ASSERT_TRUE(ra.take());
    EXPECT_EQ(helper_threads(3), 3u);
  }
  EXPECT_EQ(helper_threads(0), 0u);
  // The helpers stopped before the queue ran dry, and nothing ran after.
  const int at_end = runs.load();
  EXPECT_LT(at_end, 500);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(runs.load(), at_end);
}

}  // namespace
}  // namespace orvdb::db::index
