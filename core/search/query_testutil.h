// Test helpers for query trees: a compact display form for expectation
// tables and a printer back to query text that parses to the same tree.
// Only for tests and the fuzz targets.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/search/query.h"
#include "core/search/text.h"
#include "engine/value/unicode.h"

namespace orvalin::store::search::testutil {

// a (word), "a b" (phrase), a* (prefix), *a (part), And(..), Or(..), Not(..).
// Unambiguous for parsed trees: their word texts never begin or end with "*"
// and no leaf text holds a straight quote.
inline std::string show(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Word: return n.text;
    case Node::Kind::Phrase: return "\"" + n.text + "\"";
    case Node::Kind::Prefix: return n.text + "*";
    case Node::Kind::Part: return "*" + n.text;
    default: break;
  }
  std::string out = n.kind == Node::Kind::And ? "And(" : n.kind == Node::Kind::Or ? "Or(" : "Not(";
  for (size_t i = 0; i < n.kids.size(); ++i) out += (i ? ", " : "") + show(n.kids[i]);
  return out + ")";
}

inline std::string show(const std::optional<Node>& n) { return n ? show(*n) : "<none>"; }

inline bool holds_cjk(std::string_view s) {
  for (char32_t c : chars_of(s))
    if (is_cjk(c)) return true;
  return false;
}

// Query text for a tree that `parse` can give. Tokens are set apart by
// blanks so that a lone "-" stays a word; a word that begins with "-" is
// glued behind "()" so it is not read as an exclusion.
inline std::string to_query(const Node& n) {
  auto grouped = [](const Node& k) { return "( " + to_query(k) + " )"; };
  switch (n.kind) {
    case Node::Kind::Word:
      if (holds_cjk(n.text)) return "*" + n.text;  // stars do nothing to CJK words
      if (n.text.size() > 1 && n.text[0] == '-') return "(()" + n.text + ")";
      return n.text;
    case Node::Kind::Phrase: return "\"" + n.text + "\"";
    case Node::Kind::Prefix:
      if (!n.text.empty() && n.text[0] == '-') return "(()" + n.text + "*)";
      return n.text + "*";
    case Node::Kind::Part: return "*" + n.text;
    case Node::Kind::Not: {
      const Node& k = n.kids.at(0);
      return "-" + (k.is_leaf() ? to_query(k) : grouped(k));
    }
    case Node::Kind::And:
    case Node::Kind::Or: {
      const bool is_and = n.kind == Node::Kind::And;
      std::string out;
      for (size_t i = 0; i < n.kids.size(); ++i) {
        const Node& k = n.kids[i];
        if (i) out += is_and ? " " : " | ";
        const bool wrap = k.kind == Node::Kind::Or || (is_and && k.kind == Node::Kind::And);
        out += wrap ? grouped(k) : to_query(k);
      }
      return out;
    }
  }
  return "";
}

// The matching rules applied literally, by plain scans: the reference for
// eval_text. Quadratic, so only for small texts.
inline bool naive_eval(const Node& n, const std::vector<std::string>& words, std::u32string_view lchars) {
  switch (n.kind) {
    case Node::Kind::And:
      for (const Node& k : n.kids)
        if (!naive_eval(k, words, lchars)) return false;
      return true;
    case Node::Kind::Or:
      for (const Node& k : n.kids)
        if (naive_eval(k, words, lchars)) return true;
      return false;
    case Node::Kind::Not: return !naive_eval(n.kids.at(0), words, lchars);
    case Node::Kind::Word:
    case Node::Kind::Phrase: {
      std::vector<std::string> toks = sequence(n.text).value();
      if (toks.size() == 1) {
        std::u32string one = chars_of(toks[0]);
        if (one.size() == 1 && is_cjk(one[0])) return lchars.find(one[0]) != std::u32string_view::npos;
      }
      if (toks.empty() || toks.size() > words.size()) return false;
      for (size_t i = 0; i + toks.size() <= words.size(); ++i)
        if (std::equal(toks.begin(), toks.end(), words.begin() + static_cast<std::ptrdiff_t>(i))) return true;
      return false;
    }
    case Node::Kind::Prefix: {
      const std::string f = orvdb::unicode::casefold(n.text);
      for (const std::string& w : words)
        if (w.compare(0, f.size(), f) == 0) return true;
      return false;
    }
    case Node::Kind::Part: {
      const std::u32string q = lower_chars(n.text);
      return !q.empty() && lchars.find(q) != std::u32string_view::npos;
    }
  }
  return false;
}

}  // namespace orvalin::store::search::testutil
