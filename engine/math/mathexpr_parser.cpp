/*
 * Turns the tokens of an expression into a tree of Nodes by recursive descent, and holds the parts
 * of Node that must cope with very deep trees. Each rule fills an output Node in place and returns
 * false on failure, with the first error kept in err_; the public methods turn that into a Result.
 * Control runs from lambda and conditional through or, and, not and comparisons to one loop for
 * the binary operators, then to signs, powers, atoms and trailers. Syntax that is recognised but
 * unsupported becomes a Refused node with a name. The rules share toks, pos and depth, and pos
 * only moves forward.
 */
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
  // The pointers stay valid because a kids vector is resized once, before addresses into it are
  // taken, and then keeps its size.
  std::vector<std::pair<Node*, const Node*>> todo{{&to, &from}};
  while (!todo.empty()) {
    auto [dst, src] = todo.back();
    todo.pop_back();
    dst->kids.clear();
    dst->kids.resize(src->kids.size());
    for (size_t i = 0; i < src->kids.size(); ++i) {
      copy_shallow(dst->kids[i], src->kids[i]);
      // The shallow copy finishes a leaf, so only children with children of their own are queued.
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
  // With leaves only, the vector's own destruction is enough: each child's destructor comes back
  // here with an empty list and returns.
  if (!deep) return;
  std::vector<Node> stack = std::move(kids);
  while (!stack.empty()) {
    Node last = std::move(stack.back());
    stack.pop_back();
    // For the nested Calls of f()()() each pop pushes one child, so the stack holds one node at a
    // time in place of one destructor frame per level.
    for (Node& k : last.kids) stack.push_back(std::move(k));
    last.kids.clear();
  }
}

}  // namespace

Node::Node(const Node& o) { copy_tree(*this, o); }

Node& Node::operator=(const Node& o) {
  if (this != &o) {
    // The copy is complete before the old tree goes, so a node can be assigned from its own
    // subtree.
    Node copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Node& Node::operator=(Node&& o) noexcept {
  if (this != &o) {
    // The old content moves to a local first. When o lies inside this node's subtree, it stays
    // alive in old until its fields have been taken.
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

// The enumerator's value is the index, so the table must keep the order of BinK. There is no range
// check.
const char* kind_name(BinK k) noexcept {
  static constexpr const char* kNames[] = {"Add",    "Sub",    "Mult",  "MatMult", "Div",    "Mod",     "Pow",
                                           "LShift", "RShift", "BitOr", "BitXor",  "BitAnd", "FloorDiv"};
  return kNames[static_cast<size_t>(k)];
}

// As for BinK, a new enumerator needs its name at the matching position.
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

// The match is case-sensitive, so AND is an ordinary name. The length test skips the search for
// texts that cannot match: the shortest keywords have 2 letters, the longest, such as continue,
// have 8.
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

// One row of the operator table. Only the first count entries are real; the others have empty
// texts.
struct LevelOps {
  std::array<LevelOp, 5> ops;
  size_t count;
};

// The row index is the level number, from the loosest operators to the tightest, so reordering
// rows changes precedence. Texts are compared whole, so the order inside a row does not matter,
// even for // and /.
constexpr LevelOps kLevels[] = {
    {{{{"|", BinK::BitOr}}}, 1},
    {{{{"^", BinK::BitXor}}}, 1},
    {{{{"&", BinK::BitAnd}}}, 1},
    {{{{"<<", BinK::LShift}, {">>", BinK::RShift}}}, 2},
    {{{{"+", BinK::Add}, {"-", BinK::Sub}}}, 2},
    {{{{"*", BinK::Mult}, {"//", BinK::FloorDiv}, {"/", BinK::Div}, {"%", BinK::Mod}, {"@", BinK::MatMult}}}, 5},
};

// Tree edits of the recursive rules, kept out of line: their temporaries
// would otherwise sit in every frame of the recursion.
[[gnu::noinline]] void refuse(Node& n, const char* name) { n = Node::refused(name); }

// Makes `n` the first child of a new node of this kind.
[[gnu::noinline]] void wrap(Node& n, Node::Kind kind, uint8_t op = 0) {
  Node w(kind);
  w.op = op;
  w.kids.reserve(2);
  // n must be moved out before it is overwritten. It then holds the new node at the same address,
  // so references to it stay good.
  w.kids.push_back(std::move(n));
  n = std::move(w);
}

// The reference is good only until n gets another child; callers fill the child completely before
// adding the next.
[[gnu::noinline]] Node& add_kid(Node& n) {
  n.kids.emplace_back();
  return n.kids.back();
}

// Needs a first child to be there already, so that ops[i] stands between kids[i] and kids[i + 1].
[[gnu::noinline]] Node& add_pair(Node& n, uint8_t op) {
  n.ops.push_back(op);
  n.kids.emplace_back();
  return n.kids.back();
}

[[gnu::noinline]] void drop_last(Node& n) { n.kids.pop_back(); }

// The stack of open levels of bin_: Chains still waiting for the operand
// of their last pair, levels rising from the bottom to the top.
using OpenLevels = std::vector<std::pair<int, Node>>;

// Finishes each chain tighter than level: the pending operand becomes its last child, and the
// finished chain becomes the new pending operand. Level -1 closes them all.
[[gnu::noinline]] void close_above(OpenLevels& open, int level, Node& operand) {
  while (!open.empty() && open.back().first > level) {
    Node& chain = open.back().second;
    chain.kids.push_back(std::move(operand));
    // chain refers to the top entry of the stack, so it must be moved out before the pop.
    operand = std::move(chain);
    open.pop_back();
  }
}

// For a+b*c+d, a opens a chain on row 4 and b one on row 5 above it. The second + closes the upper
// chain with c, and b*c joins the row 4 chain as its second operand. The final close_above in bin_
// adds d, giving Chain(a, Add Chain(b, Mult c), Add d).
[[gnu::noinline]] void push_pair(OpenLevels& open, int level, BinK kind, Node& operand) {
  close_above(open, level, operand);
  if (open.empty() || open.back().first != level) open.emplace_back(level, Node(Node::Chain));
  open.back().second.kids.push_back(std::move(operand));
  open.back().second.ops.push_back(static_cast<uint8_t>(kind));
}

bool is_open(const Tok& t) { return t.kind == Tok::Op && (t.text == "(" || t.text == "[" || t.text == "{"); }
bool is_close(const Tok& t) { return t.kind == Tok::Op && (t.text == ")" || t.text == "]" || t.text == "}"); }

// The comparison operator at toks[pos]: the number of tokens it takes (0
// when there is none).
[[gnu::noinline]] size_t comparison_at(const std::vector<Tok>& toks, size_t pos, CmpK& k) {
  const Tok& t = toks[pos];
  if (t.kind == Tok::Op) {
    static constexpr std::pair<std::string_view, CmpK> kOps[] = {{"==", CmpK::Eq}, {"!=", CmpK::NotEq}, {"<", CmpK::Lt},
                                                                 {"<=", CmpK::LtE}, {">", CmpK::Gt}, {">=", CmpK::GtE}};
    for (const auto& [text, kind] : kOps)
      if (t.text == text) {
        k = kind;
        return 1;
      }
    return 0;
  }
  if (t.kind != Tok::Name) return 0;
  // A Name is never the last token, so the next one exists.
  const Tok& next = toks[pos + 1];
  // "is not" and "not in" take two tokens. A "not" without "in" is no comparison, so "a not b"
  // stops after a.
  const bool next_not = next.kind == Tok::Name && next.text == "not";
  if (t.text == "in") {
    k = CmpK::In;
    return 1;
  }
  if (t.text == "is") {
    k = next_not ? CmpK::IsNot : CmpK::Is;
    return next_not ? 2 : 1;
  }
  if (t.text == "not" && next.kind == Tok::Name && next.text == "in") {
    k = CmpK::NotIn;
    return 2;
  }
  return 0;
}

// The level and kind of the operator at t among the levels from `lowest`
// up; -1 when it is none of them.
[[gnu::noinline]] int level_of(const Tok& t, int lowest, BinK& kind) {
  // kind is written only when a level is found, so callers must test the result first.
  if (t.kind != Tok::Op) return -1;
  for (int l = lowest; l <= Parser::kTerm; ++l)
    for (size_t i = 0; i < kLevels[l].count; ++i)
      if (t.text == kLevels[l].ops[i].text) {
        kind = kLevels[l].ops[i].kind;
        return l;
      }
  return -1;
}

}  // namespace

bool Parser::is_kw(std::string_view text) const { return cur().kind == Tok::Name && cur().text == text; }

// Takes one-character operators only, so '*' does not match a ** token; args_ relies on that to
// tell a starred argument from a double-star one.
bool Parser::is_op(char c) const {
  const Tok& t = cur();
  return t.kind == Tok::Op && t.text.size() == 1 && t.text[0] == c;
}

bool Parser::is_op_text(std::string_view text) const { return cur().kind == Tok::Op && cur().text == text; }

// Consumes a closing parenthesis and nothing else.
bool Parser::eat_op() {
  if (!is_op(')')) return false;
  ++pos;
  return true;
}

// Errors are made out of line, so the recursive frames hold none.
[[gnu::noinline, gnu::cold]] bool Parser::fail_invalid_() {
  // An earlier error is kept. The false result lets a rule return this call directly.
  if (err_.empty()) err_.push_back(invalid());
  return false;
}

[[gnu::noinline, gnu::cold]] static void note_too_deep(std::vector<error::Error>& err) {
  if (err.empty())
    err.emplace_back(error::Kind::MathSyntax,
                     "expression too deeply nested (more than " + std::to_string(kMaxNesting) + " levels)");
}

// Counts one level for a recursion that the text can repeat. Starting from 0, depths up to
// kMaxNesting are admitted: with a limit of 200, the outer expression and 200 levels inside it
// pass and the next one fails. A successful caller lowers depth again; a failed parse may leave it
// raised.
bool Parser::enter_() {
  if (depth <= kMaxNesting) {
    ++depth;
    return true;
  }
  note_too_deep(err_);
  return false;
}

Result<Node> Parser::result(bool ok, Node& n) {
  // A false ok requires an entry in err_; the failing paths record one through fail_invalid_ or
  // enter_.
  if (!ok) return fail(err_.front());
  return std::move(n);
}

// The public rule methods do not require the tokens to end; the caller has to look at pos for what
// follows the parsed part.
Result<Node> Parser::expression() {
  Node n;
  return result(expr_(n), n);
}
Result<Node> Parser::disjunction() {
  Node n;
  return result(disj_(n), n);
}
Result<Node> Parser::conjunction() {
  Node n;
  return result(conj_(n), n);
}
Result<Node> Parser::inversion() {
  Node n;
  return result(inv_(n), n);
}
Result<Node> Parser::bin_level(Level level) {
  Node n;
  return result(bin_(level, n), n);
}
Result<Node> Parser::factor() {
  Node n;
  return result(factor_(n), n);
}
Result<Node> Parser::primary() {
  Node n;
  return result(primary_(n), n);
}
Result<void> Parser::skip_until_close(char closer) {
  if (!skip_(closer)) return unexpected(err_.front());
  return {};
}
Result<const char*> Parser::scan_brace() {
  const char* name = scan_(true);
  if (!name) return fail(err_.front());
  return name;
}
Result<const char*> Parser::scan_comprehension() {
  const char* name = scan_(false);
  if (!name) return fail(err_.front());
  return name;
}

bool Parser::expr_(Node& out) {
  if (!enter_()) return false;
  bool ok;
  // The parameters are skipped unchecked up to the first colon, but the body must parse before the
  // whole becomes a Refused node.
  if (is_kw("lambda")) {
    while (!is_op(':') && cur().kind != Tok::End) ++pos;
    if (cur().kind == Tok::End) return fail_invalid_();
    ++pos;
    ok = expr_(out);
    if (ok) refuse(out, "Lambda");
  } else {
    ok = disj_(out);
    if (ok && is_kw("if")) {
      ++pos;
      // The condition overwrites the value already in out; nothing is lost, as only the Refused
      // name survives.
      ok = disj_(out);
      if (ok && !is_kw("else")) return fail_invalid_();
      if (ok) {
        ++pos;
        // The else branch recurses, so 1 if 2 else 3 if 4 else 5 nests to the right and uses a
        // level for each conditional.
        ok = expr_(out);
      }
      if (ok) refuse(out, "IfExp");
    }
  }
  --depth;
  return ok;
}

// A lone operand passes through without an Or node. Otherwise the operands become children of one
// node, so a longer run of "or" does not deepen the tree.
bool Parser::disj_(Node& out) {
  if (!conj_(out)) return false;
  if (!is_kw("or")) return true;
  wrap(out, Node::Or);
  while (is_kw("or")) {
    ++pos;
    if (!conj_(add_kid(out))) return false;
  }
  return true;
}

// Same shape as disj_, one step tighter: a or b and c gives Or(a, And(b, c)).
bool Parser::conj_(Node& out) {
  if (!inv_(out)) return false;
  if (!is_kw("and")) return true;
  wrap(out, Node::And);
  while (is_kw("and")) {
    ++pos;
    if (!inv_(add_kid(out))) return false;
  }
  return true;
}

bool Parser::inv_(Node& out) {
  if (is_kw("not")) {
    ++pos;
    if (!enter_()) return false;
    // The operand is a whole comparison, so "not a == b" is Not(Compare(a, Eq b)).
    if (!inv_(out)) return false;
    --depth;
    wrap(out, Node::Unary, static_cast<uint8_t>(UnK::Not));
    return true;
  }
  if (!bin_(kBitOr, out)) return false;
  CmpK k;
  size_t used = comparison_at(toks, pos, k);
  if (used == 0) return true;
  // The links of a comparison chain share one node: a<b<=c has kids a, b, c and ops Lt, LtE.
  wrap(out, Node::Compare);
  while (used != 0) {
    pos += used;
    // Operands start at the binary operators, so a "not" right after a comparison reaches atom_ as
    // a keyword and fails.
    if (!bin_(kBitOr, add_pair(out, static_cast<uint8_t>(k)))) return false;
    used = comparison_at(toks, pos, k);
  }
  return true;
}

// Reads a run of factors and binary operators in one loop, with an explicit stack in place of a
// recursive call per precedence level. Operators looser than lowest, like other tokens, end the
// run.
bool Parser::bin_(Level lowest, Node& operand) {
  if (!factor_(operand)) return false;
  BinK kind;
  int level = level_of(cur(), lowest, kind);
  if (level < 0) return true;
  OpenLevels open;
  while (level >= 0) {
    ++pos;
    push_pair(open, level, kind, operand);
    if (!factor_(operand)) return false;
    level = level_of(cur(), lowest, kind);
  }
  close_above(open, -1, operand);
  return true;
}

bool Parser::factor_(Node& out) {
  if (is_op('+') || is_op('-') || is_op('~')) {
    const char c = cur().text[0];
    ++pos;
    if (!enter_()) return false;
    // The operand is another factor, which takes a following ** with it: -2**2 is USub(Pow(2, 2)).
    if (!factor_(out)) return false;
    --depth;
    const UnK k = c == '+' ? UnK::UAdd : c == '-' ? UnK::USub : UnK::Invert;
    wrap(out, Node::Unary, static_cast<uint8_t>(k));
    return true;
  }
  if (is_kw("await")) {
    ++pos;
    if (!primary_(out)) return false;
    refuse(out, "Await");
    return true;
  }
  if (!primary_(out)) return false;
  if (!is_op_text("**")) return true;
  ++pos;
  if (!enter_()) return false;
  wrap(out, Node::Bin, static_cast<uint8_t>(BinK::Pow));
  // The exponent is a factor too, which allows 2**-1 and groups 2**3**2 as Pow(2, Pow(3, 2)).
  if (!factor_(add_kid(out))) return false;
  --depth;
  return true;
}

bool Parser::primary_(Node& out) {
  if (is_op('(')) {
    ++pos;
    if (!paren_(out)) return false;
  } else if (!atom_(out)) {
    return false;
  }
  // Trailers are read in a loop that counts no levels, so f()()() and longer runs can build a tree
  // far deeper than kMaxNesting.
  for (;;) {
    if (is_op('.')) {
      if (toks[pos + 1].kind != Tok::Name) return fail_invalid_();
      pos += 2;
      // The left side is discarded but the loop goes on, so x.y(1) becomes a Call of a Refused
      // node.
      refuse(out, "Attribute");
    } else if (is_op('[')) {
      ++pos;
      if (!skip_(']')) return false;
      refuse(out, "Subscript");
    } else if (is_op('(')) {
      ++pos;
      wrap(out, Node::Call);
      if (!args_(out)) return false;
    } else {
      return true;
    }
  }
}

// The atoms other than a parenthesis, which primary_ reads itself.
bool Parser::atom_(Node& out) {
  // Not const, because the name or integer value is moved out of the token; a token can therefore
  // not be parsed a second time.
  Tok& t = toks[pos];
  switch (t.kind) {
    case Tok::Name:
      ++pos;
      out = Node(Node::Const);
      // True, False and None are handled before is_keyword, which would reject them because its
      // list contains them.
      if (t.text == "True" || t.text == "False") {
        out.value.kind = ConstVal::Bool;
        out.value.flag = t.text == "True";
        return true;
      }
      if (t.text == "None") return true;
      if (is_keyword(t.text)) return fail_invalid_();
      out.kind = Node::Name;
      out.text = std::move(t.text);
      return true;
    case Tok::Int:
      ++pos;
      out = Node(Node::Const);
      out.value.kind = ConstVal::Int;
      out.value.value = std::move(t.value);
      return true;
    case Tok::Float:
      ++pos;
      out = Node(Node::Const);
      return true;
    case Tok::Str: {
      bool formatted = false;
      // Adjacent strings form one constant, and a single formatted one turns the whole run into a
      // JoinedStr.
      while (cur().kind == Tok::Str) {
        formatted = formatted || cur().formatted;
        ++pos;
      }
      out = formatted ? Node::refused("JoinedStr") : Node(Node::Const);
      return true;
    }
    case Tok::Op:
      if (t.text == "...") {
        ++pos;
        out = Node(Node::Const);
        return true;
      }
      if (t.text == "{" || t.text == "[") {
        const bool brace = t.text == "{";
        ++pos;
        // The scan finds only the kind and the closing bracket; the elements are not parsed.
        const char* name = scan_(brace);
        if (!name) return false;
        out = Node::refused(name);
        return true;
      }
      return fail_invalid_();
    case Tok::End:
      break;
  }
  return fail_invalid_();
}

// Entered after the opening parenthesis. For a plain (x) the inner node itself is returned, so
// parentheses leave no node in the tree.
bool Parser::paren_(Node& out) {
  if (eat_op()) {
    refuse(out, "Tuple");
    return true;
  }
  if (is_kw("yield")) {
    if (!skip_(')')) return false;
    refuse(out, "Yield");
    return true;
  }
  if (is_op('*')) {
    ++pos;
    if (!bin_(kBitOr, out)) return false;
    refuse(out, "Starred");
  } else if (!expr_(out)) {
    return false;
  }
  if (eat_op()) return true;
  // The first element is parsed by now; the token after it names the construct, and the rest is
  // skipped up to the matching parenthesis.
  const char* name = is_kw("for") || is_kw("async") ? "GeneratorExp" : is_op(',') ? "Tuple" : nullptr;
  if (!name) return fail_invalid_();
  if (!skip_(')')) return false;
  refuse(out, name);
  return true;
}

// The arguments of a call, after "("; `call` holds the function so far.
bool Parser::args_(Node& call) {
  for (;;) {
    // Tested at the start of each round, so both f() and the trailing comma of f(x,) end here.
    if (eat_op()) return true;
    const bool starred = is_op('*');
    const bool keyword =
        is_op_text("**") || (cur().kind == Tok::Name && toks[pos + 1].kind == Tok::Op && toks[pos + 1].text == "=");
    if (starred || keyword) {
      // The value of a starred, double-star or keyword argument is read and
      // dropped; only its kind is kept.
      pos += cur().kind == Tok::Name ? 2 : 1;
      if (!expr_(add_kid(call))) return false;
      if (starred) {
        // The starred argument stays as a Refused child, while the others only raise the counter:
        // f(a, *b, c=1, **d) has two kids after f and keywords 2.
        refuse(call.kids.back(), "Starred");
      } else {
        drop_last(call);
        ++call.keywords;
      }
    } else {
      if (!expr_(add_kid(call))) return false;
      if (is_kw("for") || is_kw("async")) {
        if (!skip_(')')) return false;
        refuse(call.kids.back(), "GeneratorExp");
        return true;
      }
    }
    if (is_op(',')) {
      ++pos;
      continue;
    }
    if (eat_op()) return true;
    return fail_invalid_();
  }
}

bool Parser::skip_(char closer) {
  // The opening bracket is already behind pos, so the count starts at 1.
  int count = 1;
  for (;; ++pos) {
    const Tok& t = cur();
    if (t.kind == Tok::End) return fail_invalid_();
    if (is_open(t)) {
      ++count;
    } else if (is_close(t)) {
      if (count == 1) {
        if (t.text[0] != closer) return fail_invalid_();
        ++pos;
        return true;
      }
      --count;
    }
  }
}

// scan_brace (after "{") and scan_comprehension (after "[").
const char* Parser::scan_(bool brace) {
  // An empty pair of braces has no colon to mark it as a Dict, so it is decided before the scan.
  if (brace && is_op('}')) {
    ++pos;
    return "Dict";
  }
  int count = 1;
  bool dict = false, comp = false;
  for (;; ++pos) {
    const Tok& t = cur();
    if (t.kind == Tok::End) {
      fail_invalid_();
      return nullptr;
    }
    if (is_open(t)) {
      ++count;
    } else if (is_close(t)) {
      if (--count == 0) {
        if (!brace && t.text != "]") {
          fail_invalid_();
          return nullptr;
        }
        ++pos;
        break;
      }
    } else if (count == 1) {
      // Only tokens directly inside the outer bracket count: in {(a, b): [c for c in d]} the colon
      // makes a Dict and the inner "for" is ignored.
      dict = dict || (brace && t.kind == Tok::Op && (t.text == ":" || t.text == "**"));
      comp = comp || (t.kind == Tok::Name && t.text == "for");
    }
  }
  if (!brace) return comp ? "ListComp" : "List";
  return dict ? (comp ? "DictComp" : "Dict") : (comp ? "SetComp" : "Set");
}

}  // namespace orvdb::mathexpr
