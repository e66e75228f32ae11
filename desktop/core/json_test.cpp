/*
 * Checks the JSON value from both ends: text is parsed and written back, and values built in code
 * are written out. The tables pin the written form byte for byte, so a change in key order, number
 * text, escaping or indentation shows up here. Malformed text must be refused with an error that
 * names a position.
 */
#include "desktop/core/json.h"

#include <gtest/gtest.h>

namespace orvalin::desktop {
namespace {

TEST(DesktopJson, ReadsAndWritesCompactWithSortedKeys) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"false", "false"},
      {"0", "0"},
      {"-1", "-1"},
      {"1.0", "1.0"},
      {"1e3", "1e3"},
      {"-0.5E-2", "-0.5E-2"},
      {"18446744073709551615", "18446744073709551615"},
      {"\"a\\u00e9\\n\\\"\"", "\"a\xc3\xa9\\n\\\"\""},
      {"[1, [], {}, \"x\"]", "[1,[],{},\"x\"]"},
      {"{\"b\": 1, \"a\": {\"d\": [], \"c\": null}}", "{\"a\":{\"c\":null,\"d\":[]},\"b\":1}"},
      // Of a repeated key the last one stays.
      {"{\"k\": 1, \"j\": 0, \"k\": 2}", "{\"j\":0,\"k\":2}"},
  };
  for (const Case& c : cases) {
    auto j = Json::parse(c.in);
    ASSERT_TRUE(j) << c.in << ": " << j.error();
    EXPECT_EQ(j->dump(), c.out) << c.in;
    // What was written reads back as the same value.
    auto again = Json::parse(j->dump());
    ASSERT_TRUE(again) << c.out;
    EXPECT_EQ(*again, *j) << c.out;
  }
}

TEST(DesktopJson, RefusesMalformedDocuments) {
  // Some entries begin with a valid value and fail only on what follows: "01" is read as 0 and "1
  // 2" as 1, each with text left over.
  const char* bad[] = {"",        "nul",   "tru",       "01",        "1.",       ".5",      "1e",     "+1",
                       "-",       "NaN",   "Infinity",  "[1,]",      "[1 2]",    "{\"a\"}", "{a:1}",  "{\"a\":1,}",
                       "\"open",  "[",     "{\"a\":1} x", "\"\\x\"", "\"\xff\"", "1 2"};
  for (const char* text : bad) {
    auto j = Json::parse(text);
    EXPECT_FALSE(j) << "accepted: " << text;
    if (!j) {
      EXPECT_NE(j.error().find("invalid JSON at"), std::string::npos) << j.error();
    }
  }
  // Deep nesting is refused, not a stack overflow.
  std::string deep(100000, '[');
  // The reader gives up at depth 256, long before the 100000 brackets are used up; 200 levels stay
  // within the limit.
  EXPECT_FALSE(Json::parse(deep));
  std::string ok = std::string(200, '[') + std::string(200, ']');
  EXPECT_TRUE(Json::parse(ok));
}

TEST(DesktopJson, NumbersKeepTheirLiteral) {
  struct Case {
    const char* literal;
    std::optional<uint64_t> whole;
  };
  // "-0", "1.0" and "1E0" are whole in value but not plain digits, so as_u64 gives nothing for
  // them.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // past 2^64 - 1
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1E0", std::nullopt},
  };
  for (const Case& c : cases) {
    auto j = Json::parse(c.literal);
    ASSERT_TRUE(j) << c.literal;
    ASSERT_NE(j->if_number(), nullptr);
    EXPECT_EQ(*j->if_number(), c.literal);
    EXPECT_EQ(j->as_u64(), c.whole) << c.literal;
  }
  EXPECT_EQ(Json::parse("1e3")->as_double(), 1000.0);
  EXPECT_EQ(Json::parse("-2.5")->as_double(), -2.5);
  EXPECT_EQ(Json(uint64_t{7}).dump(), "7");
  EXPECT_EQ(Json(int64_t{-7}).dump(), "-7");
  EXPECT_EQ(Json::number(0.1).dump(), "0.1");
  EXPECT_TRUE(Json::number(std::numeric_limits<double>::quiet_NaN()).is_null());
  EXPECT_TRUE(Json::number(-std::numeric_limits<double>::infinity()).is_null());
  EXPECT_FALSE(Json::number_literal("1.").has_value());
  EXPECT_FALSE(Json::number_literal("").has_value());
  // Equal values, different literals: not the same JSON.
  EXPECT_NE(*Json::parse("1"), *Json::parse("1.0"));
}

TEST(DesktopJson, IndentedForm) {
  // The keys are given as z, a, m, s and must come out sorted.
  Json j = *Json::parse(R"({"z":[1,{"y":true}],"a":{},"m":[],"s":"t"})");
  EXPECT_EQ(j.dump_indented(),
            "{\n"
            "  \"a\": {},\n"
            "  \"m\": [],\n"
            "  \"s\": \"t\",\n"
            "  \"z\": [\n"
            "    1,\n"
            "    {\n"
            "      \"y\": true\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(Json().dump_indented(), "null");
  // The added line breaks and blanks are skipped on reading, so the value is unchanged.
  EXPECT_EQ(*Json::parse(j.dump_indented()), j);
}

TEST(DesktopJson, BuildsObjectsInKeyOrder) {
  Json o;
  // Starts from a null, which the first set turns into an object. The second "b" replaces the
  // value in place, and setting nullptr stores a null member rather than removing "c".
  o.set("b", 2).set("a", "x").set("c", nullptr).set("b", 3);
  EXPECT_EQ(o.dump(), R"({"a":"x","b":3,"c":null})");
  ASSERT_NE(o.find("b"), nullptr);
  EXPECT_EQ(o.find("b")->as_u64(), 3u);
  EXPECT_EQ(o.find("B"), nullptr);
  EXPECT_EQ(Json(true).find("b"), nullptr);
  // Keys sort by bytes: upper case before lower case, "a" before "a_".
  Json k = Json::object({{"a_", 1}, {"a", 2}, {"B", 3}});
  EXPECT_EQ(k.dump(), R"({"B":3,"a":2,"a_":1})");
  Json a;
  // In the same way the first push turns a null into an array.
  a.push(1).push("two");
  EXPECT_EQ(a.dump(), R"([1,"two"])");
  // Control characters and non-ASCII text in strings.
  EXPECT_EQ(Json(std::string("a\x01\tb\xc3\xa4")).dump(), "\"a\\u0001\\tb\xc3\xa4\"");
}

}  // namespace
}  // namespace orvalin::desktop
