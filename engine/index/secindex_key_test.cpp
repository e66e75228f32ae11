// Secondary index keys: the byte forms, decoding and its faults, the order
// classes, and the order model over random values (a total preorder that
// agrees with the value order and equality).
#include "engine/index/secindex_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace orvdb::db::secindex {
namespace {

using orvtest::hex;
using orvtest::unhex;
using val::Val;

// Dereferences the parse result unchecked, so the argument must be a valid decimal literal.
Val big(const char* decimal) { return Val::from_bigint(*big::BigInt::parse_decimal(decimal)); }
// The exponent bits are all ones, so a nonzero payload gives a NaN and zero would give infinity.
// The mask keeps the low 52 bits, which leaves the sign bit clear whatever the caller passes.
Val nan_with(uint64_t payload) {
  return Val(std::bit_cast<double>(0x7ff0000000000000ULL | (payload & 0x000fffffffffffffULL)));
}
// A failed encoding is recorded as a test failure and gives an empty key, so the calling test runs
// on instead of reading an error result.
std::vector<uint8_t> key(const Val& v) {
  auto k = encode_key_vec(v);
  EXPECT_TRUE(k) << v.py_repr() << ": " << k.error().to_string();
  return k ? *k : std::vector<uint8_t>{};
}
// Folds the ordering to -1, 0 or 1, so a test can hold it against a table's number and negate it
// to check the swapped pair.
int sign(std::weak_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }
int cmp(const Val& a, const Val& b) { return sign(cmp_keys(key(a), key(b))); }
// Works on raw bytes rather than values, which lets a test compare keys that the encoder would not
// write.
int cmp_hex(const char* a, const char* b) { return sign(cmp_keys(unhex(a), unhex(b))); }

// Pins the exact bytes of the keys, as stored indexes depend on them.
TEST(SecKey, Encodings) {
  struct Case {
    Val value;
    const char* hex;
  };
  // Ints are zigzag varints: 64 becomes 128, written 80 01, and -1 becomes 1. BigInts are
  // little-endian two's complement with a sign byte: 2^63 fills eight bytes ending in 80, which
  // alone would read as negative, so a 00 follows. Floats are the eight bytes of the pattern, low
  // byte first, so 1.5 ends in f8 3f.
  const Case cases[] = {
      {Val(), "00"},
      {Val(false), "01"},
      {Val(true), "02"},
      {Val(0), "03 00"},
      {Val(-1), "03 01"},
      {Val(1), "03 02"},
      {Val(64), "03 80 01"},
      {Val(std::numeric_limits<int64_t>::max()), "03 fe ff ff ff ff ff ff ff ff 01"},
      {Val(std::numeric_limits<int64_t>::min()), "03 ff ff ff ff ff ff ff ff ff 01"},
      {big("9223372036854775808"), "04 00 00 00 00 00 00 00 80 00"},
      {big("-9223372036854775809"), "04 ff ff ff ff ff ff ff 7f ff"},
      {big("18446744073709551616"), "04 00 00 00 00 00 00 00 00 01"},
      {big("-18446744073709551616"), "04 00 00 00 00 00 00 00 00 ff"},
      {big("-18446744073709551617"), "04 ff ff ff ff ff ff ff ff fe"},
      {Val(1.5), "05 00 00 00 00 00 00 f8 3f"},
      {Val(-0.0), "05 00 00 00 00 00 00 00 80"},
      {Val(""), "06"},
      {Val("a\xc3\xa9"), "06 61 c3 a9"},
      {Val(val::Bytes{}), "07"},
      {Val(val::Bytes{0x00, 0xff}), "07 00 ff"},
      {Val(val::List{Val(1), Val("a")}), "0f 5b 31 2c 22 61 22 5d"},  // [1,"a"]
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(key(c.value)), hex(unhex(c.hex))) << c.value.py_repr();
    // One byte is already in the buffer, so an encoder that replaced the content instead of adding
    // to it would come out one byte short.
    std::vector<uint8_t> buf{0xaa};
    ASSERT_TRUE(encode_key(c.value, buf));
    EXPECT_EQ(buf.size(), unhex(c.hex).size() + 1) << "appends";
  }
  // A List or Dict without JSON text: the writer's error, nothing appended.
  std::vector<uint8_t> buf{0xaa};
  // Bytes inside a List have no JSON form. The buffer must still hold just its first byte
  // afterwards, so a caller can go on using it after the error.
  auto r = encode_key(Val(val::List{Val(val::Bytes{1})}), buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Object of type bytes is not JSON serializable");
  EXPECT_EQ(buf, std::vector<uint8_t>{0xaa});
}

TEST(SecKey, DecodesWhatItEncodes) {
  const Val values[] = {
      Val(), Val(false), Val(true), Val(0), Val(-1), Val(std::numeric_limits<int64_t>::min()),
      big("9223372036854775808"), big("-9223372036854775809"), big("-340282366920938463463374607431768211456"),
      Val(""), Val("text \xf0\x9f\x99\x82"), Val(val::Bytes{0, 1, 0xff}),
      Val(val::List{Val(1), Val("a"), Val(val::List{})}),
  };
  for (const Val& v : values) {
    auto d = decode_key(key(v));
    ASSERT_TRUE(d) << v.py_repr() << ": " << d.error().to_string();
    // Equality crosses kinds, as Val(1) equals Val(true), so the kind needs a check of its own.
    EXPECT_EQ(d->kind(), v.kind()) << v.py_repr();
    EXPECT_EQ(*d, v);
  }
  // Floats bit for bit: the sign of zero and NaN payloads survive.
  for (double f : {0.0, -0.0, 1e-310, -std::numeric_limits<double>::infinity(),
                   std::bit_cast<double>(0x7ff8000000000001ULL), std::bit_cast<double>(0xfff0000000000abcULL)}) {
    auto d = decode_key(key(Val(f)));
    ASSERT_TRUE(d && d->is_float());
    // Compared as bit patterns because == would reject equal NaNs and accept 0.0 for -0.0.
    EXPECT_EQ(std::bit_cast<uint64_t>(*d->if_float()), std::bit_cast<uint64_t>(f));
  }
  // The decoder takes longer forms than the writer's: an over-long varint,
  // a BigInt key inside the 64-bit range (read as the Int it is).
  EXPECT_EQ(decode_key(unhex("03 82 80 00")).value(), Val(1));
  auto small_big = decode_key(unhex("04 ff ff"));
  ASSERT_TRUE(small_big);
  EXPECT_TRUE(small_big->is_int());
  EXPECT_EQ(*small_big, Val(-1));
  EXPECT_EQ(decode_key(unhex("04 00")).value(), Val(0));
}

// Each damaged key must fail as Corruption with the exact message listed.
TEST(SecKey, DecodeFaults) {
  struct Case {
    const char* hex;
    const char* message;
  };
  const char* kInvalid = "SECONDARY key encoding invalid";
  // Constants must be one byte long, and varints must end inside the key with nothing after them.
  // Nine ff bytes carry 63 bits, so a tenth byte of 02 would need bit 64 and is too large. A float
  // needs exactly eight bytes after its tag; the two cases have seven and nine.
  const Case cases[] = {
      {"", kInvalid},
      {"00 01", kInvalid},
      {"01 00", kInvalid},
      {"02 02", kInvalid},
      {"03", "VarUInt ends prematurely"},
      {"03 80", "VarUInt ends prematurely"},
      {"03 00 00", kInvalid},
      {"03 ff ff ff ff ff ff ff ff ff 02", "SECONDARY key: value too large"},
      {"04", kInvalid},
      {"05 00 00 00 00 00 00 00", kInvalid},
      {"05 00 00 00 00 00 00 00 00 00", kInvalid},
      {"06 ff", kInvalid},
      {"06 ed a0 80", kInvalid},  // a surrogate
      {"08", kInvalid},
      {"09", kInvalid},
      {"0e 00", kInvalid},
      {"10", kInvalid},
      {"ff", kInvalid},
      {"0f ff", "SECONDARY key: invalid utf-8 sequence of 1 bytes from index 0"},
      {"0f 7b 22 5f 5f 62 79 74 65 73 5f 5f 22 3a 22 30 67 22 7d", "SECONDARY bytes key"},  // {"__bytes__":"0g"}
  };
  for (const Case& c : cases) {
    auto d = decode_key(unhex(c.hex));
    ASSERT_FALSE(d) << c.hex;
    EXPECT_EQ(d.error().kind(), error::Kind::Corruption) << c.hex;
    EXPECT_EQ(d.error().to_string(), c.message) << c.hex;
  }
  // The JSON reader's own faults pass on.
  auto d = decode_key(unhex("0f 5b 31 2c"));
  ASSERT_FALSE(d);
  // The expected text comes from the JSON reader itself, so a change of its wording does not break
  // this test.
  EXPECT_EQ(d.error().to_string(), Val::from_json("[1,").error().to_string());
}

// Ints, BigInts, bools and floats compare by mathematical value, with no rounding of the integer
// to a double first.
TEST(SecKey, NumbersCompareExactly) {
  const Val two53 = Val(int64_t{1} << 53);
  // The smallest positive integer a double cannot hold. Rounded, it would become 2^53 and wrongly
  // equal the float 9007199254740992.0.
  const Val two53_plus = Val((int64_t{1} << 53) + 1);
  const Val two64 = big("18446744073709551616");
  struct Case {
    Val a, b;
    int want;
  };
  // The largest int64 shows the same trap: as a double it rounds up to 2^63, yet it must sort
  // below that float. 2^64 is about 1.845e19, so it falls between 1.8e19 and 1.9e19.
  const Case cases[] = {
      {Val(1), Val(1.0), 0},
      {Val(1), Val(true), 0},
      {Val(1.0), Val(true), 0},
      {Val(0), Val(false), 0},
      {Val(0.0), Val(-0.0), 0},
      {Val(-0.0), Val(false), 0},
      {Val(2), Val(1.5), 1},
      {Val(-2), Val(-1.5), -1},
      {two64, Val(1.8e19), 1},
      {two64, Val(1.9e19), -1},
      {two64, Val(18446744073709551616.0), 0},
      {two64, Val(std::numeric_limits<int64_t>::max()), 1},
      {big("-9223372036854775809"), Val(std::numeric_limits<int64_t>::min()), -1},
      {big("-9223372036854775809"), Val(-9223372036854775808.0), -1},
      {big("9223372036854775808"), Val(9223372036854775808.0), 0},
      {Val(std::numeric_limits<int64_t>::max()), Val(9223372036854775808.0), -1},
      {two53_plus, Val(9007199254740992.0), 1},  // 2^53 + 1 against the float 2^53
      {two53_plus, Val(9007199254740994.0), -1},
      {two53, Val(9007199254740992.0), 0},
      {Val(5), Val(std::numeric_limits<double>::infinity()), -1},
      {big("-100000000000000000000000000000"), Val(-std::numeric_limits<double>::infinity()), 1},
      {Val(true), Val(0.5), 1},
  };
  // Checks the pair in both directions, and that cmp_vals on the values agrees with cmp_keys on
  // their keys.
  for (const Case& c : cases) {
    EXPECT_EQ(cmp(c.a, c.b), c.want) << c.a.py_repr() << " vs " << c.b.py_repr();
    EXPECT_EQ(cmp(c.b, c.a), -c.want) << c.b.py_repr() << " vs " << c.a.py_repr();
    EXPECT_EQ(sign(cmp_vals(c.a, c.b)), c.want) << c.a.py_repr() << " vs " << c.b.py_repr();
  }
}

TEST(SecKey, ClassesAndBytewiseOrder) {
  // Ascending, one value per step.
  const Val chain[] = {
      Val(-std::numeric_limits<double>::infinity()), big("-18446744073709551616"), Val(-1), Val(false), Val(0.5),
      Val(true), big("18446744073709551616"), Val(std::numeric_limits<double>::infinity()),
      Val(""), Val("\x01"), Val("a"), Val("ab"), Val("b"), Val("\xc3\xa9"), Val("\xef\xbf\xbf"), Val("\xf0\x90\x80\x80"),
      Val(val::Bytes{}), Val(val::Bytes{0}), Val(val::Bytes{0xff}),
      Val(),
      nan_with(0x8000000000000ULL), nan_with(0x100), nan_with(1), nan_with(2),  // by the little-endian bytes of the pattern
      Val(val::List{Val("a")}), Val(val::List{Val(1)}), Val(val::List{Val(2)}), Val::dict(),  // by JSON text
  };
  for (size_t i = 0; i < std::size(chain); ++i) {
    for (size_t j = 0; j < std::size(chain); ++j) {
      // The chain is strictly ascending, so the two positions alone give the expected sign, and
      // equal positions check that a key equals itself.
      const int want = i < j ? -1 : i > j ? 1 : 0;
      EXPECT_EQ(cmp(chain[i], chain[j]), want) << chain[i].py_repr() << " vs " << chain[j].py_repr();
      EXPECT_EQ(sign(cmp_vals(chain[i], chain[j])), want) << chain[i].py_repr() << " vs " << chain[j].py_repr();
    }
  }
  // Damaged and odd keys: short float keys sort with NaN; empty keys and
  // unknown tags with JSON keys, by the bytes after the tag.
  EXPECT_EQ(cmp_hex("00", "05 00"), -1);
  EXPECT_EQ(cmp_hex("05 00", "05 01 00 00 00 00 00 f8 7f"), -1);  // both class (3, 1), by bytes
  // A NaN with its sign bit set stays in the NaN class and so sorts before any JSON key.
  EXPECT_EQ(cmp_hex("05 00 00 00 00 00 00 f8 ff", "0f 00"), -1);
  EXPECT_EQ(cmp_hex("", "0f"), 0);
  // The tag itself is not compared in this class, so two keys with different tags but the same
  // bytes after them are equal.
  EXPECT_EQ(cmp_hex("09 41", "0f 41"), 0);
  EXPECT_EQ(cmp_hex("09 41", "0f 42"), -1);
  // Numeric keys that do not decode compare by all their bytes.
  EXPECT_EQ(cmp_hex("03 80", "03 7f"), 1);
  // The truncated varint has no value to compare, so the tag decides: 03 is below 05.
  EXPECT_EQ(cmp_hex("03 80", "05 00 00 00 00 00 00 00 00"), -1);
  // The trailing byte makes the first key undecodable, and as the longer of two keys with a common
  // prefix it sorts after.
  EXPECT_EQ(cmp_hex("03 02 00", "03 02"), 1);
  EXPECT_EQ(cmp_hex("04", "03 00"), 1);
  EXPECT_EQ(cmp_hex("01 00", "02"), -1);
  // A float key longer than 9 bytes is numeric but has no number.
  EXPECT_EQ(cmp_hex("05 00 00 00 00 00 00 f0 3f 00", "03 02"), 1);
}

// range_class_of sorts a key into numbers 0, strings 1, Bytes 2 and the rest 3. num_of gives the
// number a key holds, or nothing.
TEST(SecKey, RangeClassAndNumbers) {
  struct Case {
    const char* hex;
    uint8_t range;
  };
  // The class does not need a key that decodes: 03 80 is a truncated varint and still class 0. A
  // NaN or a short float key falls in class 3.
  const Case cases[] = {
      {"", 3},
      {"00", 3},
      {"01", 0},
      {"02", 0},
      {"03 02", 0},
      {"03 80", 0},
      {"04 00", 0},
      {"05 00 00 00 00 00 00 f0 3f", 0},
      {"05 00 00 00 00 00 00 f8 7f", 3},
      {"05 00", 3},
      {"06 61", 1},
      {"07 00", 2},
      {"0f 5b 5d", 3},
      {"09", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(range_class_of(unhex(c.hex)), c.range) << c.hex;

  auto num = [](const char* h) { return num_of(unhex(h)); };
  // Checks is_float beside the value, so an integer key cannot pass by yielding a float of the
  // same size.
  auto is = [](const std::optional<val::Num>& n, const val::Num& want) {
    return n && n->partial_cmp(want) == std::partial_ordering::equivalent && n->is_float() == want.is_float();
  };
  EXPECT_TRUE(is(num("01"), val::Num{int64_t{0}}));
  EXPECT_TRUE(is(num("02"), val::Num{int64_t{1}}));
  EXPECT_TRUE(is(num("03 01"), val::Num{int64_t{-1}}));
  EXPECT_TRUE(is(num("04 00 00 00 00 00 00 00 00 01"), val::Num{big::BigInt::from_u128(static_cast<unsigned __int128>(1) << 64)}));
  EXPECT_TRUE(is(num("05 00 00 00 00 00 00 f8 3f"), val::Num{1.5}));
  EXPECT_TRUE(is(num("0f 35"), val::Num{int64_t{5}}));  // a JSON key that reads as a number
  // Nothing comes back for truncated varints, trailing bytes or short floats. 06 31 is the text
  // "1", which is not turned into a number, while the JSON key 0f 35 above is.
  for (const char* h : {"", "00", "03 80", "03 02 00", "04", "05 00", "06 31", "07 01", "0f 5b 5d", "09"}) {
    EXPECT_FALSE(num(h)) << h;
  }
}

// ---- Order model over random values ----

class Gen {
 public:
  // A given seed repeats its values within one build. The distribution in pick is not fixed by the
  // standard, so another library may produce a different sequence.
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // Integers and floats each take two of the nine cases, since comparing across number kinds has
  // the most edge cases.
  Val scalar() {
    switch (pick(9)) {
      case 0: return Val();
      case 1: return Val(pick(2) == 1);
      case 2: return integer();
      case 3: return bigint();
      case 4: return floating();
      case 5: return text();
      case 6: return Val(bytes());
      case 7: return integer();
      default: return floating();
    }
  }
  // Containers are made at depths 0 and 1 only, so at depth 2 a scalar ends the recursion. Lists
  // hold up to three items.
  Val any(int depth = 0) {
    if (depth < 2 && pick(8) == 0) {
      val::List l;
      for (uint64_t n = pick(4); n > 0; --n) l.push_back(json_safe(depth + 1));
      return Val(std::move(l));
    }
    if (depth < 2 && pick(10) == 0) {
      Val d = Val::dict();
      // Both arguments draw from rng_, in an order that C++ leaves open, so one seed may build
      // different dicts under another compiler.
      for (uint64_t n = pick(4); n > 0; --n) d.set(std::string(1, static_cast<char>('a' + pick(4))), json_safe(depth + 1));
      return d;
    }
    return scalar();
  }

 private:
  // Values inside lists and dicts: no Bytes (no JSON text), no NaN (equal to
  // nothing, so a decoded list could not be compared).
  Val json_safe(int depth) {
    for (;;) {
      Val v = any(depth);
      // Testing the outer value is enough, because items of a nested list or dict have already
      // come through this function.
      if (v.is_bytes() || (v.is_float() && std::isnan(*v.if_float()))) continue;
      return v;
    }
  }
  // n must be at least 1: for 0, n - 1 wraps to the largest uint64_t and the result could be any
  // value.
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  // Half the draws are edge values, a quarter lie in -1000..999 and a quarter are any 64-bit
  // pattern.
  Val integer() {
    // 63 and -64 are the last values whose zigzag form fits one varint byte (126 and 127); 64 and
    // -65 need two. The values around 2^53 lie where doubles stop holding every integer.
    static const int64_t edges[] = {0, 1, -1, 2, 63, 64, -64, -65, (int64_t{1} << 53) - 1, int64_t{1} << 53,
                                    (int64_t{1} << 53) + 1, -(int64_t{1} << 53) - 1, std::numeric_limits<int64_t>::max(),
                                    std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max() - 1};
    if (pick(2)) return Val(edges[pick(std::size(edges))]);
    // The cast comes before the subtraction, which in unsigned arithmetic would wrap for draws
    // below 1000.
    if (pick(2)) return Val(static_cast<int64_t>(pick(2000)) - 1000);
    return Val(static_cast<int64_t>(rng_()));
  }
  Val bigint() {
    static const char* edges[] = {"9223372036854775808", "-9223372036854775809", "18446744073709551615",
                                  "18446744073709551616", "-18446744073709551616", "18446744073709551617",
                                  "1267650600228229401496703205376", "-1267650600228229401496703205376"};
    if (pick(2)) return big(edges[pick(std::size(edges))]);
    // Shifting a 64-bit number left by 1 to 100 gives up to 164 bits, which spreads the values
    // over many byte lengths.
    big::BigInt b = big::BigInt::from_u64(rng_()).shl(static_cast<unsigned>(1 + pick(100)));
    if (pick(2)) b = -b;
    // The shift leaves the low bits zero; adding -1, 0 or 1 also produces numbers where a borrow
    // or carry runs through them.
    return Val::from_bigint(b + big::BigInt(static_cast<int64_t>(pick(3)) - 1));
  }
  Val floating() {
    static const double edges[] = {0.0, -0.0, 1.0, -1.0, 0.5, 1.5, 1.8e19, 1.9e19, 18446744073709551616.0,
                                   9223372036854775808.0, -9223372036854775808.0, 9007199254740992.0,
                                   9007199254740994.0, -9007199254740992.0, 1e300, -1e300, 5e-324,
                                   std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    switch (pick(5)) {
      case 0: return Val(edges[pick(std::size(edges))]);
      // The payload is 1 to 4, with or without the top fraction bit. It is never zero, so the
      // result cannot turn into an infinity.
      case 1: return nan_with(1 + pick(4) + (pick(2) << 51) + (pick(2) << 63));
      case 2: return Val(static_cast<double>(static_cast<int64_t>(pick(2000)) - 1000));
      // Eighths from -500 to 499.875 are exact in binary and meet the small integers often enough
      // to test equality.
      case 3: return Val(static_cast<double>(static_cast<int64_t>(pick(8000)) - 4000) / 8.0);
      default: {
        double f = std::bit_cast<double>(rng_());
        // A random pattern that is NaN is replaced, so NaNs come from the case above with its few
        // payloads and repeat often.
        return Val(std::isnan(f) ? 0.25 : f);
      }
    }
  }
  // The pieces are whole UTF-8 sequences, so any concatenation stays valid. There are few of them,
  // which makes equal strings and shared prefixes common.
  Val text() {
    static const char* pieces[] = {"", "a", "b", "ab", "\x01", "\x7f", "\xc3\xa9", "\xef\xbf\xbf", "\xf0\x9f\x99\x82", "z"};
    std::string s;
    for (uint64_t n = pick(4); n > 0; --n) s += pieces[pick(std::size(pieces))];
    return Val(std::move(s));
  }
  val::Bytes bytes() {
    val::Bytes b;
    // Four possible byte values and at most three bytes make equal and prefix cases frequent.
    for (uint64_t n = pick(4); n > 0; --n) b.push_back(static_cast<uint8_t>(pick(3) == 0 ? 0xff : pick(3)));
    return b;
  }

  std::mt19937_64 rng_;
};

// Stricter than ==: floats must match in sign of zero and NaN payload, and other values in kind.
bool same_bits(const Val& a, const Val& b) {
  if (a.is_float() && b.is_float()) {
    return std::bit_cast<uint64_t>(*a.if_float()) == std::bit_cast<uint64_t>(*b.if_float());
  }
  return a.kind() == b.kind() && a == b;
}

bool is_nan(const Val& v) { return v.is_float() && std::isnan(*v.if_float()); }

// values[i] and keys[i] belong together, so both vectors must grow in step.
struct Sample {
  std::vector<Val> values;
  std::vector<std::vector<uint8_t>> keys;
};

Sample sample(uint64_t seed, size_t n) {
  Gen g(seed);
  Sample s;
  // Counts the values kept rather than the draws, so a value without a key is replaced by a
  // further draw.
  while (s.values.size() < n) {
    Val v = g.any();
    auto k = encode_key_vec(v);
    if (!k) continue;  // a List holding Bytes has no key
    s.values.push_back(std::move(v));
    s.keys.push_back(std::move(*k));
  }
  return s;
}

TEST(SecKeyModel, DecodingGivesTheValueBack) {
  const Sample s = sample(1, 4000);
  for (size_t i = 0; i < s.values.size(); ++i) {
    auto d = decode_key(s.keys[i]);
    ASSERT_TRUE(d) << s.values[i].py_repr() << ": " << d.error().to_string();
    EXPECT_TRUE(same_bits(*d, s.values[i])) << s.values[i].py_repr() << " came back as " << d->py_repr();
    // NaN is a float but has no place among the numbers, so it is expected in class 3 with None,
    // lists and dicts.
    EXPECT_EQ(range_class_of(s.keys[i]), s.values[i].as_number() && !is_nan(s.values[i]) ? 0
                                         : s.values[i].is_str()                           ? 1
                                         : s.values[i].is_bytes()                         ? 2
                                                                                          : 3);
  }
}

// Checks all pairs both ways, then transitivity. ASSERT stops at the first bad pair, as a broken
// order could otherwise report up to a million.
TEST(SecKeyModel, TotalPreorderAgreeingWithValues) {
  const Sample s = sample(2, 1000);
  const size_t n = s.values.size();
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(cmp_keys(s.keys[i], s.keys[i]), std::weak_ordering::equivalent) << s.values[i].py_repr();
    for (size_t j = 0; j < n; ++j) {
      const std::weak_ordering c = cmp_keys(s.keys[i], s.keys[j]);
      ASSERT_EQ(sign(c), -sign(cmp_keys(s.keys[j], s.keys[i])));
      // Sorting values directly must give the same order as sorting their keys.
      ASSERT_EQ(sign(cmp_vals(s.values[i], s.values[j])), sign(c))
          << s.values[i].py_repr() << " vs " << s.values[j].py_repr();
      // Equal scalars are one key. (NaN equals nothing but its key equals
      // its own; lists compare by their JSON text, so [1] and [1.0] differ.)
      const Val& a = s.values[i];
      const Val& b = s.values[j];
      if (!a.is_list() && !a.is_dict() && !b.is_list() && !b.is_dict() && !is_nan(a) && !is_nan(b)) {
        ASSERT_EQ(a == b, c == 0) << a.py_repr() << " vs " << b.py_repr();
      }
      // Holds in one direction only: equal JSON keys mean equal values, but equal lists may have
      // different text.
      if ((a.is_list() || a.is_dict()) && c == 0) {
        ASSERT_TRUE(a == b) << a.py_repr() << " vs " << b.py_repr();
      }
    }
  }
  // Transitive: after sorting, every earlier key is at most every later one,
  // and random triples obey the rule directly.
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  // Sorts positions instead of the samples, so values and keys stay paired.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cmp_keys(s.keys[a], s.keys[b]) < 0; });
  for (size_t i = 0; i < n; ++i) {
    // Compares each key with all later ones. Neighbours alone would pass even where the order is
    // not transitive.
    for (size_t j = i + 1; j < n; ++j) {
      ASSERT_LE(sign(cmp_keys(s.keys[order[i]], s.keys[order[j]])), 0)
          << s.values[order[i]].py_repr() << " before " << s.values[order[j]].py_repr();
    }
  }
  std::mt19937_64 rng(3);
  // The sort depends on the order being tested, so random triples check the rule without it.
  for (int t = 0; t < 200000; ++t) {
    const size_t a = rng() % n, b = rng() % n, c = rng() % n;
    const int ab = sign(cmp_keys(s.keys[a], s.keys[b]));
    const int bc = sign(cmp_keys(s.keys[b], s.keys[c]));
    const int ac = sign(cmp_keys(s.keys[a], s.keys[c]));
    if (ab <= 0 && bc <= 0) {
      ASSERT_LE(ac, 0);
    }
    // Equality must carry over as well, or equal keys would not form groups.
    if (ab == 0 && bc == 0) {
      ASSERT_EQ(ac, 0);
    }
    // A strict step followed by an equal or strict one must stay strict; the first check alone
    // would accept a result of 0.
    if (ab < 0 && bc <= 0) {
      ASSERT_LT(ac, 0);
    }
  }
}

}  // namespace
}  // namespace orvdb::db::secindex
