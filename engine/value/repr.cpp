// Python-style texts of values: repr() and str() of every variant, quoted
// texts and byte strings, and the shortest round-trip float form that the
// JSON writer shares.
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "engine/value/utf8.h"
#include "engine/value/val.h"

namespace orvdb::val {

namespace {

struct CpRange {
  uint32_t first, last;
};

// Printable code points in Python's sense (Unicode 16.0), generated.
#include "engine/value/unicode_printable.inc"

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, highest first and zero-padded, and drops any bits above
// them, so the caller picks a width that covers the value: 0xAD with 2 gives "ad", 0x378 with 4
// gives "0378".
void append_hex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kLowerHex[(v >> (4 * i)) & 0xF]);
}

// Single quotes unless the content holds a single quote and no double quote.
template <class It>
char choose_quote(It begin, It end) {
  bool single = false, dbl = false;
  for (It it = begin; it != end; ++it) {
    if (*it == '\'') single = true;
    else if (*it == '"') dbl = true;
  }
  // With both kinds present the single quote stays and the inner single quotes are escaped: a'b"c
  // becomes 'a\'b"c'.
  return single && !dbl ? '"' : '\'';
}

// The escapes shared by texts and byte strings for bytes below 0x80.
void append_ascii_escaped(std::string& out, unsigned char c, char quote) {
  switch (c) {
    case '\\': out += "\\\\"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    default: break;
  }
  // Only the delimiter in use needs a backslash; the other quote character falls through to the
  // printable range.
  if (c == static_cast<unsigned char>(quote)) {
    out.push_back('\\');
    out.push_back(quote);
  } else if (c >= 0x20 && c <= 0x7E) {
    out.push_back(static_cast<char>(c));
  } else {
    out += "\\x";
    append_hex(out, c, 2);
  }
}

void append_repr(std::string& out, const Val& v);

void append_str_repr(std::string& out, std::string_view s) {
  char quote = choose_quote(s.begin(), s.end());
  out.push_back(quote);
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      append_ascii_escaped(out, c, quote);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utf8::decode(s, i, &cp);
    // Zero from the decoder means no well-formed character starts at i.
    if (n == 0) {
      // A byte that is not UTF-8 shows as Python's surrogate escape of it.
      out += "\\udc";
      append_hex(out, c, 2);
      // Only one byte is skipped, so decoding restarts right behind it and a cut-off sequence
      // gives one escape per byte.
      ++i;
      continue;
    }
    if (is_printable(cp)) {
      out.append(s.data() + i, n);
    } else if (cp < 0x100) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp < 0x10000) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      out += "\\U";
      append_hex(out, cp, 8);
    }
    i += n;
  }
  out.push_back(quote);
}

void append_bytes_repr(std::string& out, const Bytes& b) {
  char quote = choose_quote(b.begin(), b.end());
  out.push_back('b');
  out.push_back(quote);
  for (uint8_t c : b) {
    if (c < 0x80) {
      append_ascii_escaped(out, c, quote);
    } else {
      out += "\\x";
      append_hex(out, c, 2);
    }
  }
  out.push_back(quote);
}

// Appends the repr of v, calling itself for list elements and dict values, so a nested value is
// built in one buffer. Each accessor is dereferenced unchecked because kind() has already picked
// the variant.
void append_repr(std::string& out, const Val& v) {
  switch (v.kind()) {
    case Kind::None: out += "None"; return;
    case Kind::Bool: out += *v.if_bool() ? "True" : "False"; return;
    case Kind::Int: {
      // The longest 64-bit value, -9223372036854775808, takes 20 characters; to_chars writes no
      // terminator, hence the append up to r.ptr.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, *v.if_int());
      out.append(buf, r.ptr);
      return;
    }
    case Kind::BigInt: v.if_bigint()->append_decimal(out); return;
    case Kind::Float: append_py_float_repr(out, *v.if_float()); return;
    case Kind::Str: append_str_repr(out, *v.if_str()); return;
    case Kind::Bytes: append_bytes_repr(out, *v.if_bytes()); return;
    case Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const Val& e : *v.if_list()) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, e);
      }
      out.push_back(']');
      return;
    }
    case Kind::Dict: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : *v.if_dict()) {
        if (!first) out += ", ";
        first = false;
        // Keys are plain texts rather than Val, so they go straight to the text form and choose
        // their quotes one by one.
        append_str_repr(out, k);
        out += ": ";
        append_repr(out, e);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

// Bisects the half-open window [lo, hi), which works only while the table's ranges ascend and do
// not overlap. A code point in a gap or past the last range is not printable.
bool is_printable(uint32_t cp) noexcept {
  size_t lo = 0, hi = std::size(kPrintable);
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (cp < kPrintable[mid].first) hi = mid;
    else if (cp > kPrintable[mid].last) lo = mid + 1;
    else return true;
  }
  return false;
}

std::string py_str_repr(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_str_repr(out, s);
  return out;
}

std::string py_bytes_repr(const Bytes& b) {
  std::string out;
  out.reserve(b.size() + 3);
  append_bytes_repr(out, b);
  return out;
}

void append_py_float_repr(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "nan";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "inf" : "-inf";
    return;
  }
  // -0.0 equals 0.0 and is not below zero, so only signbit can tell the two apart.
  if (f == 0.0) {
    out += std::signbit(f) ? "-0.0" : "0.0";
    return;
  }
  if (f < 0) out.push_back('-');
  // The shortest round-trip digits come as d[.ddd]e(+|-)XX.
  char buf[64];
  // Without a precision, to_chars yields the fewest digits that read back to the same double, at
  // most 17, so both buffers have room. The sign is already out, hence fabs.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  const char* end = res.ptr;
  char digits[32];
  size_t n = 0;
  const char* p = buf;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int exp = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over: "e+16" reads as 16, "e-05"
  // as -5.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);

  // Positional layout covers exponents -4 to 15: 0.0001 and 1e15 are written out, 1e-05 and 1e+16
  // are not.
  if (exp >= -4 && exp <= 15) {
    if (exp < 0) {
      out += "0.";
      // 0.00012345 has exponent -4, so three zeros go between the point and the digits 12345.
      out.append(static_cast<size_t>(-exp - 1), '0');
      out.append(digits, n);
    } else {
      // Exponent 3 means four integer digits, so 12345 becomes 1234.5. When the digits run out
      // first, zeros fill up: 100.0 has the single digit 1 and int_len 3, hence two zeros and
      // ".0".
      size_t int_len = static_cast<size_t>(exp) + 1;
      if (n > int_len) {
        out.append(digits, int_len);
        out.push_back('.');
        out.append(digits + int_len, n - int_len);
      } else {
        out.append(digits, n);
        out.append(int_len - n, '0');
        out += ".0";
      }
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, n - 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  int a = exp < 0 ? -exp : exp;
  // The exponent has at least two digits: 1e-05, but 1e+100.
  if (a < 10) out.push_back('0');
  char eb[8];
  auto er = std::to_chars(eb, eb + sizeof eb, a);
  out.append(eb, er.ptr);
}

std::string py_float_repr(double f) {
  std::string out;
  append_py_float_repr(out, f);
  return out;
}

std::string Val::py_repr() const {
  std::string out;
  append_repr(out, *this);
  return out;
}

std::string Val::py_str() const {
  // Only a text at the top level comes out raw; inside a list or dict it is still quoted, as
  // py_repr() builds those.
  if (const std::string* s = if_str()) return *s;
  return py_repr();
}

}  // namespace orvdb::val
