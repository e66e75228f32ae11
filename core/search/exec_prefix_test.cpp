// Word beginnings answered through the term list must give exactly what the
// text check gives: a table of beginnings (short ones, ones matching many
// terms, none, a whole word, mixed with other terms and exclusions, CJK,
// diacritics, case and the characters whose folding is not their lower case,
// in and just before the match) over a small store, compared hit for hit (order,
// scores bit for bit, snippets, total) with the brute-force evaluator that
// checks every document's text, through the overlay, after a rebuild and
// after a reopen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/search/exec.h"
#include "core/search/search_model.h"
#include "core/search/search_testutil.h"

namespace orvalin::store::search {
namespace {

// Texts with the characters where folding and lower case part: U+00DF and
// U+1E9E fold to "ss", U+017F to "s", the ligatures to ASCII pairs, U+01F0
// and U+1E96 to a letter and a mark that ends the token, U+0345 to a Greek
// letter that joins the next word, U+0390 to a letter and two marks; U+212A
// and U+0130 lower and fold alike.
const std::vector<std::string> kPrefixTexts = {
    "Straße strasse STRASSE, \u1E9Etrasse; Strassenbahn",
    "\u017Ftrength \u017Fun sun strength",
    "\uFB01le \uFB02ow o\uFB00ice \uFB06art file flow",
    "\u01F0hion \u01F0am jam",
    "\u1E96hion ah\u1E96 ahh",
    "\u0345hion and \u0345start",
    "\u0390hion alone",
    "\u0130stanbul istanbul \u212Aelvin kelvin",
    "e\u0301cole école École ECOLE eco",
    "Über über uber naïve Naive",
    "hionate Hionic hion_x hion42 fashion x-hion hion-y 42hion",
    "HIONATE only here, and fashion too",
    "foo-bar foo_bar foobar",
    "東京 京都 東京都 日本語 データ",
    "hion 東京 mixed",
    "\u03A3\u038A\u03A3\u03A5\u03A6\u039F\u03A3 sisyphos σίσυφος",
    "kâte Kâtz KÂTERE kat \u212Bngström ångström",
};

const std::vector<std::string> kPrefixQueries = {
    "hion*", "Hion*", "HION*", "hiona*", "hionate*", "hion_*", "hion4*", "42h*", "zzz*", "str*", "stra*",
    "stras*", "strass*", "STRASSE*", "straß*", "stre*", "\u017Ftr*", "sun*", "fil*", "file*", "flo*", "off*",
    "sta*", "jam*", "ahh*", "ah\u1E96*", "tanbul*", "ist*", "İst*", "kel*", "\u212Ael*", "elv*", "eco*",
    "éco*", "cole*", "über*", "ube*", "uber*", "nai*", "naï*", "foo*", "bar*", "東京*", "京都*", "日本*",
    "sis*", "σίσ*", "hion* fashion", "hion* OR str*", "hion* -fashion", "\"foo bar\" foo*", "hion* 東京",
    "fashion hion* -hionic", "hion* eco* sun*", "hi*", "kât*", "KÂT*", "kâte*", "ångs*", "σισ*", "ΣΊΣ*",
};

void check_prefix_queries(testutil::SearchFx& fx, const std::string& phase) {
  model_test::Model m(fx.st(), model_test::model_docs(fx.st()));
  int with_hits = 0;
  for (const std::string& text : kPrefixQueries) {
    auto q = parse(text);
    ASSERT_TRUE(q) << text;
    for (uint64_t limit : {uint64_t{1}, uint64_t{3}, uint64_t{300}}) {
      auto got = search_query(fx.st(), *q, limit, std::nullopt);
      auto want = m.run(*q, limit, std::nullopt);
      ASSERT_EQ(got.has_value(), want.has_value()) << phase << " «" << text << "»";
      if (!got) {
        EXPECT_EQ(got.error().to_string(), want.error().to_string()) << phase << " «" << text << "»";
        continue;
      }
      with_hits += !got->hits.empty();
      EXPECT_EQ(model_test::show_hits(*got), model_test::show_hits(*want))
          << phase << " «" << text << "» limit " << limit;
    }
  }
  // Most beginnings find something: the comparison is not one of empty lists.
  EXPECT_GE(with_hits, static_cast<int>(kPrefixQueries.size()));
}

TEST(SearchPrefix, TermListAnswersEqualTheTextCheck) {
  testutil::SearchFx fx;
  fx.realm(5, "alpha");
  fx.rebuild_ok();
  // Through the overlay: written after the index was built.
  const uint64_t u = fx.ubahn(5, "prefixes");
  for (const std::string& t : kPrefixTexts) fx.anchor(5, u, t);
  check_prefix_queries(fx, "upkeep");
  fx.rebuild_ok();
  check_prefix_queries(fx, "rebuild");
  // Persisted and overlay together: a text changed, a document added.
  fx.anchor(5, u, "\u01F0hionic \u0345hionic STRAẞE hionat");
  fx.reopen();
  check_prefix_queries(fx, "reopen");
}

}  // namespace
}  // namespace orvalin::store::search
