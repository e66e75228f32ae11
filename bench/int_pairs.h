// The (Int key, u) pairs the index-tree benchmarks share: n ascending Int
// keys with 1 to 8 u each, every u from 1 to the total in exactly one key
// (a random assignment from a fixed seed), u ascending within each key.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace orvbench {

struct IntPairs {
  std::vector<int64_t> keys;     // ascending
  std::vector<uint32_t> starts;  // keys[i] owns us[starts[i] .. starts[i + 1])
  std::vector<uint32_t> us;      // ascending within each key

  explicit IntPairs(uint64_t n) {
    std::mt19937_64 rng(1);
    keys.reserve(n);
    starts.reserve(n + 1);
    int64_t k = -static_cast<int64_t>(n);
    uint32_t total = 0;
    for (uint64_t i = 0; i < n; ++i) {
      k += 1 + static_cast<int64_t>(rng() % 5);
      keys.push_back(k);
      starts.push_back(total);
      total += 1 + static_cast<uint32_t>(rng() % 8);
    }
    starts.push_back(total);
    us.resize(total);
    for (uint32_t i = 0; i < total; ++i) us[i] = i + 1;
    std::shuffle(us.begin(), us.end(), rng);
    for (uint64_t i = 0; i < n; ++i) std::sort(us.begin() + starts[i], us.begin() + starts[i + 1]);
  }
};

}  // namespace orvbench
