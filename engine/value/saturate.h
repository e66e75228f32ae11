// Saturating arithmetic on unsigned 64-bit counts and offsets: a sum or
// product that would wrap is the largest value instead.
#pragma once

#include <cstdint>
#include <limits>

namespace orvdb {

inline uint64_t sat_add(uint64_t a, uint64_t b) noexcept {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

inline uint64_t sat_mul(uint64_t a, uint64_t b) noexcept {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

}  // namespace orvdb
