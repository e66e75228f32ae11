/*
 * Checks union and intersection of ascending lists, first on small hand-written cases and then on
 * random lists against the standard library's set algorithms. Results are compared as printed
 * text, so a failure shows both lists in full. Inputs are also swapped in the intersection and
 * hand-written union checks, since the order of the arguments must not change the result.
 */
#include "engine/value/setops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace orvdb::setops {
namespace {

using nat::Nat;

std::vector<Nat> V(std::initializer_list<uint64_t> xs) { return std::vector<Nat>(xs.begin(), xs.end()); }
// For values from 2^64 up, which no uint64_t can hold.
Nat pow2(unsigned n) { return Nat::from_big(big::BigInt(1).shl(n)); }

std::string show(const std::vector<Nat>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i].to_string();
  return s + "]";
}

TEST(SetOps, Union) {
  struct Case {
    std::vector<Nat> a, b, want;
  } cases[] = {
      {V({1, 3, 5}), V({2, 3, 6}), V({1, 2, 3, 5, 6})},
      {V({}), V({4, 7}), V({4, 7})},
      {V({4, 7}), V({}), V({4, 7})},
      {V({}), V({}), V({})},
      // Repeats within one input are written once.
      {V({1, 1, 2, 2}), V({2, 2, 3}), V({1, 2, 3})},
      {{Nat(UINT64_MAX), pow2(64), pow2(100)}, {Nat(5), pow2(64)}, {Nat(5), Nat(UINT64_MAX), pow2(64), pow2(100)}},
  };
  for (const auto& c : cases) {
    auto got = union_sorted(c.a, c.b);
    EXPECT_EQ(show(got), show(c.want)) << show(c.a) << " | " << show(c.b);
    EXPECT_EQ(show(union_sorted(c.b, c.a)), show(c.want));
  }
}

// With 100 entries on one side, lists of up to six entries take the bisection, as 16 * 6 = 96 is
// still below 100.
TEST(SetOps, IntersectBothWays) {
  std::vector<Nat> hundred;
  for (uint64_t i = 1; i <= 100; ++i) hundred.emplace_back(i);
  struct Case {
    std::vector<Nat> a, b, want;
  } cases[] = {
      // 16 * 1 < 100: bisection.
      {V({2}), hundred, V({2})},
      {V({0, 50, 101}), hundred, V({50})},
      {V({100}), hundred, V({100})},
      // Merge.
      {V({1, 2, 3}), V({2, 3, 4}), V({2, 3})},
      {V({}), V({1}), V({})},
      {V({1, 2}), V({3, 4}), V({})},
      // Multiset: a value appears as often as in both lists.
      {V({2, 2, 2}), V({1, 2, 2, 3}), V({2, 2})},
      {V({7, 7}), [] {
         // Twenty 5s, then twenty 7s: 16 * 2 = 32 is below 40, so this case checks repeats on the
         // bisection path.
         std::vector<Nat> v;
         for (uint64_t i = 0; i < 40; ++i) v.emplace_back(i < 20 ? 5 : 7);
         return v;
       }(),
       V({7, 7})},
      {{pow2(64), pow2(70)}, {Nat(3), pow2(64), pow2(65), pow2(70)}, {pow2(64), pow2(70)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(intersect_sorted(c.a, c.b)), show(c.want)) << show(c.a);
    EXPECT_EQ(show(intersect_sorted(c.b, c.a)), show(c.want)) << show(c.a) << " (swapped)";
  }
}

// The bisection and the merge must agree on every input; the ratio of
// lengths picks the way, so sweep across the threshold of 16.
TEST(SetOps, IntersectAgreesWithReference) {
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 300; ++round) {
    size_t m = rng() % 12;
    size_t big_n = rng() % 400;
    // A small range forces repeats within and across the lists; at 1 every entry is 0.
    uint64_t range = 1 + rng() % 300;
    auto make = [&](size_t n) {
      std::vector<uint64_t> xs(n);
      for (auto& x : xs) x = rng() % range;
      std::sort(xs.begin(), xs.end());
      return xs;
    };
    std::vector<uint64_t> a = make(m), b = make(big_n), want;
    // std::set_intersection keeps the smaller of the two counts of a value, the same multiset rule
    // as intersect_sorted.
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
    std::vector<Nat> na(a.begin(), a.end()), nb(b.begin(), b.end()), nw(want.begin(), want.end());
    ASSERT_EQ(show(intersect_sorted(na, nb)), show(nw)) << "round " << round;
    ASSERT_EQ(show(intersect_sorted(nb, na)), show(nw)) << "round " << round;

    std::vector<uint64_t> u;
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(u));
    // std::set_union keeps the larger count of a value, so repeats must go before comparing with
    // union_sorted.
    u.erase(std::unique(u.begin(), u.end()), u.end());
    ASSERT_EQ(show(union_sorted(na, nb)), show(std::vector<Nat>(u.begin(), u.end()))) << "round " << round;
  }
}

}  // namespace
}  // namespace orvdb::setops
