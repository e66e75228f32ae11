// CRC-32 (IEEE, the value zlib's `crc32` gives) of the block file:
// carry-less multiplication folding (PCLMULQDQ) over 16-byte blocks where the
// processor has it, after Intel's "Fast CRC Computation for Generic
// Polynomials Using PCLMULQDQ Instruction" (2009) with the bit-reflected
// constants of this polynomial given there: four 128-bit lanes folded 64
// bytes at a time, folded into one, then 16 bytes at a time, reduced to 64
// and, by Barrett reduction, to 32 bits. Short buffers and the tails take
// slicing by eight; long buffers elsewhere take zlib.
#include <zlib.h>

#include "engine/storage/format.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace orvdb::format {

namespace {

// Slicing by eight over the reflected polynomial, for short buffers and the
// tails the folding leaves.
struct Tables {
  uint32_t t[8][256];
  Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k)
      for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
};

const Tables& tables() {
  static const Tables tabs;
  return tabs;
}

inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The register `crc` (not inverted) extended by the bytes.
uint32_t slice8(uint32_t crc, const uint8_t* p, size_t len) noexcept {
  const auto& t = tables().t;
  while (len >= 8) {
    const uint32_t one = load_le32(p) ^ crc;
    const uint32_t two = load_le32(p + 4);
    crc = t[7][one & 0xFF] ^ t[6][(one >> 8) & 0xFF] ^ t[5][(one >> 16) & 0xFF] ^ t[4][one >> 24] ^
          t[3][two & 0xFF] ^ t[2][(two >> 8) & 0xFF] ^ t[1][(two >> 16) & 0xFF] ^ t[0][two >> 24];
    p += 8;
    len -= 8;
  }
  while (len-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__)

// The CRC of `len` bytes (a multiple of 16, at least 64) continuing from
// the pre-inverted register `crc`; the result is the register, not inverted.
__attribute__((target("sse4.1,pclmul"))) uint32_t fold(const uint8_t* buf, size_t len, uint32_t crc) noexcept {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596LL, 0x0154442bd4LL);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009eLL, 0x01751997d0LL);
  const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124LL);
  const __m128i poly = _mm_set_epi64x(0x01f7011641LL, 0x01db710641LL);

  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
  __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x0 = k1k2;
  buf += 64;
  len -= 64;

  while (len >= 64) {
    const __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    const __m128i x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
    const __m128i x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
    const __m128i x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
    x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
    x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
    const __m128i y5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
    const __m128i y6 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
    const __m128i y7 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
    const __m128i y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), y5);
    x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), y6);
    x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), y7);
    x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), y8);
    buf += 64;
    len -= 64;
  }

  // Four lanes into one.
  x0 = k3k4;
  for (__m128i next : {x2, x3, x4}) {
    const __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, next), x5);
  }
  while (len >= 16) {
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf));
    const __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, y), x5);
    buf += 16;
    len -= 16;
  }

  // 128 bits to 64.
  __m128i x2b = _mm_clmulepi64_si128(x1, x0, 0x10);
  const __m128i mask = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_srli_si128(x1, 8);
  x1 = _mm_xor_si128(x1, x2b);
  x0 = k5k0;
  x2b = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, mask);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2b);

  // Barrett reduction to 32 bits.
  x0 = poly;
  x2b = _mm_and_si128(x1, mask);
  x2b = _mm_clmulepi64_si128(x2b, x0, 0x10);
  x2b = _mm_and_si128(x2b, mask);
  x2b = _mm_clmulepi64_si128(x2b, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2b);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool have_clmul() noexcept {
  static const bool yes = __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("pclmul");
  return yes;
}

#endif

}  // namespace

uint32_t crc32_extend(uint32_t crc, std::span<const uint8_t> bytes) noexcept {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
#if defined(__x86_64__)
  if (n >= 64 && have_clmul()) {
    const size_t folded = n & ~size_t{15};
    return ~slice8(fold(p, folded, ~crc), p + folded, n - folded);
  }
  if (n >= 4096) return static_cast<uint32_t>(::crc32_z(crc, p, n));
#else
  if (n >= 256) return static_cast<uint32_t>(::crc32_z(crc, p, n));
#endif
  return ~slice8(~crc, p, n);
}

uint32_t crc32(std::span<const uint8_t> bytes) noexcept { return crc32_extend(0, bytes); }

}  // namespace orvdb::format
