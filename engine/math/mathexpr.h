// Compiled math expressions: the entry point of the expression language.
//
// `MathExpression::compile` takes the text of an integer expression in
// Python syntax ("^" means power) and its parameter names, tokenizes and
// parses it, bounds the depth of the tree, checks it against the allowed
// subset and builds the fast form with folded constants. The accepted
// language: integer literals, the parameters, parentheses, + - * // % ** ^,
// unary + and -, chained comparisons, and/or/not, True and False, and the
// functions abs, isqrt, gcd, lcm, min and max. Other literals pass the
// checks but have no fast form.
//
// Work is bounded for any text: brackets and counted levels are limited to
// 200, the tree to 1000 levels, and every folded constant is checked
// against a 65536-bit limit before it is computed. Recursion (the parser,
// the checks and the fast form) is bounded by those limits; the depth walk
// and freeing of trees do not recurse.
//
// Memory is bounded as well: a text (trimmed) may hold at most 262144
// bytes, and the big constants folding makes that a fast form holds at once
// come to at most 2^23 bits (1 MiB); a Bin whose constant would pass that
// stays unfolded and is computed by evaluation, with the same result. So
// compiling any text takes at most 96 MiB (the worst texts of the longest
// length measure about 60 MiB; a refused longer text, next to nothing).
//
// Errors of compile, all MathSyntax, in the order the steps produce them:
//   "empty mathematical expression"
//   "at least one parameter is required"
//   "parameters must be unique"
//   "invalid parameter name {}"
//   "parameter name {} is not NFKC-normalized (please use the normalized form)"
//   "parameter name {} collides with a math function"
//   "expression too long (more than 262144 bytes)"
//   the tokenizer's and the parser's errors (mathexpr_tokens.h, mathexpr_ast.h)
//   "invalid syntax (<unknown>, line 1)"  (something follows the expression)
//   "expression too complex (syntax tree deeper than 1000 levels)"
//   "unknown name {}"
//   "syntax element {} is not allowed"
//   "only approved mathematical functions are allowed"
//   "keyword arguments are not allowed"
// {} is the name as a Python literal ('x').
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/math/mathexpr_ast.h"
#include "engine/math/mathexpr_fast.h"
#include "engine/value/bigint.h"
#include "engine/value/error.h"
#include "engine/value/val.h"

namespace orvdb::mathexpr {

inline constexpr size_t kMaxTreeDepth = 1000;
// The bit limit of constant folding.
inline constexpr uint64_t kFoldBits = 65536;
// The longest text compile takes, trimmed.
inline constexpr size_t kMaxSourceBytes = 262144;
// The bits of folded big constants a fast form holds at most.
inline constexpr uint64_t kFoldBudgetBits = uint64_t{1} << 23;

struct MathExpression {
  std::string source;               // the trimmed text ("^" kept)
  std::vector<std::string> params;  // trimmed names; the index is the evaluation position
  Node node;
  FNode fast;

  static Result<MathExpression> compile(std::string_view text, const std::vector<std::string>& params);
};

Result<void> check_parameters(const std::vector<std::string>& names);
Result<void> validate(const Node& node, const std::set<std::string, std::less<>>& names);
// The fast form of a tree; what has none becomes NoFast.
FNode to_fast(const Node& node, const std::vector<std::string>& params);
// Folds a Bin of two constant nodes into a Const; anything else, and a Bin
// that yields no value under 65536 bits, is returned unchanged.
FNode fold(FNode node);

// The lane of a side value: 0 for NL (false, 0, 0.0, "NL", "nl"), 1 for NR
// (true, 1, 1.0, "NR", "nr"); anything else is MathDomain
// "side must be NL/NR or 0/1".
Result<uint8_t> normalize_side(const val::Val& value);
// The maximal runs of consecutive integers, as ascending inclusive ranges.
std::vector<std::pair<big::BigInt, big::BigInt>> coalesce(std::vector<big::BigInt> values);
// A MathDomain error with the message.
error::Error dom(std::string message);

}  // namespace orvdb::mathexpr
