// Word-sized Nat arithmetic and the varint readers and writers.
//
// Each benchmark runs over a batch of kBatch values; the "per_op" counter is
// the time per single operation.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "engine/value/nat.h"
#include "engine/value/varint.h"

namespace {

using orvdb::nat::Nat;

// One benchmark iteration is a whole pass over the batch, so the cost of the state loop is spread
// over 1024 operations instead of being added to each.
constexpr size_t kBatch = 1024;

void per_op(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  // The rate flag multiplies 1024 by the iteration count and divides by the elapsed time; kInvert
  // turns operations per second into seconds per operation. A pass of 2.048 us thus reports 2 ns.
  state.counters["per_op"] =
      benchmark::Counter(static_cast<double>(kBatch), benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

// Operands of arithmetic: mostly counters and coordinates, some full words.
std::vector<Nat> small_operands(uint64_t seed, bool nonzero) {
  // A fixed seed gives the same operands in each run, so results stay comparable between builds.
  std::mt19937_64 rng(seed);
  std::vector<Nat> v;
  for (size_t i = 0; i < kBatch; ++i) {
    // The shift is 0 to 63, always valid for a 64-bit word, and spreads the bit lengths: a shift
    // of 56 leaves a value below 256, a shift of 0 a full word.
    uint64_t x = rng() >> (rng() % 64);
    // The shift can leave 0, which a divisor must not be.
    if (nonzero && x == 0) x = 1;
    v.emplace_back(x);
  }
  return v;
}

// A realistic spread of varint sizes: lengths and counters dominate.
std::vector<uint64_t> varint_mix(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> v;
  for (size_t i = 0; i < kBatch; ++i) {
    unsigned r = static_cast<unsigned>(rng() % 100);
    // The thresholds are cumulative: 55% of the draws take the first branch, 25% the second, 12%
    // the third and the remaining 8% the last.
    if (r < 55)
      v.push_back(rng() % 128);  // 1 byte
    else if (r < 80)
      v.push_back(128 + rng() % (16384 - 128));  // 2 bytes
    else if (r < 92)
      v.push_back(rng() >> 32);  // up to 5 bytes
    else
      v.push_back(rng());  // up to 10 bytes
  }
  return v;
}

void BM_NatAdd(benchmark::State& state) {
  auto a = small_operands(1, false), b = small_operands(2, false);
  // Halved operands are below 2^63, so the largest sum is 2^64 - 2.
  for (auto& x : a) x = Nat(x.small() >> 1);  // keep sums in one word
  for (auto& x : b) x = Nat(x.small() >> 1);
  for (auto _ : state)
    for (size_t i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(Nat::add(a[i], b[i]));
  per_op(state);
}
BENCHMARK(BM_NatAdd);

void BM_NatMul(benchmark::State& state) {
  auto a = small_operands(3, false), b = small_operands(4, false);
  // Both factors are below 2^32; the largest product, (2^32 - 1)^2, still fits one word.
  for (auto& x : a) x = Nat(x.small() >> 32);  // products stay below 2^64
  for (auto& x : b) x = Nat(x.small() >> 32);
  for (auto _ : state)
    for (size_t i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(Nat::mul(a[i], b[i]));
  per_op(state);
}
BENCHMARK(BM_NatMul);

void BM_NatDivRem(benchmark::State& state) {
  // Only the divisors are forced to be nonzero; a dividend may be 0.
  auto a = small_operands(5, false), b = small_operands(6, true);
  for (auto _ : state)
    for (size_t i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(Nat::div_rem(a[i], b[i]));
  per_op(state);
}
BENCHMARK(BM_NatDivRem);

void BM_NatCmp(benchmark::State& state) {
  auto a = small_operands(7, false), b = small_operands(8, false);
  for (auto _ : state) {
    // Summing the outcomes makes every comparison count towards one value, so a single
    // DoNotOptimize per pass suffices.
    int less = 0;
    for (size_t i = 0; i < kBatch; ++i) less += Nat::cmp(a[i], b[i]) < 0;
    benchmark::DoNotOptimize(less);
  }
  per_op(state);
}
BENCHMARK(BM_NatCmp);

void BM_PutVu64(benchmark::State& state) {
  auto v = varint_mix(9);
  std::vector<uint8_t> out;
  // Ten bytes is the longest varint of a 64-bit value, and clear() keeps the capacity, so the
  // timed loop doesn't reallocate.
  out.reserve(kBatch * 10);
  for (auto _ : state) {
    out.clear();
    for (uint64_t x : v) orvdb::nat::put_vu64(out, x);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  per_op(state);
  // The buffer still holds the last pass, so its size is that of one batch.
  state.counters["bytes_per_value"] = static_cast<double>(out.size()) / kBatch;
}
BENCHMARK(BM_PutVu64);

void BM_NatPutVuSmall(benchmark::State& state) {
  // Seed 9 again, for the same values as BM_PutVu64; the conversion to Nat stays outside the
  // timing.
  auto raw = varint_mix(9);
  std::vector<Nat> v(raw.begin(), raw.end());
  std::vector<uint8_t> out;
  out.reserve(kBatch * 10);
  for (auto _ : state) {
    out.clear();
    for (const Nat& x : v) x.put_vu(out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  per_op(state);
}
BENCHMARK(BM_NatPutVuSmall);

std::vector<uint8_t> encoded_mix() {
  std::vector<uint8_t> buf;
  for (uint64_t x : varint_mix(9)) orvdb::nat::put_vu64(buf, x);
  return buf;
}

void BM_GetVuU64(benchmark::State& state) {
  auto buf = encoded_mix();
  std::span<const uint8_t> in(buf);
  for (auto _ : state) {
    // Each pass decodes from the start of the buffer, which holds exactly kBatch varints.
    size_t pos = 0;
    uint64_t sum = 0;
    for (size_t i = 0; i < kBatch; ++i) sum += *orvdb::nat::get_vu_u64(in, pos, "bench");
    benchmark::DoNotOptimize(sum);
  }
  per_op(state);
}
BENCHMARK(BM_GetVuU64);

void BM_GetVuSmall(benchmark::State& state) {
  auto buf = encoded_mix();
  std::span<const uint8_t> in(buf);
  for (auto _ : state) {
    size_t pos = 0;
    uint64_t sum = 0;
    // small() fits here because every encoded value came from a uint64_t.
    for (size_t i = 0; i < kBatch; ++i) sum += orvdb::nat::get_vu(in, pos)->small();
    benchmark::DoNotOptimize(sum);
  }
  per_op(state);
}
BENCHMARK(BM_GetVuSmall);

// Values of 2^64 to 2^200 (global v positions and the like): the long path.
void BM_GetVuBig(benchmark::State& state) {
  std::mt19937_64 rng(10);
  std::vector<uint8_t> buf;
  for (size_t i = 0; i < kBatch; ++i) {
    // Setting the low bit rules out 0, and the shift is 64 to 200, so the smallest possible value
    // is 2^64.
    orvdb::big::BigInt b = orvdb::big::BigInt::from_u64(rng() | 1).shl(64 + static_cast<unsigned>(rng() % 137));
    orvdb::nat::put_vu_big(buf, b);
  }
  std::span<const uint8_t> in(buf);
  for (auto _ : state) {
    size_t pos = 0;
    size_t big = 0;
    for (size_t i = 0; i < kBatch; ++i) big += orvdb::nat::get_vu(in, pos)->is_big();
    benchmark::DoNotOptimize(big);
  }
  per_op(state);
}
BENCHMARK(BM_GetVuBig);

}  // namespace
