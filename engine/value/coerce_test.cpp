/*
 * Runs the three integer coercions over tables that pair an input with the decimal text of the
 * expected result, or with null where the input must give none. Results are compared as text, so
 * one table can hold small numbers next to ones far beyond 64 bits. The rows cluster around the
 * places where the conversion changes path: 19 against 20 digits, 2^64, zero with a minus sign,
 * and non-ASCII digits or white space. The tests share no state and can run in any order.
 */
#include "engine/value/coerce.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace orvdb::codec {
namespace {

using val::Val;

TEST(Coerce, ParsePyInt) {
  // Twenty-five digits exceed the 19 that the scanner gathers in a word, so rows built from this
  // go through the big integer parser.
  const std::string nines(25, '9');
  // The digit count includes leading zeros: thirty zeros and a 1 make 31 digits, which takes the
  // long path and must still give 1. Some literals are split, as in "\x1c" "5", because a hex
  // escape takes in every hex digit that follows it; unsplit, the 5 would become part of the
  // escape.
  struct Case {
    std::string text;
    const char* want;  // nullptr: none
  } cases[] = {
      {"0", "0"},
      {"007", "7"},
      {" 42 ", "42"},
      {"\t\n 12\r\n", "12"},
      {"+7", "7"},
      {"-7", "-7"},
      {"-0", "0"},
      {"1_000", "1000"},
      {"1_2_3", "123"},
      {"1234567890123456789", "1234567890123456789"},
      {"12345678901234567890", "12345678901234567890"},
      {"-9223372036854775809", "-9223372036854775809"},
      {nines, "9999999999999999999999999"},
      {"-" + nines, "-9999999999999999999999999"},
      {std::string(30, '0') + "1", "1"},
      {"-" + std::string(25, '0'), "0"},
      {"1_2222222222222222222", "12222222222222222222"},
      // Decimal digits of other scripts, alone and mixed.
      {"\xd9\xa1\xd9\xa2\xd9\xa3", "123"},            // Arabic-Indic
      {"\xe0\xa5\xaa\xe0\xa5\xa8", "42"},             // Devanagari
      {"\xef\xbc\x91\xef\xbc\x92", "12"},             // fullwidth
      {"1\xd9\xa2\xe0\xa5\xa9", "123"},               // mixed scripts
      {"\xf0\x9d\x9f\x97", "9"},                      // U+1D7D7 mathematical bold nine
      {"\xf0\x9f\xaf\xb9\xf0\x9f\xaf\xb0", "90"},     // U+1FBF9 U+1FBF0, the last table entries
      {"\xd9\xa1_\xd9\xa2", "12"},
      {"+\xd9\xa1", "1"},
      // White space of the engine's class, ASCII and beyond.
      {"\xc2\xa0" "1\xe3\x80\x80", "1"},
      {"\xc2\x85-3\xe2\x80\xa9", "-3"},
      {"1\xc2\xa0", "1"},
      // U+001C..U+001F belong to the class too (Python's int() keeps them).
      {"\x1c" "5\x1f", "5"},

      {"", nullptr},
      {"   ", nullptr},
      {"+", nullptr},
      {"-", nullptr},
      {"- 1", nullptr},
      {"1__0", nullptr},
      {"_1", nullptr},
      {"1_", nullptr},
      {"-_1", nullptr},
      {"+_1", nullptr},
      {"1.5", nullptr},
      {"1e3", nullptr},
      {"0x1f", nullptr},
      {"--5", nullptr},
      {"+-5", nullptr},
      {"1 2", nullptr},
      {"\xe2\x80\x8b" "1", nullptr},  // U+200B zero width space
      {"\xef\xbb\xbf" "1", nullptr},  // U+FEFF
      {"1\xe2\x80\x8b", nullptr},
      {"\xc2\xb2", nullptr},          // superscript two is not Nd
      {"\xff" "1", nullptr},          // ill-formed UTF-8
      {"1\xd9", nullptr},             // truncated sequence
  };
  for (const auto& c : cases) {
    auto r = parse_py_int(c.text);
    if (c.want) {
      // ASSERT leaves the test here when there is no result, since the next line dereferences it.
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->to_string(), c.want) << c.text;
    } else {
      // The streamed text is evaluated only when the expectation fails, which is just when r holds
      // a value to print.
      EXPECT_FALSE(r) << c.text << " gave " << r->to_string();
    }
  }
}

// Covers each kind of value that converts and several that do not. Floats are cut toward zero, so
// 2.7 gives 2 and -2.7 gives -2, while -0.5 becomes minus zero and prints as plain 0. The long
// number for 1e300 is the exact value of the nearest double, which is why it is not a 1 followed
// by zeros.
TEST(Coerce, IntLike) {
  struct Case {
    Val v;
    const char* want;  // nullptr: none
  } cases[] = {
      {Val(true), "1"},
      {Val(false), "0"},
      {Val(-12), "-12"},
      {Val::from_bigint(*big::BigInt::parse_decimal("-36893488147419103232")), "-36893488147419103232"},
      {Val(2.7), "2"},
      {Val(-2.7), "-2"},
      {Val(-0.5), "0"},
      {Val(-0.0), "0"},
      {Val(1e300),
       "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864"
       "0437044438328838781769425232353604305756447921847867069828483872009265758037378302337947880900593689"
       "5323497079994508111903896764088007465274278014249457925878882005684283811566947219638686545940054016"
       "0"},
      {Val(" -1_0 "), "-10"},
      {Val(INFINITY), nullptr},
      {Val(-INFINITY), nullptr},
      {Val(std::nan("")), nullptr},
      {Val("x"), nullptr},
      {Val(), nullptr},
      {Val(val::Bytes{'1'}), nullptr},
      {Val(val::List{Val(1)}), nullptr},
      {Val::dict(), nullptr},
  };
  for (const auto& c : cases) {
    auto r = int_like(c.v);
    if (c.want) {
      ASSERT_TRUE(r) << c.v.py_repr();
      EXPECT_EQ(r->to_string(), c.want);
    } else {
      EXPECT_FALSE(r) << c.v.py_repr();
    }
  }
}

// Checks the value and also how it is stored. 2^64 - 1 has 20 digits and so is parsed as a big
// integer, yet must end up as a word; 2^64 must stay big. A minus sign alone does not refuse an
// input: "-0" and -0.5 give 0, while -1.0 and "-5" give none.
TEST(Coerce, ValToNat) {
  struct Case {
    Val v;
    const char* want;  // nullptr: none
    // Expected is_big() of the result. It is compared only in rows with a wanted number; in the
    // null rows it is a filler.
    bool big;
  } cases[] = {
      {Val(false), "0", false},
      {Val(true), "1", false},
      {Val(0), "0", false},
      {Val(int64_t{INT64_MAX}), "9223372036854775807", false},
      {Val(-1), nullptr, false},
      {Val(3.9), "3", false},
      {Val(-0.5), "0", false},
      {Val(-0.0), "0", false},
      {Val(-1.0), nullptr, false},
      {Val(18446744073709549568.0), "18446744073709549568", false},  // largest double below 2^64
      {Val(18446744073709551616.0), "18446744073709551616", true},
      {Val(1e30), "1000000000000000019884624838656", true},
      {Val(INFINITY), nullptr, false},
      {Val(std::nan("")), nullptr, false},
      {Val::from_bigint(big::BigInt(1).shl(70)), "1180591620717411303424", true},
      {Val::from_bigint(-big::BigInt(1).shl(70)), nullptr, false},
      {Val("18446744073709551615"), "18446744073709551615", false},
      {Val("18446744073709551616"), "18446744073709551616", true},
      {Val(std::string(25, '9')), "9999999999999999999999999", true},
      {Val(std::string(25, '0') + "7"), "7", false},
      {Val("-0"), "0", false},
      {Val("-" + std::string(25, '0')), "0", false},
      {Val("-5"), nullptr, false},
      {Val("-" + std::string(25, '9')), nullptr, false},
      {Val("\xd9\xa7"), "7", false},
      {Val("1.0"), nullptr, false},
      {Val(), nullptr, false},
      {Val(val::Bytes{'1'}), nullptr, false},
  };
  for (const auto& c : cases) {
    auto r = val_to_nat(c.v);
    if (c.want) {
      ASSERT_TRUE(r) << c.v.py_repr();
      EXPECT_EQ(r->to_string(), c.want);
      // Text alone would not show a small number left in the big form, so the form is checked
      // separately.
      EXPECT_EQ(r->is_big(), c.big) << c.v.py_repr();
    } else {
      EXPECT_FALSE(r) << c.v.py_repr();
    }
  }
}

}  // namespace
}  // namespace orvdb::codec
