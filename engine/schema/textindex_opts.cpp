/*
 * Maps an index kind and its options to normalised values, using Python's conversion rules for
 * text, integers and truth. The code from normalize_kind selects the branch in normalize_options,
 * which builds a new dict from the keys that kind reads. Errors from the helpers pass up unchanged
 * through ORV_ASSIGN.
 */
#include "engine/schema/textindex_opts.h"

#include <cmath>
#include <limits>
#include <string>

#include "engine/value/unicode.h"

namespace orvdb::textindex {

using error::Kind;
using val::Val;

namespace {

constexpr uint8_t kValue = 0;
constexpr uint8_t kToken = 1;
constexpr uint8_t kTrigram = 2;

// Strings are taken raw and other values by their Python repr, so a None tokenizer reads as "None"
// and not as absent.
std::string text_of(const Val& v) {
  if (const std::string* s = v.if_str()) return *s;
  return v.py_repr();
}

// Python's int() of a decimal text after dropping every "_": an optional
// sign and ASCII digits within 64 bits.
std::optional<int64_t> parse_ngram_text(std::string_view raw) {
  std::string s;
  // Trimming comes before the underscores are dropped, so a space behind an underscore survives
  // and fails the digit test: "_ 5" is rejected.
  for (char c : unicode::trim_space(raw))
    if (c != '_') s += c;
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  // The check after each digit keeps mag at or below 2^63, so the next multiplication cannot
  // overflow 128 bits however long the text is.
  unsigned __int128 mag = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    mag = mag * 10 + static_cast<unsigned>(s[i] - '0');
    if (mag > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
  }
  if (!neg && mag > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  // Negation happens in 128 bits because a magnitude of 2^63, valid for the minimum, does not fit
  // int64_t.
  return neg ? static_cast<int64_t>(-static_cast<__int128>(mag)) : static_cast<int64_t>(mag);
}

Result<int64_t> ngram_of(const Val& options) {
  const Val* x = options.get("ngram");
  if (!x) return int64_t{3};
  int64_t n;
  if (const bool* b = x->if_bool()) {
    n = *b ? 1 : 0;
  } else if (const int64_t* i = x->if_int()) {
    n = *i;
  } else if (const double* f = x->if_float(); f && std::isfinite(*f)) {
    double t = std::trunc(*f);
    // Casting an out-of-range double to int64_t is undefined, so such values are clamped first;
    // the range check below then rejects them.
    if (t >= 9223372036854775808.0) n = std::numeric_limits<int64_t>::max();
    else if (t < -9223372036854775808.0) n = std::numeric_limits<int64_t>::min();
    else n = static_cast<int64_t>(t);
  } else if (const std::string* s = x->if_str()) {
    std::optional<int64_t> p = parse_ngram_text(*s);
    if (!p) return fail(Kind::Value, "invalid literal for int() with base 10: " + x->py_repr());
    n = *p;
  } else {
    return fail(Kind::Type, "int() argument must be a string, a bytes-like object or a real number, not " + x->py_repr());
  }
  if (n < 2 || n > 16) return fail(Kind::IndexConfig, "TRIGRAM ngram must be between 2 and 16");
  return n;
}

}  // namespace

Result<std::string> tokenizer_of(const Val& options, std::string_view kind_name) {
  const Val* t = options.get("tokenizer");
  // Only a missing key gives the default. The error below quotes this trimmed, lower-case name,
  // not the caller's spelling.
  std::string name = unicode::lower(unicode::trim_space(t ? text_of(*t) : std::string("simple")));
  if (name != "simple")
    return fail(Kind::IndexConfig, std::string(kind_name) + " tokenizer " + val::py_str_repr(name) + " is not supported");
  return name;
}

bool bool_of(const Val& options, bool dflt) noexcept {
  const Val* c = options.get("casefold");
  return c ? c->is_truthy() : dflt;
}

Result<uint8_t> normalize_kind(const Val& kind) {
  if (kind.is_none()) return kValue;
  // Trimmed upper-case text is used for matching only; the error repeats the caller's value
  // untouched.
  std::string t = unicode::upper(unicode::trim_space(text_of(kind)));
  if (t == "VALUE") return uint8_t{0};
  if (t == "TOKEN") return uint8_t{1};
  if (t == "TRIGRAM") return uint8_t{2};
  if (t == "FULLTEXT") return uint8_t{3};
  return fail(Kind::IndexConfig,
              "unknown index family " + kind.py_repr() + "; expected VALUE/TOKEN/TRIGRAM/FULLTEXT");
}

Result<Val> normalize_options(uint8_t kind, const Val& options) {
  // get() on a value that is not a Dict finds nothing, so such options read
  // as an empty Dict.
  Val out = Val::dict();
  switch (kind) {
    case kValue: return out;
    case kToken: {
      ORV_ASSIGN(std::string tok, tokenizer_of(options, "TOKEN"));
      out.set("tokenizer", Val(std::move(tok)));
      out.set("casefold", Val(bool_of(options, true)));
      return out;
    }
    case kTrigram: {
      ORV_ASSIGN(int64_t n, ngram_of(options));
      out.set("ngram", Val(n));
      out.set("casefold", Val(bool_of(options, false)));
      return out;
    }
    default: {
      ORV_ASSIGN(std::string tok, tokenizer_of(options, "FULLTEXT"));
      out.set("tokenizer", Val(std::move(tok)));
      out.set("casefold", Val(bool_of(options, true)));
      // Set without reading the caller's "positions", so passing false has no effect.
      out.set("positions", Val(true));
      return out;
    }
  }
}

}  // namespace orvdb::textindex
