/*
 * Checks how texts are cut, folded and matched, in two ways: tables of hand-written cases state
 * the expected result outright, and seeded random loops compare a quick path with a slower or more
 * general one. The comparisons build on each other: the tree evaluation is first held against
 * plain scans, then serves as the reference for whole-text matching. The tests share no state, so
 * each can run alone. In two of the random tests the order of the fragment list matters, because
 * some rounds draw only from its front.
 */
#include "core/search/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/search/query_testutil.h"
#include "core/store/error_testutil.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"

namespace orvalin::store::search {
namespace {

using error_test::coded;

// Whether the query matches the text; parse failures and errors show.
std::string match(std::string_view query, std::string_view text) {
  // An error comes back as its code in place of "yes" or "no", so a table row that fails to parse
  // shows up as a readable mismatch and the remaining rows still run.
  Result<Query> q = parse(query);
  if (!q) return coded(q);
  Result<bool> hit = q->matches_text(text);
  if (!hit) return coded(hit);
  return *hit ? "yes" : "no";
}

TEST(SearchText, CjkCharacters) {
  struct Case {
    uint32_t cp;
    bool cjk;
  };
  // The rows sit on the edges of ranges: 0xD7A3 is in and 0xD7A4 out, 0x323AF in and 0x323B0 out.
  // Lying in a Kana block is not enough, as 0x30FB, the middle dot, is punctuation, and full-width
  // Latin letters such as 0xFF21 are letters but not CJK. The row 0x3006 - 3 tests 0x3003.
  for (Case c : std::vector<Case>{
           {0x3005, true},   {0x3007, true},   {0x30FC, true},   {0x3042, true},  {0x30A2, true},
           {0x4E00, true},   {0x9FFF, true},   {0xAC00, true},   {0xD7A3, true},  {0xFF66, true},
           {0x20000, true},  {0x323AF, true},  {0x3400, true},   {0xF900, true},  {0x31F0, true},
           {0x30FB, false},  {0x3001, false},  {0x309B, false},  {0x30A0, false}, {0xFF21, false},
           {0xFF41, false},  {0x3006 - 3, false}, {0xD7A4, false}, {'a', false},   {'_', false},
           {0x2FA20, false}, {0x323B0, false}, {0xFFFD, false},
       })
    EXPECT_EQ(is_cjk(c.cp), c.cjk) << std::hex << c.cp;
}

TEST(SearchText, Segment) {
  struct Case {
    std::string_view text;
    std::string_view plain;    // singles off
    std::string_view singles;  // what singles appends
  };
  // 0xC3 opens a two-byte character but a blank follows, and 0xFF and 0xFE never occur in UTF-8.
  // The bytes must survive as they are, not turn into U+FFFD.
  const std::string bad = "caf\xC3 \xFF\xFE x";
  // In "東京 東京" the three blanks in the middle are the one closing the first run, the one from the
  // text and the one opening the second run. In "東 京東" the lone 東 is already a unit of its own and
  // does not count for the singles, so the appended list starts with 京, from the longer run.
  for (const Case& c : std::vector<Case>{
           {"Hello, Wörld", "Hello, Wörld", ""},
           {bad, bad, ""},
           {"", "", ""},
           {"a東b", "a 東 b", ""},
           {"東京・大阪", " 東京 ・ 大阪 ", "\n〇〇〇 東\n〇〇〇 京\n〇〇〇 大\n〇〇〇 阪"},
           {"東京都", " 東京 京都 ", "\n〇〇〇 東\n〇〇〇 京\n〇〇〇 都"},
           {"東京 東京", " 東京   東京 ", "\n〇〇〇 東\n〇〇〇 京"},
           {"東 京東", " 東   京東 ", "\n〇〇〇 京\n〇〇〇 東"},
           {"京東 東", " 京東   東 ", "\n〇〇〇 京\n〇〇〇 東"},
           {"x한국어y", "x 한국 국어 y", "\n〇〇〇 한\n〇〇〇 국\n〇〇〇 어"},
       }) {
    EXPECT_EQ(segment(c.text, false), c.plain) << c.text;
    // Singles only add a tail: the part before it must equal the plain form exactly, or documents
    // and query terms would no longer be cut alike.
    EXPECT_EQ(segment(c.text, true), std::string(c.plain) + std::string(c.singles)) << c.text;
  }
}

TEST(SearchText, Sequence) {
  using V = std::vector<std::string>;
  struct Case {
    std::string_view text;
    V tokens;
  };
  // Folding may lengthen a token, as "Straße" gives "strasse", and a text without word characters
  // gives an empty list, not an error.
  for (const Case& c : std::vector<Case>{
           {"東京都", {"東京", "京都"}},
           {"Hello WÖRLD_2", {"hello", "wörld_2"}},
           {"ÉCOLE", {"école"}},
           {"Straße", {"strasse"}},
           {"-", {}},
           {"東", {"東"}},
           {"a東京b", {"a", "東京", "b"}},
       }) {
    Result<V> got = sequence(c.text);
    ASSERT_TRUE(got) << coded(got);
    EXPECT_EQ(*got, c.tokens) << c.text;
  }
}

TEST(SearchText, WordsAndLowerChars) {
  using P = std::vector<WordPiece>;
  // Positions count characters, so ö takes one place although it has two bytes. The run 東京都 covers
  // 15 to 18 and gives two pieces that overlap at 16.
  EXPECT_EQ(words(chars_of("Hello, Wörld_2 東京都")),
            (P{{0, 5, "hello"}, {7, 14, "wörld_2"}, {15, 17, "東京"}, {16, 18, "京都"}}));
  // The ill-formed byte takes position 7 and separates x at 6 from y at 8; dropping it would join
  // the two and shift what follows.
  EXPECT_EQ(words(chars_of("ab東cd・x\xFFy")), (P{{0, 2, "ab"}, {2, 3, "東"}, {3, 5, "cd"}, {6, 7, "x"}, {8, 9, "y"}}));
  // The second piece spans six characters, 8 to 14, while its folded text has seven. The end must
  // therefore come from the source text, never from start plus the length of the piece's text.
  EXPECT_EQ(words(chars_of("STRASSE Straße")), (P{{0, 7, "strasse"}, {8, 14, "strasse"}}));
  EXPECT_TRUE(words(chars_of(" ,.- ")).empty());

  // Words fold without the tables for ASCII and CJK: neither changes
  // under full case folding, which this walks over every such character.
  for (uint32_t cp = 0; cp <= 0x323AF; ++cp) {
    if (cp >= 0x80 && !is_cjk(cp)) continue;
    // ASCII capitals do change under folding, and surrogates have no UTF-8 form, so neither
    // belongs in the walk.
    if ((cp >= 'A' && cp <= 'Z') || (cp >= 0xD800 && cp <= 0xDFFF)) continue;
    std::string one;
    orvdb::utf8::append(one, cp);
    ASSERT_EQ(orvdb::unicode::casefold(one), one) << cp;
  }

  // One character per character, also where full lower-casing gives two.
  EXPECT_EQ(lower_chars("ÀBc東İẞ"), U"àbc東iß");
  EXPECT_EQ(lower_chars("a\xFF"), U"a\uFFFD");
}

// Latin-1 texts lower-case and fold without the tables: every Latin-1
// character alone, and random texts that also hold characters outside it
// (which take the tables), equal the engine's functions.
TEST(SearchText, Latin1ShortcutsEqualTheTables) {
  for (uint32_t cp = 0; cp < 0x100; ++cp) {
    std::string one;
    orvdb::utf8::append(one, cp);
    ASSERT_EQ(lower_text(one), orvdb::unicode::lower(one)) << cp;
    // Capitals on both sides show that a character outside A to Z does not stop the lower-casing
    // of its neighbours.
    ASSERT_EQ(lower_text("Ab" + one + "Z"), orvdb::unicode::lower("Ab" + one + "Z")) << cp;
    // Behind a character that is no word character the piece would be just "X", and the comparison
    // with the folding of both characters would not hold.
    if (!orvdb::unicode::is_word_char(cp)) continue;
    const std::vector<WordPiece> w = words(chars_of("X" + one));
    ASSERT_EQ(w.size(), 1u) << cp;
    ASSERT_EQ(w[0].text, orvdb::unicode::casefold("X" + one)) << cp;
  }
  std::mt19937_64 rng(7);
  // The first twelve entries are Latin-1 characters and broken bytes; those after them, from Σ on,
  // bring in characters beyond Latin-1. Narrow rounds draw by the literal 12 further down, so an
  // entry added at the front needs that number changed too.
  const std::vector<std::string> bits = {"a", "Q", " ", "ß", "Ä", "ö", "µ", "×", "ÿ", "Þ", "\xC3", "\xFF",
                                         "Σ", "İ", "ẞ", "東", "ǅ", "-", "É"};
  for (int i = 0; i < 2000; ++i) {
    std::string t;
    const int n = static_cast<int>(rng() % 12);
    const bool wide = rng() % 2 == 0;
    for (int k = 0; k < n; ++k) t += bits[rng() % (wide ? bits.size() : 12)];
    ASSERT_EQ(lower_text(t), orvdb::unicode::lower(t)) << t;
    const std::u32string cs = chars_of(t);
    for (const WordPiece& p : words(cs)) {
      std::string raw;
      // The expected text is rebuilt from the piece's own start and end, so a wrong position fails
      // here just as a wrong folding does.
      for (size_t k = p.start; k < p.end; ++k) orvdb::utf8::append(raw, static_cast<uint32_t>(cs[k]));
      ASSERT_EQ(p.text, orvdb::unicode::casefold(raw)) << t;
    }
  }
}

TEST(SearchText, FindAllAndContains) {
  using V = std::vector<size_t>;
  EXPECT_EQ(find_all(U"aaaa", U"aa"), (V{0, 1, 2}));
  EXPECT_EQ(find_all(U"abcabd", U"ab"), (V{0, 3}));
  EXPECT_EQ(find_all(U"ab", U""), V{});
  EXPECT_EQ(find_all(U"ab", U"abc"), V{});
  // Two characters lie between the hits, so the second is at 2; a byte offset would be 6.
  EXPECT_EQ(find_all(U"東京東京", U"東京"), (V{0, 2}));

  struct Case {
    std::string_view hay, needle;
    bool at_start, want;
  };
  // In "yx.x.x" the needle "x.x" occurs at 1, after the word character y, and at 3, after a dot. A
  // search that resumed behind the end of the rejected hit would miss the second. "éort" and
  // "wört—ort" need the whole character before the hit decoded, since its last byte alone does not
  // tell a letter from a dash.
  for (const Case& c : std::vector<Case>{
           {"ort nord", "ort", true, true},
           {"nord ort", "ort", true, true},
           {"wort", "ort", true, false},
           {"wort", "ort", false, true},
           {"wort", "", false, false},
           {"", "", true, false},
           {"wört—ort", "ort", true, true},
           {"éort", "ort", true, false},
           {"yx.x.x", "x.x", true, true},  // the second, overlapping occurrence starts a word
           {"東京", "京", true, false},
           {"a", "ab", false, false},
       })
    EXPECT_EQ(contains_str(c.hay, c.needle, c.at_start), c.want) << c.hay << " / " << c.needle << " " << c.at_start;
}

// The in-place check of a lower-cased text gives what building it gives:
// capitals of both byte lengths, ×/÷ (no case), a word character before the
// place in either byte length, texts that leave Latin-1 (İ grows when
// lower-cased) or hold ill-formed bytes, needles starting inside a
// character.
TEST(SearchText, LowerTextContainsEqualsTheBuiltText) {
  struct Case {
    std::string_view hay, needle;
    bool at_start, want;
  };
  // "ªkât" and "a\xAAkât" have the same byte 0xAA before the needle. After 0xC2 it completes the
  // letter ª, so no word starts there; after "a" it stands alone, reads as U+FFFD, and the needle
  // does start a word. The needle "\xB6" is the second byte of ö, and containment goes by bytes,
  // so it is found.
  for (const Case& c : std::vector<Case>{
           {"KÂTRAUÇ", "kâtrauç", true, true},
           {"xKât", "kât", true, false},
           {"ÉKât", "kât", true, false},
           {"×kât", "kât", true, true},
           {"×kât", "×kât", true, true},
           {"÷Kât", "kât", true, true},
           {"Straße", "straße", true, true},
           {"ÄÖÜ", "äöü", false, true},
           {"ÄÖÜ", "\xB6", false, true},
           {"İk", "i̇k", true, true},
           {"İ", "i̇", false, true},
           {"Kât\xFF", "kât", true, true},
           {"abcdefgÂ kât", "âkât", false, false},
           {"abcdefgÂ\x80kât", "kât", true, true},
           {"ªkât", "kât", true, false},
           {"a\xAAkât", "kât", true, true},
           {"K", "k", true, true},
           {"kâ", "kât", true, false},
           {"", "a", false, false},
           {"abc", "", false, false},
       }) {
    EXPECT_EQ(lower_text_contains(c.hay, c.needle, c.at_start), c.want) << c.hay << " / " << c.needle;
    // Holding both forms against the written answer catches a mistake they have in common, which
    // comparing them with each other would let through.
    EXPECT_EQ(contains_str(lower_text(c.hay), c.needle, c.at_start), c.want) << c.hay << " / " << c.needle;
  }
  std::mt19937_64 rng(41);
  // Entries can join up: "\xC2" followed by "\xAA" makes a well-formed ª out of two broken pieces,
  // while "\xC0\x80" is an overlong form and stays ill-formed. The first fourteen entries are
  // whole Latin-1 characters, and about three rounds in four use only those.
  const std::vector<std::string> bits = {"k", "K", "â", "Â", "t", " ", "ß", "×", "÷", "_", "É", "é", "-", "ª",
                                         "İ", "\xC3", "\xFF", "\xAA", "\xC0\x80", "\xC2", "東", "Σ"};
  const std::vector<std::string> needles = {"kât", "k", "t k", "éé", "ßk", "×k", "âtk", "i̇k", "σ"};
  for (int i = 0; i < 4000; ++i) {
    std::string t;
    const int n = static_cast<int>(rng() % 16);
    const bool wide = rng() % 4 == 0;
    for (int k = 0; k < n; ++k) t += bits[rng() % (wide ? bits.size() : 14)];
    const std::string& needle = needles[rng() % needles.size()];
    for (bool at_start : {true, false})
      ASSERT_EQ(lower_text_contains(t, needle, at_start), contains_str(lower_text(t), needle, at_start))
          << t << " / " << needle << " " << at_start;
  }
}

TEST(SearchText, MatchesText) {
  struct Case {
    std::string_view query, text, want;
  };
  // 東京都 is cut into 東京 and 京都, so 東都 is not found although both characters occur. "b c d" in "b c
  // b c d" needs the search to start over at the third piece after the first attempt breaks off.
  // For "a -(b OR -c)" the text "a" lacks c, so -c holds, the OR holds and its negation fails;
  // with "a c" neither side holds and the query matches. İstanbul folds to i, a combining dot and
  // stanbul, which the tokenizer splits at the dot, so plain istanbul differs.
  for (const Case& c : std::vector<Case>{
           // One CJK character finds every word holding it.
           {"東", "東京", "yes"},
           {"京", "東京都", "yes"},
           {"都", "東京都", "yes"},
           {"\"東\"", "京東", "yes"},
           {"京都", "東京都", "yes"},
           {"東都", "東京都", "no"},
           {"東京都", "東京都庁", "yes"},
           {"한국", "대한국민", "yes"},
           {"東京tower", "東京 tower", "yes"},
           // Case folding, no accent folding.
           {"HELLO", "hello", "yes"},
           {"straße", "STRASSE", "yes"},
           {"école", "ÉCOLE", "yes"},
           {"ecole", "École", "no"},
           {"Wör*", "Hello, Wörld_2", "yes"},
           {"wor*", "Wörld", "no"},
           {"*örl", "Hello, Wörld_2", "yes"},
           {"*ÖRL", "wörld", "yes"},
           {"*orl", "wörld", "no"},
           {"*abcdefgh", "abc", "no"},
           {"*bc", "abc", "yes"},
           // Words and phrases are whole pieces in order.
           {"wör", "Wörld", "no"},
           {"\"b c\"", "a b, c d", "yes"},
           {"\"b c\"", "c b", "no"},
           {"\"b c d\"", "b c b c d", "yes"},
           {"a-b", "a b", "yes"},
           {"a -", "a", "no"},
           // Operators.
           {"a -b", "a c", "yes"},
           {"a -b", "a B", "no"},
           {"x OR y", "y", "yes"},
           {"x OR y", "z", "no"},
           {"a -(b OR -c)", "a c", "yes"},
           {"a -(b OR -c)", "a", "no"},
           // Folding that yields a combining mark splits like the tokenizer.
           {"İstanbul", "İstanbul", "yes"},
           {"\"ΐα\"", "ΐα β", "yes"},
           {"istanbul", "İstanbul", "no"},
           {"realm:1", "anything", "no"},
           {"a", "", "no"},
       })
    EXPECT_EQ(match(c.query, c.text), c.want) << c.query << " in " << c.text;
}

// Random texts (case variants, diacritics, CJK, repeats) and random queries:
// the indexed matcher agrees with the literal rules applied by plain scans.
TEST(SearchText, MatchesTheLiteralRules) {
  // "a" and "b" are listed twice so that short phrases such as "b a b" come up often enough.
  // Letters like İ, whose folding splits a word, must stay out: whole-text matching then cuts
  // differently from the pieces used as the reference below.
  const std::vector<std::string> vocab = {"Wörld", "wörld", "WORLD", "world", "Straße", "STRASSE", "école", "ecole",
                                          "東京", "東京都", "京都", "東", "한국어", "a", "b", "a", "b", "ab", "ba",
                                          "nord", "ort", "wort", "x_1", ",", "-", "・", "\xFF"};
  const std::vector<std::string> qparts = {"a", "b", "ab", "world", "Wörld", "ecole", "École", "東", "京", "東京",
                                           "京都", "都", "한", "국어", "\"a b\"", "\"b a b\"", "\"東京 京都\"",
                                           "wör*", "Stra*", "*rld", "*ÖRL", "*京都", "*b a", "ort*", "-", "OR",
                                           "OR", "-a", "-b", "(", ")", "x_1"};
  std::mt19937 rng(77);
  int yes = 0, no = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    for (int i = 0, n = static_cast<int>(rng() % 14); i < n; ++i)
      text += vocab[rng() % vocab.size()] + (rng() % 3 ? " " : "");
    std::string qtext;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 5); i < n; ++i) qtext += qparts[rng() % qparts.size()] + " ";
    Result<Query> q = parse(qtext);
    // Parts are strung together blindly, so many queries do not parse or hold no tree; those
    // rounds are passed over.
    if (!q || !q->node) continue;
    std::vector<std::string> texts;
    // The pieces own their strings, so they can be moved out, and the temporary character string
    // they were cut from need not outlive the call.
    for (WordPiece& p : words(chars_of(text))) texts.push_back(std::move(p.text));
    const std::u32string lchars = lower_chars(text);
    const bool want = testutil::naive_eval(*q->node, texts, lchars);
    Result<bool> got = eval_text(*q->node, texts, lchars);
    ASSERT_TRUE(got) << coded(got);
    ASSERT_EQ(*got, want) << qtext << " in " << text;
    Result<bool> whole = q->matches_text(text);  // no folding splits in this vocabulary
    ASSERT_TRUE(whole && *whole == want) << qtext << " in " << text;
    (want ? yes : no)++;
  }
  // Without these floors the test could pass with nearly all rounds skipped or all answers alike.
  EXPECT_GT(yes, 300);
  EXPECT_GT(no, 300);
}

// Latin-1 texts take a shorter path (a look at the lower-cased bytes first,
// words cut in place): it gives what the general path gives, also with the
// two characters whose folding is no lower-casing and with other scripts.
TEST(SearchText, Latin1TextsMatchAsTheGeneralPath) {
  const std::vector<std::string> vocab = {"Apfel", "APFEL", "apfelbaum", "Baum", "baum_2", "x_1", "X_1", "b", "ab",
                                          "ba", "2026", "e-mail", "it's", ",", ".", "(", "\n", "\t", "Ecole",
                                          "École", "ÄPFEL", "Äpfel", "Straße", "STRASSE", "µm", "×", "ÿ", "Þorn",
                                          "Ωmega", "ßa", "Maß"};
  // The micro sign and the Greek mu both fold to the Greek letter, but lower-casing leaves the
  // micro sign alone, so a look at lower-cased bytes only would lose such hits. Likewise "stras*"
  // ends in the middle of what ß folds to and must still find "Straße".
  const std::vector<std::string> qparts = {"apfel", "Apfel", "baum", "apfel*", "APF*", "*pfel", "*aum_2", "\"apfel baum\"",
                                           "\"b ab\"", "x_1", "2026", "e-mail", "\"it's\"", "école", "-baum",
                                           "-(b OR ab)", "OR", "(", ")", "zzz", "ecole", "äpfel", "strasse", "straße",
                                           "stra*", "stras*", "strass*", "μm", "µm", "μ*", "þorn", "ωmega", "*ß", "ss*"};
  std::mt19937 rng(78);
  int yes = 0, no = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    for (int i = 0, n = static_cast<int>(rng() % 12); i < n; ++i)
      text += vocab[rng() % vocab.size()] + (rng() % 3 ? " " : "");
    std::string qtext;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) qtext += qparts[rng() % qparts.size()] + " ";
    Result<Query> q = parse(qtext);
    if (!q || !q->node) continue;
    std::vector<std::string> texts;
    for (WordPiece& p : words(chars_of(text))) texts.push_back(std::move(p.text));
    Result<bool> want = eval_text(*q->node, texts, lower_chars(text));
    ASSERT_TRUE(want) << coded(want);
    Result<bool> got = q->matches_text(text);
    ASSERT_TRUE(got && *got == *want) << qtext << " in " << text;
    (*want ? yes : no)++;
  }
  EXPECT_GT(yes, 150);
  EXPECT_GT(no, 150);
}

// One cache of term tokens serves a query over many texts, ASCII or not,
// and gives what a fresh match gives for each.
TEST(SearchText, OneTermCacheServesManyTexts) {
  for (std::string_view query : {"apfel -birne", "\"rote äpfel\" OR straße*", "東京 OR x_1", "apf*"}) {
    Result<Query> q = parse(query);
    ASSERT_TRUE(q && q->node) << query;
    // The cache recognises a term by the address of its node, so each query gets a new one; kept
    // across queries, it could hand out tokens of a freed tree whose address was used again.
    TermCache cache;
    int hits = 0;
    for (std::string_view text : {"Apfel", "apfel birne", "Rote Äpfel", "STRASSE 5", "東京都", "x_1", "", "Apfelbaum"}) {
      Result<bool> fresh = q->matches_text(text);
      Result<bool> shared = match_text(*q, text, cache);
      ASSERT_TRUE(fresh && shared) << query << " in " << text;
      EXPECT_EQ(*fresh, *shared) << query << " in " << text;
      hits += *shared;
    }
    // Equal answers alone would also come from a matcher that finds nothing.
    EXPECT_GT(hits, 0) << query;
  }
}

TEST(SearchText, EvalRefusesTreesBeyondTheBound) {
  Node deep = Node::leaf(Node::Kind::Word, "a");
  // Two Nots per turn leave the truth value as it was, so without the bound the answer would be
  // "yes". The tree is put together by hand, which leaves the parser out and makes the evaluation
  // itself refuse the depth.
  for (int i = 0; i < kMaxDepth; ++i) deep = Node::not_(Node::not_(std::move(deep)));
  Query q{std::move(deep), {}};
  EXPECT_EQ(coded(q.matches_text("a")), "BAD_QUERY");
  // A chain of Ands whose word the text lacks: the depth is refused, not
  // answered with a quick "no".
  Node chain = Node::leaf(Node::Kind::Word, "a");
  for (int i = 0; i < kMaxDepth; ++i) chain = Node::group(Node::Kind::And, {std::move(chain)});
  Query q2{std::move(chain), {}};
  EXPECT_EQ(coded(q2.matches_text("b")), "BAD_QUERY");
  // Before the too-deep branch, a word the text lacks ends the And as the
  // full evaluation ends it.
  Node deep2 = Node::leaf(Node::Kind::Word, "a");
  for (int i = 0; i < kMaxDepth; ++i) deep2 = Node::not_(Node::not_(std::move(deep2)));
  // The order of the children counts: the missing word comes first and decides the And before the
  // deep branch is entered. The other way round, the depth error would come first.
  Query q3{Node::group(Node::Kind::And, {Node::leaf(Node::Kind::Word, "zzz"), std::move(deep2)}), {}};
  Result<bool> lacks = q3.matches_text("b");
  ASSERT_TRUE(lacks) << coded(lacks);
  EXPECT_FALSE(*lacks);
}

TEST(SearchText, SortedLists) {
  using V = std::vector<uint64_t>;
  EXPECT_EQ(union_(V{1, 3}, V{2, 3}), (V{1, 2, 3}));
  EXPECT_EQ(intersect(V{1, 3}, V{2, 3}), V{3});
  EXPECT_EQ(minus(V{1, 2, 3}, V{2}), (V{1, 3}));
  EXPECT_EQ(union_(V{}, V{5}), V{5});
  EXPECT_EQ(intersect(V{1, 2}, V{}), V{});
  // Numbers to subtract that the first list lacks, here 0 and 9, are passed over.
  EXPECT_EQ(minus(V{1, 2}, V{0, 1, 2, 9}), V{});

  // This is 2^64, the smallest number that does not fit, while UINT64_MAX just fits and must stay.
  const orvdb::nat::Nat big = orvdb::nat::Nat::add_u64(orvdb::nat::Nat(UINT64_MAX), 1);
  const std::vector<orvdb::nat::Nat> in = {5, 3, 5, big, UINT64_MAX};
  EXPECT_EQ(nats(in), (V{3, 5, UINT64_MAX}));
}

}  // namespace
}  // namespace orvalin::store::search
