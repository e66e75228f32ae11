/*
 * Checks the text analysis against hand-written tables of values and against a plain reference on
 * 3000 random texts. The reference works on lists of code points: a random list is folded, split
 * or cut into windows there, and encoded to bytes only at the end, so the expected result never
 * depends on splitting a byte string correctly. It takes folding and word characters from the
 * tables of the unicode module, so the random test checks how these are applied, while the
 * hand-written cases pin some of their content. String lists are mostly compared in printed form,
 * which keeps a failure readable when they hold stray bytes.
 */
#include "engine/index/textindex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/schema/lifecycle_testutil.h"
#include "engine/value/unicode.h"

namespace orvdb::textindex {
namespace {

using val::Val;
using Strings = std::vector<std::string>;

Val D(std::initializer_list<std::pair<std::string, Val>> kv) { return Val(val::Dict(kv)); }

using lifecycle_test::outcome;

// Each item is quoted, so one item holding a comma and two separate items print differently, and
// an empty item differs from none.
std::string show(const Strings& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + val::py_str_repr(v[i]);
  return out + "]";
}

Strings owned(const std::vector<std::string_view>& v) { return Strings(v.begin(), v.end()); }

// --- a plain reference over code points -------------------------------------
//
// Texts are made as code point lists and encoded, so the reference needs no
// decoder. A value at or above kRaw stands for the single byte (value - kRaw),
// chosen so that it never starts or extends a well-formed sequence.

constexpr uint32_t kRaw = 0x110000;
using Chars = std::vector<uint32_t>;

// Writes one character as UTF-8, choosing the length by range. 0xDF takes two bytes: 0xC0 | 3 =
// 0xC3, then 0x80 | 0x1F = 0x9F. Surrogates are not turned away, so callers must not pass them.
void put(std::string& out, uint32_t c) {
  // Tested first, since kRaw is one above the last code point, 0x10FFFF, and such a value would
  // otherwise fall through to the four-byte form. kRaw + 0xFF writes the single byte 0xFF.
  if (c >= kRaw) {
    out.push_back(static_cast<char>(c - kRaw));
  } else if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // 0x4E00 gives 0xE0 | 4 = 0xE4, then 0xB8 and 0x80.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Bounds count characters, not bytes, and `to` is exclusive. It is clipped to the size, so the
// defaults encode the whole list.
std::string encode(const Chars& cs, size_t from = 0, size_t to = SIZE_MAX) {
  std::string out;
  for (size_t i = from; i < std::min(to, cs.size()); ++i) put(out, cs[i]);
  return out;
}

// Decodes well-formed UTF-8 only (the folding table's texts).
Chars decode_valid(std::string_view s) {
  Chars out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte alone decides the length and nothing is checked, so the text must end on a
    // whole sequence. For 0xC3 0x9F the length is 2, the lead leaves 3, and (3 << 6) | 0x1F gives
    // 0xDF.
    size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

// Maps each code point on its own. One may become several, as ß becomes "ss", so the result can be
// longer than the input, and n-grams of folded text must be cut from this list.
Chars ref_fold(const Chars& cs) {
  // Built once, on the first call, and shared by the later ones.
  static const std::map<uint32_t, Chars> table = [] {
    std::map<uint32_t, Chars> m;
    for (const auto& e : unicode::casefold_table()) m[e.cp] = decode_valid(e.to);
    return m;
  }();
  Chars out;
  for (uint32_t c : cs) {
    // ASCII skips the table and is folded below by adding 32, so 'A' (65) becomes 'a' (97). Raw
    // bytes and code points without an entry pass unchanged.
    auto it = c >= 0x80 && c < kRaw ? table.find(c) : table.end();
    if (it != table.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    else out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return out;
}

// The bound keeps raw bytes out of the table and makes them non-word, so a stray byte cuts a word
// just as punctuation does.
bool ref_word(uint32_t c) { return c < kRaw && unicode::is_word_char(c); }

Strings ref_tokens(const Chars& cs) {
  Strings out;
  size_t i = 0;
  while (i < cs.size()) {
    if (!ref_word(cs[i])) {
      ++i;
      continue;
    }
    // Here i stands on a word character, so the run i..j is never empty. The scan resumes at j,
    // which is a separator or the end, so no two tokens touch.
    size_t j = i;
    while (j < cs.size() && ref_word(cs[j])) ++j;
    out.push_back(encode(cs, i, j));
    i = j;
  }
  return out;
}

// n must be at least 1: with 0 this loop would give cs.size() + 1 empty strings, where the engine
// gives none.
Strings ref_ngrams(const Chars& cs, size_t n) {
  Strings out;
  // Written as i + n rather than size - n, which would wrap around for a text shorter than n.
  for (size_t i = 0; i + n <= cs.size(); ++i) out.push_back(encode(cs, i, i + n));
  return out;
}

// A linear search per item keeps the first occurrences in order; the cost is quadratic, which the
// short random texts allow.
Strings ref_unique(const Strings& v) {
  Strings out;
  for (const auto& s : v)
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  return out;
}

// A random text mixing the kinds of characters the analysis tells apart.
Chars random_chars(std::mt19937& rng) {
  static const std::vector<std::pair<uint32_t, uint32_t>> pools = {
      {'a', 'z'},         {'A', 'Z'},         {'0', '9'},        {' ', '/'},          // ASCII, punctuation
      {0x00A0, 0x00FF},   {0x0391, 0x03C9},   {0x0410, 0x044F},                       // Latin-1, Greek, Cyrillic
      {0x0300, 0x036F},   {0x0660, 0x0669},   {0x2460, 0x2473},                       // marks, digits, circled
      {0x4E00, 0x4E20},   {0x3040, 0x30FF},   {0xAC00, 0xAC10},                       // CJK, kana, Hangul
      {0x1E9E, 0x1E9E},   {0xFB00, 0xFB06},   {0x0130, 0x0131},                       // special folds
      {0x1F600, 0x1F610}, {0x20000, 0x20010}, {0x1D400, 0x1D410}, {0x10400, 0x10427}, // astral
      {0x2000, 0x200B},   {0x3000, 0x3002},                                           // blanks
  };
  // None of these is a lead byte of a well-formed sequence. 0x80 and 0xBF are continuation bytes,
  // but the other characters are written whole, so no open sequence takes them in. A lead such as
  // 0xC3 added here could join a following 0x80 into one character, and the reference would then
  // count one too many.
  static const uint32_t raws[] = {0xFF, 0xFE, 0xC0, 0xC1, 0xF5, 0x80, 0xBF};
  // Both ends are inclusive: lengths run from 0, the empty text, to 24, and pick may return
  // pools.size(), one past the last pool, which selects a raw byte.
  std::uniform_int_distribution<size_t> len(0, 24), pick(0, pools.size());
  Chars cs(len(rng));
  for (uint32_t& c : cs) {
    size_t p = pick(rng);
    if (p == pools.size()) {
      c = kRaw + raws[rng() % std::size(raws)];
    } else {
      auto [lo, hi] = pools[p];
      // Pool ends are inclusive, hence the + 1; a pool of a single code point takes the remainder
      // by 1 and yields that code point.
      c = lo + static_cast<uint32_t>(rng() % (hi - lo + 1));
    }
  }
  return cs;
}

// --- tests ------------------------------------------------------------------

TEST(TextIndex, WordCharIsTheEngineTable) {
  for (uint32_t cp : {0x5Fu, 0x2Du, 0x301u, 0xB2u, 0xBDu, 0x4E00u, 0x3001u, 0x323AFu, 0x323B0u})
    EXPECT_EQ(is_word_char(cp), unicode::is_word_char(cp)) << std::hex << cp;
}

TEST(TextIndex, OptionFlags) {
  EXPECT_FALSE(opt_bool(Val()));
  EXPECT_FALSE(opt_bool(D({})));
  EXPECT_TRUE(opt_bool(D({{"casefold", Val(true)}})));
  // Python truth looks at emptiness, not meaning, so the non-empty string "no" switches folding
  // on.
  EXPECT_TRUE(opt_bool(D({{"casefold", Val("no")}})));
  EXPECT_FALSE(opt_bool(D({{"casefold", Val(0.0)}})));

  EXPECT_EQ(opt_ngram(Val()), 3u);
  EXPECT_EQ(opt_ngram(D({})), 3u);
  EXPECT_EQ(opt_ngram(D({{"ngram", Val(16)}})), 16u);
  EXPECT_EQ(opt_ngram(D({{"ngram", Val(true)}})), 1u);
  EXPECT_EQ(opt_ngram(D({{"ngram", Val(false)}})), 1u);  // raised to 1
  EXPECT_EQ(opt_ngram(D({{"ngram", Val(-7)}})), 1u);
  // What normalize_options writes reads back the same.
  for (int n = 2; n <= 16; ++n) EXPECT_EQ(opt_ngram(*normalize_options(2, D({{"ngram", Val(n)}}))), size_t(n));
}

TEST(TextIndex, NormalizeText) {
  struct Case {
    Val v;
    bool fold;
    std::string want;
  };
  // Folding comes after the repr, so it reaches the letters of the repr too: true becomes "True"
  // and then "true", and dict keys are folded along with the values.
  std::vector<Case> cases = {
      {Val(), true, ""},
      {Val("Straße É"), false, "Straße É"},
      {Val("Straße É"), true, "strasse é"},
      {Val(5), false, "5"},
      {Val(true), true, "true"},
      {Val(true), false, "True"},
      {Val(12.5), false, "12.5"},
      {Val(val::List{Val(1), Val(2)}), false, "[1, 2]"},
      {Val(val::Bytes{'A', 0xFF}), false, "b'A\\xff'"},
      {D({{"K", Val("Ä")}}), true, "{'k': 'ä'}"},
      {Val("e\u0301"), true, "e\u0301"},  // no NFC
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_text(c.v, c.fold), c.want) << c.v.py_repr();
}

TEST(TextIndex, SimpleTokens) {
  struct Case {
    Val v;
    bool fold;
    Strings want;
  };
  // Values that are not strings are split in their repr: 12.5 is cut at the point, and a list at
  // its brackets, quotes and commas. Characters with a numeric value, such as ² and ½, join a
  // word.
  std::vector<Case> cases = {
      {Val("Straße_1 x²"), false, {"Straße_1", "x²"}},
      {Val("e\u0301t\u00e9"), false, {"e", "té"}},  // decomposed é splits, composed does not
      {Val(""), true, {}},
      {Val(), true, {}},
      {Val(" ,;-\u00a0\u3000 "), true, {}},
      {Val(12.5), false, {"12", "5"}},
      {Val("a b a"), false, {"a", "b", "a"}},
      {Val("x\u00bdy ab-cd"), false, {"x½y", "ab", "cd"}},
      {Val("a\U0001F600b\U00020000c"), false, {"a", "b\U00020000c"}},  // emoji cuts, CJK ext. B joins
      {Val("Hello, Wörld_2 東京都。テキスト"), true, {"hello", "wörld_2", "東京都", "テキスト"}},
      {Val("\ufb01x \u1e9e"), true, {"fix", "ss"}},
      {Val("\ufb01x"), false, {"\ufb01x"}},
      // Full folding without normalisation: İ folds to i + U+0307, and the
      // mark cuts the word.
      {Val("\u0130stanbul"), true, {"i", "stanbul"}},
      {Val(val::List{Val("Ab"), Val(3)}), true, {"ab", "3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(show(simple_tokens(c.v, c.fold)), show(c.want)) << c.v.py_repr();
}

TEST(TextIndex, TokenViewsAreTheSimpleTokens) {
  // One reused object across values of every sort, folded or not.
  const std::vector<Val> values = {Val("Straße_1 x²"), Val(""), Val(), Val("a b a"), Val(12.5),
                                   Val("Hello, Wörld_2 東京都。テキスト ÆSIR \u0130stanbul \ufb01x \u1e9e"),
                                   Val(std::string("ab\xff\xc3" "cd \xe2\x82 AB")), Val(val::List{Val("Ab"), Val(3)}),
                                   Val("e\u0301t\u00e9 x\u00bdy a\U0001F600b\U00020000c")};
  TokenViews views;
  for (bool fold : {false, true}) {
    for (const Val& v : values) {
      simple_token_views(v, fold, views);
      // Compared at once, because the next call replaces the views. Reuse also shows leftovers:
      // the first value leaves two tokens, and the empty text after it must leave none.
      EXPECT_EQ(show(Strings(views.tokens.begin(), views.tokens.end())), show(simple_tokens(v, fold)))
          << v.py_repr() << (fold ? " folded" : "");
    }
  }
}

TEST(TextIndex, CasefoldJoinsSpellingsButNotAccents) {
  // What a user meets: the three spellings of one street are one token; a
  // decomposed é is not the composed one and splits at its mark.
  Strings want = {"strasse", "strasse", "strasse"};
  // Without options, TOKEN and FULLTEXT keys are folded; TRIGRAM keys are not.
  EXPECT_EQ(*fulltext_tokens("Straße STRASSE strasse", Val()), want);
  EXPECT_EQ(*query_token_keys("Straße, STRASSE; strasse", Val()), Strings{"strasse"});
  EXPECT_EQ(*query_token_keys("Café cafe\u0301", Val()), (Strings{"café", "cafe"}));
  EXPECT_EQ(*query_token_keys("Café", D({{"casefold", Val(false)}})), Strings{"Café"});
}

TEST(TextIndex, IllFormedBytesAreSeparatorCharacters) {
  struct Case {
    std::string text;
    Strings tokens;
    Strings bigrams;
  };
  // Each byte of a broken sequence is a character of its own. The surrogate case is therefore four
  // characters and has three bigrams, and the cut sequence is two characters with one bigram and
  // no token.
  std::vector<Case> cases = {
      {"ab\xFF" "cd", {"ab", "cd"}, {"ab", "b\xFF", "\xFF" "c", "cd"}},
      {"a\xC3", {"a"}, {"a\xC3"}},                                    // truncated
      {"\xC0\xAFx", {"x"}, {"\xC0\xAF", "\xAFx"}},                    // overlong
      {"\xED\xA0\x80z", {"z"}, {"\xED\xA0", "\xA0\x80", "\x80z"}},   // surrogate
      {"\xE4\xB8", {}, {"\xE4\xB8"}},                                  // cut 3-byte sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(simple_tokens(Val(c.text), false)), show(c.tokens)) << val::py_str_repr(c.text);
    EXPECT_EQ(show(simple_tokens(Val(c.text), true)), show(c.tokens)) << val::py_str_repr(c.text);
    EXPECT_EQ(show(owned(ngram_slices(c.text, 2))), show(c.bigrams)) << val::py_str_repr(c.text);
  }
}

TEST(TextIndex, NgramsCountCharacters) {
  struct Case {
    Val v;
    size_t n;
    bool fold;
    Strings want;
  };
  // A text of m characters has m - n + 1 windows: "ab cd" with n = 3 has 5 - 3 + 1 = 3. "äöü" is
  // six bytes but three characters, so it has two bigrams.
  std::vector<Case> cases = {
      {Val("abc"), 3, false, {"abc"}},
      {Val("ab"), 3, false, {}},
      {Val("äöü"), 2, false, {"äö", "öü"}},
      {Val("ab cd"), 3, false, {"ab ", "b c", " cd"}},
      {Val("aaaa"), 2, false, {"aa", "aa", "aa"}},  // repeats kept
      {Val(""), 1, false, {}},
      {Val("a"), 1, false, {"a"}},
      {Val("ÄB"), 2, true, {"äb"}},
      {Val("ß"), 2, true, {"ss"}},  // folding lengthens the text first
      {Val("ß"), 2, false, {}},
      {Val("\U00020000\U00020001x"), 2, false, {"\U00020000\U00020001", "\U00020001x"}},
      {Val(123), 2, false, {"12", "23"}},
      {Val(), 1, false, {}},
      {Val("abc"), 0, false, {}},  // no windows of nothing
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(ngrams(c.v, c.n, c.fold)), show(c.want)) << c.v.py_repr() << " n=" << c.n;

  // Windows are slices of the text itself, not copies.
  std::string text = "x\u00e4\U0001F600yz";
  // The text has five characters in nine bytes, so windows counted in bytes would cut through the
  // emoji.
  for (std::string_view w : ngram_slices(text, 3)) {
    EXPECT_GE(w.data(), text.data());
    EXPECT_LE(w.data() + w.size(), text.data() + text.size());
  }
  EXPECT_EQ(ngram_slices(text, 5), std::vector<std::string_view>{text});
}

TEST(TextIndex, UniqueOrderedKeepsFirstOccurrences) {
  std::string longa(40, 'a'), longb(33, 'b');  // beyond the small-string buffer
  struct Case {
    Strings in, want;
  };
  std::vector<Case> cases = {
      {{}, {}},
      {{"x"}, {"x"}},
      {{"b", "a", "b", "c", "a"}, {"b", "a", "c"}},
      {{longa, "y", longa, longb, "y", longb, ""}, {longa, "y", longb, ""}},
      {{"", "", ""}, {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(show(unique_ordered(c.in)), show(c.want)) << show(c.in);
}

TEST(TextIndex, QueryKeys) {
  // TOKEN keys drop repeats, while both FULLTEXT functions keep them in query order.
  EXPECT_EQ(*query_token_keys("a b a", Val()), (Strings{"a", "b"}));
  EXPECT_EQ(*fulltext_tokens("a b a", Val()), (Strings{"a", "b", "a"}));
  EXPECT_EQ(*query_fulltext_sequence("A b a", Val()), (Strings{"a", "b", "a"}));
  EXPECT_EQ(*query_fulltext_sequence("A b a", D({{"casefold", Val(0)}})), (Strings{"A", "b", "a"}));
  EXPECT_EQ(*fulltext_tokens("--", Val()), Strings{});

  // TRIGRAM: no folding unless asked, length from the options, repeats gone.
  EXPECT_EQ(*query_trigram_keys("Abcabc", Val()), (Strings{"Abc", "bca", "cab", "abc"}));
  // Folding comes before repeats are dropped: the last window "abc" now equals the first, so three
  // keys are left instead of four.
  EXPECT_EQ(*query_trigram_keys("Abcabc", D({{"casefold", Val(true)}})), (Strings{"abc", "bca", "cab"}));
  EXPECT_EQ(*query_trigram_keys("aaaa", D({{"ngram", Val("2")}})), Strings{"aa"});
  EXPECT_EQ(*query_trigram_keys("ab", Val()), Strings{});
  EXPECT_EQ(*query_trigram_keys("a c", D({{"tokenizer", Val("ignored")}})), Strings{"a c"});
}

TEST(TextIndex, QueryKeysPassOptionErrorsOn) {
  struct Case {
    Result<Strings> got;
    std::string want;
  };
  // The errors come from normalising the options, before any text is cut. A length of 1 is refused
  // here, although opt_ngram by itself would return it. Tokenizer names are reported in lower
  // case.
  std::vector<Case> cases = {
      {query_token_keys("x", D({{"tokenizer", Val("ngram")}})), "IndexConfig: TOKEN tokenizer 'ngram' is not supported"},
      {fulltext_tokens("x", D({{"tokenizer", Val("NGram")}})),
       "IndexConfig: FULLTEXT tokenizer 'ngram' is not supported"},
      {query_fulltext_sequence("x", D({{"tokenizer", Val(1)}})), "IndexConfig: FULLTEXT tokenizer '1' is not supported"},
      {query_trigram_keys("xyz", D({{"ngram", Val(1)}})), "IndexConfig: TRIGRAM ngram must be between 2 and 16"},
      {query_trigram_keys("xyz", D({{"ngram", Val("x")}})), "Value: invalid literal for int() with base 10: 'x'"},
      {query_trigram_keys("xyz", D({{"ngram", Val()}})),
       "Type: int() argument must be a string, a bytes-like object or a real number, not None"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.got), c.want);
}

TEST(TextIndex, MatchesPlainReferenceOnRandomText) {
  // The fixed seed repeats the same texts on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(20240611);
  for (int iter = 0; iter < 3000; ++iter) {
    Chars cs = random_chars(rng);
    std::string text = encode(cs);
    const bool fold = iter % 2 == 0;
    const size_t n = 1 + rng() % 5;
    // What the index sees: the folded list, or the list as it is. ngram_slices does no folding, so
    // below it alone is compared with cs.
    Chars seen = fold ? ref_fold(cs) : cs;
    SCOPED_TRACE(val::py_str_repr(text) + (fold ? " folded" : "") + " n=" + std::to_string(n));

    ASSERT_EQ(normalize_text(Val(text), fold), encode(seen));
    Strings tokens = ref_tokens(seen);
    ASSERT_EQ(show(simple_tokens(Val(text), fold)), show(tokens));
    ASSERT_EQ(show(ngrams(Val(text), n, fold)), show(ref_ngrams(seen, n)));
    ASSERT_EQ(show(owned(ngram_slices(text, n))), show(ref_ngrams(cs, n)));

    // The flag is always given, because the default differs between the index kinds.
    Val cf = D({{"casefold", Val(fold)}});
    ASSERT_EQ(show(*fulltext_tokens(text, cf)), show(tokens));
    ASSERT_EQ(show(*query_token_keys(text, cf)), show(ref_unique(tokens)));
    // The options accept lengths from 2 to 16 only, so n = 1 is covered by the direct calls above.
    if (n >= 2) {
      Val tri = D({{"ngram", Val(static_cast<int64_t>(n))}, {"casefold", Val(fold)}});
      ASSERT_EQ(show(*query_trigram_keys(text, tri)), show(ref_unique(ref_ngrams(seen, n))));
    }
  }
}

}  // namespace
}  // namespace orvdb::textindex
