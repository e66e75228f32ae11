#include "engine/math/mathexpr.h"

#include <algorithm>
#include <array>

#include "engine/value/unicode.h"

namespace orvdb::mathexpr {

namespace {

constexpr std::array<std::string_view, 6> kFunctions = {"abs", "gcd", "lcm", "min", "max", "isqrt"};

bool is_function(std::string_view s) { return std::find(kFunctions.begin(), kFunctions.end(), s) != kFunctions.end(); }

error::Error syntax(std::string m) { return error::Error(error::Kind::MathSyntax, std::move(m)); }

std::string repr(std::string_view s) { return val::Val::str(s).py_repr(); }

bool allowed(BinK k) {
  return k == BinK::Add || k == BinK::Sub || k == BinK::Mult || k == BinK::Mod || k == BinK::Pow ||
         k == BinK::FloorDiv;
}

bool allowed(CmpK k) { return static_cast<uint8_t>(k) <= static_cast<uint8_t>(CmpK::GtE); }

error::Error not_allowed(std::string_view name) {
  return syntax("syntax element " + std::string(name) + " is not allowed");
}

size_t tree_depth(const Node& root) {
  size_t deepest = 0;
  std::vector<std::pair<const Node*, size_t>> todo{{&root, 1}};
  while (!todo.empty()) {
    auto [n, d] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, d);
    for (const Node& k : n->kids) todo.emplace_back(&k, d + 1);
  }
  return deepest;
}

// The value and needed bit limit of a constant node.
F64v constant_value(const FNode& n) { return n.kind == FNode::Int ? F64v::i64(n.i) : n.value; }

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

Result<MathExpression> MathExpression::compile(std::string_view text, const std::vector<std::string>& params) {
  MathExpression m;
  m.source.assign(unicode::trim_space(text));
  m.params.reserve(params.size());
  for (const std::string& p : params) m.params.emplace_back(unicode::trim_space(p));
  if (m.source.empty()) return fail(syntax("empty mathematical expression"));
  ORV_TRY(check_parameters(m.params));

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
  std::set<std::string_view> seen;
  for (const std::string& n : names)
    if (!seen.insert(n).second) return fail(syntax("parameters must be unique"));
  for (const std::string& n : names) {
    if (!unicode::is_identifier(n) || n[0] == '_') return fail(syntax("invalid parameter name " + repr(n)));
    if (unicode::identifier_needs_nfkc(n))
      return fail(syntax("parameter name " + repr(n) + " is not NFKC-normalized (please use the normalized form)"));
    if (is_function(n)) return fail(syntax("parameter name " + repr(n) + " collides with a math function"));
  }
  return {};
}

Result<void> validate(const Node& n, const std::set<std::string, std::less<>>& names) {
  switch (n.kind) {
    case Node::Const:
      return {};
    case Node::Name:
      if (names.count(n.text) || is_function(n.text)) return {};
      return fail(syntax("unknown name " + repr(n.text)));
    case Node::Bin:
      ORV_TRY(validate(n.kids[0], names));
      if (!allowed(n.bin_op())) return fail(not_allowed(kind_name(n.bin_op())));
      return validate(n.kids[1], names);
    case Node::Chain:
      ORV_TRY(validate(n.kids[0], names));
      for (size_t i = 0; i < n.ops.size(); ++i) {
        if (!allowed(n.chain_op(i))) return fail(not_allowed(kind_name(n.chain_op(i))));
        ORV_TRY(validate(n.kids[i + 1], names));
      }
      return {};
    case Node::Unary:
      if (n.un_op() == UnK::Invert) return fail(not_allowed(kind_name(UnK::Invert)));
      return validate(n.kids[0], names);
    case Node::And:
    case Node::Or:
      for (const Node& k : n.kids) ORV_TRY(validate(k, names));
      return {};
    case Node::Compare:
      ORV_TRY(validate(n.kids[0], names));
      for (size_t i = 0; i < n.ops.size(); ++i)
        if (!allowed(n.cmp_op(i))) return fail(not_allowed(kind_name(n.cmp_op(i))));
      for (size_t i = 1; i < n.kids.size(); ++i) ORV_TRY(validate(n.kids[i], names));
      return {};
    case Node::Call: {
      const Node& f = n.kids[0];
      if (f.kind != Node::Name || !is_function(f.text))
        return fail(syntax("only approved mathematical functions are allowed"));
      if (n.keywords != 0) return fail(syntax("keyword arguments are not allowed"));
      for (size_t i = 1; i < n.kids.size(); ++i) ORV_TRY(validate(n.kids[i], names));
      return {};
    }
    case Node::Refused:
      break;
  }
  return fail(not_allowed(n.text));
}

FNode to_fast(const Node& n, const std::vector<std::string>& params) {
  switch (n.kind) {
    case Node::Const: {
      if (n.value.kind == ConstVal::Bool) {
        FNode b(FNode::Bool);
        b.flag = n.value.flag;
        return b;
      }
      if (n.value.kind == ConstVal::Other) return FNode();
      if (n.value.value.fits_i64()) {
        FNode i(FNode::Int);
        i.i = n.value.value.to_i64();
        return i;
      }
      FNode b(FNode::Big);
      b.value = F64v::big_raw(n.value.value);
      return b;
    }
    case Node::Name: {
      auto it = std::find(params.begin(), params.end(), n.text);
      if (it == params.end()) return FNode();
      FNode p(FNode::Param);
      p.i = it - params.begin();
      return p;
    }
    case Node::Bin:
      if (!allowed(n.bin_op())) return FNode();
      return fold(make_bin(n.bin_op(), to_fast(n.kids[0], params), to_fast(n.kids[1], params)));
    case Node::Chain: {
      for (size_t i = 0; i < n.ops.size(); ++i)
        if (!allowed(n.chain_op(i))) return FNode();
      FNode running = to_fast(n.kids[0], params);
      FNode chain(FNode::Chain);
      for (size_t i = 0; i < n.ops.size(); ++i) {
        FNode operand = to_fast(n.kids[i + 1], params);
        if (chain.ops.empty() && running.is_constant() && operand.is_constant()) {
          FNode folded = fold(make_bin(n.chain_op(i), std::move(running), std::move(operand)));
          if (folded.kind == FNode::Const) {
            running = std::move(folded);
            continue;
          }
          running = std::move(folded.kids[0]);
          operand = std::move(folded.kids[1]);
        }
        chain.ops.push_back(n.ops[i]);
        chain.kids.push_back(std::move(operand));
      }
      if (chain.ops.empty()) return running;
      chain.kids.insert(chain.kids.begin(), std::move(running));
      return chain;
    }
    case Node::Unary: {
      FNode u;
      switch (n.un_op()) {
        case UnK::UAdd: u.kind = FNode::Pos; break;
        case UnK::USub: u.kind = FNode::Neg; break;
        case UnK::Not: u.kind = FNode::Not; break;
        case UnK::Invert: return FNode();
      }
      u.kids.push_back(to_fast(n.kids[0], params));
      return u;
    }
    case Node::And:
    case Node::Or: {
      FNode l(n.kind == Node::And ? FNode::And : FNode::Or);
      l.kids.reserve(n.kids.size());
      for (const Node& k : n.kids) l.kids.push_back(to_fast(k, params));
      return l;
    }
    case Node::Compare: {
      for (size_t i = 0; i < n.ops.size(); ++i)
        if (!allowed(n.cmp_op(i))) return FNode();
      FNode c(FNode::Cmp);
      c.ops = n.ops;
      c.kids.reserve(n.kids.size());
      for (const Node& k : n.kids) c.kids.push_back(to_fast(k, params));
      return c;
    }
    case Node::Call: {
      static constexpr std::array<std::string_view, 5> kFast = {"abs", "isqrt", "gcd", "min", "max"};
      const Node& f = n.kids[0];
      if (f.kind != Node::Name || n.keywords != 0) return FNode();
      auto it = std::find(kFast.begin(), kFast.end(), f.text);
      if (it == kFast.end()) return FNode();
      FNode c(FNode::Call);
      c.op = static_cast<uint8_t>(it - kFast.begin());
      c.kids.reserve(n.kids.size() - 1);
      for (size_t i = 1; i < n.kids.size(); ++i) c.kids.push_back(to_fast(n.kids[i], params));
      return c;
    }
    case Node::Refused:
      break;
  }
  return FNode();
}

FNode fold(FNode node) {
  if (node.kind != FNode::Bin || !node.kids[0].is_constant() || !node.kids[1].is_constant()) return node;
  std::optional<F64v> r = fast_eval(node, {}, kFoldBits);
  if (!r) return node;
  // The least limit under which the evaluation succeeds, in closed form:
  // each step succeeds exactly from some limit on.
  const FNode& a = node.kids[0];
  const FNode& b = node.kids[1];
  const uint64_t need = std::max({constant_need(a), constant_need(b),
                                  binop_needed_bits(static_cast<BinK>(node.op), constant_value(a), constant_value(b), *r)});
  FNode c(FNode::Const);
  c.value = std::move(*r);
  c.need = need;
  return c;
}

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
