#include <string>
#include "engine/value/utf8.h"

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

bool valid(std::string_view s) noexcept {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0, n = s.size();
  while (i < n) {
    // ASCII runs are the common case; check eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      __builtin_memcpy(&w, b + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (b[i] < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp;
    size_t len = decode(s, i, &cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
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

}  // namespace orvdb::utf8
