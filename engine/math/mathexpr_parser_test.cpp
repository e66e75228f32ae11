/*
 * Checks the parser by writing each parsed tree as text and comparing it with the wanted text. A
 * helper runs tokenizer and parser and folds a tree, an error message or unread tokens into one
 * string, so most tests are tables of input and result. The tables go from operator precedence
 * over logic, calls and refused syntax to broken input. The last two tests probe the nesting limit
 * on both sides and handle a very deep tree on a small stack.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/math/mathexpr_ast.h"
#include "engine/math/mathexpr_testutil.h"

namespace orvdb::mathexpr {
namespace {

using testutil::kInvalid;
using testutil::TextCase;
using testutil::tree;

// The tree of a whole text (the expression must end the token list), or
// the error message.
std::string parse(std::string_view text) {
  // Tokenizer and parser errors come back in the same form, so a table row need not say which of
  // the two refused the text.
  auto t = tokenize(text);
  if (!t) return "error: " + t.error().message();
  Parser p(std::move(*t));
  auto n = p.expression();
  if (!n) return "error: " + n.error().message();
  // The parser may stop early. Leftovers are reported with a token index, not a byte offset: "a
  // not b" gives "rest at 1".
  if (p.toks[p.pos].kind != Tok::End) return "rest at " + std::to_string(p.pos) + ": " + tree(*n);
  return tree(*n);
}

const std::string kDeep = "error: expression too deeply nested (more than 200 levels)";

void check_trees(const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) EXPECT_EQ(parse(c.text), c.want) << "text: " << c.text;
}

TEST(MathParser, Precedence) {
  // A Chain lists the operands of one level from left to right. Tighter operators show up as a
  // nested Chain, while ** and signs have nodes of their own.
  check_trees({
      {"a+b-c", "Chain(a, Add b, Sub c)"},
      {"a*b+c", "Chain(Chain(a, Mult b), Add c)"},
      {"a+b*c//d", "Chain(a, Add Chain(b, Mult c, FloorDiv d))"},
      {"a|b^c&d<<e+f*g", "Chain(a, BitOr Chain(b, BitXor Chain(c, BitAnd Chain(d, LShift Chain(e, Add Chain(f, Mult g))))))"},
      {"a*b|c*d", "Chain(Chain(a, Mult b), BitOr Chain(c, Mult d))"},
      {"a+b*c+d", "Chain(a, Add Chain(b, Mult c), Add d)"},
      {"a/b%c@d", "Chain(a, Div b, Mod c, MatMult d)"},
      {"a>>b<<c", "Chain(a, RShift b, LShift c)"},
      {"2**3**2", "Pow(2, Pow(3, 2))"},
      {"-2**2", "USub(Pow(2, 2))"},
      {"2**-1", "Pow(2, USub(1))"},
      {"-x*y", "Chain(USub(x), Mult y)"},
      {"~+-x", "Invert(UAdd(USub(x)))"},
      {"(a+b)*c", "Chain(Chain(a, Add b), Mult c)"},
      {"((x))", "x"},
      {"True + False*None", "Chain(True, Add Chain(False, Mult Other))"},
      {"1.5 + 'a' + ...", "Chain(Other, Add Other, Add Other)"},
  });
}

TEST(MathParser, LogicAndComparisons) {
  // Comparison chains and repeated "and" stay flat, but parentheses keep a nested And.
  check_trees({
      {"a<b<=c", "Compare(a, Lt b, LtE c)"},
      {"not a == b", "Not(Compare(a, Eq b))"},
      {"a == b != c > d >= e", "Compare(a, Eq b, NotEq c, Gt d, GtE e)"},
      {"a in b not in c is d is not e", "Compare(a, In b, NotIn c, Is d, IsNot e)"},
      {"a and b and c", "And(a, b, c)"},
      {"a or b and c", "Or(a, And(b, c))"},
      {"a and (b and c)", "And(a, And(b, c))"},
      {"not not a or b", "Or(Not(Not(a)), b)"},
      {"a | b < c", "Compare(Chain(a, BitOr b), Lt c)"},
      {"x if y else z", "!IfExp"},
      {"lambda: 0", "!Lambda"},
      {"lambda a, b=1: a + b", "!Lambda"},
      {"1 if 2 else 3 if 4 else 5", "!IfExp"},
      {"AND", "AND"},
  });
  // A word after a complete operand is left unread, whereas a missing operand or a keyword in its
  // place is an error.
  check_trees({
      {"a not b", "rest at 1: a"},
      {"a is", kInvalid},
      {"x if y", kInvalid},
      {"lambda x", kInvalid},
      {"1 + if", kInvalid},
      {"for", kInvalid},
      {"not", kInvalid},
      {"a < not b", kInvalid},
      {"- not a", kInvalid},
      {"a and", kInvalid},
  });
}

TEST(MathParser, CallsAndTrailers) {
  // kw counts keyword and double-star arguments; a starred argument appears in the argument list
  // as refused.
  check_trees({
      {"f(x, y,)", "Call(f; x, y; kw=0)"},
      {"f()", "Call(f; ; kw=0)"},
      {"f(x=1)", "Call(f; ; kw=1)"},
      {"f(**k)", "Call(f; ; kw=1)"},
      {"f(a, *b, c=1, **d)", "Call(f; a, !Starred; kw=2)"},
      {"f(*a)", "Call(f; !Starred; kw=0)"},
      {"f(x for x in y)", "Call(f; !GeneratorExp; kw=0)"},
      {"f(1)(2)", "Call(Call(f; 1; kw=0); 2; kw=0)"},
      {"x.y", "!Attribute"},
      {"x.y(1)", "Call(!Attribute; 1; kw=0)"},
      {"x[0]", "!Subscript"},
      {"x[1:2, (3)][0]", "!Subscript"},
      {"abs(x)**2", "Pow(Call(abs; x; kw=0), 2)"},
      {"await x", "!Await"},
      {"-await x", "USub(!Await)"},
  });
  // A trailer that has begun must be completed.
  check_trees({
      {"f(,)", kInvalid},
      {"f(x y)", kInvalid},
      {"f(x", kInvalid},
      {"x.(", kInvalid},
      {"x.1", "rest at 1: x"},  // ".1" is a number
      {"x.", kInvalid},
      {"x[0)", kInvalid},
      {"x[0", kInvalid},
  });
}

TEST(MathParser, RefusedConstructs) {
  // The text after "!" is the name given to the refused construct. The outermost bracket decides
  // it: [[i for i in y]] is a List.
  check_trees({
      {"()", "!Tuple"},
      {"(1, 2)", "!Tuple"},
      {"(1,)", "!Tuple"},
      {"(x)", "x"},
      {"(*a, b)", "!Tuple"},
      {"(*a)", "!Starred"},
      {"(yield x)", "!Yield"},
      {"(x for x in y)", "!GeneratorExp"},
      {"{}", "!Dict"},
      {"{1}", "!Set"},
      {"{1: 2}", "!Dict"},
      {"{**a}", "!Dict"},
      {"{k: v for k in y}", "!DictComp"},
      {"{k for k in y}", "!SetComp"},
      {"{(a, b): [c for c in d]}", "!Dict"},
      {"{1]", "!Set"},
      {"[1, 2]", "!List"},
      {"[i for i in y]", "!ListComp"},
      {"[[i for i in y]]", "!List"},
      {"'a' 'b'", "Other"},
      {"'a' f'b'", "!JoinedStr"},
      {"f'{x}'", "!JoinedStr"},
  });
  check_trees({
      {"(", kInvalid},
      {"(1", kInvalid},
      {"(1]", kInvalid},
      {"(1, 2]", kInvalid},
      {"[1}", kInvalid},
      {"{1", kInvalid},
      {"[1", kInvalid},
      {"(yield", kInvalid},
      {")", kInvalid},
      {"*a", kInvalid},
      {"", kInvalid},
  });
}

TEST(MathParser, NestingLimit) {
  auto nest = [](const char* pre, int n, const char* post = "") {
    std::string s;
    for (int i = 0; i < n; ++i) s += pre;
    s += "x";
    for (int i = 0; i < n; ++i) s += post;
    return s;
  };
  for (const char* pre : {"not ", "-", "+", "~"}) {
    // rfind from position 0 tests for a prefix. The top expression takes one level, so 200
    // prefixes reach 201, the most that enter_ admits.
    EXPECT_NE(parse(nest(pre, 200)).rfind("error", 0), 0u) << pre;
    EXPECT_EQ(parse(nest(pre, 201)), kDeep) << pre;
  }
  EXPECT_EQ(parse(nest("2**", 200)).substr(0, 4), "Pow(");
  EXPECT_EQ(parse(nest("2**", 201)), kDeep);
  // Each lambda body is a new expression, so 200 lambdas make 201 nested calls of expr_.
  EXPECT_EQ(parse(nest("lambda: ", 200)), "!Lambda");
  EXPECT_EQ(parse(nest("lambda: ", 201)), kDeep);
  // 200 brackets: the tokenizer's limit is reached first.
  EXPECT_EQ(parse(nest("(", 200, ")")), "x");
  // Each argument is a counted expression, which again gives 201 levels with the top one.
  EXPECT_EQ(parse(nest("f(", 200, ")")).substr(0, 7), "Call(f;");
  // Mixed counted levels add up: the top expression, 100 parenthesised
  // expressions and 100 signs are 201 levels, one more is too many.
  EXPECT_EQ(parse(nest("(-", 100, ")")).substr(0, 5), "USub(");
  // Each "(-" is two characters, so position 200 lies just before x, and the inserted sign is
  // level 202.
  EXPECT_EQ(parse(nest("(-", 100, ")").insert(200, "-")), kDeep);
}

TEST(MathParser, DeepTreesCopyAndFree) {
  // Trailers chain without counted levels: a tree as deep as the text is
  // long. Parsing, copying and freeing it must not recurse per level.
  ASSERT_TRUE(testutil::on_small_stack([] {
    std::string text = "f";
    // Each "()" wraps the tree in one more Call whose only child is the callee, so following
    // kids[0] visits each level.
    for (int i = 0; i < 50000; ++i) text += "()";
    auto t = tokenize(text);
    // A failed ASSERT returns from the lambda only, not from the test.
    ASSERT_TRUE(t);
    Parser p(std::move(*t));
    auto n = p.expression();
    ASSERT_TRUE(n);
    Node copy = *n;
    size_t depth = 0;
    for (const Node* q = &copy; !q->kids.empty(); q = &q->kids[0]) ++depth;
    EXPECT_EQ(depth, 50000u);
    // This frees the 50000 levels of the copy; the assignment to moved below does the same for the
    // parsed tree.
    copy = Node::refused("Tuple");
    Node moved = std::move(*n);
    moved = copy;
    EXPECT_EQ(tree(moved), "!Tuple");
  }));
}

}  // namespace
}  // namespace orvdb::mathexpr
