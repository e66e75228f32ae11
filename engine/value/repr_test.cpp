/*
 * Compares the Python-style texts of floats, strings, byte strings and whole values with literal
 * expectations. Most tests loop over a local table of inputs and wanted texts, so a new case is
 * usually one more row. A randomized test adds the property that a float's text parses back to the
 * same bits. Another asks the printable lookup directly about code points on both sides of range
 * borders.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "engine/value/val.h"

namespace orvdb::val {
namespace {

using big::BigInt;

// The rows sit on both sides of each change of layout: 0.0001 against 1e-05, and 1e15 against
// 1e16. 123456789012345678.0 is no exact double, so its text shows the shortest digits of the
// nearest one, ending in 568.
TEST(PyFloatRepr, PythonLayout) {
  struct Case {
    double f;
    const char* want;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {1234.5, "1234.5"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-05, "1e-05"},
      {-1e-07, "-1e-07"},
      {1.5e-07, "1.5e-07"},
      {2.5e-05, "2.5e-05"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {9007199254740992.0, "9007199254740992.0"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {1e22, "1e+22"},
      {1e100, "1e+100"},
      {1e-100, "1e-100"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_float_repr(c.f), c.want);
    // The prefix proves that the appending form keeps what the buffer already holds.
    std::string out = "x=";
    append_py_float_repr(out, c.f);
    EXPECT_EQ(out, std::string("x=") + c.want);
  }
}

// Whatever the layout, the text must read back to the very same double.
TEST(PyFloatRepr, RoundTripsRandomDoubles) {
  // The fixed seed makes a failure repeat on the next run.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double f;
    // Random bit patterns, unlike random values in a range, spread over all exponents and both
    // signs. Infinities and NaNs turn up too and are skipped, as a NaN's payload is not in its
    // text.
    std::memcpy(&f, &bits, 8);
    if (!std::isfinite(f)) continue;
    std::string s = py_float_repr(f);
    double back = std::strtod(s.c_str(), nullptr);
    // Comparing bytes rather than values also tells -0.0 from 0.0.
    ASSERT_EQ(std::memcmp(&back, &f, 8), 0) << s;
    // Python always shows a float as a float: a '.', an 'e' or both.
    ASSERT_NE(s.find_first_of(".e"), std::string::npos) << s;
  }
}

// Double quotes appear only for a text with a single quote and no double quote; with both, the
// single quotes inside are escaped.
TEST(PyStrRepr, QuoteChoice) {
  EXPECT_EQ(py_str_repr("abc"), "'abc'");
  EXPECT_EQ(py_str_repr(""), "''");
  EXPECT_EQ(py_str_repr("it's"), "\"it's\"");
  EXPECT_EQ(py_str_repr("a'b\"c"), "'a\\'b\"c'");
  EXPECT_EQ(py_str_repr("say \"hi\""), "'say \"hi\"'");
}

// Covers the three escape widths, printable characters that must pass through unchanged, and bytes
// that do not decode. The last row is a three-byte sequence cut after two bytes, which must give
// two separate escapes.
TEST(PyStrRepr, Escapes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"\t\n\r\\", "'\\t\\n\\r\\\\'"},
      {"\xEF\xBB\xBF", "'\\ufeff'"},  // U+FEFF
      {"\x7F\x1B\x01", "'\\x7f\\x1b\\x01'"},
      {"\xC2\xA0", "'\\xa0'"},             // no-break space (Zs)
      {"\xC2\xAD", "'\\xad'"},             // soft hyphen (Cf)
      {"\xC2\x85", "'\\x85'"},             // NEL (Cc)
      {"\xE2\x80\xA8", "'\\u2028'"},       // line separator (Zl)
      {"\xCD\xB8", "'\\u0378'"},           // unassigned
      {"\xEE\x80\x80", "'\\ue000'"},       // private use
      {"\xE3\x80\x80", "'\\u3000'"},       // ideographic space
      {"\xF4\x8F\xBF\xBF", "'\\U0010ffff'"},
      {"\xF3\xA0\x80\x81", "'\\U000e0001'"},   // language tag (Cf)
      {"\xF3\xA0\x87\xB0", "'\\U000e01f0'"},   // just after the last printable range
      {"\xF3\xA0\x84\x80", "'\xF3\xA0\x84\x80'"},  // variation selector 17 stays
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80 ~", "'\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80 ~'"},
      {"\xE1\xB2\x89", "'\xE1\xB2\x89'"},        // U+1C89, new in Unicode 16.0
      {"\xF0\x90\xB5\x8A", "'\xF0\x90\xB5\x8A'"},  // U+10D4A Garay, new in 16.0
      {"\xFF", "'\\udcff'"},                   // not UTF-8: surrogate escape
      {"a\xE2\x82", "'a\\udce2\\udc82'"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_str_repr(c.in), c.want) << c.in;
  // The explicit length keeps the NUL inside the text; a plain C string would end before it.
  EXPECT_EQ(py_str_repr(std::string("a\0b", 3)), "'a\\x00b'");
}

// Pairs such as 0x377 and 0x378, or 0xE01EF and 0xE01F0, catch an off-by-one at a range's end.
// Surrogates and 0x110000 cannot come from well-formed UTF-8, so only a direct call reaches them.
TEST(PyStrRepr, PrintableTableEdges) {
  struct Case {
    uint32_t cp;
    bool printable;
  } cases[] = {
      {0x1F, false},   {0x20, true},     {0x7E, true},    {0x7F, false},    {0xA0, false},
      {0xA1, true},    {0xAD, false},    {0x377, true},   {0x378, false},   {0xD800, false},
      {0xDFFF, false}, {0xE000, false},  {0xFEFF, false}, {0xFFFD, true},   {0x1F600, true},
      {0xE0100, true}, {0xE01EF, true},  {0xE01F0, false}, {0x10FFFF, false}, {0x110000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_printable(c.cp), c.printable) << std::hex << c.cp;
}

// 0x27 is the single quote, so the first case switches to double quotes just as a text would.
TEST(PyBytesRepr, QuotesAndEscapes) {
  EXPECT_EQ(py_bytes_repr(Bytes{0x00, 0xFF, 0x27}), "b\"\\x00\\xff'\"");
  EXPECT_EQ(py_bytes_repr(Bytes{}), "b''");
  EXPECT_EQ(py_bytes_repr(Bytes{'a', '\'', 'b', '"', 'c'}), "b'a\\'b\"c'");
  EXPECT_EQ(py_bytes_repr(Bytes{'\t', '\n', '\r', '\\', 0x7F, 0x80, ' ', '~'}), "b'\\t\\n\\r\\\\\\x7f\\x80 ~'");
  // UTF-8 is not decoded in byte strings.
  EXPECT_EQ(py_bytes_repr(Bytes{0xC3, 0xA9}), "b'\\xc3\\xa9'");
}

// The keys go in as b, then a, so output that sorted them would fail the comparison.
Val dict2() {
  Val d = Val::dict();
  d.set("b", Val(List{Val(1), Val(2.0)}));
  d.set("a", Val());
  return d;
}

// INT64_MIN is the lowest plain integer, while the values of 2^64 in size need the big integer
// branch. The list row mixes kinds to check separators and nesting.
TEST(PyRepr, EveryVariant) {
  struct Case {
    Val v;
    const char* want;
  } cases[] = {
      {Val(), "None"},
      {Val(true), "True"},
      {Val(false), "False"},
      {Val(-5), "-5"},
      {Val(INT64_MIN), "-9223372036854775808"},
      {Val::from_bigint(BigInt(1).shl(64)), "18446744073709551616"},
      {Val::from_bigint(-BigInt(1).shl(64)), "-18446744073709551616"},
      {Val(1e16), "1e+16"},
      {Val(-0.0), "-0.0"},
      {Val("it's"), "\"it's\""},
      {Val(Bytes{'x'}), "b'x'"},
      {Val(List{}), "[]"},
      {Val::dict(), "{}"},
      {Val(List{Val(1), Val(2.0), Val("a"), Val(), Val(List{})}), "[1, 2.0, 'a', None, []]"},
      {dict2(), "{'b': [1, 2.0], 'a': None}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.py_repr(), c.want);

  // Each key picks its own quotes: "it's" needs double ones, while the newline key keeps single
  // ones and is escaped.
  Val keyed = Val::dict();
  keyed.set("it's", Val(Bytes{}));
  keyed.set("\n", Val(List{dict2()}));
  EXPECT_EQ(keyed.py_repr(), "{\"it's\": b'', '\\n': [{'b': [1, 2.0], 'a': None}]}");
}

// A text comes back unquoted with its newline intact, but the same kind of text inside a list is
// quoted.
TEST(PyRepr, PyStr) {
  EXPECT_EQ(Val("it's\n").py_str(), "it's\n");
  EXPECT_EQ(Val("").py_str(), "");
  EXPECT_EQ(Val(3).py_str(), "3");
  EXPECT_EQ(Val(0.5).py_str(), "0.5");
  EXPECT_EQ(Val().py_str(), "None");
  EXPECT_EQ(Val(List{Val("a")}).py_str(), "['a']");
  EXPECT_EQ(query::repr("a'b"), "\"a'b\"");
}

}  // namespace
}  // namespace orvdb::val
