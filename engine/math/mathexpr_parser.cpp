#include <array>
#include <utility>

#include "engine/math/mathexpr_ast.h"

namespace orvdb::mathexpr {

// ---- Node: copies and frees without recursion --------------------------

namespace {

// Every field but the children.
void copy_shallow(Node& to, const Node& from) {
  to.kind = from.kind;
  to.op = from.op;
  to.keywords = from.keywords;
  to.value.kind = from.value.kind;
  to.value.flag = from.value.flag;
  to.value.value = from.value.value;
  to.text = from.text;
  to.ops = from.ops;
}

void copy_tree(Node& to, const Node& from) {
  copy_shallow(to, from);
  std::vector<std::pair<Node*, const Node*>> todo{{&to, &from}};
  while (!todo.empty()) {
    auto [dst, src] = todo.back();
    todo.pop_back();
    dst->kids.clear();
    dst->kids.resize(src->kids.size());
    for (size_t i = 0; i < src->kids.size(); ++i) {
      copy_shallow(dst->kids[i], src->kids[i]);
      if (!src->kids[i].kids.empty()) todo.emplace_back(&dst->kids[i], &src->kids[i]);
    }
  }
}

// Frees the children of a node. When some child has children of its own,
// the whole subtree is flattened onto a local stack first, so that each
// node is destroyed with no children left.
void free_kids(std::vector<Node>& kids) {
  bool deep = false;
  for (const Node& k : kids) deep = deep || !k.kids.empty();
  if (!deep) return;
  std::vector<Node> stack = std::move(kids);
  while (!stack.empty()) {
    Node last = std::move(stack.back());
    stack.pop_back();
    for (Node& k : last.kids) stack.push_back(std::move(k));
    last.kids.clear();
  }
}

}  // namespace

Node::Node(const Node& o) { copy_tree(*this, o); }

Node& Node::operator=(const Node& o) {
  if (this != &o) {
    Node copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Node& Node::operator=(Node&& o) noexcept {
  if (this != &o) {
    Node old(std::move(*this));
    kind = o.kind;
    op = o.op;
    keywords = o.keywords;
    value = std::move(o.value);
    text = std::move(o.text);
    kids = std::move(o.kids);
    ops = std::move(o.ops);
  }
  return *this;
}

Node::~Node() { free_kids(kids); }

Node Node::refused(std::string_view name) {
  Node n(Refused);
  n.text.assign(name);
  return n;
}

const char* kind_name(BinK k) noexcept {
  static constexpr const char* kNames[] = {"Add",    "Sub",    "Mult",  "MatMult", "Div",    "Mod",     "Pow",
                                           "LShift", "RShift", "BitOr", "BitXor",  "BitAnd", "FloorDiv"};
  return kNames[static_cast<size_t>(k)];
}

const char* kind_name(CmpK k) noexcept {
  static constexpr const char* kNames[] = {"Eq", "NotEq", "Lt", "LtE", "Gt", "GtE", "Is", "IsNot", "In", "NotIn"};
  return kNames[static_cast<size_t>(k)];
}

const char* kind_name(UnK k) noexcept {
  static constexpr const char* kNames[] = {"UAdd", "USub", "Not", "Invert"};
  return kNames[static_cast<size_t>(k)];
}

// ---- Parser -------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 35> kKeywords = {
    "False", "None",     "True",  "and",    "as",   "assert", "async",  "await", "break",
    "class", "continue", "def",   "del",    "elif", "else",   "except", "finally", "for",
    "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield"};

bool is_keyword(std::string_view s) {
  if (s.size() < 2 || s.size() > 8) return false;
  for (std::string_view k : kKeywords)
    if (k == s) return true;
  return false;
}

struct LevelOp {
  std::string_view text;
  BinK kind;
};

struct LevelOps {
  std::array<LevelOp, 5> ops;
  size_t count;
};

constexpr LevelOps kLevels[] = {
    {{{{"|", BinK::BitOr}}}, 1},
    {{{{"^", BinK::BitXor}}}, 1},
    {{{{"&", BinK::BitAnd}}}, 1},
    {{{{"<<", BinK::LShift}, {">>", BinK::RShift}}}, 2},
    {{{{"+", BinK::Add}, {"-", BinK::Sub}}}, 2},
    {{{{"*", BinK::Mult}, {"//", BinK::FloorDiv}, {"/", BinK::Div}, {"%", BinK::Mod}, {"@", BinK::MatMult}}}, 5},
};

Result<Node> too_deep() {
  return fail(error::Kind::MathSyntax, "expression too deeply nested (more than " + std::to_string(kMaxNesting) + " levels)");
}

// Lowers the nesting counter when a counted level is left.
struct Leave {
  int& depth;
  ~Leave() { --depth; }
};

Node unary(UnK k, Node operand) {
  Node n(Node::Unary);
  n.op = static_cast<uint8_t>(k);
  n.kids.push_back(std::move(operand));
  return n;
}

bool is_open(const Tok& t) { return t.kind == Tok::Op && (t.text == "(" || t.text == "[" || t.text == "{"); }
bool is_close(const Tok& t) { return t.kind == Tok::Op && (t.text == ")" || t.text == "]" || t.text == "}"); }

}  // namespace

bool Parser::is_kw(std::string_view text) const { return cur().kind == Tok::Name && cur().text == text; }

bool Parser::is_op(char c) const {
  const Tok& t = cur();
  return t.kind == Tok::Op && t.text.size() == 1 && t.text[0] == c;
}

bool Parser::is_op_text(std::string_view text) const { return cur().kind == Tok::Op && cur().text == text; }

bool Parser::eat_op() {
  if (!is_op(')')) return false;
  ++pos;
  return true;
}

Result<void> Parser::enter() {
  if (depth > kMaxNesting) return unexpected(too_deep().error());
  ++depth;
  return {};
}

Result<Node> Parser::expression() {
  ORV_TRY(enter());
  Leave leave{depth};
  if (is_kw("lambda")) {
    while (!is_op(':')) {
      if (cur().kind == Tok::End) return fail(invalid());
      ++pos;
    }
    ++pos;
    ORV_TRY(expression());
    return Node::refused("Lambda");
  }
  ORV_ASSIGN(Node body, disjunction());
  if (!is_kw("if")) return body;
  ++pos;
  ORV_TRY(disjunction());
  if (!is_kw("else")) return fail(invalid());
  ++pos;
  ORV_TRY(expression());
  return Node::refused("IfExp");
}

Result<Node> Parser::disjunction() {
  ORV_ASSIGN(Node first, conjunction());
  if (!is_kw("or")) return first;
  Node n(Node::Or);
  n.kids.push_back(std::move(first));
  while (is_kw("or")) {
    ++pos;
    ORV_ASSIGN(Node next, conjunction());
    n.kids.push_back(std::move(next));
  }
  return n;
}

Result<Node> Parser::conjunction() {
  ORV_ASSIGN(Node first, inversion());
  if (!is_kw("and")) return first;
  Node n(Node::And);
  n.kids.push_back(std::move(first));
  while (is_kw("and")) {
    ++pos;
    ORV_ASSIGN(Node next, inversion());
    n.kids.push_back(std::move(next));
  }
  return n;
}

Result<Node> Parser::inversion() {
  if (is_kw("not")) {
    ++pos;
    ORV_TRY(enter());
    Leave leave{depth};
    ORV_ASSIGN(Node operand, inversion());
    return unary(UnK::Not, std::move(operand));
  }
  ORV_ASSIGN(Node first, bin_level(kBitOr));
  Node cmp(Node::Compare);
  for (;;) {
    const Tok& t = cur();
    CmpK k;
    size_t used = 1;
    if (t.kind == Tok::Op) {
      if (t.text == "==") k = CmpK::Eq;
      else if (t.text == "!=") k = CmpK::NotEq;
      else if (t.text == "<") k = CmpK::Lt;
      else if (t.text == "<=") k = CmpK::LtE;
      else if (t.text == ">") k = CmpK::Gt;
      else if (t.text == ">=") k = CmpK::GtE;
      else break;
    } else if (t.kind == Tok::Name) {
      const Tok& next = toks[pos + 1 < toks.size() ? pos + 1 : pos];
      const bool next_not = next.kind == Tok::Name && next.text == "not";
      const bool next_in = next.kind == Tok::Name && next.text == "in";
      if (t.text == "in") {
        k = CmpK::In;
      } else if (t.text == "is") {
        k = next_not ? CmpK::IsNot : CmpK::Is;
        used = next_not ? 2 : 1;
      } else if (t.text == "not" && next_in) {
        k = CmpK::NotIn;
        used = 2;
      } else {
        break;
      }
    } else {
      break;
    }
    pos += used;
    if (cmp.kids.empty()) cmp.kids.push_back(std::move(first));
    ORV_ASSIGN(Node operand, bin_level(kBitOr));
    cmp.kids.push_back(std::move(operand));
    cmp.ops.push_back(static_cast<uint8_t>(k));
  }
  if (cmp.kids.empty()) return first;
  return cmp;
}

Result<Node> Parser::bin_level(Level lowest) {
  // Each open entry is a Chain of one level still waiting for the operand
  // of its last pair; levels rise from the bottom of the stack to the top.
  std::vector<std::pair<int, Node>> open;
  auto close_top = [&](Node& operand) {
    Node chain = std::move(open.back().second);
    open.pop_back();
    chain.kids.push_back(std::move(operand));
    operand = std::move(chain);
  };
  ORV_ASSIGN(Node operand, factor());
  for (;;) {
    const Tok& t = cur();
    if (t.kind != Tok::Op) break;
    int level = -1;
    BinK kind = BinK::Add;
    for (int l = lowest; l <= kTerm && level < 0; ++l)
      for (size_t i = 0; i < kLevels[l].count; ++i)
        if (t.text == kLevels[l].ops[i].text) {
          level = l;
          kind = kLevels[l].ops[i].kind;
          break;
        }
    if (level < 0) break;
    ++pos;
    while (!open.empty() && open.back().first > level) close_top(operand);
    if (!open.empty() && open.back().first == level) {
      open.back().second.kids.push_back(std::move(operand));
    } else {
      Node chain(Node::Chain);
      chain.kids.push_back(std::move(operand));
      open.emplace_back(level, std::move(chain));
    }
    open.back().second.ops.push_back(static_cast<uint8_t>(kind));
    ORV_ASSIGN(operand, factor());
  }
  while (!open.empty()) close_top(operand);
  return operand;
}

Result<Node> Parser::factor() {
  if (is_op('+') || is_op('-') || is_op('~')) {
    const char c = cur().text[0];
    ++pos;
    ORV_TRY(enter());
    Leave leave{depth};
    ORV_ASSIGN(Node operand, factor());
    return unary(c == '+' ? UnK::UAdd : c == '-' ? UnK::USub : UnK::Invert, std::move(operand));
  }
  if (is_kw("await")) {
    ++pos;
    ORV_TRY(primary());
    return Node::refused("Await");
  }
  ORV_ASSIGN(Node base, primary());
  if (!is_op_text("**")) return base;
  ++pos;
  ORV_TRY(enter());
  Leave leave{depth};
  ORV_ASSIGN(Node exponent, factor());
  Node n(Node::Bin);
  n.op = static_cast<uint8_t>(BinK::Pow);
  n.kids.push_back(std::move(base));
  n.kids.push_back(std::move(exponent));
  return n;
}

Result<Node> Parser::primary() {
  ORV_ASSIGN(Node node, atom());
  for (;;) {
    if (is_op('.')) {
      if (toks[pos + 1].kind != Tok::Name) return fail(invalid());
      pos += 2;
      node = Node::refused("Attribute");
    } else if (is_op('[')) {
      ++pos;
      ORV_TRY(skip_until_close(']'));
      node = Node::refused("Subscript");
    } else if (is_op('(')) {
      ++pos;
      ORV_ASSIGN(node, arguments(std::move(node)));
    } else {
      return node;
    }
  }
}

Result<Node> Parser::atom() {
  Tok& t = toks[pos];
  switch (t.kind) {
    case Tok::Name: {
      ++pos;
      Node n(Node::Const);
      if (t.text == "True" || t.text == "False") {
        n.value.kind = ConstVal::Bool;
        n.value.flag = t.text == "True";
        return n;
      }
      if (t.text == "None") return n;
      if (is_keyword(t.text)) return fail(invalid());
      n.kind = Node::Name;
      n.text = std::move(t.text);
      return n;
    }
    case Tok::Int: {
      ++pos;
      Node n(Node::Const);
      n.value.kind = ConstVal::Int;
      n.value.value = std::move(t.value);
      return n;
    }
    case Tok::Float:
      ++pos;
      return Node(Node::Const);
    case Tok::Str: {
      bool formatted = false;
      while (cur().kind == Tok::Str) {
        formatted = formatted || cur().formatted;
        ++pos;
      }
      return formatted ? Node::refused("JoinedStr") : Node(Node::Const);
    }
    case Tok::Op:
      if (t.text == "...") {
        ++pos;
        return Node(Node::Const);
      }
      if (t.text == "{") {
        ++pos;
        ORV_ASSIGN(const char* name, scan_brace());
        return Node::refused(name);
      }
      if (t.text == "[") {
        ++pos;
        ORV_ASSIGN(const char* name, scan_comprehension());
        return Node::refused(name);
      }
      if (t.text == "(") {
        ++pos;
        return parenthesis();
      }
      return fail(invalid());
    case Tok::End:
      break;
  }
  return fail(invalid());
}

Result<Node> Parser::parenthesis() {
  if (eat_op()) return Node::refused("Tuple");
  if (is_kw("yield")) {
    ORV_TRY(skip_until_close(')'));
    return Node::refused("Yield");
  }
  Node inner;
  if (is_op('*')) {
    ++pos;
    ORV_TRY(bin_level(kBitOr));
    inner = Node::refused("Starred");
  } else {
    ORV_ASSIGN(inner, expression());
  }
  if (eat_op()) return inner;
  if (is_kw("for") || is_kw("async")) {
    ORV_TRY(skip_until_close(')'));
    return Node::refused("GeneratorExp");
  }
  if (is_op(',')) {
    ORV_TRY(skip_until_close(')'));
    return Node::refused("Tuple");
  }
  return fail(invalid());
}

Result<Node> Parser::arguments(Node function) {
  Node call(Node::Call);
  call.kids.push_back(std::move(function));
  for (;;) {
    if (eat_op()) return call;
    if (is_op('*')) {
      ++pos;
      ORV_TRY(expression());
      call.kids.push_back(Node::refused("Starred"));
    } else if (is_op_text("**")) {
      ++pos;
      ORV_TRY(expression());
      ++call.keywords;
    } else if (cur().kind == Tok::Name && toks[pos + 1].kind == Tok::Op && toks[pos + 1].text == "=") {
      pos += 2;
      ORV_TRY(expression());
      ++call.keywords;
    } else {
      ORV_ASSIGN(Node arg, expression());
      if (is_kw("for") || is_kw("async")) {
        ORV_TRY(skip_until_close(')'));
        call.kids.push_back(Node::refused("GeneratorExp"));
        return call;
      }
      call.kids.push_back(std::move(arg));
    }
    if (is_op(',')) {
      ++pos;
      continue;
    }
    if (eat_op()) return call;
    return fail(invalid());
  }
}

Result<void> Parser::skip_until_close(char closer) {
  int count = 1;
  for (;; ++pos) {
    const Tok& t = cur();
    if (t.kind == Tok::End) return unexpected(invalid());
    if (is_open(t)) {
      ++count;
    } else if (is_close(t)) {
      if (count == 1) {
        if (t.text[0] != closer) return unexpected(invalid());
        ++pos;
        return {};
      }
      --count;
    }
  }
}

Result<const char*> Parser::scan_brace() {
  if (is_op('}')) {
    ++pos;
    return "Dict";
  }
  int count = 1;
  bool dict = false, comp = false;
  for (;; ++pos) {
    const Tok& t = cur();
    if (t.kind == Tok::End) return fail(invalid());
    if (is_open(t)) {
      ++count;
    } else if (is_close(t)) {
      if (--count == 0) {
        ++pos;
        break;
      }
    } else if (count == 1) {
      dict = dict || (t.kind == Tok::Op && (t.text == ":" || t.text == "**"));
      comp = comp || (t.kind == Tok::Name && t.text == "for");
    }
  }
  return dict ? (comp ? "DictComp" : "Dict") : (comp ? "SetComp" : "Set");
}

Result<const char*> Parser::scan_comprehension() {
  int count = 1;
  bool comp = false;
  for (;; ++pos) {
    const Tok& t = cur();
    if (t.kind == Tok::End) return fail(invalid());
    if (is_open(t)) {
      ++count;
    } else if (is_close(t)) {
      if (--count == 0) {
        if (t.text != "]") return fail(invalid());
        ++pos;
        break;
      }
    } else if (count == 1) {
      comp = comp || (t.kind == Tok::Name && t.text == "for");
    }
  }
  return comp ? "ListComp" : "List";
}

}  // namespace orvdb::mathexpr
