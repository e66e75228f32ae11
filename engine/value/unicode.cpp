// NFC, case maps, identifier tests, the whitespace class and word characters
// over the generated Unicode 16.0 tables (unicode_tables.inc,
// unicode_word.inc, tools/unicode).
#include "engine/value/unicode.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "engine/value/utf8.h"

namespace orvdb::unicode {

namespace {

struct CpRange {
  uint32_t first, last;
};
struct CccRange {
  uint32_t first, last;
  uint8_t ccc;
};
// compose_pair() bisects these entries, so they must be sorted by first and then by second.
struct CompEntry {
  uint32_t first, second, composite;
};

#include "engine/value/unicode_tables.inc"
#include "engine/value/unicode_word.inc"

// Hangul syllables are computed, not looked up: a syllable is kSBase + (L * 21 + V) * 28 + T.
// kTBase lies one below the first trailing consonant, so that T = 0 means there is none.
constexpr uint32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr uint32_t kLCount = 19, kVCount = 21, kTCount = 28, kNCount = kVCount * kTCount, kSCount = 11172;

// A byte that is not part of well-formed UTF-8 travels through the passes as
// this marker plus the byte: class 0, no decomposition, never composes.
constexpr uint32_t kRawByte = 0x110000;

// Returns the range holding cp, or null. The table must be ascending without overlaps, and both
// ends of a range belong to it.
template <class R, size_t N>
const R* find_range(const R (&table)[N], uint32_t cp) {
  size_t lo = 0, hi = N;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (cp < table[mid].first) hi = mid;
    else if (cp > table[mid].last) lo = mid + 1;
    else return &table[mid];
  }
  return nullptr;
}

// Finds the entry for exactly cp, or null; the table must be sorted by cp.
const MapEntry* find_entry(const MapEntry* table, size_t n, uint32_t cp) {
  const MapEntry* end = table + n;
  const MapEntry* it = std::lower_bound(table, end, cp, [](const MapEntry& e, uint32_t c) { return e.cp < c; });
  return it != end && it->cp == cp ? it : nullptr;
}

uint8_t combining_class(uint32_t cp) {
  // No character below U+0300 has a non-zero class, so most Latin text skips the search.
  if (cp < 0x300) return 0;
  const CccRange* r = find_range(kCombiningClass, cp);
  return r ? r->ccc : 0;
}

// Composite of a starter and a following character, or 0.
uint32_t compose_pair(uint32_t a, uint32_t b) {
  // A leading consonant and a vowel make a syllable: U+1100 and U+1161 give U+AC00.
  if (a >= kLBase && a < kLBase + kLCount && b >= kVBase && b < kVBase + kVCount)
    return kSBase + ((a - kLBase) * kVCount + (b - kVBase)) * kTCount;
  // Only a syllable still without a trailing consonant, whose index is a multiple of 28, can take
  // one: U+AC00 and U+11A8 give U+AC01. b must lie above kTBase, which itself stands for no
  // consonant.
  if (a >= kSBase && a < kSBase + kSCount && (a - kSBase) % kTCount == 0 && b > kTBase && b < kTBase + kTCount)
    return a + (b - kTBase);
  const CompEntry* end = kComposition + std::size(kComposition);
  const CompEntry* it = std::lower_bound(kComposition, end, std::pair{a, b}, [](const CompEntry& e, std::pair<uint32_t, uint32_t> k) {
    return e.first < k.first || (e.first == k.first && e.second < k.second);
  });
  if (it != end && it->first == a && it->second == b) return it->composite;
  return 0;
}

// Looks for a byte with its top bit set. Eight words are OR-ed together so that each 64-byte block
// needs one test; memcpy allows loads from unaligned addresses. The two later loops take the
// remaining words and bytes.
bool all_ascii(std::string_view s) noexcept {
  const char* p = s.data();
  size_t n = s.size(), i = 0;
  for (; i + 64 <= n; i += 64) {
    uint64_t acc = 0;
    for (size_t k = 0; k < 64; k += 8) {
      uint64_t w;
      std::memcpy(&w, p + i + k, 8);
      acc |= w;
    }
    if (acc & 0x8080808080808080ULL) return false;
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) & 0x80) return false;
  return true;
}

// Appends the canonical decomposition of cp, or cp itself if it has none. U+AC01 has s = 1 and
// gives U+1100, U+1161 and U+11A8. A table entry's text is appended without being decomposed
// again, so the table must hold full decompositions.
void decompose_into(std::vector<uint32_t>& out, uint32_t cp) {
  if (cp >= kSBase && cp < kSBase + kSCount) {
    uint32_t s = cp - kSBase;
    out.push_back(kLBase + s / kNCount);
    out.push_back(kVBase + (s % kNCount) / kTCount);
    if (s % kTCount) out.push_back(kTBase + s % kTCount);
    return;
  }
  if (cp >= 0xC0 && cp < kRawByte) {
    if (const MapEntry* e = find_entry(kDecomposition, std::size(kDecomposition), cp)) {
      std::string_view to(e->to);
      for (size_t i = 0; i < to.size();) {
        uint32_t d = 0;
        size_t n = utf8::decode(to, i, &d);
        out.push_back(d);
        i += n;
      }
      return;
    }
  }
  out.push_back(cp);
}

// Sorts each run of characters with a non-zero class by that class; characters of class 0 never
// move and bound the runs. The sort must be stable, because marks of equal class keep their order.
// U+0301 (class 230) before U+0323 (class 220) is swapped.
void canonical_order(std::vector<uint32_t>& cps) {
  size_t i = 0, n = cps.size();
  std::vector<std::pair<uint8_t, uint32_t>> run;
  while (i < n) {
    if (combining_class(cps[i]) == 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && combining_class(cps[j]) != 0) ++j;
    if (j - i > 1) {
      run.clear();
      for (size_t k = i; k < j; ++k) run.emplace_back(combining_class(cps[k]), cps[k]);
      std::stable_sort(run.begin(), run.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (size_t k = i; k < j; ++k) cps[k] = run[k - i].second;
    }
    i = j;
  }
}

// Joins characters with the last starter in place. The write position never passes the read
// position, so no unread entry is overwritten. The input must be decomposed and in canonical
// order.
void compose(std::vector<uint32_t>& cps) {
  size_t w = 0;  // write position; cps[0..w) is the output
  bool have_starter = false;
  size_t starter = 0;
  uint8_t last_class = 0;
  bool last_is_starter = false;
  for (size_t r = 0; r < cps.size(); ++r) {
    uint32_t c = cps[r];
    uint8_t cc = combining_class(c);
    // c can reach the starter if nothing was kept in between, or if the last kept mark has a lower
    // class. A kept mark of class 230 therefore blocks a second one of class 230, and any kept
    // mark blocks a following starter.
    if (have_starter && (last_is_starter || (last_class != 0 && last_class < cc))) {
      uint32_t comp = compose_pair(cps[starter], c);
      if (comp != 0) {
        cps[starter] = comp;
        // The joined character leaves no trace in last_class, so the next one is judged as if it
        // followed directly. This lets a Hangul vowel and then a trailing consonant join the same
        // leading consonant.
        continue;
      }
    }
    cps[w] = c;
    last_class = cc;
    if (cc == 0) {
      have_starter = true;
      starter = w;
      last_is_starter = true;
    } else {
      last_is_starter = false;
    }
    ++w;
  }
  cps.resize(w);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
bool ascii_alpha(uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_space(uint32_t c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }

}  // namespace

// Decomposes, reorders and then composes; the order matters, as compose() judges blocking by
// sorted classes. ASCII text is already normalized and is copied. Bytes that do not decode come
// out unchanged in their place.
std::string nfc(std::string_view s) {
  if (all_ascii(s)) return std::string(s);
  std::vector<uint32_t> cps;
  cps.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = utf8::decode(s, i, &cp);
    if (n == 0) {
      cps.push_back(kRawByte + static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    decompose_into(cps, cp);
    i += n;
  }
  canonical_order(cps);
  compose(cps);
  std::string out;
  out.reserve(s.size());
  for (uint32_t cp : cps) {
    // Markers lie above the last code point, U+10FFFF, so this test alone separates raw bytes from
    // characters.
    if (cp >= kRawByte) out.push_back(static_cast<char>(cp - kRawByte));
    else utf8::append(out, cp);
  }
  return out;
}

bool is_nfc(std::string_view s) {
  if (all_ascii(s)) return true;
  return nfc(s) == s;
}

// Maps each character by itself, without looking at its neighbours: ASCII through the function,
// the rest through the sorted table. A replacement is a text and may differ in length from the
// original. Characters without an entry and undecodable bytes are copied.
std::string map_str(std::string_view s, const MapEntry* table, size_t n, char (*ascii)(char)) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(ascii(static_cast<char>(b)));
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = utf8::decode(s, i, &cp);
    if (len == 0) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if (const MapEntry* e = find_entry(table, n, cp)) out += e->to;
    else out.append(s.data() + i, len);
    i += len;
  }
  return out;
}

std::span<const MapEntry> lower_table() noexcept { return kLower; }
std::span<const MapEntry> upper_table() noexcept { return kUpper; }
std::span<const MapEntry> casefold_table() noexcept { return kFold; }

std::string lower(std::string_view s) { return map_str(s, kLower, std::size(kLower), ascii_lower); }
std::string upper(std::string_view s) { return map_str(s, kUpper, std::size(kUpper), ascii_upper); }
std::string casefold(std::string_view s) { return map_str(s, kFold, std::size(kFold), ascii_lower); }

// False for an empty text and for any undecodable byte. A digit is fine anywhere but in first
// place: a1 passes, 1a does not.
bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  bool first = true;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = utf8::decode(s, i, &cp);
    if (n == 0) return false;
    bool ok;
    if (cp < 0x80) ok = ascii_alpha(cp) || cp == '_' || (!first && cp >= '0' && cp <= '9');
    else ok = first ? find_range(kIdStart, cp) != nullptr : find_range(kIdContinue, cp) != nullptr;
    if (!ok) return false;
    first = false;
    i += n;
  }
  return true;
}

// Goes from cheap to costly: ASCII never needs it, then a table look-up per character, and a full
// normalization only at the end. Text that does not decode counts as needing it.
bool identifier_needs_nfkc(std::string_view s) {
  if (all_ascii(s)) return false;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = utf8::decode(s, i, &cp);
    if (n == 0) return true;
    if (cp >= 0x80 && find_range(kNfkcChanged, cp)) return true;
    i += n;
  }
  return !is_nfc(s);
}

bool is_space(uint32_t cp) noexcept {
  if (cp < 0x80) return ascii_space(cp);
  return find_range(kWhitespace, cp) != nullptr;
}

namespace {

// Returns a view into s, so the caller's text must outlive it. An undecodable byte stops the
// trimming on its side, and an all-blank text gives an empty view.
template <class Pred>
std::string_view trim_by(std::string_view s, Pred blank) noexcept {
  size_t b = 0, e = s.size();
  while (b < e) {
    uint32_t cp = 0;
    size_t n = utf8::decode(s, b, &cp);
    if (n == 0 || !blank(cp)) break;
    b += n;
  }
  while (e > b) {
    // Step back to the start of the last character (at most four bytes).
    size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    uint32_t cp = 0;
    size_t n = utf8::decode(s, start, &cp);
    // The character must end exactly at e. If a stray continuation byte follows U+3000, the step
    // back reaches the lead byte but decodes only three of the four bytes, so trimming stops.
    if (n == 0 || start + n != e || !blank(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace

std::string_view trim_space(std::string_view s) noexcept { return trim_by(s, is_space); }

namespace {

// The word characters of the Basic Multilingual Plane as one bit each
// (8 KiB): the tokenizers and snippets ask for every character.
struct BmpWordBits {
  // 1024 words of 64 bits cover 65536 code points: the upper bits of cp choose the word and the
  // low six the bit, so U+4E00 is bit 0 of word 0x138.
  std::array<uint64_t, 1024> bits{};
  BmpWordBits() {
    for (const CpRange& r : kWord) {
      // The second bound cuts off ranges beyond U+FFFF, which would index past the array.
      for (uint32_t cp = r.first; cp <= r.last && cp < 0x10000; ++cp) bits[cp >> 6] |= uint64_t{1} << (cp & 63);
    }
  }
};

const BmpWordBits& bmp_word_bits() {
  // Built on the first call; C++ guarantees that concurrent first callers wait for one
  // construction.
  static const BmpWordBits table;
  return table;
}

}  // namespace

bool is_word_char_above_ascii(uint32_t cp) noexcept {
  if (cp < 0x10000) return (bmp_word_bits().bits[cp >> 6] >> (cp & 63)) & 1;
  // Binary search for the last range that starts at or before cp, written
  // without a data-dependent branch: the tokenizers ask this for every
  // non-ASCII character, and CJK text defeats the branch predictor.
  const CpRange* base = kWord;
  size_t n = std::size(kWord);
  while (n > 1) {
    size_t half = n / 2;
    // The wanted range stays within the n entries from base. If cp lies before the first range,
    // base never moves.
    base = base[half].first <= cp ? base + half : base;
    n -= half;
  }
  // The search compared only range starts, so a cp in a gap, or before the first range, is ruled
  // out here.
  return base->first <= cp && cp <= base->last;
}

// Same as is_space() but without U+001C to U+001F, the four separator controls.
bool is_white_space(uint32_t cp) noexcept { return !(cp >= 0x1C && cp <= 0x1F) && is_space(cp); }

std::string_view trim_white_space(std::string_view s) noexcept { return trim_by(s, is_white_space); }

}  // namespace orvdb::unicode
