/*
 * Checks the query parser and its lexer from query text to tree, filters or error key, mostly
 * through tables of input and expected display. The table rows go through one helper that parses a
 * text and turns either outcome into a string, so good and bad queries can share a table. Further
 * tests build trees by hand for shapes the parser refuses, push nesting and length to their
 * bounds, and feed random token mixes through parse, print and parse again. The tests share no
 * state, and the random one uses a fixed seed.
 */
#include "core/search/query.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/search/query_testutil.h"
#include "core/store/error_testutil.h"

namespace orvalin::store::search {
namespace {

using error_test::coded;
using testutil::show;
using testutil::to_query;

// The tree of a query as shown by `show`, or the error key.
std::string parsed(std::string_view text) {
  Result<Query> q = parse(text);
  if (!q) return coded(q);
  return show(q->node);
}

// The wanted string is either a tree in the display form or an error key with its details.
struct Case {
  std::string_view query;
  std::string_view want;
};

// Uses EXPECT, so a failing row does not stop the later ones, and the query is printed to tell the
// rows apart.
void expect_all(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(parsed(c.query), c.want) << "query: " << c.query;
}

// AND binds tighter than OR, so "a OR b c" is Or(a, And(b, c)). Operator words count only in
// capitals. A bar is an operator at the start of a token but part of the word inside one, hence
// "a|b" stays whole while "a |b" splits. Empty groups vanish, and an OR with nothing before it is
// dropped.
TEST(SearchParse, OperatorsAndGrouping) {
  expect_all({
      {"a b c", "And(a, b, c)"},
      {"a OR b c", "Or(a, And(b, c))"},
      {"(a OR b) c", "And(Or(a, b), c)"},
      {"a AND b", "And(a, b)"},
      {"a UND b", "And(a, b)"},
      {"a & b", "And(a, b)"},
      {"a|b", "a|b"},
      {"a | b", "Or(a, b)"},
      {"a |b", "Or(a, b)"},
      {"a ODER b", "Or(a, b)"},
      {"a or and not b", "And(a, or, and, not, b)"},
      {"OR a", "a"},
      {"a (b c)", "And(a, And(b, c))"},
      {"(((a)))", "a"},
      {"()", "<none>"},
      {"() a ()", "a"},
      {"", "<none>"},
      {" \t\u3000 ", "<none>"},
  });
}

TEST(SearchParse, Exclusions) {
  expect_all({
      {"a -b", "And(a, Not(b))"},
      {"-a b", "And(Not(a), b)"},
      {"a-b", "a-b"},
      {"- b", "And(-, b)"},
      {"a -", "And(a, -)"},
      {"(-b a)", "And(Not(b), a)"},
      {"a NOT b", "And(a, Not(b))"},
      {"a NICHT b", "And(a, Not(b))"},
      {"a -(b c)", "And(a, Not(And(b, c)))"},
      {"a -(b OR -c)", "And(a, Not(Or(b, Not(c))))"},
      {"a -\"b c\"", "And(a, Not(\"b c\"))"},
      // Only at the start, after white space or "(" is "-" an exclusion.
      {"\"x\"-a", "And(\"x\", -a)"},
      {"(b)-a", "And(b, -a)"},
      {"a |-b", "Or(a, -b)"},
  });
}

// Every OR branch needs a positive term of its own, so "(a -b) OR (-c -d)" fails on its second
// branch. Filters and bare stars leave no term behind, which is why "a OR realm:1" counts as a
// missing operand.
TEST(SearchParse, ErrorKeys) {
  expect_all({
      {"-a", "BAD_QUERY.only_exclusions"},
      {"NOT a", "BAD_QUERY.only_exclusions"},
      {"-a -b", "BAD_QUERY.only_exclusions"},
      {"-(a b)", "BAD_QUERY.only_exclusions"},
      {"a OR -b", "BAD_QUERY.only_exclusions"},
      {"(a -b) OR (-c -d)", "BAD_QUERY.only_exclusions"},
      {"a OR", "BAD_QUERY.or_missing_term"},
      {"a OR OR b", "BAD_QUERY.or_missing_term"},
      {"(a OR)", "BAD_QUERY.or_missing_term"},
      {"a OR realm:1", "BAD_QUERY.or_missing_term"},
      {"OR", "BAD_QUERY.or_missing_term"},
      {"a NOT", "BAD_QUERY.not_missing_term"},
      {"-realm:1 a", "BAD_QUERY.not_missing_term"},
      {"-()", "BAD_QUERY.not_missing_term"},
      {"a -** b", "BAD_QUERY.not_missing_term"},
      {"-|a", "BAD_QUERY.not_missing_term"},
      {"NOT OR a", "BAD_QUERY.not_missing_term"},
      {"NICHT ODER a", "BAD_QUERY.not_missing_term"},
      {"b NOT | a", "BAD_QUERY.not_missing_term"},
      {"(a", "BAD_QUERY.paren_open"},
      {"((a)", "BAD_QUERY.paren_open"},
      {"(", "BAD_QUERY.paren_open"},
      {"a)", "BAD_QUERY.paren_close"},
      {"-)", "BAD_QUERY.paren_close"},
      {")", "BAD_QUERY.paren_close"},
      {"(a))", "BAD_QUERY.paren_close"},
  });
}

// A star at the end makes a prefix and one at the start a part; with both, the part wins. CJK
// words lose their stars. An unclosed quote runs to the end of the text, a phrase of white space
// alone disappears, and an unknown key such as "note:" leaves the token an ordinary word.
TEST(SearchParse, WordsStarsAndPhrases) {
  expect_all({
      {"nummer*", "nummer*"},
      {"*nummer", "*nummer"},
      {"*nummer*", "*nummer"},
      {"**nummer***", "*nummer"},
      {"**", "<none>"},
      {"a ** b", "And(a, b)"},
      {"東京*", "東京"},
      {"*東京*", "東京"},
      {"*r:東", "r:東"},
      {"fo*o", "fo*o"},
      {"Wörld", "Wörld"},
      {"\u201Ea b\u201C", "\"a b\""},
      {"\u201Ca b\u201D c", "And(\"a b\", c)"},
      {"\"a b", "\"a b\""},
      {"\" a  b \"", "\" a  b \""},
      {"\"  \u3000 \" a", "a"},
      {"\"\"", "<none>"},
      {"x\"a b\"y", "And(x, \"a b\", y)"},
      {"\"(a OR -b)\"", "\"(a OR -b)\""},
      {"note:x", "note:x"},
      {"a:b:c", "a:b:c"},
  });
}

TEST(SearchParse, FiltersAreCollectedEverywhere) {
  // Keys and the u prefix are read in either case, and commas separate several values within one
  // filter.
  Result<Query> q = parse("Realm:3,Projekt u:u2,U5 SEITE:nr kind:Namen old:ja");
  ASSERT_TRUE(q) << coded(q);
  EXPECT_FALSE(q->node);
  EXPECT_EQ(q->filters.realms, (std::vector<std::string>{"3", "Projekt"}));
  EXPECT_EQ(q->filters.us, (std::vector<uint64_t>{2, 5}));
  EXPECT_EQ(q->filters.lane, model::Lane::NR);
  EXPECT_EQ(q->filters.kind, Kind::name);
  EXPECT_TRUE(q->filters.old);

  // A value starts after the first colon, so "realm:x:y" gives "x:y". Empty list items are
  // skipped, which lets "u:" add nothing, while repeated numbers are kept.
  q = parse("(a realm:x:y) -b u:3,3 r:\"My Realm\" c realm:,,z u: ALT:YES old:nein lane:NL side:nr");
  ASSERT_TRUE(q) << coded(q);
  EXPECT_EQ(show(q->node), "And(a, Not(b), c)");
  EXPECT_EQ(q->filters.realms, (std::vector<std::string>{"x:y", "My Realm", "z"}));
  EXPECT_EQ(q->filters.us, (std::vector<uint64_t>{3, 3}));
  EXPECT_FALSE(q->filters.old);  // the later word wins
  EXPECT_EQ(q->filters.lane, model::Lane::NR);
  EXPECT_FALSE(q->filters.kind);

  // The number is the largest a uint64_t holds and must survive intact behind several u prefixes.
  // White space around a quoted lane value is trimmed.
  q = parse("kind:texte art:NAME u:0 u:+7,UuU18446744073709551615 seite:\" nl \"");
  ASSERT_TRUE(q) << coded(q);
  EXPECT_EQ(q->filters.kind, Kind::name);
  EXPECT_EQ(q->filters.us, (std::vector<uint64_t>{0, 7, 18446744073709551615ull}));
  EXPECT_EQ(q->filters.lane, model::Lane::NL);
}

// The reported value is what remains after the u prefix is removed, so "u:u" reports an empty one.
// 18446744073709551616 is one past the uint64_t range and must fail instead of wrapping. In the
// last row the bad filter value is reported ahead of the unclosed parenthesis.
TEST(SearchParse, FilterValueErrors) {
  expect_all({
      {"u:u", "BAD_QUERY.u_number value="},
      {"u:+", "BAD_QUERY.u_number value=+"},
      {"u:-1", "BAD_QUERY.u_number value=-1"},
      {"u:x", "BAD_QUERY.u_number value=x"},
      {"u:1,u2x", "BAD_QUERY.u_number value=2x"},
      {"u:18446744073709551616", "BAD_QUERY.u_number value=18446744073709551616"},
      {"u:\" 4 2\"", "BAD_QUERY.u_number value=4 2"},
      {"kind:", "BAD_QUERY.kind value="},
      {"kind:bild", "BAD_QUERY.kind value=bild"},
      {"kind:\" name\"", "BAD_QUERY.kind value= name"},
      {"old:", "BAD_QUERY.old value="},
      {"alt:vielleicht", "BAD_QUERY.old value=vielleicht"},
      {"side:", "BAD_QUERY.side value="},
      {"side:NX", "BAD_QUERY.side value=NX"},
      {"a (b kind:x", "BAD_QUERY.kind value=x"},
  });
}

// Each level of parentheses or exclusion counts; deeper than the bound is
// refused before the stack could run out.
TEST(SearchParse, NestingBound) {
  auto parens = [](int n) { return std::string(n, '(') + "a" + std::string(n, ')'); };
  EXPECT_EQ(parsed(parens(kMaxNesting)), "a");
  EXPECT_EQ(parsed(parens(kMaxNesting + 1)), "BAD_QUERY");
  // About a million unclosed parentheses must hit the nesting bound, whose error has no detail
  // key, before the missing close is noticed.
  EXPECT_EQ(parsed(std::string(1 << 20, '(')), "BAD_QUERY");

  std::string mixed = "b";
  // Each " -(" uses up two levels, one for the exclusion and one for the parenthesis, so half the
  // bound in rounds is enough to reach it.
  for (int i = 0; i < kMaxNesting / 2; ++i) mixed += " -(c";
  mixed += std::string(kMaxNesting / 2, ')');
  EXPECT_TRUE(parsed(mixed).starts_with("And(b, Not(And(c, Not(And(c, ")) << parsed(mixed).substr(0, 40);
  // Cutting off the leading "b " lets the old exclusions sit inside one more "-(", which takes the
  // nesting past the bound.
  EXPECT_EQ(parsed("b -(" + mixed.substr(2) + ")"), "BAD_QUERY");

  // The deepest tree the parser gives passes every walk.
  std::string deep = "a";
  // Each round adds one parenthesis but two tree levels, an Or over an And, with the older tree
  // always as first child.
  for (int i = 0; i < kMaxNesting; ++i) deep = "(" + deep + " b | c)";
  Result<Query> q = parse(deep + " d | e");
  ASSERT_TRUE(q) << coded(q);
  int depth = 0;
  // Following first children counts the leaf, two levels for each round and two for the outer " d
  // | e", which is 2 * kMaxNesting + 3.
  for (const Node* n = &*q->node; n; n = n->kids.empty() ? nullptr : &n->kids[0]) ++depth;
  EXPECT_EQ(depth, kMaxDepth);
  // Neither "c" nor "e" is in the text, so only the path down to the innermost "a" can make this
  // true.
  Result<bool> hit = q->matches_text("a b d");
  ASSERT_TRUE(hit) << coded(hit);
  EXPECT_TRUE(*hit);
  EXPECT_EQ(positives(*q->node).size(), 2u * kMaxNesting + 3);
}

TEST(SearchParse, LongFlatQueries) {
  std::string words;
  // A bar follows each i divisible by 3, from 0 to 199998. These 66667 bars separate 66668
  // branches, the last one ending in "z".
  for (int i = 0; i < 200000; ++i) words += "w" + std::to_string(i % 97) + (i % 3 ? " " : " | ");
  Result<Query> q = parse(words + "z");
  ASSERT_TRUE(q) << coded(q);
  EXPECT_EQ(q->node->kind, Node::Kind::Or);
  EXPECT_EQ(q->node->kids.size(), 66668u);
}

TEST(SearchCheck, OnlyExclusionsTopDown) {
  const Node a = Node::leaf(Node::Kind::Word, "a");
  const Node not_b = Node::not_(Node::leaf(Node::Kind::Word, "b"));
  EXPECT_EQ(coded(check_not_only(a)), "<ok>");
  EXPECT_EQ(coded(check_not_only(not_b)), "BAD_QUERY.only_exclusions");
  EXPECT_EQ(coded(check_not_only(Node::group(Node::Kind::And, {a, not_b}))), "<ok>");
  EXPECT_EQ(coded(check_not_only(Node::group(Node::Kind::And, {not_b, not_b}))), "BAD_QUERY.only_exclusions");
  EXPECT_EQ(coded(check_not_only(Node::group(Node::Kind::Or, {a, not_b}))), "BAD_QUERY.only_exclusions");
  // The inside of an exclusion is never checked.
  EXPECT_EQ(coded(check_not_only(Node::group(Node::Kind::And, {a, Node::not_(not_b)}))), "<ok>");

  Node chain = a;
  // One leaf under kMaxDepth groups is kMaxDepth + 1 levels, just one too many.
  for (int i = 0; i < kMaxDepth; ++i) chain = Node::group(Node::Kind::And, {chain, a});
  EXPECT_EQ(coded(check_not_only(chain)), "BAD_QUERY");
  // The chain has kMaxDepth + 1 leaves, and the two on the lowest level are dropped.
  EXPECT_EQ(positives(chain).size(), static_cast<size_t>(kMaxDepth - 1));  // the deepest leaves are cut
}

TEST(SearchLex, Tokens) {
  using K = Tok::Kind;
  // "&" yields no token, since joining by And is the default. Filter keys come out in lower case,
  // and the lexer passes "x" as a kind because values are not judged here.
  std::vector<Tok> t = lex("a (\"b c\" | Kind:x) -d e-f OR NOT realm:\"x y\"z & ODER");
  std::vector<Tok> want = {
      {K::Word, "a", ""},       {K::Open, "", ""},      {K::Phrase, "b c", ""}, {K::Or, "", ""},
      {K::Filter, "x", "kind"}, {K::Close, "", ""},     {K::Not, "", ""},       {K::Word, "d", ""},
      {K::Word, "e-f", ""},     {K::Or, "", ""},        {K::Not, "", ""},       {K::Filter, "x y", "realm"},
      {K::Word, "z", ""},       {K::Or, "", ""},
  };
  EXPECT_EQ(t, want);
}

// Random token soup: every query that parses prints back to text that
// parses to the same tree; trees keep their shape rules.
TEST(SearchParse, PrintedTreeParsesToItself) {
  const std::vector<std::string> parts = {
      "a", "b", "Wörld", "東京", "東", "한국", "nummer*", "*num", "*x*", "fo*o", "a-b", "a|b", "-", "-", "-",
      "\"b c\"", "\u201Ex y\u201C", "\"", "OR", "|", "NOT", "NICHT", "(", "(", ")", ")", "AND", "&",
      "realm:1", "kind:name", "note:x", "*", "x:", ":", "*-", "ODER", "\"(\"", "é",
  };
  // The standard fixes the output of mt19937, and plain remainders avoid the library-dependent
  // distributions, so a failing round can be repeated anywhere.
  std::mt19937 rng(20240611);
  int parsed_ok = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      text += parts[rng() % parts.size()];
      // About a quarter of the parts are glued to the next one, which produces mixed tokens; one
      // separator in five is a no-break space.
      if (rng() % 4) text += rng() % 5 ? " " : "\u00A0";
    }
    Result<Query> q = parse(text);
    if (!q || !q->node) continue;
    ++parsed_ok;
    // The printed text carries the tree only, so filters of the first query are not compared.
    const std::string printed = to_query(*q->node);
    Result<Query> again = parse(printed);
    ASSERT_TRUE(again) << text << " -> " << printed << ": " << coded(again);
    ASSERT_EQ(show(again->node), show(q->node)) << text << " -> " << printed;
    ASSERT_EQ(again->node, q->node);
    // And and Or never hold fewer than two children, Not exactly one.
    std::vector<const Node*> todo = {&*q->node};
    while (!todo.empty()) {
      const Node* x = todo.back();
      todo.pop_back();
      if (x->kind == Node::Kind::And || x->kind == Node::Kind::Or) {
        ASSERT_GE(x->kids.size(), 2u) << text;
      } else if (x->kind == Node::Kind::Not) {
        ASSERT_EQ(x->kids.size(), 1u) << text;
      } else {
        ASSERT_FALSE(x->text.empty()) << text;
      }
      for (const Node& k : x->kids) todo.push_back(&k);
    }
  }
  // Guards against the loop passing emptily because nearly all mixes were refused or had no tree.
  EXPECT_GT(parsed_ok, 4000);
}

TEST(SearchQuery, MarksAndTerms) {
  Result<Query> q = parse("a \"b c\" -d e* a *e \"b c\" e");
  ASSERT_TRUE(q);
  // Marks are unique by text in order of first appearance, whereas terms are unique by text and
  // kind, so "e" is one mark but three terms. The excluded "d" is in neither.
  EXPECT_EQ(q->marks(), (std::vector<std::string>{"a", "b c", "e"}));
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(q->terms(), (std::vector<P>{{"a", "word"}, {"b c", "phrase"}, {"e", "prefix"}, {"e", "part"}, {"e", "word"}}));

  q = parse("kind:name");
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->marks().empty());
  EXPECT_TRUE(q->terms().empty());

  // A tree whose root is an exclusion has no positive leaf.
  Query bare{Node::not_(Node::leaf(Node::Kind::Word, "x")), {}};
  EXPECT_TRUE(bare.marks().empty());
}

}  // namespace
}  // namespace orvalin::store::search
