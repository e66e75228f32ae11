// Test helpers for reading persisted secondary trees: postings encoded per
// codec, a tree written with the tree writer into a database and registered
// as the open would register it, random index values of every key tag, and
// the brute-force sorted key list a tree is checked against.
//
// Only for tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/payload_codec.h"
#include "engine/index/posting_codec.h"
#include "engine/index/secindex_key.h"
#include "engine/index/secindex_page.h"
#include "engine/index/sectree.h"
#include "engine/index/state.h"
#include "engine/index/tree_build_testutil.h"
#include "engine/schema/db.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/storage/format.h"
#include "engine/value/nat.h"
#include "engine/value/val.h"
#include "testing/testing.h"

namespace orvdb::db::index::sectree_test {

using Bytes = std::vector<uint8_t>;
using nat::Nat;
using val::Val;

using lifecycle_test::outcome;

// A fresh database with the index layer's entries registered, and the count
// of secondary pages decoded into its caches.
struct TreeDbFx {
  orvtest::TempDir dir;
  Db::Handle db;

  TreeDbFx() {
    register_hooks();
    db = lifecycle_test::create_db(dir);
  }
  uint64_t page_loads() {
    CacheGuard g(*db->caches);
    return g->sec_page_loads;
  }
};

// One leaf entry of a tree to write: its value, key and posting.
struct Leaf {
  Val value;
  Bytes key;
  std::vector<Nat> us;  // ascending
  uint8_t codec = kCodecU32;
};

// The payload of an ascending u list under a plain codec (0, 4 or 8).
inline Bytes payload_of(const std::vector<Nat>& us, uint8_t codec) {
  Bytes out;
  if (codec == kCodecBigU) return encode_big_posting(us).value();
  const size_t width = codec == kCodecU32 ? 4 : 8;
  for (const Nat& u : us) {
    const uint64_t v = u.small();
    for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return out;
}

// Writes the leaves (in key order) as one tree and its root block; returns
// the root block's header facts, as the open hands them to registration.
inline Result<BlockInfo> write_tree(Db& db, uint64_t index_id, uint8_t lane, uint64_t source,
                                    const std::vector<Leaf>& leaves) {
  secindex::SecWriter w(index_id, lane);
  for (const Leaf& l : leaves) {
    const Bytes payload = payload_of(l.us, l.codec);
    ORV_TRY(w.add(db, l.key, l.us.size(), l.codec, payload));
  }
  ORV_ASSIGN(ClosedTree tree, close_tree(db, std::move(w), source, lane));
  return tree.root;
}

// write_tree, then registration; the registered handle.
inline Result<SecondaryMeta> write_registered(Db& db, uint64_t index_id, uint8_t lane, uint64_t source,
                                              const std::vector<Leaf>& leaves) {
  ORV_ASSIGN(BlockInfo info, write_tree(db, index_id, lane, source, leaves));
  ORV_TRY(parse_secondary_directory(db, info));
  return *secondary_meta(db, index_id, lane);
}

// Leaves of the given values with one-u postings (u = position + 1, codec
// 4), sorted by key; values that cannot be keys or repeat an earlier key
// are dropped.
inline std::vector<Leaf> sorted_leaves(std::vector<Leaf> leaves) {
  std::vector<Leaf> kept;
  for (Leaf& l : leaves) {
    if (l.key.empty()) {
      auto k = secindex::encode_key_vec(l.value);
      if (!k) continue;
      l.key = std::move(*k);
    }
    kept.push_back(std::move(l));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Leaf& a, const Leaf& b) { return secindex::cmp_keys(a.key, b.key) < 0; });
  std::vector<Leaf> out;
  for (Leaf& l : kept) {
    if (!out.empty() && secindex::cmp_keys(out.back().key, l.key) == 0) continue;
    out.push_back(std::move(l));
  }
  return out;
}

inline std::vector<Leaf> leaves_of(const std::vector<Val>& values) {
  std::vector<Leaf> leaves;
  for (size_t i = 0; i < values.size(); ++i) leaves.push_back(Leaf{values[i], {}, {Nat(i + 1)}, kCodecU32});
  return sorted_leaves(std::move(leaves));
}

// Random values of every key tag.
class ValueGen {
 public:
  explicit ValueGen(uint64_t seed) : rng_(seed) {}

  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

  std::string text(size_t max_len) {
    static const char* const kPieces[] = {"a", "b", "z", "ab", "é", "ß", "日", "😀", " ", "0"};
    std::string s;
    const size_t n = below(max_len + 1);
    while (s.size() < n) s += kPieces[below(10)];
    return s;
  }

  Val scalar() {
    switch (below(12)) {
      case 0: return Val();
      case 1: return Val(below(2) == 1);
      case 2:
      case 3: return Val(static_cast<int64_t>(below(2001)) - 1000);
      case 4: {
        // Beyond 64 bits, either sign.
        big::BigInt b = big::BigInt::from_u64(rng_()).shl(static_cast<unsigned>(below(40) + 1));
        if (below(2)) b = -b;
        return Val::from_bigint(std::move(b));
      }
      case 5: return Val(static_cast<double>(static_cast<int64_t>(below(2001)) - 1000));  // may equal an Int
      case 6: return Val((static_cast<double>(below(1u << 20)) - 524288.0) / 1024.0);
      case 7: {
        static const double kOdd[] = {0.0,  -0.0, std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(), std::nan(""), 1e300, -1e-300};
        return Val(kOdd[below(7)]);
      }
      case 8:
      case 9: return Val(text(12));
      case 10: {
        Bytes b(below(6));
        for (auto& x : b) x = static_cast<uint8_t>(below(256));
        return Val(std::move(b));
      }
      default: return Val(static_cast<int64_t>(below(50)));
    }
  }

  // Lists and Dicts of numbers, texts and nested lists (JSON keys).
  Val json() {
    auto item = [&]() -> Val {
      switch (below(5)) {
        case 0: return Val(static_cast<int64_t>(below(5)));
        case 1: return Val(static_cast<double>(below(5)));  // 1.0 beside 1
        case 2: return Val(text(3));
        case 3: return Val(below(2) == 1);
        default: return Val(val::List{Val(static_cast<int64_t>(below(3)))});
      }
    };
    if (below(2)) {
      val::List l;
      for (uint64_t i = below(3); i > 0; --i) l.push_back(item());
      return Val(std::move(l));
    }
    Val d = Val::dict();
    for (uint64_t i = below(3); i > 0; --i) d.set(text(2), item());
    return d;
  }

  Val any() { return below(5) == 0 ? json() : scalar(); }

  // An ascending posting for the codec: mostly a few u, sometimes enough
  // to be written into a chunk.
  std::vector<Nat> posting(uint8_t codec) {
    const uint64_t r = below(20);
    const size_t n = r < 16 ? 1 + below(3) : r < 19 ? 20 + below(80) : 300 + below(1500);
    std::vector<Nat> us;
    Nat u(below(1000) + 1);
    for (size_t i = 0; i < n; ++i) {
      us.push_back(u);
      const uint64_t step = 1 + below(codec == kCodecU32 ? 1000 : 1ull << 40);
      u = Nat::add_u64(u, step);
      if (codec == kCodecU32 && u.small() > 0xffffffffull) break;
    }
    if (codec == kCodecBigU && below(3) == 0) {
      // Beyond 64 bits.
      us.push_back(Nat::from_big(big::BigInt::from_u64(~uint64_t{0}).shl(8)));
    }
    return us;
  }

  uint8_t codec() {
    static const uint8_t kCodecs[] = {kCodecU32, kCodecU64, kCodecBigU};
    return kCodecs[below(3)];
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

}  // namespace orvdb::db::index::sectree_test
