// Test helpers shared by the value tests: numbers at the edges and small
// value builders.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <utility>

#include "engine/value/bigint.h"
#include "engine/value/val.h"

namespace orvdb::value_test {

inline constexpr uint64_t kMax = UINT64_MAX;
inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline big::BigInt pow2(unsigned n) { return big::BigInt(1).shl(n); }

// A BigInt variant holding a value inside the 64-bit range, which readers
// must accept as the same number.
inline val::Val raw_bigint(int64_t v) {
  val::Val out;
  out.repr() = big::BigInt(v);
  return out;
}

// A dict with the pairs in the given order (the keys are distinct).
inline val::Val dict(std::initializer_list<std::pair<const char*, val::Val>> pairs) {
  val::Val d = val::Val::dict();
  for (const auto& [k, v] : pairs) d.set(std::string_view(k), v);
  return d;
}

}  // namespace orvdb::value_test
