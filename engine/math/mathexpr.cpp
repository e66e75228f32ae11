/*
 * Turns the text of an integer expression into a checked syntax tree and a second, constant-folded
 * tree meant for evaluation, and adds two helpers for side values and integer runs. Compiling runs
 * in a fixed order: parameter names, length, tokens, tree, depth, allowed subset, fast form. The
 * depth is measured with an explicit stack before the check and the conversion, because both of
 * these recurse. The check stops at the first error it meets, so its visiting order decides which
 * message a caller sees. The conversion works bottom-up and shares one budget that limits the big
 * constants folding may leave in the result.
 */
#include "engine/math/mathexpr.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "engine/value/unicode.h"

namespace orvdb::mathexpr {

namespace {

// Consulted for parameter names, bare names and call heads alike, so a new entry also becomes
// forbidden as a parameter name.
constexpr std::array<std::string_view, 6> kFunctions = {"abs", "gcd", "lcm", "min", "max", "isqrt"};

bool is_function(std::string_view s) { return std::find(kFunctions.begin(), kFunctions.end(), s) != kFunctions.end(); }

error::Error syntax(std::string m) { return error::Error(error::Kind::MathSyntax, std::move(m)); }

std::string repr(std::string_view s) { return val::Val::str(s).py_repr(); }

bool allowed(BinK k) {
  return k == BinK::Add || k == BinK::Sub || k == BinK::Mult || k == BinK::Mod || k == BinK::Pow ||
         k == BinK::FloorDiv;
}

// Depends on the order of the enumerators: whatever is numbered up to GtE is admitted, so
// inserting a kind before it widens the accepted language.
bool allowed(CmpK k) { return static_cast<uint8_t>(k) <= static_cast<uint8_t>(CmpK::GtE); }

error::Error not_allowed(std::string_view name) {
  return syntax("syntax element " + std::string(name) + " is not allowed");
}

// Walks with a heap-allocated stack because it runs while the depth is still unbounded. The root
// counts as level 1, so a lone name has depth 1 and a Bin of two leaves depth 2.
size_t tree_depth(const Node& root) {
  size_t deepest = 0;
  std::vector<std::pair<const Node*, size_t>> todo{{&root, 1}};
  while (!todo.empty()) {
    // Copies the pair; a reference into the vector would dangle after pop_back.
    auto [n, d] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, d);
    for (const Node& k : n->kids) todo.emplace_back(&k, d + 1);
  }
  return deepest;
}

// The value and needed bit limit of a constant node.
F64v constant_value(const FNode& n) { return n.kind == FNode::Int ? F64v::i64(n.i) : n.value; }

// A folded Const carries its own need, which can exceed the length of its value: a 100-bit literal
// minus itself folds to 0 but still needs at least 100 bits.
uint64_t constant_need(const FNode& n) {
  if (n.kind == FNode::Int) return 0;
  if (n.kind == FNode::Big) return n.value.bit_length();
  return n.need;
}

FNode make_bin(BinK k, FNode left, FNode right) {
  FNode b(FNode::Bin);
  b.op = static_cast<uint8_t>(k);
  b.kids.reserve(2);
  b.kids.push_back(std::move(left));
  b.kids.push_back(std::move(right));
  return b;
}

}  // namespace

// The empty text is refused before the parameters are looked at, and the length only after them,
// so with several faults the earliest step names the error.
Result<MathExpression> MathExpression::compile(std::string_view text, const std::vector<std::string>& params) {
  MathExpression m;
  const std::string_view trimmed = unicode::trim_space(text);
  m.params.reserve(params.size());
  for (const std::string& p : params) m.params.emplace_back(unicode::trim_space(p));
  if (trimmed.empty()) return fail(syntax("empty mathematical expression"));
  ORV_TRY(check_parameters(m.params));
  // Texts come from other people's files: the tokens and trees of a text
  // cost a multiple of its length, so the length is bounded first.
  if (trimmed.size() > kMaxSourceBytes)
    return fail(syntax("expression too long (more than " + std::to_string(kMaxSourceBytes) + " bytes)"));
  m.source.assign(trimmed);

  // Only this copy has the power sign rewritten, so "2^3" is tokenized as "2**3" while source
  // keeps the caret. Each caret adds one byte, so the copy can grow to twice the source.
  std::string prepared;
  prepared.reserve(m.source.size() + 8);
  for (char c : m.source) {
    if (c == '^') prepared += "**";
    else prepared.push_back(c);
  }
  {
    ORV_ASSIGN(std::vector<Tok> toks, tokenize(prepared));
    Parser parser(std::move(toks));
    ORV_ASSIGN(m.node, parser.expression());
    const Tok& next = parser.toks[parser.pos];
    // A comma after a complete expression would make a tuple in Python. The tree is replaced by a
    // refused node, so validate reports the syntax element Tuple, and what follows the comma is
    // not parsed.
    if (next.kind == Tok::Op && next.text == ",") {
      m.node = Node::refused("Tuple");
    } else if (next.kind != Tok::End) {
      return fail(invalid());
    } else if (tree_depth(m.node) > kMaxTreeDepth) {
      return fail(syntax("expression too complex (syntax tree deeper than " + std::to_string(kMaxTreeDepth) +
                         " levels)"));
    }
  }
  std::set<std::string, std::less<>> names(m.params.begin(), m.params.end());
  ORV_TRY(validate(m.node, names));
  m.fast = to_fast(m.node, m.params);
  return m;
}

Result<void> check_parameters(const std::vector<std::string>& names) {
  if (names.empty()) return fail(syntax("at least one parameter is required"));
  // Duplicates are sought across the whole list before any single name is judged, so two equal
  // invalid names are reported as not unique. The views point into names, which outlives the set.
  std::set<std::string_view> seen;
  for (const std::string& n : names)
    if (!seen.insert(n).second) return fail(syntax("parameters must be unique"));
  for (const std::string& n : names) {
    if (!unicode::is_identifier(n) || n[0] == '_') return fail(syntax("invalid parameter name " + repr(n)));
    if (unicode::identifier_needs_nfkc(n))
      return fail(syntax("parameter name " + repr(n) + " is not NFKC-normalized (please use the normalized form)"));
    // Without this a parameter called max would be accepted both as a value and as a call head.
    if (is_function(n)) return fail(syntax("parameter name " + repr(n) + " collides with a math function"));
  }
  return {};
}

namespace {

// The recursive walks below keep small frames (the deepest admitted tree
// has 1000 levels and must be walked on a 1 MiB stack in sanitizer builds):
// errors and node edits are made out of line.

[[gnu::noinline, gnu::cold]] bool note(std::vector<error::Error>& err, std::string message) {
  err.push_back(syntax(std::move(message)));
  return false;
}

[[gnu::noinline, gnu::cold]] bool note_not_allowed(std::vector<error::Error>& err, std::string_view name) {
  err.push_back(not_allowed(name));
  return false;
}

using NameSet = std::set<std::string, std::less<>>;

[[gnu::noinline]] bool check_name(const Node& n, const NameSet& names, std::vector<error::Error>& err) {
  if (names.count(n.text) || is_function(n.text)) return true;
  return note(err, "unknown name " + repr(n.text));
}

[[gnu::noinline]] bool check_call(const Node& n, std::vector<error::Error>& err) {
  if (n.kids[0].kind != Node::Name || !is_function(n.kids[0].text))
    return note(err, "only approved mathematical functions are allowed");
  if (n.keywords != 0) return note(err, "keyword arguments are not allowed");
  return true;
}

// Returns false exactly when an error has been recorded, and every caller then returns at once, so
// err holds at most one entry.
bool check(const Node& n, const NameSet& names, std::vector<error::Error>& err) {
  size_t first = 0;  // the first child to check
  switch (n.kind) {
    case Node::Const:
      return true;
    case Node::Name:
      return check_name(n, names, err);
    case Node::Bin:
      // Left operand, operator, right operand: an unknown name on the left is reported before a
      // refused operator, and that before an unknown name on the right.
      if (!check(n.kids[0], names, err)) return false;
      if (!allowed(n.bin_op())) return note_not_allowed(err, kind_name(n.bin_op()));
      return check(n.kids[1], names, err);
    case Node::Chain:
      // The order a, op, b, op, c is the one left-nested Bins would give, so a chain reports the
      // same first error as they would.
      if (!check(n.kids[0], names, err)) return false;
      for (size_t i = 0; i < n.ops.size(); ++i) {
        if (!allowed(n.chain_op(i))) return note_not_allowed(err, kind_name(n.chain_op(i)));
        if (!check(n.kids[i + 1], names, err)) return false;
      }
      return true;
    case Node::Unary:
      if (n.un_op() == UnK::Invert) return note_not_allowed(err, kind_name(UnK::Invert));
      break;
    case Node::And:
    case Node::Or:
      break;
    case Node::Compare:
      // Unlike a chain, all operators are checked before the second operand, so a refused
      // comparison wins over an unknown name to its right.
      if (!check(n.kids[0], names, err)) return false;
      for (size_t i = 0; i < n.ops.size(); ++i)
        if (!allowed(n.cmp_op(i))) return note_not_allowed(err, kind_name(n.cmp_op(i)));
      first = 1;
      break;
    case Node::Call:
      if (!check_call(n, err)) return false;
      // The callee was already approved by check_call; only the arguments remain.
      first = 1;
      break;
    case Node::Refused:
      return note_not_allowed(err, n.text);
  }
  for (size_t i = first; i < n.kids.size(); ++i)
    if (!check(n.kids[i], names, err)) return false;
  return true;
}

// The fast form of a leaf (Const, Name, Refused).
[[gnu::noinline]] void leaf_fast(const Node& n, const std::vector<std::string>& params, FNode& out) {
  if (n.kind == Node::Name) {
    auto it = std::find(params.begin(), params.end(), n.text);
    if (it == params.end()) return;
    out.kind = FNode::Param;
    out.i = it - params.begin();
  } else if (n.kind == Node::Const && n.value.kind == ConstVal::Bool) {
    out.kind = FNode::Bool;
    out.flag = n.value.flag;
  } else if (n.kind == Node::Const && n.value.kind == ConstVal::Int) {
    // The boundary is the signed 64-bit range: 9223372036854775807 becomes Int, one more becomes
    // Big.
    if (n.value.value.fits_i64()) {
      out.kind = FNode::Int;
      out.i = n.value.value.to_i64();
    } else {
      out.kind = FNode::Big;
      out.value = F64v::big_raw(n.value.value);
    }
  }
}

// The kind and pair kinds of an inner node's fast form, or false when it
// has none (it stays NoFast).
[[gnu::noinline]] bool shape_fast(const Node& n, FNode& out) {
  switch (n.kind) {
    case Node::Bin:
      if (!allowed(n.bin_op())) return false;
      out.kind = FNode::Bin;
      out.op = n.op;
      break;
    case Node::Chain:
      for (size_t i = 0; i < n.ops.size(); ++i)
        if (!allowed(n.chain_op(i))) return false;
      out.kind = FNode::Chain;  // the pairs are added as they are converted
      break;
    case Node::Unary:
      switch (n.un_op()) {
        case UnK::UAdd: out.kind = FNode::Pos; break;
        case UnK::USub: out.kind = FNode::Neg; break;
        case UnK::Not: out.kind = FNode::Not; break;
        case UnK::Invert: return false;
      }
      break;
    case Node::And:
    case Node::Or:
      out.kind = n.kind == Node::And ? FNode::And : FNode::Or;
      break;
    case Node::Compare:
      for (size_t i = 0; i < n.ops.size(); ++i)
        if (!allowed(n.cmp_op(i))) return false;
      out.kind = FNode::Cmp;
      out.ops = n.ops;
      break;
    case Node::Call: {
      // The position here is the code stored in op, so min is 3; it differs from the position in
      // kFunctions, and reordering changes the stored codes. A call of lcm passes the check but
      // gets no fast form.
      static constexpr std::array<std::string_view, 5> kFast = {"abs", "isqrt", "gcd", "min", "max"};
      const Node& f = n.kids[0];
      if (f.kind != Node::Name || n.keywords != 0) return false;
      auto it = std::find(kFast.begin(), kFast.end(), f.text);
      if (it == kFast.end()) return false;
      out.kind = FNode::Call;
      out.op = static_cast<uint8_t>(it - kFast.begin());
      break;
    }
    default:
      return false;
  }
  out.kids.reserve(n.kids.size());
  return true;
}

// The constant a Bin of two constant nodes folds into, or none (see fold).
std::optional<FNode> folded(const FNode& node) {
  if (node.kind != FNode::Bin || !node.kids[0].is_constant() || !node.kids[1].is_constant()) return std::nullopt;
  // Both operands are constant, so no parameter values are passed. A result beyond the limit, such
  // as 2**100000, gives none and the Bin stays.
  std::optional<F64v> r = fast_eval(node, {}, kFoldBits);
  if (!r) return std::nullopt;
  // The least limit under which the evaluation succeeds, in closed form:
  // each step succeeds exactly from some limit on.
  const FNode& a = node.kids[0];
  const FNode& b = node.kids[1];
  // Takes in the needs of both operands, so a large intermediate result stays visible after
  // several folds. It reads r, so it must come before the move below.
  const uint64_t need = std::max({constant_need(a), constant_need(b),
                                  binop_needed_bits(static_cast<BinK>(node.op), constant_value(a), constant_value(b), *r)});
  FNode c(FNode::Const);
  c.value = std::move(*r);
  c.need = need;
  return c;
}

// Bits of the big constants folding has made that the fast form holds.
struct FoldBudget {
  uint64_t held = 0;
};

// Literals from the text have kind Big rather than Const and count as 0, as do folded results that
// are not big.
uint64_t folded_bits(const FNode& n) {
  return n.kind == FNode::Const && n.value.kind() == F64v::Big ? n.value.bit_length() : 0;
}

// Folds a Bin unless its constant would take what the fast form holds past
// kFoldBudgetBits; an unfolded Bin is computed by evaluation instead, with
// the same result. The operands a fold takes in no longer count.
[[gnu::noinline]] void fold_within(FNode& bin, FoldBudget& budget) {
  std::optional<FNode> c = folded(bin);
  if (!c) return;
  // The subtraction cannot wrap, because folded operands were added to held when they were made.
  // Multiplying two constants of 1001 bits, each 2**1000, changes held from 2002 to 2001.
  const uint64_t held = budget.held - folded_bits(bin.kids[0]) - folded_bits(bin.kids[1]) + folded_bits(*c);
  // Reaching the limit exactly is accepted, which leaves room for 128 constants of 65536 bits. The
  // constant has already been computed here and is simply dropped.
  if (held > kFoldBudgetBits) return;
  budget.held = held;
  bin = std::move(*c);
}

// The reference is valid until the next append to the same kids; the conversion finishes writing
// the child before that happens.
[[gnu::noinline]] FNode& add_kid(FNode& n) {
  n.kids.emplace_back();
  return n.kids.back();
}

[[gnu::noinline]] FNode& add_pair(FNode& n, uint8_t op) {
  n.ops.push_back(op);
  return add_kid(n);
}

// Folding of a Chain lasts while it holds only the running node and the
// operand just converted: both constant, and the fold yields a value. Each
// operand is folded in as soon as it is converted, so a long folding chain
// holds one constant at a time.
[[gnu::noinline]] void fold_pair(FNode& chain, FoldBudget& budget) {
  // Two kids mean that everything to the left has folded into one node. For 2*3*x*4 the first pair
  // becomes 6, x stops the folding, and the 4 makes a third kid, leaving 6*x*4.
  if (chain.kids.size() != 2 || !chain.kids[0].is_constant() || !chain.kids[1].is_constant()) return;
  FNode bin = make_bin(static_cast<BinK>(chain.ops[0]), std::move(chain.kids[0]), std::move(chain.kids[1]));
  fold_within(bin, budget);
  if (bin.kind != FNode::Const) {
    // The operands were moved into bin, so they must go back; the operator was never removed and
    // still matches them.
    chain.kids[0] = std::move(bin.kids[0]);
    chain.kids[1] = std::move(bin.kids[1]);
    return;
  }
  // Dropping the second kid and the operator together keeps one more kid than operators, ready for
  // the next pair.
  chain.kids.pop_back();
  chain.kids[0] = std::move(bin);
  chain.ops.clear();
}

[[gnu::noinline]] void finish_fast(FNode& out, FoldBudget& budget) {
  // A chain without operators has folded completely and is replaced by its single constant. That
  // kid is moved into a temporary first, since it lives inside the node being overwritten. Other
  // kinds are not folded, so -(2*3) stays a Neg over the constant 6.
  if (out.kind == FNode::Bin) fold_within(out, budget);
  else if (out.kind == FNode::Chain && out.ops.empty()) out = FNode(std::move(out.kids[0]));
}

// Expects out to be freshly constructed. A node without a fast form keeps that state and its
// children are not visited, while its parent still gets its own shape around it.
void fast_into(const Node& n, const std::vector<std::string>& params, FNode& out, FoldBudget& budget) {
  if (n.kind == Node::Const || n.kind == Node::Name || n.kind == Node::Refused) return leaf_fast(n, params, out);
  if (!shape_fast(n, out)) return;
  if (n.kind == Node::Chain) {
    fast_into(n.kids[0], params, add_kid(out), budget);
    for (size_t i = 0; i < n.ops.size(); ++i) {
      fast_into(n.kids[i + 1], params, add_pair(out, n.ops[i]), budget);
      fold_pair(out, budget);
    }
  } else {
    // The callee is skipped because shape_fast has put it into op, so the kids of a fast call are
    // its arguments only.
    for (size_t i = n.kind == Node::Call ? 1 : 0; i < n.kids.size(); ++i)
      fast_into(n.kids[i], params, add_kid(out), budget);
  }
  finish_fast(out, budget);
}

}  // namespace

// Recurses as deep as the tree, so a caller other than compile has to bound the depth itself.
Result<void> validate(const Node& n, const std::set<std::string, std::less<>>& names) {
  std::vector<error::Error> err;
  if (!check(n, names, err)) return fail(err.front());
  return {};
}

FNode to_fast(const Node& n, const std::vector<std::string>& params) {
  FNode out;
  FoldBudget budget;
  fast_into(n, params, out, budget);
  return out;
}

// Applies no budget, unlike the folding inside to_fast. folded only reads the node, so it is still
// intact when it is handed back.
FNode fold(FNode node) {
  std::optional<FNode> c = folded(node);
  return c ? std::move(*c) : std::move(node);
}

// Values of a known type but outside the accepted set, such as 2, 0.5 or "Nl", fall through to the
// error at the end. Negative zero equals 0.0 and gives 0, while NaN matches neither comparison.
Result<uint8_t> normalize_side(const val::Val& v) {
  if (const bool* b = v.if_bool()) return static_cast<uint8_t>(*b ? 1 : 0);
  if (const int64_t* i = v.if_int()) {
    if (*i == 0 || *i == 1) return static_cast<uint8_t>(*i);
  } else if (const double* f = v.if_float()) {
    if (*f == 0.0 || *f == 1.0) return static_cast<uint8_t>(*f == 1.0 ? 1 : 0);
  } else if (const std::string* s = v.if_str()) {
    if (*s == "NL" || *s == "nl") return uint8_t{0};
    if (*s == "NR" || *s == "nr") return uint8_t{1};
  }
  return fail(dom("side must be NL/NR or 0/1"));
}

std::vector<std::pair<big::BigInt, big::BigInt>> coalesce(std::vector<big::BigInt> values) {
  // After sorting and removing duplicates, each value either extends the last run by one or starts
  // a new one; a repeated value would otherwise open a run of its own. So 5, 1, 2, 2, 3 gives 1 to
  // 3 and 5 to 5, and an empty input gives no runs.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  std::vector<std::pair<big::BigInt, big::BigInt>> runs;
  for (big::BigInt& v : values) {
    if (!runs.empty() && runs.back().second + big::BigInt(1) == v) runs.back().second = std::move(v);
    else runs.emplace_back(v, v);
  }
  return runs;
}

error::Error dom(std::string message) { return error::Error(error::Kind::MathDomain, std::move(message)); }

}  // namespace orvdb::mathexpr
