/*
 * Evaluates compiled integer expressions, and single operations, on values that are a 64-bit
 * integer, a big integer or a boolean. fast_eval walks the tree through Evaluator, which hands an
 * output slot down each level; a step without a value ends the walk with an empty result.
 * Arithmetic tries 64-bit steps first, and on overflow binop gives the same operands to big_op,
 * which holds sizes to max_bits. Big powers go through Eval::pow, whose error text big_op drops.
 * binop_needed_bits restates the size checks of big_op and Eval::pow as a formula, so they must
 * change together.
 */
#include "engine/math/mathexpr_fast.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

namespace orvdb::mathexpr {

// ---- F64v -----------------------------------------------------------------

F64v F64v::norm(BigInt v) {
  // Equality compares the variants themselves, so a small number left as Big would differ from the
  // same number held as I64.
  if (v.fits_i64()) return i64(v.to_i64());
  return big_raw(std::move(v));
}

BigInt F64v::big(const F64v& v) {
  switch (v.kind()) {
    case I64: return BigInt(v.as_i64());
    case Big: return v.as_big();
    case Bool: break;
  }
  return BigInt(v.as_bool() ? 1 : 0);
}

std::strong_ordering F64v::cmp(const F64v& a, const F64v& b) {
  if (a.kind() == I64 && b.kind() == I64) return a.as_i64() <=> b.as_i64();
  // Mixed kinds meet as big integers, so true equals 1 and 2**63 sorts above INT64_MAX.
  return big(a) <=> big(b);
}

bool F64v::truth() const noexcept {
  switch (kind()) {
    case I64: return as_i64() != 0;
    case Big: return !as_big().is_zero();
    case Bool: break;
  }
  return as_bool();
}

size_t F64v::bit_length() const noexcept {
  switch (kind()) {
    case I64: {
      int64_t v = as_i64();
      // The magnitude is taken in unsigned arithmetic, because negating INT64_MIN as a signed
      // value overflows; here it becomes 2**63, which has 64 bits.
      uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      // Zero is answered apart, since __builtin_clzll is undefined for it. For 5 there are 61
      // leading zeros, so the length is 3.
      return m == 0 ? 0 : 64 - static_cast<size_t>(__builtin_clzll(m));
    }
    case Big: return as_big().bit_length();
    case Bool: break;
  }
  return as_bool() ? 1 : 0;
}

// ---- FNode ----------------------------------------------------------------

namespace {

// Empties a subtree with a heap stack instead of nested destructor calls, so a deep tree does not
// use up the call stack.
void free_kids(std::vector<FNode>& kids) {
  bool deep = false;
  for (const FNode& k : kids) deep = deep || !k.kids.empty();
  // When no child has children of its own, ordinary destruction goes just one level down and no
  // stack is needed.
  if (!deep) return;
  std::vector<FNode> stack = std::move(kids);
  while (!stack.empty()) {
    FNode last = std::move(stack.back());
    stack.pop_back();
    for (FNode& k : last.kids) stack.push_back(std::move(k));
    // The children were moved out, so the shells left here have empty vectors and their
    // destruction stops at once.
    last.kids.clear();
  }
}

// Copies each field except kids, which the copy constructor fills itself. A new field of FNode
// must be added here and in the move assignment.
void copy_shallow(FNode& to, const FNode& from) {
  to.kind = from.kind;
  to.op = from.op;
  to.flag = from.flag;
  to.i = from.i;
  to.need = from.need;
  to.value = from.value;
  to.ops = from.ops;
}

}  // namespace

FNode::FNode(const FNode& o) {
  copy_shallow(*this, o);
  // Pairs of a copied node and its source whose children are still to be made. The pointers stay
  // valid because each kids vector is resized once, before addresses into it are taken.
  std::vector<std::pair<FNode*, const FNode*>> todo{{this, &o}};
  while (!todo.empty()) {
    auto [dst, src] = todo.back();
    todo.pop_back();
    dst->kids.resize(src->kids.size());
    for (size_t i = 0; i < src->kids.size(); ++i) {
      copy_shallow(dst->kids[i], src->kids[i]);
      if (!src->kids[i].kids.empty()) todo.emplace_back(&dst->kids[i], &src->kids[i]);
    }
  }
}

FNode::~FNode() { free_kids(kids); }

FNode& FNode::operator=(const FNode& o) {
  if (this != &o) {
    // The copy is finished before this node changes, so o may lie inside this node's own subtree.
    FNode copy(o);
    *this = std::move(copy);
  }
  return *this;
}

FNode& FNode::operator=(FNode&& o) noexcept {
  if (this != &o) {
    // The old content lives in this local until the block ends. If o is a descendant of this node,
    // it therefore stays alive while its fields are taken.
    FNode old(std::move(*this));
    kind = o.kind;
    op = o.op;
    flag = o.flag;
    i = o.i;
    need = o.need;
    value = std::move(o.value);
    kids = std::move(o.kids);
    ops = std::move(o.ops);
  }
  return *this;
}

// ---- Arithmetic -----------------------------------------------------------

namespace {

// Exponents from this value up are never multiplied out: i64_op passes them on, and Eval::pow then
// answers just the bases 0, 1 and -1.
constexpr uint64_t kExpLimit = uint64_t{1} << 32;

// The 64-bit step of fast_binop. Returns true with `out` set when the
// 64-bit path computes the result, false with `fails` set when there is no
// value, and false with `fails` clear when the big path must take over.
bool i64_op(BinK k, int64_t x, int64_t y, int64_t& out, bool& fails) {
  fails = false;
  switch (k) {
    case BinK::Add: return !__builtin_add_overflow(x, y, &out);
    case BinK::Sub: return !__builtin_sub_overflow(x, y, &out);
    case BinK::Mult: return !__builtin_mul_overflow(x, y, &out);
    case BinK::Mod:
    case BinK::FloorDiv: {
      if (y == 0) {
        fails = true;
        return false;
      }
      // The quotient 2**63 does not fit, and C++ leaves both the division and the remainder
      // undefined here; the big path gives 2**63 and 0.
      if (x == INT64_MIN && y == -1) return false;
      int64_t q = x / y, r = x % y;
      // C++ truncates toward zero, but these operations floor, so a remainder whose sign differs
      // from the divisor's is corrected. For 7 and -2, q = -3 and r = 1 become -4 and -1.
      if (r != 0 && ((r < 0) != (y < 0))) {
        --q;
        r += y;
      }
      out = k == BinK::Mod ? r : q;
      return true;
    }
    case BinK::Pow: {
      if (y < 0) {
        // Even the bases 1 and -1 get no value here, in step with Eval::pow, which tests the sign
        // of the exponent first.
        fails = true;
        return false;
      }
      if (static_cast<uint64_t>(y) >= kExpLimit) return false;
      // Square-and-multiply from the lowest bit of the exponent. For 3**5 the base goes 3, 9, 81
      // and the result 3, 3, 243, as 5 is binary 101.
      int64_t result = 1, base = x;
      uint64_t e = static_cast<uint64_t>(y);
      while (e != 0) {
        if ((e & 1) && __builtin_mul_overflow(result, base, &result)) return false;
        e >>= 1;
        // The base is squared only while bits remain, so 2**62 stays here.
        if (e != 0 && __builtin_mul_overflow(base, base, &base)) return false;
      }
      out = result;
      return true;
    }
    default:
      fails = true;
      return false;
  }
}

// A non-negative big integer as the nearest double (+inf beyond the range).
double to_double(const BigInt& v) {
  size_t bits = v.bit_length();
  if (bits <= 64) return static_cast<double>(v.to_u64());
  // Keeps the top 64 bits and scales them back at the end. A value past the double range becomes
  // infinity, which Eval::pow reports as unbounded.
  size_t shift = bits - 64;
  uint64_t top = v.shr(static_cast<unsigned>(shift)).to_u64();
  // A sticky bit below the 53 kept ones makes the one rounding correct.
  if (mpz_scan1(v.get(), 0) < shift) top |= 1;
  return std::ldexp(static_cast<double>(top), static_cast<int>(shift));
}

// Upper estimate of the bit length of base**exponent (|base| >= 2).
double pow_estimate(const BigInt& base, const BigInt& exponent) {
  BigInt a = base.abs();
  size_t bits = a.bit_length();
  size_t shift = bits > 53 ? bits - 53 : 0;
  uint64_t m = a.shr(static_cast<unsigned>(shift)).to_u64();
  if (shift > 0 && mpz_scan1(a.get(), 0) < shift) ++m;
  size_t m_bits = 64 - static_cast<size_t>(__builtin_clzll(m));
  double l = static_cast<double>(bits - 1) + std::log2(static_cast<double>(m)) - static_cast<double>(m_bits - 1);
  // A number whose binary logarithm is t has floor(t) + 1 bits. For 3**100, t is about 158.5,
  // which gives 159.
  return std::floor(l * to_double(exponent)) + 1;
}

bool estimate_over(double estimate, uint64_t max_bits) {
  // Casting a double of 2**64 or more to uint64_t is undefined, so such estimates are settled
  // before the cast.
  if (estimate >= 18446744073709551616.0) return true;
  return static_cast<uint64_t>(estimate) > max_bits;
}

error::Error domain(std::string m) { return error::Error(error::Kind::MathDomain, std::move(m)); }

// Returns false with `out` untouched when the kind has no big form, the divisor is zero or a size
// passes max_bits.
bool big_op(BinK k, const BigInt& x, const BigInt& y, uint64_t max_bits, F64v& out) {
  BigInt r;
  switch (k) {
    case BinK::Add:
    case BinK::Sub:
      // A sum has at most one bit more than its longer operand. The bound holds even if the result
      // is shorter: 2**63 - 1 asks for 65 bits and has 63.
      if (std::max(x.bit_length(), y.bit_length()) + 1 > max_bits) return false;
      r = k == BinK::Add ? x + y : x - y;
      break;
    case BinK::Mult:
      // A product has at most as many bits as its factors together, so 2**62 * 4 asks for 63 + 3 =
      // 66 although the result has 65.
      if (static_cast<uint64_t>(x.bit_length()) + y.bit_length() > max_bits) return false;
      r = x * y;
      break;
    case BinK::FloorDiv:
    case BinK::Mod: {
      if (y.is_zero()) return false;
      BigInt q;
      // Flooring matches the corrected 64-bit path: the remainder takes the divisor's sign, so
      // (-2**70 - 1) % 7 is 4.
      BigInt::fdiv_qr(x, y, q, r);
      if (k == BinK::FloorDiv) r = std::move(q);
      break;
    }
    case BinK::Pow: {
      auto p = Eval{max_bits}.pow(x, y);
      if (!p) return false;
      r = std::move(*p);
      break;
    }
    default:
      return false;
  }
  if (r.bit_length() > max_bits) return false;
  out = F64v::norm(std::move(r));  // after the last use of the operands, which may live in `out`
  return true;
}

// fast_binop into `out`, which may be one of the operands. Out of line, so
// the evaluator's recursive frames stay small.
[[gnu::noinline]] bool binop(BinK k, const F64v& a, const F64v& b, uint64_t max_bits, F64v& out) {
  if (a.kind() == F64v::Bool || b.kind() == F64v::Bool) return false;
  if (a.kind() == F64v::I64 && b.kind() == F64v::I64) {
    int64_t r;
    bool fails;
    if (i64_op(k, a.as_i64(), b.as_i64(), r, fails)) {
      out = F64v::i64(r);
      return true;
    }
    // A failure such as a zero divisor is final; an overflow or an exponent of 2**32 or more goes
    // on to big integers.
    if (fails) return false;
  }
  // Big operands are used in place; only 64-bit ones are converted.
  BigInt ta, tb;
  if (a.kind() != F64v::Big) ta = F64v::big(a);
  if (b.kind() != F64v::Big) tb = F64v::big(b);
  return big_op(k, a.kind() == F64v::Big ? a.as_big() : ta, b.kind() == F64v::Big ? b.as_big() : tb, max_bits, out);
}

}  // namespace

Result<BigInt> Eval::pow(const BigInt& base, const BigInt& exponent) const {
  // The order of these tests decides the answer: a negative exponent fails for every base, and a
  // zero exponent comes before a zero base, so 0**0 is 1.
  if (exponent.sign() < 0)
    return fail(base.is_zero() ? domain("zero to a negative power")
                               : domain("arithmetic expression must yield an integer"));
  if (exponent.is_zero()) return BigInt(1);
  // The bases 0, 1 and -1 are answered without a size check, however large the exponent;
  // pow_estimate relies on their being gone.
  if (base.is_zero()) return BigInt(0);
  if (base == BigInt(1)) return BigInt(1);
  if (base == BigInt(-1)) return BigInt(exponent.is_odd() ? -1 : 1);
  const double estimate = pow_estimate(base, exponent);
  const std::string head = "intermediate result exceeds math_max_intermediate_bits=" + std::to_string(max_bits);
  if (!std::isfinite(estimate)) return fail(domain(head + " (estimated unbounded bits)"));
  // The limit is tested before the exponent bound, so 2**(2**32) reports 4294967297 bits under a
  // limit of 1000, but "exponent too large" under 2**33.
  if (estimate_over(estimate, max_bits)) {
    // A finite double has at most 309 digits before the point, so the text fits.
    char digits[400];
    std::snprintf(digits, sizeof digits, "%.0f", estimate);
    return fail(domain(head + " (estimated " + digits + " bits)"));
  }
  if (!exponent.fits_u64() || exponent.to_u64() >= kExpLimit) return fail(domain("exponent too large"));
  BigInt r;
  mpz_pow_ui(r.get(), base.get(), static_cast<unsigned long>(exponent.to_u64()));
  return r;
}

std::optional<F64v> fast_binop(BinK kind, const F64v& a, const F64v& b, uint64_t max_bits) {
  F64v out;
  if (!binop(kind, a, b, max_bits, out)) return std::nullopt;
  return out;
}

uint64_t binop_needed_bits(BinK k, const F64v& a, const F64v& b, const F64v& result) {
  if (a.kind() == F64v::I64 && b.kind() == F64v::I64) {
    int64_t r;
    bool fails;
    // The 64-bit path does not look at the limit, so what it computes needs 0 bits.
    if (i64_op(k, a.as_i64(), b.as_i64(), r, fails)) return 0;
  }
  const uint64_t la = a.bit_length(), lb = b.bit_length(), lr = result.bit_length();
  switch (k) {
    case BinK::Add:
    // The same bound as in big_op. It is never below the length of the result, so lr needs no
    // separate test; INT64_MAX + 1 gives 63 + 1 = 64.
    case BinK::Sub: return std::max(la, lb) + 1;
    case BinK::Mult: return la + lb;
    case BinK::Pow: {
      BigInt base = F64v::big(a), exponent = F64v::big(b);
      // Eval::pow returns these cases before it estimates, so just the length of the result
      // counts.
      if (exponent.is_zero() || base.is_zero() || base.cmp_abs(BigInt(1)) == 0) return lr;
      // The cast is in range because a result exists, so the estimate has already passed
      // estimate_over. For 2**64 both terms are 65.
      return std::max(lr, static_cast<uint64_t>(pow_estimate(base, exponent)));
    }
    default: return lr;
  }
}

// ---- Evaluation -------------------------------------------------------------

namespace {

// Methods that take a node fill `out` and return true, or return false when there is no value;
// `out` must not be read after false.
struct Evaluator {
  std::span<const int64_t> values;
  uint64_t max_bits;

  // A Bool operand of a comparison counts as 0 or 1.
  static void as_number(F64v& v) {
    if (v.kind() == F64v::Bool) v.set_i64(v.as_bool() ? 1 : 0);
  }

  [[gnu::noinline]] static void copy(F64v& out, const F64v& v) { out = v; }
  [[gnu::noinline]] static void shift(F64v& out, F64v& v) { out = std::move(v); }

  // The common case in line: a 64-bit sum, difference or product without
  // overflow. False leaves everything else to binop.
  static bool add_sub_mult(BinK k, F64v& acc, int64_t y) {
    // The result goes to a local first, so acc still holds the left operand when an overflow sends
    // the pair to binop.
    int64_t r;
    switch (k) {
      case BinK::Add:
        if (__builtin_add_overflow(acc.as_i64(), y, &r)) return false;
        break;
      case BinK::Sub:
        if (__builtin_sub_overflow(acc.as_i64(), y, &r)) return false;
        break;
      case BinK::Mult:
        if (__builtin_mul_overflow(acc.as_i64(), y, &r)) return false;
        break;
      default:
        return false;
    }
    acc.set_i64(r);
    return true;
  }

  [[gnu::noinline]] static F64v negate(const F64v& v) {
    switch (v.kind()) {
      case F64v::I64:
        // 2**63 is outside the 64-bit range, so norm is not needed. Negation applies no limit:
        // this value comes out even under a limit of 0.
        if (v.as_i64() == INT64_MIN) return F64v::big_raw(-BigInt(INT64_MIN));
        return F64v::i64(-v.as_i64());
      // Negating 2**63 gives INT64_MIN, which fits again, so the result must be normalized.
      case F64v::Big: return F64v::norm(-v.as_big());
      case F64v::Bool: break;
    }
    return F64v::i64(v.as_bool() ? -1 : 0);
  }

  // Gives the floor of the root. A Bool must not get here, since as_i64 would end the program;
  // call refuses it beforehand.
  [[gnu::noinline]] static bool isqrt(const F64v& v, F64v& out) {
    if (v.kind() == F64v::Big) {
      if (v.as_big().sign() < 0) return false;
      BigInt r;
      mpz_sqrt(r.get(), v.as_big().get());
      out = F64v::norm(std::move(r));
      return true;
    }
    if (v.as_i64() < 0) return false;
    const auto x = static_cast<unsigned __int128>(v.as_i64());
    // A double keeps 53 bits, so this root may be slightly off for large values. The loops below
    // settle it exactly, using 128 bits so that no square overflows.
    auto r = static_cast<uint64_t>(std::sqrt(static_cast<double>(v.as_i64())));
    while (static_cast<unsigned __int128>(r) * r > x) --r;
    while (static_cast<unsigned __int128>(r + 1) * (r + 1) <= x) ++r;
    out = F64v::i64(static_cast<int64_t>(r));
    return true;
  }

  // Evaluates the arguments before looking at the function, so min(x, 1 // 0) has no value
  // whatever x is.
  [[gnu::noinline]] bool call(const FNode& n, F64v& out) const {
    std::vector<F64v> args(n.kids.size());
    for (size_t i = 0; i < n.kids.size(); ++i)
      if (!eval(n.kids[i], args[i]) || args[i].kind() == F64v::Bool) return false;
    return apply(static_cast<Fn>(n.op), args, out);
  }

  [[gnu::noinline]] static bool apply(Fn fn, std::vector<F64v>& args, F64v& out) {
    switch (fn) {
      case Fn::Abs: {
        if (args.size() != 1) return false;
        const F64v& a = args[0];
        if (F64v::cmp(a, F64v::i64(0)) < 0) out = negate(a);
        else out = a;
        return true;
      }
      case Fn::Isqrt:
        return args.size() == 1 && isqrt(args[0], out);
      case Fn::Gcd: {
        // Euclid's algorithm from 0, since gcd(0, m) is m. For -4 and 6, g becomes 4, then the
        // pairs (6, 4), (4, 2), (2, 0) lead to 2.
        uint64_t g = 0;
        for (const F64v& a : args) {
          if (a.kind() != F64v::I64) return false;
          int64_t x = a.as_i64();
          uint64_t m = x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
          while (m != 0) {
            uint64_t t = g % m;
            g = m;
            m = t;
          }
        }
        // The result can be 2**63, as for INT64_MIN and 0, so norm must choose the kind.
        out = F64v::norm(BigInt::from_u64(g));
        return true;
      }
      case Fn::Min:
      case Fn::Max: {
        if (args.empty()) return false;
        const bool is_min = fn == Fn::Min;
        size_t best = 0;
        for (size_t i = 1; i < args.size(); ++i) {
          auto c = F64v::cmp(args[i], args[best]);
          // On a tie min keeps the earlier argument and max takes the later one.
          if (is_min ? c < 0 : c >= 0) best = i;
        }
        out = std::move(args[best]);
        return true;
      }
    }
    return false;
  }

  // eval, with literals and parameters read in line.
  bool operand(const FNode& n, F64v& out) const {
    if (n.kind == FNode::Int) {
      out.set_i64(n.i);
      return true;
    }
    // A position out of range falls through to eval, which refuses it.
    if (n.kind == FNode::Param && n.i >= 0 && static_cast<uint64_t>(n.i) < values.size()) {
      out.set_i64(values[static_cast<size_t>(n.i)]);
      return true;
    }
    return eval(n, out);
  }

  // The recursion keeps one small frame per tree level: the inner kinds
  // are evaluated out of line, each with only its own locals.
  bool eval(const FNode& n, F64v& out) const {
    switch (n.kind) {
      case FNode::Int:
        out.set_i64(n.i);
        return true;
      case FNode::Big:
        if (n.value.bit_length() > max_bits) return false;
        copy(out, n.value);
        return true;
      case FNode::Bool:
        out.set_bool(n.flag);
        return true;
      case FNode::Param:
        if (n.i < 0 || static_cast<uint64_t>(n.i) >= values.size()) return false;
        out.set_i64(values[static_cast<size_t>(n.i)]);
        return true;
      case FNode::Const:
        // A folded constant fails under the same limits as computing it would: 2**64 - 1 has 64
        // bits but needs 66, one more than the 65 of 2**64.
        if (max_bits < n.need) return false;
        copy(out, n.value);
        return true;
      case FNode::Bin:
      case FNode::Chain:
        return chain(n, out);
      case FNode::Pos:
      case FNode::Neg:
      case FNode::Not:
        return unary(n, out);
      case FNode::And:
      case FNode::Or:
        return logic(n, out);
      case FNode::Cmp:
        return comparison(n, out);
      case FNode::Call:
        return call(n, out);
      case FNode::NoFast:
        break;
    }
    return false;
  }

  // Folds the operands from left to right into `out`, so a long sum takes one frame however many
  // terms it has. At least one child is required.
  [[gnu::noinline]] bool chain(const FNode& n, F64v& out) const {
    if (!operand(n.kids[0], out)) return false;
    F64v next;
    for (size_t i = 1; i < n.kids.size(); ++i) {
      const BinK k = static_cast<BinK>(n.kind == FNode::Bin ? n.op : n.ops[i - 1]);
      if (!operand(n.kids[i], next)) return false;
      if (out.kind() == F64v::I64 && next.kind() == F64v::I64 && add_sub_mult(k, out, next.as_i64())) continue;
      if (!binop(k, out, next, max_bits, out)) return false;
    }
    return true;
  }

  [[gnu::noinline]] bool unary(const FNode& n, F64v& out) const {
    if (!eval(n.kids[0], out)) return false;
    if (n.kind == FNode::Pos) {
      as_number(out);
    } else if (n.kind == FNode::Not) {
      out.set_bool(!out.truth());
    } else if (out.kind() == F64v::I64 && out.as_i64() != INT64_MIN) {
      out.set_i64(-out.as_i64());
    } else {
      out = negate(out);
    }
    return true;
  }

  [[gnu::noinline]] bool logic(const FNode& n, F64v& out) const {
    // The truth value that settles the result early. Later operands are then not evaluated, so "0
    // and 1 // 0" is False, while "1 // 0 or 1" has no value.
    const bool stop_on = n.kind == FNode::Or;
    for (const FNode& k : n.kids) {
      if (!eval(k, out)) return false;
      if (out.truth() == stop_on) {
        // The result is a boolean, not the deciding operand, so "0 or 5" gives True.
        out.set_bool(stop_on);
        return true;
      }
    }
    out.set_bool(!stop_on);
    return true;
  }

  // Stops at the first pair that does not hold, so "1 < 0 < 1 // 0" is False without dividing.
  [[gnu::noinline]] bool comparison(const FNode& n, F64v& out) const {
    if (!eval(n.kids[0], out)) return false;
    as_number(out);
    F64v right;
    for (size_t i = 1; i < n.kids.size(); ++i) {
      if (!eval(n.kids[i], right)) return false;
      as_number(right);
      const int test = compare(static_cast<CmpK>(n.ops[i - 1]), out, right);
      if (test < 0) return false;
      if (test == 0) {
        out.set_bool(false);
        return true;
      }
      // The right operand becomes the left one of the next pair, so a middle operand is evaluated
      // once.
      shift(out, right);
    }
    out.set_bool(true);
    return true;
  }

  // 1 when the comparison holds, 0 when not, -1 for a kind beyond GtE.
  [[gnu::noinline]] static int compare(CmpK k, const F64v& a, const F64v& b) {
    const auto c = F64v::cmp(a, b);
    switch (k) {
      case CmpK::Eq: return c == 0;
      case CmpK::NotEq: return c != 0;
      case CmpK::Lt: return c < 0;
      case CmpK::LtE: return c <= 0;
      case CmpK::Gt: return c > 0;
      case CmpK::GtE: return c >= 0;
      default: return -1;
    }
  }
};

}  // namespace

std::optional<F64v> fast_eval(const FNode& node, std::span<const int64_t> values, uint64_t max_bits) {
  F64v out;
  if (!Evaluator{values, max_bits}.eval(node, out)) return std::nullopt;
  return out;
}

}  // namespace orvdb::mathexpr
