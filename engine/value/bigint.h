// Arbitrary-precision signed integers: a small owning wrapper over GMP's mpz_t.
//
// Used by `nat::Nat` for values of 2^64 and more and by `val::Val` for
// integers outside the signed 64-bit range. Limbs are 64-bit words.
#pragma once

#include <gmp.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvdb::big {

static_assert(sizeof(mp_limb_t) == 8, "64-bit GMP limbs expected");

class BigInt {
 public:
  BigInt() noexcept { mpz_init(z_); }
  BigInt(int64_t v) noexcept { mpz_init_set_si(z_, v); }  // NOLINT: implicit by design
  static BigInt from_u64(uint64_t v) noexcept;
  static BigInt from_i128(__int128 v) noexcept;
  static BigInt from_u128(unsigned __int128 v) noexcept;
  // Magnitude from little-endian 64-bit limbs, then the sign (-1, 0, 1).
  static BigInt from_limbs(const uint64_t* limbs, size_t n, int sign = 1) noexcept;
  // Exact value of a finite double with no fractional part.
  static BigInt from_integral_double(double d) noexcept;
  // Decimal digits with an optional leading '-'; none for anything else.
  static std::optional<BigInt> parse_decimal(std::string_view s);

  BigInt(const BigInt& o) noexcept { mpz_init_set(z_, o.z_); }
  BigInt(BigInt&& o) noexcept {
    mpz_init(z_);
    mpz_swap(z_, o.z_);
  }
  BigInt& operator=(const BigInt& o) noexcept {
    if (this != &o) mpz_set(z_, o.z_);
    return *this;
  }
  BigInt& operator=(BigInt&& o) noexcept {
    mpz_swap(z_, o.z_);
    return *this;
  }
  ~BigInt() { mpz_clear(z_); }

  int sign() const noexcept { return mpz_sgn(z_); }
  bool is_zero() const noexcept { return mpz_sgn(z_) == 0; }
  bool fits_i64() const noexcept;
  bool fits_u64() const noexcept;
  int64_t to_i64() const noexcept;   // only when fits_i64()
  uint64_t to_u64() const noexcept;  // only when fits_u64()
  // Number of 64-bit limbs of the magnitude (0 for zero) and limb i.
  size_t limb_count() const noexcept { return mpz_size(z_); }
  uint64_t limb(size_t i) const noexcept { return mpz_getlimbn(z_, static_cast<mp_size_t>(i)); }
  size_t bit_length() const noexcept { return is_zero() ? 0 : mpz_sizeinbase(z_, 2); }
  bool is_odd() const noexcept { return mpz_odd_p(z_) != 0; }

  std::string to_string() const;
  void append_decimal(std::string& out) const;

  BigInt operator-() const;
  BigInt abs() const;
  friend BigInt operator+(const BigInt& a, const BigInt& b);
  friend BigInt operator-(const BigInt& a, const BigInt& b);
  friend BigInt operator*(const BigInt& a, const BigInt& b);
  BigInt shr(unsigned bits) const;  // floor division by 2^bits
  BigInt shl(unsigned bits) const;
  // Truncating quotient and remainder (the remainder takes the sign of a).
  static void tdiv_qr(const BigInt& a, const BigInt& b, BigInt& q, BigInt& r);
  // Flooring quotient and remainder (Python's // and %).
  static void fdiv_qr(const BigInt& a, const BigInt& b, BigInt& q, BigInt& r);
  static BigInt pow_ui(uint64_t base, unsigned long exp);

  friend bool operator==(const BigInt& a, const BigInt& b) noexcept { return mpz_cmp(a.z_, b.z_) == 0; }
  friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) noexcept {
    int c = mpz_cmp(a.z_, b.z_);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
  int cmp_abs(const BigInt& o) const noexcept { return mpz_cmpabs(z_, o.z_); }

  mpz_srcptr get() const noexcept { return z_; }
  mpz_ptr get() noexcept { return z_; }

 private:
  mpz_t z_;
};

}  // namespace orvdb::big
