/*
 * Tests the path from an expression text to its value: compile trims and checks the text and
 * names, and yields a fast form, which fast_eval runs on int64 arguments under a bit limit.
 * Helpers turn errors and fast forms into strings for table tests, and generated nests probe the
 * depth limits. Constant folding is checked against a plain bisection over the bit limit. The last
 * part generates random texts, writes the results as JSON lines and lets Python scripts compare
 * them with their own. Small helpers for sides and integer ranges are tested in between.
 */
#include "engine/math/mathexpr.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/math/mathexpr_testutil.h"
#include "testing/testing.h"

namespace orvdb::mathexpr {
namespace {

using testutil::fast;
using testutil::infix;

using Names = std::vector<std::string>;

// Success returns the word "compiled", so accepted and refused texts can be compared in the same
// way. Each refusal must also have the MathSyntax kind.
std::string compile_error(std::string_view text, const Names& params) {
  auto m = MathExpression::compile(text, params);
  if (m) return "compiled";
  EXPECT_EQ(m.error().kind(), error::Kind::MathSyntax) << text;
  return m.error().to_string();
}

// With the default names, $0 in the result stands for x and $1 for y.
std::string fast_of(std::string_view text, const Names& params = {"x", "y"}) {
  auto m = MathExpression::compile(text, params);
  if (!m) return "error: " + m.error().message();
  return fast(m->fast);
}

// Nested calls, each level adding nine tree levels: or, and, a comparison,
// the five operator levels and the call.
std::string nine_level_nest(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "x or x and x < x | x & x << x + x * abs(";
  s += "x";
  s += std::string(static_cast<size_t>(levels), ')');
  return s;
}

// The same with allowed operators only, six tree levels per call: 166 of
// them make a tree 997 levels deep that compiles.
std::string six_level_nest(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "x or x and x < x + x * abs(";
  s += "-x";
  s += std::string(static_cast<size_t>(levels), ')');
  return s;
}

TEST(MathCompile, TrimsTextAndNames) {
  // Both the text and the parameter names are trimmed, and the result keeps the trimmed forms.
  auto m = MathExpression::compile("  x + 1  ", {" x "});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->source, "x + 1");
  EXPECT_EQ(m->params, Names{"x"});
  // Python's white space, the separators U+001C..U+001F included.
  m = MathExpression::compile("\x1c\t\xe3\x80\x80x ^ 2\n\r\x0b", {"x\xc2\xa0"});
  ASSERT_TRUE(m);
  // The source keeps the ^ as written, while the fast form treats it as a power.
  EXPECT_EQ(m->source, "x ^ 2");
  EXPECT_EQ(fast(m->fast), "Bin(Pow, $0, 2)");
}

TEST(MathCompile, Messages) {
  struct Case {
    std::string text;
    Names params;
    std::string want;
  };
  const Names xy = {"x", "y"};
  // The rows follow the checks from the outside in: empty text, parameter names, tokens, nesting,
  // syntax, tree depth, then the elements that are parsed but not allowed.
  const std::vector<Case> cases = {
      {"   ", {}, "empty mathematical expression"},
      {"x", {}, "at least one parameter is required"},
      {"x", {"x", "x"}, "parameters must be unique"},
      {"x", {"x", " x"}, "parameters must be unique"},
      {"x", {"_x"}, "invalid parameter name '_x'"},
      {"x", {"1a"}, "invalid parameter name '1a'"},
      {"x", {"x", ""}, "invalid parameter name ''"},
      {"x", {"a-b"}, "invalid parameter name 'a-b'"},
      {"x", {"\xef\xac\x81x"}, "parameter name '\xef\xac\x81x' is not NFKC-normalized (please use the normalized form)"},
      {"x", {"abs"}, "parameter name 'abs' collides with a math function"},
      {"x", {"x", "lcm"}, "parameter name 'lcm' collides with a math function"},
      {"x $", xy, "invalid syntax (<unknown>, line 1)"},
      {std::string(201, '(') + "x", xy, "too many nested parentheses (<unknown>, line 1)"},
      {"\xef\xac\x81", xy,
       "identifier '\xef\xac\x81' is not NFKC-normalized (Python normalizes identifiers; please use the normalized form)"},
      {"- " + std::string(400, '-') + "x", xy, "expression too deeply nested (more than 200 levels)"},
      {"x y", xy, "invalid syntax (<unknown>, line 1)"},
      {"a:=1", {"a"}, "invalid syntax (<unknown>, line 1)"},
      {"x->y", xy, "invalid syntax (<unknown>, line 1)"},
      {"x+=1", xy, "invalid syntax (<unknown>, line 1)"},
      {"x not y", xy, "invalid syntax (<unknown>, line 1)"},
      {"x)", xy, "invalid syntax (<unknown>, line 1)"},
      {nine_level_nest(112), {"q"}, "expression too complex (syntax tree deeper than 1000 levels)"},
      {"x / 2", xy, "syntax element Div is not allowed"},
      {"x << 1", xy, "syntax element LShift is not allowed"},
      {"x >> 1", xy, "syntax element RShift is not allowed"},
      {"x | 1", xy, "syntax element BitOr is not allowed"},
      {"x & 1", xy, "syntax element BitAnd is not allowed"},
      {"x @ 1", xy, "syntax element MatMult is not allowed"},
      {"~x", xy, "syntax element Invert is not allowed"},
      {"x in y", xy, "syntax element In is not allowed"},
      {"x not in y", xy, "syntax element NotIn is not allowed"},
      {"x is y", xy, "syntax element Is is not allowed"},
      {"x is not y", xy, "syntax element IsNot is not allowed"},
      {"x.y", xy, "syntax element Attribute is not allowed"},
      {"x[0]", xy, "syntax element Subscript is not allowed"},
      {"1, 2", xy, "syntax element Tuple is not allowed"},
      {"x,", xy, "syntax element Tuple is not allowed"},
      {"x if x else 1", xy, "syntax element IfExp is not allowed"},
      {"lambda: x", xy, "syntax element Lambda is not allowed"},
      {"[x]", xy, "syntax element List is not allowed"},
      {"{x: 1}", xy, "syntax element Dict is not allowed"},
      {"f'{x}'", xy, "syntax element JoinedStr is not allowed"},
      {"await x", xy, "syntax element Await is not allowed"},
      {"(yield x)", xy, "syntax element Yield is not allowed"},
      {"abs(*x)", xy, "syntax element Starred is not allowed"},
      {"min(x for x in y)", xy, "syntax element GeneratorExp is not allowed"},
      {"y", {"x"}, "unknown name 'y'"},
      {"if", {"if"}, "invalid syntax (<unknown>, line 1)"},  // a keyword passes as a name, not in the text
      {"f(x)", xy, "only approved mathematical functions are allowed"},
      {"x(1)", xy, "only approved mathematical functions are allowed"},
      {"abs(x)(1)", xy, "only approved mathematical functions are allowed"},
      {"abs(x=1)", xy, "keyword arguments are not allowed"},
      {"max(x, **y)", xy, "keyword arguments are not allowed"},
      // Depth first: the first failure in walking order wins.
      {"y / 2", {"x"}, "unknown name 'y'"},
      {"x / y", {"x"}, "syntax element Div is not allowed"},
      {"~y", {"x"}, "syntax element Invert is not allowed"},
      {"x < y in z", {"x"}, "syntax element In is not allowed"},
      {"abs(y=z)", {"x"}, "keyword arguments are not allowed"},
      {"x + (1, y)", {"x"}, "syntax element Tuple is not allowed"},
  };
  // Each row goes through compile_error, so the error kind is checked together with the message.
  for (const Case& c : cases) EXPECT_EQ(compile_error(c.text, c.params), c.want) << c.text;
  // 111 nests make 9 * 111 = 999 levels above the innermost x and pass the depth check, so the
  // first refused operator is reported instead. With 112 nests, as in the table, there are already
  // 1008.
  EXPECT_EQ(compile_error(nine_level_nest(111), {"x"}), "syntax element BitOr is not allowed");
  EXPECT_EQ(compile_error(six_level_nest(166), {"x"}), "compiled");
  // 167 nests give 6 * 167 = 1002 levels, over the limit of 1000, while 166 give 996 plus the
  // innermost part.
  EXPECT_EQ(compile_error(six_level_nest(167), {"x"}), "expression too complex (syntax tree deeper than 1000 levels)");
  // Parentheses add no tree levels. 200 of them are the most that pass; the table shows 201 being
  // refused.
  EXPECT_EQ(compile_error(std::string(200, '(') + "x" + std::string(200, ')'), {"x"}), "compiled");
  // Some of these compile without having a fast form, such as 'a', None and lcm(x, 2).
  for (const char* ok : {"1.5 * x", "'a'", "None", "...", "lcm(x, 2)", "abs", "x ^ 2", "True or not False",
                         "0o7 + 0b1 + 0x_f", "x\n# note"})
    EXPECT_EQ(compile_error(ok, {"x"}), "compiled") << ok;
  // The length bound counts the trimmed text; the checks of the names come
  // first.
  const std::string longest = "x" + std::string(kMaxSourceBytes - 3, ' ') + "+1";
  // The first byte is replaced by two, so this text is one byte over the bound.
  const std::string too_long = "x " + longest.substr(1);
  // The white space around the text is removed before its length is measured, so this one still
  // fits.
  EXPECT_EQ(compile_error(" \t" + longest + "\n", {"x"}), "compiled");
  EXPECT_EQ(compile_error(too_long, {"x"}), "expression too long (more than 262144 bytes)");
  // A literal of four million digits is refused for its length, whatever its value.
  EXPECT_EQ(compile_error(std::string(4 << 20, '1'), {"x"}), "expression too long (more than 262144 bytes)");
  EXPECT_EQ(compile_error(too_long, {"abs"}), "parameter name 'abs' collides with a math function");
}

// Folding keeps at most kFoldBudgetBits of big constants: a text of many
// 65536-bit powers holds the first ones folded and computes the others at
// evaluation, with the values a fully folded form gives.
TEST(MathCompile, FoldedConstantsStayWithinTheirBudget) {
  constexpr int kTerms = 200;
  constexpr uint64_t kHeld = kFoldBudgetBits / 65536;  // 2^65535 takes 65536 bits
  // The leading x * 0 is not constant, so the sum cannot be folded from the left and each power
  // stays a separate term.
  std::string text = "x * 0";
  for (int i = 0; i < kTerms; ++i) text += " + 2 ** 65535";
  auto m = MathExpression::compile(text, {"x"});
  ASSERT_TRUE(m) << m.error().to_string();
  ASSERT_EQ(m->fast.kind, FNode::Chain);
  // One child for x * 0 and one for each power.
  ASSERT_EQ(m->fast.kids.size(), kTerms + 1u);
  uint64_t consts = 0, bins = 0;
  for (const FNode& k : m->fast.kids) {
    // The comparisons add 0 or 1. The first child is a Chain and counts for neither sum.
    consts += k.kind == FNode::Const;
    bins += k.kind == FNode::Bin;
  }
  EXPECT_EQ(consts, kHeld);
  EXPECT_EQ(bins, kTerms - kHeld);
  // The same form with every power folded answers alike under every limit.
  FNode whole = m->fast;
  // Each term is folded by itself here, so no shared budget stops the later powers from becoming
  // constants.
  for (FNode& k : whole.kids) k = fold(std::move(k));
  const int64_t one[] = {1};
  // The limits lie around two sizes: a single power has 65536 bits, and the sum 200 * 2^65535 has
  // 65535 + 8 = 65543, since 200 takes 8 bits.
  for (uint64_t limit : {64, 65535, 65536, 65542, 65543, 65544, 70000}) {
    auto a = fast_eval(m->fast, one, limit);
    auto b = fast_eval(whole, one, limit);
    ASSERT_EQ(a.has_value(), b.has_value()) << limit;
    if (a) {
      EXPECT_EQ(*a, *b) << limit;
    }
  }
  auto got = fast_eval(m->fast, one, 70000);
  ASSERT_TRUE(got);
  // The x * 0 term adds nothing, so the value is the number of terms times the power.
  EXPECT_EQ(F64v::big(*got), BigInt(1).shl(65535) * BigInt(kTerms));
  // A long chain of folds holds one constant at a time and folds whole.
  std::string sums = "2 ** 65000";
  for (int i = 0; i < 1000; ++i) sums += " + 2 ** 64000";
  auto s = MathExpression::compile(sums, {"x"});
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->fast.kind, FNode::Const);
}

TEST(MathCompile, FastForms) {
  struct Case {
    const char* text;
    std::string want;
  };
  // The number after "need" is the lowest bit limit at which the constant may be used; it covers
  // the operands too, so 2**64 - 2**64 is 0 with need 66. Only a constant start of a chain is
  // folded: 2 * 3 * x begins with 6, but x * 2 * 3 stays as it is. A step without a value, such as
  // 1 // 0, stays in the form and ends the folding there.
  const std::vector<Case> cases = {
      {"x ^ 2", "Bin(Pow, $0, 2)"},
      {"2 ^ 3", "Const(8 need 0)"},
      {"2 * 3 * x", "Chain(Const(6 need 0), Mult $0)"},
      {"x * 2 * 3", "Chain($0, Mult 2, Mult 3)"},
      {"1 + 2 + x + 3 + 4", "Chain(Const(3 need 0), Add $0, Add 3, Add 4)"},
      {"2 ** 100", "Const(Big 1267650600228229401496703205376 need 101)"},
      {"2**64 * y", "Chain(Const(Big 18446744073709551616 need 65), Mult $1)"},
      {"2**64 - 2**64", "Const(0 need 66)"},
      {"(2**64)**0", "Const(1 need 65)"},
      {"9223372036854775807 + 1", "Const(Big 9223372036854775808 need 64)"},
      {"18446744073709551616 // 2", "Const(Big 9223372036854775808 need 65)"},
      {"-9223372036854775808 // -1", "Chain(Neg(Big 9223372036854775808), FloorDiv Neg(1))"},
      {"1 // 0", "Chain(1, FloorDiv 0)"},
      {"1 // 0 + 2 + 3", "Chain(Chain(1, FloorDiv 0), Add 2, Add 3)"},
      {"2 ** 3 ** 2", "Const(512 need 0)"},
      {"3 ** 2 ** 50", "Bin(Pow, 3, Const(1125899906842624 need 0))"},
      {"(2 ** 40000) * (2 ** 40000)", "Chain(Const(Big " + BigInt(1).shl(40000).to_string() + " need 40001), Mult Const(Big " +
                                          BigInt(1).shl(40000).to_string() + " need 40001))"},
      {"True + 1", "Chain(True, Add 1)"},
      {"1.5 * x", "Chain(NoFast, Mult $0)"},
      {"'a'", "NoFast"},
      {"None", "NoFast"},
      {"lcm(x, 2)", "NoFast"},
      {"abs", "NoFast"},
      {"-(2**64)", "Neg(Const(Big 18446744073709551616 need 65))"},
      {"+x", "Pos($0)"},
      {"x < 2 and not y", "And(Cmp($0, Lt 2), Not($1))"},
      {"x <= y != 3 or False", "Or(Cmp($0, LtE $1, NotEq 3), False)"},
      {"min(x, y, 2**64)", "min($0, $1, Const(Big 18446744073709551616 need 65))"},
      {"abs(x) + isqrt(y) + gcd() + max(1)", "Chain(abs($0), Add isqrt($1), Add gcd(), Add max(1))"},
  };
  for (const Case& c : cases) EXPECT_EQ(fast_of(c.text), c.want) << c.text;
}

// The needed bit limit by the bisection the closed form replaces.
uint64_t bisect_need(const FNode& bin) {
  // Requires that the evaluation succeeds at kFoldBits and that a limit which works keeps working
  // when raised. Limits below low are known to fail. With a need of 3 and a high of 8, mid 4
  // works, 2 fails and 3 works with low equal to mid, so 3 is returned.
  uint64_t low = 0, high = kFoldBits;
  for (;;) {
    uint64_t mid = low + (high - low) / 2;
    if (!fast_eval(bin, {}, mid)) {
      low = mid + 1;
      // When low reaches high, the answer is known without another evaluation, since high is
      // either the last limit that worked or the assumed upper end.
      if (low >= high) return low;
    } else {
      if (low == mid) return low;
      high = mid;
    }
  }
}

TEST(MathCompile, NeededBitsMatchBisection) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(7);
  // Returns a number from 0 to n - 1, so n must not be 0.
  auto pick = [&](uint64_t n) { return static_cast<size_t>(rng() % n); };
  // Constant operands: 64-bit literals (small, near the ends), big
  // literals, and folded constants with needs of their own.
  auto operand = [&]() {
    FNode n;
    // Cases 2 and 3 both reach the default, so about half of the operands are folded constants.
    switch (pick(4)) {
      case 0: {
        const int64_t edges[] = {0, 1, -1, 2, -2, 3, 7, 62, 63, 64, 65, INT64_MAX, INT64_MIN, INT64_MIN + 1,
                                 INT64_MAX - 1, int64_t{1} << 32, (int64_t{1} << 31) + 5, -(int64_t{1} << 62)};
        n.kind = FNode::Int;
        // The shift by 0 to 63 bits spreads the random values over all magnitudes and keeps their
        // sign.
        n.i = pick(2) ? edges[pick(std::size(edges))] : static_cast<int64_t>(rng()) >> pick(64);
        return n;
      }
      case 1:
        n.kind = FNode::Big;
        // The magnitude is at least 2^64, so the value cannot be a 64-bit integer with either
        // sign.
        n.value = F64v::big_raw(BigInt(1).shl(static_cast<unsigned>(64 + pick(300))) + BigInt(static_cast<int64_t>(pick(5))));
        if (pick(2)) n.value = F64v::big_raw(-n.value.as_big());
        return n;
      default: {
        n.kind = FNode::Const;
        // Two thirds of the constants stay below 70 bits, near the border between 64-bit and big
        // values; the others reach up to 1999.
        const size_t bits = pick(3) ? pick(70) : pick(2000);
        BigInt v = BigInt(1).shl(static_cast<unsigned>(bits)) - BigInt(static_cast<int64_t>(pick(3)));
        if (pick(2)) v = -v;
        n.value = F64v::norm(std::move(v));
        // A need above the value's own length imitates a constant whose calculation took more bits
        // than its result. The fold has to carry it over into its own need.
        n.need = pick(2) ? 0 : n.value.bit_length() + pick(3);
        return n;
      }
    }
  };
  const BinK kinds[] = {BinK::Add, BinK::Sub, BinK::Mult, BinK::Mod, BinK::FloorDiv, BinK::Pow};
  int folded = 0;
  for (int i = 0; i < 3000; ++i) {
    FNode bin(FNode::Bin);
    bin.op = static_cast<uint8_t>(kinds[pick(6)]);
    bin.kids.push_back(operand());
    bin.kids.push_back(operand());
    // The comma keeps both assignments under the if. Two thirds of the powers get an exponent
    // below 3000, as the general operands would often give a power too big to fold.
    if (static_cast<BinK>(bin.op) == BinK::Pow && pick(3)) bin.kids[1] = FNode(FNode::Int), bin.kids[1].i = pick(3000);
    // bin is passed as a copy, because the unfolded form is evaluated again below.
    FNode f = fold(bin);
    if (f.kind != FNode::Const) {
      // An operation may stay unfolded only if it has no value at the largest folding limit
      // either.
      EXPECT_FALSE(fast_eval(bin, {}, kFoldBits)) << fast(bin);
      continue;
    }
    ++folded;
    // Stops at the first difference, and the message shows the operation behind it.
    ASSERT_EQ(f.need, bisect_need(bin)) << fast(bin);
    EXPECT_EQ(f.value, *fast_eval(bin, {}, kFoldBits));
  }
  // Makes sure the loop did not mostly take the unfolded path, where the needs are not compared.
  EXPECT_GT(folded, 1000);
}

TEST(MathCompile, DeepestInputsOnSmallStack) {
  // 200 nested calls use up the bracket limit.
  std::string calls;
  for (int i = 0; i < 200; ++i) calls += "max(x, ";
  calls += "x" + std::string(200, ')');
  std::string mixed;  // every counted level used
  // 100 parentheses and 100 signs or "not" make 201 counted levels with the top expression.
  for (int i = 0; i < 100; ++i) mixed += i % 2 ? "(not " : "(-";
  mixed += "x" + std::string(100, ')');
  // Every level evaluated: "0 or" does not stop, and the innermost value
  // rises through all 995 levels (the Bool of a comparison then makes the
  // next abs yield no value).
  std::string evaluated;
  // Each round adds five tree levels: or, comparison, sum, product and call. 199 rounds give the
  // 995.
  for (int i = 0; i < 199; ++i) evaluated += "0 or x < x + x * abs(";
  evaluated += "x" + std::string(199, ')');
  std::string chained = "abs";  // 999 trailers: a tree 1000 levels deep that validation refuses
  for (int i = 0; i < 999; ++i) chained += "(x)";
  // Far beyond the depth limit, so it must be refused, and its tree freed, without recursion per
  // level.
  std::string too_deep = "f";
  for (int i = 0; i < 100000; ++i) too_deep += "()";
  ASSERT_TRUE(testutil::on_small_stack([&] {
    const int64_t one[] = {1};
    // The last text mixes 100 signs, a power and 98 more signs, so that the different recursions
    // add up in one stack.
    for (const std::string& text : {std::string(200, '(') + "x" + std::string(200, ')'), calls, mixed, six_level_nest(166),
                                    std::string(200, '-') + "x", std::string(100, '+') + "2**" + std::string(98, '-') + "x"}) {
      auto m = MathExpression::compile(text, {"x"});
      ASSERT_TRUE(m) << m.error().to_string() << " " << text.substr(0, 60);
      // Copying the expression, and destroying it at the end of the round, also has to fit the
      // small stack.
      MathExpression copy = *m;
      (void)fast_eval(copy.fast, one, 64);
    }
    auto deep = MathExpression::compile(evaluated, {"x"});
    ASSERT_TRUE(deep) << deep.error().to_string();
    // For x = 3 the innermost round is 0 or 3 < 3 + 3 * 3, which is True; the abs around it then
    // has no value, and neither has the whole.
    const int64_t three[] = {3};
    EXPECT_FALSE(fast_eval(deep->fast, three, 64));
    // The same round by itself shows that the missing value above comes from the nesting and not
    // from the operators.
    auto last = MathExpression::compile("0 or x < x + x * abs(x)", {"x"});
    EXPECT_EQ(testutil::value(*fast_eval(last->fast, three, 64)), "True");
    // This tree just passes the depth check, so the message comes from the check of the called
    // function.
    EXPECT_EQ(compile_error(chained, {"x"}), "only approved mathematical functions are allowed");
    EXPECT_EQ(compile_error(too_deep, {"x"}), "expression too complex (syntax tree deeper than 1000 levels)");
  }));
}

TEST(MathCompile, NormalizeSide) {
  struct Case {
    val::Val v;
    int want;  // -1: the error
  };
  // NL and NR count in all upper or all lower case only, without spaces. 0 and 1 are accepted as
  // bool, integer or float; other numbers, null and lists are errors.
  const std::vector<Case> cases = {
      {val::Val(false), 0}, {val::Val(true), 1},   {val::Val(0), 0},       {val::Val(1), 1},     {val::Val(0.0), 0},
      {val::Val(1.0), 1},   {val::Val("NL"), 0},   {val::Val("nl"), 0},    {val::Val("NR"), 1},  {val::Val("nr"), 1},
      {val::Val("Nr"), -1}, {val::Val("Nl"), -1},  {val::Val(" NL"), -1},  {val::Val(""), -1},   {val::Val(2), -1},
      {val::Val(-1), -1},   {val::Val(0.5), -1},   {val::Val(), -1},       {val::Val::list(), -1},
  };
  for (const Case& c : cases) {
    auto r = normalize_side(c.v);
    if (c.want < 0) {
      ASSERT_FALSE(r) << c.v.py_repr();
      EXPECT_EQ(r.error().kind(), error::Kind::MathDomain);
      EXPECT_EQ(r.error().to_string(), "side must be NL/NR or 0/1");
    } else {
      ASSERT_TRUE(r) << c.v.py_repr();
      EXPECT_EQ(*r, c.want) << c.v.py_repr();
    }
  }
  // dom builds an error of the same kind from a bare message.
  const error::Error e = dom("MATH_MAP fingerprint does not match");
  EXPECT_EQ(e.kind(), error::Kind::MathDomain);
  EXPECT_EQ(e.to_string(), "MATH_MAP fingerprint does not match");
}

TEST(MathCompile, Coalesce) {
  // Writes each closed range as (lo,hi), so the order and the bounds are compared together.
  auto show = [](std::vector<BigInt> in) {
    std::string s;
    for (const auto& [lo, hi] : coalesce(std::move(in))) s += "(" + lo.to_string() + "," + hi.to_string() + ")";
    return s;
  };
  // The input is unsorted and holds 3 twice; the run 3, 4, 5 becomes one range and 9 stands alone.
  EXPECT_EQ(show({5, 3, 4, 9, 3}), "(3,5)(9,9)");
  EXPECT_EQ(show({}), "");
  EXPECT_EQ(show({-1, 0, 1, 7}), "(-1,1)(7,7)");
  // The neighbours 2^100 and 2^100 + 1 must join as well, so the merging cannot rely on 64-bit
  // arithmetic.
  const BigInt big = BigInt(1).shl(100);
  EXPECT_EQ(show({big + BigInt(1), big, BigInt(INT64_MAX)}), "(9223372036854775807,9223372036854775807)(" +
                                                                 big.to_string() + "," + (big + BigInt(1)).to_string() + ")");
}

// ---- Differential tests against CPython -----------------------------------

// Writes JSON lines, runs a reference script of testing/data/mathexpr over
// them and expects it to find no mismatch.
void run_reference(const char* script, const std::vector<val::Val>& cases) {
  // The directory has to outlive the script run, which reads the file from it.
  orvtest::TempDir dir;
  const auto path = dir / "cases.jsonl";
  {
    // The inner scope closes the stream, so the file is complete before the script opens it.
    std::ofstream out(path);
    for (const val::Val& c : cases) out << *c.to_json() << "\n";
  }
  const std::string ref = orvtest::data_path(std::string("mathexpr/") + script).string();
  // An exit code of 0 is the only sign of success; the details of a mismatch go to stderr.
  EXPECT_EQ(orvtest::run_program({"python3", ref, path.string()}), 0) << script << " found mismatches (see stderr)";
}

// Source of random texts, argument values and bit limits. All draws come from one generator, so
// adding or removing a draw changes everything generated after it.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }

  // An integer literal in a random radix, with underscores between digits.
  std::string literal() {
    BigInt v;
    // The cases go from single digits to about 200 bits. Case 3 lies within one of a power from
    // 2^60 to 2^67, around the end of the 64-bit range.
    switch (pick(5)) {
      case 0: v = BigInt(static_cast<int64_t>(pick(10))); break;
      case 1: v = BigInt(static_cast<int64_t>(pick(1000))); break;
      case 2: v = BigInt::from_u64(rng_() >> pick(64)); break;
      case 3: v = BigInt(1).shl(static_cast<unsigned>(60 + pick(8))) + BigInt(static_cast<int64_t>(pick(3))) - BigInt(1); break;
      default: v = BigInt(1).shl(static_cast<unsigned>(pick(200))) + BigInt(static_cast<int64_t>(pick(1000))); break;
    }
    static const int radices[] = {10, 10, 16, 8, 2};
    const int radix = radices[pick(5)];
    // mpz_get_str needs room for a sign and the final zero byte on top of the digit count.
    std::string digits(mpz_sizeinbase(v.get(), radix) + 2, '\0');
    mpz_get_str(digits.data(), radix, v.get());
    // mpz_sizeinbase can be one too large, so the real length is taken from the written string.
    digits.resize(std::strlen(digits.c_str()));
    std::string out = radix == 16 ? (pick(2) ? "0x" : "0X") : radix == 8 ? "0o" : radix == 2 ? "0b" : "";
    // An underscore may follow the radix prefix, as in 0x_f, but may not start a decimal literal,
    // which would then be a name.
    if (radix != 10 && pick(3) == 0) out += "_";
    for (size_t i = 0; i < digits.size(); ++i) {
      // Never before the first digit, so it cannot double the underscore after the prefix.
      if (i > 0 && pick(6) == 0) out += "_";
      out += (radix == 16 && pick(2)) ? static_cast<char>(std::toupper(static_cast<unsigned char>(digits[i]))) : digits[i];
    }
    return out;
  }

  // An expression of the accepted language.
  std::string expr(int depth) {
    // At depth 0 only leaves are left, which ends the recursion; above that, one call in four
    // stops early.
    if (depth <= 0 || pick(4) == 0) {
      switch (pick(6)) {
        case 0:
        case 1: return literal();
        case 2: return pick(2) ? "True" : "False";
        default: return std::string(1, "xyz"[pick(3)]);
      }
    }
    // The last two entries are powers; the form without parentheses below draws from the first
    // five only.
    static const char* ops[] = {"+", "-", "*", "//", "%", "**", "^"};
    static const char* cmps[] = {"==", "!=", "<", "<=", ">", ">="};
    static const char* fns[] = {"abs", "isqrt", "gcd", "min", "max"};
    switch (pick(9)) {
      case 0:
      case 1:
      case 2: return "(" + expr(depth - 1) + " " + ops[pick(7)] + " " + expr(depth - 1) + ")";
      // Without parentheses the grouping is up to the parser, so precedence and associativity are
      // tested along with the values.
      case 3: return expr(depth - 1) + " " + ops[pick(5)] + " " + expr(depth - 1);
      case 4: return std::string(pick(2) ? "-" : "+") + expr(depth - 1);
      case 5: {
        std::string s = "(" + expr(depth - 1);
        // One to three comparisons follow the first operand, so chains occur as well as single
        // ones.
        for (size_t i = 0, n = 1 + pick(3); i < n; ++i) s += std::string(" ") + cmps[pick(6)] + " " + expr(depth - 1);
        return s + ")";
      }
      case 6: {
        static const char* logic[] = {" and ", " or "};
        return "(" + expr(depth - 1) + logic[pick(2)] + expr(depth - 1) + ")";
      }
      case 7: return "(not " + expr(depth - 1) + ")";
      default: {
        std::string s = std::string(fns[pick(5)]) + "(";
        // Zero to three arguments whatever the function is, so abs() and isqrt with two are
        // generated too. The differential test expects such texts to compile.
        for (size_t i = 0, n = pick(4); i < n; ++i) s += (i ? ", " : "") + expr(depth - 1);
        return s + ")";
      }
    }
  }

  int64_t value() {
    // Two draws in three take an edge value; the rest are random numbers of any size and sign.
    static const int64_t edges[] = {0, 1, -1, 2, -2, 3, 64, INT64_MAX, INT64_MAX - 1, INT64_MIN, INT64_MIN + 1,
                                    int64_t{1} << 32, (int64_t{1} << 32) - 1, -(int64_t{1} << 31), 3037000499, 3037000500};
    return pick(3) ? edges[pick(std::size(edges))] : static_cast<int64_t>(rng_()) >> pick(64);
  }

  uint64_t bits() {
    // Half of the limits sit at or next to word sizes and at the upper end; the others are spread
    // over 0 to 65536.
    static const uint64_t edges[] = {0, 1, 2, 63, 64, 65, 66, 127, 128, 129, 200, 65535, 65536};
    return pick(2) ? edges[pick(std::size(edges))] : pick(65537);
  }

 private:
  std::mt19937_64 rng_;
};

std::string variant_text(const std::optional<F64v>& v) {
  // The kind is part of the text, so 1 as a 64-bit value, 1 as a big value and True all differ for
  // the script.
  if (!v) return "none";
  switch (v->kind()) {
    case F64v::I64: return "I64 " + std::to_string(v->as_i64());
    case F64v::Big: return "Big " + v->as_big().to_string();
    case F64v::Bool: break;
  }
  return v->as_bool() ? "Bool True" : "Bool False";
}

TEST(MathDifferential, ValuesAgreeWithPython) {
  Gen g(20240611);
  std::vector<val::Val> cases;
  int valued = 0;
  const Names params = {"x", "y", "z"};
  for (int i = 0; i < 4000; ++i) {
    const std::string text = g.expr(static_cast<int>(1 + g.pick(5)));
    auto m = MathExpression::compile(text, params);
    // The generator writes only allowed syntax, so any refusal is a failure in itself.
    ASSERT_TRUE(m) << text << ": " << m.error().to_string();
    val::List values;
    std::vector<int64_t> raw;
    // values and raw hold the same numbers in the order of params: one copy for the script, one
    // for fast_eval.
    for (int k = 0; k < 3; ++k) {
      raw.push_back(g.value());
      values.emplace_back(raw.back());
    }
    const uint64_t bits = g.bits();
    const auto got = fast_eval(m->fast, raw, bits);
    // Counts the cases with a value for the check after the loop.
    valued += got.has_value();
    val::Val c = val::Val::dict();
    c.set("text", val::Val(text));
    c.set("params", val::Val(val::List{val::Val("x"), val::Val("y"), val::Val("z")}));
    c.set("values", val::Val(std::move(values)));
    c.set("bits", val::Val(static_cast<int64_t>(bits)));
    c.set("got", val::Val(variant_text(got)));
    cases.push_back(std::move(c));
  }
  EXPECT_GT(valued, 1000);  // the cases must not be mostly "no value"
  run_reference("eval_ref.py", cases);
}

// Token-level texts: a Python expression from a wide grammar, then with
// some probability damaged by deleting, repeating or inserting tokens.
std::vector<std::string> python_tokens(Gen& g, int depth) {
  auto atom = [&]() -> std::vector<std::string> {
    static const char* names[] = {"x", "y", "abc", "f", "True", "False", "None", "abs", "min"};
    if (g.pick(3) == 0) return {g.literal()};
    return {names[g.pick(std::size(names))]};
  };
  // The depth falls with each nested call, so the recursion ends at an atom.
  if (depth <= 0 || g.pick(5) == 0) return atom();
  auto sub = [&]() { return python_tokens(g, depth - 1); };
  auto cat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto wrap = [&](const char* open, std::vector<std::string> mid, const char* close) {
    std::vector<std::string> out{open};
    out = cat(out, mid);
    out.push_back(close);
    return out;
  };
  static const char* bins[] = {"+", "-", "*", "/", "//", "%", "**", "@", "<<", ">>", "&", "|"};
  // "not in" and "is not" are single entries here, so damage removes or repeats both words
  // together.
  static const char* cmps[] = {"==", "!=", "<", "<=", ">", ">=", "in", "not in", "is", "is not"};
  switch (g.pick(14)) {
    case 0:
    case 1:
    // No parentheses are added, so the text may group differently from the way it was built. Only
    // the script's own parse counts.
    case 2: return cat(cat(sub(), {bins[g.pick(std::size(bins))]}), sub());
    case 3: return cat({std::string(1, "+-~"[g.pick(3)])}, sub());
    case 4: return cat({"not"}, sub());
    case 5: return cat(cat(sub(), {cmps[g.pick(std::size(cmps))]}), sub());
    case 6: return cat(cat(sub(), {g.pick(2) ? "and" : "or"}), sub());
    case 7: return wrap("(", sub(), ")");
    case 8: {
      std::vector<std::string> args;
      for (size_t i = 0, n = g.pick(4); i < n; ++i) {
        if (i) args.push_back(",");
        // Half of the arguments get a star, a double star or a name with "=", in any order, so
        // some calls are invalid and both sides must refuse them.
        switch (g.pick(6)) {
          case 0: args.push_back("*"); break;
          case 1: args.push_back("**"); break;
          case 2: args.insert(args.end(), {"k", "="}); break;
          default: break;
        }
        args = cat(args, sub());
      }
      // A comma after an empty argument list gives f(,), which must be refused as well.
      if (g.pick(5) == 0) args.push_back(",");
      return cat(sub(), wrap("(", args, ")"));
    }
    case 9: {
      static const char* opens[] = {"(", "[", "{"};
      static const char* closes[] = {")", "]", "}"};
      const size_t k = g.pick(3);
      std::vector<std::string> items = sub();
      // The colon appears only between braces, where it makes a dict; otherwise a comma makes a
      // longer list, tuple or set.
      if (g.pick(2)) items = cat(cat(items, {k == 2 && g.pick(2) ? ":" : ","}), sub());
      return wrap(opens[k], items, closes[k]);
    }
    case 10: return cat(sub(), {".", "real"});
    case 11: return cat(sub(), wrap("[", sub(), "]"));
    case 12: return cat(cat(cat(cat(sub(), {"if"}), sub()), {"else"}), sub());
    default: return cat(cat(sub(), {"if"}), cat(cat(sub(), {"else"}), sub()));
  }
}

TEST(MathDifferential, TreesAgreeWithPython) {
  Gen g(99);
  std::vector<val::Val> cases;
  // No "lambda" among them: its ":" inside braces makes the brace scan
  // name a set "Dict" (refused either way).
  static const char* noise[] = {"(", ")", "[", "]", "{", "}", ",", "+", "*", "**", "not", "if", "else", "and", "=", ".", "1", "x", ":"};
  for (int i = 0; i < 5000; ++i) {
    std::vector<std::string> toks = python_tokens(g, static_cast<int>(1 + g.pick(5)));
    if (g.pick(20) == 0) toks.insert(toks.begin(), {"lambda", "a", ":"});
    // A third of the texts are damaged once or twice; the others test valid syntax.
    for (size_t d = g.pick(3) == 0 ? 1 + g.pick(2) : 0; d > 0 && !toks.empty(); --d) {
      const size_t at = g.pick(toks.size());
      switch (g.pick(3)) {
        case 0: toks.erase(toks.begin() + static_cast<std::ptrdiff_t>(at)); break;
        // vector::insert copes with an argument that is an element of the same vector.
        case 1: toks.insert(toks.begin() + static_cast<std::ptrdiff_t>(at), toks[at]); break;
        default: toks.insert(toks.begin() + static_cast<std::ptrdiff_t>(at), noise[g.pick(std::size(noise))]); break;
      }
    }
    std::string text;
    // The spaces keep neighbouring tokens apart, so two "*" entries do not turn into "**".
    for (const std::string& t : toks) text += (text.empty() ? "" : " ") + t;
    val::Val c = val::Val::dict();
    c.set("text", val::Val(text));
    auto t = tokenize(text);
    val::Val tree;  // None when the parser refuses
    if (t) {
      Parser p(std::move(*t));
      auto n = p.expression();
      // The parser stops at the first token it cannot use, and what stands there decides whether
      // the text was read whole.
      const Tok& next = p.toks[p.pos];
      if (n && next.kind == Tok::End) tree = val::Val(infix(*n));
      // A comma after a complete expression means a tuple without parentheses, which expression()
      // leaves to its caller.
      if (n && next.kind == Tok::Op && next.text == ",") tree = val::Val("Refused(Tuple)");  // as compile reads it
    }
    c.set("tree", std::move(tree));
    // The script checks the compile result separately from the tree, as a text can parse and still
    // be refused, for instance for an unknown name such as f.
    c.set("compiles", val::Val(MathExpression::compile(text, {"x", "y", "abc", "k", "real"}).has_value()));
    cases.push_back(std::move(c));
  }
  // Python is started once for all 5000 cases.
  run_reference("parse_ref.py", cases);
}

}  // namespace
}  // namespace orvdb::mathexpr
