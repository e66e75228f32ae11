// Syntax trees of the math expression language and their parser.
//
// The parser reads the whole grammar of Python 3 expressions, in Python's
// order of precedence, so that a text is read the way Python reads it. Many
// constructs are read only to be refused by name later (`Node::Refused`);
// compilation decides what is allowed.
//
// Nesting is bounded: the tokenizer admits at most 200 open brackets and the
// parser at most 200 counted levels (each expression, and the operands of
// "not", of a sign and of the right side of "**"), so the recursion of the
// parser is bounded for any text. Trees built by chained trailers (f()()())
// may still be deep; they are copied and freed without recursion.
//
// Errors, all MathSyntax:
//   "invalid syntax (<unknown>, line 1)"
//   "expression too deeply nested (more than 200 levels)"
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/math/mathexpr_tokens.h"
#include "engine/value/bigint.h"
#include "engine/value/error.h"

namespace orvdb::mathexpr {

inline constexpr int kMaxNesting = 200;

// Python's operator order; the codes are relied on by the fast form.
enum class BinK : uint8_t { Add, Sub, Mult, MatMult, Div, Mod, Pow, LShift, RShift, BitOr, BitXor, BitAnd, FloorDiv };
enum class CmpK : uint8_t { Eq, NotEq, Lt, LtE, Gt, GtE, Is, IsNot, In, NotIn };
enum class UnK : uint8_t { UAdd, USub, Not, Invert };

// Python's names of the kinds ("Add", "NotIn", "Invert").
const char* kind_name(BinK k) noexcept;
const char* kind_name(CmpK k) noexcept;
const char* kind_name(UnK k) noexcept;

struct ConstVal {
  enum Kind : uint8_t { Bool, Int, Other };  // Other: a float, string, None or "..."
  Kind kind = Other;
  bool flag = false;  // Bool
  big::BigInt value;  // Int, non-negative
};

// One node; it owns its children. The shape of `kids` and `ops` by kind:
//   Const    value
//   Name     text
//   Bin      kids: left, right; op: the BinK (only Pow is built)
//   Chain    kids: first, then one operand per pair; ops: the BinK of each pair
//   Unary    kids: operand; op: the UnK
//   And, Or  kids: the operands (two or more)
//   Compare  kids: first, then one operand per pair; ops: the CmpK of each pair
//   Call     kids: the function, then the arguments; keywords: keyword and
//            double-star arguments
//   Refused  text: the construct's name ("Lambda", "Tuple", ...)
struct Node {
  enum Kind : uint8_t { Const, Name, Bin, Chain, Unary, And, Or, Compare, Call, Refused };
  Kind kind = Refused;
  uint8_t op = 0;
  uint32_t keywords = 0;
  ConstVal value;
  std::string text;
  std::vector<Node> kids;
  std::vector<uint8_t> ops;

  Node() = default;
  explicit Node(Kind k) : kind(k) {}
  Node(const Node& o);
  Node(Node&&) noexcept = default;
  Node& operator=(const Node& o);
  Node& operator=(Node&&) noexcept;
  ~Node();

  static Node refused(std::string_view name);

  BinK bin_op() const { return static_cast<BinK>(op); }
  UnK un_op() const { return static_cast<UnK>(op); }
  BinK chain_op(size_t pair) const { return static_cast<BinK>(ops[pair]); }
  CmpK cmp_op(size_t pair) const { return static_cast<CmpK>(ops[pair]); }
};

class Parser {
 public:
  explicit Parser(std::vector<Tok> tokens) : toks(std::move(tokens)) {}

  std::vector<Tok> toks;  // ends with End
  size_t pos = 0;
  int depth = 0;

  // The grammar's rules, lowest precedence first; each reads from the
  // current token.
  Result<Node> expression();
  Result<Node> disjunction();
  Result<Node> conjunction();
  Result<Node> inversion();  // "not", and the comparison chain
  // The left-associative levels from `level` up to the term level ("|",
  // "^", "&", shifts, "+"/"-", "*"/"//"/"/"/"%"/"@"), over factor operands.
  // One call parses them all with an explicit stack of open levels, so the
  // six levels cost one stack frame, not six.
  enum Level : int { kBitOr, kBitXor, kBitAnd, kShift, kSum, kTerm };
  Result<Node> bin_level(Level level);
  Result<Node> bit_or() { return bin_level(kBitOr); }  // "bitor" is a C++ keyword
  Result<Node> bitxor() { return bin_level(kBitXor); }
  Result<Node> bit_and() { return bin_level(kBitAnd); }
  Result<Node> shift() { return bin_level(kShift); }
  Result<Node> sum() { return bin_level(kSum); }
  Result<Node> term() { return bin_level(kTerm); }
  Result<Node> factor();
  Result<Node> primary();

  bool is_kw(std::string_view text) const;
  bool is_op(char c) const;
  bool eat_op();  // consumes a ")"

  Result<void> skip_until_close(char closer);
  Result<const char*> scan_brace();          // "Dict", "DictComp", "Set" or "SetComp"
  Result<const char*> scan_comprehension();  // "List" or "ListComp"

 private:
  // The recursive rules proper. They fill `out` and answer false after
  // keeping the error in `err_`: small frames, so that the deepest nesting
  // the limits admit stays far inside a 1 MiB stack even in sanitizer
  // builds.
  bool expr_(Node& out);
  bool disj_(Node& out);
  bool conj_(Node& out);
  bool inv_(Node& out);
  bool bin_(Level lowest, Node& out);
  bool factor_(Node& out);
  bool primary_(Node& out);
  bool atom_(Node& out);
  bool paren_(Node& out);
  bool args_(Node& call);
  bool skip_(char closer);
  const char* scan_(bool brace);
  bool enter_();
  bool fail_invalid_();
  Result<Node> result(bool ok, Node& n);

  const Tok& cur() const { return toks[pos]; }
  bool is_op_text(std::string_view text) const;

  std::vector<error::Error> err_;  // the first error, once one occurred
};

}  // namespace orvdb::mathexpr
