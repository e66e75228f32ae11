#include "engine/value/coerce.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "engine/value/unicode.h"
#include "engine/value/utf8.h"

namespace orvdb::codec {

namespace {

struct DigitEntry {
  uint32_t cp;
  uint8_t value;
};

#include "engine/value/unicode_digits.inc"

// The decimal value of a character of category Nd, or -1.
int digit_value(uint32_t cp) noexcept {
  if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
  if (cp < 0x80) return -1;
  const DigitEntry* end = kDecimalDigits + std::size(kDecimalDigits);
  const DigitEntry* it =
      std::lower_bound(kDecimalDigits, end, cp, [](const DigitEntry& e, uint32_t c) { return e.cp < c; });
  return it != end && it->cp == cp ? it->value : -1;
}

// Calls f(digit value) for each digit of the digits of a literal (after the
// sign): digits with single underscores between them. False when the text
// is not of that form.
template <class F>
bool walk_digits(std::string_view s, F&& f) {
  if (s.empty()) return false;
  bool after_digit = false;  // an underscore may follow only a digit
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c == '_') {
      if (!after_digit) return false;
      after_digit = false;
      ++i;
      continue;
    }
    int d;
    if (c < 0x80) {
      if (c < '0' || c > '9') return false;
      d = c - '0';
      ++i;
    } else {
      uint32_t cp;
      size_t n = utf8::decode(s, i, &cp);
      if (n == 0) return false;
      d = digit_value(cp);
      if (d < 0) return false;
      i += n;
    }
    f(d);
    after_digit = true;
  }
  return after_digit;  // no trailing underscore
}

// Up to 19 decimal digits always fit in a word.
constexpr size_t kWordDigits = 19;

struct Literal {
  bool negative = false;
  std::string_view digits;  // the checked digits part
  size_t count = 0;
  uint64_t word = 0;  // the magnitude when count <= kWordDigits
};

std::optional<Literal> scan_literal(std::string_view text) {
  std::string_view s = unicode::trim_space(text);
  Literal lit;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    lit.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  lit.digits = s;
  bool ok = walk_digits(s, [&lit](int d) {
    if (++lit.count <= kWordDigits) lit.word = lit.word * 10 + static_cast<uint64_t>(d);
  });
  if (!ok) return std::nullopt;
  return lit;
}

// The magnitude of a long literal, parsed once from its ASCII digits.
big::BigInt long_magnitude(const Literal& lit) {
  std::string ascii;
  ascii.reserve(lit.count);
  walk_digits(lit.digits, [&ascii](int d) { ascii.push_back(static_cast<char>('0' + d)); });
  return *big::BigInt::parse_decimal(ascii);
}

}  // namespace

std::optional<big::BigInt> parse_py_int(std::string_view text) {
  auto lit = scan_literal(text);
  if (!lit) return std::nullopt;
  big::BigInt mag = lit->count <= kWordDigits ? big::BigInt::from_u64(lit->word) : long_magnitude(*lit);
  if (lit->negative) return -mag;  // minus zero stays zero
  return mag;
}

std::optional<big::BigInt> int_like(const val::Val& v) {
  switch (v.kind()) {
    case val::Kind::Bool: return big::BigInt(*v.if_bool() ? 1 : 0);
    case val::Kind::Int: return big::BigInt(*v.if_int());
    case val::Kind::BigInt: return *v.if_bigint();
    case val::Kind::Float: {
      double f = *v.if_float();
      if (!std::isfinite(f)) return std::nullopt;
      return big::BigInt::from_integral_double(std::trunc(f));
    }
    case val::Kind::Str: return parse_py_int(*v.if_str());
    default: return std::nullopt;
  }
}

std::optional<nat::Nat> val_to_nat(const val::Val& v) {
  // Word-sized values never build a big integer.
  switch (v.kind()) {
    case val::Kind::Bool: return nat::Nat(*v.if_bool() ? 1u : 0u);
    case val::Kind::Int: {
      int64_t i = *v.if_int();
      if (i < 0) return std::nullopt;
      return nat::Nat(static_cast<uint64_t>(i));
    }
    case val::Kind::Float: {
      double f = *v.if_float();
      if (!std::isfinite(f)) return std::nullopt;
      f = std::trunc(f);
      if (f < 0) return std::nullopt;
      if (f < 18446744073709551616.0) return nat::Nat(static_cast<uint64_t>(f));
      return nat::Nat::from_big(big::BigInt::from_integral_double(f));
    }
    case val::Kind::Str: {
      auto lit = scan_literal(*v.if_str());
      if (!lit) return std::nullopt;
      if (lit->count <= kWordDigits) {
        if (lit->negative && lit->word != 0) return std::nullopt;
        return nat::Nat(lit->word);
      }
      big::BigInt mag = long_magnitude(*lit);
      if (lit->negative && !mag.is_zero()) return std::nullopt;
      return nat::Nat::from_big(std::move(mag));
    }
    default: {
      auto b = int_like(v);
      if (!b) return std::nullopt;
      return nat::Nat::from_bigint(*b);
    }
  }
}

}  // namespace orvdb::codec
