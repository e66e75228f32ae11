#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/value/utf8.h"
#include "engine/value/val.h"
#include "engine/value/value_testutil.h"

namespace orvdb::val {
namespace {

using namespace std::string_literals;

using value_test::dict;
using value_test::kInf;

Val parse_ok(std::string_view in) {
  auto r = Val::from_json(in);
  EXPECT_TRUE(r.has_value()) << "input: " << in << "\nerror: " << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : Val();
}

// The display text of the reader's error (and that it is a Corruption).
std::string parse_err(std::string_view in) {
  auto r = Val::from_json(in);
  if (r) {
    ADD_FAILURE() << "accepted: " << in;
    return {};
  }
  EXPECT_EQ(r.error().kind(), error::Kind::Corruption) << in;
  return r.error().to_string();
}

std::string json(const Val& v, bool sort = true, bool ascii = false) {
  std::string out;
  auto r = v.write_json(out, sort, ascii);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return out;
}

uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

// Same kinds everywhere, floats with the same bits, dict pairs in the same
// order: stricter than value equality, so a round trip cannot hide a kind
// change (1.0 -> 1) or a reordering.
::testing::AssertionResult same(const Val& a, const Val& b) {
  if (a.kind() != b.kind())
    return ::testing::AssertionFailure() << "kinds differ: " << a.py_repr() << " vs " << b.py_repr();
  switch (a.kind()) {
    case Kind::Float:
      if (bits(*a.if_float()) != bits(*b.if_float()))
        return ::testing::AssertionFailure() << "floats differ: " << a.py_repr() << " vs " << b.py_repr();
      return ::testing::AssertionSuccess();
    case Kind::List: {
      const List &la = *a.if_list(), &lb = *b.if_list();
      if (la.size() != lb.size()) return ::testing::AssertionFailure() << "list sizes differ";
      for (size_t i = 0; i < la.size(); ++i)
        if (auto r = same(la[i], lb[i]); !r) return r;
      return ::testing::AssertionSuccess();
    }
    case Kind::Dict: {
      const Dict &da = *a.if_dict(), &db = *b.if_dict();
      if (da.size() != db.size()) return ::testing::AssertionFailure() << "dict sizes differ";
      for (size_t i = 0; i < da.size(); ++i) {
        if (da[i].first != db[i].first)
          return ::testing::AssertionFailure() << "key " << i << ": " << da[i].first << " vs " << db[i].first;
        if (auto r = same(da[i].second, db[i].second); !r) return r;
      }
      return ::testing::AssertionSuccess();
    }
    default:
      if (!(a == b)) return ::testing::AssertionFailure() << a.py_repr() << " vs " << b.py_repr();
      return ::testing::AssertionSuccess();
  }
}

Val big_val(const char* digits) { return Val::from_bigint(*big::BigInt::parse_decimal(digits)); }

// ---------------------------------------------------------------------------
// Reading

TEST(JsonRead, NumbersKeepTheirKindAndExactValue) {
  struct Case {
    const char* in;
    Val want;
  };
  const Case cases[] = {
      {"1", Val(1)},
      {"-0", Val(0)},
      {"0", Val(0)},
      {"9223372036854775807", Val(INT64_MAX)},
      {"-9223372036854775808", Val(INT64_MIN)},
      {"9223372036854775808", big_val("9223372036854775808")},
      {"-9223372036854775809", big_val("-9223372036854775809")},
      {"18446744073709551616", big_val("18446744073709551616")},
      {"9999999999999999999", big_val("9999999999999999999")},  // 19 digits, above i64
      {"-9999999999999999999", big_val("-9999999999999999999")},
      {"123456789012345678901234567890123456789012345678901234567890",
       big_val("123456789012345678901234567890123456789012345678901234567890")},
      {"9007199254740993", Val(int64_t{9007199254740993})},  // no detour through double
      {"1.0", Val(1.0)},
      {"1e0", Val(1.0)},
      {"1e2", Val(100.0)},
      {"1E+2", Val(100.0)},
      {"25e-1", Val(2.5)},
      {"0.1", Val(0.1)},
      {"-0.5", Val(-0.5)},
      {"1.", Val(1.0)},  // a decimal float literal without fraction digits
      {"2.e3", Val(2000.0)},
      {"-.5", Val(-0.5)},  // likewise without integer digits after the sign
      {"9007199254740993.0", Val(9007199254740992.0)},
      {"1e400", Val(kInf)},  // nearest double of a huge value is infinity
      {"-1e400", Val(-kInf)},
      {"0.4e0066999999999999999999999999999999999999999999999", Val(kInf)},
      {"1e-400", Val(0.0)},
      {"123e-10000000000000000000000", Val(0.0)},
      {"4e-320", Val(4e-320)},  // subnormal
      {"2.4703282292062328e-324", Val(5e-324)},
      {"1.7976931348623157e308", Val(1.7976931348623157e308)},
      // Exactly half-way between 1.0 and the next double: ties to even; one
      // more digit tips it up.
      {"1.00000000000000011102230246251565404236316680908203125", Val(1.0)},
      {"1.00000000000000011102230246251565404236316680908203126", Val(std::nextafter(1.0, 2.0))},
      {"Infinity", Val(kInf)},
      {"-Infinity", Val(-kInf)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_TRUE(same(parse_ok(c.in), c.want));
  }
  EXPECT_TRUE(std::signbit(*parse_ok("-0.0").if_float()));
  EXPECT_TRUE(std::signbit(*parse_ok("-1e-400").if_float()));
  EXPECT_TRUE(std::isnan(*parse_ok("NaN").if_float()));
}

TEST(JsonRead, LiteralsWhitespaceAndContainers) {
  EXPECT_TRUE(same(parse_ok("null"), Val()));
  EXPECT_TRUE(same(parse_ok(" \t\r\n true \n"), Val(true)));
  EXPECT_TRUE(same(parse_ok("false"), Val(false)));
  EXPECT_TRUE(same(parse_ok("[]"), Val::list()));
  EXPECT_TRUE(same(parse_ok("{ }"), Val::dict()));
  EXPECT_TRUE(same(parse_ok(" [ 1 , [ 2 , [ ] ] , { \"k\" : null } ] "),
                   Val(List{Val(1), Val(List{Val(2), Val::list()}), dict({{"k", Val()}})})));
  // Insertion order is kept.
  EXPECT_TRUE(same(parse_ok(R"({"z":1,"a":2,"m":[true,false]})"),
                   dict({{"z", 1}, {"a", 2}, {"m", Val(List{Val(true), Val(false)})}})));
}

TEST(JsonRead, StringsAndEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("plain ascii text that is longer than one word")", "plain ascii text that is longer than one word"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
      {R"("\u0000")", "\0"s},
      {R"("a\u0000b")", "a\0b"s},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // surrogate pair -> U+1F600
      {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
      {R"("\uFFFF")", "\xef\xbf\xbf"},
      {"\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
      // Raw control characters are taken as they are.
      {"\"a\tb\nc\x01\x1f\"", "a\tb\nc\x01\x1f"},
      {"\"\0\""s, "\0"s},
      // Quotes and backslashes at every offset of the eight-byte scan.
      {R"("0123456\"89abcdef")", "0123456\"89abcdef"},
      {R"("01234567\\9abcdef")", "01234567\\9abcdef"},
      {"\"0123456\xc3\xa9"
       "abcdefghij\"",
       "0123456\xc3\xa9"
       "abcdefghij"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_TRUE(same(parse_ok(c.in), Val(c.want)));
  }
}

TEST(JsonRead, DuplicateKeysKeepFirstPositionAndLastValue) {
  EXPECT_TRUE(same(parse_ok(R"({"a":1,"b":2,"a":3})"), dict({{"a", 3}, {"b", 2}})));
  EXPECT_TRUE(same(parse_ok(R"({"a":1,"a":[2],"a":{"x":3}})"), dict({{"a", dict({{"x", 3}})}})));
  // Nested dicts are deduplicated on their own.
  EXPECT_TRUE(same(parse_ok(R"({"o":{"k":1,"k":2},"k":0})"), dict({{"o", dict({{"k", 2}})}, {"k", 0}})));

  // A large dict (the sorted path) against a model of the rule.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20; ++round) {
    size_t n = 17 + rng() % 300;
    std::string in = "{";
    Dict model;
    for (size_t i = 0; i < n; ++i) {
      std::string key = "k" + std::to_string(rng() % (n / 2 + 1));
      int64_t value = static_cast<int64_t>(i);
      if (i) in += ",";
      in += "\"" + key + "\":" + std::to_string(value);
      bool found = false;
      for (auto& [k, v] : model)
        if (k == key) {
          v = Val(value);
          found = true;
        }
      if (!found) model.emplace_back(key, Val(value));
    }
    in += "}";
    EXPECT_TRUE(same(parse_ok(in), Val(model))) << "round " << round;
  }
}

TEST(JsonRead, NestingDepthCountsEveryValue) {
  auto nested = [](int depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  EXPECT_TRUE(Val::from_json(nested(255, "1")).has_value());
  EXPECT_EQ(parse_err(nested(256, "1")), "invalid JSON at 256: nesting too deep");
  EXPECT_TRUE(Val::from_json(nested(256, "")).has_value());
  EXPECT_EQ(parse_err(nested(257, "")), "invalid JSON at 256: nesting too deep");
  // The position is before the whitespace in front of the value (a list
  // skips blanks before its first element, a dict's value gets none).
  EXPECT_EQ(parse_err(nested(256, "  1")), "invalid JSON at 258: nesting too deep");
  EXPECT_EQ(parse_err(nested(255, "{\"a\":  1}")), "invalid JSON at 260: nesting too deep");

  std::string dicts;
  for (int i = 0; i < 255; ++i) dicts += "{\"a\":";
  EXPECT_TRUE(Val::from_json(dicts + "0" + std::string(255, '}')).has_value());
  EXPECT_EQ(parse_err(dicts + "[0]" + std::string(255, '}')), "invalid JSON at 1276: nesting too deep");

  // Far deeper input fails without deep recursion.
  std::string deep(1 << 20, '[');
  EXPECT_EQ(parse_err(deep), "invalid JSON at 256: nesting too deep");
}

TEST(JsonRead, ErrorsCarryTheirPosition) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", "invalid JSON at 0: unexpected end"},
      {"  \n", "invalid JSON at 3: unexpected end"},
      {"[", "invalid JSON at 1: unexpected end"},
      {"[1,", "invalid JSON at 3: unexpected end"},
      {"{\"a\":", "invalid JSON at 5: unexpected end"},
      // Unexpected characters, at the offending byte.
      {"nul", "invalid JSON at 0: unexpected character"},
      {"[tru]", "invalid JSON at 1: unexpected character"},
      {"nan", "invalid JSON at 0: unexpected character"},
      {"inf", "invalid JSON at 0: unexpected character"},
      {"Inf", "invalid JSON at 0: unexpected character"},
      {"+1", "invalid JSON at 0: unexpected character"},
      {".5", "invalid JSON at 0: unexpected character"},
      {"[1,]", "invalid JSON at 3: unexpected character"},
      {"[,1]", "invalid JSON at 1: unexpected character"},
      {"\f1", "invalid JSON at 0: unexpected character"},
      {"\xc2\xa0" "1", "invalid JSON at 0: unexpected character"},
      {"'a'", "invalid JSON at 0: unexpected character"},
      // Lists and dicts.
      {"[1 2]", "invalid JSON at 3: ',' or ']' expected"},
      {"[1", "invalid JSON at 2: ',' or ']' expected"},
      {"[1}", "invalid JSON at 2: ',' or ']' expected"},
      {"[nullx]", "invalid JSON at 5: ',' or ']' expected"},
      {"{", "invalid JSON at 1: key expected"},
      {"{1:2}", "invalid JSON at 1: key expected"},
      {"{\"a\":1,}", "invalid JSON at 7: key expected"},
      {"{\"a\":1, ", "invalid JSON at 8: key expected"},
      {"{\"a\" 1}", "invalid JSON at 5: ':' expected"},
      {"{\"a\"", "invalid JSON at 4: ':' expected"},
      {"{\"a\":1", "invalid JSON at 6: ',' or '}' expected"},
      {"{\"a\":1]", "invalid JSON at 6: ',' or '}' expected"},
      // Numbers: just after the token.
      {"012", "invalid JSON at 3: leading zeros"},
      {"-012", "invalid JSON at 4: leading zeros"},
      {"00", "invalid JSON at 2: leading zeros"},
      {"[01.5]", "invalid JSON at 5: leading zeros"},
      {"-", "invalid JSON at 1: number"},
      {"-inf", "invalid JSON at 1: number"},
      {"-NaN", "invalid JSON at 1: number"},
      {"1-2", "invalid JSON at 3: number"},
      {"1e", "invalid JSON at 2: number"},
      {"[1e+]", "invalid JSON at 4: number"},
      {"--1", "invalid JSON at 3: number"},
      {"1.5.2", "invalid JSON at 5: number"},
      {"0e+-1", "invalid JSON at 5: number"},
      {"-.", "invalid JSON at 2: number"},
      // Strings.
      {"\"abc", "invalid JSON at 4: unterminated string"},
      {"[\"abc\\\"]", "invalid JSON at 8: unterminated string"},
      {"\"0123456789abcdefghij", "invalid JSON at 21: unterminated string"},
      {"\"\\x\"", "invalid JSON at 3: escape"},
      {"\"\\'\"", "invalid JSON at 3: escape"},
      {"\"\\U0041\"", "invalid JSON at 3: escape"},
      {"\"\\", "invalid JSON at 2: escape"},
      {"\"\\u12\"", "invalid JSON at 3: \\u"},
      {"\"\\u12", "invalid JSON at 3: \\u"},
      {"\"\\u12g4\"", "invalid JSON at 3: \\u"},
      {"\"\\uD800\"", "invalid JSON at 7: lone surrogate in \\u escape"},
      {"\"\\uDC00\"", "invalid JSON at 7: lone surrogate in \\u escape"},
      {"\"\\uD800abc\"", "invalid JSON at 7: lone surrogate in \\u escape"},
      {"\"\\uD800\\n\"", "invalid JSON at 7: lone surrogate in \\u escape"},
      {"\"\\uD800\\u0041\"", "invalid JSON at 7: lone surrogate in \\u escape"},  // back to the first
      {"\"\\uD800\\uD800\"", "invalid JSON at 7: lone surrogate in \\u escape"},
      {"\"\\uD800\\uZZZZ\"", "invalid JSON at 9: \\u"},
      {"\"x\\uDE00\\uD83D\"", "invalid JSON at 8: lone surrogate in \\u escape"},
      // Ill-formed UTF-8: at the end of the run that holds it.
      {"\"a\xff\"", "invalid JSON at 3: UTF-8"},
      {"\"\xc3\"", "invalid JSON at 2: UTF-8"},
      {"\"\xed\xa0\x80\"", "invalid JSON at 4: UTF-8"},        // a surrogate
      {"\"\xc0\xaf\"", "invalid JSON at 3: UTF-8"},            // overlong
      {"\"\xf4\x90\x80\x80\"", "invalid JSON at 5: UTF-8"},    // above U+10FFFF
      {"\"ok\\n\xe6\x97\"", "invalid JSON at 7: UTF-8"},       // truncated, after an escape
      {"\"\xc3\\n\xa9\"", "invalid JSON at 2: UTF-8"},         // split by an escape
      {"\"0123456789\xff", "invalid JSON at 12: UTF-8"},       // before the end is noticed
      {"{\"\xb9\":0}", "invalid JSON at 3: UTF-8"},            // in a key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_err(c.in), c.want);
  }
}

TEST(JsonRead, TrailingCharactersHaveNoPosition) {
  for (const char* in : {"1 2", "nullx", "{} {}", "[1]]", "1\f", "\"a\"\xc2\xa0", "truefalse", "0x10"}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(parse_err(in), "JSON: unexpected trailing characters");
  }
  EXPECT_TRUE(same(parse_ok(" 1 \r\n\t"), Val(1)));
}

TEST(JsonRead, ParserPartsReadOneItem) {
  JsonParser p(R"( [1, "x"] tail)");
  auto v = p.value();
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(same(*v, Val(List{Val(1), Val("x")})));
  EXPECT_EQ(p.pos(), 9u);  // just after the value; the rest is the caller's

  JsonParser s(R"("a\u00e9" rest)");
  auto t = s.string();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, "a\xc3\xa9");
  EXPECT_EQ(s.pos(), 9u);

  JsonParser h("00eFxyz");
  auto u = h.hex4();
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(*u, 0xEFu);
  EXPECT_EQ(h.pos(), 4u);
  auto bad = h.hex4();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "invalid JSON at 4: \\u");
  EXPECT_EQ(h.pos(), 4u);

  JsonParser e("");
  ASSERT_FALSE(e.value().has_value());
}

// ---------------------------------------------------------------------------
// Writing

TEST(JsonWrite, SortedAndUnsortedCompactForms) {
  Val v = dict({{"b", 1}, {"a", Val(List{Val(true), Val(), Val(1.5)})}});
  EXPECT_EQ(*v.to_json(), R"({"a":[true,null,1.5],"b":1})");
  EXPECT_EQ(*v.to_json_unsorted(), R"({"b":1,"a":[true,null,1.5]})");

  // Byte-wise key order: upper case before lower case, a prefix before its
  // extensions, UTF-8 after ASCII; nested dicts sorted too, at any depth.
  Val keys = dict({{"b", 1},
                   {"\xc3\xa9", 2},
                   {"ab", dict({{"y", 1}, {"x", dict({{"q", 1}, {"p", 2}})}})},
                   {"a", 3},
                   {"B", dict({{"d", 4}, {"c", 5}})},
                   {"~", 6},
                   {"", 7}});
  EXPECT_EQ(json(keys, true),
            "{\"\":7,\"B\":{\"c\":5,\"d\":4},\"a\":3,\"ab\":{\"x\":{\"p\":2,\"q\":1},\"y\":1},\"b\":1,\"~\":6,"
            "\"\xc3\xa9\":2}");
  EXPECT_EQ(json(keys, false),
            "{\"b\":1,\"\xc3\xa9\":2,\"ab\":{\"y\":1,\"x\":{\"q\":1,\"p\":2}},\"a\":3,\"B\":{\"d\":4,\"c\":5},\"~\":6,"
            "\"\":7}");
  // The same pairs in any insertion order give the same sorted text.
  Val other = dict({{"", 7},
                    {"~", 6},
                    {"B", dict({{"c", 5}, {"d", 4}})},
                    {"a", 3},
                    {"ab", dict({{"x", dict({{"p", 2}, {"q", 1}})}, {"y", 1}})},
                    {"\xc3\xa9", 2},
                    {"b", 1}});
  EXPECT_EQ(*other.to_json(), *keys.to_json());

  EXPECT_EQ(json(Val::list()), "[]");
  EXPECT_EQ(json(Val::dict()), "{}");
  EXPECT_EQ(json(Val(List{Val::list(), Val::dict(), Val(List{Val()})})), "[[],{},[null]]");
}

TEST(JsonWrite, Scalars) {
  struct Case {
    Val v;
    const char* want;
  };
  const Case cases[] = {
      {Val(), "null"},
      {Val(true), "true"},
      {Val(false), "false"},
      {Val(0), "0"},
      {Val(-5), "-5"},
      {Val(INT64_MIN), "-9223372036854775808"},
      {Val(INT64_MAX), "9223372036854775807"},
      {big_val("18446744073709551616"), "18446744073709551616"},
      {big_val("-123456789012345678901234567890"), "-123456789012345678901234567890"},
      {Val(1.0), "1.0"},
      {Val(0.1), "0.1"},
      {Val(100.0), "100.0"},
      {Val(1e16), "1e+16"},
      {Val(1e-5), "1e-05"},
      {Val(-0.0), "-0.0"},
      {Val(5e-324), "5e-324"},
      {Val(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Val(kInf), "Infinity"},
      {Val(-kInf), "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(json(c.v), c.want) << c.want;
}

TEST(JsonWrite, StringLiterals) {
  struct Case {
    std::string in;
    const char* plain;
    const char* ascii;
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"\"\\/\b\t\n\f\r", R"("\"\\/\b\t\n\f\r")", R"("\"\\/\b\t\n\f\r")"},
      {"\0\x01\x1f "s, R"("\u0000\u0001\u001f ")", R"("\u0000\u0001\u001f ")"},
      {"\x7f", "\"\x7f\"", R"("\u007f")"},
      {"\xc3\xa9", "\"\xc3\xa9\"", R"("\u00e9")"},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\"", R"("\u2028")"},
      {"\xef\xbf\xbf", "\"\xef\xbf\xbf\"", R"("\uffff")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", R"("\ud83d\ude00")"},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"", R"("\udbff\udfff")"},
      // Specials at various offsets of the eight-byte scan.
      {"abcdefg\"hijklmnop\\", R"("abcdefg\"hijklmnop\\")", R"("abcdefg\"hijklmnop\\")"},
      {"abcdefgh\nijklmnopq\x1f", R"("abcdefgh\nijklmnopq\u001f")", R"("abcdefgh\nijklmnopq\u001f")"},
      {"abcdefghijklm\xc3\xa9z~", "\"abcdefghijklm\xc3\xa9z~\"", R"("abcdefghijklm\u00e9z~")"},
      {"abcdefghijklmno\x7f", "\"abcdefghijklmno\x7f\"", R"("abcdefghijklmno\u007f")"},
      // Bytes that are not UTF-8 (outside a Str's contract) come out as U+FFFD,
      // so the output always reads back.
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\"", R"("a\ufffdb")"},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    std::string plain, ascii;
    json_str_mode(plain, c.in, false);
    json_str_mode(ascii, c.in, true);
    EXPECT_EQ(plain, c.plain);
    EXPECT_EQ(ascii, c.ascii);
    // Keys are written the same way.
    EXPECT_EQ(json(Val(Dict{{c.in, Val(0)}}), true, true), "{" + std::string(c.ascii) + ":0}");
  }
  // Appends to what is there.
  std::string out = "x";
  json_str_mode(out, "y", false);
  EXPECT_EQ(out, "x\"y\"");
}

TEST(JsonWrite, LongTextsMatchCharacterByCharacterOutput) {
  // Long texts are written in slices; multi-byte characters, escapes and
  // ill-formed bytes must come out the same wherever a slice ends.
  const char* pieces[] = {"a", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\n", "\"", "\x01", "\x7f", "\xff",
                          "\xe4\xb8"};
  std::mt19937_64 rng(99);
  for (int round = 0; round < 6; ++round) {
    std::string text;
    std::vector<std::string> parts;
    while (text.size() < 70000) {
      std::string piece = pieces[rng() % (round < 3 ? 8 : std::size(pieces))];  // rounds 3..5: ill-formed too
      // Runs of one piece put each kind of character across slice ends.
      size_t repeat = 1 + rng() % 7000;
      for (size_t i = 0; i < repeat && text.size() < 70000; ++i) {
        text += piece;
        parts.push_back(piece);
      }
    }
    for (bool ascii : {false, true}) {
      // Each piece starts with a lead byte or ASCII, so no ill-formed
      // sequence spans two pieces and piecewise output is the reference.
      std::string want = "\"";
      for (const auto& piece : parts) {
        std::string one;
        json_str_mode(one, piece, ascii);
        want += one.substr(1, one.size() - 2);
      }
      want += "\"";
      std::string got;
      json_str_mode(got, text, ascii);
      ASSERT_EQ(got.size(), want.size()) << "round " << round << " ascii " << ascii;
      ASSERT_TRUE(got == want) << "round " << round << " ascii " << ascii;
      auto back = Val::from_json(got);
      ASSERT_TRUE(back.has_value());
      EXPECT_TRUE(*back == Val(utf8::lossy(text)));
    }
  }
}

TEST(JsonWrite, BytesFailWithoutPartialText) {
  const Val cases[] = {
      Val(Bytes{1, 2}),
      Val(List{Val(1), Val("text"), Val(Bytes{})}),
      dict({{"a", 1}, {"b", dict({{"c", Val(List{Val(Bytes{0})})}})}}),
  };
  for (const Val& v : cases) {
    for (bool sort : {true, false}) {
      std::string out = "keep";
      auto r = v.write_json(out, sort, false);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), error::Kind::Type);
      EXPECT_EQ(r.error().to_string(), "Object of type bytes is not JSON serializable");
      EXPECT_EQ(out, "keep");
    }
    auto s = v.to_json();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), error::Kind::Type);
    EXPECT_FALSE(v.to_json_unsorted().has_value());
  }
}

// ---------------------------------------------------------------------------
// Round trip

class RandomValues {
 public:
  explicit RandomValues(uint64_t seed) : rng_(seed) {}

  Val value(int depth) {
    unsigned pick = static_cast<unsigned>(rng_() % (depth > 0 ? 10 : 8));
    switch (pick) {
      case 0: return Val();
      case 1: return Val(rng_() % 2 == 0);
      case 2: return Val(integer());
      case 3: return bigint();
      case 4: return Val(floating());
      case 5:
      case 6:
      case 7: return Val(text());
      case 8: {
        List l;
        size_t n = rng_() % 6;
        for (size_t i = 0; i < n; ++i) l.push_back(value(depth - 1));
        return Val(std::move(l));
      }
      default: {
        Val d = Val::dict();
        size_t n = rng_() % 8;
        for (size_t i = 0; i < n; ++i) {
          std::string key = text();
          d.set(std::move(key), value(depth - 1));  // keys stay unique
        }
        return d;
      }
    }
  }

 private:
  int64_t integer() {
    switch (rng_() % 4) {
      case 0: return static_cast<int64_t>(rng_() % 201) - 100;
      case 1: return rng_() % 2 ? INT64_MAX - static_cast<int64_t>(rng_() % 3) : INT64_MIN + static_cast<int64_t>(rng_() % 3);
      default: return static_cast<int64_t>(rng_()) >> (rng_() % 64);
    }
  }

  Val bigint() {
    std::string digits = rng_() % 2 ? "-" : "";
    digits += static_cast<char>('1' + rng_() % 9);
    size_t n = 19 + rng_() % 40;
    for (size_t i = 0; i < n; ++i) digits += static_cast<char>('0' + rng_() % 10);
    return big_val(digits.c_str());
  }

  double floating() {
    static const double special[] = {0.0, -0.0, 1.0, 0.1, 1e16, 1e-5, 5e-324, 1.7976931348623157e308,
                                     2.2250738585072014e-308, 123456.789, kInf, -kInf};
    if (rng_() % 3 == 0) return special[rng_() % std::size(special)];
    double d;
    do d = std::bit_cast<double>(rng_());
    while (std::isnan(d));
    return d;
  }

  std::string text() {
    static const uint32_t pool[] = {'a', 'Z', '0', ' ', '"', '\\', '/', '\b', '\t', '\n', '\f', '\r', 0, 0x1f,
                                    0x7f, 0x80, 0xa0, 0xe9, 0x7ff, 0x800, 0x2028, 0xfeff, 0xfffd, 0xffff,
                                    0x10000, 0x1f600, 0x10ffff};
    std::string s;
    size_t n = rng_() % 20;
    for (size_t i = 0; i < n; ++i) {
      uint32_t cp;
      switch (rng_() % 4) {
        case 0: cp = pool[rng_() % std::size(pool)]; break;
        case 1:
          do cp = static_cast<uint32_t>(rng_() % 0x110000);
          while (cp >= 0xD800 && cp <= 0xDFFF);
          break;
        default: cp = static_cast<uint32_t>(0x20 + rng_() % 0x5f); break;
      }
      utf8::append(s, cp);
    }
    return s;
  }

  std::mt19937_64 rng_;
};

// Dict pairs ordered by key bytes, at every depth.
Val sorted_copy(const Val& v) {
  if (const List* l = v.if_list()) {
    List out;
    for (const Val& e : *l) out.push_back(sorted_copy(e));
    return Val(std::move(out));
  }
  if (const Dict* d = v.if_dict()) {
    Dict out;
    for (const auto& [k, e] : *d) out.emplace_back(k, sorted_copy(e));
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return Val(std::move(out));
  }
  return v;
}

TEST(JsonRoundTrip, RandomValuesComeBackTheSame) {
  RandomValues gen(20240611);
  for (int i = 0; i < 3000; ++i) {
    Val v = gen.value(5);
    Val sorted = sorted_copy(v);
    for (bool sort : {false, true})
      for (bool ascii : {false, true}) {
        std::string text = json(v, sort, ascii);
        if (ascii) {
          for (char c : text) {
            ASSERT_GE(static_cast<unsigned char>(c), 0x20) << text;
            ASSERT_LT(static_cast<unsigned char>(c), 0x7f) << text;
          }
        }
        auto back = Val::from_json(text);
        ASSERT_TRUE(back.has_value()) << text << "\n" << back.error().to_string();
        ASSERT_TRUE(same(*back, sort ? sorted : v)) << text;
        EXPECT_TRUE(*back == v);
      }
  }
}

TEST(JsonRoundTrip, NoBlanksOutsideStrings) {
  Val v = parse_ok(R"( { "a" : [ 1 , 2.5 , { "b" : null } ] , "c d" : " e " } )");
  EXPECT_EQ(*v.to_json(), R"({"a":[1,2.5,{"b":null}],"c d":" e "})");
}

// ---------------------------------------------------------------------------
// Block scanning, element stacks and key order

// Strings are scanned sixteen and eight bytes at a time: an ill-formed byte at
// any place in a string of any length is found and reported at the end of
// its run (the closing quote, the next backslash or the end of the input).
TEST(JsonRead, Utf8FaultsAnywhereInAString) {
  for (size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40, 64, 70}) {
    const std::string body(len, 'x');
    for (size_t at = 0; at <= len; ++at) {
      std::string good = body;
      good.insert(at, "\xe4\xb8\xad");
      ASSERT_TRUE(same(parse_ok("\"" + good + "\""), Val(good))) << len << "/" << at;
      ASSERT_TRUE(same(parse_ok("[\"" + good + "\\n" + good + "\"]"), Val(List{Val(good + "\n" + good)})));

      std::string bad = body;
      bad.insert(at, "\xe4\xb8(");  // cut short
      std::string end = std::to_string(1 + bad.size());
      ASSERT_EQ(parse_err("\"" + bad + "\""), "invalid JSON at " + end + ": UTF-8") << len << "/" << at;
      ASSERT_EQ(parse_err("\"" + bad + "\\n" + body + "\""), "invalid JSON at " + end + ": UTF-8");
      ASSERT_EQ(parse_err("\"" + bad), "invalid JSON at " + end + ": UTF-8");
      ASSERT_EQ(parse_err("\"" + body + "\\t" + bad + "\""),
                "invalid JSON at " + std::to_string(3 + len + bad.size()) + ": UTF-8");
    }
  }
}

// The elements of the containers being read share stacks until their
// container is complete: nested containers in every position keep their own
// elements, a fault at any place leaves nothing behind for the next
// document, and documents far larger than the stacks keep read the same.
TEST(JsonRead, NestedContainersKeepTheirOwnElements) {
  const std::string in = R"([1,[2,[],{"a":[3,{"b":{}}],"c":4}],{"d":[5,"six"],"e":{"f":[7.5]}},"s",[[[null]]],{}])";
  const Val want(List{
      Val(1),
      Val(List{Val(2), Val::list(), dict({{"a", Val(List{Val(3), dict({{"b", Val::dict()}})})}, {"c", 4}})}),
      dict({{"d", Val(List{Val(5), Val("six")})}, {"e", dict({{"f", Val(List{Val(7.5)})}})}}),
      Val("s"),
      Val(List{Val(List{Val(List{Val()})})}),
      Val::dict(),
  });
  ASSERT_TRUE(same(parse_ok(in), want));
  // A '#' inside a string's text is still valid JSON; everywhere else it breaks it.
  std::vector<bool> in_text(in.size(), false);
  for (size_t i = 0, open = 0; i < in.size(); ++i) {
    if (in[i] == '"') {
      open = !open;
    } else {
      in_text[i] = open;
    }
  }
  for (size_t cut = 1; cut < in.size(); ++cut) {
    EXPECT_FALSE(Val::from_json(in.substr(0, cut)).has_value()) << cut;
    std::string broken = in;
    broken[cut] = '#';
    EXPECT_EQ(Val::from_json(broken).has_value(), bool(in_text[cut])) << cut;
    ASSERT_TRUE(same(parse_ok(in), want)) << "after a fault at " << cut;
  }

  // 20000 records of a list and a dict each.
  std::string big = "[";
  for (int i = 0; i < 20000; ++i) big += (i ? "," : "") + ("{\"i\":" + std::to_string(i) + ",\"l\":[" + std::to_string(i) + "]}");
  big += "]";
  Val v = parse_ok(big);
  ASSERT_EQ(v.if_list()->size(), 20000u);
  for (int i : {0, 1, 4095, 4096, 19999}) {
    EXPECT_TRUE(same((*v.if_list())[static_cast<size_t>(i)], dict({{"i", i}, {"l", Val(List{Val(i)})}}))) << i;
  }
  EXPECT_TRUE(same(parse_ok(in), want));
}

// Each thread reads with stacks of its own.
TEST(JsonRead, ThreadsReadAtTheSameTime) {
  const std::string a = R"({"x":[1,{"y":[2,3]}],"z":"a"})";
  const std::string b = R"([[{"p":{"q":[true,false,null]}}],"b"])";
  const Val va = parse_ok(a), vb = parse_ok(b);
  auto run = [](const std::string& text, const Val& want, bool& ok) {
    ok = true;
    for (int i = 0; i < 2000 && ok; ++i) {
      auto r = Val::from_json(text);
      ok = r && same(*r, want);
    }
  };
  bool ok_a = false, ok_b = false;
  std::thread t1(run, std::cref(a), std::cref(va), std::ref(ok_a));
  std::thread t2(run, std::cref(b), std::cref(vb), std::ref(ok_b));
  t1.join();
  t2.join();
  EXPECT_TRUE(ok_a);
  EXPECT_TRUE(ok_b);
}

// Repeated keys are looked for only among keys alike in length and end
// bytes: such keys that differ all stay.
TEST(JsonRead, KeysAlikeInLengthAndEndsAreNotRepeats) {
  EXPECT_TRUE(same(parse_ok(R"({"axb":1,"ayb":2,"azb":3})"), dict({{"axb", 1}, {"ayb", 2}, {"azb", 3}})));
  EXPECT_TRUE(same(parse_ok(R"({"axb":1,"ayb":2,"axb":3})"), dict({{"axb", 3}, {"ayb", 2}})));
  EXPECT_TRUE(same(parse_ok(R"({"":1,"a":2,"":3})"), dict({{"", 3}, {"a", 2}})));
}

// The sort compares the first eight key bytes as one number and the rest
// only on a tie: keys equal in their first eight bytes, keys with zero bytes,
// keys that begin others, non-ASCII keys, and dicts of more than 32 keys.
TEST(JsonWrite, SortedKeysFollowTheirBytes) {
  std::vector<std::string> keys = {"abcdefgh2", "abcdefgh10", "abcdefgh", "abcdefgh\0"s, "a\0"s, "a", "", "a\0\0"s,
                                   "b", "\xc3\xa9", "\x7f", "abcdefghi", "abcdefgg", "ABC", "abcdefgh\xff"};
  std::mt19937_64 rng(3);
  for (int i = 0; i < 30; ++i) keys.push_back("shared_prefix_" + std::to_string(rng() % 1000) + "_" + std::to_string(i));
  for (size_t n : {keys.size(), size_t{15}, size_t{3}}) {
    std::vector<std::string> some(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(n));
    for (int round = 0; round < 4; ++round) {
      std::shuffle(some.begin(), some.end(), rng);
      Dict d;
      for (size_t i = 0; i < some.size(); ++i) d.emplace_back(some[i], Val(static_cast<int64_t>(i)));
      Dict sorted = d;
      std::sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      std::string want = "{";
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (i) want += ",";
        json_str_mode(want, sorted[i].first, false);
        want += ":" + std::to_string(*sorted[i].second.as_i64());
      }
      want += "}";
      ASSERT_EQ(json(Val(d), true), want) << n << "/" << round;
      ASSERT_EQ(json(Val(sorted), true), want);
    }
  }
}

// Plain keys take a short path; keys with quotes, controls, DEL, non-ASCII or
// ill-formed bytes, and long keys come out as the string literal writer
// gives them, in every mode.
TEST(JsonWrite, KeysNeedingEscapesAsLiterals) {
  const std::string keys[] = {"plain", "q\"uote", "back\\slash", "tab\t", "\x01"s, "nul\0"s, "del\x7f",
                              "caf\xc3\xa9", "bad\xff", std::string(32, 'k'), std::string(33, 'k'),
                              std::string(40, 'k') + "\xf0\x9f\x98\x80", ""};
  for (const std::string& k : keys) {
    for (bool sort : {false, true}) {
      for (bool ascii : {false, true}) {
        std::string want = "{";
        json_str_mode(want, k, ascii);
        want += ":[1]}";
        Dict d;
        d.emplace_back(k, Val(List{Val(1)}));
        EXPECT_EQ(json(Val(std::move(d)), sort, ascii), want);
      }
    }
  }
}

}  // namespace
}  // namespace orvdb::val
