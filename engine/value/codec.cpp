/*
 * Turns values into the untagged bytes of record fields and back, and can also step over or
 * measure stored bytes. Encoding goes from encode_value, which replaces an enum label by its code,
 * to encode_raw, which coerces and checks the value for its type before appending. Decoding runs
 * the other way: decode_raw builds the value and enum_from_raw maps it to a label. Since the bytes
 * carry no type, the reader has to pass the same type that was used for writing. Failures travel
 * as Result errors, and the anonymous helpers hold the coercion rules shared by the types.
 */
#include "engine/value/codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "engine/value/coerce.h"
#include "engine/value/utf8.h"
#include "engine/value/varint.h"

namespace orvdb::codec {

namespace {

using error::Kind;
using val::Val;

// Indexed by type code. Slot 0 is null because no type has code 0, so it must not be compared or
// printed.
constexpr const char* kNames[16] = {nullptr, "u8",  "u16", "u32",  "u64",     "i8",     "i16",  "i32",
                                    "i64",   "f32", "f64", "bool", "varuint", "varint", "utf8", "bytes"};
// Indexed like kNames. A width of 0 marks a variable-length type, and the decode, skip and extent
// functions branch on that; Bool counts as fixed with one byte.
constexpr uint8_t kWidths[16] = {0, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 1, 0, 0, 0, 0};

// Largest integer count that encode_bytes expands into zero bytes, inclusive. It bounds the output
// that one small number can ask for.
constexpr uint64_t kMaxZeroBytes = uint64_t{1} << 30;

// Guards the indexing of kNames and kWidths, as a TypeCode can be built from a cast number outside
// 1 to 15.
bool valid_code(uint8_t c) noexcept { return c >= 1 && c <= 15; }

error::Error corrupt(const char* m) { return error::Error::corruption(m); }

error::Error bad_type_code(TypeCode t) {
  return error::Error::corruption("unknown field type code " + std::to_string(static_cast<unsigned>(t.code)));
}

// Python's int() refusal for the integer types and enum codes.
error::Error int_type_error(const Val& x) {
  return error::Error::type("int() argument must be a string or a number, not " + x.py_repr());
}

// The integer of a Bool, Int or BigInt as a 128-bit value, when it fits.
// Every fixed-width range lies inside it.
bool int128_of(const Val& x, __int128& out, bool& is_integer) {
  // A false return with is_integer still true means an integer too large for 64 bits; out is then
  // left unwritten and must not be read.
  is_integer = true;
  switch (x.kind()) {
    case val::Kind::Bool:
      out = *x.if_bool() ? 1 : 0;
      return true;
    case val::Kind::Int:
      out = *x.if_int();
      return true;
    // A BigInt below -2^63 or from 2^64 on returns false. Such a value is outside all of the
    // fixed-width ranges, so callers can treat it as not fitting.
    case val::Kind::BigInt: {
      const big::BigInt& b = *x.if_bigint();
      if (b.fits_i64()) {
        out = b.to_i64();
        return true;
      }
      if (b.fits_u64()) {
        out = static_cast<__int128>(b.to_u64());
        return true;
      }
      return false;
    }
    default:
      is_integer = false;
      return false;
  }
}

// Inclusive bounds. They are 128 bits wide so that 2^64 - 1 and -2^63 can be compared in one
// signed type.
struct Range {
  __int128 lo, hi;
};

// Expects an integer type; the default branch stands for I64.
Range int_range(TypeCode t) {
  switch (t) {
    case TypeCode::U8: return {0, 0xFF};
    case TypeCode::U16: return {0, 0xFFFF};
    case TypeCode::U32: return {0, 0xFFFFFFFF};
    case TypeCode::U64: return {0, static_cast<__int128>(UINT64_MAX)};
    case TypeCode::I8: return {INT8_MIN, INT8_MAX};
    case TypeCode::I16: return {INT16_MIN, INT16_MAX};
    case TypeCode::I32: return {INT32_MIN, INT32_MAX};
    default: return {INT64_MIN, INT64_MAX};
  }
}

// Appends the low width bytes, lowest first; width may be at most 8, the size of b. A negative
// number arrives in two's complement, so -2 with width 2 gives fe ff.
void put_le(std::vector<uint8_t>& out, unsigned __int128 v, size_t width) {
  uint8_t b[8];
  for (size_t i = 0; i < width; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  out.insert(out.end(), b, b + width);
}

// Reads width bytes, at most 8, which the caller has already checked to be present. The result is
// zero-extended; decode_raw restores the sign by casting to the narrow type.
uint64_t get_le(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Nearest double of a big integer, ties to even (GMP's own conversion
// truncates). Infinite when the magnitude is beyond the double range.
double big_to_double(const big::BigInt& b) {
  size_t bits = b.bit_length();
  // Up to 63 bits the value fits int64_t, and the cast does the rounding itself.
  if (bits <= 63) return static_cast<double>(b.to_i64());
  // More than 1025 bits is at least 2^1025. Values of 1024 or 1025 bits go on, because some of
  // 1024 bits are finite and ldexp yields infinity for the rest.
  if (bits > 1025) return b.sign() < 0 ? -HUGE_VAL : HUGE_VAL;
  unsigned drop = static_cast<unsigned>(bits - 54);
  big::BigInt a = b.abs();
  uint64_t m = a.shr(drop).to_u64();  // 54 bits: 53 kept plus the rounding bit
  // The index of the lowest set bit tells whether a nonzero bit was shifted out. Without it, a
  // value just above half-way would be taken for a tie.
  bool sticky = mpz_scan1(a.get(), 0) < drop;
  // For (2^53 + 1) * 2^20, drop is 20, m is 2^53 + 1 and sticky is false; r is 2^52, even, so it
  // stays and the result is 2^73. With 2^53 + 3, r is odd and goes up by one.
  uint64_t r = m >> 1;
  if ((m & 1) && (sticky || (r & 1))) ++r;
  // Rounding up may carry r to 2^53, which a double still holds exactly. The exponent is drop + 1
  // because r also lost the rounding bit.
  double d = std::ldexp(static_cast<double>(r), static_cast<int>(drop + 1));
  return b.sign() < 0 ? -d : d;
}

// The varuint/varint payload: an unsigned or zigzag LEB128 of an integer.
Result<void> encode_varint(TypeCode t, const Val& x, std::vector<uint8_t>& out) {
  // Has a value only when is_small is set. Int and Bool take this path directly; a coerced value
  // joins it if it fits int64_t, and otherwise stays in big.
  int64_t small;
  bool is_small = false;
  if (const int64_t* i = x.if_int()) {
    small = *i, is_small = true;
  } else if (const bool* b = x.if_bool()) {
    small = *b, is_small = true;
  }
  std::optional<big::BigInt> big;
  if (!is_small) {
    big = int_like(x);
    if (!big) return fail(int_type_error(x));
    if (big->fits_i64()) small = big->to_i64(), is_small = true;
  }
  if (t == TypeCode::VarUint) {
    // The sign is tested after coercion, so the text "-7" is refused like the number -7.
    if (is_small ? small < 0 : big->sign() < 0) return fail(Kind::Value, "varuint expects n>=0");
    if (is_small)
      nat::put_vu64(out, static_cast<uint64_t>(small));
    else
      nat::put_vu_big(out, *big);
    return {};
  }
  // Zigzag interleaves the signs so that small magnitudes stay short: -1 becomes 1, 1 becomes 2,
  // and INT64_MIN becomes 2^64 - 1. The shift is done unsigned, and small >> 63 is all ones for a
  // negative number.
  if (is_small)
    nat::put_vu64(out, (static_cast<uint64_t>(small) << 1) ^ static_cast<uint64_t>(small >> 63));
  else
    nat::put_vi_big(out, *big);
  return {};
}

// Writes the byte count as a varint, then the bytes. An empty payload is the single byte 00, and a
// count of 300 takes the two bytes ac 02.
void put_payload(std::vector<uint8_t>& out, const void* p, size_t n) {
  nat::put_vu64(out, n);
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

// Python's bytes() of a value.
Result<void> encode_bytes(const FieldDef& f, const Val& x, std::vector<uint8_t>& out) {
  switch (x.kind()) {
    case val::Kind::Bytes: {
      const val::Bytes& b = *x.if_bytes();
      put_payload(out, b.data(), b.size());
      return {};
    }
    case val::Kind::Str:
      return fail(Kind::Type, "string argument without an encoding");
    case val::Kind::List: {
      const val::List& l = *x.if_list();
      // Elements are collected here first, so an unsuitable one late in the list leaves out
      // unchanged.
      std::vector<uint8_t> buf;
      ORV_TRY(reserve(buf, l.size()));
      for (const Val& e : l) {
        __int128 n;
        bool is_int;
        // Floats fail here even when whole, such as 1.0, while a Bool counts as 0 or 1.
        if (!int128_of(e, n, is_int) || n < 0 || n > 255) return fail(Kind::Value, "bytes must be in range(0, 256)");
        buf.push_back(static_cast<uint8_t>(n));
      }
      put_payload(out, buf.data(), buf.size());
      return {};
    }
    case val::Kind::Bool:
    case val::Kind::Int:
    case val::Kind::BigInt: {
      __int128 n = 0;
      bool is_int;
      bool fits = int128_of(x, n, is_int);
      // When the number does not fit, n says nothing about it. Only a BigInt can get that far, so
      // its own sign decides.
      bool negative = fits ? n < 0 : x.if_bigint()->sign() < 0;
      if (negative) return fail(Kind::Value, "negative count");
      if (!fits || n > static_cast<__int128>(kMaxZeroBytes))
        return fail(Kind::Value, f.name + ": bytes(" + x.py_repr() + ") exceeds the limit of " +
                                     std::to_string(kMaxZeroBytes) + " zero bytes for an integer count");
      size_t count = static_cast<size_t>(n);
      // Ten bytes are the most a 64-bit count needs as a varint (64 bits in groups of 7).
      // Reserving count and prefix together reports a lack of memory before anything is appended.
      ORV_TRY(reserve(out, count + 10));
      nat::put_vu64(out, count);
      out.resize(out.size() + count, 0);
      return {};
    }
    default:
      return fail(Kind::Type, "cannot convert " + x.py_repr() + " to bytes");
  }
}

// "{name}: {repr} does not fit into {type}", naming the type written.
error::Error fit_error(const FieldDef& f, TypeCode t, const Val& x) {
  return error::Error::value(f.name + ": " + x.py_repr() + " does not fit into " + t.name());
}

// Python's float() of a number, for a value written as type t.
Result<double> float_as(const FieldDef& f, TypeCode t, const Val& x) {
  switch (x.kind()) {
    case val::Kind::Bool:
      return *x.if_bool() ? 1.0 : 0.0;
    case val::Kind::Int:
      return static_cast<double>(*x.if_int());
    case val::Kind::BigInt: {
      double d = big_to_double(*x.if_bigint());
      // An infinity here comes from the conversion and is an error. An infinite Float is a value
      // in its own right and passes through below.
      if (std::isinf(d)) return fail(Kind::Value, f.name + ": int too large to convert to float");
      return d;
    }
    case val::Kind::Float:
      return *x.if_float();
    default:
      return fail(fit_error(f, t, x));
  }
}

// Moves pos past a LEB128 varint of any length.
Result<void> skip_varint(std::span<const uint8_t> in, size_t& pos) {
  // A set top bit means that more bytes follow. pos moves only once the last byte is found, and no
  // limit on length or magnitude applies.
  for (size_t p = pos; p < in.size(); ++p) {
    if (!(in[p] & 0x80)) {
      pos = p + 1;
      return {};
    }
  }
  return fail(corrupt("Varuint ends prematurely"));
}

// The byte count of a text or byte string; a count of 2^64 or more becomes
// the largest machine value.
Result<size_t> get_count(std::span<const uint8_t> in, size_t& pos) {
  ORV_ASSIGN(nat::Nat n, nat::get_vu(in, pos));
  // The saturated count is larger than what remains of the record, so the bounds test in skip_raw
  // rejects it.
  if (n.is_big()) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(n.small());
}

}  // namespace

// ---- type names ------------------------------------------------------------

std::optional<TypeCode> TypeCode::from_name(std::string_view name) noexcept {
  // Starts at 1 because slot 0 of kNames is a null pointer.
  for (uint8_t c = 1; c <= 15; ++c)
    if (name == kNames[c]) return TypeCode(static_cast<Code>(c));
  return std::nullopt;
}

std::optional<TypeCode> TypeCode::from_code(uint8_t b) noexcept {
  if (!valid_code(b)) return std::nullopt;
  return TypeCode(static_cast<Code>(b));
}

const char* TypeCode::name() const noexcept { return valid_code(code) ? kNames[code] : "?"; }

size_t TypeCode::fixed_width() const noexcept { return valid_code(code) ? kWidths[code] : 0; }

// ---- coercions -------------------------------------------------------------

error::Error value_error_fit(const FieldDef& f, const Val& x) { return fit_error(f, f.type, x); }

Result<double> float_like(const FieldDef& f, const Val& x) { return float_as(f, f.type, x); }

Result<void> reserve(std::vector<uint8_t>& out, size_t n) {
  size_t cap = out.capacity(), len = out.size();
  // Written as a subtraction, since len + n could wrap for a huge n.
  if (cap - len >= n) return {};
  auto too_much = [n] { return fail(Kind::Memory, "cannot allocate " + std::to_string(n) + " bytes for a value"); };
  // Once this test has passed, len + n below cannot overflow.
  if (n > out.max_size() - len) return too_much();
  // Doubling keeps repeated small appends cheap: a full vector of 8 bytes asked for 1 more goes to
  // 16, and an empty one gets 8.
  size_t want = std::max({cap <= out.max_size() / 2 ? cap * 2 : out.max_size(), len + n, size_t{8}});
  // Allocation exceptions are turned into a Memory error here, so callers handle a Result alone.
  try {
    out.reserve(want);
  } catch (const std::bad_alloc&) {
    return too_much();
  } catch (const std::length_error&) {
    return too_much();
  }
  return {};
}

// ---- encoding --------------------------------------------------------------

Result<void> encode_raw(const FieldDef& f, TypeCode t, const Val& x, std::vector<uint8_t>& out) {
  switch (t) {
    case TypeCode::U8:
    case TypeCode::U16:
    case TypeCode::U32:
    case TypeCode::U64:
    case TypeCode::I8:
    case TypeCode::I16:
    case TypeCode::I32:
    case TypeCode::I64: {
      __int128 n;
      bool is_int;
      Range r = int_range(t);
      // The order matters: n has a value only after int128_of succeeded. The range is tested
      // before put_le cuts the number to its width, so 256 is refused for u8 and not stored as 00.
      if (!int128_of(x, n, is_int) || n < r.lo || n > r.hi) return fail(fit_error(f, t, x));
      put_le(out, static_cast<unsigned __int128>(n), t.fixed_width());
      return {};
    }
    case TypeCode::F64: {
      ORV_ASSIGN(double d, float_as(f, t, x));
      uint64_t bits;
      // Copies the bit pattern, which keeps the sign of -0.0 and the payload of a NaN.
      std::memcpy(&bits, &d, 8);
      put_le(out, bits, 8);
      return {};
    }
    case TypeCode::F32: {
      ORV_ASSIGN(double d, float_as(f, t, x));
      // Finite values from FLT_MAX + half an ulp on round to infinity.
      constexpr double kOverflow = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
      // The limit itself is a tie that would round to infinity, hence >=. Infinities and NaN skip
      // this test and are stored as such.
      if (std::isfinite(d) && std::fabs(d) >= kOverflow) return fail(fit_error(f, t, x));
      float g = static_cast<float>(d);
      uint32_t bits;
      std::memcpy(&bits, &g, 4);
      put_le(out, bits, 4);
      return {};
    }
    case TypeCode::Bool:
      // Takes a value of any kind by its truth, so an empty list stores 00 and a NaN 01.
      out.push_back(x.is_truthy() ? 1 : 0);
      return {};
    case TypeCode::VarUint:
    case TypeCode::VarInt:
      return encode_varint(t, x, out);
    case TypeCode::Utf8: {
      if (const std::string* s = x.if_str()) {
        put_payload(out, s->data(), s->size());
        return {};
      }
      if (x.is_bytes()) return fail(Kind::Type, f.name + ": utf8 field expects str, not bytes");
      // A value that is neither text nor bytes is stored as its printed form: 5 becomes "5" and
      // None becomes "None".
      std::string r = x.py_repr();
      put_payload(out, r.data(), r.size());
      return {};
    }
    case TypeCode::Bytes:
      return encode_bytes(f, x, out);
  }
  // Reached when t holds a number outside the fifteen enumerators.
  return fail(bad_type_code(t));
}

Result<void> encode_value(const FieldDef& f, const Val& x, std::vector<uint8_t>& out) {
  // Has to come before the type is looked at, because encode_raw would store None as the text
  // "None" in a utf8 field and as 00 in a bool field.
  if (x.is_none())
    return fail(Kind::Value, "field '" + f.name +
                                 "': a DENSE field cannot store None (store a null cell with put_cell(..., None), "
                                 "remove a value with delete_cell)");
  if (!f.enum_) return encode_raw(f, f.type, x, out);
  if (const std::string* s = x.if_str()) {
    // The code still goes through encode_raw, so a code too large for the field's type fails
    // there. A repeated label resolves to its first pair.
    for (const auto& [label, code] : *f.enum_)
      if (label == *s) return encode_raw(f, f.type, Val(code), out);
    return fail(Kind::Value, f.name + ": unknown enum value " + x.py_repr());
  }
  // A Bool goes through int_like too: a utf8 enum field stores True as 1.
  if (x.is_int()) return encode_raw(f, f.type, x, out);
  // Non-integers are coerced, so 2.9 is stored as 2. Numbers need not appear in the table.
  std::optional<big::BigInt> n = int_like(x);
  if (!n) return fail(int_type_error(x));
  return encode_raw(f, f.type, Val::from_bigint(std::move(*n)), out);
}

// ---- decoding --------------------------------------------------------------

Result<std::string_view> decode_utf8_view(const FieldDef& f, std::span<const uint8_t> in, size_t& pos) {
  ORV_ASSIGN(nat::Nat n, nat::get_vu(in, pos));
  // The count is compared with the bytes left, as adding it to pos could wrap.
  if (n.is_big() || n.small() > in.size() - pos) return fail(corrupt("length value ends beyond the payload"));
  // The view shares the record's memory and is valid only as long as that memory is.
  std::string_view s(reinterpret_cast<const char*>(in.data() + pos), static_cast<size_t>(n.small()));
  pos += s.size();
  if (!utf8::valid(s)) return fail(error::Error::corruption(f.name + ": invalid UTF-8: " + utf8::fault(s)));
  return s;
}

Result<Val> decode_raw(const FieldDef& f, TypeCode t, std::span<const uint8_t> in, size_t& pos) {
  if (size_t w = t.fixed_width()) {
    // pos is tested first because in.size() - pos would wrap to a huge number if pos lay past the
    // end.
    if (pos > in.size() || in.size() - pos < w) return fail(corrupt("fixed-width value incomplete"));
    uint64_t u = get_le(in.data() + pos, w);
    pos += w;
    switch (t) {
      case TypeCode::U8:
      case TypeCode::U16:
      case TypeCode::U32:
        return Val(static_cast<int64_t>(u));
      case TypeCode::U64:
        // Goes through 128 bits, since a value from 2^63 on would turn negative as int64_t.
        return Val::int_(static_cast<__int128>(u));
      case TypeCode::I8:
        // Casting to the narrow signed type first brings the sign back: ff becomes -1, where a
        // direct widening would give 255.
        return Val(static_cast<int64_t>(static_cast<int8_t>(u)));
      case TypeCode::I16:
        return Val(static_cast<int64_t>(static_cast<int16_t>(u)));
      case TypeCode::I32:
        return Val(static_cast<int64_t>(static_cast<int32_t>(u)));
      case TypeCode::I64:
        return Val(static_cast<int64_t>(u));
      case TypeCode::F32: {
        uint32_t bits = static_cast<uint32_t>(u);
        float g;
        std::memcpy(&g, &bits, 4);
        return Val(static_cast<double>(g));
      }
      case TypeCode::F64: {
        double d;
        std::memcpy(&d, &u, 8);
        return Val(d);
      }
      default:  // Bool
        // Any nonzero byte reads as true, although the encoder writes just 00 and 01.
        return Val(u != 0);
    }
  }
  switch (t) {
    case TypeCode::VarUint: {
      ORV_ASSIGN(nat::Nat n, nat::get_vu(in, pos));
      return Val::nat(n);
    }
    case TypeCode::VarInt: {
      ORV_ASSIGN(nat::Nat n, nat::get_vu(in, pos));
      if (n.is_small()) {
        uint64_t z = n.small();
        // Undoes the zigzag: 0 - (z & 1) is all ones for odd z, so 1 gives -1 and 2 gives 1.
        return Val(static_cast<int64_t>((z >> 1) ^ (0 - (z & 1))));
      }
      return Val::from_bigint(nat::zigzag_decode(n));
    }
    case TypeCode::Utf8: {
      ORV_ASSIGN(std::string_view s, decode_utf8_view(f, in, pos));
      return Val(std::string(s));
    }
    case TypeCode::Bytes: {
      ORV_ASSIGN(nat::Nat n, nat::get_vu(in, pos));
      if (n.is_big() || n.small() > in.size() - pos) return fail(corrupt("length value ends beyond the payload"));
      const uint8_t* p = in.data() + pos;
      size_t len = static_cast<size_t>(n.small());
      pos += len;
      return Val(val::Bytes(p, p + len));
    }
    default:
      return fail(bad_type_code(t));
  }
}

Result<Val> decode_value(const FieldDef& f, std::span<const uint8_t> in, size_t& pos) {
  ORV_ASSIGN(Val raw, decode_raw(f, f.type, in, pos));
  return enum_from_raw(f, std::move(raw));
}

// Checks lengths but not contents, so text that is not valid UTF-8 can be stepped over while
// decode_raw refuses it.
Result<void> skip_raw(TypeCode t, std::span<const uint8_t> in, size_t& pos) {
  if (size_t w = t.fixed_width()) {
    if (pos > in.size() || in.size() - pos < w) return fail(corrupt("fixed-width value incomplete"));
    pos += w;
    return {};
  }
  switch (t) {
    case TypeCode::VarUint:
    case TypeCode::VarInt:
      return skip_varint(in, pos);
    case TypeCode::Utf8:
    case TypeCode::Bytes: {
      ORV_ASSIGN(size_t n, get_count(in, pos));
      if (n > in.size() - pos) return fail(corrupt("length value points beyond the record"));
      pos += n;
      return {};
    }
    default:
      return fail(bad_type_code(t));
  }
}

Result<void> skip_value(const FieldDef& f, std::span<const uint8_t> in, size_t& pos) {
  return skip_raw(f.type, in, pos);
}

Result<std::optional<size_t>> raw_extent(TypeCode t, std::span<const uint8_t> s) {
  // The width is returned without looking at s, which may be shorter.
  if (size_t w = t.fixed_width()) return std::optional<size_t>(w);
  size_t end = 0;
  while (end < s.size() && (s[end] & 0x80)) ++end;
  // No byte without the top bit was seen, so the varint is still incomplete; this also covers an
  // empty s.
  if (end == s.size()) return std::optional<size_t>();
  size_t head = end + 1;
  switch (t) {
    case TypeCode::VarUint:
    case TypeCode::VarInt:
      return std::optional<size_t>(head);
    case TypeCode::Utf8:
    case TypeCode::Bytes: {
      size_t pos = 0;
      ORV_ASSIGN(nat::Nat n, nat::get_vu(s, pos));
      // Keeps head + n from wrapping: a count of 2^64 - 1 behind a ten-byte head is an error.
      if (n.is_big() || n.small() > std::numeric_limits<size_t>::max() - head)
        return fail(corrupt("length value out of range"));
      return std::optional<size_t>(head + static_cast<size_t>(n.small()));
    }
    default:
      return fail(bad_type_code(t));
  }
}

// ---- enums -----------------------------------------------------------------

Result<std::optional<EnumTable>> enum_from_val(const Val& v) {
  if (v.is_none()) return std::optional<EnumTable>();
  const val::Dict* d = v.if_dict();
  if (!d) return fail(Kind::Schema, "enum must be a dictionary");
  EnumTable table;
  table.reserve(d->size());
  for (const auto& [label, code] : *d) {
    std::optional<big::BigInt> n = int_like(code);
    // Codes are stored as int64_t, so an integer outside that range is refused with the same
    // message as a non-integer.
    if (!n || !n->fits_i64()) return fail(Kind::Value, "enum code for " + quoted_literal(label) + " is not an integer");
    table.emplace_back(label, n->to_i64());
  }
  return std::optional<EnumTable>(std::move(table));
}

Val enum_from_raw(const FieldDef& f, Val raw) {
  if (!f.enum_) return raw;
  int64_t code;
  if (const int64_t* i = raw.if_int()) {
    code = *i;
  } else {
    // Serves fields whose raw value is not a plain Int, such as utf8 text "1" or a BigInt. What is
    // not an integer at all is handed back unchanged.
    std::optional<big::BigInt> n = int_like(raw);
    if (!n) return raw;
    // No table entry can hold such a code, so the search is skipped.
    if (!n->fits_i64()) return Val("<UNKNOWN_ENUM:" + raw.py_repr() + ">");
    code = n->to_i64();
  }
  // The last pair wins for repeated codes.
  for (auto it = f.enum_->rbegin(); it != f.enum_->rend(); ++it)
    if (it->second == code) return Val(it->first);
  return Val("<UNKNOWN_ENUM:" + raw.py_repr() + ">");
}

// ---- messages --------------------------------------------------------------


}  // namespace orvdb::codec
