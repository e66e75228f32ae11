/*
 * Turns values into tagged key bytes and back, and orders keys and values alike. Both comparisons
 * first take an order class from class_of and look at the contents only when the classes agree;
 * numbers then compare by value, and the rest by the bytes after the tag. Integers and floats are
 * compared straight from the key bytes, while BigInts go through num_of. The two class_of
 * overloads have to agree for a value and its key, or cmp_vals and cmp_keys would sort
 * differently.
 */
#include "engine/index/secindex_key.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "engine/index/json_key.h"
#include "engine/storage/format.h"
#include "engine/value/utf8.h"
#include "engine/value/varint.h"

namespace orvdb::db::secindex {

namespace {

constexpr size_t kFloatKeyLen = 9;

error::Error invalid() { return error::Error::corruption("SECONDARY key encoding invalid"); }

// Interleaves the signs so that small magnitudes get short varints: 0, -1, 1, -2 become 0, 1, 2,
// 3. The cast comes before the shift to keep it in unsigned arithmetic, and n >> 63 is all ones
// for a negative n.
inline uint64_t zigzag(int64_t n) noexcept {
  return (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63);
}
// The right-hand term is 0 for an even z and all ones for an odd one. For z = 3 this gives 1 with
// its bits inverted, which is -2.
inline int64_t unzigzag(uint64_t z) noexcept {
  return static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1));
}

// Two's complement, little-endian, in the fewest bytes whose top bit is the
// sign. A negative b is written as the inverted bytes of |b| - 1.
void put_twos(std::vector<uint8_t>& out, const big::BigInt& b) {
  const bool neg = b.sign() < 0;
  const big::BigInt m = neg ? b.abs() - big::BigInt(1) : b;
  // The division leaves room for a clear top bit in m. 2^63 has 64 bits, so n is 64 / 8 + 1 = 9
  // and the ninth byte is 00; without it the number would read back as negative.
  const size_t n = m.bit_length() / 8 + 1;
  const size_t start = out.size();
  // mpz_export writes just the significant bytes, so the zero fill supplies the sign byte, which
  // the inversion turns into FF for a negative number.
  out.resize(start + n, 0);
  if (!m.is_zero()) mpz_export(out.data() + start, nullptr, -1, 1, 0, 0, m.get());
  if (neg) {
    for (size_t i = start; i < out.size(); ++i) out[i] = static_cast<uint8_t>(~out[i]);
  }
}

// Reverses put_twos: the single byte FE has its top bit set, inverts to 01 and gives -(1 + 1) =
// -2. The body must not be empty, which both callers check first.
big::BigInt get_twos(std::span<const uint8_t> body) {
  const bool neg = body.back() & 0x80;
  big::BigInt m;
  if (!neg) {
    mpz_import(m.get(), body.size(), -1, 1, 0, 0, body.data());
    return m;
  }
  std::vector<uint8_t> inv(body.begin(), body.end());
  for (uint8_t& x : inv) x = static_cast<uint8_t>(~x);
  mpz_import(m.get(), inv.size(), -1, 1, 0, 0, inv.data());
  return -(m + big::BigInt(1));
}

inline double float_at(const uint8_t* p) noexcept { return std::bit_cast<double>(format::get_u64(p)); }

// The varint of a tag-3 key, ending exactly at the key's end.
inline bool int_body(std::span<const uint8_t> key, int64_t& out) noexcept {
  uint64_t z = 0;
  size_t n = key.size();
  for (size_t i = 1; i < n && i <= 10; ++i) {
    const uint8_t b = key[i];
    // Nine bytes carry 63 bits, so the tenth may add bit 63 alone. A larger value would overflow
    // or announce an eleventh byte.
    if (i == 10) {
      if (b > 1) return false;
      z |= static_cast<uint64_t>(b) << 63;
    } else {
      z |= static_cast<uint64_t>(b & 0x7F) << (7 * (i - 1));
    }
    if (!(b & 0x80)) {
      // Bytes behind the varint make the key damaged. A good one, 03 AC 02, reads as 44 + 2 * 128
      // = 300 and gives 150.
      if (i + 1 != n) return false;
      out = unzigzag(z);
      return true;
    }
  }
  return false;
}

// false, true or an Int whose varint reads cleanly.
inline bool small_int(std::span<const uint8_t> key, int64_t& out) noexcept {
  // The key must not be empty, and `out` counts only when the result is true.
  switch (key[0]) {
    case kTagFalse: out = 0; return key.size() == 1;
    case kTagTrue: out = 1; return key.size() == 1;
    case kTagInt: return int_body(key, out);
    default: return false;
  }
}

// Order class as one number: rank * 4 + sub-rank.
inline uint8_t class_of(std::span<const uint8_t> key) noexcept {
  if (key.empty()) return 14;
  switch (key[0]) {
    case kTagFalse:
    case kTagTrue:
    case kTagInt:
    case kTagBigInt: return 0;
    // The length is tested first, because float_at reads 8 bytes without a check. NaN gets 13,
    // between None at 12 and the rest at 14, so it stays out of the numeric comparisons.
    case kTagFloat: return key.size() >= kFloatKeyLen && !std::isnan(float_at(key.data() + 1)) ? 0 : 13;
    case kTagStr: return 4;
    case kTagBytes: return 8;
    case kTagNone: return 12;
    default: return 14;
  }
}

inline std::weak_ordering bytes_cmp(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
  const size_t n = std::min(a.size(), b.size());
  // An empty span may hold a null pointer, which memcmp must not get. When the common part is
  // equal the shorter one sorts first, "ab" before "abc".
  if (n) {
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  return a.size() <=> b.size();
}

inline std::span<const uint8_t> body_of(std::span<const uint8_t> key) noexcept {
  // subspan(1) of an empty span is undefined, so an empty key is passed through.
  return key.empty() ? key : key.subspan(1);
}

inline std::weak_ordering weak(std::partial_ordering p) noexcept {
  if (p == std::partial_ordering::less) return std::weak_ordering::less;
  if (p == std::partial_ordering::greater) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;  // equal or incomparable
}

uint8_t class_of(const val::Val& v) noexcept {
  switch (v.kind()) {
    case val::Kind::Bool:
    case val::Kind::Int:
    case val::Kind::BigInt: return 0;
    case val::Kind::Float: return std::isnan(*v.if_float()) ? 13 : 0;
    case val::Kind::Str: return 4;
    case val::Kind::Bytes: return 8;
    case val::Kind::None: return 12;
    case val::Kind::List:
    case val::Kind::Dict: return 14;
  }
  return 14;
}

}  // namespace

Result<void> encode_key(const val::Val& value, std::vector<uint8_t>& out) {
  switch (value.kind()) {
    case val::Kind::None: out.push_back(kTagNone); return {};
    case val::Kind::Bool: out.push_back(*value.if_bool() ? kTagTrue : kTagFalse); return {};
    case val::Kind::Int:
      out.push_back(kTagInt);
      nat::put_vu64(out, zigzag(*value.if_int()));
      return {};
    case val::Kind::BigInt: {
      const big::BigInt& b = *value.if_bigint();
      // Without this a small BigInt would get tag 4 and the same Int tag 3, two different byte
      // strings for one number.
      if (b.fits_i64()) {  // not the value model's form, but one key per number
        out.push_back(kTagInt);
        nat::put_vu64(out, zigzag(b.to_i64()));
      } else {
        out.push_back(kTagBigInt);
        put_twos(out, b);
      }
      return {};
    }
    case val::Kind::Float: {
      out.push_back(kTagFloat);
      // The position is kept as an offset because resize may move the buffer.
      const size_t at = out.size();
      out.resize(at + 8);
      format::put_u64(out.data() + at, std::bit_cast<uint64_t>(*value.if_float()));
      return {};
    }
    case val::Kind::Str: {
      const std::string& s = *value.if_str();
      out.push_back(kTagStr);
      out.insert(out.end(), s.begin(), s.end());
      return {};
    }
    case val::Kind::Bytes: {
      const val::Bytes& b = *value.if_bytes();
      out.push_back(kTagBytes);
      out.insert(out.end(), b.begin(), b.end());
      return {};
    }
    case val::Kind::List:
    case val::Kind::Dict: {
      // An error returns from here, before the tag is appended, which is what leaves `out`
      // unchanged.
      ORV_ASSIGN(std::vector<uint8_t> text, index::json_key_encode(value));
      out.push_back(kTagJson);
      out.insert(out.end(), text.begin(), text.end());
      return {};
    }
  }
  return {};
}

Result<std::vector<uint8_t>> encode_key_vec(const val::Val& value) {
  std::vector<uint8_t> out;
  ORV_TRY(encode_key(value, out));
  return out;
}

Result<val::Val> decode_key(std::span<const uint8_t> key) {
  if (key.empty()) return fail(invalid());
  const std::span<const uint8_t> body = key.subspan(1);
  switch (key[0]) {
    case kTagNone:
    case kTagFalse:
    case kTagTrue:
      if (!body.empty()) return fail(invalid());
      if (key[0] == kTagNone) return val::Val();
      return val::Val(key[0] == kTagTrue);
    case kTagInt: {
      size_t pos = 1;
      ORV_ASSIGN(uint64_t z, nat::get_vu_u64(key, pos, "SECONDARY key"));
      // The varint has to end exactly at the key's end; leftover bytes are corruption.
      if (pos != key.size()) return fail(invalid());
      return val::Val(unzigzag(z));
    }
    case kTagBigInt:
      if (body.empty()) return fail(invalid());
      return val::Val::from_bigint(get_twos(body));
    case kTagFloat:
      if (key.size() != kFloatKeyLen) return fail(invalid());
      return val::Val(float_at(body.data()));
    case kTagStr: {
      std::string_view s(reinterpret_cast<const char*>(body.data()), body.size());
      if (!utf8::valid(s)) return fail(invalid());
      return val::Val(std::string(s));
    }
    case kTagBytes: return val::Val(val::Bytes(body.begin(), body.end()));
    case kTagJson: return index::json_key_decode(body);
    default: return fail(invalid());
  }
}

uint8_t range_class_of(std::span<const uint8_t> key) noexcept {
  // NaN, None and JSON keys fall to 3 along with damaged ones, so a NaN bound does not count as
  // numeric.
  switch (class_of(key)) {
    case 0: return 0;
    case 4: return 1;
    case 8: return 2;
    default: return 3;
  }
}

std::optional<val::Num> num_of(std::span<const uint8_t> key) {
  if (key.empty()) return std::nullopt;
  // The scalar kinds directly; what these refuse, decode_key refuses too.
  switch (key[0]) {
    case kTagFalse:
    case kTagTrue:
    case kTagInt: {
      int64_t i = 0;
      if (!small_int(key, i)) return std::nullopt;
      return val::Num{i};
    }
    case kTagFloat:
      if (key.size() != kFloatKeyLen) return std::nullopt;
      return val::Num{float_at(key.data() + 1)};
    case kTagBigInt:
      // get_twos reads the last byte for the sign, so a tag without a body has to be refused here.
      if (key.size() < 2) return std::nullopt;
      return val::Num{get_twos(key.subspan(1))};
    default: {
      auto v = decode_key(key);
      if (!v) return std::nullopt;
      return v->as_number();
    }
  }
}

std::weak_ordering cmp_keys(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
  const uint8_t ca = class_of(a), cb = class_of(b);
  if (ca != cb) return ca <=> cb;
  if (ca != 0) return bytes_cmp(body_of(a), body_of(b));
  // Integers and floats that are not NaN (their class says so) directly.
  int64_t ia = 0, ib = 0;
  const bool a_int = small_int(a, ia);
  const bool b_int = small_int(b, ib);
  if (a_int && b_int) return ia <=> ib;
  const bool a_float = a[0] == kTagFloat && a.size() == kFloatKeyLen;
  const bool b_float = b[0] == kTagFloat && b.size() == kFloatKeyLen;
  if (a_float && b_float) return weak(float_at(a.data() + 1) <=> float_at(b.data() + 1));
  if (a_int && b_float) return weak(val::cmp_int_float(ia, float_at(b.data() + 1)));
  // The helper takes the integer first, so the operands are swapped and the result is reversed.
  // For 2.5 against 3 it says 3 is greater, and 0 <=> turns that into less.
  if (a_float && b_int) return 0 <=> weak(val::cmp_int_float(ib, float_at(a.data() + 1)));
  // BigInts: exact numeric order; damaged keys fall back to bytes.
  const std::optional<val::Num> na = num_of(a);
  const std::optional<val::Num> nb = num_of(b);
  // A key such as 03 80, whose varint is cut short, has the numeric class but no number. Comparing
  // the whole keys, tags included, still gives it a place in the order.
  if (!na || !nb) return bytes_cmp(a, b);
  return weak(na->partial_cmp(*nb));
}

std::weak_ordering cmp_vals(const val::Val& a, const val::Val& b) {
  const uint8_t ca = class_of(a), cb = class_of(b);
  if (ca != cb) return ca <=> cb;
  if (ca == 0) {
    if (a.is_int() && b.is_int()) return *a.if_int() <=> *b.if_int();
    const std::optional<val::Num> na = a.as_number();
    const std::optional<val::Num> nb = b.as_number();
    if (!na || !nb) return std::weak_ordering::equivalent;
    return weak(na->partial_cmp(*nb));
  }
  if (a.is_str() && b.is_str()) {
    const std::string& x = *a.if_str();
    const std::string& y = *b.if_str();
    return bytes_cmp({reinterpret_cast<const uint8_t*>(x.data()), x.size()},
                     {reinterpret_cast<const uint8_t*>(y.data()), y.size()});
  }
  if (a.is_bytes() && b.is_bytes()) return bytes_cmp(*a.if_bytes(), *b.if_bytes());
  // None, NaN, List and Dict: by their keys after the tag.
  auto ka = encode_key_vec(a);
  auto kb = encode_key_vec(b);
  // This function has no way to report an error, so a value without a key counts as equivalent to
  // the other one.
  if (!ka || !kb) return std::weak_ordering::equivalent;
  // The tag is left out, as in cmp_keys. Two None values have empty bodies and are equal, while
  // two NaNs are ordered by their stored bit patterns.
  return bytes_cmp(body_of(*ka), body_of(*kb));
}

}  // namespace orvdb::db::secindex
