/*
 * Evaluates query conditions on dynamically typed values the way Python would. match_raw picks the
 * operator and hands orderings to py_lt and le, which report unorderable types as Type errors;
 * match_raw then turns those into a plain false. Membership goes through contains, which uses
 * py_int to read a byte value. The functions keep no state and only read their operands.
 */
#include "engine/value/query.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "engine/value/coerce.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"

namespace orvdb::query {

using val::Kind;
using val::Val;

namespace {

// Produces Python's wording, for example '<' not supported between instances of 'str' and 'int'.
error::Error not_supported(std::string_view op, const Val& left, const Val& right) {
  std::string msg = "'";
  msg += op;
  msg += "' not supported between instances of '";
  msg += py_type_name(left);
  msg += "' and '";
  msg += py_type_name(right);
  msg += "'";
  return error::Error(error::Kind::Type, std::move(msg));
}

bool bytes_lt(const val::Bytes& a, const val::Bytes& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Orderings Python refuses (Type) count as a failed condition.
Result<bool> false_if_unordered(Result<bool> r) {
  // Only Type is absorbed; an error of another kind still reaches the caller.
  if (!r && r.error().kind() == error::Kind::Type) return false;
  return r;
}

// The kind of the stored value decides what membership means: substring, byte or byte run, list
// element, or dictionary key. Other kinds contain nothing and give false without an error.
Result<bool> contains(const Val& s, const Val& q) {
  switch (s.kind()) {
    case Kind::Str: {
      const std::string* needle = q.if_str();
      return needle && s.if_str()->find(*needle) != std::string::npos;
    }
    case Kind::Bytes: {
      const val::Bytes& hay = *s.if_bytes();
      // Booleans count as integers, so true looks for the byte 1. A float is left out and ends as
      // false, even 98.0.
      if (q.is_bool() || q.is_int() || q.is_bigint()) {
        ORV_ASSIGN(big::BigInt b, py_int(q));
        // The sign and width tests come first so that to_u64 is reached only for a value that
        // fits. Thus -1 and 2^64 are refused in the same way as 256.
        if (b.sign() < 0 || !b.fits_u64() || b.to_u64() >= 256)
          return fail(error::Kind::Value, "byte must be in range(0, 256)");
        return std::find(hay.begin(), hay.end(), static_cast<uint8_t>(b.to_u64())) != hay.end();
      }
      if (const val::Bytes* needle = q.if_bytes())
        return std::search(hay.begin(), hay.end(), needle->begin(), needle->end()) != hay.end();
      return false;
    }
    case Kind::List: {
      const val::List& l = *s.if_list();
      return std::any_of(l.begin(), l.end(), [&q](const Val& e) { return e == q; });
    }
    case Kind::Dict: {
      const std::string* key = q.if_str();
      return key && s.contains_key(*key);
    }
    default: return false;
  }
}

}  // namespace

const char* py_type_name(const Val& v) noexcept {
  switch (v.kind()) {
    case Kind::None: return "NoneType";
    case Kind::Bool: return "bool";
    // Both integer kinds share one name, because Python has a single int type.
    case Kind::Int:
    case Kind::BigInt: return "int";
    case Kind::Float: return "float";
    case Kind::Str: return "str";
    case Kind::Bytes: return "bytes";
    case Kind::List: return "list";
    case Kind::Dict: return "dict";
  }
  return "object";
}

// For [1, [2, "a"]] and [1, [3, 0]] the loop steps to index 1, then to index 0, and compares 2
// with 3. The "a" is never reached, so it causes no error.
Result<bool> py_lt(const Val& left, const Val& right, std::string_view op) {
  const Val* a = &left;
  const Val* b = &right;
  // Lists compare at their first differing position; descend iteratively.
  while (a->is_list() && b->is_list()) {
    const val::List& la = *a->if_list();
    const val::List& lb = *b->if_list();
    size_t n = std::min(la.size(), lb.size());
    size_t i = 0;
    while (i < n && la[i] == lb[i]) ++i;
    // One list is a prefix of the other, so the shorter is less; equal lists give false.
    if (i == n) return la.size() < lb.size();
    // The pointers now refer to elements inside the caller's lists, so nothing is copied and a
    // later Type error names the element types.
    a = &la[i];
    b = &lb[i];
  }
  if (a->is_str() && b->is_str()) return *a->if_str() < *b->if_str();  // byte order is code-point order
  if (a->is_bytes() && b->is_bytes()) return bytes_lt(*a->if_bytes(), *b->if_bytes());
  auto na = a->as_number();
  auto nb = b->as_number();
  if (!na || !nb) return fail(not_supported(op, *a, *b));
  // NaN compares as unordered, which gives false rather than an error.
  return na->partial_cmp(*nb) == std::partial_ordering::less;
}

Result<bool> le(const Val& left, const Val& right) {
  if (left.is_str() && right.is_str()) return *left.if_str() <= *right.if_str();
  // Byte strings are totally ordered, so "not greater" is the same as "less or equal".
  if (left.is_bytes() && right.is_bytes()) return !bytes_lt(*right.if_bytes(), *left.if_bytes());
  if (left.is_list() && right.is_list()) {
    // Once equality is ruled out, a strict comparison at the first difference answers the
    // question.
    if (left == right) return true;
    return py_lt(left, right, "<=");
  }
  auto na = left.as_number();
  auto nb = right.as_number();
  if (!na || !nb) return fail(not_supported("<=", left, right));
  auto c = na->partial_cmp(*nb);
  // Names both accepted outcomes instead of negating "greater", which would make NaN pass.
  return c == std::partial_ordering::less || c == std::partial_ordering::equivalent;
}

Result<big::BigInt> py_int(const Val& v) {
  switch (v.kind()) {
    case Kind::Bool: return big::BigInt(*v.if_bool() ? 1 : 0);
    case Kind::Int: return big::BigInt(*v.if_int());
    case Kind::BigInt: return *v.if_bigint();
    case Kind::Float: {
      double f = *v.if_float();
      // NaN and infinity have no integer value, so they must be turned away before truncation.
      if (std::isnan(f)) return fail(error::Kind::Value, "cannot convert float NaN to integer");
      if (std::isinf(f)) return fail(error::Kind::Value, "cannot convert float infinity to integer");
      return big::BigInt::from_integral_double(std::trunc(f));
    }
    case Kind::Str: {
      const std::string& s = *v.if_str();
      // Only ASCII digits count here; other characters may appear only as
      // the white space that is trimmed off.
      bool ascii_digits = true;
      for (size_t i = 0; i < s.size() && ascii_digits;) {
        if (static_cast<uint8_t>(s[i]) < 0x80) {
          ++i;
          continue;
        }
        uint32_t cp;
        size_t n = utf8::decode(s, i, &cp);
        // n is tested first because cp is usable only after a successful decode. A failed decode
        // also clears the flag, which ends the loop although i does not advance.
        ascii_digits = n != 0 && unicode::is_space(cp);
        i += n;
      }
      std::optional<big::BigInt> r;
      if (ascii_digits) r = codec::parse_py_int(s);
      // Reached both when the scan refused a character and when the parser did, so the two share
      // one message.
      if (!r) return fail(error::Kind::Value, "invalid literal for int() with base 10: " + repr(s));
      return std::move(*r);
    }
    default: {
      std::string msg = "int() argument must be a string, a bytes-like object or a real number, not '";
      msg += py_type_name(v);
      msg += "'";
      return fail(error::Kind::Type, std::move(msg));
    }
  }
}

Result<bool> match_raw(const Val& s, std::string_view op, const Val& q, const Val& r) {
  if (op == "eq") return s == q;
  if (op == "ne") return !(s == q);
  if (op == "lt") return false_if_unordered(py_lt(s, q, "<"));
  if (op == "le") return false_if_unordered(le(s, q));
  // Greater-than is less-than with the operands swapped; "ge" below does the same with le.
  if (op == "gt") return false_if_unordered(py_lt(q, s, ">"));
  if (op == "ge") return false_if_unordered(le(q, s));
  if (op == "exists") return !s.is_none();
  if (op == "between") {
    auto lo = false_if_unordered(le(q, s));
    // A failed lower bound settles the answer, so the upper bound is not compared.
    if (!lo || !*lo) return lo;
    return false_if_unordered(le(s, r));
  }
  if (op == "contains") return contains(s, q);
  return fail(error::Kind::QueryPlan, "operator " + repr(op) + " unknown");
}

}  // namespace orvdb::query
