// The hot read paths of a handle's caches: interval-index stabs, block-cache
// hits, verified-set lookups and a cache-guard round trip, each at 10^3 to
// 10^6 entries. Every iteration runs kBatch operations on precomputed random
// keys (enough of them that neither the branch predictor nor the CPU caches
// learn the set); "per_op" is the time of one operation. The fitted
// complexity (BigO) shows how the cost grows with the entry count.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "engine/storage/blockcache.h"
#include "engine/storage/interval.h"
#include "engine/storage/mempot.h"

namespace {

using orvdb::nat::Nat;
namespace bc = orvdb::db::blockcache;
namespace iv = orvdb::db::interval;
namespace mp = orvdb::db::mempot;

constexpr size_t kBatch = 16384;

void per_op(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  state.SetComplexityN(state.range(0));
  state.counters["per_op"] = benchmark::Counter(
      static_cast<double>(kBatch), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

std::vector<uint64_t> random_below(uint64_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> v(kBatch);
  for (auto& x : v) x = rng() % n;
  return v;
}

// Segments as a segment index holds them: ascending, each overlapping the
// next a little, every 64th one long (a wide older segment).
const iv::IntervalIndex& index_of(int64_t n) {
  static std::map<int64_t, std::unique_ptr<iv::IntervalIndex>> built;
  auto& ix = built[n];
  if (!ix) {
    ix = std::make_unique<iv::IntervalIndex>();
    for (uint64_t i = 0; i < static_cast<uint64_t>(n); ++i) {
      uint64_t len = i % 64 == 0 ? 200 : 14;
      ix->insert(Nat(10 * i), Nat(10 * i + len), i);
    }
  }
  return *ix;
}

void BM_IntervalStab(benchmark::State& state) {
  const iv::IntervalIndex& ix = index_of(state.range(0));
  std::vector<Nat> points;
  for (uint64_t x : random_below(10 * static_cast<uint64_t>(state.range(0)), 1)) points.emplace_back(x);
  std::vector<uint64_t> out;
  out.reserve(64);
  for (auto _ : state) {
    for (const Nat& u : points) {
      out.clear();
      ix.stab(u, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  per_op(state);
}
BENCHMARK(BM_IntervalStab)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oLogN);

// The same stabs kept to a window of 1000 segments in the middle: the data
// touched stays in the CPU caches, so the growth left is the search's own.
void BM_IntervalStabHot(benchmark::State& state) {
  const iv::IntervalIndex& ix = index_of(state.range(0));
  const uint64_t mid = 10 * static_cast<uint64_t>(state.range(0)) / 2 - 5000;
  std::vector<Nat> points;
  for (uint64_t x : random_below(10000, 6)) points.emplace_back(mid + x);
  std::vector<uint64_t> out;
  out.reserve(64);
  for (auto _ : state) {
    for (const Nat& u : points) {
      out.clear();
      ix.stab(u, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  per_op(state);
}
BENCHMARK(BM_IntervalStabHot)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oLogN);

void BM_IntervalFirstCovered(benchmark::State& state) {
  const iv::IntervalIndex& ix = index_of(state.range(0));
  std::vector<Nat> points;
  for (uint64_t x : random_below(10 * static_cast<uint64_t>(state.range(0)), 2)) points.emplace_back(x);
  for (auto _ : state) {
    for (const Nat& u : points) {
      auto r = ix.first_covered_from(u);
      benchmark::DoNotOptimize(r);
    }
  }
  per_op(state);
}
BENCHMARK(BM_IntervalFirstCovered)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oLogN);

// n cached payloads (one shared buffer), offsets spread over the file.
bc::BlockCache& cache_of(int64_t n) {
  static std::map<int64_t, std::unique_ptr<bc::BlockCache>> built;
  auto& c = built[n];
  if (!c) {
    c = std::make_unique<bc::BlockCache>();
    auto payload = std::make_shared<const std::vector<uint8_t>>(4000, 1);
    for (uint64_t i = 0; i < static_cast<uint64_t>(n); ++i) c->insert(8192 + 4096 * i, payload, ~uint64_t{0});
  }
  return *c;
}

void BM_BlockCacheHit(benchmark::State& state) {
  bc::BlockCache& c = cache_of(state.range(0));
  std::vector<uint64_t> offs = random_below(static_cast<uint64_t>(state.range(0)), 3);
  for (auto& o : offs) o = 8192 + 4096 * o;
  for (auto _ : state) {
    for (uint64_t o : offs) {
      bc::Payload p = c.get(o);
      benchmark::DoNotOptimize(p.get());
    }
  }
  per_op(state);
}
BENCHMARK(BM_BlockCacheHit)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oLogN);

void BM_VerifiedContains(benchmark::State& state) {
  bc::VerifiedSet v;
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  for (uint64_t i = 0; i < n; ++i) v.insert(8192 + 4096 * i);  // 256 marks per chunk: sorted lists
  std::vector<uint64_t> offs = random_below(n, 4);
  for (auto& o : offs) o = 8192 + 4096 * o;
  for (auto _ : state) {
    for (uint64_t o : offs) benchmark::DoNotOptimize(v.contains(o));
  }
  per_op(state);
}
BENCHMARK(BM_VerifiedContains)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oLogN);

// A handle's read of a cached block: lock, hit, release with the recount.
struct Caches {
  bc::BlockCache block;
  uint64_t accounted_bytes() const { return block.bytes_used() + block.verified_set().bytes(); }
  uint64_t shrink(uint64_t need) { return block.evict_to(block.bytes_used() - std::min(need, block.bytes_used())); }
};

void BM_GuardedHit(benchmark::State& state) {
  static mp::Pot pot;
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  auto set = std::make_shared<mp::CacheSetOf<Caches>>();
  pot.register_set(set, ~uint64_t{0}, std::nullopt);
  {
    mp::CacheGuard g(*set);
    auto payload = std::make_shared<const std::vector<uint8_t>>(4000, 1);
    for (uint64_t i = 0; i < n; ++i) g->block.insert(8192 + 4096 * i, payload, ~uint64_t{0});
  }
  std::vector<uint64_t> offs = random_below(n, 5);
  for (auto& o : offs) o = 8192 + 4096 * o;
  for (auto _ : state) {
    for (uint64_t o : offs) {
      mp::CacheGuard g(*set);
      bc::Payload p = g->block.get(o);
      benchmark::DoNotOptimize(p.get());
    }
  }
  pot.unregister(set, false);
  per_op(state);
}
BENCHMARK(BM_GuardedHit)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oLogN);

// Lock and release alone, with the recount, beside n cached blocks: the
// recount reads running byte counts and does not depend on n.
void BM_GuardRoundTrip(benchmark::State& state) {
  static mp::Pot pot;
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  auto set = std::make_shared<mp::CacheSetOf<Caches>>();
  pot.register_set(set, ~uint64_t{0}, std::nullopt);
  {
    mp::CacheGuard g(*set);
    auto payload = std::make_shared<const std::vector<uint8_t>>(4000, 1);
    for (uint64_t i = 0; i < n; ++i) {
      g->block.mark_verified(bc::BlockFacts{8192 + 4096 * i, i, 4000, 0, 4});
      g->block.insert(8192 + 4096 * i, payload, ~uint64_t{0});
    }
  }
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) {
      mp::CacheGuard g(*set);
      benchmark::DoNotOptimize(&*g);
    }
  }
  pot.unregister(set, false);
  per_op(state);
}
BENCHMARK(BM_GuardRoundTrip)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::o1);

}  // namespace
