/*
 * Checks the fast form at the points where a result changes kind or disappears: the ends of the
 * 64-bit range and the exact bit limit from which a computation succeeds. The larger tests are
 * tables run by a loop that compares printed values or messages, so a new case is one more row.
 * Single operations and powers are called directly, while whole expressions are compiled from text
 * by ev. Nodes built by hand cover shapes outside those tables.
 */
#include "engine/math/mathexpr_fast.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "engine/math/mathexpr.h"
#include "engine/math/mathexpr_testutil.h"

namespace orvdb::mathexpr {
namespace {

using testutil::value;

// The expected texts mark a big integer with the prefix "Big", so a row checks the kind of the
// result as well as its number.
std::string show(const std::optional<F64v>& v) { return v ? value(*v) : "none"; }

// 2**k has k + 1 bits, which the limits in the tables count on.
BigInt pow2(unsigned k) { return BigInt(1).shl(k); }

// Evaluates a compiled text with parameters x and y.
std::string ev(std::string_view text, std::vector<int64_t> values, uint64_t max_bits) {
  // The order of the names fixes the positions: values[0] is x and values[1] is y. A compile error
  // comes back as text and so shows up as a mismatch in its row.
  auto m = MathExpression::compile(text, {"x", "y"});
  if (!m) return "error: " + m.error().message();
  return show(fast_eval(m->fast, values, max_bits));
}

// Calls fast_binop without the compiler, so that operands of a chosen kind, booleans among them,
// can be passed in.
TEST(MathFast, BinaryOperations) {
  const F64v min = F64v::i64(INT64_MIN), max = F64v::i64(INT64_MAX);
  struct Case {
    BinK k;
    F64v a, b;
    uint64_t bits;
    std::string want;
  };
  // A limit of 0 still gives a value where the 64-bit path answers, or where the big result is
  // zero, as for INT64_MIN % -1. The rows with 7 and -2 check flooring: -4 * -2 - 1 is 7. Rows
  // that differ just in their limit sit on both sides of the need, such as 64 and 65 for 2**64.
  const std::vector<Case> cases = {
      {BinK::Pow, F64v::i64(2), F64v::i64(62), 0, "4611686018427387904"},  // the 64-bit path ignores the limit
      {BinK::Pow, F64v::i64(-2), F64v::i64(63), 0, "-9223372036854775808"},
      {BinK::Pow, F64v::i64(2), F64v::i64(64), 64, "none"},
      {BinK::Pow, F64v::i64(2), F64v::i64(64), 65, "Big 18446744073709551616"},
      {BinK::Pow, F64v::i64(0), F64v::i64(0), 0, "1"},
      {BinK::Pow, F64v::i64(2), F64v::i64(-1), 100, "none"},
      {BinK::Pow, F64v::i64(1), F64v::i64(int64_t{1} << 40), 0, "none"},  // the big path: 1 bit
      {BinK::Pow, F64v::i64(1), F64v::i64(int64_t{1} << 40), 1, "1"},
      {BinK::Pow, F64v::i64(-1), F64v::i64((int64_t{1} << 40) + 1), 1, "-1"},
      {BinK::Pow, F64v::i64(2), F64v::i64(int64_t{1} << 40), 65536, "none"},
      {BinK::FloorDiv, min, F64v::i64(-1), 64, "Big 9223372036854775808"},
      {BinK::FloorDiv, min, F64v::i64(-1), 63, "none"},
      {BinK::Mod, min, F64v::i64(-1), 0, "0"},
      {BinK::FloorDiv, F64v::i64(7), F64v::i64(-2), 0, "-4"},
      {BinK::Mod, F64v::i64(7), F64v::i64(-2), 0, "-1"},
      {BinK::Mod, F64v::i64(-7), F64v::i64(2), 0, "1"},
      {BinK::FloorDiv, F64v::i64(-7), F64v::i64(2), 0, "-4"},
      {BinK::FloorDiv, F64v::i64(7), F64v::i64(0), 100, "none"},
      {BinK::Mod, F64v::i64(7), F64v::i64(0), 100, "none"},
      {BinK::Mod, F64v::norm(pow2(70)), F64v::i64(0), 100, "none"},
      {BinK::Mod, F64v::norm(-pow2(70) - BigInt(1)), F64v::i64(7), 100, "4"},
      {BinK::Add, max, F64v::i64(1), 64, "Big 9223372036854775808"},
      {BinK::Add, max, F64v::i64(1), 63, "none"},
      {BinK::Sub, min, F64v::i64(1), 64, "none"},
      {BinK::Sub, min, F64v::i64(1), 65, "Big -9223372036854775809"},
      {BinK::Sub, F64v::norm(pow2(63)), F64v::i64(1), 65, "9223372036854775807"},
      {BinK::Mult, F64v::i64(int64_t{1} << 62), F64v::i64(4), 65, "none"},  // 63 + 3 bits
      {BinK::Mult, F64v::i64(int64_t{1} << 62), F64v::i64(4), 66, "Big 18446744073709551616"},
      {BinK::Mult, F64v::norm(pow2(100)), F64v::i64(0), 100, "none"},  // sized before it is computed
      {BinK::Mult, F64v::norm(pow2(100)), F64v::i64(0), 101, "0"},
      {BinK::Add, F64v::boolean(true), F64v::i64(1), 100, "none"},
      {BinK::Mult, F64v::i64(2), F64v::boolean(false), 100, "none"},
      {BinK::Div, F64v::i64(4), F64v::i64(2), 100, "none"},
      {BinK::MatMult, F64v::i64(4), F64v::i64(2), 100, "none"},
      {BinK::LShift, F64v::i64(4), F64v::i64(2), 100, "none"},
      {BinK::BitAnd, F64v::norm(pow2(70)), F64v::i64(2), 100, "none"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(show(fast_binop(c.k, c.a, c.b, c.bits)), c.want)
        << kind_name(c.k) << " " << value(c.a) << " " << value(c.b) << " bits " << c.bits;
}

// Calls Eval::pow directly, because fast_binop drops the message. There is no 64-bit path here, so
// even (-2)**3 is held to the limit and needs 4 bits.
TEST(MathFast, PowMessages) {
  struct Case {
    BigInt base, exponent;
    uint64_t bits;
    std::string want;
  };
  const std::string over = "intermediate result exceeds math_max_intermediate_bits=";
  // The limits 158 and 159 surround the need of 3**100, whose logarithm is about 158.5. An
  // exponent of 2**2000 is too large for a double, so base 2 gets the unbounded message, while 0,
  // 1 and -1 are answered before any estimate.
  const std::vector<Case> cases = {
      {BigInt(0), BigInt(-1), 100, "zero to a negative power"},
      {BigInt(2), BigInt(-1), 100, "arithmetic expression must yield an integer"},
      {BigInt(2), pow2(32), uint64_t{1} << 33, "exponent too large"},
      {BigInt(2), pow2(32), 1000, over + "1000 (estimated 4294967297 bits)"},
      {BigInt(3), BigInt(100), 158, over + "158 (estimated 159 bits)"},
      {BigInt(-3), BigInt(100), 159, "515377520732011331036461129765621272702107522001"},
      {BigInt(2), pow2(2000), 65536, over + "65536 (estimated unbounded bits)"},
      {pow2(100) + BigInt(1), BigInt(2), 200, over + "200 (estimated 201 bits)"},
      {pow2(100) + BigInt(1), BigInt(2), 201, "1606938044258990275541962092343697903722659452585786241712129"},
      {BigInt(0), pow2(2000), 0, "0"},
      {BigInt(-1), pow2(2000) + BigInt(1), 0, "-1"},
      {BigInt(1), pow2(2000), 0, "1"},
      {BigInt(0), BigInt(0), 0, "1"},
      {BigInt(-2), BigInt(3), 4, "-8"},
  };
  for (const Case& c : cases) {
    auto r = Eval{c.bits}.pow(c.base, c.exponent);
    std::string got = r ? r->to_string() : r.error().message();
    EXPECT_EQ(got, c.want) << c.base.to_string() << " ** " << c.exponent.to_string();
    // The kind is read only on failure, since a successful result holds no error.
    if (!r) {
      EXPECT_EQ(r.error().kind(), error::Kind::MathDomain);
    }
  }
}

TEST(MathFast, Evaluation) {
  const int64_t mn = INT64_MIN, mx = INT64_MAX;
  struct Case {
    const char* text;
    std::vector<int64_t> values;
    uint64_t bits;
    std::string want;
  };
  // The limits follow from the size checks: INT64_MAX squared needs 63 + 63 = 126 bits, and
  // INT64_MAX * 2 needs 63 + 2 = 65 even though the division brings the result back into 64 bits.
  // The rows with 1 // 0 show which operands are evaluated at all. "2 ^ 3" expects 8, because the
  // caret is read as a power here. "isqrt(2**126 - 1)" is given 128 because 2**126 has 127 bits
  // and the subtraction asks for one more.
  const std::vector<Case> cases = {
      {"2*x + 1", {20, 0}, 0, "41"},
      {"(x - 1) * 1000 + y", {3, 7}, 0, "2007"},
      {"x * y", {mx, mx}, 126, "Big 85070591730234615847396907784232501249"},
      {"x * y", {mx, mx}, 125, "none"},
      {"x * y // y", {mx, 2}, 64, "none"},
      {"x * y // y", {mx, 2}, 65, "9223372036854775807"},
      {"1 < 2 < 2", {0, 0}, 0, "False"},
      {"1 < 0 < 1 // 0", {0, 0}, 0, "False"},
      {"1 // 0 < 0", {0, 0}, 0, "none"},
      {"x == y == 3", {3, 3}, 0, "True"},
      {"True == 1", {0, 0}, 0, "True"},
      {"x < True", {0, 0}, 0, "True"},
      {"x > 2**64 - 1", {mx, 0}, 66, "False"},
      {"x > 2**64 - 1", {mx, 0}, 65, "none"},
      {"2 and 3", {0, 0}, 0, "True"},
      {"0 or 0", {0, 0}, 0, "False"},
      {"0 and 1 // 0", {0, 0}, 0, "False"},
      {"1 or 1 // 0", {0, 0}, 0, "True"},
      {"1 // 0 or 1", {0, 0}, 0, "none"},
      {"not x", {5, 0}, 0, "False"},
      {"True + 1", {0, 0}, 100, "none"},
      {"(x < y) * 2", {0, 1}, 100, "none"},
      {"+True", {0, 0}, 0, "1"},
      {"-True", {0, 0}, 0, "-1"},
      {"-x", {mn, 0}, 0, "Big 9223372036854775808"},
      {"-(-x)", {mn, 0}, 0, "-9223372036854775808"},
      {"abs(x)", {mn, 0}, 0, "Big 9223372036854775808"},
      {"abs(x)", {-5, 0}, 0, "5"},
      {"abs(True)", {0, 0}, 0, "none"},
      {"abs(x, y)", {0, 0}, 0, "none"},
      {"abs()", {0, 0}, 0, "none"},
      {"isqrt(15)", {0, 0}, 0, "3"},
      {"isqrt(16)", {0, 0}, 0, "4"},
      {"isqrt(x)", {mx, 0}, 0, "3037000499"},
      {"isqrt(x)", {3037000499LL * 3037000499LL - 1, 0}, 0, "3037000498"},
      {"isqrt(-1)", {0, 0}, 0, "none"},
      {"isqrt(2**128)", {0, 0}, 129, "Big 18446744073709551616"},
      {"isqrt(2**126 - 1)", {0, 0}, 128, "9223372036854775807"},
      {"isqrt(-2**100)", {0, 0}, 200, "none"},
      {"gcd()", {0, 0}, 0, "0"},
      {"gcd(0, 0)", {0, 0}, 0, "0"},
      {"gcd(-4, 6)", {0, 0}, 0, "2"},
      {"gcd(x, 0)", {mn, 0}, 0, "Big 9223372036854775808"},
      {"gcd(12, 18, x)", {-4, 0}, 0, "2"},
      {"gcd(2**64, 2)", {0, 0}, 100, "none"},
      {"gcd(True)", {0, 0}, 0, "none"},
      {"min()", {0, 0}, 0, "none"},
      {"max()", {0, 0}, 0, "none"},
      {"min(3, 1, 2)", {0, 0}, 0, "1"},
      {"max(x, 2**64, y)", {1, 2}, 65, "Big 18446744073709551616"},
      {"min(x, 1 // 0)", {1, 2}, 65, "none"},
      {"lcm(x, 2)", {1, 2}, 65, "none"},
      {"abs", {1, 2}, 65, "none"},
      {"1.5 * x", {1, 2}, 65, "none"},
      {"18446744073709551616", {0, 0}, 64, "none"},
      {"18446744073709551616", {0, 0}, 65, "Big 18446744073709551616"},
      {"2**64", {0, 0}, 64, "none"},
      {"2**64", {0, 0}, 65, "Big 18446744073709551616"},
      {"2 ^ 3", {0, 0}, 0, "8"},
      {"x", {}, 0, "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(ev(c.text, c.values, c.bits), c.want) << c.text;
}

// These trees must yield no value, rather than a read past the parameters or a made-up answer.
TEST(MathFast, HandBuiltNodes) {
  // A parameter position beyond the values given.
  FNode p(FNode::Param);
  // Two values are given, so 2 is the first position past the end, and 1 below is the last valid
  // one.
  p.i = 2;
  const int64_t two[] = {1, 2};
  EXPECT_FALSE(fast_eval(p, two, 64));
  p.i = 1;
  EXPECT_EQ(show(fast_eval(p, two, 64)), "2");
  // A comparison kind beyond GtE, and an unknown function code.
  FNode cmp(FNode::Cmp);
  cmp.kids.resize(2);
  // Both operands are the literal 0, so the evaluation gets as far as the comparison kind.
  cmp.kids[0].kind = cmp.kids[1].kind = FNode::Int;
  cmp.ops = {static_cast<uint8_t>(CmpK::In)};
  EXPECT_FALSE(fast_eval(cmp, two, 64));
  FNode call(FNode::Call);
  // The codes of Fn end at 4, so 9 matches no case of the switch and the call has no value.
  call.op = 9;
  EXPECT_FALSE(fast_eval(call, two, 64));
  // A default node is NoFast.
  EXPECT_FALSE(fast_eval(FNode(), two, 64));
}

TEST(MathFast, Values) {
  EXPECT_EQ(F64v::norm(BigInt(5)).kind(), F64v::I64);
  // INT64_MIN still fits in 64 bits, but its negation 2**63 does not, so the next line expects
  // Big.
  EXPECT_EQ(F64v::norm(BigInt(INT64_MIN)).kind(), F64v::I64);
  EXPECT_EQ(F64v::norm(-BigInt(INT64_MIN)).kind(), F64v::Big);
  EXPECT_EQ(F64v::big(F64v::boolean(true)), BigInt(1));
  EXPECT_TRUE(F64v::cmp(F64v::boolean(true), F64v::i64(1)) == 0);
  // INT64_MAX and 2**63 are neighbours held in different kinds, so the order has to come from the
  // numbers. The next line checks the same at the negative end.
  EXPECT_TRUE(F64v::cmp(F64v::i64(INT64_MAX), F64v::norm(pow2(63))) < 0);
  EXPECT_TRUE(F64v::cmp(F64v::norm(-pow2(64)), F64v::i64(INT64_MIN)) < 0);
  // The magnitude is 2**63, which has one digit more than INT64_MAX.
  EXPECT_EQ(F64v::i64(INT64_MIN).bit_length(), 64u);
  EXPECT_EQ(F64v::i64(0).bit_length(), 0u);
  // Copies are deep and a copied fast form evaluates alike.
  auto m = MathExpression::compile("max(x, 2**70) + x", {"x"});
  // Ends the test if compiling failed, because m is dereferenced next.
  ASSERT_TRUE(m);
  MathExpression copy = *m;
  // Replacing m discards the tree it held, so the copy evaluates correctly below only if it owns
  // its nodes.
  m = MathExpression::compile("0", {"x"});
  const int64_t one[] = {1};
  // 2**70 has 71 bits and the addition asks for one more, so 72 is the smallest limit that yields
  // 2**70 + 1.
  EXPECT_EQ(show(fast_eval(copy.fast, one, 72)), "Big 1180591620717411303425");
}

}  // namespace
}  // namespace orvdb::mathexpr
