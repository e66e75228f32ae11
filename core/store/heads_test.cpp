/*
 * Pins down the behaviour of heads: which texts parse and which are refused with which code, the
 * exact bytes written, the survival of unknown fields, the tolerant reading of list entries and
 * the name rules. Most refusals are compared as one string from `coded`, holding the code and its
 * parameters, with "<ok>" for success. Table cases print their input on failure, so a broken row
 * can be found without a debugger.
 */
#include "core/store/heads.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/store/error_testutil.h"

namespace orvalin::structure {
namespace {

using error::Error;
using orvdb::val::Val;

using error_test::coded;

// Builds names of an exact character count for the limit cases; `s` may be a multi-byte character,
// so n counts repetitions, not bytes.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Parses a realm head that is expected to be valid. A failure is recorded but does not stop the
// test, which goes on with an empty Head; EXPECT is needed because ASSERT cannot be used in a
// function that returns a value.
Head parse_realm(std::string_view text) {
  auto r = Head::parse(text, kRealmHeadFormat, kRealmCounterKey);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a good result.
  EXPECT_TRUE(r) << text << ": " << r.error().to_string();
  return r ? *r : Head{};
}

TEST(HeadParse, RealmAndUBahnHeads) {
  Head realm = parse_realm(R"({"f":"orvalin-realm-1","k":"Notes","l":"All my notes","u":12})");
  EXPECT_EQ(realm.short_, "Notes");
  EXPECT_EQ(realm.long_, "All my notes");
  EXPECT_EQ(realm.counter, 12u);
  EXPECT_TRUE(realm.others.empty());

  // In a u-Bahn head `a` is the counter and `u` is an other field.
  auto ubahn = Head::parse_ubahn(R"({"u":3,"f":"orvalin-ubahn-1","a":5,"k":"Intro","l":""})");
  ASSERT_TRUE(ubahn) << ubahn.error().to_string();
  EXPECT_EQ(ubahn->short_, "Intro");
  EXPECT_EQ(ubahn->counter, 5u);
  // ASSERT, since the next lines index into `others` and would read past the end if it were empty.
  ASSERT_EQ(ubahn->others.size(), 1u);
  EXPECT_EQ(ubahn->others[0].first, "u");
  EXPECT_EQ(ubahn->others[0].second, Val(3));

  // Only `f` is required.
  Head bare = parse_realm(R"({"f":"orvalin-realm-1"})");
  // The defaulted comparison covers all four members, so this also shows that nothing landed in
  // `others`.
  EXPECT_EQ(bare, Head{});
}

TEST(HeadParse, Refusals) {
  // Each text is valid JSON, so the refusals come from the object check or the tag check. The tag
  // must be a string equal to the format byte for byte: the wrong case, a list around it, or the
  // key "ff" all count as no tag.
  const std::pair<std::string, std::string> cases[] = {
      {"[1,2]", "INVALID.head_cell_not_object"},
      {"\"text\"", "INVALID.head_cell_not_object"},
      {"null", "INVALID.head_cell_not_object"},
      {"{}", "INVALID.head_cell_format format=orvalin-realm-1"},
      {R"({"k":"x","u":1})", "INVALID.head_cell_format format=orvalin-realm-1"},
      {R"({"f":"orvalin-ubahn-1","k":"x"})", "INVALID.head_cell_format format=orvalin-realm-1"},
      {R"({"f":"ORVALIN-REALM-1"})", "INVALID.head_cell_format format=orvalin-realm-1"},
      {R"({"f":["orvalin-realm-1"]})", "INVALID.head_cell_format format=orvalin-realm-1"},
      {R"({"ff":"orvalin-realm-1"})", "INVALID.head_cell_format format=orvalin-realm-1"},
      // The last `f` decides.
      {R"({"f":"orvalin-realm-1","f":"orvalin-ubahn-1"})", "INVALID.head_cell_format format=orvalin-realm-1"},
      {R"({"f":"orvalin-ubahn-1","f":"orvalin-realm-1"})", "<ok>"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(coded(Head::parse(text, kRealmHeadFormat, kRealmCounterKey)), want) << text;
  }
  // The same rule the other way round: a realm head is not accepted as a u-Bahn head.
  EXPECT_EQ(coded(Head::parse_ubahn(R"({"f":"orvalin-realm-1","u":1})")),
            "INVALID.head_cell_format format=orvalin-ubahn-1");

  // Not JSON: the parser's own text is the detail.
  for (const char* text : {"", "{", "{\"f\":}", "{\"f\":\"orvalin-realm-1\"} x"}) {
    // Covers an empty text, an unclosed object, a missing value and trailing characters after a
    // complete object.
    auto r = Head::parse(text, kRealmHeadFormat, kRealmCounterKey);
    ASSERT_FALSE(r) << text;
    const auto* m = r.error().get_if<Error::Msg>();
    ASSERT_NE(m, nullptr) << r.error().to_string();
    EXPECT_EQ(m->key, "INVALID.head_cell");
    ASSERT_EQ(m->params.size(), 1u);
    EXPECT_EQ(m->params[0].first, "detail");
    // The expected detail comes from parsing the same text directly, so the test does not depend
    // on the parser's wording.
    EXPECT_EQ(m->params[0].second, Val::from_json(text).error().to_string());
    EXPECT_EQ(r.error().message(), "Head cell: " + m->params[0].second);
  }
  EXPECT_EQ(Head::parse("1", kRealmHeadFormat, kRealmCounterKey).error().message(),
            "Head cell is not a JSON object");
  EXPECT_EQ(Head::parse_ubahn("{}").error().message(), "Head cell: format orvalin-ubahn-1 expected");
}

// A bad name or counter must not make the head unreadable; only the field itself falls back to its
// default.
TEST(HeadParse, MistypedNamesAndCountersBecomeEmptyOrZero) {
  const std::string f = R"("f":"orvalin-ubahn-1")";
  struct Case {
    std::string body;
    std::string short_;
    uint64_t counter;
  };
  // The numeric rows walk the edges of the range: 2^63 - 1 is the last value that fits int64, 2^64
  // - 1 passes as a big integer, and 2^64 gives 0. The text "7" and the float 7.0 are not integers
  // here, while true counts as 1. When a key is repeated, a mistyped last occurrence also wipes a
  // good earlier one.
  const Case cases[] = {
      {R"("k":5)", "", 0},
      {R"("k":null,"a":-3)", "", 0},
      {R"("a":"7")", "", 0},
      {R"("a":7.0)", "", 0},
      {R"("a":true)", "", 1},
      {R"("a":9223372036854775807)", "", 9223372036854775807ULL},
      {R"("a":18446744073709551615)", "", 18446744073709551615ULL},  // counters use the whole u64 range
      {R"("a":18446744073709551616)", "", 0},
      {R"("k":"one","a":4,"k":"two","a":"x")", "two", 0},  // later occurrences replace earlier ones
      {R"("k":"one","k":6)", "", 0},
  };
  for (const Case& c : cases) {
    // The valid tag goes in front of every body, so only the fields under test can change the
    // outcome.
    const std::string text = "{" + f + "," + c.body + "}";
    auto r = Head::parse_ubahn(text);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_EQ(r->short_, c.short_) << text;
    EXPECT_EQ(r->counter, c.counter) << text;
    EXPECT_TRUE(r->others.empty()) << text;  // k, l and the counter are never kept as others
  }
}

// Compares whole strings because the stored text is meant to be reproducible byte for byte.
// Sorting puts the counter in different places: `a` comes before `f`, `u` after `l`.
TEST(HeadWrite, ByteExactKeyOrder) {
  Head realm;
  realm.short_ = "Notes";
  realm.long_ = "All \"my\" notes";
  realm.counter = 3;
  EXPECT_EQ(realm.to_json(kRealmHeadFormat, kRealmCounterKey).value_or("?"),
            R"({"f":"orvalin-realm-1","k":"Notes","l":"All \"my\" notes","u":3})");

  Head ubahn;
  ubahn.short_ = "Intro";
  ubahn.counter = 2;
  EXPECT_EQ(ubahn.to_json(kUBahnHeadFormat, kUBahnCounterKey).value_or("?"),
            R"({"a":2,"f":"orvalin-ubahn-1","k":"Intro","l":""})");

  // Other fields are sorted in among the known keys.
  realm.others = {{"zz", Val(1)}, {"g", Val("x")}, {"b", Val::list()}, {"color", Val(nullptr)}};
  // The fields were given as zz, g, b, color, so the expected order can only come from sorting.
  EXPECT_EQ(realm.to_json(kRealmHeadFormat, kRealmCounterKey).value_or("?"),
            R"({"b":[],"color":null,"f":"orvalin-realm-1","g":"x","k":"Notes","l":"All \"my\" notes","u":3,"zz":1})");

  // Text is written as UTF-8, not escaped.
  Head named;
  named.short_ = "日本";
  EXPECT_EQ(named.to_json(kUBahnHeadFormat, kUBahnCounterKey).value_or("?"),
            "{\"a\":0,\"f\":\"orvalin-ubahn-1\",\"k\":\"日本\",\"l\":\"\"}");
}

// JSON has no form for raw bytes, so the write must fail as a whole rather than drop the field.
TEST(HeadWrite, BytesInAnOtherFieldFail) {
  Head h;
  h.others = {{"blob", Val(orvdb::val::Bytes{1, 2})}};
  auto r = h.to_json(kRealmHeadFormat, kRealmCounterKey);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<Error::Db>()) << r.error().to_string();
  // The same bytes written without a Head give the reference message, which shows that the
  // writer's error is passed on unchanged.
  Val direct = Val::dict();
  direct.set("blob", Val(orvdb::val::Bytes{1, 2}));
  EXPECT_EQ(r.error().message(), direct.to_json().error().to_string());
}

// Reads and rewrites a head with keys unknown to it, including a nested value and keys that
// resemble known ones: `a` is the counter only in u-Bahn heads, and "kk" merely starts like `k`.
TEST(HeadRoundTrip, UnknownKeysSurvive) {
  const std::string text =
      R"({"x":{"deep":[1,2.5,"s"]},"u":9,"f":"orvalin-realm-1","a":1,"k":"K","note":"keep","l":"L","kk":false})";
  Head h = parse_realm(text);
  EXPECT_EQ(h.short_, "K");
  EXPECT_EQ(h.long_, "L");
  EXPECT_EQ(h.counter, 9u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : h.others) keys.push_back(k);
  // Before writing, the other fields stand in text order, with u, f, k and l taken out.
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "a", "note", "kk"}));

  auto written = h.to_json(kRealmHeadFormat, kRealmCounterKey);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(*written,
            R"({"a":1,"f":"orvalin-realm-1","k":"K","kk":false,"l":"L","note":"keep","u":9,"x":{"deep":[1,2.5,"s"]}})");

  // Parsed again: the same head, the other fields now in key order.
  Head again = parse_realm(*written);
  EXPECT_EQ(again.short_, h.short_);
  EXPECT_EQ(again.long_, h.long_);
  EXPECT_EQ(again.counter, h.counter);
  keys.clear();
  for (const auto& [k, v] : again.others) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "kk", "note", "x"}));
  // A second write yields the same bytes: once the keys are sorted, further rewrites change
  // nothing.
  EXPECT_EQ(again.to_json(kRealmHeadFormat, kRealmCounterKey).value_or("?"), *written);
}

TEST(UBahnEntry, ValueInKeyOrderAndTolerantReading) {
  UBahn e{4, "Intro", "The beginning", 17};
  Val v = e.to_val();
  // The unsorted writer is used on purpose, since sorting would hide the insertion order that
  // to_val promises.
  EXPECT_EQ(v.to_json_unsorted().value_or("?"), R"({"u":4,"short":"Intro","long":"The beginning","anchors":17})");
  EXPECT_EQ(UBahn::from_val(v), e);

  EXPECT_EQ(UBahn::from_val(Val::dict()), UBahn{});
  // A value that is not an object reads like an object without the keys.
  EXPECT_EQ(UBahn::from_val(Val("not an object")), UBahn{});
  auto odd = Val::from_json(R"({"u":-2,"short":5,"long":["x"],"anchors":"9"})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(UBahn::from_val(*odd), UBahn{});
  auto flags = Val::from_json(R"({"u":true,"short":"s","anchors":3})");
  ASSERT_TRUE(flags);
  EXPECT_EQ(UBahn::from_val(*flags), (UBahn{1, "s", "", 3}));

  auto list = Val::from_json(R"([{"u":1,"short":"a"},7,{"u":2,"anchors":5}])");
  ASSERT_TRUE(list);
  // The stray 7 becomes an empty entry instead of being skipped, so positions in the result match
  // those in the list.
  EXPECT_EQ(UBahn::list_from_val(*list), (std::vector<UBahn>{{1, "a", "", 0}, {}, {2, "", "", 5}}));
  EXPECT_TRUE(UBahn::list_from_val(Val::dict()).empty());
}

// Covers trimming, the required short name, both limits and control characters, together with the
// order in which these checks win over each other.
TEST(CheckNames, TrimsAndCountsCharacters) {
  struct Case {
    std::string short_name, long_name;
    bool required;
    std::string want;  // "<ok>" or the coded error
    std::string short_out = "", long_out = "";
  };
  // 24 characters but 72 bytes in UTF-8, so a limit counted in bytes would refuse it.
  const std::string jp24 = repeat("日", 24);
  const std::string long200 = repeat("é", 200);
  // Trimming includes Unicode spaces such as U+3000 and U+00A0, and it runs first: a tab at the
  // end of a name disappears, one in the middle is refused. DEL is not white space, so it is
  // refused even at the end. The name with a zero byte needs an explicit length, as the literal
  // would otherwise stop at "a".
  const Case cases[] = {
      {"  Notes ", "\tAll notes\n", true, "<ok>", "Notes", "All notes"},
      {"\u3000Notes\u00A0", "", true, "<ok>", "Notes", ""},
      {"", "", true, "INVALID.short_name_missing"},
      {" \t\u2003 ", "long", true, "INVALID.short_name_missing"},
      {"", " Long ", false, "<ok>", "", "Long"},
      {"   ", "", false, "<ok>", "", ""},
      {repeat("a", 24), "", true, "<ok>", repeat("a", 24), ""},
      {jp24, "", true, "<ok>", jp24, ""},
      {" " + jp24 + " ", "", true, "<ok>", jp24, ""},
      {repeat("a", 25), "", true, "INVALID.short_name_too_long max=24 len=25"},
      {jp24 + "日", "", true, "INVALID.short_name_too_long max=24 len=25"},
      {repeat("😀", 30), "", false, "INVALID.short_name_too_long max=24 len=30"},
      {"k", long200, true, "<ok>", "k", long200},
      {"k", long200 + "é", true, "INVALID.long_name_too_long max=200"},
      // The short name is checked first.
      {repeat("a", 25), long200 + "é", true, "INVALID.short_name_too_long max=24 len=25"},
      {"", long200 + "é", true, "INVALID.short_name_missing"},
      {"", long200 + "é", false, "INVALID.long_name_too_long max=200"},
      // Control characters inside a name would forge columns and lines of
      // listings; at the ends they are trimmed white space.
      {"a\tb", "", true, "INVALID.name_control"},
      {"a\nb", "", false, "INVALID.name_control"},
      {"a\x7f", "", true, "INVALID.name_control"},
      {"k", "long\rname", true, "INVALID.name_control"},
      {"k", std::string("a\0b", 3), true, "INVALID.name_control"},
      {"\tk\n", "", true, "<ok>", "k", ""},
  };
  for (const Case& c : cases) {
    auto r = check_names(c.short_name, c.long_name, c.required);
    EXPECT_EQ(coded(r), c.want) << "short '" << c.short_name << "' long '" << c.long_name << "'";
    // Refused cases leave the expected outputs at their empty defaults, so names are compared only
    // on success.
    if (r) {
      EXPECT_EQ(r->first, c.short_out);
      EXPECT_EQ(r->second, c.long_out);
    }
  }
  // The short name message also reports the given length; the long name message states only the
  // limit.
  EXPECT_EQ(check_names(repeat("x", 30), "", true).error().message(), "Short name at most 24 characters (30 given)");
  EXPECT_EQ(check_names("", repeat("x", 201), false).error().message(), "Long name at most 200 characters");
  EXPECT_EQ(check_names("", "", true).error().message(), "Short name missing");
}

}  // namespace
}  // namespace orvalin::structure
