/*
 * Pins down which values count as the same dictionary key and checks that equal keys hash alike. A
 * table of pairs covers numbers of different kinds, NaNs, the edges of the 64-bit range and
 * containers, and further tests look at the canonical form directly and use keys in an
 * unordered_map. The last test exercises keyed_hash on raw bytes. As the hash key is drawn per
 * process, hashes are compared with each other and never with fixed numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "engine/value/val.h"
#include "engine/value/value_testutil.h"

namespace orvdb::val {
namespace {

using big::BigInt;
using value_test::raw_bigint;

// Payload bits are merged into a quiet NaN pattern, so payloads 1 and 2 give NaNs that differ only
// in their bits. A payload below 2^51 leaves the fixed bits untouched.
double nan_with_payload(uint64_t payload) {
  uint64_t bits = 0x7FF8000000000000ULL | payload;
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

bool same_key(const Val& a, const Val& b) { return ValKey(a) == ValKey(b); }

TEST(ValKey, PythonKeyEquality) {
  const double nan1 = nan_with_payload(1), nan2 = nan_with_payload(2);
  const Val two63 = Val::from_bigint(BigInt(1).shl(63));
  const Val two80 = Val::from_bigint(BigInt(1).shl(80));
  struct Case {
    Val a, b;
    bool same;
  } cases[] = {
      {Val(1), Val(1.0), true},
      {Val(1), Val(true), true},
      {Val(1.0), Val(true), true},
      {Val(1), raw_bigint(1), true},
      {Val(0), Val(-0.0), true},
      {Val(false), Val(-0.0), true},
      {Val(0.0), Val(-0.0), true},
      {Val(1.5), Val(1), false},
      {Val(1), Val("1"), false},
      {Val("a"), Val(Bytes{'a'}), false},
      {Val(), Val(), true},
      {Val(), Val(0), false},
      {Val(), Val(""), false},
      {Val(nan1), Val(nan1), true},
      {Val(nan1), Val(nan2), false},
      {Val(std::numeric_limits<double>::infinity()), Val(std::numeric_limits<double>::infinity()), true},
      {Val(std::numeric_limits<double>::infinity()), Val(-std::numeric_limits<double>::infinity()), false},
      {two63, Val(9223372036854775808.0), true},
      {Val(INT64_MAX), Val(9223372036854775808.0), false},
      {Val(INT64_MIN), Val(-9223372036854775808.0), true},
      {two80, Val(std::ldexp(1.0, 80)), true},
      {Val::from_bigint(-BigInt(1).shl(80)), Val(-std::ldexp(1.0, 80)), true},
      {Val::from_bigint(-BigInt(1).shl(80)), two80, false},
      {Val(List{Val(1), Val(2)}), Val(List{Val(1), Val(2)}), true},
      {Val(List{Val(1), Val(2)}), Val(List{Val(1.0), Val(2)}), false},
      {Val(List{Val("1")}), Val("['1']"), false},
      {Val(List{}), Val::dict(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_key(c.a, c.b), c.same) << c.a.py_repr() << " / " << c.b.py_repr();
    // The swapped order matters because operator== has separate branches for a small left side and
    // a small right side.
    EXPECT_EQ(same_key(c.b, c.a), c.same) << c.b.py_repr() << " / " << c.a.py_repr();
    // Hashes are compared only for equal keys, because unequal keys are allowed to collide.
    if (c.same) {
      EXPECT_EQ(ValKey(c.a).hash(), ValKey(c.b).hash()) << c.a.py_repr();
    }
  }
}

TEST(ValKey, DictsKeyByTheirInsertionOrderedRepr) {
  Val a = Val::dict(), b = Val::dict();
  a.set("x", Val(1));
  a.set("y", Val(2));
  b.set("y", Val(2));
  b.set("x", Val(1));
  EXPECT_EQ(a, b);                // equal values ...
  EXPECT_FALSE(same_key(a, b));   // ... but different representation texts
  // The copy has the same insertion order and therefore the same text.
  Val c = a;
  EXPECT_TRUE(same_key(a, c));
  EXPECT_EQ(ValKey(a).hash(), ValKey(c).hash());
}

TEST(ValKey, CanonicalForms) {
  using K = ValKey::Canonical::K;
  // ValKey reads through a pointer, so each value here is a named variable that outlives the key
  // and the borrowed view taken from it.
  Val f = Val(-0.0);
  auto c = ValKey(f).canonical();
  EXPECT_EQ(c.k, K::Int);
  ASSERT_TRUE(c.small_valid);
  EXPECT_EQ(c.small, 0);

  // As a double 1e30 has no fractional part, so it counts as an integer, but it lies far above
  // 2^63 and must land in i.
  Val big = Val(1e30);
  c = ValKey(big).canonical();
  EXPECT_EQ(c.k, K::Int);
  EXPECT_FALSE(c.small_valid);
  EXPECT_EQ(c.i, BigInt::from_integral_double(1e30));

  Val half = Val(0.5);
  c = ValKey(half).canonical();
  EXPECT_EQ(c.k, K::Float);
  EXPECT_EQ(c.float_bits, 0x3FE0000000000000ULL);

  // Texts and bytes are borrowed, not copied.
  Val s = Val("text");
  c = ValKey(s).canonical();
  EXPECT_EQ(c.k, K::Text);
  EXPECT_EQ(c.borrowed.data(), s.if_str()->data());

  Val l = Val(List{Val(1), Val("a")});
  c = ValKey(l).canonical();
  EXPECT_EQ(c.k, K::Repr);
  EXPECT_EQ(c.owned, "[1, 'a']");
}

TEST(ValKey, WorksAsHashMapKey) {
  // The map's keys point into this vector, so it must outlive the map and must not grow while the
  // map is in use.
  std::vector<Val> store = {Val(1), Val(1.0), Val(true), raw_bigint(1), Val("1"), Val(0.5),
                            Val(), Val(List{Val(1)}), Val(List{Val(1.0)}), Val(Bytes{'1'})};
  std::unordered_map<ValKey, int, ValKeyHash> m;
  for (size_t i = 0; i < store.size(); ++i) m[ValKey(store[i])] += 1;
  // The first four values are all the number 1 and share one entry. The other six, from the text
  // "1" to the bytes '1', each have their own, which makes seven.
  EXPECT_EQ(m.size(), 7u);
  EXPECT_EQ(m[ValKey(store[0])], 4);
}

TEST(KeyedHash, DeterministicInProcessAndSensitive) {
  const char* a = "hello world, a longer text of many bytes";
  EXPECT_EQ(keyed_hash(a, std::strlen(a)), keyed_hash(a, std::strlen(a)));
  EXPECT_NE(keyed_hash(a, 5), keyed_hash(a, 6));
  EXPECT_NE(keyed_hash(a, 5, 1), keyed_hash(a, 5, 2));
  // Both inputs end in a word without data bits, so it is the length in its top byte that
  // separates them.
  EXPECT_NE(keyed_hash("", 0), keyed_hash("\0", 1));
  // Every length up to two blocks, and a flip of every bit, changes the hash.
  std::unordered_set<uint64_t> seen;
  // Seventeen bytes make two full words and a one-byte tail, so the bit flips below reach both the
  // word loop and the tail loop of keyed_hash.
  std::string buf(17, 'q');
  for (size_t len = 0; len <= buf.size(); ++len) seen.insert(keyed_hash(buf.data(), len));
  EXPECT_EQ(seen.size(), buf.size() + 1);
  uint64_t base = keyed_hash(buf.data(), buf.size());
  for (size_t bit = 0; bit < buf.size() * 8; ++bit) {
    std::string t = buf;
    t[bit / 8] = static_cast<char>(t[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_NE(keyed_hash(t.data(), t.size()), base) << bit;
  }
}

}  // namespace
}  // namespace orvdb::val
