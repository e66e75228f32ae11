/*
 * Pins down the Python semantics of match_raw, py_lt, le and py_int with tables of operands and
 * expected results. The short helpers build list, dictionary, bytes and big integer values so that
 * a row fits on one line. Successful conditions and failures have separate tests, since match_raw
 * hides ordering errors that py_lt and le report. Error rows compare the exact message as well as
 * the kind, so a change of wording fails here.
 */
#include "engine/value/query.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <string>

namespace orvdb::query {
namespace {

using val::Val;

// NaN is unequal even to itself, so rows using it show whether a comparison treats "unordered" as
// false.
const double kNan = std::nan("");
const double kInf = INFINITY;

Val L(std::initializer_list<Val> xs) { return Val(val::List(xs)); }
// Keeps the pairs in the order written, which lets a row compare two dictionaries that differ only
// in entry order.
Val D(std::initializer_list<std::pair<std::string, Val>> xs) { return Val(val::Dict(xs.begin(), xs.end())); }
// The length comes from the view. A text with a zero byte therefore needs an explicit length, as a
// plain literal would stop at that byte.
Val B(std::string_view s) { return Val(val::Bytes(s.begin(), s.end())); }
// Takes decimal text because these values do not fit a 64-bit integer literal. The parse result is
// dereferenced unchecked, so the text must be a valid number.
Val Big(const char* decimal) { return Val::from_bigint(*big::BigInt::parse_decimal(decimal)); }

// One condition and its expected answer. Operators other than "between" ignore second, and their
// rows leave it as None.
struct MatchCase {
  const char* name;
  Val stored;
  const char* op;
  Val first;
  Val second;
  bool want;
};

// Covers the conditions that must produce an answer, including comparisons that Python itself
// would refuse.
TEST(Query, MatchRaw) {
  // The rows with 9007199254740993 need exact comparison: it is 2^53 + 1, which a double cannot
  // hold, so converting it first would round to 9007199254740992 and make the two sides equal. The
  // unorderable rows expect false, such as a list whose second elements are "a" and 2. In the
  // "between unorderable upper" row the lower bound passes, so the Type error comes from the
  // second comparison and must be absorbed there as well.
  const MatchCase cases[] = {
      // Equality across number kinds, never across text and number.
      {"int eq float", Val(1), "eq", Val(1.0), Val(), true},
      {"text eq int", Val("1"), "eq", Val(1), Val(), false},
      {"text ne int", Val("1"), "ne", Val(1), Val(), true},
      {"bool eq int", Val(true), "eq", Val(1), Val(), true},
      {"dict order ignored", D({{"a", Val(1)}, {"b", Val(2)}}), "eq", D({{"b", Val(2)}, {"a", Val(1.0)}}), Val(), true},
      {"nan eq nan", Val(kNan), "eq", Val(kNan), Val(), false},
      {"nan ne nan", Val(kNan), "ne", Val(kNan), Val(), true},
      {"none eq false", Val(), "eq", Val(false), Val(), false},
      {"bigint eq float", Big("18446744073709551616"), "eq", Val(18446744073709551616.0), Val(), true},

      // Orderings.
      {"text lt number", Val("a"), "lt", Val(1), Val(), false},
      {"nan lt", Val(kNan), "lt", Val(1), Val(), false},
      {"lt nan", Val(1), "lt", Val(kNan), Val(), false},
      {"nan ge nan", Val(kNan), "ge", Val(kNan), Val(), false},
      {"nan le nan", Val(kNan), "le", Val(kNan), Val(), false},
      {"list lt", L({Val(1), Val(2)}), "lt", L({Val(1), Val(3)}), Val(), true},
      {"prefix list lt", L({Val(1)}), "lt", L({Val(1), Val(0)}), Val(), true},
      {"list lt unorderable", L({Val(1), Val("a")}), "lt", L({Val(1), Val(2)}), Val(), false},
      {"nested list lt", L({Val(1), L({Val(2), Val("a")})}), "lt", L({Val(1), L({Val(3), Val(0)})}), Val(), true},
      {"text lt", Val("abc"), "lt", Val("abd"), Val(), true},
      {"text prefix lt", Val("ab"), "lt", Val("abc"), Val(), true},
      {"code point order", Val("\xc3\xa9"), "lt", Val("z"), Val(), false},
      {"bytes unsigned", B("\x01"), "lt", B("\xff"), Val(), true},
      {"bytes lt text", B("a"), "lt", Val("b"), Val(), false},
      {"exact int vs float", Val(int64_t{9007199254740993}), "lt", Val(9007199254740992.0), Val(), false},
      {"exact int vs float gt", Val(int64_t{9007199254740993}), "gt", Val(9007199254740992.0), Val(), true},
      {"negative", Val(-1), "lt", Val(-0.5), Val(), true},
      {"infinity", Val(5), "lt", Val(kInf), Val(), true},
      {"bool lt int", Val(true), "lt", Val(2), Val(), true},
      {"bigint lt float", Big("18446744073709551616"), "lt", Val(1e30), Val(), true},
      {"le equal", Val(2), "le", Val(2.0), Val(), true},
      {"le text", Val("a"), "le", Val("a"), Val(), true},
      {"le equal lists", L({Val(1), Val(2.0)}), "le", L({Val(1), Val(2)}), Val(), true},
      {"le greater list", L({Val(1), Val(3)}), "le", L({Val(1), Val(2)}), Val(), false},
      {"le empty list", L({}), "le", L({Val(1)}), Val(), true},
      {"le none", Val(), "le", Val(1), Val(), false},
      {"gt", Val(3), "gt", Val(2), Val(), true},
      {"gt text", Val("b"), "gt", Val("a"), Val(), true},
      {"ge equal", Val(2), "ge", Val(2.0), Val(), true},
      {"ge text number", Val("a"), "ge", Val(1), Val(), false},

      {"exists none", Val(), "exists", Val(), Val(), false},
      {"exists false", Val(false), "exists", Val(), Val(), true},
      {"exists zero", Val(0), "exists", Val(), Val(), true},
      {"exists empty text", Val(""), "exists", Val(), Val(), true},

      {"between low", Val(1), "between", Val(1), Val(3), true},
      {"between mid", Val(2.5), "between", Val(1), Val(3), true},
      {"between high", Val(3), "between", Val(1), Val(3), true},
      {"between below", Val(0), "between", Val(1), Val(3), false},
      {"between above", Val(3.5), "between", Val(1), Val(3), false},
      {"between text", Val("2"), "between", Val(1), Val(3), false},
      {"between nan", Val(kNan), "between", Val(1), Val(3), false},
      {"between texts", Val("b"), "between", Val("a"), Val("c"), true},
      {"between unorderable upper", Val(2), "between", Val(1), Val("x"), false},

      {"text contains", Val("abc"), "contains", Val("b"), Val(), true},
      {"text contains empty", Val("abc"), "contains", Val(""), Val(), true},
      {"text lacks", Val("abc"), "contains", Val("d"), Val(), false},
      {"text contains number", Val("a1"), "contains", Val(1), Val(), false},
      {"bytes contain int", B("ab"), "contains", Val(98), Val(), true},
      {"bytes contain bytes", B("ab"), "contains", B("b"), Val(), true},
      {"bytes contain empty", B("ab"), "contains", B(""), Val(), true},
      {"bytes lack run", B("ab"), "contains", B("ba"), Val(), false},
      {"bytes true absent", B("ab"), "contains", Val(true), Val(), false},
      {"bytes true present", B("\x01"), "contains", Val(true), Val(), true},
      {"bytes false present", B(std::string_view("\x00", 1)), "contains", Val(false), Val(), true},
      {"bytes text", B("ab"), "contains", Val("a"), Val(), false},
      {"bytes float", B("ab"), "contains", Val(98.0), Val(), false},
      {"list contains", L({Val(1)}), "contains", Val(1.0), Val(), true},
      {"list contains list", L({L({Val(1), Val(2)})}), "contains", L({Val(1), Val(2)}), Val(), true},
      {"list lacks", L({Val(1)}), "contains", Val("1"), Val(), false},
      {"dict key", D({{"a", Val(1)}}), "contains", Val("a"), Val(), true},
      {"dict value", D({{"a", Val(1)}}), "contains", Val(1), Val(), false},
      {"dict missing key", D({{"a", Val(1)}}), "contains", Val("1"), Val(), false},
      {"number contains", Val(5), "contains", Val(5), Val(), false},
      {"none contains", Val(), "contains", Val(), Val(), false},
  };
  for (const auto& c : cases) {
    auto r = match_raw(c.stored, c.op, c.first, c.second);
    // Separates "the condition is false" from "the evaluation failed"; an unorderable pair that
    // leaked its error would stop here, before the result is read.
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

// Lists the failures that match_raw must pass on: a byte value out of range and an operator it
// does not know. Operator names are case-sensitive, so "LT" is unknown, and the empty name gets no
// special treatment.
TEST(Query, MatchRawErrors) {
  struct Case {
    Val stored;
    const char* op;
    Val first;
    error::Kind kind;
    const char* message;
  } cases[] = {
      {B("ab"), "contains", Val(256), error::Kind::Value, "byte must be in range(0, 256)"},
      {B("ab"), "contains", Val(-1), error::Kind::Value, "byte must be in range(0, 256)"},
      {B("ab"), "contains", Big("18446744073709551616"), error::Kind::Value, "byte must be in range(0, 256)"},
      {B("ab"), "contains", Big("-18446744073709551616"), error::Kind::Value, "byte must be in range(0, 256)"},
      {Val(1), "LT", Val(2), error::Kind::QueryPlan, "operator 'LT' unknown"},
      {Val(1), "foo", Val(2), error::Kind::QueryPlan, "operator 'foo' unknown"},
      {Val(1), "", Val(2), error::Kind::QueryPlan, "operator '' unknown"},
      {Val(1), "it's", Val(2), error::Kind::QueryPlan, "operator \"it's\" unknown"},
  };
  for (const auto& c : cases) {
    // A None second operand is enough, because none of these operators reads it.
    auto r = match_raw(c.stored, c.op, c.first, Val());
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

// Calls py_lt and le directly, since match_raw would turn these Type errors into false. For two
// lists the message names the types of the first differing elements, 'str' and 'int', whereas a
// list against a number names the list itself.
TEST(Query, OrderingTypeErrorsNameTheDifferingTypes) {
  struct Case {
    Val left, right;
    bool le_op;  // le() instead of py_lt(.., "<")
    const char* message;
  } cases[] = {
      {Val("a"), Val(1), false, "'<' not supported between instances of 'str' and 'int'"},
      {L({Val(1), Val("a")}), L({Val(1), Val(2)}), false, "'<' not supported between instances of 'str' and 'int'"},
      {Val(), Val(1.0), false, "'<' not supported between instances of 'NoneType' and 'float'"},
      {D({}), D({}), false, "'<' not supported between instances of 'dict' and 'dict'"},
      {B("a"), Val("a"), false, "'<' not supported between instances of 'bytes' and 'str'"},
      {Big("18446744073709551616"), L({Val(1)}), false, "'<' not supported between instances of 'int' and 'list'"},
      {Val(true), Val(""), false, "'<' not supported between instances of 'bool' and 'str'"},
      {Val("a"), Val(1), true, "'<=' not supported between instances of 'str' and 'int'"},
      {L({Val(1), Val("a")}), L({Val(1), Val(2)}), true, "'<=' not supported between instances of 'str' and 'int'"},
      {L({Val(1)}), Val(1), true, "'<=' not supported between instances of 'list' and 'int'"},
  };
  for (const auto& c : cases) {
    // The flag selects the function, and with it the operator that the message must quote.
    auto r = c.le_op ? le(c.left, c.right) : py_lt(c.left, c.right, "<");
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), error::Kind::Type);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

// Floats are cut towards zero, so 2.7 gives 2 and -2.7 gives -2, where rounding down would give
// -3. Negative zero becomes a plain 0.
TEST(Query, PyIntOfNumbers) {
  struct Case {
    Val v;
    // Kept as text because several results exceed 64 bits. The long one is the exact integer held
    // by the double nearest to 1e300, which is why it is not a 1 followed by zeros.
    const char* want;
  } cases[] = {
      {Val(true), "1"},
      {Val(false), "0"},
      {Val(-5), "-5"},
      {Big("-18446744073709551616"), "-18446744073709551616"},
      {Val(2.7), "2"},
      {Val(-2.7), "-2"},
      {Val(-0.0), "0"},
      {Val(1e20), "100000000000000000000"},
      {Val(1e300),
       "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864"
       "0437044438328838781769425232353604305756447921847867069828483872009265758037378302337947880900593689"
       "5323497079994508111903896764088007465274278014249457925878882005684283811566947219638686545940054016"
       "0"},
  };
  for (const auto& c : cases) {
    auto r = py_int(c.v);
    // Stops at a failed conversion, as the next line reads the result.
    ASSERT_TRUE(r) << c.want;
    EXPECT_EQ(r->to_string(), c.want);
  }
}

// Valid texts may have surrounding white space, one sign, leading zeros and single underscores
// between digits. Thus " 1_000 " is 1000, while "1__0", "_1" and "1_" are refused. Prefixes,
// fractions, exponents and inner blanks are refused too.
TEST(Query, PyIntOfTexts) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: invalid literal
  } cases[] = {
      {" 1_000 ", "1000"},
      {"+7", "7"},
      {"-7", "-7"},
      {"-0", "0"},
      {"007", "7"},
      {"\t12\n", "12"},
      {"\xc2\xa0" "12\xe3\x80\x80", "12"},  // U+00A0 and U+3000 around
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"--5", nullptr},
      {"+-5", nullptr},
      {"1__0", nullptr},
      {"_1", nullptr},
      {"1_", nullptr},
      {"-_1", nullptr},
      {"0x1f", nullptr},
      {"1.5", nullptr},
      {"1e3", nullptr},
      {"   ", nullptr},
      {"", nullptr},
      {"+", nullptr},
      {"1 2", nullptr},
      {"\xe2\x80\x8b" "1", nullptr},  // U+200B is not white space
      // Only ASCII digits count in query values.
      {"\xd9\xa1\xd9\xa2", nullptr},
  };
  for (const auto& c : cases) {
    // The text is wrapped in a Val, so it passes through the string branch of py_int, including
    // its scan for characters outside ASCII.
    auto r = py_int(Val(c.text));
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(r->to_string(), c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind(), error::Kind::Value);
      // The message must quote the complete input, with its blanks and in repr form, not the
      // trimmed text.
      EXPECT_EQ(r.error().to_string(), "invalid literal for int() with base 10: " + repr(c.text));
    }
  }
  // An apostrophe in the text switches the quotes in the message to double ones; the rows above
  // contain no such text.
  auto quoted = py_int(Val("it's"));
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().to_string(), "invalid literal for int() with base 10: \"it's\"");
}

// Separates two kinds of refusal: a float without an integer value is a Value error, while an
// unsupported type is a Type error that names the type. Both infinities share one message, without
// the sign.
TEST(Query, PyIntErrors) {
  struct Case {
    Val v;
    error::Kind kind;
    const char* message;
  } cases[] = {
      {Val(kNan), error::Kind::Value, "cannot convert float NaN to integer"},
      {Val(kInf), error::Kind::Value, "cannot convert float infinity to integer"},
      {Val(-kInf), error::Kind::Value, "cannot convert float infinity to integer"},
      {Val(), error::Kind::Type,
       "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"},
      {B("12"), error::Kind::Type, "int() argument must be a string, a bytes-like object or a real number, not 'bytes'"},
      {L({}), error::Kind::Type, "int() argument must be a string, a bytes-like object or a real number, not 'list'"},
      {D({}), error::Kind::Type, "int() argument must be a string, a bytes-like object or a real number, not 'dict'"},
  };
  for (const auto& c : cases) {
    auto r = py_int(c.v);
    ASSERT_FALSE(r) << c.message;
    // The kind is checked apart from the text because callers branch on it: match_raw hides Type
    // errors from orderings and lets others through.
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace orvdb::query
