/*
 * Exercises the catalogue parser on short inline texts, the stored JSON form through a round trip
 * and malformed cells, the language and category lookups, and the built-in catalogues. Failures
 * are compared through coded(), which gives the code and its fields as one string, so a match pins
 * the reported line number too. The last test takes the German scenes as the reference and holds
 * each language's scenes against them index by index.
 */
#include "core/store/talk.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/store/error_testutil.h"

namespace orvalin::talk {
namespace {

using error_test::coded;

TEST(TalkParse, HeaderFlagsAndLines) {
  auto r = parse_catalog(
      "# comment\n"
      "\n"
      "@ruhig r-900 2 derb frage\n"
      "L: Alles ruhig: wirklich.   \n"
      " * : geht ab\n"
      "~: Stille / im Rechner\n"
      "@release rel-9 +3\n"
      "N:\n");
  ASSERT_TRUE(r) << coded(r);
  ASSERT_EQ(r->size(), 2u);
  const Text& a = (*r)[0];
  EXPECT_EQ(a.cat, "ruhig");
  EXPECT_EQ(a.id, "r-900");
  EXPECT_EQ(a.rel, 2u);
  EXPECT_EQ(a.flags, (std::vector<std::string>{"derb", "frage"}));
  using P = std::pair<std::string, std::string>;
  // Only the first colon splits speaker from text, so "Alles ruhig: wirklich." keeps its own.
  // Blanks around both parts go: " * : geht ab" becomes {"*", "geht ab"}.
  EXPECT_EQ(a.lines, (std::vector<P>{{"L", "Alles ruhig: wirklich."}, {"*", "geht ab"}, {"~", "Stille / im Rechner"}}));
  EXPECT_EQ((*r)[1].rel, 3u);
  // An empty text is allowed for a speaker such as N; for "~" it is limiter_empty_closing.
  EXPECT_EQ((*r)[1].lines, (std::vector<P>{{"N", ""}}));

  auto empty = parse_catalog("# only\n\n   \n# comments\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(TalkParse, ErrorsNameTheirLine) {
  struct Case {
    const char* text;
    const char* want;
  };
  // limiter_no_lines names the scene instead of a line, because it shows only when the scene ends,
  // at the next header or at the end of the text. A closing "~" line alone does not count as a
  // line. Ids must be unique across categories: r-1 under ruhig and again under gelb fails.
  const Case cases[] = {
      {"@ruhig r-1\n", "INVALID.limiter_head line=1"},
      {"@mittel r-1 1\n", "INVALID.limiter_unknown_category line=1 category=mittel"},
      {"@ruhig r-1 1\nL: a\n@gelb r-1 1\n", "INVALID.limiter_id_twice line=3 id=r-1"},
      {"@ruhig r-1 +\n", "INVALID.limiter_release line=1"},
      {"@ruhig r-1 -4\n", "INVALID.limiter_release line=1"},
      {"@ruhig r-1 18446744073709551616\n", "INVALID.limiter_release line=1"},
      {"@ruhig r-1 1a\n", "INVALID.limiter_release line=1"},
      {"L: early\n", "INVALID.limiter_before_head line=1"},
      {"@ruhig r-1 1\n  # not a comment\n", "INVALID.limiter_speaker_form line=2"},
      {"@ruhig r-1 1\nLL: hi\n", "INVALID.limiter_speaker line=2 speaker=LL"},
      {"@ruhig r-1 1\nl: hi\n", "INVALID.limiter_speaker line=2 speaker=l"},
      {"@ruhig r-1 1\n~:   \n", "INVALID.limiter_empty_closing line=2"},
      {"@ruhig r-1 1\n~: only words\n", "INVALID.limiter_no_lines id=r-1"},
      {"@ruhig r-1 1\nL: a\n@gelb y-1 1\n", "INVALID.limiter_no_lines id=y-1"},
      // Comment and blank lines count, CR LF line ends too.
      {"# a\r\n\r\n@ruhig r-1 1\r\nL: a\r\nno colon\r\n", "INVALID.limiter_speaker_form line=5"},
  };
  for (const Case& c : cases) EXPECT_EQ(coded(parse_catalog(c.text)), c.want) << c.text;
}

TEST(TalkParse, ReleaseUpToU64Max) {
  auto r = parse_catalog("@sonder s-1 18446744073709551615\nL: x\n");
  ASSERT_TRUE(r) << coded(r);
  EXPECT_EQ((*r)[0].rel, 18446744073709551615ull);
}

TEST(TalkCell, RoundTripAndLenientFields) {
  Text t{"r-001", "ruhig", 7, {"derb"}, {{"L", "Hallo \"Welt\""}, {"~", "a / b"}}};
  auto json = t.to_val().to_json();
  ASSERT_TRUE(json);
  // In the JSON text cat comes ahead of f, unlike the order given for to_val. The 38 characters
  // cover just these two pairs.
  EXPECT_EQ(json->substr(0, 38), R"({"cat":"ruhig","f":"orvalin-limiter-1")");
  auto back = Text::from_cell(*json);
  ASSERT_TRUE(back) << coded(back);
  EXPECT_EQ(*back, t);

  // Wrongly typed fields fall back instead of failing: rel -4 becomes 0, id 5 becomes "", the flag
  // 1 is dropped. A line needs two leading strings, so of the four entries only ["N","x","y"]
  // stays.
  auto odd = Text::from_cell(
      R"({"f":"orvalin-limiter-1","rel":-4,"id":5,"flags":["a",1,"b"],"lines":[["L"],["N","x","y"],["Z",2],"s"]})");
  ASSERT_TRUE(odd) << coded(odd);
  EXPECT_EQ(odd->rel, 0u);
  EXPECT_EQ(odd->id, "");
  EXPECT_EQ(odd->flags, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(odd->lines.size(), 1u);
  EXPECT_EQ(odd->lines[0].first, "N");

  EXPECT_EQ(coded(Text::from_cell(R"({"f":"orvalin-limiter-2"})")), "INVALID.limiter_format format=orvalin-limiter-1");
  EXPECT_EQ(coded(Text::from_cell("[1]")), "INVALID.limiter_format format=orvalin-limiter-1");
  // Broken JSON has its own code. Only the 28-character prefix is compared, which leaves the
  // wording of the detail open.
  EXPECT_EQ(coded(Text::from_cell("{")).substr(0, 28), "INVALID.limiter_text detail=");
}

TEST(TalkLanguages, CodesAndAnchors) {
  EXPECT_TRUE(known("ja"));
  EXPECT_FALSE(known("xx"));
  EXPECT_FALSE(known("DE"));
  EXPECT_EQ(talk_u("de"), 2u);
  EXPECT_EQ(talk_u("pt"), 8u);
  EXPECT_EQ(talk_u("xx"), 2u);
  EXPECT_EQ(anchor_of("ruhig"), 1u);
  EXPECT_EQ(anchor_of("sonder"), 7u);
  EXPECT_EQ(anchor_of("Ruhig"), std::nullopt);
}

// The shipped catalogues parse and are translations of one scene set.
TEST(TalkBuiltin, SevenCataloguesOfTheSameScenes) {
  ASSERT_EQ(catalog_files().size(), 7u);
  const std::vector<Text> de = builtin_lang("de");
  ASSERT_EQ(de.size(), 108u);
  std::map<std::string, int> per_cat;
  std::set<uint64_t> releases;
  for (const Text& t : de) {
    ++per_cat[t.cat];
    releases.insert(t.rel);
  }
  // The seven counts add up to the 108 scenes checked above.
  EXPECT_EQ(per_cat, (std::map<std::string, int>{{"ruhig", 51}, {"etwas", 10}, {"gelb", 9}, {"rot", 9},
                                                  {"chronisch", 8}, {"release", 4}, {"sonder", 17}}));
  EXPECT_EQ(releases, (std::set<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  for (const Language& l : LANGUAGES) {
    // The pointer difference is the index of l, so file i is read for language i. Parsing here as
    // well matters because builtin_lang returns a plain vector and has no error to show.
    auto parsed = parse_catalog(catalog_files()[&l - LANGUAGES.data()].data);
    ASSERT_TRUE(parsed) << l.code << ": " << coded(parsed);
    const std::vector<Text> texts = builtin_lang(l.code);
    // Must stop the test on a mismatch, as the loop below indexes de with the same i.
    ASSERT_EQ(texts.size(), de.size()) << l.code;
    for (size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(texts[i].id, de[i].id) << l.code;
      EXPECT_EQ(texts[i].cat, de[i].cat) << l.code << " " << de[i].id;
      EXPECT_EQ(texts[i].rel, de[i].rel) << l.code << " " << de[i].id;
      EXPECT_EQ(texts[i].flags, de[i].flags) << l.code << " " << de[i].id;
    }
  }
  EXPECT_EQ(builtin_lang("xx"), de);
  EXPECT_EQ(builtin_lang("deu"), de);
}

}  // namespace
}  // namespace orvalin::talk
