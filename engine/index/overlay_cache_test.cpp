// The overlay cache: keys, the store-if decision, dropping entries by lane,
// overlays outliving their entries, and threads racing on one cache.
#include "engine/index/overlay_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace orvdb::db::index::ixmaint {
namespace {

using nat::Nat;

// A stand-in overlay: remembers the key it was made for and the newest data
// block it covers.
struct Ov {
  Nat realm;
  uint8_t lane = 0;
  uint64_t base = 0;
  uint64_t upto = 0;
  std::vector<uint64_t> payload = std::vector<uint64_t>(16, 7);
};
using Cache = OverlayCacheT<Ov>;
using Ptr = Cache::Ptr;

Ptr make(const Nat& realm, uint8_t lane, uint64_t base, uint64_t upto = 0) {
  return std::make_shared<const Ov>(Ov{realm, lane, base, upto});
}

Ptr put(Cache& c, const Nat& realm, uint8_t lane, uint64_t base, uint64_t upto = 0) {
  return c.store_if(OverlayKey{realm, lane, base}, make(realm, lane, base, upto), [](const Ov*) { return true; });
}

// (realm, lane, base) of every entry, in visit order over the lanes given.
using Entry = std::tuple<uint64_t, uint8_t, uint64_t>;
std::vector<Entry> entries(const Cache& c, std::vector<std::pair<uint64_t, uint8_t>> lanes) {
  std::vector<Entry> out;
  for (const auto& rl : lanes) {
    const uint64_t realm = rl.first;
    const uint8_t lane = rl.second;
    c.visit(Nat(realm), lane, [&](uint64_t base, const Ptr& ov) {
      EXPECT_EQ(ov->base, base);
      out.emplace_back(realm, lane, base);
    });
  }
  return out;
}

const std::vector<std::pair<uint64_t, uint8_t>> kLanes = {{1, 0}, {1, 1}, {2, 0}, {2, 1}};

TEST(OverlayCache, FindAnswersOnlyItsOwnKey) {
  Cache c;
  EXPECT_EQ(c.find(Nat(1), 0, 5), nullptr);
  const Ptr a = put(c, Nat(1), 0, 5);
  put(c, Nat(1), 1, 5);
  put(c, Nat(2), 0, 5);
  EXPECT_EQ(c.find(Nat(1), 0, 5), a);
  EXPECT_EQ(c.find(Nat(1), 0, 6), nullptr);
  EXPECT_EQ(c.find(Nat(1), 1, 5)->lane, 1);
  EXPECT_EQ(c.find(Nat(2), 0, 5)->realm, Nat(2));
  EXPECT_EQ(c.find(Nat(3), 0, 5), nullptr);

  // Realms beyond 64 bits are keys like any other.
  const Nat big = Nat::mul(Nat(~uint64_t{0}), Nat(3));
  put(c, big, 0, 5);
  EXPECT_EQ(c.find(big, 0, 5)->realm, big);
  EXPECT_EQ(c.find(Nat::add_u64(big, 1), 0, 5), nullptr);
}

TEST(OverlayCache, StoreIfKeepsOrReplacesAsItsTestSays) {
  Cache c;
  std::vector<const Ov*> seen;
  auto newer = [&seen](uint64_t upto) {
    return [&seen, upto](const Ov* cur) {
      seen.push_back(cur);
      return cur == nullptr || cur->upto < upto;
    };
  };
  const OverlayKey key{Nat(1), 0, 3};

  // Nothing stored: the test sees none, the new overlay is stored.
  const Ptr first = make(Nat(1), 0, 3, 10);
  EXPECT_EQ(c.store_if(key, first, newer(10)), first);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], nullptr);

  // The test keeps the stored one: it is returned, the new one dropped.
  const Ptr older = make(Nat(1), 0, 3, 8);
  EXPECT_EQ(c.store_if(key, older, newer(8)), first);
  EXPECT_EQ(seen.back(), first.get());
  EXPECT_EQ(c.find(Nat(1), 0, 3), first);

  // The test replaces it.
  const Ptr later = make(Nat(1), 0, 3, 12);
  EXPECT_EQ(c.store_if(key, later, newer(12)), later);
  EXPECT_EQ(c.find(Nat(1), 0, 3), later);

  // A test that keeps "none" stores nothing.
  const OverlayKey other{Nat(1), 0, 4};
  EXPECT_EQ(c.store_if(other, make(Nat(1), 0, 4), [](const Ov*) { return false; }), nullptr);
  EXPECT_EQ(c.find(Nat(1), 0, 4), nullptr);

  // Storing null removes the key instead of holding a null entry.
  EXPECT_EQ(c.store_if(key, nullptr, [](const Ov*) { return true; }), nullptr);
  EXPECT_EQ(c.find(Nat(1), 0, 3), nullptr);
  EXPECT_TRUE(entries(c, kLanes).empty());
}

TEST(OverlayCache, VisitHandsOutOneLaneInBaseOrder) {
  Cache c;
  for (uint64_t base : {9, 2, 5}) put(c, Nat(1), 0, base);
  put(c, Nat(1), 1, 4);
  put(c, Nat(2), 0, 1);
  put(c, Nat(0), 0, 3);
  EXPECT_EQ(entries(c, {{1, 0}}), (std::vector<Entry>{{1, 0, 2}, {1, 0, 5}, {1, 0, 9}}));
  EXPECT_EQ(entries(c, {{1, 1}}), (std::vector<Entry>{{1, 1, 4}}));
  EXPECT_EQ(entries(c, {{2, 0}, {0, 0}}), (std::vector<Entry>{{2, 0, 1}, {0, 0, 3}}));
  EXPECT_TRUE(entries(c, {{2, 1}, {3, 0}}).empty());
}

TEST(OverlayCache, RetainDropsUnlistedBasesOfOneLaneOnly) {
  struct Case {
    const char* name;
    uint64_t realm;
    uint8_t lane;
    std::vector<uint64_t> bases;
    std::vector<Entry> left;
  } cases[] = {
      {"empty set empties the lane", 1, 0, {}, {{1, 1, 2}, {1, 1, 3}, {2, 0, 2}, {2, 1, 2}}},
      {"one base kept", 1, 0, {3}, {{1, 0, 3}, {1, 1, 2}, {1, 1, 3}, {2, 0, 2}, {2, 1, 2}}},
      {"unknown bases keep nothing", 1, 0, {4, 9}, {{1, 1, 2}, {1, 1, 3}, {2, 0, 2}, {2, 1, 2}}},
      {"all kept", 1, 0, {1, 2, 3}, {{1, 0, 1}, {1, 0, 2}, {1, 0, 3}, {1, 1, 2}, {1, 1, 3}, {2, 0, 2}, {2, 1, 2}}},
      {"the other lane", 1, 1, {3}, {{1, 0, 1}, {1, 0, 2}, {1, 0, 3}, {1, 1, 3}, {2, 0, 2}, {2, 1, 2}}},
      {"a lane without entries", 3, 0, {}, {{1, 0, 1}, {1, 0, 2}, {1, 0, 3}, {1, 1, 2}, {1, 1, 3}, {2, 0, 2}, {2, 1, 2}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Cache c;
    for (uint64_t base : {1, 2, 3}) put(c, Nat(1), 0, base);
    for (uint64_t base : {2, 3}) put(c, Nat(1), 1, base);
    put(c, Nat(2), 0, 2);
    put(c, Nat(2), 1, 2);
    c.retain(Nat(k.realm), k.lane, k.bases);
    EXPECT_EQ(entries(c, kLanes), k.left);
  }
}

TEST(OverlayCache, OverlaysOutliveTheirEntries) {
  Cache c;
  put(c, Nat(1), 0, 1, 40);
  put(c, Nat(1), 0, 2, 41);
  const Ptr held = c.find(Nat(1), 0, 1);
  Ptr visited;
  c.visit(Nat(1), 0, [&](uint64_t base, const Ptr& ov) {
    if (base == 2) visited = ov;
  });
  const Ptr replaced = c.find(Nat(1), 0, 2);
  put(c, Nat(1), 0, 2, 42);

  c.empty();
  EXPECT_EQ(c.find(Nat(1), 0, 1), nullptr);
  EXPECT_TRUE(entries(c, kLanes).empty());
  // Still whole (the sanitizer build reads freed memory as a failure).
  EXPECT_EQ(held->upto, 40u);
  EXPECT_EQ(held->payload.size(), 16u);
  EXPECT_EQ(visited->upto, 41u);
  EXPECT_EQ(replaced->upto, 41u);

  put(c, Nat(1), 0, 3, 50);
  const Ptr dropped = c.find(Nat(1), 0, 3);
  c.retain(Nat(1), 0, {});
  EXPECT_EQ(dropped->upto, 50u);
  EXPECT_EQ(dropped->payload.back(), 7u);
}

// Threads store, find, visit, retain and empty on one cache at once: every
// answer belongs to the key asked for, store-if never answers an overlay
// older than the one offered, and a held overlay survives retain and empty.
// (The sanitizer and thread-sanitizer builds check the memory and the
// locking.)
TEST(OverlayCache, ThreadsRaceOnOneCache) {
  Cache c;
  constexpr int kWriters = 4;
  constexpr int kRounds = 3000;
  constexpr uint64_t kBases = 3;
  std::vector<std::atomic<uint64_t>> newest(2);  // per lane of the second race
  std::atomic<uint64_t> clock{0};
  std::atomic<int> faults{0};
  std::atomic<bool> stop{false};

  auto writer = [&](unsigned seed) {
    std::mt19937_64 rng(seed);
    for (int i = 0; i < kRounds; ++i) {
      const uint64_t realm = 1 + rng() % 2;
      const uint8_t lane = static_cast<uint8_t>(rng() % 2);
      const uint64_t base = rng() % kBases;
      switch (rng() % 4) {
        case 0:
        case 1: {
          const uint64_t upto = clock.fetch_add(1) + 1;
          const Ptr got = c.store_if(OverlayKey{Nat(realm), lane, base}, make(Nat(realm), lane, base, upto),
                                     [upto](const Ov* cur) { return cur == nullptr || cur->upto < upto; });
          if (!got || got->upto < upto || got->base != base) ++faults;
          break;
        }
        case 2: {
          const Ptr got = c.find(Nat(realm), lane, base);
          if (got && (got->realm != Nat(realm) || got->lane != lane || got->base != base)) ++faults;
          break;
        }
        default: {
          uint64_t last = 0;
          bool first = true;
          c.visit(Nat(realm), lane, [&](uint64_t b, const Ptr& ov) {
            if (ov->realm != Nat(realm) || ov->lane != lane || ov->base != b || (!first && b <= last)) ++faults;
            first = false;
            last = b;
          });
        }
      }
    }
  };
  auto dropper = [&] {
    uint64_t n = 0;
    while (!stop.load()) {
      put(c, Nat(3), static_cast<uint8_t>(n % 2), n % 5, n);
      if (n % 3 == 0) {
        const Ptr held = c.find(Nat(3), static_cast<uint8_t>(n % 2), n % 5);
        c.retain(Nat(3), static_cast<uint8_t>(n % 2), {});
        if (!held || held->upto != n) ++faults;
      }
      if (n % 7 == 0) {
        // Empty drops realms 1 and 2 as well; their writers store again, so
        // only the final check below needs them all in place.
        c.empty();
      }
      ++n;
    }
  };

  std::thread drop(dropper);
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) writers.emplace_back(writer, 1000u + static_cast<unsigned>(t));
  for (auto& t : writers) t.join();
  stop = true;
  drop.join();
  EXPECT_EQ(faults.load(), 0);

  // Without emptying, a key's overlay only ever gets newer: a store-if that
  // tested and stored in two steps would let an older overlay replace a newer
  // one. Few keys and a test that yields make the threads meet.
  Cache d;
  std::vector<std::thread> again;
  for (int t = 0; t < kWriters; ++t) {
    again.emplace_back([&, t] {
      std::mt19937_64 rng(77 + static_cast<unsigned>(t));
      for (int i = 0; i < kRounds; ++i) {
        const uint8_t lane = static_cast<uint8_t>(rng() % 2);
        const uint64_t upto = clock.fetch_add(1) + 1;
        std::atomic<uint64_t>& top = newest[lane];
        for (uint64_t seen = top.load(); seen < upto && !top.compare_exchange_weak(seen, upto);) {
        }
        const Ptr got = d.store_if(OverlayKey{Nat(1), lane, 0}, make(Nat(1), lane, 0, upto), [upto](const Ov* cur) {
          std::this_thread::yield();
          return cur == nullptr || cur->upto < upto;
        });
        const Ptr now = d.find(Nat(1), lane, 0);
        if (!got || !now || now->upto < got->upto) ++faults;
        d.visit(Nat(1), lane, [](uint64_t, const Ptr&) {});
      }
    });
  }
  for (auto& t : again) t.join();
  EXPECT_EQ(faults.load(), 0);
  for (uint8_t lane : {0, 1}) {
    const Ptr got = d.find(Nat(1), lane, 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->upto, newest[lane].load());
  }
}

}  // namespace
}  // namespace orvdb::db::index::ixmaint
