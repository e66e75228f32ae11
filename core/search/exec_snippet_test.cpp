// The snippets of words and phrases start their look where the postings
// place a hit's first token; they must be byte for byte those of the whole
// text: long texts whose first match lies far in, behind look-alikes (the
// word inside longer words, in capitals, after characters whose folding
// splits or joins words, beside CJK runs), for words, AND, OR, exclusions,
// phrases and words of several tokens, compared with the brute-force
// evaluator through the overlay, after a rebuild and after a reopen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/search/exec.h"
#include "core/search/search_model.h"
#include "core/search/search_testutil.h"

namespace orvalin::store::search {
namespace {

// Filler words, then a tail holding the words looked for; `lead` is put in
// front of the tail (a character whose folding splits or joins words, a
// look-alike).
std::string long_text(uint64_t seed, size_t words, const std::string& lead, const std::string& tail) {
  static const std::vector<std::string> filler = {"lorem",   "Ipsum",   "dolor",    "amet,",  "über", "Straße", "naïve",
                                                  "xtarget", "targets", "TARGETED", "alpha.", "beta", "(gamma)"};
  std::string out;
  for (size_t i = 0; i < words; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    out += filler[(seed >> 33) % filler.size()];
    out += (seed >> 20) % 9 == 0 ? "\n" : " ";
  }
  return out + lead + tail + " and then some more words after it, enough to fill the window past its end";
}

TEST(SearchSnippet, LooksFromThePostingsGiveTheWholeTextsSnippets) {
  testutil::SearchFx fx;
  fx.realm(5, "alpha");
  fx.rebuild_ok();
  const uint64_t u = fx.ubahn(5, "long");
  const std::vector<std::pair<std::string, std::string>> tails = {
      {"", "Target alpha beta"},
      {"\u0130", "target zeta"},       // İ folds to "i" and a mark: one more token
      {"x\u0345", "target alpha"},     // U+0345 folds to a letter: one token fewer
      {"\u01F0", "target"},            // U+01F0 folds to "j" and a mark
      {"東京 ", "target alpha beta"},  // a CJK run before the match
      {"foo-", "bar target"},
      {"", "TARGET beta alpha beta"},
      {"", "zeta alone"},
      // Characters whose folding splits a word before the match: the index
      // counts more tokens than the text has runs of word characters, and a
      // second match lies beyond the first one's window.
      {"\u0130x \u01F0y ", "target " + long_text(99, 80, "", "") + " target zeta"},
  };
  for (size_t i = 0; i < tails.size(); ++i) {
    for (size_t words : {size_t{5}, size_t{60}, size_t{400}, size_t{1500}})
      fx.anchor(5, u, long_text(i * 7 + words, words, tails[i].first, tails[i].second));
  }
  const std::vector<std::string> queries = {
      "target",  "Target zeta", "target OR zeta", "target -zeta", "\"alpha beta\"",           "\"target alpha\"",
      "foo-bar", "beta alpha",  "zeta",           "targets",      "target OR \"alpha beta\"", "(target zeta) OR alone",
  };
  for (const char* phase : {"upkeep", "rebuild", "reopen"}) {
    if (std::string(phase) == "rebuild") fx.rebuild_ok();
    if (std::string(phase) == "reopen") fx.reopen();
    model_test::Model m(fx.st(), model_test::model_docs(fx.st()));
    for (const std::string& text : queries) {
      auto q = parse(text);
      ASSERT_TRUE(q) << text;
      auto got = search_query(fx.st(), *q, 300, std::nullopt);
      auto want = m.run(*q, 300, std::nullopt);
      ASSERT_TRUE(got && want) << phase << " «" << text << "»";
      EXPECT_GT(got->total, 0u) << phase << " «" << text << "»";
      EXPECT_EQ(model_test::show_hits(*got), model_test::show_hits(*want)) << phase << " «" << text << "»";
    }
  }
}

// A place inside the first marked word, or past every mark (a wrong one),
// gives the whole text's snippet.
TEST(SearchSnippet, APlaceInsideAWordOrPastEveryMarkGivesTheWholeTextsSnippet) {
  const std::string text = long_text(3, 300, "", "target alpha beta");
  const size_t at = text.find("target alpha");
  ASSERT_NE(at, std::string::npos);
  auto q = parse("target");
  ASSERT_TRUE(q);
  const Snippet want = snippet(text, *q);
  for (size_t from : {at, at + 2, text.size() - 3, text.size()}) {
    EXPECT_EQ(snippet_after(text, *q, from), want) << "from " << from;
  }
  EXPECT_EQ(snippet_after(text, *q, std::nullopt), want);
}

}  // namespace
}  // namespace orvalin::store::search
