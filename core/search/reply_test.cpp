// Snippets, hit values, terms and the merge of local texts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/search/reply.h"
#include "core/search/search_testutil.h"
#include "core/search/text.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"

namespace orvalin::store::search {
namespace {

using model::Addr;
using model::Lane;
using orvdb::val::Val;
using testutil::A1;

std::string show(const Snippet& s) {
  std::string out;
  for (const Piece& p : s) out += p.marked ? "<" + p.text + ">" : "[" + p.text + "]";
  return out;
}

Snippet snip(std::string_view text, std::string_view q) { return snippet(text, parse(q).value()); }

TEST(Snippet, WithoutMatch) {
  EXPECT_EQ(show(snip("a  b\n\n\tc", "zzz")), "[a b c]");
  std::string long_text;
  for (int i = 0; i < 60; ++i) long_text += "word ";
  const Snippet s = snip(long_text, "zzz");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].text, long_text.substr(0, 220));
  EXPECT_EQ(s[1].text, " \u2026");
  EXPECT_FALSE(s[1].marked);
  EXPECT_EQ(show(snip("", "zzz")), "");
  EXPECT_EQ(show(snippet("kein Baum", Query{})), "[kein Baum]");
}

TEST(Snippet, WindowStart) {
  // Match at character 73: the window starts at 0.
  const std::string t = std::string(72, 'x') + " hit";
  EXPECT_EQ(show(snip(t, "hit")).substr(0, 2), "[x");
  EXPECT_EQ(snip(t, "hit").back().text, "hit");
  // At 74 or later: within the 73 characters before, at a word start.
  std::string u = "aaaa bbbb " + std::string(64, 'c') + " hit tail";  // "hit" at 75
  Snippet s = snip(u, "hit");
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(s[0].text, "\u2026 ");
  EXPECT_EQ(s[1].text, "bbbb " + std::string(64, 'c') + " ");
  EXPECT_TRUE(s[2].marked);
  // No word start in reach: the window starts at the match.
  std::string w = std::string(100, 'q') + "hit";
  EXPECT_EQ(show(snip(w, "*hit")), "[\u2026 ]<hit>");
  // A CJK character is a start of its own.
  std::string c = std::string(90, 'q');
  for (int i = 0; i < 3; ++i) c += "東";
  c += "京";
  EXPECT_EQ(show(snip(c, "京")), "[\u2026 ][東東東]<京>");
}

TEST(Snippet, MarksAlternateAndJoinToTheWindow) {
  const std::string text = "Foo  Bar baz\tfoo\n\nbar FOO";
  const Snippet s = snip(text, "\"foo bar\"");
  EXPECT_EQ(show(s), "<Foo Bar>[ baz ]<foo bar>[ FOO]");
  for (size_t i = 1; i < s.size(); ++i) EXPECT_NE(s[i].marked, s[i - 1].marked);
  EXPECT_EQ(show(snip("Straße STRASSE strasse", "STRASSE")), "<Straße>[ ]<STRASSE>[ ]<strasse>");
  EXPECT_EQ(show(snip("École ecole", "école")), "<École>[ ecole]");
  EXPECT_EQ(show(snip("Gartenhaus Hausgarten", "gart*")), "<Gartenhaus>[ Hausgarten]");
  EXPECT_EQ(show(snip("Gartenhaus Hausgarten", "*ART")), "[G]<art>[enhaus Hausg]<art>[en]");
  EXPECT_EQ(show(snip("aaaa", "*aa")), "<aaaa>");
  EXPECT_EQ(show(snip("foo bar", "foo -bar")), "<foo>[ bar]");
}

TEST(Snippet, Cjk) {
  EXPECT_EQ(show(snip("東京と京都", "京")), "[東]<京>[と]<京>[都]");
  EXPECT_EQ(show(snip("東京と京都", "京都")), "[東京と]<京都>");
  EXPECT_EQ(show(snip("東京都", "東京")), "<東京>[都]");
}

TEST(Snippet, RandomTextsKeepTheirCharacters) {
  std::mt19937_64 rng(11);
  const std::vector<std::string> bits = {"foo", " ", "  ", "\n", "Bär", "東", "京", "x", "\u2029", "FOO", "\u00A0"};
  for (int i = 0; i < 300; ++i) {
    std::string t;
    const int n = static_cast<int>(rng() % 120);
    for (int k = 0; k < n; ++k) t += bits[rng() % bits.size()];
    const Snippet s = snip(t, rng() % 2 ? "foo" : "京 OR *bä");
    std::string joined;
    for (size_t k = 0; k < s.size(); ++k) {
      if (k > 0 && !(s[k - 1].text == "\u2026 ") && s[k].text != " \u2026") {
        EXPECT_NE(s[k].marked, s[k - 1].marked) << t;
      }
      if (s[k].text != "\u2026 " && s[k].text != " \u2026") joined += s[k].text;
    }
    EXPECT_EQ(joined.find("  "), std::string::npos) << t;
    EXPECT_LE(chars_of(joined).size(), kSnippetChars) << t;
  }
}

// Looking at a prefix first never changes a snippet: random long texts,
// marks near every possible cut, phrases across long separators, parts,
// lone CJK characters, long CJK runs and invalid bytes, against the whole
// text at once.
TEST(Snippet, PrefixLookEqualsWholeText) {
  std::mt19937_64 rng(29);
  const std::vector<std::string> bits = {"alpha", "beta", "gamma", " ", " ", " ", ", ", "\n", ".....", "Bär",
                                         "東", "京", "都", "x", "ALPHA", "alphabet", "\xFF", "-", "\u2029"};
  const std::vector<std::string> queries = {"alpha",          "\"alpha beta\"",   "\"beta gamma alpha\"", "alp*",
                                            "*pha",           "*ETA g",          "京",                   "東京",
                                            "gamma OR 京",     "zzz",             "\"x x x x\"",          "*a, b",
                                            "alpha -beta",    "bär* OR *都",      "京都大",               "\"東京 京都\"",
                                            "大 OR 都京",       "\"alpha 京\"",    "\"東 alpha\"",
                                            "\"都 大\"",       "\"京 alpha\"",    "京都 OR *a, b",
                                            "\"京都 都大\""};
  // Text made mostly of CJK runs without a non-word character in reach.
  const std::vector<std::string> cjk_bits = {"東", "京", "都", "東京", "京都", "大", "、", " ", "alpha", "Bär"};
  for (int i = 0; i < 600; ++i) {
    const std::vector<std::string>& from = i < 400 ? bits : cjk_bits;
    std::string t;
    const int n = static_cast<int>(rng() % 1500);
    // Long runs without a mark first, so the window sits far in.
    const int quiet = static_cast<int>(rng() % 3) * 400;
    for (int k = 0; k < quiet; ++k) t += rng() % 3 ? "x " : "-";
    for (int k = 0; k < n; ++k) t += from[rng() % from.size()];
    const std::string& q = queries[rng() % queries.size()];
    auto parsed = parse(q);
    ASSERT_TRUE(parsed) << q;
    const std::string whole = show(snippet(t, *parsed, SIZE_MAX));
    for (size_t first : {size_t{1}, size_t{7}, size_t{64}, size_t{300}, size_t{2048}}) {
      ASSERT_EQ(show(snippet(t, *parsed, first)), whole) << q << " first " << first << " text " << t;
    }
  }
}

// A query led by a CJK token looks at the pieces only from near that
// token's first raw occurrence. Where the occurrence ends a CJK run, the
// character there is no piece of its own, so a phrase must not match it.
TEST(Snippet, CjkLedPiecesStartNearTheFirstOccurrence) {
  struct Case {
    std::string_view query, text, marked;
  };
  const std::string lead = [] {
    std::string l;
    for (int i = 0; i < 300; ++i) l += "x ";
    return l;
  }();
  for (const Case& c : std::vector<Case>{{"\"都 大\"", "東都 大 y 都 大", "都 大"},
                                         {"\"京 alpha\"", "東京 alpha y 京 alpha", "京 alpha"},
                                         {"\"京 alpha\"", "東京 alpha", ""},
                                         {"\"都大 学\"", "京都大 学 y 都大 学", "都大 学都大 学"},
                                         {"京都", "東京都 y", "京都"},
                                         {"\"京 alpha\" OR *lph", "東京 alpha", "lph"}}) {
    auto parsed = parse(c.query);
    ASSERT_TRUE(parsed) << c.query;
    for (const std::string& t : {std::string(c.text), lead + std::string(c.text), lead + "東東東" + std::string(c.text)}) {
      const Snippet s = snippet(t, *parsed);
      EXPECT_EQ(show(s), show(snippet(t, *parsed, SIZE_MAX))) << c.query << " in " << t;
      std::string marks;
      for (const Piece& p : s)
        if (p.marked) marks += p.text;
      EXPECT_EQ(marks, c.marked) << c.query << " in " << t;
    }
  }
}

// Bigram queries are marked by comparing characters, without the piece
// list; whole-text snippets still take the piece list. Both agree on random
// CJK and mixed texts for bigrams drawn from the text itself.
TEST(Snippet, CjkBigramMarksEqualThePieceList) {
  std::mt19937_64 rng(53);
  const std::vector<std::string> bits = {"東", "京", "都", "大", "学", "東京", "、", "。", " ", "alpha", "Bär", "x",
                                         "\xFF", "\u3007", "ｶ", "𠀀"};
  for (int i = 0; i < 400; ++i) {
    std::string t;
    const int n = static_cast<int>(rng() % 900);
    for (int k = 0; k < n; ++k) t += bits[rng() % bits.size()];
    const std::u32string cs = chars_of(t);
    std::string q;
    for (int tries = 0; tries < 20 && q.empty() && cs.size() > 1; ++tries) {
      const size_t at = rng() % (cs.size() - 1);
      if (!is_cjk(cs[at]) || !is_cjk(cs[at + 1])) continue;
      orvdb::utf8::append(q, cs[at]);
      orvdb::utf8::append(q, cs[at + 1]);
    }
    if (q.empty()) q = "東京";
    for (const std::string& query : {q, q + " OR alpha", "\"" + q + "\" *ph", q + " -zzz"}) {
      auto parsed = parse(query);
      ASSERT_TRUE(parsed) << query;
      const std::string whole = show(snippet(t, *parsed, SIZE_MAX));
      for (size_t first : {size_t{1}, size_t{64}, size_t{2048}})
        ASSERT_EQ(show(snippet(t, *parsed, first)), whole) << query << " first " << first << " text " << t;
    }
  }
}

// Queries of CJK tokens alone begin their look shortly before the token's
// first raw occurrence: leads of every length around that distance, with
// characters of one to four bytes, ill-formed bytes, blanks and CJK
// characters where the window's start looks back, give the whole text's
// snippet.
TEST(Snippet, CjkOnlyLookStartsNearTheFirstOccurrence) {
  std::mt19937_64 rng(71);
  const std::vector<std::string> lead_bits = {"a", "Bär", " ", "\xFF", "\x80", "\xE3\x81", "𠀀", "東", "、", "\u2029"};
  for (const std::string query : {"京都", "京", "京都 OR 大", "京 OR 都大"}) {
    auto parsed = parse(query);
    ASSERT_TRUE(parsed) << query;
    for (int i = 0; i < 300; ++i) {
      std::string t;
      const int n = 40 + i % 160;
      for (int k = 0; k < n; ++k) t += lead_bits[rng() % lead_bits.size()];
      t += i % 2 ? "京都大学 x 京都" : "x大 京都";
      for (int k = 0; k < static_cast<int>(rng() % 400); ++k) t += lead_bits[rng() % lead_bits.size()];
      const std::string whole = show(snippet(t, *parsed, SIZE_MAX));
      for (size_t first : {size_t{1}, size_t{384}})
        ASSERT_EQ(show(snippet(t, *parsed, first)), whole) << query << " first " << first << " text " << t;
    }
  }
}

// The same where a match straddles the cut near the window's end: a phrase
// whose words stand on both sides of a long separator, a part match across
// punctuation and a CJK character that is a word of its own only when its
// run is cut short, moved through the window's last characters while the
// first look ends at every place around them.
TEST(Snippet, PrefixLookWithMatchesAcrossTheCut) {
  struct Case {
    std::string_view query, lead, tail;
  };
  for (const Case& c : std::vector<Case>{{"\"beta gamma\"", "alpha beta gamma ", "beta ............ gamma"},
                                         {"*ma.be", "gamma.beta ", "gamma.beta"},
                                         {"beta OR *ma.be", "beta ", "x gamma.beta"},
                                         {"\"alpha 京\"", "alpha 京 ", "alpha 京都大学"}}) {
    auto parsed = parse(c.query);
    ASSERT_TRUE(parsed) << c.query;
    for (size_t filler = 180; filler <= 240; filler += 2) {
      std::string t(c.lead);
      while (t.size() < filler) t += "x ";
      t += c.tail;
      t += " and more x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x";
      const std::string whole = show(snippet(t, *parsed, SIZE_MAX));
      for (size_t first = filler - 10; first <= filler + 30; ++first) {
        ASSERT_EQ(show(snippet(t, *parsed, first)), whole) << c.query << " first " << first << " text " << t;
      }
    }
  }
}

// Queries of word beginnings alone look from shortly before the first
// piece that folds to a match, found in the raw text: folds that change the
// length or leave Latin-1 (ß, ẞ, ſ, the Kelvin sign, µ, İ), pieces cut by
// CJK neighbours, marks at both ends of the text, far in, or nowhere.
TEST(Snippet, PrefixOnlyLookFindsTheFirstFoldedPiece) {
  struct Case {
    std::string_view query, text, marked;
  };
  const std::string lead = [] {
    std::string l;
    for (int i = 0; i < 150; ++i) l += "kat Kâ ";
    return l;
  }();
  for (const Case& c : std::vector<Case>{{"kât*", "Kâtrauç x", "Kâtrauç"},
                                         {"kât*", "KÂTE kâ kât", "KÂTEkât"},
                                         {"kât*", "xkât kât", "kât"},
                                         {"kât*", "x kât", "kât"},
                                         {"kât*", "kâ t kat", ""},
                                         {"strass*", "Straße STRASSE strasse", "StraßeSTRASSEstrasse"},
                                         {"ss*", "ẞ ß s", "ẞß"},
                                         {"sst*", "ßt ß", "ßt"},
                                         {"kass*", "\u212Aaſs KAß", "\u212AaſsKAß"},
                                         {"µm*", "µmol Μm", "µmolΜm"},
                                         {"i̇st*", "İstanbul ist", "İstanbul"},
                                         {"kât*", "東kâtze京 kâtze東", "kâtzekâtze"},
                                         {"kât*", "東京kât", "kât"},
                                         {"kât* OR zug*", "Zugang kâ", "Zugang"},
                                         {"abc*", "\xFF" "abc \xC3" "abc", "abcabc"}}) {
    auto parsed = parse(c.query);
    ASSERT_TRUE(parsed) << c.query;
    for (const std::string& t : {std::string(c.text), lead + std::string(c.text), std::string(c.text) + " " + lead,
                                 lead + "東東" + std::string(c.text) + lead}) {
      const Snippet s = snippet(t, *parsed);
      ASSERT_EQ(show(s), show(snippet(t, *parsed, SIZE_MAX))) << c.query << " in " << t;
      std::string marks;
      for (const Piece& p : s)
        if (p.marked) marks += p.text;
      if (t.starts_with(c.text)) {
        EXPECT_EQ(marks, c.marked) << c.query << " in " << t;
      }
    }
  }
  // Random texts of folding letters, CJK runs and ill-formed bytes, with the
  // first match at every distance from the text's start.
  std::mt19937_64 rng(97);
  const std::vector<std::string> bits = {"Kât", "kat", "ß", "S", "ſ", "t", " ", " ", "東", "\xFF", "\xC3", "é",
                                         "\u212A", "-", "\u2029", "Ä"};
  for (const std::string query : {"kât*", "ss*", "st*", "k* OR ſt*"}) {
    auto parsed = parse(query);
    ASSERT_TRUE(parsed) << query;
    for (int i = 0; i < 300; ++i) {
      std::string t;
      const int n = static_cast<int>(rng() % 600);
      for (int k = 0; k < n; ++k) t += bits[rng() % bits.size()];
      const std::string whole = show(snippet(t, *parsed, SIZE_MAX));
      ASSERT_EQ(show(snippet(t, *parsed)), whole) << query << " text " << t;
    }
  }
}

TEST(ReplyValues, HitValueAndTerms) {
  Hit h;
  h.snippet = {Piece{"a", false}, Piece{"b", true}};
  h.realm = 5;
  h.u = 2;
  h.v = A1;
  h.lane = Lane::NR;
  h.score = 1.5;
  h.current = true;
  EXPECT_EQ(hit_val(h, "alpha", "Garten", "Titel").to_json_unsorted().value(),
            R"({"realm":5,"u":2,"v":100000000,"lane":"NR","kind":"text","score":1.5,"current":true,)"
            R"("snippet":[["a",false],["b",true]],"realm_name":"alpha","u_name":"Garten","title":"Titel"})");
  h.kind = kKindName;
  EXPECT_EQ(hit_val(h, "", "", "").get("kind")->to_json().value(), R"("name")");
  const Query q = parse("apfel \"rote birne\" kir* apfel *sch").value();
  EXPECT_EQ(terms_val(q).to_json_unsorted().value(),
            R"([{"text":"apfel","kind":"word"},{"text":"rote birne","kind":"phrase"},)"
            R"({"text":"kir","kind":"prefix"},{"text":"sch","kind":"part"}])");
  Val reply = Val::from_json(R"({"terms":1,"hits":[],"terms":2})").value();
  set_terms(reply, parse("a").value());
  EXPECT_EQ(reply.to_json_unsorted().value(), R"({"hits":[],"terms":[{"text":"a","kind":"word"}]})");
  Val other(1);
  set_terms(other, q);
  EXPECT_EQ(other.to_json().value(), "1");
}

Val server_reply() {
  Hit a;
  a.realm = 5;
  a.u = 1;
  a.v = A1;
  a.score = 3;
  a.current = true;
  Hit b = a;
  b.v = 2 * A1;
  b.score = 2;
  orvdb::val::Dict d;
  d.emplace_back("hits", Val(orvdb::val::List{hit_val(a, "alpha", "", "t1"), hit_val(b, "alpha", "", "t2")}));
  d.emplace_back("total", Val(7));
  return Val(std::move(d));
}

std::string hits_of(const Val& reply) {
  std::string out;
  for (const Val& h : *reply.get("hits")->if_list()) {
    out += "v" + std::to_string(*h.get("v")->as_i64()) + (h.get("local") ? " local" : "") + " " +
           h.get("score")->to_json().value() + "; ";
  }
  return out + "total " + reply.get("total")->to_json().value();
}

TEST(MergeLocal, LocalTextsReplaceServerHits) {
  const std::map<uint64_t, std::string> names = {{5, "alpha"}};
  Val r = server_reply();
  merge_local(r, parse("apfel").value(), {{Addr{5, 1, A1, Lane::NL}, "Apfel lokal"}}, names);
  EXPECT_EQ(hits_of(r), "v100000000 local 0.0; v200000000 2.0; total 7");
  const Val& first = (*r.get("hits")->if_list())[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : *first.if_dict()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 12u);
  EXPECT_EQ(keys.back(), "local");
  EXPECT_EQ(first.get("title")->to_json().value(), R"("Apfel lokal")");
  EXPECT_EQ(first.get("score")->to_json().value(), "0.0");
  EXPECT_EQ(first.get("realm_name")->to_json().value(), R"("alpha")");
  EXPECT_EQ(*r.get("total")->as_i64(), 7);
  EXPECT_EQ((*r.get("hits")->if_list()).size(), 2u);
  // No longer matching: the server hit goes, nothing comes in its place.
  r = server_reply();
  merge_local(r, parse("apfel").value(), {{Addr{5, 1, A1, Lane::NL}, "Birne"}}, names);
  EXPECT_EQ(*r.get("total")->as_i64(), 6);
  EXPECT_EQ((*r.get("hits")->if_list()).size(), 1u);
  // kind:name adds nothing but still removes.
  r = server_reply();
  merge_local(r, parse("apfel kind:name").value(), {{Addr{5, 1, 2 * A1, Lane::NL}, "Apfel"}}, names);
  EXPECT_EQ(*r.get("total")->as_i64(), 6);
  // Heads never come in; NR locals have no title; filters apply.
  r = server_reply();
  merge_local(r, parse("apfel").value(),
              {{Addr{5, 3, 2, Lane::NL}, R"({"f":"orvalin-ubahn-1","k":"Apfel"})"},
               {Addr{5, 3, A1, Lane::NR}, "Apfel rechts"},
               {Addr{6, 3, A1, Lane::NL}, "Apfel sechs"}},
              names);
  EXPECT_EQ(*r.get("total")->as_i64(), 9);
  const auto& hits = *r.get("hits")->if_list();
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].get("title")->to_json().value(), R"("")");
  EXPECT_EQ(hits[1].get("realm_name")->to_json().value(), R"("")");
  r = server_reply();
  merge_local(r, parse("apfel realm:ALPHA side:NR u:3").value(),
              {{Addr{5, 3, A1, Lane::NR}, "Apfel"}, {Addr{5, 3, A1, Lane::NL}, "Apfel"}, {Addr{5, 4, A1, Lane::NR}, "Apfel"},
               {Addr{6, 3, A1, Lane::NR}, "Apfel"}},
              names);
  EXPECT_EQ(*r.get("total")->as_i64(), 8);
  r = server_reply();
  merge_local(r, parse("apfel realm:r6").value(), {{Addr{6, 3, A1, Lane::NR}, "Apfel"}}, names);
  EXPECT_EQ(*r.get("total")->as_i64(), 8);
  // Replies that are no dictionary or have no hit list stay as they are.
  Val odd = Val::from_json(R"({"hits":3,"total":1})").value();
  merge_local(odd, parse("apfel").value(), {{Addr{5, 3, A1, Lane::NL}, "Apfel"}}, names);
  EXPECT_EQ(odd.to_json().value(), R"({"hits":3,"total":1})");
}

// A client with many drafts: every matching draft comes first, in the
// order of the drafts, however the work on them is shared out.
TEST(MergeLocal, ManyDraftsKeepTheirOrder) {
  const std::map<uint64_t, std::string> names = {{5, "alpha"}};
  for (const size_t n : {size_t{1}, size_t{127}, size_t{700}, size_t{2049}}) {
    std::vector<std::pair<Addr, std::string>> locals;
    std::vector<uint64_t> want;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t v = (i + 1) * A1;
      const bool match = i % 3 != 1;
      locals.push_back({Addr{5, 1, v, Lane::NL}, match ? "Apfel Nummer " + std::to_string(i) : "Birne"});
      if (match) want.push_back(v);
    }
    Val r = server_reply();
    merge_local(r, parse("apfel").value(), locals, names);
    const auto& hits = *r.get("hits")->if_list();
    ASSERT_GE(hits.size(), want.size()) << n;
    for (size_t k = 0; k < want.size(); ++k) {
      ASSERT_EQ(*hits[k].get("v")->as_i64(), static_cast<int64_t>(want[k])) << n << " at " << k;
      ASSERT_TRUE(hits[k].get("local")) << n;
      EXPECT_EQ(*hits[k].get("title")->if_str(), locals[(want[k] / A1) - 1].second) << n;
    }
    // The stored hits follow, less the ones a draft replaced (v A1 and 2 A1
    // are drafts here whenever n reaches them).
    const int64_t replaced = (n >= 1 ? 1 : 0) + (n >= 2 ? 1 : 0);
    EXPECT_EQ(*r.get("total")->as_i64(), 7 - replaced + static_cast<int64_t>(want.size())) << n;
  }
}

}  // namespace
}  // namespace orvalin::store::search
