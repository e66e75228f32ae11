// The JSONTestSuite parsing cases (testing/data/jsontestsuite): y_ must be
// accepted, n_ refused, i_ may go either way. Where this reader's own rules
// accept an n_ case, the case is listed with the reason and its value pinned;
// every i_ outcome is pinned as well, so a change of behaviour shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "engine/value/val.h"
#include "testing/testing.h"

namespace orvdb::val {
namespace {

namespace fs = std::filesystem;

struct Case {
  std::string name;
  std::string bytes;
};

std::vector<Case> load(char prefix) {
  std::vector<Case> out;
  for (const auto& e : fs::directory_iterator(orvtest::data_path("jsontestsuite"))) {
    std::string name = e.path().filename().string();
    if (name.size() > 2 && name[0] == prefix && name[1] == '_' && name.ends_with(".json"))
      out.push_back({name, orvtest::read_file(e.path())});
  }
  std::sort(out.begin(), out.end(), [](const Case& a, const Case& b) { return a.name < b.name; });
  return out;
}

// Outcome as one text: the value's Python form, or the error's text.
std::string outcome(const std::string& bytes) {
  auto r = Val::from_json(bytes);
  if (r) return "ok " + r->py_repr();
  EXPECT_EQ(r.error().kind(), error::Kind::Corruption);
  return r.error().to_string();
}

TEST(JsonSuite, AcceptsEveryMustAcceptCase) {
  auto cases = load('y');
  EXPECT_EQ(cases.size(), 95u);
  for (const auto& c : cases) {
    auto r = Val::from_json(c.bytes);
    EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().to_string());
  }
}

// n_ cases that this reader accepts by its own rules, with the value it gives.
struct Accepted {
  const char* reason;
  const char* value;  // Python form of the result
};
const std::map<std::string, Accepted> kAcceptedOnPurpose = {
    // NaN, Infinity and -Infinity are read as floats (Python's extension).
    {"n_number_NaN.json", {"NaN literal", "[nan]"}},
    {"n_number_infinity.json", {"Infinity literal", "[inf]"}},
    {"n_number_minus_infinity.json", {"-Infinity literal", "[-inf]"}},
    // A number token with '.', 'e' or a sign is read as a decimal float
    // literal, which may lack the digits on one side of the point.
    {"n_number_-2..json", {"float literal without fraction digits", "[-2.0]"}},
    {"n_number_0.e1.json", {"float literal without fraction digits", "[0.0]"}},
    {"n_number_2.e+3.json", {"float literal without fraction digits", "[2000.0]"}},
    {"n_number_2.e-3.json", {"float literal without fraction digits", "[0.002]"}},
    {"n_number_2.e3.json", {"float literal without fraction digits", "[2000.0]"}},
    {"n_number_real_without_fractional_part.json", {"float literal without fraction digits", "[1.0]"}},
    {"n_number_neg_real_without_int_part.json", {"float literal without integer digits", "[-0.123]"}},
    // Control characters inside strings are taken as they are.
    {"n_string_unescaped_ctrl_char.json", {"raw U+0000 in a string", "['a\\x00a']"}},
    {"n_string_unescaped_newline.json", {"raw line feed in a string", "['new\\nline']"}},
    {"n_string_unescaped_tab.json", {"raw tab in a string", "['\\t']"}},
};

TEST(JsonSuite, RefusesEveryMustRefuseCaseBeyondItsOwnRules) {
  auto cases = load('n');
  EXPECT_EQ(cases.size(), 176u);
  size_t accepted = 0;
  for (const auto& c : cases) {
    auto r = Val::from_json(c.bytes);
    auto it = kAcceptedOnPurpose.find(c.name);
    if (it == kAcceptedOnPurpose.end()) {
      EXPECT_FALSE(r.has_value()) << c.name << " accepted as " << (r ? r->py_repr() : "");
      if (!r) {
        EXPECT_EQ(r.error().kind(), error::Kind::Corruption) << c.name;
      }
      continue;
    }
    ++accepted;
    ASSERT_TRUE(r.has_value()) << c.name << " (" << it->second.reason << "): " << r.error().to_string();
    EXPECT_EQ(r->py_repr(), it->second.value) << c.name << " (" << it->second.reason << ")";
    // The numbers come back as floats, never as integers.
    if (c.name.starts_with("n_number_")) {
      EXPECT_TRUE(r->if_list()->at(0).is_float()) << c.name;
    }
  }
  EXPECT_EQ(accepted, kAcceptedOnPurpose.size());
}

TEST(JsonSuite, ImplementationDefinedCasesGiveThisReadersOutcome) {
  const std::map<std::string, std::string> want = {
      // Floats out of range round to infinity or zero; integers stay exact.
      {"i_number_double_huge_neg_exp.json", "ok [0.0]"},
      {"i_number_huge_exp.json", "ok [inf]"},
      {"i_number_neg_int_huge_exp.json", "ok [-inf]"},
      {"i_number_pos_double_huge_exp.json", "ok [inf]"},
      {"i_number_real_neg_overflow.json", "ok [-inf]"},
      {"i_number_real_pos_overflow.json", "ok [inf]"},
      {"i_number_real_underflow.json", "ok [0.0]"},
      {"i_number_too_big_neg_int.json", "ok [-123123123123123123123123123123]"},
      {"i_number_too_big_pos_int.json", "ok [100000000000000000000]"},
      {"i_number_very_big_negative_int.json", "ok [-237462374673276894279832749832423479823246327846]"},
      // Unpaired surrogate escapes are refused.
      {"i_object_key_lone_2nd_surrogate.json", "invalid JSON at 8: lone surrogate in \\u escape"},
      {"i_string_1st_surrogate_but_2nd_missing.json", "invalid JSON at 8: lone surrogate in \\u escape"},
      {"i_string_1st_valid_surrogate_2nd_invalid.json", "invalid JSON at 8: lone surrogate in \\u escape"},
      {"i_string_incomplete_surrogate_and_escape_valid.json", "invalid JSON at 8: lone surrogate in \\u escape"},
      {"i_string_incomplete_surrogate_pair.json", "invalid JSON at 8: lone surrogate in \\u escape"},
      {"i_string_incomplete_surrogates_escape_valid.json", "invalid JSON at 8: lone surrogate in \\u escape"},
      {"i_string_invalid_lonely_surrogate.json", "invalid JSON at 8: lone surrogate in \\u escape"},
      {"i_string_invalid_surrogate.json", "invalid JSON at 8: lone surrogate in \\u escape"},
      {"i_string_inverted_surrogates_U+1D11E.json", "invalid JSON at 8: lone surrogate in \\u escape"},
      {"i_string_lone_second_surrogate.json", "invalid JSON at 8: lone surrogate in \\u escape"},
      // A surrogate encoded in UTF-8 is not UTF-8.
      {"i_string_UTF8_surrogate_U+D800.json", "invalid JSON at 5: UTF-8"},
      // Nesting is limited to 256 values; a byte-order mark is no whitespace.
      {"i_structure_500_nested_arrays.json", "invalid JSON at 256: nesting too deep"},
      {"i_structure_UTF-8_BOM_empty_object.json", "invalid JSON at 0: unexpected character"},
  };
  auto cases = load('i');
  EXPECT_EQ(cases.size(), want.size());
  for (const auto& c : cases) {
    auto it = want.find(c.name);
    if (it == want.end()) {
      ADD_FAILURE() << "no expectation for " << c.name << ": " << outcome(c.bytes);
      continue;
    }
    EXPECT_EQ(outcome(c.bytes), it->second) << c.name;
  }
}

// The suite's cases with bytes that are not UTF-8 could not be vendored (see
// the README beside the data); these inputs of our own stand in for them.
TEST(JsonSuite, InvalidUtf8StandIns) {
  struct Own {
    const char* stands_for;
    std::string bytes;
    const char* want;
  };
  const Own cases[] = {
      {"i_string_invalid_utf-8", "[\"\xff\"]", "invalid JSON at 3: UTF-8"},
      {"i_string_iso_latin_1", "[\"\xe9\"]", "invalid JSON at 3: UTF-8"},
      {"i_string_lone_utf8_continuation_byte", "[\"\x81\"]", "invalid JSON at 3: UTF-8"},
      {"i_string_not_in_unicode_range", "[\"\xf4\xbf\xbf\xbf\"]", "invalid JSON at 6: UTF-8"},
      {"i_string_overlong_sequence_2_bytes", "[\"\xc0\xaf\"]", "invalid JSON at 4: UTF-8"},
      {"i_string_overlong_sequence_6_bytes", "[\"\xfc\x83\xbf\xbf\xbf\xbf\"]", "invalid JSON at 8: UTF-8"},
      {"i_string_overlong_sequence_6_bytes_null", "[\"\xfc\x80\x80\x80\x80\x80\"]", "invalid JSON at 8: UTF-8"},
      {"i_string_truncated-utf-8", "[\"\xe0\xff\"]", "invalid JSON at 4: UTF-8"},
      {"i_string_UTF-8_invalid_sequence", "[\"\xe6\x97\xa5\xd1\x88\xfa\"]", "invalid JSON at 8: UTF-8"},
      {"i_string_UTF-16LE_with_BOM", std::string("\xff\xfe[\0\"\0\xe9\0\"\0]\0", 12),
       "invalid JSON at 0: unexpected character"},
      {"i_string_utf16BE_no_BOM", std::string("\0[\0\"\0\xe9\0\"\0]", 10), "invalid JSON at 0: unexpected character"},
      {"i_string_utf16LE_no_BOM", std::string("[\0\"\0\xe9\0\"\0]\0", 10), "invalid JSON at 1: unexpected character"},
      {"n_array_a_invalid_utf8", "[a\xe5]", "invalid JSON at 1: unexpected character"},
      {"n_array_invalid_utf8", "[\xff]", "invalid JSON at 1: unexpected character"},
      {"n_number_invalid-utf-8-in-bigger-int", "[123\xe5]", "invalid JSON at 4: ',' or ']' expected"},
      {"n_number_invalid-utf-8-in-exponent", "[1e1\xe5]", "invalid JSON at 4: ',' or ']' expected"},
      {"n_number_invalid-utf-8-in-int", "[0\xe5]\n", "invalid JSON at 2: ',' or ']' expected"},
      {"n_number_real_with_invalid_utf8_after_e", "[1e\xe5]", "invalid JSON at 3: number"},
      {"n_object_lone_continuation_byte_in_key_and_trailing_comma", "{\"\xb9\":\"0\",}", "invalid JSON at 3: UTF-8"},
      {"n_string_invalid-utf-8-in-escape", "[\"\\u\xe5\"]", "invalid JSON at 4: \\u"},
      {"n_string_invalid_utf8_after_escape", "[\"\\\xe5\"]", "invalid JSON at 4: escape"},
      {"n_structure_incomplete_UTF8_BOM", "\xef\xbb{}", "invalid JSON at 0: unexpected character"},
      {"n_structure_lone-invalid-utf-8", "\xe5", "invalid JSON at 0: unexpected character"},
      {"n_structure_single_eacute", "\xe9", "invalid JSON at 0: unexpected character"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.bytes), c.want) << c.stands_for;
}

}  // namespace
}  // namespace orvdb::val
