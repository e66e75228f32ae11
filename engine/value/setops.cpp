/*
 * Builds the union or intersection of two ascending lists as a new vector, walking both with one
 * index each. The intersection bisects the longer list instead once it has more than 16 times the
 * entries of the shorter. Both rely on ascending input and do not check it.
 */
#include "engine/value/setops.h"

#include <algorithm>

namespace orvdb::setops {

using nat::Nat;

std::vector<Nat> union_sorted(std::span<const Nat> a, std::span<const Nat> b) {
  std::vector<Nat> out;
  out.reserve(a.size() + b.size());
  // Values arrive in ascending order, so comparing with the last one written finds every repeat.
  auto take = [&out](const Nat& x) {
    if (out.empty() || out.back() != x) out.push_back(x);
  };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (Nat::cmp(b[j], a[i]) < 0)
      take(b[j++]);
    else
      take(a[i++]);  // equal heads: the left one first
  }
  for (; i < a.size(); ++i) take(a[i]);
  for (; j < b.size(); ++j) take(b[j]);
  return out;
}

std::vector<Nat> intersect_sorted(std::span<const Nat> a, std::span<const Nat> b) {
  std::span<const Nat> small = a.size() <= b.size() ? a : b;
  std::span<const Nat> large = a.size() <= b.size() ? b : a;
  std::vector<Nat> out;
  if (small.empty()) return out;
  out.reserve(small.size());

  // 16 * m cannot overflow for any list that fits in memory.
  if (16 * small.size() >= large.size()) {
    size_t i = 0, j = 0;
    while (i < small.size() && j < large.size()) {
      auto c = Nat::cmp(small[i], large[j]);
      if (c == 0) {
        out.push_back(small[i]);
        ++i;
        ++j;
      } else if (c < 0) {
        ++i;
      } else {
        ++j;
      }
    }
    return out;
  }

  auto pos = large.begin();
  for (const Nat& x : small) {
    pos = std::lower_bound(pos, large.end(), x, [](const Nat& e, const Nat& k) { return Nat::cmp(e, k) < 0; });
    if (pos == large.end()) break;
    if (*pos == x) {
      out.push_back(x);
      // Stepping past the match uses up that copy, so {7, 7} matches twice only if the longer list
      // holds two 7s.
      ++pos;
    }
  }
  return out;
}

}  // namespace orvdb::setops
