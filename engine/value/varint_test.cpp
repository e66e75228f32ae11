/*
 * Checks the varint writers and readers against fixed hex strings, truncated input and seeded
 * random values. The tables concentrate on the points where the code changes path, such as 127 to
 * 128, the tenth byte, and 2^64, where one word no longer suffices. The round-trip tests append
 * many values to one buffer and read them back with a moving position, so a wrong length shows up
 * in the values that follow or in the final position. Signed values pass through put_vi_big,
 * get_vu and zigzag_decode in turn.
 */
#include "engine/value/varint.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/value/value_testutil.h"
#include "testing/testing.h"

namespace orvdb::nat {
namespace {

using big::BigInt;
using orvtest::hex;
using orvtest::unhex;

using value_test::kMax;
using value_test::pow2;

// The argument is one byte as two hex digits, so rep("80", 9) + "01" spells a ten-byte varint.
std::string rep(const char* byte, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += byte;
  return s;
}

std::vector<uint8_t> vu64(uint64_t v) {
  std::vector<uint8_t> out;
  put_vu64(out, v);
  return out;
}
// Goes through Nat's own writer, so that its output can be held against the free functions.
std::vector<uint8_t> vu_nat(const Nat& n) {
  std::vector<uint8_t> out;
  n.put_vu(out);
  return out;
}
std::vector<uint8_t> vi(const BigInt& v) {
  std::vector<uint8_t> out;
  put_vi_big(out, v);
  return out;
}

// As a worked case, 300 is 2 * 128 + 44: the low group 44 with the continuation bit gives ac, then
// 02 follows. For 2^64 the tenth group starts at bit 63, so bit 64 appears there as 02.
TEST(Varint, WritersEmitTheShortestForm) {
  struct Case {
    BigInt value;
    std::string hex;
  } cases[] = {
      {BigInt(0), "00"},
      {BigInt(1), "01"},
      {BigInt(127), "7f"},
      {BigInt(128), "8001"},
      {BigInt(300), "ac02"},
      {BigInt(16383), "ff7f"},
      {BigInt(16384), "808001"},
      {pow2(63), rep("80", 9) + "01"},
      {BigInt::from_u64(kMax), rep("ff", 9) + "01"},
      {pow2(64), rep("80", 9) + "02"},
      {pow2(65) - BigInt(1), rep("ff", 9) + "03"},
      {pow2(70), rep("80", 10) + "01"},
      {pow2(128) - BigInt(1), rep("ff", 18) + "03"},
      {pow2(128), rep("80", 18) + "04"},
  };
  for (const auto& c : cases) {
    std::string what = c.value.to_string();
    std::vector<uint8_t> big_out;
    // put_vu_big takes every row, including those of one limb, which it hands on to put_vu64.
    // put_vu64 itself can be tried only where the value fits its argument.
    put_vu_big(big_out, c.value);
    EXPECT_EQ(hex(big_out), c.hex) << what;
    EXPECT_EQ(hex(vu_nat(Nat::from_big(c.value))), c.hex) << what;
    if (c.value.fits_u64()) {
      EXPECT_EQ(hex(vu64(c.value.to_u64())), c.hex) << what;
    }
  }
  // Writers append and never touch what is already there.
  std::vector<uint8_t> out = {0xAA};
  put_vu64(out, 300);
  put_vu_big(out, pow2(64));
  Nat(5).put_vu(out);
  EXPECT_EQ(hex(out), "aa" "ac02" + rep("80", 9) + "02" "05");
}

struct ReadCase {
  std::string hex;
  // Starting position, which is also the position expected after a failure.
  size_t start;
  const char* value;  // decimal, or nullptr for an error
  size_t end;         // position after success
  const char* error;
  // Whether the decoded Nat must be in its one-word form; only the GetVu test looks at it.
  bool small = true;
};

// Rows with at least ten bytes from the start position take the loop without bound checks, shorter
// ones the bounded loop. Nine continuing bytes at the end of the input are therefore premature,
// not too large. A tenth byte of 80 is too large even when the padded value would be zero, whereas
// get_vu accepts that same input.
TEST(Varint, GetVuU64) {
  const ReadCase cases[] = {
      {"00", 0, "0", 1, nullptr},
      {"7f", 0, "127", 1, nullptr},
      {"8001", 0, "128", 2, nullptr},
      {"8000", 0, "0", 2, nullptr},  // over-long zero
      {"ac02ff", 0, "300", 2, nullptr},
      {"ff ac02 07", 1, "300", 3, nullptr},
      {rep("ff", 9) + "01", 0, "18446744073709551615", 10, nullptr},
      {rep("80", 9) + "00", 0, "0", 10, nullptr},
      {rep("80", 9) + "01" + "7f", 0, "9223372036854775808", 10, nullptr},
      {"", 0, nullptr, 0, "VarUInt ends prematurely"},
      {"0102", 2, nullptr, 0, "VarUInt ends prematurely"},
      {"80", 0, nullptr, 0, "VarUInt ends prematurely"},
      {"8080", 0, nullptr, 0, "VarUInt ends prematurely"},
      {"01" + rep("ff", 9), 1, nullptr, 0, "VarUInt ends prematurely"},
      {rep("ff", 9) + "02", 0, nullptr, 0, "segment count: value too large"},
      {rep("ff", 9) + "7f", 0, nullptr, 0, "segment count: value too large"},
      {rep("80", 9) + "80" + "00", 0, nullptr, 0, "segment count: value too large"},
      {rep("ff", 9) + "81", 0, nullptr, 0, "segment count: value too large"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> in = unhex(c.hex);
    size_t pos = c.start;
    auto r = get_vu_u64(in, pos, "segment count");
    if (c.value) {
      ASSERT_TRUE(r) << c.hex << ": " << r.error().to_string();
      EXPECT_EQ(std::to_string(*r), c.value) << c.hex;
      EXPECT_EQ(pos, c.end) << c.hex;
    } else {
      ASSERT_FALSE(r) << c.hex;
      EXPECT_EQ(r.error().kind(), error::Kind::Corruption) << c.hex;
      EXPECT_EQ(r.error().to_string(), c.error) << c.hex;
      // A failed read must leave the position alone, so that the caller still knows where the bad
      // varint begins.
      EXPECT_EQ(pos, c.start) << c.hex;
    }
  }
}

TEST(Varint, GetVu) {
  // After 30 empty groups the final 01 stands at bit 7 * 30 = 210, and after 300 at bit 2100. The
  // first takes 4 limbs and stays in get_vu's stack buffer; the second takes 33, more than the 16
  // there, and goes to the heap.
  const std::string p210 = pow2(210).to_string(), p2100 = pow2(2100).to_string();
  // The tenth byte 82 with nothing after it is a premature end here, because get_vu goes on
  // looking for the last byte where get_vu_u64 would report a value too large.
  const ReadCase cases[] = {
      {"00", 0, "0", 1, nullptr},
      {"8000", 0, "0", 2, nullptr},
      {"01 8001", 1, "128", 3, nullptr},
      {rep("ff", 9) + "01", 0, "18446744073709551615", 10, nullptr},
      {rep("ff", 9) + "03", 0, "36893488147419103231", 10, nullptr, false},
      {rep("80", 9) + "02" + "00", 0, "18446744073709551616", 10, nullptr, false},
      {rep("80", 10) + "00", 0, "0", 11, nullptr},
      {"81" + rep("80", 20) + "00" + "55", 0, "1", 22, nullptr},
      {rep("ff", 8) + "ff" + rep("80", 12) + "00", 0, "9223372036854775807", 22, nullptr},  // 2^63-1 over-long
      {rep("ff", 9) + "81" + rep("80", 5) + "00", 0, "18446744073709551615", 16, nullptr},
      {rep("80", 30) + "01", 0, p210.c_str(), 31, nullptr, false},
      {rep("80", 300) + "01", 0, p2100.c_str(), 301, nullptr, false},
      {rep("80", 500) + "00", 0, "0", 501, nullptr},
      {"", 0, nullptr, 0, "VarUInt ends prematurely"},
      {"8080", 0, nullptr, 0, "VarUInt ends prematurely"},
      {"00 8080", 1, nullptr, 0, "VarUInt ends prematurely"},
      {rep("ff", 9), 0, nullptr, 0, "VarUInt ends prematurely"},
      {rep("ff", 9) + "82", 0, nullptr, 0, "VarUInt ends prematurely"},
      {rep("80", 40), 0, nullptr, 0, "VarUInt ends prematurely"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> in = unhex(c.hex);
    size_t pos = c.start;
    auto r = get_vu(in, pos);
    if (c.value) {
      ASSERT_TRUE(r) << c.hex << ": " << r.error().to_string();
      EXPECT_EQ(r->to_string(), c.value) << c.hex;
      // Padding must not change the form of the result. The value 1 spread over 22 bytes is
      // gathered in three limbs, and get_vu has to drop the two zero ones to return a small Nat.
      EXPECT_EQ(r->is_small(), c.small) << c.hex;
      EXPECT_EQ(pos, c.end) << c.hex;
    } else {
      ASSERT_FALSE(r) << c.hex;
      EXPECT_EQ(r.error().kind(), error::Kind::Corruption) << c.hex;
      EXPECT_EQ(r.error().to_string(), c.error) << c.hex;
      EXPECT_EQ(pos, c.start) << c.hex;
    }
  }
}

// Every cut-off prefix of a valid varint is reported, never misread.
TEST(Varint, TruncatedInputFailsAtEveryLength) {
  // These encode to 2, 10, 10 and 43 bytes, so the cuts hit the fast path as well as the search
  // for the end of a long form.
  const BigInt values[] = {BigInt(128), BigInt::from_u64(kMax), pow2(64), pow2(300) + BigInt(12345)};
  for (const auto& v : values) {
    std::vector<uint8_t> full;
    put_vu_big(full, v);
    // Starts with empty input and stops one byte short of the full form, the first length that
    // would succeed.
    for (size_t n = 0; n < full.size(); ++n) {
      std::vector<uint8_t> cut(full.begin(), full.begin() + n);
      size_t pos = 0;
      auto r = get_vu(cut, pos);
      ASSERT_FALSE(r) << v.to_string() << " cut to " << n;
      EXPECT_EQ(r.error().to_string(), "VarUInt ends prematurely");
      EXPECT_EQ(pos, 0u);
      if (v.fits_u64()) {
        // Reuses pos, which is still 0 only because the failed get_vu above did not move it.
        auto r64 = get_vu_u64(cut, pos, "x");
        ASSERT_FALSE(r64);
        EXPECT_EQ(r64.error().to_string(), "VarUInt ends prematurely");
        EXPECT_EQ(pos, 0u);
      }
    }
  }
}

TEST(Varint, RandomSmallValuesRoundTrip) {
  // A fixed seed gives the same values in each run, so a failure can be repeated.
  std::mt19937_64 rng(20240611);
  std::vector<uint64_t> values;
  for (int i = 0; i < 5000; ++i) {
    // The width is drawn first, from 0 to 64 bits, so that short varints come up as often as long
    // ones. Plain 64-bit draws would nearly all take nine or ten bytes.
    unsigned bits = static_cast<unsigned>(rng() % 65);
    // Width 0 is handled apart because shifting a 64-bit word by 64 is undefined.
    values.push_back(bits == 0 ? 0 : rng() >> (64 - bits));
  }
  values.insert(values.end(), {0, 127, 128, kMax, kMax - 1, 1ull << 63, (1ull << 63) - 1});

  std::vector<uint8_t> buf, buf_nat;
  for (uint64_t v : values) {
    size_t before = buf.size();
    put_vu64(buf, v);
    // The "| 1" is there because __builtin_clzll is undefined for 0; it counts zero as one bit and
    // changes no other width. So 127 has 7 bits and takes one byte, 128 has 8 and takes two.
    unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(v | 1));
    EXPECT_EQ(buf.size() - before, (bits + 6) / 7) << v;
    Nat(v).put_vu(buf_nat);
  }
  EXPECT_EQ(buf, buf_nat);

  // Each reader keeps its own position over the same bytes, so both must agree on the length of
  // every value to end at the buffer's size.
  size_t p64 = 0, pn = 0;
  for (uint64_t v : values) {
    auto a = get_vu_u64(buf, p64, "v");
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, v);
    auto b = get_vu(buf, pn);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->is_small());
    EXPECT_EQ(*b, Nat(v));
  }
  EXPECT_EQ(p64, buf.size());
  EXPECT_EQ(pn, buf.size());
}

TEST(Varint, RandomBigValuesRoundTrip) {
  std::mt19937_64 rng(77);
  std::vector<uint8_t> buf;
  std::vector<Nat> values;
  for (int i = 0; i < 2000; ++i) {
    // Widths run from 65 bits, the smallest that needs a Big, to 1264, where get_vu needs more
    // limbs than its stack buffer holds.
    unsigned bits = 65 + static_cast<unsigned>(rng() % 1200);
    BigInt b;
    for (unsigned have = 0; have < bits; have += 64) b = b.shl(64) + BigInt::from_u64(rng());
    b = b.shr(static_cast<unsigned>(b.bit_length() - bits));
    // A number shorter than wanted lies below 2^(bits - 1), so this addition sets exactly the top
    // bit and brings the width to bits.
    if (b.bit_length() < bits) b = b + pow2(bits - 1);
    ASSERT_EQ(b.bit_length(), bits);
    Nat n = Nat::from_big(b);
    ASSERT_TRUE(n.is_big());
    size_t before = buf.size();
    n.put_vu(buf);
    EXPECT_EQ(buf.size() - before, (bits + 6) / 7);
    values.push_back(std::move(n));
    if (i % 3 == 0) {  // Small values between Big ones
      values.emplace_back(rng() >> (rng() % 64));
      values.back().put_vu(buf);
    }
  }
  size_t pos = 0;
  for (const Nat& want : values) {
    auto got = get_vu(buf, pos);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, want);
    EXPECT_EQ(got->is_small(), want.is_small());
  }
  EXPECT_EQ(pos, buf.size());
}

// Zigzag sends n >= 0 to 2n and n < 0 to -2n - 1, so -64 becomes 127 and fits one byte while 64
// becomes 128 and needs two. INT64_MIN maps to 2^64 - 1, the last value of one word, and 2^63 to
// 2^64, the first beyond it.
TEST(Varint, ZigzagWriter) {
  struct Case {
    BigInt value;
    std::string hex;
  } cases[] = {
      {BigInt(0), "00"},
      {BigInt(-1), "01"},
      {BigInt(1), "02"},
      {BigInt(-2), "03"},
      {BigInt(-64), "7f"},
      {BigInt(64), "8001"},
      {BigInt(INT64_MAX), "fe" + rep("ff", 8) + "01"},
      {BigInt(INT64_MIN), rep("ff", 9) + "01"},
      {pow2(63), rep("80", 9) + "02"},
      {BigInt(INT64_MIN) - BigInt(1), "81" + rep("80", 8) + "02"},
      {pow2(64), rep("80", 9) + "04"},
      {-pow2(64), rep("ff", 9) + "03"},
      {-pow2(128), rep("ff", 18) + "07"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(vi(c.value)), c.hex) << c.value.to_string();
}

// For kMax the halved word is 2^63 - 1, and negating it before subtracting 1 reaches INT64_MIN
// without overflow. From 2^64 on the input is a BigInt and the other branch answers: 2^64 + 1
// halves to 2^63, is odd, and gives -2^63 - 1.
TEST(Varint, ZigzagDecode) {
  struct Case {
    Nat z;
    BigInt want;
  } cases[] = {
      {Nat(0), BigInt(0)},
      {Nat(1), BigInt(-1)},
      {Nat(2), BigInt(1)},
      {Nat(3), BigInt(-2)},
      {Nat(4), BigInt(2)},
      {Nat(kMax - 1), BigInt(INT64_MAX)},
      {Nat(kMax), BigInt(INT64_MIN)},
      {Nat::from_big(pow2(64)), pow2(63)},
      {Nat::from_big(pow2(64) + BigInt(1)), BigInt(INT64_MIN) - BigInt(1)},
      {Nat::from_big(pow2(65) - BigInt(1)), -pow2(64)},
      {Nat::from_big(pow2(65)), pow2(64)},
  };
  for (const auto& c : cases) EXPECT_EQ(zigzag_decode(c.z), c.want) << c.z.to_string();
}

// Signed values around the word boundaries survive writer, reader and decode.
TEST(Varint, ZigzagRoundTripAroundWordBoundaries) {
  std::mt19937_64 rng(4242);
  std::vector<BigInt> values;
  // Steps of up to 300 to either side of each centre also cross changes of length, such as 63 to
  // 64 near zero, where the output grows from one byte to two.
  const BigInt centres[] = {BigInt(0), pow2(63), -pow2(63), pow2(64), -pow2(64), pow2(127), -pow2(128)};
  for (const auto& c : centres)
    for (int d = -300; d <= 300; ++d) values.push_back(c + BigInt(d));
  for (int i = 0; i < 2000; ++i) {
    BigInt b = BigInt::from_u64(rng());
    // The count n is drawn once, in the loop's initialiser, and adds 0 to 3 further words, for
    // magnitudes of up to 256 bits.
    for (int k = 0, n = static_cast<int>(rng() % 4); k < n; ++k) b = b.shl(64) + BigInt::from_u64(rng());
    b = b.shr(static_cast<unsigned>(rng() % 64));
    values.push_back(rng() & 1 ? -b : b);
  }
  std::vector<uint8_t> buf;
  for (const auto& v : values) put_vi_big(buf, v);
  size_t pos = 0;
  for (const auto& v : values) {
    auto z = get_vu(buf, pos);
    ASSERT_TRUE(z) << z.error().to_string();
    // Exactly the values of the signed 64-bit range fit one word.
    EXPECT_EQ(z->is_small(), v.fits_i64()) << v.to_string();
    EXPECT_EQ(zigzag_decode(*z), v);
  }
  EXPECT_EQ(pos, buf.size());
}

}  // namespace
}  // namespace orvdb::nat
