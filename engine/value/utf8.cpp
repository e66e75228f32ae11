#include <cstdint>
#include <string>
#include "engine/value/utf8.h"

#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

namespace orvdb::utf8 {

namespace {

// Length of the maximal prefix of an ill-formed sequence at s[i] that could
// still start a well-formed one (at least 1): replaced by one U+FFFD.
size_t maximal_subpart(std::string_view s, size_t i) noexcept {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c = b[i];
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t k = 1;
  while (k < need && i + k < s.size()) {
    unsigned char d = b[i + k];
    if (k == 1 ? (d < lo || d > hi) : (d & 0xC0) != 0x80) break;
    ++k;
  }
  return k;
}

}  // namespace

size_t decode(std::string_view s, size_t i, uint32_t* cp) noexcept {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  if (i >= n) return 0;
  unsigned char c = b[i];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    if (i + 1 >= n || (b[i + 1] & 0xC0) != 0x80) return 0;
    *cp = (uint32_t(c & 0x1F) << 6) | (b[i + 1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (i + 2 >= n) return 0;
    unsigned char c1 = b[i + 1], c2 = b[i + 2];
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || (c2 & 0xC0) != 0x80) return 0;
    *cp = (uint32_t(c & 0x0F) << 12) | (uint32_t(c1 & 0x3F) << 6) | (c2 & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 3 >= n) return 0;
    unsigned char c1 = b[i + 1], c2 = b[i + 2], c3 = b[i + 3];
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || (c2 & 0xC0) != 0x80 || (c3 & 0xC0) != 0x80) return 0;
    *cp = (uint32_t(c & 0x07) << 18) | (uint32_t(c1 & 0x3F) << 12) | (uint32_t(c2 & 0x3F) << 6) | (c3 & 0x3F);
    return 4;
  }
  return 0;
}

namespace {

// The checks of decode, inline.
bool valid_scalar(const unsigned char* b, size_t n) noexcept {
  size_t i = 0;
  while (i < n) {
    // ASCII runs are the common case; check sixteen bytes at a time.
    while (i + 16 <= n) {
      uint64_t w0, w1;
      __builtin_memcpy(&w0, b + i, 8);
      __builtin_memcpy(&w1, b + i + 8, 8);
      if ((w0 | w1) & 0x8080808080808080ULL) break;
      i += 16;
    }
    while (i < n && b[i] < 0x80) ++i;
    // Non-ASCII characters tend to come in runs: stay here while they do.
    while (i < n && b[i] >= 0x80) {
      unsigned char c = b[i];
      if (c < 0xC2) return false;
      if (c <= 0xDF) {
        if (i + 1 >= n || (b[i + 1] & 0xC0) != 0x80) return false;
        i += 2;
      } else if (c <= 0xEF) {
        if (i + 2 >= n) return false;
        unsigned char c1 = b[i + 1];
        unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        if (c1 < lo || c1 > hi || (b[i + 2] & 0xC0) != 0x80) return false;
        i += 3;
      } else if (c <= 0xF4) {
        if (i + 3 >= n) return false;
        unsigned char c1 = b[i + 1];
        unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        if (c1 < lo || c1 > hi || (b[i + 2] & 0xC0) != 0x80 || (b[i + 3] & 0xC0) != 0x80) return false;
        i += 4;
      } else {
        return false;
      }
    }
  }
  return true;
}

#if defined(__x86_64__)
// Sixteen bytes at a time with table look-ups on the nibbles of each byte and
// of the one before it (Keiser and Lemire, "Validating UTF-8 in less than one
// instruction per byte"). Each table entry is a set of the faults that the
// nibble allows; a byte pair is at fault when all three sets share one.
constexpr uint8_t kTooShort = 1 << 0;   // lead byte, then no continuation
constexpr uint8_t kTooLong = 1 << 1;    // ASCII, then a continuation
constexpr uint8_t kOverlong3 = 1 << 2;  // E0 80..9F
constexpr uint8_t kTooLarge = 1 << 3;   // F4 90..BF, F5..FF
constexpr uint8_t kSurrogate = 1 << 4;  // ED A0..BF
constexpr uint8_t kOverlong2 = 1 << 5;  // C0, C1
constexpr uint8_t kTooLarge1000 = 1 << 6;
constexpr uint8_t kOverlong4 = 1 << 6;  // F0 80..8F
constexpr uint8_t kTwoConts = 1 << 7;   // continuation after continuation
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

__attribute__((target("ssse3"))) inline __m128i prev_bytes(__m128i cur, __m128i prev, int k) {
  switch (k) {
    case 1: return _mm_alignr_epi8(cur, prev, 15);
    case 2: return _mm_alignr_epi8(cur, prev, 14);
    default: return _mm_alignr_epi8(cur, prev, 13);
  }
}

struct Checker {
  __m128i error = _mm_setzero_si128();
  __m128i prev = _mm_setzero_si128();
  __m128i prev_incomplete = _mm_setzero_si128();

  __attribute__((target("ssse3"))) void block(__m128i in) {
    if (_mm_movemask_epi8(in) == 0) {
      // ASCII: only a sequence cut off by the block before can be at fault.
      error = _mm_or_si128(error, prev_incomplete);
      prev = in;
      prev_incomplete = _mm_setzero_si128();
      return;
    }
    const __m128i lo_nib = _mm_set1_epi8(0x0F);
    __m128i prev1 = prev_bytes(in, prev, 1);
    const __m128i t1 = _mm_setr_epi8(
        kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts, kTwoConts,
        kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
        static_cast<char>(kTooShort | kTooLarge | kTooLarge1000 | kOverlong4));
    const __m128i t2 = _mm_setr_epi8(
        static_cast<char>(kCarry | kOverlong3 | kOverlong2 | kOverlong4), static_cast<char>(kCarry | kOverlong2),
        static_cast<char>(kCarry), static_cast<char>(kCarry), static_cast<char>(kCarry | kTooLarge),
        static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
        static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
        static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
        static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
        static_cast<char>(kCarry | kTooLarge | kTooLarge1000 | kSurrogate),
        static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000));
    const __m128i t3 = _mm_setr_epi8(
        kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
        static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4),
        static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge),
        static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge),
        static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge), kTooShort, kTooShort, kTooShort,
        kTooShort);
    __m128i b1h = _mm_shuffle_epi8(t1, _mm_and_si128(_mm_srli_epi16(prev1, 4), lo_nib));
    __m128i b1l = _mm_shuffle_epi8(t2, _mm_and_si128(prev1, lo_nib));
    __m128i b2h = _mm_shuffle_epi8(t3, _mm_and_si128(_mm_srli_epi16(in, 4), lo_nib));
    __m128i special = _mm_and_si128(_mm_and_si128(b1h, b1l), b2h);
    // Third and fourth bytes of a sequence must be continuations; the tables
    // marked every continuation after a continuation.
    __m128i third = _mm_subs_epu8(prev_bytes(in, prev, 2), _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    __m128i fourth = _mm_subs_epu8(prev_bytes(in, prev, 3), _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    __m128i must23 = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
    error = _mm_or_si128(error, _mm_xor_si128(must23, special));
    // A sequence that the end of the block cuts off.
    const __m128i max_ok = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                         static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1),
                                         static_cast<char>(0xC0 - 1));
    prev_incomplete = _mm_subs_epu8(in, max_ok);
    prev = in;
  }
};

__attribute__((target("ssse3"))) bool valid_ssse3(const unsigned char* b, size_t n) noexcept {
  Checker c;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) c.block(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
  alignas(16) unsigned char tail[16] = {};
  __builtin_memcpy(tail, b + i, n - i);
  c.block(_mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
  // The zeros after the last byte end every sequence: one more zero block
  // finds a sequence cut off by the end of the text.
  c.block(_mm_setzero_si128());
  return _mm_movemask_epi8(_mm_cmpeq_epi8(c.error, _mm_setzero_si128())) == 0xFFFF;
}

bool have_ssse3() noexcept {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return yes;
}
#endif

}  // namespace

bool valid(std::string_view s) noexcept {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
#if defined(__x86_64__)
  if (s.size() >= 32 && have_ssse3()) return valid_ssse3(b, s.size());
#endif
  return valid_scalar(b, s.size());
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t len = decode(s, i, &cp);
    if (len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += maximal_subpart(s, i);
    }
  }
  return out;
}

void append(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Rust-style description of the first UTF-8 fault of s, or empty when s is
// valid: "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::string fault(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  uint32_t cp;
  while (i < n) {
    size_t len = utf8::decode(s, i, &cp);
    if (len) {
      i += len;
      continue;
    }
    unsigned char c = b[i];
    size_t need = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    size_t bad = 1;  // length of the invalid sequence, 0 when the input ends inside it
    if (need) {
      unsigned char lo = 0x80, hi = 0xBF;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
      size_t k = 1;
      for (; k < need; ++k) {
        if (i + k >= n) {
          bad = 0;
          break;
        }
        unsigned char d = b[i + k];
        if (k == 1 ? (d < lo || d > hi) : (d & 0xC0) != 0x80) {
          bad = k;
          break;
        }
      }
    }
    if (bad == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(i);
  }
  return {};
}

size_t prefix_bytes(std::string_view s, size_t chars) noexcept {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < chars; ++count) {
    uint32_t cp = 0;
    const size_t n = decode(s, i, &cp);
    i += n == 0 ? 1 : n;
  }
  return i;
}

size_t char_count(std::string_view s) noexcept {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    uint32_t cp = 0;
    const size_t n = decode(s, i, &cp);
    i += n == 0 ? 1 : n;
  }
  return count;
}

}  // namespace orvdb::utf8
