// JSON reading and writing of `val::Val`.
//
// The reader takes Python's extensions (NaN, Infinity, -Infinity), keeps
// integers exact at any size and limits nesting to 256 values, so its
// recursion is bounded. The writer gives compact JSON, keys sorted or in
// insertion order, optionally ASCII only. Both avoid a Result per element:
// the hot paths work in place and build the error once at the end.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/value/utf8.h"
#include "engine/value/val.h"
#include "engine/value/val_prefetch.h"

namespace orvdb::val {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
constexpr bool kLittle = std::endian::native == std::endian::little;

inline uint64_t load8(const char* p) noexcept {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// High bit set in each byte of w that equals c (exact for the lowest match;
// borrows can only mark bytes above it).
inline uint64_t match_byte(uint64_t w, unsigned char c) noexcept {
  uint64_t x = w ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighs;
}

// High bit set in each byte of w below n (n <= 128; exact for the lowest).
inline uint64_t match_below(uint64_t w, unsigned char n) noexcept { return (w - kOnes * n) & ~w & kHighs; }

inline bool is_digit(char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }

inline bool is_num_char(char c) noexcept {
  return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

inline int hex_val(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For a decimal float token whose value does not fit a double: whether its
// magnitude is at least 1 (overflow to infinity) rather than below (underflow
// to zero). The exponent saturates, so absurd exponents cannot overflow.
bool magnitude_at_least_one(std::string_view t) noexcept {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  int64_t int_digits = 0;  // significant digits before the point
  int64_t frac_zeros = 0;  // zeros after the point before the first non-zero
  bool seen_nonzero = false;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    if (t[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    for (; i < t.size() && is_digit(t[i]); ++i) {
      if (t[i] != '0') seen_nonzero = true;
      if (!seen_nonzero) ++frac_zeros;
    }
  }
  int64_t exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
    for (; i < t.size() && is_digit(t[i]); ++i)
      if (exp < 1000000000000LL) exp = exp * 10 + (t[i] - '0');
    if (eneg) exp = -exp;
  }
  // The value is 0.d1d2... * 10^p.
  int64_t p = (int_digits > 0 ? int_digits : -frac_zeros) + exp;
  return p >= 1;
}

// Removes repeated keys of a freshly read dict: the first position stays, the
// last value wins.
void drop_duplicate_keys(Dict& d) {
  size_t n = d.size();
  if (n < 2) return;
  if (n <= 16) {
    bool dup = false;
    for (size_t i = 1; i < n && !dup; ++i)
      for (size_t j = 0; j < i; ++j)
        if (d[i].first == d[j].first) {
          dup = true;
          break;
        }
    if (!dup) return;
  }
  // Sorting indices (not a hash table) keeps the cost n log n on any input.
  std::vector<uint32_t> idx(n);
  for (size_t i = 0; i < n; ++i) idx[i] = static_cast<uint32_t>(i);
  std::stable_sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) { return d[a].first < d[b].first; });
  std::vector<uint8_t> drop(n, 0);
  bool any = false;
  for (size_t g = 0; g < n;) {
    size_t h = g + 1;
    while (h < n && d[idx[h]].first == d[idx[g]].first) ++h;
    if (h - g > 1) {
      any = true;
      d[idx[g]].second = std::move(d[idx[h - 1]].second);
      for (size_t k = g + 1; k < h; ++k) drop[idx[k]] = 1;
    }
    g = h;
  }
  if (!any) return;
  size_t w = 0;
  for (size_t r = 0; r < n; ++r) {
    if (drop[r]) continue;
    if (w != r) d[w] = std::move(d[r]);
    ++w;
  }
  d.resize(w);
}

// A stack of elements with manual lifetimes. Slots whose contents were
// moved out are forgotten, not destroyed: a moved-from text, list or dict
// holds no memory, and the rare other kinds are reset to None when moved out
// (see take_payload). Destroying them would cost a call through the
// variant's table per element.
template <class T>
class Stack {
 public:
  Stack() = default;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  ~Stack() {
    clear();
    ::operator delete(p_);
  }

  size_t size() const noexcept { return n_; }
  T& operator[](size_t i) noexcept { return p_[i]; }
  // A new default element on top.
  T& push() {
    if (n_ == cap_) grow();
    return *std::construct_at(p_ + n_++);
  }
  // Drops the elements from `to` on, whose contents were taken.
  void forget_from(size_t to) noexcept { n_ = to; }
  // Destroys what is left (after a fault); releases a large buffer.
  void reset(size_t keep) noexcept {
    clear();
    if (cap_ > keep) {
      ::operator delete(p_);
      p_ = nullptr;
      cap_ = 0;
    }
  }

 private:
  void clear() noexcept {
    std::destroy(p_, p_ + n_);
    n_ = 0;
  }
  void grow() {
    size_t cap = cap_ ? cap_ * 2 : 64;
    T* q = static_cast<T*>(::operator new(cap * sizeof(T)));
    for (size_t i = 0; i < n_; ++i) {
      std::construct_at(q + i, std::move(p_[i]));
      std::destroy_at(p_ + i);
    }
    ::operator delete(p_);
    p_ = q;
    cap_ = cap;
  }

  T* p_ = nullptr;
  size_t n_ = 0;
  size_t cap_ = 0;
};

using Pair = std::pair<std::string, Val>;

// Elements of the containers being read wait here until their container is
// complete, which then takes them with one allocation of the exact size
// (growing each vector by doubling costs several allocations and moves per
// container). One per thread: a parse never calls out, so it cannot nest.
struct Scratch {
  Stack<Val> items;
  Stack<Pair> pairs;

  // A parse of a huge document must not pin its peak memory for good.
  void trim() noexcept {
    items.reset(4096);
    pairs.reset(4096);
  }
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Every way into the reader leaves the scratch empty, also after a fault.
struct ScratchReset {
  ~ScratchReset() { scratch().trim(); }
};

// Calls f with the payload of v as an rvalue, so that the new value is built
// straight from it (a move of the whole value goes through the variant's
// table). The rare kinds go as the whole value and v is left None.
template <class F>
inline void take_payload(Val& v, F&& f) {
  switch (v.kind()) {
    case Kind::None: f(nullptr); return;
    case Kind::Bool: f(bool{*v.if_bool()}); return;
    case Kind::Int: f(int64_t{*v.if_int()}); return;
    case Kind::Float: f(double{*v.if_float()}); return;
    case Kind::Str: f(std::move(*v.if_str())); return;
    case Kind::List: f(std::move(*v.if_list())); return;
    case Kind::Dict: f(std::move(*v.if_dict())); return;
    default:
      f(std::move(v));
      v = Val();
      return;
  }
}

// Builds a value into `out`, which holds None: None needs no destruction,
// and assigning would go through the variant's table. A payload is built
// straight into the variant: Val's constructors take it by value, which
// costs one more move of it (a call for a text).
template <class T>
inline void build(Val& out, T&& x) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    // None already.
  } else if constexpr (std::is_same_v<U, Val>) {
    std::construct_at(&out, std::forward<T>(x));
  } else {
    std::construct_at(&out.repr(), std::in_place_type<U>, std::forward<T>(x));
  }
}

// One bit of a 64-bit set per key (length, first and last byte): a dict
// whose keys all have distinct bits has no repeated key.
inline uint64_t key_bit(const std::string& k) noexcept {
  size_t n = k.size();
  if (n == 0) return 1;
  unsigned h = static_cast<unsigned>(n) * 5u + static_cast<unsigned char>(k[0]) * 3u + static_cast<unsigned char>(k[n - 1]);
  return uint64_t{1} << (h & 63);
}

}  // namespace

// ---------------------------------------------------------------------------
// Reader

error::Error JsonParser::err(size_t at, const char* what) const {
  std::string m = "invalid JSON at ";
  m += std::to_string(at);
  m += ": ";
  m += what;
  return error::Error(error::Kind::Corruption, std::move(m));
}

void JsonParser::skip_ws() noexcept {
  const char* p = in_.data();
  size_t n = in_.size();
  while (pos_ < n) {
    char c = p[pos_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
    ++pos_;
  }
}

bool JsonParser::parse_value(Val& out) {
  if (depth_ >= kMaxDepth) return fail_at(pos_, "nesting too deep");
  skip_ws();
  const char* p = in_.data();
  size_t n = in_.size();
  if (pos_ >= n) return fail_at(n, "unexpected end");
  std::string_view rest = in_.substr(pos_);
  // A literal is matched as a prefix; what follows is the caller's concern.
  auto literal = [&](std::string_view word) {
    if (!rest.starts_with(word)) return false;
    pos_ += word.size();
    return true;
  };
  ++depth_;
  bool ok = true;
  switch (p[pos_]) {
    case '"':
      // Read straight into the value's own text.
      build(out, std::string());
      ok = parse_string(*out.if_str());
      break;
    case '[': ok = parse_list(out); break;
    case '{': ok = parse_dict(out); break;
    case 'n':
      if (!literal("null")) ok = fail_at(pos_, "unexpected character");
      break;
    case 't':
      if (literal("true"))
        build(out, true);
      else
        ok = fail_at(pos_, "unexpected character");
      break;
    case 'f':
      if (literal("false"))
        build(out, false);
      else
        ok = fail_at(pos_, "unexpected character");
      break;
    case 'N':
      if (literal("NaN"))
        build(out, std::numeric_limits<double>::quiet_NaN());
      else
        ok = fail_at(pos_, "unexpected character");
      break;
    case 'I':
      if (literal("Infinity"))
        build(out, std::numeric_limits<double>::infinity());
      else
        ok = fail_at(pos_, "unexpected character");
      break;
    case '-':
      if (literal("-Infinity"))
        build(out, -std::numeric_limits<double>::infinity());
      else
        ok = parse_number(out);
      break;
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      ok = parse_number(out);
      break;
    default: ok = fail_at(pos_, "unexpected character"); break;
  }
  --depth_;
  return ok;
}

bool JsonParser::parse_hex4(uint32_t& out) {
  if (in_.size() - pos_ < 4) return fail_at(pos_, "\\u");
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = hex_val(in_[pos_ + k]);
    if (h < 0) return fail_at(pos_, "\\u");
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  pos_ += 4;
  out = v;
  return true;
}

bool JsonParser::parse_string(std::string& out) {
  const char* p = in_.data();
  size_t n = in_.size();
  size_t i = pos_ + 1;  // past the opening quote
  for (;;) {
    size_t start = i;
    // Where the first byte above 0x7F of the run is: the UTF-8 check starts
    // there (a run that is valid UTF-8 has a lead byte there).
    size_t first_high = SIZE_MAX;
    // Plain run up to the next quote or backslash, sixteen or eight bytes at
    // a time.
#if defined(__SSE2__)
    {
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i bslash = _mm_set1_epi8('\\');
      while (i + 16 <= n) {
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        unsigned stop =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, bslash))));
        unsigned hi = static_cast<unsigned>(_mm_movemask_epi8(w));
        if (stop) {
          unsigned k = static_cast<unsigned>(std::countr_zero(stop));
          hi &= (1u << k) - 1;  // only the bytes before the stop
          if (hi && first_high == SIZE_MAX) first_high = i + static_cast<size_t>(std::countr_zero(hi));
          i += k;
          goto run_end;
        }
        if (hi && first_high == SIZE_MAX) first_high = i + static_cast<size_t>(std::countr_zero(hi));
        i += 16;
      }
    }
#endif
    if constexpr (kLittle) {
      while (i + 8 <= n) {
        uint64_t w = load8(p + i);
        uint64_t m = match_byte(w, '"') | match_byte(w, '\\');
        uint64_t hi = w & kHighs;
        if (m) {
          size_t k = static_cast<size_t>(std::countr_zero(m)) / 8;
          hi &= k ? (~uint64_t{0} >> (64 - 8 * k)) : 0;
          if (hi && first_high == SIZE_MAX) first_high = i + static_cast<size_t>(std::countr_zero(hi)) / 8;
          i += k;
          goto run_end;
        }
        if (hi && first_high == SIZE_MAX) first_high = i + static_cast<size_t>(std::countr_zero(hi)) / 8;
        i += 8;
      }
    }
    while (i < n && p[i] != '"' && p[i] != '\\') {
      if (static_cast<unsigned char>(p[i]) >= 0x80 && first_high == SIZE_MAX) first_high = i;
      ++i;
    }
  run_end:
    std::string_view run(p + start, i - start);
    if (first_high != SIZE_MAX && !utf8::valid(std::string_view(p + first_high, i - first_high))) {
      pos_ = i;
      return fail_at(i, "UTF-8");
    }
    if (i >= n) {
      pos_ = n;
      return fail_at(n, "unterminated string");
    }
    out.append(run);
    if (p[i] == '"') {
      pos_ = i + 1;
      return true;
    }
    // A backslash: one escape.
    ++i;
    if (i >= n) {
      pos_ = n;
      return fail_at(n, "escape");
    }
    char e = p[i++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        pos_ = i;
        uint32_t cp;
        if (!parse_hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF && n - pos_ >= 2 && p[pos_] == '\\' && p[pos_ + 1] == 'u') {
          size_t back = pos_;
          pos_ += 2;
          uint32_t lo;
          if (!parse_hex4(lo)) return false;
          if (lo >= 0xDC00 && lo <= 0xDFFF)
            cp = (cp - 0xD800) * 0x400 + (lo - 0xDC00) + 0x10000;
          else
            pos_ = back;
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) return fail_at(pos_, "lone surrogate in \\u escape");
        utf8::append(out, cp);
        i = pos_;
        break;
      }
      default: pos_ = i; return fail_at(i, "escape");
    }
  }
}

bool JsonParser::parse_number(Val& out) {
  const char* p = in_.data();
  size_t n = in_.size();
  size_t start = pos_;
  size_t i = start;
  bool neg = p[i] == '-';
  if (neg) ++i;
  size_t digits_start = i;
  // The common case: a plain integer of up to 19 digits, accumulated while
  // scanning.
  uint64_t acc = 0;
  while (i < n && is_digit(p[i])) {
    acc = acc * 10 + static_cast<uint64_t>(p[i] - '0');  // wraps only past 19 digits; then unused
    ++i;
  }
  size_t int_end = i;
  while (i < n && is_num_char(p[i])) ++i;
  pos_ = i;
  size_t len = i - digits_start;
  if (len >= 2 && p[digits_start] == '0' && is_digit(p[digits_start + 1])) return fail_at(i, "leading zeros");
  if (int_end != i) {
    // Holds one of + - . e E: a float, correctly rounded.
    double d = 0;
    auto [ptr, ec] = std::from_chars(p + start, p + i, d);
    if (ptr != p + i || ec == std::errc::invalid_argument) return fail_at(i, "number");
    if (ec == std::errc::result_out_of_range) {
      double mag = magnitude_at_least_one(std::string_view(p + start, i - start))
                       ? std::numeric_limits<double>::infinity()
                       : 0.0;
      d = neg ? -mag : mag;
    }
    build(out, d);
    return true;
  }
  if (len == 0) return fail_at(i, "number");
  if (len <= 19) {
    // Up to 19 digits fit in u64; the i64 range decides.
    if (!neg && acc <= static_cast<uint64_t>(INT64_MAX)) {
      build(out, static_cast<int64_t>(acc));
      return true;
    }
    if (neg && acc <= static_cast<uint64_t>(INT64_MAX) + 1) {
      build(out, static_cast<int64_t>(0 - acc));
      return true;
    }
  }
  auto big = big::BigInt::parse_decimal(std::string_view(p + start, i - start));
  if (!big) return fail_at(i, "number");
  out = Val::from_bigint(std::move(*big));
  return true;
}

// Whether the value at pos (after blanks) is a list or a dict, whose reading
// pushes onto the scratch stacks.
inline bool container_at(std::string_view in, size_t pos) noexcept {
  while (pos < in.size() && (in[pos] == ' ' || in[pos] == '\n' || in[pos] == '\r' || in[pos] == '\t')) ++pos;
  return pos < in.size() && (in[pos] == '[' || in[pos] == '{');
}

bool JsonParser::parse_list(Val& out) {
  const char* p = in_.data();
  size_t n = in_.size();
  ++pos_;
  skip_ws();
  if (pos_ < n && p[pos_] == ']') {
    ++pos_;
    build(out, List{});
    return true;
  }
  Stack<Val>& st = scratch().items;
  const size_t base = st.size();
  for (;;) {
    if (!container_at(in_, pos_)) {
      // Scalars are read straight into their slot.
      if (!parse_value(st.push())) return false;
    } else {
      // A nested container pushes onto the stack and may move it.
      Val v;
      if (!parse_value(v)) return false;
      take_payload(v, [&](auto&& x) { build(st.push(), std::forward<decltype(x)>(x)); });
    }
    skip_ws();
    if (pos_ >= n) return fail_at(n, "',' or ']' expected");
    char c = p[pos_];
    if (c == ',') {
      ++pos_;
      continue;
    }
    if (c == ']') {
      ++pos_;
      break;
    }
    return fail_at(pos_, "',' or ']' expected");
  }
  List l;
  l.reserve(st.size() - base);
  for (size_t k = base; k < st.size(); ++k)
    take_payload(st[k], [&](auto&& x) { build(l.emplace_back(), std::forward<decltype(x)>(x)); });
  st.forget_from(base);
  build(out, std::move(l));
  return true;
}

bool JsonParser::parse_dict(Val& out) {
  const char* p = in_.data();
  size_t n = in_.size();
  ++pos_;
  skip_ws();
  if (pos_ < n && p[pos_] == '}') {
    ++pos_;
    build(out, Dict{});
    return true;
  }
  Stack<Pair>& st = scratch().pairs;
  const size_t base = st.size();
  uint64_t seen = 0;
  bool maybe_dup = false;
  for (;;) {
    skip_ws();
    if (pos_ >= n || p[pos_] != '"') return fail_at(pos_, "key expected");
    Pair* slot = &st.push();
    if (!parse_string(slot->first)) return false;
    uint64_t bit = key_bit(slot->first);
    maybe_dup |= (seen & bit) != 0;
    seen |= bit;
    skip_ws();
    if (pos_ >= n || p[pos_] != ':') return fail_at(pos_, "':' expected");
    ++pos_;
    if (!container_at(in_, pos_)) {
      if (!parse_value(slot->second)) return false;
    } else {
      // A nested container pushes onto the stack and may move it.
      size_t at = st.size() - 1;
      Val v;
      if (!parse_value(v)) return false;
      take_payload(v, [&](auto&& x) { build(st[at].second, std::forward<decltype(x)>(x)); });
    }
    skip_ws();
    if (pos_ >= n) return fail_at(n, "',' or '}' expected");
    char c = p[pos_];
    if (c == ',') {
      ++pos_;
      continue;
    }
    if (c == '}') {
      ++pos_;
      break;
    }
    return fail_at(pos_, "',' or '}' expected");
  }
  Dict d;
  d.reserve(st.size() - base);
  for (size_t k = base; k < st.size(); ++k) {
    Pair& pr = st[k];
    take_payload(pr.second, [&](auto&& x) {
      Pair& dst = d.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(pr.first)), std::tuple<>());
      build(dst.second, std::forward<decltype(x)>(x));
    });
  }
  st.forget_from(base);
  if (maybe_dup) drop_duplicate_keys(d);
  build(out, std::move(d));
  return true;
}

Result<Val> JsonParser::value() {
  ScratchReset reset;
  Val v;
  if (!parse_value(v)) return fail(err(err_at_, err_what_));
  return v;
}

Result<std::string> JsonParser::string() {
  if (pos_ >= in_.size()) return fail(err(pos_, "unexpected end"));
  if (in_[pos_] != '"') return fail(err(pos_, "unexpected character"));
  std::string s;
  if (!parse_string(s)) return fail(err(err_at_, err_what_));
  return s;
}

Result<uint32_t> JsonParser::hex4() {
  uint32_t v;
  if (!parse_hex4(v)) return fail(err(err_at_, err_what_));
  return v;
}

Result<Val> JsonParser::number() {
  Val v;
  if (!parse_number(v)) return fail(err(err_at_, err_what_));
  return v;
}

Result<Val> JsonParser::list() {
  ScratchReset reset;
  Val v;
  if (!parse_list(v)) return fail(err(err_at_, err_what_));
  return v;
}

Result<Val> JsonParser::dict() {
  ScratchReset reset;
  Val v;
  if (!parse_dict(v)) return fail(err(err_at_, err_what_));
  return v;
}

Result<Val> Val::from_json(std::string_view text) {
  ScratchReset reset;
  JsonParser p(text);
  Val v;
  if (!p.parse_value(v)) return fail(p.err(p.err_at_, p.err_what_));
  p.skip_ws();
  if (p.pos_ != text.size()) return fail(error::Kind::Corruption, "JSON: unexpected trailing characters");
  return v;
}

// ---------------------------------------------------------------------------
// Writer

namespace {

const char kHex[] = "0123456789abcdef";

// The most bytes one input byte can become in a string literal: a control
// byte or an ill-formed byte gives six (\u001f, \ufffd); a character above
// U+FFFF gives twelve from four.
constexpr size_t kStrGrowth = 6;

// The two-character escape of a byte ('n' for a line feed ...), or 0 when
// it needs the \u form or none.
inline char short_escape(unsigned char c) noexcept {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return 0;
  }
}

inline char* put_u_escape(char* d, uint32_t unit) noexcept {
  d[0] = '\\';
  d[1] = 'u';
  d[2] = kHex[(unit >> 12) & 0xF];
  d[3] = kHex[(unit >> 8) & 0xF];
  d[4] = kHex[(unit >> 4) & 0xF];
  d[5] = kHex[unit & 0xF];
  return d + 6;
}

// A run of well-formed non-ASCII characters.
char* put_non_ascii(char* d, std::string_view run, bool ascii_only) noexcept {
  if (!ascii_only) {
    std::memcpy(d, run.data(), run.size());
    return d + run.size();
  }
  size_t i = 0;
  while (i < run.size()) {
    uint32_t cp = 0xFFFD;
    size_t len = utf8::decode(run, i, &cp);
    i += len ? len : 1;  // len is never 0 for a well-formed run
    if (cp >= 0x10000) {
      cp -= 0x10000;
      d = put_u_escape(d, 0xD800 + (cp >> 10));
      d = put_u_escape(d, 0xDC00 + (cp & 0x3FF));
    } else {
      d = put_u_escape(d, cp);
    }
  }
  return d;
}

// Bytes that end a plain run: bit 0 in every mode, bit 1 with ASCII only.
constexpr auto kStopByte = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool stop = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    t[c] = static_cast<uint8_t>((stop ? 1 : 0) | (stop || c == 0x7F ? 2 : 0));
  }
  return t;
}();

// Writes the escaped content of s (no quotes) at d, which has room for
// kStrGrowth * s.size() bytes; returns the end.
char* put_str_body(char* d, std::string_view s, bool ascii_only) {
  const char* p = s.data();
  size_t n = s.size();
  size_t i = 0;
  for (;;) {
    // Plain bytes (0x20..0x7E, 0x7F too unless ASCII only, other than the
    // quote and the backslash) are copied eight at a time; a word is stored
    // whole before it is checked, which the room allows.
    if constexpr (kLittle) {
      while (i + 8 <= n) {
        uint64_t w = load8(p + i);
        std::memcpy(d, &w, 8);
        uint64_t m = match_below(w, 0x20) | match_byte(w, '"') | match_byte(w, '\\') | (w & kHighs);
        if (ascii_only) m |= match_byte(w, 0x7F);
        if (m) {
          size_t k = static_cast<size_t>(std::countr_zero(m)) / 8;
          i += k;
          d += k;
          goto special;
        }
        i += 8;
        d += 8;
      }
    }
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(p[i]);
      if (kStopByte[c] & (ascii_only ? 2 : 1)) goto special;
      *d++ = static_cast<char>(c);
      ++i;
    }
    break;
  special:
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      // A run of non-ASCII bytes. Bytes that are not UTF-8 (outside a Str's
      // contract) become U+FFFD, so the output always reads back.
      size_t j = i + 1;
      while (j < n && static_cast<unsigned char>(p[j]) >= 0x80) ++j;
      std::string_view run(p + i, j - i);
      if (utf8::valid(run))
        d = put_non_ascii(d, run, ascii_only);
      else
        d = put_non_ascii(d, utf8::lossy(run), ascii_only);  // 3 bytes per ill-formed byte at most
      i = j;
      continue;
    }
    ++i;
    const char esc = short_escape(c);
    if (esc == 0) {
      d = put_u_escape(d, c);  // other controls and DEL
      continue;
    }
    d[0] = '\\';
    d[1] = esc;
    d += 2;
  }
  return d;
}

// Writes the escaped content of s (no quotes) at d, which has room for
// kStrGrowth * s.size() bytes, taking every byte above 0x7F as it is; returns
// the end. Sets `high` when s has such bytes: the caller then checks that s
// is UTF-8 (or writes it again by put_str_body).
char* put_utf8_body(char* d, std::string_view s, bool& high) {
  const char* p = s.data();
  size_t n = s.size();
  size_t i = 0;
  unsigned hi = 0;
  for (;;) {
#if defined(__SSE2__)
    // Sixteen plain bytes at a time; a block is stored whole before it is
    // checked, which the room allows.
    const __m128i ctl_max = _mm_set1_epi8(0x1F);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i bslash = _mm_set1_epi8('\\');
    while (i + 16 <= n) {
      __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), w);
      __m128i ctl = _mm_cmpeq_epi8(_mm_max_epu8(w, ctl_max), ctl_max);  // bytes below 0x20
      __m128i stop = _mm_or_si128(ctl, _mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, bslash)));
      unsigned m = static_cast<unsigned>(_mm_movemask_epi8(stop));
      hi |= static_cast<unsigned>(_mm_movemask_epi8(w));
      if (m) {
        unsigned k = static_cast<unsigned>(std::countr_zero(m));
        i += k;
        d += k;
        goto special;
      }
      i += 16;
      d += 16;
    }
#endif
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(p[i]);
      if (c < 0x20 || c == '"' || c == '\\') goto special;
      hi |= c;
      *d++ = static_cast<char>(c);
      ++i;
    }
    break;
  special:
    unsigned char c = static_cast<unsigned char>(p[i++]);
    const char esc = short_escape(c);
    if (esc == 0) {
      d = put_u_escape(d, c);  // other controls
      continue;
    }
    d[0] = '\\';
    d[1] = esc;
    d += 2;
  }
  if (hi & 0x80) high = true;
  return d;
}

// Output straight into the string's buffer: the string is grown ahead (by
// doubling, without clearing the new part) and cut to the written length at
// the end, so the hot paths are plain stores instead of calls into the
// library per piece.
class Sink {
 public:
  explicit Sink(std::string& s) : s_(s), mark_(s.size()) {
    d_ = s.data() + s.size();
    end_ = d_;
  }
  ~Sink() { s_.resize(used()); }

  // Room for n more bytes; returns where to write them.
  char* room(size_t n) {
    if (static_cast<size_t>(end_ - d_) < n) [[unlikely]]
      grow(n);
    return d_;
  }
  void done(char* end) { d_ = end; }
  void put(char c) {
    room(1);
    *d_++ = c;
  }
  void put(const char* p, size_t n) {
    std::memcpy(room(n), p, n);
    d_ += n;
  }
  size_t used() const { return static_cast<size_t>(d_ - s_.data()); }
  void rewind(size_t to) { d_ = s_.data() + to; }
  void discard() { rewind(mark_); }

 private:
  [[gnu::noinline]] void grow(size_t n) {
    size_t u = used();
    // Room the string already holds comes first: a caller that reserved
    // ahead, or writes many short literals in turn, is never copied.
    size_t want = u + n <= s_.capacity() ? s_.capacity() : std::max(s_.size() * 2, u + n + 256);
#if defined(__cpp_lib_string_resize_and_overwrite)
    // The new part is written before it is read; clearing it would cost a
    // pass over the whole output.
    s_.resize_and_overwrite(want, [](char*, size_t k) { return k; });
#else
    s_.resize(want);
#endif
    d_ = s_.data() + u;
    end_ = s_.data() + s_.size();
  }

  std::string& s_;
  size_t mark_;
  char* d_;
  char* end_;
};

// One string literal. Long texts go in slices cut at character boundaries,
// so the room asked for stays small however long the text is.
void put_literal_with(Sink& out, std::string_view s, bool ascii_only, bool utf8_fast, bool& high) {
  constexpr size_t kSlice = 16384;
  auto body = [&](char* d, std::string_view part) {
    return utf8_fast ? put_utf8_body(d, part, high) : put_str_body(d, part, ascii_only);
  };
  if (s.size() <= kSlice) {
    char* d = out.room(kStrGrowth * s.size() + 2);
    *d++ = '"';
    d = body(d, s);
    *d++ = '"';
    out.done(d);
    return;
  }
  out.put('"');
  while (!s.empty()) {
    size_t cut = std::min(s.size(), kSlice);
    // Not inside a character: back off over at most three continuation
    // bytes (more of them cannot belong to one well-formed character).
    for (int k = 0; k < 3 && cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++k) --cut;
    char* d = out.room(kStrGrowth * cut);
    out.done(body(d, s.substr(0, cut)));
    s.remove_prefix(cut);
  }
  out.put('"');
}

void put_literal(Sink& out, std::string_view s, bool ascii_only) {
  bool high = false;
  if (ascii_only) {
    put_literal_with(out, s, true, false, high);
    return;
  }
  // Texts are UTF-8 by contract: copy them as they are and check after; one
  // that breaks the contract is written again with its faults replaced.
  size_t at = out.used();
  put_literal_with(out, s, false, true, high);
  if (high && !utf8::valid(s)) [[unlikely]] {
    out.rewind(at);
    put_literal_with(out, s, false, false, high);
  }
}

// Byte-wise key order (a prefix before its extensions). Keys mostly differ in
// their first byte, which is checked before any call.
inline bool key_less(const std::string& a, const std::string& b) noexcept {
  size_t n = std::min(a.size(), b.size());
  if (n == 0) return a.size() < b.size();
  auto x = static_cast<unsigned char>(a[0]), y = static_cast<unsigned char>(b[0]);
  if (x != y) return x < y;
  int c = std::memcmp(a.data(), b.data(), n);
  return c != 0 ? c < 0 : a.size() < b.size();
}

class JsonWriter {
 public:
  JsonWriter(Sink& out, bool sort_keys, bool ascii_only) : out_(out), sort_(sort_keys), ascii_(ascii_only) {}

  // False on the first value that cannot be written (Bytes).
  bool write(const Val& v) {
    switch (v.kind()) {
      case Kind::None: out_.put("null", 4); return true;
      case Kind::Bool:
        if (*v.if_bool())
          out_.put("true", 4);
        else
          out_.put("false", 5);
        return true;
      case Kind::Int: {
        char* d = out_.room(20);
        out_.done(std::to_chars(d, d + 20, *v.if_int()).ptr);
        return true;
      }
      case Kind::BigInt:
        scratch_.clear();
        v.if_bigint()->append_decimal(scratch_);
        out_.put(scratch_.data(), scratch_.size());
        return true;
      case Kind::Float: {
        double f = *v.if_float();
        if (std::isnan(f)) {
          out_.put("NaN", 3);
        } else if (std::isinf(f)) {
          if (f > 0)
            out_.put("Infinity", 8);
          else
            out_.put("-Infinity", 9);
        } else {
          scratch_.clear();
          append_py_float_repr(scratch_, f);
          out_.put(scratch_.data(), scratch_.size());
        }
        return true;
      }
      case Kind::Str: put_literal(out_, *v.if_str(), ascii_); return true;
      case Kind::Bytes: return false;
      case Kind::List: {
        const List& l = *v.if_list();
        out_.put('[');
        for (size_t i = 0; i < l.size() && i < kPrefetchAhead; ++i) prefetch_payload(l[i]);
        for (size_t i = 0; i < l.size(); ++i) {
          if (i + kPrefetchAhead < l.size()) prefetch_payload(l[i + kPrefetchAhead]);
          if (i) out_.put(',');
          if (!write(l[i])) return false;
        }
        out_.put(']');
        return true;
      }
      case Kind::Dict: return write_dict(*v.if_dict());
    }
    return true;
  }

 private:
  bool write_pair(const Pair& pr) {
    const std::string& k = pr.first;
    size_t n = k.size();
    if (n <= 32) {
      // Keys are mostly short and plain ASCII: copy and check in one pass.
      char* d = out_.room(kStrGrowth * n + 3);
      unsigned stop = 0;
      for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(k[i]);
        d[1 + i] = static_cast<char>(c);
        stop |= kStopByte[c];
      }
      if (!(stop & 2)) {
        d[0] = '"';
        d[n + 1] = '"';
        d[n + 2] = ':';
        out_.done(d + n + 3);
        return write(pr.second);
      }
    }
    put_literal(out_, k, ascii_);
    out_.put(':');
    return write(pr.second);
  }

  // A key's first eight bytes as a big-endian number (zeros after a short
  // key): different numbers order their keys; equal ones need the bytes.
  struct SortKey {
    uint64_t prefix;
    const Pair* pair;
  };
  static uint64_t key_prefix(const std::string& k) noexcept {
    size_t n = k.size();
    if (n >= 8) {
      uint64_t w = load8(k.data());
      if constexpr (kLittle) w = __builtin_bswap64(w);
      return w;
    }
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i) w |= uint64_t{static_cast<unsigned char>(k[i])} << (56 - 8 * i);
    return w;
  }
  static bool sort_less(const SortKey& a, const SortKey& b) noexcept {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return key_less(a.pair->first, b.pair->first);
  }

  bool write_dict(const Dict& d) {
    out_.put('{');
    size_t n = d.size();
    for (size_t i = 0; i < n && i < kPrefetchAhead; ++i) prefetch_payload(d[i].second);
    if (!sort_ || n < 2) {
      for (size_t i = 0; i < n; ++i) {
        if (i + kPrefetchAhead < n) prefetch_payload(d[i + kPrefetchAhead].second);
        if (i) out_.put(',');
        if (!write_pair(d[i])) return false;
      }
      out_.put('}');
      return true;
    }
    // Order (prefix, pair) entries, not pairs: on the stack for the usual
    // small dict; one already in order is left as it is.
    SortKey local[32];
    std::unique_ptr<SortKey[]> heap;
    SortKey* order = local;
    if (n > std::size(local)) {
      heap = std::make_unique<SortKey[]>(n);
      order = heap.get();
    }
    bool sorted = true;
    for (size_t i = 0; i < n; ++i) {
      order[i] = SortKey{key_prefix(d[i].first), &d[i]};
      if (i && sorted) sorted = !sort_less(order[i], order[i - 1]);
    }
    if (!sorted) {
      if (n <= std::size(local)) {
        for (size_t i = 1; i < n; ++i) {
          SortKey x = order[i];
          size_t j = i;
          for (; j > 0 && sort_less(x, order[j - 1]); --j) order[j] = order[j - 1];
          order[j] = x;
        }
      } else {
        std::sort(order, order + n, sort_less);
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (i + kPrefetchAhead < n) prefetch_payload(order[i + kPrefetchAhead].pair->second);
      if (i) out_.put(',');
      if (!write_pair(*order[i].pair)) return false;
    }
    out_.put('}');
    return true;
  }

  Sink& out_;
  bool sort_;
  bool ascii_;
  std::string scratch_;  // number texts
};

}  // namespace

void json_str_mode(std::string& out, std::string_view s, bool ascii_only) {
  Sink sink(out);
  put_literal(sink, s, ascii_only);
}

Result<void> Val::write_json(std::string& out, bool sort_keys, bool ascii_only) const {
  Sink sink(out);
  JsonWriter w(sink, sort_keys, ascii_only);
  if (!w.write(*this)) {
    sink.discard();  // no partial text
    return fail(error::Kind::Type, "Object of type bytes is not JSON serializable");
  }
  return {};
}

Result<std::string> Val::to_json() const {
  std::string out;
  ORV_TRY(write_json(out, true, false));
  return out;
}

Result<std::string> Val::to_json_unsorted() const {
  std::string out;
  ORV_TRY(write_json(out, false, false));
  return out;
}

}  // namespace orvdb::val
