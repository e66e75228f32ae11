/*
 * Turns expression text into a flat vector of tokens, closed by a default-constructed end token,
 * or fails with a MathSyntax error. tokenize walks one byte position through the text and chooses
 * a reader by the character it stands on; each reader leaves the position just past what it
 * consumed. Names, operators and integers keep their content, while floats and strings are
 * recorded by kind without their value. Bracket depth is tracked along the way because it decides
 * whether a line break is skipped or ends the expression.
 */
#include "engine/math/mathexpr_tokens.h"

#include <array>
#include <cstring>

#include "engine/value/unicode.h"
#include "engine/value/utf8.h"
#include "engine/value/val.h"

namespace orvdb::mathexpr {

namespace {

// Longest first: the first entry that is a prefix of the text wins.
constexpr std::array<std::string_view, 46> kOps = {
    "**=", "//=", ">>=", "<<=", "...", "->", "**", "//", "<<", ">>", "<=", ">=", "==", "!=", ":=", "+=",
    "-=",  "*=",  "/=",  "%=",  "&=",  "|=", "^=", "@=", "+",  "-",  "*",  "/",  "%",  "@",  "&",  "|",
    "^",   "~",   "<",   ">",   "(",   ")",  "[",  "]",  "{",  "}",  ",",  ":",  ".",  "="};

// Keywords that may follow a number with no space between.
constexpr std::array<std::string_view, 8> kNumberKeywords = {"and", "else", "for", "if", "in", "is", "not", "or"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// Gives the same error kind as invalid() but with a specific message, for the bracket limit and
// for names that are not normalized.
Result<std::vector<Tok>> syntax_fail(std::string message) { return fail(error::Kind::MathSyntax, std::move(message)); }

// Byte length of the identifier-start (or, with `start` false,
// identifier-continue) character at i; 0 when there is none.
size_t ident_char(const char* s, size_t n, size_t i, bool start) {
  char c = s[i];
  if (static_cast<unsigned char>(c) < 0x80) {
    if (is_ascii_alpha(c) || c == '_') return 1;
    return !start && is_digit(c) ? 1 : 0;
  }
  uint32_t cp = 0;
  size_t len = utf8::decode(std::string_view(s, n), i, &cp);
  // A malformed sequence counts as no identifier character. In tokenize it then matches no
  // operator either and ends as invalid syntax.
  if (len == 0) return 0;
  // A continue character is one that may follow "a" in an identifier.
  std::string probe = start ? std::string() : std::string("a");
  probe.append(s + i, len);
  return unicode::is_identifier(probe) ? len : 0;
}

// The lines after a top-level line break may hold only blanks, white space
// or a comment.
bool rest_is_blank(const char* s, size_t n, size_t p) {
  while (p < n) {
    size_t eol = p;
    while (eol < n && s[eol] != '\n') ++eol;
    size_t q = p;
    while (q < eol && is_blank(s[q])) ++q;
    if (q < eol && s[q] != '#') {
      // Slower path for a line that is neither blank nor a comment: every remaining character must
      // decode and be Unicode white space, which also covers a carriage return.
      while (q < eol) {
        uint32_t cp = 0;
        size_t len = utf8::decode(std::string_view(s, n), q, &cp);
        if (len == 0 || !unicode::is_white_space(cp)) return false;
        q += len;
      }
    }
    p = eol + 1;
  }
  return true;
}

bool has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Reads digits (underscores removed) in a radix; small decimal values skip
// the big-integer parser.
big::BigInt read_digits(std::string_view text, int radix) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text)
    if (c != '_') digits.push_back(c);
  // Eighteen nines are below the int64_t limit of about 9.22e18, so the loop cannot overflow; some
  // 19-digit values would.
  if (radix == 10 && digits.size() <= 18) {
    int64_t v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    return big::BigInt(v);
  }
  big::BigInt out;
  mpz_set_str(out.get(), digits.c_str(), radix);
  return out;
}

// Any radix other than 16 or 8 is treated as binary; read_number passes only 16, 8 and 2.
bool radix_digit(char c, int radix) {
  if (radix == 16) return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  if (radix == 8) return c >= '0' && c <= '7';
  return c == '0' || c == '1';
}

// A number literal starting at p (a digit, or "." before a digit). On
// success p is moved past it and the token appended.
Result<void> read_number(const char* s, size_t n, size_t& p, std::vector<Tok>& toks) {
  // strchr also matches the terminating NUL of its set, so a NUL byte after "0" must be ruled out
  // first.
  if (s[p] == '0' && p + 1 < n && s[p + 1] != '\0' && std::strchr("xXoObB", s[p + 1])) {
    char r = s[p + 1];
    int radix = (r == 'x' || r == 'X') ? 16 : (r == 'o' || r == 'O') ? 8 : 2;
    size_t b = p + 2, q = b;
    while (q < n && (s[q] == '_' || radix_digit(s[q], radix))) ++q;
    std::string_view body(s + b, q - b);
    // The first test also catches an empty body such as "0x", so body.back() is never reached on
    // an empty view. One underscore right after the prefix passes: "0x_ff" reads as 255.
    if (body.find_first_not_of('_') == std::string_view::npos || body.back() == '_' || has(body, "__") ||
        !number_end_ok(s, n, q))
      return fail(invalid());
    Tok t;
    t.kind = Tok::Int;
    t.value = read_digits(body, radix);
    toks.push_back(std::move(t));
    p = q;
    return {};
  }
  auto run = [&](size_t q) {
    while (q < n && (is_digit(s[q]) || s[q] == '_')) ++q;
    return q;
  };
  size_t q = run(p);
  bool is_float = false;
  if (q < n && s[q] == '.') {
    is_float = true;
    q = run(q + 1);
  }
  if (q < n && (s[q] == 'e' || s[q] == 'E')) {
    size_t r = q + 1;
    if (r < n && (s[r] == '+' || s[r] == '-')) ++r;
    // The exponent is taken only when a digit follows. In "1else" the "e" is left alone, so the
    // number is 1 and number_end_ok finds the keyword "else".
    if (r < n && is_digit(s[r])) {
      is_float = true;
      q = run(r);
    }
  }
  if (q < n && (s[q] == 'j' || s[q] == 'J')) {
    is_float = true;
    ++q;
  }
  std::string_view text(s + p, q - p);
  // Underscores only between digits, as Python has them: besides "__", a
  // trailing "_" and "_" beside the point, none before the exponent or "j".
  if (!number_end_ok(s, n, q) || has(text, "__") || text.back() == '_' || has(text, "_.") || has(text, "._") ||
      has(text, "_e") || has(text, "_E") || has(text, "_j") || has(text, "_J"))
    return fail(invalid());
  Tok t;
  if (is_float) {
    t.kind = Tok::Float;
  } else {
    size_t first = text.find_first_not_of('_');
    size_t digits = 0;
    bool nonzero = false;
    for (char c : text)
      if (c != '_') {
        ++digits;
        nonzero = nonzero || c != '0';
      }
    // Leading zeros are refused unless the whole value is zero: "007" and "0_7" fail, "00" and "0"
    // pass.
    if (digits > 1 && text[first] == '0' && nonzero) return fail(invalid());
    t.kind = Tok::Int;
    t.value = read_digits(text, 10);
  }
  toks.push_back(std::move(t));
  p = q;
  return {};
}

}  // namespace

// The test helper's kInvalid repeats this text after "error: ", so the two must change together.
error::Error invalid() { return error::Error(error::Kind::MathSyntax, "invalid syntax (<unknown>, line 1)"); }

// Expects index on the opening quote and returns the position after the closing one. An empty ''
// fails the triple-quote test and is closed at once by the single-quote loop.
Result<size_t> skip_string(const char* s, size_t n, size_t index) {
  const char q = s[index];
  if (index + 2 < n && s[index + 1] == q && s[index + 2] == q) {
    size_t p = index + 3;
    while (p < n) {
      if (s[p] == '\\') {
        // Skipping two bytes keeps an escaped quote from closing the string. A backslash as the
        // last byte moves p beyond n, which ends the loop and reports the string as unterminated.
        p += 2;
      } else if (s[p] == q && p + 2 < n && s[p + 1] == q && s[p + 2] == q) {
        return p + 3;
      } else {
        ++p;
      }
    }
    return fail(invalid());
  }
  size_t p = index + 1;
  while (p < n) {
    if (s[p] == '\\') {
      p += 2;
    } else if (s[p] == '\n') {
      // A bare line break ends a single-quoted string in error; one after a backslash has already
      // been skipped above.
      return fail(invalid());
    } else if (s[p] == q) {
      return p + 1;
    } else {
      ++p;
    }
  }
  return fail(invalid());
}

bool number_end_ok(const char* s, size_t n, size_t index) {
  if (index >= n || ident_char(s, n, index, false) == 0) return true;
  std::string_view rest(s + index, n - index);
  for (std::string_view kw : kNumberKeywords) {
    // No keyword in the list is a prefix of another, so the first match settles it. "1or x"
    // passes, while "1orx" fails because "x" continues the word.
    if (rest.substr(0, kw.size()) != kw) continue;
    size_t after = index + kw.size();
    return after >= n || ident_char(s, n, after, false) == 0;
  }
  return false;
}

Result<std::vector<Tok>> tokenize(std::string_view text) {
  const char* s = text.data();
  const size_t n = text.size();
  std::vector<Tok> toks;
  toks.reserve(n / 2 + 2);
  int depth = 0;
  size_t p = 0;
  while (p < n) {
    const char c = s[p];
    if (c == '\n' || c == '\r') {
      if (depth > 0) {
        ++p;
        continue;
      }
      // At depth zero a line break ends the expression, so whatever follows is only checked and
      // yields no tokens.
      if (!rest_is_blank(s, n, p)) return fail(invalid());
      break;
    }
    if (c == '#') {
      const void* lf = std::memchr(s + p, '\n', n - p);
      if (!lf) break;
      // Stops on the line break, not past it, so that the branch above decides by depth whether
      // the expression goes on.
      p = static_cast<size_t>(static_cast<const char*>(lf) - s);
      continue;
    }
    if (is_blank(c)) {
      ++p;
      continue;
    }
    if (c == '\\' && p + 1 < n && s[p + 1] == '\n') {
      p += 2;
      continue;
    }
    // Must come before the operator lookup, which would otherwise take the "." of ".5" as an
    // operator.
    if (is_digit(c) || (c == '.' && p + 1 < n && is_digit(s[p + 1]))) {
      auto r = read_number(s, n, p, toks);
      if (!r) return fail(std::move(r).error());
      continue;
    }
    if (c == '\'' || c == '"') {
      ORV_ASSIGN(p, skip_string(s, n, p));
      Tok t;
      t.kind = Tok::Str;
      toks.push_back(std::move(t));
      continue;
    }
    if (size_t len = ident_char(s, n, p, true); len > 0) {
      size_t q = p + len;
      while (q < n) {
        size_t l = ident_char(s, n, q, false);
        if (l == 0) break;
        q += l;
      }
      std::string_view name(s + p, q - p);
      // One or two letters from b, f, r and u, in either case, directly before a quote belong to
      // the string. Any other name becomes a Name token, and the quote starts a string on the next
      // pass.
      if (q < n && (s[q] == '\'' || s[q] == '"') && name.size() <= 2) {
        bool prefix = true, formatted = false;
        for (char ch : name) {
          char lower = static_cast<char>(ch | 0x20);
          prefix = prefix && is_ascii_alpha(ch) && std::strchr("bfru", lower) != nullptr;
          formatted = formatted || lower == 'f';
        }
        if (prefix) {
          ORV_ASSIGN(p, skip_string(s, n, q));
          Tok t;
          t.kind = Tok::Str;
          t.formatted = formatted;
          toks.push_back(std::move(t));
          continue;
        }
      }
      if (unicode::identifier_needs_nfkc(name))
        return syntax_fail("identifier " + val::Val::str(name).py_repr() +
                      " is not NFKC-normalized (Python normalizes identifiers; please use the normalized form)");
      Tok t;
      t.kind = Tok::Name;
      t.text.assign(name);
      toks.push_back(std::move(t));
      p = q;
      continue;
    }
    // Three bytes are enough because no operator is longer; near the end of the text the view is
    // shorter and longer entries cannot match.
    std::string_view ahead(s + p, std::min<size_t>(3, n - p));
    const std::string_view* op = nullptr;
    for (const std::string_view& e : kOps)
      if (ahead.substr(0, e.size()) == e) {
        op = &e;
        break;
      }
    if (!op) return fail(invalid());
    if (op->size() == 1) {
      char b = (*op)[0];
      if (b == '(' || b == '[' || b == '{') {
        // The three bracket kinds share one depth count, so the limit applies to their combined
        // nesting.
        if (++depth > kMaxBrackets) return syntax_fail("too many nested parentheses (<unknown>, line 1)");
      } else if (b == ')' || b == ']' || b == '}') {
        --depth;
      }
    }
    Tok t;
    t.kind = Tok::Op;
    t.text.assign(*op);
    toks.push_back(std::move(t));
    p += op->size();
  }
  Tok end;
  // Appended on every successful path, so even empty text gives one token.
  toks.push_back(std::move(end));
  return toks;
}

}  // namespace orvdb::mathexpr
