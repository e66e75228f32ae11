// Typed field codec: the untagged encodings of record fields.
//
// A record's shape lists its fields (`FieldDef`), each with one of fifteen
// stored types (`TypeCode`); the record holds the fields' encodings one after
// another without tags. This module turns a `val::Val` into a field's bytes
// and back (with enum labels mapped to codes), steps over and measures a
// field without decoding it, and coerces values the way Python's float(),
// bool() and bytes() do, with Python's wording in its messages. Integer
// coercion (`int_like`) lives in coerce.h.
//
// Decoders take the whole record as the slice and a position in and out;
// after a failed decode or skip the position is not meaningful. A failed
// encode appends nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/value/error.h"
#include "engine/value/nat.h"
#include "engine/value/val.h"

namespace orvdb::codec {

// The stored type of a field, one byte (1 to 15; no code 0). Converts to its
// enumerator, so it can be switched over and compared directly.
struct TypeCode {
  enum Code : uint8_t {
    U8 = 1,
    U16 = 2,
    U32 = 3,
    U64 = 4,
    I8 = 5,
    I16 = 6,
    I32 = 7,
    I64 = 8,
    F32 = 9,
    F64 = 10,
    Bool = 11,
    VarUint = 12,
    VarInt = 13,
    Utf8 = 14,
    Bytes = 15,
  };
  Code code;

  constexpr TypeCode(Code c) noexcept : code(c) {}  // NOLINT: implicit by design
  constexpr operator Code() const noexcept { return code; }

  // Exact, case-sensitive names: "u8" ... "bytes".
  static std::optional<TypeCode> from_name(std::string_view name) noexcept;
  // A stored type byte; none outside 1..15.
  static std::optional<TypeCode> from_code(uint8_t b) noexcept;
  const char* name() const noexcept;
  // 1, 2, 4 or 8 for the fixed-width types, 0 for the variable ones.
  size_t fixed_width() const noexcept;
};

// (label, code) pairs in their declared order.
using EnumTable = std::vector<std::pair<std::string, int64_t>>;

// One typed field of a shape.
struct FieldDef {
  nat::Nat v;
  std::string name;
  TypeCode type = TypeCode::Bytes;
  std::optional<EnumTable> enum_;  // none for a plain field
  std::string description;

  friend bool operator==(const FieldDef& a, const FieldDef& b) {
    return a.v == b.v && a.name == b.name && a.type == b.type && a.enum_ == b.enum_ &&
           a.description == b.description;
  }
  bool eq(const FieldDef& o) const { return *this == o; }
};

// Encoding. Appends the value as the field's type, after enum mapping.
Result<void> encode_value(const FieldDef& f, const val::Val& x, std::vector<uint8_t>& out);
// As the given type, without enum mapping; f names the field in messages.
Result<void> encode_raw(const FieldDef& f, TypeCode t, const val::Val& x, std::vector<uint8_t>& out);

// Decoding at pos, which moves past the value.
Result<val::Val> decode_value(const FieldDef& f, std::span<const uint8_t> in, size_t& pos);
Result<val::Val> decode_raw(const FieldDef& f, TypeCode t, std::span<const uint8_t> in, size_t& pos);
// A utf8 value at pos as a view into `in`, checked as decode_raw checks it.
Result<std::string_view> decode_utf8_view(const FieldDef& f, std::span<const uint8_t> in, size_t& pos);

// Moves pos past one value without building it.
Result<void> skip_value(const FieldDef& f, std::span<const uint8_t> in, size_t& pos);
Result<void> skip_raw(TypeCode t, std::span<const uint8_t> in, size_t& pos);
// Callers may pass a producer of a context text; it is never invoked.
template <class Context>
Result<void> skip_raw(TypeCode t, std::span<const uint8_t> in, size_t& pos, Context&&) {
  return skip_raw(t, in, pos);
}

// Bytes taken by the value at the start of s: none while the varint that
// ends it (or its byte count) is not complete within s. Whether s holds the
// whole payload of a text or byte string is the caller's check.
Result<std::optional<size_t>> raw_extent(TypeCode t, std::span<const uint8_t> s);

// Python's float() of a number.
Result<double> float_like(const FieldDef& f, const val::Val& x);
// Value "{name}: {repr} does not fit into {type}".
error::Error value_error_fit(const FieldDef& f, const val::Val& x);

// The enum table of a field definition's "enum" value (None: no table).
Result<std::optional<EnumTable>> enum_from_val(const val::Val& v);
// The label of a decoded code; values of plain fields and non-integers pass.
val::Val enum_from_raw(const FieldDef& f, val::Val raw);

// Room for n more bytes, growing at least geometrically; Memory on failure.
Result<void> reserve(std::vector<uint8_t>& out, size_t n);

using error::quoted_literal;

}  // namespace orvdb::codec
