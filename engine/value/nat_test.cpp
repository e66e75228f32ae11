/*
 * Checks Nat arithmetic, division, parsing, ordering, hashing, conversion and copying, mostly
 * around 2^64, where a value changes from one word to an owned big integer. expect_canonical
 * states the representation rule once, and the arithmetic and random tests pass their results
 * through it. Fixed tables hold expected values as decimal text, while the random test computes
 * them with BigInt. The last test swaps GMP's process-wide memory functions for counting ones, so
 * it has to put the originals back before it ends.
 */
#include "engine/value/nat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <unordered_set>

#include "engine/value/value_testutil.h"

namespace orvdb::nat {
namespace {

using big::BigInt;

using value_test::kMax;
using value_test::pow2;

// Builds 2^n through the normalising conversion, so n = 63 would give a Small value and n = 64 is
// the first that gives a Big one.
Nat npow2(unsigned n) { return Nat::from_big(pow2(n)); }

// The canonical rule: Small exactly for values below 2^64.
void expect_canonical(const Nat& n, const char* what) {
  BigInt v = n.to_big();
  EXPECT_GE(v.sign(), 0) << what;
  // Compares both ways at once: a one-limb value held as Big fails here just as a wider value
  // claiming to be Small would. Using <= 1 lets zero pass whether it counts as no limb or one.
  EXPECT_EQ(n.is_small(), v.limb_count() <= 1) << what << " = " << n.to_string();
  if (n.is_big()) {
    // Looks at the stored payload itself, since v above came from to_big and need not be the same
    // object.
    EXPECT_GE(n.big_ptr()->limb_count(), 2u) << what;
  }
}

// One row of the arithmetic table. The value is checked as text and the representation separately,
// because a wrongly stored Big 7 could still print as "7".
struct Expect {
  const char* what;
  Nat got;
  const char* value;
  bool small;
};

TEST(Nat, ArithmeticEdgeCasesAreCanonical) {
  const Nat max(kMax), two64 = npow2(64), two128 = npow2(128);
  // Rows sit on both sides of the word boundary: 2^32 * 2^32 is exactly 2^64 and Big, while 2^32 *
  // (2^32 - 1) still fits a word. Differences of Big operands may have to shrink, as in 2^64 - 1.
  // The checked_sub results are dereferenced while the table is built, so a row may only subtract
  // a value that is not larger than the first.
  const Expect cases[] = {
      {"max + 1", Nat::add(max, Nat(1)), "18446744073709551616", false},
      {"1 + max", Nat::add(Nat(1), max), "18446744073709551616", false},
      {"max + max", Nat::add(max, max), "36893488147419103230", false},
      {"3 + 4", Nat::add(Nat(3), Nat(4)), "7", true},
      {"2^64 + 5", Nat::add(two64, Nat(5)), "18446744073709551621", false},
      {"2^128 + 2^128", Nat::add(two128, two128), "680564733841876926926749214863536422912", false},
      {"add_u64 max + 1", Nat::add_u64(max, 1), "18446744073709551616", false},
      {"add_u64 2^64 + max", Nat::add_u64(two64, kMax), "36893488147419103231", false},
      {"add_u64 0 + 0", Nat::add_u64(Nat(), 0), "0", true},
      {"2^64 - 1", *Nat::checked_sub(two64, Nat(1)), "18446744073709551615", true},
      {"7 - 7", *Nat::checked_sub(Nat(7), Nat(7)), "0", true},
      {"2^64 - 2^64", *Nat::checked_sub(two64, npow2(64)), "0", true},
      {"2^128 - 2^64", *Nat::checked_sub(two128, two64), "340282366920938463444927863358058659840", false},
      {"2^128 - 1 - (2^128 - 2^64)", *Nat::checked_sub(Nat::from_big(pow2(128) - BigInt(1)), Nat::from_big(pow2(128) - pow2(64))),
       "18446744073709551615", true},
      {"2^32 * 2^32", Nat::mul(Nat(1ull << 32), Nat(1ull << 32)), "18446744073709551616", false},
      {"2^32 * (2^32 - 1)", Nat::mul(Nat(1ull << 32), Nat((1ull << 32) - 1)), "18446744069414584320", true},
      {"max * max", Nat::mul(max, max), "340282366920938463426481119284349108225", false},
      {"2^64 * 0", Nat::mul(two64, Nat()), "0", true},
      {"0 * 2^64", Nat::mul(Nat(), two64), "0", true},
      {"2^64 * 1", Nat::mul(two64, Nat(1)), "18446744073709551616", false},
      {"2^64 * 2^64", Nat::mul(two64, two64), "340282366920938463463374607431768211456", false},
      {"pow10(0)", Nat::pow10(0), "1", true},
      {"pow10(19)", Nat::pow10(19), "10000000000000000000", true},
      {"pow10(20)", Nat::pow10(20), "100000000000000000000", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.to_string(), c.value) << c.what;
    EXPECT_EQ(c.got.is_small(), c.small) << c.what;
    expect_canonical(c.got, c.what);
  }
  // The loop compares text; this line also requires operator== to treat a difference that shrank
  // out of Big as the same value as a plain word.
  EXPECT_EQ(*Nat::checked_sub(two64, Nat(1)), Nat(kMax));
}

// Covers Small with Small, Small with Big, and Big with Big. The last pair, 2^64 and 2^64 + 1, has
// equal limb counts and differs only in the low limb, so comparing sizes or high limbs is not
// enough.
TEST(Nat, CheckedSubGivesNoneWhenFirstIsSmaller) {
  EXPECT_FALSE(Nat::checked_sub(Nat(5), Nat(7)));
  EXPECT_FALSE(Nat::checked_sub(Nat(kMax), npow2(64)));
  EXPECT_FALSE(Nat::checked_sub(npow2(64), npow2(65)));
  EXPECT_FALSE(Nat::checked_sub(npow2(64), Nat::add(npow2(64), Nat(1))));
}

// Quotient and remainder are normalised independently, so each has its own expected flag. For
// example, 2^200 + 2^130 divided by 2^199 gives the Small quotient 2 and the Big remainder 2^130,
// and 2^128 divided by 2^64 - 1 gives the Big quotient 2^64 + 1 and the Small remainder 1.
TEST(Nat, DivRem) {
  struct Case {
    Nat a, b;
    const char *q, *r;
    bool q_small, r_small;
  } cases[] = {
      {Nat::add(npow2(64), Nat(5)), npow2(64), "1", "5", true, true},
      {Nat(17), Nat(5), "3", "2", true, true},
      {Nat(kMax), Nat(1), "18446744073709551615", "0", true, true},
      {Nat(kMax), npow2(64), "0", "18446744073709551615", true, true},  // Small by Big
      {npow2(128), Nat(2), "170141183460469231731687303715884105728", "0", false, true},
      {npow2(128), Nat(kMax), "18446744073709551617", "1", false, true},
      {Nat::add(npow2(200), Nat(7)), npow2(100), "1267650600228229401496703205376", "7", false, true},
      {Nat::add(npow2(200), npow2(130)), npow2(199), "2", "1361129467683753853853498429727072845824", true,
       false},
  };
  for (const auto& c : cases) {
    auto [q, r] = Nat::div_rem(c.a, c.b);
    std::string what = c.a.to_string() + " / " + c.b.to_string();
    EXPECT_EQ(q.to_string(), c.q) << what;
    EXPECT_EQ(r.to_string(), c.r) << what;
    EXPECT_EQ(q.is_small(), c.q_small) << what;
    EXPECT_EQ(r.is_small(), c.r_small) << what;
  }
}

TEST(Nat, Pow10MatchesRepeatedMultiplication) {
  Nat p(1);
  // At the top of each round p equals 10^n, built by multiplication alone. The range passes the
  // switch from 10^19, the last power that fits a word, to 10^20.
  for (uint32_t n = 0; n <= 210; ++n) {
    Nat got = Nat::pow10(n);
    ASSERT_EQ(got, p) << n;
    expect_canonical(got, "pow10");
    EXPECT_EQ(got.to_string(), "1" + std::string(n, '0'));
    // Must come after the checks, as it moves p on to the power for the next n.
    p = Nat::mul(p, Nat(10));
  }
}

// Every operation against GMP on operands drawn around the word boundary.
TEST(Nat, RandomOperationsAgreeWithBigIntegers) {
  // The fixed seed repeats the same operands on each run, so a failure can be reproduced.
  std::mt19937_64 rng(0x0a7c0de);
  // Picks one of six shapes: below 1000, a random word, the last four values below 2^64, the first
  // four from 2^64 on, up to 128 bits, or one to five random words joined. Uniform random words
  // would almost never land next to the boundary.
  auto draw = [&]() -> BigInt {
    switch (rng() % 6) {
      case 0: return BigInt::from_u64(rng() % 1000);
      case 1: return BigInt::from_u64(rng());
      case 2: return BigInt::from_u64(kMax - rng() % 4);
      case 3: return pow2(64) + BigInt::from_u64(rng() % 4);
      case 4: return BigInt::from_u128((static_cast<unsigned __int128>(rng()) << 64) | rng());
      default: {
        BigInt b = BigInt::from_u64(rng());
        for (int i = 0, n = static_cast<int>(rng() % 5); i < n; ++i) b = b.shl(64) + BigInt::from_u64(rng());
        return b;
      }
    }
  };
  for (int i = 0; i < 3000; ++i) {
    BigInt x = draw(), y = draw();
    // x and y stay untouched as the reference values for the checks below.
    Nat a = Nat::from_big(x), b = Nat::from_big(y);
    expect_canonical(a, "a");
    ASSERT_EQ(a.to_big(), x);

    Nat s = Nat::add(a, b);
    EXPECT_EQ(s.to_big(), x + y);
    expect_canonical(s, "add");
    // add_u64 takes a plain word, and small() means nothing for a Big value, so the comparison
    // with add is made only for a Small b.
    if (b.is_small()) {
      EXPECT_EQ(Nat::add_u64(a, b.small()), s);
    }

    auto d = Nat::checked_sub(a, b);
    // A result must exist exactly when x >= y. The hard assertion stops the test before later
    // checks build on a wrong answer.
    ASSERT_EQ(d.has_value(), x >= y);
    if (d) {
      EXPECT_EQ(d->to_big(), x - y);
      expect_canonical(*d, "sub");
    }

    Nat m = Nat::mul(a, b);
    EXPECT_EQ(m.to_big(), x * y);
    expect_canonical(m, "mul");

    // The first shape can draw 0, and div_rem requires a divisor that is not zero.
    if (!y.is_zero()) {
      auto [q, r] = Nat::div_rem(a, b);
      BigInt eq, er;
      // Truncating division rounds towards zero, which for operands that are never negative is the
      // same as rounding down.
      BigInt::tdiv_qr(x, y, eq, er);
      EXPECT_EQ(q.to_big(), eq);
      EXPECT_EQ(r.to_big(), er);
      expect_canonical(q, "quot");
      expect_canonical(r, "rem");
    }

    EXPECT_EQ(Nat::cmp(a, b), x <=> y);
    EXPECT_EQ(a == b, x == y);
    EXPECT_EQ(Nat::max(a, b).to_big(), x < y ? y : x);
    EXPECT_EQ(a.to_string(), x.to_string());
    EXPECT_EQ(*Nat::parse_decimal(x.to_string()), a);
  }
}

TEST(Nat, ParseDecimal) {
  struct Case {
    // Holds its own length, so the row with a zero byte between '1' and '2' reaches the parser as
    // three characters instead of ending after the first.
    std::string text;
    const char* value;  // nullptr: none
    bool small;
  } cases[] = {
      {"", nullptr, false},
      {"+1", nullptr, false},
      {"-1", nullptr, false},
      {"-0", nullptr, false},
      {" 1", nullptr, false},
      {"1 ", nullptr, false},
      {"1_000", nullptr, false},
      {"12a", nullptr, false},
      {"\xd9\xa3", nullptr, false},  // Arabic-Indic digit three
      {std::string("1\0" "2", 3), nullptr, false},
      {"0", "0", true},
      {"007", "7", true},
      {"9999999999999999999", "9999999999999999999", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"18446744073709551616", "18446744073709551616", false},
      {std::string(22, '0') + "1", "1", true},
      {std::string(40, '0'), "0", true},
      {"000018446744073709551616", "18446744073709551616", false},
  };
  // Leading zeros must not influence the representation: 22 zeros followed by 1 is longer than the
  // 20 digits of 2^64 - 1, yet it is a Small 1. The expected flag is ignored for rows that give
  // none.
  for (const auto& c : cases) {
    auto got = Nat::parse_decimal(c.text);
    if (!c.value) {
      EXPECT_FALSE(got) << '"' << c.text << '"';
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->to_string(), c.value) << c.text;
    EXPECT_EQ(got->is_small(), c.small) << c.text;
  }
  // A text of 101 digits takes the parser far beyond one word, with pow10 as the independent
  // reference.
  EXPECT_EQ(*Nat::parse_decimal("1" + std::string(100, '0')), Nat::pow10(100));
}

TEST(Nat, OrderAndEquality) {
  EXPECT_LT(Nat(kMax), npow2(64));
  EXPECT_GT(npow2(64), Nat(kMax));
  EXPECT_LT(npow2(127), npow2(128));  // limb count decides
  // 2^128 - 1 fills two limbs with ones, while 2^128 needs a third, so the longer number must win
  // although its lower limbs are zero.
  EXPECT_LT(Nat::from_big(pow2(128) - BigInt(1)), npow2(128));
  EXPECT_EQ(Nat::cmp(npow2(100), npow2(100)), std::strong_ordering::equal);
  EXPECT_EQ(Nat::from_big(BigInt(5)), Nat(5));
  EXPECT_TRUE(Nat::from_big(BigInt(5)).is_small());
  EXPECT_NE(Nat(0), npow2(64));

  // As a map key: numeric order across both alternatives.
  std::vector<Nat> keys = {npow2(200), Nat(3), npow2(64), Nat(kMax), Nat(0), Nat::add(npow2(64), Nat(1)), npow2(65)};
  // std::map orders keys by operator<, which comes from the three-way comparison, so reading it
  // back in sequence checks sorting over mixed Small and Big keys.
  std::map<Nat, int> m;
  for (size_t i = 0; i < keys.size(); ++i) m.emplace(keys[i], static_cast<int>(i));
  std::vector<std::string> order;
  for (const auto& [k, v] : m) order.push_back(k.to_string());
  std::vector<std::string> want = {"0",
                                   "3",
                                   "18446744073709551615",
                                   "18446744073709551616",
                                   "18446744073709551617",
                                   "36893488147419103232",
                                   pow2(200).to_string()};
  EXPECT_EQ(order, want);
}

TEST(Nat, MaxReturnsTheLargerOperand) {
  Nat a(3), b = npow2(64);
  // max returns a reference to one of its arguments, so addresses are compared to show that no
  // copy is made, whichever side holds the larger value.
  EXPECT_EQ(&Nat::max(a, b), &b);
  EXPECT_EQ(&Nat::max(b, a), &b);
  EXPECT_EQ(Nat::max(Nat(9), Nat(4)), Nat(9));
}

TEST(Nat, HashAgreesWithEquality) {
  // Equal values built along different paths hash alike.
  EXPECT_EQ(Nat::checked_sub(npow2(64), Nat(1))->hash(), Nat(kMax).hash());
  EXPECT_EQ(Nat::add(npow2(64), npow2(64)).hash(), npow2(65).hash());
  EXPECT_EQ(Nat::from_big(BigInt(42)).hash(), Nat(42).hash());

  std::unordered_set<Nat, NatHash> set;
  // Three separate runs of 2000 neighbours, starting at 0, 2^64 and 2^128, make 6000 distinct
  // members. A hash or equality that dropped the upper limbs could merge them.
  for (uint64_t i = 0; i < 2000; ++i) {
    set.insert(Nat(i));
    set.insert(Nat::add_u64(npow2(64), i));
    set.insert(Nat::add_u64(npow2(128), i));
  }
  EXPECT_EQ(set.size(), 6000u);
  // This is 2^64 + 1, inserted above through add_u64 and now looked up through the parser, so both
  // routes must give the same hash and compare equal.
  EXPECT_TRUE(set.count(*Nat::parse_decimal("18446744073709551617")));
  EXPECT_FALSE(set.count(Nat(2000)));

  // No collisions among a few thousand neighbours on either side of 2^64.
  std::unordered_set<size_t> hashes;
  // Walks 4000 values down from 2^64 - 1 and 4000 up from 2^64, hence the 8000 distinct hashes
  // expected below.
  for (uint64_t i = 0; i < 4000; ++i) {
    hashes.insert(Nat(kMax - i).hash());
    hashes.insert(Nat::add_u64(npow2(64), i).hash());
  }
  EXPECT_EQ(hashes.size(), 8000u);
}

TEST(Nat, Display) {
  EXPECT_EQ(Nat().to_string(), "0");
  EXPECT_EQ(Nat(1).to_string(), "1");
  EXPECT_EQ(Nat(kMax).to_string(), "18446744073709551615");
  EXPECT_EQ(npow2(64).to_string(), "18446744073709551616");
}

TEST(Nat, BigIntegerConversions) {
  EXPECT_FALSE(Nat::from_bigint(BigInt(-1)));
  // The sign must be tested for wide values as well, where a conversion looking only at the
  // magnitude would give 2^64.
  EXPECT_FALSE(Nat::from_bigint(-pow2(64)));
  auto z = Nat::from_bigint(BigInt(0));
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->is_small());
  EXPECT_EQ(*z, Nat(0));
  auto b = Nat::from_bigint(pow2(64));
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->is_big());
  EXPECT_EQ(Nat(0).to_bigint().sign(), 0);
  EXPECT_EQ(Nat(7).to_bigint().sign(), 1);
  EXPECT_EQ(npow2(64).to_bigint(), pow2(64));
  // The moving conversion normalises too.
  BigInt small = BigInt::from_u64(kMax);
  EXPECT_TRUE(Nat::from_big(std::move(small)).is_small());
}

TEST(Nat, CopiesOwnTheirPayload) {
  auto orig = std::make_unique<Nat>(npow2(100));
  Nat copy(*orig);
  Nat assigned(5);
  assigned = *orig;
  // Freeing the original first means a shallow copy would be read after its payload is gone.
  orig.reset();  // the copies must not share the freed payload
  EXPECT_EQ(copy, npow2(100));
  EXPECT_EQ(assigned, npow2(100));
  EXPECT_NE(copy.big_ptr(), assigned.big_ptr());

  // Assigning a Small value over a Big one must drop the payload, because is_small looks only at
  // whether one is present.
  assigned = Nat(3);
  EXPECT_TRUE(assigned.is_small());
  EXPECT_EQ(assigned, Nat(3));
  Nat& self = copy;
  copy = self;
  EXPECT_EQ(copy, npow2(100));
  Nat moved(std::move(copy));
  EXPECT_EQ(moved, npow2(100));
}

// GMP allocation counter: the word-sized paths must never reach GMP.
size_t g_gmp_allocs = 0;
// The memory functions that were installed before the test; the counting versions forward to them,
// so they must be filled in before those are installed.
void* (*g_alloc)(size_t);
void* (*g_realloc)(void*, size_t, size_t);
void (*g_free)(void*, size_t);
void* count_alloc(size_t n) {
  ++g_gmp_allocs;
  return g_alloc(n);
}
// Growing an existing number counts too, since it is also work done by GMP.
void* count_realloc(void* p, size_t o, size_t n) {
  ++g_gmp_allocs;
  return g_realloc(p, o, n);
}

TEST(Nat, SmallPathsDoNotUseArbitraryPrecision) {
  // Saving has to precede the next call, which replaces these functions for the whole process.
  // Freeing is passed through uncounted.
  mp_get_memory_functions(&g_alloc, &g_realloc, &g_free);
  mp_set_memory_functions(count_alloc, count_realloc, g_free);
  g_gmp_allocs = 0;
  // Collects every result so that the calls have a visible use and cannot be optimised away.
  uint64_t sink = 0;
  std::vector<uint8_t> out;
  out.reserve(64);
  for (uint64_t i = 1; i < 1000; ++i) {
    // The product wraps modulo 2^64, which spreads a over the whole word range while b stays small
    // and, as i starts at 1, is never a zero divisor.
    Nat a(i * 0x9e3779b97f4a7c15ull), b(i);
    sink += Nat::add(a, b).small() + Nat::add_u64(a, i).small();
    sink += Nat::checked_sub(a, b).value_or(Nat()).small();
    // The product stays below about 1.05e12 (999 * 2^20 * 999), well inside one word.
    sink += Nat::mul(Nat(i << 20), b).small();
    auto [q, r] = Nat::div_rem(a, b);
    sink += q.small() + r.small();
    // The exponent runs from 0 to 19, because 10^20 would need a big integer.
    sink += (Nat::cmp(a, b) < 0) + (a == b) + Nat::pow10(static_cast<uint32_t>(i % 20)).small();
    sink += Nat::parse_decimal("0000000000000000000000012345")->small();
    out.clear();
    a.put_vu(out);
    sink += out.size();
  }
  size_t allocs = g_gmp_allocs;
  // Restores the original functions before the expectations, so that neither their reporting nor
  // later tests run through the counters.
  mp_set_memory_functions(g_alloc, g_realloc, g_free);
  EXPECT_EQ(allocs, 0u);
  EXPECT_NE(sink, 0u);
}

}  // namespace
}  // namespace orvdb::nat
