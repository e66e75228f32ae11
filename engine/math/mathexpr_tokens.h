// Tokens of the math expression language: Python's lexical rules, as far as
// the engine's integer expressions need them.
//
// `tokenize` reads the prepared text of one expression (trimmed, "^" already
// rewritten to "**") left to right in one pass and returns the token list,
// which always ends with exactly one `End`. Positions are byte offsets into
// the UTF-8 text; every character the rules look at is ASCII, and non-ASCII
// characters are decoded only to test identifier and white-space classes.
// A byte that is not well-formed UTF-8 starts no token (it may appear inside
// a string or a comment, whose contents are never decoded).
//
// Errors, all MathSyntax:
//   "invalid syntax (<unknown>, line 1)"
//   "too many nested parentheses (<unknown>, line 1)"  (the 201st open bracket)
//   "identifier {} is not NFKC-normalized (Python normalizes identifiers;
//    please use the normalized form)"
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/value/bigint.h"
#include "engine/value/error.h"

namespace orvdb::mathexpr {

inline constexpr int kMaxBrackets = 200;

struct Tok {
  enum Kind : uint8_t { Name, Int, Float, Str, Op, End };
  Kind kind = End;
  bool formatted = false;  // Str: the prefix holds an f
  std::string text;        // Name: as written; Op: the operator
  big::BigInt value;       // Int: the literal's value (non-negative)
};

// The MathSyntax error "invalid syntax (<unknown>, line 1)".
error::Error invalid();

// The token list of a prepared expression text.
Result<std::vector<Tok>> tokenize(std::string_view text);

// Given the offset of an opening quote, the offset just after the closing
// quote; unterminated strings and line feeds in single-quoted strings fail
// with "invalid syntax (<unknown>, line 1)".
Result<size_t> skip_string(const char* chars, size_t length, size_t index);

// Whether a number literal may end at this offset: at the end, before a
// character that cannot continue an identifier, or before one of the
// keywords that may follow a number directly ("1if", "1else").
bool number_end_ok(const char* chars, size_t length, size_t index);

}  // namespace orvdb::mathexpr
