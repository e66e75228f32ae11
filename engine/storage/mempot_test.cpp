#include "engine/storage/mempot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "engine/limiter/test_env.h"
#include "engine/storage/blockcache.h"
#include "testing/testing.h"

namespace orvdb::db::mempot {
namespace {

constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t MiB = 1ull << 20;

// Caches that free exactly what they are asked for, down to a floor, and
// record every request.
struct Counted {
  uint64_t bytes = 0;
  uint64_t floor = 0;
  std::vector<uint64_t> asked;
  uint64_t accounted_bytes() const { return bytes; }
  uint64_t shrink(uint64_t need) {
    asked.push_back(need);
    uint64_t freed = std::min(need, bytes - floor);
    bytes -= freed;
    return freed;
  }
};
using CountedSet = CacheSetOf<Counted>;

void set_bytes(CountedSet& s, uint64_t bytes, uint64_t floor = 0) {
  CacheGuard g(s);
  g->bytes = bytes;
  g->floor = floor;
}

uint64_t bytes_of(CountedSet& s) {
  CacheGuard g(s);
  return g->bytes;
}

// The file's text, empty when it does not exist.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint64_t> asked(CountedSet& s) {
  CacheGuard g(s);
  return std::exchange(g->asked, {});
}

TEST(MemPot, FirstHandleFixesTheBudget) {
  Pot pot;
  EXPECT_EQ(pot.budget(), 4294967296u);
  EXPECT_EQ(pot.limiter_target(), limiter::kNoTarget);
  auto a = std::make_shared<CountedSet>();
  auto b = std::make_shared<CountedSet>();
  auto c = std::make_shared<CountedSet>();
  EXPECT_EQ(pot.register_set(a, GiB, "/srv/db/orvdb_config.toml"), std::nullopt);
  EXPECT_EQ(pot.budget(), GiB);
  EXPECT_EQ(pot.budget_source(), "/srv/db/orvdb_config.toml");
  EXPECT_EQ(pot.register_set(b, 2 * GiB, "/elsewhere.toml"),
            "cache.total_bytes = 2147483648 of this handle ignored: the process cache budget is 1073741824 bytes "
            "from /srv/db/orvdb_config.toml (set by the first open handle; change it while no handle is open)");
  EXPECT_EQ(pot.register_set(c, GiB, std::nullopt), std::nullopt);  // the same value: no note
  EXPECT_EQ(pot.budget(), GiB);
  EXPECT_EQ(pot.registered(), 3u);

  pot.unregister(a, false);
  pot.unregister(b, false);
  EXPECT_EQ(pot.registered(), 1u);
  pot.unregister(c, false);
  EXPECT_EQ(pot.registered(), 0u);

  // With no handle left the next one fixes it again; without a source the
  // note names none.
  EXPECT_EQ(pot.register_set(b, 2 * GiB, std::nullopt), std::nullopt);
  EXPECT_EQ(pot.budget(), 2 * GiB);
  EXPECT_EQ(pot.budget_source(), std::nullopt);
  EXPECT_EQ(pot.register_set(a, 5, std::nullopt),
            "cache.total_bytes = 5 of this handle ignored: the process cache budget is 2147483648 bytes "
            "(set by the first open handle; change it while no handle is open)");

  // A handle dropped without unregistering leaves a dead entry only.
  pot.unregister(a, false);
  b.reset();
  EXPECT_EQ(pot.registered(), 0u);
  EXPECT_EQ(pot.register_set(c, 3 * GiB, std::nullopt), std::nullopt);
  EXPECT_EQ(pot.budget(), 3 * GiB);
}

TEST(MemPot, GuardReleaseCountsAndReclaimsToSevenEighths) {
  Pot pot;
  auto s = std::make_shared<CountedSet>();
  pot.register_set(s, 10000, std::nullopt);
  set_bytes(*s, 6000);
  EXPECT_EQ(pot.total(), 6000u);
  set_bytes(*s, 4000);
  EXPECT_EQ(pot.total(), 4000u);
  EXPECT_EQ(pot.peak(), 6000u);
  EXPECT_EQ(pot.reclaim_passes(), 0u);

  // Over the budget of 10000: reclaimed to 8750.
  set_bytes(*s, 12000);
  EXPECT_EQ(pot.peak(), 12000u);
  EXPECT_EQ(pot.reclaim_passes(), 1u);
  EXPECT_EQ(asked(*s), (std::vector<uint64_t>{3251}));  // 12000 x 3250 / 12000, plus one
  EXPECT_EQ(pot.total(), 8749u);
  EXPECT_EQ(pot.reclaimed_bytes(), 3251u);

  // A limiter target below the budget rules: 7/8 of 4000.
  pot.set_limiter_target(4000);
  set_bytes(*s, 8749);
  EXPECT_EQ(pot.total(), 3499u);
  EXPECT_EQ(bytes_of(*s), 3499u);
  pot.set_limiter_target(limiter::kNoTarget);
  set_bytes(*s, 9000);
  EXPECT_EQ(pot.total(), 9000u);
  EXPECT_EQ(pot.reclaim_passes(), 2u);

  // A set leaving takes its bytes out of the total, also when dropped.
  auto t = std::make_shared<CountedSet>();
  pot.register_set(t, 10000, std::nullopt);
  set_bytes(*t, 500);
  EXPECT_EQ(pot.total(), 9500u);
  t.reset();
  EXPECT_EQ(pot.total(), 9000u);
  pot.unregister(s, false);
  EXPECT_EQ(pot.total(), 0u);
  set_bytes(*s, 50000);  // no longer counted anywhere
  EXPECT_EQ(pot.total(), 0u);
}

TEST(MemPot, ReclaimIsProportionalThenTakesTheRest) {
  Pot pot;
  auto a = std::make_shared<CountedSet>();
  auto b = std::make_shared<CountedSet>();
  pot.register_set(b, 1 << 20, std::nullopt);
  pot.register_set(a, 1 << 20, std::nullopt);
  set_bytes(*a, 3000);
  set_bytes(*b, 1000);

  pot.reclaim_to(5000);  // at or below the target: no pass
  EXPECT_EQ(pot.reclaim_passes(), 0u);

  // Largest first: a gets 3000 x 2000 / 4000 + 1, then b 1000 x 499 / 4000 + 1
  // of the excess left, then a the rest.
  pot.reclaim_to(2000);
  EXPECT_EQ(pot.reclaim_passes(), 1u);
  EXPECT_EQ(asked(*a), (std::vector<uint64_t>{1501, 374}));
  EXPECT_EQ(asked(*b), (std::vector<uint64_t>{125}));
  EXPECT_EQ(pot.total(), 2000u);
  EXPECT_EQ(pot.reclaimed_bytes(), 2000u);

  // Sets that cannot give enough: every set is tried, then it gives up.
  set_bytes(*a, 3000, 2900);
  set_bytes(*b, 1000);
  pot.reclaim_to(2000);
  EXPECT_EQ(asked(*a), (std::vector<uint64_t>{1501, 1424}));
  EXPECT_EQ(asked(*b), (std::vector<uint64_t>{476, 1424}));
  EXPECT_EQ(pot.total(), 2900u);
}

TEST(MemPot, BusySetsAreSkipped) {
  Pot pot;
  auto s = std::make_shared<CountedSet>();
  pot.register_set(s, 1 << 20, std::nullopt);
  set_bytes(*s, 5000);

  // Held by another thread.
  std::promise<void> held, done;
  std::thread t([&] {
    CacheGuard g(*s);
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  pot.reclaim_to(0);
  EXPECT_EQ(pot.reclaim_passes(), 1u);
  EXPECT_EQ(pot.total(), 5000u);
  EXPECT_EQ(pot.reclaimed_bytes(), 0u);
  done.set_value();
  t.join();

  // Held by this thread: also busy, and no self-deadlock.
  {
    CacheGuard g(*s);
    pot.reclaim_to(0);
    EXPECT_TRUE(g->asked.empty());
  }
  EXPECT_EQ(pot.total(), 5000u);
  pot.reclaim_to(0);
  EXPECT_EQ(pot.total(), 0u);
}

TEST(MemPot, LimiterTickReclaimsThroughThePot) {
  using limiter::testenv::Fake;
  Fake f;
  limiter::Limiter lim(f.env());
  orvtest::TempDir dir;
  limiter::LimiterConfig cfg;
  cfg.log.path = (dir / "limiter.txt").string();
  ASSERT_EQ(lim.configure_for(cfg, std::nullopt, std::nullopt), std::nullopt);
  {
    Pot pot([&] { return &lim; });
    auto a = std::make_shared<CountedSet>();
    auto b = std::make_shared<CountedSet>();
    pot.register_set(a, 4 * GiB, std::nullopt);
    pot.register_set(b, 4 * GiB, std::nullopt);
    set_bytes(*a, 60 * MiB);
    set_bytes(*b, 40 * MiB);

    // 50 MiB over the yellow line of 1 GiB of RAM: the caches give 50 MiB.
    const uint64_t yellow = 912680550;
    f.footprint = yellow + 50 * MiB;
    f.advance_ms(20);
    lim.tick(f.mono());
    EXPECT_EQ(pot.limiter_target(), 50 * MiB);
    EXPECT_LE(pot.total(), 50 * MiB);
    EXPECT_EQ(lim.counters().get(limiter::C::cache_relief_requests), 1u);
    EXPECT_EQ(lim.counters().get(limiter::C::cache_relief_bytes), 100 * MiB - pot.total());

    // Only the last participating handle leaving writes the final record.
    pot.unregister(a, true);
    EXPECT_EQ(slurp(dir / "limiter.txt").find("\"final\":true"), std::string::npos);
    pot.unregister(b, true);
    EXPECT_NE(slurp(dir / "limiter.txt").find("\"final\":true"), std::string::npos);
    lim.attach_cache_pot(nullptr);
  }
}

TEST(BudgetMap, CostsIncludeTheOverhead) {
  BudgetMap<int, std::string> m(kPostingOverhead);
  m.insert(1, std::make_shared<const std::string>("a"), 100, 10000);
  EXPECT_EQ(m.bytes(), 240u);
  m.insert(1, std::make_shared<const std::string>("b"), 10, 10000);  // replaced
  EXPECT_EQ(m.bytes(), 150u);
  EXPECT_EQ(*m.get(1), "b");
  EXPECT_EQ(m.get(2), nullptr);

  // Costing more than the budget: not stored, and the older entry goes.
  m.insert(1, std::make_shared<const std::string>("c"), 861, 1000);
  EXPECT_EQ(m.get(1), nullptr);
  EXPECT_EQ(m.bytes(), 0u);
  m.insert(1, std::make_shared<const std::string>("c"), 860, 1000);  // exactly the budget
  EXPECT_EQ(m.bytes(), 1000u);
}

TEST(BudgetMap, EvictToRemovesTheOldestInOnePass) {
  BudgetMap<int, int> m(0);
  for (int i = 0; i < 10; ++i) m.insert(i, std::make_shared<const int>(i), 100, 1 << 20);
  m.get(0);
  m.get(1);
  EXPECT_EQ(m.evict_to(1000), 0u);
  EXPECT_EQ(m.evict_to(650), 400u);  // ceil(350 x 10 / 1000) = 4 entries
  EXPECT_EQ(m.evictions(), 4u);
  for (int i : {0, 1, 6, 7, 8, 9}) EXPECT_NE(m.get(i), nullptr) << i;
  for (int i : {2, 3, 4, 5}) EXPECT_EQ(m.entry_size(i), std::nullopt) << i;

  // Unequal sizes: the loop takes more passes until the target holds.
  BudgetMap<int, int> u(0);
  u.insert(0, std::make_shared<const int>(0), 10, 1 << 20);
  u.insert(1, std::make_shared<const int>(0), 10, 1 << 20);
  u.insert(2, std::make_shared<const int>(0), 980, 1 << 20);
  EXPECT_EQ(u.evict_to(500), 1000u);  // two estimated, then the large one
  EXPECT_EQ(u.size(), 0u);
}

TEST(BudgetMap, InsertEvictsToThreeQuartersMinusTheNewCost) {
  BudgetMap<int, int> m(kGroupIndexOverhead);
  for (int i = 0; i < 10; ++i) m.insert(i, std::make_shared<const int>(i), 44, 1000);  // cost 100
  EXPECT_EQ(m.bytes(), 1000u);
  m.insert(10, std::make_shared<const int>(10), 44, 1000);  // evict to 750 - 100
  EXPECT_EQ(m.size(), 7u);
  EXPECT_EQ(m.bytes(), 700u);
  EXPECT_EQ(m.get(3), nullptr);
  EXPECT_NE(m.get(4), nullptr);

  m.insert(11, std::make_shared<const int>(11), 744, 1000);  // cost 800 > 750: the map empties first
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.bytes(), 800u);
}

TEST(BudgetMap, RemoveRetainClear) {
  BudgetMap<int, int> m(kMergedCellsOverhead);
  for (int i = 0; i < 6; ++i) m.insert(i, std::make_shared<const int>(i * 10), 0, 1 << 20);
  EXPECT_TRUE(m.remove(5));
  EXPECT_FALSE(m.remove(5));
  EXPECT_EQ(m.retain([](const int& k, const auto& v) { return k % 2 == 0 && *v != 40; }), 3 * 104u);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.bytes(), 208u);
  EXPECT_EQ(m.evictions(), 0u);
  m.clear();
  EXPECT_EQ(m.bytes(), 0u);
  EXPECT_TRUE(m.empty());
}

// A handle's caches as the database keeps them: a block cache and a budget
// map, shrunk largest first.
struct Caches {
  blockcache::BlockCache block;
  BudgetMap<uint64_t, std::string> map{kGroupIndexOverhead};
  uint64_t accounted_bytes() const { return block.bytes_used() + block.verified_set().bytes() + map.bytes(); }
  uint64_t shrink(uint64_t need) {
    uint64_t freed = 0;
    while (freed < need) {
      uint64_t want = need - freed;
      uint64_t got = block.bytes_used() >= map.bytes()
                         ? block.evict_to(block.bytes_used() - std::min(want, block.bytes_used()))
                         : map.evict_to(map.bytes() - std::min(want, map.bytes()));
      if (got == 0) break;
      freed += got;
    }
    return freed;
  }
};
using Set = CacheSetOf<Caches>;

uint8_t fill_of(uint64_t off) { return static_cast<uint8_t>(off * 31 + 7); }

// Readers, the pot's reclaims from a limiter-like thread and handles coming
// and going, all at once. Run under ThreadSanitizer as well.
TEST(MemPot, ReadersAndReclaimsTogether) {
  Pot pot;
  const uint64_t budget = 96 * 1024;
  std::vector<std::shared_ptr<Set>> sets = {std::make_shared<Set>(), std::make_shared<Set>()};
  for (auto& s : sets) pot.register_set(s, budget, std::nullopt);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> bad{0}, hits{0};
  auto reader = [&](uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 6000; ++i) {
      Set& s = *sets[rng() % sets.size()];
      uint64_t off = 8 * (rng() % 256);
      blockcache::Payload p;
      {
        CacheGuard g(s);
        p = g->block.get(off);
        if (p) hits.fetch_add(1, std::memory_order_relaxed);
      }
      if (!p) {
        // The "file read" runs without the lock.
        p = std::make_shared<const std::vector<uint8_t>>(500 + off % 3000, fill_of(off));
        CacheGuard g(s);
        g->block.mark_verified(blockcache::BlockFacts{off, off, p->size(), 0, 4});
        g->block.insert(off, p, 64 * 1024);
        g->map.insert(off, std::make_shared<const std::string>(40, 'x'), 40, 32 * 1024);
      }
      // Shared payloads stay intact after release and eviction.
      for (uint8_t x : *p)
        if (x != fill_of(off)) bad.fetch_add(1, std::memory_order_relaxed);
      if (i % 64 == 0) {
        CacheGuard g(s);
        if (auto v = g->map.get(off); v && v->size() != 40) bad.fetch_add(1, std::memory_order_relaxed);
      }
    }
  };
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < 4; ++t) threads.emplace_back(reader, 1000 + t);
  std::thread limiter_like([&] {
    std::mt19937_64 rng(7);
    while (!stop.load()) {
      pot.set_limiter_target(rng() % 2 ? limiter::kNoTarget : 40 * 1024 + rng() % (64 * 1024));
      pot.reclaim_to(rng() % (128 * 1024));
      std::this_thread::yield();
    }
    pot.set_limiter_target(limiter::kNoTarget);
  });
  std::thread comings([&] {
    bool tidy = false;
    while (!stop.load()) {
      auto s = std::make_shared<Set>();
      pot.register_set(s, budget, std::nullopt);
      {
        CacheGuard g(*s);
        g->block.insert(8, std::make_shared<const std::vector<uint8_t>>(4000, 1), 1 << 20);
      }
      if ((tidy = !tidy)) pot.unregister(s, false);  // else dropped without unregistering
    }
  });
  for (auto& t : threads) t.join();
  stop.store(true);
  limiter_like.join();
  comings.join();

  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(hits.load(), 0u);
  EXPECT_GT(pot.reclaim_passes(), 0u);
  EXPECT_GT(pot.reclaimed_bytes(), 0u);
  uint64_t sum = 0;
  for (auto& s : sets) {
    CacheGuard g(*s);
    sum += g->accounted_bytes();
  }
  EXPECT_EQ(pot.total(), sum);
  EXPECT_GE(pot.peak(), sum);
  EXPECT_EQ(pot.registered(), 2u);
}

}  // namespace
}  // namespace orvdb::db::mempot
