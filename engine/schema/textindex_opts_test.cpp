/*
 * Table-driven checks of the normalisers, covering accepted spellings, defaults and exact error
 * texts. D builds the option dicts and outcome flattens a failed Result into one string, so a
 * single comparison covers both values and errors. Most loops stream the input's Python repr into
 * the assertion, which identifies the failing row. The helpers tokenizer_of and bool_of are also
 * called directly, because they take a kind name and a default that normalize_options otherwise
 * fixes.
 */
#include "engine/schema/textindex_opts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace orvdb::textindex {
namespace {

using val::Val;

Val D(std::initializer_list<std::pair<std::string, Val>> kv) { return Val(val::Dict(kv)); }

// Joins the error kind and message, as in "Value: invalid literal ...", so an expected string pins
// both. Success yields a fixed marker without the value, so callers that want the value must read
// it from the Result first.
template <class T>
std::string outcome(const Result<T>& r) {
  if (r) return "<ok>";
  return std::string(error::kind_name(r.error().kind())) + ": " + r.error().message();
}

TEST(NormalizeKind, Table) {
  struct Case {
    Val v;
    std::string want;
  };
  std::vector<Case> cases = {
      {Val(), "0"},
      {Val("value"), "0"},
      {Val(" Token "), "1"},
      {Val("trigram"), "2"},
      {Val("\tfulltext\u00a0"), "3"},
      {Val(7), "IndexConfig: unknown index family 7; expected VALUE/TOKEN/TRIGRAM/FULLTEXT"},
      {Val("full text"), "IndexConfig: unknown index family 'full text'; expected VALUE/TOKEN/TRIGRAM/FULLTEXT"},
      {Val(""), "IndexConfig: unknown index family ''; expected VALUE/TOKEN/TRIGRAM/FULLTEXT"},
  };
  for (const auto& c : cases) {
    auto k = normalize_kind(c.v);
    // std::to_string promotes the uint8_t to int, so code 0 compares as the text "0" and not as a
    // character.
    EXPECT_EQ(k ? std::to_string(*k) : outcome(k), c.want) << c.v.py_repr();
  }
}

TEST(NormalizeOptions, DefaultsAndKeyOrder) {
  // Three ways to supply no usable option: None, a value that is not a Dict, and a Dict with only
  // an unknown key. Each must give the same defaults for every kind.
  for (const Val& none : {Val(), Val(val::List{Val(1)}), D({{"other", Val(1)}})}) {
    EXPECT_EQ(*normalize_options(0, none), D({}));
    EXPECT_EQ(*normalize_options(1, none), D({{"tokenizer", Val("simple")}, {"casefold", Val(true)}}));
    EXPECT_EQ(*normalize_options(2, none), D({{"ngram", Val(3)}, {"casefold", Val(false)}}));
    EXPECT_EQ(*normalize_options(3, none),
              D({{"tokenizer", Val("simple")}, {"casefold", Val(true)}, {"positions", Val(true)}}));
  }
  // Codes above 3 count as FULLTEXT; a caller's positions is ignored; key
  // order is the normalised one whatever the input order.
  auto ft = normalize_options(9, D({{"positions", Val(false)}, {"casefold", Val(0)}, {"tokenizer", Val(" Simple ")}}));
  // Stops the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(ft);
  EXPECT_EQ(*ft, D({{"tokenizer", Val("simple")}, {"casefold", Val(false)}, {"positions", Val(true)}}));
  // The input listed tokenizer last, so finding it first shows that the order comes from the
  // normaliser and not from the caller.
  EXPECT_EQ(ft->if_dict()->front().first, "tokenizer");
  // TRIGRAM ignores the tokenizer; VALUE ignores everything.
  EXPECT_TRUE(normalize_options(2, D({{"tokenizer", Val("ngram")}})));
  // An ngram of 99 would fail the range check under kind 2; kind 0 returns before reading it.
  EXPECT_TRUE(normalize_options(0, D({{"ngram", Val(99)}})));
}

TEST(NormalizeOptions, CasefoldTruth) {
  struct Case {
    Val v;
    bool want;
  };
  // Python truth, not the meaning of the text: "no" is true because it is a non-empty string, and
  // NaN is true because it is not equal to zero. An explicit None is false even though the TOKEN
  // default is true.
  std::vector<Case> cases = {{Val("no"), true}, {Val(0), false}, {Val(), false},     {Val(0.0), false},
                             {Val(""), false},  {Val(2), true},  {Val(std::nan("")), true}};
  for (const auto& c : cases)
    EXPECT_EQ(*normalize_options(1, D({{"casefold", c.v}}))->get("casefold"), Val(c.want)) << c.v.py_repr();
}

TEST(NormalizeOptions, NgramAndTokenizerErrors) {
  struct Case {
    uint8_t kind;
    Val options;
    std::string want;  // the ngram read back, or the error
  };
  // The rows separate the stages at which a value can fail. The text -9223372036854775808 still
  // parses as an int64_t and then fails the 2 to 16 range as IndexConfig, while
  // 9223372036854775808 is one too large to parse and fails as Value. Types that have no
  // conversion, and non-finite floats, end as Type. Underscores are dropped wherever they stand,
  // so "_1_2_" gives 12, although Python's own int() refuses leading and trailing ones.
  std::vector<Case> cases = {
      {2, D({{"ngram", Val("1_6")}}), "16"},
      {2, D({{"ngram", Val(" +4 ")}}), "4"},
      {2, D({{"ngram", Val(2.9)}}), "2"},
      {2, D({{"ngram", Val(16.9)}}), "16"},  // truncated, not rounded
      {2, D({{"ngram", Val("\u3000 7\u00a0")}}), "7"},
      {2, D({{"ngram", Val("_1_2_")}}), "12"},
      {2, D({{"ngram", Val("-9223372036854775808")}}), "IndexConfig: TRIGRAM ngram must be between 2 and 16"},
      {2, D({{"ngram", Val("9223372036854775808")}}),
       "Value: invalid literal for int() with base 10: '9223372036854775808'"},
      {2, D({{"ngram", Val(16)}}), "16"},
      {2, D({{"ngram", Val(17)}}), "IndexConfig: TRIGRAM ngram must be between 2 and 16"},
      {2, D({{"ngram", Val(true)}}), "IndexConfig: TRIGRAM ngram must be between 2 and 16"},
      {2, D({{"ngram", Val(-1e300)}}), "IndexConfig: TRIGRAM ngram must be between 2 and 16"},
      {2, D({{"ngram", Val("99999999999999999999")}}),
       "Value: invalid literal for int() with base 10: '99999999999999999999'"},
      {2, D({{"ngram", Val("x")}}), "Value: invalid literal for int() with base 10: 'x'"},
      {2, D({{"ngram", Val(" - ")}}), "Value: invalid literal for int() with base 10: ' - '"},
      {2, D({{"ngram", Val("_")}}), "Value: invalid literal for int() with base 10: '_'"},
      {2, D({{"ngram", Val("3.0")}}), "Value: invalid literal for int() with base 10: '3.0'"},
      // Only ASCII digits count (Arabic-Indic three here).
      {2, D({{"ngram", Val("\u0663")}}), "Value: invalid literal for int() with base 10: '\u0663'"},
      {2, D({{"ngram", Val()}}),
       "Type: int() argument must be a string, a bytes-like object or a real number, not None"},
      {2, D({{"ngram", Val(val::List{Val(3)})}}),
       "Type: int() argument must be a string, a bytes-like object or a real number, not [3]"},
      {2, D({{"ngram", Val(std::numeric_limits<double>::infinity())}}),
       "Type: int() argument must be a string, a bytes-like object or a real number, not inf"},
      {2, D({{"ngram", Val(std::nan(""))}}),
       "Type: int() argument must be a string, a bytes-like object or a real number, not nan"},
      {2, D({{"ngram", Val(18446744073709551615ull)}}),
       "Type: int() argument must be a string, a bytes-like object or a real number, not 18446744073709551615"},
      {2, D({{"ngram", Val(val::Bytes{'3'})}}),
       "Type: int() argument must be a string, a bytes-like object or a real number, not b'3'"},
      {1, D({{"tokenizer", Val("ngram")}}), "IndexConfig: TOKEN tokenizer 'ngram' is not supported"},
      {3, D({{"tokenizer", Val("NGram")}}), "IndexConfig: FULLTEXT tokenizer 'ngram' is not supported"},
      {3, D({{"tokenizer", Val(5)}}), "IndexConfig: FULLTEXT tokenizer '5' is not supported"},
  };
  for (const auto& c : cases) {
    auto r = normalize_options(c.kind, c.options);
    // Only kind 2 results hold an "ngram" key. A row of another kind must therefore expect an
    // error: if it succeeded, get() would find nothing and the dereference would be invalid.
    std::string got = r ? r->get("ngram")->py_repr() : outcome(r);
    EXPECT_EQ(got, c.want) << c.options.py_repr();
  }
}

TEST(TokenizerOf, DefaultTrimAndKindInMessage) {
  struct Case {
    Val options;
    const char* kind;
    std::string want;
  };
  // An explicit None is not the same as a missing key: its repr "None" is lower-cased to 'none'
  // and rejected. The kind column changes nothing but the prefix of the message.
  std::vector<Case> cases = {
      {Val(), "TOKEN", "simple"},
      {Val("ngram"), "TOKEN", "simple"},  // not a Dict: no key
      {D({{"tokenizer", Val("\u3000SIMPLE\n")}}), "FULLTEXT", "simple"},
      {D({{"tokenizer", Val()}}), "TOKEN", "IndexConfig: TOKEN tokenizer 'none' is not supported"},
      {D({{"tokenizer", Val(" Whitespace ")}}), "FULLTEXT",
       "IndexConfig: FULLTEXT tokenizer 'whitespace' is not supported"},
  };
  for (const auto& c : cases) {
    auto r = tokenizer_of(c.options, c.kind);
    EXPECT_EQ(r ? *r : outcome(r), c.want) << c.options.py_repr();
  }
}

TEST(BoolOf, DefaultOnlyWhenAbsent) {
  // Running with both defaults shows that a missing key returns dflt itself, and that a present
  // key overrides it in either direction.
  for (bool dflt : {false, true}) {
    EXPECT_EQ(bool_of(Val(), dflt), dflt);
    EXPECT_EQ(bool_of(Val(val::List{Val(1)}), dflt), dflt);
    EXPECT_EQ(bool_of(D({{"other", Val(true)}}), dflt), dflt);
    // None under the key counts as a given false value, so it wins over a default of true. The
    // list in the next check is true because it has one element, even though that element is None.
    EXPECT_FALSE(bool_of(D({{"casefold", Val()}}), dflt));
    EXPECT_TRUE(bool_of(D({{"casefold", Val(val::List{Val()})}}), dflt));
  }
}

}  // namespace
}  // namespace orvdb::textindex
