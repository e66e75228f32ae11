// The fast form of a math expression and its evaluator.
//
// The fast form (`FNode`) is the syntax tree reduced to the integer
// operations the engine allows, with parameters replaced by their positions
// and constant sub-expressions folded. Evaluation takes one 64-bit signed
// value per parameter and stays in 64-bit arithmetic while nothing
// overflows; past an overflow it continues with big integers, whose size is
// checked against a bit limit before every sum, product and power and after
// every operation, so no expression can build an unbounded number. Results
// of the 64-bit path are not held to the limit.
//
// The evaluator reports no errors: whatever cannot be computed (a construct
// without a fast form, a boolean in arithmetic, a zero divisor, a negative
// exponent, a result over the limit) yields no value for the whole
// evaluation. `Eval::pow` alone has messages, all MathDomain:
//   "zero to a negative power"
//   "arithmetic expression must yield an integer"
//   "intermediate result exceeds math_max_intermediate_bits={limit} (estimated {bits|unbounded} bits)"
//   "exponent too large"
//
// Evaluation recurses once per tree level, in small frames; compiled trees
// are at most 1000 levels deep. Trees are copied and freed without
// recursion.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "engine/math/mathexpr_ast.h"
#include "engine/value/bigint.h"
#include "engine/value/error.h"

namespace orvdb::mathexpr {

using BigInt = big::BigInt;

// One value. In normal form only integers outside the signed 64-bit range
// are `Big`, so equal integers always have the same variant.
class F64v {
 public:
  enum Kind : uint8_t { I64, Big, Bool };

  F64v() = default;  // I64 0
  static F64v i64(int64_t v) { return F64v(Repr(std::in_place_index<0>, v)); }
  static F64v boolean(bool b) { return F64v(Repr(std::in_place_index<2>, b)); }
  // A big integer in normal form (I64 when it fits).
  static F64v norm(BigInt v);
  // Held as Big whatever its size (a literal of the fast form).
  static F64v big_raw(BigInt v) { return F64v(Repr(std::in_place_index<1>, std::move(v))); }

  void set_i64(int64_t v) noexcept { r_.emplace<0>(v); }
  void set_bool(bool b) noexcept { r_.emplace<2>(b); }

  Kind kind() const noexcept { return static_cast<Kind>(r_.index()); }
  int64_t as_i64() const noexcept { return std::get<0>(r_); }
  const BigInt& as_big() const noexcept { return std::get<1>(r_); }
  bool as_bool() const noexcept { return std::get<2>(r_); }

  // The value as a big integer (false is 0, true is 1).
  static BigInt big(const F64v& v);
  // Numeric order; booleans count as 0 and 1.
  static std::strong_ordering cmp(const F64v& a, const F64v& b);
  bool truth() const noexcept;
  // Number of binary digits of the absolute value (0 for zero).
  size_t bit_length() const noexcept;

  friend bool operator==(const F64v& a, const F64v& b) { return a.r_ == b.r_; }

 private:
  using Repr = std::variant<int64_t, BigInt, bool>;
  explicit F64v(Repr r) : r_(std::move(r)) {}
  Repr r_;
};

// Function codes of `FNode::Call`.
enum class Fn : uint8_t { Abs, Isqrt, Gcd, Min, Max };

// One node of the fast form; it owns its children. By kind:
//   Int      i: the literal
//   Big      value: a literal outside the 64-bit range
//   Bool     flag
//   Param    i: the parameter's position
//   Bin      kids: left, right; op: the BinK
//   Chain    kids: first, then one operand per pair; ops: the BinK of each
//   Const    value, need: a folded constant and the least bit limit under
//            which computing it succeeds
//   Pos, Neg, Not   kids: the operand
//   And, Or  kids: the operands
//   Cmp      kids: first, then one operand per pair; ops: the CmpK of each
//   Call     op: the Fn code; kids: the arguments
//   NoFast   a construct without a fast form
struct FNode {
  enum Kind : uint8_t { Int, Big, Bool, Param, Bin, Chain, Const, Pos, Neg, Not, And, Or, Cmp, Call, NoFast };
  Kind kind = NoFast;
  uint8_t op = 0;
  bool flag = false;
  int64_t i = 0;
  uint64_t need = 0;
  F64v value;
  std::vector<FNode> kids;
  std::vector<uint8_t> ops;

  FNode() = default;
  explicit FNode(Kind k) : kind(k) {}
  FNode(const FNode& o);
  FNode(FNode&&) noexcept = default;
  FNode& operator=(const FNode& o);
  FNode& operator=(FNode&& o) noexcept;
  ~FNode();

  // Int, Big and Const (a Bool literal is not one).
  bool is_constant() const noexcept { return kind == Int || kind == Big || kind == Const; }
};

// The context of the power operation.
struct Eval {
  uint64_t max_bits = 0;
  Result<BigInt> pow(const BigInt& base, const BigInt& exponent) const;
};

// Evaluates a fast form with one value per parameter position.
std::optional<F64v> fast_eval(const FNode& node, std::span<const int64_t> values, uint64_t max_bits);
// One binary operation of the six arithmetic kinds.
std::optional<F64v> fast_binop(BinK kind, const F64v& a, const F64v& b, uint64_t max_bits);

// The least bit limit under which fast_binop(kind, a, b, limit) yields a
// value, given that it yielded `result` under some limit: the closed form of
// the checks fast_binop makes (0 when the 64-bit path computes it).
uint64_t binop_needed_bits(BinK kind, const F64v& a, const F64v& b, const F64v& result);

}  // namespace orvdb::mathexpr
