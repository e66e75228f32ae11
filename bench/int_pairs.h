// The (Int key, u) pairs the index-tree benchmarks share: n ascending Int
// keys with 1 to 8 u each, every u from 1 to the total in exactly one key
// (a random assignment from a fixed seed), u ascending within each key;
// and the secondary tree of those pairs (codec-4 payloads).
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/index/payload_codec.h"
#include "engine/index/secindex_key.h"
#include "engine/index/secindex_page.h"
#include "engine/storage/format.h"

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

// Writes the tree of the pairs (index `index_id`, lane 0, source 0) and
// returns its unwritten root.
inline orvdb::Result<orvdb::db::secindex::SecFinish> write_u32_tree(orvdb::db::StorageDb& db, const IntPairs& in,
                                                                    uint64_t index_id) {
  using namespace orvdb;
  db::secindex::SecWriter w(index_id, 0);
  std::vector<uint8_t> key;
  std::vector<uint8_t> payload;
  for (size_t i = 0; i < in.keys.size(); ++i) {
    key.clear();
    ORV_TRY(db::secindex::encode_key(val::Val(in.keys[i]), key));
    payload.clear();
    for (uint32_t j = in.starts[i]; j < in.starts[i + 1]; ++j) {
      uint8_t b[4];
      format::put_u32(b, in.us[j]);
      payload.insert(payload.end(), b, b + 4);
    }
    ORV_TRY(w.add(db, key, in.starts[i + 1] - in.starts[i], db::index::kCodecU32, payload));
  }
  return std::move(w).finish(db, 0);
}

}  // namespace orvbench
