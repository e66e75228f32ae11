// The search query language: a user's search text becomes a `Query`, a
// boolean tree of search terms (`Node`) plus the filter words it held
// (`Filters`). Parsing touches no store; what the filters mean for a search
// and the minimum length of word beginnings and parts are checked when the
// query is run.
//
// Every failure is a coded "BAD_QUERY" error (key and parameters are part of
// the contract, front ends show them); a failed parse returns no partial
// query. Nesting of parentheses and exclusions is limited to `kMaxNesting`
// levels (deeper gives the bare "BAD_QUERY"), so every tree that `parse`
// returns is at most `kMaxDepth` nodes deep and every walk over it, here and
// in the matching and search code, stays within a bounded stack.
//
// Callers that build trees by hand must keep them within `kMaxDepth`; the
// walks refuse (or, where they cannot fail, ignore) anything deeper.
// Everything here is a pure function; any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/error.h"
#include "core/store/model.h"

namespace orvalin::store::search {

// Parentheses and exclusions that may enclose a term.
inline constexpr int kMaxNesting = 256;
// Nodes on the longest root-to-leaf path of a parsed tree: each parenthesis
// level adds an Or and an And, each exclusion a Not, the top level an Or and
// an And, plus the leaf.
inline constexpr int kMaxDepth = 2 * kMaxNesting + 3;

// One lexical token of a query text.
struct Tok {
  enum class Kind : uint8_t { Word, Phrase, Filter, Or, Not, Open, Close };
  Kind kind = Kind::Word;
  std::string text;  // Word: as typed; Phrase: between the quotes; Filter: the value as typed
  std::string key;   // Filter: the key, lower-cased

  friend bool operator==(const Tok&, const Tok&) = default;
};

// A node of the query tree. And and Or hold at least two children in query
// order, Not exactly one; the leaves (Word, Phrase, Prefix, Part) hold text.
struct Node {
  enum class Kind : uint8_t { Word, Phrase, Prefix, Part, And, Or, Not };
  Kind kind = Kind::Word;
  std::string text;
  std::vector<Node> kids;

  static Node leaf(Kind k, std::string text) { return Node{k, std::move(text), {}}; }
  static Node group(Kind k, std::vector<Node> kids) { return Node{k, {}, std::move(kids)}; }
  static Node not_(Node inner);

  bool is_leaf() const noexcept { return kind <= Kind::Part; }
  friend bool operator==(const Node&, const Node&) = default;
};

// "word", "phrase", "prefix" or "part" for a leaf; "" for And, Or and Not.
std::string_view kind_word(Node::Kind k) noexcept;

// Names only or texts only.
enum class Kind : uint8_t { name, text };

// All filter words of a query, wherever they stood.
struct Filters {
  std::vector<std::string> realms;  // numbers or names as typed, in order
  std::vector<uint64_t> us;         // in order, duplicates kept
  std::optional<Kind> kind;
  bool old = false;
  std::optional<model::Lane> lane;

  friend bool operator==(const Filters&, const Filters&) = default;
};

struct Query {
  std::optional<Node> node;  // absent when the text held no search term
  Filters filters;

  // Whether one text matches the tree (false without a tree); the filters
  // play no part. The text's word pieces are cut again where case folding
  // left a character that is no word character, as the tokenizer cuts the
  // terms. Errors come from tokenizing the terms.
  Result<bool> matches_text(std::string_view text) const;
  // The texts to highlight: the positive leaves' texts, each once.
  std::vector<std::string> marks() const;
  // The positive leaves as (text, kind word), each pair once.
  std::vector<std::pair<std::string, std::string>> terms() const;
};

// The tokens of a query text. Lexing never fails.
std::vector<Tok> lex(std::string_view text);

// Cuts tokens from a text one at a time, so a long query never holds more
// than one token besides its tree.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}
  std::optional<Tok> next();

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// The recursive descent over the tokens of one text, filling `filters`.
// Each level returns the node it yields, none, or a BAD_QUERY error; `depth`
// counts the parentheses and exclusions around the call.
class Parser {
 public:
  explicit Parser(std::string_view text);

  Result<std::optional<Node>> or_(int depth);
  Result<std::optional<Node>> and_(int depth);
  Result<std::optional<Node>> unary(int depth);
  // Applies one filter word; "BAD_QUERY.u_number", ".side", ".kind", ".old"
  // with `value`.
  Result<void> filter(const std::string& key, const std::string& value);

  const std::optional<Tok>& peek() const noexcept { return next_; }
  Filters& filters() noexcept { return filters_; }

 private:
  void advance() { next_ = lexer_.next(); }

  Lexer lexer_;
  std::optional<Tok> next_;
  Filters filters_;
};

// Lexes, parses and checks a query text. Errors: "BAD_QUERY.paren_close",
// ".paren_open", ".or_missing_term", ".not_missing_term" (also for an
// exclusion followed by OR), ".only_exclusions", the filter keys of
// Parser::filter, and the bare "BAD_QUERY" beyond kMaxNesting.
Result<Query> parse(std::string_view text);

// The leaves reachable without passing a Not, left to right.
std::vector<const Node*> positives(const Node& node);

// Refuses a tree that searches for exclusions only:
// "BAD_QUERY.only_exclusions", or the bare "BAD_QUERY" beyond kMaxDepth.
Result<void> check_not_only(const Node& node);

}  // namespace orvalin::store::search
