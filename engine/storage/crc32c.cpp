#include "engine/storage/crc32c.h"

#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#include <wmmintrin.h>
#elif defined(__aarch64__)
#include <sys/auxv.h>
#ifndef HWCAP_CRC32
#define HWCAP_CRC32 (1 << 7)
#endif
#endif

namespace orvdb::container {

namespace {

constexpr uint32_t kPoly = 0x82F63B78u;

struct Tables {
  uint32_t t[8][256];
  Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
      t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k)
      for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
};

const Tables& tables() {
  static const Tables tabs;  // built once, thread-safe
  return tabs;
}

inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

[[maybe_unused]] inline uint64_t load_u64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Arithmetic on the CRC register as a polynomial over GF(2) modulo the
// Castagnoli polynomial, in the reflected bit order of the register (bit 31
// is x^0). The register over a ‖ b equals the register over a moved past
// len(b) zero bytes, xor the register over b started at 0; moving past n zero
// bytes is a product with x^(8n). That lets independent streams over
// neighbouring pieces be joined.
constexpr uint32_t mulmod(uint32_t a, uint32_t b) noexcept {
  uint32_t p = 0;
  for (int i = 0; i < 32; ++i) {
    if (a & 0x80000000u) p ^= b;
    a <<= 1;
    b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1;
  }
  return p;
}

constexpr uint32_t xpow(uint64_t e) noexcept {
  uint32_t r = 0x80000000u;  // x^0
  uint32_t sq = 0x40000000u;  // x^1, x^2, x^4, ...
  for (; e; e >>= 1) {
    if (e & 1) r = mulmod(r, sq);
    sq = mulmod(sq, sq);
  }
  return r;
}

// Bytes per stream of one round: long rounds while much is left, short ones
// for the middle part of a few KiB; the rest goes through one stream.
[[maybe_unused]] constexpr size_t kLongLane = 8192;
[[maybe_unused]] constexpr size_t kShortLane = 256;

using ExtendFn = uint32_t (*)(uint32_t, const uint8_t*, size_t) noexcept;

}  // namespace

namespace internal {

uint32_t crc32c_extend_portable(uint32_t crc, const uint8_t* p, size_t n) noexcept {
  const Tables& tb = tables();
  const auto& t = tb.t;
  uint32_t c = ~crc;
  while (n >= 8) {
    uint32_t lo = load_le32(p) ^ c;
    uint32_t hi = load_le32(p + 4);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
  return ~c;
}

uint32_t crc32c_shift(uint32_t reg, uint64_t n) noexcept { return mulmod(reg, xpow(8 * n)); }

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crc32c_extend_hw(uint32_t crc, const uint8_t* p, size_t n) noexcept {
  uint64_t c = ~crc;
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    c = _mm_crc32_u8(static_cast<uint32_t>(c), *p++);
    --n;
  }
  while (n >= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    c = _mm_crc32_u64(c, w[0]);
    c = _mm_crc32_u64(c, w[1]);
    c = _mm_crc32_u64(c, w[2]);
    c = _mm_crc32_u64(c, w[3]);
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    c = _mm_crc32_u64(c, w);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n--) c32 = _mm_crc32_u8(c32, *p++);
  return ~c32;
}

namespace {

// The register moved past the zero bytes that k stands for: k is
// x^(8n - 33), the offset making up for the product's bit order and for the
// crc32 instruction's own factor x^32.
__attribute__((target("sse4.2,pclmul"))) inline uint64_t shift_clmul(uint64_t reg, uint32_t k) noexcept {
  __m128i prod = _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(reg)), _mm_cvtsi32_si128(static_cast<int>(k)), 0);
  return _mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(prod)));
}

// Rounds of three streams over neighbouring lanes of `lane` bytes: the
// instruction's latency is three cycles and it can start one per cycle.
template <size_t lane>
__attribute__((target("sse4.2,pclmul"))) inline uint64_t rounds(uint64_t c0, const uint8_t*& p, size_t& n) noexcept {
  constexpr uint32_t k = xpow(8 * lane - 33);
  while (n >= 3 * lane) {
    uint64_t c1 = 0, c2 = 0;
    const uint8_t* a = p;
    const uint8_t* b = p + lane;
    const uint8_t* c = p + 2 * lane;
    for (size_t i = 0; i < lane; i += 16) {
      c0 = _mm_crc32_u64(c0, load_u64(a + i));
      c1 = _mm_crc32_u64(c1, load_u64(b + i));
      c2 = _mm_crc32_u64(c2, load_u64(c + i));
      c0 = _mm_crc32_u64(c0, load_u64(a + i + 8));
      c1 = _mm_crc32_u64(c1, load_u64(b + i + 8));
      c2 = _mm_crc32_u64(c2, load_u64(c + i + 8));
    }
    c0 = shift_clmul(c0, k) ^ c1;
    c0 = shift_clmul(c0, k) ^ c2;
    p += 3 * lane;
    n -= 3 * lane;
  }
  return c0;
}

}  // namespace

__attribute__((target("sse4.2,pclmul"))) uint32_t crc32c_extend_streams(uint32_t crc, const uint8_t* p,
                                                                         size_t n) noexcept {
  uint64_t c = ~crc;
  c = rounds<kLongLane>(c, p, n);
  c = rounds<kShortLane>(c, p, n);
  while (n >= 8) {
    c = _mm_crc32_u64(c, load_u64(p));
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n--) c32 = _mm_crc32_u8(c32, *p++);
  return ~c32;
}

bool crc32c_hw_available() noexcept {
  static const bool yes = [] {
    __builtin_cpu_init();  // may run before the runtime's own constructor
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  return yes;
}

bool crc32c_streams_available() noexcept {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul");
  }();
  return yes;
}

#elif defined(__aarch64__)

// The compilers spell the feature and the instructions differently.
#if defined(__clang__)
#define ORV_CRC_TARGET __attribute__((target("crc")))
#define ORV_CRC32CD __builtin_arm_crc32cd
#define ORV_CRC32CB __builtin_arm_crc32cb
#else
#define ORV_CRC_TARGET __attribute__((target("+crc")))
#define ORV_CRC32CD __builtin_aarch64_crc32cx
#define ORV_CRC32CB __builtin_aarch64_crc32cb
#endif

ORV_CRC_TARGET uint32_t crc32c_extend_hw(uint32_t crc, const uint8_t* p, size_t n) noexcept {
  uint32_t c = ~crc;
  while (n >= 8) {
    c = ORV_CRC32CD(c, load_u64(p));
    p += 8;
    n -= 8;
  }
  while (n--) c = ORV_CRC32CB(c, *p++);
  return ~c;
}

ORV_CRC_TARGET uint32_t crc32c_extend_streams(uint32_t crc, const uint8_t* p, size_t n) noexcept {
  // Three streams joined by the portable product: once per 24 KiB round.
  constexpr uint32_t k = xpow(8 * kLongLane);
  uint32_t c0 = ~crc;
  while (n >= 3 * kLongLane) {
    uint32_t c1 = 0, c2 = 0;
    for (size_t i = 0; i < kLongLane; i += 8) {
      c0 = ORV_CRC32CD(c0, load_u64(p + i));
      c1 = ORV_CRC32CD(c1, load_u64(p + kLongLane + i));
      c2 = ORV_CRC32CD(c2, load_u64(p + 2 * kLongLane + i));
    }
    c0 = mulmod(c0, k) ^ c1;
    c0 = mulmod(c0, k) ^ c2;
    p += 3 * kLongLane;
    n -= 3 * kLongLane;
  }
  return crc32c_extend_hw(~c0, p, n);
}

bool crc32c_hw_available() noexcept {
  static const bool yes = (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
  return yes;
}

bool crc32c_streams_available() noexcept { return crc32c_hw_available(); }

#else
uint32_t crc32c_extend_hw(uint32_t crc, const uint8_t* p, size_t n) noexcept { return crc32c_extend_portable(crc, p, n); }
uint32_t crc32c_extend_streams(uint32_t crc, const uint8_t* p, size_t n) noexcept {
  return crc32c_extend_portable(crc, p, n);
}
bool crc32c_hw_available() noexcept { return false; }
bool crc32c_streams_available() noexcept { return false; }
#endif

const char* crc32c_impl_name() noexcept {
  if (crc32c_streams_available()) return "hw-3-streams";
  if (crc32c_hw_available()) return "hw";
  return "tables";
}

}  // namespace internal

namespace {

ExtendFn pick() {
  if (internal::crc32c_streams_available()) return internal::crc32c_extend_streams;
  if (internal::crc32c_hw_available()) return internal::crc32c_extend_hw;
  return internal::crc32c_extend_portable;
}

}  // namespace

uint32_t crc32c_extend(uint32_t crc, std::span<const uint8_t> bytes) noexcept {
  static const ExtendFn fn = pick();
  return fn(crc, bytes.data(), bytes.size());
}

uint32_t crc32c(std::span<const uint8_t> bytes) noexcept { return crc32c_extend(0, bytes); }

uint32_t crc32c_bitwise(std::span<const uint8_t> bytes) noexcept {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
  }
  return ~c;
}

}  // namespace orvdb::container
