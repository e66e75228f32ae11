/*
 * Implements the larger BigInt operations on top of GMP. Each arithmetic operator builds a fresh
 * result and leaves its operands alone, while the two division functions write into objects given
 * by the caller. The 128-bit constructors all go through from_limbs, which drops leading zero
 * limbs.
 */
#include "engine/value/bigint.h"

#include <cmath>
#include <cstring>

namespace orvdb::big {

BigInt BigInt::from_u64(uint64_t v) noexcept {
  BigInt b;
  mpz_set_ui(b.z_, v);
  return b;
}

BigInt BigInt::from_u128(unsigned __int128 v) noexcept {
  uint64_t limbs[2] = {static_cast<uint64_t>(v), static_cast<uint64_t>(v >> 64)};
  return from_limbs(limbs, 2, 1);
}

BigInt BigInt::from_i128(__int128 v) noexcept {
  if (v >= 0) return from_u128(static_cast<unsigned __int128>(v));
  // Negated as unsigned, because -2^127 has no positive counterpart in __int128; its magnitude
  // 2^127 comes out right this way.
  unsigned __int128 m = static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v);
  uint64_t limbs[2] = {static_cast<uint64_t>(m), static_cast<uint64_t>(m >> 64)};
  return from_limbs(limbs, 2, -1);
}

BigInt BigInt::from_limbs(const uint64_t* limbs, size_t n, int sign) noexcept {
  BigInt b;
  while (n > 0 && limbs[n - 1] == 0) --n;
  // Zero has no limbs, and mpz_limbs_write needs a size above zero.
  if (n == 0) return b;
  mp_limb_t* d = mpz_limbs_write(b.z_, static_cast<mp_size_t>(n));
  std::memcpy(d, limbs, n * sizeof(uint64_t));
  // GMP takes the sign of the number from the sign of the size passed here.
  mpz_limbs_finish(b.z_, static_cast<mp_size_t>(sign < 0 ? -static_cast<mp_size_t>(n) : static_cast<mp_size_t>(n)));
  return b;
}

BigInt BigInt::from_integral_double(double d) noexcept {
  BigInt b;
  mpz_set_d(b.z_, d);  // exact for integral doubles
  return b;
}

std::optional<BigInt> BigInt::parse_decimal(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && s[0] == '-') {
    neg = true;
    i = 1;
  }
  // Rejects the empty text and a lone "-".
  if (i == s.size()) return std::nullopt;
  // Checked by hand because mpz_set_str also accepts white space between digits.
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  std::string digits(s.substr(i));
  BigInt b;
  if (mpz_set_str(b.z_, digits.c_str(), 10) != 0) return std::nullopt;
  if (neg) mpz_neg(b.z_, b.z_);
  return b;
}

bool BigInt::fits_i64() const noexcept {
  size_t n = mpz_size(z_);
  if (n == 0) return true;
  if (n > 1) return false;
  uint64_t m = mpz_getlimbn(z_, 0);
  // The negative side reaches one further: a magnitude of 2^63 fits only as -2^63.
  return sign() > 0 ? m <= static_cast<uint64_t>(INT64_MAX) : m <= (static_cast<uint64_t>(INT64_MAX) + 1);
}

bool BigInt::fits_u64() const noexcept { return sign() >= 0 && mpz_size(z_) <= 1; }

int64_t BigInt::to_i64() const noexcept {
  if (mpz_size(z_) == 0) return 0;
  uint64_t m = mpz_getlimbn(z_, 0);
  // Subtracting as unsigned also handles -2^63, whose magnitude does not fit in int64_t.
  return sign() > 0 ? static_cast<int64_t>(m) : static_cast<int64_t>(0 - m);
}

uint64_t BigInt::to_u64() const noexcept { return mpz_size(z_) == 0 ? 0 : mpz_getlimbn(z_, 0); }

std::string BigInt::to_string() const {
  std::string s;
  append_decimal(s);
  return s;
}

void BigInt::append_decimal(std::string& out) const {
  size_t old = out.size();
  // Room for a minus sign and the closing NUL. mpz_sizeinbase may count one digit too many, so the
  // text is cut to its real length afterwards.
  size_t cap = mpz_sizeinbase(z_, 10) + 2;
  out.resize(old + cap);
  mpz_get_str(out.data() + old, 10, z_);
  out.resize(old + std::strlen(out.data() + old));
}

BigInt BigInt::operator-() const {
  BigInt r;
  mpz_neg(r.z_, z_);
  return r;
}

BigInt BigInt::abs() const {
  BigInt r;
  mpz_abs(r.z_, z_);
  return r;
}

BigInt operator+(const BigInt& a, const BigInt& b) {
  BigInt r;
  mpz_add(r.z_, a.z_, b.z_);
  return r;
}

BigInt operator-(const BigInt& a, const BigInt& b) {
  BigInt r;
  mpz_sub(r.z_, a.z_, b.z_);
  return r;
}

BigInt operator*(const BigInt& a, const BigInt& b) {
  BigInt r;
  mpz_mul(r.z_, a.z_, b.z_);
  return r;
}

BigInt BigInt::shr(unsigned bits) const {
  BigInt r;
  // Rounds toward minus infinity: -5 shifted by 1 gives -3, not -2.
  mpz_fdiv_q_2exp(r.z_, z_, bits);
  return r;
}

BigInt BigInt::shl(unsigned bits) const {
  BigInt r;
  mpz_mul_2exp(r.z_, z_, bits);
  return r;
}

// -7 by 2 gives -3 and -1. GMP requires q and r to be different objects and b not to be zero.
void BigInt::tdiv_qr(const BigInt& a, const BigInt& b, BigInt& q, BigInt& r) { mpz_tdiv_qr(q.z_, r.z_, a.z_, b.z_); }

// -7 by 2 gives -4 and 1; the same conditions hold for q, r and b.
void BigInt::fdiv_qr(const BigInt& a, const BigInt& b, BigInt& q, BigInt& r) { mpz_fdiv_qr(q.z_, r.z_, a.z_, b.z_); }

BigInt BigInt::pow_ui(uint64_t base, unsigned long exp) {
  BigInt r;
  mpz_ui_pow_ui(r.z_, base, exp);
  return r;
}

}  // namespace orvdb::big
