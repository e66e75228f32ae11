/*
 * Checks the field codec through tables of values, stored bytes and exact error texts. Most cases
 * go through encode_raw or decode_raw with a field made by field(), and bytes are written as hex
 * strings so that the stored layout can be read off the table. The same bytes are also given to
 * skip_raw and raw_extent, which must agree with the decoder on where a value ends. Later tests
 * add enum mapping, quoting of labels and the growth rule of reserve.
 */
#include "engine/value/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "testing/testing.h"

namespace orvdb::codec {
namespace {

using big::BigInt;
using error::Kind;
using orvtest::hex;
using orvtest::unhex;
using val::Val;
using T = TypeCode;

// Builds 2^shift + plus and negates the whole sum if asked. big(63) is the first integer above
// int64_t, and big(64, -1) is the largest u64.
Val big(unsigned shift, int64_t plus = 0, bool negative = false) {
  BigInt b = BigInt(1).shl(shift) + BigInt(plus);
  return Val::from_bigint(negative ? -b : b);
}

// Repeats a hex pair n times, for long runs of equal bytes.
std::string rep(const char* byte, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += byte;
  return s;
}

// Gives a plain field without an enum table; its name appears in the expected messages, which is
// why many begin with "f: ".
FieldDef field(TypeCode t, std::string name = "f") {
  FieldDef f;
  f.v = 1;
  f.name = std::move(name);
  f.type = t;
  return f;
}

// Encodes into an empty buffer and returns the hex, or passes the error on for the caller to
// inspect.
Result<std::string> enc(TypeCode t, const Val& x) {
  std::vector<uint8_t> out;
  ORV_TRY(encode_raw(field(t), t, x, out));
  return hex(out);
}

// Joins kind and message, so that one comparison covers both.
std::string err_text(const error::Error& e) { return std::string(error::kind_name(e.kind())) + ": " + e.message(); }

// The list repeats the names in code order, so a type moved to another code shows up here.
TEST(TypeCode, NamesAndCodes) {
  const char* names[] = {"u8",  "u16", "u32",  "u64",     "i8",     "i16",  "i32",  "i64",
                         "f32", "f64", "bool", "varuint", "varint", "utf8", "bytes"};
  for (uint8_t c = 1; c <= 15; ++c) {
    auto t = TypeCode::from_name(names[c - 1]);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->code, c);
    EXPECT_STREQ(t->name(), names[c - 1]);
    ASSERT_TRUE(TypeCode::from_code(c));
    EXPECT_EQ(TypeCode::from_code(c)->code, c);
  }
  EXPECT_EQ(TypeCode::from_name("varint")->code, 13);
  // Lookup is exact: other case, surrounding blanks and the empty name find nothing.
  for (const char* bad : {"U8", "VARINT", "u8 ", " u8", "", "int", "string"}) EXPECT_FALSE(TypeCode::from_name(bad)) << bad;
  // 0 and 16 are the neighbours of the valid range.
  EXPECT_FALSE(TypeCode::from_code(0));
  EXPECT_FALSE(TypeCode::from_code(16));
  EXPECT_EQ(T(T::U16).fixed_width(), 2u);
  EXPECT_EQ(T(T::F32).fixed_width(), 4u);
  EXPECT_EQ(T(T::Utf8).fixed_width(), 0u);
}

// Changes one part at a time on a fresh copy of a, so that an equality which forgot that part
// would fail here.
TEST(FieldDef, EqualityComparesEveryPart) {
  FieldDef a = field(T::U8, "x");
  a.enum_ = EnumTable{{"a", 1}};
  FieldDef b = a;
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a.eq(b));
  // An id of 2^80 cannot be held in 64 bits, so the comparison has to handle a big Nat too.
  b.v = nat::Nat::from_big(BigInt(1).shl(80));
  EXPECT_FALSE(a == b);
  b = a, b.type = T::U16;
  EXPECT_FALSE(a == b);
  b = a, b.enum_.reset();
  EXPECT_FALSE(a == b);
  b = a, b.enum_ = EnumTable{{"a", 2}};
  EXPECT_FALSE(a == b);
  b = a, b.description = "d";
  EXPECT_FALSE(a == b);
}

// The big rows sit on the change from machine integers to BigInt. For example, zigzag of 2^63 is
// 2^64, whose bit 64 falls into the tenth group of 7 bits: nine bytes 80, then 02.
TEST(Codec, EncodesAndDecodesEachType) {
  // (type, value, stored bytes); decoding the bytes gives the value back.
  struct Case {
    TypeCode t;
    Val v;
    std::string hex;
  } cases[] = {
      {T::U8, Val(0), "00"},
      {T::U8, Val(255), "ff"},
      {T::U16, Val(0x1234), "3412"},
      {T::U32, Val(4294967295LL), "ffffffff"},
      {T::U64, Val(INT64_MAX), "ffffffffffffff7f"},
      {T::U64, big(64, -1), rep("ff", 8)},
      {T::U64, big(63), rep("00", 7) + "80"},
      {T::I8, Val(-128), "80"},
      {T::I8, Val(127), "7f"},
      {T::I16, Val(-2), "feff"},
      {T::I32, Val(INT32_MIN), "00000080"},
      {T::I64, Val(INT64_MIN), rep("00", 7) + "80"},
      {T::I64, Val(-1), rep("ff", 8)},
      {T::F64, Val(1.0), "000000000000f03f"},
      {T::F64, Val(-0.0), rep("00", 7) + "80"},
      {T::F32, Val(1.5), "0000c03f"},
      {T::F32, Val(0.1f), "cdcccc3d"},  // the binary32 value, widened exactly
      {T::F32, Val(HUGE_VAL), "0000807f"},
      {T::Bool, Val(true), "01"},
      {T::Bool, Val(false), "00"},
      {T::VarUint, Val(0), "00"},
      {T::VarUint, Val(300), "ac02"},
      {T::VarUint, big(64), rep("80", 9) + "02"},
      {T::VarInt, Val(-1), "01"},
      {T::VarInt, Val(1), "02"},
      {T::VarInt, Val(INT64_MIN), rep("ff", 9) + "01"},
      {T::VarInt, big(63), rep("80", 9) + "02"},
      {T::VarInt, big(70, 0, true), rep("ff", 10) + "01"},  // zigzag 2^71 - 1
      {T::Utf8, Val(""), "00"},
      {T::Utf8, Val("\xc3\xa9"), "02c3a9"},
      {T::Bytes, Val(val::Bytes{}), "00"},
      {T::Bytes, Val(val::Bytes{0, 0xff}), "0200ff"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message.
    SCOPED_TRACE(std::string(c.t.name()) + " " + c.v.py_repr());
    auto h = enc(c.t, c.v);
    ASSERT_TRUE(h) << h.error().to_string();
    EXPECT_EQ(*h, c.hex);

    auto bytes = unhex(c.hex);
    // The extra byte has its top bit set, so a reader that runs past its own value does not end
    // neatly on it, and pos must stop one short of the size.
    bytes.push_back(0xAA);  // the next field of the record
    size_t pos = 0;
    auto back = decode_raw(field(c.t), c.t, bytes, pos);
    ASSERT_TRUE(back) << back.error().to_string();
    // The kind is compared as well, so a value has to come back in the same form and not just
    // compare equal.
    EXPECT_EQ(back->kind(), c.v.kind());
    EXPECT_EQ(*back, c.v);
    EXPECT_EQ(pos, bytes.size() - 1);

    size_t skip = 0;
    // Uses the overload with a context producer, which must give the same result as the plain one.
    ASSERT_TRUE(skip_raw(c.t, bytes, skip, [] { return std::string("ctx"); }));
    EXPECT_EQ(skip, pos);
    // Measures from the start of the record, so the extent equals the position after decoding.
    auto ext = raw_extent(c.t, bytes);
    ASSERT_TRUE(ext);
    ASSERT_TRUE(*ext);
    EXPECT_EQ(**ext, pos);
  }
}

// These rows check the encoding direction alone. The u64 row that sets repr() directly holds 7 as
// a BigInt, which exercises the fits_i64 branch of int128_of. The f32 row 3.4028235677973362e38
// lies just under the overflow limit and is rounded down to the largest float.
TEST(Codec, EncodingCoercesLikePython) {
  // Values that are stored in another form than they are read back.
  struct Case {
    TypeCode t;
    Val v;
    std::string hex;
  } cases[] = {
      {T::U8, Val(true), "01"},
      {T::I64, Val(false), rep("00", 8)},
      {T::U64, [] { Val v; v.repr() = BigInt(7); return v; }(), "07" + rep("00", 7)},
      {T::F64, Val(3), "0000000000000840"},
      {T::F64, Val(true), "000000000000f03f"},
      {T::F64, big(70, 1), "0000000000005044"},  // rounds to 2^70
      {T::F32, Val(std::nan("")), "0000c07f"},
      {T::F32, Val(3.4028235677973362e38), "ffff7f7f"},  // below the half-ulp: FLT_MAX
      {T::Bool, Val::list(), "00"},
      {T::Bool, Val(std::nan("")), "01"},
      {T::Bool, Val(-0.0), "00"},
      {T::Bool, Val("x"), "01"},
      {T::VarUint, Val(" 1_000\n"), "e807"},
      {T::VarUint, Val("\xd9\xa3"), "03"},  // Arabic-Indic three
      {T::VarUint, Val(2.9), "02"},
      {T::VarUint, Val(true), "01"},
      {T::VarInt, Val(-2.9), "03"},
      {T::VarInt, Val("-3"), "05"},
      {T::Utf8, Val(5), "0135"},
      {T::Utf8, Val(), "044e6f6e65"},
      {T::Utf8, Val(val::List{Val(1), Val(2)}), "065b312c20325d"},
      {T::Bytes, Val(3), "03000000"},
      {T::Bytes, Val(true), "0100"},
      {T::Bytes, Val(val::List{Val(1), Val(true), Val(255)}), "0301" "01" "ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.t.name()) + " " + c.v.py_repr());
    auto h = enc(c.t, c.v);
    ASSERT_TRUE(h) << h.error().to_string();
    EXPECT_EQ(*h, c.hex);
  }
}

// The rows sit just outside what is accepted, such as 256 for u8 or 2^64 for u64. The f32 row
// -3.4028235677973366e38 has exactly the magnitude of the overflow limit. Text is refused by the
// fixed-width and float types, while the varints take it if it reads as an integer.
TEST(Codec, EncodingErrors) {
  struct Case {
    TypeCode t;
    Val v;
    std::string error;
  } cases[] = {
      {T::U8, Val(1.0), "Value: f: 1.0 does not fit into u8"},
      {T::U8, Val(256), "Value: f: 256 does not fit into u8"},
      {T::U8, Val("1"), "Value: f: '1' does not fit into u8"},
      {T::U64, Val(-1), "Value: f: -1 does not fit into u64"},
      {T::U64, big(64), "Value: f: 18446744073709551616 does not fit into u64"},
      {T::I8, Val(-129), "Value: f: -129 does not fit into i8"},
      {T::I16, Val(32768), "Value: f: 32768 does not fit into i16"},
      {T::U32, Val(), "Value: f: None does not fit into u32"},
      {T::I64, big(63), "Value: f: 9223372036854775808 does not fit into i64"},
      {T::F64, Val("1.5"), "Value: f: '1.5' does not fit into f64"},
      {T::F64, big(1024), "Value: f: int too large to convert to float"},
      {T::F32, Val(1e39), "Value: f: 1e+39 does not fit into f32"},
      {T::F32, Val(-3.4028235677973366e38), "Value: f: -3.4028235677973366e+38 does not fit into f32"},
      {T::F32, Val(val::Bytes{1}), "Value: f: b'\\x01' does not fit into f32"},
      {T::VarUint, Val("2.5"), "Type: int() argument must be a string or a number, not '2.5'"},
      {T::VarUint, Val("abc"), "Type: int() argument must be a string or a number, not 'abc'"},
      {T::VarUint, Val(HUGE_VAL), "Type: int() argument must be a string or a number, not inf"},
      {T::VarUint, Val(), "Type: int() argument must be a string or a number, not None"},
      {T::VarUint, Val(-1), "Value: varuint expects n>=0"},
      {T::VarUint, Val("-7"), "Value: varuint expects n>=0"},
      {T::VarUint, big(70, 0, true), "Value: varuint expects n>=0"},
      {T::VarInt, Val(val::List{}), "Type: int() argument must be a string or a number, not []"},
      {T::Utf8, Val(val::Bytes{}), "Type: f: utf8 field expects str, not bytes"},
      {T::Bytes, Val("x"), "Type: string argument without an encoding"},
      {T::Bytes, Val(val::List{Val(1), Val(256)}), "Value: bytes must be in range(0, 256)"},
      {T::Bytes, Val(val::List{Val(-1)}), "Value: bytes must be in range(0, 256)"},
      {T::Bytes, Val(val::List{Val(1.0)}), "Value: bytes must be in range(0, 256)"},
      {T::Bytes, Val(-1), "Value: negative count"},
      {T::Bytes, big(100, 0, true), "Value: negative count"},
      {T::Bytes, Val((1LL << 30) + 1), "Value: f: bytes(1073741825) exceeds the limit of 1073741824 zero bytes for an integer count"},
      {T::Bytes, big(100), "Value: f: bytes(1267650600228229401496703205376) exceeds the limit of 1073741824 zero bytes for an integer count"},
      {T::Bytes, Val(), "Type: cannot convert None to bytes"},
      {T::Bytes, Val(1.5), "Type: cannot convert 1.5 to bytes"},
      {T::Bytes, Val::dict(), "Type: cannot convert {} to bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.t.name()) + " " + c.v.py_repr());
    // Starts with one byte already present, so the last check shows that a refused value neither
    // adds to nor removes from earlier output. The list with 1 and 256 fails after a good element.
    std::vector<uint8_t> out = {0x55};
    auto r = encode_raw(field(c.t), c.t, c.v, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(err_text(r.error()), c.error);
    EXPECT_EQ(out, std::vector<uint8_t>{0x55});  // nothing appended
  }
}

// Covers the manual rounding in big_to_double, which takes over above 63 bits.
TEST(Codec, FloatOfBigIntRoundsHalfToEven) {
  FieldDef f = field(T::F64);
  // Dereferences the result at once, so it is meant for values that convert.
  auto as_double = [&](const Val& v) { return *float_like(f, v); };
  // 2^70 + 1 has 71 bits and drops 17. The rounding bit is 0, so the set low bit does not matter
  // and the result is 2^70.
  EXPECT_EQ(as_double(big(70, 1)), std::ldexp(1.0, 70));
  // (2^53 + 1) * 2^20 lies half-way: the even neighbour 2^73 wins.
  EXPECT_EQ(as_double(Val::from_bigint((BigInt(1).shl(53) + BigInt(1)).shl(20))), std::ldexp(1.0, 73));
  // (2^53 + 3) * 2^20 lies half-way too: rounds up to (2^53 + 4) * 2^20.
  EXPECT_EQ(as_double(Val::from_bigint((BigInt(1).shl(53) + BigInt(3)).shl(20))), std::ldexp(9007199254740996.0, 20));
  // Just above half-way rounds up.
  EXPECT_EQ(as_double(Val::from_bigint((BigInt(1).shl(53) + BigInt(1)).shl(20) + BigInt(1))),
            std::ldexp(9007199254740994.0, 20));
  // Rounding works on the magnitude, and the sign is put back at the end.
  EXPECT_EQ(as_double(big(80, 0, true)), -std::ldexp(1.0, 80));
  // The largest double, and the first integer that rounds past it.
  BigInt max = (BigInt(1).shl(53) - BigInt(1)).shl(971);
  // max is (2^53 - 1) * 2^971 with 1024 bits, so it must not be caught by a test on bit length.
  EXPECT_EQ(as_double(Val::from_bigint(max)), std::numeric_limits<double>::max());
  // Half a step above the largest double: the kept 53 bits are odd, the tie rounds up to 2^53, and
  // scaling gives 2^1024, which is infinite.
  BigInt tie = max + BigInt(1).shl(970);
  auto r = float_like(f, Val::from_bigint(tie));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "f: int too large to convert to float");
  // One less than the tie has a rounding bit of 0 and falls back to the largest double.
  EXPECT_EQ(as_double(Val::from_bigint(tie - BigInt(1))), std::numeric_limits<double>::max());
  // Text is not parsed as a number here, unlike for the varint types.
  EXPECT_EQ(err_text(float_like(f, Val("1")).error()), "Value: f: '1' does not fit into f64");
}

// Builds a value of exactly 2^30 zero bytes, so this test needs more than a gibibyte of memory.
TEST(Codec, BytesCountLimitIsInclusive) {
  std::vector<uint8_t> out;
  ASSERT_TRUE(encode_raw(field(T::Bytes), T::Bytes, Val(1LL << 30), out));
  // The prefix is five bytes because bit 30 lies in the fifth group of 7: four bytes 80, then 04.
  ASSERT_EQ(out.size(), 5u + (1u << 30));
  EXPECT_EQ(hex(std::vector<uint8_t>(out.begin(), out.begin() + 5)), "8080808004");
  EXPECT_EQ(out.back(), 0);
}

// Includes bytes the encoder does not write itself: a bool of 02 or ff, and varints padded with
// needless zero groups such as 80 00, which still read as 0. Nine ff and 03 carry 65 set bits,
// hence 2^65 - 1.
TEST(Codec, DecodesFixedWidthEdges) {
  struct Case {
    TypeCode t;
    std::string hex;
    Val v;
  } cases[] = {
      {T::I64, rep("00", 7) + "80", Val(INT64_MIN)},
      {T::U64, rep("00", 7) + "80", big(63)},
      {T::U64, rep("ff", 8), big(64, -1)},
      {T::Bool, "02", Val(true)},
      {T::Bool, "ff", Val(true)},
      {T::I8, "ff", Val(-1)},
      {T::U8, "ff", Val(255)},
      {T::I32, "ffffff7f", Val(INT32_MAX)},
      {T::F32, "0000807f", Val(HUGE_VAL)},
      {T::F32, "01000000", Val(std::ldexp(1.0, -149))},
      {T::VarUint, rep("ff", 9) + "03", big(65, -1)},
      {T::VarUint, rep("80", 10) + "00", Val(0)},
      {T::VarInt, rep("ff", 9) + "01", Val(INT64_MIN)},
      {T::VarInt, rep("80", 9) + "02", big(63)},
      {T::VarInt, "8000", Val(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.t.name()) + " " + c.hex);
    auto in = unhex(c.hex);
    size_t pos = 0;
    auto v = decode_raw(field(c.t), c.t, in, pos);
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(v->kind(), c.v.kind());
    EXPECT_EQ(*v, c.v);
    EXPECT_EQ(pos, in.size());
  }
  // The widened value is that of the float 0.1f, not of the double 0.1.
  auto in = unhex("cdcccc3d");
  size_t pos = 0;
  EXPECT_EQ(*decode_raw(field(T::F32), T::F32, in, pos)->if_float(), static_cast<double>(0.1f));
}

// The three functions judge the same bytes differently. A u32 with three bytes present still has
// extent 4, invalid text can be skipped, and the spelling VarUInt or Varuint tells whether the
// varint was read or just stepped over. Nine ff and 01 state a length of 2^64 - 1, which overflows
// once the ten bytes of the prefix are added.
TEST(Codec, DecodeSkipAndExtentOfDamagedRecords) {
  // (type, record from the value on, decode error, skip error, extent).
  // An empty error text means success; extent -1 means none, -2 an error.
  struct Case {
    TypeCode t;
    std::string hex;
    std::string decode, skip;
    // Signed, to leave room for the two markers.
    long extent;
  } cases[] = {
      {T::U32, "010203", "Corruption: fixed-width value incomplete", "Corruption: fixed-width value incomplete", 4},
      {T::U8, "", "Corruption: fixed-width value incomplete", "Corruption: fixed-width value incomplete", 1},
      {T::VarUint, "8080", "Corruption: VarUInt ends prematurely", "Corruption: Varuint ends prematurely", -1},
      {T::VarInt, "", "Corruption: VarUInt ends prematurely", "Corruption: Varuint ends prematurely", -1},
      {T::VarUint, rep("80", 30) + "01", "", "", 31},
      {T::Utf8, "0561", "Corruption: length value ends beyond the payload",
       "Corruption: length value points beyond the record", 6},
      {T::Bytes, "80", "Corruption: VarUInt ends prematurely", "Corruption: VarUInt ends prematurely", -1},
      {T::Bytes, rep("ff", 9) + "01", "Corruption: length value ends beyond the payload",
       "Corruption: length value points beyond the record", -2},
      {T::Bytes, rep("ff", 10) + "01", "Corruption: length value ends beyond the payload",
       "Corruption: length value points beyond the record", -2},
      {T::Utf8, "03" "61ff62", "Corruption: f: invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 1", "", 4},
      {T::Utf8, "03" "61e282", "Corruption: f: invalid UTF-8: incomplete utf-8 byte sequence from index 1", "", 4},
      {T::Utf8, "03" "e228a1", "Corruption: f: invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0", "", 4},
      {T::Utf8, "04" "f0908041", "Corruption: f: invalid UTF-8: invalid utf-8 sequence of 3 bytes from index 0", "", 5},
      {T::Utf8, "02" "eda0", "Corruption: f: invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0", "", 3},
      {T::Utf8, "02" "c0af", "Corruption: f: invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0", "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.t.name()) + " " + c.hex);
    auto in = unhex(c.hex);
    size_t pos = 0;
    auto d = decode_raw(field(c.t), c.t, in, pos);
    EXPECT_EQ(d ? "" : err_text(d.error()), c.decode);
    // The view is compared with the same expected text, so both ways of reading must fail alike.
    if (c.t == T::Utf8) {
      // The in-place read checks as the decode does.
      size_t at = 0;
      auto v = decode_utf8_view(field(c.t), in, at);
      EXPECT_EQ(v ? "" : err_text(v.error()), c.decode);
    }
    // Starts again from 0, as the position after a failed decode cannot be relied on.
    pos = 0;
    auto s = skip_raw(c.t, in, pos);
    EXPECT_EQ(s ? "" : err_text(s.error()), c.skip);
    auto e = raw_extent(c.t, in);
    if (c.extent == -2) {
      ASSERT_FALSE(e);
      EXPECT_EQ(err_text(e.error()), "Corruption: length value out of range");
    } else {
      // A missing extent is a success without a value, so the result itself has to be good before
      // its content is looked at.
      ASSERT_TRUE(e) << e.error().to_string();
      if (c.extent == -1)
        EXPECT_FALSE(*e);
      else
        EXPECT_EQ(e->value_or(0), static_cast<size_t>(c.extent));
    }
  }
}

// The record has five bytes; the accented letter takes two, so the text of length 3 ends at
// position 4.
TEST(Codec, Utf8ViewPointsIntoTheRecord) {
  // "é" and "x" after a one-byte length, then a trailing byte.
  const auto in = unhex("03" "c3a978" "07");
  size_t pos = 0;
  auto v = decode_utf8_view(field(T::Utf8), in, pos);
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(*v, "\xc3\xa9x");
  // Equal addresses prove that the text was not copied.
  EXPECT_EQ(static_cast<const void*>(v->data()), static_cast<const void*>(in.data() + 1));
  EXPECT_EQ(pos, 4u);
  // The byte 07 now serves as a length of 7 with nothing after it, so the read fails.
  pos = 4;
  v = decode_utf8_view(field(T::Utf8), in, pos);
  EXPECT_FALSE(v);
}

// Alternates skipping and decoding over one record without resetting pos, so an error in one step
// would shift all the fields after it.
TEST(Codec, SkipWalksARecordFieldByField) {
  FieldDef fields[] = {field(T::U16), field(T::Utf8), field(T::VarInt), field(T::F64), field(T::Bytes), field(T::Bool)};
  // The 300 bytes need a two-byte length, so the skip has to cope with a prefix longer than one
  // byte.
  Val values[] = {Val(7), Val("hello"), Val(-1000000), Val(2.5), Val(val::Bytes(300, 9)), Val(true)};
  std::vector<uint8_t> rec;
  for (size_t i = 0; i < 6; ++i) ASSERT_TRUE(encode_value(fields[i], values[i], rec));
  size_t pos = 0;
  for (size_t i = 0; i < 6; ++i) {
    size_t before = pos;
    if (i % 2 == 0) {
      ASSERT_TRUE(skip_value(fields[i], rec, pos));
    } else {
      auto v = decode_value(fields[i], rec, pos);
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, values[i]);
    }
    // The extent is relative to its span, so it is taken from where this field began and compared
    // with the distance moved.
    auto ext = raw_extent(fields[i].type, std::span<const uint8_t>(rec).subspan(before));
    ASSERT_TRUE(ext && *ext);
    EXPECT_EQ(**ext, pos - before);
  }
  EXPECT_EQ(pos, rec.size());
}

// Uses a utf8 field because encode_raw alone would accept None there and store its printed form.
TEST(Codec, EncodeValueRefusesNone) {
  std::vector<uint8_t> out;
  auto r = encode_value(field(T::Utf8, "title"), Val(), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(err_text(r.error()),
            "Value: field 'title': a DENSE field cannot store None (store a null cell with put_cell(..., None), remove "
            "a value with delete_cell)");
  EXPECT_TRUE(out.empty());
}

TEST(Codec, EnumFields) {
  FieldDef f = field(T::U8, "state");
  // a and b share code 1: both are stored as 01, but reading 01 gives b.
  f.enum_ = EnumTable{{"a", 1}, {"b", 1}, {"c", 2}};
  // Returns the hex or the error text, so that good and bad inputs can be checked in the same
  // form.
  auto stored = [&](const Val& x) -> std::string {
    std::vector<uint8_t> out;
    auto r = encode_value(f, x, out);
    return r ? hex(out) : err_text(r.error());
  };
  EXPECT_EQ(stored(Val("b")), "01");
  EXPECT_EQ(stored(Val("c")), "02");
  EXPECT_EQ(stored(Val(7)), "07");   // numbers need not be in the table
  // Text is looked up as a label and never read as a number in an enum field.
  EXPECT_EQ(stored(Val("7")), "Value: state: unknown enum value '7'");
  EXPECT_EQ(stored(Val(2.9)), "02");
  // Passing the enum step does not lift the range of the stored type.
  EXPECT_EQ(stored(Val(300)), "Value: state: 300 does not fit into u8");
  EXPECT_EQ(stored(Val("B")), "Value: state: unknown enum value 'B'");
  EXPECT_EQ(stored(Val(val::Bytes{})), "Type: int() argument must be a string or a number, not b''");

  auto read = [&](const FieldDef& g, const std::string& h) {
    auto in = unhex(h);
    size_t pos = 0;
    auto v = decode_value(g, in, pos);
    EXPECT_TRUE(v);
    // Falls back to None when decoding failed, so the failed expectation is reported without
    // dereferencing an error.
    return v ? *v : Val();
  };
  EXPECT_EQ(read(f, "01"), Val("b"));  // the last pair of a repeated code
  EXPECT_EQ(read(f, "02"), Val("c"));
  EXPECT_EQ(read(f, "07"), Val("<UNKNOWN_ENUM:7>"));

  // In a utf8 field the code is stored as decimal text, so label one is written as the text "1".
  FieldDef u = field(T::Utf8, "kind");
  u.enum_ = EnumTable{{"one", 1}, {"big", INT64_MIN}};
  EXPECT_EQ(read(u, "03616263"), Val("abc"));    // not an integer literal: unchanged
  EXPECT_EQ(read(u, "0131"), Val("one"));        // stored code 1 as text
  EXPECT_EQ(read(u, "02202b"), Val(" +"));
  // The length 15 in hex is 21. The text is an integer too large for int64_t, so it counts as an
  // unknown code, shown with quotes because the raw value is text.
  EXPECT_EQ(read(u, "15" + rep("39", 21)), Val("<UNKNOWN_ENUM:'999999999999999999999'>"));
  std::vector<uint8_t> out;
  ASSERT_TRUE(encode_value(u, Val("one"), out));
  EXPECT_EQ(hex(out), "0131");
  out.clear();  // a non-text value is stored as its integer, True as 1
  ASSERT_TRUE(encode_value(u, Val(true), out));
  // Appends to the same buffer: 01 31 for True, then 01 32 for 2.5 cut to 2.
  ASSERT_TRUE(encode_value(u, Val(2.5), out));
  EXPECT_EQ(hex(out), "01310132");

  // The two reads lie on either side of the int64_t range: the lowest value is found in the table,
  // while 2^63 arrives as a BigInt and is unknown.
  FieldDef v = field(T::VarInt, "n");
  v.enum_ = EnumTable{{"min", INT64_MIN}};
  EXPECT_EQ(read(v, rep("ff", 9) + "01"), Val("min"));
  EXPECT_EQ(read(v, rep("80", 9) + "02"), Val("<UNKNOWN_ENUM:9223372036854775808>"));

  FieldDef plain = field(T::U8);
  EXPECT_EQ(enum_from_raw(plain, Val(1)), Val(1));
}

// None means no table, which is a success and differs from a failure.
TEST(Codec, EnumTablesFromValues) {
  auto none = enum_from_val(Val());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The keys are set out of alphabetical order, and the table must keep the order in which they
  // were set. The codes are coerced: " 4 " loses its blanks, True counts as 1, and -2.5 is cut
  // toward zero to -2.
  Val d = Val::dict();
  d.set("z", Val(3));
  d.set("a", Val(" 4 "));
  d.set("t", Val(true));
  d.set("f", Val(-2.5));
  auto t = enum_from_val(d);
  ASSERT_TRUE(t);
  ASSERT_TRUE(*t);
  EXPECT_EQ(**t, (EnumTable{{"z", 3}, {"a", 4}, {"t", 1}, {"f", -2}}));

  // Builds a dictionary with a single pair and returns "ok" or the error text.
  auto bad = [](const char* key, Val code) {
    Val d = Val::dict();
    d.set(key, std::move(code));
    auto r = enum_from_val(d);
    return r ? std::string("ok") : err_text(r.error());
  };
  EXPECT_EQ(bad("x", Val("x")), "Value: enum code for \"x\" is not an integer");
  EXPECT_EQ(bad("q\"\\\n\x01", Val()), "Value: enum code for \"q\\\"\\\\\\n\\u{1}\" is not an integer");
  // 2^63 is one too large for int64_t, while its negative in the next check just fits.
  EXPECT_EQ(bad("big", big(63)), "Value: enum code for \"big\" is not an integer");
  EXPECT_EQ(bad("min", big(63, 0, true)), "ok");

  for (const Val& v : {Val(val::List{}), Val("a"), Val(1)}) {
    auto r = enum_from_val(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(err_text(r.error()), "Schema: enum must be a dictionary");
  }
}

TEST(Codec, QuotedLiteral) {
  EXPECT_EQ(quoted_literal("k"), "\"k\"");
  EXPECT_EQ(quoted_literal(""), "\"\"");
  EXPECT_EQ(quoted_literal("it's"), "\"it's\"");
  // The explicit length 5 is needed because the text contains a NUL, at which a plain C string
  // would end.
  EXPECT_EQ(quoted_literal(std::string("\t\r\0\x1f\x7f", 5)), "\"\\t\\r\\0\\u{1f}\\u{7f}\"");
  // The printable letter stays as it is, while the control character U+0085 is escaped.
  EXPECT_EQ(quoted_literal("\xc3\xa9\xc2\x85"), "\"\xc3\xa9\\u{85}\"");
  // A byte that is not valid UTF-8 is replaced by U+FFFD.
  EXPECT_EQ(quoted_literal("a\xff"), "\"a\xef\xbf\xbd\"");
}

TEST(Codec, ReserveGrowsGeometrically) {
  std::vector<uint8_t> v;
  ASSERT_TRUE(reserve(v, 1));
  EXPECT_GE(v.capacity(), 8u);
  // Fills the vector to its capacity, so that the next request for one byte has to grow it.
  v.resize(v.capacity());
  size_t cap = v.capacity();
  ASSERT_TRUE(reserve(v, 1));
  EXPECT_GE(v.capacity(), 2 * cap);
  // Far beyond max_size, so the length test refuses it before an allocation is tried.
  auto r = reserve(v, std::numeric_limits<size_t>::max() - 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(err_text(r.error()),
            "Memory: cannot allocate " + std::to_string(std::numeric_limits<size_t>::max() - 4) + " bytes for a value");
}

}  // namespace
}  // namespace orvdb::codec
