// Python's dictionary-key view of values and the per-process keyed hash.
//
// The hash is SipHash-1-3 under a 128-bit key drawn from the system's random
// source at first use. The key never leaves the process, so hashes are never
// stored or sent.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "engine/value/siphash.h"
#include "engine/value/val.h"

namespace orvdb::val {

namespace {

struct SipKey {
  uint64_t k0, k1;
};

// Both sources write at the same running offset, so bytes that getrandom delivered before it
// stopped are kept and /dev/urandom supplies just the rest. True means the whole buffer is filled;
// after false it may be partly written.
bool fill_random(void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < len) {
    ssize_t n = getrandom(p + got, len - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    // A signal may interrupt the call before any byte arrives, which is worth a retry. Any other
    // error, or a return of zero, ends the loop and leaves the rest to the device file.
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (got == len) return true;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (got < len) {
    ssize_t n = read(fd, p + got, len - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (!(n < 0 && errno == EINTR)) {
      break;
    }
  }
  close(fd);
  return got == len;
}

SipKey make_key() {
  SipKey k{};
  if (!fill_random(&k, sizeof k)) {
    // No random source at all: fall back to values that still differ between
    // runs. Only hash-flooding resistance suffers, never correctness.
    auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // Both words are assigned outright, which discards whatever a partial fill left in k.
    k.k0 = now ^ reinterpret_cast<uintptr_t>(&k);
    k.k1 = (now * 0x9E3779B97F4A7C15ULL) ^ static_cast<uint64_t>(getpid());
  }
  return k;
}

const SipKey& process_key() {
  // Initialisation of a local static runs once even when several threads arrive together, so every
  // hash in the process uses the same key.
  static const SipKey key = make_key();
  return key;
}

using siphash::rotl;


// The memcpy permits unaligned input, and the swap gives the same word on machines of either byte
// order.
uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// Appends a canonical integer as its sign byte and little-endian magnitude
// words, so an i64 and a BigInt of the same value give the same bytes.
void int_bytes(const ValKey::Canonical& c, std::string& out) {
  auto put64 = [&](uint64_t w) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((w >> (8 * i)) & 0xFF));
  };
  if (c.small_valid) {
    int64_t v = c.small;
    out.push_back(static_cast<char>(v < 0 ? 2 : v > 0 ? 1 : 0));
    // The magnitude is taken in unsigned arithmetic because -v would overflow for INT64_MIN; here
    // it gives 2^63. Zero consists of its sign byte alone, while -3 becomes 02, 03 and seven zero
    // bytes.
    if (v != 0) put64(v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
    return;
  }
  int s = c.i.sign();
  out.push_back(static_cast<char>(s < 0 ? 2 : s > 0 ? 1 : 0));
  for (size_t k = 0; k < c.i.limb_count(); ++k) put64(c.i.limb(k));
}

// Keeps one form per number: whatever fits a signed 64-bit word goes to small, and c.i is filled
// only beyond that range.
void set_int(ValKey::Canonical& c, const big::BigInt& b) {
  if (b.fits_i64()) {
    c.small = b.to_i64();
    c.small_valid = true;
  } else {
    c.i = b;
  }
}

}  // namespace

uint64_t keyed_hash(const void* data, size_t len, uint64_t tweak) noexcept {
  const SipKey& key = process_key();
  siphash::State s = siphash::State::keyed(key.k0, key.k1);
  // The tweak separates domains (kinds of keys) without extra bytes.
  s.v1 ^= tweak;
  s.v3 ^= rotl(tweak, 29);
  const auto* p = static_cast<const uint8_t*>(data);
  size_t full = len & ~size_t{7};
  for (size_t i = 0; i < full; i += 8) s.absorb(load_le64(p + i));
  // The final word carries the length modulo 256 in its top byte and the 0 to 7 leftover bytes
  // below it. With len 10, full is 8 and bytes 8 and 9 land in bits 0 to 15. With len 0 neither
  // loop runs, so a null data pointer is never read.
  uint64_t last = static_cast<uint64_t>(len) << 56;
  for (size_t i = 0; i < (len & 7); ++i) last |= static_cast<uint64_t>(p[full + i]) << (8 * i);
  return s.finish(last);
}

// Equality and hashing both start from this form, which is what gives equal keys equal hashes. A
// borrowed view points at the bytes of the value itself, so the result must not be used after that
// value is changed or destroyed.
ValKey::Canonical ValKey::canonical() const {
  Canonical c{};
  const Val& v = *v_;
  switch (v.kind()) {
    case Kind::None: c.k = Canonical::K::None; break;
    case Kind::Bool:
      c.k = Canonical::K::Int;
      c.small = *v.if_bool() ? 1 : 0;
      c.small_valid = true;
      break;
    case Kind::Int:
      c.k = Canonical::K::Int;
      c.small = *v.if_int();
      c.small_valid = true;
      break;
    case Kind::BigInt:
      c.k = Canonical::K::Int;
      set_int(c, *v.if_bigint());
      break;
    case Kind::Float: {
      double f = *v.if_float();
      // The finite test is needed because trunc leaves an infinity unchanged, which would pass as
      // integral.
      if (std::isfinite(f) && std::trunc(f) == f) {
        c.k = Canonical::K::Int;
        // The upper bound is exclusive: 2^63 is exact as a double but one above INT64_MAX, and
        // casting it would be undefined. It goes to c.i, while -2^63 still fits small.
        if (f >= -9223372036854775808.0 && f < 9223372036854775808.0) {
          c.small = static_cast<int64_t>(f);  // -0.0 becomes 0
          c.small_valid = true;
        } else {
          c.i = big::BigInt::from_integral_double(f);
        }
      } else {
        c.k = Canonical::K::Float;
        // Comparing bits lets a NaN key be found again, since as a double it would not even equal
        // itself.
        std::memcpy(&c.float_bits, &f, sizeof f);
      }
      break;
    }
    case Kind::Str:
      c.k = Canonical::K::Text;
      c.borrowed = *v.if_str();
      break;
    case Kind::Bytes: {
      c.k = Canonical::K::Bytes;
      const Bytes& b = *v.if_bytes();
      c.borrowed = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
      break;
    }
    case Kind::List:
    case Kind::Dict:
      c.k = Canonical::K::Repr;
      // Elements are compared as text here, so [1] and [1.0] are different keys although 1 and 1.0
      // are the same one.
      c.owned = v.py_repr();
      break;
  }
  return c;
}

bool operator==(const ValKey& a, const ValKey& b) {
  using K = ValKey::Canonical::K;
  ValKey::Canonical ca = a.canonical();
  ValKey::Canonical cb = b.canonical();
  if (ca.k != cb.k) return false;
  switch (ca.k) {
    case K::None: return true;
    case K::Int:
      if (ca.small_valid && cb.small_valid) return ca.small == cb.small;
      // A mixed pair is widened to BigInt to compare. Since canonical() uses i only outside the
      // 64-bit range, such a pair comes out unequal.
      if (ca.small_valid) return cb.i == big::BigInt(ca.small);
      if (cb.small_valid) return ca.i == big::BigInt(cb.small);
      return ca.i == cb.i;
    case K::Float: return ca.float_bits == cb.float_bits;
    case K::Text:
    case K::Bytes: return ca.borrowed == cb.borrowed;
    case K::Repr: return ca.owned == cb.owned;
  }
  return false;
}

size_t ValKey::hash() const {
  using K = Canonical::K;
  Canonical c = canonical();
  // Text "a" and bytes "a" feed identical data to the hash, so the tweak alone tells them apart.
  const auto tweak = static_cast<uint64_t>(c.k) + 1;
  switch (c.k) {
    case K::None: return keyed_hash(nullptr, 0, tweak);
    case K::Int: {
      std::string buf;
      int_bytes(c, buf);
      return keyed_hash(buf.data(), buf.size(), tweak);
    }
    case K::Float: return keyed_hash(&c.float_bits, sizeof c.float_bits, tweak);
    case K::Text:
    case K::Bytes: return keyed_hash(c.borrowed.data(), c.borrowed.size(), tweak);
    case K::Repr: return keyed_hash(c.owned.data(), c.owned.size(), tweak);
  }
  return 0;
}

}  // namespace orvdb::val
