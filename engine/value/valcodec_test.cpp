/*
 * Tests the value codec from both ends: known values against exact bytes, and hand-written bytes
 * against the value or error text they must give. Valid input goes through decode_all and is
 * compared by value, by encoding it again, or both; damaged input goes through decode_error, which
 * turns the outcome into text a table can list. The byte builders nested and str_bytes write input
 * without calling encode, so they can also produce forms that encode would not. Later tests aim at
 * edges where a decoder may change method: word boundaries in text, varint widths, dict sizes and
 * nesting depth. A seeded random round trip closes the set.
 */
#include "engine/value/valcodec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "engine/value/varint.h"
#include "testing/testing.h"

namespace orvdb::valcodec {
namespace {

using big::BigInt;
using orvtest::hex;
using orvtest::unhex;
using val::Val;

// The addend goes in before the sign, so pow2(63, true, 1) is -(2^63 + 1), the first magnitude
// whose low byte shows that the bytes run low first.
Val pow2(unsigned n, bool negative = false, int64_t plus = 0) {
  BigInt b = BigInt(1).shl(n) + BigInt(plus);
  return Val::from_bigint(negative ? -b : b);
}

// Takes one byte as two hex digits, so n counts encoded bytes, not characters: rep("ff", 9) is 18
// characters long.
std::string rep(const char* byte, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += byte;
  return s;
}

// The inner text of a decode failure ("value codec: " stripped).
std::string decode_error(const std::vector<uint8_t>& in) {
  // A successful decode is returned as text, not failed here, so a table of errors can also hold
  // an accepted neighbour: "080100" gives "<decoded [None]>".
  auto r = decode_all(in);
  if (r) return "<decoded " + r->py_repr() + ">";
  EXPECT_EQ(r.error().kind(), error::Kind::Corruption);
  const std::string& m = r.error().message();
  const std::string prefix = "value codec: ";
  EXPECT_EQ(m.substr(0, prefix.size()), prefix) << m;
  return m.substr(prefix.size());
}

// The integer rows mark the limits of zigzag: INT64_MIN maps to 2^64 - 1, which is nine ff bytes
// of seven bits each and a last 01 for bit 63. From 2^63 upward the value no longer fits and moves
// to tag 4.
TEST(ValCodec, EncodesTheDocumentedForms) {
  struct Case {
    Val v;
    std::string hex;
  } cases[] = {
      {Val(), "00"},
      {Val(true), "02"},
      {Val(false), "01"},
      {Val(0), "0300"},
      {Val(-1), "0301"},
      {Val(1), "0302"},
      {Val(INT64_MIN), "03" + rep("ff", 9) + "01"},
      {Val(INT64_MAX), "03" + rep("fe", 1) + rep("ff", 8) + "01"},
      {pow2(63), "040008" + rep("00", 7) + "80"},
      {pow2(63, true, 1), "040108" "01" + rep("00", 6) + "80"},
      {pow2(64), "040009" + rep("00", 8) + "01"},
      {Val(1.0), "05000000000000f03f"},
      {Val("a"), "060161"},
      {Val(""), "0600"},
      {Val(val::Bytes{0x00, 0xff}), "070200ff"},
      {Val(val::List{Val(1), Val("a")}), "0802" "0302" "060161"},
      {Val(val::Dict{{"k", Val()}}), "0901016b00"},
      {Val::list(), "0800"},
      {Val::dict(), "0900"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.py_repr());
    EXPECT_EQ(hex(encode(c.v)), c.hex);
    auto back = decode_all(unhex(c.hex));
    ASSERT_TRUE(back) << back.error().to_string();
    // The kind is compared on its own, so the test does not depend on == telling an Int from a
    // Float of the same size.
    EXPECT_EQ(back->kind(), c.v.kind());
    EXPECT_EQ(*back, c.v);
  }
}

// Assigning through repr() leaves a small number stored as a BigInt, which the is_bigint check
// confirms. The encoder must still write tag 3, since the reader refuses tag 4 for anything that
// fits in i64; 5 becomes zigzag 10, hence 0a.
TEST(ValCodec, BigIntInsideTheI64RangeIsWrittenAsInt) {
  Val v;
  v.repr() = BigInt(5);
  ASSERT_TRUE(v.is_bigint());
  EXPECT_EQ(hex(encode(v)), "030a");
  Val m;
  m.repr() = BigInt(INT64_MIN);
  EXPECT_EQ(hex(encode(m)), "03" + rep("ff", 9) + "01");
}

// A container's count is checked against the bytes left before its items are read: "0905016b00"
// claims 5 entries with 3 bytes left and fails at once, while a count of 3 passes and fails later
// at the missing second key. For varints, nine bytes carry 63 bits, so a tenth byte may add only
// 01; an eleventh is refused even if the value is zero.
TEST(ValCodec, RefusesEverythingButCanonicalInput) {
  struct Case {
    std::string hex;
    std::string error;
  } cases[] = {
      {"", "value truncated"},
      {"0801", "length beyond the end of the input"},  // count 1, no element
      {"080100", "<decoded [None]>"},
      {"040001" "05", "big integer within the i64 range (not canonical)"},
      {"040108" + rep("00", 7) + "80", "big integer within the i64 range (not canonical)"},  // -2^63
      {"04000205" "00", "big integer magnitude not canonical"},
      {"040000", "big integer magnitude not canonical"},
      {"04020105", "invalid sign of a big integer"},
      {"04", "integer truncated"},
      {"0400", "length truncated"},
      {"04000905", "length beyond the end of the input"},
      {"0a", "unknown tag 10"},
      {"ff", "unknown tag 255"},
      {"0380", "integer truncated"},
      {"03", "integer truncated"},
      {"03" + rep("ff", 9) + "02", "integer too large"},
      {"03" + rep("80", 10) + "00", "integer too large"},
      {"06" + rep("ff", 9) + "02", "length too large"},
      {"0680", "length truncated"},
      {"060261", "length beyond the end of the input"},
      {"0701", "length beyond the end of the input"},
      {"0500000000000000", "float truncated"},
      {"05", "float truncated"},
      {"0902016b00016b00", "duplicate map key \"k\""},
      {"0601ff", "invalid UTF-8"},
      {"0901016b", "value truncated"},
      {"090101ff00", "invalid UTF-8"},  // key
      {"0903016b00", "length truncated"},  // second key missing
      {"0905016b00", "length beyond the end of the input"},  // 5 entries, 3 bytes left
      {"0000", "trailing bytes"},
      {"0300ff", "trailing bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(decode_error(unhex(c.hex)), c.error);
  }
}

// The key is five bytes long, which is the length pushed before it. Quote, backslash and line feed
// must each come out as a two-character escape in the message.
TEST(ValCodec, DuplicateKeyMessageEscapesTheKey) {
  // Key a"b\<LF>, twice.
  std::vector<uint8_t> in = unhex("0902");
  for (int i = 0; i < 2; ++i) {
    in.push_back(5);
    for (char c : std::string("a\"b\\\n")) in.push_back(static_cast<uint8_t>(c));
    in.push_back(0);
  }
  EXPECT_EQ(decode_error(in), "duplicate map key \"a\\\"b\\\\\\n\"");
}

TEST(ValCodec, DuplicateKeysOfLargeDictsAreFound) {
  for (int n : {16, 17, 200}) {
    SCOPED_TRACE(n);
    // The repeat of key0 is placed right after the original and then at the very end, the nearest
    // and farthest distance a duplicate check has to cover.
    for (int dup_at : {1, n - 1}) {
      std::vector<uint8_t> in = {9};
      // The count must be a real varint here, because 200 takes two bytes. The key lengths stay
      // below 128 and can be pushed as single bytes.
      nat::put_vu64(in, static_cast<uint64_t>(n));
      for (int i = 0; i < n; ++i) {
        std::string k = "key" + std::to_string(i == dup_at ? 0 : i);
        in.push_back(static_cast<uint8_t>(k.size()));
        in.insert(in.end(), k.begin(), k.end());
        in.push_back(0);
      }
      EXPECT_EQ(decode_error(in), "duplicate map key \"key0\"");
    }
    // The same dict without a repeat decodes, in order.
    Val d = Val::dict();
    for (int i = 0; i < n; ++i) d.set("key" + std::to_string(i), Val(i));
    auto enc = encode(d);
    auto back = decode_all(enc);
    ASSERT_TRUE(back);
    EXPECT_EQ(encode(*back), enc);
  }
}

// The same two bytes fail in decode_all as "trailing bytes"; here the first call leaves the second
// None for the next one. The third call starts at the end of the input and must fail, not read
// past it.
TEST(ValCodec, DecodeAtStopsAfterOneValue) {
  auto in = unhex("0000");
  size_t pos = 0;
  auto v = decode_at(in, pos, 0);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_none());
  EXPECT_EQ(pos, 1u);
  v = decode_at(in, pos, 0);
  ASSERT_TRUE(v);
  EXPECT_EQ(pos, 2u);
  EXPECT_FALSE(decode_at(in, pos, 0));
}

// One buffer is read in sequence, each call starting where the last one stopped: text at 0, bytes
// at 2, the varint 128 at 5, and at 7 a length of 5 with nothing after it.
TEST(ValCodec, ReaderBuildingBlocks) {
  auto in = unhex("0161" "02ff00" "8001" "05");
  size_t pos = 0;
  auto s = take_str(in, pos);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "a");
  EXPECT_EQ(pos, 2u);
  auto b = take_bytes(in, pos);
  ASSERT_TRUE(b);
  EXPECT_EQ(hex(std::vector<uint8_t>(b->begin(), b->end())), "ff00");
  EXPECT_EQ(pos, 5u);
  auto n = read_vu64(in, pos, "length");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 128u);
  auto beyond = take_bytes(in, pos);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "value codec: length beyond the end of the input");
  // The position is set by hand because the failed read leaves it without meaning. It points back
  // at 02 ff 00, which take_bytes accepted, to show that only take_str checks for UTF-8.
  pos = 2;
  auto bad = take_str(in, pos);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "value codec: invalid UTF-8");
}

TEST(ValCodec, OverlongVarintsAreAccepted) {
  auto v = decode_all(unhex("038000"));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Val(0));
  v = decode_all(unhex("0681800061"));  // length 1 written in three bytes
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Val("a"));
}

// Builds depth containers of one item each around a single None. Nothing marks the end of a
// container, so the opening bytes are enough: nested(2, false) is 08 01 08 01 00.
std::vector<uint8_t> nested(int depth, bool dicts) {
  std::vector<uint8_t> in;
  for (int i = 0; i < depth; ++i) {
    if (dicts) {
      in.insert(in.end(), {9, 1, 1, 'k'});
    } else {
      in.insert(in.end(), {8, 1});
    }
  }
  in.push_back(0);
  return in;
}

// The outermost container sits at depth 0, so 256 of them use depths 0 to 255 and the 257th would
// open at depth 256, which is refused.
TEST(ValCodec, NestingIsBounded) {
  for (bool dicts : {false, true}) {
    SCOPED_TRACE(dicts);
    EXPECT_TRUE(decode_all(nested(256, dicts)));
    EXPECT_EQ(decode_error(nested(257, dicts)), "nested deeper than the limit");
  }
  // The depth passed in counts: at 255 one more level is allowed.
  auto in = unhex("080100");
  size_t pos = 0;
  EXPECT_TRUE(decode_at(in, pos, 255));
  pos = 0;
  auto r = decode_at(in, pos, 256);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "value codec: nested deeper than the limit");
  // Scalars need no depth.
  pos = 0;
  auto s = unhex("0302");
  EXPECT_TRUE(decode_at(s, pos, 1000));
}

TEST(ValCodec, NestedContainersKeepTheirOwnElements) {
  // Lists and dicts inside each other share the decoder's pending stacks.
  Val inner = Val::dict();
  // Key z is set before a, so a decoder or encoder that sorted the keys would change the bytes and
  // fail the last check.
  inner.set("z", Val(val::List{Val(1), Val::dict(), Val(val::List{Val("x")})}));
  inner.set("a", Val(2.5));
  Val v = Val::dict();
  v.set("b", Val(val::List{inner, Val::list(), inner}));
  v.set("a", inner);
  v.set("c", Val(val::List{Val(val::List{Val(val::List{})}), Val(val::Bytes{1, 2})}));
  auto enc = encode(v);
  auto back = decode_all(enc);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, v);
  EXPECT_EQ(encode(*back), enc);  // dict order kept too
}

// Bits are compared because == would hide errors: a NaN never equals itself and -0.0 equals 0.0.
// The patterns are both zeros, a NaN with a payload, minus infinity and the smallest subnormal.
TEST(ValCodec, FloatsKeepTheirBits) {
  uint64_t patterns[] = {0, 0x8000000000000000ULL, 0x7ff8000000000001ULL, 0xfff0000000000000ULL, 1};
  for (uint64_t bits : patterns) {
    double d;
    std::memcpy(&d, &bits, 8);
    auto back = decode_all(encode(Val(d)));
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->is_float());
    uint64_t got;
    std::memcpy(&got, back->if_float(), 8);
    EXPECT_EQ(got, bits);
  }
}

// A text tagged 6 with its length as a varint.
std::vector<uint8_t> str_bytes(std::string_view s) {
  std::vector<uint8_t> in = {6};
  nat::put_vu64(in, s.size());
  in.insert(in.end(), s.begin(), s.end());
  return in;
}

TEST(ValCodec, TextsCheckedAfterAsciiRuns) {
  // The check skips the ASCII before the first high byte word by word: a
  // fault or a character at every offset around the word edges.
  for (size_t ascii : {0, 1, 7, 8, 9, 15, 16, 17, 40}) {
    SCOPED_TRACE(ascii);
    std::string run(ascii, 'a');
    for (const char* good : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
      for (const char* tail : {"", "b", "bcdefghijk"}) {
        std::string s = run + good + tail;
        auto v = decode_all(str_bytes(s));
        ASSERT_TRUE(v) << v.error().to_string();
        EXPECT_EQ(*v->if_str(), s);
      }
    }
    // Covers stray continuation bytes, a lead byte without its continuation, over-long forms, a
    // surrogate, a code point above U+10FFFF and a byte that never occurs in UTF-8. The literal
    // "\xc3" "a" is split because the hex escape would otherwise take in the a.
    for (const char* bad : {"\x80", "\xbf", "\xc3", "\xc3" "a", "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80",
                            "\xf4\x90\x80\x80", "\xf0\x9f\x98", "\xff"}) {
      // With no tail a cut-off character meets the end of the text; with the tail it meets
      // ordinary letters. Both must be refused.
      for (const char* tail : {"", "bcdefghijk"}) {
        std::string s = run + bad + tail;
        EXPECT_EQ(decode_error(str_bytes(s)), "invalid UTF-8");
      }
    }
    // A fault after valid characters further on.
    EXPECT_EQ(decode_error(str_bytes(run + "\xc3\xa9" + run + "\x80")), "invalid UTF-8");
  }
}

// A varint byte holds seven bits, so 127 is the last one-byte length, 128 the first of two bytes,
// 16383 the last of two and 16384 the first of three.
TEST(ValCodec, TwoByteLengths) {
  for (size_t n : {127, 128, 129, 300, 16383, 16384}) {
    SCOPED_TRACE(n);
    std::string s(n, 'x');
    // One differing byte in the middle makes a text read from a shifted start compare unequal,
    // which a run of equal letters would not.
    s[n / 2] = 'y';
    auto v = decode_all(str_bytes(s));
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(*v->if_str(), s);
  }
  // An over-long two-byte length reads as its value, as longer ones do.
  auto empty = decode_all(unhex("068000"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty->if_str(), "");
  EXPECT_EQ(decode_error(unhex("06" "8001" + rep("61", 127))), "length beyond the end of the input");
  EXPECT_EQ(decode_error(unhex("06" "80")), "length truncated");
  EXPECT_EQ(decode_error(unhex("06" "8080")), "length truncated");
  // A dict of 128 entries: a two-byte count, then each key once.
  Val d = Val::dict();
  for (int i = 0; i < 128; ++i) d.set("k" + std::to_string(i), Val(i));
  auto back = decode_all(encode(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
}

TEST(ValCodec, RepeatedKeysOfSmallDictsAtEveryPosition) {
  // Keys that share length, first and last byte, so that their signatures
  // tell little apart.
  std::vector<std::string> keys;
  for (char c = 'a'; c < 'a' + 16; ++c) keys.push_back(std::string("k") + c + "z");
  for (size_t n = 2; n <= 16; ++n) {
    for (size_t first = 0; first < n; ++first) {
      for (size_t second = first + 1; second < n; ++second) {
        std::vector<uint8_t> in = {9, static_cast<uint8_t>(n)};
        for (size_t i = 0; i < n; ++i) {
          // The later position repeats the earlier key and the others stay distinct: for n = 3
          // with positions 0 and 2 the keys are kaz, kbz, kaz, and the error must name kaz.
          const std::string& k = keys[i == second ? first : i];
          in.push_back(static_cast<uint8_t>(k.size()));
          in.insert(in.end(), k.begin(), k.end());
          in.push_back(0);
        }
        EXPECT_EQ(decode_error(in), "duplicate map key \"" + keys[first] + "\"") << n << " " << first << " " << second;
      }
    }
    Val d = Val::dict();
    for (size_t i = 0; i < n; ++i) d.set(keys[i], Val(static_cast<int64_t>(i)));
    auto back = decode_all(encode(d));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, d);
  }
}

// Random values survive encode and decode byte for byte.
Val random_val(std::mt19937_64& rng, int depth) {
  // Beyond depth 3 only the picks 0 to 6 remain, none of which calls this function again, so the
  // recursion ends and no container lies deeper than depth 3.
  int pick = static_cast<int>(rng() % (depth > 3 ? 7 : 9));
  switch (pick) {
    case 0: return Val();
    case 1: return Val(rng() % 2 == 0);
    // The random shift spreads the numbers over all magnitudes, so varints of many lengths occur;
    // unshifted values would nearly all need nine or ten bytes.
    case 2: return Val(static_cast<int64_t>(rng()) >> (rng() % 64));
    case 3: {
      BigInt b = BigInt(1).shl(63 + static_cast<unsigned>(rng() % 200)) + BigInt::from_u64(rng());
      return Val::from_bigint(rng() % 2 ? -b : b);
    }
    case 4: {
      uint64_t bits = rng();
      double d;
      std::memcpy(&d, &bits, 8);
      // NaN is replaced because the round trip compares with ==, which a NaN would fail even when
      // decoded correctly. FloatsKeepTheirBits covers it instead.
      return std::isnan(d) ? Val(0.5) : Val(d);
    }
    case 5: {
      // Text is put together from whole characters, since random bytes would mostly be invalid
      // UTF-8 and be refused on decoding.
      static const char* const parts[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\n", ""};
      std::string s;
      for (size_t i = rng() % 20; i > 0; --i) s += parts[rng() % 6];
      return Val(std::move(s));
    }
    case 6: {
      val::Bytes b(rng() % 40);
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      return Val(std::move(b));
    }
    case 7: {
      val::List l;
      for (size_t i = rng() % 6; i > 0; --i) l.push_back(random_val(rng, depth + 1));
      return Val(std::move(l));
    }
    default: {
      Val d = Val::dict();
      for (size_t i = rng() % 25; i > 0; --i) d.set("k" + std::to_string(rng() % 40), random_val(rng, depth + 1));
      return d;
    }
  }
}

// The seed is fixed so that a failure can be repeated. Prefixes are sampled in steps of 1 + size /
// 16, which keeps long encodings cheap: 100 bytes are cut at 0, 7, 14 and so on up to 98, and
// never at the full length, which would decode.
TEST(ValCodec, RandomValuesRoundTrip) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 300; ++i) {
    Val v = random_val(rng, 0);
    auto enc = encode(v);
    auto back = decode_all(enc);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, v);
    EXPECT_EQ(encode(*back), enc);
    // Every proper prefix is refused.
    for (size_t cut = 0; cut < enc.size(); cut += 1 + enc.size() / 16)
      EXPECT_FALSE(decode_all(std::span<const uint8_t>(enc.data(), cut)));
  }
}

}  // namespace
}  // namespace orvdb::valcodec
