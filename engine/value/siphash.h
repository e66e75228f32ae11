// The SipHash-1-3 state shared by the process's keyed value hash and the
// verification's fingerprint (zero key): one round per 8-byte word, three at
// the end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvdb::siphash {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  uint64_t v0 = 0x736f6d6570736575ULL;
  uint64_t v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL;
  uint64_t v3 = 0x7465646279746573ULL;

  static State keyed(uint64_t k0, uint64_t k1) {
    State s;
    s.v0 ^= k0;
    s.v1 ^= k1;
    s.v2 ^= k0;
    s.v3 ^= k1;
    return s;
  }
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // `last` is the final word (length byte and the tail).
  uint64_t finish(uint64_t last) {
    absorb(last);
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace orvdb::siphash
