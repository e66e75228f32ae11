// Natural numbers of unlimited size.
//
// `nat::Nat` holds every value below 2^64 in one word (Small) and only larger
// values as an owned big integer (Big). Every operation normalises its
// result, so equality, order and hashing can rely on the representation.
// Realm, u and v coordinates and all address arithmetic use it.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/value/bigint.h"

namespace orvdb::nat {

class Nat {
 public:
  Nat() noexcept = default;
  Nat(uint64_t v) noexcept : small_(v) {}  // NOLINT: implicit by design
  // Normalising conversion from a non-negative big integer.
  static Nat from_big(const big::BigInt& b);
  static Nat from_big(big::BigInt&& b);
  // None when negative.
  static std::optional<Nat> from_bigint(const big::BigInt& b);

  Nat(const Nat& o) : small_(o.small_), big_(o.big_ ? std::make_unique<big::BigInt>(*o.big_) : nullptr) {}
  Nat(Nat&&) noexcept = default;
  Nat& operator=(const Nat& o) {
    if (this != &o) {
      small_ = o.small_;
      big_ = o.big_ ? std::make_unique<big::BigInt>(*o.big_) : nullptr;
    }
    return *this;
  }
  Nat& operator=(Nat&&) noexcept = default;

  bool is_small() const noexcept { return !big_; }
  bool is_big() const noexcept { return static_cast<bool>(big_); }
  // The word of a Small value (meaningless for Big).
  uint64_t small() const noexcept { return small_; }
  // The Small word, or none for Big.
  std::optional<uint64_t> to_u64() const noexcept {
    if (big_) return std::nullopt;
    return small_;
  }
  // The big payload of a Big value (nullptr for Small).
  const big::BigInt* big_ptr() const noexcept { return big_.get(); }

  static Nat add(const Nat& a, const Nat& b);
  static Nat add_u64(const Nat& a, uint64_t b);
  static std::optional<Nat> checked_sub(const Nat& a, const Nat& b);
  static Nat mul(const Nat& a, const Nat& b);
  // b must not be zero.
  static std::pair<Nat, Nat> div_rem(const Nat& a, const Nat& b);
  static Nat pow10(uint32_t n);
  static std::optional<Nat> parse_decimal(std::string_view s);
  static const Nat& max(const Nat& a, const Nat& b) { return cmp(a, b) < 0 ? b : a; }
  static std::strong_ordering cmp(const Nat& a, const Nat& b) noexcept;

  big::BigInt to_big() const;
  big::BigInt to_bigint() const { return to_big(); }
  // Appends the unsigned LEB128 form.
  void put_vu(std::vector<uint8_t>& out) const;

  std::string to_string() const;
  size_t hash() const noexcept;

  friend bool operator==(const Nat& a, const Nat& b) noexcept;
  friend std::strong_ordering operator<=>(const Nat& a, const Nat& b) noexcept { return cmp(a, b); }

 private:
  uint64_t small_ = 0;
  std::unique_ptr<big::BigInt> big_;  // set only for values >= 2^64
};

// ASCII digits with one optional leading '+' whose value fits 64 bits; none
// for anything else (signs, blanks, the empty text, overflow).
std::optional<uint64_t> parse_u64_decimal(std::string_view s) noexcept;

struct NatHash {
  size_t operator()(const Nat& n) const noexcept { return n.hash(); }
};

}  // namespace orvdb::nat
