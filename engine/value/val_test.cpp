/*
 * Checks how values are built, edited, read and compared, mostly at the points where one
 * representation gives way to another. Integers are tried on both sides of the signed 64-bit edge,
 * and floats next to integers that a double cannot hold. Equality and order run through tables of
 * cases whose failure messages print both operands in their Python-style form. Each test builds
 * its own values, so none depends on the order of the runs.
 */
#include "engine/value/val.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/value/value_testutil.h"

namespace orvdb::val {
namespace {

using big::BigInt;

// A quiet NaN, for the cases where comparison must be unordered and truthiness must still be true.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using value_test::dict;
using value_test::kInf;
using value_test::pow2;
using value_test::raw_bigint;

// Dereferences the parse result without checking it, so the text must be a valid decimal number.
BigInt big(const char* dec) { return *BigInt::parse_decimal(dec); }

// Copies the keys in stored order, which lets the tests compare positions as well as membership.
// The value must be a Dict, as the pointer is not checked.
std::vector<std::string> keys(const Val& d) {
  std::vector<std::string> out;
  for (const auto& [k, v] : *d.if_dict()) out.push_back(k);
  return out;
}

TEST(ValConstruct, IntegersAreCanonicalAtThe64BitEdges) {
  // The edges are held in 128 bits so that max + 1 and min - 1 below do not overflow.
  const __int128 min = INT64_MIN, max = INT64_MAX;
  EXPECT_TRUE(Val::int_(min).is_int());
  EXPECT_EQ(*Val::int_(min).if_int(), INT64_MIN);
  EXPECT_TRUE(Val::int_(max).is_int());
  Val above = Val::int_(max + 1);
  // ASSERT rather than EXPECT, because the next line dereferences a pointer that is null for any
  // other kind.
  ASSERT_TRUE(above.is_bigint());
  EXPECT_EQ(*above.if_bigint(), pow2(63));
  Val below = Val::int_(min - 1);
  ASSERT_TRUE(below.is_bigint());
  EXPECT_EQ(*below.if_bigint(), -pow2(63) - BigInt(1));

  // -2^63 still fits although +2^63 does not: the signed range has one more value below zero than
  // above.
  EXPECT_TRUE(Val::from_bigint(-pow2(63)).is_int());
  EXPECT_EQ(*Val::from_bigint(-pow2(63)).if_int(), INT64_MIN);
  EXPECT_TRUE(Val::from_bigint(pow2(63) - BigInt(1)).is_int());
  Val neg = Val::from_bigint(-pow2(63) - BigInt(1));
  ASSERT_TRUE(neg.is_bigint());
  EXPECT_LT(neg.if_bigint()->sign(), 0);
  EXPECT_TRUE(Val::from_bigint(pow2(63)).is_bigint());
  EXPECT_TRUE(Val::from_bigint(BigInt(5)).is_int());

  EXPECT_TRUE(Val(static_cast<unsigned long long>(INT64_MAX)).is_int());
  // Goes through int_ instead of a plain cast, which would have made this -1.
  EXPECT_TRUE(Val(static_cast<unsigned long long>(UINT64_MAX)).is_bigint());
}

TEST(ValConstruct, NatAtTheSignedEdge) {
  EXPECT_TRUE(Val::nat(nat::Nat(uint64_t(INT64_MAX))).is_int());
  // One past the signed maximum still fits a uint64_t, so this catches a test that looks only at
  // whether the Nat is small.
  Val v = Val::nat(nat::Nat(uint64_t(INT64_MAX) + 1));
  ASSERT_TRUE(v.is_bigint());
  EXPECT_EQ(*v.if_bigint(), pow2(63));
  Val w = Val::nat(nat::Nat::from_big(pow2(64)));
  ASSERT_TRUE(w.is_bigint());
  EXPECT_EQ(*w.if_bigint(), pow2(64));
  nat::Nat seven(7);
  EXPECT_EQ(Val(seven), Val(7));
  EXPECT_TRUE(Val::opt_nat(nullptr).is_none());
  EXPECT_EQ(Val::opt_nat(&seven), Val(7));
}

// Changes a text and a nested dictionary through the copy, then reads both through the source.
// Storage shared at either level would show.
TEST(ValConstruct, CopiesAreDeep) {
  Val a = Val(List{Val("x"), dict({{"k", Val(1)}})});
  Val b = a;
  (*b.if_list())[0] = Val("y");
  (*b.if_list())[1].set("k", Val(2));
  EXPECT_EQ(*(*a.if_list())[0].if_str(), "x");
  EXPECT_EQ(*(*a.if_list())[1].get("k"), Val(1));
}

TEST(ValDict, SetKeepsPositionAndAppendsNewKeys) {
  Val d = dict({{"a", Val(1)}, {"b", Val(2)}, {"c", Val(3)}});
  d.set("b", Val("two"));
  EXPECT_EQ(keys(d), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(*d.get("b"), Val("two"));
  d.set(std::string("d"), Val(4));
  EXPECT_EQ(keys(d), (std::vector<std::string>{"a", "b", "c", "d"}));

  // On a List, set must leave the contents alone, and key lookups on other kinds must answer false
  // instead of failing.
  Val l = Val(List{Val(1)});
  l.set("a", Val(1));
  EXPECT_EQ(l, Val(List{Val(1)}));
  EXPECT_FALSE(l.contains_key("a"));
  EXPECT_FALSE(Val("a").contains_key("a"));
}

// Takes out the first key, so that both remaining pairs have to shift and their order is put to
// the test.
TEST(ValDict, RemoveKeepsTheOrderOfTheRest) {
  Val d = dict({{"a", Val(1)}, {"b", Val(2)}, {"c", Val(3)}});
  std::optional<Val> got = d.remove("a");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Val(1));
  EXPECT_EQ(keys(d), (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(d.remove("zz").has_value());
  EXPECT_EQ(keys(d), (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(Val(List{}).remove("b").has_value());
}

TEST(ValDict, KeysCompareByExactBytes) {
  Val d = dict({{"é", Val(1)}});  // precomposed
  // An e followed by a combining accent looks the same but has other bytes. No Unicode
  // normalization or case folding takes place.
  EXPECT_FALSE(d.contains_key("e\xCC\x81"));
  EXPECT_FALSE(d.contains_key("É"));
  EXPECT_TRUE(d.contains_key("é"));
  // Writing through the pointer changes the stored pair itself, as the lookup afterwards shows.
  Val* slot = d.get_mut("é");
  ASSERT_NE(slot, nullptr);
  *slot = Val(5);
  EXPECT_EQ(*d.get("é"), Val(5));
  EXPECT_EQ(Val(3).get_mut("é"), nullptr);
}

// Bools count as integers in each accessor, while floats and texts are not converted, however
// integral they look.
TEST(ValAccess, AsI64AndAsNat) {
  EXPECT_EQ(Val(true).as_i64(), 1);
  EXPECT_EQ(Val(false).as_i64(), 0);
  EXPECT_EQ(Val(-7).as_i64(), -7);
  EXPECT_EQ(raw_bigint(9).as_i64(), 9);
  EXPECT_EQ(Val::from_bigint(pow2(63)).as_i64(), std::nullopt);
  EXPECT_EQ(Val(3.0).as_i64(), std::nullopt);
  EXPECT_EQ(Val("3").as_i64(), std::nullopt);
  EXPECT_EQ(Val().as_i64(), std::nullopt);

  EXPECT_EQ(Val(-1).as_nat(), std::nullopt);
  EXPECT_EQ(Val(false).as_nat(), nat::Nat(0));
  EXPECT_EQ(Val(true).as_nat(), nat::Nat(1));
  EXPECT_EQ(Val::from_bigint(pow2(64)).as_nat(), nat::Nat::from_big(pow2(64)));
  // A negative number has no Nat, and that must hold for the big form as well as for the small one
  // above.
  EXPECT_EQ(Val::from_bigint(-pow2(64)).as_nat(), std::nullopt);
  EXPECT_EQ(Val(1.0).as_nat(), std::nullopt);

  EXPECT_EQ(Val(true).as_bigint(), BigInt(1));
  EXPECT_EQ(Val::from_bigint(pow2(70)).as_bigint(), pow2(70));
  EXPECT_EQ(Val(2.0).as_bigint(), std::nullopt);

  EXPECT_TRUE(Val(true).as_number().has_value());
  EXPECT_FALSE(Val(true).as_number()->is_float());
  EXPECT_TRUE(Val(0.5).as_number()->is_float());
  EXPECT_FALSE(Val("1").as_number().has_value());
  EXPECT_FALSE(Val(List{}).as_number().has_value());
}

// Emptiness decides for texts, bytes and containers, never their contents: "0", a single zero byte
// and a list holding None are all true. Among numbers only zero is false, with either sign and in
// either integer form.
TEST(ValAccess, Truthiness) {
  struct Case {
    Val v;
    bool truthy;
  } cases[] = {
      {Val(), false},
      {Val(true), true},
      {Val(false), false},
      {Val(0), false},
      {Val(-3), true},
      {raw_bigint(0), false},
      {Val::from_bigint(pow2(80)), true},
      {Val(0.0), false},
      {Val(-0.0), false},
      {Val(kNaN), true},
      {Val(1e-300), true},
      {Val(""), false},
      {Val("0"), true},
      {Val(Bytes{}), false},
      {Val(Bytes{0}), true},
      {Val(List{}), false},
      {Val(List{Val()}), true},
      {Val::dict(), false},
      {dict({{"", Val()}}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.is_truthy(), c.truthy) << c.v.py_repr();
}

// Covers numbers equal across kinds, kinds that never mix, and containers that apply the same
// rules to their elements. The pairs near 2^63 and 2^64 would wrongly match if the integer were
// rounded to a double first.
TEST(ValEquality, PythonRules) {
  struct Case {
    Val a, b;
    bool equal;
  } cases[] = {
      {Val(true), Val(1.0), true},
      {Val(true), Val(1), true},
      {Val(false), Val(-0.0), true},
      {Val(0), Val(-0.0), true},
      {Val(1), Val("1"), false},
      {Val(kNaN), Val(kNaN), false},
      {Val(), Val(), true},
      {Val(), Val(false), false},
      {Val(), Val(0), false},
      {Val("a"), Val("a"), true},
      {Val("a"), Val(Bytes{'a'}), false},
      {Val(Bytes{1, 2}), Val(Bytes{1, 2}), true},
      {dict({{"a", Val(1)}, {"b", Val(2)}}), dict({{"b", Val(2)}, {"a", Val(1.0)}}), true},
      {dict({{"a", Val(1)}}), dict({{"a", Val(1)}, {"b", Val(2)}}), false},
      {dict({{"a", Val(1)}}), dict({{"b", Val(1)}}), false},
      {Val(List{Val(1), Val(2)}), Val(List{Val(2), Val(1)}), false},
      {Val(List{Val(1)}), Val(List{Val(1.0)}), true},
      {Val(List{Val(1)}), Val(List{Val(1), Val(1)}), false},
      {Val(List{}), Val::dict(), false},
      {raw_bigint(7), Val(7), true},
      {raw_bigint(7), Val(7.0), true},
      {Val::from_bigint(pow2(63)), Val(9223372036854775808.0), true},
      {Val(INT64_MAX), Val(9223372036854775808.0), false},
      {Val::from_bigint(pow2(64) + BigInt(1)), Val(18446744073709551616.0), false},
      {Val(0.5), Val(0), false},
      {Val(kInf), Val(kInf), true},
  };
  // Each pair is tried both ways round, since dictionary equality walks only the left operand and
  // the numeric comparison has separate branches for a float on either side.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.py_repr() << " == " << c.b.py_repr();
    EXPECT_EQ(c.b == c.a, c.equal) << c.b.py_repr() << " == " << c.a.py_repr();
  }
}

// Both values must be numeric: the optionals are dereferenced unchecked.
std::partial_ordering cmp(const Val& a, const Val& b) { return a.as_number()->partial_cmp(*b.as_number()); }

// Rounding to double would spoil several of these. In the first case 2^53 + 1 would become 2^53
// and tie, where the exact answer is greater.
TEST(ValOrder, ExactNumericOrder) {
  using PO = std::partial_ordering;
  // The rows reach the branches of partial_cmp: two floats, a float on either side, two small
  // integers, a small one against a big one, and two big ones. The float just below -2^63 is 2048
  // away, the spacing of doubles there, and tests the lower range check.
  struct Case {
    Val a, b;
    PO want;
  } cases[] = {
      {Val::int_((__int128{1} << 53) + 1), Val(9007199254740992.0), PO::greater},
      {Val(-1), Val(-0.5), PO::less},
      {Val(5), Val(kInf), PO::less},
      {Val::from_bigint(-pow2(200)), Val(-kInf), PO::greater},
      {Val(1), Val(kNaN), PO::unordered},
      {Val(kNaN), Val(1.0), PO::unordered},
      {Val::from_bigint(pow2(100)), Val(kNaN), PO::unordered},
      {Val(INT64_MAX), Val(9223372036854775808.0), PO::less},
      {Val(INT64_MIN), Val(-9223372036854775808.0), PO::equivalent},
      {Val(INT64_MIN), Val(-9223372036854777856.0), PO::greater},
      {Val::from_bigint(pow2(1023)), Val(std::ldexp(1.0, 1023)), PO::equivalent},
      {Val::from_bigint(pow2(1023) + BigInt(1)), Val(std::ldexp(1.0, 1023)), PO::greater},
      {Val::from_bigint(-pow2(1023) - BigInt(1)), Val(-std::ldexp(1.0, 1023)), PO::less},
      {Val(1e300), Val::from_bigint(pow2(900)), PO::greater},
      {raw_bigint(3), Val(3.5), PO::less},
      {Val(3.5), raw_bigint(3), PO::greater},
      {raw_bigint(-4), Val(-3.5), PO::less},
      {Val(2), raw_bigint(3), PO::less},
      {raw_bigint(3), Val::from_bigint(pow2(64)), PO::less},
      {Val(-2), Val::from_bigint(-pow2(64)), PO::greater},
      {Val::from_bigint(-pow2(64)), Val::from_bigint(-pow2(65)), PO::greater},
      {Val::from_bigint(pow2(65)), Val::from_bigint(pow2(64)), PO::greater},
      {Val(true), Val(0.5), PO::greater},
      {Val(0.1), Val(0.2), PO::less},
      {Val(-0.0), Val(0), PO::equivalent},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmp(c.a, c.b), c.want) << c.a.py_repr() << " vs " << c.b.py_repr();
  }
}

// Calls both overloads directly with the same negative fraction, where truncating toward zero
// instead of taking the floor would turn -0.5 into 0.
TEST(ValOrder, CmpIntFloatBothIntegerForms) {
  EXPECT_EQ(cmp_int_float(int64_t{-1}, -0.5), std::partial_ordering::less);
  EXPECT_EQ(cmp_int_float(BigInt(-1), -0.5), std::partial_ordering::less);
  EXPECT_EQ(cmp_int_float(int64_t{0}, -0.5), std::partial_ordering::greater);
  // The two differ by 1023514970834, less than half the gap between neighbouring doubles at this
  // size (2^44), so converting the integer would give a false tie.
  EXPECT_EQ(cmp_int_float(big("123456789012345678901234567890"), 1.2345678901234568e29),
            std::partial_ordering::greater);  // the float is 123456789012345677877719597056
  EXPECT_EQ(cmp_int_float(big("123456789012345677877719597056"), 1.2345678901234568e29),
            std::partial_ordering::equivalent);
  EXPECT_EQ(cmp_int_float(int64_t{0}, kNaN), std::partial_ordering::unordered);
}

}  // namespace
}  // namespace orvdb::val
