/*
 * Checks the tokenizer by rendering its token list as one short text and comparing that with the
 * wanted text. toks does the rendering and check_tokens runs a table of cases through it; most
 * texts that must fail are compared the same way, because an error is rendered as text too. The
 * bracket limit and the two offset helpers are also tested by direct calls.
 */
#include "engine/math/mathexpr_tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/math/mathexpr_testutil.h"

namespace orvdb::mathexpr {
namespace {

using testutil::kInvalid;
using testutil::TextCase;

// The token list as one text: names bare, integers as #value, Float as F,
// strings as S or fS, operators quoted, End as $.
std::string toks(std::string_view text) {
  auto r = tokenize(text);
  // The "error: " prefix lets one table hold texts that pass and texts that fail; kInvalid has to
  // carry it to match.
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const Tok& t : *r) {
    if (!out.empty()) out += ' ';
    switch (t.kind) {
      case Tok::Name: out += t.text; break;
      case Tok::Int: out += "#" + t.value.to_string(); break;
      case Tok::Float: out += "F"; break;
      case Tok::Str: out += t.formatted ? "fS" : "S"; break;
      case Tok::Op: out += "'" + t.text + "'"; break;
      case Tok::End: out += "$"; break;
    }
  }
  return out;
}

void check_tokens(const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) EXPECT_EQ(toks(c.text), c.want) << "text: " << c.text;
}

TEST(MathTokens, Numbers) {
  // "0x1for" gives 31 because the hex digits run on through the f: 0x1f, then the name "or".
  // "1..x" takes the first dot into the Float "1." and leaves the second as an operator.
  check_tokens({
      {"2**3", "#2 '**' #3 $"},
      {"1_000", "#1000 $"},
      {"0x_ff", "#255 $"},
      {"0XfF", "#255 $"},
      {"0o17 0B101", "#15 #5 $"},
      {"000", "#0 $"},
      {"0_0", "#0 $"},
      {"123456789012345678901234567890", "#123456789012345678901234567890 $"},
      {"0x1_0000_0000_0000_0000", "#18446744073709551616 $"},
      {"1e5 1. .5 1.e5 2j 1E+5 1_0.2_5e-1_0J 09.5", "F F F F F F F F $"},
      {"1else", "#1 else $"},
      {"1if x", "#1 if x $"},
      {"0x1for", "#31 or $"},
      {"1 .x", "#1 '.' x $"},
      {"1..x", "F '.' x $"},
  });
  // A keyword may follow a number only as a whole word, so "1ifx" fails where "1if x" passes.
  for (const char* bad : {"1__0", "1_", "1_.5", "1._5", "0x", "0b2", "0b12", "0o8", "007", "0_7", "1e", "1x", "1ifx",
                          "0x_", "0x__1", "0xg", "1.5_", "1e5_", "1_e5", "1_j", "1.5_j", "0b1_", "1elsex", "1.0x"})
    EXPECT_EQ(toks(bad), kInvalid) << "text: " << bad;
}

TEST(MathTokens, NamesAndStrings) {
  // Letters that form no string prefix become a Name in front of the string, as in "bx'a'".
  // Adjacent strings stay separate tokens.
  check_tokens({
      {"abc _x x1 Not", "abc _x x1 Not $"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9 $"},  // été
      {"rb'a' F'{x}' bu'x' Rf\"x\"", "S fS S fS $"},
      {"'a' 'b'", "S S $"},
      {"'it''s'", "S S $"},
      {"'a\\'b' \"q\\\"\"", "S S $"},
      {"'''a\nb''' \"\"\"x\"\"\"", "S S $"},
      {"'' \"\"", "S S $"},
      {"br", "br $"},
      {"bx'a'", "bx S $"},
      {"rbu'a'", "rbu S $"},
      {"'a\\\nb'", "S $"},
  });
  for (const char* bad : {"'abc", "'a\nb'", "'''abc''", "\"abc", "'a\\'"}) EXPECT_EQ(toks(bad), kInvalid) << bad;
  // U+FB01 (the "fi" ligature) and a fullwidth letter change under NFKC.
  EXPECT_EQ(toks("\xef\xac\x81x"),
            "error: identifier '\xef\xac\x81x' is not NFKC-normalized (Python normalizes identifiers; please use the "
            "normalized form)");
  EXPECT_EQ(toks("a\xef\xbd\x81"),
            "error: identifier 'a\xef\xbd\x81' is not NFKC-normalized (Python normalizes identifiers; please use the "
            "normalized form)");
}

TEST(MathTokens, CommentsAndLineBreaks) {
  // Outside brackets a line break ends the expression, and only white space and comments may
  // follow it; inside brackets it is skipped. The no-break space passes after such a break but
  // fails between two names on one line.
  check_tokens({
      {"x\n# comment", "x $"},
      {"x\n   ", "x $"},
      {"x\r\n\t\f  \r\n", "x $"},
      {"x # c", "x $"},
      {"x #", "x $"},
      {"x\n  # c\n\n", "x $"},
      {"x\n\xe3\x80\x80\xc2\xa0", "x $"},  // ideographic and no-break space
      {"x\r", "x $"},
      {"(x\n+1)", "'(' x '+' #1 ')' $"},
      {"(x # c\n+1)", "'(' x '+' #1 ')' $"},
      {"x\\\n+1", "x '+' #1 $"},
      {"x\n)", kInvalid},
      {")\n(", kInvalid},
      {"x\ny", kInvalid},
      {"x\n\x0b#c", kInvalid},
      {"x\ry", kInvalid},
      {"x\n \xff", kInvalid},
      {"x\\ y", kInvalid},
      {"x\\", kInvalid},
      {"x\x0by", kInvalid},
      {"x\xc2\xa0y", kInvalid},
      {"x $", kInvalid},
      {"x!", kInvalid},
      {"a;b", kInvalid},
      {"?", kInvalid},
      {"\xff", kInvalid},
      {"'\xff'", "S $"},
      {"x # \xff", "x $"},
  });
}

TEST(MathTokens, Operators) {
  // The longest operator wins: "**=" is one token, while ".." falls back to two single dots.
  check_tokens({
      {"a:=1", "a ':=' #1 $"},
      {"x->y", "x '->' y $"},
      {"x+=1", "x '+=' #1 $"},
      {"a**=b//=c>>=d<<=e", "a '**=' b '//=' c '>>=' d '<<=' e $"},
      {"...", "'...' $"},
      {"..", "'.' '.' $"},
      {"a<=b>=c==d!=e<f>g", "a '<=' b '>=' c '==' d '!=' e '<' f '>' g $"},
      {"~a@b%c&d|e^f", "'~' a '@' b '%' c '&' d '|' e '^' f $"},
      {"{[(,:.=)]}", "'{' '[' '(' ',' ':' '.' '=' ')' ']' '}' $"},
      {"", "$"},
  });
}

TEST(MathTokens, BracketLimit) {
  auto open200 = tokenize(std::string(200, '('));
  ASSERT_TRUE(open200);
  EXPECT_EQ(open200->size(), 201u);
  EXPECT_EQ(toks(std::string(201, '(')), "error: too many nested parentheses (<unknown>, line 1)");
  // All bracket kinds share one counter: 100 + 101 = 201 is one too many.
  EXPECT_EQ(toks(std::string(100, '{') + std::string(101, '[')), "error: too many nested parentheses (<unknown>, line 1)");
  // Closing brackets are not matched here; the counter may go negative and
  // then a line break still ends the expression.
  EXPECT_EQ(toks(")("), "')' '(' $");
  EXPECT_EQ(toks(")\n"), "')' $");
  std::string balanced;
  // 300 pairs in a row never nest deeper than one, so this shows that the limit counts open
  // brackets, not brackets seen.
  for (int i = 0; i < 300; ++i) balanced += "()";
  EXPECT_NE(toks(balanced).rfind("error", 0), 0u);
}

TEST(MathTokens, Helpers) {
  const std::string s = "'ab' \"\"\"x\"\"y\"\"\" 'c\\'d'";
  EXPECT_EQ(*skip_string(s.data(), s.size(), 0), 4u);
  // The triple-quoted string covers offsets 5 to 14; the two quotes after x do not close it.
  EXPECT_EQ(*skip_string(s.data(), s.size(), 5), 15u);
  EXPECT_EQ(*skip_string(s.data(), s.size(), 16), s.size());
  // Length 3 cuts off the closing quote at offset 3.
  EXPECT_FALSE(skip_string(s.data(), 3, 0));
  const std::string n = "1if 1ifx 1x 1";
  EXPECT_TRUE(number_end_ok(n.data(), n.size(), 1));
  EXPECT_FALSE(number_end_ok(n.data(), n.size(), 5));
  EXPECT_FALSE(number_end_ok(n.data(), n.size(), 10));
  EXPECT_TRUE(number_end_ok(n.data(), n.size(), n.size()));
  EXPECT_TRUE(number_end_ok(n.data(), n.size(), 3));
}

}  // namespace
}  // namespace orvdb::mathexpr
