#include "engine/value/valcodec.h"

#include <gmp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <variant>

#include "engine/value/codec.h"
#include "engine/value/utf8.h"
#include "engine/value/val_prefetch.h"
#include "engine/value/varint.h"

namespace orvdb::valcodec {

namespace {

using val::Val;

enum Tag : uint8_t { kNone, kFalse, kTrue, kInt, kBig, kFloat, kStr, kBytes, kList, kDict };

// Dicts with more entries than this check duplicate keys through a hash set.
constexpr uint64_t kLinearKeyScan = 16;

error::Error corrupt(std::string_view what) {
  std::string m = "value codec: ";
  m += what;
  return error::Error::corruption(std::move(m));
}

// Most counts and many integers take one byte: no call for those.
inline void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  if (v < 0x80)
    out.push_back(static_cast<uint8_t>(v));
  else
    nat::put_vu64(out, v);
}

inline uint64_t zigzag(int64_t n) { return (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63); }

void put_big(std::vector<uint8_t>& out, const big::BigInt& b) {
  if (b.fits_i64()) {
    int64_t n = b.to_i64();
    out.push_back(kInt);
    put_varint(out, zigzag(n));
    return;
  }
  out.push_back(kBig);
  out.push_back(b.sign() < 0 ? 1 : 0);
  size_t n = (b.bit_length() + 7) / 8;
  nat::put_vu64(out, n);
  size_t start = out.size();
  out.resize(start + n);
  size_t written = 0;
  mpz_export(out.data() + start, &written, -1, 1, 0, 0, b.get());
}

// Output straight into the vector's storage: grown ahead by doubling and
// cut to the written length at the end, so each value is a few plain stores
// instead of a capacity check per byte.
class Sink {
 public:
  explicit Sink(std::vector<uint8_t>& v) : v_(v), used_(v.size()) {}
  ~Sink() { v_.resize(used_); }

  // Inlined in every writer of put(): a call per value costs more than
  // the check (the compiler's own choice flips with the rest of the file).
  [[gnu::always_inline]] uint8_t* room(size_t n) {
    if (v_.size() - used_ < n) [[unlikely]]
      v_.resize(std::max(v_.size() * 2, used_ + n + 256));
    return v_.data() + used_;
  }
  void done(uint8_t* end) { used_ = static_cast<size_t>(end - v_.data()); }
  // The vector holding exactly the bytes written so far, for writers that
  // append to it themselves; resync() takes their bytes in.
  std::vector<uint8_t>& exact() {
    v_.resize(used_);
    return v_;
  }
  void resync() { used_ = v_.size(); }

 private:
  std::vector<uint8_t>& v_;
  size_t used_;
};

// Room: a tag and a varint.
constexpr size_t kHead = 11;

inline uint8_t* put_var(uint8_t* d, uint64_t v) {
  while (v >= 0x80) {
    *d++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *d++ = static_cast<uint8_t>(v);
  return d;
}

// Copies n bytes; keys and most short texts without a call into the library
// (two overlapping words, never a byte outside either range).
inline void copy_bytes(uint8_t* d, const uint8_t* s, size_t n) {
  if (n > 16) {
    std::memcpy(d, s, n);
  } else if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];  // an empty vector may have no storage
  }
}

// A varint length and the bytes.
inline uint8_t* put_sized(uint8_t* d, const void* p, size_t n) {
  d = put_var(d, n);
  copy_bytes(d, static_cast<const uint8_t*>(p), n);
  return d + n;
}

inline void put_tagged(Sink& out, uint8_t tag, const void* p, size_t n) {
  uint8_t* d = out.room(kHead + n);
  *d++ = tag;
  out.done(put_sized(d, p, n));
}

void put(const Val& v, Sink& out) {
  switch (v.kind()) {
    case val::Kind::None: {
      uint8_t* d = out.room(1);
      *d = kNone;
      out.done(d + 1);
      return;
    }
    case val::Kind::Bool: {
      uint8_t* d = out.room(1);
      *d = *v.if_bool() ? kTrue : kFalse;
      out.done(d + 1);
      return;
    }
    case val::Kind::Int: {
      uint8_t* d = out.room(kHead);
      *d++ = kInt;
      out.done(put_var(d, zigzag(*v.if_int())));
      return;
    }
    case val::Kind::BigInt:
      put_big(out.exact(), *v.if_bigint());
      out.resync();
      return;
    case val::Kind::Float: {
      uint64_t bits;
      std::memcpy(&bits, v.if_float(), 8);
      uint8_t* d = out.room(9);
      d[0] = kFloat;
      for (int i = 0; i < 8; ++i) d[1 + i] = static_cast<uint8_t>(bits >> (8 * i));
      out.done(d + 9);
      return;
    }
    case val::Kind::Str: {
      const std::string& s = *v.if_str();
      put_tagged(out, kStr, s.data(), s.size());
      return;
    }
    case val::Kind::Bytes: {
      const val::Bytes& b = *v.if_bytes();
      put_tagged(out, kBytes, b.data(), b.size());
      return;
    }
    case val::Kind::List: {
      const val::List& l = *v.if_list();
      uint8_t* d = out.room(kHead);
      *d++ = kList;
      out.done(put_var(d, l.size()));
      for (size_t i = 0; i < l.size() && i < val::kPrefetchAhead; ++i) val::prefetch_payload(l[i]);
      for (size_t i = 0; i < l.size(); ++i) {
        if (i + val::kPrefetchAhead < l.size()) val::prefetch_payload(l[i + val::kPrefetchAhead]);
        put(l[i], out);
      }
      return;
    }
    case val::Kind::Dict: {
      const val::Dict& dict = *v.if_dict();
      uint8_t* d = out.room(kHead);
      *d++ = kDict;
      out.done(put_var(d, dict.size()));
      size_t n = dict.size();
      for (size_t i = 0; i < n && i < val::kPrefetchAhead; ++i) val::prefetch_payload(dict[i].second);
      for (size_t i = 0; i < n; ++i) {
        if (i + val::kPrefetchAhead < n) val::prefetch_payload(dict[i + val::kPrefetchAhead].second);
        const auto& [k, e] = dict[i];
        out.done(put_sized(out.room(kHead + k.size()), k.data(), k.size()));  // a key has no tag
        put(e, out);
      }
      return;
    }
  }
}

// Whether the bytes form valid UTF-8; pure ASCII (most keys and many texts)
// is settled without decoding.
bool valid_text(std::span<const uint8_t> b) noexcept {
  const uint8_t* p = b.data();
  size_t n = b.size(), i = 0;
  // The full check starts at the first byte above 0x7F: the ASCII before it
  // is valid whatever follows.
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  if (i == n) return true;
  return utf8::valid(std::string_view(reinterpret_cast<const char*>(p + i), n - i));
}

struct KeyHash {
  size_t operator()(std::string_view k) const noexcept { return val::keyed_hash(k.data(), k.size()); }
};

// Builds a value into `out`, which holds None: None needs no destruction,
// and assigning would go through the variant's table. A payload is built
// straight into the variant: Val's constructors take it by value, which
// costs one more move of it (a call for a text).
template <class T>
inline void build(Val& out, T&& x) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string_view>) {
    std::construct_at(&out.repr(), std::in_place_type<std::string>, x);
  } else {
    std::construct_at(&out.repr(), std::in_place_type<U>, std::forward<T>(x));
  }
}

// Containers reserve at most this many elements up front and grow from
// there: a declared count is only bounded by the bytes left, and a chain of
// nested containers that each claim the rest of the input must not reserve
// that much at every level.
constexpr uint64_t kReserveLimit = 64;

// One decode run. The readers return false after recording the error;
// `out` is None on entry and is built in place.
class Decoder {
 public:
  Decoder(std::span<const uint8_t> in, size_t pos) noexcept : in_(in), pos_(pos) {}

  bool value(Val& out, uint32_t depth);
  size_t pos() const noexcept { return pos_; }
  error::Error take_error() { return std::move(*err_); }

  bool varint(uint64_t& v, const char* label) {
    if (pos_ < in_.size() && in_[pos_] < 0x80) {
      v = in_[pos_++];
      return true;
    }
    // Two bytes (texts of 128 bytes to 16 KiB) without a Result.
    if (in_.size() - pos_ >= 2 && in_[pos_ + 1] < 0x80) {
      v = (in_[pos_] & 0x7Fu) | (uint64_t{in_[pos_ + 1]} << 7);
      pos_ += 2;
      return true;
    }
    auto r = read_vu64(in_, pos_, label);
    if (!r) {
      err_.emplace(std::move(r).error());
      return false;
    }
    v = *r;
    return true;
  }
  // A byte count or an element count (each element takes at least one
  // byte); both are bounded by the bytes left.
  bool count(uint64_t& n) {
    if (!varint(n, "length")) return false;
    if (n > in_.size() - pos_) return fail_with("length beyond the end of the input");
    return true;
  }
  bool bytes(std::span<const uint8_t>& b) {
    uint64_t n;
    if (!count(n)) return false;
    b = in_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }
  // A view into the input, which outlives the run.
  bool text(std::string_view& s) {
    std::span<const uint8_t> b;
    if (!bytes(b)) return false;
    if (!valid_text(b)) return fail_with("invalid UTF-8");
    s = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
  }

 private:
  bool value_rare(Val& out, uint32_t depth);
  bool list(Val& out, uint32_t depth);
  bool dict(Val& out, uint32_t depth);
  bool bigint(Val& out);

  bool fail_with(std::string_view what) {
    err_.emplace(corrupt(what));
    return false;
  }

  std::span<const uint8_t> in_;
  size_t pos_;
  std::optional<error::Error> err_;
};

// The common tags are read here, inlined into the container loops; the rest
// in value_rare.
inline bool Decoder::value(Val& out, uint32_t depth) {
  if (pos_ >= in_.size()) return fail_with("value truncated");
  uint8_t tag = in_[pos_];
  switch (tag) {
    case kNone:
      ++pos_;
      return true;
    case kFalse:
    case kTrue:
      ++pos_;
      build(out, tag == kTrue);
      return true;
    case kInt: {
      ++pos_;
      uint64_t z;
      if (!varint(z, "integer")) return false;
      build(out, static_cast<int64_t>((z >> 1) ^ (0 - (z & 1))));
      return true;
    }
    case kStr: {
      ++pos_;
      std::string_view s;
      if (!text(s)) return false;
      build(out, s);
      return true;
    }
    default:
      return value_rare(out, depth);
  }
}

bool Decoder::value_rare(Val& out, uint32_t depth) {
  uint8_t tag = in_[pos_++];
  switch (tag) {
    case kBig:
      return bigint(out);
    case kFloat: {
      if (in_.size() - pos_ < 8) return fail_with("float truncated");
      uint64_t bits = 0;
      for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(in_[pos_ + i]) << (8 * i);
      pos_ += 8;
      double f;
      std::memcpy(&f, &bits, 8);
      build(out, f);
      return true;
    }
    case kBytes: {
      std::span<const uint8_t> b;
      if (!bytes(b)) return false;
      build(out, val::Bytes(b.begin(), b.end()));
      return true;
    }
    case kList:
    case kDict:
      if (depth >= kMaxDepth) return fail_with("nested deeper than the limit");
      return tag == kList ? list(out, depth) : dict(out, depth);
    default:
      return fail_with("unknown tag " + std::to_string(tag));
  }
}

bool Decoder::bigint(Val& out) {
  if (pos_ >= in_.size()) return fail_with("integer truncated");
  uint8_t sign = in_[pos_++];
  if (sign > 1) return fail_with("invalid sign of a big integer");
  std::span<const uint8_t> mag;
  if (!bytes(mag)) return false;
  if (mag.empty() || mag.back() == 0) return fail_with("big integer magnitude not canonical");
  big::BigInt b;
  mpz_import(b.get(), mag.size(), -1, 1, 0, 0, mag.data());
  if (sign) b = -b;
  if (b.fits_i64()) return fail_with("big integer within the i64 range (not canonical)");
  out = Val::from_bigint(std::move(b));
  return true;
}

bool Decoder::list(Val& out, uint32_t depth) {
  uint64_t n;
  if (!count(n)) return false;
  val::List l;
  l.reserve(static_cast<size_t>(std::min(n, kReserveLimit)));
  for (uint64_t i = 0; i < n; ++i) {
    // l does not change while its last element is decoded.
    if (!value(l.emplace_back(), depth + 1)) return false;
  }
  build(out, std::move(l));
  return true;
}

bool Decoder::dict(Val& out, uint32_t depth) {
  uint64_t n;
  if (!count(n)) return false;
  val::Dict d;
  d.reserve(static_cast<size_t>(std::min(n, kReserveLimit)));
  // Keys are views into the input; small dicts scan the keys read so far.
  std::optional<std::unordered_set<std::string_view, KeyHash>> seen;
  if (n > kLinearKeyScan) seen.emplace();
  uint64_t signatures = 0;
  for (uint64_t i = 0; i < n; ++i) {
    std::string_view key;
    if (!text(key)) return false;
    bool dup = false;
    if (seen) {
      dup = !seen->insert(key).second;
    } else {
      // Two bits from length, first and last byte tell the keys of a record
      // apart: scan only when a key with both bits set may have come before.
      uint32_t h = static_cast<uint32_t>(key.size()) * 0x9E3779B1u;
      if (!key.empty())
        h ^= static_cast<uint8_t>(key.front()) * 0x85EBCA77u ^ static_cast<uint8_t>(key.back()) * 0xC2B2AE3Du;
      h ^= h >> 15;
      uint64_t bit = (uint64_t{1} << (h & 63)) | (uint64_t{1} << ((h >> 6) & 63));
      if ((signatures & bit) == bit) {
        for (const auto& e : d) {
          if (e.first == key) {
            dup = true;
            break;
          }
        }
      }
      signatures |= bit;
    }
    if (dup) return fail_with("duplicate map key " + codec::quoted_literal(key));
    d.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
    if (!value(d.back().second, depth + 1)) return false;
  }
  build(out, std::move(d));
  return true;
}

}  // namespace

void encode(const Val& v, std::vector<uint8_t>& out) {
  Sink sink(out);
  put(v, sink);
}

std::vector<uint8_t> encode(const Val& v) {
  std::vector<uint8_t> out;
  encode(v, out);
  return out;
}

namespace {

// Walks one value; false on malformed input or once `left` is used up
// (`over` tells which).
bool skip_counted(std::span<const uint8_t> in, size_t& pos, uint32_t depth, uint64_t& left, bool& over) {
  if (depth > kMaxDepth || pos >= in.size()) return false;
  if (left == 0) {
    over = true;
    return false;
  }
  --left;
  const uint8_t tag = in[pos++];
  auto length = [&](uint64_t& n) {
    auto r = read_vu64(in, pos, "length");
    if (!r) return false;
    n = *r;
    return true;
  };
  auto skip = [&](uint64_t n) {
    if (n > in.size() - pos) return false;
    pos += static_cast<size_t>(n);
    return true;
  };
  uint64_t n = 0;
  switch (tag) {
    case 0:
    case 1:
    case 2:
      return true;
    case 3:
      return static_cast<bool>(read_vu64(in, pos, "integer"));
    case 4:
      return skip(1) && length(n) && skip(n);
    case 5:
      return skip(8);
    case 6:
    case 7:
      return length(n) && skip(n);
    case 8:
      if (!length(n)) return false;
      for (uint64_t i = 0; i < n; ++i)
        if (!skip_counted(in, pos, depth + 1, left, over)) return false;
      return true;
    case 9:
      if (!length(n)) return false;
      for (uint64_t i = 0; i < n; ++i) {
        uint64_t k = 0;
        if (!length(k) || !skip(k) || !skip_counted(in, pos, depth + 1, left, over)) return false;
      }
      return true;
    default:
      return false;
  }
}

}  // namespace

bool more_values_than(std::span<const uint8_t> in, size_t pos, uint64_t limit) {
  uint64_t left = limit;
  bool over = false;
  (void)skip_counted(in, pos, 0, left, over);
  return over;
}

Result<uint64_t> read_vu64(std::span<const uint8_t> in, size_t& pos, const char* label) {
  size_t p = pos;
  uint64_t v = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (p >= in.size()) return fail(corrupt(std::string(label) + " truncated"));
    uint8_t b = in[p++];
    if (i == 9) {
      // The tenth byte carries bit 63 only and must end the varint.
      if (b > 1) return fail(corrupt(std::string(label) + " too large"));
      v |= static_cast<uint64_t>(b) << 63;
      break;
    }
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) break;
  }
  pos = p;
  return v;
}

Result<std::span<const uint8_t>> take_bytes(std::span<const uint8_t> in, size_t& pos) {
  Decoder d(in, pos);
  std::span<const uint8_t> b;
  if (!d.bytes(b)) return fail(d.take_error());
  pos = d.pos();
  return b;
}

Result<std::string> take_str(std::span<const uint8_t> in, size_t& pos) {
  Decoder d(in, pos);
  std::string_view s;
  if (!d.text(s)) return fail(d.take_error());
  pos = d.pos();
  return std::string(s);
}

Result<Val> decode_at(std::span<const uint8_t> in, size_t& pos, uint32_t depth) {
  Decoder d(in, pos);
  Val v;
  if (!d.value(v, depth)) return fail(d.take_error());
  pos = d.pos();
  return v;
}

Result<Val> decode_all(std::span<const uint8_t> in) {
  size_t pos = 0;
  ORV_ASSIGN(Val v, decode_at(in, pos, 0));
  if (pos != in.size()) return fail(corrupt("trailing bytes"));
  return v;
}

}  // namespace orvdb::valcodec
