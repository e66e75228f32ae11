/*
 * Turns a search text into a tree of terms and a set of filters. The lexer cuts one token at a
 * time, and the parser keeps exactly one token of lookahead, which `or_`, `and_` and `unary`
 * inspect and consume as they call each other downwards, so OR binds loosest and an exclusion
 * tightest. Filter words yield no node; they are stored on the side wherever they stand. `parse`
 * then refuses a leftover token and a tree that searches for exclusions only. The tree walks at
 * the end count depth in nodes, while the parser counts nesting levels.
 */
#include "core/search/query.h"

#include <array>

#include "core/search/text.h"
#include "engine/value/nat.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"

namespace orvalin::store::search {
namespace {

using error::Error;

// Any of these marks ends a phrase, whichever of them opened it.
bool is_quote(uint32_t cp) { return cp == 0x22 || cp == 0x201C || cp == 0x201D || cp == 0x201E; }
bool is_space(uint32_t cp) { return orvdb::unicode::is_white_space(cp); }

// Lower case, because the lexer lower-cases a key before looking it up. A key added here also
// needs a branch in `Parser::filter`, whose end treats whatever is left as "old". The array size
// must equal the number of entries: an empty one would match a word that begins with a colon.
constexpr std::array<std::string_view, 10> kFilterKeys = {"r",     "realm", "u",    "side", "lane",
                                                          "seite", "kind",  "art",  "old",  "alt"};

bool is_filter_key(std::string_view k) {
  for (std::string_view f : kFilterKeys)
    if (f == k) return true;
  return false;
}

// The pieces of a comma list, trimmed of white space, empty ones skipped.
std::vector<std::string_view> comma_pieces(std::string_view v) {
  std::vector<std::string_view> out;
  size_t from = 0;
  // The `<=` lets the search start right at the end of `v`, which `substr` permits; the last piece
  // then sets `from` past the end and stops the loop. " a,,b " gives "a" and "b". The pieces are
  // views into `v`.
  while (from <= v.size()) {
    size_t to = v.find(',', from);
    if (to == std::string_view::npos) to = v.size();
    std::string_view piece = orvdb::unicode::trim_white_space(v.substr(from, to - from));
    if (!piece.empty()) out.push_back(piece);
    from = to + 1;
  }
  return out;
}

template <size_t N>
bool one_of(std::string_view w, const std::array<std::string_view, N>& words) {
  for (std::string_view x : words)
    if (x == w) return true;
  return false;
}

Error bad(std::string_view key) { return Error::msg(key); }
Error bad_value(std::string_view key, std::string_view value) {
  return Error::msg(key, {{"value", std::string(value)}});
}
bool has_cjk(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = char_at(s, i);
    if (is_cjk(cp)) return true;
    i += n;
  }
  return false;
}
}  // namespace

Node Node::not_(Node inner) {
  Node n{Kind::Not, {}, {}};
  // Moves the subtree in; a braced list of children would copy it.
  n.kids.push_back(std::move(inner));
  return n;
}

std::string_view kind_word(Node::Kind k) noexcept {
  switch (k) {
    case Node::Kind::Word: return "word";
    case Node::Kind::Phrase: return "phrase";
    case Node::Kind::Prefix: return "prefix";
    case Node::Kind::Part: return "part";
    default: return "";
  }
}

std::optional<Tok> Lexer::next() {
  const std::string_view s = s_;
  // A reference to the member, so wherever the function returns, the next call goes on right
  // behind the token just cut.
  size_t& i = i_;
  while (i < s.size()) {
    auto [cp, n] = char_at(s, i);
    if (is_space(cp)) {
      i += n;
      continue;
    }
    // Reads a phrase whose opening quote starts at i; no escapes, an
    // unclosed phrase takes the rest.
    auto phrase_from = [&](size_t q) {
      // Skips the opening quote by its own length, since the curly ones take several bytes.
      size_t from = q + char_at(s, q).second;
      size_t j = from;
      while (j < s.size()) {
        auto [c, l] = char_at(s, j);
        if (is_quote(c)) {
          i = j + l;
          return std::string(s.substr(from, j - from));
        }
        j += l;
      }
      i = s.size();
      return std::string(s.substr(from));
    };
    if (is_quote(cp)) return Tok{Tok::Kind::Phrase, phrase_from(i), {}};
    if (cp == '(' || cp == ')' || cp == '|') {
      ++i;
      return Tok{cp == '(' ? Tok::Kind::Open : cp == ')' ? Tok::Kind::Close : Tok::Kind::Or, {}, {}};
    }
    // A hyphen excludes only at the start of a term: "a -b" gives a Not, "foo-bar" stays one word,
    // and in "a - b" the hyphen is a word itself. What stands before it must be the start of the
    // text, white space or "(".
    if (cp == '-' && i + 1 < s.size() && !is_space(char_at(s, i + 1).first)) {
      uint32_t prev = i == 0 ? ' ' : char_before(s, i);
      if (i == 0 || is_space(prev) || prev == '(') {
        ++i;
        return Tok{Tok::Kind::Not, {}, {}};
      }
    }
    // A word: up to white space, a quote or a parenthesis.
    size_t from = i;
    bool at_quote = false;
    while (i < s.size()) {
      auto [c, l] = char_at(s, i);
      if (is_space(c) || c == '(' || c == ')') break;
      if (is_quote(c)) {
        at_quote = true;
        break;
      }
      i += l;
    }
    std::string_view w = s.substr(from, i - from);
    // Only the first colon splits, so "realm:a:b" has the value "a:b". With an unknown key, as in
    // "foo:bar", the whole stays a word.
    if (size_t colon = w.find(':'); colon != std::string_view::npos) {
      std::string key = orvdb::unicode::lower(w.substr(0, colon));
      if (is_filter_key(key)) {
        std::string value(w.substr(colon + 1));
        // «realm:"My Realm"»: a quoted value written right after the colon.
        if (value.empty() && at_quote) value = phrase_from(i);
        return Tok{Tok::Kind::Filter, std::move(value), std::move(key)};
      }
    }
    // Neighbouring terms are joined by And anyway, so the operator is simply dropped. The
    // operators count only in capitals; "and" is a word to search for.
    if (w == "&" || w == "AND" || w == "UND") continue;
    if (w == "OR" || w == "ODER") return Tok{Tok::Kind::Or, {}, {}};
    if (w == "NOT" || w == "NICHT") return Tok{Tok::Kind::Not, {}, {}};
    return Tok{Tok::Kind::Word, std::string(w), {}};
  }
  return std::nullopt;
}

std::vector<Tok> lex(std::string_view text) {
  std::vector<Tok> out;
  Lexer lx(text);
  while (auto t = lx.next()) out.push_back(std::move(*t));
  return out;
}

// Reads the first token, so `next_` is the first unconsumed one from the start. The lexer keeps a
// view, so the text must outlive the parser.
Parser::Parser(std::string_view text) : lexer_(text) { advance(); }

Result<std::optional<Node>> Parser::or_(int depth) {
  std::vector<Node> alts;
  ORV_ASSIGN(std::optional<Node> first, and_(depth));
  if (first) alts.push_back(std::move(*first));
  // An OR with nothing before it is ignored; after one a term must follow.
  while (next_ && next_->kind == Tok::Kind::Or) {
    advance();
    ORV_ASSIGN(std::optional<Node> alt, and_(depth));
    // Filters are no terms: "a OR realm:5" fails here too.
    if (!alt) return fail(bad("BAD_QUERY.or_missing_term"));
    alts.push_back(std::move(*alt));
  }
  if (alts.empty()) return std::optional<Node>();
  // A single alternative is passed up without a group, which keeps the rule that an Or has at
  // least two children. "a OR b c" becomes Or(a, And(b, c)).
  if (alts.size() == 1) return std::optional<Node>(std::move(alts[0]));
  return std::optional<Node>(Node::group(Node::Kind::Or, std::move(alts)));
}

Result<std::optional<Node>> Parser::and_(int depth) {
  std::vector<Node> units;
  // An OR or ")" is left unconsumed for the caller to judge. Any other token is consumed by
  // `unary`, so the loop moves on even when no node comes back, as for a filter or a lone star.
  while (next_ && next_->kind != Tok::Kind::Or && next_->kind != Tok::Kind::Close) {
    ORV_ASSIGN(std::optional<Node> u, unary(depth));
    if (u) units.push_back(std::move(*u));
  }
  if (units.empty()) return std::optional<Node>();
  if (units.size() == 1) return std::optional<Node>(std::move(units[0]));
  return std::optional<Node>(Node::group(Node::Kind::And, std::move(units)));
}

Result<std::optional<Node>> Parser::unary(int depth) {
  // Left in place, so an exclusion before it finds no term.
  if (!next_ || next_->kind == Tok::Kind::Or) return std::optional<Node>();
  // Moved out before `advance` overwrites it.
  Tok t = std::move(*next_);
  advance();
  switch (t.kind) {
    case Tok::Kind::Not: {
      if (depth >= kMaxNesting) return fail(bad("BAD_QUERY"));
      // An exclusion covers just the next unit: "-a b" is And(Not(a), b). One before a filter, as
      // in "-realm:5", finds no term and fails.
      ORV_ASSIGN(std::optional<Node> inner, unary(depth + 1));
      if (!inner) return fail(bad("BAD_QUERY.not_missing_term"));
      return std::optional<Node>(Node::not_(std::move(*inner)));
    }
    case Tok::Kind::Open: {
      if (depth >= kMaxNesting) return fail(bad("BAD_QUERY"));
      ORV_ASSIGN(std::optional<Node> inner, or_(depth + 1));
      // `or_` returns only at a ")" or at the end of the text, so anything but a ")" means the
      // parenthesis was never closed. An empty pair "()" yields no node and no error.
      if (!next_ || next_->kind != Tok::Kind::Close) return fail(bad("BAD_QUERY.paren_open"));
      advance();
      return inner;
    }
    // Reached when an exclusion stands right before the parenthesis, as in "(a -)"; `and_` stops
    // at any other.
    case Tok::Kind::Close:
      return fail(bad("BAD_QUERY.paren_close"));
    case Tok::Kind::Phrase: {
      bool blank = true;
      for (size_t i = 0; i < t.text.size() && blank;) {
        auto [cp, n] = char_at(t.text, i);
        blank = is_space(cp);
        i += n;
      }
      if (blank) return std::optional<Node>();
      return std::optional<Node>(Node::leaf(Node::Kind::Phrase, std::move(t.text)));
    }
    case Tok::Kind::Word: {
      std::string_view w = t.text;
      // Stars are stripped at both ends, while one inside the word stays in the text. A word of
      // stars alone yields no term.
      size_t b = w.find_first_not_of('*');
      if (b == std::string_view::npos) return std::optional<Node>();
      size_t e = w.find_last_not_of('*');
      std::string core(w.substr(b, e + 1 - b));
      Node::Kind k = Node::Kind::Word;
      // Next to CJK characters the stars have no effect and the term stays a Word. Otherwise a
      // leading star decides first: "*abc" and "*abc*" are Parts, "abc*" is a Prefix.
      if (!has_cjk(core)) {
        if (w.front() == '*') k = Node::Kind::Part;
        else if (w.back() == '*') k = Node::Kind::Prefix;
      }
      return std::optional<Node>(Node::leaf(k, std::move(core)));
    }
    case Tok::Kind::Filter:
      ORV_TRY(filter(t.key, t.text));
      return std::optional<Node>();
    case Tok::Kind::Or:
      break;
  }
  return std::optional<Node>();
}

// Realms and u numbers pile up over repeated filters; for lane, kind and old the last one wins.
Result<void> Parser::filter(const std::string& key, const std::string& v) {
  if (key == "realm" || key == "r") {
    for (std::string_view piece : comma_pieces(v)) filters_.realms.emplace_back(piece);
    return {};
  }
  if (key == "u") {
    for (std::string_view piece : comma_pieces(v)) {
      // "U12" and "u12" both give 12. On failure the error shows what follows the letters.
      size_t k = piece.find_first_not_of("uU");
      std::string_view rest = k == std::string_view::npos ? std::string_view() : piece.substr(k);
      std::optional<uint64_t> n = orvdb::nat::parse_u64_decimal(rest);
      if (!n) return fail(bad_value("BAD_QUERY.u_number", rest));
      filters_.us.push_back(*n);
    }
    return {};
  }
  if (key == "side" || key == "lane" || key == "seite") {
    Result<model::Lane> lane = model::Lane::parse(v);
    if (!lane) return fail(bad_value("BAD_QUERY.side", v));
    filters_.lane = *lane;
    return {};
  }
  // Lower-cased for the comparison only; errors carry the value as typed.
  const std::string low = orvdb::unicode::lower(v);
  if (key == "kind" || key == "art") {
    static constexpr std::array<std::string_view, 3> kName = {"name", "names", "namen"};
    static constexpr std::array<std::string_view, 3> kText = {"text", "texts", "texte"};
    if (one_of(low, kName)) filters_.kind = Kind::name;
    else if (one_of(low, kText)) filters_.kind = Kind::text;
    else return fail(bad_value("BAD_QUERY.kind", v));
    return {};
  }
  // "old" and "alt", the only keys left.
  static constexpr std::array<std::string_view, 6> kYes = {"1", "j", "y", "ja", "yes", "true"};
  static constexpr std::array<std::string_view, 5> kNo = {"0", "n", "no", "nein", "false"};
  if (one_of(low, kYes)) filters_.old = true;
  else if (one_of(low, kNo)) filters_.old = false;
  else return fail(bad_value("BAD_QUERY.old", v));
  return {};
}

Result<Query> parse(std::string_view text) {
  Parser p(text);
  ORV_ASSIGN(std::optional<Node> node, p.or_(0));
  // or_ stops only at the end or at a ")" it cannot match.
  if (p.peek()) return fail(bad("BAD_QUERY.paren_close"));
  // A text without a term, such as "realm:5", parses well and leaves `node` empty; the caller has
  // to handle that.
  if (node) ORV_TRY(check_not_only(*node));
  return Query{std::move(node), std::move(p.filters())};
}

namespace {

// The pointers lead into the tree, which must outlive them and stay unchanged.
void collect_positives(const Node& n, int depth, std::vector<const Node*>& out) {
  if (depth > kMaxDepth) return;
  if (n.is_leaf()) {
    out.push_back(&n);
    return;
  }
  if (n.kind == Node::Kind::Not) return;
  for (const Node& k : n.kids) collect_positives(k, depth + 1, out);
}

// Each Or alternative needs something positive, so "a OR -b" is refused. An And needs one child
// that is not a Not, and its Not children are not entered, so an exclusion nested inside one
// passes here.
Result<void> check_at(const Node& n, int depth) {
  if (depth > kMaxDepth) return fail(bad("BAD_QUERY"));
  switch (n.kind) {
    case Node::Kind::Not:
      return fail(bad("BAD_QUERY.only_exclusions"));
    case Node::Kind::And: {
      bool any = false;
      for (const Node& k : n.kids) any = any || k.kind != Node::Kind::Not;
      if (!any) return fail(bad("BAD_QUERY.only_exclusions"));
      for (const Node& k : n.kids)
        if (k.kind != Node::Kind::Not) ORV_TRY(check_at(k, depth + 1));
      return {};
    }
    case Node::Kind::Or:
      for (const Node& k : n.kids) ORV_TRY(check_at(k, depth + 1));
      return {};
    default:
      return {};
  }
}

}  // namespace

std::vector<const Node*> positives(const Node& node) {
  std::vector<const Node*> out;
  collect_positives(node, 1, out);
  return out;
}

// The root counts as depth 1, matching `kMaxDepth`, which counts nodes.
Result<void> check_not_only(const Node& node) { return check_at(node, 1); }

}  // namespace orvalin::store::search
