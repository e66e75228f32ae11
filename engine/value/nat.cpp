/*
 * Natural-number arithmetic over two forms: a value that fits one 64-bit word is kept inline, and
 * a larger one is held as a heap BigInt. Operations try the word path first and fall back to GMP,
 * whose results go through from_big, where the form is chosen by limb count. Comparison, equality
 * and hashing depend on that choice, because they treat a difference in form as a difference in
 * value.
 */
#include "engine/value/nat.h"

#include <cassert>
#include <charconv>
#include <chrono>
#include <random>

#include "engine/value/varint.h"

namespace orvdb::nat {

namespace {

// A read-only GMP view of a Nat. Small values point at a limb on the stack,
// so mixed Small/Big arithmetic never copies or allocates for the operand.
class View {
 public:
  explicit View(const Nat& n) noexcept {
    if (const big::BigInt* b = n.big_ptr()) {
      ptr_ = b->get();
    } else {
      limb_ = n.small();
      mpz_roinit_n(tmp_, &limb_, limb_ != 0 ? 1 : 0);
      ptr_ = tmp_;
    }
  }
  // ptr_ may point at this object's own tmp_, which in turn points at limb_, so a memberwise copy
  // would still refer to the source object.
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  mpz_srcptr get() const noexcept { return ptr_; }

 private:
  mp_limb_t limb_ = 0;
  // Set only for Small values. It borrows limb_ and owns no memory, so no mpz_clear is needed.
  mpz_t tmp_;
  mpz_srcptr ptr_;
};

// Entry n is 10^n. The table ends at 10^19, the last power of ten below 2^64.
constexpr uint64_t kPow10[20] = {1ull,
                                 10ull,
                                 100ull,
                                 1000ull,
                                 10000ull,
                                 100000ull,
                                 1000000ull,
                                 10000000ull,
                                 100000000ull,
                                 1000000000ull,
                                 10000000000ull,
                                 100000000000ull,
                                 1000000000000ull,
                                 10000000000000ull,
                                 100000000000000ull,
                                 1000000000000000ull,
                                 10000000000000000ull,
                                 100000000000000000ull,
                                 1000000000000000000ull,
                                 10000000000000000000ull};

// Hash keys drawn once per process; hashes are never stored, so they only
// need to be unpredictable from outside, not stable.
struct HashKeys {
  uint64_t k[4];
  HashKeys() {
    try {
      std::random_device rd;
      // random_device yields 32 bits per draw, so two draws fill one key.
      for (auto& x : k) x = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    } catch (...) {
      // No entropy source: fall back to the clock and this object's address.
      uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                      reinterpret_cast<uintptr_t>(this);
      std::mt19937_64 g(seed);
      for (auto& x : k) x = g();
    }
    for (auto& x : k) x |= 1;  // never a zero multiplier
  }
};

const HashKeys& hash_keys() {
  static const HashKeys keys;
  return keys;
}

// Multiply and fold the 128-bit product: cheap and mixes every input bit.
inline uint64_t fold(uint64_t a, uint64_t b) noexcept {
  // The high half keeps what a plain 64-bit multiply would lose: 2^32 times 2^33 is 2^65, whose
  // low half is 0 and high half 2, giving 2.
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

constexpr uint64_t kTagSmall = 0x5a11;
constexpr uint64_t kTagBig = 0xb16b16;

}  // namespace

// Requires b >= 0, which is only asserted. One limb is enough up to 2^64 - 1, so that value
// becomes Small, while 2^64 has two limbs and stays Big.
Nat Nat::from_big(const big::BigInt& b) {
  assert(b.sign() >= 0);
  size_t n = b.limb_count();
  if (n == 0) return Nat();
  if (n == 1) return Nat(b.limb(0));
  Nat r;
  r.big_ = std::make_unique<big::BigInt>(b);
  return r;
}

Nat Nat::from_big(big::BigInt&& b) {
  assert(b.sign() >= 0);
  size_t n = b.limb_count();
  if (n == 0) return Nat();
  if (n == 1) return Nat(b.limb(0));
  Nat r;
  r.big_ = std::make_unique<big::BigInt>(std::move(b));
  return r;
}

std::optional<Nat> Nat::from_bigint(const big::BigInt& b) {
  if (b.sign() < 0) return std::nullopt;
  return from_big(b);
}

Nat Nat::add(const Nat& a, const Nat& b) {
  if (a.is_small() && b.is_small()) {
    uint64_t s;
    if (!__builtin_add_overflow(a.small_, b.small_, &s)) return Nat(s);
    // Widening before the addition keeps the carry: 2^64 - 1 plus 1 gives 2^64 here instead of
    // wrapping to 0.
    return from_big(big::BigInt::from_u128(static_cast<unsigned __int128>(a.small_) + b.small_));
  }
  View va(a), vb(b);
  big::BigInt r;
  mpz_add(r.get(), va.get(), vb.get());
  return from_big(std::move(r));
}

Nat Nat::add_u64(const Nat& a, uint64_t b) {
  if (a.is_small()) {
    uint64_t s;
    if (!__builtin_add_overflow(a.small_, b, &s)) return Nat(s);
    return from_big(big::BigInt::from_u128(static_cast<unsigned __int128>(a.small_) + b));
  }
  big::BigInt r;
  // b passes through unsigned long, so this path needs that type to be 64 bits wide.
  mpz_add_ui(r.get(), a.big_->get(), b);
  return from_big(std::move(r));
}

std::optional<Nat> Nat::checked_sub(const Nat& a, const Nat& b) {
  if (a.is_small() && b.is_small()) {
    if (a.small_ < b.small_) return std::nullopt;
    return Nat(a.small_ - b.small_);
  }
  // Comparing first keeps the difference from going negative, which from_big does not accept. The
  // result may still shrink to Small, as in 2^64 minus 1.
  if (cmp(a, b) < 0) return std::nullopt;
  View va(a), vb(b);
  big::BigInt r;
  mpz_sub(r.get(), va.get(), vb.get());
  return from_big(std::move(r));
}

Nat Nat::mul(const Nat& a, const Nat& b) {
  if (a.is_small() && b.is_small()) {
    unsigned __int128 p = static_cast<unsigned __int128>(a.small_) * b.small_;
    if ((p >> 64) == 0) return Nat(static_cast<uint64_t>(p));
    return from_big(big::BigInt::from_u128(p));
  }
  // Only mixed operands can match here. It is a shortcut, since from_big would also turn a zero
  // product into Nat().
  if ((a.is_small() && a.small_ == 0) || (b.is_small() && b.small_ == 0)) return Nat();
  View va(a), vb(b);
  big::BigInt r;
  mpz_mul(r.get(), va.get(), vb.get());
  return from_big(std::move(r));
}

// Truncating division returning quotient and remainder. The caller must rule out a zero divisor.
std::pair<Nat, Nat> Nat::div_rem(const Nat& a, const Nat& b) {
  assert(!(b.is_small() && b.small_ == 0));
  if (b.is_small()) {
    if (a.is_small()) return {Nat(a.small_ / b.small_), Nat(a.small_ % b.small_)};
    big::BigInt q;
    // GMP returns the remainder directly; it is below b.small_, so it fits a word.
    uint64_t r = mpz_tdiv_q_ui(q.get(), a.big_->get(), b.small_);
    return {from_big(std::move(q)), Nat(r)};
  }
  // A Small dividend is below any Big divisor.
  if (a.is_small()) return {Nat(), Nat(a.small_)};
  big::BigInt q, r;
  mpz_tdiv_qr(q.get(), r.get(), a.big_->get(), b.big_->get());
  // Each part is narrowed separately: a Big divided by itself gives 1 and 0, both Small.
  return {from_big(std::move(q)), from_big(std::move(r))};
}

Nat Nat::pow10(uint32_t n) {
  if (n < 20) return Nat(kPow10[n]);
  return from_big(big::BigInt::pow_ui(10, n));
}

std::optional<Nat> Nat::parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // This check must come before mpz_set_str, which would also accept white space and a minus sign.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Leading zeros do not change the value; dropping them keeps short values
  // on the word path whatever their written length.
  size_t i = 0;
  while (i + 1 < s.size() && s[i] == '0') ++i;
  // The loop stops before the last character, so "000" becomes "0" and not an empty string.
  s.remove_prefix(i);
  // Nineteen nines are below 2^64, so this loop needs no overflow check. Twenty digits may not
  // fit; those that do become Small again in from_big.
  if (s.size() <= 19) {
    uint64_t v = 0;
    for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
    return Nat(v);
  }
  // mpz_set_str needs a terminating NUL, which a string_view does not promise.
  std::string digits(s);
  big::BigInt b;
  if (mpz_set_str(b.get(), digits.c_str(), 10) != 0) return std::nullopt;
  return from_big(std::move(b));
}

std::strong_ordering Nat::cmp(const Nat& a, const Nat& b) noexcept {
  if (a.is_small()) {
    if (b.is_big()) return std::strong_ordering::less;
    return a.small_ <=> b.small_;
  }
  if (b.is_small()) return std::strong_ordering::greater;
  // Both positive, so GMP's order is limb count first, then limbs from the top.
  int c = mpz_cmp(a.big_->get(), b.big_->get());
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

bool operator==(const Nat& a, const Nat& b) noexcept {
  if (a.is_small() != b.is_small()) return false;
  if (a.is_small()) return a.small_ == b.small_;
  return mpz_cmp(a.big_->get(), b.big_->get()) == 0;
}

big::BigInt Nat::to_big() const {
  if (big_) return *big_;
  return big::BigInt::from_u64(small_);
}

void Nat::put_vu(std::vector<uint8_t>& out) const {
  if (big_)
    put_vu_big(out, *big_);
  else
    put_vu64(out, small_);
}

std::string Nat::to_string() const {
  if (big_) return big_->to_string();
  // The largest word has 20 digits, so to_chars cannot run out of room. It writes no NUL, hence
  // the length taken from res.ptr.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, small_);
  return std::string(buf, res.ptr);
}

size_t Nat::hash() const noexcept {
  const HashKeys& keys = hash_keys();
  if (!big_) return fold(small_ ^ keys.k[0], keys.k[1] ^ kTagSmall);
  size_t n = big_->limb_count();
  uint64_t h = keys.k[2] ^ kTagBig ^ n;
  // Each round feeds the previous result back in, so the order of the limbs affects the hash as
  // well as their values.
  for (size_t i = 0; i < n; ++i) h = fold(h ^ big_->limb(i) ^ keys.k[0], keys.k[1]);
  return fold(h ^ keys.k[3], keys.k[1] ^ kTagBig);
}

// Unlike parse_decimal, this accepts one leading '+' and returns nullopt for values above 64 bits.
// A lone "+" is rejected as empty.
std::optional<uint64_t> parse_u64_decimal(std::string_view s) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so n never wraps. With n = 1844674407370955161, d = 5 passes and
    // gives UINT64_MAX, while d = 6 lowers the limit to 1844674407370955160 and is rejected.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace orvdb::nat
