// Many hosted sessions on one served store at once, with the health sampler
// running beside them. Meant for the ThreadSanitizer build (`make tsan`);
// the rounds are few enough for the ordinary test run.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/health/health_testutil.h"
#include "core/serve/session.h"
#include "core/serve/shared.h"
#include "core/ops/account_fixture_testutil.h"
#include "core/store/error_testutil.h"
#include "testing/testing.h"

// Only for this file (popped at its end): in a unity build others follow.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvalin::server {
namespace {

using error_test::coded;
using model::Addr;
using model::Lane;
using orvdb::val::Val;
namespace req = protocol::req;
using namespace std::chrono_literals;
using ops::testutil::S;

constexpr int kThreads = 16;
constexpr int kRounds = 25;

TEST(SharedStress, HostedPutGetWaitWithTheSampler) {
  orvtest::TempDir dir;
  health_test::FakeLimiter lim;
  health::History history(lim.env());
  auto created = store::Store::create(dir / "s", store::StoreRole::server);
  ASSERT_TRUE(created) << coded(created);
  ASSERT_TRUE(created->create_realm_owned(3, "notes", "", "anna", std::nullopt));
  auto shared = Shared::create(std::move(*created), history, Options{.wait_cut = 2ms});
  Shared::watch_health(shared);
  history.start("/x/orvalin.db");
  {
    // The first write of each cell also registers its u-Bahn; later ones
    // add exactly one journal entry each.
    session::Session first = session::Session::hosted(shared, "setup");
    for (int t = 0; t < kThreads; ++t) ASSERT_TRUE(first.put_text(Addr{3, static_cast<uint64_t>(t + 1), S, Lane::NL}, "-"));
  }
  const uint64_t start_head = (*shared->lock())->journal_head();

  std::atomic<bool> done{false};
  // The sampler is the only one touching the fake limiter.
  std::thread sampler([&] {
    while (!done.load()) {
      lim.add("signals_wait", 1);
      history.sample();
      std::this_thread::sleep_for(1ms);
    }
  });

  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      session::Session s = session::Session::hosted(shared, "w" + std::to_string(t));
      const Addr cell{3, static_cast<uint64_t>(t + 1), S, Lane::NL};
      for (int r = 0; r < kRounds; ++r) {
        const std::string text = "t" + std::to_string(t) + " r" + std::to_string(r);
        auto put = s.execute(req::Put{.addr = cell, .text = text});
        auto got = s.get_text(cell);
        auto waited = s.execute(req::Wait{.since = start_head, .timeout_ms = 1, .health = history.generation()});
        auto hold = s.execute(req::Wait{.since = ~uint64_t{0}, .timeout_ms = 1});
        if (!put || !got || *got != text || !waited || *waited->get("changed") != Val(true) || !hold) {
          failures.fetch_add(1);
        }
      }
      (void)std::move(s).close();
    });
  }
  for (auto& w : workers) w.join();
  done.store(true);
  sampler.join();

  EXPECT_EQ(failures.load(), 0);
  auto s = shared->lock();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->journal_head(), start_head + kThreads * kRounds);
  for (int t = 0; t < kThreads; ++t) {
    auto text = (*s)->get_text(Addr{3, static_cast<uint64_t>(t + 1), S, Lane::NL});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "t" + std::to_string(t) + " r" + std::to_string(kRounds - 1));
  }
  EXPECT_GT(history.generation(), 1u);
  s = fail(error::Error::msg("INTERNAL.lock"));  // releases the lock
  // Wake-up threads of the notifier may still hold the state for a moment.
  for (int i = 0; i < 10000 && shared.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
}

}  // namespace
}  // namespace orvalin::server

#pragma GCC diagnostic pop
